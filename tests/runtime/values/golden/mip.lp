Maximize
 _C1 + 2 _C2 + 3 _C3 + _C4 + _C5 + _C6

Subject To
_R1: 2 _C6 <= 5
_R2: 2 _C5 <= 5
_R3: _C4 <= 4
_R4: _C3 <= 4
_R5: 2 _C2 <= 1
_R6: 2 _C1 <= 13
_R7: _C1 + _C2 + _C3 + _C4 + _C5 + _C6 <= 20

\Special Ordered Sets
_S1: _C3 + 2 _C4 = S1

Bounds
_C1 <= 7
_C5 <= 9

Integers
_C1 

Binaries
_C2 

Partial Integers
_C6 > 4

Semi Continuous
_C5 > 3

End

Minimize
 _C1 + 2 _C2

Subject To
_R1: _C1 + _C2 + _C3 = 4
_R2: 2 _C1 - _C2 >= -2
_R3: _C1 - _C2 >= -1
_R4: _C1 + _C2 <= 10

Bounds
_C2 <= 3
_C3 <= +inf

Integers
_C3 

End

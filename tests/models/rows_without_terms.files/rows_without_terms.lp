Minimize
 _C3

Subject To
_R1: 2 _C1 + 2 _C3 <= 5
_R2: _C1 + _C2 >= 1
_R3: >= -1
_R4: = 0

Bounds

End

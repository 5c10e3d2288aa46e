Minimize
 5 + 2 _C1 + 3 _C2 - _C3

Subject To
_R1: _C1 + 0.5 _C4 <= 6
    _C1 + 0.5 _C4 >= 1
_R2: _C2 + _C3 + _C4 = 4
_R3: _C1 - 2 _C3 <= 8
_R4: _C1 + _C2 >= 2

Bounds
_C1 <= 10
-5 <= _C3
_C4 Free

End

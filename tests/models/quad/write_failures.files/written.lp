Minimize
 1 + _C1 + [ 2 _C1 * _C2 ] / 2

Subject To
_R1: _C1 + _C2 >= 1

Bounds

End

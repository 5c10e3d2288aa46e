\ Using Dunvar-MP extensions
Minimize
 3 + 2 x + [ - 2 x * y + 8 y^2 ] / 2

Subject To
_R1: x + y >= 1

Bounds

End

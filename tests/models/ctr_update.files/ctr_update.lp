\ Using Dunvar-MP extensions
Minimize
 x + y + z

Subject To
f: x + 4 z = 7
d: 3 z <= 4
c: 2 x - y >= 1

Bounds

End

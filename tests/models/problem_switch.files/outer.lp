\ Using Dunvar-MP extensions
Maximize
 x

Subject To
c: x + y <= 4

Bounds

End

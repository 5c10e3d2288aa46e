\ Using Dunvar-MP extensions
Maximize
 x

Subject To
d: x + 3 y <= 6

Bounds

End

\ Using Dunvar-MP extensions
Maximize
 3 x + 2 y

Subject To
labour: x + 3 y <= 6
capacity: x + y <= 4

Bounds

End

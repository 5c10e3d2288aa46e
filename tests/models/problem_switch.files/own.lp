\ Using Dunvar-MP extensions
Maximize
 x

Subject To
e: 2 x <= 5

Bounds

End

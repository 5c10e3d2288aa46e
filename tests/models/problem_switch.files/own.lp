\ Using Dunvar-MP extensions
Maximize
 x

Subject To
#65: 2 x <= 5

Bounds

End

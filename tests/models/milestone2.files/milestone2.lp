\ Using Dunvar-MP extensions
Maximize
 3 x(1) + 5 x(2) + 7 x(3)

Subject To
total: x(1) + x(2) + x(3) <= 7
limit(3): x(3) <= 6
limit(2): x(2) <= 4
limit(1): x(1) <= 2

Bounds

End

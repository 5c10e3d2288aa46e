\ Using Dunvar-MP extensions
Maximize
 x + 2 y - w + z(1) + z(2)

Subject To
_R1: x + y + w + z(1) + z(2) <= 20

Bounds
x <= +inf
w Free

Integers
x 

Binaries
z(1) 

Partial Integers
z(2) > 5

Semi Continuous
y > 10

End

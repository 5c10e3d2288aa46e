* Using Dunvar-MP extensions
NAME          kavriP
OBJSENSE
 MAXIMIZE
ROWS
 N  _OBJ_
 G  _R1

COLUMNS
    x         _OBJ_     2
    x         _R1       1
    y         _R1       1
    v         _OBJ_     6
    w         _OBJ_     5

RHS
    _RHS_     _OBJ_     -3
    _RHS_     _R1       1

BOUNDS
 UP _BND_     x         0.5
 UP _BND_     v         3

QUADOBJ
    x         y         -1
    y         y         8

ENDATA

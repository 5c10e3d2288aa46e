NAME          kavriP
ROWS
 N  _OBJ_
 L  _R1
 E  _R2
 L  _R3
 G  _R4

COLUMNS
    _C1       _R4       1
    _C1       _R3       1
    _C1       _R1       1
    _C1       _OBJ_     2
    _C2       _R4       1
    _C2       _R2       1
    _C2       _OBJ_     3
    _C3       _R3       -2
    _C3       _R2       1
    _C3       _OBJ_     -1
    _C4       _R2       1
    _C4       _R1       0.5

RHS
    _RHS_     _R1       6
    _RHS_     _R2       4
    _RHS_     _R3       8
    _RHS_     _R4       2
    _RHS_     _OBJ_     -5

RANGES
    _RNG_     _R1       5

BOUNDS
 UP _BND_     _C1       10
 LO _BND_     _C3       -5
 FR _BND_     _C4

ENDATA

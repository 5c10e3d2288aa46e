NAME          kavriP
ROWS
 N  _OBJ_
 L  _R1
 G  _R2
 G  _R3
 E  _R4

COLUMNS
    _C1       _R2       1
    _C1       _R1       2
    _C2       _R2       1
    _C3       _R1       2
    _C3       _OBJ_     1

RHS
    _RHS_     _R1       5
    _RHS_     _R2       1
    _RHS_     _R3       -1

BOUNDS

ENDATA

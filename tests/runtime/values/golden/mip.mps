NAME          kavriP
ROWS
 N  _OBJ_
 L  _R1

COLUMNS
    _C1       _R1       1
    _C1       _OBJ_     1
    _C2       _R1       1
    _C2       _OBJ_     2
    _C3       _R1       1
    _C3       _OBJ_     3
    _C4       _R1       1
    _C4       _OBJ_     1
    _C5       _R1       1
    _C5       _OBJ_     1
    _C6       _R1       1
    _C6       _OBJ_     1

SETS
 S1 _S1
    _S1       _C3       1
    _S1       _C4       2

RHS
    _RHS_     _R1       20

BOUNDS
 UI _BND_     _C1       7
 BV _BND_     _C2
 SC _BND_     _C5       9
 LO _BND_     _C5       3
 PI _BND_     _C6       4

ENDATA

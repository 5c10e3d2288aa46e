NAME          kavriP
OBJSENSE
 MAXIMIZE
ROWS
 N  _OBJ_
 L  _R1
 L  _R2
 L  _R3
 L  _R4
 L  _R5
 L  _R6
 L  _R7

COLUMNS
    _C1       _R7       1
    _C1       _R6       2
    _C1       _OBJ_     1
    _C2       _R7       1
    _C2       _R5       2
    _C2       _OBJ_     2
    _C3       _R7       1
    _C3       _R4       1
    _C3       _OBJ_     3
    _C4       _R7       1
    _C4       _R3       1
    _C4       _OBJ_     1
    _C5       _R7       1
    _C5       _R2       2
    _C5       _OBJ_     1
    _C6       _R7       1
    _C6       _R1       2
    _C6       _OBJ_     1

SETS
 S1 _S1
    _S1       _C3       1
    _S1       _C4       2

RHS
    _RHS_     _R1       5
    _RHS_     _R2       5
    _RHS_     _R3       4
    _RHS_     _R4       4
    _RHS_     _R5       1
    _RHS_     _R6       13
    _RHS_     _R7       20

BOUNDS
 UI _BND_     _C1       7
 BV _BND_     _C2
 SC _BND_     _C5       9
 LO _BND_     _C5       3
 PI _BND_     _C6       4

ENDATA

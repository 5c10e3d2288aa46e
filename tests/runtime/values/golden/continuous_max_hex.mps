NAME          kavriP
OBJSENSE
 MAXIMIZE
ROWS
 N  _OBJ_
 L  _R1
 E  _R2
 L  _R3
 G  _R4

COLUMNS
    _C1       _R4       0x3ff0000000000000
    _C1       _R3       0x3ff0000000000000
    _C1       _R1       0x3ff0000000000000
    _C1       _OBJ_     0x4000000000000000
    _C2       _R4       0x3ff0000000000000
    _C2       _R2       0x3ff0000000000000
    _C2       _OBJ_     0x4008000000000000
    _C3       _R3       0xc000000000000000
    _C3       _R2       0x3ff0000000000000
    _C3       _OBJ_     0xbff0000000000000
    _C4       _R2       0x3ff0000000000000
    _C4       _R1       0x3fe0000000000000

RHS
    _RHS_     _R1       0x4018000000000000
    _RHS_     _R2       0x4010000000000000
    _RHS_     _R3       0x4020000000000000
    _RHS_     _R4       0x4000000000000000
    _RHS_     _OBJ_     0xc014000000000000

RANGES
    _RNG_     _R1       0x4014000000000000

BOUNDS
 UP _BND_     _C1       0x4024000000000000
 LO _BND_     _C3       0xc014000000000000
 FR _BND_     _C4

ENDATA

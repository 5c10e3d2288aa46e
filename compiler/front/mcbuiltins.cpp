// Built-in routines and predefined constants of the language, and their entry into the
// main dictionary at the start of a compilation. Internal-function numbers are the
// runtime's own (runtime/exec/kvifuncs.h); intrinsic numbers below 36 are the virtual
// machine's math codes, from 36 on the compiler's intrinsic codes.
#include "compiler/front/mcbuiltins.h"

#include <cmath>
#include <limits>

#include "compiler/front/mcstate.h"
#include "runtime/exec/kvifuncs.h"

// Three constant tables hold the predeclared names, and mcenterbuiltins walks them in turn,
// routines first, then integer constants, then real ones. Each name goes through enter, which
// hands back a dictionary entry, and the caller then sets that entry's type word and value. The
// value takes three forms: a pointer to a routine's record in the table, an integer held in the
// entry itself, or a pointer to a freshly allocated double. The dictionary in kvmcs must exist
// before the walk starts, and the tables must outlive it because routine entries keep pointing
// into them.
const kvmcbuiltin mcbuiltins[MC_NBUILTINS] = {
    {"sqrt", 2, {MCBI_INTRINSIC, 4 << 8 | 1, "r", nullptr}},                         // 0
    {"sin", 2, {MCBI_INTRINSIC, 19 << 8 | 1, "r", nullptr}},                         // 1
    {"cos", 2, {MCBI_INTRINSIC, 20 << 8 | 1, "r", nullptr}},                         // 2
    {"arctan", 2, {MCBI_INTRINSIC, 21 << 8 | 1, "r", nullptr}},                      // 3
    {"isodd", 4, {MCBI_INTRINSIC, 22 << 8 | 1, "i", nullptr}},                       // 4
    {"bittest", 1, {MCBI_INTRINSIC, 23 << 8 | 2, "ii", nullptr}},                    // 5
    {"random", 2, {MCBI_INTRINSIC, 24 << 8 | 0, nullptr, nullptr}},                  // 6
    {"log", 2, {MCBI_INTRINSIC, 25 << 8 | 1, "r", nullptr}},                         // 7
    {"abs", 2, {MCBI_INTRINSIC, 1 << 8 | 1, "r", nullptr}},                          // 8
    {"abs", 1, {MCBI_INTRINSIC, 0 << 8 | 1, "i", nullptr}},                          // 9
    {"ceil", 2, {MCBI_INTRINSIC, 2 << 8 | 1, "r", nullptr}},                         // 10
    {"exp", 2, {MCBI_INTRINSIC, 5 << 8 | 1, "r", nullptr}},                          // 11
    {"floor", 2, {MCBI_INTRINSIC, 6 << 8 | 1, "r", nullptr}},                        // 12
    {"ln", 2, {MCBI_INTRINSIC, 8 << 8 | 1, "r", nullptr}},                           // 13
    {"round", 2, {MCBI_INTRINSIC, 15 << 8 | 1, "r", nullptr}},                       // 14
    {"bitset", 1, {MCBI_INTRINSIC, 26 << 8 | 2, "ii", nullptr}},                     // 15
    {"bitshift", 1, {MCBI_INTRINSIC, 27 << 8 | 2, "ii", nullptr}},                   // 16
    {"bitflip", 1, {MCBI_INTRINSIC, 28 << 8 | 2, "ii", nullptr}},                    // 17
    {"bitneg", 1, {MCBI_INTRINSIC, 29 << 8 | 1, "i", nullptr}},                      // 18
    {"isnan", 4, {MCBI_INTRINSIC, 30 << 8 | 1, "r", nullptr}},                       // 19
    {"isinf", 4, {MCBI_INTRINSIC, 32 << 8 | 1, "r", nullptr}},                       // 20
    {"isfinite", 4, {MCBI_INTRINSIC, 33 << 8 | 1, "r", nullptr}},                    // 21
    {"reset", 0, {MCBI_INTRINSIC, 36 << 8 | 1, "?", nullptr}},                       // 22
    {"setparam", 0, {MCBI_INTRINSIC, 37 << 8 | 2, "si", nullptr}},                   // 23
    {"setparam", 0, {MCBI_INTRINSIC, 37 << 8 | 2, "sr", nullptr}},                   // 24
    {"setparam", 0, {MCBI_INTRINSIC, 37 << 8 | 2, "sb", nullptr}},                   // 25
    {"setparam", 0, {MCBI_INTRINSIC, 37 << 8 | 2, "ss", nullptr}},                   // 26
    {"create", 0, {MCBI_INTRINSIC, 38 << 8 | 1, "?", nullptr}},                      // 27
    {"write", MCBI_VARIADIC | 0, {MCBI_INTRINSIC, 39 << 8 | 1, "*", nullptr}},       // 28
    {"writeln", 0, {MCBI_INTRINSIC, 40 << 8 | 0, nullptr, nullptr}},                 // 29
    {"writeln", MCBI_VARIADIC | 0, {MCBI_INTRINSIC, 40 << 8 | 1, "*", nullptr}},     // 30
    {"read", MCBI_VARIADIC | 0, {MCBI_INTRINSIC, 41 << 8 | 1, "*", nullptr}},        // 31
    {"readln", 0, {MCBI_INTRINSIC, 42 << 8 | 0, nullptr, nullptr}},                  // 32
    {"readln", MCBI_VARIADIC | 0, {MCBI_INTRINSIC, 42 << 8 | 1, "*", nullptr}},      // 33
    {"assert", 0, {MCBI_INTRINSIC, 43 << 8 | 3, "bsi", nullptr}},                    // 34
    {"assert", 0, {MCBI_INTRINSIC, 43 << 8 | 2, "bs", nullptr}},                     // 35
    {"assert", 0, {MCBI_INTRINSIC, 43 << 8 | 1, "b", nullptr}},                      // 36
    {"makesos1", 0, {MCBI_INTRINSIC, 44 << 8 | 2, "Evc", nullptr}},                  // 37
    {"makesos1", 0, {MCBI_INTRINSIC, 44 << 8 | 3, "cEvc", nullptr}},                 // 38
    {"makesos2", 0, {MCBI_INTRINSIC, 45 << 8 | 2, "Evc", nullptr}},                  // 39
    {"makesos2", 0, {MCBI_INTRINSIC, 45 << 8 | 3, "cEvc", nullptr}},                 // 40
    {"delcell", 0, {MCBI_INTRINSIC, 46 << 8 | 1, "?", nullptr}},                     // 41
    {"getparam", 1, {MCBI_INTRINSIC, 47 << 8 | 1, "s", nullptr}},                    // 42
    {"exists", 4, {MCBI_INTRINSIC, 48 << 8 | 1, "?", nullptr}},                      // 43
    {"getfirst", 1, {MCBI_INTRINSIC, 49 << 8 | 1, "I", nullptr}},                    // 44
    {"getfirst", 1, {MCBI_INTRINSIC, 49 << 8 | 1, "l", nullptr}},                    // 45
    {"getlast", 1, {MCBI_INTRINSIC, 50 << 8 | 1, "I", nullptr}},                     // 46
    {"getlast", 1, {MCBI_INTRINSIC, 50 << 8 | 1, "l", nullptr}},                     // 47
    {"splithead", 1, {MCBI_INTRINSIC, 51 << 8 | 2, "li", nullptr}},                  // 48
    {"splittail", 1, {MCBI_INTRINSIC, 52 << 8 | 2, "li", nullptr}},                  // 49
    {"findfirst", 1, {MCBI_INTRINSIC, 53 << 8 | 2, "l?", nullptr}},                  // 50
    {"findlast", 1, {MCBI_INTRINSIC, 54 << 8 | 2, "l?", nullptr}},                   // 51
    {"gethead", 1, {MCBI_INTRINSIC, 55 << 8 | 2, "li", nullptr}},                    // 52
    {"gettail", 1, {MCBI_INTRINSIC, 56 << 8 | 2, "li", nullptr}},                    // 53
    {"getreverse", 1, {MCBI_INTRINSIC, 57 << 8 | 1, "l", nullptr}},                  // 54
    {"bitval", 1, {MCBI_INTRINSIC, 58 << 8 | 1, "i", nullptr}},                      // 55
    {"_", 3, {MCBI_INTRINSIC, 59 << 8 | 1, "s", nullptr}},                           // 56
    {"write_", MCBI_VARIADIC | 0, {MCBI_INTRINSIC, 60 << 8 | 1, "*", nullptr}},      // 57
    {"writeln_", MCBI_VARIADIC | 0, {MCBI_INTRINSIC, 61 << 8 | 1, "*", nullptr}},    // 58
    {"publish", 0, {MCBI_INTRINSIC, 62 << 8 | 2, "s?", nullptr}},                    // 59
    {"fwrite", MCBI_VARIADIC | 0, {MCBI_INTRINSIC, 63 << 8 | 2, "i*", nullptr}},     // 60
    {"fwriteln", 0, {MCBI_INTRINSIC, 64 << 8 | 1, "i", nullptr}},                    // 61
    {"fwriteln", MCBI_VARIADIC | 0, {MCBI_INTRINSIC, 64 << 8 | 2, "i*", nullptr}},   // 62
    {"fwrite_", MCBI_VARIADIC | 0, {MCBI_INTRINSIC, 65 << 8 | 2, "i*", nullptr}},    // 63
    {"fwriteln_", MCBI_VARIADIC | 0, {MCBI_INTRINSIC, 66 << 8 | 2, "i*", nullptr}},  // 64
    {"asproc", 0, {MCBI_INTRINSIC, 67 << 8 | 1, "?", nullptr}},                      // 65
    {"cutelt", 1, {MCBI_INTRINSIC, 68 << 8 | 2, "li", nullptr}},                     // 66
    {"cutelt", 1, {MCBI_INTRINSIC, 68 << 8 | 1, "e", nullptr}},                      // 67
    {"cutelt", 1, {MCBI_INTRINSIC, 68 << 8 | 1, "l", nullptr}},                      // 68
    {"cutfirst", 1, {MCBI_INTRINSIC, 69 << 8 | 1, "l", nullptr}},                    // 69
    {"cutfirst", 1, {MCBI_INTRINSIC, 69 << 8 | 1, "I", nullptr}},                    // 70
    {"cutlast", 1, {MCBI_INTRINSIC, 70 << 8 | 1, "l", nullptr}},                     // 71
    {"cutlast", 1, {MCBI_INTRINSIC, 70 << 8 | 1, "I", nullptr}},                     // 72
    {"getelt", 1, {MCBI_INTRINSIC, 71 << 8 | 1, "e", nullptr}},                      // 73
    {"getelt", 1, {MCBI_INTRINSIC, 71 << 8 | 1, "l", nullptr}},                      // 74
    {"memoryuse", 2, {MCBI_INTRINSIC, 72 << 8 | 0, nullptr, nullptr}},               // 75
    {"memoryuse", 2, {MCBI_INTRINSIC, 72 << 8 | 1, "?", nullptr}},                   // 76
    {"fopen", 0, {MCBI_INTRINSIC, 73 << 8 | 2, "?i", nullptr}},                      // 77
    {"localsetparam", 0, {MCBI_INTRINSIC, 74 << 8 | 2, "si", nullptr}},              // 78
    {"localsetparam", 0, {MCBI_INTRINSIC, 74 << 8 | 2, "sr", nullptr}},              // 79
    {"localsetparam", 0, {MCBI_INTRINSIC, 74 << 8 | 2, "sb", nullptr}},              // 80
    {"localsetparam", 0, {MCBI_INTRINSIC, 74 << 8 | 2, "ss", nullptr}},              // 81
    {"restoreparam", 0, {MCBI_INTRINSIC, 75 << 8 | 1, "s", nullptr}},                // 82
    {"datablock", 3, {MCBI_INTRINSIC, 76 << 8 | 1, "s", nullptr}},                   // 83
    {"datablock", 3, {MCBI_INTRINSIC, 76 << 8 | 2, "ss", nullptr}},                  // 84
    {"maxlist", MCBI_VARIADIC | 2, {MCBI_INTRINSIC, 77 << 8 | 2, "?*", nullptr}},    // 85
    {"minlist", MCBI_VARIADIC | 2, {MCBI_INTRINSIC, 78 << 8 | 2, "?*", nullptr}},    // 86
    {"compare", 1, {MCBI_INTRINSIC, 79 << 8 | 2, "??", nullptr}},                    // 87
    {"isdefined", 4, {MCBI_INTRINSIC, 80 << 8 | 1, "?", nullptr}},                   // 88
    {"gettypeid", 1, {MCBI_INTRINSIC, 81 << 8 | 1, "?", nullptr}},                   // 89
    {"setname", 0, {MCBI_INTRINSIC, 82 << 8 | 2, "?s", nullptr}},                    // 90
    {"getchar", 1, {MCBI_INTRINSIC, 83 << 8 | 1, "s", nullptr}},                     // 91
    {"getfid", 1, {MCBI_INTFN, KVIF_GETFID << 8 | 1, "i", nullptr}},                 // 92
    {"iniobuffer", 1, {MCBI_INTFN, KVIF_IOBUFFER << 8 | 1, "i", nullptr}},           // 93
    {"getfname", 3, {MCBI_INTFN, KVIF_GETFNAME << 8 | 1, "i", nullptr}},             // 94
    {"getreadcnt", 1, {MCBI_INTFN, KVIF_GETREADCNT << 8 | 1, "s", nullptr}},         // 95
    {"iseof", 4, {MCBI_INTFN, KVIF_ISEOF << 8 | 0, nullptr, nullptr}},               // 96
    {"getsize", 1, {MCBI_INTFN, KVIF_SETSIZE << 8 | 1, "e", nullptr}},               // 97
    {"getsize", 1, {MCBI_INTFN, KVIF_ARRSIZE << 8 | 1, "a", nullptr}},               // 98
    {"getsize", 1, {MCBI_INTFN, KVIF_STRSIZE << 8 | 1, "S", nullptr}},               // 99
    {"getsize", 1, {MCBI_INTFN, KVIF_GETSIZE << 8 | 1, "c", nullptr}},               // 100
    {"getsize", 1, {MCBI_INTFN, KVIF_LISTSIZE << 8 | 1, "l", nullptr}},              // 101
    {"substr", 3, {MCBI_INTFN, KVIF_SUBSTR << 8 | 3, "sii", nullptr}},               // 102
    {"strfmt", 3, {MCBI_INTFN, KVIF_STRFMTS << 8 | 2, "si", nullptr}},               // 103
    {"strfmt", 3, {MCBI_INTFN, KVIF_STRFMTI << 8 | 2, "ii", nullptr}},               // 104
    {"strfmt", 3, {MCBI_INTFN, KVIF_STRFMTR << 8 | 2, "ri", nullptr}},               // 105
    {"strfmt", 3, {MCBI_INTFN, KVIF_STRFMTRD << 8 | 3, "rii", nullptr}},             // 106
    {"currentdate", 1, {MCBI_INTFN, KVIF_CURRENTDATE << 8 | 0, nullptr, nullptr}},   // 107
    {"currenttime", 1, {MCBI_INTFN, KVIF_CURRENTTIME << 8 | 0, nullptr, nullptr}},   // 108
    {"timestamp", 2, {MCBI_INTFN, KVIF_TIMESTAMP << 8 | 0, nullptr, nullptr}},       // 109
    {"isdynamic", 4, {MCBI_INTFN, KVIF_ISDYNAMIC << 8 | 1, "e", nullptr}},           // 110
    {"isdynamic", 4, {MCBI_INTFN, KVIF_LISTISDYNAMIC << 8 | 1, "l", nullptr}},       // 111
    {"isdynamic", 4, {MCBI_INTFN, KVIF_ARRISDYNAMIC << 8 | 1, "a", nullptr}},        // 112
    {"newmuid", 3, {MCBI_INTFN, KVIF_NEWMUID << 8 | 0, nullptr, nullptr}},           // 113
    {"versionnum", 1, {MCBI_INTFN, KVIF_VERSIONNUM << 8 | 1, "s", nullptr}},         // 114
    {"versionstr", 3, {MCBI_INTFN, KVIF_VERSIONSTR << 8 | 1, "s", nullptr}},         // 115
    {"getnbdim", 1, {MCBI_INTFN, KVIF_ARRNBDIM << 8 | 1, "a", nullptr}},             // 116
    {"getobjval", 2, {MCBI_INTFN, KVIF_OBJVAL << 8 | 0, nullptr, nullptr}},          // 117
    {"getrcost", 2, {MCBI_INTFN, KVIF_RCOST << 8 | 1, "v", nullptr}},                // 118
    {"getdual", 2, {MCBI_INTFN, KVIF_DUAL << 8 | 1, "c", nullptr}},                  // 119
    {"getsol", 2, {MCBI_INTFN, KVIF_CTRVAL << 8 | 1, "c", nullptr}},                 // 120
    {"getsol", 2, {MCBI_INTFN, KVIF_VARSOL << 8 | 1, "v", nullptr}},                 // 121
    {"getslack", 2, {MCBI_INTFN, KVIF_SLACK << 8 | 1, "c", nullptr}},                // 122
    {"getact", 2, {MCBI_INTFN, KVIF_ACTIVITY << 8 | 1, "c", nullptr}},               // 123
    {"ishidden", 4, {MCBI_INTFN, KVIF_ISHIDDEN << 8 | 1, "c", nullptr}},             // 124
    {"gettype", 1, {MCBI_INTFN, KVIF_GETTYPE << 8 | 1, "c", nullptr}},               // 125
    {"getcoeff", 2, {MCBI_INTFN, KVIF_GETCOEFVAR << 8 | 2, "cv", nullptr}},          // 126
    {"getcoeff", 2, {MCBI_INTFN, KVIF_GETCONST << 8 | 1, "c", nullptr}},             // 127
    {"getcoeff", 2, {MCBI_INTFN, KVIF_GETCOEFNDX << 8 | 2, "ci", nullptr}},          // 128
    {"getstruct", 1, {MCBI_INTFN, KVIF_GETSTRUCT << 8 | 1, "u", nullptr}},           // 129
    {"getstruct", 1, {MCBI_INTFN, KVIF_TYPESTRUCT << 8 | 1, "i", nullptr}},          // 130
    {"geteltype", 1, {MCBI_INTFN, KVIF_GETELTYPE << 8 | 1, "u", nullptr}},           // 131
    {"geteltype", 1, {MCBI_INTFN, KVIF_TYPEELTYPE << 8 | 1, "i", nullptr}},          // 132
    {"cuthead", 0, {MCBI_INTFN, KVIF_CUTHEAD << 8 | 2, "li", nullptr}},              // 133
    {"cuttail", 0, {MCBI_INTFN, KVIF_CUTTAIL << 8 | 2, "li", nullptr}},              // 134
    {"exit", 0, {MCBI_INTFN, KVIF_EXIT << 8 | 1, "i", nullptr}},                     // 135
    {"finalise", 0, {MCBI_INTFN, KVIF_SETFINAL << 8 | 1, "e", nullptr}},             // 136
    {"finalise", 0, {MCBI_INTFN, KVIF_LISTFINAL << 8 | 1, "l", nullptr}},            // 137
    {"finalize", 0, {MCBI_INTFN, KVIF_SETFINAL << 8 | 1, "e", nullptr}},             // 138
    {"finalize", 0, {MCBI_INTFN, KVIF_LISTFINAL << 8 | 1, "l", nullptr}},            // 139
    {"exportprob", 0, {MCBI_INTFN, KVIF_EXPORTPROB << 8 | 3, "iSc", nullptr}},       // 140
    {"exportprob", 0, {MCBI_INTFN, KVIF_EXPORTDEF << 8 | 0, nullptr, nullptr}},      // 141
    {"exportprob", 0, {MCBI_INTFN, KVIF_EXPORTFILE << 8 | 1, "S", nullptr}},         // 142
    {"exportprob", 0, {MCBI_INTFN, KVIF_EXPORTFILEOBJ << 8 | 2, "Sc", nullptr}},     // 143
    {"exportprob", 0, {MCBI_INTFN, KVIF_EXPORTOPTS << 8 | 2, "iS", nullptr}},        // 144
    {"fclose", 0, {MCBI_INTFN, KVIF_FCLOSE << 8 | 1, "i", nullptr}},                 // 145
    {"fselect", 0, {MCBI_INTFN, KVIF_FSELECT << 8 | 1, "i", nullptr}},               // 146
    {"fflush", 0, {MCBI_INTFN, KVIF_FFLUSH << 8 | 0, nullptr, nullptr}},             // 147
    {"fskipline", 0, {MCBI_INTFN, KVIF_FSKIPLINE << 8 | 1, "s", nullptr}},           // 148
    {"getvars", 0, {MCBI_INTFN, KVIF_GETVARS << 8 | 2, "cEv", nullptr}},             // 149
    {"reverse", 0, {MCBI_INTFN, KVIF_REVERSE << 8 | 1, "l", nullptr}},               // 150
    {"setcoeff", 0, {MCBI_INTFN, KVIF_SETCOEFVAR << 8 | 3, "cvr", nullptr}},         // 151
    {"setcoeff", 0, {MCBI_INTFN, KVIF_SETCONST << 8 | 2, "cr", nullptr}},            // 152
    {"sethidden", 0, {MCBI_INTFN, KVIF_SETHIDDEN << 8 | 2, "cb", nullptr}},          // 153
    {"setrandseed", 0, {MCBI_INTFN, KVIF_SETRANDSEED << 8 | 1, "i", nullptr}},       // 154
    {"settype", 0, {MCBI_INTFN, KVIF_SETTYPE << 8 | 2, "ci", nullptr}},              // 155
    {"getcoeffs", 0, {MCBI_INTFN, KVIF_GETCOEFFS << 8 | 3, "cAv.rEv", nullptr}},     // 156
    {"setioerr", 0, {MCBI_INTFN, KVIF_SETIOERR << 8 | 1, "s", nullptr}},             // 157
    {"unpublish", 0, {MCBI_INTFN, KVIF_UNPUBLISH << 8 | 1, "s", nullptr}},           // 158
    {"setmatherr", 0, {MCBI_INTFN, KVIF_SETMATHERR << 8 | 1, "s", nullptr}},         // 159
    {"setrange", 0, {MCBI_INTFN, KVIF_SETRANGE << 8 | 3, "crr", nullptr}},           // 160
    {"clsarrsrtndx", 0, {MCBI_INTFN, KVIF_ARRCLSSORTED << 8 | 1, "a", nullptr}},     // 161
    {"dumpcallstack", 0, {MCBI_INTFN, KVIF_DUMPCALLSTACK << 8 | 1, "i", nullptr}},   // 162
};

// The F_ values other than the zero ones are separate bits, so they combine by addition: F_OUTPUT
// with F_BINARY is 2 + 1 = 3. F_INPUT and F_TEXT are 0 and can only be recognised by the absence
// of other bits. The STRUCT_ values from STRUCT_REF up are multiples of 4096, numbers in a field
// and not flags: STRUCT_SET is 3 * 4096 = 12288, which contains the bits of both STRUCT_REF and
// STRUCT_ARRAY. Such a code has to be compared as a whole, not tested bit by bit.
const kvmcintconst mcintconsts[MC_NINTCONSTS] = {
    {"F_INPUT", 0},
    {"F_OUTPUT", 2},
    {"F_ERROR", 8},
    {"F_APPEND", 4},
    {"F_TEXT", 0},
    {"F_BINARY", 1},
    {"F_SILENT", 64},
    {"F_LINBUF", 16},
    {"F_IOERR", 128},
    {"F_DELCLOSE", 256},
    {"IOERR_IN", 1},
    {"IOERR_OUT", 2},
    {"EP_MAX", 1},
    {"EP_MIN", 0},
    {"EP_MPS", 2},
    {"EP_STRIP", 4},
    {"EP_HEX", 8},
    {"CT_UNB", 0},
    {"CT_GEQ", 1},
    {"CT_LEQ", 2},
    {"CT_EQ", 3},
    {"CT_RNG", 4},
    {"CT_SOS1", 5},
    {"CT_SOS2", 6},
    {"CT_CONT", 7},
    {"CT_INT", 8},
    {"CT_BIN", 9},
    {"CT_PINT", 10},
    {"CT_SEC", 11},
    {"CT_SINT", 12},
    {"CT_FREE", 13},
    {"MAX_INT", 2147483647},
    {"STRUCT_NIL", -1},
    {"STRUCT_CONST", 0},
    {"STRUCT_REF", 4096},
    {"STRUCT_ARRAY", 8192},
    {"STRUCT_SET", 12288},
    {"STRUCT_LIST", 16384},
    {"STRUCT_ROUTINE", 20480},
    {"STRUCT_USRTYPE", 32768},
    {"STRUCT_NATTYPE", 36864},
    {"STRUCT_RECORD", 40960},
    {"STRUCT_UNION", 24576},
    {"STRUCT_PROBLEM", 45056},
};

// The position of the first two rows matters: mcenterbuiltins picks NAN by index 0 and INFINITY by
// index 1 and ignores the 0.0 written here. A new constant therefore belongs after them. Placed in
// front, it would be entered as a NaN, and NAN itself would move to index 1 and become infinity.
const kvmcrealconst mcrealconsts[MC_NREALCONSTS] = {
    {"NAN", 0.0},       // filled with a quiet NaN when entered
    {"INFINITY", 0.0},  // filled with positive infinity when entered
    {"MAX_REAL", 1.7976931348623157e+308},
    {"M_E", 2.718281828459045},
    {"M_PI", 3.141592653589793},
};

// Entry of a name at `level`: the free entry, or a new overload in front of the others.
static kvhte *enter(const char *name, int level) {
  // The result is used at once without a null check, so the lookup is relied on to deliver an
  // entry even for a name not met before. A type of 0 marks such an entry as free to fill.
  kvhte *e = kvfindstring(kvmcs.maindict, name, level);
  // A name already in use keeps its entry and gets a further one, which is how the overloads in
  // the table come about. For "abs", the real version of row 8 takes the first entry; row 9 then
  // finds a type that is not 0 and asks for a duplicate for the integer version. The duplicate is
  // made at the higher of the two levels: with level 0 and an existing entry at level 2 it gets 2,
  // so it never lies below the entry it overloads.
  if (e->type != 0) e = kvduphtentry(kvmcs.maindict, e, level > e->level ? level : e->level);
  // The entry comes back unfinished. The caller must set a type other than 0 before the same name
  // is entered again, or the next row could be given the same entry and overwrite this one.
  return e;
}

// Within a table, rows are entered from first to last, so the row order is also the order in which
// overloads of one name are added. Nothing here checks whether the names were entered before: a
// repeated call on the same dictionary would meet entries with their types set and add overloads
// to them, so one call per fresh dictionary is expected.
void mcenterbuiltins(int level) {
  // The loop variable has to stay a reference, because the address of b.rec is stored in the
  // dictionary below. With a copy, every routine entry would point to a loop variable that no
  // longer exists. The loop also runs over the full declared size: if MC_NBUILTINS were larger
  // than the number of rows, the remaining elements would be zeroed and a null name would reach
  // enter.
  for (const kvmcbuiltin &b : mcbuiltins) {
    kvhte *e = enter(b.name, level);
    // The result code shares the type word with the routine kind: isodd becomes MCK_LIBROUTINE |
    // 4, and write carries MCBI_VARIADIC along with result 0. Since many procedures have result 0,
    // it is the kind that keeps their type from being 0 and their entry from looking free.
    e->type = MCK_LIBROUTINE | b.result;
    // The entry points to the record inside the table; nothing is allocated for it. The cast only
    // removes const to fit the pointer field. The record is still a constant object shared by each
    // dictionary filled from this table, so it must be neither written through this pointer nor
    // freed.
    e->value.ptr = const_cast<kvmclibproc *>(&b.rec);
  }
  for (const kvmcintconst &c : mcintconsts) {
    kvhte *e = enter(c.name, level);
    // The low code 1 is the one integer-valued routines such as bittest have as their result. It
    // also makes the type differ from 0, which marks the entry as taken.
    e->type = STRUCT_CONST | 1;
    // An integer fits in the entry, so the number is copied and no link to the table remains,
    // unlike for the routines above.
    e->value.i = c.value;
  }
  for (int i = 0; i < MC_NREALCONSTS; ++i) {
    // The index decides the value: 0 gives the quiet NaN, 1 gives positive infinity, and from 2 on
    // the table's number is used, so M_PI at index 4 comes through as written. A NaN compares
    // unequal even to itself, so code looking for this constant later cannot find it with ==.
    double v = i == 0   ? std::numeric_limits<double>::quiet_NaN()
               : i == 1 ? std::numeric_limits<double>::infinity()
                        : mcrealconsts[i].value;
    // Each real constant gets its own cell, because the entry holds an address and the table
    // cannot supply it for the first two rows, whose stored value is only 0.0. The cell is not
    // released here and must last as long as the dictionary entry that points to it.
    auto *cell = static_cast<double *>(mcalloc(sizeof(double)));
    *cell = v;
    kvhte *e = enter(mcrealconsts[i].name, level);
    // Code 2 is also the result code of real functions such as sqrt. It tells readers of the entry
    // where the value is: for a real constant behind value.ptr, for an integer constant with code
    // 1 directly in value.i. Type and value form therefore have to be changed together.
    e->type = STRUCT_CONST | 2;
    e->value.ptr = cell;
  }
}

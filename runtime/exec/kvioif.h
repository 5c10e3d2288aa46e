// Internal functions of the read and write statements, the model's streams and the
// initialisations blocks (numbers in kvifuncs.h). Each takes its operands from the
// context's runtime stack, topmost first, and returns a status: 0, 4 (no room for a
// pushed result), 11 (reported) or 13 (an I/O failure that ioctrl may absorb).
#ifndef KAVRI_KVIOIF_H
#define KAVRI_KVIOIF_H

#include "runtime/exec/kvexec.h"

// Formatted output (valprint.cpp).
int kvif_writef(kvexecctx *ctx);   // 123 kvopwritef: format, arguments
int kvif_fwritef(kvexecctx *ctx);  // 126 kvopfwritef: stream, format, arguments

// Streams (streamio.cpp).
int kvif_fopen(kvexecctx *ctx);       // 112 fopen: name, mode
int kvif_fclose(kvexecctx *ctx);      // 113 fclose: mode
int kvif_fselect(kvexecctx *ctx);     // 114 fselect: stream number
int kvif_fflush(kvexecctx *ctx);      // 115 fflush
int kvif_getfid(kvexecctx *ctx);      // 116 getfid: which -> number
int kvif_iseof(kvexecctx *ctx);       // 117 iseof -> boolean (pushed)
int kvif_getfname(kvexecctx *ctx);    // 127 getfname: which -> name
int kvif_setioerr(kvexecctx *ctx);    // 181 setioerr: text
int kvif_xfopen(kvexecctx *ctx);      // 198 kvopxfopen: type word, value, mode
int kvif_iniobuffer(kvexecctx *ctx);  // 235 iniobuffer: which -> byte count

// Reading (streamio.cpp).
int kvif_readbegin(kvexecctx *ctx);   // 118 kvopreadbegin
int kvif_readval(kvexecctx *ctx);     // 119 kvopreadval: type -> [value], boolean
int kvif_readstring(kvexecctx *ctx);  // 120 readstring: type, expected -> boolean
int kvif_readln(kvexecctx *ctx);      // 121 kvopreadln
int kvif_fskipline(kvexecctx *ctx);   // 122 fskipline: characters

// Initialisations blocks (scfinit.cpp).
int kvif_scfinit(kvexecctx *ctx);     // 124 scfinit: block word, file name, labels
int kvif_getreadcnt(kvexecctx *ctx);  // 125 getreadcnt: label -> count
int kvif_xinit(kvexecctx *ctx);       // 197 kvopxinit: type word, block word, value, labels

#endif

// The generated parser's declarations under the compiler's names: token codes (T_*),
// the value cell type, the lookahead `kvmcchar` and its value `kvmclval` that the lexer
// fills, and the entry `parsemodel`.
#ifndef KAVRI_COMPILER_FRONT_MCGRAM_H
#define KAVRI_COMPILER_FRONT_MCGRAM_H

#define yyparse parsemodel
#define yylex readtoken
#define yyerror synerror
#define yylval kvmclval
#define yychar kvmcchar
#define yynerrs kvmcnerrs
#include "mcgram.tab.h"

extern int kvmcchar;

#endif

// The lexer's interface beside readtoken (mcbuild.h): reset, continuation test,
// identifier lookup, text blocks, annotations, line markers and version numbers.
#ifndef KAVRI_COMPILER_FRONT_MCLEXER_H
#define KAVRI_COMPILER_FRONT_MCLEXER_H

#include "compiler/front/mcbuild.h"
#include "kvda_rt.h"

// lexmode 0, lasttoken 0, no pending line marker.
void lexreset();
// Whether a newline after the last token continues the statement.
int iscontinuation();
// Dictionary entry of an identifier just read; *q: 0, or 10 for a qualified name (set
// when a `~` follows). Null after a reported failure.
kvhte *lookupident(const char *name, int level, int *q);
// The lookahead `token`, an identifier read in a scope that has closed under it since:
// the same name as the current scope reads it (its entry into kvmclval); the token.
int rereadident(const char *name, int token);
// Reads a text up to a line that begins with the terminator (n bytes; 0: the whole
// stream) into value: T_STRCONST, or T_LEXERR after E-210.
int readtextblk(kvmccell *value, const char *terminator, int n);
// After `(!@`: 0 with the character after the block in *next, 1 at the end of input.
int readannotblk(int *next);
// At `!`: skips a comment line or hands an annotation line over; the next character.
int readlinecmt();
// Appends the line marker the grammar asked for, if any.
void emit_linemark();
// Version number of the `version` statement from the characters that follow, or -1.
int readversion();

#endif

// The diskdata engine's own operations, shared by its writers and readers.
#ifndef KVETC_ETCENGINE_H
#define KVETC_ETCENGINE_H

#include "etcmod.h"

// Writers: 0, 11 after a message, 13 a failed output (what was written stays).
int etcwritedense(kvexecctx *ctx, etctable *tab, kvarray *array, int ndim);
int etcwritesparse(kvexecctx *ctx, etctable *tab, int nbtab, kvarray *const *arrays, int ndim);

// Index tuples compared from the first index, or from the last when reversed: -1, 0, 1.
int etccmpndx(bool reversed, int ndim, const int *a, const int *b);
// Advances a tuple over the index ranges with the first index fastest: 0, or 1 after
// the last tuple.
int etcnextndxtrans(kvarray *array, int *ndx);
// Whether a value counts as zero for a tolerance (negative: nothing does).
bool etciszero(kvexecctx *ctx, int type, const kvvalue &v, double tolerance);
// The next existing cell after ndx (the first one when `first`), skipping zeros within
// the tolerance: 0 with its value, 1 at the end.
int etcnextcell(kvexecctx *ctx, kvarray *array, int *ndx, bool first, kvvalue *value, int type, double tolerance);

// Reads the table of a request from the current input stream (`name` for messages):
// 0, 11 after a message, 13 a failed stream or token.
int etcreadtable(kvexecctx *ctx, etctable *tab, const char *name);

#endif

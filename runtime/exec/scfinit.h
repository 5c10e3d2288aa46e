// The stream part of an initialisations block: open the block's file, transfer the
// labels through kvinitfrom/kvinitto, close, report the labels left. Not for: taking
// the block's entries off the interpreter's stack.
#ifndef KAVRI_SCFINIT_H
#define KAVRI_SCFINIT_H

#include <cstdint>

#include "kvda_rt.h"

// Runs a block on file `fname` (null or empty: the current input or output). counts
// (reading only) receives the items read per label, also kept as the dictionary
// entries "!#" + label when the context's readcnt flag is on. The status: 0, 11 (null
// destination) or 13 (I/O failure or labels left, already reported).
int kvinitblock(kvexecctx *ctx, const char *fname, bool write, int count, const char **labels, uint32_t *types,
                void **values, int *counts);

#endif

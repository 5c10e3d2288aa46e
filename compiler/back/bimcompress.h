// Coder of the blocks that hold the string area and the code of a compressed BIM file:
// a byte table ranked by frequency (masked with the file's mask), then a prefix code of
// the ranks or fixed-width ranks, whichever is not longer. The runtime's block decoder
// (runtime/foundation/blkdecode.h) reads them back.
#ifndef KAVRI_COMPILER_BACK_BIMCOMPRESS_H
#define KAVRI_COMPILER_BACK_BIMCOMPRESS_H

#include <cstdint>

#include "kvda_rt.h"

// Where the coded bytes go: put(owner, data, length) returns 0 when they were taken.
struct kvbytesink {
  int (*put)(void *owner, const void *data, int length);
  void *owner;
};

// Codes in[0..len) as one block into the sink: 0, or 1 on a write failure or a coding
// inconsistency (also for an empty input). mask null or masklen < 1: no masking. The
// mask is applied to the table only for the write; the same input gives the same block.
int compressblk_to(kvbytesink sink, const uint8_t *in, int len, const uint8_t *mask, int masklen);
// The same to the current output stream of ctx.
int compressblk(kvexecctx *ctx, const uint8_t *in, int len, const uint8_t *mask, int masklen);

// Comparator of {u32 count, u8 value} entries: -1 when a's count is larger, 1 when
// smaller, 0 when equal (the order among equal counts is free: the table is stored).
int cmpfreq(const void *a, const void *b);

#endif

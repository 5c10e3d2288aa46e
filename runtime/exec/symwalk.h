// Walking the symbols of a loaded model's code blocks in order with a 64-bit iterator
// a host keeps between calls: the block in the low byte, the next position above it.
// The host queries and the annotation queries share it.
#ifndef KV_SYMWALK_H
#define KV_SYMWALK_H

#include <cstdint>

#include "runtime/exec/kvexec.h"

// Next symbol after the iterator's position passing `want`, walking the code blocks in
// order; the iterator is updated (0 at the end).
template <class Want>
kvhte *kvsym_next(kvmodel *model, uint64_t *iter, Want want) {
  if (!model || !iter || model->nblocks < 1 || model->blocks[0].nbsymbols == 0) {
    if (iter) *iter = 0;
    return nullptr;
  }
  int block = static_cast<int>(*iter & 0xff);
  uint64_t pos = *iter >> 8;
  for (; block < model->nblocks; ++block, pos = 0) {
    const kvcodeblock &cb = model->blocks[block];
    for (; pos < static_cast<uint64_t>(cb.nbsymbols); ++pos) {
      kvhte *e = cb.symbols[pos];
      if (want(e)) {
        *iter = static_cast<uint64_t>(block) | (pos + 1) << 8;
        return e;
      }
    }
  }
  *iter = 0;
  return nullptr;
}

#endif

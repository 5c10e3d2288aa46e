// The pools of a run: every node, cell, value and problem record of kvnl is a slot of 1 to
// 5 words taken from a free list or bumped off the current 12016-byte block. Blocks go
// back to the heap only when the run's context is freed.
#include <cstdlib>
#include <cstring>

#include "nlmod.h"

namespace {

void *&freehead(nlctx *c, int k) { return c->freelists[k - 1]; }

// A new current block, or null after the one message of the run.
nlblock *newblock(kvexecctx *ctx, nlctx *c) {
  if (c->nomem) return nullptr;
  void *(*alloc)(size_t) = c->blockalloc ? c->blockalloc : std::malloc;
  auto *b = static_cast<nlblock *>(alloc(sizeof(nlblock)));
  if (!b) {
    nloutofmemory(ctx);
    c->nomem = 1;
    return nullptr;
  }
  b->used = 0;
  b->prev = c->blocks;
  c->blocks = b;
  return b;
}

}  // namespace

void *nlalloc(kvexecctx *ctx, nlctx *c, int k) {
  void *p = freehead(c, k);
  if (p) {
    freehead(c, k) = *static_cast<void **>(p);
  } else {
    nlblock *b = c->blocks;
    if (!b || b->used + k >= NL_BLOCKWORDS) b = newblock(ctx, c);
    if (!b) return nullptr;
    p = &b->words[b->used];
    b->used += static_cast<uint32_t>(k);
  }
  std::memset(p, 0, sizeof(uint64_t) * static_cast<size_t>(k));
  return p;
}

void nlfree(nlctx *c, int k, void *p) {
  if (!p) return;
  nlblock *b = c->blocks;
  // The newest slot of the current block goes back to the block itself.
  if (b && b->used >= static_cast<uint32_t>(k) && p == &b->words[b->used - k]) {
    b->used -= static_cast<uint32_t>(k);
    return;
  }
  *static_cast<void **>(p) = freehead(c, k);
  freehead(c, k) = p;
}

void nlfreeblocks(nlctx *c) {
  while (nlblock *b = c->blocks) {
    c->blocks = b->prev;
    std::free(b);
  }
  for (void *&head : c->freelists) head = nullptr;
}

size_t nlblockcount(const nlctx *c) {
  size_t n = 0;
  for (const nlblock *b = c->blocks; b; b = b->prev) ++n;
  return n;
}

void nlvarref(kvexecctx *ctx, kvmpvar *v) {
  if (v) kvmod_ni()->newobj(ctx, KV_TYP_MPVAR, v);
}

void nlvarrelease(kvexecctx *ctx, kvmpvar *v) {
  if (v) kvmod_ni()->delobj(ctx, KV_TYP_MPVAR, v);
}

// The term pool of a run: every term and every qexp record is one slot of four words,
// taken from the free list or from 200-slot blocks; blocks go only with the context.
#include <cstdlib>

#include "quadmod.h"

namespace {

// Freed slots are reused first, the last one freed before the others; the link to the next free
// slot lies in the slot's own first word. A new block is taken only when the free list is empty
// and the current block has handed out all its slots, so older blocks have none left unused.
void *takeslot(kvexecctx *ctx, quadcontext *c) {
  if (c->freelist) {
    void *slot = c->freelist;
    c->freelist = *static_cast<void **>(slot);
    return slot;
  }
  if (c->current && c->current->used < QBLOCKSLOTS) return c->current->slots[c->current->used++];
  auto *block = static_cast<qblock *>(c->blockalloc(sizeof(qblock)));
  if (!block) {
    qoutofmemory(ctx);
    return nullptr;
  }
  block->used = 1;
  block->prev = c->current;
  c->current = block;
  return block->slots[0];
}

void giveslot(quadcontext *c, void *slot) {
  *static_cast<void **>(slot) = c->freelist;
  c->freelist = slot;
}

}  // namespace

qterm *qnewterm(kvexecctx *ctx, quadcontext *c, double coef, kvmpvar *v1, kvmpvar *v2) {
  auto *t = static_cast<qterm *>(takeslot(ctx, c));
  // The slot is taken before the variables' references, so a failed call has none to give back.
  if (!t) return nullptr;
  const kvnitable *ni = kvmod_ni();
  if (v1) ni->newobj(ctx, KV_TYP_MPVAR, v1);
  if (v2) ni->newobj(ctx, KV_TYP_MPVAR, v2);
  *t = {coef, v1, v2, nullptr};
  return t;
}

void qfreeterm(kvexecctx *ctx, quadcontext *c, qterm *t) {
  if (!t) return;
  const kvnitable *ni = kvmod_ni();
  if (t->v1) ni->delobj(ctx, KV_TYP_MPVAR, t->v1);
  if (t->v2) ni->delobj(ctx, KV_TYP_MPVAR, t->v2);
  giveslot(c, t);
}

qexprec *qnewrec(kvexecctx *ctx, quadcontext *c) {
  auto *e = static_cast<qexprec *>(takeslot(ctx, c));
  if (e) *e = {nullptr, nullptr, 1, 0, 0, 0};
  return e;
}

// Gives back the record's slot alone: its terms must be cleared first, as qrelease does.
void qfreerec(quadcontext *c, qexprec *e) { giveslot(c, e); }

void qfreecontext(quadcontext *c) {
  std::free(c->vars);
  std::free(c->mergeslots);
  std::free(c->mergecontents);
  for (qblock *b = c->current; b;) {
    // The link lies in the block itself, so it must be read before the block is freed.
    qblock *prev = b->prev;
    std::free(b);
    b = prev;
  }
  std::free(c);
}

size_t qblockcount(const quadcontext *c) {
  size_t n = 0;
  for (const qblock *b = c->current; b; b = b->prev) ++n;
  return n;
}

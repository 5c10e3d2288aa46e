// The types of kvnl as the runtime sees them: the services of `nlctr`, `pws` and
// `mpproblem.nl`, the problem table, the attachment of constraints to their problem's
// list, and the check of the point lists of piecewise-linear expressions.
#include <cstdlib>

#include "nlmod.h"

// ---- nlctr values ----

nlctr *nlnewctr(kvexecctx *ctx, nlctx *c) {
  auto *e = static_cast<nlctr *>(nlalloc(ctx, c, NLW_CTR));
  if (e) e->refcount = 1;
  return e;
}

void nlrelease(kvexecctx *ctx, nlctx *c, nlctr *e) {
  if (!e) return;
  if (e->refcount > 1) {
    --e->refcount;
    return;
  }
  if (e->flags & NLF_NAMED) kvmod_ni()->setobjattr(ctx, c->nlctrtype, e, nullptr);
  delexpr(ctx, c, e->root);
  nlfree(c, NLW_CTR, e);
}

void *nlctrcreate(kvexecctx *ctx, void *cv, void *obj, int typeinfo) {
  auto *e = static_cast<nlctr *>(obj);
  if (!e) return nlnewctr(ctx, nlc(cv));
  // The runtime announces a name it attached: no reference of its own.
  if ((typeinfo & KVDSO_MODE_MASK) == KVDSO_MODE_NAMED)
    e->flags |= NLF_NAMED;
  else
    ++e->refcount;
  return e;
}

void nlctrdelete(kvexecctx *ctx, void *cv, void *obj, int) { nlrelease(ctx, nlc(cv), static_cast<nlctr *>(obj)); }

int nlctrcopy(kvexecctx *ctx, void *cv, void *dstv, void *srcv, int) {
  nlctx *c = nlc(cv);
  auto *dst = static_cast<nlctr *>(dstv);
  const auto *src = static_cast<const nlctr *>(srcv);
  if (!dst) return KV_ST_OK;
  nlsettle(ctx, c, static_cast<nlctr *>(srcv));
  delexpr(ctx, c, dst->root);
  dst->root = nullptr;
  nlclearflags(dst);
  if (src) {
    dst->root = nlshare(ctx, c, src->root);
    if (c->nomem) return KV_ST_REPORTED;
    dst->flags |= src->flags & NLF_TYPE;
  }
  if (dst->flags & NLF_INPROB) {
    nlmarkprob(c, dst);
    return KV_ST_OK;
  }
  return attachctr(ctx, c, dst, nlcurprob(ctx, c));
}

// ---- Problems and their constraint lists ----

nlprob *nlcurprob(kvexecctx *ctx, const nlctx *c) {
  void **comps = kvctx_head(ctx)->pbcomps;
  if (!comps || c->probslot < 0) return nullptr;
  return static_cast<nlprob *>(comps[1 + c->probslot]);
}

void nlmarkprob(nlctx *c, const nlctr *e) {
  if (!(e->flags & NLF_INPROB)) return;
  // Unsigned: the table has room for 65528 problems, past what a signed 16-bit index reads.
  const uint32_t index = nlprobindex(e);
  if (index < static_cast<uint32_t>(c->nprobs)) reinterpret_cast<nlprob *>(c->probs[index])->flags |= NLP_CHANGED;
}

namespace {

// Records the line where a constraint was first attached, for row names.
void recordlocation(kvexecctx *ctx, nlctx *c, nlctr *e) {
  const kvnitable *ni = kvmod_ni();
  int32_t recloc = 0;
  int line = -1;
  if (ni->getctrlpar(ctx, 13, &recloc) != 0 || !recloc) return;
  if (ni->getlineloc(ctx, -1, &line, nullptr) != 0 || line < 0) return;
  if (!c->locmap) c->locmap = ni->hmnew(ctx, 0);
  if (c->locmap)
    ni->hmset(ctx, c->locmap, reinterpret_cast<uintptr_t>(e), reinterpret_cast<void *>(static_cast<intptr_t>(line)), 2);
}

}  // namespace

int attachctr(kvexecctx *ctx, nlctx *c, nlctr *e, nlprob *prob) {
  if (const int status = nlsettle(ctx, c, e)) return status;
  if (!(e->flags & (NLF_INPROB | NLF_HIDDEN)) && (e->flags & NLF_TYPE)) {
    if (!prob) return KV_ST_OK;  // no current problem to join
    auto *cell = static_cast<nlctrcell *>(nlalloc(ctx, c, NLW_CELL));
    if (!cell) return KV_ST_REPORTED;
    cell->ctr = e;
    cell->next = prob->ctrs;
    prob->ctrs = cell;
    e->flags = (e->flags & 0xffffu) | NLF_INPROB | (prob->slot << NLF_PROBSHIFT);
    prob->flags |= NLP_CHANGED;
    ++e->refcount;
    recordlocation(ctx, c, e);
    return KV_ST_OK;
  }
  // A changed constraint marks the problem it is in, which need not be the current one.
  if ((e->flags & (NLF_INPROB | NLF_CHANGED)) == (NLF_INPROB | NLF_CHANGED)) nlmarkprob(c, e);
  return KV_ST_OK;
}

void detachctrs(kvexecctx *ctx, nlctx *c, nlprob *p) {
  while (nlctrcell *cell = p->ctrs) {
    p->ctrs = cell->next;
    nlctr *e = cell->ctr;
    nlfree(c, NLW_CELL, cell);
    e->flags &= ~(NLF_INPROB | (0xffffu << NLF_PROBSHIFT));
    nlrelease(ctx, c, e);
  }
}

namespace {

// Eight more slots, chained in ascending order; false after the message.
bool growprobs(kvexecctx *ctx, nlctx *c) {
  const int capacity = c->nprobs + 8;
  if (capacity >= NL_MAXPROBS) {
    nlfail(ctx, "NL: Too many NL problems.\n");
    return false;
  }
  void *probs = std::realloc(c->probs, sizeof(uintptr_t) * static_cast<size_t>(capacity));
  if (!probs) {
    nloutofmemory(ctx);
    return false;
  }
  c->probs = static_cast<uintptr_t *>(probs);
  for (int i = c->nprobs; i < capacity; ++i) c->probs[i] = static_cast<uintptr_t>(i) + 1;
  c->freeprob = c->nprobs;
  c->nprobs = capacity;
  return true;
}

// Puts the newest `count` cells of a list, which attaching pushed at its front in
// reverse, back in the order they were attached.
void reversenewest(nlprob *p, nlctrcell *older) {
  nlctrcell *reversed = older;
  for (nlctrcell *cell = p->ctrs; cell != older;) {
    nlctrcell *next = cell->next;
    cell->next = reversed;
    reversed = cell;
    cell = next;
  }
  p->ctrs = reversed;
}

}  // namespace

void *nlprobnew(kvexecctx *ctx, void *cv, void *, int) {
  nlctx *c = nlc(cv);
  if (c->freeprob >= c->nprobs && !growprobs(ctx, c)) return nullptr;
  auto *p = static_cast<nlprob *>(nlalloc(ctx, c, NLW_PROB));
  if (!p) return nullptr;
  const int slot = c->freeprob;
  c->freeprob = static_cast<int32_t>(c->probs[slot]);
  c->probs[slot] = reinterpret_cast<uintptr_t>(p);
  p->slot = static_cast<uint32_t>(slot);
  return p;
}

void nlprobdel(kvexecctx *ctx, void *cv, void *obj, int) {
  nlctx *c = nlc(cv);
  auto *p = static_cast<nlprob *>(obj);
  if (!p) return;
  detachctrs(ctx, c, p);
  c->probs[p->slot] = static_cast<uintptr_t>(c->freeprob);
  c->freeprob = static_cast<int32_t>(p->slot);
  nlfree(c, NLW_PROB, p);
}

int nlprobcopy(kvexecctx *ctx, void *cv, void *dstv, void *srcv, int mode) {
  nlctx *c = nlc(cv);
  auto *dst = static_cast<nlprob *>(dstv);
  const auto *src = static_cast<const nlprob *>(srcv);
  if (!dst) return 1;
  if ((mode & KVDSO_MODE_MASK) != KVDSO_MODE_CONSTCOPY) detachctrs(ctx, c, dst);
  if (!src || !src->ctrs) return 0;
  nlctrcell *older = dst->ctrs;
  bool failed = false;
  for (const nlctrcell *cell = src->ctrs; cell && !failed; cell = cell->next) {
    nlctr *e = nlnewctr(ctx, c);
    if (!e) return 1;
    e->root = nlshare(ctx, c, cell->ctr->root);
    e->flags = (cell->ctr->flags & NLF_TYPE) | NLF_CHANGED;
    failed = c->nomem || attachctr(ctx, c, e, dst) != KV_ST_OK;
    nlrelease(ctx, c, e);  // the list keeps its own reference
  }
  if (failed) return 1;
  reversenewest(dst, older);
  return 0;
}

// ---- pws segments ----

void *nlpwscreate(kvexecctx *ctx, void *cv, void *obj, int) {
  auto *s = static_cast<nlpws *>(obj);
  if (s) {
    ++s->refcount;
    return s;
  }
  s = static_cast<nlpws *>(nlalloc(ctx, nlc(cv), NLW_PWS));
  if (s) s->refcount = 1;
  return s;
}

void nlpwsdelete(kvexecctx *ctx, void *cv, void *obj, int) {
  auto *s = static_cast<nlpws *>(obj);
  if (!s) return;
  if (--s->refcount > 0) return;
  nlvarrelease(ctx, s->var);
  nlfree(nlc(cv), NLW_PWS, s);
}

int nlpwscopy(kvexecctx *ctx, void *, void *dstv, void *srcv, int) {
  auto *dst = static_cast<nlpws *>(dstv);
  const auto *src = static_cast<const nlpws *>(srcv);
  if (!dst) return 0;
  nlvarrelease(ctx, dst->var);
  dst->x = src ? src->x : 0.0;
  dst->coef = src ? src->coef : 0.0;
  dst->cst = src ? src->cst : 0.0;
  dst->var = src ? src->var : nullptr;
  nlvarref(ctx, dst->var);
  return 0;
}

// ---- Points of piecewise-linear expressions ----

namespace {

int toofewpoints(kvexecctx *ctx) {
  nlfail(ctx, "NL: `pwlin' requires a list of at least 2 points.\n");
  return 0;
}

// Unlinks the point after `prev` and gives it back.
void droppoint(nlctx *c, nlpoints *p, nlpoint *prev) {
  nlpoint *gone = prev->next;
  prev->next = gone->next;
  if (p->last == gone) p->last = prev;
  nlfree(c, NLW_POINT, gone);
}

// The message of the first pair out of order, or null when every pair is in order.
const char *ordererror(const nlpoints *p) {
  for (const nlpoint *a = p->first; a && a->next; a = a->next) {
    const nlpoint *b = a->next;
    if (a->x > b->x) return "NL: `pwlin' requires points to be sorted in ascending order.\n";
    if (a->x == b->x && a == p->first)
      return "NL: `pwlin' requires the 2 first points to have different x coordinate.\n";
    if (a->x == b->x && !b->next) return "NL: `pwlin' requires the 2 last points to have different x coordinate.\n";
  }
  return nullptr;
}

}  // namespace

int chkpoints(kvexecctx *ctx, nlctx *c, nlpoints *p) {
  if (!p || !p->first || !p->first->next) return toofewpoints(ctx);
  int count = 1;
  for (nlpoint *a = p->first; a->next;) {
    if (a->next->x == a->x && a->next->y == a->y) {
      droppoint(c, p, a);
    } else {
      a = a->next;
      ++count;
    }
  }
  if (count < 2) return toofewpoints(ctx);
  if (const char *message = ordererror(p)) {
    nlfail(ctx, message);
    return 0;
  }
  // A middle point on the line through its neighbours adds nothing.
  for (nlpoint *a = p->first; a->next && a->next->next;) {
    nlpoint *b = a->next, *d = b->next;
    if (a->x != b->x && b->x != d->x && (b->y - a->y) / (b->x - a->x) == (d->y - b->y) / (d->x - b->x)) {
      droppoint(c, p, a);
      --count;
    } else {
      a = b;
    }
  }
  return count;
}

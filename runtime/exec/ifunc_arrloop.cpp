// Internal functions of compiled loops over the true entries of an array: first and
// next entry into the loop's index variables, with every dimension free or with a
// mask of free dimensions and fixed indices for the others.
// Not for: the existence steps of loops (misc_ifuncs.cpp) or array storage.
#include <vector>

#include "runtime/exec/interpif.h"
#include "runtime/values/arrays.h"
#include "runtime/values/misc.h"

namespace {

constexpr int kFound = 0;
constexpr int kNone = 1;

kvarray *arrayOperand(kvexecctx *ctx, const kvslot *slot) {
  auto *a = static_cast<kvarray *>(slot->p);
  if (!a) kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "array");
  return a;
}

int *indexVar(const kvslot *slot) { return static_cast<int *>(slot->p); }

// The loop of every dimension: the variables below the array, first dimension nearest.
int allFree(kvexecctx *ctx, bool first) {
  kvslot *sp = ctx->sp;
  kvarray *a = arrayOperand(ctx, sp);
  if (!a) return KV_ST_REPORTED;
  const int n = KVDAgetarrdim(a);
  std::vector<int> t(static_cast<size_t>(n));
  if (!first)
    for (int d = 0; d < n; ++d) t[static_cast<size_t>(d)] = *indexVar(sp - 1 - d);
  const bool found = (first ? KVDAgetfirstarrtruentry(a, t.data()) : KVDAgetnextarrtruentry(a, t.data())) == 0;
  if (found)
    for (int d = 0; d < n; ++d) *indexVar(sp - 1 - d) = t[static_cast<size_t>(d)];
  ctx->sp = sp - n;
  ctx->sp->i = found ? kFound : kNone;
  return KV_ST_OK;
}

// A loop over the free dimensions of a mask (bit d: dimension d is free, its slot holds
// the loop variable; the other slots hold fixed indices).
int masked(kvexecctx *ctx, bool first, const char *name) {
  kvslot *sp = ctx->sp;
  const int mask = kvint(sp);
  if (mask == 0) return kvgeneral(ctx, name, "no mask!?");
  kvarray *a = arrayOperand(ctx, sp - 1);
  if (!a) return KV_ST_REPORTED;
  const int n = KVDAgetarrdim(a);
  const kvslot *slots = sp - 2;
  std::vector<int> t(static_cast<size_t>(n)), chain(static_cast<size_t>(n) + 1);
  int lastfree = -1;
  for (int d = 0; d < n; ++d) {
    const bool free = (mask >> d & 1) != 0;
    const kvslot *slot = slots - d;
    t[static_cast<size_t>(d)] = free ? (first ? 0 : *indexVar(slot)) : kvint(slot);
    chain[static_cast<size_t>(d)] = lastfree;
    if (free) lastfree = d;
  }
  chain[static_cast<size_t>(n)] = lastfree;
  bool found = lastfree >= 0;
  if (found && first) {
    // Start just before the lowest tuple of the fixed indices: every free index at the
    // first position of its set. (The free indices of the array's first entry would
    // skip the entries of the fixed indices that come before it.)
    std::vector<int> entry(static_cast<size_t>(n));
    found = KVDAgetarrsize(a) > 0 && KVDAgetfirstarrtruentry(a, entry.data()) == 0;
    for (int d = 0; found && d < n; ++d)
      if (mask >> d & 1) t[static_cast<size_t>(d)] = static_cast<int>(a->sets[d]->first);
    found = found && KVDAchkarrind(a, t.data()) == 0;
    if (found) --t[static_cast<size_t>(lastfree)];
  }
  found = found && kvnextarrndx(a, t.data(), mask, chain.data()) == 0;
  if (found)
    for (int d = 0; d < n; ++d)
      if (mask >> d & 1) *indexVar(slots - d) = t[static_cast<size_t>(d)];
  ctx->sp = sp - n - 1;
  ctx->sp->i = found ? kFound : kNone;
  return KV_ST_OK;
}

}  // namespace

int kvif_arrfirst(kvexecctx *ctx) { return allFree(ctx, true); }
int kvif_arrnext(kvexecctx *ctx) { return allFree(ctx, false); }
int kvif_firstentm(kvexecctx *ctx) { return masked(ctx, true, "firstentm"); }
int kvif_nextentm(kvexecctx *ctx) { return masked(ctx, false, "nextentm"); }

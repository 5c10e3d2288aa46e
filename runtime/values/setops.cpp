// Set operators on temporaries: union, difference, intersection (in place, moving nodes
// rather than copying them), intersection into a new set, and the in-place forms of
// union and difference on set variables.
// Not for the stack handling of the internal functions (setops_ifuncs.cpp).
#include "runtime/values/setops.h"

#include <algorithm>
#include <cassert>

namespace {

kvmeman *kvnodemem(kvexecctx *ctx) { return &ctx->model->mem; }

kvsetnode *const kvsetmarked = reinterpret_cast<kvsetnode *>(uintptr_t{1});

// Releases the operand that does not become the result. The two operands may be one
// set pushed twice; its last reference is then the result's and stays.
void kvdropoperand(kvexecctx *ctx, kvset *op, const kvset *result) {
  if (op != result || op->nref > 1) kvdelset(ctx, op);
}

// A set whose nodes may be moved or recycled one by one: r itself when nobody else
// holds it and it was never laid out as one block, else a copy (one reference on r
// given back).
kvset *kvsetownnodes(kvexecctx *ctx, kvset *r) {
  if (r->nref <= 1 && kvsetismodifiable(r)) return r;
  kvset *c = kvsetclone(ctx, r);
  kvdelset(ctx, r);
  return c;
}

void kvsetaddabsent(kvexecctx *ctx, kvset *s, const kvvalue *v) {
  if (!kvsetfind(s, kvelemkey(s->type, v))) kvsetappend(ctx, s, v);
}

// Bounds [lo, hi] of a range or of a one-element hashed integer set.
bool kvsetinterval(const kvset *s, int64_t *lo, int64_t *hi) {
  if (kvsetishashed(s)) {
    if (s->size != 1) return false;
    *lo = *hi = s->cursor->ival;
    return true;
  }
  *lo = s->first;
  *hi = kvsetlast(s);
  return true;
}

void kvsetrecyclenode(kvexecctx *ctx, kvset *s, kvsetnode *n) {
  if (!kvisintelem(s->type)) kvelemdrop(ctx, s->type, n->val.p);
  kvrecyclemem(kvnodemem(ctx), n, kvsetnodesize(s));
}

// After nodes left the ring: buckets rebuilt (or dropped) for the new size.
void kvsetrebucket(kvexecctx *ctx, kvset *s) {
  kvsetfreebuckets(ctx, s);
  kvsetnode *n = s->cursor;
  for (uint32_t k = 0; k < s->size; k++, n = n->ring) n->bnext = nullptr;
  if (s->size > kvsetminbuckets) kvsetrehash(ctx, s);
}

// Walks the ring once from index 1, recycling the nodes `drop` chooses and renumbering
// the others 1..n; the first survivor becomes the cursor. Returns the number removed.
template <class F>
uint32_t kvsetsweep(kvexecctx *ctx, kvset *s, F drop) {
  if (!s->cursor) return 0;
  kvsetforgetndxtab(s);
  uint32_t size = s->size, removed = 0;
  kvsetnode *prev = kvsetseek(s, size);
  kvsetnode *n = prev->ring, *first = nullptr;
  for (uint32_t k = 0; k < size; k++) {
    kvsetnode *next = n->ring;
    if (drop(n)) {
      prev->ring = next;
      kvsetrecyclenode(ctx, s, n);
      removed++;
    } else {
      n->ndx -= removed;
      if (!first) first = n;
      prev = n;
    }
    n = next;
  }
  s->size -= removed;
  s->cursor = first;
  return removed;
}

// Filters a hashed set in place, keeping its order; buckets follow the new size.
template <class F>
void kvsetkeepif(kvexecctx *ctx, kvset *s, F keep) {
  if (s->size <= kvsetminbuckets && s->buckets == nullptr) {
    kvsetsweep(ctx, s, [&](kvsetnode *n) { return !keep(n); });
    return;
  }
  // Bucket chains would point at recycled nodes: drop them before the sweep.
  kvsetfreebuckets(ctx, s);
  kvsetsweep(ctx, s, [&](kvsetnode *n) { return !keep(n); });
  kvsetrebucket(ctx, s);
}

// ---- Union ----

// Moves the nodes of r whose values l lacks to the end of l's ring.
void kvsetmergenodes(kvexecctx *ctx, kvset *l, kvset *r) {
  kvsetforgetndxtab(l);
  kvsetforgetndxtab(r);
  kvsetfreebuckets(ctx, r);
  // Lookups in l must not walk a ring that keeps growing.
  if (!l->buckets && r->size > kvsetminbuckets) kvsetrehash(ctx, l);
  uint32_t oldsize = l->size;
  kvsetnode *last = kvsetseek(l, l->size);
  kvsetnode *head = last->ring;
  uint32_t rsize = r->size, kept = 0;
  kvsetnode *rprev = kvsetseek(r, rsize), *n = rprev->ring, *rfirst = nullptr;
  for (uint32_t k = 0; k < rsize; k++) {
    kvsetnode *next = n->ring;
    if (kvsetfind(l, kvnodekey(l->type, n))) {
      n->ndx = ++kept;
      n->bnext = nullptr;
      if (!rfirst) rfirst = n;
      rprev = n;
    } else {
      rprev->ring = next;
      n->bnext = nullptr;
      n->ndx = ++l->size;
      n->ring = head;  // the ring stays closed for lookups during the merge
      last->ring = n;
      last = n;
      if (l->buckets && l->size <= l->nbuckets) kvsetbucketpush(l, n);
    }
    n = next;
  }
  l->cursor = last;
  r->size = kept;
  r->cursor = rfirst;
  if (l->size == oldsize) return;
  if (l->buckets && l->size <= l->nbuckets) return;
  if (l->buckets || l->size > kvsetminbuckets) kvsetrehash(ctx, l);
}

// Step of the union once l is hashed and non-empty; consumes r.
kvset *kvsetunionhashed(kvexecctx *ctx, kvset *l, kvset *r) {
  // Nodes move only out of a set nobody else holds; copying another set's nodes first
  // would cost more than adding its values (`s += {i}` in a loop: a constant one-element
  // set each time).
  if (kvsetishashed(r) && r->nref <= 1 && kvsetismodifiable(r)) {
    kvsetmergenodes(ctx, l, r);
  } else {
    kvsetforeach(r, [&](kvvalue v) { kvsetaddabsent(ctx, l, &v); });
  }
  kvdelset(ctx, r);
  return l;
}

kvset *kvsetunionrange(kvexecctx *ctx, kvset *l, kvset *r) {
  if (kvsetishashed(r) && r->size > 1) {
    if (kvsetisdynamic(r)) {
      r = kvsetownnodes(ctx, r);
      kvsetforeach(l, [&](kvvalue v) { kvsetaddabsent(ctx, r, &v); });
      kvdelset(ctx, l);
      return r;
    }
    return kvsetunionhashed(ctx, kvsetrange2hash(ctx, l), r);
  }
  int64_t c = l->first, e = kvsetlast(l), d, a;
  kvsetinterval(r, &d, &a);
  if (c <= d && a <= e) {
    kvdelset(ctx, r);
    return l;
  }
  if ((c <= d && d <= e + 1) || (c - 1 <= a && a <= e) || (d <= c && a >= e)) {
    kvdelset(ctx, r);
    return kvsetsetrange(ctx, l, std::min(c, d), std::max(e, a)) ? l : nullptr;
  }
  return kvsetunionhashed(ctx, kvsetrange2hash(ctx, l), r);
}

// ---- Difference ----

// Removes the values of r one by one, stopping once l is empty.
void kvsetremoveeach(kvexecctx *ctx, kvset *l, const kvset *r) {
  kvsetforeach(r, [&](kvvalue v) {
    if (l->size > 0) kvsetremove(ctx, l, &v);
  });
}

// Unlinks the node of each value of r from its bucket chain and marks it, until as many
// nodes are marked as l holds; then recycles the marked nodes in one sweep.
void kvsetbulkremove(kvexecctx *ctx, kvset *l, const kvset *r) {
  assert(l->buckets);
  uint32_t marked = 0;
  kvsetforeach(r, [&](kvvalue v) {
    if (marked == l->size) return;
    uint64_t key = kvelemkey(l->type, &v);
    for (kvsetnode **link = kvkeybucket(l, key); *link; link = &(*link)->bnext) {
      kvsetnode *n = *link;
      if (kvnodekey(l->type, n) != key) continue;
      *link = n->bnext;
      n->bnext = kvsetmarked;
      marked++;
      return;
    }
  });
  if (marked == 0) return;
  if (marked == l->size) {
    kvsetempty(ctx, l);
    return;
  }
  kvsetsweep(ctx, l, [](kvsetnode *n) { return n->bnext == kvsetmarked; });
  if (l->size < kvsetminbuckets) kvsetfreebuckets(ctx, l);
}

void kvsetsubtract(kvexecctx *ctx, kvset *l, const kvset *r) {
  bool bulk = l->buckets && (!kvsetishashed(r) || r->size > 1);
  if (bulk)
    kvsetbulkremove(ctx, l, r);
  else
    kvsetremoveeach(ctx, l, r);
}

// Difference of two ranges (or a one-element hashed right operand): false when the
// result is not contiguous.
bool kvsetdiffrange(kvexecctx *ctx, kvset *l, const kvset *r) {
  int64_t c = l->first, e = kvsetlast(l), d, a;
  if (!kvsetinterval(r, &d, &a)) return false;
  if (e < d || a < c) return true;
  if (d <= c && a >= e)
    kvsetsetrange(ctx, l, 1, 0);
  else if (c < d && a >= e)
    kvsetsetrange(ctx, l, c, d - 1);
  else if (d <= c && a < e)
    kvsetsetrange(ctx, l, a + 1, e);
  else
    return false;
  return true;
}

// ---- Intersection ----

// Keeps in the hashed set `res` the elements that `filter` holds.
void kvsetfilter(kvexecctx *ctx, kvset *res, const kvset *filter) {
  if (!kvsetishashed(filter)) {
    int64_t c = filter->first, e = kvsetlast(filter);
    kvsetkeepif(ctx, res, [&](const kvsetnode *n) { return n->ival >= c && n->ival <= e; });
  } else if (res->size > kvsetminbuckets) {
    kvsetkeepif(ctx, res, [&](const kvsetnode *n) { return kvsetfind(filter, kvnodekey(filter->type, n)) != nullptr; });
  } else {
    // Collect first: removal renumbers and moves the cursor under a walk.
    kvvalue lacking[kvsetminbuckets];
    uint32_t count = 0;
    kvsetforeach(res, [&](kvvalue v) {
      if (!kvsetfind(filter, kvelemkey(filter->type, &v))) lacking[count++] = v;
    });
    for (uint32_t k = 0; k < count && res->size > 0; k++) kvsetremove(ctx, res, &lacking[k]);
  }
}

void kvsetrangeinter(kvexecctx *ctx, kvset *l, const kvset *r) {
  kvsetsetrange(ctx, l, std::max<int64_t>(l->first, r->first), std::min<int64_t>(kvsetlast(l), kvsetlast(r)));
}

// Cases shared by both intersections of temporaries: true when they decided the result.
bool kvsetintertrivial(kvexecctx *ctx, kvset *l, kvset *r) {
  if (l->size == 0 || r->size == 0) {
    kvsetempty(ctx, l);
    return true;
  }
  if (l == r) return true;
  if (!kvsetishashed(l) && !kvsetishashed(r)) {
    kvsetrangeinter(ctx, l, r);
    return true;
  }
  return false;
}

}  // namespace

kvset *kvopsetunion(kvexecctx *ctx, kvset *l, kvset *r) {
  l->type |= KV_TYP_DYNAMIC;
  if (r->size == 0 || r == l) {
    kvdropoperand(ctx, r, l);
    return l;
  }
  if (l->size == 0) {
    if (kvtwbase(l->type) == KV_TYP_NONE || (!kvsetishashed(l) && kvsetishashed(r) && r->size > 1)) {
      // No move into l can hold r: the result is a copy of r in l's place.
      kvdelset(ctx, l);
      kvset *c = kvsetclone(ctx, r);
      kvdelset(ctx, r);
      return c;
    }
    if (kvsetisshared(l)) {
      kverror(ctx, KVMSG_1003_TRYING_MODIFY_FINALIZED_OR);
      kvdelset(ctx, r);
      return nullptr;
    }
    return kvsetmove(ctx, l, r) == KV_ST_OK ? l : nullptr;
  }
  if (!kvsetishashed(l)) return kvsetunionrange(ctx, l, r);
  return kvsetunionhashed(ctx, l, r);
}

kvset *kvopsetdiff(kvexecctx *ctx, kvset *l, kvset *r) {
  l->type |= KV_TYP_DYNAMIC;
  if (r == l) {
    kvsetempty(ctx, l);
    kvdropoperand(ctx, r, l);
    return l;
  }
  if (l->size > 0 && r->size > 0) {
    if (!kvsetishashed(l) && !kvsetdiffrange(ctx, l, r)) l = kvsetrange2hash(ctx, l);
    if (kvsetishashed(l)) kvsetsubtract(ctx, l, r);
  }
  kvdelset(ctx, r);
  return l;
}

kvset *kvopsetinter(kvexecctx *ctx, kvset *l, kvset *r) {
  if (l == kvsetallvalues) return r;
  l->type |= KV_TYP_DYNAMIC;
  if (kvsetintertrivial(ctx, l, r)) {
    kvdropoperand(ctx, r, l);
    return l;
  }
  kvset *res = l, *filter = r;
  if (kvsetishashed(r) && (!kvsetishashed(l) || r->size < l->size)) {
    res = kvsetownnodes(ctx, r);
    filter = l;
  }
  res->type |= KV_TYP_DYNAMIC;
  kvsetfilter(ctx, res, filter);
  kvdelset(ctx, filter);
  return res;
}

kvset *kvopsetinterkeep(kvexecctx *ctx, kvset *l, kvset *r) {
  if (l == kvsetallvalues) {
    kvset *c = kvsetclone(ctx, r);
    kvdelset(ctx, r);
    return c;
  }
  l->type |= KV_TYP_DYNAMIC;
  if (kvsetintertrivial(ctx, l, r)) {
    kvdropoperand(ctx, r, l);
    return l;
  }
  kvset *res = l, *filter = r;
  if (kvsetishashed(r) && (!kvsetishashed(l) || l->size >= 2 * static_cast<uint64_t>(r->size))) {
    res = kvsetclone(ctx, r);
    kvdelset(ctx, r);
    filter = l;
  }
  kvsetfilter(ctx, res, filter);
  kvdelset(ctx, filter);
  return res;
}

kvset *kvopsetinternew(kvexecctx *ctx, const kvset *l, const kvset *r) {
  bool hashed = kvsetishashed(l) || kvsetishashed(r);
  kvset *res = kvsetalloc(ctx, kvtwbase(r->type) | KV_TYP_DYNAMIC | (hashed ? KV_TYP_HASHED : 0));
  if (l->size == 0 || r->size == 0) return res;
  if (l == r) {
    kvsetmove(ctx, res, kvsetclone(ctx, r));
  } else if (!hashed) {
    kvsetsetrange(ctx, res, std::max<int64_t>(l->first, r->first), std::min<int64_t>(kvsetlast(l), kvsetlast(r)));
  } else if (!kvsetishashed(l) || !kvsetishashed(r)) {
    const kvset *range = kvsetishashed(l) ? r : l, *h = kvsetishashed(l) ? l : r;
    int64_t c = range->first, e = kvsetlast(range);
    kvsetforeach(h, [&](kvvalue v) {
      if (v.i >= c && v.i <= e) kvsetappend(ctx, res, &v);
    });
  } else {
    const kvset *walked = r->size <= l->size ? r : l, *other = walked == r ? l : r;
    kvsetforeach(walked, [&](kvvalue v) {
      if (kvsetfind(other, kvelemkey(other->type, &v))) kvsetappend(ctx, res, &v);
    });
  }
  return res;
}

int kvopsetaddto(kvexecctx *ctx, kvset *t, kvset *r, bool plus) {
  if (r == t) {
    if (!plus) kvsetempty(ctx, t);
    kvdropoperand(ctx, r, t);
    return KV_ST_OK;
  }
  if (kvsetishashed(t)) {
    kvincrefset(ctx, t);  // the variable keeps its reference whatever the operator does
    kvset *res = plus ? kvopsetunion(ctx, t, r) : kvopsetdiff(ctx, t, r);
    if (!res) {
      kvdelset(ctx, t);
      return KV_ST_REPORTED;
    }
    if (res == t) {
      kvdelset(ctx, t);
      return KV_ST_OK;
    }
    return kvsetmove(ctx, t, res);
  }
  kvset *tmp = kvsetalloc(ctx, KV_TYP_INT | KV_TYP_DYNAMIC);
  tmp->first = t->first;
  tmp->size = t->size;
  kvset *res = plus ? kvopsetunion(ctx, tmp, r) : kvopsetdiff(ctx, tmp, r);
  if (!res) {  // reported
    kvdelset(ctx, tmp);
    return KV_ST_REPORTED;
  }
  if (res == tmp && !kvsetishashed(res)) {
    t->first = res->first;
    t->size = res->size;
    kvdelset(ctx, res);
    return KV_ST_OK;
  }
  if (res) kvdelset(ctx, res);
  kverror(ctx, KVMSG_1001_CONFLICTING_TYPES_SET_OPERATION, plus ? "+" : "-");
  return KV_ST_REPORTED;
}

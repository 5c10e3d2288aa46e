// Sparse iteration: a loop condition that tests whether the cell of an array at the
// loop's own indices exists turns those clauses into a walk over the array's existing
// cells (internal functions 129 and 132 in place of the element test 128).
#include <algorithm>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcstmts.h"
#include "compiler/front/mcsymbols.h"
#include "runtime/exec/kvifuncs.h"

namespace {

exprnode *item(kvlstcell *c) { return static_cast<exprnode *>(c->item); }
bool isand(const exprnode *e) { return e && expgroup(e) == EXP_MUL && exptype(e) == EXT_BOOL; }
kvlstcell *callargs(exprnode *call) { return call->f[0].st->f[0].l; }
// The level is shifted into the level field of an expression code, so it compares directly with
// explevelof; a negative level counts as 0.
uint32_t idxlevel(const exprnode *clause) {
  return static_cast<uint32_t>(std::max<int>(clause->f[1].sym->level, 0)) << EXP_LEVELSHIFT;
}

// True for a bare reference to the clause's own index symbol. An index with its own subscripts or
// access, or inside a larger expression, does not match.
bool isindexof(const exprnode *arg, const exprnode *clause) {
  return arg && expgroup(arg) == EXP_REF && !arg->f[1].l && !arg->f[2].acc && clause->f[1].sym &&
         arg->f[0].sym == clause->f[1].sym;
}

// The array whose cell the test asks for: its record, or null.
kvmcarray *arrayof(exprnode *call) {
  kvlstcell *c = callargs(call);
  while (c && c->next) c = c->next;
  exprnode *r = c ? item(c) : nullptr;
  if (!r || expgroup(r) != EXP_REF || !r->f[0].sym || symstruct(r->f[0].sym) != STRUCT_ARRAY) return nullptr;
  return static_cast<kvmcarray *>(r->f[0].sym->value.ptr);
}

// Index arguments become places the iteration writes.
void makeplace(kvlstcell *cell) {
  exprnode *e = item(cell);
  if (!e || expgroup(e) != EXP_REF) {
    comperror(MCMSG_115_EXPRESSION_CANNOT_PASSED_REFERENCE);
    cell->item = nullptr;
    return;
  }
  // A new node takes the place of the argument and e keeps its code, so another holder of e still
  // sees a reference. Type and level bits carry over; the group changes.
  exprnode *p = mkexp_node((e->code & ~EXP_GROUPMASK) | EXP_LVAL, 3);
  p->f[0] = e->f[0];
  p->f[1] = e->f[1];
  p->f[2] = e->f[2];
  cell->item = p;
}

// Valid after matchexists1 succeeded, when every index belongs to a clause. The loop stops before
// the last cell, which is the array.
void toallsparse(exprnode *cond) {
  for (kvlstcell *c = callargs(cond); c && c->next; c = c->next) makeplace(c);
  cond->f[0].st->aux = KVIF_EXISTSSTEP;
}

// Bit p of mask stands for index p in source order. With three indices and mask 5, indices 0 and 2
// become places and index 1 stays a value to look up.
void tomasked(exprnode *cond, uint32_t mask) {
  int n = lstlen(callargs(cond)) - 1;
  int p = n - 1;  // the head holds the last index
  for (kvlstcell *c = callargs(cond); c && c->next; c = c->next, --p)
    if (mask & (1u << p)) makeplace(c);
  // The mask is appended after the loop, since with it in the list the array would no longer be
  // the last cell and would be taken for an index.
  lstappend(&kvmcs.pool, mkexp_int(static_cast<int32_t>(mask)), callargs(cond));
  cond->f[0].st->aux = KVIF_EXISTSSTEPMASK;
}

// Flags the clauses of the match sparse and gathers their conditions behind cond.
void takeclauses(exprnode **c, exprnode *cond, int first, int last) {
  exprnode *chain = nullptr;
  for (int k = first; k <= last; ++k) {
    c[k]->aux = (c[k]->aux & 0xffff0000u) | 1;
    if (c[k]->f[4].e) andchainadd(&chain, c[k]->f[4].e);
    c[k]->f[4].e = nullptr;
  }
  // Further existence tests among the gathered conditions are rewritten too. The walk stays in
  // front of the chain because it supplies the index values those conditions read.
  if (chain) {
    rewriteexists(c, chain, first, last);
    c[last]->f[4].e = mkexp_and(cond, chain);
  } else {
    c[last]->f[4].e = cond;
  }
}

// Removes the left-most conjunct `test` from the condition of a clause.
void removetest(exprnode *clause, exprnode *test) {
  // For ((T and A) and B) the link descends to (T and A) and is replaced by A, leaving (A and B).
  // A condition that is just T becomes null.
  exprnode **link = &clause->f[4].e;
  while (*link != test && isand(*link) && (*link)->f[0].e != test) link = &(*link)->f[0].e;
  if (*link == test)
    *link = nullptr;
  else if (isand(*link))
    *link = (*link)->f[1].e;
}

}  // namespace

// Keeps the conjuncts in the order they are added, nesting to the right: adding C to (A and B)
// gives (A and (B and C)). Existing nodes are changed in place.
void andchainadd(exprnode **chain, exprnode *c) {
  if (!c) return;
  if (!*chain) {
    *chain = c;
    return;
  }
  if (!isand(*chain)) {
    *chain = mkexp_and(*chain, c);
    return;
  }
  uint32_t l = explevelof(c);
  exprnode *n = *chain;
  // A node's level must not be below that of a conjunct under it, so the nodes on the way down are
  // raised to the level of c.
  auto raise = [l](exprnode *x) {
    if (x && explevelof(x) < l) x->code = (x->code & ~EXP_LEVELMASK) | l;
  };
  while (isand(n->f[1].e)) {
    raise(n);
    n = n->f[1].e;
  }
  raise(n);
  n->f[1].e = mkexp_and(n->f[1].e, c);
}

// Full match: returns the first clause of the run ending at last, or -1. Arguments come last
// first, so both sides are walked backwards: for indices (i, j) and clauses i, j at 0 and 1, j
// matches 1, i matches 0, and the result is 0.
int matchexists1(exprnode *cond, exprnode **c, int first, int last) {
  if (!isintcall(cond, KVIF_EXISTSCELL)) return -1;
  kvlstcell *a = callargs(cond);
  int k = last;
  while (a && a->next && k >= first && isindexof(item(a), c[k])) {
    a = a->next;
    --k;
  }
  if (!a || a->next) return -1;  // the walk must reach the array
  int k0 = k + 1;
  kvmcarray *arr = arrayof(cond);
  // The clauses must run over the very sets that index the array, dimension by dimension, or the
  // existing cells would not be the elements the loop asks for.
  if (!arr || arr->nbndx != last - k0 + 1 || !arr->ndxsets) return -1;
  for (int d = 0; d < arr->nbndx; ++d)
    if (!c[k0 + d]->f[2].sym || arr->ndxsets[d] != c[k0 + d]->f[2].sym) return -1;
  return k0;
}

// Partial match: some indices follow clauses, the others are fixed values. For clauses i, k and
// indices (i, f(i), k), with f(i) at the level of i, k alone is walked: mask is 4 and the result
// is the clause of k.
int matchexistsn(exprnode *cond, exprnode **c, int first, int last, uint32_t *mask, uint32_t *fixed) {
  *mask = 0;
  *fixed = 0;
  if (!isintcall(cond, KVIF_EXISTSCELL)) return -1;
  int nargs = lstlen(callargs(cond));
  // At most 32 indices plus the array, the capacity of clauseof and of the bits in mask.
  if (nargs > 33 || nargs < 2) return -1;
  int nidx = nargs - 1;
  int clauseof[32];
  int k = last, p = nidx - 1;
  for (kvlstcell *a = callargs(cond); a && a->next; a = a->next, --p) {
    clauseof[p] = -1;
    if (k >= first && isindexof(item(a), c[k])) {
      clauseof[p] = k--;
    } else {
      *fixed = std::max(*fixed, item(a) ? explevelof(item(a)) : 0);
    }
  }
  // Matched clauses at or below the fixed level would change with the fixed indices.
  int k0 = -1;
  for (p = 0; p < nidx; ++p) {
    if (clauseof[p] < 0) continue;
    if (idxlevel(c[clauseof[p]]) <= *fixed) {
      *fixed = std::max(*fixed, idxlevel(c[clauseof[p]]));
      clauseof[p] = -1;
      continue;
    }
    if (k0 < 0 || clauseof[p] < k0) k0 = clauseof[p];
  }
  kvmcarray *arr = arrayof(cond);
  if (k0 < 0 || !arr || arr->nbndx != nidx || !arr->ndxsets) return -1;
  for (p = 0; p < nidx; ++p) {
    if (clauseof[p] < 0) continue;
    if (arr->ndxsets[p] != c[clauseof[p]]->f[2].sym) return -1;
    *mask |= 1u << p;
  }
  return k0;
}

// Splits conjunctions and rewrites the matching tests in place; other conditions stay as they are.
// The full match is tried first because it needs no mask.
void rewriteexists(exprnode **c, exprnode *cond, int first, int last) {
  if (isand(cond)) {
    rewriteexists(c, cond->f[0].e, first, last);
    rewriteexists(c, cond->f[1].e, first, last);
    return;
  }
  uint32_t mask, fixed;
  if (matchexists1(cond, c, first, last) >= 0) {
    toallsparse(cond);
    return;
  }
  int k0 = matchexistsn(cond, c, first, last, &mask, &fixed);
  if (k0 >= 0 && fixed < idxlevel(c[k0])) tomasked(cond, mask);
}

// Clauses are taken from the first to the last, and start is the earliest one a test may still
// reach back to. A clause with f[5] set, or without set or index symbol, is a barrier.
void existsrewrite(exprnode **c, int n) {
  int start = 0;
  for (int i = 0; i < n; ++i) {
    exprnode *cl = c[i];
    if (cl->f[5].e || !cl->f[2].sym || !cl->f[1].sym) {
      start = i + 1;
      continue;
    }
    exprnode *test = cl->f[4].e;
    while (isand(test)) test = test->f[0].e;
    if (!test) continue;
    uint32_t mask, fixed;
    int k0 = matchexists1(test, c, start, i);
    if (k0 >= 0) {
      // The test must leave the condition before takeclauses gathers it, or it would appear again
      // in the chain behind itself.
      removetest(cl, test);
      takeclauses(c, test, k0, i);
      toallsparse(test);
    } else {
      k0 = matchexistsn(test, c, start, i, &mask, &fixed);
      if (k0 < 0 || fixed >= idxlevel(c[k0])) continue;
      removetest(cl, test);
      takeclauses(c, test, k0, i);
      tomasked(test, mask);
    }
    unreglocvar(i - k0 + 1, kvmcs.curblock);
    // Clauses up to i are settled: a test at clause 2 that takes 1 and 2 leaves 3 as the next
    // start.
    start = i + 1;
  }
}

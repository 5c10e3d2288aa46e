// Canonical sums: the split of a tree into its constant, linear, quadratic and remaining
// parts, the part-wise merges, and the sum of two values that keeps one list per sum.
// Adding a term to a long sum touches only the leading cells and the end of the list,
// so a constraint built term by term grows in constant time per term. Every node these
// routines take apart or change is made their own first (nlown): the operands' trees may
// be shared with copies.
#include <algorithm>
#include <cassert>
#include <utility>

#include "nlmod.h"

namespace {

// The four canonical parts of a sum, each null when absent.
struct nlparts {
  nlnode *k = nullptr;  // constant
  nlnode *l = nullptr;  // linear: a term or a linear term list
  nlnode *q = nullptr;  // quadratic
  nlnode *r = nullptr;  // the rest
  int count() const { return (k != nullptr) + (l != nullptr) + (q != nullptr) + (r != nullptr); }
};

// The nodes that splitsum takes apart made one's own: the root and, along a chain of
// kind-4 sums, the two after it. False when the pools ran out.
bool ownsplit(kvexecctx *ctx, nlctx *c, nlnode **slot) {
  for (int depth = 0; depth < 3 && *slot; ++depth) {
    if (!nlown(ctx, c, slot)) return false;
    if (!nliskind(*slot, NL_SUM)) break;
    slot = &(*slot)->b.node;
  }
  return true;
}

// The parts of the tree at *root, which is left empty. When the pools ran out the tree
// is released and the parts are empty (the pools' flag tells the caller).
nlparts splitparts(kvexecctx *ctx, nlctx *c, nlnode **root) {
  nlparts p;
  if (ownsplit(ctx, c, root))
    splitsum(c, *root, &p.k, &p.l, &p.q, &p.r);
  else
    delexpr(ctx, c, *root);
  *root = nullptr;
  return p;
}

// A single expression as the part of its class.
void classify(nlnode *n, nlnode **k, nlnode **l, nlnode **q, nlnode **r) {
  if (nliskind(n, NL_CONST))
    *k = n;
  else if (nlislinear(n))
    *l = n;
  else if (isqterm(n))
    *q = n;
  else
    *r = n;
}

// Takes the leading summand of a kind-4 node: frees the node, gives its second operand.
nlnode *takefirst(nlctx *c, nlnode *n, nlnode **part) {
  *part = n->a.node;
  nlnode *next = n->b.node;
  nlfreenode(c, n);
  return next;
}

void splitchain(nlctx *c, nlnode *n, nlnode **k, nlnode **l, nlnode **q, nlnode **r) {
  if (nliskind(n->a.node, NL_CONST)) {
    n = takefirst(c, n, k);
    if (!nliskind(n, NL_SUM)) {
      if (nlislinear(n))
        *l = n;
      else if (isqterm(n))
        *q = n;
      else
        *r = n;
      return;
    }
  }
  if (nlislinear(n->a.node)) {
    n = takefirst(c, n, l);
    if (!nliskind(n, NL_SUM)) {
      if (isqterm(n))
        *q = n;
      else
        *r = n;
      return;
    }
  }
  if (isqterm(n->a.node))
    *r = takefirst(c, n, q);
  else
    *r = n;
}

// Gives up the first cell's expression of a list node when it passes the test.
template <class Test>
void takecell(nlctx *c, nlnode *list, nlnode **part, Test test) {
  nlcell *cell = list->a.cell;
  if (!cell || !test(cell->expr)) return;
  *part = cell->expr;
  list->a.cell = cell->next;
  if (list->b.cell == cell) list->b.cell = nullptr;
  nlfree(c, NLW_CELL, cell);
}

void splitlist(nlctx *c, nlnode *n, nlnode **k, nlnode **l, nlnode **q, nlnode **r) {
  takecell(c, n, k, [](const nlnode *e) { return nliskind(e, NL_CONST); });
  takecell(c, n, l, [](const nlnode *e) { return nlislinear(e); });
  takecell(c, n, q, [](const nlnode *e) { return isqterm(e) != 0; });
  nlcell *cell = n->a.cell;
  if (cell && cell->next) {
    *r = n;
    return;
  }
  if (cell) {
    *r = cell->expr;
    nlfree(c, NLW_CELL, cell);
  }
  nlfreenode(c, n);
}

nlterm *&firstterm(nlnode *n) { return reinterpret_cast<nlterm *&>(n->a.ptr); }
nlterm *&lastterm(nlnode *n) { return reinterpret_cast<nlterm *&>(n->b.ptr); }

// Appends cells first..last at the end of a list node.
template <class Cell>
void appendcells(nlnode *list, Cell *first, Cell *last) {
  if (!first) return;
  assert(!nlshared(list));
  Cell *&head = reinterpret_cast<Cell *&>(list->a.ptr);
  Cell *&tail = reinterpret_cast<Cell *&>(list->b.ptr);
  if (tail)
    tail->next = first;
  else
    head = first;
  tail = last;
}

// Merges two sorted term lists (l1's cells first where the variables are equal).
void mergeterms(kvexecctx *ctx, nlctx *c, nlnode *l1, nlnode *l2) {
  assert(!nlshared(l1) && !nlshared(l2));
  const kvnitable *ni = kvmod_ni();
  nlterm *a = firstterm(l1), *b = firstterm(l2), *head = nullptr, *tail = nullptr;
  const auto append = [&](nlterm *t) {
    (tail ? tail->next : head) = t;
    tail = t;
  };
  while (a && b) {
    if (a->var == b->var) {
      nlterm *nexta = a->next, *nextb = b->next;
      if (a->coef == -b->coef) {
        nlvarrelease(ctx, a->var);
        nlfree(c, NLW_TERM, a);
      } else {
        a->coef += b->coef;
        append(a);
      }
      nlvarrelease(ctx, b->var);
      nlfree(c, NLW_TERM, b);
      a = nexta;
      b = nextb;
    } else if (ni->isvarless(ctx, a->var, b->var)) {
      append(a);
      a = a->next;
    } else {
      append(b);
      b = b->next;
    }
  }
  nlterm *rest = a ? a : b;
  if (rest) {
    append(rest);
    tail = a ? lastterm(l1) : lastterm(l2);
  } else if (tail) {
    tail->next = nullptr;
  }
  firstterm(l1) = head;
  lastterm(l1) = tail;
}

// Appends a quadratic monomial to a term list as one cell; the monomial is released when
// the pools ran out.
nlnode *appendqterm(kvexecctx *ctx, nlctx *c, nlnode *list, nlnode *monomial) {
  nlqterm *cell = mkqterm(ctx, c, monomial);
  if (!cell)
    delexpr(ctx, c, monomial);
  else
    appendcells(list, cell, cell);
  return list;
}

}  // namespace

int splitsum(nlctx *c, nlnode *n, nlnode **k, nlnode **l, nlnode **q, nlnode **r) {
  *k = *l = *q = *r = nullptr;
  if (!n) return 0;
  if (nlkindof(n) == NL_SUM)
    splitchain(c, n, k, l, q, r);
  else if (nlkindof(n) == NL_NSUM)
    splitlist(c, n, k, l, q, r);
  else
    classify(n, k, l, q, r);
  return (*k != nullptr) + (*l != nullptr) + (*q != nullptr) + (*r != nullptr);
}

nlnode *addconst(kvexecctx *ctx, nlctx *c, nlnode *c1, nlnode *c2) {
  if (!c1 || !c2) return c1 ? c1 : c2;
  if (!nlown(ctx, c, &c1)) {  // out of memory: the routine fails, the shared node stays
    delexpr(ctx, c, c2);
    return c1;
  }
  c1->a.num += c2->a.num;
  delexpr(ctx, c, c2);
  if (c1->a.num != 0.0) return c1;
  nlfreenode(c, c1);
  return nullptr;
}

nlnode *addlin(kvexecctx *ctx, nlctx *c, nlnode *l1, nlnode *l2) {
  if (!l1 || !l2) return l1 ? l1 : l2;
  if (!nlown(ctx, c, &l1) || !nlown(ctx, c, &l2) || !termtolist(ctx, c, l1) || !termtolist(ctx, c, l2)) {
    delexpr(ctx, c, l2);  // out of memory: the routine fails, nothing is left unowned
    return l1;
  }
  const kvnitable *ni = kvmod_ni();
  // Terms added in the order of their variables append (or prepend) without a walk.
  if (ni->isvarless(ctx, lastterm(l1)->var, firstterm(l2)->var)) {
    appendcells(l1, firstterm(l2), lastterm(l2));
  } else if (ni->isvarless(ctx, lastterm(l2)->var, firstterm(l1)->var)) {
    lastterm(l2)->next = firstterm(l1);
    firstterm(l1) = firstterm(l2);
  } else {
    mergeterms(ctx, c, l1, l2);
  }
  nlfreenode(c, l2);
  if (firstterm(l1)) return l1;
  nlfreenode(c, l1);
  return nullptr;
}

nlnode *addquad(kvexecctx *ctx, nlctx *c, nlnode *q1, nlnode *q2) {
  if (!q1 || !q2) return q1 ? q1 : q2;
  // A monomial becomes a cell and its nodes go: the whole of both must be one's own.
  if (!nlprivate(ctx, c, &q1) || !nlprivate(ctx, c, &q2)) {
    delexpr(ctx, c, q2);
    return q1;
  }
  const bool list1 = nliskind(q1, NL_QUAD), list2 = nliskind(q2, NL_QUAD);
  if (list1 && list2) {
    appendcells(q1, static_cast<nlqterm *>(q2->a.ptr), static_cast<nlqterm *>(q2->b.ptr));
    nlfreenode(c, q2);
    return q1;
  }
  if (list1 || list2) return appendqterm(ctx, c, list1 ? q1 : q2, list1 ? q2 : q1);  // joins the end
  nlnode *list = nlnewnode(ctx, c, NLKW_QUAD);
  nlqterm *cell = list ? mkqterm(ctx, c, q1) : nullptr;
  if (!cell) {
    nlfreenode(c, list);
    delexpr(ctx, c, q2);
    return q1;
  }
  appendcells(list, cell, cell);
  return appendqterm(ctx, c, list, q2);
}

nlcell *sumtolist(kvexecctx *ctx, nlctx *c, nlnode *n, nlcell **last) {
  nlcell *first = nullptr, *tail = nullptr;
  while (n) {
    const bool chained = nlkindof(n) == NL_SUM;
    auto *cell = chained && !nlown(ctx, c, &n) ? nullptr : static_cast<nlcell *>(nlalloc(ctx, c, NLW_CELL));
    if (!cell) {
      delexpr(ctx, c, n);  // out of memory: the routine fails
      break;
    }
    cell->expr = chained ? n->a.node : n;
    (tail ? tail->next : first) = cell;
    tail = cell;
    n = chained ? takefirst(c, n, &cell->expr) : nullptr;
  }
  *last = tail;
  return first;
}

nlnode *addnl(kvexecctx *ctx, nlctx *c, nlnode *r1, nlnode *r2) {
  if (!r1 || !r2) return r1 ? r1 : r2;
  const bool list1 = nliskind(r1, NL_NSUM), list2 = nliskind(r2, NL_NSUM);
  if ((list1 && !nlown(ctx, c, &r1)) || (list2 && !nlown(ctx, c, &r2))) {
    delexpr(ctx, c, r2);  // out of memory: the routine fails
    return r1;
  }
  if (list1 && list2) {
    appendcells(r1, r2->a.cell, r2->b.cell);
    nlfreenode(c, r2);
    return r1;
  }
  nlcell *last = nullptr;
  if (list1 || list2) {  // the other's summands join the end of the list, whichever came first
    nlnode *list = list1 ? r1 : r2;
    nlcell *first = sumtolist(ctx, c, list1 ? r2 : r1, &last);
    appendcells(list, first, last);
    return list;
  }
  const bool chains = nliskind(r1, NL_SUM) || nliskind(r2, NL_SUM);
  nlnode *n = nlnewnode(ctx, c, chains ? NLKW_NSUM : NLKW_SUM);
  if (!n) {
    delexpr(ctx, c, r2);
    return r1;
  }
  if (!chains) {
    n->a.node = r1;
    n->b.node = r2;
    return n;
  }
  nlcell *first = sumtolist(ctx, c, r1, &last);
  appendcells(n, first, last);
  first = sumtolist(ctx, c, r2, &last);
  appendcells(n, first, last);
  return n;
}

namespace {

// A new cell holding e, inserted at *at; false when the pools ran out (e is released).
bool insertcell(kvexecctx *ctx, nlctx *c, nlcell **at, nlnode *e) {
  auto *cell = static_cast<nlcell *>(nlalloc(ctx, c, NLW_CELL));
  if (!cell) {
    delexpr(ctx, c, e);
    return false;
  }
  cell->expr = e;
  cell->next = *at;
  *at = cell;
  return true;
}

// Merges a part into the cell at *at when the cell holds a part of that class (test),
// else inserts it there. Moves *at past the part's cell; sets tail when the list
// changed at its end.
template <class Test, class Merge>
void placepart(kvexecctx *ctx, nlctx *c, nlcell **&at, nlnode *part, bool &tail, Test test, Merge merge) {
  nlcell *cell = *at;
  if (cell && test(cell->expr)) {
    if (part) cell->expr = merge(ctx, c, cell->expr, part);
    if (cell->expr) {
      at = &cell->next;
      return;
    }
    *at = cell->next;  // the part cancelled
    tail |= !cell->next;
    nlfree(c, NLW_CELL, cell);
    return;
  }
  if (!part) return;
  tail |= !cell;
  if (insertcell(ctx, c, at, part)) at = &(*at)->next;
}

// Places the parts into the leading cells of a sum list (constant, linear, quadratic) and
// the rest at its end; gives the new root (a list of one cell becomes its expression).
nlnode *placeparts(kvexecctx *ctx, nlctx *c, nlnode *list, const nlparts &p) {
  nlcell **at = &list->a.cell;
  bool tail = false;
  placepart(
      ctx, c, at, p.k, tail, [](const nlnode *e) { return nliskind(e, NL_CONST); }, addconst);
  placepart(
      ctx, c, at, p.l, tail, [](const nlnode *e) { return nlislinear(e); }, addlin);
  placepart(
      ctx, c, at, p.q, tail, [](const nlnode *e) { return isqterm(e) != 0; }, addquad);
  if (tail) {
    list->b.cell = list->a.cell;
    while (list->b.cell && list->b.cell->next) list->b.cell = list->b.cell->next;
  }
  nlnode *root = addnl(ctx, c, list, p.r);
  nlcell *first = root->a.cell;
  if (first && first->next) return root;
  nlnode *only = first ? first->expr : nullptr;
  nlfree(c, NLW_CELL, first);
  nlfreenode(c, root);
  return only;
}

// The merged parts of two sums as one root: a single part, a sum node of two, or a new
// list; the list gets the parts that a list must take in its leading cells.
int joinparts(kvexecctx *ctx, nlctx *c, nlparts p, nlnode **root) {
  const int n = p.count();
  if (n <= 1) {
    *root = p.k ? p.k : p.l ? p.l : p.q ? p.q : p.r;
    return KV_ST_OK;
  }
  nlnode **order[] = {&p.k, &p.l, &p.q, &p.r};
  if (n == 2 && !nliskind(p.r, NL_SUM) && !nliskind(p.r, NL_NSUM)) {
    nlnode *sum = nlnewnode(ctx, c, NLKW_SUM);
    if (!sum) {
      for (nlnode **part : order) delexpr(ctx, c, *part);
      return KV_ST_REPORTED;
    }
    nlnode **slot = &sum->a.node;
    for (nlnode **part : order)
      if (*part) {
        *slot = *part;
        slot = &sum->b.node;
      }
    *root = sum;
    return KV_ST_OK;
  }
  nlnode *list = nullptr;
  if (nliskind(p.r, NL_NSUM)) {
    if (!nlown(ctx, c, &p.r)) {
      for (nlnode **part : order) delexpr(ctx, c, *part);
      return KV_ST_REPORTED;
    }
    list = p.r;
    p.r = nullptr;
  } else {
    nlnode **lead = p.k ? &p.k : p.l ? &p.l : p.q ? &p.q : nullptr;
    if (!lead) {
      for (nlnode **part : order) delexpr(ctx, c, *part);
      return nlinternal(ctx, "plus");
    }
    list = nlnewnode(ctx, c, NLKW_NSUM);
    nlcell *cell = list ? static_cast<nlcell *>(nlalloc(ctx, c, NLW_CELL)) : nullptr;
    if (!cell) {
      nlfreenode(c, list);
      for (nlnode **part : order) delexpr(ctx, c, *part);
      return KV_ST_REPORTED;
    }
    cell->expr = *lead;
    *lead = nullptr;
    list->a.cell = list->b.cell = cell;
  }
  *root = placeparts(ctx, c, list, p);
  return KV_ST_OK;
}

}  // namespace

int nlplus(kvexecctx *ctx, nlctx *c, nlctr *a, nlctr *b, nlctr **result) {
  *result = nullptr;
  if (!a || !a->root || !b || !b->root) {
    nlctr *zero = !a || !a->root ? a : b, *other = zero == a ? b : a;
    nlrelease(ctx, c, zero);
    if (other) nlclearflags(other);
    *result = other;
    return KV_ST_OK;
  }
  // The operand that holds a sum list keeps it: new parts go into its leading cells.
  nlctr *left = a, *right = b;
  if (!nliskind(a->root, NL_NSUM) && nliskind(b->root, NL_NSUM)) std::swap(left, right);
  const nlparts added = splitparts(ctx, c, &right->root);
  nlrelease(ctx, c, right);
  nlclearflags(left);
  int status = KV_ST_OK;
  if (nliskind(left->root, NL_NSUM) && nlown(ctx, c, &left->root)) {
    left->root = placeparts(ctx, c, left->root, added);
  } else if (nliskind(left->root, NL_NSUM)) {  // out of memory: the sum fails
    for (nlnode *part : {added.k, added.l, added.q, added.r}) delexpr(ctx, c, part);
  } else {
    const nlparts own = splitparts(ctx, c, &left->root);
    nlparts merged;
    merged.k = addconst(ctx, c, own.k, added.k);
    merged.l = addlin(ctx, c, own.l, added.l);
    merged.q = addquad(ctx, c, own.q, added.q);
    merged.r = addnl(ctx, c, added.r, own.r);
    left->root = nullptr;
    status = joinparts(ctx, c, merged, &left->root);
  }
  if (!left->root) {
    nlrelease(ctx, c, left);
    return status ? status : nlmemstatus(c);
  }
  *result = left;
  return status ? status : nlmemstatus(c);
}

namespace {

// Marks in the kind word of a pending sum (bits that only the preparation for solvers
// writes, and it never sees a pending sum): its first or second operand is itself one,
// and from bit 10 how deep such sums nest below it. The merge walks them recursively, so
// a sum that would nest deeper is merged at once instead (a long chain of sums of copies
// within one expression, such as an aggregate of copies of one value).
constexpr uint32_t kPendingFirst = 1u << 8, kPendingSecond = 1u << 9;
constexpr int kDepthShift = 10;
constexpr uint32_t kMaxPendingDepth = 64;

bool ispending(const nlctr *e) { return e && (e->flags & NLF_PENDING); }
uint32_t pendingdepth(const nlctr *e) { return ispending(e) ? e->root->kw >> kDepthShift : 0; }

}  // namespace

int nlplusdeferred(kvexecctx *ctx, nlctx *c, nlctr *a, nlctr *b, nlctr **result) {
  const bool below = ispending(a) || ispending(b);
  // A zero operand ends the sum at once; so does one whose list is not shared.
  const bool zero = !a || !a->root || !b || !b->root;
  const nlnode *list = zero ? nullptr : nliskind(a->root, NL_NSUM) || !nliskind(b->root, NL_NSUM) ? a->root : b->root;
  const uint32_t depth = std::max(pendingdepth(a), pendingdepth(b)) + 1;
  const bool defer = !zero && depth <= kMaxPendingDepth && (below || (nliskind(list, NL_NSUM) && nlshared(list)));
  nlnode *pending = nullptr;
  if (defer) {
    const uint32_t marks = (ispending(a) ? kPendingFirst : 0) | (ispending(b) ? kPendingSecond : 0);
    pending = nlnewnode(ctx, c, NLKW_SUM | marks | (depth << kDepthShift));
  }
  if (!pending) {
    nlsettle(ctx, c, a);
    nlsettle(ctx, c, b);
    return nlplus(ctx, c, a, b, result);
  }
  pending->a.node = a->root;
  pending->b.node = b->root;
  a->root = pending;
  b->root = nullptr;
  nlrelease(ctx, c, b);
  nlclearflags(a);
  a->flags |= NLF_PENDING;
  *result = a;
  return KV_ST_OK;
}

int nlsettle(kvexecctx *ctx, nlctx *c, nlctr *e) {
  if (!e || !(e->flags & NLF_PENDING)) return KV_ST_OK;
  nlctr *a = nlnewctr(ctx, c), *b = a ? nlnewctr(ctx, c) : nullptr;
  if (!b) {  // the value keeps its kind-4 node over the two operands: still its value
    nlrelease(ctx, c, a);
    e->flags &= ~NLF_PENDING;
    return KV_ST_REPORTED;
  }
  nlnode *pending = e->root;
  a->root = pending->a.node;
  b->root = pending->b.node;
  if (pending->kw & kPendingFirst) a->flags |= NLF_PENDING;
  if (pending->kw & kPendingSecond) b->flags |= NLF_PENDING;
  nlfreenode(c, pending);
  e->root = nullptr;
  e->flags &= ~NLF_PENDING;
  nlctr *sum = nullptr;
  // The sums below first, in the order in which the operators ran.
  int status = nlsettle(ctx, c, a);
  if (const int below = nlsettle(ctx, c, b)) status = below;
  if (const int added = nlplus(ctx, c, a, b, &sum)) status = added;
  if (sum) {
    e->root = sum->root;
    sum->root = nullptr;
    nlrelease(ctx, c, sum);
  }
  return status;
}

// Building blocks of expressions: constants, terms and term cells, the shape tests of
// quadratic monomials and of expressions that absorb a factor, the multiplication of a
// tree by a real in place, and linear constraints turned into values.
#include <cassert>

#include "nlmod.h"
#include "nlstack.h"

nlnode *mkconst(kvexecctx *ctx, nlctx *c, double v) {
  if (v == 0.0) return nullptr;  // zero is an empty root, never a node
  nlnode *n = nlnewnode(ctx, c, NL_CONST);
  if (n) n->a.num = v;
  return n;
}

nlnode *mkterm(kvexecctx *ctx, nlctx *c, kvmpvar *x, double a) {
  if (a == 0.0 || !x) return nullptr;
  nlnode *n = nlnewnode(ctx, c, NL_TERM);
  if (!n) return nullptr;
  n->a.var = x;
  n->b.num = a;
  nlvarref(ctx, x);
  return n;
}

nlterm *mkltlin(kvexecctx *ctx, nlctx *c, kvmpvar *x, double a) {
  if (!x) {
    nlinternal(ctx, "mkltlin");
    return nullptr;
  }
  auto *t = static_cast<nlterm *>(nlalloc(ctx, c, NLW_TERM));
  if (!t) return nullptr;
  t->var = x;
  t->coef = a;
  nlvarref(ctx, x);
  return t;
}

bool termtolist(kvexecctx *ctx, nlctx *c, nlnode *n) {
  if (nlkindof(n) != NL_TERM) return true;
  assert(!nlshared(n));
  auto *t = static_cast<nlterm *>(nlalloc(ctx, c, NLW_TERM));
  if (!t) return false;
  t->var = n->a.var;  // the node's reference moves into the cell
  t->coef = n->b.num;
  n->kw = NLKW_LIN;
  n->a.ptr = n->b.ptr = t;
  return true;
}

namespace {

bool issquaredterm(const nlnode *n) { return nliskind(n, NL_POWK) && n->b.num == 2.0 && nliskind(n->a.node, NL_TERM); }

bool isproductofterms(const nlnode *n) {
  return nliskind(n, NL_PROD) && nliskind(n->a.node, NL_TERM) && nliskind(n->b.node, NL_TERM);
}

}  // namespace

nlqterm *mkqterm(kvexecctx *ctx, nlctx *c, nlnode *n) {
  auto *q = static_cast<nlqterm *>(nlalloc(ctx, c, NLW_QTERM));
  if (!q) return nullptr;
  nlnode *first = n->a.node;
  if (issquaredterm(n)) {
    q->var1 = q->var2 = first->a.var;
    q->coef = first->b.num * first->b.num;
    nlvarref(ctx, q->var2);  // the term's reference moves into var1
  } else {
    nlnode *second = n->b.node;
    q->var1 = first->a.var;
    q->var2 = second->a.var;
    q->coef = second->b.num * first->b.num;
    nlfreenode(c, second);
  }
  nlfreenode(c, first);
  nlfreenode(c, n);
  return q;
}

int isqterm(const nlnode *n) { return nliskind(n, NL_QUAD) || isproductofterms(n) || issquaredterm(n); }

int isscalable(const nlnode *n, double f) {
  if (!n) return 0;
  switch (nlkindof(n)) {
    case NL_CONST:
    case NL_TERM:
    case NL_LIN:
    case NL_QUAD:
      return 1;
    case NL_PROD:
      return nliskind(n->a.node, NL_CONST) || nliskind(n->a.node, NL_TERM);
    case NL_POWK:
      return issquaredterm(n);
    case NL_NEG:
      return f == -1.0;
    default:
      return 0;
  }
}

namespace {

// Multiplies an expression that absorbs f (isscalable) in place; each node it changes
// becomes its own first.
int absorb(kvexecctx *ctx, nlctx *c, nlnode **cell, double f) {
  for (;;) {
    if (!nlown(ctx, c, cell)) return KV_ST_REPORTED;
    nlnode *n = *cell;
    switch (nlkindof(n)) {
      case NL_CONST:
        n->a.num *= f;
        return KV_ST_OK;
      case NL_TERM:
        n->b.num *= f;
        return KV_ST_OK;
      case NL_LIN:
        for (auto *t = static_cast<nlterm *>(n->a.ptr); t; t = t->next) t->coef *= f;
        return KV_ST_OK;
      case NL_QUAD:
        for (auto *t = static_cast<nlqterm *>(n->a.ptr); t; t = t->next) t->coef *= f;
        return KV_ST_OK;
      case NL_POWK: {  // (a x)^2 * f = (f a x) * (a x)
        nlnode *copy = dupexpr(ctx, c, n->a.node);
        if (!copy || !nlown(ctx, c, &n->a.node)) {
          delexpr(ctx, c, copy);
          return KV_ST_REPORTED;
        }
        n->kw = NLKW_PROD;
        n->b.node = copy;
        n->a.node->b.num *= f;
        return KV_ST_OK;
      }
      case NL_NEG:
        *cell = n->a.node;
        nlfreenode(c, n);
        return KV_ST_OK;
      default:  // a product with a constant or a term in front
        cell = &n->a.node;
        break;
    }
  }
}

// f * n as a new node over n: a negation for -1, else a product with the constant in front.
int wrap(kvexecctx *ctx, nlctx *c, nlnode **cell, double f) {
  if (f == -1.0) {
    nlnode *neg = nlnewnode(ctx, c, NLKW_NEG);
    if (!neg) return KV_ST_REPORTED;
    neg->a.node = *cell;
    *cell = neg;
    return KV_ST_OK;
  }
  nlnode *k = mkconst(ctx, c, f);
  nlnode *prod = k ? nlnewnode(ctx, c, NLKW_PROD) : nullptr;
  if (!prod) {
    nlfreenode(c, k);
    return KV_ST_REPORTED;
  }
  prod->a.node = k;
  prod->b.node = *cell;
  *cell = prod;
  return KV_ST_OK;
}

// Gathers `from` and the cells after it into one node that `from` then holds as the last
// cell of the list: a sum of two, or a list behind a new first cell.
int gathertail(kvexecctx *ctx, nlctx *c, nlnode *list, nlcell *from) {
  nlcell *second = from->next;
  nlnode *gathered;
  if (!second->next) {
    gathered = nlnewnode(ctx, c, NLKW_SUM);
    if (!gathered) return KV_ST_REPORTED;
    gathered->a.node = from->expr;
    gathered->b.node = second->expr;
    nlfree(c, NLW_CELL, second);
  } else {
    gathered = nlnewnode(ctx, c, NLKW_NSUM);
    auto *first = gathered ? static_cast<nlcell *>(nlalloc(ctx, c, NLW_CELL)) : nullptr;
    if (!first) {
      nlfreenode(c, gathered);
      return KV_ST_REPORTED;
    }
    first->expr = from->expr;
    first->next = second;
    gathered->a.cell = first;
    gathered->b.cell = list->b.cell;
  }
  from->expr = gathered;
  from->next = nullptr;
  list->b.cell = from;
  return KV_ST_OK;
}

// Scales a sum list: the leading cells that absorb f take it; the first that does not is
// what is left to scale (null when all did). Wraps the whole list when its first cell
// does not absorb.
int scalelist(kvexecctx *ctx, nlctx *c, nlnode **cell, double f, nlnode ***rest) {
  nlnode *list = *cell;
  assert(!nlshared(list));
  *rest = nullptr;
  if (!isscalable(list->a.cell->expr, f)) return wrap(ctx, c, cell, f);
  for (nlcell *at = list->a.cell; at; at = at->next) {
    if (isscalable(at->expr, f)) {
      if (const int status = absorb(ctx, c, &at->expr, f)) return status;
      continue;
    }
    if (at->next)
      if (const int status = gathertail(ctx, c, list, at)) return status;
    *rest = &at->expr;
    return KV_ST_OK;
  }
  return KV_ST_OK;
}

}  // namespace

int scaleexpr(kvexecctx *ctx, nlctx *c, nlnode **cell, double f) {
  nlstack<nlnode **> todo;
  if (!todo.push(cell)) return nloutofmemory(ctx);
  while (!todo.empty()) {
    nlnode **at = todo.pop();
    nlnode *n = *at;
    int status = KV_ST_OK;
    if (!n) continue;  // zero times f
    if (isscalable(n, f)) {
      status = absorb(ctx, c, at, f);
    } else if (nlkindof(n) == NL_NSUM) {
      nlnode **rest = nullptr;
      status = nlown(ctx, c, at) ? scalelist(ctx, c, at, f, &rest) : KV_ST_REPORTED;
      if (!status && rest && !todo.push(rest)) status = nloutofmemory(ctx);
    } else if (nlkindof(n) == NL_SUM && (isscalable(n->a.node, f) || isscalable(n->b.node, f))) {
      if (!nlown(ctx, c, at)) return KV_ST_REPORTED;
      n = *at;
      if (!todo.push(&n->b.node) || !todo.push(&n->a.node)) status = nloutofmemory(ctx);
    } else {
      status = wrap(ctx, c, at, f);
    }
    if (status) return status;
  }
  return KV_ST_OK;
}

int joinroots(kvexecctx *ctx, nlctx *c, nlctr *a, nlctr *b, uint32_t kw) {
  nlnode *n = nlnewnode(ctx, c, kw);
  if (n) {
    n->a.node = a->root;
    n->b.node = b->root;
    a->root = n;
    b->root = nullptr;
  }
  nlrelease(ctx, c, b);
  return n ? KV_ST_OK : KV_ST_REPORTED;
}

// ---- Linear constraints ----

namespace {

// The nlctr type of a runtime relation (bits 16-19 of a constraint's flags).
uint32_t relationtype(int ctrflags) {
  const int relation = (ctrflags >> 16) & 15;
  return relation >= CT_GEQ && relation <= CT_EQ ? static_cast<uint32_t>(relation) : CT_UNB;
}

// The variable terms of l from the iterator's first variable step: a term node for one,
// a linear term list for more, null for none or when the pools ran out.
nlnode *linterms(kvexecctx *ctx, nlctx *c, kvlinctr *l, kvlinterm *it) {
  const kvnitable *ni = kvmod_ni();
  nlnode *n = nullptr;
  while (it) {
    kvmpvar *v = nullptr;
    double a = 0.0;
    it = ni->getnextterm(ctx, l, it, &v, &a);
    if (!v || a == 0.0) continue;  // no variable or no coefficient: nothing to store
    if (!n) {
      n = mkterm(ctx, c, v, a);
      if (!n) return nullptr;
      continue;
    }
    nlterm *t = termtolist(ctx, c, n) ? mkltlin(ctx, c, v, a) : nullptr;
    if (!t) {
      delexpr(ctx, c, n);
      return nullptr;
    }
    static_cast<nlterm *>(n->b.ptr)->next = t;
    n->b.ptr = t;
  }
  return n;
}

}  // namespace

nlctr *linctrtonl(kvexecctx *ctx, nlctx *c, kvlinctr *l, nlctr *into) {
  if (!l) return nullptr;
  const kvnitable *ni = kvmod_ni();
  kvmpvar *none = nullptr;
  double constant = 0.0;
  kvlinterm *it = ni->getnextterm(ctx, l, nullptr, &none, &constant);
  nlnode *k = mkconst(ctx, c, constant);
  nlnode *terms = it ? linterms(ctx, c, l, it) : nullptr;
  const uint32_t type = relationtype(ni->getctrtype(l));
  if (c->nomem) {
    delexpr(ctx, c, k);
    delexpr(ctx, c, terms);
    return nullptr;
  }
  if (type == CT_UNB && !k && !terms) return nullptr;
  nlctr *e = into ? into : nlnewctr(ctx, c);
  nlnode *root = k && terms ? nlnewnode(ctx, c, NLKW_SUM) : (k ? k : terms);
  if (!e || !root) {
    delexpr(ctx, c, k);
    delexpr(ctx, c, terms);
    if (e != into) nlrelease(ctx, c, e);
    return nullptr;
  }
  if (k && terms) {
    root->a.node = k;
    root->b.node = terms;
  }
  e->flags = (e->flags & 0xffff03c0u) | type | NLF_CHANGED;
  e->root = root;
  return e;
}

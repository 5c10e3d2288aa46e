// Entries of the published table that solver modules call to read or set single facts:
// external token types and their expressions, copies, a linear constraint as an
// expression, the changed bits, iteration over the current problem's constraints and
// initial values, its status, and the quadratic terms of an expression.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "nlclass.h"
#include "nlsolver.h"

namespace {

// Entries are added 8 at a time; nodes point into the table, so it only grows before the
// run's first node exists.
constexpr int kTokenStep = 8;

bool growtokens(kvexecctx *ctx, nlctx *c) {
  const size_t capacity = static_cast<size_t>(c->ntoks) + kTokenStep;
  auto *grown = static_cast<nltokentry *>(std::realloc(c->toks, capacity * sizeof(nltokentry)));
  if (!grown) {
    nloutofmemory(ctx);
    return false;
  }
  std::memset(grown + c->ntoks, 0, kTokenStep * sizeof(nltokentry));
  c->toks = grown;
  c->ntoks = static_cast<int32_t>(capacity);
  return true;
}

nlprob *currentprob(kvexecctx *ctx, void *cv) { return nlcurprob(ctx, nlc(cv)); }

}  // namespace

int nlregtoken(kvexecctx *ctx, void *cv, void *owner, const kvnl_tokdesc *desc) {
  nlctx *c = nlc(cv);
  if (c->blocks) {
    nlfail(ctx, "NL: Token registration rejected.\n");
    return -2;
  }
  if (c->ntokused == c->ntoks && !growtokens(ctx, c)) return -1;
  c->toks[c->ntokused] = {owner, desc};
  return c->ntokused++;
}

void *nltokenexpr(kvexecctx *ctx, void *cv, int index, void *data) {
  nlctx *c = nlc(cv);
  if (index < 0 || index >= c->ntokused) {
    nlfail(ctx, "NL: Invalid token index.\n");
    return nullptr;
  }
  nlnode *n = nlnewnode(ctx, c, NL_TOKEN);
  if (!n) return nullptr;
  n->extra = static_cast<uint32_t>(index);
  n->a.ptr = data;
  n->b.ptr = &c->toks[index];
  nlctr *e = nlnewctr(ctx, c);
  if (!e) {
    delexpr(ctx, c, n);
    return nullptr;
  }
  e->flags = NLF_CHANGED;
  e->root = n;
  return e;
}

void *nldupctr(kvexecctx *ctx, void *cv, void *ctr) {
  const auto *src = static_cast<const nlctr *>(ctr);
  if (!src) return nullptr;
  nlctx *c = nlc(cv);
  nlsettle(ctx, c, static_cast<nlctr *>(ctr));
  nlctr *copy = nlnewctr(ctx, c);
  if (copy && src->root) copy->root = dupexpr(ctx, c, src->root);
  return copy;
}

void *nlfromlinctr(kvexecctx *ctx, void *cv, kvlinctr *l) {
  if (!l) return nullptr;
  nlctr *e = linctrtonl(ctx, nlc(cv), l, nullptr);
  if (e) nlclearflags(e);
  return e;
}

int nltakeflag(void *ctr) {
  auto *e = static_cast<nlctr *>(ctr);
  if (!e) return 1;
  const int changed = static_cast<int>(e->flags & NLF_CHANGED);
  e->flags &= ~NLF_CHANGED;
  return changed;
}

int nltestflag(void *ctr) {
  const auto *e = static_cast<const nlctr *>(ctr);
  return e ? static_cast<int>(e->flags & NLF_CHANGED) : 0;
}

int nlprobchanged(kvexecctx *ctx, void *cv) {
  const nlprob *p = currentprob(ctx, cv);
  return p ? static_cast<int>(p->flags & NLP_CHANGED) : 0;
}

void *nlnextrow(kvexecctx *ctx, void *cv, void **iter) {
  auto *&cell = reinterpret_cast<nlctrcell *&>(*iter);
  if (cell) {
    cell = cell->next;
  } else {
    const nlprob *p = currentprob(ctx, cv);
    cell = p ? p->ctrs : nullptr;
  }
  return cell ? cell->ctr : nullptr;
}

void *nlnextinit(kvexecctx *ctx, void *cv, void *cell, kvmpvar **var, double *value) {
  const nlprob *p = cell ? nullptr : currentprob(ctx, cv);
  nlterm *next = cell ? static_cast<nlterm *>(cell)->next : (p ? p->initvals : nullptr);
  if (next) {
    if (var) *var = next->var;
    if (value) *value = next->coef;
  }
  return next;
}

uint64_t nlcellvalue(const void *cell) {
  uint64_t word = 0;
  if (cell) std::memcpy(&word, &static_cast<const nlterm *>(cell)->coef, sizeof word);
  return word;
}

void *nlsetprobstat(kvexecctx *ctx, void *, int status, double objval) {
  return kvmod_ni()->setprobstat(ctx, static_cast<unsigned>(status), objval);
}

int nlgetqterms(kvexecctx *ctx, void *cv, void *ctr, int droplinear, int *count, qtermentry **terms, double *constant) {
  if (nlsettle(ctx, nlc(cv), static_cast<nlctr *>(ctr))) return -1;
  const auto *e = static_cast<const nlctr *>(ctr);
  const nlnode *root = e ? e->root : nullptr;
  if (!count && !terms && !constant) return exprdegree(root);
  qtermarray t{};
  int degree = 0;
  double sum = 0.0;
  const int code = qtermsofrow(ctx, root, droplinear, &t, &degree, &sum);
  if (code != 0) t = {ctx, nullptr, 0, 0};
  if (count) *count = static_cast<int>(t.count);
  if (terms) *terms = t.count ? t.entries : nullptr;
  if (constant) *constant = code != 0 ? 0.0 : sum;
  // Without a place to hand the entries to, they are not kept.
  if (!terms) qtermfree(&t);
  return code != 0 ? code : degree;
}

void nlfreeblock(kvexecctx *, void *, void *block) { std::free(block); }

int nlrownumber(kvexecctx *ctx, nlsolvprob *r, kvlinctr *l) {
  const int row = l ? kvmod_ni()->getctrnum(ctx, l) : -1;
  return row < 0 ? -1 : row + r->nlist;
}

int nlctrrow(kvexecctx *, void *, void *ctr) {
  const auto *e = static_cast<const nlctr *>(ctr);
  // The extraction numbers its list rows from 1 in the value's spare word.
  if (!e || !(e->flags & NLF_INPROB) || e->reserved == 0 || e->reserved > static_cast<uint64_t>(INT32_MAX)) return -1;
  return static_cast<int>(e->reserved - 1);
}

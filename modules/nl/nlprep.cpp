// The preparation of a problem for a solver module: hidden and untyped constraints leave
// the list, every row and objective is classified (linear, quadratic, nonlinear), the list
// is reordered by class, the nodes of the trees get their derivative slots, and the
// variables the expressions use are gathered with the contexts and rows they occur in.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "nlclass.h"
#include "nlstack.h"

namespace {

// The variable registry: open addressing on the variables' addresses.
struct nlvarentry {
  kvmpvar *var;   // null: empty
  int32_t row;    // the last row the variable was seen in
  uint32_t rows;  // distinct constraint rows
  uint32_t flags;
};
struct nlvartab {
  nlvarentry *entries;
  uint32_t size;
};
static_assert(sizeof(nlvarentry) == 24 && sizeof(nlvartab) == 16);

constexpr uint32_t kFirstSize = 256;
constexpr uint32_t kCtxObj = KVNL_VF_OBJ, kCtxCtr = KVNL_VF_CTR;
// The changed bit and the row classes a preparation writes afresh.
constexpr uint32_t kPrepClears = 0x1D00;
constexpr uint32_t kClassNonlinear = 0x400, kClassQuad = 0xC00, kClassTokens = 0x1400;
constexpr int kFailed = 31;
constexpr int kTokensInside = 8;
constexpr uint32_t kMaxSlots = 0xFFFFFE;  // the largest slot a node's kind word holds

uint64_t hashvar(const kvmpvar *v) {
  uint64_t k = reinterpret_cast<uintptr_t>(v);
  uint64_t h = (k << 18) + ~k;
  h = (h ^ (h >> 31)) * 21;
  h = (h ^ (h >> 11)) * 65;
  return h ^ (h >> 22);
}

// The entry of v, or the empty entry where it goes. REQUIRES: a free entry exists.
nlvarentry *probe(nlvartab *tab, const kvmpvar *v) {
  const uint32_t start = static_cast<uint32_t>(hashvar(v) & (tab->size - 1));
  for (uint32_t i = start; i < tab->size; ++i)
    if (!tab->entries[i].var || tab->entries[i].var == v) return &tab->entries[i];
  for (uint32_t i = 0;; ++i)
    if (!tab->entries[i].var || tab->entries[i].var == v) return &tab->entries[i];
}

bool growtab(nlvartab *tab) {
  const uint32_t size = tab->size ? tab->size * 2 : kFirstSize;
  if (size < tab->size) return false;
  auto *entries = static_cast<nlvarentry *>(std::calloc(size, sizeof(nlvarentry)));
  if (!entries) return false;
  nlvartab grown{entries, size};
  for (uint32_t i = 0; i < tab->size; ++i)
    if (tab->entries[i].var) *probe(&grown, tab->entries[i].var) = tab->entries[i];
  std::free(tab->entries);
  *tab = grown;
  return true;
}

void freetab(nlprep *prep) {
  if (auto *tab = static_cast<nlvartab *>(prep->vartab)) {
    std::free(tab->entries);
    std::free(tab);
  }
  prep->vartab = nullptr;
}

uint32_t nlflags(uint32_t f) { return f | ((f & kCtxCtr) ? KVNL_VF_NLCTR : KVNL_VF_NLOBJ); }

// ---- Classification ----

// A node whose operands are being classified, with the context flags of its operands.
struct cvframe {
  nlnode *n;
  const nlcell *cell;
  uint32_t f;
  int state;
  int acc;
};

class classifier {
 public:
  classifier(kvexecctx *ctx, nlprep *prep, int row, bool slots) : ctx_(ctx), prep_(prep), row_(row), slots_(slots) {}

  int run(nlnode *root, uint32_t f) {
    int last = 0;
    if (!enter(root, f, &last)) return last;
    while (!stack_.empty()) {
      cvframe &fr = stack_.top();
      nlnode *next = nullptr;
      uint32_t nf = fr.f;
      const int result = step(fr, last, &next, &nf);
      if (result >= 0) {
        if (result == kFailed) return kFailed;
        stack_.pop();
        last = result;
        continue;
      }
      if (!enter(next, nf, &last) && last == kFailed) return kFailed;
    }
    return last;
  }

 private:
  int reg(kvmpvar *v, uint32_t f, int cls) { return nlregvar(ctx_, prep_, v, f, row_) ? kFailed : cls; }
  // The node's first derivative slot is the running count; it owns `count` slots.
  void slot(nlnode *n, uint32_t count) {
    if (slots_) n->kw = (n->kw & 0xFF) | (prep_->ntok << 8);
    prep_->ntok += count;
  }
  uint32_t unaryslots(const nlnode *n) const {
    if (!prep_->tokenmode) return 1;
    return nlkindof(n) == NL_ABS ? 1 : nlkindof(n) == NL_EXP ? 2 : 3;
  }
  uint32_t binaryslots(const nlnode *n) const {
    if (!prep_->tokenmode) return 2;
    return nlkindof(n) == NL_PROD ? 4 : nlkindof(n) == NL_DIV ? 6 : 7;
  }

  // Classifies a node without operands into *cls (false), or gives it a frame (true).
  bool enter(nlnode *n, uint32_t f, int *cls) {
    *cls = 0;
    if (!n) return false;
    switch (nlkindof(n)) {
      case NL_TERM:
        *cls = reg(n->a.var, f, 1);
        return false;
      case NL_PWLIN:
        *cls = reg(n->a.var, nlflags(f), 4);
        return false;
      case NL_TOKEN:
        *cls = token(n, f);
        return false;
      case NL_LIN:
        *cls = 1;
        for (auto *c = static_cast<const nlterm *>(n->a.ptr); c && *cls != kFailed; c = c->next)
          *cls = reg(c->var, f, 1);
        return false;
      case NL_QUAD:
        *cls = quad(n, nlflags(f));
        return false;
      default:
        break;
    }
    if (nlclassof(n) == NL_LEAF) return false;
    if (nlclassof(n) == NL_LIST && nlkindof(n) != NL_NSUM && nlkindof(n) != NL_FMAX && nlkindof(n) != NL_FMIN) {
      nlinternal(ctx_, "countvars");
      *cls = kFailed;
      return false;
    }
    if (nlkindof(n) != NL_NEG && nlkindof(n) != NL_SUM) {
      if (nlclassof(n) == NL_UNARY) slot(n, unaryslots(n));
      if (nlclassof(n) == NL_BINARY) slot(n, binaryslots(n));
    }
    if (!stack_.push({n, n->a.cell, f, 0, 0})) {
      nloutofmemory(ctx_);
      *cls = kFailed;
      return false;
    }
    return true;
  }

  int token(const nlnode *n, uint32_t f) {
    const auto *entry = static_cast<const nltokentry *>(n->b.ptr);
    const nltokprepfn prepare = entry ? entry->desc->prepare : nullptr;
    if (!prepare) return 4 | kTokensInside;  // a token nothing can expand is nonlinear
    // Or'ed, not added: inside a nonlinear operation f already holds the nonlinear bit,
    // and a sum would carry it into the other context's token bit.
    const uint32_t tf = f | ((f & kCtxCtr) ? KVNL_VF_NLCTR | KVNL_VF_TOKCTR : KVNL_VF_NLOBJ | KVNL_VF_TOKOBJ);
    return prepare(ctx_, entry->owner, prep_, entry->desc->type, n->a.ptr, tf, row_) | kTokensInside;
  }

  int quad(nlnode *n, uint32_t f) {
    // The cells' partials live from the node's own slot on: it gets one like other nodes.
    if (slots_) n->kw = (n->kw & 0xFF) | (prep_->ntok << 8);
    for (auto *c = static_cast<const nlqterm *>(n->a.ptr); c; c = c->next) {
      if (reg(c->var1, f, 0) == kFailed) return kFailed;
      if (c->var2 != c->var1 && reg(c->var2, f, 0) == kFailed) return kFailed;
      prep_->ntok += prep_->tokenmode ? 4 : 2;
    }
    return 2;
  }

  // The next operand to classify (result -1), or the node's class.
  int step(cvframe &fr, int last, nlnode **next, uint32_t *nf) {
    const nlnode *n = fr.n;
    const int s = fr.state++;
    const uint32_t kind = nlkindof(n);
    if (kind == NL_NEG) return s == 0 ? (*next = n->a.node, -1) : last;
    if (kind == NL_SUM) {
      if (s == 0) return *next = n->a.node, -1;
      if (s == 1) return fr.acc = last, *next = n->b.node, -1;
      return fr.acc | last;
    }
    if (nlclassof(n) == NL_UNARY) {
      if (s == 0) return *nf = nlflags(fr.f), *next = n->a.node, -1;
      return kind == NL_POWK && n->b.num == 2.0 && last == 1 ? 3 : last | 4;
    }
    if (nlclassof(n) == NL_BINARY) {
      *nf = nlflags(fr.f);
      // A division classifies its denominator first; the others their left operand.
      nlnode *first = kind == NL_DIV ? n->b.node : n->a.node, *second = kind == NL_DIV ? n->a.node : n->b.node;
      if (s == 0) return *next = first, -1;
      if (s == 1) return fr.acc = last, *next = second, -1;
      if (kind == NL_DIV) return fr.acc == 0 ? last : last | 4;
      if (kind == NL_PROD) return productclass(fr.acc, last);
      return last | 4;
    }
    // n-ary sum; fmax and fmin, nonlinear whatever their cells
    if (s == 0)
      fr.acc = kind == NL_NSUM ? 0 : 4;
    else
      fr.acc |= last;
    if (fr.acc == kFailed || !fr.cell) return fr.acc;
    *nf = kind == NL_NSUM ? fr.f : nlflags(fr.f);
    *next = fr.cell->expr;
    fr.cell = fr.cell->next;
    return -1;
  }

  static int productclass(int a, int b) {
    if (a >= 4) return b | 4;
    if (a == 0) return b;
    if (a == 1) return b == 1 ? 2 : b == 0 ? 1 : b | 4;
    return b == 0 ? 2 : b | 4;
  }

  kvexecctx *ctx_;
  nlprep *prep_;
  int row_;
  bool slots_;
  nlstack<cvframe> stack_;
};

int classify(kvexecctx *ctx, nlprep *prep, nlnode *n, uint32_t flags, int row, bool slots) {
  return classifier(ctx, prep, row, slots).run(n, flags);
}

// ---- The problem's list ----

// A chain of list cells kept in order.
struct chain {
  nlctrcell *head = nullptr;
  nlctrcell **tail = &head;
  void append(nlctrcell *cell) {
    cell->next = nullptr;
    *tail = cell;
    tail = &cell->next;
  }
  void append(chain &other) {
    if (!other.head) return;
    *tail = other.head;
    tail = other.tail;
  }
};

// The class of one expression, with its row class written into its flags; largest keeps
// the largest slot count of a nonlinear or quadratic expression. The slots are written
// into the nodes, so a tree shared with copies is made the expression's own first.
int prepareexpr(kvexecctx *ctx, nlctx *c, nlprep *prep, nlctr *e, uint32_t context, uint32_t tokbit,
                uint32_t *largest) {
  if (nlsettle(ctx, c, e) || !nlprivate(ctx, c, &e->root)) return kFailed;
  e->flags &= ~kPrepClears;
  prep->ntok = 0;
  const int cls = classify(ctx, prep, e->root, context, static_cast<int>(prep->nrows), true);
  if (cls == kFailed) return cls;
  if (cls >= 4) {
    e->flags |= (cls & kTokensInside) ? kClassTokens : kClassNonlinear;
    if (cls & kTokensInside) prep->tokflags |= tokbit;
  } else if (cls >= 2) {
    e->flags |= kClassQuad;
  }
  if (cls >= 2) *largest = std::max(*largest, prep->ntok);
  return cls;
}

// Classifies the rows and reorders the list: nonlinear, quadratic, then linear rows.
bool preparerows(kvexecctx *ctx, nlctx *c, nlprob *prob, nlprep *prep, uint32_t *largest) {
  chain kept, quad, linear;
  bool ok = true;
  nlctrcell *cell = prob ? prob->ctrs : nullptr;
  while (cell) {
    nlctrcell *next = cell->next;
    nlctr *e = cell->ctr;
    if (!ok) {  // a failed classification ends the walk; the rest keeps its place
      kept.append(cell);
      cell = next;
      continue;
    }
    e->flags &= ~kPrepClears;
    if ((e->flags & NLF_HIDDEN) || !(e->flags & NLF_TYPE)) {
      e->flags &= ~(NLF_INPROB | (0xffffu << NLF_PROBSHIFT));
      nlrelease(ctx, c, e);
      nlfree(c, NLW_CELL, cell);
    } else {
      const int cls = prepareexpr(ctx, c, prep, e, kCtxCtr, 2, largest);
      if (cls == kFailed) {
        ok = false;
        kept.append(cell);
      } else {
        if (cls >= 2) ++prep->nnl;
        if (cls == 2 || cls == 3) ++prep->nquad;
        (cls <= 1 ? linear : cls <= 3 ? quad : kept).append(cell);
        ++prep->nrows;
      }
    }
    cell = next;
  }
  kept.append(quad);
  kept.append(linear);
  if (prob) prob->ctrs = kept.head;
  return ok;
}

bool prepareobjectives(kvexecctx *ctx, nlctx *c, nlctr *const *objs, size_t nobjs, nlprep *prep, uint32_t *largest) {
  for (size_t i = 0; i < nobjs; ++i) {
    if (!objs[i]) continue;
    const int cls = prepareexpr(ctx, c, prep, objs[i], kCtxObj, 1, largest);
    if (cls == kFailed) return false;
    if (cls >= 4)
      prep->objclass = 1;
    else if (cls >= 2 && prep->objclass != 1)
      prep->objclass = 2;
  }
  return true;
}

// The registry's variables in the order of their numbers, with their flags and rows, in
// one block. False when memory ran out.
bool takevars(nlprep *prep) {
  auto *tab = static_cast<nlvartab *>(prep->vartab);
  const size_t n = static_cast<size_t>(prep->nvars);
  if (n == 0) return true;
  // The table is dropped next: its entries are packed and sorted where they are.
  size_t packed = 0;
  for (uint32_t i = 0; i < tab->size && packed < n; ++i)
    if (tab->entries[i].var) tab->entries[packed++] = tab->entries[i];
  std::sort(tab->entries, tab->entries + packed,
            [](const nlvarentry &x, const nlvarentry &y) { return nlvarless(x.var, y.var); });
  void *block = std::malloc(n * 16 + 8);
  if (!block) return false;
  prep->vars = static_cast<kvmpvar **>(block);
  prep->varflags = reinterpret_cast<uint32_t *>(prep->vars + n + 1);
  prep->varrows = prep->varflags + n;
  for (size_t i = 0; i < n; ++i) {
    prep->vars[i] = tab->entries[i].var;
    prep->varflags[i] = tab->entries[i].flags;
    prep->varrows[i] = tab->entries[i].rows;
  }
  prep->vars[n] = nullptr;
  return true;
}

kvmpvar **failprep(nlprep *prep) {
  freetab(prep);
  prep->nvars = -1;
  return nullptr;
}

}  // namespace

int countvars(kvexecctx *ctx, nlprep *prep, nlnode *n, uint32_t flags, int row) {
  return classify(ctx, prep, n, flags, row, true);
}

int nlcountvars(kvexecctx *ctx, nlprep *prep, void *node, uint32_t flags, int row) {
  return countvars(ctx, prep, static_cast<nlnode *>(node), flags, row);
}

int nlnewvartab(kvexecctx *, nlprep *prep) {
  auto *tab = static_cast<nlvartab *>(std::calloc(1, sizeof(nlvartab)));
  if (!tab) return 1;
  if (!growtab(tab)) {
    std::free(tab);
    return 1;
  }
  prep->vartab = tab;
  return 0;
}

int nlregvar(kvexecctx *, nlprep *prep, kvmpvar *v, uint32_t flags, int row) {
  auto *tab = static_cast<nlvartab *>(prep->vartab);
  if (!tab) return 1;
  const uint32_t nvars = static_cast<uint32_t>(prep->nvars);
  if (nvars + nvars / 4 >= tab->size && !growtab(tab)) return 1;
  nlvarentry *e = probe(tab, v);
  const bool inrow = flags & kCtxCtr;
  if (!e->var) {
    *e = {v, row, inrow ? 1u : 0u, flags};
    if (!inrow && (flags & kCtxObj)) ++prep->nobjvars;
    ++prep->nvars;
    return 0;
  }
  if (e->row != row) {
    e->row = row;
    if (inrow)
      ++e->rows;
    else
      ++prep->nobjvars;
  }
  e->flags |= flags;
  return 0;
}

kvmpvar **nlprepare(kvexecctx *ctx, void *cv, void *objectives, nlprep *prep, int mode, kvmpvar **extra) {
  nlctx *c = nlc(cv);
  std::memset(prep, 0, sizeof(nlprep));
  nlctr *single = nullptr;
  nlctr *const *objs = &single;
  size_t nobjs = 1;
  if (mode & 0x20) {
    mode &= ~0x20;
    objs = static_cast<nlctr *const *>(objectives);
    nobjs = 0;
    while (objs && objs[nobjs]) ++nobjs;
  } else {
    single = static_cast<nlctr *>(objectives);
  }
  prep->tokenmode = mode > 1 ? 1 : 0;
  if (nlnewvartab(ctx, prep)) {
    nloutofmemory(ctx);
    return failprep(prep);
  }
  for (kvmpvar **v = extra; v && *v; ++v)
    if (nlregvar(ctx, prep, *v, 0, -1)) {
      nloutofmemory(ctx);
      return failprep(prep);
    }
  uint32_t largest = 0;
  nlprob *prob = nlcurprob(ctx, c);
  if (!preparerows(ctx, c, prob, prep, &largest)) return failprep(prep);
  if (!prepareobjectives(ctx, c, objs, nobjs, prep, &largest)) return failprep(prep);
  if (mode == 0) {
    largest = 0;
  } else if (mode < 0 || largest > kMaxSlots) {
    nlfail(ctx, "NL: Expression too long.\n");
    return failprep(prep);
  }
  prep->ntok = largest;
  if (prob) prob->flags &= ~NLP_CHANGED;
  if (!takevars(prep)) {
    nloutofmemory(ctx);
    return failprep(prep);
  }
  freetab(prep);
  return prep->vars;
}

void nlfreeprep(kvexecctx *, nlprep *prep) {
  std::free(prep->vars);
  freetab(prep);
  std::memset(prep, 0, sizeof(nlprep));
}

int nlchkquad(kvexecctx *ctx, void *cv, void *ctr, int mode) {
  auto *e = static_cast<nlctr *>(ctr);
  if (!e) return 0;
  if (nlsettle(ctx, nlc(cv), e)) return -2;
  const int changed = static_cast<int>(e->flags & NLF_CHANGED);
  if (mode == 1) {
    e->flags &= ~NLF_CHANGED;
    return changed;
  }
  if ((mode == 0 && !changed) || (mode != 0 && mode != 2)) return changed;
  nlprep prep{};
  if (nlnewvartab(ctx, &prep)) {
    nloutofmemory(ctx);
    return -2;
  }
  // The check leaves the tree's slots as the last preparation numbered them.
  const int cls = classify(ctx, &prep, e->root, kCtxObj, 0, false);
  int result = changed;
  if (cls == kFailed) {
    result = -2;
  } else if (cls >= 3) {
    result = -3;
  } else {
    const auto *tab = static_cast<const nlvartab *>(prep.vartab);
    for (uint32_t i = 0; i < tab->size && result >= 0; ++i)
      if (tab->entries[i].var && kvmod_ni()->getvarnum(ctx, tab->entries[i].var) < 0) result = -1;
  }
  freetab(&prep);
  return result;
}

// Linear constraints: creation, references, assignment, release (a posted constraint
// outlives its holders on its problem's chain), unary classification, term iteration,
// memory sizes and the services of the fixed `mpvar` and `linctr` type entries.
// Not for posting, objectives and chains: see problem.cpp.
#include "runtime/values/linctr.h"

#include <cassert>

#include "runtime/values/ctrfuncs.h"
#include "runtime/values/problem.h"

namespace {

void recycle_ctr(kvexecctx *ctx, kvlinctr *c) { kvrecyclemem(&ctx->model->mem2, c, sizeof(kvlinctr)); }

// Held by its problem alone: a typed, posted, visible constraint that is not empty unary.
bool kept_by_problem(const kvlinctr *c) {
  return kvctrtype(c) != CT_UNB && !(c->flags & (KVCTR_DETACHED | KVCTR_HIDDEN)) && !kvctrisnovar(c);
}

// Bits a constraint takes from the one assigned to it. The attribute bit stays the
// destination's own: it says whether the destination's record has a map entry.
constexpr uint32_t kvctrassignbits = 0xfc7f0000u & ~KVCTR_ATTR;
constexpr uint32_t kvctrkeptbits = KVCTR_PBMASK | KVCTR_DETACHED | KVCTR_ATTR;

}  // namespace

kvlinctr *kvnewctr(kvexecctx *ctx) {
  auto *c = static_cast<kvlinctr *>(kvallocmem(&ctx->model->mem2, sizeof(kvlinctr), 0));
  c->flags = KVCTR_NEW;
  c->row = -1;
  c->nref = 1;
  c->expr = nullptr;
  c->next = nullptr;
  return c;
}

void kvincrefctr(kvexecctx *, kvlinctr *c) {
  c->nref++;
  c->flags &= ~KVCTR_FRESH;
  if (kvctrtype(c) < CT_SOS1) c->flags &= ~KVCTR_BOUND;
}

void kvassignctr(kvexecctx *ctx, kvlinctr *dst, const kvlinctr *src) {
  kvlinexp *copy = src ? kvlinexppack(ctx, kvlinexpcopy(ctx, src->expr)) : nullptr;  // before: src may be dst
  kvlinexpfree(ctx, dst->expr);
  dst->expr = copy;
  uint32_t flags = dst->flags & kvctrkeptbits;
  if (src) flags |= src->flags & kvctrassignbits;
  dst->flags = flags;
  kvctrpostrule(ctx, dst, true);
}

namespace {

// The expression and the attribute entry go; the record stays.
void drop_contents(kvexecctx *ctx, kvlinctr *c) {
  kvlinexpfree(ctx, c->expr);
  c->expr = nullptr;
  if (c->flags & KVCTR_ATTR) kvdropobjattr(ctx, c);
  c->flags &= ~KVCTR_ATTR;
}

}  // namespace

void kvfreectr(kvexecctx *ctx, kvlinctr *c) {
  drop_contents(ctx, c);
  recycle_ctr(ctx, c);
}

void kvdelctr(kvexecctx *ctx, kvlinctr *c) {
  if (c->nref-- > 1) return;
  if (kept_by_problem(c)) return;
  if (kvctrisdetached(c)) {
    kvfreectr(ctx, c);
    return;
  }
  drop_contents(ctx, c);
  c->flags = KVCTR_NEW;  // dead: still linked until its chain lets it go
  kvpbdropdead(ctx);
}

int kvctrunary(kvexecctx *ctx, kvlinctr *c) {
  if (!kvctrunarytype(kvctrtype(c))) return KV_ST_OK;
  if (kvlinexpsinglevar(ctx, c->expr)) {
    c->flags = (c->flags & ~KVCTR_NOVAR) | KVCTR_BOUND | KVCTR_SORTED;
  } else if (kvlinexpnovar(c->expr)) {
    c->flags |= KVCTR_NOVAR | KVCTR_BOUND | KVCTR_SORTED;
  } else {
    kverror(ctx, KVMSG_1010_TRYING_EXTEND_UNARY_CONSTRAINT);
    return KV_ST_REPORTED;
  }
  return KV_ST_OK;
}

void kvctrsort(kvexecctx *ctx, kvlinctr *c) {
  if (c->expr && c->expr->nunsorted) kvtlssort(ctx, c->expr);
  c->flags |= KVCTR_SORTED;
}

uint32_t kvgetctrflags(const kvlinctr *c) { return c->flags; }

namespace {

// The iterator of the native interface: a linked term, or the slot of a packed
// expression's variable.
kvlinterm *iter_of(const kvtermiter &t, const kvtermrange &vars) {
  if (!(t != vars.end())) return nullptr;
  if (const kvlinterm *node = t.node()) return const_cast<kvlinterm *>(node);
  return reinterpret_cast<kvlinterm *>(const_cast<char *>(t.slot()));
}

}  // namespace

kvlinterm *kvgetnextterm(kvexecctx *ctx, kvlinctr *c, kvlinterm *iter, kvmpvar **var, double *coef) {
  *var = nullptr;
  *coef = 0.0;
  if (!c || !c->expr) return nullptr;
  kvctrsort(ctx, c);
  const kvtermrange vars = kvlinexpvars(c->expr);
  if (!iter) {
    *coef = kvlinexppseudo(c->expr, kvunitvarnum);
    return iter_of(vars.begin(), vars);
  }
  if (iter == kvrangeiter()) {
    *coef = kvlinexppseudo(c->expr, kvrangevarnum);
    return nullptr;
  }
  const kvlinexp *e = c->expr;
  if (!kvlinexppacked(e)) {
    *var = iter->var;
    *coef = iter->coef;
    return iter->next;
  }
  auto *slot = reinterpret_cast<char *>(iter);
  const int width = kvpackedslotsize(e);
  const int i = static_cast<int>((slot - static_cast<const char *>(e->slots)) / width);
  *var = kvslotvar(slot, e->varbase);
  *coef = kvpackedcoef(e, i);
  return i + 1 < e->nsorted ? reinterpret_cast<kvlinterm *>(slot + width) : nullptr;
}

void *kvcreatectrsvc(kvexecctx *ctx, void *, void *value, int) {
  if (!value) return kvnewctr(ctx);
  kvincrefctr(ctx, static_cast<kvlinctr *>(value));
  return value;
}

void kvdelctrsvc(kvexecctx *ctx, void *, void *value, int) {
  if (value) kvdelctr(ctx, static_cast<kvlinctr *>(value));
}

int kvcopyctrsvc(kvexecctx *ctx, void *, void *target, void *source, int) {
  kvassignctr(ctx, static_cast<kvlinctr *>(target), static_cast<const kvlinctr *>(source));
  return 0;
}

int64_t kvvarsize(kvexecctx *, void *, void *value, int) { return value ? 16 : 0; }

int64_t kvctrsize(kvexecctx *, void *, void *value, int) {
  auto *c = static_cast<const kvlinctr *>(value);
  if (!c) return 0;
  if (!c->expr) return 32;
  return 56 + 24 * static_cast<int64_t>(kvlinexpnterms(c->expr));
}

void kvinstalllinsvc(void) {
  kvutype *var = kvtypeentry(nullptr, KV_TYP_MPVAR);
  kvutype *ctr = kvtypeentry(nullptr, KV_TYP_LINCTR);
  // Installed when the library loads: the call of every new problem then writes nothing
  // into the shared entries, which runs on other threads read.
  if (var->create == kvcreatevarsvc && ctr->copy == kvcopyctrsvc) return;
  var->create = kvcreatevarsvc;
  var->del = kvdelvarsvc;
  ctr->create = kvcreatectrsvc;
  ctr->del = kvdelctrsvc;
  ctr->copy = kvcopyctrsvc;
}

namespace {

// The fixed entries are constant-initialised, so they are filled before any value exists.
[[maybe_unused]] const bool kvlinsvcinstalled = (kvinstalllinsvc(), true);

}  // namespace

// A model and its modules: binding routine references by code (internal function
// initlib), calling a module routine by code, the per-run contexts created at run start
// with the pending parameter settings, the end-of-run services and the release of the
// contexts at model reset. Not for: loading or unloading modules (dsomgr.cpp).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvinterp.h"

namespace {

// Points the context's stack at a private area of n slots for the object's lifetime;
// its first slot stays below the stack, as in a temporary context.
class PrivateStack {
 public:
  // The three stack pointers are saved before they are redirected, so the destructor can restore
  // them on whichever way the scope is left, including the early error returns of apply_settings.
  PrivateStack(kvexecctx *ctx, kvslot *area, int n)
      : ctx_(ctx), sp_(ctx->sp), base_(ctx->stackbase), end_(ctx->stackend) {
    ctx->stackbase = area;
    ctx->sp = area;
    ctx->stackend = area + n;
  }
  ~PrivateStack() {
    ctx_->sp = sp_;
    ctx_->stackbase = base_;
    ctx_->stackend = end_;
  }
  // A copy would put the old pointers back a second time, possibly while another stack is in
  // place.
  PrivateStack(const PrivateStack &) = delete;
  PrivateStack &operator=(const PrivateStack &) = delete;

 private:
  kvexecctx *ctx_;
  kvslot *sp_, *base_, *end_;
};

kvdsoentry *entry(kvmodel *model, int i) { return kvdsoentryof(model->dsos[i]); }

// The module (load-order index) at position k of the priority order: the one ranked k.
// A model has a handful of modules, so a scan is enough.
int by_priority(const kvmodel *model, int k) {
  // Without a rank table, load order is the priority order.
  if (!model->dsoranks) return k;
  for (int i = 0; i < model->nbdsos; ++i)
    if (model->dsoranks[i] == k) return i;
  return k;
}

// Cells are indexed by the module's number in dsonums, not by its load position i; dsopars uses
// the same numbering.
void **cell_at(kvmodel *model, int i) { return &model->dsoctx[model->dsonums[i]]; }

// Only blanks from p on.
bool blanks_only(const char *p) {
  while (*p == ' ' || *p == '\t') ++p;
  return *p == '\0';
}

// Accepts blanks, a sign, then decimal or 0x digits, then blanks: " -0x10 " gives -16. A leading
// zero alone does not mean octal, so "010" is 10.
int parse_int(const char *text, kvvalue *out) {
  if (!text) return 1;
  while (*text == ' ' || *text == '\t') ++text;
  const char *p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  if (!*p) return 1;
  char *end;
  errno = 0;
  const long long v = std::strtoll(p, &end, base);
  if (end == p || !blanks_only(end)) return 1;
  // Narrowing keeps the low 32 bits, so "0xFFFFFFFF" is read as 4294967295 and stored as -1.
  out->i = static_cast<int32_t>(negative ? -v : v);
  return 0;
}

// Applies the pending settings of the model's i-th module: 0, 1 when one failed.
int apply_settings(kvexecctx *ctx, kvmodel *model, int i) {
  kvdsoentry *e = entry(model, i);
  auto **pending = reinterpret_cast<kvdsoparset **>(&model->dsopars[model->dsonums[i]]);
  // Routine code 1 is the setter. When it or findparam is absent, number stays -1 below and each
  // setting is reported as unknown.
  kvdsofctfn setter = kvfindfct(e->table, 1);
  void *modctx = *cell_at(model, i);
  kvslot area[5];
  PrivateStack stack(ctx, area, 5);
  // A setting leaves the list before it is tried, so one that fails is not applied again at the
  // next run; those behind it stay pending.
  while (kvdsoparset *s = *pending) {
    *pending = s->next;
    int flags = 0;
    const int number = e->findparam && setter ? e->findparam(s->name, &flags, 2, ctx, modctx) : -1;
    if (number < 0 || !(flags & KVDSO_PAR_WRITE)) {
      // An unknown or read-only name is reported but does not stop the run, unlike a value that
      // fails to convert or a setter that fails.
      kverror(ctx, KVMSG_360_CONTROL_PARAMETER_UNKNOWN_SETTING, e->rec.name, s->name);
      continue;
    }
    kvvalue v{};
    if (kvparseval(ctx, flags & 0xfff, s->value, &v) != 0) {
      kverror(ctx, KVMSG_363_CONTROL_PARAMETER_CANNOT_INITIALIZED, e->rec.name, s->name, s->value);
      return 1;
    }
    // The setter finds the parameter number on top (sp[0]) and the value below it (sp[-1]).
    // Setting sp anew each round discards whatever the previous call left.
    std::memcpy(&area[1], &v, sizeof v);
    area[2].i = number;
    ctx->sp = area + 2;
    if (setter(ctx, modctx) != 0) return 1;
  }
  return 0;
}

}  // namespace

int kvmoddsoindex(const kvmodel *model, const kvdsorec *m) {
  for (int i = 0; model && m && i < model->nbdsos; ++i)
    if (model->dsos[i] == m) return i;
  return -1;
}

void **kvmoddsocell(kvmodel *model, const kvdsorec *m) {
  const int i = kvmoddsoindex(model, m);
  return i < 0 || !model->dsoctx ? nullptr : cell_at(model, i);
}

void **kvgetdsoctxcell(kvexecctx *ctx, kvdsorec *m, void **table) {
  // Filled before the checks below, so the caller gets the published table even when no cell is
  // returned.
  if (table) *table = m ? kvdsoentryof(m)->services[KVDSO_SVC_INTERFACE] : nullptr;
  if (!ctx || !ctx->model || !m || !kvdsoentryof(m)->reset) return nullptr;
  return kvmoddsocell(ctx->model, m);
}

int kvcalldsofct(kvexecctx *ctx, kvdsorec *m, int code) {
  void **cell = ctx && m ? kvmoddsocell(ctx->model, m) : nullptr;
  // An empty cell is an error only for a module with a reset service; one without it has no
  // context and is called with null.
  if (!cell || (kvdsoentryof(m)->reset && !*cell)) return KV_ST_BADMATH;
  kvdsofctfn fn = kvdsofctbycode(m, code);
  return fn ? fn(ctx, *cell) : KV_ST_BADMATH;
}

int kvopinitlib(kvexecctx *ctx) {
  const auto *codes = static_cast<const int32_t *>(ctx->sp[0].p);
  const auto *name = static_cast<const char *>(ctx->sp[-1].p);
  const int first = kvint(&ctx->sp[-2]);
  const int count = kvint(&ctx->sp[-3]);
  // All four arguments are popped before the first error return, so the stack depth is the same on
  // success and failure.
  ctx->sp -= 4;
  kvmodel *model = ctx->model;
  int i = 0;
  while (i < model->nbdsos && std::strcmp(model->dsos[i]->name, name ? name : "") != 0) ++i;
  if (i == model->nbdsos) {
    kverror(ctx, KVMSG_350_MODULE_NOT_FOUND, name ? name : "");
    return KV_ST_REPORTED;
  }
  if (count == 0) return KV_ST_OK;
  auto *block = ctx->frame ? const_cast<kvcodeblock *>(ctx->frame->block) : nullptr;
  const int size = block ? block->nbroutines : 0;
  // Comparing count with size - first avoids overflow in first + count. With size 10 and first 8,
  // a count of 2 passes and 3 is refused.
  if (first < 0 || first >= size || count < 0 || count > size - first) {
    kverror(ctx, KVMSG_2_GENERAL_ERROR, "initlib", "invalid tabfct/nbfct");
    return KV_ST_REPORTED;
  }
  int status = KV_ST_OK;
  const kvdsointer *table = entry(model, i)->table;
  for (int k = 0; k < count; ++k) {
    const kvdsofctfn fn = kvfindfct(table, codes[k]);
    if (!fn) {
      kverror(ctx, KVMSG_357_FUNCTION_CODE_NOT_FOUND, codes[k], name);
      status = KV_ST_REPORTED;
      // The loop goes on after a missing code, so one call reports all of them and still binds the
      // others.
      continue;
    }
    // References are stored from index 1: first 0 with count 2 fills routines[1] and routines[2].
    kvmodroutine &r = block->routines[first + 1 + k];
    r.fn = reinterpret_cast<void *>(fn);
    // The reference keeps the cell's address, not the context, so it stays valid when a later
    // reset and run start replace the context.
    r.ctxcell = cell_at(model, i);
  }
  return status;
}

int initlibs(kvexecctx *ctx) {
  kvmodel *model = ctx->model;
  for (int k = 0; k < model->nbdsos; ++k) {
    const int i = by_priority(model, k);
    kvdsoentry *e = entry(model, i);
    void **cell = cell_at(model, i);
    // Contexts of the previous run must have been released by kvresetdsos; overwriting a filled
    // cell would lose its context.
    if (*cell) {
      kverror(ctx, KVMSG_2_GENERAL_ERROR, "initlibs", "ctx!=NULL");
      return 1;
    }
    if (e->reset) {
      *cell = e->reset(ctx, nullptr, model->dsovers[i]);
      if (!*cell) {
        kverror(ctx, KVMSG_358_ERROR_RESETTING_MODULE, e->rec.name);
        return 1;
      }
    }
    // Settings come after the reset call because the setter works on the context just stored in
    // the cell.
    if (model->dsopars && apply_settings(ctx, model, i) != 0) return 1;
  }
  return 0;
}

void kvendrundsos(kvexecctx *ctx, int status) {
  kvmodel *model = ctx->model;
  for (int k = model->nbdsos - 1; k >= 0; --k) {
    const int i = by_priority(model, k);
    kvdsoentry *e = entry(model, i);
    void *modctx = *cell_at(model, i);
    // A module without a context is skipped even if it has an end-of-run service. The cells stay
    // filled until kvresetdsos.
    if (!e->endrun || !modctx) continue;
    kvslot area[11];
    PrivateStack stack(ctx, area, 11);
    e->endrun(ctx, modctx, status);
  }
}

void kvresetdsos(kvexecctx *ctx) {
  kvmodel *model = ctx->model;
  for (int k = model->nbdsos - 1; k >= 0; --k) {
    const int i = by_priority(model, k);
    kvdsoentry *e = entry(model, i);
    void **cell = cell_at(model, i);
    if (!*cell) continue;
    // The same service creates and releases: initlibs passes null to get a context, this call
    // hands the context back.
    if (e->reset) e->reset(ctx, *cell, model->dsovers[i]);
    *cell = nullptr;
  }
}

int kvparseval(kvexecctx *ctx, int basetype, const char *text, kvvalue *out) {
  switch (basetype) {
    case KV_TYP_INT:
      return parse_int(text, out);
    case KV_TYP_REAL: {
      if (!text || !*text) return 1;
      char *end;
      const double r = std::strtod(text, &end);
      if (end == text || !blanks_only(end)) return 1;
      out->r = r;
      return 0;
    }
    case KV_TYP_STRING:
      // With a model the text is registered in its lexicon; without one the result is the caller's
      // own pointer and lives no longer than that text.
      out->s = ctx && ctx->model ? kvregstring(ctx->model->lexicon, text ? text : "") : text;
      return 0;
    case KV_TYP_BOOL:
      // A leading digit selects the integer parser and the number is kept as it is, so "2" gives
      // 2. Other text never fails: it gives 1 for "true" or "TRUE", else 0.
      if (text && *text >= '0' && *text <= '9') return parse_int(text, out);
      out->i = text && (std::strcmp(text, "true") == 0 || std::strcmp(text, "TRUE") == 0) ? 1 : 0;
      return 0;
    default:
      return 1;
  }
}

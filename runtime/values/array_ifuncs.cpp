// Arrays: the internal functions that compiled models call on arrays (declaration,
// release, cell references, index sets, sizes, reset, deletion, assignment, equality).
// Each one takes its operands from the runtime stack, topmost first, and leaves its
// result in the slot of the deepest operand it consumed.
// Not for the operations behind them (array_core.cpp, array_copy.cpp, array_init.cpp).
#include <cstring>
#include <vector>

#include "runtime/values/arrays.h"

namespace {

kvarray *kvtoparr(kvexecctx *ctx, int depth = 0) {
  auto *a = static_cast<kvarray *>(ctx->sp[-depth].p);
  if (!a) kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "array");
  return a;
}

bool kvrefuseshared(kvexecctx *ctx, const kvarray *a, const char *op) {
  if (!kvarrisshared(a)) return false;
  kverror(ctx, KVMSG_1020_OPERATION_NOT_PERMITTED_SHARED, op);
  return true;
}

// The indices below the array on top (dimension 0 nearest the top).
void kvstacktuple(kvexecctx *ctx, const kvarray *a, kvtuplebuf &t) {
  for (int d = 0; d < a->nbdim; d++) t[d] = static_cast<int>(ctx->sp[-1 - d].i);
}

void kvpushint(kvslot *slot, int64_t v) { slot->i = v; }

// The index sets of a declaration, below its type word (sp[0]) and count (sp[-1]):
// false, reported, when one was never initialised.
bool indexsets(kvexecctx *ctx, const kvslot *sp, std::vector<kvset *> &sets) {
  for (size_t d = 0; d < sets.size(); d++) {
    sets[d] = static_cast<kvset *>(sp[-2 - static_cast<ptrdiff_t>(d)].p);
    if (!sets[d]) {
      kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "set");
      return false;
    }
  }
  return true;
}

}  // namespace

int kvif_newarray(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  auto tw = static_cast<uint32_t>(sp[0].i);
  int n = static_cast<int>(sp[-1].i);
  if (n <= 0) {
    kverror(ctx, KVMSG_1007_NULL_DIMENSION_ARRAY);
    return KV_ST_REPORTED;
  }
  std::vector<kvset *> sets(static_cast<size_t>(n));
  if (!indexsets(ctx, sp, sets)) return KV_ST_REPORTED;
  uint32_t keep = kvtwbase(tw) | (tw & (KVARR_SHAREABLE | KVARR_STHASH | KVARR_STBLOCK));
  if ((tw & KVARR_CTXMEM) || (tw >> KV_TYP_CODESHIFT) == 1) keep |= KVARR_CTXMEM;
  kvarray *a = kvnewarray(ctx, keep, n, sets.data());
  if (!a) return KV_ST_REPORTED;
  ctx->sp = sp - n - 1;
  ctx->sp->p = a;
  return 0;
}

// Declaration of a shared array. In a model using another's data: a view of the array
// held by the same global there (key on top, then the operands of kvnewarray); otherwise
// a shareable array.
int kvif_newsharedarray(kvexecctx *ctx) {
  if (!ctx->model->shareowner) {
    ctx->sp->i |= KVARR_SHAREABLE;
    return kvif_newarray(ctx);
  }
  auto **held = static_cast<kvarray **>(kvgetsharedaddr(ctx, ctx->sp->p));
  kvslot *sp = --ctx->sp;
  const auto tw = static_cast<uint32_t>(sp[0].i);
  const int n = static_cast<int>(sp[-1].i);
  if (!held || !*held || n <= 0) {
    kverror(ctx, KVMSG_1019_INVALID_SHARED_ENTITY_NULL);
    return KV_ST_REPORTED;
  }
  std::vector<kvset *> sets(static_cast<size_t>(n));
  if (!indexsets(ctx, sp, sets)) return KV_ST_REPORTED;
  kvarray *a = kvsharedview(ctx, *held, tw, n, sets.data());
  if (!a) return KV_ST_REPORTED;
  ctx->sp = sp - n - 1;
  ctx->sp->p = a;
  return KV_ST_OK;
}

int kvif_delarray(kvexecctx *ctx) {
  auto *a = static_cast<kvarray *>(ctx->sp->p);
  ctx->sp--;
  if (a) kvdelrefarr(ctx, a);
  return 0;
}

int kvif_arrcellref(kvexecctx *ctx) {
  kvarray *a = kvtoparr(ctx);
  if (!a) return KV_ST_REPORTED;
  kvtuplebuf t(a->nbdim);
  kvstacktuple(ctx, a, t);
  void *place = a->foc(ctx, a, t.data());
  if (!place) return KV_ST_REPORTED;
  ctx->sp -= a->nbdim;
  ctx->sp->p = place;
  return 0;
}

int kvif_arrcellval(kvexecctx *ctx) {
  kvarray *a = kvtoparr(ctx);
  if (!a) return KV_ST_REPORTED;
  kvtuplebuf t(a->nbdim);
  kvstacktuple(ctx, a, t);
  kvvalue v{};
  if (int st = a->find(ctx, a, t.data(), &v)) return st;
  ctx->sp -= a->nbdim;
  if (kvarrbase(a) == KV_TYP_INT || kvarrbase(a) == KV_TYP_BOOL)
    kvpushint(ctx->sp, v.i);
  else
    ctx->sp->p = v.p;
  return 0;
}

int kvif_arrset(kvexecctx *ctx) {
  kvarray *a = kvtoparr(ctx);
  if (!a) return KV_ST_REPORTED;
  int64_t pos = ctx->sp[-1].i;
  if (pos < 0 || pos >= a->nbdim) {
    kverror(ctx, KVMSG_1008_WRONG_DIMENSION_REFERENCE);
    return KV_ST_REPORTED;
  }
  ctx->sp--;
  ctx->sp->p = a->sets[pos];
  return 0;
}

int kvif_arrnbdim(kvexecctx *ctx) {
  kvarray *a = kvtoparr(ctx);
  if (!a) return KV_ST_REPORTED;
  kvpushint(ctx->sp, a->nbdim);
  return 0;
}

int kvif_arrsize(kvexecctx *ctx) {
  kvarray *a = kvtoparr(ctx);
  if (!a) return KV_ST_REPORTED;
  kvpushint(ctx->sp, KVDAgetarrsize(a));
  return 0;
}

int kvif_arrisdynamic(kvexecctx *ctx) {
  kvarray *a = kvtoparr(ctx);
  if (!a) return KV_ST_REPORTED;
  kvpushint(ctx->sp, (a->type & KV_TYP_DYNAMIC) ? 1 : 0);
  return 0;
}

int kvif_arrreset(kvexecctx *ctx) {
  kvarray *a = kvtoparr(ctx);
  if (!a || kvrefuseshared(ctx, a, "reset")) return KV_ST_REPORTED;
  ctx->sp--;
  return kvarrreset(ctx, a);
}

int kvif_arrdelcell(kvexecctx *ctx) {
  kvarray *a = kvtoparr(ctx);
  if (!a || kvrefuseshared(ctx, a, "delcell")) return KV_ST_REPORTED;
  kvtuplebuf t(a->nbdim);
  kvstacktuple(ctx, a, t);
  ctx->sp -= a->nbdim + 1;
  kvarrdelcell(ctx, a, t.data());
  return 0;
}

int kvif_arrdelall(kvexecctx *ctx) {
  kvarray *a = kvtoparr(ctx);
  if (!a || kvrefuseshared(ctx, a, "delcell")) return KV_ST_REPORTED;
  ctx->sp--;
  kvarrdelall(ctx, a);
  return 0;
}

int kvif_arrassign(kvexecctx *ctx) {
  kvarray *t = kvtoparr(ctx);
  if (!t || kvrefuseshared(ctx, t, "copy")) return KV_ST_REPORTED;
  auto *s = static_cast<kvarray *>(ctx->sp[-1].p);
  ctx->sp -= 2;
  return copytab(ctx, t, s);
}

int kvif_arreq(kvexecctx *ctx) {
  auto *a = static_cast<kvarray *>(ctx->sp[0].p);
  auto *b = static_cast<kvarray *>(ctx->sp[-1].p);
  int eq = 0;
  if (int st = kvarrcompare(ctx, a, b, &eq)) return st;
  ctx->sp--;
  kvpushint(ctx->sp, eq);
  return 0;
}

int kvif_arrclssorted(kvexecctx *ctx) {
  kvarray *a = kvtoparr(ctx);
  if (!a) return KV_ST_REPORTED;
  ctx->sp--;
  if (kvarrstore(a) == KVARR_STHASH) kvhashdropsorted(a);
  return 0;
}

// Index set by 1-based position with a type test; stack: expected type word (0: any),
// array, position.
int kvif_arrsettyped(kvexecctx *ctx) {
  auto expected = static_cast<uint32_t>(ctx->sp[0].i);
  kvarray *a = kvtoparr(ctx, 1);
  if (!a) return KV_ST_REPORTED;
  int64_t pos = ctx->sp[-2].i;
  if (pos < 1 || pos > a->nbdim) {
    kverror(ctx, KVMSG_1008_WRONG_DIMENSION_REFERENCE);
    return KV_ST_REPORTED;
  }
  kvset *s = a->sets[pos - 1];
  bool rangewanted = kvtwbase(expected) == KV_TYP_INT && !(expected & KV_TYP_HASHED);
  if (expected && (kvtwbase(expected) != kvtwbase(s->type) || (rangewanted && kvsetishashed(s)))) {
    kverror(ctx, KVMSG_1027_CONFLICTING_TYPES_ARRAY_REFERENCE, static_cast<int>(pos));
    return KV_ST_REPORTED;
  }
  ctx->sp -= 2;
  ctx->sp->p = s;
  return 0;
}

namespace {

enum kvndxop { KVNDX_EXISTS = 0, KVNDX_DELETE = 1, KVNDX_READ = 2, KVNDX_WRITE = 3 };

// Index of a value through its set: -1 when absent (writes add to dynamic sets).
int kvvaluendx(kvexecctx *ctx, kvset *s, kvvalue v, bool write) {
  if (!kvsetishashed(s)) return v.i;
  int ndx;
  if (write) return kvgetsetndx(ctx, s, &v, &ndx) == 0 ? ndx : -1;
  return kvgetelsetndx(ctx, s, &v);
}

// Index tuple from the operands below k and the array; *used gets the slots they take.
// 0 filled, 1 the operands name no cell, 11 after a message.
int kvvaluetuple(kvexecctx *ctx, kvarray *a, int64_t k, kvndxop op, kvtuplebuf &t, int *used) {
  kvslot *below = ctx->sp - 2;
  int n = a->nbdim;
  if (k >= 1) {
    *used = 1;
    void *obj = below->p;
    if (!obj) {
      kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "indexer");
      return KV_ST_REPORTED;
    }
    kvutype *ut = kvtypeentry(ctx, static_cast<uint32_t>(k));
    using indexfn = int (*)(kvexecctx *, void *, void *, int, kvarray *, int *, int);
    auto fn = ut ? reinterpret_cast<indexfn>(ut->data[0]) : nullptr;
    int r = fn ? fn(ctx, kvutypectx(ut), obj, static_cast<int>(k), a, t.data(), op) : 1;
    return r < 0 ? KV_ST_REPORTED : r > 0 ? 1 : 0;
  }
  bool typed = k == -n;
  if (k != 0 && !typed) {
    kverror(ctx, KVMSG_1026_INVALID_NUMBER_INDICES_ARRAY, n, static_cast<int>(-k));
    return KV_ST_REPORTED;
  }
  *used = typed ? 2 * n : n;
  for (int d = 0; d < n; d++) {
    kvset *s = a->sets[d];
    kvslot *slot = typed ? below - 2 * d - 1 : below - d;
    if (typed && kvtwbase(static_cast<uint32_t>(below[-2 * d].i)) != kvtwbase(s->type)) {
      kverror(ctx, KVMSG_1027_CONFLICTING_TYPES_ARRAY_REFERENCE, d + 1);
      return KV_ST_REPORTED;
    }
    kvvalue v;
    std::memcpy(&v, slot, sizeof v);
    t[d] = kvvaluendx(ctx, s, v, op == KVNDX_WRITE);
    if (t[d] < 0 && kvsetishashed(s)) return 1;
  }
  return 0;
}

// Stack: k, array, index operands. Runs op on the cell; pushes as the op requires.
int kvbyvalues(kvexecctx *ctx, kvndxop op) {
  int64_t k = ctx->sp[0].i;
  kvarray *a = kvtoparr(ctx, 1);
  if (!a) return KV_ST_REPORTED;
  if (op == KVNDX_DELETE && kvrefuseshared(ctx, a, "delcell")) return KV_ST_REPORTED;
  kvtuplebuf t(a->nbdim);
  int used = 0;
  int r = kvvaluetuple(ctx, a, k, op, t, &used);
  if (r == KV_ST_REPORTED) return r;
  kvslot *result = ctx->sp - 1 - used;
  if (r == 1 && (op == KVNDX_READ || op == KVNDX_WRITE)) {
    kverror(ctx, KVMSG_1002_INDEX_OUT_RANGE);
    return KV_ST_REPORTED;
  }
  switch (op) {
    case KVNDX_EXISTS:
      kvpushint(result, r == 0 && kvexistsarrcell(a, t.data()));
      break;
    case KVNDX_DELETE:
      if (r == 0 && (a->type & KV_TYP_DYNAMIC)) kvarrdelcell(ctx, a, t.data());
      break;
    case KVNDX_READ: {
      kvvalue v{};
      if (int st = a->find(ctx, a, t.data(), &v)) return st;
      if (kvarrbase(a) == KV_TYP_INT || kvarrbase(a) == KV_TYP_BOOL)
        kvpushint(result, v.i);
      else
        result->p = v.p;
      break;
    }
    case KVNDX_WRITE: {
      void *place = a->foc(ctx, a, t.data());
      if (!place) return KV_ST_REPORTED;
      result->p = place;
      break;
    }
  }
  ctx->sp = op == KVNDX_DELETE ? result - 1 : result;  // deletion pushes nothing
  return 0;
}

}  // namespace

int kvif_arrvalbyvals(kvexecctx *ctx) { return kvbyvalues(ctx, KVNDX_READ); }
int kvif_arrrefbyvals(kvexecctx *ctx) { return kvbyvalues(ctx, KVNDX_WRITE); }
int kvif_arrdelbyvals(kvexecctx *ctx) { return kvbyvalues(ctx, KVNDX_DELETE); }
int kvif_arrexistsbyvals(kvexecctx *ctx) { return kvbyvalues(ctx, KVNDX_EXISTS); }

extern "C" KAVRI_EXPORT int kvdroparrhash(kvexecctx *, kvarray *a) {
  if (!a || kvarrstore(a) != KVARR_STHASH) return -1;
  return kvhashdropsorted(a) ? 1 : 0;
}

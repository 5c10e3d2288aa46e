// Small internal functions: the string builder behind formatted string expressions,
// reals and booleans as text, the code of a string's first character, the current date
// and time, the existence tests of array cells used by loops, and the is-set test.
// Operands come from the runtime stack, topmost first; a result replaces the deepest
// operand consumed. Not for the generators and identifiers (misc_random.cpp).
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kvnls.h"
#include "runtime/foundation/fmtout.h"
#include "runtime/values/arrays.h"
#include "runtime/values/misc.h"
#include "runtime/values/unions.h"

namespace {

constexpr uint64_t kvbldstrinit = 4096;
constexpr uint64_t kvbldstrmax = kvtextmax;
constexpr int kvloopend = 0x7ffffffe;  // an index that ends the loop

// Work buffer of the string builder in the model's table memory.
struct kvbldbuf {
  kvmeman *mm;
  char *data;
  uint64_t size;
  uint64_t pos = 0;

  explicit kvbldbuf(kvmeman *m)
      : mm(m), data(static_cast<char *>(kvallocmem(m, kvbldstrinit, 0))), size(kvbldstrinit) {}
  ~kvbldbuf() { kvrecyclemem(mm, data, size); }
  kvbldbuf(const kvbldbuf &) = delete;
  kvbldbuf &operator=(const kvbldbuf &) = delete;

  int left() const { return static_cast<int>(size - pos); }
  // Grows by whole multiples of the old size to hold `need` more bytes (at least one
  // multiple: doubling). False when the size would pass the limit.
  bool grow(uint64_t need) {
    uint64_t shortfall = pos + need + 1 > size ? pos + need + 1 - size : 1;
    uint64_t mult = (shortfall + size - 1) / size;
    uint64_t nsize = size + mult * size;
    if (nsize > kvbldstrmax) return false;
    auto *n = static_cast<char *>(kvallocmem(mm, nsize, 0));
    std::memcpy(n, data, pos);
    kvrecyclemem(mm, data, size);
    data = n;
    size = nsize;
    return true;
  }
};

// One conversion at the buffer's end: its length, or -1 when it reports truncation
// without a length.
using kvconvfn = int (*)(kvexecctx *ctx, const kvslot *slot, char *out, int left);

int kvconvbool(kvexecctx *, const kvslot *s, char *out, int left) {
  return std::snprintf(out, static_cast<size_t>(left), "%s", static_cast<int32_t>(s->i) ? "true" : "false");
}
int kvconvint(kvexecctx *, const kvslot *s, char *out, int left) {
  return std::snprintf(out, static_cast<size_t>(left), "%d", static_cast<int32_t>(s->i));
}
int kvconvreal(kvexecctx *ctx, const kvslot *s, char *out, int left) {
  return kvfmtreal(ctx, out, left, nullptr, s->r);
}
int kvconvstr(kvexecctx *, const kvslot *s, char *out, int left) {
  auto *text = static_cast<const char *>(s->p);
  return std::snprintf(out, static_cast<size_t>(left), "%s", text ? text : "");
}
int kvconvptr(kvexecctx *, const kvslot *s, char *out, int left) {
  return std::snprintf(out, static_cast<size_t>(left), "%#" PRIxPTR, reinterpret_cast<uintptr_t>(s->p));
}
// "tp": a type word, then (one slot higher) an object printed by its type's tostring.
int kvconvobj(kvexecctx *ctx, const kvslot *s, char *out, int left) {
  auto tw = static_cast<uint32_t>(s->i);
  kvutype *ut = kvtwbase(tw) >= KV_TYP_FIRSTUSER ? kvtypeentry(ctx, kvtwbase(tw)) : nullptr;
  if (ut && kvtypehastostring(ut)) {
    int n = ut->tostring(ctx, kvutypectx(ut), s[1].p, out, left, kvtypendx(tw, 0));
    if (n >= 0) return n;
  }
  return kvconvptr(ctx, s + 1, out, left);
}

kvconvfn kvconversion(const char *d, int *width) {
  *width = 1;
  switch (*d) {
    case 'b':
      return kvconvbool;
    case 'd':
      return kvconvint;
    case 'r':
      return kvconvreal;
    case 's':
      return kvconvstr;
    case 'p':
      return kvconvptr;
    case 't':
      if (d[1] != 'p') return nullptr;
      *width = 2;
      return kvconvobj;
    default:
      return nullptr;
  }
}

// Runs a conversion into the buffer, growing it until the text fits: false when too long.
bool kvconvert(kvexecctx *ctx, kvbldbuf &b, kvconvfn fn, const kvslot *slot) {
  for (;;) {
    int n = fn(ctx, slot, b.data + b.pos, b.left());
    if (n >= 0 && n < b.left() - 1) {
      b.pos += static_cast<uint64_t>(n);
      return true;
    }
    if (!b.grow(n >= 0 ? static_cast<uint64_t>(n) + 1 : b.size)) return false;
  }
}

// The index variables of an existence step: a pointer per loop dimension.
int *kvindexvar(const kvslot *slot) { return static_cast<int *>(slot->p); }

}  // namespace

int kvif_bldstr(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  auto *d = static_cast<const char *>(sp->p);
  size_t n = d ? std::strlen(d) : 0;
  if (n < 2) return kvgeneral(ctx, "bldstr", "Corrupted conversion");
  kvslot *deepest = sp - (n - 1);
  kvmodel *m = ctx->model;
  kvbldbuf b(&m->mem3);
  for (size_t k = 1; k < n;) {
    int width;
    kvconvfn fn = kvconversion(d + k, &width);
    if (!fn) return kvgeneral(ctx, "bldstr", "Unknown conversion");
    if (!kvconvert(ctx, b, fn, deepest + (k - 1))) return kvgeneral(ctx, "bldstr", "String too long");
    k += static_cast<size_t>(width);
  }
  b.data[b.pos] = '\0';
  const char *result;
  if (d[0] == '-') {
    char *copy = b.pos ? static_cast<char *>(kvallocmem(&m->mem, b.pos + 1, 0)) : nullptr;
    if (copy) std::memcpy(copy, b.data, b.pos + 1);
    result = copy;
  } else {
    result = kvregstringl(m->lexicon, b.data, b.pos);
  }
  ctx->sp = deepest;
  deepest->p = const_cast<char *>(result);
  return 0;
}

int kvif_real2str(kvexecctx *ctx) {
  char buf[512];
  int n = kvfmtreal(ctx, buf, sizeof buf, nullptr, ctx->sp->r);
  if (n < 0 || n > 511) return kvgeneral(ctx, "scdbl2str", "String too long in conversion");
  ctx->sp->p = const_cast<char *>(kvregstringl(ctx->model->lexicon, buf, static_cast<size_t>(n)));
  return 0;
}

int kvif_bool2str(kvexecctx *ctx) {
  const char *text = static_cast<int32_t>(ctx->sp->i) ? "true" : "false";
  ctx->sp->p = const_cast<char *>(kvregstring(ctx->model->lexicon, text));
  return 0;
}

int kvif_charcode(kvexecctx *ctx) {
  auto *s = static_cast<const char *>(ctx->sp->p);
  int code = 0;
  if (s) {
    auto c = static_cast<unsigned char>(*s);
    if (c < 128) {
      code = c;
    } else {
      const char *cursor = s;
      code = QNLSutf8tocode(&cursor, s + strnlen(s, 4));
    }
  }
  ctx->sp->i = code;
  return 0;
}

namespace {

int kvpushnow(kvexecctx *ctx, bool date) {
  if (!kvcanpush(ctx)) return KV_ST_NOSTACK;
  int jdn, ms;
  KVDAtime(&jdn, &ms, (ctx->flags & KVCTX_UTC) ? 0 : 1);
  (++ctx->sp)->i = date ? jdn : ms;
  return 0;
}

kvarray *kvarroperand(kvexecctx *ctx, const kvslot *slot) {
  auto *a = static_cast<kvarray *>(slot->p);
  if (!a) kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "array");
  return a;
}

// Outcome of an existence step: `found` with the searched tuple t1, the current tuple t0
// and the dimension `lastloop` the loop increments. Writes the loop variables back
// (those in `isloop`) and returns the step's result.
int kvstepresult(bool found, std::vector<int> &t1, const std::vector<int> &t0, int lastloop, const kvslot *dims,
                 const std::vector<bool> &isloop) {
  if (found && t1 == t0) return 1;
  if (found) t1[static_cast<size_t>(lastloop)]--;
  for (size_t d = 0; d < t1.size(); d++)
    if (isloop[d]) *kvindexvar(dims - d) = found ? t1[d] : kvloopend;
  return 0;
}

}  // namespace

int kvif_currentdate(kvexecctx *ctx) { return kvpushnow(ctx, true); }
int kvif_currenttime(kvexecctx *ctx) { return kvpushnow(ctx, false); }

int kvif_existsarrcell(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  kvarray *a = kvarroperand(ctx, sp);
  if (!a) return KV_ST_REPORTED;
  std::vector<int> t(static_cast<size_t>(a->nbdim));
  for (int d = 0; d < a->nbdim; d++) t[static_cast<size_t>(d)] = static_cast<int32_t>(sp[-1 - d].i);
  ctx->sp = sp - a->nbdim;
  ctx->sp->i = kvexistsarrcell(a, t.data()) ? 1 : 0;
  return 0;
}

int kvif_existsstep(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  kvarray *a = kvarroperand(ctx, sp);
  if (!a) return KV_ST_REPORTED;
  auto n = static_cast<size_t>(a->nbdim);
  std::vector<int> t(n);
  for (size_t d = 0; d < n; d++) t[d] = *kvindexvar(sp - 1 - d);
  std::vector<int> t0 = t;
  t[n - 1]--;
  bool found = KVDAgetnextarrtruentry(a, t.data()) == 0;
  int r = kvstepresult(found, t, t0, static_cast<int>(n) - 1, sp - 1, std::vector<bool>(n, true));
  ctx->sp = sp - n;
  ctx->sp->i = r;
  return 0;
}

int kvif_existsstepmask(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  auto mask = static_cast<int32_t>(sp->i);
  if (mask == 0) return kvgeneral(ctx, "exists2m", "no mask!?");
  kvarray *a = kvarroperand(ctx, sp - 1);
  if (!a) return KV_ST_REPORTED;
  auto n = static_cast<size_t>(a->nbdim);
  const kvslot *dims = sp - 2;
  std::vector<int> t(n), chain(n + 1);
  std::vector<bool> isloop(n);
  int lastloop = -1;
  for (size_t d = 0; d < n; d++) {
    isloop[d] = (mask >> d & 1) != 0;
    t[d] = isloop[d] ? *kvindexvar(dims - d) : static_cast<int32_t>(dims[-static_cast<ptrdiff_t>(d)].i);
    chain[d] = lastloop;
    if (isloop[d]) lastloop = static_cast<int>(d);
  }
  chain[n] = lastloop;
  std::vector<int> t0 = t;
  if (lastloop >= 0) t[static_cast<size_t>(lastloop)]--;
  bool found = lastloop >= 0 && kvnextarrndx(a, t.data(), mask, chain.data()) == 0;
  int r = kvstepresult(found, t, t0, lastloop, dims, isloop);
  ctx->sp = sp - n - 1;
  ctx->sp->i = r;
  return 0;
}

int kvif_isset(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  void *value = sp->p;
  auto tw = static_cast<uint32_t>(sp[-1].i);
  int r = 0;
  if (value) {
    r = 1;
    if (kvisuniontype(ctx, static_cast<int>(kvtwbase(tw))) && kvtwkind(tw) == 0)
      r = kvunheld(static_cast<kvunion *>(value)) ? 1 : 0;
  }
  ctx->sp = sp - 1;
  ctx->sp->i = r;
  return 0;
}

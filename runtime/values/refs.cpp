// Reference cursors and procedure references: interning, the type services of both
// kinds, calls through procedure references, their text form, and internal functions
// 206, 207 and 228.
// Not for running routines: the interpreter's runners do (kvsetprocrunners).
#include "runtime/values/refs.h"

#include <cassert>
#include <cstdio>
#include <cstring>

namespace {

// Structure of a dictionary entry's kind word that marks a routine written in the
// model, the only symbols that carry a static procedure reference.
constexpr uint32_t kSymStructMask = 0xf000;
constexpr uint32_t kSymRoutine = 0x5000;

// The mask strips the mode bits that callers pack into ndx beside the table index. The range check
// is an assert, so ndx must already name an entry of the current model's type table.
kvutype *kvmodelentry(kvexecctx *ctx, int ndx) {
  assert(ctx && ctx->model && (ndx & KVSVC_NDXMASK) < ctx->model->nbtypes);
  return &ctx->model->types[ndx & KVSVC_NDXMASK];
}

// ---- Intern tables ----

kvrefcsr **kvrefbucket(const kvreftab *tab, int32_t hash) {
  // The bucket count is a power of two (16, then doubled), so the mask acts as a modulo. The cast
  // to unsigned keeps negative hashes in range: with 16 buckets, hash -1 lands in bucket 15.
  return &tab->buckets[static_cast<uint32_t>(hash) & (tab->nbuckets - 1)];
}

// Doubles the bucket array, or makes the first 16 buckets, and relinks the existing entries by
// their stored hash. Entries do not move in memory, so cursor pointers held elsewhere stay valid,
// and no value is hashed again.
void kvrefgrow(kvexecctx *ctx, kvreftab *tab) {
  uint32_t oldcount = tab->nbuckets;
  kvrefcsr **old = tab->buckets;
  tab->nbuckets = oldcount ? oldcount * 2 : 16;
  tab->buckets = static_cast<kvrefcsr **>(kvallocmem(kvtabmem(ctx), tab->nbuckets * sizeof(kvrefcsr *), KVALLOC_ZERO));
  for (uint32_t b = 0; b < oldcount; b++) {
    for (kvrefcsr *e = old[b], *next; e; e = next) {
      // The successor is read first because relinking overwrites e->next.
      next = e->next;
      kvrefcsr **head = kvrefbucket(tab, e->hash);
      e->next = *head;
      *head = e;
    }
  }
  if (old) kvrecyclemem(kvtabmem(ctx), old, oldcount * sizeof(kvrefcsr *));
}

// The stored hash filters the chain before the costlier value comparison, and the same pointer
// counts as equal without comparing. The hit is returned with its count unchanged; the caller adds
// the reference.
kvrefcsr *kvreffind(kvexecctx *ctx, const kvreftab *tab, uint32_t base, int32_t hash, void *value) {
  if (tab->count == 0) return nullptr;
  for (kvrefcsr *e = *kvrefbucket(tab, hash); e; e = e->next)
    if (e->hash == hash && (e->value == value || kvvalcompare(ctx, base, e->value, value, 0) == 1)) return e;
  return nullptr;
}

// The table keeps its own constant copy of the value, so the caller still owns what it passed in.
// The copy is made before anything is linked, and a failed copy leaves the table as it was. The
// new entry starts with one reference, which belongs to the caller.
kvrefcsr *kvrefadd(kvexecctx *ctx, kvreftab *tab, uint32_t base, int32_t hash, void *value) {
  void *copy = kvvalcreate(ctx, base, value, KVSVC_CONST);
  if (!copy) return nullptr;
  if (tab->nbuckets == 0) kvrefgrow(ctx, tab);
  auto *e = static_cast<kvrefcsr *>(kvallocmem(kvtabmem(ctx), sizeof(kvrefcsr), 0));
  kvrefcsr **head = kvrefbucket(tab, hash);
  *e = {1, hash, copy, *head};
  *head = e;
  // The test uses the count before the increment: with 16 buckets, the seventeenth entry triggers
  // growth to 32. Growing after linking is harmless since e itself stays in place.
  if (tab->count++ >= tab->nbuckets) kvrefgrow(ctx, tab);
  return e;
}

}  // namespace

// ---- Reference cursors ----

kvrefcsr *kvinternref(kvexecctx *ctx, int reftype, void *value) {
  // Returns the one entry that stands for this value in the type's table, adding a reference to it
  // or creating it with one. Each successful call therefore needs a matching kvdelrefcsr. Null
  // comes back when the value cannot be created, hashed or copied.
  kvutype *r = kvtypeentry(ctx, static_cast<uint32_t>(reftype));
  assert(r && kvtwkind(r->type) == KV_TYP_REFCURSOR);
  kvreftab *tab = kvrefcsrtab(r);
  uint32_t base = kvrefcsrbase(r);
  // A null value stands for the base type's default value. It is built as a temporary here and
  // deleted below, since the table stores a copy of its own.
  void *made = value ? nullptr : kvvalcreate(ctx, base, nullptr, 0);
  if (!value) value = made;
  kvrefcsr *e = nullptr;
  int32_t hash = 0;
  // With KVSVC_HASH the copy service writes a hash into the target instead of copying; a nonzero
  // result means no hash was obtained, and then nothing is interned.
  if (value && kvvalcopy(ctx, base, &hash, value, KVSVC_HASH) == 0) {
    e = kvreffind(ctx, tab, base, hash, value);
    if (e)
      e->nref++;
    else
      e = kvrefadd(ctx, tab, base, hash, value);
  }
  if (made) kvvaldelete(ctx, base, made);
  return e;
}

// Shares an existing cursor by raising its count. There is no empty cursor to create, so a null
// value is an error; new entries come from kvinternref.
void *kvcreaterefcsr(kvexecctx *ctx, void *, void *value, int) {
  if (!value) {
    kverror(ctx, KVMSG_2_GENERAL_ERROR, "newrefcsr", "invalid use");
    return nullptr;
  }
  static_cast<kvrefcsr *>(value)->nref++;
  return value;
}

// Drops one reference; the last one unlinks the entry from its bucket, deletes the interned value
// and recycles the entry. Null is ignored.
void kvdelrefcsr(kvexecctx *ctx, void *, void *value, int ndx) {
  auto *e = static_cast<kvrefcsr *>(value);
  if (!e || --e->nref > 0) return;
  kvutype *r = kvmodelentry(ctx, ndx);
  kvreftab *tab = kvrefcsrtab(r);
  // A table without buckets must be caught before kvrefbucket, whose mask would wrap around for a
  // count of zero.
  kvrefcsr **link = tab->nbuckets ? kvrefbucket(tab, e->hash) : nullptr;
  while (link && *link && *link != e) link = &(*link)->next;
  // An entry missing from its chain does not belong to this type's table, so it is reported and
  // its memory is left alone.
  if (!link || !*link) {
    kverror(ctx, KVMSG_2_GENERAL_ERROR, "delrefcsr", "invalid use");
    return;
  }
  *link = e->next;
  // The value goes first because it is reached through the entry, which is recycled next.
  kvvaldelete(ctx, kvrefcsrbase(r), e->value);
  kvrecyclemem(kvtabmem(ctx), e, sizeof *e);
  tab->count--;
}

int kvcomparerefcsr(kvexecctx *ctx, void *, void *a, void *b, int ndx) {
  int mode = ndx & KVSVC_MODEMASK;
  // Identical pointers, including two nulls, settle the answer without looking at the value: 1 for
  // the listed modes and 0 for the others.
  if (a == b) return mode == 0 || mode == KVSVC_HASH || mode == 0x4000;
  // Equal values of one type share one entry, so different pointers already mean different values,
  // and this mode answers 1 for that. It also covers a null on one side, which the other modes
  // treat as a failure.
  if (mode == KVSVC_SHARE) return 1;
  if (!a || !b) return KVCMP_FAILED;
  uint32_t base = kvrefcsrbase(kvmodelentry(ctx, ndx));
  return kvvalcompare(ctx, base, static_cast<kvrefcsr *>(a)->value, static_cast<kvrefcsr *>(b)->value, mode);
}

int64_t kvsizerefcsr(kvexecctx *ctx, void *, void *value, int ndx) {
  if (!value) return 0;
  // Counts the entry plus the value it holds; a base size of zero or less adds nothing.
  int64_t base = kvvalsize(ctx, kvrefcsrbase(kvmodelentry(ctx, ndx)), static_cast<kvrefcsr *>(value)->value);
  return static_cast<int64_t>(sizeof(kvrefcsr)) + (base > 0 ? base : 0);
}

int kvrefcsrtostr(kvexecctx *ctx, void *, void *value, char *buf, int len, int ndx) {
  uint32_t base = kvrefcsrbase(kvmodelentry(ctx, ndx));
  kvutype *b = kvtypeentry(ctx, base);
  // Text exists only for a non-null cursor whose base is a module type with a tostring service;
  // otherwise the result is -2. The call is then passed to that service with the base type's own
  // index and context.
  if (!value || !b || !kvismodtype(b) || !b->tostring) return -2;
  return b->tostring(ctx, kvutypectx(b), static_cast<kvrefcsr *>(value)->value, buf, len,
                     kvtypendx(base, ndx & KVSVC_SHARE));
}

void kvrefcsrutypesvc(kvutype *ut, uint32_t basetype, kvreftab *tab) {
  ut->create = kvcreaterefcsr;
  ut->del = kvdelrefcsr;
  // Cursors are shared through the create service, which raises the count, so assigning one over
  // another has no copy service.
  ut->copy = kvcopynotsupported;
  ut->compare = kvcomparerefcsr;
  ut->size = kvsizerefcsr;
  ut->tostring = kvrefcsrtostr;
  ut->fromstring = kvmodnofromstring;  // cursors are never read from text
  ut->data[0] = tab;
  ut->data[1] = reinterpret_cast<void *>(static_cast<uintptr_t>(basetype));
}

// ---- Procedure references ----

namespace {

// Empty until kvsetprocrunners fills it, which must happen before any of the three runners below
// is called. The addresses of those runners also tell the kinds of reference apart, so each must
// stay a distinct function.
kvprocrunners kvrunners{};

// Targets of references to routines the runtime does not own.
int kvrunmodelproc(kvexecctx *ctx, void *datum, kvslot *, kvprocref *) {
  assert(kvrunners.execproc);
  return kvrunners.execproc(ctx, datum);
}
int kvrunmathfunc(kvexecctx *ctx, void *datum, kvslot *, kvprocref *) {
  assert(kvrunners.mathfunc);
  return kvrunners.mathfunc(ctx, static_cast<int>(reinterpret_cast<intptr_t>(datum)));
}
int kvrunifunc(kvexecctx *ctx, void *datum, kvslot *, kvprocref *) {
  assert(kvrunners.callifunc);
  return kvrunners.callifunc(ctx, static_cast<int>(reinterpret_cast<intptr_t>(datum)));
}

// Nil is encoded as the model runner with a null datum. A null datum with another target is valid,
// as for function number 0 or a module routine without a context.
bool kvisnilref(const kvprocref *r) { return r->target == kvrunmodelproc && !r->datum; }
bool kvismodroutine(const kvprocref *r) {
  return r->target != kvrunmodelproc && r->target != kvrunmathfunc && r->target != kvrunifunc;
}

// A module routine keeps its own signature: (context, module context).
int kvcalltarget(kvexecctx *ctx, kvprocref *ref, kvslot *args) {
  // The runners take the datum, the arguments and the reference itself, while a module routine
  // must be called through its real type, so the pointer is cast back before the call.
  if (!kvismodroutine(ref)) return ref->target(ctx, ref->datum, args, ref);
  auto fn = reinterpret_cast<kvmodroutinefn>(reinterpret_cast<void (*)()>(ref->target));
  return fn(ctx, ref->datum);
}

uint64_t kvprocrefsize(uint32_t kind) {
  // References without KVPROC_CONST are allocated without their last field, symbol. Nothing may
  // read symbol before checking that flag, and allocation and recycling must both use this size.
  return (kind & KVPROC_CONST) ? sizeof(kvprocref) : offsetof(kvprocref, symbol);
}

// The zeroed memory leaves datum null, so with the model runner as target the new reference is nil
// until it is assigned. It starts with one reference, and sig is kept as a pointer, not copied.
kvprocref *kvallocprocref(kvexecctx *ctx, uint32_t kind, const char *sig) {
  auto *r = static_cast<kvprocref *>(kvallocmem(kvgenmem(ctx), kvprocrefsize(kind), KVALLOC_ZERO));
  r->nref = 1;
  r->kind = kind;
  r->sig = sig;
  r->target = kvrunmodelproc;
  return r;
}

const char *kvprocsig(const kvutype *ut) { return static_cast<const char *>(ut->data10); }
uint32_t kvprockind(const kvutype *ut) {
  auto nparams = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ut->data11));
  // Packs the signature bits of the type with the parameter count, the same layout that
  // kvinitprocref gives to static references.
  return (ut->type & KVPROC_SIGMASK) | (nparams & KVPROC_NPARMASK) << KVPROC_NPARSHIFT;
}

// Target and datum of routine code e; false when the code names no routine.
bool kvroutinecode(kvexecctx *ctx, int32_t e, kvproctarget *target, void **datum) {
  kvmodel *m = ctx->model;
  // Codes are those of the code block making the reference: a package loaded beside the
  // model has its own code and its own bound routine table.
  const kvcodeblock *block = ctx->frame ? ctx->frame->block : nullptr;
  // The sign and range of the code choose the kind. Codes from 0 are offsets in 4-byte words, so
  // 10 means byte 40; -1 to -36 give math functions 0 to 35; -257 to -497 give internal functions
  // 0 to 240; -1282 and below give table entries from 1. Codes in the gaps are refused.
  if (e >= 0) {
    const char *code = block ? reinterpret_cast<const char *>(block->code) : m->codebase;
    const uint64_t words = block ? block->codewords : m->codesize / 4;
    if (static_cast<uint64_t>(e) >= words) return false;
    *target = kvrunmodelproc;
    *datum = const_cast<char *>(code) + static_cast<size_t>(e) * 4;
  } else if (e >= -36) {
    *target = kvrunmathfunc;
    *datum = reinterpret_cast<void *>(static_cast<intptr_t>(-e - 1));
  } else if (e >= -497 && e <= -257) {
    *target = kvrunifunc;
    *datum = reinterpret_cast<void *>(static_cast<intptr_t>(-e - 257));
  } else if (e <= -1281) {
    // An entry of the bound routine table (entries 1 to nbroutines; 0 is the default
    // routine): a module's routine or, through the forward table, a package's.
    const kvmodroutine *table = block ? block->routines : m->routines;
    // The index is computed in 64 bits because negating the smallest 32-bit code would overflow.
    // Code -1281 gives index 0, the default routine, which is refused.
    const int64_t count = block ? block->nbroutines : m->nbroutines, index = -static_cast<int64_t>(e) - 1281;
    if (!table || index < 1 || index > count) return false;
    // The module context is read from its cell now and stored in the reference, so a later change
    // of the cell does not reach references already made.
    const kvmodroutine &r = table[index];
    *target = reinterpret_cast<kvproctarget>(r.fn);
    *datum = r.ctxcell ? *r.ctxcell : nullptr;
  } else {
    return false;
  }
  return true;
}

const char *kvtypename(kvexecctx *ctx, uint32_t type) {
  static const char *const base[] = {nullptr, "integer", "real", "string", "boolean", "mpvar", "linctr"};
  // Codes 1 to 6 index the table directly, with slot 0 as filler; other codes are looked up among
  // the types. Null means no name is known.
  if (type >= 1 && type <= 6) return base[type];
  kvutype *ut = kvtypeentry(ctx, type);
  if (!ut || !ut->name) return nullptr;
  if (kvismodtype(ut))  // the module's type record starts with its name
    return *static_cast<const char *const *>(ut->name);
  return static_cast<const char *>(ut->name);
}

}  // namespace

void kvsetprocrunners(const kvprocrunners *runners) { kvrunners = *runners; }

// A count of zero marks a static reference: create hands it out uncounted, delete ignores it and
// copy refuses to write to it. Counted references start at 1 and are freed on reaching 0, so the
// two cannot be confused.
void kvinitprocref(kvprocref *r, kvhte *symbol, const void *code, int nparams, const char *sig) {
  uint32_t kind = (symbol->type & KVPROC_SIGMASK) | KVPROC_CONST |
                  (static_cast<uint32_t>(nparams) & KVPROC_NPARMASK) << KVPROC_NPARSHIFT;
  *r = {0, kind, sig, kvrunmodelproc, const_cast<void *>(code), symbol};
}

kvprocref *kvnewprocref(kvmodel *model, kvhte *symbol, const void *code, int nparams, const char *sig) {
  auto *r = static_cast<kvprocref *>(kvallocmem(&model->mem, sizeof(kvprocref), KVALLOC_ZERO));
  kvinitprocref(r, symbol, code, nparams, sig);
  // The symbol must point to its reference, because KVDAgetnextproc reaches the next overload
  // through this pointer.
  symbol->value.ptr = r;
  return r;
}

kvprocref *kvfindprocref(kvprocref *first, kvprocref **cache, const char *sig) {
  assert(cache && sig);
  // A filled cache wins even when first is null. A failed search is not cached, so it walks the
  // overloads again at the next call.
  if (*cache || !first) return *cache;
  for (kvprocref *r = first; r; r = KVDAgetnextproc(r))
    if (kvprocnparams(r) == 2 && r->sig && std::strcmp(r->sig, sig) == 0) return *cache = r;
  return nullptr;
}

bool kvprocrefnil(const kvprocref *ref) { return kvisnilref(ref); }

const void *kvprocrefproc(const kvprocref *ref) { return ref && ref->nref == 0 ? kvprocrefheader(ref) : nullptr; }

const void *kvprocrefheader(const kvprocref *ref) {
  return ref && ref->target == kvrunmodelproc ? ref->datum : nullptr;
}

int callproc(kvexecctx *ctx, kvprocref *ref, kvslot *args) {
  // Both a null pointer and a nil reference are refused before the stack is touched.
  if (!ref || kvisnilref(ref)) {
    kverror(ctx, KVMSG_1006_NULL_REFERENCE, "callproc");
    return KV_ST_NULLREF;
  }
  // Without an argument array the routine runs on the current stack as it stands.
  if (!args) return kvcalltarget(ctx, ref, nullptr);
  kvslot *sp = ctx->sp, *base = ctx->stackbase, *end = ctx->stackend;
  ctx->stackbase = args;
  // The caller's array becomes the whole stack for the call, so it must hold one slot per
  // parameter plus the extra cell when the kind asks for one. With two parameters and an extra
  // cell, the end is args + 3 and sp starts at args + 2; with no slots at all, sp starts just
  // below args.
  ctx->stackend = args + kvprocnparams(ref) + ((ref->kind & KVPROC_EXTRACELL) ? 1 : 0);
  ctx->sp = ctx->stackend - 1;
  int status = kvcalltarget(ctx, ref, args);
  // The previous stack is put back whatever the status, so the caller finds its own slots
  // unchanged in position.
  ctx->sp = sp;
  ctx->stackbase = base;
  ctx->stackend = end;
  return status;
}

int kvprocreftostr(kvexecctx *ctx, void *, void *value, char *buf, int len) {
  auto *r = static_cast<const kvprocref *>(value);
  // A negative length becomes 0, so snprintf writes nothing but still returns the length the full
  // text needs. A result not below len therefore means the text was cut.
  size_t size = len > 0 ? static_cast<size_t>(len) : 0;
  if (!r) return std::snprintf(buf, size, "nil");
  char name[300];
  // The constant flag is tested first because shorter references have no symbol field. The nil
  // test comes before the general fallback, which would otherwise print a null address.
  if ((r->kind & KVPROC_CONST) && r->symbol && r->symbol->name)
    std::snprintf(name, sizeof name, "%.256s", r->symbol->name);
  else if (kvisnilref(r))
    std::snprintf(name, sizeof name, "nil");
  else if (r->target == kvrunifunc)
    std::snprintf(name, sizeof name, "sys#%d", static_cast<int>(reinterpret_cast<intptr_t>(r->datum)));
  else if (r->target == kvrunmathfunc)
    std::snprintf(name, sizeof name, "fct#%d", static_cast<int>(reinterpret_cast<intptr_t>(r->datum)));
  else if (kvismodroutine(r))
    std::snprintf(name, sizeof name, "dso#%p", reinterpret_cast<void *>(r->target));
  else
    std::snprintf(name, sizeof name, "usr#%p", r->datum);
  const char *open = r->sig ? "(" : "", *sig = r->sig ? r->sig : "", *close = r->sig ? ")" : "";
  // A zero result type makes it a procedure. Otherwise the type follows a colon: name f, signature
  // i and result 1 give "function f(i):integer", while an unnamed type 0x2a ends in ":02a".
  uint32_t result = r->kind & KV_TYP_BASEMASK;
  if (result == 0) return std::snprintf(buf, size, "procedure %s%s%s%s", name, open, sig, close);
  if (const char *type = kvtypename(ctx, result))
    return std::snprintf(buf, size, "function %s%s%s%s:%s", name, open, sig, close, type);
  return std::snprintf(buf, size, "function %s%s%s%s:%03x", name, open, sig, close, result);
}

// An existing reference is shared, with its count raised unless it is static. A null value gives a
// new nil reference with the signature of the type entry.
void *kvcreateprocref(kvexecctx *ctx, void *, void *value, int ndx) {
  auto *r = static_cast<kvprocref *>(value);
  if (r) {
    if (r->nref > 0) r->nref++;
    return r;
  }
  kvutype *ut = kvmodelentry(ctx, ndx);
  return kvallocprocref(ctx, kvprockind(ut), kvprocsig(ut));
}

void kvdelprocref(kvexecctx *ctx, void *, void *value, int) {
  auto *r = static_cast<kvprocref *>(value);
  // Static references have count 0 and must not be decremented or recycled here.
  if (!r || r->nref == 0 || --r->nref > 0) return;
  kvrecyclemem(kvgenmem(ctx), r, kvprocrefsize(r->kind));
}

// Assigns what the reference calls, not the reference: the target keeps its own count, kind and
// signature. The target must not be null; a null source makes it nil. The result is 1 after a
// message for a static target, and -1 without one when signatures differ.
int kvcopyprocref(kvexecctx *ctx, void *, void *target, void *source, int) {
  auto *t = static_cast<kvprocref *>(target);
  auto *s = static_cast<const kvprocref *>(source);
  if (t->nref == 0) {
    kverror(ctx, KVMSG_1021_TRYING_MODIFY_CONSTANT);
    return 1;
  }
  if (!s) {
    t->target = kvrunmodelproc;
    t->datum = nullptr;
    return 0;
  }
  // Signature pointers are compared first, then their text, since equal signatures may be stored
  // at different addresses. Two missing signatures also match.
  bool samesig = (t->sig == s->sig) || (t->sig && s->sig && std::strcmp(t->sig, s->sig) == 0);
  if ((t->kind & KVPROC_SIGMASK) != (s->kind & KVPROC_SIGMASK) || !samesig) return -1;
  t->target = s->target;
  t->datum = s->datum;
  return 0;
}

int kvcompareprocref(kvexecctx *ctx, void *, void *a, void *b, int ndx) {
  auto *x = static_cast<const kvprocref *>(a);
  auto *y = static_cast<const kvprocref *>(b);
  if (!x || !y) {
    kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "procref");
    return KVCMP_FAILED;
  }
  // Two references are equal when they call the same routine with the same datum, even if they are
  // separate objects. Comparing targets alone would equate all model routines.
  bool equal = x->target == y->target && x->datum == y->datum;
  switch (ndx & KVSVC_MODEMASK) {
    case 0:
      return equal;
    case KVSVC_SHARE:
      return !equal;
    default:
      return KVCMP_FAILED;
  }
}

int64_t kvsizeprocref(kvexecctx *, void *, void *value, int) {
  auto *r = static_cast<const kvprocref *>(value);
  return r ? static_cast<int64_t>(kvprocrefsize(r->kind)) : 0;
}

void kvprocrefutypesvc(kvutype *ut, int nparams, const char *sig) {
  ut->create = kvcreateprocref;
  ut->del = kvdelprocref;
  ut->copy = kvcopyprocref;
  ut->compare = kvcompareprocref;
  ut->size = kvsizeprocref;
  // The signature is stored by pointer and handed on to each reference created from this type, so
  // it must outlive them all.
  ut->data10 = const_cast<char *>(sig);
  ut->data11 = reinterpret_cast<void *>(static_cast<intptr_t>(nparams));
}

// ---- Internal functions ----

int kvif_internref(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  int reftype = static_cast<int>(sp[0].i);
  // The top slot holds the type code and the one below it the value. One slot is popped and the
  // cursor replaces the value; on failure that slot holds null.
  kvrefcsr *e = kvinternref(ctx, reftype, sp[-1].p);
  ctx->sp = sp - 1;
  ctx->sp->p = e;
  return e ? KV_ST_OK : KV_ST_REPORTED;
}

int kvif_csrtoref(kvexecctx *ctx) {
  auto *e = static_cast<kvrefcsr *>(ctx->sp->p);
  // The value still belongs to the interned entry and no reference is added, so the pointer is
  // good only while the cursor is held.
  ctx->sp->p = e ? e->value : nullptr;
  return KV_ST_OK;
}

int kvif_newprocref(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  auto tw = static_cast<uint32_t>(sp[0].i);
  auto code = static_cast<int32_t>(sp[-1].i);
  // The operand may be a full type word or a bare type code; a zero code part means it is used as
  // is.
  kvutype *ut = kvtypeentry(ctx, kvtwcode(tw) ? static_cast<uint32_t>(kvtwcode(tw)) : tw);
  if (!ut || kvtwkind(ut->type) != KV_TYP_PROCREF) {
    kverror(ctx, KVMSG_1005_WRONG_TYPE, "procref");
    return KV_ST_REPORTED;
  }
  kvproctarget target;
  void *datum;
  if (!kvroutinecode(ctx, code, &target, &datum)) {
    kverror(ctx, KVMSG_54_UNKNOWN_FUNCTION_CODE, code);
    return KV_ST_REPORTED;
  }
  // The reference is allocated after both checks have passed, so a refused call leaves the stack
  // unchanged and nothing to free. The new reference starts with one count, held by the result
  // slot.
  kvprocref *r = kvallocprocref(ctx, kvprockind(ut), kvprocsig(ut));
  r->target = target;
  r->datum = datum;
  ctx->sp = sp - 1;
  ctx->sp->p = r;
  return KV_ST_OK;
}

// ---- Host accessors ----

extern "C" {

KAVRI_EXPORT void *KVDAcsrtoref(kvmodel *, kvrefcsr *entry) { return entry ? entry->value : nullptr; }

KAVRI_EXPORT int KVDAgetprocinfo(kvprocref *ref, const char **sig, int *nparams, int *type) {
  // Each output pointer may be null to skip that item, but ref itself must not be null.
  if (sig) *sig = ref->sig;
  if (nparams) *nparams = kvprocnparams(ref);
  if (type) *type = static_cast<int>(ref->kind & (KV_TYP_BASEMASK | KVPROC_CONST | 0x60000u));
  return 0;
}

KAVRI_EXPORT kvprocref *KVDAgetnextproc(kvprocref *ref) {
  // The flag is checked before symbol is read, since counted references may lack that field.
  // Counted references thus end the walk at once, even if they call an overloaded routine.
  if (!ref || ref->nref != 0 || !(ref->kind & KVPROC_CONST) || !ref->symbol) return nullptr;
  const kvhte *next = ref->symbol->next_same;
  // The walk stops at the first symbol that is not a model routine, because value.ptr of other
  // symbols need not be a procedure reference.
  if (!next || (next->type & kSymStructMask) != kSymRoutine) return nullptr;
  return static_cast<kvprocref *>(next->value.ptr);
}

}  // extern "C"

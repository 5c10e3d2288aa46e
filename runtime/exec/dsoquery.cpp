// Host queries of modules: module properties, constants, routines, types, parameters,
// dependencies and annotations of a module, the modules of a model and a module
// parameter's value. Not for: identifiers or annotations of models.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "kvda.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/niroutines.h"

// Translates what a module registered, its interface table and service slots, into answers for a
// host. Queries go from the kvdsorec to its kvdsoentry, then to a field, a table or a slot. The
// enumerators keep no state of their own: the host starts with 0 or null and passes each returned
// cursor back until it gets 0 or null again. Reading a parameter's value differs, since it runs a
// module routine and so needs an execution context, borrowed from the running model or made for
// the call.
int kvdsotypeprops(const kvdsotype *t) {
  const int f = t->flags;
  int p = 0;
  if (t->create) p |= KVDSO_TP_CREATE;
  if (t->del) p |= KVDSO_TP_DELETE;
  // The no-context bit is reported only together with a tostring routine, so a type without one
  // never shows it.
  if (t->tostring) p |= KVDSO_TP_TOSTRING | (f & KVDSO_TF_NOCTX ? KVDSO_TP_TOSTRNOCTX : 0);
  if (t->fromstring) p |= KVDSO_TP_FROMSTRING;
  // Reference counting counts only when the type can both create and delete its values; the flag
  // alone is not reported.
  if (t->create && t->del && (f & KVDSO_TF_REFCNT)) p |= KVDSO_TP_REFCNT;
  if (t->copy) {
    // The constant-copy flag wins over the append flag. With both set the result has COPY and
    // COPYCST but not COPYAPPEND; with neither, a copy routine gives plain COPY.
    if (f & KVDSO_TF_COPYCST)
      p |= KVDSO_TP_COPY | KVDSO_TP_COPYCST;
    else if (f & KVDSO_TF_COPYAPPEND)
      p |= KVDSO_TP_COPYAPPEND;
    else
      p |= KVDSO_TP_COPY;
  }
  if (t->compare) p |= KVDSO_TP_COMPARE | (f & KVDSO_TF_ORDERED ? KVDSO_TP_ORDERED : 0);
  if (f & KVDSO_TF_PROBEXT) p |= KVDSO_TP_PROBEXT;
  if (f & KVDSO_TF_0x20) p |= KVDSO_TP_0x20;
  if (f & KVDSO_TF_0x40) p |= KVDSO_TP_0x40;
  if (f & KVDSO_TF_0x100) p |= KVDSO_TP_0x100;
  if (f & KVDSO_TF_ARRINDEX) p |= KVDSO_TP_ARRINDEX;
  if (f & KVDSO_TF_NAMED) p |= KVDSO_TP_NAMED;
  return p;
}

namespace {

// The caller of a property must supply storage of exactly the type T named at the call, because
// out is untyped here. A null out skips the write.
template <class T>
void put(void *out, T value) {
  if (out) *static_cast<T *>(out) = value;
}

// Lowest version a model may require: service 22, else what service 12 raises 0 to.
int lowest_version(kvdsoentry *e) {
  // The slot holds the number itself, cast to a pointer, not the address of one. Zero therefore
  // reads as absent and leads on to the conversion routine, whose result stays 0 if that is absent
  // too.
  if (auto v = reinterpret_cast<intptr_t>(e->services[KVDSO_SVC_LOWVERSION])) return static_cast<int>(v);
  int version = 0;
  if (auto fn = reinterpret_cast<kvdsominversionfn>(e->services[KVDSO_SVC_MINVERSION])) fn(0, 0, &version);
  return version;
}

// Copies name/value pairs into out while they fit in the largest even count not above n.
int copy_pairs(const std::vector<std::pair<const char *, const char *>> &pairs, const char **out, int n) {
  // Rounds down to whole pairs: n = 5 gives room for 2 pairs, and a negative n gives none.
  const int room = n > 0 ? n / 2 : 0;
  for (int k = 0; k < room && k < static_cast<int>(pairs.size()); ++k) {
    out[2 * k] = pairs[static_cast<size_t>(k)].first;
    out[2 * k + 1] = pairs[static_cast<size_t>(k)].second;
  }
  // The count returned is what all pairs need, not what was written, so a caller can compare it
  // with n and retry with a larger array.
  return 2 * static_cast<int>(pairs.size());
}

}  // namespace

extern "C" {

// Returns 0 for a known property and 1 for an unknown one or a null module. As put ignores a null
// out, a host can pass null to test whether a property number is supported.
KAVRI_EXPORT int KVDAgetdsoprop(kvdsorec *m, int prop, void *out) {
  if (!m) return 1;
  kvdsoentry *e = kvdsoentryof(m);
  switch (prop) {
    case 0:
    case 15:
      put<const char *>(out, m->name);
      return 0;
    case 1:
      put<int>(out, e->number);
      return 0;
    case 2:
      put<int>(out, e->version);
      return 0;
    case 3:
      put<const char *>(out, e->info);
      return 0;
    case 6:
      put<int>(out, e->refcount);
      return 0;
    case 8:
      put<const char *>(out, e->dir);
      return 0;
    case 9:
      put<void *>(out, e->services[KVDSO_SVC_INTERFACE]);
      return 0;
    case 10:
      // This slot carries an integer in the pointer's own bits, so it is converted and not
      // dereferenced.
      put<int>(out, static_cast<int>(reinterpret_cast<intptr_t>(e->services[KVDSO_SVC_PRIORITY])));
      return 0;
    case 13:
      put<int>(out, e->table->ntypes);
      return 0;
    case 14:
      put<void *>(out, e->services[KVDSO_SVC_VALUE15]);
      return 0;
    case 16:
      put<int>(out, lowest_version(e));
      return 0;
    default:
      return 1;
  }
}

// The result is the index to pass next, and 0 ends the walk. With three constants, indexes 0, 1
// and 2 return 1, 2 and 3, and index 3 returns 0.
KAVRI_EXPORT uint64_t KVDAgetnextdsoconst(kvdsorec *m, uint64_t index, const char **name, int *type, kvvalue *v) {
  const kvdsointer *t = m ? kvdsoentryof(m)->table : nullptr;
  if (!t) return 0;
  // Index 0 without a name asks for the number of constants. It returns 0 although it succeeded,
  // so the count must be taken from v and not from the result.
  if (index == 0 && !name) {
    if (type) *type = KV_TYP_INT;
    if (v) v->i = t->nconst;
    return 0;
  }
  if (index >= static_cast<uint64_t>(t->nconst)) return 0;
  const kvdsoconst &c = t->consts[index];
  if (name) *name = c.name;
  if (type) *type = c.type;
  if (v) {
    // The value field is read by type: for a real it is the address of a double, for a string the
    // text itself, and otherwise an integer stored in the pointer's bits.
    switch (c.type) {
      case KV_TYP_REAL:
        v->r = c.value ? *static_cast<const double *>(c.value) : 0.0;
        break;
      case KV_TYP_STRING:
        v->s = static_cast<const char *>(c.value);
        break;
      default:
        v->i = static_cast<int32_t>(reinterpret_cast<intptr_t>(c.value));
        break;
    }
  }
  return index + 1;
}

KAVRI_EXPORT uint64_t KVDAgetnextdsoproc(kvdsorec *m, uint64_t index, const char **name, const char **sig, int *nparams,
                                         int *type) {
  const kvdsointer *t = m ? kvdsoentryof(m)->table : nullptr;
  while (t && index < static_cast<uint64_t>(t->nfct)) {
    // The index moves on before the name test, so the value returned later already points past the
    // entry reported. With entries named, unnamed, named, successive calls return 1, 3 and 0.
    const kvdsofct &f = t->fcts[index++];
    if (!f.name || !*f.name) continue;
    if (name) *name = f.name;
    if (sig) *sig = f.signature;
    if (nparams) *nparams = f.nparams;
    // Other bits of the type word are masked off; the host sees just the result type and the
    // passing flag.
    if (type) *type = f.type & (KV_TYP_BASEMASK | KVDSO_FCT_PASSFLAG);
    return index;
  }
  return 0;
}

// Same cursor rule as the constants: the result is the next index, 0 at the end. Properties are
// computed afresh by kvdsotypeprops.
KAVRI_EXPORT uint64_t KVDAgetnextdsotype(kvdsorec *m, uint64_t index, const char **name, int *props) {
  const kvdsointer *t = m ? kvdsoentryof(m)->table : nullptr;
  if (!t || index >= static_cast<uint64_t>(t->ntypes)) return 0;
  if (name) *name = t->types[index].name;
  if (props) *props = kvdsotypeprops(&t->types[index]);
  return index + 1;
}

KAVRI_EXPORT uint64_t KVDAgetnextdsoparam(kvdsorec *m, uint64_t index, const char **name, const char **descr,
                                          int *typeflags) {
  // A null module selects the control parameters, walked with the same cursor convention.
  if (!m) return static_cast<uint64_t>(kvnextctrlpar(static_cast<int>(index), name, descr, typeflags));
  auto next = reinterpret_cast<kvdsonextparamfn>(kvdsoentryof(m)->services[KVDSO_SVC_NEXTPARAM]);
  const char *scratch = nullptr;
  // The module's routine is handed a valid address for the description even when the host wants
  // none. A module without this service has no parameters to list and returns 0.
  return next ? static_cast<uint64_t>(next(static_cast<int>(index), name, descr ? descr : &scratch, typeflags)) : 0;
}

// The cursor is the address of the current entry in the module's null-terminated list, so adding
// one reaches the next. It must be a value this function returned for the same module.
KAVRI_EXPORT void *KVDAgetnextdsodep(kvdsorec *m, void *iter, const char **name) {
  auto **at = iter ? static_cast<const char **>(iter) + 1
                   : static_cast<const char **>(m ? kvdsoentryof(m)->services[KVDSO_SVC_DEPLIST] : nullptr);
  if (!at || !*at) return nullptr;
  if (name) *name = *at;
  return at;
}

KAVRI_EXPORT int KVDAgetdsoannotations(kvdsorec *m, const char *prefix, const char **out, int n) {
  auto *list = static_cast<const char **>(m ? kvdsoentryof(m)->services[KVDSO_SVC_ANNOTATIONS] : nullptr);
  if (!list) {
    if (n > 1) out[0] = out[1] = nullptr;
    return 0;
  }
  const size_t plen = prefix ? std::strlen(prefix) : 0;
  std::vector<std::pair<const char *, const char *>> pairs;
  // The list alternates names and values and ends at a null name. A null prefix has length 0, so
  // each name matches.
  for (; list[0]; list += 2)
    if (std::strncmp(list[0], prefix ? prefix : "", plen) == 0) pairs.emplace_back(list[0], list[1]);
  const int result = copy_pairs(pairs, out, n);
  // Number of pairs that really reached out. Three matches with n = 5 give result 6 and copied 2,
  // and the fifth element stays untouched.
  const int copied = std::min(result, n > 0 ? n / 2 * 2 : 0) / 2;
  // Only the pairs that fitted are sorted, so a short array receives the first matches in list
  // order, then ordered by name, and not the alphabetically first ones. The stable sort keeps
  // equal names in list order.
  std::vector<std::pair<const char *, const char *>> sorted(pairs.begin(), pairs.begin() + copied);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto &a, const auto &b) { return std::strcmp(a.first, b.first) < 0; });
  copy_pairs(sorted, out, 2 * copied);
  return result;
}

// Returns the next index, or 0 with *out null once past the last module. A negative index starts
// at the first one.
KAVRI_EXPORT int KVDAgetnextmoddso(kvmodel *model, int index, kvdsorec **out) {
  if (index < 0) index = 0;
  if (!model || index >= model->nbdsos) {
    if (out) *out = nullptr;
    return 0;
  }
  if (out) *out = model->dsos[index];
  return index + 1;
}

KAVRI_EXPORT int KVDAgetdsoparam(kvmodel *model, kvdsorec *m, const char *name, int *typeflags, kvvalue *out) {
  if (!model || !name) return 1;
  kvexecctx tmp;
  kvexecctx *ctx = model->runctx;
  // Outside a run there is no context to call on, so a temporary one is set up here and must be
  // ended before returning.
  if (!ctx) kvinittmpctx(ctx = &tmp, model);
  int flags = 0, status = 1;
  // Stays 1 until a value was really read; a parameter that is unknown or lacks the read flag
  // leaves it so.
  if (!m) {
    const int number = kvfindvimapar(name, &flags);
    status = number >= 0 && (flags & KVDSO_PAR_READ) && kvgetctrlpar(ctx, number, out) == 0 ? 0 : 1;
  } else {
    kvdsoentry *e = kvdsoentryof(m);
    void **cell = kvmoddsocell(model, m);
    // The lookup gets the module's data for this model when it has a cell there, else null. It
    // fills flags, which decide below whether reading is allowed.
    const int number = e->findparam ? e->findparam(name, &flags, 4, ctx, cell ? *cell : nullptr) : -1;
    if (number >= 0 && (flags & KVDSO_PAR_READ)) {
      // The parameter number is pushed as the argument of routine 0, which leaves its result on
      // top of the stack. The old top is restored on success and failure alike, so an interrupted
      // run finds its stack unchanged.
      kvslot *sp = ctx->sp;
      (++ctx->sp)->i = number;
      if (kvcalldsofct(ctx, m, 0) == 0) {
        if (out) std::memcpy(out, ctx->sp, sizeof *out);
        status = 0;
      }
      ctx->sp = sp;
    }
  }
  if (status == 0 && typeflags) *typeflags = flags;
  if (ctx == &tmp) kvendctx(&tmp);
  return status;
}

}  // extern "C"

// Routines of the native-interface table that exist for modules: object operations
// dispatched by type code, naming objects, walking named entities, parameters by name,
// module-routine lookup by name, the model's memory for modules and memory sizes.
// Not for: the table itself (nitable.cpp) or the module manager.
#include "runtime/exec/niroutines.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvinterp.h"
#include "runtime/foundation/fmtout.h"
#include "runtime/values/arrays.h"
#include "runtime/values/lists.h"
#include "runtime/values/objattr.h"
#include "runtime/values/refs.h"
#include "runtime/values/sets.h"
#include "runtime/values/unions.h"
#include "runtime/values/valmodel.h"

namespace {

// Services that take a type code and an untyped pointer find the code that really handles the
// object. A code joins kind bits with a base number; basic kinds go straight to the runtime's
// array, set, list and reference functions, while base numbers from KV_TYP_FIRSTUSER on are looked
// up in the running model's type table, which leads to the module's own services. The entity walk
// reports objects from the model's attribute map first and then from the symbols of its code
// blocks. Parameter access borrows slots of the machine stack, and memory comes from the model's
// own pool, so these calls need a context with a model.
constexpr int kStruct = KV_TYP_KINDMASK;
constexpr uint32_t kScalarRef = 0x1000;  // structure of a scalar identifier holding a reference

// A code with kind bits is no user code even when its element type is one, so callers strip the
// kind bits first when they want the element's entry.
bool is_usercode(int code) { return (code & kStruct) == 0 && (code & KV_TYP_BASEMASK) >= KV_TYP_FIRSTUSER; }

// The type entry of a user type code of the context's model, or null.
kvutype *user_entry(kvexecctx *ctx, int code) {
  return is_usercode(code) ? kvtypeentry(ctx, static_cast<uint32_t>(code)) : nullptr;
}

// The entry of a module type whose module counts the references of its objects, or null.
// Such a module keeps objects for its own use through newobj and delobj without the
// runtime's notes, which count only the references the model's values hold (released
// at reset); noting every object a module makes for itself would cost a lookup in a
// table of millions for each node of a large document.
kvutype *selfcounted_entry(kvexecctx *ctx, int code) {
  kvutype *ut = user_entry(ctx, code);
  // The installed create service is the mark: kvmodrefcreate there means that modcreate and
  // moddelete are to be called directly.
  return ut && ut->create == kvmodrefcreate ? ut : nullptr;
}

// The module's record of a module type code, or null for other codes.
const kvdsotype *module_type(kvexecctx *ctx, int code, kvutype **entry) {
  kvutype *ut = user_entry(ctx, code);
  if (entry) *entry = ut;
  // For a module type the name field points to the module's record and not to a text, so
  // kvismodtype has to be asked before the cast.
  return ut && kvismodtype(ut) ? static_cast<const kvdsotype *>(ut->name) : nullptr;
}

// Modules number their types from 0: KV_TYP_FIRSTUSER + 3 gives 3. Kind bits are lost here, and
// callers that need them add them again.
int type_index(int code) { return (code & KV_TYP_BASEMASK) - KV_TYP_FIRSTUSER; }

// The kind bits alone choose the record layout; nothing checks them against the object, so a wrong
// code would yield an address inside some other record.
int32_t *nref_of(int code, void *obj) {
  switch (code & kStruct) {
    case KV_TYP_ARRAY:
      return &static_cast<kvarray *>(obj)->nref;
    case KV_TYP_SET:
      return &static_cast<kvset *>(obj)->nref;
    case KV_TYP_LIST:
      return &static_cast<kvlist *>(obj)->nref;
    case KV_TYP_PROCREF:
      return &static_cast<kvprocref *>(obj)->nref;
    default:
      return nullptr;
  }
}

}  // namespace

// ---- Object operations ----

void *kvnewobj(kvexecctx *ctx, int code, void *obj) {
  // A given object gets one more reference, while null asks for a new object. Strings are not
  // counted here, so the pointer goes straight back.
  if (code == KV_TYP_STRING) return obj;
  // Must come before the general user type tests below, which would match these types too and
  // enter the reference in the runtime's notes. The module's service handles both the null and the
  // non-null case.
  if (kvutype *ut = selfcounted_entry(ctx, code)) return ut->modcreate(ctx, kvutypectx(ut), obj, kvtypendx(code, 0));
  if (obj) {
    if (code == KV_TYP_MPVAR || code == KV_TYP_LINCTR || user_entry(ctx, code)) {
      kvelemhold(ctx, static_cast<uint32_t>(code), obj);
      return obj;
    }
    // Only a bare kind is accepted for an existing object, for example KV_TYP_SET without an
    // element type; a code with more in it gives null.
    int32_t *nref = code == (code & kStruct) ? nref_of(code, obj) : nullptr;
    if (!nref) return nullptr;
    if (*nref > 0) ++*nref;  // 0: a static value, never counted
    return obj;
  }
  if (code == KV_TYP_MPVAR || code == KV_TYP_LINCTR || user_entry(ctx, code)) {
    kvutype *ut = kvtypeentry(ctx, static_cast<uint32_t>(code));
    return ut && ut->create ? ut->create(ctx, kvutypectx(ut), nullptr, kvtypendx(code, 0)) : nullptr;
  }
  const int elem = code & KV_TYP_BASEMASK;
  // Creation needs the element type, unlike counting. Any bit beyond base, kind and KV_TYP_HASHED
  // is refused, and the element must be a basic type or one known to the model.
  if ((code & kStruct) == KV_TYP_SET && (code & ~(KV_TYP_BASEMASK | KV_TYP_SET | KV_TYP_HASHED)) == 0 &&
      ((elem >= KV_TYP_INT && elem <= KV_TYP_LINCTR) || user_entry(ctx, elem)))
    return kvnewset(ctx, static_cast<uint32_t>(code | KV_TYP_DYNAMIC), 1, 0);
  // Lists have no lower bound on the element code, so base 0 is accepted here but not for a set.
  if ((code & kStruct) == KV_TYP_LIST && (code & ~(KV_TYP_BASEMASK | KV_TYP_LIST)) == 0 &&
      (elem <= KV_TYP_LINCTR || user_entry(ctx, elem)))
    return kvalloclist(ctx, static_cast<uint32_t>(code | KV_TYP_DYNAMIC));
  // New arrays and routine references can't be made this way; existing ones can only be counted.
  return nullptr;
}

// Gives back one reference taken by kvnewobj. The tests run in the same order as there, so that a
// reference is returned to whoever counted it.
void kvdelobj(kvexecctx *ctx, int code, void *obj) {
  if (!obj) return;
  if (kvutype *ut = selfcounted_entry(ctx, code)) {
    ut->moddelete(ctx, kvutypectx(ut), obj, kvtypendx(code, 0));
    return;
  }
  if (code == KV_TYP_MPVAR || code == KV_TYP_LINCTR || user_entry(ctx, code)) {
    kvelemdrop(ctx, static_cast<uint32_t>(code), obj);
    return;
  }
  // The whole code is compared, so a structured object has to be passed with its bare kind; other
  // codes, strings included, are ignored without a report.
  switch (code) {
    case KV_TYP_ARRAY:
      kvdelarrsvc(ctx, nullptr, obj, 0);
      return;
    case KV_TYP_SET:
      kvdelset(ctx, static_cast<kvset *>(obj));
      return;
    case KV_TYP_LIST:
      kvdellist(ctx, static_cast<kvlist *>(obj));
      return;
    case KV_TYP_PROCREF:
      kvdelprocref(ctx, nullptr, obj, 0);
      return;
    default:
      return;
  }
}

int kvcopyobj(kvexecctx *ctx, int code, void *dst, void *src) {
  switch (code & kStruct) {
    case KV_TYP_ARRAY:
      return kvcopyarr(ctx, nullptr, dst, src, 0);
    case KV_TYP_SET:
      return kvcopyset(ctx, nullptr, dst, src, 0);
    case KV_TYP_LIST:
      return kvcopylist(ctx, nullptr, dst, src, 0);
    default:
      break;
  }
  // The element type selects the copy service, and the kind bits travel separately as its last
  // argument.
  if (code == KV_TYP_LINCTR || user_entry(ctx, code & ~kStruct))
    return kvvalcopy(ctx, static_cast<uint32_t>(code & KV_TYP_BASEMASK), dst, src, code & kStruct);
  // 1 tells the caller that the type has no copy operation.
  return 1;
}

int kvcmpobj(kvexecctx *ctx, int code, void *a, void *b) {
  kvutype *ut = nullptr;
  const kvdsotype *t = module_type(ctx, code & ~kStruct, &ut);
  // A type without a comparison service gives 1, the same value a service may return.
  if (!t || !t->compare) return 1;
  return t->compare(ctx, kvutypectx(ut), a, b, type_index(code) | (code & kStruct));
}

// A union converts through its own type's services: the text of the value it holds, and
// a text read as its first member type that can read it.
int kvtypetostr(kvexecctx *ctx, int code, void *value, char *buf, int size) {
  // The 0x1000 bit is taken out because the lookups reject codes with kind bits. A module's
  // tostring gets it back, added to the type index; the union service gets the index alone.
  const int base = code & ~0x1000;
  if (kvunionentry(ctx, base)) return kvuniontostr(ctx, nullptr, value, buf, size, type_index(code));
  kvutype *ut = nullptr;
  const kvdsotype *t = module_type(ctx, base, &ut);
  // No conversion is reported as -1 here, but as 1 in kvtypefromstr.
  if (!t || !t->tostring) return -1;
  return t->tostring(ctx, kvutypectx(ut), value, buf, size, type_index(code) | (code & 0x1000));
}

int kvtypefromstr(kvexecctx *ctx, int code, void *obj, const char *text, const char **end) {
  const int base = code & ~0x1000;
  if (kvunionentry(ctx, base)) {
    const char *stop = nullptr;
    // The union service is given a place for the end position even if the caller wants none, and a
    // null text is read as empty.
    return kvunionfromstr(ctx, nullptr, obj, text ? text : "", type_index(code), end ? end : &stop);
  }
  kvutype *ut = nullptr;
  const kvdsotype *t = module_type(ctx, base, &ut);
  if (!t || !t->fromstring) return 1;
  // A module's fromstring gets end as the caller passed it, so it may be null.
  return t->fromstring(ctx, kvutypectx(ut), obj, text ? text : "", type_index(code) | (code & 0x1000), end);
}

int kvniarrind(kvexecctx *ctx, int code, void *obj, kvarray *array, int *ndx, int mode) {
  kvutype *ut = nullptr;
  // The first data word of the entry holds the indexing function; zero means that the type can't
  // index arrays. The order of the tests matters, since ut may be null when module_type fails.
  if (!module_type(ctx, code, &ut) || !ut->data[0]) return 1;
  using indexfn = int (*)(kvexecctx *, void *, void *, int, kvarray *, int *, int);
  // This service receives the full type code and not the index counted from 0 that the conversion
  // services get.
  return reinterpret_cast<indexfn>(ut->data[0])(ctx, kvutypectx(ut), obj, code, array, ndx, mode);
}

int kvvalisset(kvexecctx *ctx, int code, void *value) {
  if (!value) return 0;
  // For basic scalar types the question has no answer, hence -1 and not 0.
  if ((code & kStruct) == 0 && (code & KV_TYP_BASEMASK) < KV_TYP_FIRSTUSER) return -1;
  uint32_t tw = static_cast<uint32_t>(code);
  // A user type is judged by the type word of its entry, so one that is defined as a routine
  // reference or a union is examined by its contents.
  if (kvutype *ut = user_entry(ctx, code)) tw = ut->type;
  switch (tw & kStruct) {
    case KV_TYP_PROCREF: {
      const auto *r = static_cast<const kvprocref *>(value);
      return !kvprocrefnil(r) ? 1 : 0;
    }
    case KV_TYP_UNION:
      return KVDAgetuntypeid(static_cast<kvunion *>(value)) >= 0 ? 1 : 0;
    default:
      // For every other kind a non-null pointer is enough.
      return 1;
  }
}

int kvgetselftype(void *, int code, void *obj) {
  if (!obj) return -1;
  switch (code & kStruct) {
    case KV_TYP_ARRAY:
    case KV_TYP_SET:
    case KV_TYP_LIST:
      // These records begin with their type word, whose upper bits carry the type code the object
      // was made with.
      return static_cast<int>(*static_cast<const uint32_t *>(obj) >> KV_TYP_CODESHIFT);
    case KV_TYP_UNION:
      return kvgetuntypeself(static_cast<kvunion *>(obj));
    default:
      return -1;
  }
}

// ---- Naming objects ----

int kvnisetobjattr(kvexecctx *ctx, int code, void *obj, void *name) {
  // Returns 0 on success, -1 for a null object and -2 if the object can't take the name. A null
  // name removes the present one.
  if (!obj) return -1;
  if (!name) {
    if ((code & kStruct) == KV_TYP_ARRAY || code == KV_TYP_MPVAR || code == KV_TYP_LINCTR)
      return kvsetobjattr(ctx, code, obj, 0) == 0 ? 0 : -2;
    kvdropobjattr(ctx, obj);
    return 0;
  }
  const intptr_t text = reinterpret_cast<intptr_t>(name);
  if ((code & kStruct) == KV_TYP_ARRAY) {
    // The element type is read from the array itself, so the element bits of the caller's code
    // have no influence.
    const int elem = static_cast<int>(kvtwbase(static_cast<kvarray *>(obj)->type));
    return kvsetobjattr(ctx, elem | KV_TYP_ARRAY, obj, text) == 0 ? 0 : -2;
  }
  if (code & kStruct) return -2;
  if (code == KV_TYP_MPVAR || code == KV_TYP_LINCTR) return kvsetobjattr(ctx, code, obj, text) == 0 ? 0 : -2;
  kvutype *ut = nullptr;
  const kvdsotype *t = module_type(ctx, code, &ut);
  // The module must both declare its type nameable and have a create service, because the naming
  // goes through that service.
  if (!t || !(t->flags & KVDSO_TF_NAMED) || !t->create) return -2;
  // The name is entered before create runs, so the module can already find it there; if create
  // refuses, the entry is taken out again.
  kvputobjattr(ctx, code, obj, text);
  if (!t->create(ctx, kvutypectx(ut), obj, type_index(code) | KVDSO_MODE_NAMED)) {
    kvdropobjattr(ctx, obj);
    return -2;
  }
  return 0;
}

// ---- Walking named entities ----

namespace {

// The request of one walk: codes, filters, callbacks and data are parallel arrays of n entries
// owned by the caller. filters and data may be null as a whole, and single filters may be null;
// the callbacks have been checked before the walk starts.
struct EntWalk {
  kvexecctx *ctx;
  int n;
  const int *codes;
  kventfilter *filters;
  kventcallback *callbacks;
  void **data;
};

int position_of(const EntWalk &w, int code) {
  // If a code is listed twice, the first position gets all the objects.
  for (int k = 0; k < w.n; ++k)
    if (w.codes[k] == code) return k;
  return -1;
}

// Without a filter every object is accepted.
bool accepted(const EntWalk &w, int k, void *obj) {
  return !w.filters || !w.filters[k] || w.filters[k](w.ctx, w.data ? w.data[k] : nullptr, w.codes[k], obj);
}

// Gives one object to the callback of list position k: true when it asks to stop.
bool call(const EntWalk &w, int k, void *obj, const char *name) {
  return w.callbacks[k](w.ctx, w.data ? w.data[k] : nullptr, w.codes[k], obj, name) != 0;
}

// A scalar: filter, then callback.
bool visit_scalar(const EntWalk &w, int k, void *obj, const char *name) {
  // A rejected object gives false, which means that the walk goes on.
  return accepted(w, k, obj) && call(w, k, obj, name);
}

// An index of a cell: the element of a set with values printed by its element type,
// else the index itself.
void append_index(std::string &out, kvset *s, int ndx) {
  char buf[64];
  // Sets without KV_TYP_HASHED have no values to print, so index 3 is simply "3".
  if (!(s->type & KV_TYP_HASHED)) {
    std::snprintf(buf, sizeof buf, "%d", ndx);
    out += buf;
    return;
  }
  kvvalue v{};
  // An element that can't be read adds nothing to the name.
  if (!KVDAgetelsetval(s, ndx, &v)) return;
  switch (kvtwbase(s->type)) {
    case KV_TYP_INT:
      std::snprintf(buf, sizeof buf, "%d", v.i);
      break;
    case KV_TYP_REAL:
      // %g keeps six significant digits: 0.1234567 appears as 0.123457, so close values can get
      // the same text.
      std::snprintf(buf, sizeof buf, "%g", v.r);
      break;
    case KV_TYP_STRING:
      // Appended directly, because a text may be longer than buf.
      out += v.s ? v.s : "";
      return;
    case KV_TYP_BOOL:
      out += v.i ? "true" : "false";
      return;
    default:
      return;
  }
  out += buf;
}

// Every existing cell of an array accepted by the filter, named "name(i,j,...)".
bool visit_array(const EntWalk &w, int k, kvarray *a, const char *name) {
  const int ndim = KVDAgetarrdim(a);
  std::vector<kvset *> sets(static_cast<size_t>(ndim));
  std::vector<int> tuple(static_cast<size_t>(ndim));
  KVDAgetarrsets(a, sets.data());
  // Index tables are held for every dimension except the first while names are built; the loop
  // after the walk releases them in reverse order. Leaving the function in between would keep them
  // held.
  for (int d = 1; d < ndim; ++d) kvgetsetndxtab(w.ctx, sets[static_cast<size_t>(d)]);
  bool stop = false;
  std::string cellname;
  // The entry functions return 0 while there is a cell. A stop request ends the loop through the
  // flag, so that the release below still runs.
  for (int more = KVDAgetfirstarrtruentry(a, tuple.data()) == 0; more && !stop;
       more = KVDAgetnextarrtruentry(a, tuple.data()) == 0) {
    kvvalue v{};
    KVDAgetarrval(a, tuple.data(), &v);
    // An empty cell is skipped before the filter sees it.
    if (!v.p || !accepted(w, k, v.p)) continue;
    // One buffer serves all cells: for an array x and the tuple (2,3) over plain sets it holds
    // "x(2,3)". The callback's name pointer is valid only during the call, since the next cell
    // overwrites the buffer.
    cellname = name;
    cellname += '(';
    for (int d = 0; d < ndim; ++d) {
      if (d) cellname += ',';
      append_index(cellname, sets[static_cast<size_t>(d)], tuple[static_cast<size_t>(d)]);
    }
    cellname += ')';
    stop = call(w, k, v.p, cellname.c_str());
  }
  for (int d = ndim - 1; d >= 1; --d) kvrelsetndxtab(w.ctx, sets[static_cast<size_t>(d)]);
  return stop;
}

// Named objects of the object-attribute map: scalars in a first walk, arrays in a second.
void visit_named(const EntWalk &w, kvhashmap *map) {
  struct State {
    const EntWalk *w;
    bool arrays;
    bool stop;
    int narrays;
  } st{&w, false, false, 0};
  // The lambda captures nothing, so it can serve as a plain callback; everything it needs arrives
  // through d.
  const auto step = [](void *d, int, uint64_t key, void *value) -> int {
    auto *st = static_cast<State *>(d);
    const auto *e = static_cast<const kvobjattr *>(value);
    // The step returns 0 in every case, so a stop works by skipping the remaining entries.
    if (st->stop || !e || e->kind == kvobjattrloc) return 0;
    const bool array = (e->kind & kStruct) == KV_TYP_ARRAY;
    // The first walk counts the arrays, which lets the second be left out if there are none.
    if (array && !st->arrays) ++st->narrays;
    if (array != st->arrays) return 0;
    // An array is matched by its element type, a scalar by its whole kind.
    const int k = position_of(*st->w, array ? e->kind & KV_TYP_BASEMASK : e->kind);
    if (k < 0) return 0;
    // The map's key is the object's address, and the entry's value is the address of its name.
    void *obj = reinterpret_cast<void *>(key);
    const auto *name = reinterpret_cast<const char *>(e->value);
    st->stop = array ? visit_array(*st->w, k, static_cast<kvarray *>(obj), name) : visit_scalar(*st->w, k, obj, name);
    return 0;
  };
  kvhmenum(map, &st, step);
  if (st.narrays == 0) return;
  st.arrays = true;
  st.stop = false;
  kvhmenum(map, &st, step);
}

}  // namespace

int kvforeachent(kvexecctx *ctx, int n, const int *codes, kventfilter *filters, kventcallback *callbacks, void **data) {
  kvmodel *model = ctx->model;
  const int limit = model->nbtypes + KV_TYP_FIRSTUSER;
  // All codes and callbacks are checked before the first call, so -1 means that no callback has
  // run.
  for (int k = 0; k < n; ++k)
    if (codes[k] < KV_TYP_MPVAR || codes[k] > limit || !callbacks || !callbacks[k]) return -1;
  const EntWalk w{ctx, n, codes, filters, callbacks, data};
  if (model->objattrs) visit_named(w, model->objattrs);
  // Identifiers of every code block: scalar references and arrays of a requested type;
  // of the hidden names only the locals the running routine sees, valued from its frame.
  const kvframe *frame = ctx->frame;
  std::string local;
  for (int b = 0; b < model->nblocks; ++b) {
    const kvcodeblock &cb = model->blocks[b];
    for (int i = 0; i < cb.nbsymbols; ++i) {
      const kvhte *e = cb.symbols ? cb.symbols[i] : nullptr;
      if (!e || !e->name) continue;
      const uint32_t kind = e->type & kStruct;
      if (kind != kScalarRef && kind != KV_TYP_ARRAY) continue;
      // Only the base type is compared: a request for a type finds both its scalars and the arrays
      // of it.
      const int k = position_of(w, static_cast<int>(e->type & KV_TYP_BASEMASK));
      if (k < 0) continue;
      const char *name = e->name;
      const void *cell = e->value.ptr;
      if (name[0] == '!') {
        // Without a running routine the block comparison already fails, so kvlocalinscope is not
        // reached with a null frame.
        if (&cb != (frame ? frame->block : nullptr) || !kvlocalinscope(frame, kvlocalscope(e))) continue;
        const char *plain = std::strchr(name, '~') + 1;  // a "!#" name has one
        // A local named like an entry of the model's dictionary is told apart by a prefix: x is
        // reported as "~x" if the dictionary has an x, otherwise as "x".
        local.assign(kvfindstring(model->dico, plain, KVDICO_FINDONLY) ? "~" : "").append(plain);
        name = local.c_str();
        // The value of a local lies in the frame, so the address in the symbol entry is replaced.
        cell = kvlocalcell(frame, e);
      }
      // The cell holds a reference to the object; it is empty as long as nothing has been assigned
      // or created.
      void *obj = cell ? *static_cast<void *const *>(cell) : nullptr;
      if (!obj) continue;
      const bool stop =
          kind == KV_TYP_ARRAY ? visit_array(w, k, static_cast<kvarray *>(obj), name) : visit_scalar(w, k, obj, name);
      if (stop) return 1;
    }
  }
  return 0;
}

// ---- Parameters by name ----

namespace {

// Converts a value of basic type `from` (3: a text to parse) to base type `to`.
int convert_value(kvexecctx *ctx, int to, int from, const void *value, kvvalue *out) {
  if (from == KV_TYP_STRING) return kvparseval(ctx, to, static_cast<const char *>(value), out);
  // value is read only as the type that from names, because a pointer to an int must not be read
  // as a double.
  const int i = from == KV_TYP_INT || from == KV_TYP_BOOL ? *static_cast<const int *>(value) : 0;
  const double r = from == KV_TYP_REAL ? *static_cast<const double *>(value) : 0.0;
  const bool real = from == KV_TYP_REAL;
  if (from != KV_TYP_INT && from != KV_TYP_BOOL && !real) return 1;
  switch (to) {
    case KV_TYP_INT:
      // A real becomes an integer only without loss: 3.0 gives 3, while 3.5 is refused.
      if (real && r != static_cast<double>(static_cast<int>(r))) return 1;
      out->i = real ? static_cast<int>(r) : i;
      return 0;
    case KV_TYP_REAL:
      out->r = real ? r : i;
      return 0;
    case KV_TYP_BOOL:
      // Any non-zero real is true, 0.5 included.
      out->i = real ? r != 0.0 : i;
      return 0;
    case KV_TYP_STRING: {
      char buf[128];
      if (real)
        kvfmtreal(ctx, buf, sizeof buf, nullptr, r);
      else if (from == KV_TYP_BOOL)
        std::snprintf(buf, sizeof buf, "%s", i ? "true" : "false");
      else
        std::snprintf(buf, sizeof buf, "%d", i);
      // buf ends with this block, so the text is placed in the model's lexicon and the result
      // points there.
      out->s = kvregstring(ctx->model->lexicon, buf);
      return 0;
    }
    default:
      return 1;
  }
}

// sp points at the slot in use and stackend just past the last one: a distance of 3 leaves 2 free
// slots.
int free_slots(const kvexecctx *ctx) { return static_cast<int>(ctx->stackend - ctx->sp - 1); }

}  // namespace

int kvnisetmodelparam(kvexecctx *ctx, const char *name, kvvalue *v) {
  kvmodel *model = ctx->model;
  // Names starting with "!" are hidden and treated as not found, which gives 1.
  kvhte *e = name && *name != '!' ? kvfindstring(model->dico, name, KVDICO_FINDONLY) : nullptr;
  if (!e) return 1;
  const uint32_t base = e->type & KV_TYP_BASEMASK;
  // Only scalars of the four basic types that have an address can be set; anything else gives 2
  // and leaves the model unchanged.
  if ((e->type & kStruct) != kScalarRef || base < KV_TYP_INT || base > KV_TYP_BOOL || !e->value.ptr) return 2;
  void *at = e->value.ptr;
  // The cell's width follows its type: four bytes for an integer, eight for a real, a pointer for
  // a text and a single byte for a boolean. Writing more than that would damage the neighbouring
  // data.
  switch (base) {
    case KV_TYP_INT:
      *static_cast<int32_t *>(at) = v->i;
      break;
    case KV_TYP_REAL:
      *static_cast<double *>(at) = v->r;
      break;
    case KV_TYP_STRING:
      *static_cast<const char **>(at) = v->s ? kvregstring(model->lexicon, v->s) : nullptr;
      break;
    default:
      *static_cast<unsigned char *>(at) = v->i ? 1 : 0;
      break;
  }
  return 0;
}

int kvnisetparamstr(kvexecctx *ctx, kvdsorec *m, const char *name, int valuetype, const void *value) {
  // Two slots are needed, for the value and the parameter number; 4 reports that they are not
  // there.
  if (free_slots(ctx) < 2) return 4;
  if (!name || !*name) return 1;
  kvvalue v{};
  if (m) {
    kvdsoentry *e = kvdsoentryof(m);
    void **cell = kvmoddsocell(ctx->model, m);
    int flags = 0;
    // A module without findparam has no named parameters. Its context cell may be missing, in
    // which case it is asked with null.
    const int number = e->findparam ? e->findparam(name, &flags, 3, ctx, cell ? *cell : nullptr) : -1;
    // The low twelve bits of the flags give the parameter's type, into which the value is
    // converted before anything is pushed.
    if (number < 0 || !(flags & KVDSO_PAR_WRITE) || convert_value(ctx, flags & 0xfff, valuetype, value, &v) != 0)
      return 1;
    // The module's function finds the number on top and the value below it. sp is put back
    // afterwards whatever the function did to the stack, so a failure leaves nothing behind.
    kvslot *sp = ctx->sp;
    std::memcpy(&(++ctx->sp)->i, &v, sizeof v);
    (++ctx->sp)->i = number;
    const int status = kvcalldsofct(ctx, m, 1);
    ctx->sp = sp;
    return status == 0 ? 0 : 1;
  }
  int type = 0;
  const int number = kvfindvimapar(name, &type);
  // Without a module the name is a control parameter of the runtime, and both bits of 0x3000 must
  // be set for it to be changed here.
  if (number < 0 || (type & 0x3000) != 0x3000 || convert_value(ctx, type & 0xfff, valuetype, value, &v) != 0) return 1;
  std::memcpy(&(++ctx->sp)->i, &v, sizeof v);
  // On this path sp is not restored here; the pushed value is left to kvsetctrlparpop, whose
  // status is returned as it is.
  return kvsetctrlparpop(ctx, number);
}

int kvnigetparamval(kvexecctx *ctx, kvdsorec *m, const char *name, int *typeflags, kvvalue *out) {
  if (free_slots(ctx) < 1) return 4;
  if (!name || !*name) return 1;
  int flags = 0;
  if (m) {
    kvdsoentry *e = kvdsoentryof(m);
    void **cell = kvmoddsocell(ctx->model, m);
    const int number = e->findparam ? e->findparam(name, &flags, 3, ctx, cell ? *cell : nullptr) : -1;
    if (number < 0 || !(flags & KVDSO_PAR_READ)) return 1;
    kvslot *sp = ctx->sp;
    (++ctx->sp)->i = number;
    // Function 0 of a module reads a parameter, function 1 sets it.
    const int status = kvcalldsofct(ctx, m, 0);
    // The result lies on top of the stack, so it has to be copied before sp is put back.
    if (status == 0 && out) std::memcpy(out, ctx->sp, sizeof *out);
    ctx->sp = sp;
    if (status != 0) return 1;
  } else {
    const int number = kvfindvimapar(name, &flags);
    if (number < 0 || kvgetctrlpar(ctx, number, out) != 0) return 1;
  }
  // Written only on success; after a failure the caller's variable keeps its old value.
  if (typeflags) *typeflags = flags;
  return 0;
}

int kvnifinddsofct(kvdsorec *m, const char *name, const char *sig, int type) {
  // Only names that begin with an ASCII letter or an underscore can be looked up.
  if (!m || !name || !((*name >= 'a' && *name <= 'z') || (*name >= 'A' && *name <= 'Z') || *name == '_')) return -1;
  const kvdsointer *t = kvdsoentryof(m)->table;
  for (int i = 0; t && i < t->nfct; ++i) {
    const kvdsofct &f = t->fcts[i];
    // Overloads share a name, so the result type and the signature must match as well; a missing
    // signature equals an empty one. The result is the function's code, not its position in the
    // table.
    if (f.name && std::strcmp(f.name, name) == 0 && (f.type & KV_TYP_BASEMASK) == type &&
        std::strcmp(f.signature ? f.signature : "", sig ? sig : "") == 0)
      return f.code;
  }
  return -1;
}

// ---- Memory ----

void *kvniallocmem(kvexecctx *ctx, size_t len, int flags) {
  // Lengths are rounded up to a multiple of 8: 13 becomes 16 and 8 stays 8.
  return len == 0 ? nullptr : kvallocmem(&ctx->model->mem, (len + 7) & ~size_t{7}, flags);
}

void kvnirecyclemem(kvexecctx *ctx, void *p, size_t len) {
  // The same rounding as in kvniallocmem, so the caller must pass the length it originally asked
  // for.
  if (p && len) kvrecyclemem(&ctx->model->mem, p, (len + 7) & ~size_t{7});
}

int64_t kvgetmemsize(kvexecctx *ctx, int code, void *obj) {
  kvmodel *model = ctx->model;
  // With code 0, obj is a name: empty for the whole model, "*dico" for its lexicon, otherwise that
  // of a module. Other names with a leading "*" give -1.
  if (code == 0) {
    const auto *name = static_cast<const char *>(obj);
    if (!name || !*name)  // the empty text, which interns as null
      return static_cast<int64_t>(kvmodelmemsize(model));
    if (std::strcmp(name, "*dico") == 0) return static_cast<int64_t>(kvlexsize(model->lexicon));
    if (*name == '*') return -1;
    kvdsorec *m = kvfinddsorec(name);
    void **cell = m ? kvmoddsocell(model, m) : nullptr;
    auto usage = m ? reinterpret_cast<kvdsomemusefn>(kvdsoentryof(m)->services[KVDSO_SVC_MEMUSE]) : nullptr;
    // A module can answer only if it offers the memory service and has a context in this model;
    // otherwise the size is unknown, -1.
    return usage && cell && *cell ? usage(ctx, *cell, 0, nullptr) : -1;
  }
  switch (code & kStruct) {
    case 0:
      break;
    case KV_TYP_ARRAY:
      return obj ? kvsizearr(ctx, nullptr, obj, 0) : 0;
    case KV_TYP_SET:
      return obj ? kvsizeset(ctx, nullptr, obj, 0) : 0;
    case KV_TYP_LIST:
      return obj ? kvsizelist(ctx, nullptr, obj, 0) : 0;
    default:
      return -1;
  }
  // Codes without kind bits arrive here. Integers, booleans and reals have a fixed size, so obj is
  // not looked at for them.
  switch (code) {
    case KV_TYP_INT:
    case KV_TYP_BOOL:
      return 4;
    case KV_TYP_REAL:
      return 8;
    case KV_TYP_STRING:
      return kvlexentsize(model->lexicon, nullptr, static_cast<const char *>(obj), 0);
    default:
      // A code the model has no type for gives -1, while a null object of a known type counts as 0
      // bytes.
      if (!user_entry(ctx, code)) return -1;
      return obj ? kvvalsize(ctx, static_cast<uint32_t>(code), obj) : 0;
  }
}

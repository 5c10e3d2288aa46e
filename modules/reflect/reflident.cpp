// kvreflect's look at the running model's symbols and types: identifiers found by name
// and bound into unions, lists of identifiers, parameters and annotations, signature
// queries of routine references, type-property tests and the record-type cache with
// the field routines. Not for calls (reflcall.cpp) or array cells (reflarray.cpp).
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "reflmod.h"

namespace {

// The marker of a cache slot whose type is no record.
void *const kNotRecord = reinterpret_cast<void *>(1);

// Drops the n argument slots of a procedure.
kvslot *dropall(kvexecctx *ctx, int n) {
  // dropargs keeps the deepest argument's slot for the result; the decrement after it removes that
  // slot too, for procedures that return nothing. The pointer then refers to a slot above the top,
  // so it must be read before anything is pushed.
  kvslot *result = dropargs(ctx, n);
  --kvmod_top(ctx);
  return result;
}

// The type under which a found identifier is bound into a union, 0 for none.
int bindtype(int t) {
  const int kind = typekind(t);
  // A plain type binds as itself, and a word without a base type does not bind.
  if (kind == 0) return typebase(t) == 0 ? 0 : t;
  if (kind >= 0x1000 && kind <= 0x5000) return t;
  // An identifier that names a type is bound as an integer.
  if (kind == KV_TYP_TYPEDEF || kind == KV_TYP_MODTYPE) return KV_TYP_INT;
  return 0;
}

// Binds a found identifier (type word t, value v) into u: t, 0 when nothing is bound,
// -1 when the binding was refused.
int bindfound(kvexecctx *ctx, kvunion *u, int t, kvvalue *v) {
  const int as = bindtype(t);
  if (as == 0) return 0;
  // The answer is the identifier's own word t, not the type used for binding, so a type name is
  // still reported as such although the union receives an integer.
  return ni()->setunref(ctx, u, as, v) ? t : -1;
}

// Checks a union argument and empties it: 0, or the status after the message.
int readyunion(kvexecctx *ctx, kvunion *u) {
  if (!u) return reflfail(ctx, "REFLECT: Trying to access an uninitialized union.\n");
  // Emptying comes before the search, so a search that finds nothing leaves no old value in the
  // union.
  if (ni()->resetunion(ctx, u) != 0) return reflfail(ctx, "REFLECT: Failed to reset union.\n");
  return 0;
}

// A dynamic list, emptied: true, else false (the caller reports).
bool readylist(kvexecctx *ctx, kvlist *l) {
  // The order matters: the null test guards the type query, and a list that is not dynamic is
  // refused before anything is removed from it.
  return l && (ni()->getlisttype(l) & KV_TYP_DYNAMIC) && ni()->resetlist(ctx, l) == 0;
}

int appendstring(kvexecctx *ctx, kvlist *l, const char *s) {
  kvvalue v{};
  // The string is interned first, so the list element does not depend on the lifetime of the
  // caller's buffer.
  v.s = ni()->regstring(ctx, s);
  return ni()->addlistelt(ctx, l, KV_TYP_STRING, &v);
}

// Normalises a type word for comparison: a reference to a type that has a definition
// is that definition.
int definitionof(kvexecctx *ctx, int t) {
  // Words of other kinds, and references whose type has no definition, come back unchanged, so two
  // words can be compared directly after this call.
  if (typekind(t) != 0x1000) return t;
  const int d = refltypedef(ctx, typebase(t));
  return d ? d : t;
}

// The overload of the routine ref whose result and signature are those of the
// routine type rtype, or null.
kvprocref *matchingoverload(kvexecctx *ctx, kvprocref *ref, int rtype) {
  const char *want = nullptr;
  // Fetches the signature of the routine type, the one that a candidate has to match.
  if (ni()->gettypeprop(ctx, rtype, 6, &want) != 0) return nullptr;
  const int result = typebase(refltypedef(ctx, rtype));
  for (kvprocref *r = ref; r; r = ni()->getnextproc(r)) {
    const char *sig = nullptr;
    int type = 0;
    ni()->getprocinfo(r, &sig, nullptr, &type);
    // Signatures are compared by address, not by text, so equal texts stored in two places would
    // not match. The result type must agree as well.
    if (typebase(type) == result && sig == want) return r;
  }
  return nullptr;
}

// Appends one new `any` bound to v under type; false when that failed.
bool appendany(kvexecctx *ctx, int anycode, kvlist *l, int type, kvvalue *v) {
  void *any = ni()->newobj(ctx, anycode, nullptr);
  if (!any) return false;
  // A refused binding makes ok false, and the && below then skips the append.
  bool ok = ni()->setunref(ctx, static_cast<kvunion *>(any), type, v) != nullptr;
  kvvalue cell{};
  cell.p = any;
  ok = ok && ni()->addlistelt(ctx, l, anycode, &cell) == 0;
  // Gives up the reference obtained from newobj whether or not the append worked, so the object
  // does not leak on failure.
  ni()->delobj(ctx, anycode, any);
  return ok;
}

using nextnamefn = const char *(*)(kvexecctx *, void **);

// Shared body of the routines that list names: next is the host function that steps through one
// group of them. The list argument is taken off the stack first, as these are procedures. If an
// append fails, the names stored so far stay in the list.
int namesintolist(kvexecctx *ctx, nextnamefn next) {
  auto *l = static_cast<kvlist *>(dropall(ctx, 1)->p);
  if (!readylist(ctx, l)) return reflfail(ctx, "REFLECT: List not valid.\n");
  // A null cursor starts the walk, and next advances it until it returns a null name.
  void *iter = nullptr;
  while (const char *name = next(ctx, &iter))
    if (appendstring(ctx, l, name) != 0) return reflfail(ctx, "REFLECT: Failed to store value.\n");
  return 0;
}

// Stores the annotation pairs into S (when given) and A.
void storeannotations(kvexecctx *ctx, const char *const *texts, int count, kvset *names, kvarray *values) {
  kvset *ndxset = nullptr;
  ni()->getarrsets(values, &ndxset);
  // Texts come as name, value, name, value. The bound drops a name without a value: with a count
  // of 5 the pairs start at 0 and 2, and text 4 is ignored.
  for (int i = 0; i + 1 < count; i += 2) {
    kvvalue name{};
    name.s = ni()->regstring(ctx, texts[i] ? texts[i] : "");
    int ndx = -1;
    // The name goes into names before the array's index set is asked. When both are the same set,
    // the name is thus already an index in the next step.
    if (names) ni()->getsetndx(ctx, names, &name, &ndx);
    // A name that the index set does not accept is skipped without a message, and the walk goes on
    // with the next pair.
    if (!ndxset || ni()->getsetndx(ctx, ndxset, &name, &ndx) != 0) continue;
    ni()->setarrstr(ctx, values, &ndx, ni()->regstring(ctx, texts[i + 1] ? texts[i + 1] : ""));
  }
}

// The annotation texts of ident under prefix: a call into a stack buffer first, into a
// heap buffer of the full size when they do not fit. Calls use(texts, count); returns
// the status.
template <class Use>
int withannotations(kvexecctx *ctx, const char *ident, const char *prefix, Use use) {
  constexpr int kStackTexts = 256;
  const char *local[kStackTexts] = {};
  // The result is the number of texts that exist, which may be larger than the buffer.
  int count = ni()->getannotations(ctx, ident, prefix, local, kStackTexts);
  // A negative count is treated as no texts. With 300 texts the test fails, and the call is
  // repeated with a heap buffer of 300 entries.
  if (count <= kStackTexts) return use(local, count < 0 ? 0 : count);
  auto *heap = static_cast<const char **>(std::calloc(static_cast<size_t>(count), sizeof(const char *)));
  if (!heap) return reflfail(ctx, "REFLECT: Out of memory error.\n");
  const int again = ni()->getannotations(ctx, ident, prefix, heap, count);
  // The count is capped at the buffer size, in case the second call reports more than the first.
  const int status = use(heap, again < count ? again : count);
  // Only the array of pointers is freed, and only after use has finished with it.
  std::free(heap);
  return status;
}

// A `?` argument at argument slots k (type) and k + 1 (value), resolved: the type, or
// 0 or less when there is no value.
int resolvedarg(kvexecctx *ctx, int k, kvvalue *v, int deep) {
  // A `?` fills two slots, so an argument after it starts at k + 2. v serves both ways: it carries
  // the raw value in, and resolvetype may replace it with the value found behind it.
  const int type = static_cast<int32_t>(kvmod_arg(ctx, k).i);
  v->p = kvmod_arg(ctx, k + 1).p;
  return ni()->resolvetype(ctx, type, v, deep);
}

// The routine reference of a `?` argument, or null after the message.
kvprocref *routinearg(kvexecctx *ctx) {
  kvvalue v{};
  const int t = resolvedarg(ctx, 0, &v, 1);
  // Dropping before the check leaves the result slot on top on both paths; the callers write their
  // answer there through kvmod_top.
  dropargs(ctx, 2);
  if (t > 0 && reflisroutine(ctx, t) && v.p) return static_cast<kvprocref *>(v.p);
  reflfailtext(ctx, kvmod_gettext(refl_messages, "Parameter is not a subroutine"));
  return nullptr;
}

int eltypeof(kvexecctx *ctx, int (*typeword)(const void *)) {
  void *x = kvmod_arg(ctx, 0).p;
  if (!x) return reflfail(ctx, "REFLECT: Trying to access an uninitialized entity.\n");
  // typebase removes kind and flag bits, so a dynamic and a fixed collection of strings give the
  // same answer. The argument's slot takes the result.
  kvmod_arg(ctx, 0).i = typebase(typeword(x));
  return 0;
}

// A record type's field n (from 1), or null after the message.
const reflrecinfo *fieldtable(kvexecctx *ctx, reflcontext *rc, int type, int n) {
  const reflrecinfo *info = reflrecinfo_of(ctx, rc, type);
  if (!info) {
    reflfail(ctx, "REFLECT: Invalid type.\n");
    return nullptr;
  }
  // The whole table is returned, not one entry. Because n is checked here, callers may index with
  // n - 1 directly.
  if (n < 1 || n > info->count) {
    reflfail(ctx, "REFLECT: There is no field %d in type %d.\n", n, type);
    return nullptr;
  }
  return info;
}

// The record of a `?` argument and its table, for the field-value routines: 0, or the
// status after the message.
int recordarg(kvexecctx *ctx, reflcontext *rc, int t, const kvvalue &v, const reflrecinfo **info) {
  // An empty union and a value that is no record get separate messages. After a status of 0, *info
  // is not null.
  if (t <= 0) return reflfail(ctx, "REFLECT: Trying to access an uninitialized union.\n");
  *info = typekind(t) == 0 && v.p ? reflrecinfo_of(ctx, rc, t) : nullptr;
  if (!*info) return reflfail(ctx, "REFLECT: Parameter is not a record.\n");
  return 0;
}

// Counts (fill false) or fills the listed fields of a record type.
int walkfields(kvexecctx *ctx, int type, reflrecinfo *info) {
  // buildrecinfo calls this twice, first to size the table and then to fill it, so the rules for
  // skipping a field must not depend on info.
  int n = 0;
  void *iter = nullptr;
  do {
    const char *name = nullptr;
    int ftype = 0, number = 0;
    iter = ni()->getnextfield(ctx, iter, type, &name, &ftype, &number);
    // The last field may arrive together with a null cursor, so the walk ends here only when the
    // name is null too.
    if (!iter && !name) break;
    // Leaves out fields whose type word has bits from 0x100000 upward. The continue still
    // evaluates the loop condition, so skipping the last field ends the walk.
    if (static_cast<unsigned>(ftype) >= 0x100000u) continue;
    if (typekind(ftype) == 0 && typebase(ftype) >= KV_TYP_FIRSTUSER) {
      const int def = refltypedef(ctx, ftype);
      // A field of a named array, set or list type is recorded under its definition, which shows
      // the structure. Other user types, records among them, keep their own code.
      const int kind = typekind(def);
      if (kind == KV_TYP_ARRAY || kind == KV_TYP_SET || kind == KV_TYP_LIST) ftype = def;
    }
    if (info) {
      // Names are interned, which reflfindfield depends on when it compares pointers.
      info->names[n] = name ? ni()->regstring(ctx, name) : "";
      // Only the low 16 bits are kept, so a definition of 0x23001 is stored as 0x3001, with kind
      // and base type but no flags.
      info->types[n] = static_cast<uint16_t>(ftype);
      info->numbers[n] = static_cast<uint16_t>(number);
    }
    ++n;
  } while (iter);
  return n;
}

reflrecinfo *buildrecinfo(kvexecctx *ctx, int type) {
  const int count = walkfields(ctx, type, nullptr);
  // One block holds the header, the name pointers and then two 16-bit arrays, hence the 4 bytes on
  // top of each pointer. With 8-byte pointers, 3 fields need 3 * 12 = 36 bytes after the header.
  // Pointers come before the 16-bit values so that they stay aligned.
  const size_t bytes = sizeof(reflrecinfo) + static_cast<size_t>(count) * (sizeof(const char *) + 4);
  auto *info = static_cast<reflrecinfo *>(ni()->allocmem(ctx, bytes, 1));
  if (!info) return nullptr;
  info->count = count;
  // The size is kept because reflfreerectypes has to give it back with the block.
  info->bytes = bytes;
  info->names = reinterpret_cast<const char **>(info + 1);
  info->types = reinterpret_cast<uint16_t *>(info->names + count);
  info->numbers = info->types + count;
  walkfields(ctx, type, info);
  return info;
}

}  // namespace

// ---- Shared helpers ----

int refltypedef(kvexecctx *ctx, int type) {
  // Only the base type counts here, so a reference to a user type yields the same definition as
  // the type itself. Built-in types have none and give 0.
  if (typebase(type) < KV_TYP_FIRSTUSER) return 0;
  int def = 0;
  return ni()->gettypeprop(ctx, typebase(type), 2, &def) == 0 ? def : 0;
}

const char *refltypename(kvexecctx *ctx, int type) {
  static const char *const kBasic[] = {nullptr, "integer", "real", "string", "boolean", "mpvar", "linctr"};
  // Codes 1 to 6 are answered from the table without asking the host; other codes may give null.
  if (type >= 1 && type <= 6) return kBasic[type];
  const char *name = nullptr;
  return ni()->gettypeprop(ctx, type, 0, &name) == 0 ? name : nullptr;
}

int reflanycode(kvexecctx *ctx, reflcontext *rc, bool report) {
  // The code is looked up once and kept in the context. A failed lookup is not remembered, so the
  // next call tries again.
  if (rc->anycode <= 0) {
    rc->anycode = ni()->findtypecode(ctx, "any");
    if (rc->anycode > 0) {
      static const char kHex[] = "0123456789abcdef";
      // Writes the low 12 bits as three hex digits after a percent sign: for code 0x2a the digits
      // are 0, 2 and a, giving %02a. Leading zeros keep the text at five bytes with its
      // terminator.
      const int c = rc->anycode & 0xfff;
      const char fmt[] = {'%', kHex[c >> 8], kHex[(c >> 4) & 15], kHex[c & 15], '\0'};
      std::memcpy(rc->anyfmt, fmt, sizeof fmt);
    }
  }
  // With report false, a caller can test for the type without a message; zero or less means that
  // it was not found.
  if (rc->anycode <= 0 && report) reflfail(ctx, "REFLECT: The type '%s' cannot be found.\n", "any");
  return rc->anycode;
}

int reflitercode(kvexecctx *ctx, reflcontext *rc) {
  // Cached like the code of `any`, but a failure here is reported on each call.
  if (rc->itercode <= 0) rc->itercode = ni()->findtypecode(ctx, "iterator");
  if (rc->itercode <= 0) reflfail(ctx, "REFLECT: The type '%s' cannot be found.\n", "iterator");
  return rc->itercode;
}

bool reflisroutine(kvexecctx *ctx, int type) {
  // Accepts a direct routine reference as well as a user type that is defined as one.
  if (typekind(type) == KV_TYP_PROCREF) return true;
  return typekind(type) == 0 && typekind(refltypedef(ctx, type)) == KV_TYP_PROCREF;
}

int reflfind(kvexecctx *ctx, const char *name, kvvalue *out) {
  int t = ni()->findidentopt(ctx, name, out, 3);
  const int base = typebase(t);
  // For such a scalar, out holds the address of the variable's cell instead of its value. The
  // value is fetched here so that callers can bind it like a constant.
  if (typekind(t) == 0x1000 && (t & KV_TYP_VARIANT) && base >= KV_TYP_INT && base <= KV_TYP_BOOL && out->p) {
    const void *cell = out->p;
    kvvalue v{};
    // Integers and booleans copy only the size of their member and leave the rest of v zero; reals
    // and strings copy a whole kvvalue.
    if (base == KV_TYP_INT || base == KV_TYP_BOOL)
      std::memcpy(&v.i, cell, sizeof v.i);
    else
      std::memcpy(&v, cell, sizeof v);
    *out = v;
    // The reference bits are cleared to match the value now in out; otherwise the value itself
    // would later be taken for an address.
    t &= ~(0xf000 | 0x10000 | KV_TYP_VARIANT);
  }
  return t;
}

const reflrecinfo *reflrecinfo_of(kvexecctx *ctx, reflcontext *rc, int type) {
  // Cheap rejection before the cache is touched: codes up to 9 and words with a kind are never
  // looked up.
  if (type <= 9 || typekind(type) != 0) return nullptr;
  if (!rc->rectypes) {
    int count = 0;
    if (ni()->getmodprop(ctx, 13, &count) != 0 || count <= 9) return nullptr;
    // The table is made on first use, with one slot more than the type count so that a type code
    // can index it directly.
    rc->rectypes = static_cast<void **>(ni()->allocmem(ctx, sizeof(void *) * static_cast<size_t>(count + 1), 1));
    if (!rc->rectypes) return nullptr;
    rc->ntypes = count + 1;
  }
  // The size is fixed at creation, so a type code beyond it gets null instead of a read past the
  // end.
  if (type >= rc->ntypes) return nullptr;
  void *&slot = rc->rectypes[type];
  // A null slot means not examined yet. Afterwards it holds either a table or the kNotRecord
  // marker, so the check for a record is not repeated.
  if (!slot) {
    if (typekind(refltypedef(ctx, type)) != KV_TYP_RECORD) {
      slot = kNotRecord;
    } else {
      slot = buildrecinfo(ctx, type);
      // The slot stays null when memory runs out, so a later call tries again.
      if (!slot) return nullptr;
    }
  }
  return slot == kNotRecord ? nullptr : static_cast<const reflrecinfo *>(slot);
}

void reflfreerectypes(kvexecctx *ctx, reflcontext *rc) {
  if (!rc->rectypes) return;
  for (int i = 0; i < rc->ntypes; ++i) {
    void *slot = rc->rectypes[i];
    // The marker is no address and must be skipped before the size is read from the block.
    if (slot && slot != kNotRecord) ni()->recyclemem(ctx, slot, static_cast<reflrecinfo *>(slot)->bytes);
  }
  ni()->recyclemem(ctx, rc->rectypes, sizeof(void *) * static_cast<size_t>(rc->ntypes));
  // Clearing the pointer makes a second call harmless and lets the cache be built again.
  rc->rectypes = nullptr;
  rc->ntypes = 0;
}

bool reflbindunion(kvexecctx *ctx, kvunion *u, int type, kvvalue *value) {
  if (ni()->resetunion(ctx, u) != 0) return false;
  // A plain non-basic type with a null value has no object to bind. The union stays empty, and
  // this counts as success.
  if (typebase(type) > KV_TYP_BOOL && typekind(type) == 0 && !value->p) return true;
  return ni()->setunref(ctx, u, type, value) != nullptr;
}

// ---- Finding identifiers ----

int reflfindident(kvexecctx *ctx, void *) {
  const char *name = kvmod_popstr(ctx);
  auto *u = static_cast<kvunion *>(kvmod_arg(ctx, 0).p);
  if (const int st = readyunion(ctx, u)) return st;
  kvvalue v{};
  // An empty name gives 0 without a search. Otherwise the slot of the union argument takes the
  // type found, 0 when nothing was bound or -1 when the binding was refused.
  kvmod_arg(ctx, 0).i = *name ? bindfound(ctx, u, reflfind(ctx, name, &v), &v) : 0;
  return 0;
}

int reflfindidenttyped(kvexecctx *ctx, void *) {
  const char *name = static_cast<const char *>(kvmod_arg(ctx, 0).p);
  auto *u = static_cast<kvunion *>(kvmod_arg(ctx, 1).p);
  // The arguments are read before dropargs, because the result shares the slot of this last one.
  int t = kvmod_arg(ctx, 2).i;
  kvslot *result = dropargs(ctx, 3);
  if (!name) name = "";
  if (const int st = readyunion(ctx, u)) return st;
  const char *known = nullptr;
  // Only codes above 9 are checked with the host. A negative or unknown type is an error, while a
  // name that does not fit the type merely gives 0.
  if (t < 0 || (typebase(t) > 9 && ni()->gettypeprop(ctx, typebase(t), 0, &known) != 0))
    return reflfail(ctx, "REFLECT: Invalid type.\n");
  result->i = 0;
  if (!*name) return 0;
  kvvalue v{};
  int d = reflfind(ctx, name, &v);
  if (d == 0) return 0;
  // Kept before t is normalised, because matchingoverload needs the code of the routine type
  // itself, not its definition.
  const int rtype = typebase(t);
  // A user type passed as a bare code is compared as a reference to that type: 0x2a becomes
  // 0x102a.
  if (typekind(t) == 0 && typebase(t) > 9) t |= 0x1000;
  // Words that already agree skip this step. Otherwise both are replaced by their definitions, so
  // a named type can match an identifier declared with the same structure.
  if (t != d) {
    t = definitionof(ctx, t);
    d = definitionof(ctx, d);
  }
  if (t == d) {
    result->i = bindfound(ctx, u, d, &v);
    return 0;
  }
  // Two different words can still match when both are routines, because the identifier may have an
  // overload with the wanted signature.
  if (typekind(t) != KV_TYP_PROCREF || typekind(d) != KV_TYP_PROCREF) return 0;
  kvprocref *r = matchingoverload(ctx, static_cast<kvprocref *>(v.p), rtype);
  if (!r) return 0;
  int rt = 0;
  ni()->getprocinfo(r, nullptr, nullptr, &rt);
  kvvalue rv{};
  rv.p = r;
  // The bound type is rebuilt from the chosen overload, whose result type may differ from that of
  // the first one found.
  result->i = bindfound(ctx, u, KV_TYP_PROCREF | typebase(rt), &rv);
  return 0;
}

int reflfindidentall(kvexecctx *ctx, void *mc) {
  auto *rc = static_cast<reflcontext *>(mc);
  const char *name = kvmod_popstr(ctx);
  auto *l = static_cast<kvlist *>(kvmod_arg(ctx, 0).p);
  const int anycode = reflanycode(ctx, rc, true);
  if (anycode <= 0) return KV_ST_REPORTED;
  // The list has to hold `any` elements, because each entry may have a different type.
  if (!l || typebase(ni()->getlisttype(l)) != anycode || ni()->resetlist(ctx, l) != 0)
    return reflfail(ctx, "REFLECT: List not valid.\n");
  kvmod_arg(ctx, 0).i = 0;
  if (!*name) return 0;
  kvvalue v{};
  const int t = reflfind(ctx, name, &v);
  // The type is reported even when the identifier cannot be bound; the list is then empty.
  kvmod_arg(ctx, 0).i = t;
  if (t == 0 || bindtype(t) == 0) return 0;
  if (!appendany(ctx, anycode, l, bindtype(t), &v)) return reflfail(ctx, "REFLECT: Failed to store value.\n");
  if (typekind(t) != KV_TYP_PROCREF) return 0;
  // The first overload was appended above, so this walk starts with its successor and adds one
  // entry per further overload.
  for (kvprocref *r = ni()->getnextproc(static_cast<kvprocref *>(v.p)); r; r = ni()->getnextproc(r)) {
    kvvalue rv{};
    rv.p = r;
    if (!appendany(ctx, anycode, l, KV_TYP_PROCREF, &rv)) return reflfail(ctx, "REFLECT: Failed to store value.\n");
  }
  return 0;
}

// ---- Identifier lists and annotations ----

int reflgetannidentsset(kvexecctx *ctx, void *) {
  auto *s = static_cast<kvset *>(dropall(ctx, 1)->p);
  if (!s || !(ni()->getsettype(s) & KV_TYP_DYNAMIC) || ni()->resetset(ctx, s) != 0)
    return reflfail(ctx, "REFLECT: Set not valid.\n");
  void *iter = nullptr;
  while (const char *name = ni()->getnextanident(ctx, &iter)) {
    kvvalue v{};
    v.s = ni()->regstring(ctx, name);
    int ndx = -1;
    // Asking for the index of a new name adds it to the dynamic set. Unlike the list version, this
    // one stops without a message when that fails.
    if (ni()->getsetndx(ctx, s, &v, &ndx) != 0) break;
  }
  return 0;
}

int reflgetannidentslist(kvexecctx *ctx, void *) { return namesintolist(ctx, ni()->getnextanident); }
int reflgetallidents(kvexecctx *ctx, void *) { return namesintolist(ctx, ni()->getnextident); }
int reflgetallparams(kvexecctx *ctx, void *) { return namesintolist(ctx, ni()->getnextparam); }

int reflgetannotationsarr(kvexecctx *ctx, void *) {
  const char *ident = static_cast<const char *>(kvmod_arg(ctx, 0).p);
  const char *prefix = static_cast<const char *>(kvmod_arg(ctx, 1).p);
  auto *names = static_cast<kvset *>(kvmod_arg(ctx, 2).p);
  auto *values = static_cast<kvarray *>(kvmod_arg(ctx, 3).p);
  // The arguments are read before this call, as it takes all four slots off the stack.
  dropall(ctx, 4);
  // The set of names is optional, but when given it must be dynamic to accept new names.
  if (!values || (names && !(ni()->getsettype(names) & KV_TYP_DYNAMIC)))
    return reflfail(ctx, "REFLECT: Invalid set or array.\n");
  // A set that indexes the array refuses to be emptied; it then keeps its names.
  if (names) ni()->resetset(ctx, names);
  return withannotations(ctx, ident ? ident : "", prefix ? prefix : "", [&](const char *const *texts, int count) {
    storeannotations(ctx, texts, count, names, values);
    return 0;
  });
}

int reflgetannotationslist(kvexecctx *ctx, void *) {
  const char *ident = static_cast<const char *>(kvmod_arg(ctx, 0).p);
  const char *prefix = static_cast<const char *>(kvmod_arg(ctx, 1).p);
  auto *l = static_cast<kvlist *>(kvmod_arg(ctx, 2).p);
  dropall(ctx, 3);
  if (!l || ni()->resetlist(ctx, l) != 0) return reflfail(ctx, "REFLECT: List not valid.\n");
  // Stores the texts in one flat list, names and values alternating. A failed append returns
  // through withannotations, which still frees its heap buffer.
  return withannotations(ctx, ident ? ident : "", prefix ? prefix : "", [&](const char *const *texts, int count) {
    for (int i = 0; i < count; ++i)
      if (appendstring(ctx, l, texts[i] ? texts[i] : "") != 0)
        return reflfail(ctx, "REFLECT: Failed to store value.\n");
    return 0;
  });
}

// ---- Signatures and element types ----

int reflgetsignature(kvexecctx *ctx, void *) {
  kvprocref *r = routinearg(ctx);
  if (!r) return KV_ST_REPORTED;
  const char *sig = nullptr;
  ni()->getprocinfo(r, &sig, nullptr, nullptr);
  // The top slot is the one that routinearg left for the result. A routine without a signature
  // gives an empty string.
  kvmod_top(ctx)->p = const_cast<char *>(ni()->regstring(ctx, sig ? sig : ""));
  return 0;
}

int reflgetnbargs(kvexecctx *ctx, void *) {
  kvprocref *r = routinearg(ctx);
  if (!r) return KV_ST_REPORTED;
  int n = 0;
  ni()->getprocinfo(r, nullptr, &n, nullptr);
  kvmod_top(ctx)->i = n;
  return 0;
}

int reflgetrettype(kvexecctx *ctx, void *) {
  kvprocref *r = routinearg(ctx);
  if (!r) return KV_ST_REPORTED;
  int type = 0;
  ni()->getprocinfo(r, nullptr, nullptr, &type);
  // Gives the base type alone, without kind or flag bits.
  kvmod_top(ctx)->i = typebase(type);
  return 0;
}

int reflgeteltypeset(kvexecctx *ctx, void *) { return eltypeof(ctx, ni()->getsettype); }
int reflgeteltypelist(kvexecctx *ctx, void *) { return eltypeof(ctx, ni()->getlisttype); }
int reflgeteltypearr(kvexecctx *ctx, void *) { return eltypeof(ctx, ni()->getarrtype); }

// ---- Type properties ----

bool refltesttypemask(int t, int mask) {
  // 0 and -1 are what the find routines answer for nothing bound and binding refused, so they fail
  // here even under an empty mask.
  if (t == 0 || t == -1) return false;
  const int kind = typekind(t);
  // A kind or base type in the mask must match exactly; when that part of the mask is zero, it is
  // not tested.
  if (typekind(mask) && typekind(mask) != kind) return false;
  if (typebase(mask) && typebase(mask) != typebase(t)) return false;
  const auto ut = static_cast<unsigned>(t);
  const bool collection = kind == KV_TYP_SET || kind == KV_TYP_LIST;
  struct Property {
    int bit;
    bool holds;
  };
  // The left column has the EPROP_ bits of the mask, while the conditions test the type word,
  // where the same bits mean other things. For t = 0x62001, & 0x3f000 gives 0x22000, so the sparse
  // bit 0x200000 holds; & 0x7f000 gives 0x62000, so 0x1000000 holds and 0x800000 does not. The
  // first two rows are opposites, as are the last two.
  const Property props[] = {
      {0x20000, kind == 0 || (kind == 0x1000 && (t & 0x80000)) || (collection && !(t & KV_TYP_DYNAMIC))},
      {0x40000, kind != 0 && !(kind == 0x1000 && (t & 0x80000)) && !(collection && !(t & KV_TYP_DYNAMIC))},
      {0x80000, (t & 0x5ffff) == 0x3001},
      {0x100000, (t & 0x5f000) == 0x43000},
      {0x200000, (t & 0x3f000) == 0x22000},
      {0x400000, (t & 0x3f000) == 0x2000},
      {0x800000, (t & 0x7f000) == 0x22000},
      {0x1000000, (t & 0x7f000) == 0x62000},
      {0x2000000, ut < 0x100000u},
      {0x4000000, ut > 0xfffffu},
  };
  for (const Property &p : props)
    if ((mask & p.bit) && !p.holds) return false;
  return true;
}

int refltesttype(kvexecctx *ctx, void *) {
  const int t = kvmod_popint(ctx);
  // The mask's slot is read before the line below overwrites it with the result.
  const int mask = kvmod_arg(ctx, 0).i;
  kvmod_arg(ctx, 0).i = refltesttypemask(t, mask) ? 1 : 0;
  return 0;
}

// ---- Record fields ----

int reflgetallfields(kvexecctx *ctx, void *mc) {
  const int type = kvmod_arg(ctx, 0).i;
  auto *names = static_cast<kvlist *>(kvmod_arg(ctx, 1).p);
  auto *types = static_cast<kvlist *>(kvmod_arg(ctx, 2).p);
  dropall(ctx, 3);
  if (!names || !types) return reflfail(ctx, "REFLECT: Trying to access an uninitialized entity.\n");
  // A list that cannot be reset is still accepted when it is already empty.
  for (kvlist *l : {names, types})
    if (ni()->resetlist(ctx, l) != 0 && ni()->getlistsize(l) != 0) return reflfail(ctx, "REFLECT: List not valid.\n");
  // A type that is no record is not an error here: both lists simply stay empty.
  const reflrecinfo *info = reflrecinfo_of(ctx, static_cast<reflcontext *>(mc), type);
  for (int i = 0; info && i < info->count; ++i) {
    kvvalue t{};
    t.i = info->types[i];
    if (appendstring(ctx, names, info->names[i]) != 0 || ni()->addlistelt(ctx, types, KV_TYP_INT, &t) != 0)
      return reflfail(ctx, "REFLECT: Failed to store value.\n");
  }
  return 0;
}

int reflgetfieldname(kvexecctx *ctx, void *mc) {
  const int type = kvmod_popint(ctx);
  const int n = kvmod_arg(ctx, 0).i;
  const reflrecinfo *info = fieldtable(ctx, static_cast<reflcontext *>(mc), type, n);
  if (!info) return KV_ST_REPORTED;
  // The name was interned when the table was built, so it can be returned as it is.
  kvmod_arg(ctx, 0).p = const_cast<char *>(info->names[n - 1]);
  return 0;
}

int reflgetfieldtype(kvexecctx *ctx, void *mc) {
  const int type = kvmod_popint(ctx);
  const int n = kvmod_arg(ctx, 0).i;
  const reflrecinfo *info = fieldtable(ctx, static_cast<reflcontext *>(mc), type, n);
  if (!info) return KV_ST_REPORTED;
  kvmod_arg(ctx, 0).i = info->types[n - 1];
  return 0;
}

int reflfindfield(kvexecctx *ctx, void *mc) {
  const int type = kvmod_popint(ctx);
  const char *name = static_cast<const char *>(kvmod_arg(ctx, 0).p);
  const reflrecinfo *info = reflrecinfo_of(ctx, static_cast<reflcontext *>(mc), type);
  // Starts at -1 when the type is no record and at 0 for not found; a match gives the position
  // from 1, so the third name yields 3.
  int found = info ? 0 : -1;
  // Interning the wanted name makes the pointer comparison below enough, without comparing text.
  const char *interned = name ? ni()->regstring(ctx, name) : nullptr;
  for (int i = 0; info && i < info->count && found == 0; ++i)
    if (info->names[i] == interned) found = i + 1;
  kvmod_arg(ctx, 0).i = found;
  return 0;
}

int reflgetfieldval(kvexecctx *ctx, void *mc) {
  kvvalue rec{};
  const int t = resolvedarg(ctx, 0, &rec, 1);
  const int n = kvmod_arg(ctx, 2).i;
  auto *u = static_cast<kvunion *>(kvmod_arg(ctx, 3).p);
  kvslot *result = dropargs(ctx, 4);
  // The result slot is the one that held the union, so u has to be read first. A null result tells
  // the model that there was no error.
  result->p = nullptr;
  if (!u) return reflfail(ctx, "REFLECT: Trying to access an uninitialized union.\n");
  const reflrecinfo *info = nullptr;
  if (const int st = recordarg(ctx, static_cast<reflcontext *>(mc), t, rec, &info)) return st;
  if (n < 1 || n > info->count) {
    // A wrong field number becomes an error value that the model can examine, whereas an unusable
    // argument ends in a message and a failure status.
    reflseterror(ctx, result, 4, "Invalid field number");
    return 0;
  }
  kvvalue field{};
  // The host's own field number is used, not n, because the table leaves some fields out and the
  // two can differ.
  ni()->getfieldval(ctx, t, rec.p, info->numbers[n - 1], &field);
  if (!reflbindunion(ctx, u, info->types[n - 1], &field)) return reflfail(ctx, "REFLECT: Cannot save return value.\n");
  return 0;
}

namespace {

// Writes v (type vt) into field number of record rec whose type is e: 0 written.
int writefield(kvexecctx *ctx, int rtype, void *rec, int number, int e, int vt, kvvalue v) {
  if (e >= 1 && e <= KV_TYP_BOOL) {
    // The one conversion for basic types: an integer is widened for a real field. Other
    // differences in type are refused.
    if (vt == KV_TYP_INT && e == KV_TYP_REAL) {
      v.r = v.i;
      vt = KV_TYP_REAL;
    }
    return vt == e ? ni()->setfield(ctx, rtype, rec, number, &v) : 1;
  }
  if (typekind(e) != 0 || typebase(e) <= KV_TYP_BOOL) return 1;
  kvvalue cell{};
  ni()->getfieldval(ctx, rtype, rec, number, &cell);
  // Non-basic fields are written through the object they already hold, so an empty field cannot be
  // filled.
  if (!cell.p) return 1;
  if (typekind(refltypedef(ctx, e)) == KV_TYP_UNION)
    return ni()->setunvalue(ctx, static_cast<kvunion *>(cell.p), vt, &v);
  int props = 0;
  // The value must have the field's base type, be plain or a reference, and belong to a type that
  // supports copying.
  if (typebase(vt) != typebase(e) || typekind(vt) > 0x1000 || ni()->gettypeprop(ctx, e, 1, &props) != 0 ||
      !(props & KVDSO_TP_COPY))
    return 1;
  // Copies the contents into the field's object, which stays in place for others that refer to it.
  return ni()->copyobj(ctx, e, cell.p, v.p);
}

}  // namespace

int reflsetfieldval(kvexecctx *ctx, void *mc) {
  kvvalue rec{}, v{};
  const int t = resolvedarg(ctx, 0, &rec, 1);
  const int n = kvmod_arg(ctx, 2).i;
  // The value's `?` follows the record's two slots and the field number, so it starts at slot 3
  // and five slots are dropped in all.
  const int vt = resolvedarg(ctx, 3, &v, 0);
  kvslot *result = dropargs(ctx, 5);
  result->p = nullptr;
  const reflrecinfo *info = nullptr;
  if (const int st = recordarg(ctx, static_cast<reflcontext *>(mc), t, rec, &info)) return st;
  if (vt <= 0) return reflfail(ctx, "REFLECT: Trying to access an uninitialized union.\n");
  // The range test has to come first, as the next branch indexes the table with n - 1. Both
  // failures return an error value with code 4 and differ only in the text.
  if (n < 1 || n > info->count)
    reflseterror(ctx, result, 4, "Invalid field number");
  else if (writefield(ctx, t, rec.p, info->numbers[n - 1], info->types[n - 1], vt, v) != 0)
    reflseterror(ctx, result, 4, "Failed to access record");
  return 0;
}

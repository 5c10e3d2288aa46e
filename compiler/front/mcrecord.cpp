// Record types: building a record type from its fields, checking a record declared
// again against the existing one (forward declarations, package requirements and
// imports), completing one first known with fewer fields, and the field entries
// "%" + code + "." + name through which field references resolve.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/front/mcannot.h"
#include "compiler/front/mcbuild.h"
#include "compiler/front/mcdecl.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mctypes.h"

namespace {

// Turns parsed or imported fields into a registered record type. The grammar actions collect
// fields and switch visibility through kvmcs.blkflags, then declare_record or anon_record restores
// those flags and calls defrecord. defrecord puts the fields in declaration order, rejects
// recursion and passes them to chkrecdef, which accepts the existing type, refuses the new one, or
// has mketyperecord build or complete it. regrecfields then stores the names and enters the fields
// in the main dictionary. A type code of 0 means failure along this path.
constexpr uint32_t kPrivMark = MCK_PRIVATE;  // high 12 bits 0xffe: a private field
constexpr uint32_t kRecordPublic = 0x8;      // block flag: every field public
// The limit itself is refused, so a record has at most 1023 fields.
constexpr int kMaxFields = 1024;

bool privfield(uint32_t t) { return (t & MCK_SCOPEMASK) == kPrivMark; }
bool named(const char *n) { return n && *n; }

// A type defined in Kavri (not a module's) whose type symbol is private.
bool privkavri(uint32_t t) {
  kvmctype *r = t >= MCT_FIRST ? typerecof(t) : nullptr;
  kvhte *sym = r && (r->flags & MCTF_KAVRI) ? typesymof(t) : nullptr;
  return sym && isprivate(sym);
}
int fieldcount(const kvmctype *r) { return r->count & 0xffff; }
int recstate(const kvmctype *r) { return (r->count >> 16) & 0xffff; }
// The field count sits in the low 16 bits and the state above it, so assigning count directly
// wipes the state.
void setstate(kvmctype *r, int state) { r->count = (r->count & 0xffff) | (state << 16); }

std::string hex3(uint32_t code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%%%03x", code & 0xfff);
  return buf;
}

// Returns null unless the symbol is a record type defined in Kavri, so module types and other
// structures are not taken for one.
kvmctype *recordof(const kvhte *s) {
  if (symstruct(s) != STRUCT_USRTYPE) return nullptr;
  kvmctype *r = typerec(s);
  return r && (r->flags & MCTF_KAVRI) && (r->structure & MCK_STRUCTMASK) == STRUCT_RECORD ? r : nullptr;
}

// The first n fields of the record against the new ones: types and names.
bool sameprefix(const kvmctype *r, int n, const uint32_t *types, const char *const *names) {
  for (int i = 0; i < n; ++i)
    if (r->w2.fieldtypes[i] != types[i]) return false;
  return !names || !samefieldnames(n, r->w1.fieldnames, names);
}

uint32_t refused(const kvhte *s) {
  comperror(MCMSG_109_TRYING_REDEFINE, nsqualname(s, 0));
  return 0;
}

}  // namespace

// Returns 0 when the names agree and 1 at the first conflict. An unnamed field on either side
// agrees with anything, and a "." entry ends the comparison, as the fields after it are unnamed.
// Names are compared by address and must be interned.
int samefieldnames(int n, const kvlstcell *list, const char *const *names) {
  for (int i = 0; i < n && list; ++i, list = list->next) {
    const char *had = static_cast<const exprnode *>(list->item)->f[0].s;
    if (!named(had) || !named(names[i])) continue;
    if (had[0] == '.') return 0;
    if (had != names[i]) return 1;
  }
  return 0;
}

// Replaces the name list and enters the fields in the dictionary, returning the type code, or 0 on
// a conflict. Without names it changes nothing and returns the code.
uint32_t regrecfields(uint32_t c, int n, kvlstcell **list, const uint32_t *types, const char *const *names, int state) {
  if (!names) return c;
  // A model's own records keep every field name, which its values need to print; a
  // package names its private fields only for the debugger, since importers read the
  // names as the fields they may use.
  bool debug = ((kvmcs.compflags & MCF_DEBUG) || !(kvmcs.compflags & MCF_PACKAGE)) && (state & 3);
  kvlstcell *out = nullptr;
  int skipped = 0;
  const char *empty = mcintern("");
  for (int i = 0; i < n; ++i) {
    if (named(names[i]) && (!privfield(types[i]) || debug)) {
      // Gaps are written once a later name shows they are needed. Fields a, unnamed, b, unnamed,
      // unnamed give "a", "", "b", "."; a list without a single name stays empty.
      for (; skipped; --skipped) out = lstcons(&kvmcs.pool, mkexp_str(empty), out);
      out = lstcons(&kvmcs.pool, mkexp_str(names[i]), out);
    } else {
      ++skipped;
    }
  }
  if (out && skipped == 1) out = lstcons(&kvmcs.pool, mkexp_str(empty), out);
  if (out && skipped >= 2) out = lstcons(&kvmcs.pool, mkexp_str(mcintern(".")), out);
  lstfree(&kvmcs.pool, *list, 0);
  *list = lstrev(out);
  for (int i = 0; i < n; ++i) {
    if (!named(names[i]) || (privfield(types[i]) && !(state & 1))) continue;
    std::string entry = hex3(c) + "." + names[i];
    kvhte *e = kvfindstring(kvmcs.maindict, entry.c_str(), 1);
    uint32_t kind = (types[i] & MCK_TYPEMASK) | STRUCT_RECORD;
    // The field's position goes above the 12 bits of the type code: position 2 in type 0x2a gives
    // 0x202a. Entering the same field again with equal values is accepted.
    int64_t value = (static_cast<int64_t>(i) << 12) | c;
    if (e->type != 0 && (e->type != kind || e->value.i != value)) {
      comperror(MCMSG_109_TRYING_REDEFINE, e->name);
      return 0;
    }
    e->type = kind;
    e->value.i = value;
  }
  return c;
}

// Builds a new record type, or refills the existing one when s already has a type, so that its
// code stays the same. A null s makes an anonymous record named after its number.
uint32_t mketyperecord(kvhte *s, int n, const uint32_t *types, const char *const *names, int state) {
  if (n >= kMaxFields) {
    compinterr(MCMSG_2_GENERAL_ERROR, "mketyperecord", "too many fields for a record");
    return 0;
  }
  bool priv = (!s || s->did <= 1) && !(kvmcs.blkflags & MCB_PUBLIC);
  uint32_t flags = n > 32 ? 0x45c : n >= 1 ? 0x245c : 0x2450;
  uint32_t highest = 0;
  // Field types can only take bits away from the starting flags, so the record keeps a property
  // when its fields allow it, and a 0 set on the way stays 0. The highest type code is noted for
  // the order check below.
  for (int i = 0; i < n; ++i) {
    uint32_t t = types[i] & MCK_TYPEMASK;
    if (names && !named(names[i]) && !privfield(types[i])) mcinterr("mketyperecord", "private or not?");
    if (!names && !privfield(types[i])) mcinterr("mketyperecord", "private or not?");
    // A package cannot export a field whose type it keeps private: a user error here,
    // where the type's privacy is known, rather than an internal one.
    if ((kvmcs.compflags & MCF_PACKAGE) && !privfield(types[i]) && privkavri(t)) {
      comperror(MCMSG_174_FIELD_MUST_PUBLIC_TYPE, names && named(names[i]) ? names[i] : "");
      return 0;
    }
    if (t == MCT_MPVAR) {
      flags = 0;
    } else if (t == MCT_LINCTR) {
      flags &= ~0xcu;
    } else if (t >= MCT_FIRST) {
      uint32_t tf = typerecof(t) ? typerecof(t)->flags : 0;
      flags &= ~0x2000u;
      for (uint32_t bit : {0x10u, 0x400u, 0x40u})
        if (!(tf & bit)) flags &= ~bit;
      // These two bits stand or fall together: a field type lacking either one removes both.
      if ((tf & 0xc) != 0xc) flags &= ~0xcu;
    }
    if (t > highest) highest = t;
  }
  kvmctype *rec;
  if (!s) {
    std::string name = hex3(static_cast<uint32_t>(findtypnum(nullptr)));
    s = kvfindstring(kvmcs.maindict, name.c_str(), 1);
    if (s->type != 0) mcinterr("mketyperecord", "double registration");
  }
  if (s->type != 0 && s->type != MCK_UNDEFINED) {
    rec = typerec(s);
    rec->flags = flags | MCTF_KAVRI;
    uint32_t code = static_cast<uint32_t>(findtypnum(s));
    // A field type numbered after the record would be registered later than the record using it.
    // State bit 4 makes the record register again at the end; this can happen once, and not for a
    // private record.
    if (highest > code) {
      if ((recstate(rec) & 4) || priv) {
        compinterr(MCMSG_2_GENERAL_ERROR, "mketyperecord", "double dico duplicate");
        return 0;
      }
      state |= 4;
    }
  } else {
    rec = mcnew<kvmctype>();
    rec->flags = flags | MCTF_KAVRI;
    s->type = (priv ? MCK_PRIVATE : 0) | STRUCT_USRTYPE | MCT_UNREG;
    s->value.ptr = rec;
    if (s->name && s->name[0] != '%') {
      rec->owner = s;
      regsymbol(s, priv ? (kvmcs.blkflags & ~MCB_PUBLIC) : MCB_PUBLIC);
      findtypnum(s);
    } else {
      findtypnum(s);
      regsymbol(s, kvmcs.blkflags);
    }
  }
  rec->structure = STRUCT_RECORD;
  rec->count = n;
  setstate(rec, state);
  // regrecfields frees the list it is handed, so the pointer must be cleared before that call.
  rec->w1.fieldnames = nullptr;
  rec->w2.fieldtypes = nullptr;
  if (n) {
    rec->w2.fieldtypes = static_cast<uint32_t *>(mcalloc(sizeof(uint32_t) * static_cast<size_t>(n)));
    // The types are copied because defrecord passes arrays that end with its own call.
    std::memcpy(rec->w2.fieldtypes, types, sizeof(uint32_t) * static_cast<size_t>(n));
  }
  rec->w3.datablock = 0;
  rec->fieldnamesblk = 0;
  if (state & 4) regsymbol(s, kvmcs.blkflags);
  return regrecfields(symtype(s), n, &rec->w1.fieldnames, types, names, state);
}

// Compares a declaration with what is known of the symbol. State bits 1 and 2 mark a real
// definition; without them, as for imports, trailing private fields are dropped first, so five
// fields ending in two private ones count as three.
uint32_t chkrecdef(kvhte *s, int n, const uint32_t *types, const char *const *names, int state) {
  bool given = (state & 3) != 0;
  while (!given && n >= 1 && privfield(types[n - 1])) --n;
  if (!s || s->type == 0 || s->type == MCK_UNDEFINED) return mketyperecord(s, n, types, names, state);
  kvmctype *r = recordof(s);
  if (!r) return refused(s);
  int c = fieldcount(r);
  uint32_t code = symtype(s);
  int had = recstate(r);
  // With equal counts the types and names must agree. The first real definition after imports also
  // records its state and names; otherwise the existing code is returned.
  if (n == c && n >= 1) {
    if (!sameprefix(r, n, types, names)) return refused(s);
    if (!given || (had & 3)) return code;
    setstate(r, had | (state & 3));
    return regrecfields(code, n, &r->w1.fieldnames, types, names, state);
  }
  // An import may know fewer fields than the record has, as long as they match its beginning, but
  // a real definition may not.
  if (n < c || n == 0) {
    if (!given && (n == 0 || sameprefix(r, n, types, names))) return code;
    return refused(s);
  }
  // More fields can complete a record known so far from imports alone, when the old fields form
  // the beginning of the new ones.
  if (!(had & 3) && sameprefix(r, c, types, names)) return mketyperecord(s, n, types, names, state);
  return refused(s);
}

// Searches arrays and records to any depth and stops at types not defined in Kavri. The recursion
// ends because defrecord refuses a record that would contain itself.
int typecontains(uint32_t t, uint32_t target) {
  if (t == target) return 1;
  kvmctype *r = typerecof(t);
  if (!r || !(r->flags & MCTF_KAVRI)) return 0;
  switch (r->structure & MCK_STRUCTMASK) {
    case STRUCT_ARRAY:
      return typecontains(r->structure & MCK_TYPEMASK, target);
    case STRUCT_RECORD:
      for (int i = 0; i < fieldcount(r); ++i)
        if (typecontains(r->w2.fieldtypes[i] & MCK_TYPEMASK, target)) return 1;
      return 0;
    default:
      return 0;
  }
}

uint32_t defrecord(kvhte *s, kvlstcell *fields) {
  bool import = (kvmcs.blkflags & MCB_IMPORT) != 0;
  // An import may name a record without fields, as a forward declaration; elsewhere an empty
  // record fails.
  if (!fields) return import ? chkrecdef(s, 0, nullptr, nullptr, 0) : 0;
  std::vector<uint32_t> types;
  std::vector<const char *> names;
  for (kvlstcell *c = fields; c; c = c->next) {
    auto *f = static_cast<kvmcfield *>(c->item);
    // The list is newest first, so inserting at the front restores declaration order, and types
    // and names stay at matching positions.
    types.insert(types.begin(), f->type);
    names.insert(names.begin(), f->name);
  }
  // A symbol that is not yet a record has no code its fields could refer to, so the recursion
  // check is needed for known records only.
  uint32_t self = s && recordof(s) ? symtype(s) : 0;
  for (uint32_t t : types) {
    if (self && typecontains(t & MCK_TYPEMASK, self)) {
      comperror(MCMSG_139_RECURSIVE_DECLARATION_RECORD_TYPE, s && s->name ? s->name : "anonymous");
      return 0;
    }
  }
  // The public flag is forced on while a definition is built, so that mketyperecord does not make
  // the type private. There is no return before the flags are put back.
  uint32_t saved = kvmcs.blkflags;
  if (!import) kvmcs.blkflags |= MCB_PUBLIC;
  uint32_t code = chkrecdef(s, static_cast<int>(types.size()), types.data(), names.data(), import ? 0 : 1);
  kvmcs.blkflags = saved;
  return code;
}

// ---- Grammar actions ----

long record_flags() { return static_cast<long>(kvmcs.blkflags & (MCB_PUBLIC | kRecordPublic)); }

// The second flag keeps later field groups from clearing the public one.
void record_public() { kvmcs.blkflags |= MCB_PUBLIC | kRecordPublic; }

long field_public_none() {
  if (!(kvmcs.blkflags & kRecordPublic)) kvmcs.blkflags &= ~MCB_PUBLIC;
  return 1;
}

long field_public() {
  kvmcs.blkflags |= MCB_PUBLIC;
  return 2;
}

// Gives all names of one group the same type word, marked private unless the group or the whole
// record is public.
kvlstcell *record_fields(long, kvlstcell *names, long type) {
  bool pub = (kvmcs.blkflags & (MCB_PUBLIC | kRecordPublic)) != 0;
  uint32_t word = (static_cast<uint32_t>(type) & MCK_TYPEMASK) | (pub ? 0 : kPrivMark);
  kvlstcell *out = nullptr;
  for (kvlstcell *c = names; c; c = c->next) {  // newest first, as the field list
    auto *f = mcnew<kvmcfield>();
    f->name = static_cast<kvhte *>(c->item)->name;
    f->type = word;
    out = lstappend(&kvmcs.pool, f, out);
  }
  // A public mark covers one field group, so the next one starts private again.
  if (!(kvmcs.blkflags & kRecordPublic)) kvmcs.blkflags &= ~MCB_PUBLIC;
  return out;
}

namespace {

// Puts back the two visibility bits that record_flags saved and leaves the other flags as they are
// now. The saved value must hold no other bits, since it is ORed in whole.
void restoreflags(long saved) {
  kvmcs.blkflags = (kvmcs.blkflags & ~(MCB_PUBLIC | kRecordPublic)) | static_cast<uint32_t>(saved);
}

}  // namespace

// Returns 0 on success and 1 on failure. The flags are restored before the first check, so an
// early return does not leave the record's visibility behind.
int declare_record(kvhte *name, int, long saved, kvlstcell *fields) {
  restoreflags(saved);
  if ((kvmcs.blkflags & MCB_ROUTINE) || kvmcs.curlevel > 1) {
    comperror(MCMSG_130_TYPE_DEFINITION_CANNOT_LOCAL);
    return 1;
  }
  if (!name) return 1;  // a name refused already
  if (name->type == MCK_UNDEFINED) name->type = 0;
  if (!defrecord(name, fields)) return 1;
  doctypedef(name, "doc.typedef");
  return 0;
}

long anon_record(long saved, kvlstcell *fields) {
  restoreflags(saved);
  // Failure is passed on as -1 here, unlike the 0 that defrecord uses.
  uint32_t code = defrecord(nullptr, fields);
  return code ? static_cast<long>(code) : -1;
}

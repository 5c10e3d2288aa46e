// Symbols of imported packages: the back end declares a package's public routines and
// its other public symbols here while it reads the package's BIM file. A symbol may be
// declared by the package and required by it (waiting for its definition), and the
// model may have declared it already.
#include <string>
#include <vector>

#include "compiler/front/mcdecl.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mctypes.h"

namespace {

// The bits that say what a symbol is, its type and structure; the remaining bits of a type word
// are flags that are carried over separately.
constexpr uint32_t kKindMask = MCK_TYPEMASK | MCK_STRUCTMASK;
constexpr uint32_t kImportFlags = 0x0c000000;  // public, package import
// Marks a routine whose body lives in a package. It is no real block: compare it, but never follow
// it.
kvmcblock *const kImportedBody = reinterpret_cast<kvmcblock *>(1);

// A name marked MCK_UNDEFINED has a nonzero type but still counts as not declared.
bool declared(const kvhte *s) { return s->type != 0 && s->type != MCK_UNDEFINED; }

// Returns 1, as `invalid` does, so that callers can report and fail in one statement.
int cannotdefine(const kvhte *s, const char *package) {
  comperror(MCMSG_302_SYMBOL_CANNOT_DEFINED_REDEFINITION, nsqualname(s, 0), package);
  return 1;
}

int invalid(const kvhte *s, const char *package) {
  comperror(MCMSG_326_INVALID_DEFINITION_SYMBOL, nsqualname(s, 0), package);
  return 1;
}

void requirement(kvhte *s, const char *package) {
  // The hook is optional; without it requirements are not recorded.
  if (mcsetreqmt) mcsetreqmt(s, package);
}

// Array record of a package's array: index sets named by the comma-separated text.
kvmcarray *pkgarray(const char *names) {
  std::string text = names ? names : "";
  kvlstcell *refs = nullptr;
  std::vector<kvhte *> sets;
  // The `<=` gives empty text, or text ending in a comma, one more round with an empty name, which
  // is rejected.
  for (size_t from = 0; from <= text.size();) {
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    std::string n = text.substr(from, comma - from);
    kvhte *set = n.empty() ? nullptr : nslookupl(n.data(), n.size(), KVDICO_FINDONLY);
    // Index sets must be declared before the arrays that use them; an unknown name or one that is
    // no set makes the whole array invalid.
    if (!set || symstruct(set) != STRUCT_SET) return nullptr;
    sets.push_back(set);
    from = comma + 1;
  }
  auto *a = mcnew<kvmcarray>();
  a->nbndx = static_cast<int>(sets.size());
  a->ndxsets = static_cast<kvhte **>(mcalloc(sizeof(kvhte *) * sets.size()));
  for (size_t i = 0; i < sets.size(); ++i) {
    a->ndxsets[i] = sets[i];
    auto *sr = static_cast<kvmcsetrec *>(sets[i]->value.ptr);
    // The flags add up over the dimensions: one integer range and one other set, both with
    // privndx, give 3.
    if (sr && sr->privndx) a->ndxflags |= symvalcode(sets[i]->type) == (EXS_RANGE | EXT_INT) ? 1 : 2;
    refs = lstcons(&kvmcs.pool, mkexp_symref(sets[i]), refs);
  }
  a->ndxlist = refs;
  a->ndxnames = names;
  return a;
}

}  // namespace

// Declares `s` for package `p`, or completes it. A nonzero `v` means the package supplies the
// symbol with storage word `w`; zero means it only requires it, and storage -2 then marks the
// symbol as waiting. Returns 0, or 1 after a message.
int declpkgsym(const char *p, kvhte *s, uint32_t k, int32_t w, const char *t, int v) {
  // True when the sign bit is set and the low two bits are 10, as in -2 (0xfffffffe); such a word
  // states a requirement, not data.
  bool reqword = (static_cast<uint32_t>(w) & 0x80000003u) == 0x80000002u;
  bool data = v && !reqword && (k & MCK_STRUCTMASK);
  // Refused are symbols of level -256, a second definition of a symbol that is not waiting, and a
  // declaration that differs from the existing one.
  if (s->level == -256 || (declared(s) && !isreqmt(s) && data) || (declared(s) && !samedecl(s, k, nullptr, t)))
    return cannotdefine(s, p);
  if (declared(s) && (data || !v || (k & kKindMask))) {
    int32_t *stg = storageof(s);
    if (!data) {
      if (stg && *stg == -2) {
        if (symstruct(s) == STRUCT_ARRAY)
          regsymbolarr(s);
        else
          regsymbol(s, kImportFlags);
      }
    } else if (stg) {
      // The test has to come before `w` overwrites the -2, since only a waiting symbol is
      // registered here.
      if (*stg == -2) regsymbol(s, MCB_PUBLIC);
      *stg = w;
    }
    return 0;
  }
  if (s->type == MCK_UNDEFINED) s->type = 0;
  switch (k & MCK_STRUCTMASK) {
    case STRUCT_LIST:
    case STRUCT_SET:
      s->type = k;
      s->value.ptr = mcnew<kvmcsetrec>();
      break;
    case MCK_INDEX:
      if (!v) return invalid(s, p);
      s->type = k;
      s->value.ptr = const_cast<char *>(t);
      regsymbol(s, MCB_PUBLIC);
      return 0;
    case STRUCT_CONST: {
      // The constant arrives as text and its type is derived from that text, so a type in `k` or
      // another opening character is invalid.
      if ((k & MCK_TYPEMASK) || !t || (t[0] != '[' && t[0] != '{')) return invalid(s, p);
      if (!v) {
        s->type = getcsttyp(t) | (k & ~kKindMask);
        auto *r = mcnew<kvmcsetrec>();
        r->storage = -2;
        s->value.ptr = r;
        return 0;
      }
      // This and `waiting` must be read before the type and record of `s` are replaced below.
      bool isnew = !declared(s);
      kvhte *c =
          t[0] == '[' ? nameconstlist(t, 0, static_cast<uint32_t>(w)) : nameconstset(t, 0, static_cast<uint32_t>(w));
      auto *r = static_cast<kvmcsetrec *>(c->value.ptr);
      bool waiting = !isnew && storageof(s) && *storageof(s) == -2;
      s->type = (c->type & (kKindMask | MCK_HASHED | MCK_DYNAMIC)) | (k & ~kKindMask);
      // The symbol shares the record of the named constant instead of copying it.
      s->value.ptr = r;
      if (isnew || waiting) regsymbol(s, MCB_PUBLIC);
      return 0;
    }
    case STRUCT_REF:
      s->type = k;
      s->value.ptr = mcnew<kvmcscalar>();
      break;
    case STRUCT_ARRAY: {
      kvmcarray *a = pkgarray(t);
      if (!a) return invalid(s, p);
      s->type = k;
      s->value.ptr = a;
      if (!(kvmcs.compflags & MCF_PACKAGE) && (kvmcs.compflags & (MCF_KEEPNAMES | MCF_DEBUG)) && s->name)
        defndxnamecst(s);
      break;
    }
    default:
      return invalid(s, p);
  }
  // Common end for lists, sets, scalars and arrays; the index and constant cases have returned
  // already.
  int32_t *stg = storageof(s);
  if (v) {
    if (stg) *stg = w;
    regsymbol(s, MCB_PUBLIC);
    if (reqword) requirement(s, p);
  } else if (stg) {
    *stg = -2;
  }
  return 0;
}

// Finds or creates the routine with signature `g` among the overloads of `s`. With `u` set, `q`
// zero supplies the routine and `q` nonzero only requires it. Returns null after a message.
kvhte *declextproc(const char *p, kvhte *s, uint32_t k, uint8_t b, const char *g, int q, int u) {
  bool function = (k & MCK_TYPEMASK) != 0;
  if (declared(s)) {
    uint32_t st = symstruct(s);
    // Overloads of one name must be all functions or all procedures.
    if ((st != STRUCT_ROUTINE && st != MCK_LIBROUTINE) || ((symtype(s) != 0) != function)) {
      cannotdefine(s, p);
      return nullptr;
    }
    for (kvhte *o = s; o; o = o->next_same) {
      if (symstruct(o) != STRUCT_ROUTINE && symstruct(o) != MCK_LIBROUTINE) continue;
      const char *osig =
          symstruct(o) == STRUCT_ROUTINE ? procrec(o)->signature : static_cast<kvmclibproc *>(o->value.ptr)->signature;
      // A missing signature equals an empty one.
      if (std::string(osig ? osig : "") != (g ? g : "")) continue;
      if (symstruct(o) != STRUCT_ROUTINE) {
        cannotdefine(o, p);
        return nullptr;
      }
      kvmcproc *rec = procrec(o);
      if (!q) {
        if (!u) return o;
        // A routine that already has a body, from the model or from another package, cannot be
        // defined again.
        if (rec->body) {
          cannotdefine(o, p);
          return nullptr;
        }
        rec->state = 3;
        rec->body = kImportedBody;
        return o;
      }
      if (rec->state == 3 && rec->body == kImportedBody && u) {
        requirement(o, p);
        if (o->name && o->name[0] != '!') regsymbol(o, MCB_PUBLIC);
      }
      return o;
    }
  }
  // No overload has this signature: a declared name gets a further entry, while an undeclared one
  // is used itself and moved to level 1.
  kvhte *n = declared(s) ? kvduphtentry(nsrecord(s->did)->dico, s, 1) : s;
  if (!declared(s) && n->level != 1) kvchlevhte(nsrecord(n->did)->dico, n, 1);
  n->type = k;
  auto *rec = mcnew<kvmcproc>();
  rec->nbparams = b;
  rec->signature = g;
  n->value.ptr = rec;
  if (u) {
    // "!x" is hidden and stays unregistered; "!!x" is not.
    bool hidden = n->name && n->name[0] == '!' && n->name[1] != '!';
    if (!hidden) regsymbol(n, MCB_PUBLIC);
    // A required routine returns before it gets the imported body, which a later defining call
    // supplies.
    if (q) {
      requirement(n, p);
      return n;
    }
  }
  rec->state = 3;
  rec->body = kImportedBody;
  return n;
}

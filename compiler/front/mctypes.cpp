// Compiler type registry: registration of type codes, user type names, and the type
// constructors that build canonical names so that one structure gets one code.
#include "compiler/front/mctypes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/front/mcdatablk.h"
#include "compiler/front/mcdecl.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mctree.h"

// Gives each type structure a 12-bit code by way of a canonical name in the main dictionary. A
// constructor spells the name from its parts and asks findorcreate for it; only for a new entry
// does it build a record and pass it to settle, where findtypnum assigns the next number and
// stores the symbol in kvmcs.types. typesymof and typerecof go the other way, from code to symbol
// and record. Names contain the codes of their parts, so a part must be registered before a type
// that uses it. The two hooks here are called only when set.
void (*mcregmodtype)(kvhte *typesym) = nullptr;
void (*mcnextglobal)(kvhte *sym, uint32_t type) = nullptr;

namespace {

constexpr int kGrowth = 16;
constexpr uint32_t kNewType = STRUCT_USRTYPE | MCT_UNREG;  // 0x8fff
constexpr uint32_t kNewPrivType = MCK_PRIVATE | STRUCT_USRTYPE | MCT_UNREG;

bool registered(uint32_t code) {
  // The lower bound is tested first because the subtraction is unsigned and would wrap for basic
  // codes.
  return code >= MCT_FIRST && code != MCT_UNREG && code - MCT_FIRST < static_cast<uint32_t>(kvmcs.ntypes);
}

bool iskavri(uint32_t code) {
  kvmctype *r = typerecof(code);
  return r && (r->flags & MCTF_KAVRI);
}

// Codes without a symbol, the basic ones included, count as public.
bool isprivtype(uint32_t code) {
  kvhte *t = typesymof(code);
  return t && isprivate(t);
}

std::string hexcode(uint32_t code) {
  char buf[8];
  // The width is fixed at three digits, so 0x2a gives "%02a"; newprocreftype relies on it to find
  // codes inside a name.
  std::snprintf(buf, sizeof buf, "%%%03x", code & 0xfff);
  return buf;
}

// Element of a set or list name: basic letter, "%" + hex, or "n" + module type name.
std::string elementname(uint32_t code) {
  if (code < MCT_SLOT) return std::string(1, basictypeletter(code));
  if (iskavri(code)) return hexcode(code);
  kvhte *t = typesymof(code);
  return "n" + std::string(t && t->name ? t->name : "");
}

// A code inside a name: basic letter (when letters and below 9), "%" + hex for Kavri
// types, the module type's name otherwise.
std::string codename(uint32_t code, bool letters) {
  if (letters && code < MCT_SLOT) return std::string(1, basictypeletter(code));
  if (!registered(code) || iskavri(code)) return hexcode(code);
  kvhte *t = typesymof(code);
  return t && t->name ? t->name : "";
}

// The type symbol of a canonical name, or a new one: `created` tells which. An existing
// entry must be a user type of the same structure.
kvhte *findorcreate(const std::string &name, uint32_t structure, const char *where, bool &created) {
  kvhte *e = kvfindstringl(kvmcs.maindict, name.data(), name.size(), 1);
  // An entry whose type word is still 0 is new. The caller must then settle it, or the next lookup
  // of the name would take it for new again.
  created = e->type == 0;
  if (created) return e;
  kvmctype *r = typerec(e);
  if (symstruct(e) != STRUCT_USRTYPE || !r || (r->structure & MCK_STRUCTMASK) != structure)
    mcinterr(where, "invalid name");
  return e;
}

// Gives a new type symbol its record, publishes it unless private, registers it.
uint32_t settle(kvhte *e, kvmctype *rec, bool priv) {
  // The code starts as MCT_UNREG, the mark findtypnum needs to assign a number, and the record
  // must be in place before that call because findtypnum fills in its name. The result is the
  // whole type word, so callers that want the bare code mask it.
  e->type = priv ? kNewPrivType : kNewType;
  e->value.ptr = rec;
  if (!rec->owner && e->name && e->name[0] != '%') rec->owner = e;
  if (!priv) regsymbol(e, MCB_PUBLIC);
  findtypnum(e);
  return e->type;
}

kvmctype *newrec(uint32_t flags, uint32_t structure, int count) {
  auto *r = mcnew<kvmctype>();
  r->flags = flags;
  r->structure = structure;
  r->count = count;
  return r;
}

uint32_t typeflags(uint32_t code) {
  kvmctype *r = typerecof(code);
  return r ? r->flags : 0;
}

// Registers the alias `name` of a type code, with the public flag while it is made.
void makealias(const std::string &name, kvhte *typesym, const char *where) {
  kvhte *alias = kvfindstringl(kvmcs.maindict, name.data(), name.size(), 1);
  if (alias->type != 0) mcinterr(where, "double registration");
  // declaretype takes its publishing flags from kvmcs.blkflags, so the public bit is added for
  // this one call and the block's own flags are put back after it.
  uint32_t saved = kvmcs.blkflags;
  kvmcs.blkflags |= MCB_PUBLIC;
  declaretype(alias, typesym->type);
  kvmcs.blkflags = saved;
}

}  // namespace

char basictypeletter(uint32_t code) { return code < 11 ? "*irsbvc****"[code] : '*'; }

kvhte *typesymof(uint32_t code) { return registered(code) ? kvmcs.types[code - MCT_FIRST] : nullptr; }

kvmctype *typerecof(uint32_t code) {
  kvhte *t = typesymof(code);
  return t ? typerec(t) : nullptr;
}

// The result is never null: code 0 gives an empty string and a code without any name gives "?".
const char *mctypename(uint32_t code) {
  static const char *const basic[] = {"", "integer", "real", "string", "boolean", "mpvar", "linctr"};
  if (code < 7) return basic[code];
  kvmctype *r = typerecof(code);
  if (r && r->name) return r->name;
  kvhte *t = typesymof(code);
  return t && t->name ? t->name : "?";
}

void typecodename(char *buf, int size, uint32_t code, int letters) {
  std::snprintf(buf, static_cast<size_t>(size), "%s", codename(code, letters != 0).c_str());
}

// With a null symbol this only tells the next free number and reserves nothing; callers use it to
// name an anonymous type after the code it is about to get. With a symbol it returns the existing
// code or assigns one, so repeated calls are harmless.
int findtypnum(kvhte *typesym) {
  int next = kvmcs.ntypes + static_cast<int>(MCT_FIRST);
  if (!typesym) {
    if (next > static_cast<int>(MCT_LAST)) mcinterr("findtypnum", "Too many types!");
    return next;
  }
  uint32_t code = symtype(typesym);
  if (code < MCT_FIRST) {
    // A name declared as another name of a basic type stands for that type.
    const kvmctype *alias = symstruct(typesym) == STRUCT_USRTYPE ? typerec(typesym) : nullptr;
    // The record of such a name holds the basic code as its structure, so the basic code is
    // returned and no number is used up.
    if (alias && alias->structure == code) return static_cast<int>(code);
    mcinterr("findtypnum", "internal type as an external!");
  }
  if (code != MCT_UNREG) return static_cast<int>(code);
  if (next > static_cast<int>(MCT_LAST)) mcinterr("findtypnum", "Too many types!");

  if (kvmcs.ntypes == kvmcs.typecap) {
    auto **grown = static_cast<kvhte **>(mcalloc(sizeof(kvhte *) * (kvmcs.typecap + kGrowth)));
    if (kvmcs.ntypes) std::memcpy(grown, kvmcs.types, sizeof(kvhte *) * kvmcs.ntypes);
    kvmcs.types = grown;  // the old array stays in the pool
    kvmcs.typecap += kGrowth;
  }
  // The number replaces only the type bits; structure and scope stay. It must equal MCT_FIRST plus
  // the slot filled on the next line, as typesymof computes the slot back from it.
  typesym->type = (typesym->type & ~MCK_TYPEMASK) | static_cast<uint32_t>(next);
  kvmcs.types[kvmcs.ntypes++] = typesym;
  kvmctype *rec = typerec(typesym);
  rec->name = nsqualname(typesym, 0);

  if (!(rec->flags & MCTF_KAVRI)) {
    if (mcregmodtype) mcregmodtype(typesym);
    regsymbol(typesym, MCB_PUBLIC);
    return next;
  }
  if (typesym->did == 0 && typesym->name && std::strcmp(typesym->name, "mpproblem") == 0) {
    // newprobtype builds exactly "&P" for an empty component list, so this alias makes it find the
    // predefined type.
    makealias("&P", typesym, "regmpproblem");
  } else if (typesym->did == 0 && typesym->name && std::strcmp(typesym->name, "any") == 0) {
    // This is the name newuniontype builds for string first and then code 0, which stands for all
    // types: 's' followed by '*'.
    makealias("&Us*", typesym, "regany");
  } else if (typesym->name && typesym->name[0] != '%' && isprivate(typesym)) {
    // Names of other types refer to this one by its hex code, and the alias lets that text be
    // looked up as well.
    makealias(hexcode(static_cast<uint32_t>(next)), typesym, "reganontype");
  }
  return next;
}

// Makes sym another name of a type. A Kavri type's record is shared, not copied, so all its names
// see the same data; a word without structure bits gets a small record of its own.
kvhte *declaretype(kvhte *sym, uint32_t word) {
  uint32_t code = word & MCK_TYPEMASK;
  kvmctype *shared = iskavri(code) ? typerecof(code) : nullptr;
  if (shared) {
    kvhte *t = typesymof(code);
    sym->type = (t->type & ~MCK_SCOPEMASK) | (word & MCK_SCOPEMASK);
    sym->value.ptr = shared;
    uint32_t st = shared->structure & MCK_STRUCTMASK;
    // The first lasting name becomes the owner: it must not start with '%' and must be public or
    // have a did above 1. Sets and lists take no owner here.
    if (!shared->owner && sym->name && sym->name[0] != '%' && (sym->did > 1 || (kvmcs.blkflags & MCB_PUBLIC)) &&
        st != STRUCT_SET && st != STRUCT_LIST)
      shared->owner = sym;
  } else if (!(word & MCK_STRUCTMASK)) {
    sym->value.ptr = newrec(MCTF_KAVRI, word, 0);
    sym->type = (word & MCK_SCOPEMASK) | STRUCT_USRTYPE | code;
  } else {
    mcinterr("declaretype", "unexpected structure");
  }
  regsymbol(sym, kvmcs.blkflags | (sym->did > 1 ? MCB_PUBLIC : 0));
  return sym;
}

uint32_t newarrtype(uint32_t element, kvlstcell *ndxlist, int nbdim, int quiet) {
  uint32_t elcode = element & MCK_TYPEMASK;
  // Without index sets there is nothing to build a canonical name from, so each call makes a
  // separate private type named after its own future code. No other type may be numbered between
  // the naming and findtypnum(e), or name and code would differ.
  if (!ndxlist) {
    std::string name = hexcode(static_cast<uint32_t>(findtypnum(nullptr)));
    kvhte *e = kvfindstringl(kvmcs.maindict, name.data(), name.size(), 1);
    e->type = kNewPrivType;
    e->value.ptr = newrec(MCTF_KAVRI, element | STRUCT_ARRAY, nbdim);
    regsymbol(e, kvmcs.blkflags);
    findtypnum(e);
    return e->type;
  }
  std::vector<kvhte *> sets;
  for (kvlstcell *c = ndxlist; c; c = c->next) {
    auto *x = static_cast<exprnode *>(c->item);
    kvhte *s = x && expgroup(x) == EXP_REF && !x->f[1].l && !x->f[2].acc ? x->f[0].sym : nullptr;
    // The set is also written back into the expression node, because the record keeps ndxlist and
    // must refer to the set, not to the constant.
    if (s && iscstgroup(s)) s = x->f[0].sym = groupset(s);  // a constant written in place
    // The name is the type's identity, so every index must be a named global set. A return of 0
    // tells the caller there is no type, with a message unless quiet.
    if (!s || !s->name || !isglobal(s)) {
      if (!quiet) comperror(MCMSG_175_INDEX_SETS_ARRAY_TYPES);
      return 0;
    }
    sets.insert(sets.begin(), s);  // the list holds the last index set first
  }
  bool priv = isprivtype(elcode);
  uint32_t ndxflags = 0;
  std::string name = "&(";
  name += (element & MCK_DYNAMIC) ? ((element & MCK_HASHED) ? 'd' : 'h') : 's';
  for (size_t i = 0; i < sets.size(); ++i) {
    kvhte *s = sets[i];
    auto *rec = static_cast<kvmcsetrec *>(s->value.ptr);
    if (rec && rec->storage == 0 && mcnextglobal) mcnextglobal(s, MCT_SLOT);
    if (rec && rec->storage == -2) regsymbol(s, MCB_PUBLIC | MCB_IMPORT);
    // One value serves the whole array, so the bits add up over its sets: bit 0 for an integer
    // range, bit 1 for another kind of set.
    if (rec && rec->privndx) ndxflags |= symvalcode(s->type) == (EXS_RANGE | EXT_INT) ? 1 : 2;
    priv = priv || isprivate(s) || s->name[0] == '{';  // a constant group is never published by its name
    if (i) name += ',';
    name += nsqualname(s, 0);
  }
  name += ')';
  // With plain set names A and B, a static array of reals ends up as "&(sA,B)r".
  name += elcode < MCT_SLOT ? std::string(1, basictypeletter(elcode)) : codename(elcode, false);

  bool created;
  kvhte *e = findorcreate(name, STRUCT_ARRAY, "newarrtype", created);
  if (!created) return e->type;
  uint32_t flags = elcode >= 1 && elcode <= 4 ? 0x45c
                   : elcode == MCT_MPVAR      ? 0
                   : elcode == MCT_LINCTR     ? 0x50
                                              : typeflags(elcode) & 0x45c;
  kvmctype *rec = newrec(flags | MCTF_KAVRI, element | STRUCT_ARRAY, static_cast<int>(sets.size()));
  // The vector ends with this call, so the sets are copied to pool memory that lives as long as
  // the record.
  auto **copy = static_cast<kvhte **>(mcalloc(sizeof(kvhte *) * sets.size()));
  std::copy(sets.begin(), sets.end(), copy);
  rec->w2.ndxsets = copy;
  rec->w3.ndxlist = ndxlist;
  rec->w1.ndxflags = ndxflags;
  if (!priv) {  // a public type names its index sets (a private one refers to them when written)
    kvlstcell *names = nullptr;
    // Running from the last set to the first while consing in front leaves the names in source
    // order.
    for (size_t i = sets.size(); i-- > 0;) names = lstcons(&kvmcs.pool, mkexp_str(nsqualname(sets[i], 0)), names);
    rec->ndxnamesblk = new_datablk(names, nullptr, nullptr);
  }
  return settle(e, rec, priv);
}

// An integer set keeps the caller's choice of hashing, seen in the name as 'i' or 'I'; every other
// element forces it. So a plain integer set is "&{I", a set of strings "&{s" and a dynamic set of
// reals "&{dr".
uint32_t newsettype(uint32_t element, int dynamic) {
  uint32_t code = element & MCK_TYPEMASK;
  std::string name = dynamic ? "&{d" : "&{";
  uint32_t word = element;
  uint32_t elflags;
  if (code >= 1 && code <= 6) {
    name += code == MCT_INT ? ((element & MCK_HASHED) ? 'i' : 'I') : basictypeletter(code);
    word |= code == MCT_INT ? MCK_DYNAMIC : (MCK_DYNAMIC | MCK_HASHED);
    elflags = code <= 4 ? 0xc : 0;
  } else {
    kvmctype *er = typerecof(code);
    // For a reference type the flags come from the type it points to.
    if (er && (er->structure & MCK_STRUCTMASK) == MCT_CURSOR) er = typerecof(er->structure & MCK_TYPEMASK);
    elflags = er ? er->flags & 0xc : 0;
    name += elementname(code);
    word |= MCK_HASHED;
  }
  bool created;
  kvhte *e = findorcreate(name, STRUCT_SET, "newsettype", created);
  if (!created) return e->type;
  // The mask keeps the element code with bits 17 and 18 of the word, and the dynamic form adds bit
  // 19. typetoexpcode later tells a hashed set from a range by this word.
  uint32_t structure = (dynamic ? (0x80000 | STRUCT_SET) : STRUCT_SET) | (word & 0x60fff);
  return settle(e, newrec(elflags | 0x471, structure, 0), isprivtype(code));
}

uint32_t newlisttype(uint32_t element) {
  uint32_t code = element & MCK_TYPEMASK;
  std::string name = "&[" + elementname(code);
  bool created;
  kvhte *e = findorcreate(name, STRUCT_LIST, "newlisttype", created);
  if (!created) return e->type;
  uint32_t elflags = code >= 1 && code <= 4 ? 0xc : code < MCT_SLOT ? 0 : typeflags(code) & 0xc;
  // A private Kavri element makes the list private too, since its name contains a code that means
  // nothing elsewhere.
  return settle(e, newrec(elflags | 0x471, code | 0x24000, 0), iskavri(code) && isprivtype(code));
}

uint32_t newcsrtype(uint32_t target) {
  uint32_t code = target & MCK_TYPEMASK;
  // Only registered types can be the target; a basic code is an internal error.
  if (!registered(code)) {
    mcinterr("kvketypecsr", "non external type");
  }
  bool kavri = iskavri(code);
  std::string name = "&V" + codename(code, false);
  bool created;
  kvhte *e = findorcreate(name, MCT_CURSOR, "newcsrtype", created);
  if (!created) return e->type;
  uint32_t flags = (kavri ? 0 : typeflags(code) & 0x1004) | 0x401;
  return settle(e, newrec(flags, code | MCT_CURSOR, 0), kavri && isprivtype(code));
}

// The first member keeps its place and the rest are sorted by code without duplicates, so string,
// real, integer and string, integer, real both become "&Usir". The list passed in is freed here
// and must not be used afterwards.
uint32_t newuniontype(kvlstcell *members) {
  std::vector<char> mark(4096, 0);
  uint32_t first = 0;
  bool havefirst = false, all = false;
  std::vector<uint32_t> order;
  // Marks a member, flattening unions through their member arrays.
  auto add = [&](auto &self, uint32_t c) -> void {
    if (all) return;
    // Code 0 stands for all types: once it is seen, later members are ignored and the rest of the
    // union shrinks to that single 0.
    if (c == 0) {
      if (!havefirst) first = 0, havefirst = true;
      all = true;
      return;
    }
    kvmctype *r = typerecof(c);
    if (r && (r->structure & MCK_STRUCTMASK) == STRUCT_UNION) {
      // Nested unions are replaced by their members, so a stored array holds no union code;
      // uniontypecontains needs this for its recursion to end.
      for (int i = 0; i < r->count; ++i) self(self, r->w1.members[i]);
      return;
    }
    if (mark[c & 0xfff]) return;
    mark[c & 0xfff] = 1;
    if (!havefirst) first = c, havefirst = true;
    order.push_back(c);
  };
  for (kvlstcell *c = members; c; c = c->next) add(add, static_cast<uint32_t>(c->key & MCK_TYPEMASK));
  lstfree(&kvmcs.pool, members, 0);

  std::vector<uint32_t> rest;
  if (all) {
    rest.push_back(0);
  } else {
    for (uint32_t c : order)
      if (c != first) rest.push_back(c);
    std::sort(rest.begin(), rest.end());
  }
  // Bit 0x2000 starts set and survives only if no member lacks it, while the bits of 0x41c are
  // gathered from any member that has them.
  uint32_t flags = 0x2040;
  std::vector<uint32_t> list = rest;
  list.insert(list.begin(), first);
  for (uint32_t c : list) {
    if (c == 0) {
      flags = (flags & ~0x2000u) | 0x41c;
    } else if (c <= 4) {
      flags |= 0x41c;
    } else if (c == MCT_LINCTR) {
      flags = (flags & ~0x2000u) | 0x10;
    } else if (c == MCT_MPVAR) {
      flags &= ~0x2000u;
    } else {
      uint32_t mf = typeflags(c);
      if (!(mf & 0x2000)) flags &= ~0x2000u;
      flags |= mf & 0x41c;
    }
  }
  std::string name = "&U";
  for (uint32_t c : list) name += codename(c, true);
  bool created;
  kvhte *e = findorcreate(name, STRUCT_UNION, "newuniontype", created);
  if (!created) return e->type;
  kvmctype *rec = newrec(flags | MCTF_KAVRI, STRUCT_UNION, static_cast<int>(list.size()));
  auto *arr = static_cast<uint32_t *>(mcalloc(sizeof(uint32_t) * list.size()));
  std::copy(list.begin(), list.end(), arr);
  rec->w1.members = arr;
  return settle(e, rec, false);
}

void collecttypes(kvhte *t, std::vector<char> &mark, std::vector<kvhte *> &found) {
  const uint32_t c = static_cast<uint32_t>(findtypnum(t));
  // The mark stops repeated work when components share a part. Every type reached is marked, and
  // so enters the name, but only module types without flag 0x200 go into found.
  if (mark[c]) return;
  mark[c] = 1;
  kvmctype *r = typerec(t);
  if (r->flags & MCTF_KAVRI) {
    for (kvlstcell *k = r->w1.components; k; k = k->next) collecttypes(static_cast<kvhte *>(k->item), mark, found);
  } else if (!(r->flags & 0x200)) {
    found.push_back(t);
    for (kvlstcell *k = r->extcomps; k; k = k->next) collecttypes(static_cast<kvhte *>(k->item), mark, found);
  }
}

uint32_t newprobtype(kvlstcell *components) {
  std::vector<char> mark(4096, 0);
  std::vector<kvhte *> found;
  uint32_t flags = 0x70;
  for (kvlstcell *c = components; c; c = c->next) {
    auto *t = static_cast<kvhte *>(c->item);
    // The problem type keeps a flag of 0x70 only if all its components have it.
    flags &= typerec(t)->flags;
    collecttypes(t, mark, found);
  }
  std::string name = "&P";
  // Scanning the marks in ascending code order makes the name independent of the order in which
  // components were written.
  for (uint32_t c = MCT_FIRST; c <= MCT_LAST; ++c)
    if (mark[c]) name += hexcode(c);
  bool created;
  kvhte *e = findorcreate(name, STRUCT_PROBLEM, "newprobtype", created);
  if (!created) return e->type;
  kvmctype *rec = newrec(flags | 0x101, STRUCT_PROBLEM, static_cast<int>(found.size()));
  // The list is kept, not copied, so the caller must leave it intact.
  rec->w1.components = components;  // its block is built from them before writing
  return settle(e, rec, false);
}

kvhte *newprocreftype(const char *name, uint32_t result, int nbparams, const char *signature) {
  std::string text = name ? name : hexcode(static_cast<uint32_t>(findtypnum(nullptr)));
  bool priv = false;
  // Privacy is read from the name itself: each '%' with three more characters is taken as a type
  // code, and one private type among them makes this type private.
  for (size_t p = text.find('%'); p != std::string::npos && p + 3 < text.size() + 0; p = text.find('%', p + 1)) {
    uint32_t code = static_cast<uint32_t>(std::strtoul(text.substr(p + 1, 3).c_str(), nullptr, 16));
    priv = priv || (registered(code) && isprivtype(code));
  }
  bool created;
  kvhte *e = findorcreate(text, MCT_PROCREF, "newprocreftype", created);
  if (!created) return e;
  kvmctype *rec = newrec(0x451, (result & MCK_TYPEMASK) | MCT_PROCREF, nbparams);
  // The text is interned so that the record does not depend on the caller's buffer.
  rec->w1.signature = signature ? mcintern(signature) : nullptr;
  settle(e, rec, priv || !name);
  return e;
}

uint32_t getproctype(int32_t result, int nbparams, const char *signature) {
  // A negative result asks for an anonymous type, which gets a new code at every call.
  if (result < 0) return newprocreftype(nullptr, 0, nbparams, signature)->type;
  uint32_t code = static_cast<uint32_t>(result) & MCK_TYPEMASK;
  std::string name = "&F";
  if (code) name += code < MCT_SLOT ? std::string(1, basictypeletter(code)) : codename(code, false);
  name += '(';
  name += signature ? signature : "";
  name += ')';
  // An integer result with signature "rs" gives "&Fi(rs)"; without a result it is "&F(rs)".
  return newprocreftype(name.c_str(), code, nbparams, signature)->type;
}

// Relies on the layout newuniontype stores: the first member stands apart, the rest ascend, and a
// 0 in second place means all types. If t is itself a union, one shared member is enough; t need
// not be wholly contained.
int uniontypecontains(const kvmctype *u, uint32_t t) {
  const uint32_t *m = u->w1.members;
  int n = u->count;
  if (n > 0 && t == m[0]) return 1;
  if (n > 1 && m[1] == 0) return 1;
  if (static_cast<int32_t>(t) < 1) return 0;
  kvmctype *tu = typerecof(t);
  if (tu && (tu->structure & MCK_STRUCTMASK) == STRUCT_UNION) {
    const uint32_t *w = tu->w1.members;
    int k = tu->count;
    if (k > 0 && n > 0 && w[0] == m[0]) return 1;
    if (k > 1 && w[1] == 0) return 1;
    // The two first members are outside the sorted parts, so each is looked up in the other union
    // before the merge below compares the rest.
    if (k > 0 && uniontypecontains(u, w[0])) return 1;
    if (n > 0 && uniontypecontains(tu, m[0])) return 1;
    for (int i = 1, j = 1; i < n && j < k;) {  // the two ascending lists share a code?
      if (m[i] == w[j]) return 1;
      if (m[i] < w[j])
        ++i;
      else
        ++j;
    }
    return 0;
  }
  // The ascending order lets the search stop at the first larger code.
  for (int i = 1; i < n && m[i] <= t; ++i)
    if (m[i] == t) return 1;
  return 0;
}

// Equal codes match even when the type is no union, so a caller can use this for any declared
// type.
int typeinunion(uint32_t unioncode, uint32_t type) {
  if (unioncode == type) return 1;
  kvmctype *u = typerecof(unioncode);
  return u && (u->structure & MCK_STRUCTMASK) == STRUCT_UNION && uniontypecontains(u, type);
}

int isreftypeof(uint32_t type, uint32_t reftype) {
  kvmctype *r = typerecof(reftype);
  return r && (r->structure & MCK_STRUCTMASK) == MCT_CURSOR && (r->structure & MCK_TYPEMASK) == type;
}

// Returns the code of the union that reftype points to when it accepts type, else 0, so the result
// serves both as a test and as the target type.
int refuniontype(uint32_t type, uint32_t reftype) {
  kvmctype *r = typerecof(reftype);
  if (!r || (r->structure & MCK_STRUCTMASK) != MCT_CURSOR) return 0;
  uint32_t target = r->structure & MCK_TYPEMASK;
  kvmctype *u = typerecof(target);
  return u && (u->structure & MCK_STRUCTMASK) == STRUCT_UNION && uniontypecontains(u, type) ? static_cast<int>(target)
                                                                                            : 0;
}

int refconvtype(uint32_t basic, uint32_t reftype) {
  kvmctype *r = typerecof(reftype);
  // The range check protects the lookup in convfrom, which is indexed by basic code minus 1.
  if (!r || (r->structure & MCK_STRUCTMASK) != MCT_CURSOR || basic < 1 || basic > 6) return 0;
  uint32_t target = r->structure & MCK_TYPEMASK;
  kvmctype *t = typerecof(target);
  return t && !(t->flags & MCTF_KAVRI) && t->convfrom[basic - 1] ? static_cast<int>(target) : 0;
}

int chkcsttype(uint32_t type) {
  kvmctype *r = typerecof(type);
  // All three bits of 0x2410 must be set and neither bit of 0x300. A code without a record, such
  // as a basic one, is refused with the message as well.
  if (r && (r->flags & 0x2410) == 0x2410 && !(r->flags & 0x300)) return 1;
  comperror(MCMSG_221_TYPE_CANNOT_CONSTANT, mctypename(type));
  return 0;
}

namespace {

// Basic code of a signature letter ("I" and "i" integer, r, s, b, v, c); 0 for others.
uint32_t sigletter(char c) {
  switch (c) {
    case 'I':
    case 'i':
      return MCT_INT;
    case 'r':
      return MCT_REAL;
    case 's':
      return MCT_STRING;
    case 'b':
      return MCT_BOOL;
    case 'v':
      return MCT_MPVAR;
    case 'c':
      return MCT_LINCTR;
    default:
      return 0;
  }
}

// Code of a named type (qualified names allowed), registered; 0 when it names none.
uint32_t namedtype(const char *text, size_t length) {
  kvhte *t = nsfindstringl(text, length, KVDICO_FINDONLY);
  if (!t || (symstruct(t) != STRUCT_USRTYPE && symstruct(t) != STRUCT_NATTYPE)) return 0;
  // A type met here for the first time gets its number now; a name that stands for a basic type
  // gives the basic code.
  return static_cast<uint32_t>(findtypnum(t));
}

}  // namespace

// Works out a library routine's result type from the part of its signature before the colon, once,
// and stores it in the symbol. Returns 0 on success; on failure it reports an error, returns 1 and
// leaves the type as MCT_UNREG.
int setfcttyp(kvhte *routine) {
  if (symstruct(routine) != MCK_LIBROUTINE || symtype(routine) != MCT_UNREG)
    mcinterr("setfcttyp", "not a new type or fct");
  auto *rec = static_cast<kvmclibproc *>(routine->value.ptr);
  const char *sig = rec ? rec->signature : nullptr;
  const char *colon = sig ? std::strchr(sig, ':') : nullptr;
  uint32_t code = 0;
  if (colon) {
    std::string head(sig, colon);
    // The prefixes are those newlisttype and newsettype write, so "&[r" before the colon leads to
    // a list of reals and "&{ds" to a dynamic set of strings.
    bool islist = head.rfind("&[", 0) == 0, isset = head.rfind("&{", 0) == 0;
    if (islist || isset) {
      size_t pos = 2;
      bool dynamic = isset && head.size() > pos && head[pos] == 'd';
      if (dynamic) ++pos;
      std::string rest = head.substr(pos);
      // 'I' marks an integer set without hashing, a difference lists do not have, so it is not
      // accepted for them.
      if (rest.size() == 1 && sigletter(rest[0]) && !(islist && rest[0] == 'I')) {
        uint32_t el = sigletter(rest[0]);
        code = islist ? newlisttype(el) : newsettype(el | (rest[0] == 'I' ? 0 : MCK_HASHED), dynamic);
      } else if (rest.size() > 1 && rest[0] == 'n') {
        if (uint32_t el = namedtype(rest.data() + 1, rest.size() - 1))
          code = islist ? newlisttype(el) : newsettype(el | MCK_HASHED, dynamic);
      }
    } else if (!head.empty() && head[0] != '&') {
      code = namedtype(head.data(), head.size());
    }
  }
  code &= MCK_TYPEMASK;
  if (!code) {
    comperror(MCMSG_308_PARAMETER_STRING_NATIVE_ROUTINE);
    return 1;
  }
  routine->type = (routine->type & ~MCK_TYPEMASK) | code;
  return 0;
}

uint32_t getsymproctype(kvhte *routine) {
  if (symstruct(routine) == STRUCT_ROUTINE) {
    kvmcproc *p = procrec(routine);
    return getproctype(static_cast<int32_t>(symtype(routine)), p->nbparams, p->signature);
  }
  if (symstruct(routine) != MCK_LIBROUTINE) return 0;
  // The result type of a library routine may still be open; setfcttyp replaces the mark, so later
  // calls skip this step.
  if (symtype(routine) == MCT_UNREG && setfcttyp(routine)) return 0;
  auto *rec = static_cast<kvmclibproc *>(routine->value.ptr);
  const char *sig = rec->signature ? rec->signature : "";
  // Only the parameter part belongs in the routine type's name, as the result is passed
  // separately.
  if (const char *colon = std::strchr(sig, ':')) sig = colon + 1;
  return getproctype(static_cast<int32_t>(symtype(routine)), static_cast<int>(rec->numcount & 0xff), sig);
}

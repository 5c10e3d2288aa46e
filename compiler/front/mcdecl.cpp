// Declarations: where a declared name lives (level, dictionary), whether an existing
// symbol may be declared again, which record its value points to and when it is
// published. Named constants, routines with their overloads and forward declarations,
// named constant sets and lists, and the index-names text of arrays are made here.
#include <cstdio>
#include <cstring>
#include <string>

#include "compiler/front/mcdecl.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcsig.h"
#include "compiler/front/mctypes.h"

namespace {

// samedecl leaves these bits out when it compares kinds, and definereqmt copies them from the new
// declaration, so an array that differs only here still counts as the same one.
constexpr uint32_t kStorage = 0x60000;  // storage flags of arrays and sets
constexpr uint32_t kUndefined = MCK_UNDEFINED;

// A name can have a dictionary entry and still be free: both a zero kind word and the undefined
// mark count as not declared.
bool declared(const kvhte *s) { return s->type != 0 && s->type != kUndefined; }

// The flags of the current block are kept, and symbols of namespaces above 1 get the public bit
// whatever the block says.
uint32_t publicflag(const kvhte *s) { return kvmcs.blkflags | (s->did > 1 ? MCB_PUBLIC : 0); }

void publish(kvhte *s) { regsymbol(s, publicflag(s)); }

// The cast is unchecked here and in arrrec: the caller must already know the structure of the
// symbol, and the result is null while no record is attached.
kvmcsetrec *setrec(const kvhte *s) { return static_cast<kvmcsetrec *>(s->value.ptr); }
kvmcarray *arrrec(const kvhte *s) { return static_cast<kvmcarray *>(s->value.ptr); }

// Redefinition refused: message 109 with the qualified name.
kvhte *redefined(const kvhte *s) {
  comperror(MCMSG_109_TRYING_REDEFINE, nsqualname(s, 0));
  return nullptr;
}

// Level changes and duplicates have to be made in the dictionary that holds the entry, which
// depends on its namespace and is not necessarily the main one.
kvdico *dicoof(const kvhte *s) {
  kvmcns *ns = nsrecord(s->did);
  if (!ns) mcinterr("declarename", "invalid nsid");
  return ns->dico;
}

// A requirement declared again receives its storage instead of being refused.
kvhte *definereqmt(kvhte *s, uint32_t k) {
  // The caller has passed isreqmt and samedecl, so the record exists, its storage word is -2 and
  // the kinds agree apart from the storage bits.
  uint32_t st = symstruct(s);
  int32_t *w = storageof(s);
  if (st == STRUCT_ARRAY)
    s->type = (s->type & ~kStorage) | (k & kStorage);
  else if (st != STRUCT_REF && st != STRUCT_SET && st != STRUCT_LIST)
    compinterr(MCMSG_1_INTERNAL_ERROR_WRONG_TYPE, "declarename"), mcinterr("declarename", "wrong type");
  // Clearing the word to 0 ends the waiting state. A further declaration in the same frame then
  // fails isreqmt and is refused as a redefinition.
  if (*w == -2) regsymbol(s, MCB_PUBLIC);
  *w = 0;
  // The hook may be unset. A scalar asks for a slot of its own type; arrays, sets and lists ask
  // for MCT_SLOT.
  if (mcnextglobal) mcnextglobal(s, st == STRUCT_REF ? symtype(s) : MCT_SLOT);
  return s;
}

// Array record from the index expressions (newest first); null after a message.
kvmcarray *newarrrec(kvlstcell *d, uint32_t usertype) {
  auto *a = mcnew<kvmcarray>();
  a->usertype = usertype;
  a->nbndx = lstlen(d);
  // At least one element is requested, so an array without index expressions does not ask for a
  // block of size zero.
  a->ndxsets = static_cast<kvhte **>(mcalloc(sizeof(kvhte *) * (a->nbndx ? a->nbndx : 1)));
  a->ndxlist = d;
  int i = a->nbndx;
  for (kvlstcell *c = d; c; c = c->next) {
    auto *x = static_cast<exprnode *>(c->item);
    --i;
    uint32_t t = x ? exptype(x) : 0;
    kvmctype *tr = typerecof(t);
    if (tr && (tr->flags & MCTF_INDEX)) {
      comperror(MCMSG_136_ARRAY_CANNOT_INDEXED_SET);
      return nullptr;
    }
    // A constant set written in place is stored as the set of its group; a constant
    // range stays the range.
    if (x && expgroup(x) == EXP_REF && iscstgroup(x->f[0].sym) && x->f[0].sym->name[1] != 'I')
      x->f[0].sym = groupset(x->f[0].sym);
    // The symbol is read again because groupset may just have replaced a constant group by a
    // stored set, which has to take this branch.
    if (x && expgroup(x) == EXP_REF && x->f[0].sym && symstruct(x->f[0].sym) == STRUCT_SET) {
      kvhte *set = x->f[0].sym;
      auto *sr = setrec(set);
      // Private index sets are summarised over all dimensions: bit 1 for an integer range, bit 2
      // for any other set. An array with one of each ends with 3.
      if (sr && sr->privndx) a->ndxflags |= symvalcode(set->type) == (EXS_RANGE | EXT_INT) ? 1 : 2;
      if (sr && sr->storage == -2) regsymbol(set, 0x0c000000);
      if (sr && sr->privndx && sr->storage == 0 && mcnextglobal) mcnextglobal(set, MCT_SLOT);  // made at the start
      a->ndxsets[i] = set;
    } else if (x && expgroup(x) == EXP_REF && x->f[0].sym && x->f[0].sym->name && x->f[0].sym->name[0] == '{') {
      // Readers of ndxsets take a null entry as a constant range: makendxnames writes it as %1 and
      // bldsignature as I. The expression itself stays reachable through ndxlist.
      a->ndxsets[i] = nullptr;  // a named constant range
    } else if (!x || expgroup(x) != EXP_CONST) {
      mcinterr("declarename", "wrong type");
    }
  }
  return a;
}

}  // namespace

int32_t *storageof(kvhte *s) {
  void *rec = s->value.ptr;
  // A symbol without a record gives null, so the result must be tested before use unless isreqmt
  // has already succeeded.
  if (!rec) return nullptr;
  switch (symstruct(s)) {
    case STRUCT_REF:
    case STRUCT_ARRAY:
    case STRUCT_SET:
    case STRUCT_LIST:
      return static_cast<int32_t *>(rec);  // every record starts with its storage word
    default:
      return nullptr;
  }
}

int isreqmt(const kvhte *s) {
  if (!isglobal(s)) return 0;
  // The const_cast only allows storageof to be reused; nothing is written through the pointer
  // here.
  int32_t *w = storageof(const_cast<kvhte *>(s));
  return w && *w == -2;
}

bool declaredinframe(const kvhte *s) {
  // Levels below 1 count as declared in every frame. In a routine at level 2, a name with a kind
  // at level 1 may be hidden by a local, but one at level 0 is refused.
  int frame = kvmcs.frameblock ? kvmcs.frameblock->level : kvmcs.curlevel;
  return s->type != 0 && (s->level >= frame || s->level < 1);
}

// The steps are: resolve a collection type, choose the level, find or make the entry, attach the
// record, then publish it or make it a local. Callers must go on with the returned pointer,
// because the entry may be moved, duplicated or replaced on the way; null means a refusal that was
// already reported.
kvhte *declarename(kvhte *s, uint32_t k, void *d, int l) {
  // A user type of set, list or array structure gives its structure word.
  uint32_t usertype = 0;
  if ((k & MCK_STRUCTMASK) == STRUCT_REF) {
    kvmctype *tr = typerecof(k & MCK_TYPEMASK);
    uint32_t st = tr && (tr->flags & MCTF_KAVRI) ? tr->structure & MCK_STRUCTMASK : 0;
    // For an array type the structure is taken over only when the declaration brings no index list
    // of its own; the list of the type then stands in for it.
    if (st == STRUCT_SET || st == STRUCT_LIST || (st == STRUCT_ARRAY && !d)) {
      usertype = k & MCK_TYPEMASK;
      k = (k & ~(MCK_TYPEMASK | MCK_STRUCTMASK)) | (tr->structure & 0x7ffff & ~MCK_MARK);
      if (st == STRUCT_ARRAY) d = tr->w3.ndxlist;
    }
  }
  // A name declared inside a loop belongs to the enclosing frame (the main program or
  // the routine), not to the loop's index level.
  int frame = kvmcs.frameblock ? kvmcs.frameblock->level : kvmcs.curlevel;
  // A zero l means the current frame; any other value is an explicit level and takes the second
  // branch of the checks below.
  int lvl = l ? l : frame;
  if (!s) {
    s = mcnew<kvhte>();
    s->level = static_cast<int16_t>(lvl);
  } else {
    // Clearing the undefined mark lets the tests below treat the entry as free.
    if (s->type == kUndefined) s->type = 0;
    // A local hiding a global of another namespace (the model's own globals among them)
    // is entered in the main dictionary: only its scopes close with the blocks.
    if (s->did != 0 && s->level >= 1 && s->level < lvl && lvl >= 2) s = kvfindrstring(kvmcs.maindict, s->name, lvl);
    if (!l) {
      if (declaredinframe(s)) {
        // During an import the existing declaration wins and is returned unchanged, without a
        // message.
        if (kvmcs.blkflags & MCB_IMPORT) return s;
        if (isreqmt(s) && samedecl(s, k, static_cast<kvlstcell *>(d), nullptr)) return definereqmt(s, k);
        return redefined(s);
      }
      // An entry with neither kind nor value can simply be moved to the frame, as there is nothing
      // to preserve.
      if (s->type == 0 && !s->value.ptr) {
        if (s->level != frame) kvchlevhte(dicoof(s), s, frame);
      } else if (s->level > frame) {
        kvchlevhte(dicoof(s), s, frame);
      } else {
        // The outer entry has to survive, so a second one is made for this frame. A local at level
        // 2 thus hides a global at level 1 without changing it.
        s = kvduphtentry(dicoof(s), s, frame);
      }
    } else if (s->type != 0) {
      // With an explicit level, a declared name at that level or deeper is refused, while one
      // further out is hidden by a duplicate.
      if (s->level >= l) return redefined(s);
      s = kvduphtentry(dicoof(s), s, l);
    } else if (s->level != l) {
      kvchlevhte(dicoof(s), s, l);
    }
  }
  s->type = k;

  switch (k & MCK_STRUCTMASK) {
    case STRUCT_ARRAY: {
      kvmcarray *a = newarrrec(static_cast<kvlstcell *>(d), usertype);
      if (!a) {
        // The kind was stored before the record was built, so it is taken back here; otherwise the
        // name would count as declared without a usable array record.
        s->type = 0;
        return nullptr;
      }
      s->value.ptr = a;
      bool debug = (kvmcs.compflags & MCF_DEBUG) && !(kvmcs.compflags & MCF_PACKAGE);
      // Index names are made for globals only, and then when they are public, belong to a
      // namespace above 1, or debugging is on outside a package.
      if (lvl < 2 && ((kvmcs.blkflags & MCB_PUBLIC) || s->did > 1 || debug)) {
        makendxnames(a);
        if (!(kvmcs.compflags & MCF_PACKAGE) && a->ndxnames && *a->ndxnames && s->name) defndxnamecst(s);
      }
      break;
    }
    case MCK_METALIST:
      s->value.ptr = d ? d : mcalloc(sizeof(kvmcmetarec));
      break;
    case MCK_INDEX:
      // An index needs an explicit level, since it belongs to a loop and not to the enclosing
      // frame chosen by default.
      if (!l) mcinterr("declarename", "Index not temporary!");
      s->value.ptr = d;
      break;
    case STRUCT_SET:
    case STRUCT_LIST: {
      // A record passed in is shared with its other users, so the user type is written only into a
      // record made here.
      auto *r = d ? static_cast<kvmcsetrec *>(d) : mcnew<kvmcsetrec>();
      if (!d) r->usertype = usertype;
      s->value.ptr = r;
      break;
    }
    case STRUCT_CONST:
    case STRUCT_REF:
      // Constants and variables both end up with the reference structure, so later tests on the
      // symbol see STRUCT_REF for either.
      s->type = (k & ~MCK_STRUCTMASK) | STRUCT_REF;
      s->value.ptr = d ? d : mcalloc(sizeof(kvmcscalar));
      if (d) static_cast<kvmcscalar *>(d)->usertype = usertype;
      break;
    default:  // routines and names the back end declares keep the record they bring
      s->value.ptr = d;
      break;
  }
  if (lvl < 2) {
    publish(s);
    return s;
  }
  // The symbol of a local is what newlocvar returns, not the dictionary entry handled so far.
  return static_cast<kvhte *>(newlocvar(s));
}

// Returns 1 when the new declaration agrees with e. An array is compared through its index text
// when t is given, otherwise through the index list d.
int samedecl(kvhte *e, uint32_t k, kvlstcell *d, const char *t) {
  uint32_t ek = e->type & ~MCK_SCOPEMASK;
  if ((ek ^ k) & ~MCK_SCOPEMASK & ~kStorage) {
    // Kinds that differ can still agree when k names neither type nor structure and t is a group
    // name: the type is then read from t.
    if (!t || (k & (MCK_TYPEMASK | MCK_STRUCTMASK))) return 0;
    if ((getcsttyp(t) & (MCK_TYPEMASK | MCK_STRUCTMASK)) != (e->type & (MCK_TYPEMASK | MCK_STRUCTMASK))) return 0;
    uint32_t st = symstruct(e);
    if (st == STRUCT_SET || st == STRUCT_LIST) {
      kvmcsetrec *r = setrec(e);
      // Names are compared by address, so t must be the interned text. A waiting requirement whose
      // record has no owner is accepted as well.
      if (r && r->owner && r->owner->name == t) return 1;
      return isreqmt(e) && !(r && r->owner);
    }
    return 0;
  }
  switch (symstruct(e)) {
    case STRUCT_REF:
    case STRUCT_CONST:
      // Scalars must match in the storage bits too, which the first test had left out.
      return ek == (k & ~MCK_SCOPEMASK);
    case STRUCT_SET:
      return (ek & MCK_HASHED) == (k & MCK_HASHED);
    case STRUCT_LIST:
      return 1;
    case STRUCT_ARRAY: {
      kvmcarray *a = arrrec(e);
      if (t) return a && a->ndxnames && std::strcmp(a->ndxnames, t) == 0;
      if (!a || a->nbndx != lstlen(d)) return 0;
      int i = a->nbndx;
      for (kvlstcell *c = d; c; c = c->next) {
        --i;
        auto *x = static_cast<exprnode *>(c->item);
        kvhte *s = x && expgroup(x) == EXP_REF ? x->f[0].sym : nullptr;
        kvhte *o = a->ndxsets[i];
        // The same symbol, or a constant range on both sides, agrees at once. The list runs newest
        // first, hence the index counting down as in newarrrec.
        if (s == o) continue;
        if (!s || !o || !s->value.ptr || !o->value.ptr || symstruct(s) != STRUCT_SET) return 0;
        // Two different set symbols stand for the same set only if they share a storage word; 0
        // identifies no storage and so proves nothing.
        if (setrec(s)->storage != setrec(o)->storage || setrec(s)->storage == 0) return 0;
      }
      return 1;
    }
    default:
      return 0;
  }
}

// ---- Named constants ----

namespace {

// The value of a scalar constant symbol against a constant node of its type.
bool samecstvalue(const kvhte *s, const exprnode *c) {
  switch (exptype(c)) {
    case EXT_INT:
      return static_cast<int32_t>(s->value.i) == static_cast<int32_t>(c->aux);
    case EXT_REAL:
      return *static_cast<const double *>(s->value.ptr) == c->f[0].r;
    case EXT_STRING:
      // Texts are compared by address, which relies on equal constant texts being one interned
      // string.
      return s->value.ptr == c->f[0].s;
    default:
      return (s->value.i & 0xff) == (c->aux & 0xff);
  }
}

}  // namespace

int defconst(kvhte *s, exprnode *c, int mode) {
  uint32_t t = c ? exptype(c) : 0;
  bool scalarcst = c && expgroup(c) == EXP_CONST && expstruct(c) == EXS_SCALAR;
  if (declared(s)) {
    // Repeating a definition with the same type and value is accepted silently, and the node is
    // left unreleased. MCK_DYNAMIC takes part in the comparison, so a constant made with mode 2
    // does not qualify.
    if (scalarcst && (s->type & (MCK_STRUCTMASK | MCK_TYPEMASK | MCK_DYNAMIC)) == (STRUCT_CONST | t) &&
        samecstvalue(s, c))
      return 0;
    comperror(MCMSG_109_TRYING_REDEFINE, nsqualname(s, 0));
    return 1;
  }
  if (!scalarcst || t < EXT_INT || t > EXT_BOOL) {
    comperror(MCMSG_114_UNKNOWN_TYPE_CONSTANT, s->name ? s->name : "");
    return 1;
  }
  s->type = STRUCT_CONST | t;
  switch (t) {
    case EXT_INT:
      // The value is copied out before the node is released; the caller must not use the node
      // after a successful integer or text definition.
      s->value.i = static_cast<int32_t>(c->aux);
      mcrelease(c, 8);
      break;
    case EXT_REAL:
      // The symbol points into the node itself, so a real constant's node has to stay allocated as
      // long as the symbol.
      s->value.ptr = &c->f[0].r;
      break;
    case EXT_STRING:
      s->value.ptr = const_cast<char *>(c->f[0].s);
      mcrelease(c, 16);
      break;
    default:
      s->value.i = c->aux & 0xff;  // the shared boolean nodes are never released
      break;
  }
  if (s->level >= 2 || mode == 0) return 0;
  // Namespaces above 1 and mode 3 force the public flag; otherwise the current block decides, so
  // mode 1 in namespace 0 outside a public block registers with 0.
  uint32_t flags = (s->did > 1 || mode == 3) ? MCB_PUBLIC : (kvmcs.blkflags & MCB_PUBLIC);
  if (mode == 2) s->type |= MCK_DYNAMIC;
  regsymbol(s, flags);
  return 0;
}

// ---- Named constant sets and lists ----

uint32_t getcsttyp(const char *n) {
  // The kind is read from the first characters of the name. "{i" gives element 1 in a hashed set,
  // "{I" the same element in a set without MCK_HASHED, "[s" a list of element 3, and "{A%00f" a
  // hashed set of type 15.
  bool set = n && n[0] == '{', list = n && n[0] == '[';
  if (!set && !list) mcinterr("getcsttyp", "wrong signature");
  const char *p = n + 1;
  bool priv = set && *p == 'A';
  if (priv) ++p;
  uint32_t el = 0;
  bool range = false;
  switch (*p) {
    case 'I':
      range = set;
      el = 1;
      break;
    case 'i':
      el = 1;
      break;
    case 'r':
      el = 2;
      break;
    case 's':
      el = 3;
      break;
    case 'b':
      el = 4;
      break;
    case 'v':
      el = priv ? 5 : 0;
      break;
    case 'c':
      el = priv ? 6 : 0;
      break;
    case '%':
      // Exactly three hexadecimal digits are read after the percent sign; a shorter text leaves el
      // at 0 and ends in the wrong signature error.
      if (priv && std::strlen(p) >= 4) {
        char hex[4] = {p[1], p[2], p[3], 0};
        el = static_cast<uint32_t>(std::strtoul(hex, nullptr, 16));
      }
      break;
    default:
      break;
  }
  if (!el) mcinterr("getcsttyp", "wrong signature");
  if (list) return el | STRUCT_LIST;
  return range ? (el | STRUCT_SET) : (el | STRUCT_SET | MCK_HASHED);
}

namespace {

kvhte *nameconst(const char *n, uint32_t k, uint32_t w, char first, uint32_t st, const char *where,
                 const char *notsame) {
  if (!n || n[0] != first) mcinterr(where, "wrong signature");
  kvhte *s = kvfindstring(kvmcs.maindict, n, 1);
  // An existing group is returned as it is, and k and w are ignored. One name must keep one
  // structure, otherwise this is an internal error.
  if (declared(s)) {
    if (symstruct(s) != st) mcinterr(where, notsame);
    return s;
  }
  s->type = ((k ? k : getcsttyp(n)) & ~MCK_STRUCTMASK) | st;
  auto *r = mcnew<kvmcsetrec>();
  r->owner = s;
  r->privndx = st == STRUCT_SET && n[1] == 'A';
  r->storage = static_cast<int32_t>(w);
  s->value.ptr = r;
  // Only groups that come without a storage word are put on the cstgroups list.
  if (!w) kvmcs.cstgroups = lstcons(&kvmcs.pool, s, kvmcs.cstgroups);
  return s;
}

}  // namespace

kvhte *nameconstset(const char *n, uint32_t k, uint32_t w) {
  return nameconst(n, k, w, '{', STRUCT_SET, "nameconstset", "a set is not a set (?)");
}

kvhte *nameconstlist(const char *n, uint32_t k, uint32_t w) {
  return nameconst(n, k, w, '[', STRUCT_LIST, "nameconstlist", "a list is not a list (?)");
}

bool iscstgroup(const kvhte *s) {
  // A "{" name may be either a constant holding its expression node or a set holding a record.
  // Only the first kind passes, so groupset does not convert a symbol twice.
  return s && s->name && s->name[0] == '{' && symstruct(s) == STRUCT_CONST && s->value.ptr;
}

kvhte *groupset(kvhte *g) {
  if (!iscstgroup(g)) return g;
  auto *node = static_cast<exprnode *>(g->value.ptr);
  // The kind must be cleared first: nameconst would otherwise find a declared constant where it
  // expects a set and stop with an internal error. The node is saved beforehand because the value
  // pointer is about to hold the new record.
  g->type = 0;
  g->value.ptr = nullptr;
  kvhte *s = nameconstset(g->name, 0, 0);
  auto *r = setrec(s);
  r->cstvalue = node;
  if (mcnextglobal) mcnextglobal(s, MCT_SLOT);
  return s;
}

const char *getsetname(kvhte *s) {
  if (symstruct(s) != STRUCT_SET) mcinterr("getsetname", "need a set!");
  kvmcsetrec *r = setrec(s);
  if (!s->name || s->name[0] != '{' || !r) return nsqualname(s, 0);  // not a constant group
  // The name is kept in the record, so asking again for the same set gives the same name and uses
  // up no further number.
  if (r->autoname) return r->autoname;
  // The number is written with four hexadecimal digits. The first name is "@0000", a counter of 26
  // gives "@001a", and the last one allowed is "@fffe".
  if (kvmcs.autonames >= 65535) mcinterr("getsetname", "too many auto-names");
  char name[8];
  std::snprintf(name, sizeof name, "@%04x", static_cast<unsigned>(kvmcs.autonames++));
  kvhte *a = kvfindstring(kvmcs.maindict, name, 1);
  a->type = s->type & ~MCK_SCOPEMASK;
  // The new symbol shares the set's record, so both names lead to the same storage word and
  // contents.
  a->value.ptr = s->value.ptr;
  regsymbol(a, MCB_PUBLIC);
  r->autoname = a->name;
  return a->name;
}

void makendxnames(kvmcarray *a) {
  bool package = (kvmcs.compflags & MCF_PACKAGE) != 0;
  bool debug = (kvmcs.compflags & MCF_DEBUG) != 0;
  std::string text;
  for (int i = 0; i < a->nbndx; ++i) {
    kvhte *s = a->ndxsets[i];
    if (i) text += ',';
    // In a package each index must be a named set visible outside it. On failure ndxnames is left
    // as it was.
    if (package && (!s || isprivate(s) || islocalsym(s))) {
      compinterr(MCMSG_2_GENERAL_ERROR, "makendxnames", "a set is not valid");
      return;
    }
    char buf[16];
    if (!s) {
      // A constant range followed by a public set gives "%1," and then the name of that set. With
      // no dimension the text is empty, and declarename then defines no constant for it.
      std::snprintf(buf, sizeof buf, "%%%x", 1u);
      text += buf;
    } else if ((s->name && !isprivate(s) && !islocalsym(s)) || ((isprivate(s) || islocalsym(s)) && debug) ||
               (s->name && s->name[0] == '@')) {
      text += s->name ? getsetname(s) : "";
    } else {
      std::snprintf(buf, sizeof buf, "%%%x", symvalcode(s->type) & EXP_TYPEMASK);
      text += buf;
    }
  }
  a->ndxnames = mcintern(text.c_str());
}

void defndxnamecst(kvhte *a) {
  kvmcarray *r = arrrec(a);
  std::string name = std::string("$(") + nsqualname(a, 0);
  kvhte *c = kvfindstring(kvmcs.maindict, name.c_str(), 1);
  if (declared(c)) {
    // Both texts come from mcintern, so comparing addresses is enough to tell whether the existing
    // constant already holds these index names.
    if ((c->type & ~MCK_SCOPEMASK) != (STRUCT_CONST | MCT_STRING) || c->value.ptr != r->ndxnames)
      comperror(MCMSG_109_TRYING_REDEFINE, c->name);
    return;
  }
  c->type = STRUCT_CONST | MCT_STRING;
  c->value.ptr = const_cast<char *>(r->ndxnames);
  if (c->level <= 1) regsymbol(c, MCB_PUBLIC);
}

void warnprevdecl(const char *name, const kvmcloc *loc, int index) {
  char where[512] = "";
  // Without a known location the position text stays empty, and the message is still issued.
  if (loc && loc->file) std::snprintf(where, sizeof where, mctr(" at line %d of `%s'"), loc->line, loc->file);
  comperror(index, name, where);
}

// ---- Routines ----

const char *bldsignature(kvlstcell *params, int *count, int *flags) {
  // Builds the text by which overloads are told apart. An integer range parameter gives "I", an
  // array over a constant range "AI." followed by its element code, and a list "L" followed by its
  // element code.
  std::string sig;
  int n = 0;
  *flags = 0;
  char buf[512];
  for (kvlstcell *c = params; c; c = c->next) {
    auto *p = static_cast<kvhte *>(c->item);
    uint32_t k = p->type;
    uint32_t t = k & MCK_TYPEMASK;
    auto code = [&](uint32_t x) {
      buf[makebastypsign(buf, 0, sizeof buf - 1, x)] = '\0';
      return std::string(buf);
    };
    // Parameters are local records, which read like symbols: their value word is the
    // record the symbol was declared with.
    void *rec = p->value.ptr;
    switch (k & MCK_STRUCTMASK) {
      case STRUCT_ARRAY: {
        sig += 'A';
        auto *a = static_cast<kvmcarray *>(rec);
        for (int i = 0; a && i < a->nbndx; ++i) {
          kvhte *s = a->ndxsets[i];
          if (!s)
            sig += 'I';
          else if (islocalsym(s))
            sig += (s->type & MCK_HASHED) ? code(symtype(s)) : "I";
          else
            sig += "!" + std::string(getsetname(s)) + "!";
        }
        sig += '.';
        sig += code(t);
        break;
      }
      case STRUCT_SET:
        sig += (k & MCK_HASHED) ? "E" + code(t) : "I";
        break;
      case STRUCT_LIST:
        if ((k & MCK_MARK) && !c->next) {
          sig += '*';
          *flags = MCK_DYNAMIC;
          // The trailing marked list is skipped in the count: two ordinary parameters followed by
          // it give 2, and the flag alone records that more arguments may follow.
          continue;
        }
        sig += "L" + code(t);
        break;
      default:
        sig += code(t);
        break;
    }
    ++n;
  }
  *count = n;
  return sig.empty() ? nullptr : mcintern(sig.c_str());
}

namespace {

// Signatures are interned: a null one is the empty one.
bool sigequal(const char *a, const char *b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }

kvhte *newroutine(kvhte *s, uint32_t r, kvlstcell *p, int nb, const char *sig, int vflags) {
  s->type = static_cast<uint32_t>(vflags) | r | STRUCT_ROUTINE;
  auto *rec = mcnew<kvmcproc>();
  // The count fits in a byte because declareproc has already refused 255 parameters and more.
  rec->nbparams = static_cast<uint8_t>(nb);
  rec->signature = sig;
  rec->params = p;
  s->value.ptr = rec;
  publish(s);
  return s;
}

// In a package, the routine of its own namespace that its parameters declared ahead
// (getiparam, setparam, ...) with that signature: a built-in of the same name does not
// hide it. Null when there is none.
kvhte *ownparamroutine(const kvhte *s, const char *sig) {
  kvmcns *own = nsrecord(1);
  if (!(kvmcs.compflags & MCF_PACKAGE) || !own || s->did != 0 || !s->name) return nullptr;
  kvhte *mine = kvfindstring(own->dico, s->name, KVDICO_FINDONLY);
  // The head of the chain is returned rather than the matching overload, because declareproc walks
  // the chain again itself.
  for (kvhte *o = mine; o; o = o->next_same)
    if (symstruct(o) == STRUCT_ROUTINE && o->value.ptr && sigequal(procrec(o)->signature, sig)) return mine;
  return nullptr;
}

}  // namespace

// Finds the earlier declaration with the same signature and completes it, or adds an overload.
// Null means the declaration was refused with a message.
kvhte *declareproc(kvhte *s, uint32_t r, kvlstcell *p, int f) {
  int nb = 0, vflags = 0;
  const char *sig = bldsignature(p, &nb, &vflags);
  if (nb >= 255) {
    compinterr(MCMSG_2_GENERAL_ERROR, "declareproc", "too many parameters");
    return nullptr;
  }
  // Stays null unless a declaration in state 1 is matched below, so a value left from an earlier
  // routine cannot be mistaken for this one.
  kvmcs.curroutine = nullptr;
  if (s->type == kUndefined) s->type = 0;
  if (kvhte *mine = ownparamroutine(s, sig)) s = mine;
  if (s->type == 0) {
    if (s->level != 1) kvchlevhte(dicoof(s), s, 1);
    if (!f && s->did != 0) kvchdicohte(dicoof(s), s, kvmcs.maindict, 1);
    return newroutine(s, r, p, nb, sig, vflags);
  }
  // A routine from another package is not extended in its own namespace: the new one goes under
  // the same name into the main dictionary, where the name must still be free.
  if (!f && s->did >= 2) {
    kvhte *m = kvfindstring(kvmcs.maindict, s->name, 1);
    if (m->type != 0) {
      compinterr(MCMSG_2_GENERAL_ERROR, "declareproc", "hte->tag!=0");
      return nullptr;
    }
    return newroutine(m, r, p, nb, sig, vflags);
  }
  uint32_t st = symstruct(s);
  // All overloads of a name must agree on whether they return a value: a result type of 0 on one
  // side and not on the other is refused.
  if ((st != STRUCT_ROUTINE && st != MCK_LIBROUTINE) || ((symtype(s) == 0) != (r == 0))) return redefined(s);
  bool pub = (kvmcs.blkflags & MCB_PUBLIC) != 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (kvhte *o = s; o; o = o->next_same) {
      if (symstruct(o) != STRUCT_ROUTINE && symstruct(o) != MCK_LIBROUTINE) continue;
      const char *osig =
          symstruct(o) == STRUCT_ROUTINE ? procrec(o)->signature : static_cast<kvmclibproc *>(o->value.ptr)->signature;
      if (!sigequal(osig, sig)) continue;
      // Overloads may not differ in their result alone, and a library routine with the same
      // signature cannot be declared again.
      if (symstruct(o) != STRUCT_ROUTINE || ((o->type ^ r) & (MCK_TYPEMASK | MCK_HASHED))) return redefined(o);
      kvmcproc *rec = procrec(o);
      bool import = (kvmcs.blkflags & MCB_IMPORT) != 0;
      if (rec->body) return import ? o : redefined(o);
      if (!import && rec->state == 3) return redefined(o);
      if (!import && rec->state == 2) return redefined(o);
      // The parameters of the latest declaration replace the earlier ones, since their names may
      // differ even when the signature is equal.
      rec->params = p;
      if (rec->state == 1) kvmcs.curroutine = o;
      // The visibility of the first declaration stands; a different one now only causes a warning.
      if (pub && isprivate(o))
        warnprevdecl(o->name, rec->loc, MCMSG_227_SUBROUTINE_REMAINS_PRIVATE);
      else if (!pub && isglobal(o) && !isprivate(o) && o->did <= 1)
        warnprevdecl(o->name, rec->loc, MCMSG_227_SUBROUTINE_REMAINS_PUBLIC);
      return o;
    }
    // Private routines of a model live in namespace 1.
    kvmcns *own = nsrecord(1);
    // The second pass looks for a private declaration in namespace 1. It is tried only for a
    // non-public routine of namespace 0 declared without f.
    if (pass == 1 || f || s->did != 0 || pub || !own) break;
    kvhte *priv = kvfindstring(own->dico, s->name, KVDICO_FINDONLY);
    if (!priv || !declared(priv)) break;
    s = priv;
  }
  // No signature matched, so an overload is added next to s, which may by now be the private
  // symbol. A public overload of a private name is then moved to the main dictionary.
  kvhte *n = kvduphtentry(dicoof(s), s, 1);
  if (pub && isprivate(s) && s->did != 0) kvchdicohte(dicoof(n), n, kvmcs.maindict, 1);
  return newroutine(n, r, p, nb, sig, vflags);
}

// The routine declaration that openproc uses.
static kvhte *openproc_declare(uint32_t type, kvhte *entry, kvlstcell *params, uint32_t flags) {
  // Only the lowest bit of the flags is passed on, as the f argument.
  return declareproc(entry, type, params, static_cast<int>(flags & 1));
}

namespace {
struct Installer {
  // The constructor runs during static initialisation and sets the hook without an explicit call;
  // other static constructors must not count on it being set already.
  Installer() { mcdeclareproc = openproc_declare; }
} installer;
}  // namespace

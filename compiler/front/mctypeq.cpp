// Type queries on expression trees: what the builders ask of an expression before they
// combine it (its value's type code, its array shape, the common type of several
// values, the kind of a variable made from it). Types are built through the registry
// when an answer needs a code.
#include "compiler/front/mctypeq.h"

#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mctypes.h"

namespace {

// Answers type questions about expression nodes from the code word first and, where that shows
// only a structure, from the symbol, accessor chain or call result behind it. getexptype finds the
// code of one value, getarrinfo the shape of an array, and commontype folds a list of values into
// one code. Asking can change the compiler's state: when an answer needs a code that does not
// exist yet, the newsettype, newlisttype, newarrtype and getsymproctype calls register one.
bool iskavritype(const kvmctype *r) { return r && (r->flags & MCTF_KAVRI); }

const accstep *lastacc(const exprnode *e) {
  const accstep *a = e->f[2].acc;
  while (a && a->next) a = a->next;
  return a;
}

// A reference to a whole symbol: no subscripts, no accessors.
bool wholeref(const exprnode *e) { return expgroup(e) == EXP_REF && !e->f[1].l && !e->f[2].acc; }

}  // namespace

uint32_t typetoexpcode(uint32_t w) {
  uint32_t code = w & MCK_TYPEMASK;
  kvmctype *r = typerecof(code);
  // Basic codes have no record and module types keep their own code, so both come back unchanged;
  // only types built in Kavri are unfolded into element and structure.
  if (!iskavritype(r)) return code;
  uint32_t s = r->structure, el = s & MCK_TYPEMASK;
  switch (s & MCK_STRUCTMASK) {
    case STRUCT_SET:
      return el | ((s & MCK_HASHED) ? EXS_SET : EXS_RANGE);
    case STRUCT_ARRAY:
      return el | EXS_ARRAY;
    case STRUCT_LIST:
      // The low 17 bits of a list's structure word already form an expression code: a list of
      // strings is stored as 0x24003, and the mask leaves 0x4003, EXS_LIST with EXT_STRING.
      return s & 0x1ffff;
    default:
      return code;
  }
}

// Works from the cheapest source to the deepest: a scalar's own type bits, a call's stored result
// type, then the symbol or the last accessor of a reference. A structured value of another group
// has no code to find and gives 0.
uint32_t getexptype(const exprnode *e) {
  if (!(e->code & EXP_STRUCTMASK)) return exptype(e);
  if (expgroup(e) == EXP_CALL) return static_cast<uint32_t>(e->f[1].i) & MCK_TYPEMASK;
  if (expgroup(e) != EXP_REF) return 0;
  const accstep *a = lastacc(e);
  if (!a) {
    kvhte *s = e->f[0].sym;
    uint32_t st = symstruct(s);
    // The recorded usertype describes the whole object, so it is used only without subscripts;
    // otherwise the symbol's own type bits answer.
    if (!e->f[1].l && s->value.ptr) {
      if (st == STRUCT_ARRAY) return static_cast<kvmcarray *>(s->value.ptr)->usertype;
      if (st == STRUCT_SET || st == STRUCT_LIST) return static_cast<kvmcsetrec *>(s->value.ptr)->usertype;
    }
    return symtype(s);
  }
  // For an array step, subscripts select an element, whose type is in the low bits of kind;
  // without them the value is the whole array, whose type index sits in bits 20-31.
  if (a->aux)
    return a->indices ? (a->kind & MCK_TYPEMASK)
                      : static_cast<uint32_t>(static_cast<int32_t>(a->kind) >> 20) & MCK_TYPEMASK;
  if ((a->kind & MCK_STRUCTMASK) == STRUCT_SET && a->indices) return 0;
  return a->kind & MCK_TYPEMASK;
}

uint32_t exptosymkind(const exprnode *e) {
  uint32_t type = exptype(e);
  switch (expstruct(e)) {
    case EXS_ARRAY:
      return type | STRUCT_ARRAY;
    case EXS_SET:
    case EXS_RANGE:
      return type | STRUCT_SET;
    case EXS_LIST:
      return type | STRUCT_LIST;
    default:
      break;
  }
  if (expgroup(e) == EXP_STRCAT && e->aux) return STRUCT_REF | EXT_STRING;
  if (expgroup(e) == EXP_BLOCK && e->f[1].e) return exptosymkind(e->f[1].e);
  // Only types 1 to 4 are held directly in a variable. Type 0 and everything above EXT_BOOL, such
  // as EXT_LINEXP (5), get a reference kind.
  if (type == 0 || type > EXT_BOOL) return type | STRUCT_REF;
  return expgroup(e) == EXP_LVAL ? (type | STRUCT_REF) : type;
}

int isarrndxobj(const kvlstcell *l) {
  if (!l || l->next || !l->item) return 0;
  const auto *e = static_cast<const exprnode *>(l->item);
  if (expstruct(e) != EXS_SCALAR) return 0;
  kvmctype *r = typerecof(exptype(e));
  return r && (r->flags & MCTF_INDEX) ? 1 : 0;
}

// Writes *elements only when it returns 1. The cells belong to the constant and hold the last
// element first, so a caller must not alter them.
int getcstlist(const exprnode *e, kvlstcell **elements) {
  if (expstruct(e) != EXS_LIST) return 0;
  if (expgroup(e) == EXP_CONST) {
    *elements = e->f[0].l;
    return 1;
  }
  if (!wholeref(e) || symstruct(e->f[0].sym) != STRUCT_LIST) return 0;
  const exprnode *v = cstvalueof(const_cast<exprnode *>(e));
  // Getting e itself back means no constant value was found behind the symbol.
  if (v == e || expgroup(v) != EXP_CONST) return 0;
  *elements = v->f[0].l;
  return 1;
}

// Shape of an array type code; false when the code is no array type defined in Kavri.
static bool arrtypeinfo(uint32_t code, int *dims, kvhte ***sets, uint32_t *flags) {
  kvmctype *r = typerecof(code);
  if (!iskavritype(r) || (r->structure & MCK_STRUCTMASK) != STRUCT_ARRAY) return false;
  if (dims) *dims = r->count;
  if (sets) *sets = r->w2.ndxsets;
  if (flags) *flags = r->w1.ndxflags;
  return true;
}

static int wholearrinfo(const exprnode *e, int *dims, kvhte ***sets, uint32_t *flags, uint32_t *code) {
  kvhte *s = e->f[0].sym;
  if (symstruct(s) != STRUCT_ARRAY || !s->value.ptr) return 0;
  auto *a = static_cast<kvmcarray *>(s->value.ptr);
  if (dims) *dims = a->nbndx;
  if (sets) *sets = a->ndxsets;
  if (flags) *flags = a->ndxflags;
  // Quiet mode turns unusable index sets into code 0 without a message. Ask for the code only when
  // it is needed: without an index list, newarrtype registers a new private type at each call.
  if (code) *code = newarrtype(s->type & 0x60fff, a->ndxlist, a->nbndx, 1) & MCK_TYPEMASK;
  return 1;
}

int getarrinfo(const exprnode *e, int *dims, kvhte ***sets, uint32_t *flags, uint32_t *code) {
  if (!e) return 0;
  if (wholeref(e)) return wholearrinfo(e, dims, sets, flags, code);
  if (expgroup(e) == EXP_REF && e->f[2].acc) {
    uint32_t t = getexptype(e);
    if (!arrtypeinfo(t, dims, sets, flags)) return 0;
    if (code) *code = t;
    return 1;
  }
  // A block stands for an array only when its value is a plain reference to a whole array.
  if (expgroup(e) == EXP_BLOCK && e->f[1].e && wholeref(e->f[1].e))
    return wholearrinfo(e->f[1].e, dims, sets, flags, code);
  if (expgroup(e) == EXP_CALL) {
    uint32_t t = static_cast<uint32_t>(e->f[1].i) & MCK_TYPEMASK;
    if (!arrtypeinfo(t, dims, sets, flags)) return 0;
    if (code) *code = t;
    return 2;
  }
  return 0;
}

// Type a routine used as a value gives in a list of values: its routine-reference type
// when it has one overload and, unless its builder resolved it (aux 2), its name as the
// dictionaries give it from its namespace is that one routine (or is found nowhere);
// else 0.
static uint32_t procreftype(const exprnode *p) {
  kvhte *r = p->f[0].sym;
  if (!r || r->next_same) return 0;
  if (!(p->aux & 2)) {
    kvhte *f = nsfindstring(nsqualname(r, 0), KVDICO_FINDONLY);
    uint32_t st = f ? symstruct(f) : 0;
    if (f && ((st != STRUCT_ROUTINE && st != MCK_LIBROUTINE) || f->next_same)) return 0;
  }
  return getsymproctype(r) & MCK_TYPEMASK;
}

// Scalar type combination of the common type c with t; 0 when they do not combine.
static uint32_t combine(uint32_t c, const exprnode *e, int *mixed) {
  // The result depends on order, since c is what earlier values gave: 1, 2.5, "x" goes integer,
  // real, string. mixed is set as soon as the codes differ, even if they then fail to combine or a
  // routine matches c.
  uint32_t t = exptype(e);
  if (t == c) return c;
  if (mixed) *mixed = 1;
  switch (t) {
    case EXT_INT:
      return c == EXT_REAL || c == EXT_STRING ? c : 0;
    case EXT_REAL:
      return c == EXT_INT ? EXT_REAL : c == EXT_STRING ? c : 0;
    case EXT_STRING:
      return c == EXT_INT || c == EXT_REAL || c == EXT_BOOL ? EXT_STRING : 0;
    case EXT_BOOL:
      return c == EXT_STRING ? c : 0;
    default:
      break;
  }
  kvmctype *r = typerecof(c);
  if (t == 0 && expgroup(e) == EXP_PROCREF && r && (r->structure & MCK_STRUCTMASK) == MCT_PROCREF &&
      procreftype(e) == c)
    return c;
  return 0;
}

uint32_t commontype(kvlstcell *l, int *mixed) {
  if (mixed) *mixed = 0;
  if (!l) return 0;
  uint32_t st = expstruct(static_cast<exprnode *>(l->item));
  for (kvlstcell *c = l; c; c = c->next)
    if (expstruct(static_cast<exprnode *>(c->item)) != st) return 0;
  // The first value with a type sets the reference, and a routine counts through its
  // routine-reference type. If nothing has one, the bare structure is the answer.
  uint32_t ref = 0;
  for (kvlstcell *c = l; c && !ref; c = c->next) {
    auto *e = static_cast<exprnode *>(c->item);
    ref = exptype(e);
    if (!ref && expgroup(e) == EXP_PROCREF) ref = procreftype(e);
  }
  if (!ref) return st;
  switch (st) {
    case EXS_SET:
    case EXS_RANGE:
    case EXS_LIST:
      // Sets and lists are not converted element by element: a single differing or untyped element
      // code, as with [1] beside [], leaves only the structure.
      for (kvlstcell *c = l; c; c = c->next)
        if (exptype(static_cast<exprnode *>(c->item)) != ref) return st;
      if (st == EXS_RANGE) return newsettype(EXT_INT, 0) & MCK_TYPEMASK;
      if (st == EXS_SET) return newsettype(ref | MCK_HASHED, 0) & MCK_TYPEMASK;
      return newlisttype(ref) & MCK_TYPEMASK;
    case EXS_ARRAY: {
      int n0 = 0;
      kvhte **s0 = nullptr;
      uint32_t code = 0;
      if (!getarrinfo(static_cast<exprnode *>(l->item), &n0, &s0, nullptr, &code)) {
        comperror(MCMSG_2_GENERAL_ERROR, "mkexp_expref", "arrdef not found");
        return 0;
      }
      // Arrays agree only with equal element type, equal dimension count and the very same index
      // set symbols in each position, as pointers are compared.
      for (kvlstcell *c = l->next; c; c = c->next) {
        int n = 0;
        kvhte **s = nullptr;
        auto *e = static_cast<exprnode *>(c->item);
        if (exptype(e) != ref || !getarrinfo(e, &n, &s, nullptr, nullptr) || n != n0) return EXS_ARRAY;
        for (int i = 0; i < n; ++i)
          if (s[i] != s0[i]) return EXS_ARRAY;
      }
      return code ? code : EXS_ARRAY;
    }
    default:
      for (kvlstcell *c = l; c && ref; c = c->next) ref = combine(ref, static_cast<exprnode *>(c->item), mixed);
      return ref;
  }
}

uint32_t listcommontype(kvlstcell *lastfirst, int *mixed) {
  // Consing onto a new list reverses the order and leaves the constant's own cells untouched.
  kvlstcell *inorder = nullptr;
  for (kvlstcell *c = lastfirst; c; c = c->next) inorder = lstcons(&kvmcs.pool, c->item, inorder);
  return commontype(inorder, mixed);
}

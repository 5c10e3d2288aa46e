// Subscripts and record fields. A reference may carry subscripts (an array with one per
// index set, a list or set with one), field selections, chains of both, the array
// property `index`, and arguments for a routine-reference field. The checks here count
// and type the subscripts against the index sets, convert each into the form the
// runtime expects (a position in a hashed set, or a value), build the accessor chain
// of the EXP_REF and compute the code of the value designated.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mccall.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcref.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mctypeq.h"
#include "compiler/front/mctypes.h"

namespace {

kvlstcell *cons(void *item, kvlstcell *list) { return lstcons(&kvmcs.pool, item, list); }

uint32_t vtype(const exprnode *e) { return e ? e->code & EXP_VALMASK : 0; }
exprnode *item(const kvlstcell *c) { return static_cast<exprnode *>(c->item); }

const char *qname(const kvhte *s) { return s->name ? nsqualname(s, 0) : "internal"; }

// Returning 0 lets a checker report and refuse in one expression: 0 is the "no type" code
// throughout, and the pointer-returning builders append ", nullptr" to the same call.
uint32_t badcount(const char *name, int expected, int given) {
  comperror(MCMSG_103_INCORRECT_NUMBER_SUBSCRIPTS, name, expected, given);
  return 0;
}

uint32_t badsubscript(int k, const char *name) {
  comperror(MCMSG_151_INCOMPATIBLE_TYPE_SUBSCRIPT, k, name);
  return 0;
}

// A type record without MCTF_KAVRI is treated as absent, so values of such a type get a count
// error here rather than being indexed through fields of the record.
kvmctype *kavrirec(uint32_t code) {
  kvmctype *r = typerecof(code);
  return r && (r->flags & MCTF_KAVRI) ? r : nullptr;
}

// A null record gives 0, which matches none of the structure constants it is compared with, so
// callers can skip the null test.
uint32_t structof(const kvmctype *r) { return r ? r->structure & MCK_STRUCTMASK : 0; }

// The set a loop index iterates, or null.
kvhte *iteratedset(const exprnode *e) {
  if (!e || expgroup(e) != EXP_REF || symstruct(e->f[0].sym) != MCK_INDEX) return nullptr;
  // The value of an index symbol is its range expression; when that is an EXP_ITER clause, f[2]
  // holds the set being walked. Any other range gives null.
  auto *c = static_cast<exprnode *>(e->f[0].sym->value.ptr);
  return c && expgroup(c) == EXP_ITER ? c->f[2].sym : nullptr;
}

bool sameset(const kvhte *a, const kvhte *b) {
  // Two symbols may share one set record, so equal value pointers count as the same set. Two null
  // values do not.
  return a == b || (a && b && a->value.ptr && a->value.ptr == b->value.ptr);
}

// One integer subscript on a list or set: the count and the type checked.
uint32_t onesubscript(const char *name, kvlstcell *L) {
  int n = lstlen(L);
  if (n != 1) return badcount(name, 1, n);
  if (vtype(item(L)) != EXT_INT) return badsubscript(1, name);
  return 1;
}

uint32_t maxlevel(uint32_t a, uint32_t b) { return std::max(a & EXP_LEVELMASK, b & EXP_LEVELMASK); }

accstep **chainend(exprnode *e) {
  // The result is the address of the null link, f[2].acc itself for an empty chain, so a step is
  // appended by one store through it.
  accstep **link = &e->f[2].acc;
  while (*link) link = &(*link)->next;
  return link;
}

accstep *lastacc(const exprnode *e) {
  accstep *a = e->f[2].acc;
  while (a && a->next) a = a->next;
  return a;
}

// Shared conversions of a subscript to the element type t of a hashed index set:
// the value the set is searched with, or null when incompatible.
exprnode *hashedvalue(exprnode *e, uint32_t t) {
  // The first rule that applies wins: a reference-type relation in either direction, then a
  // converting constructor, then wrapping into a union. An empty set or list is not wrapped.
  uint32_t et = exptype(e);
  if (isreftypeof(et, t)) return mkexp_cstmodtype(ref2val(e));
  if (isreftypeof(t, et)) return ref2val(e);
  if (int m = refconvtype(et, t)) {
    exprnode *v = mkexp_construct(static_cast<uint32_t>(m), cons(ref2val(e), nullptr));
    return v ? mkexp_cstmodtype(v) : nullptr;
  }
  if (int u = refuniontype(et, t); u && !isemptyset(e) && !isemptylist(e)) {
    exprnode *v = mkexp_wrap(static_cast<uint32_t>(u), ref2val(e));
    return v ? mkexp_cstmodtype(v) : nullptr;
  }
  return nullptr;
}

// The checks both conversions open with: a missing subscript is refused, and the
// subscript of an integer range (or of no set) is its integer value. Gives 0 or 1 when
// that settles the subscript, -1 when the set's own type decides.
int plainsubscript(kvlstcell *cell, exprnode *e, kvhte *S) {
  if (!e) return 1;
  // No set means a constant range. Like an unhashed integer set, it is subscripted by the integer
  // itself, so there is no position to look up.
  if (!S || (symstruct(S) == STRUCT_SET && !(S->type & MCK_HASHED) && symtype(S) == EXT_INT)) {
    if (vtype(e) != EXT_INT) return 1;
    cell->item = ref2val(e);
    return cell->item ? 0 : 1;
  }
  return symstruct(S) != STRUCT_SET ? 1 : -1;
}

}  // namespace

// Converts for arrays whose flags are at most 1: the subscript becomes a position in S through
// mkexp_v2ref. The cell is replaced only on success, so a refused subscript is left as it was.
int ndxconv1(kvlstcell *cell, kvhte *S) {
  exprnode *e = item(cell);
  if (int settled = plainsubscript(cell, e, S); settled >= 0) return settled;
  uint32_t t = symtype(S);
  exprnode *x = nullptr;
  // An integer is accepted for a set of reals, but must become a real before the search since the
  // set's elements are reals.
  if (vtype(e) == EXT_INT && t == EXT_REAL) {
    exprnode *v = ref2val(e);
    x = v ? mkexp_v2ref(mkexp_conv(EXT_REAL, v), S) : nullptr;
  } else if (vtype(e) == t) {
    kvhte *T = iteratedset(e);
    if (T && sameset(T, S)) return 0;  // already a position in S
    // An index walking a different hashed set holds a position in T, which is translated to one in
    // S. Anything else is searched for by value.
    x = T && (T->type & MCK_HASHED) ? mkexp_ref2ref(e, T, S) : mkexp_v2ref(e, S);
  } else if (expstruct(e) != EXS_SCALAR) {
    return 1;
  } else {
    exprnode *v = hashedvalue(e, t);
    x = v ? mkexp_v2ref(v, S) : nullptr;
  }
  if (!x) return 1;
  cell->item = x;
  return 0;
}

// Same acceptance rules as ndxconv1 for arrays whose flags exceed 1, but the subscript stays a
// value: no branch calls mkexp_v2ref, and an index over the same set gets no shortcut.
int ndxconvn(kvlstcell *cell, kvhte *S) {
  exprnode *e = item(cell);
  if (int settled = plainsubscript(cell, e, S); settled >= 0) return settled;
  uint32_t t = symtype(S);
  exprnode *x;
  if (vtype(e) == EXT_INT && t == EXT_REAL) {
    exprnode *v = ref2val(e);
    x = v ? mkexp_conv(EXT_REAL, v) : nullptr;
  } else if (vtype(e) == t) {
    x = ref2validx(e);
  } else if (expstruct(e) != EXS_SCALAR) {
    return 1;
  } else {
    x = hashedvalue(e, t);
  }
  if (!x) return 1;
  cell->item = x;
  return 0;
}

// Each pass settles one array or list level; subscripts left over go to the element type as a new
// step. With 3 subscripts on a two-index array whose elements are one-index arrays, the first pass
// takes 2 and the second takes 1. *cell comes in source order and leaves reversed; 0 means an
// error was reported.
uint32_t chkndxlist(const char *name, uint32_t w, int n, int m, kvhte **S, kvlstcell **cell, accstep **acc) {
  for (;;) {
    kvlstcell *L = *cell;  // source order
    kvlstcell *rest = nullptr;
    // A lone subscript that isarrndxobj accepts bypasses the count and the conversion against the
    // index sets. Since rest stays null, the walk ends at this level.
    if (L && !L->next && isarrndxobj(L)) {
      L->item = ref2val(item(L));
    } else {
      kvlstcell *c = L, *prev = nullptr;
      for (int i = 0; i < n; ++i, prev = c, c = c->next) {
        if (!c) return badcount(name, n, i);
        int bad = m > 1 ? ndxconvn(c, S ? S[i] : nullptr) : ndxconv1(c, S ? S[i] : nullptr);
        if (bad) return badsubscript(i + 1, name);
      }
      rest = c;
      // The list is cut after the n-th cell so that this level's subscripts can be reversed
      // without dragging the rest along.
      if (prev) prev->next = nullptr;
    }
    *cell = lstrev(L);
    uint32_t el = w & MCK_TYPEMASK;
    if (!rest) {
      *acc = nullptr;
      return typetoexpcode(el);
    }
    kvmctype *r = kavrirec(el);
    uint32_t st = structof(r);
    // Elements that cannot be subscripted make the surplus an error against the full count: 3
    // subscripts on a two-index array of scalars report 2 expected, 3 given.
    if (st != STRUCT_ARRAY && st != STRUCT_LIST) return badcount(name, n, n + lstlen(rest));
    auto *a = mcnew<accstep>();
    // The element's type code goes in bits 20-31 and its structure word in the low 20 bits.
    // mkexp_expref and idxrefkind later recover the type with a shift by 20.
    a->kind = el << 20 | (r->structure & 0xfffff);
    a->indices = rest;
    *acc = a;
    // The next pass works directly on the new step: it reverses a->indices in place and hangs any
    // deeper step on a->next.
    cell = &a->indices;
    acc = &a->next;
    w = r->structure;
    if (st == STRUCT_ARRAY) {
      n = r->count;
      m = static_cast<int>(r->w1.ndxflags);
      S = r->w2.ndxsets;
    } else {
      // A list level takes one subscript. With no index set, ndxconv1 requires an integer and
      // leaves it as a value.
      n = 1;
      m = 0;
      S = nullptr;
    }
  }
}

// Returns the code of the designated value, or 0 once an error is reported. *L arrives last
// subscript first, so it is reversed before chkndxlist, which reverses it back.
uint32_t chksymndx(kvhte *s, kvlstcell **L, accstep **A) {
  *A = nullptr;
  const char *name = qname(s);
  uint32_t st = symstruct(s);
  // A loop index can itself hold an array or list, in which case the subscripts apply to its
  // value. Without subscripts it falls to the default case below and yields its own type.
  if (st == MCK_INDEX && *L) {
    uint32_t t = symtype(s);
    kvmctype *r = kavrirec(t);
    switch (structof(r)) {
      case STRUCT_ARRAY:
        *L = lstrev(*L);
        return chkndxlist(name, r->structure, r->count, static_cast<int>(r->w1.ndxflags), r->w2.ndxsets, L, A);
      case STRUCT_LIST:
        if (!onesubscript(name, *L)) return 0;
        ref2vallist(*L);
        return typetoexpcode(r->structure & MCK_TYPEMASK);
      default:
        return badcount(name, 0, lstlen(*L));
    }
  }
  switch (st) {
    case STRUCT_ARRAY: {
      if (!*L) return symvalcode(s->type);
      auto *a = static_cast<kvmcarray *>(s->value.ptr);
      *L = lstrev(*L);
      return chkndxlist(name, s->type, a ? a->nbndx : 0, a ? static_cast<int>(a->ndxflags) : 0,
                        a ? a->ndxsets : nullptr, L, A);
    }
    case STRUCT_SET: {
      if (!*L) return symvalcode(s->type);
      int n = lstlen(*L);
      if (n != 1) return badcount(name, 1, n);
      exprnode *e = item(*L);
      // A set takes an integer, or an index that walks this very set. The subscript is left
      // unconverted in both cases.
      if (vtype(e) != EXT_INT && !sameset(iteratedset(e), s)) return badsubscript(1, name);
      return typetoexpcode(symtype(s));
    }
    case STRUCT_LIST:
      if (!*L) return symvalcode(s->type);
      if (!onesubscript(name, *L)) return 0;
      ref2vallist(*L);
      return typetoexpcode(symtype(s));
    default:
      if (*L) return badcount(name, 0, lstlen(*L));
      return typetoexpcode(symtype(s));
  }
}

// Adds one step for a field, or for subscripts on a value when f is FIELD_NONE. x is a type code
// minus 10. Subscripts moved into the step are cleared from *L; for a routine reference they stay
// there as arguments and *call becomes 1.
uint32_t check_fieldref(const char *name, int x, int f, kvlstcell **L, accstep **acc, int *call) {
  auto *a = mcnew<accstep>();
  *acc = a;
  *call = 0;
  uint32_t c;
  if (f != FIELD_NONE) {
    kvmctype *r = typerecof(static_cast<uint32_t>(x + 10));
    if (structof(r) == STRUCT_RECORD && f >= 0 && f < (r->count & 0xffff)) {
      // The record type fills the low 12 bits and the field number starts at bit 12: type 20 with
      // field 3 gives 20 + 3 * 4096 = 12308.
      a->aux = static_cast<uint32_t>(x + 10) | static_cast<uint32_t>(f) << 12;
      c = r->w2.fieldtypes[f] & MCK_TYPEMASK;
    } else if (structof(r) == STRUCT_UNION) {
      // For a union, f is not a field number but the member's own type word. The low 12 bits of
      // aux stay zero, which is how fixarrstep tells such a step from a record field.
      a->aux = static_cast<uint32_t>(f) << 12;
      c = static_cast<uint32_t>(f) & 0x7ffff;
    } else {
      compinterr(MCMSG_1_INTERNAL_ERROR_WRONG_TYPE, "check_fieldref");
      throw mcfatal{1};  // not reached: the row is fatal
    }
  } else {
    if (x < 0) return badcount(name, 0, lstlen(*L));
    c = static_cast<uint32_t>(x + 10);
  }
  if (!(c & MCK_STRUCTMASK)) {
    kvmctype *r = typerecof(c);
    uint32_t st = structof(r);
    if (st == MCT_PROCREF) {
      *call = 1;
      a->kind = c << 20 | c;
      return typetoexpcode(c);
    }
    if (r && (r->flags & MCTF_KAVRI) && st != STRUCT_RECORD && st != STRUCT_UNION && !(r->flags & MCTF_PROBLEM)) {
      a->kind = c << 20 | (r->structure & 0xfffff);
      if (st == STRUCT_ARRAY) {
        // An unsubscripted array field keeps null indices in its step, and mkexp_expref can fill
        // them in later.
        if (!*L) return typetoexpcode(c);
        a->indices = lstrev(*L);
        *L = nullptr;
        return chkndxlist(name, a->kind, r->count, static_cast<int>(r->w1.ndxflags), r->w2.ndxsets, &a->indices,
                          &a->next);
      }
      if (st == STRUCT_LIST) {
        if (!*L) return typetoexpcode(c);
        if (lstlen(*L) != 1 || vtype(item(*L)) != EXT_INT) return badcount(name, 0, lstlen(*L));
        ref2vallist(*L);
        a->indices = *L;
        *L = nullptr;
        return typetoexpcode(r->structure & MCK_TYPEMASK);
      }
      if (*L) return badcount(name, 0, lstlen(*L));
      return typetoexpcode(c);
    }
    if (*L) return badcount(name, 0, lstlen(*L));
    a->kind = c << 20 | c;
    return typetoexpcode(c);
  }
  // A union member of a structured type.
  a->kind = c;
  // Here the word carries its own structure bits, so there is no type record and no index sets:
  // subscripts are passed as values and an array's count is not checked.
  uint32_t el = c & MCK_TYPEMASK, st = c & MCK_STRUCTMASK;
  if (!*L) {
    switch (st) {
      case STRUCT_SET:
        return el | ((c & MCK_HASHED) ? EXS_SET : EXS_RANGE);
      case STRUCT_ARRAY:
        return el | EXS_ARRAY;
      case STRUCT_LIST:
        return el | EXS_LIST;
      default:
        comperror(MCMSG_2_GENERAL_ERROR_WRONG_TYPE, "check_fieldref");
        return 0;
    }
  }
  ref2vallist(*L);
  if (st == STRUCT_LIST) {
    if (lstlen(*L) != 1 || vtype(item(*L)) != EXT_INT) return badcount(name, 0, lstlen(*L));
  } else if (st == STRUCT_ARRAY) {
    if (!typetoexpcode(el)) {
      comperror(MCMSG_156_NO_TYPE, "array");
      return 0;
    }
    int k = lstlen(*L);
    // The list holds the last subscript first, so positions count down: with k = 3 the first cell
    // visited is subscript 3 in the source.
    int pos = k;
    for (kvlstcell *p = *L; p; p = p->next, --pos) {
      // The cell is copied with a null next because isarrndxobj must judge this subscript alone.
      // An array of indices is refused once k exceeds 1, as it has to be the sole subscript.
      kvlstcell one{p->item, nullptr};
      if (k > 1 && isarrndxobj(&one)) return badsubscript(pos, name);
    }
  } else {
    return badcount(name, 0, lstlen(*L));
  }
  a->indices = *L;
  *L = nullptr;
  return typetoexpcode(el);
}

// Extends r in place and returns it, or returns a call when the value reached is a routine
// reference and nocall is 0. r must therefore not be shared with another expression.
exprnode *mkexp_field(const char *name, exprnode *r, int f, kvlstcell *L, int nocall) {
  if (!r || expgroup(r) != EXP_REF) {
    comperror(MCMSG_115_EXPRESSION_CANNOT_PASSED_REFERENCE);
    return nullptr;
  }
  kvmctype *rt = expstruct(r) == EXS_SCALAR ? typerecof(exptype(r)) : nullptr;
  if (f == FIELD_NONE && !nocall && structof(rt) == MCT_PROCREF) {
    ref2vallist(L);
    return fctcall_pr(name, r, L);
  }
  int x;
  if (f != FIELD_NONE) {
    x = static_cast<int>(exptype(r)) - 10;
  } else {
    // Without a field, the type to subscript is the element type of the last step, or of the
    // symbol when there is no step yet.
    accstep *last = lastacc(r);
    x = static_cast<int>(last ? last->kind & MCK_TYPEMASK : symtype(r->f[0].sym)) - 10;
  }
  // The end is taken before check_fieldref appends, so the loop over *end below sees just the new
  // steps.
  accstep **end = chainend(r);
  int call = 0;
  kvlstcell *args = L;
  uint32_t code = check_fieldref(name, x, f, &args, end, &call);
  if (!code) return nullptr;
  r->code = (r->code & ~EXP_VALMASK) | (code & EXP_VALMASK);
  // Subscripts may use loop indices, so the reference's level must rise to the deepest one among
  // them.
  for (accstep *a = *end; a; a = a->next)
    r->code = (r->code & ~EXP_LEVELMASK) | maxlevel(r->code, explevel(0, a->indices));
  if (call && !nocall) {
    ref2vallist(args);
    return fctcall_pr(name, r, args);
  }
  return r;
}

// Gives the index set of dimension k as a set reference. A constant k on an array with known index
// sets is resolved here; otherwise the result's type comes from the expected type t, where 0 means
// no expectation.
exprnode *mkexp_arrindex(exprnode *r, kvlstcell *L, uint32_t t) {
  if (!r || expgroup(r) != EXP_REF || expstruct(r) != EXS_ARRAY) {
    comperror(MCMSG_223_REFERENCE_ARRAY_EXPECTED_HERE);
    return nullptr;
  }
  int count = lstlen(L);
  if (count != 1) return badcount("index", 1, count), nullptr;
  if (vtype(item(L)) != EXT_INT) return badsubscript(1, "index"), nullptr;
  int n = 0;
  kvhte **sets = nullptr;
  bool known = false;
  kvhte *s = r->f[0].sym;
  kvmctype *ar = nullptr;
  // Once the reference carries subscripts or steps, the symbol's record no longer describes the
  // array designated, so the expression's type is consulted instead.
  if (r->f[1].l || r->f[2].acc)
    ar = kavrirec(getexptype(r));
  else if (symstruct(s) == MCK_INDEX)
    ar = kavrirec(symtype(s));
  if (structof(ar) == STRUCT_ARRAY) {
    n = ar->count;
    sets = ar->w2.ndxsets;
    known = true;
  } else if (!r->f[1].l && !r->f[2].acc && symstruct(s) == STRUCT_ARRAY && s->value.ptr) {
    auto *a = static_cast<kvmcarray *>(s->value.ptr);
    n = a->nbndx;
    sets = a->ndxsets;
    known = true;
  }
  auto *acc = mcnew<accstep>();
  acc->indices = L;
  *chainend(r) = acc;
  exprnode *k = item(L);
  if (expgroup(k) == EXP_CONST) {
    int32_t kv = static_cast<int32_t>(k->aux);
    // Dimensions count from 1. The upper bound is tested only when n is known: with two index
    // sets, index(2) selects sets[1] and index(3) is refused.
    if (kv < 1 || (n >= 1 && kv > n)) {
      comperror(MCMSG_1008_WRONG_DIMENSION_REFERENCE);
      return nullptr;
    }
    if (known) {
      kvhte *S = sets ? sets[kv - 1] : nullptr;
      // A set of non-integers counts as hashed even if its type word lacks the bit, because its
      // elements cannot form an integer range.
      bool hashed = S && ((S->type & MCK_HASHED) || symtype(S) != EXT_INT);
      uint32_t el = S ? symtype(S) : EXT_INT;
      acc->kind = S ? (0x83000 | (S->type & 0x40fff) | (hashed ? MCK_HASHED : 0)) : 0x83001;
      L->item = mkexp_int(kv - 1);
      // The element types must agree, and a hashed set cannot stand where t asks for an unhashed
      // one. The reverse is accepted.
      if (t && (el != (t & MCK_TYPEMASK) || (hashed && !(t & MCK_HASHED)))) {
        comperror(MCMSG_102_INCOMPATIBLE_TYPES_PARAMETERS, "index");
        return nullptr;
      }
      r->code = (r->code & ~EXP_VALMASK) | (hashed ? (EXS_SET | el) : (EXS_RANGE | EXT_INT));
      return r;
    }
  }
  acc->kind = (t & 0x60fff) | STRUCT_SET;
  r->code =
      (r->code & ~EXP_VALMASK) | (t && !(t & MCK_HASHED) ? (EXS_RANGE | EXT_INT) : (EXS_SET | (t & MCK_TYPEMASK)));
  // A dimension computed at run time may depend on a loop index, so its level passes to the
  // reference.
  r->code = (r->code & ~EXP_LEVELMASK) | maxlevel(r->code, k->code);
  return r;
}

// ---- Element references of references already built ----

namespace {

// Steps and index lists are duplicated because mkexp_expref fills or extends the last step;
// sharing them would change the original reference too.
exprnode *copyref(const exprnode *ref) {
  exprnode *c = mkexp_node(ref->code, 3);
  c->f[0] = ref->f[0];
  c->f[1].l = lstcopy(&kvmcs.pool, ref->f[1].l);
  accstep **link = &c->f[2].acc;
  for (const accstep *a = ref->f[2].acc; a; a = a->next) {
    auto *n = mcnew<accstep>();
    *n = *a;
    n->indices = lstcopy(&kvmcs.pool, a->indices);
    // The structure copy above brought along the original's next pointer; left in place, it would
    // tie the copy to the old chain.
    n->next = nullptr;
    *link = n;
    link = &n->next;
  }
  return c;
}

// Recomputes the level from the symbol and the subscripts of every step; a negative symbol level
// counts as 0.
uint32_t alllevels(const exprnode *r) {
  uint32_t level = explevel(std::max<int>(r->f[0].sym->level, 0), r->f[1].l);
  for (const accstep *a = r->f[2].acc; a; a = a->next) level = maxlevel(level, explevel(0, a->indices));
  return level;
}

}  // namespace

// Subscripts an existing array or list reference without altering it. A bare symbol goes through
// mkexp_ref; otherwise a copy is extended, either by filling an open last step or by appending a
// new one.
exprnode *mkexp_expref(exprnode *ref, kvlstcell *indices) {
  if (!ref || expgroup(ref) != EXP_REF) {
    comperror(MCMSG_115_EXPRESSION_CANNOT_PASSED_REFERENCE);
    return nullptr;
  }
  if (!indices) return ref;
  const char *name = qname(ref->f[0].sym);
  if (expstruct(ref) != EXS_ARRAY && expstruct(ref) != EXS_LIST) return badcount(name, 0, lstlen(indices)), nullptr;
  if (!ref->f[1].l && !ref->f[2].acc) return mkexp_ref(ref->f[0].sym, indices);
  exprnode *c = copyref(ref);
  accstep *A = lastacc(c);
  uint32_t code;
  if (A && !A->indices && (A->kind & MCK_STRUCTMASK) == STRUCT_ARRAY) {
    int n = 0;
    kvhte **sets = nullptr;
    uint32_t flags = 0;
    if (!getarrinfo(c, &n, &sets, &flags, nullptr)) {
      comperror(MCMSG_2_GENERAL_ERROR, "mkexp_expref", "arrdef not found");
      return nullptr;
    }
    // The indices come last first, while chkndxlist reads source order. Deeper subscripts become
    // steps after A.
    A->indices = lstrev(indices);
    code = chkndxlist(name, A->kind, n, static_cast<int>(flags), sets, &A->indices, &A->next);
  } else if (A && !A->indices && (A->kind & MCK_STRUCTMASK) == STRUCT_LIST && lstlen(indices) == 1 &&
             vtype(item(indices)) == EXT_INT) {
    A->indices = indices;
    // The high bits hold the list's type code when the step came from a typed field; if they lead
    // to no record, as a union member's zero may, the element type is read from the low bits.
    kvmctype *lr = typerecof(A->kind >> 20);
    code = lr ? typetoexpcode(lr->structure & MCK_TYPEMASK) : (A->kind & MCK_TYPEMASK);
  } else {
    int call = 0;
    int x = static_cast<int>(A ? A->kind & MCK_TYPEMASK : symtype(c->f[0].sym)) - 10;
    kvlstcell *L = indices;
    code = check_fieldref(name, x, FIELD_NONE, &L, chainend(c), &call);
  }
  if (!code) return nullptr;
  // The code is rebuilt from its parts because the old value bits describe the whole array or
  // list, not the element.
  c->code = (code & EXP_VALMASK) | EXP_REF | maxlevel(ref->code, alllevels(c));
  return c;
}

// Classifies the last subscripting: 0 not an array element, 1 one index set, 2 two or more, 3 an
// array held as a union member, 4 a lone array of indices. Earlier steps do not count.
int idxrefkind(const exprnode *ref) {
  if (!ref || expgroup(ref) != EXP_REF || (!ref->f[1].l && !ref->f[2].acc)) return 0;
  const accstep *a = lastacc(ref);
  if (a) {
    if (!a->indices || (a->kind & MCK_STRUCTMASK) != STRUCT_ARRAY) return 0;
    if (isarrndxobj(a->indices)) return 4;
    // A union member's step has its type word in aux and no type code above bit 19, so there is no
    // record from which to count index sets.
    if (a->aux && !(a->kind >> 20)) return 3;
    kvmctype *r = typerecof(a->kind >> 20);
    return r && r->count >= 2 ? 2 : 1;
  }
  kvhte *s = ref->f[0].sym;
  if (symstruct(s) != STRUCT_ARRAY) return 0;
  if (isarrndxobj(ref->f[1].l)) return 4;
  auto *rec = static_cast<kvmcarray *>(s->value.ptr);
  return rec && rec->nbndx >= 2 ? 2 : 1;
}

void fixarrstep(exprnode *ref) {
  if (!ref || expgroup(ref) != EXP_REF) return;
  accstep *a = lastacc(ref);
  if (!a || (a->kind & MCK_STRUCTMASK) != STRUCT_ARRAY || !a->indices) return;
  // aux holds the union member's word from bit 12 up: embedded is its 12-bit type code and
  // kindpart the low 5 bits of that. Type code 45 gives kindpart 13.
  uint32_t kindpart = (a->aux >> 12) & 0x1f, embedded = (a->aux >> 12) & 0xfff;
  // Nonzero low bits mean a record field, whose aux must keep its type and field number.
  if (a->aux & MCK_TYPEMASK || !kindpart) return;
  kvhte *anysym = kvfindstring(kvmcs.maindict, "any", KVDICO_FINDONLY);
  // When the member's type code is that of the user type "any", aux is reduced to the low 5 bits
  // of the code; other element types keep the full word.
  if (anysym && symstruct(anysym) == STRUCT_USRTYPE && embedded == symtype(anysym)) a->aux = kindpart << 12;
}

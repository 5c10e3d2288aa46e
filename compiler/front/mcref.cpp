// References to named objects. mkexp_ref turns a symbol and its subscripts into an
// EXP_REF (or a constant); around it are the moves between a value, an index reference
// (a position in a hashed set, what a loop over such a set iterates) and a reference
// value of a reference type, the `->` operator, wrapping into unions, conversions of
// sets between a type and its reference type, and the type-code constants that type
// tests and union operations pass to the runtime.
#include "compiler/front/mcref.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mccall.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mctypeq.h"
#include "compiler/front/mctypes.h"
#include "runtime/exec/kvifuncs.h"

namespace {

kvlstcell *cons(void *item, kvlstcell *list) { return lstcons(&kvmcs.pool, item, list); }

bool inpackage() { return (kvmcs.compflags & MCF_PACKAGE) != 0; }

// Yields 0 when typerecof finds no record for the code, so callers can compare the result with a
// structure constant without a null test of their own.
uint32_t structof(uint32_t code) {
  kvmctype *r = typerecof(code);
  return r ? r->structure & MCK_STRUCTMASK : 0;
}

// Returns the address of the link that holds the closing null, not the last step. Storing through
// it appends a step, and works the same for an empty chain, where the link is the node's own
// f[2].acc.
accstep **chainend(exprnode *e) {
  accstep **link = &e->f[2].acc;
  while (*link) link = &(*link)->next;
  return link;
}

// Masks both words down to their level bits, so whole expression codes can be passed. The result
// stays in its shifted position and can be or'ed straight into a new code.
uint32_t maxlevel(uint32_t a, uint32_t b) { return std::max(a & EXP_LEVELMASK, b & EXP_LEVELMASK); }

// Level of a reference: its symbol's, its subscripts' and its accessors' subscripts'.
uint32_t reflevel(const kvhte *s, kvlstcell *indices, const accstep *chain) {
  uint32_t level = explevel(s->level, indices);
  for (const accstep *a = chain; a; a = a->next) level = maxlevel(level, explevel(0, a->indices));
  return level;
}

// The constant a named constant stands for.
exprnode *namedconstvalue(kvhte *s) {
  // Clears the flag on the symbol itself, so the change outlives this call.
  s->type &= ~MCK_DYNAMIC;
  switch (symtype(s)) {
    case EXT_INT:
      return mkexp_int(static_cast<int32_t>(s->value.i));
    case EXT_REAL:
      // A real is kept behind the pointer, unlike integers and booleans, which sit in the value
      // itself. A null pointer reads as 0.0.
      return mkexp_real(s->value.ptr ? *static_cast<double *>(s->value.ptr) : 0.0);
    case EXT_STRING:
      return mkexp_str(static_cast<const char *>(s->value.ptr));
    case EXT_BOOL:
      // Only the low byte of the stored integer decides the truth value.
      return (s->value.i & 0xff) ? mkexp_true() : mkexp_false();
    default:
      comperror(MCMSG_114_UNKNOWN_TYPE_CONSTANT, nsqualname(s, 0));
      return nullptr;
  }
}

// The loop clause (EXP_ITER) of a loop index, or null.
exprnode *iterclause(const kvhte *index) {
  // The cast holds only for loop index symbols, whose value points to an expression. ref2val tests
  // for MCK_INDEX before it calls this.
  auto *c = static_cast<exprnode *>(index->value.ptr);
  return c && expgroup(c) == EXP_ITER ? c : nullptr;
}

exprnode *intcall(uint32_t code, int number, kvlstcell *args) { return mkexp_intcall(code, number, args, 0); }

}  // namespace

// Marks a symbol used: its kept declaration location is dropped.
void markused(kvhte *s) {
  // A symbol without a record has no location to drop. The switch below must follow the symbol's
  // structure, because value.ptr points to a different record type in each case.
  if (!s->value.ptr) return;
  switch (symstruct(s)) {
    case STRUCT_REF:
      static_cast<kvmcscalar *>(s->value.ptr)->loc = nullptr;
      break;
    case STRUCT_ARRAY:
      static_cast<kvmcarray *>(s->value.ptr)->loc = nullptr;
      break;
    case STRUCT_SET:
    case STRUCT_LIST: {
      auto *r = static_cast<kvmcsetrec *>(s->value.ptr);
      r->loc = nullptr;
      // A name sharing a constant group's record gives the group its slot (a list as
      // well as a set): the group is then made once at the start of the run.
      if (r->owner && r->owner != s && symstruct(r->owner) == symstruct(s) && r->storage == 0 && mcnextglobal)
        mcnextglobal(s, MCT_SLOT);
      break;
    }
    default:
      break;
  }
}

// Builds the node in three steps: treesym gives the symbol to use, chksymndx checks and may
// rewrite the subscripts and split off an accessor chain, then symbol, subscripts and chain go to
// fields 0, 1 and 2. Other functions here rely on that layout. Returns null when the subscripts
// are refused.
exprnode *mkexp_ref(kvhte *s, kvlstcell *L) {
  s = treesym(s);
  accstep *chain = nullptr;
  uint32_t vc = chksymndx(s, &L, &chain);
  // A zero type word means the subscripts were refused. Constants are let through because the next
  // lines decide their case.
  if (!vc && symstruct(s) != STRUCT_CONST) return nullptr;
  uint32_t st = symstruct(s);
  // A plain constant gives its value even when chksymndx returned 0. With subscripts left in L, it
  // does so only if chksymndx accepted them.
  if (st == STRUCT_CONST) return vc || !L ? namedconstvalue(s) : nullptr;
  uint32_t type = symtype(s);
  // Codes 1 to 6 are the basic types and need no record; any other code must be in the type table.
  if (!((type >= 1 && type <= 6) || typerecof(type))) mcinterr("mkexp_ref", "wrong type");
  uint32_t code;
  switch (st) {
    case STRUCT_USRTYPE:
    case STRUCT_NATTYPE:
      // A type name used as a value is an integer expression, whatever type word chksymndx
      // returned. mkexp_typeid gives its symbol references the same integer type.
      code = EXP_REF | EXT_INT;
      break;
    case STRUCT_REF:
    case STRUCT_ARRAY:
    case STRUCT_SET:
    case STRUCT_LIST:
      // Variables count as used from here on. A loop index, handled below, has no declaration
      // record to mark.
      markused(s);
      code = vc | EXP_REF;
      break;
    case MCK_INDEX:
      code = vc | EXP_REF;
      break;
    default:
      compinterr(MCMSG_1_INTERNAL_ERROR_WRONG_TYPE, "mkexp_ref");
      return nullptr;
  }
  if (s->level < 1) mcinterr("mkexp_ref", "negative level in deref");
  exprnode *e = mkexp_node(code | reflevel(s, L, chain), 3);
  e->f[0].sym = s;
  e->f[1].l = L;
  e->f[2].acc = chain;
  return e;
}

// A name written where only constants are taken (index tuples of an inline
// initialisation): the constant it stands for.
exprnode *named_constant(kvhte *s) {
  // A null symbol gets type 0 and so ends in the error below. The range test keeps namedconstvalue
  // away from its unknown-type case.
  uint32_t t = s ? symtype(s) : 0;
  if (s && symstruct(s) == STRUCT_CONST && t >= EXT_INT && t <= EXT_BOOL) return namedconstvalue(s);
  comperror(MCMSG_101_INCOMPATIBLE_TYPES, mctr("for `initialisations' (constants cannot be used here)"));
  return nullptr;
}

// Turns what the user wrote into a value. A loop index over a hashed set becomes an element of
// that set, a scalar of a reference type is followed to its target, and everything else comes back
// unchanged. Null means an error was reported.
exprnode *ref2val(exprnode *e) {
  if (!e) {
    comperror(MCMSG_110_EXPRESSION_EXPECTED_OPERATOR, "REF2V");
    return nullptr;
  }
  if (expgroup(e) == EXP_REF && symstruct(e->f[0].sym) == MCK_INDEX) {
    exprnode *clause = iterclause(e->f[0].sym);
    kvhte *set = clause ? clause->f[2].sym : nullptr;
    if (set) {
      // An index reference is a bare position, so it can carry neither subscripts nor accessors.
      if (e->f[1].l || e->f[2].acc) {
        comperror(MCMSG_2_GENERAL_ERROR, "ref2val", "deref?");
        return nullptr;
      }
      // In a hashed set the index is a position, so index i over S becomes the reference S(i). In
      // a set that is not hashed the index already is the element, and it is returned as it
      // stands.
      return (set->type & MCK_HASHED) ? mkexp_ref(set, cons(e, nullptr)) : e;
    }
    // A clause can iterate over something other than a set symbol, held in field 3 or 5. Without
    // any of these, only an integer index has a value of its own.
    bool iterates = clause && (clause->f[3].p || clause->f[5].p);
    if (!iterates && exptype(e) != EXT_INT) {
      comperror(MCMSG_116_NO_SET_DEFINED_INDEXED);
      return nullptr;
    }
    return e;
  }
  if (expgroup(e) == EXP_REF && expstruct(e) == EXS_SCALAR && structof(exptype(e)) == MCT_CURSOR)
    return mkexp_refvof(e);
  return e;
}

// Converts loop indexes only. Unlike ref2val, it leaves a scalar of a reference type as a
// reference instead of following it.
exprnode *ref2validx(exprnode *e) {
  if (!e || expgroup(e) != EXP_REF || symstruct(e->f[0].sym) != MCK_INDEX) return e;
  return ref2val(e);
}

void ref2vallist(kvlstcell *l) {
  for (; l; l = l->next) l->item = ref2val(static_cast<exprnode *>(l->item));
}

// Follows a reference by changing e itself: one step is added at the end of its accessor chain and
// its type becomes the target type. The caller must not need the old meaning of the node
// afterwards.
exprnode *mkexp_refvof(exprnode *e) {
  kvmctype *r = e && expgroup(e) == EXP_REF ? typerecof(exptype(e)) : nullptr;
  if (!r || (r->structure & MCK_STRUCTMASK) != MCT_CURSOR) {
    comperror(MCMSG_110_EXPRESSION_EXPECTED_OPERATOR, "REFVOF");
    return nullptr;
  }
  auto *a = mcnew<accstep>();
  // The step's kind and the new type code both come from the structure word of the reference
  // type's record.
  a->kind = r->structure & 0xffff;
  *chainend(e) = a;
  e->code = (e->code & ~EXP_TYPEMASK) | (r->structure & MCK_TYPEMASK);
  return e;
}

exprnode *mkexp_v2ref(exprnode *v, kvhte *S) {
  // The comparison includes the structure bits of v, so a collection is not accepted where the set
  // expects one element. Without a set, any value passes.
  if (!v || (S && symtype(S) != (v->code & EXP_VALMASK))) {
    comperror(MCMSG_110_EXPRESSION_EXPECTED_OPERATOR, "V2REF");
    return nullptr;
  }
  uint32_t level = v->code & EXP_LEVELMASK;
  // A negative symbol level counts as 0. Shifted as it is, it would set bits all over the code
  // word.
  if (S) level = maxlevel(level, static_cast<uint32_t>(std::max<int>(S->level, 0)) << EXP_LEVELSHIFT);
  exprnode *e = mkexp_node(level | EXP_V2REF | EXT_INT, 2);
  e->f[0].e = v;
  e->f[1].sym = S;
  return e;
}

exprnode *mkexp_ref2ref(exprnode *x, kvhte *S1, kvhte *S2) {
  // A position can move from one set to another only when both hold the same element type. The
  // result is again a position, hence an integer.
  if (!x || !S1 || !S2 || symtype(S1) != symtype(S2)) {
    comperror(MCMSG_110_EXPRESSION_EXPECTED_OPERATOR, "REF2REF");
    return nullptr;
  }
  uint32_t level =
      maxlevel(x->code, static_cast<uint32_t>(std::max<int>(std::max(S1->level, S2->level), 0)) << EXP_LEVELSHIFT);
  exprnode *e = mkexp_node(level | EXP_REF2REF | EXT_INT, 3);
  e->f[0].e = x;
  e->f[1].sym = S1;
  e->f[2].sym = S2;
  return e;
}

exprnode *mkexp_lval(exprnode *e) {
  if (!e || expgroup(e) != EXP_REF) {
    comperror(MCMSG_115_EXPRESSION_CANNOT_PASSED_REFERENCE);
    return nullptr;
  }
  // A new node is made so that e stays an ordinary reference. Both nodes share the same subscript
  // list and accessor chain, so a later change in place shows in both.
  exprnode *l = mkexp_node((e->code & ~EXP_GROUPMASK) | EXP_LVAL, 3);
  l->f[0] = e->f[0];
  l->f[1] = e->f[1];
  l->f[2] = e->f[2];
  return l;
}

exprnode *mkexp_refof(exprnode *e) {
  if (!e || (expgroup(e) != EXP_REF && expgroup(e) != EXP_CALL)) {
    comperror(MCMSG_115_EXPRESSION_CANNOT_PASSED_REFERENCE);
    return nullptr;
  }
  exprnode *target = e;
  // The type record is taken for scalars only. For a collection exptype is the element type, and a
  // set of references would be mistaken for a reference.
  kvmctype *tr = expstruct(e) == EXS_SCALAR ? typerecof(exptype(e)) : nullptr;
  if ((e->code & EXP_VALMASK) == EXT_REF || (tr && (tr->structure & MCK_STRUCTMASK) == MCT_CURSOR)) {
    comperror(MCMSG_225_REFERENCE_CANNOT_GENERATED_REFERENCE);  // a value that is already a reference
    return nullptr;
  }
  // Basic scalars can be referred to only as a whole global variable: with x a global integer, x
  // passes and a(3) does not, since its subscript list is not null. Larger values need no EXP_LVAL
  // and are referred to through their own expression.
  if ((e->code & EXP_VALMASK) < EXT_LINEXP) {
    if (expgroup(e) != EXP_REF || !isglobal(e->f[0].sym) || e->f[1].l || e->f[2].acc) {
      comperror(MCMSG_224_REFERENCE_CANNOT_GENERATED_CONSTANT);
      return nullptr;
    }
    target = mkexp_lval(e);
  }
  exprnode *r = mkexp_node((e->code & EXP_LEVELMASK) | EXP_REFOF | EXT_REF, 1);
  r->f[0].e = target;
  return r;
}

exprnode *mkexp_procref(kvhte *routine) {
  // The node has no type bits. An exptype of 0 on an EXP_PROCREF marks a routine whose overload is
  // still open, which fixproc or a matching signature settles later.
  exprnode *e = mkexp_node(EXP_PROCREF, 2);
  e->f[0].sym = routine;
  return e;
}

// A new object of a type: a decision variable, a constraint or a value of a user type.
static exprnode *newobject(long t) {
  if (t == EXT_LINEXP || t == EXT_LINCTR) {
    exprnode *e = intcall(static_cast<uint32_t>(t), t == EXT_LINEXP ? KVIF_NEWVAR : KVIF_NEWCTR, nullptr);
    return e;
  }
  // The type code is passed as an argument as well as typing the call, because one runtime
  // function makes the objects of all these types.
  if (t >= static_cast<long>(MCT_FIRST) && typerecof(static_cast<uint32_t>(t)))
    return intcall(static_cast<uint32_t>(t), KVIF_XNEW, cons(mkexp_typeid(static_cast<uint32_t>(t), 0), nullptr));
  comperror(MCMSG_113_WRONG_TYPE_CONVERSION);
  return nullptr;
}

exprnode *mkexp_newobj(long type) {
  exprnode *e = newobject(type);
  return e ? mkexp_refof(e) : nullptr;
}

exprnode *mkexp_typeid(uint32_t t, uint32_t structure) {
  // In a package the code of a user or module type is read from the type's symbol at run time, so
  // no type number is fixed in the package. A structure is then added to it, which equals or'ing
  // as long as the bits do not overlap.
  if (inpackage() && t >= MCT_FIRST && typesymof(t)) {
    exprnode *ref = mkexp_symref(typesymof(t));
    ref->code = (ref->code & ~EXP_VALMASK) | EXT_INT;
    return structure ? mkexp_add(ref, mkexp_int(static_cast<int32_t>(structure))) : ref;
  }
  // Outside a package the code is a plain number: type 1 with structure 0x3000 gives 0x3001.
  return mkexp_int(static_cast<int32_t>((t & 0x1ffff) | structure));
}

exprnode *mkexp_wrap(uint32_t U, exprnode *e) {
  if (!e) return nullptr;
  // An open routine reference must get its type first, since the member type is read from the
  // expression below.
  if (expgroup(e) == EXP_PROCREF && exptype(e) == 0 && !fixproc(e, 0, nullptr)) return nullptr;
  uint32_t vt;
  if (expgroup(e) == EXP_REFOF) {
    exprnode *r = e->f[0].e;
    if (expgroup(r) == EXP_LVAL) {
      // Only basic types can be wrapped by reference. STRUCT_REF in the member type tells them
      // from a wrapped value of the same type.
      if (exptype(r) > EXT_BOOL) {
        comperror(MCMSG_113_WRONG_TYPE_CONVERSION);
        return nullptr;
      }
      vt = exptype(r) | STRUCT_REF;
    } else {
      vt = getexptype(r);
    }
    e = r;
  } else {
    vt = getexptype(e);
  }
  // A collection whose type is not a type of the table (a literal set or range, a
  // collection declared by its element type) is described by its structure and element
  // type: its element type alone would make the union hold a scalar.
  uint32_t st = structof(vt);
  if (expstruct(e) != EXS_SCALAR && st != STRUCT_SET && st != STRUCT_LIST && st != STRUCT_ARRAY) vt = exptosymkind(e);
  if (vt == 0) mcinterr("mkexp_wrap", "Wrong type");
  // A member type with structure bits is already a full description and goes out as a number. A
  // bare type code goes through mkexp_typeid, which handles packages.
  exprnode *vid = vt & MCK_STRUCTMASK ? mkexp_int(static_cast<int32_t>(vt)) : mkexp_typeid(vt, 0);
  kvlstcell *args = cons(e, cons(vid, cons(mkexp_typeid(U, 0), nullptr)));
  return intcall(U, KVIF_CREATEUNION, args);
}

// Converts a collection between elements of a type and elements of its reference type. A constant
// is converted element by element in place, so after a failure its list may be partly converted
// and e must be dropped.
exprnode *refconv(uint32_t t, exprnode *e) {
  if (!e) return nullptr;
  uint32_t el = exptype(e);
  if (el == t) return e;
  if (expgroup(e) == EXP_CONST) {
    // In this branch the elements are references and t is what they refer to; the next branch goes
    // the other way.
    if (isreftypeof(t, el)) {
      for (kvlstcell *c = e->f[0].l; c; c = c->next)
        if (!(c->item = mkexp_refvof(static_cast<exprnode *>(c->item)))) return nullptr;
    } else if (isreftypeof(el, t)) {
      for (kvlstcell *c = e->f[0].l; c; c = c->next) {
        auto *x = static_cast<exprnode *>(c->item);
        // An element that is itself a followed reference only loses that step. Any other value is
        // interned by mkexp_cstmodtype, which reports types that cannot be constants.
        c->item = iscsrref(x) ? dropcsrstep(x) : mkexp_cstmodtype(x);
        if (!c->item) return nullptr;
      }
    } else {
      return nullptr;
    }
    e->code = (e->code & ~EXP_TYPEMASK) | t;
    return e;
  }
  // The relation between the two types is not tested on this path, so callers must know it holds.
  // price in mcsig.cpp tests isreftypeof before it asks for this conversion.
  return refconvexp(t, e);
}

exprnode *refconvexp(uint32_t t, exprnode *e) {
  if (!e) return nullptr;
  // Converting a converted set back gives its original operand, so the two calls cancel out. This
  // relies on conversions running only between one type and its reference type.
  if (isintcall(e, KVIF_SETCONV) && e->f[0].st->f[0].l) return static_cast<exprnode *>(e->f[0].st->f[0].l->item);
  auto settype = [t](exprnode *x) {
    x->code = (x->code & ~EXP_TYPEMASK) | t;
    return x;
  };
  // Converts the operand in field i in place: false when that failed.
  auto inplace = [t](exprnode *x, int i) { return (x->f[i].e = refconvexp(t, x->f[i].e)) != nullptr; };
  switch (expgroup(e)) {
    case EXP_ADD:
    case EXP_SUB:
      // The conversion moves into the operands only if one of them is already converted.
      // SETCONV(A) + B becomes A + SETCONV(B), still one call, while plain A + B is converted once
      // as a whole.
      if (isintcall(e->f[0].e, KVIF_SETCONV) || isintcall(e->f[1].e, KVIF_SETCONV)) {
        // The function calls itself for each operand, so deep expressions are checked for stack
        // room first.
        if (!mcstackroom("refconvexp") || !inplace(e, 0) || !inplace(e, 1)) return nullptr;
        return settype(e);
      }
      break;
    case EXP_BLOCK:
      if (!mcstackroom("refconvexp") || !inplace(e, 1)) return nullptr;
      return settype(e);
    case EXP_IF:
      // Fields 1 and 2 are the two results. The condition in field 0 is left alone.
      if (!mcstackroom("refconvexp") || !inplace(e, 1) || !inplace(e, 2)) return nullptr;
      return settype(e);
    case EXP_AGGR:  // the operand folded by a union or an intersection
      if (!mcstackroom("refconvexp") || !inplace(e, 2)) return nullptr;
      return settype(e);
    default:
      break;
  }
  return intcall(t | EXS_SET, KVIF_SETCONV, cons(e, cons(mkexp_typeid(t, 0), nullptr)));
}

namespace {

// The constant value a whole set or list symbol holds, or e.
exprnode *constantof(exprnode *e) {
  // A whole symbol flagged MCK_DYNAMIC is kept as a reference, so its conversion happens at run
  // time rather than on a constant.
  if (expgroup(e) == EXP_REF && !e->f[1].l && !e->f[2].acc && (e->f[0].sym->type & MCK_DYNAMIC)) return e;
  return cstvalueof(e);
}

// Copies before reversing, since the cells may belong to a constant that others still use. The
// reversal gives the builders the last-element-first order they take.
kvlstcell *reversedcopy(kvlstcell *l) { return lstrev(lstcopy(&kvmcs.pool, l)); }

}  // namespace

exprnode *mkexp_lst2set(exprnode *e) {
  e = constantof(e);
  if (expgroup(e) != EXP_CONST) return intcall(exptype(e) | EXS_SET, KVIF_LST2SET, cons(e, nullptr));
  // An empty constant becomes a bare EXS_SET node without element type, the form price in
  // mcsig.cpp accepts for any set parameter.
  if (!e->f[0].l) return mkexp_node(EXS_SET, 1);
  return mkexp_constset(exptype(e), reversedcopy(e->f[0].l), 0);
}

exprnode *mkexp_set2lst(exprnode *e) {
  e = constantof(e);
  kvmctype *r = typerecof(exptype(e));
  // A set of references is first turned into a set of the type referred to, so the list holds
  // values.
  if (r && (r->structure & MCK_STRUCTMASK) == MCT_CURSOR && !(e = refconv(r->structure & MCK_TYPEMASK, e)))
    return nullptr;
  // A range with constant bounds is written out here. Its list holds the upper bound first, then
  // the lower. For 2..4 the loop pushes 2, 3 and 4, leaving the cells 4, 3, 2.
  if (expgroup(e) == EXP_CONST && expstruct(e) == EXS_RANGE && e->f[0].l && e->f[0].l->next) {
    auto *hi = static_cast<exprnode *>(e->f[0].l->item), *lo = static_cast<exprnode *>(e->f[0].l->next->item);
    if (hi->code == EXT_INT && lo->code == EXT_INT) {
      kvlstcell *l = nullptr;  // the last element first: lo ends in the last cell
      // The 64-bit counter lets the loop end when the upper bound is the largest 32-bit integer.
      // If the lower bound is above the upper one, the result is an empty integer list.
      for (int64_t v = static_cast<int32_t>(lo->aux); v <= static_cast<int32_t>(hi->aux); ++v)
        l = cons(mkexp_int(static_cast<int32_t>(v)), l);
      return mkexp_constlist(EXT_INT, l);
    }
  }
  if (expgroup(e) != EXP_CONST || expstruct(e) == EXS_RANGE)
    return intcall(exptype(e) | EXS_LIST, KVIF_SET2LIST, cons(e, nullptr));
  if (!e->f[0].l) return mkexp_node(EXS_LIST, 1);
  return mkexp_constlist(exptype(e), reversedcopy(e->f[0].l));
}

// The name is built from the element type alone, so all sets of one type lead to the same hidden
// set. A range gives "{AI", a set of strings "{As", and a type with code 0x00a "{A%00a".
exprnode *mkexp_privndx(exprnode *e) {
  if (!e || expgroup(e) != EXP_CONST || (expstruct(e) != EXS_RANGE && expstruct(e) != EXS_SET)) {
    comperror(MCMSG_2_GENERAL_ERROR, "mkexp_privndx", "unexpected expression");
    return nullptr;
  }
  char name[16];
  uint32_t kind;
  uint32_t el = exptype(e);
  if (expstruct(e) == EXS_RANGE) {
    std::snprintf(name, sizeof name, "{AI");
    kind = EXT_INT;
  } else {
    if (el >= EXT_INT && el <= EXT_LINCTR)
      std::snprintf(name, sizeof name, "{A%c", " irsbvc"[el]);
    else
      std::snprintf(name, sizeof name, "{A%%%03x", el);
    kind = el | MCK_HASHED;
  }
  kvhte *set = nameconstset(mcintern(name), kind, 0);
  return set ? mkexp_ref(set, nullptr) : nullptr;
}

// ---- Grammar actions: lo..hi, range(...), list(...), set(...) ----

exprnode *range_value(exprnode *lo, exprnode *hi) {
  // A missing bound gives null without a further message.
  if (!lo || !hi) return nullptr;
  for (auto [bound, text] : {std::pair{lo, "The lower bound"}, std::pair{hi, "The upper bound"}})
    if ((bound->code & EXP_VALMASK) != EXT_INT) {
      comperror(MCMSG_171_RANGE_NOT_INTEGER_EXPRESSION, mctr(text));
      return nullptr;
    }
  return mkexp_const_rngset(lo, hi, 0);
}

exprnode *as_range(exprnode *e) {
  if (!e) return nullptr;
  if (expstruct(e) == EXS_RANGE) return e;
  if (expstruct(e) != EXS_SET) {
    comperror(MCMSG_125_SET_EXPRESSION_EXPECTED);
    return nullptr;
  }
  // An empty constant without an element type has type 0 and is refused here too.
  if (exptype(e) != EXT_INT) {
    comperror(MCMSG_113_WRONG_TYPE_CONVERSION);
    return nullptr;
  }
  return intcall(EXS_RANGE | EXT_INT, KVIF_SETHULL, cons(e, nullptr));
}

exprnode *as_list(exprnode *e) {
  if (!e) return nullptr;
  if (expstruct(e) == EXS_SET || expstruct(e) == EXS_RANGE) return mkexp_set2lst(e);
  // A list held in a variable or other place is copied, so that the result is independent of it. A
  // temporary is passed on without a copy.
  if (expstruct(e) == EXS_LIST)
    return isplaceexp(e) ? intcall(e->code & EXP_VALMASK, KVIF_LISTCOPY, cons(e, nullptr)) : e;
  comperror(MCMSG_132_SET_LIST_EXPRESSION_EXPECTED);
  return nullptr;
}

exprnode *as_set(exprnode *e) {
  if (!e) return nullptr;
  if (expstruct(e) == EXS_LIST) return mkexp_lst2set(e);
  // Ranges stay ranges here: the copy keeps the structure bits of the argument.
  if (expstruct(e) == EXS_SET || expstruct(e) == EXS_RANGE)
    return isplaceexp(e) ? intcall(e->code & EXP_VALMASK, KVIF_SETCOPY, cons(e, nullptr)) : e;
  comperror(MCMSG_132_SET_LIST_EXPRESSION_EXPECTED);
  return nullptr;
}

exprnode *mkexp_tostr(exprnode *e) {
  e = dropcsrstep(e);
  if (!e) return nullptr;
  // Boolean and integer constants become string constants at once. A real constant goes on to the
  // conversion node below and is formatted at run time.
  if (expgroup(e) == EXP_CONST && expstruct(e) == EXS_SCALAR) {
    if (exptype(e) == EXT_BOOL) return mkexp_str(mcintern(istruecst(e) ? "true" : "false"));
    if (exptype(e) == EXT_INT) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%d", static_cast<int32_t>(e->aux));
      return mkexp_str(mcintern(buf));
    }
  }
  if (expstruct(e) == EXS_SCALAR && (exptype(e) == EXT_INT || exptype(e) == EXT_REAL || exptype(e) == EXT_BOOL)) {
    exprnode *c = mkexp_node((e->code & EXP_LEVELMASK) | EXP_CONV | EXT_STRING, 1);
    c->f[0].e = e;
    return c;
  }
  kvmctype *r = expstruct(e) == EXS_SCALAR ? typerecof(exptype(e)) : nullptr;
  if (r && (r->flags & MCTF_TEXTOUT)) {
    uint32_t st = r->structure & MCK_STRUCTMASK;
    // A type without MCTF_KAVRI is taken as a module type. Text output is offered for unions, for
    // module types and for references to module types; other types end in the error.
    bool module = !(r->flags & MCTF_KAVRI);
    bool refmodule = st == MCT_CURSOR && typerecof(r->structure & MCK_TYPEMASK) &&
                     !(typerecof(r->structure & MCK_TYPEMASK)->flags & MCTF_KAVRI);
    if (st == STRUCT_UNION || module || refmodule)
      return intcall(EXT_STRING, KVIF_XTOSTRING, cons(e, cons(mkexp_typeid(exptype(e), 0), nullptr)));
  }
  comperror(MCMSG_113_WRONG_TYPE_CONVERSION);
  return nullptr;
}

exprnode *mkexp_cstmodtype(exprnode *e) {
  kvmctype *r = e && expstruct(e) == EXS_SCALAR ? typerecof(exptype(e)) : nullptr;
  // Of the masked flag bits, 0x2000, 0x0400 and 0x0010 must be set while 0x0200 and 0x0100 must be
  // clear.
  if (!r || (r->flags & 0x2710) != 0x2410) {
    char name[384] = "";
    typenamebuf(name, sizeof name, e ? e->code & EXP_VALMASK : 0);
    comperror(MCMSG_221_TYPE_CANNOT_CONSTANT, mcintern(name));
    return nullptr;
  }
  // The constant is represented by a reference to an interned value, so the call gets the
  // reference type of e's type and not that type itself.
  uint32_t rt = newcsrtype(exptype(e)) & MCK_TYPEMASK;
  if (!rt) return nullptr;
  return intcall(rt, KVIF_INTERNREF, cons(e, cons(mkexp_typeid(rt, 0), nullptr)));
}

exprnode *mkexp_refcst(exprnode *e) {
  if (!e || expstruct(e) != EXS_SCALAR || structof(exptype(e)) != MCT_CURSOR) return nullptr;
  // A reference read from a place still belongs to that place, so it goes through KVIF_XINCREF to
  // be held a second time. A fresh reference is handed over as it is.
  if (expgroup(e) == EXP_REF || (expgroup(e) == EXP_CALL && (e->aux & CALL_PLACE)))
    return intcall(exptype(e), KVIF_XINCREF, cons(e, cons(mkexp_typeid(exptype(e), 0), nullptr)));
  return e;
}

exprnode *mkexp_ctr2lin(exprnode *e) {
  if (!e || (expgroup(e) != EXP_REF && expgroup(e) != EXP_CALL) || (e->code & EXP_VALMASK) != EXT_LINCTR) {
    comperror(MCMSG_117_LINEAR_CONSTRAINT_REFERENCE_EXPECTED);
    return nullptr;
  }
  exprnode *c = mkexp_node((e->code & EXP_LEVELMASK) | EXP_CTR2LIN | EXT_LINEXP, 1);
  c->f[0].e = e;
  return c;
}

exprnode *mkexp_scratch() { return inpackage() ? mkexp_symref(kvmcs.scratchint) : mkexp_int(0); }

int iscmptype(uint32_t t) {
  // Linear expressions and constraints lie above EXT_BOOL, so like user types they need a record
  // that carries the compare flag.
  if (t >= EXT_INT && t <= EXT_BOOL) return 1;
  kvmctype *r = typerecof(t);
  return r && (r->flags & MCTF_COMPARE) ? 1 : 0;
}

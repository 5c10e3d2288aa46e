// Arithmetic operators: + - * / div mod ^ and unary minus over numbers, linear
// expressions, strings, sets and lists. Constants fold with the exact 32-bit arithmetic
// of the language: an integer result that does not fit becomes a real constant (the
// checks are made in 64 bits, so folding never overflows the compiler's own integers).
// Operands of module types go to the operator routines of their modules.
#include <cmath>
#include <cstdint>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mccall.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcops.h"
#include "compiler/front/mcref.h"
#include "compiler/front/mcsig.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mctypeq.h"
#include "compiler/front/mctypes.h"
#include "runtime/exec/kvifuncs.h"

using namespace mcop;

namespace {

// Inline built-in functions of the virtual machine.
constexpr int MATH_SQRT = 4;
// These codes select the built-in function passed to mkexp_mathcall; mkexp_mod picks the integer
// or the real remainder by the type of its converted operands.
constexpr int MATH_IMOD = 13;
constexpr int MATH_RMOD = 14;
constexpr int MATH_POW = 16;

void numexpected(const char *op) { comperror(MCMSG_112_NUMERIC_EXPRESSION_EXPECTED_OPERATOR, op); }

// An integer result: stored into the integer constant `into` when it fits 32 bits,
// otherwise a new real constant.
exprnode *intresult(exprnode *into, int64_t v) {
  // The node is left untouched when the value does not fit: 2147483647 + 1 gives 2147483648 here
  // and returns a fresh real constant. Otherwise the operand's own node is overwritten, so a
  // caller must not go on using the old constant after folding.
  if (v < INT32_MIN || v > INT32_MAX) return mkexp_real(static_cast<double>(v));
  into->aux = static_cast<uint32_t>(static_cast<int32_t>(v));
  return into;
}

double numval(const exprnode *e) { return isintc(e) ? ival(e) : e->f[0].r; }

// A real result stored into the real operand of a constant pair.
exprnode *realresult(exprnode *a, exprnode *b, double v) {
  // At least one operand must be real, which the fold functions ensure by taking integer pairs
  // first. For 1 + 2.5 the result 3.5 lands in b's node, since a is the integer.
  exprnode *into = isrealc(a) ? a : b;
  into->f[0].r = v;
  return into;
}

// Node of a numeric operator with the type rule of + - *: equal types stay; a linear
// operand makes the other real and the node linear; integer with real is real.
exprnode *numnode(uint32_t group, exprnode *a, exprnode *b) {
  // Only the operand that is not linear is converted. Integer + linear converts a and keeps b,
  // giving a linear node; linear + integer converts b; integer + real sends both through the
  // conversion and gives a real node. A failed conversion makes the whole node null.
  uint32_t ta = vt(a), tb = vt(b), type = ta;
  if (ta != tb) {
    if (ta == EXT_LINEXP) {
      b = mkexp_conv(EXT_REAL, b);
    } else {
      a = mkexp_conv(EXT_REAL, a);
      if (tb != EXT_LINEXP) b = mkexp_conv(EXT_REAL, b);
      type = tb == EXT_LINEXP ? EXT_LINEXP : EXT_REAL;
    }
    if (!a || !b) return nullptr;
  }
  // The level is taken after the conversions, because they may have replaced a or b.
  return node2(maxlev(a, b) | group | type, a, b);
}

bool hasmodtype(const exprnode *a, const exprnode *b) {
  return (isscalar(a) && ismodtype(vt(a))) || (isscalar(b) && ismodtype(vt(b)));
}

bool islistlike(const exprnode *e) { return expstruct(e) == EXS_LIST; }

// Constant list elements of e (a list constant or a constant list symbol).
bool cstlist(const exprnode *e, kvlstcell **elements) { return getcstlist(e, elements) != 0; }

// The string form of b for string operators: the operand of a conversion to string, or
// b through the string conversion.
exprnode *asstring(exprnode *b) {
  if (vt(b) == EXT_STRING) return b;
  // An operand that is a string converted to another type is unwrapped, so the original string is
  // used directly instead of being converted there and back.
  if (expgroup(b) == EXP_CONV && vt(b->f[0].e) == EXT_STRING) return b->f[0].e;
  return mkexp_tostr(b);
}

// The caller has checked that a is a string; only b needs converting. A concatenation is one node
// with a list of operands, last one first: s + t builds the list (t, s), and adding u extends the
// same node to (u, t, s) instead of nesting another one.
exprnode *stradd(exprnode *a, exprnode *b) {
  b = mkexp_conv(EXT_STRING, b);
  if (!b) return nullptr;
  if (isstrc(a) && isstrc(b)) return mkexp_str(kvstrcat(kvmcs.lexicon, a->f[0].s, b->f[0].s));
  if (isemptystr(b)) return a;
  if (isemptystr(a)) return b;
  if (expgroup(a) == EXP_STRCAT) {
    // A right operand that is itself a concatenation is not spliced into a's list; it stays a
    // single element, marked through aux.
    if (expgroup(b) == EXP_STRCAT) b->aux = 1;
    a->f[0].l = cons(b, a->f[0].l);
    // The code word is rebuilt because the new operand can raise the level of the node.
    a->code = maxlev(a, b) | EXP_STRCAT | EXT_STRING;
    return a;
  }
  exprnode *e = mkexp_node(maxlev(a, b) | EXP_STRCAT | EXT_STRING, 1);
  e->f[0].l = cons(b, cons(a, nullptr));
  return e;
}

exprnode *setadd(exprnode *a, exprnode *b) {
  b = setreftypes(a, b);
  if (!b) return nullptr;
  // A zero element type is compatible with every type here, so only two different known types are
  // refused. The test has to follow setreftypes, which may have changed b's type.
  if (exptype(a) != exptype(b) && exptype(a) && exptype(b)) {
    typeerror("+", a, b);
    return nullptr;
  }
  if (a == b || isemptyset(b)) return a;
  if (isemptyset(a)) return b;
  return node2(maxlev(a, b) | EXP_ADD | EXS_SET | exptype(a), a, b);
}

// The sum keeps an element type only when both sides agree on it; otherwise the type is 0.
// Constant lists are joined from copies, so the operands' own cells stay unchanged: for [1, 2] +
// [3] the stored lists (2, 1) and (3) give (3, 2, 1).
exprnode *listadd(exprnode *a, exprnode *b) {
  uint32_t el = exptype(a) == exptype(b) ? exptype(a) : 0;
  kvlstcell *la = nullptr, *lb = nullptr;
  if (cstlist(a, &la)) {
    if (!la) return b;
    if (cstlist(b, &lb)) {
      if (!lb) return a;
      // Element lists hold the last element first: b's elements, then a's.
      return mkexp_constlist(el, lstconcat(lstcopy(&kvmcs.pool, lb), lstcopy(&kvmcs.pool, la)));
    }
  }
  if (isemptylist(b)) return a;
  return node2(maxlev(a, b) | EXP_ADD | EXS_LIST | el, a, b);
}

// Constant sum of two numeric constants.
exprnode *foldadd(exprnode *a, exprnode *b) {
  if (isintc(a) && isintc(b)) return intresult(a, int64_t{ival(a)} + ival(b));
  return realresult(a, b, numval(a) + numval(b));
}

exprnode *folddiff(exprnode *a, exprnode *b) {
  if (isintc(a) && isintc(b)) return intresult(a, int64_t{ival(a)} - ival(b));
  return realresult(a, b, numval(a) - numval(b));
}

exprnode *foldprod(exprnode *a, exprnode *b) {
  if (isintc(a) && isintc(b)) return intresult(a, int64_t{ival(a)} * ival(b));
  return realresult(a, b, numval(a) * numval(b));
}

// Negates a numeric constant in place; the integer -2147483648 has no 32-bit
// negation and becomes the real 2147483648.
exprnode *negcst(exprnode *a) {
  if (isrealc(a)) {
    a->f[0].r = -a->f[0].r;
    return a;
  }
  return intresult(a, -int64_t{ival(a)});
}

}  // namespace

exprnode *mcop::node2(uint32_t code, exprnode *a, exprnode *b) {
  exprnode *e = mkexp_node(code, 2);
  e->f[0].e = a;
  e->f[1].e = b;
  return e;
}

void mcop::typeerror(const char *op, exprnode *a, exprnode *b) { errincompat(0, op, exptypecode(a), exptypecode(b)); }

// Brings b to a's element type when one of the two is a reference type of the other. In all other
// cases b comes back unchanged, even if the types are unrelated, so callers must still compare the
// types, and must test for null since they pass on what refconv returns.
exprnode *setreftypes(exprnode *a, exprnode *b) {
  if (!issetlike(a) || !issetlike(b) || exptype(a) == exptype(b)) return b;
  if (isreftypeof(exptype(a), exptype(b)) || isreftypeof(exptype(b), exptype(a))) return refconv(exptype(a), b);
  return b;
}

// The kinds of operands are tried in turn: numbers, strings, sets, lists, module types. A string
// sum is chosen by the left operand alone, so a number on the left of a string does not become a
// concatenation.
exprnode *mkexp_add(exprnode *a, exprnode *b) {
  if (!a || !b) {
    numexpected("+");
    return nullptr;
  }
  if (isnum(vt(a)) && isnum(vt(b))) {
    // Adding a constant zero returns the other operand itself, with no node and no conversion.
    // This also covers two constants when one is zero, so foldadd sees only nonzero values.
    if (iscstval(a, 0)) return b;
    if (iscstval(b, 0)) return a;
    if (iscst(a) && iscst(b)) return foldadd(a, b);
    return numnode(EXP_ADD, a, b);
  }
  if (vt(a) == EXT_STRING) return stradd(a, b);
  if (issetlike(a) && issetlike(b)) return setadd(a, b);
  if (islistlike(a) && islistlike(b)) return listadd(a, b);
  // When no operator routine yields a call, control falls through to the type error below.
  if (isscalar(a) && isscalar(b) && hasmodtype(a, b))
    if (exprnode *call = binopcall("@+", a, b)) return call;
  typeerror("+", a, b);
  return nullptr;
}

exprnode *mkexp_sub(exprnode *a, exprnode *b) {
  if (!a || !b) {
    numexpected("-");
    return nullptr;
  }
  if (isnum(vt(a)) && isnum(vt(b))) {
    if (iscstval(a, 0)) return mkexp_neg(b);
    if (iscst(a) && iscst(b)) return folddiff(a, b);
    // Subtracting a constant becomes adding its negation: x - 5 turns into x + -5, with b's node
    // changed in place. For b = -2147483648 negcst yields a real constant, so an integer x then
    // gets a real sum.
    if (iscst(b)) return iscstval(b, 0) ? a : mkexp_add(a, negcst(b));
    return numnode(EXP_SUB, a, b);
  }
  if (vt(a) == EXT_STRING) {
    if (!(b = asstring(b))) return nullptr;
    if (isstrc(a) && isstrc(b)) return mkexp_str(kvstrdif(kvmcs.lexicon, a->f[0].s, b->f[0].s));
    // Removing from an empty string, or removing an empty one, leaves a as it is.
    if (isemptystr(b) || isemptystr(a)) return a;
    return node2(maxlev(a, b) | EXP_SUB | EXT_STRING, a, b);
  }
  if (issetlike(a) && issetlike(b)) {
    if (!(b = setreftypes(a, b))) return nullptr;
    // Unlike in setadd, both element types must be equal and nonzero; anything else leaves the
    // branch and reaches the type error at the end.
    if (exptype(a) == exptype(b) && exptype(a)) {
      // The test compares nodes, not contents: the same node on both sides gives an empty set.
      if (a == b) return mkexp_constset(vt(a), nullptr, 1);
      if (isemptyset(a) || isemptyset(b)) return a;
      return node2(maxlev(a, b) | EXP_SUB | 0x40000 | EXS_SET | exptype(a), a, b);
    }
  } else if (islistlike(a) && islistlike(b)) {
    if (a == b) return mkexp_constlist(exptype(a), nullptr);
    if (isemptylist(a) || isemptylist(b)) return a;
    uint32_t el = exptype(a) == exptype(b) ? exptype(a) : 0;
    return node2(maxlev(a, b) | EXP_SUB | 0x40000 | EXS_LIST | el, a, b);
  } else if (isscalar(a) && isscalar(b) && hasmodtype(a, b)) {
    if (exprnode *call = binopsub(a, b)) return call;
  }
  typeerror("-", a, b);
  return nullptr;
}

exprnode *mkexp_mul(exprnode *a, exprnode *b) {
  if (!a || !b) {
    numexpected("*");
    return nullptr;
  }
  // A product of two linear expressions would not be linear, so that pair is kept out of the
  // numeric branch and goes on to the operator lookup or the type error.
  if (isnum(vt(a)) && isnum(vt(b)) && !(vt(a) == EXT_LINEXP && vt(b) == EXT_LINEXP)) {
    if (iscst(a)) {
      if (iscstval(a, 0)) return a;
      if (iscstval(a, 1)) return b;
      // Multiplying by -1 goes through mkexp_neg, which can fold a constant or cancel an earlier
      // negation.
      if (iscstval(a, -1)) return mkexp_neg(b);
      if (iscst(b)) return foldprod(a, b);
    } else if (iscst(b)) {
      if (iscstval(b, 0)) return b;
      if (iscstval(b, 1)) return a;
      if (iscstval(b, -1)) return mkexp_neg(a);
    }
    return numnode(EXP_MUL, a, b);
  }
  if (issetlike(a) && issetlike(b)) {
    if (!(b = setreftypes(a, b))) return nullptr;
    if (exptype(a) == exptype(b) && exptype(a)) {
      if (a == b || isemptyset(a)) return a;
      if (isemptyset(b)) return b;
      // The intersection of two ranges keeps a's range type; if either side is a plain set, the
      // result is a set of the element type.
      uint32_t code = expstruct(a) == EXS_RANGE && expstruct(b) == EXS_RANGE ? vt(a) : (exptype(a) | EXS_SET);
      return mkexp_intcall(code, KVIF_SETINTERNEW, cons(a, cons(b, nullptr)), 0);
    }
  } else if (isscalar(a) && isscalar(b)) {
    if (exprnode *call = binopcall("@*", a, b)) return call;
  }
  typeerror("*", a, b);
  return nullptr;
}

// Kind 1 is integer division and accepts only two integers; kind 2 is real division. The same
// number serves as the target type of the conversions below, so 7 / 2 folds to 3.5 and 7 div 2 to
// 3.
exprnode *mkexp_div(exprnode *a, exprnode *b, int kind) {
  const char *op = kind == 1 ? "div" : "/";
  if (!a || !b) {
    numexpected("/");
    return nullptr;
  }
  bool accepted =
      isnum(vt(a)) && isnum(vt(b)) && vt(b) != EXT_LINEXP && (kind == 1 ? vt(a) == EXT_INT && vt(b) == EXT_INT : true);
  if (!accepted) {
    if (isscalar(a) && isscalar(b))
      if (exprnode *call = binopcall1(kind == 1 ? "@d" : "@/", a, b)) return call;
    typeerror(op, a, b);
    return nullptr;
  }
  // A linear dividend keeps its type and only the divisor is converted; the node built at the end
  // then takes its type from a.
  if (vt(a) != EXT_LINEXP) a = mkexp_conv(static_cast<uint32_t>(kind), a);
  b = mkexp_conv(static_cast<uint32_t>(kind), b);
  if (!a || !b) return nullptr;
  if (iscst(a)) {
    if (iscstval(a, 0)) return a;
  } else if (iscst(b)) {
    if (iscstval(b, 1)) return a;
    if (iscstval(b, -1)) return mkexp_neg(a);
  }
  // A constant zero divisor must be caught before the folding below, where the integer quotient
  // would be undefined.
  if (iscst(b) && iscstval(b, 0)) {
    comperror(MCMSG_106_DIVISION_ZERO_DETECTED);
    return nullptr;
  }
  if (iscst(a) && iscst(b)) {
    if (kind == 2) {
      a->f[0].r /= b->f[0].r;
      return a;
    }
    // -2147483648 div -1 has no 32-bit quotient: left to the run.
    if (!(ival(a) == INT32_MIN && ival(b) == -1)) return intresult(a, int64_t{ival(a)} / ival(b));
  }
  return node2(maxlev(a, b) | EXP_DIV | vt(a), a, b);
}

exprnode *mkexp_mod(exprnode *a, exprnode *b) {
  if (!a || !b) {
    numexpected("mod");
    return nullptr;
  }
  auto intreal = [](const exprnode *e) { return vt(e) == EXT_INT || vt(e) == EXT_REAL; };
  if (!intreal(a) || !intreal(b)) {
    if (isscalar(a) && isscalar(b))
      if (exprnode *call = binopcall1("@m", a, b)) return call;
    typeerror("mod", a, b);
    return nullptr;
  }
  // With mixed types both operands become real, so the checks below can rely on one common type.
  if (vt(a) != vt(b) && (!(a = mkexp_conv(EXT_REAL, a)) || !(b = mkexp_conv(EXT_REAL, b)))) return nullptr;
  if (iscst(b)) {
    if (iscstval(b, 0)) {
      comperror(MCMSG_107_MATH_ERROR_DETECTED_ON, "mod");
      return nullptr;
    }
    // Every integer leaves remainder 0 when divided by 1 or -1, so the left operand need not be
    // constant.
    if (isintc(b) && (ival(b) == 1 || ival(b) == -1)) return mkexp_int(0);
    if (iscst(a)) {
      // The remainder takes the sign of the left operand: -7 mod 3 gives -1. The real case with
      // fmod follows the same rule.
      if (isintc(a)) return intresult(a, int64_t{ival(a)} % ival(b));
      a->f[0].r = std::fmod(a->f[0].r, b->f[0].r);
      return a;
    }
  } else if (iscstval(a, 0)) {
    return a;
  }
  return mkexp_mathcall(vt(a), vt(a) == EXT_INT ? MATH_IMOD : MATH_RMOD, cons(a, cons(b, nullptr)), 0);
}

exprnode *mkexp_neg(exprnode *a) {
  if (!a) {
    numexpected("-");
    return nullptr;
  }
  if (isnum(vt(a))) {
    // Constants are folded first, so only non-constant operands get a node. Negating a negation
    // returns the inner operand, and a new node copies a's level and type, replacing just the
    // group bits.
    if (iscst(a)) return negcst(a);
    if (expgroup(a) == EXP_NEG) return a->f[0].e;
    exprnode *e = mkexp_node((a->code & ~EXP_GROUPMASK) | EXP_NEG, 1);
    e->f[0].e = a;
    return e;
  }
  if (isscalar(a) && ismodtype(vt(a)))
    if (exprnode *call = unopcall("@-", a)) return call;
  numexpected("-");
  return nullptr;
}

exprnode *mkexp_pow(exprnode *a, exprnode *b) {
  if (!a || !b) {
    numexpected("^");
    return nullptr;
  }
  auto intreal = [](const exprnode *e) { return vt(e) == EXT_INT || vt(e) == EXT_REAL; };
  if (!intreal(a) || !intreal(b)) {
    if (isscalar(a) && isscalar(b))
      if (exprnode *call = binopcall1("@^", a, b)) return call;
    typeerror("^", a, b);
    return nullptr;
  }
  // The base is always made real, so the result is real even for integers: 2 ^ 3 folds to 8.0. The
  // exponent stays unconverted for now because the checks below look for the integers 2 and 3.
  if (!(a = mkexp_conv(EXT_REAL, a))) return nullptr;
  if (iscst(a) && iscst(b)) {
    double x = a->f[0].r, y = numval(b);
    // Refuses constants without a real result: 0 ^ 0, 0 ^ -1, and a negative base with a
    // fractional exponent such as -8 ^ 0.5. A negative base with a whole exponent passes, as in -2
    // raised to 3, which gives -8.
    if ((x == 0 && y <= 0) || (x < 0 && std::ceil(y) != y)) {
      comperror(MCMSG_107_MATH_ERROR_DETECTED_ON, "pow");
      return nullptr;
    }
    a->f[0].r = std::pow(x, y);
    return a;
  }
  // Squares and cubes keep their integer exponent in a dedicated node; an exponent of 0.5 becomes
  // a square root call, and everything else goes to the general power function with both operands
  // real.
  if (isintc(b) && (ival(b) == 2 || ival(b) == 3)) return node2(explevelof(a) | EXP_POW | EXT_REAL, a, b);
  if (isrealc(b) && b->f[0].r == 0.5) return mkexp_mathcall(EXT_REAL, MATH_SQRT, cons(a, nullptr), 0);
  if (!(b = mkexp_conv(EXT_REAL, b))) return nullptr;
  return mkexp_mathcall(EXT_REAL, MATH_POW, cons(a, cons(b, nullptr)), 0);
}

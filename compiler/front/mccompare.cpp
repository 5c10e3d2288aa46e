// Relational expressions: comparisons of numbers, strings and booleans (folded for
// constants, except reals less than 1.0 apart, which the run compares with its
// tolerance), of sets, lists, arrays, unions, routine references and module objects,
// set membership, the type tests `is' and `is not' of unions, and linear constraints
// when a linear expression takes part.
#include <cmath>
#include <cstring>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mccall.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcops.h"
#include "compiler/front/mcref.h"
#include "compiler/front/mcsig.h"
#include "compiler/front/mctypeq.h"
#include "compiler/front/mctypes.h"
#include "runtime/exec/kvifuncs.h"

using namespace mcop;

namespace {

// Parser token codes of the relational operators.
constexpr long OP_LT = 60;
constexpr long OP_GT = 62;
constexpr long OP_GE = 270;
constexpr long OP_EQ = 271;
constexpr long OP_LE = 272;
constexpr long OP_NE = 273;
constexpr long OP_IN = 286;
constexpr long OP_NOTIN = 287;

uint32_t comparator(long op) {
  switch (op) {
    case OP_LT:
      return CMP_LT;
    case OP_GT:
      return CMP_GT;
    case OP_GE:
      return CMP_GE;
    case OP_EQ:
      return CMP_EQ;
    case OP_LE:
      return CMP_LE;
    case OP_NE:
      return CMP_NE;
    default:
      return 0;
  }
}

exprnode *wrongop() {
  comperror(MCMSG_118_WRONG_LOGICAL_OPERATOR);
  return nullptr;
}

exprnode *cmperror(long op, exprnode *a, exprnode *b) {
  typeerror(cmpopname(static_cast<int>(op)), a, b);
  return nullptr;
}

exprnode *boolnode(uint32_t cmp, exprnode *a, exprnode *b) {
  exprnode *e = node2(maxlev(a, b) | EXP_CMP | EXT_BOOL, a, b);
  e->aux = cmp;
  return e;
}

exprnode *truth(bool v) { return v ? mkexp_true() : mkexp_false(); }

// x op 0 for the size of a set or list (internal function n).
exprnode *sizecmp(long op, int n, exprnode *x) {
  return mkexp_termls(op, mkexp_intcall(EXT_INT, n, cons(x, nullptr), 0), mkexp_int(0));
}

kvmctype *scalarrec(const exprnode *e) { return isscalar(e) ? typerecof(exptype(e)) : nullptr; }

uint32_t kavrikind(const exprnode *e) {
  kvmctype *r = scalarrec(e);
  return r && (r->flags & MCTF_KAVRI) ? r->structure & MCK_STRUCTMASK : 0;
}

// The result of comparing a non-constant boolean b with a constant: b, not b, or a
// shared constant. `right` tells on which side the constant stands.
exprnode *boolfold(long op, exprnode *b, bool value, bool right) {
  enum { F, T, B, NB };
  // Rows: <, >, >=, =, <=, <> ; the two tables follow false < true.
  static const int rfalse[] = {F, B, T, NB, NB, B}, rtrue[] = {NB, F, B, B, T, NB};
  static const int lfalse[] = {B, F, NB, NB, T, B}, ltrue[] = {F, NB, T, B, B, NB};
  int row;
  switch (op) {
    case OP_LT:
      row = 0;
      break;
    case OP_GT:
      row = 1;
      break;
    case OP_GE:
      row = 2;
      break;
    case OP_EQ:
      row = 3;
      break;
    case OP_LE:
      row = 4;
      break;
    case OP_NE:
      row = 5;
      break;
    default:
      return wrongop();
  }
  int r = right ? (value ? rtrue : rfalse)[row] : (value ? ltrue : lfalse)[row];
  switch (r) {
    case F:
      return mkexp_false();
    case T:
      return mkexp_true();
    case B:
      return b;
    default:
      return mkexp_not(b);
  }
}

template <class T>
exprnode *ordered(long op, T a, T b) {
  switch (op) {
    case OP_LT:
      return truth(a < b);
    case OP_GT:
      return truth(a > b);
    case OP_GE:
      return truth(a >= b);
    case OP_EQ:
      return truth(a == b);
    case OP_LE:
      return truth(a <= b);
    case OP_NE:
      return truth(a != b);
    default:
      return wrongop();
  }
}

// Both operands constants of the same basic type.
exprnode *foldcmp(long op, exprnode *a, exprnode *b) {
  switch (vt(a)) {
    case EXT_REAL: {
      double x = a->f[0].r, y = b->f[0].r;
      if (x != y && !(std::fabs(x - y) > 1.0)) return comparator(op) ? mkexp_cmp(op, a, b) : wrongop();
      return ordered(op, x, y);
    }
    case EXT_STRING: {
      const char *x = a->f[0].s ? a->f[0].s : "", *y = b->f[0].s ? b->f[0].s : "";
      return ordered(op, std::strcmp(x, y), 0);  // strcmp compares unsigned bytes
    }
    default:
      return ordered(op, ival(a), ival(b));
  }
}

// A linear constraint over left - right.
exprnode *constraint(long op, exprnode *a, exprnode *b) {
  uint32_t type = op == OP_GE ? CTR_GE : op == OP_EQ ? CTR_EQ : op == OP_LE ? CTR_LE : 0;
  if (!type) return wrongop();
  return mkexp_unaryctr(type, mkexp_sub(a, b));
}

exprnode *modcmp(long op, exprnode *a, exprnode *b) {
  bool same = vt(a) == vt(b);
  kvmctype *r = same ? scalarrec(a) : nullptr;
  if (r && !(r->flags & MCTF_KAVRI) && iscsrref(a) && iscsrref(b) &&
      (op == OP_EQ || op == OP_NE || (r->flags & 0x1000)))
    return mkexp_cmp(op, dropcsrstep(a), dropcsrstep(b));
  if (exprnode *call = cmpopcall(op, a, b)) return call;
  if (same && r) {
    bool eq = op == OP_EQ || op == OP_NE;
    if ((eq && (r->flags & MCTF_COMPARE)) || (!eq && (r->flags & 0x1000))) return mkexp_cmp(op, a, b);
  }
  return cmperror(op, a, b);
}

bool isrecordtype(const exprnode *e) {
  kvmctype *r = scalarrec(e);
  return r && (r->flags & MCTF_KAVRI) && (r->structure & MCK_STRUCTMASK) == STRUCT_RECORD && (r->flags & MCTF_COMPARE);
}

}  // namespace

exprnode *mkexp_cmp(long op, exprnode *a, exprnode *b) {
  uint32_t cmp = comparator(op);
  return cmp ? boolnode(cmp, a, b) : wrongop();
}

exprnode *mkexp_unaryctr(long ctrtype, exprnode *e) {
  if (!e || !isnum(vt(e))) {
    comperror(MCMSG_112_NUMERIC_EXPRESSION_EXPECTED_OPERATOR, "constraint");
    return nullptr;
  }
  exprnode *lin = e;
  if (expgroup(e) != EXP_LIN && expgroup(e) != EXP_CTR2LIN) {
    if (vt(e) == EXT_INT) e = mkexp_conv(EXT_REAL, e);
    lin = mkexp_node(explevelof(e) | EXP_LIN | EXT_LINEXP, 1);
    lin->f[0].e = e;
  }
  exprnode *c = node2(explevelof(lin) | EXP_CMP | EXT_LINCTR, lin, nullptr);
  c->aux = static_cast<uint32_t>(ctrtype);
  return c;
}

namespace {

// The keyword of a unary constraint type, for messages.
const char *ctrtypename(uint32_t type) {
  static const char *const names[] = {"is_sos2",    "is_sos1",    "is_continuous", "is_integer", "is_binary",
                                      "is_partint", "is_semcont", "is_semint",     "is_free"};
  uint32_t n = type >> 16;
  return n >= 5 && n <= 13 ? names[n - 5] : "?";
}

// The operator code by which a module type offers a unary constraint type.
const char *ctropname(uint32_t type) {
  static const char *const ops[] = {"@t", "@e", "@c", "@i", "@b", "@p", "@s", "@r", "@f"};
  uint32_t n = type >> 16;
  return n >= 5 && n <= 13 ? ops[n - 5] : nullptr;
}

bool isdecisionvar(const exprnode *e) { return expgroup(e) == EXP_REF && isscalar(e) && vt(e) == MCT_MPVAR; }

}  // namespace

// `x is_integer` and the other types without bound: the operand must be a decision
// variable, or a value of a module type that offers the operator.
exprnode *var_ctr(long type, exprnode *var) {
  if (!var) return nullptr;
  if (isdecisionvar(var)) return mkexp_unaryctr(type, var);
  const char *op = ctropname(static_cast<uint32_t>(type));
  if (op && isscalar(var) && ismodtype(vt(var)))
    if (exprnode *call = unopcall(op, var)) return call;
  errincompat(3, ctrtypename(static_cast<uint32_t>(type)), exptypecode(var), 0);
  return nullptr;
}

// `x is_semcont b` and the other bounded types: a decision variable and a number make
// the constraint over x - b, whose constant term the problem reads as the bound.
exprnode *bounded_var_ctr(long type, exprnode *var, exprnode *bound) {
  if (!var || !bound) return nullptr;
  bool number = isscalar(bound) && (vt(bound) == EXT_INT || vt(bound) == EXT_REAL);
  if (isdecisionvar(var) && number) return mkexp_unaryctr(type, mkexp_sub(var, bound));
  const char *op = ctropname(static_cast<uint32_t>(type));
  if (op && isscalar(var) && ismodtype(vt(var)) && isscalar(bound))
    if (exprnode *call = binopcall1(op, var, bound)) return call;
  errincompat(4, ctrtypename(static_cast<uint32_t>(type)), exptypecode(var), exptypecode(bound));
  return nullptr;
}

// A complete expression: a linear expression that is neither a call nor a variable
// stands for the constraint it makes; a constraint taken as its linear expression is
// the constraint again.
exprnode *expr_value(exprnode *e) {
  if (!e || vt(e) != EXT_LINEXP || expgroup(e) == EXP_CALL || expgroup(e) == EXP_REF) return e;
  if (expgroup(e) == EXP_CTR2LIN) {
    exprnode *ctr = e->f[0].e;
    mcrelease(e, 16);  // the wrapper: code, aux and one field
    return ctr;
  }
  return mkexp_unaryctr(0, e);
}

// An expression written as a statement: a constraint is posted anonymously (a typed
// constraint keeps its type in the statement and hands over its linear part), a
// procedure call made by a builder is its statement, and with `fctasproc' a function
// call drops its result; any other value has no use as a statement. The parser tests
// read expressions through their hook, which then stands in for the statement.
void expr_stmt(exprnode *e) {
  if (mcstmthook) {
    mcstmthook("expr_stmt", e);
    return;
  }
  if (!e) return;  // the expression's error is counted already
  if (vt(e) == EXT_LINCTR && isscalar(e)) {
    uint32_t type = expgroup(e) == EXP_CMP ? e->aux & 0xf0000 : 0;
    appendstat_blk(type ? mkstat(e->f[0].e, STA_CTR | type) : mkstat(e, STA_CTR));
    return;
  }
  if (expgroup(e) == EXP_CALL && !isfctcall(e)) {
    appendstat_blk(e->f[0].st);
    return;
  }
  // A call through a reference to a procedure (call form 3 without result) is its statement.
  if (expgroup(e) == EXP_CALL && (e->aux & CALL_FORMMASK) == CALL_REF && e->f[1].i == 0) {
    appendstat_blk(e->f[0].st);
    return;
  }
  // A module value whose type has a statement operator ("@_") is handed to it, which may
  // report what the value holds.
  if (isscalar(e) && ismodtype(exptype(e))) {
    kvmodtype *mt = modtypeof(typesymof(exptype(e)));
    if (mt && mt->special[MODSPECIAL_STMT] >= 0) {
      appendstat_blk(mkstat(e, STA_DROP));
      return;
    }
  }
  if ((kvmcs.options & 0x4) && isfctcall(e)) {  // options fctasproc
    appendstat_blk(mkstat(e, STA_DROP));
    return;
  }
  comperror(MCMSG_124_EXPRESSION_CANNOT_USED_STATEMENT);
  ++kvmcs.nberrors;
}

exprnode *mkexp_termls(long op, exprnode *a, exprnode *b) {
  if (!a || !b) {
    comperror(MCMSG_112_NUMERIC_EXPRESSION_EXPECTED_OPERATOR, cmpopname(static_cast<int>(op)));
    return nullptr;
  }
  if (issetlike(a)) return mkexp_setcmp(op, a, b);
  if (!isscalar(a) || !isscalar(b)) {
    if (issetlike(b)) return mkexp_setcmp(op, a, b);
    if (expstruct(a) == EXS_LIST && expstruct(b) == EXS_LIST) return mkexp_listcmp(op, a, b);
    if (expstruct(a) == EXS_ARRAY && vt(a) == vt(b) && (op == OP_EQ || op == OP_NE) && iscmptype(exptype(a)))
      return mkexp_cmp(op, a, b);
    return cmperror(op, a, b);
  }
  if (expgroup(a) == EXP_REFOF && expgroup(b) == EXP_REFOF && (op == OP_EQ || op == OP_NE)) {
    exprnode *x = a->f[0].e, *y = b->f[0].e;
    if (vt(x) == vt(y) && expgroup(x) == expgroup(y) && (expgroup(x) == EXP_REF || expgroup(x) == EXP_LVAL))
      return mkexp_cmp(op, a, b);
  }
  if (kavrikind(a) == STRUCT_UNION) return mkexp_unioncmp(op, a, b);
  if (kavrikind(b) == STRUCT_UNION) return mkexp_unioncmp(op, b, a);
  if (kavrikind(a) == MCT_PROCREF) return mkexp_procrefcmp(op, a, b);
  if (kavrikind(b) == MCT_PROCREF) return mkexp_procrefcmp(op, b, a);
  if (ismodtype(vt(a)) || ismodtype(vt(b))) return modcmp(op, a, b);
  if (vt(a) == EXT_LINEXP || vt(b) == EXT_LINEXP) return constraint(op, a, b);
  if (vt(a) == EXT_INT && vt(b) == EXT_REAL)
    a = mkexp_conv(EXT_REAL, a);
  else if (vt(a) == EXT_REAL && vt(b) == EXT_INT)
    b = mkexp_conv(EXT_REAL, b);
  bool basic = vt(a) == vt(b) && vt(a) >= EXT_INT && vt(a) <= EXT_BOOL;
  if (!basic) {
    if (vt(a) == vt(b) && isrecordtype(a) && (op == OP_EQ || op == OP_NE)) return mkexp_cmp(op, a, b);
    return cmperror(op, a, b);
  }
  if (iscst(a) && iscst(b)) return foldcmp(op, a, b);
  if (vt(a) == EXT_BOOL && (iscst(a) || iscst(b))) {
    bool right = iscst(b);
    const exprnode *k = right ? b : a;
    return boolfold(op, right ? a : b, k->aux == 1, right);
  }
  return mkexp_cmp(op, a, b);
}

exprnode *mkexp_setcmp(long op, exprnode *a, exprnode *b) {
  if (!a || !b) {
    comperror(MCMSG_112_NUMERIC_EXPRESSION_EXPECTED_OPERATOR, cmpopname(static_cast<int>(op)));
    return nullptr;
  }
  if (!issetlike(a)) {
    // Membership: x in S.
    exprnode *x = a, *s = b;
    if (!isscalar(x) || !issetlike(s)) return cmperror(op, a, b);
    if (vt(x) != exptype(s)) {
      kvmctype *r = typerecof(exptype(s));
      if (!r || (r->structure & MCK_STRUCTMASK) != MCT_CURSOR || !isreftypeof(vt(x), exptype(s)))
        return cmperror(op, a, b);
      x = dropcsrstep(x);
      kvmctype *rx = scalarrec(x);
      if (!(rx && (rx->structure & MCK_STRUCTMASK) == MCT_CURSOR) && !(x = mkexp_refvof(x))) return nullptr;
    }
    if (op == OP_IN) return boolnode(CMP_LE, s, x);
    if (op == OP_NOTIN) return mkexp_not(mkexp_setcmp(OP_IN, x, s));
    return wrongop();
  }
  if (!issetlike(b)) return cmperror(op, a, b);
  switch (op) {
    case OP_GE:
      return boolnode(CMP_LE, a, b);
    case OP_LE:
      return boolnode(CMP_LE, b, a);
    case OP_EQ:
      if (exptype(a) && exptype(b)) return boolnode(CMP_EQ, a, b);
      return sizecmp(OP_EQ, KVIF_SETSIZE, exptype(a) ? a : b);
    case OP_NE:
      if (exptype(a) && exptype(b)) return mkexp_not(mkexp_setcmp(OP_EQ, a, b));
      return sizecmp(OP_NE, KVIF_SETSIZE, exptype(a) ? a : b);
    case OP_IN:
    case OP_NOTIN:
      if (!settypematch(vt(a), exptype(b))) return cmperror(op, a, b);
      a->code = (a->code & ~EXP_VALMASK) | exptype(b);
      return mkexp_setcmp(op, a, b);
    default:
      return wrongop();
  }
}

exprnode *mkexp_listcmp(long op, exprnode *a, exprnode *b) {
  auto untypedempty = [](const exprnode *e) {
    return iscst(e) && (e->code & ~EXP_LEVELMASK) == EXS_LIST && !e->f[0].l;
  };
  if (op == OP_EQ) {
    if (untypedempty(a)) return sizecmp(OP_EQ, KVIF_LISTSIZE, b);
    if (untypedempty(b)) return sizecmp(OP_EQ, KVIF_LISTSIZE, a);
    // A constant list of integers (or of untyped reals) compared with a list of reals.
    auto fits = [](exprnode *x) {
      kvlstcell *els = nullptr;
      if (!getcstlist(x, &els)) return false;
      uint32_t c = commontype(els, nullptr);
      return exptype(x) == EXT_INT || (exptype(x) == 0 && c == EXT_REAL);
    };
    if (exptype(a) == EXT_REAL && fits(b))
      b = mkexp_listconv(EXT_REAL, b);
    else if (exptype(b) == EXT_REAL && fits(a))
      a = mkexp_listconv(EXT_REAL, a);
    if (!a || !b) return nullptr;
    return boolnode(CMP_EQ, a, b);
  }
  if (op == OP_NE) {
    if (untypedempty(a)) return sizecmp(OP_NE, KVIF_LISTSIZE, b);
    if (untypedempty(b)) return sizecmp(OP_NE, KVIF_LISTSIZE, a);
    return mkexp_not(mkexp_listcmp(OP_EQ, a, b));
  }
  return wrongop();
}

exprnode *mkexp_unioncmp(long op, exprnode *u, exprnode *x) {
  auto comparable = [](const exprnode *e) {
    if (!isscalar(e)) return false;
    if (vt(e) >= EXT_INT && vt(e) <= EXT_BOOL) return true;
    kvmctype *r = typerecof(vt(e));
    return r && (r->flags & MCTF_COMPARE);
  };
  if ((op == OP_EQ || op == OP_NE) && comparable(u) && comparable(x) && typeinunion(vt(u), vt(x))) {
    if (kavrikind(x) == STRUCT_UNION) return mkexp_cmp(op, u, x);
    kvlstcell *args =
        cons(x, cons(mkexp_typeid(vt(x), 0), cons(mkexp_int(op == OP_NE ? 0x1000 : 0), cons(u, nullptr))));
    return mkexp_intcall(EXT_BOOL, KVIF_UNEQ, args, 0);
  }
  return cmperror(op, u, x);
}

exprnode *mkexp_procrefcmp(long op, exprnode *p, exprnode *x) {
  bool untyped = (x->code & 0xfffff) == EXP_PROCREF;
  if (op == OP_EQ || op == OP_NE) {
    if (vt(p) == vt(x)) return mkexp_cmp(op, p, x);
    if (untyped)
      if (kvhte *r = matchprocref(vt(p), x->f[0].sym, 0))
        if (fixproc(x, vt(p), r)) return mkexp_cmp(op, p, x);
  }
  return cmperror(op, p, x);
}

int settypematch(uint32_t code, uint32_t type) {
  if (code == type) return 1;
  if ((code & EXP_STRUCTMASK) != EXS_SET && (code & EXP_STRUCTMASK) != EXS_RANGE) return 0;
  kvmctype *r = typerecof(type);
  if (!r || !(r->flags & MCTF_KAVRI) || (r->structure & MCK_STRUCTMASK) != STRUCT_SET) return 0;
  uint32_t el = (code & EXP_STRUCTMASK) == EXS_SET ? (code & EXP_TYPEMASK) | MCK_HASHED : code & EXP_TYPEMASK;
  return (newsettype(el, 0) & MCK_TYPEMASK) == type;
}

exprnode *type_test(exprnode *value, long op, long type) {
  if (!value) return nullptr;
  const kvmctype *t = typerecof(exptype(value));
  if (expstruct(value) != EXS_SCALAR || !t || (t->structure & MCK_STRUCTMASK) != STRUCT_UNION) {
    comperror(MCMSG_102_INCOMPATIBLE_TYPES_PARAMETERS, "is");
    return nullptr;
  }
  auto code = static_cast<uint32_t>(type);
  exprnode *typeword = mkexp_typeid(code & MCK_TYPEMASK, code & ~MCK_TYPEMASK);
  exprnode *test =
      mkexp_intcall(EXT_BOOL, KVIF_UNCHKTYPE, cons(mkexp_str(mcintern("")), cons(typeword, cons(value, nullptr))), 0);
  return op == 273 ? mkexp_not(test) : test;  // 273: `is not'
}

// Logical operators and the conditional value: and, or, not and if(c, a, b). Constant
// operands fold into the shared booleans; chains of and / or are kept left-deep;
// operands of other scalar types go to the operator routines of their modules.
#include "compiler/front/mcbuild.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcops.h"
#include "compiler/front/mctypes.h"

using namespace mcop;

namespace {

void logicexpected(const char *op) { comperror(MCMSG_111_LOGICAL_EXPRESSION_EXPECTED_OPERATOR, op); }

bool isbool(const exprnode *e) { return vt(e) == EXT_BOOL; }

// a op (c op d) becomes (a op c) op d when both sides are already nodes of the
// operator's group; b's node is reused for (a op c).
exprnode *chain(uint32_t group, exprnode *a, exprnode *b) {
  uint32_t code = group | EXT_BOOL;
  if (expgroup(a) == group && expgroup(b) == group) {
    exprnode *c = b->f[0].e, *d = b->f[1].e;
    b->f[0].e = a;
    b->f[1].e = c;
    b->code = maxlev(a, c) | code;
    return node2(maxlev(b, d) | code, b, d);
  }
  return node2(maxlev(a, b) | code, a, b);
}

}  // namespace

exprnode *mkexp_and(exprnode *a, exprnode *b) {
  if (a && b && isbool(a) && isbool(b)) {
    if (iscst(a)) return a->aux ? b : mkexp_false();
    if (iscst(b)) return b->aux ? a : mkexp_false();
    return chain(EXP_MUL, a, b);
  }
  if (a && b && isscalar(a) && isscalar(b))
    if (exprnode *call = binopcall("@a", a, b)) return call;
  logicexpected("and");
  return nullptr;
}

exprnode *mkexp_or(exprnode *a, exprnode *b) {
  if (a && b && isbool(a) && isbool(b)) {
    if (iscst(a)) return a->aux == 1 ? mkexp_true() : b;
    if (iscst(b)) return b->aux == 1 ? mkexp_true() : a;
    return chain(EXP_ADD, a, b);
  }
  if (a && b && isscalar(a) && isscalar(b))
    if (exprnode *call = binopcall("@o", a, b)) return call;
  logicexpected("or");
  return nullptr;
}

exprnode *mkexp_not(exprnode *a) {
  if (a && isbool(a)) {
    if (iscst(a)) return a->aux ? mkexp_false() : mkexp_true();
    if (expgroup(a) == EXP_NEG) return a->f[0].e;
    exprnode *e = mkexp_node(explevelof(a) | EXP_NEG | EXT_BOOL, 1);
    e->f[0].e = a;
    return e;
  }
  if (a && isscalar(a))
    if (exprnode *call = unopcall("@n", a)) return call;
  logicexpected("not");
  return nullptr;
}

namespace {

// The common value type of the two values of an if, 0 when they have none; the
// operands may be converted or copied on the way.
uint32_t iftype(exprnode **a, exprnode **b) {
  uint32_t ta = vt(*a), tb = vt(*b);
  if (ta == tb) {
    if (expstruct(*a) == EXS_ARRAY) return 0;
    kvmctype *r = isscalar(*a) ? typerecof(ta) : nullptr;
    if (!r) return ta;
    if (r->flags & MCTF_KAVRI) return 0;
    *a = opcopyarg(*a);
    *b = opcopyarg(*b);
    return *a && *b ? ta : 0;
  }
  if (isnum(ta) && isnum(tb)) {
    *a = mkexp_conv(EXT_REAL, *a);
    *b = mkexp_conv(EXT_REAL, *b);
    if (!*a || !*b) return 0xffffffff;
    return ta == EXT_LINEXP || tb == EXT_LINEXP ? EXT_LINEXP : EXT_REAL;
  }
  if (issetlike(*a) && issetlike(*b) && exptype(*a) == exptype(*b)) return exptype(*a) | EXS_SET;
  return 0;
}

}  // namespace

exprnode *mkexp_if(exprnode *c, exprnode *a, exprnode *b) {
  if (!c || !a || !b || !isbool(c)) {
    logicexpected("if");
    return nullptr;
  }
  if (istruecst(c)) return a;
  if (isfalsecst(c)) return b;
  exprnode *a0 = a, *b0 = b;
  uint32_t type = iftype(&a, &b);
  if (type == 0xffffffff) {
    comperror(MCMSG_112_NUMERIC_EXPRESSION_EXPECTED_OPERATOR, "if");
    return nullptr;
  }
  if (!type) {
    errincompat(1, "if", exptypecode(a0), exptypecode(b0));
    return nullptr;
  }
  uint32_t level = maxlev(a, b) > explevelof(c) ? maxlev(a, b) : explevelof(c);
  exprnode *e = mkexp_node(type | EXP_IF | level, 3);
  e->f[0].e = c;
  e->f[1].e = a;
  e->f[2].e = b;
  return e;
}

// Operator builders beyond the grammar's entry points (mcbuild.h): conversions and
// constructors, comparisons of structured operands, the lookup of operator routines
// that modules declare for their types, and the lowering of string concatenations
// that the code generator asks for.
#ifndef KAVRI_COMPILER_FRONT_MCOPS_H
#define KAVRI_COMPILER_FRONT_MCOPS_H

#include <cstdint>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mclist.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mctree.h"

// ---- Conversions and constructors (mcconv.cpp) ----
// mkexp_conv, mkexp_listconv, mkexp_construct and fixproc are declared in mcbuild.h.
// The copy of a value of a user type; e itself for other types; null when not copyable.
exprnode *mkexp_copyobj(exprnode *e);
// A string expression made ready to be a text argument.
exprnode *mkexp_strarg(exprnode *e);
// EXP_BLOCK running `block` before the value e; e itself when either is null.
exprnode *mkexp_block(kvmcblock *block, exprnode *e);
// Value type shown in messages (untyped routine references are fixed first).
uint32_t exptypecode(exprnode *e);
// The lowering of an EXP_STRCAT for the code generator.
exprnode *mpp_bldstr(exprnode *e);

// ---- Arithmetic helpers (mcarith.cpp) ----
// b converted to a's element type when one set's elements reference the other's.
exprnode *setreftypes(exprnode *a, exprnode *b);

// ---- Comparisons and constraints (mccompare.cpp) ----
// Boolean comparison node without checks (op: the parser's token code).
exprnode *mkexp_cmp(long op, exprnode *a, exprnode *b);
exprnode *mkexp_setcmp(long op, exprnode *a, exprnode *b);
exprnode *mkexp_listcmp(long op, exprnode *a, exprnode *b);
exprnode *mkexp_unioncmp(long op, exprnode *u, exprnode *x);
exprnode *mkexp_procrefcmp(long op, exprnode *p, exprnode *x);
// 1 when the set or range code has the named set type `type`.
int settypematch(uint32_t code, uint32_t type);

// ---- Operators of module types (mcmodops.cpp) ----
// The operator routine for the operands (last first), find only; null when none.
kvhte *opentry(const char *op, kvlstcell *operands);
exprnode *opfctcall(const char *op, kvlstcell *operands);
statnode *opproccall(const char *op, kvlstcell *operands);
// The statement that hands a value of a module type to the type's unary operator routine
// `op` ("@_"), which takes the value over; null when the module declares none.
statnode *ophandover(const char *op, exprnode *value);
// Binary operator, trying (b, a) when (a, b) has no routine.
exprnode *binopcall(const char *op, exprnode *a, exprnode *b);
// Binary operator without fallback.
exprnode *binopcall1(const char *op, exprnode *a, exprnode *b);
// "@-", falling back on a + (-b).
exprnode *binopsub(exprnode *a, exprnode *b);
exprnode *unopcall(const char *op, exprnode *a);
// Comparison by token code, falling back on the negation of the opposite operator.
exprnode *cmpopcall(long token, exprnode *a, exprnode *b);
// An operand of a module type that designates a place, replaced by a copy of its value.
exprnode *opcopyarg(exprnode *e);
// 1 for a scalar of a registered type without the Kavri flag (a module type).
int ismodtype(uint32_t code);

// ---- Operand tests shared by the operator builders ----
namespace mcop {
inline uint32_t vt(const exprnode *e) { return e->code & EXP_VALMASK; }
inline bool isnum(uint32_t t) { return t == EXT_INT || t == EXT_REAL || t == EXT_LINEXP; }
inline bool isscalar(const exprnode *e) { return expstruct(e) == EXS_SCALAR; }
inline bool issetlike(const exprnode *e) { return expstruct(e) == EXS_SET || expstruct(e) == EXS_RANGE; }
inline bool iscst(const exprnode *e) { return expgroup(e) == EXP_CONST; }
inline bool isintc(const exprnode *e) { return iscst(e) && vt(e) == EXT_INT; }
inline bool isrealc(const exprnode *e) { return iscst(e) && vt(e) == EXT_REAL; }
inline bool isstrc(const exprnode *e) { return iscst(e) && vt(e) == EXT_STRING; }
inline int32_t ival(const exprnode *e) { return static_cast<int32_t>(e->aux); }
// A numeric constant of value v (integer or real).
inline bool iscstval(const exprnode *e, int v) { return (isintc(e) && ival(e) == v) || (isrealc(e) && e->f[0].r == v); }
inline bool isemptystr(const exprnode *e) { return isstrc(e) && (!e->f[0].s || !*e->f[0].s); }
inline uint32_t maxlev(const exprnode *a, const exprnode *b) {
  return explevelof(a) > explevelof(b) ? explevelof(a) : explevelof(b);
}
inline kvlstcell *cons(void *item, kvlstcell *list) { return lstcons(&kvmcs.pool, item, list); }
// Two-operand node {code, a, b}; code holds type, group and level.
exprnode *node2(uint32_t code, exprnode *a, exprnode *b);
// "Incompatible types for operator (`T1' op `T2' not defined)".
void typeerror(const char *op, exprnode *a, exprnode *b);
}  // namespace mcop

#endif

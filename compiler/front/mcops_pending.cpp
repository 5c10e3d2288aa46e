// Stand-ins for the call, reference and type-query services the operator builders use
// (mcops_pending.h): form-1 and inline calls, module-routine calls, the string
// conversion, type identifiers and the element list of a constant list. Each does the
// least the operators need; the builders of those services replace this file.
#include "compiler/front/mcops_pending.h"

#include <algorithm>
#include <cstdio>

#include "compiler/front/mcmsg.h"
#include "compiler/front/mcstate.h"

namespace {

// A call node's level never falls below this, so a call whose arguments are all constants still
// differs from a level 0 constant.
constexpr uint32_t LEVEL1 = 0x100000;

// Replaces the level bits of `code` with the higher of the arguments' level and LEVEL1. The caller
// still has to fill f[0], with a statement or with the bare argument list.
exprnode *callnode(uint32_t code, uint32_t aux, kvlstcell *args) {
  exprnode *e = mkexp_node((code & ~EXP_LEVELMASK) | EXP_CALL | std::max(explevel(0, args), LEVEL1), 2);
  e->aux = aux;
  return e;
}

}  // namespace

exprnode *mkexp_intcall(uint32_t code, int number, kvlstcell *args, int place) {
  exprnode *e = callnode(code, CALL_INT | (place ? CALL_PLACE : 0), args);
  e->f[0].st = mksta_intcallls(number, args);
  // The flag marks the statement as one that runs inside an expression for its value.
  e->f[0].st->kind |= STA_EXPCALL;
  return e;
}

exprnode *mkexp_mathcall(uint32_t code, int number, kvlstcell *args, int place) {
  // The function number starts at bit 4, above the call flags: number 17 contributes 0x110.
  exprnode *e = callnode(code, static_cast<uint32_t>(number) << 4 | CALL_INLINE | (place ? CALL_PLACE : 0), args);
  e->f[0].l = args;
  return e;
}

exprnode *mkexp_fctcall(kvhte *routine, kvlstcell *args, int) {
  auto *p = static_cast<kvmclibproc *>(routine->value.ptr);
  if (symstruct(routine) != MCK_LIBROUTINE || !p || (p->src & 3) != 0) return nullptr;
  exprnode *e = callnode(symtype(routine), CALL_LIB, args);
  // The routine number sits above the low byte of numcount, so 0x503 gives routine 5.
  e->f[0].st = mksta_libcall(static_cast<int>(p->numcount >> 8), args);
  e->f[0].st->kind |= STA_EXPCALL;
  e->f[1].i = symtype(routine);
  return e;
}

statnode *kvksta_call(kvhte *, kvlstcell *, int) { return nullptr; }

exprnode *mkexp_tostr(exprnode *e) {
  if (!e) return nullptr;
  if (expgroup(e) == EXP_CONST && exptype(e) == EXT_BOOL) return mkexp_str(mcintern(e->aux ? "true" : "false"));
  if (expgroup(e) == EXP_CONST && exptype(e) == EXT_INT) {
    // The longest text is "-2147483648", 11 characters and the terminator, so 16 bytes are enough.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", static_cast<int32_t>(e->aux));
    return mkexp_str(mcintern(buf));
  }
  // What cannot be folded above, real constants included, becomes a conversion node that keeps the
  // operand's level.
  if (expstruct(e) == EXS_SCALAR && (exptype(e) == EXT_INT || exptype(e) == EXT_REAL || exptype(e) == EXT_BOOL)) {
    exprnode *c = mkexp_node(explevelof(e) | EXP_CONV | EXT_STRING, 1);
    c->f[0].e = e;
    return c;
  }
  comperror(MCMSG_113_WRONG_TYPE_CONVERSION);
  return nullptr;
}

exprnode *mkexp_typeid(uint32_t type, uint32_t structure) {
  return mkexp_int(static_cast<int32_t>((type & 0x1ffff) | structure));
}

exprnode *refconv(uint32_t, exprnode *) { return nullptr; }
exprnode *mkexp_refvof(exprnode *e) { return e; }
uint32_t getexptype(const exprnode *e) { return expstruct(e) ? 0 : exptype(e); }

// `*elements` is written only when the result is 1, so callers must test the result before using
// the list.
int getcstlist(const exprnode *e, kvlstcell **elements) {
  if (expstruct(e) != EXS_LIST || expgroup(e) != EXP_CONST) return 0;
  *elements = e->f[0].l;
  return 1;
}

// Zero means either an empty list or elements that differ: integer, integer, real stops at the
// third.
uint32_t commontype(kvlstcell *l, int *mixed) {
  if (mixed) *mixed = 0;
  uint32_t t = l ? exptype(static_cast<exprnode *>(l->item)) : 0;
  for (kvlstcell *c = l; c; c = c->next)
    if ((static_cast<exprnode *>(c->item)->code & EXP_VALMASK) != t) return 0;
  return t;
}

kvhte *matchprocref(uint32_t, kvhte *, int) { return nullptr; }

// The range test relies on the type codes from EXT_INT to EXT_BOOL being contiguous.
int iscmptype(uint32_t type) { return type >= EXT_INT && type <= EXT_BOOL; }

void opnotdeferr(const char *name, kvlstcell *) { comperror(MCMSG_101_INCOMPATIBLE_TYPES, name); }

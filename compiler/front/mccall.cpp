// Routine calls. A call that delivers a value becomes an EXP_CALL node whose form
// tells the code generator what it calls: a module routine (0), a runtime internal
// function (1), a routine written in Kavri (2), a routine-reference value (3) or an
// inline math function of the virtual machine (4). Procedure calls used as statements
// are built here too, through the same overload resolution.
#include "compiler/front/mccall.h"

#include <algorithm>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcref.h"
#include "compiler/front/mcsig.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mctypeq.h"
#include "compiler/front/mctypes.h"

namespace {

constexpr uint32_t LEVEL1 = 1u << EXP_LEVELSHIFT;

// Class of a module or built-in routine's record: 0 module, 1 internal, 2 intrinsic.
int routineclass(const kvhte *s) { return static_cast<int>(static_cast<kvmclibproc *>(s->value.ptr)->src & 3); }
// The low byte of numcount holds the argument count, so it is shifted away: 0x2403 gives number 36
// with 3 arguments.
int routinenumber(const kvhte *s) { return static_cast<int>(static_cast<kvmclibproc *>(s->value.ptr)->numcount >> 8); }

const char *msgname(const kvhte *s) { return s && s->name ? nsqualname(s, 0) : "internal"; }

// Level of a call: its arguments', at least 1.
uint32_t calllevel(kvlstcell *args) { return std::max(explevel(0, args), LEVEL1); }

// The code passed in must hold value bits only, as group and level are ORed in here. The caller
// fills the two fields.
exprnode *callnode(uint32_t code, uint32_t aux, kvlstcell *args) {
  exprnode *e = mkexp_node(code | EXP_CALL | calllevel(args), 2);
  e->aux = aux;
  return e;
}

// Math codes whose value the language gives as an integer: ceil, floor, round.
bool isintegerresult(int number) { return number == 2 || number == 6 || number == 15; }

}  // namespace

exprnode *mkexp_libcall(uint32_t type, int index, kvlstcell *args, int place) {
  exprnode *e = callnode(resultcode(type), CALL_LIB | (place ? CALL_PLACE : 0), args);
  // The call itself is a statement node, from the same builder kvksta_call uses; STA_EXPCALL marks
  // it as sitting inside an expression.
  e->f[0].st = mksta_libcall(index, args);
  e->f[0].st->kind |= STA_EXPCALL;
  e->f[1].i = type;
  return e;
}

exprnode *mkexp_intcall(uint32_t code, int number, kvlstcell *args, int place) {
  exprnode *e = callnode(code & EXP_VALMASK, CALL_INT | (place ? CALL_PLACE : 0), args);
  e->f[0].st = mksta_intcallls(number, args);
  e->f[0].st->kind |= STA_EXPCALL;
  return e;
}

// The routine number sits above the low four bits of aux, so number 6 contributes 0x60 beside the
// form and place flags. The arguments hang directly on the node, with no statement node between.
exprnode *mkexp_mathcall(uint32_t code, int number, kvlstcell *args, int place) {
  exprnode *e =
      callnode(code & EXP_VALMASK, static_cast<uint32_t>(number) << 4 | CALL_INLINE | (place ? CALL_PLACE : 0), args);
  e->f[0].l = args;
  return e;
}

exprnode *mkexp_fctcall(kvhte *routine, kvlstcell *args, int restricted) {
  kvhte *s = routine;
  if (!check_fctp(&s, &args, restricted ? FCTP_RESTRICTED : 0)) {
    // An operator name such as "@t" fails without a message here, which leaves the report to the
    // caller.
    if (routine->name && routine->name[0] == '@') return nullptr;
    comperror(MCMSG_102_INCOMPATIBLE_TYPES_PARAMETERS, msgname(routine));
    return nullptr;
  }
  // The type comes from s, the overload check_fctp settled on, which may differ from the entry
  // passed in. Zero means it delivers no value.
  uint32_t type = symtype(s);
  if (type == 0) {
    comperror(MCMSG_120_NOT_FUNCTION, msgname(s));
    return nullptr;
  }
  int place = (s->type & 0x40000) != 0;
  if (symstruct(s) == MCK_LIBROUTINE) {
    int number = routinenumber(s);
    switch (routineclass(s)) {
      case 0:
        return mkexp_libcall(type, kvregfindexlib(s), args, place);
      case 1:
        return mkexp_intcall(resultcode(type), number, args, place);
      case 2: {
        // Number 35 still becomes an inline math call; 36 goes to makespfctcall, which gets the
        // symbol itself.
        if (number >= 36) return makespfctcall(s, args);
        exprnode *call = mkexp_mathcall(resultcode(type), number, args, place);
        return isintegerresult(number) ? mkexp_conv(EXT_INT, call) : call;
      }
      default:
        mcinterr("mkexp_fctcall", "Wrong SRC for a function");
    }
  }
  if (symstruct(s) != STRUCT_ROUTINE) mcinterr("mkexp_fctcall", "non function supposed to be a function");
  exprnode *e = callnode(resultcode(type), CALL_USER | (place ? CALL_PLACE : 0), args);
  e->f[0].st = mksta_usercall(s, args);
  e->f[0].st->kind |= STA_EXPCALL;
  e->f[1].i = type;
  return e;
}

exprnode *fctcall_pr(const char *name, exprnode *ref, kvlstcell *args) {
  if (!ref || expstruct(ref) != EXS_SCALAR) return nullptr;
  uint32_t rt = exptype(ref);
  kvmctype *r = typerecof(rt);
  if (!r || (r->structure & MCK_STRUCTMASK) != MCT_PROCREF) return nullptr;
  if (!check_refcall(rt, &args, 0)) {
    comperror(MCMSG_102_INCOMPATIBLE_TYPES_PARAMETERS, name ? name : typenamestr(ref->code & EXP_VALMASK));
    return nullptr;
  }
  uint32_t t = r->structure & MCK_TYPEMASK;
  // The reference is evaluated too, so its level counts along with the arguments'. Unlike
  // calllevel, this sets no minimum of LEVEL1.
  uint32_t level = std::max(explevel(0, args), ref->code & EXP_LEVELMASK);
  exprnode *e = mkexp_node(resultcode(t) | EXP_CALL | level, 2);
  e->aux = CALL_REF | ((r->structure & 0x40000) ? CALL_PLACE : 0);
  e->f[0].st = mksta_refcall(ref, args);
  e->f[0].st->kind |= STA_STMTCALL | (t ? 0x200 : 0);
  // A zero here marks a procedure reference: expr_stmt tests it and then appends the statement in
  // f[0] directly instead of rejecting the expression.
  e->f[1].i = t;
  return e;
}

statnode *kvksta_call(kvhte *routine, kvlstcell *args, int flag) {
  kvhte *s = routine;
  if (!check_fctp(&s, &args, flag > 0 ? FCTP_RESTRICTED : 0)) {
    if (routine->name && routine->name[0] == '@') return nullptr;
    comperror(MCMSG_102_INCOMPATIBLE_TYPES_PARAMETERS, msgname(routine));
    return nullptr;
  }
  // Mirror of the test in mkexp_fctcall: the chosen overload must have no result type.
  if (symtype(s) != 0) {
    comperror(MCMSG_119_NOT_PROCEDURE, msgname(s));
    return nullptr;
  }
  statnode *st;
  if (symstruct(s) == MCK_LIBROUTINE) {
    switch (routineclass(s)) {
      case 0:
        st = mksta_libcall(kvregfindexlib(s), args);
        break;
      case 1:
        st = mksta_intcallls(routinenumber(s), args);
        break;
      case 2:
        // Intrinsics return before STA_STMTCALL is set below, since makespprocall may build a
        // statement that is not a call; call_stmt decides about the flag.
        return makespprocall(s->name, routinenumber(s), args);
      default:
        mcinterr("kvksta_call", "Wrong SRC for a procedure");
    }
  } else if (symstruct(s) == STRUCT_ROUTINE) {
    st = mksta_usercall(s, args);
  } else {
    // st is still unset on this path, so the code after it relies on mcinterr not returning.
    mcinterr("kvksta_call", "non procedure supposed to be a procedure");
  }
  st->kind |= STA_STMTCALL;
  return st;
}

// ---- Grammar actions ----

void call_stmt(kvhte *routine, kvlstcell *args, int witharguments) {
  statnode *st = kvksta_call(routine, args, 0);
  if (!st) {
    counterror();
    return;
  }
  // This matters for intrinsics only, as the other routes already carry the flag. An assignment
  // built for an intrinsic must stay unmarked.
  if (witharguments && stakind(st) != STA_ASGN) st->kind |= STA_STMTCALL;
  appendstat_blk(st);
}

exprnode *function_call(kvhte *routine, kvlstcell *args, int) {
  exprnode *e = mkexp_fctcall(routine, args, 0);
  // A constraint result is handed on as a linear expression so that it can take part in further
  // arithmetic; expr_value unwraps it if it turns out to be the complete expression.
  if (e && (e->code & EXP_VALMASK) == EXT_LINCTR) return mkexp_ctr2lin(e);
  return e;
}

// Assignment statements: ":=", "+=" and "-=" checked against the target's type, the
// "x := x + e" form rewritten to "+=", integer values widened for real targets, sets
// and lists aligned, and values of user types assigned as their type allows.
#include "compiler/front/mcbuild.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcops.h"
#include "compiler/front/mcref.h"
#include "compiler/front/mcsig.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcstmts.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctypes.h"
#include "runtime/exec/kvifuncs.h"

namespace {

constexpr uint32_t OPASGN_MARK = 0x400;  // an operator routine's call made for an assignment

uint32_t valcode(const exprnode *e) { return e->code & EXP_VALMASK; }
bool isset(const exprnode *e) { return expstruct(e) == EXS_SET || expstruct(e) == EXS_RANGE; }

// A reference to a whole symbol: no indices, no accessors.
bool isplainref(const exprnode *e) { return expgroup(e) == EXP_REF && e->f[0].sym && !e->f[1].l && !e->f[2].acc; }

int incompatible(long op, const exprnode *target, const exprnode *value) {
  errincompat(5, asgnoptext(op), valcode(target), valcode(value));
  return 1;
}

// Assignment of a reference value to a union: internal function 230 with the target,
// the referenced object's type identifier and the referenced expression.
int unionref(exprnode *target, exprnode *value) {
  exprnode *r = value->f[0].e;
  uint32_t id;
  switch (expstruct(r)) {
    case EXS_SCALAR:
      id = exptype(r);
      break;
    case EXS_SET:
    case EXS_RANGE:
      id = 0x3000;
      break;
    case EXS_ARRAY:
      id = 0x2000;
      break;
    case EXS_LIST:
      id = 0x4000;
      break;
    default:
      comperror(MCMSG_2_GENERAL_ERROR_WRONG_TYPE, "makeassign");
      return 1;
  }
  exprnode *tid = expstruct(r) == EXS_SCALAR ? mkexp_typeid(id, 0) : mkexp_int(static_cast<int32_t>(id));
  statnode *s = mksta_intcallls(
      KVIF_UNSETREF, lstcons(&kvmcs.pool, r, lstcons(&kvmcs.pool, tid, lstcons(&kvmcs.pool, target, nullptr))));
  s->kind |= STA_STMTCALL;
  appendstat_blk(s);
  return 0;
}

int append(uint32_t variant, exprnode *target, exprnode *value) {
  appendstat_blk(mksta_asgn(variant, target, value));
  return 0;
}

// Operands of an operator routine, last first: (target, value).
kvlstcell *operands(exprnode *target, exprnode *value) {
  return lstcons(&kvmcs.pool, value, lstcons(&kvmcs.pool, target, nullptr));
}

// Assignment to a value of a module type: through the module's assignment operators
// "@:", "@P" and "@M", or as a plain copy where the value is of the type itself.
int moduleassign(exprnode *target, long op, exprnode *value, const kvmctype *t) {
  exprnode *given = value;
  value = opcopyarg(value);
  if (!value) return incompatible(op, target, given);
  bool copied = value != given;
  bool sametype = valcode(value) == valcode(target);
  const char *own = op == ASGOP_SET ? "@:" : op == ASGOP_ADD ? "@P" : "@M";
  bool plain = op == ASGOP_SET ? (t->flags & 0x10) : op == ASGOP_ADD ? (t->flags & 0x20) : 0;
  if (sametype && plain && (copied || !opentry(own, operands(target, value))))
    return append(op == ASGOP_SET ? ASGN_SET : ASGN_ADD, target, value);
  statnode *s = opproccall(own, operands(target, value));
  if (!s && op != ASGOP_SET) {
    exprnode *v = op == ASGOP_ADD ? mkexp_add(target, value) : mkexp_sub(target, value);
    if (v) s = opproccall("@:", operands(target, v));
  }
  if (!s) return incompatible(op, target, value);
  s->kind |= OPASGN_MARK;
  appendstat_blk(s);
  return 0;
}

// Assignment to a value of a type of the type table: records copy whole, unions take
// the values of their member types, routine references routines of their signature,
// module types values of their own type as their properties allow.
int makeassign(exprnode *target, long op, exprnode *value) {
  uint32_t type = exptype(target);
  kvmctype *t = typerecof(type);
  if (!t) return incompatible(op, target, value);
  if (target->f[1].l || target->f[2].acc) {
    exprnode *place = mkexp_lval(target);
    if (place) target = place;
  }
  uint32_t kind = t->structure & MCK_STRUCTMASK;
  uint32_t vcode = valcode(value);
  bool sametype = vcode == valcode(target);
  if (kind == STRUCT_RECORD) {
    if (op == ASGOP_SET && sametype && iscopyable(type)) return append(ASGN_SET, target, value);
    return incompatible(op, target, value);
  }
  if (kind == STRUCT_UNION) {
    if (expgroup(value) == EXP_PROCREF && exptype(value) == 0) value = fixproc(value, 0, nullptr);
    if (!value) return 1;
    if (expgroup(value) == EXP_REFOF && op == ASGOP_SET && typeinunion(type, valcode(value->f[0].e)))
      return unionref(target, value);
    vcode = valcode(value);
    if (vcode == EXT_INT && !typeinunion(type, EXT_INT) && typeinunion(type, EXT_REAL)) {
      value = mkexp_conv(EXT_REAL, value);
      vcode = EXT_REAL;
    }
    bool accepted = typeinunion(type, vcode) || sametype;
    bool emptycoll = isemptycst(value) && expstruct(value) != EXS_SCALAR;
    if (!accepted || emptycoll || !iscopyable(exptype(value)) || op != ASGOP_SET)
      return incompatible(op, target, value);
    return append(ASGN_SET, target, value);
  }
  if (kind == MCT_PROCREF) {
    if (op == ASGOP_SET && !sametype && expgroup(value) == EXP_PROCREF && exptype(value) == 0) {
      // The overload that matches the target's type; none is the message below.
      kvhte *r = matchprocref(type, value->f[0].sym, 0);
      value = r ? fixproc(value, type, r) : fixproc(value, 0, nullptr);
    }
    if (value && op == ASGOP_SET && valcode(value) == valcode(target)) return append(ASGN_SET, target, value);
    return incompatible(op, target, value ? value : target);
  }
  if (t->flags & MCTF_PROBLEM) {  // problem types: values of their own type only
    if (sametype && op == ASGOP_SET && (t->flags & 0x10)) return append(ASGN_SET, target, value);
    if (sametype && op == ASGOP_ADD && (t->flags & 0x20)) return append(ASGN_ADD, target, value);
    return incompatible(op, target, value);
  }
  return moduleassign(target, op, value, t);
}

}  // namespace

const char *asgnoptext(long op) {
  switch (op) {
    case ASGOP_SET:
      return ":=";
    case ASGOP_ADD:
      return "+=";
    case ASGOP_SUB:
      return "-=";
    default:
      return "?";
  }
}

int iscopyable(uint32_t type) {
  if ((type >= EXT_INT && type <= EXT_BOOL) || type == EXT_LINCTR) return 1;
  kvmctype *t = typerecof(type);
  return t && (t->flags & 0x10) ? 1 : 0;
}

int isemptycst(const exprnode *e) {
  if (!e || expgroup(e) != EXP_CONST) return 0;
  switch (expstruct(e)) {
    case EXS_SCALAR:
      switch (exptype(e)) {
        case EXT_INT:
        case EXT_BOOL:
          return e->aux == 0;
        case EXT_REAL:
          return e->f[0].r == 0.0;
        case EXT_STRING:
          return !e->f[0].s || !*e->f[0].s;
        default:
          return 0;
      }
    case EXS_SET:
    case EXS_RANGE:
    case EXS_LIST:
      return !e->f[0].l;
    default:
      return 0;
  }
}

int buildassign(exprnode *target, long op, exprnode *value) {
  if (!target || !value) return 1;
  if (isplainref(target) && symstruct(target->f[0].sym) == MCK_INDEX) {
    if (symtype(target->f[0].sym) <= EXT_LINEXP) {
      comperror(MCMSG_153_TRYING_ASSIGN_INDEX, target->f[0].sym->name);
      return 1;
    }
    target = ref2val(target);  // an index over objects stands for the object
    if (!target) return 1;
  }
  // x := x + e is x += e (only the left operand is compared).
  uint32_t g = expgroup(value);
  if (op == ASGOP_SET && (g == EXP_ADD || g == EXP_SUB)) {
    uint32_t t = exptype(value), st = expstruct(value);
    bool scalarok = st == EXS_SCALAR && (t == EXT_INT || t == EXT_REAL || t == EXT_STRING);
    bool collok = st == EXS_SET || st == EXS_RANGE || st == EXS_LIST;
    if ((scalarok || collok) && sameexp(value->f[0].e, target)) {
      op = g == EXP_ADD ? ASGOP_ADD : ASGOP_SUB;
      value = value->f[1].e;
    }
  }
  if (isplainref(target)) {
    kvhte *sym = target->f[0].sym;
    bool fixedset = symstruct(sym) == STRUCT_SET && !(sym->type & MCK_DYNAMIC);
    bool param = expstruct(target) == EXS_SCALAR && (sym->type & MCK_MARK);
    if (fixedset || param) {
      comperror(MCMSG_109_TRYING_REDEFINE, sym->name);
      return 1;
    }
  }
  uint32_t ttype = exptype(target), vtype = exptype(value);
  if (expstruct(target) == EXS_SCALAR && ttype >= 7 && ttype != EXT_REF) {
    kvmctype *t = typerecof(ttype);
    bool unionT = t && (t->structure & MCK_STRUCTMASK) == STRUCT_UNION;
    if (expstruct(value) == EXS_SCALAR || unionT) {
      if (t && (t->structure & MCK_STRUCTMASK) == MCT_CURSOR) {
        comperror(MCMSG_109_TRYING_REDEFINE, isplainref(target) ? target->f[0].sym->name : "?");
        return 1;
      }
      return makeassign(target, op, value);
    }
  }
  // Widening and constraints.
  if (expstruct(value) == EXS_SCALAR && vtype == EXT_INT && expstruct(target) == EXS_SCALAR &&
      (ttype == EXT_REAL || ttype == EXT_LINCTR)) {
    value = mkexp_conv(EXT_REAL, value);
    vtype = EXT_REAL;
  }
  if (expstruct(target) == EXS_SCALAR && ttype == EXT_LINCTR && expstruct(value) == EXS_SCALAR &&
      (vtype == EXT_REAL || vtype == EXT_LINEXP)) {
    value = mkexp_unaryctr(0, value);
    if (!value) return 1;
  }
  // Sets take values of their element type (references aligned) or the untyped empty
  // set; lists convert their elements where they can.
  if (isset(target) && isset(value) && vtype != ttype && vtype != 0) {
    exprnode *v = setreftypes(target, value);
    if (!v || exptype(v) != ttype) return incompatible(op, target, value);
    value = v;
    vtype = ttype;
  }
  if (expstruct(target) == EXS_LIST && expstruct(value) == EXS_LIST && vtype != ttype &&
      check_listcompat(ttype, value)) {
    exprnode *v = mkexp_listconv(ttype, value);
    if (!v) return 1;
    value = v;
    vtype = ttype;
  }
  if (ttype == EXT_LINEXP && expstruct(target) == EXS_SCALAR) return incompatible(op, target, value);
  if (ttype == EXT_BOOL && expstruct(target) == EXS_SCALAR && op != ASGOP_SET) return incompatible(op, target, value);
  if (valcode(target) != valcode(value)) {
    bool samekind = (isset(target) && isset(value)) || (expstruct(target) == EXS_LIST && expstruct(value) == EXS_LIST);
    if (!samekind || !(isemptycst(value) || vtype == ttype)) return incompatible(op, target, value);
  }
  if (expstruct(value) == EXS_ARRAY && (op != ASGOP_SET || !iscopyable(ttype))) return incompatible(op, target, value);
  if (op != ASGOP_SET && isemptycst(value)) {
    comperror(MCMSG_121_STATEMENT_NO_EFFECT_SKIPPED);
    return 0;
  }
  appendstat_blk(mksta_asgn(static_cast<uint32_t>(op), target, value));
  return 0;
}

// The grammar's assignment to a name reference.
void assign_stmt(void *ref, long op, exprnode *value) {
  if (!value) return;  // the expression's error is counted already
  if (setnameref(ref, op, value)) ++kvmcs.nberrors;
}

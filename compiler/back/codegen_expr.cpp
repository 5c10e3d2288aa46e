// Expressions: constants, variable accesses, arithmetic, linear expressions of decision
// variables, set and list operations, comparisons, short-circuit conditions, conditional
// expressions, aggregates, calls, conversions and the special forms. Every expression
// leaves exactly one value on the operand stack.
#include <cstring>
#include <vector>

#include "compiler/back/codegen.h"
#include "compiler/back/emit.h"
#include "compiler/front/mcdatablk.h"
#include "compiler/front/mcmodimport.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcops.h"
#include "compiler/front/mcprogmodel.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mctypes.h"

namespace {

void increfvalue(int32_t structure);
exprnode *child(const exprnode *e, int i) { return e->f[i].e; }
bool islinear(const exprnode *e) { return exptype(e) == EXT_LINEXP && expstruct(e) == EXS_SCALAR; }
bool isset(const exprnode *e) { return expstruct(e) == EXS_SET || expstruct(e) == EXS_RANGE; }
// A linear operand that yields a decision variable.
bool isvariable(const exprnode *e) { return islinear(e) && (expgroup(e) == EXP_REF || expgroup(e) == EXP_CALL); }
// A value the expression creates and its consumer must delete (not a reference).
bool istemporary(const exprnode *e) { return expgroup(e) != EXP_REF && (exptype(e) > 4 || expstruct(e)); }

void linop(uint32_t number) { callifn(number, -1); }

// Accumulator of a product over sets before its first set: the 64-bit pattern
// 0x0101010101010101, pushed as a real.
double nosetyet() {
  uint64_t bits = 0x0101010101010101ull;
  double r;
  std::memcpy(&r, &bits, sizeof r);
  return r;
}

// Minimum and maximum of texts and objects through internal function 236.
constexpr uint32_t AGGR_XMIN = 0x40000;
constexpr uint32_t AGGR_XMAX = 0x40001;
// Sum, product, or and and of a module type: its operator routine, whose module-function
// index is in the low 16 bits.
constexpr uint32_t AGGR_XCALL = 0x100000;

bool iscursortype(uint32_t type) {
  kvmctype *t = typerecof(type);
  return t && (t->structure & 0xf000) == MCT_CURSOR;
}

// ---- Constants ----

void comp_constset(exprnode *e);
void comp_constlst(exprnode *e);
void increfvalue(int32_t structure);

void comp_const(exprnode *e) {
  switch (expstruct(e)) {
    case EXS_SCALAR:
      switch (exptype(e)) {
        case EXT_INT:
        case EXT_BOOL:
          pushint(static_cast<int32_t>(e->aux));
          return;
        case EXT_REAL:
          pushreal(e->f[0].r);
          return;
        case EXT_STRING:
          emitdref(op(KVOP_PUSHGADDR), regbinstr(e->f[0].s), 1);
          return;
        case EXT_REF:
          emitdref(op(KVOP_PUSHGADDR), e->aux, 1);
          return;
        default:
          break;
      }
      break;
    case EXS_SET:
    case EXS_RANGE:
      comp_constset(e);
      return;
    case EXS_LIST:
      comp_constlst(e);
      return;
    default:
      break;
  }
  cgfail("comp_exp", "Wrong group for constant");
}

// ---- Linear values ----

// The term of the variable a call returned: the variable is kept below, made a term
// with the coefficient `pushcoef` pushes, then released.
template <class PushCoef>
static void calltermed(exprnode *var, PushCoef pushcoef) {
  comp_exp(var);
  emit(op(KVOP_DUP), 1);
  pushcoef();
  emitrot(2);
  linop(KVIF_VARTERM);
  emitrot(2);
  callifn(KVIF_DELVAR, -1);
}

// Term coefficient x variable for a variable operand: a call's variable is released.
void varterm(exprnode *var, double coef) {
  if (expgroup(var) == EXP_CALL) {
    calltermed(var, [&] { pushreal(coef); });
    return;
  }
  pushreal(coef);
  comp_exp(var);
  linop(KVIF_VARTERM);
}

void comp_add(exprnode *e) {
  exprnode *l = child(e, 0), *r = child(e, 1);
  if (isset(e)) {  // operands as sets: a variable's set is copied, not changed in place
    comp_expset(l, false);
    comp_expset(r, false);
    callifn(KVIF_SETUNION, -1);
  } else if (expstruct(e) == EXS_LIST) {
    comp_explist(l, false);
    comp_explist(r, false);
    callifn(KVIF_LISTCAT, -1);
  } else if (expstruct(e)) {
    cgwrongtype("comp_add");
  } else {
    switch (exptype(e)) {
      case EXT_INT:
        comp_exp(l), comp_exp(r), emit(op(KVOP_ADDI), -1);
        return;
      case EXT_REAL:
        comp_exp(l), comp_exp(r), emit(op(KVOP_ADDR), -1);
        return;
      case EXT_STRING:
        comp_exp(l), comp_exp(r), callifn(KVIF_STRCAT, -1);
        return;
      case EXT_BOOL:
        comp_cond(e);
        return;
      case EXT_LINEXP: {
        bool lt = isaterm(l), rt = isaterm(r);
        if (!lt) {
          comp_explin(l);
          comp_explin(r);
          linop(rt ? KVIF_ADDTERM : KVIF_EXPSUM);
        } else if (!rt) {
          comp_explin(r);
          comp_explin(l);
          linop(KVIF_ADDTERM);
        } else {
          comp_explin(l);
          comp_explin(r);
          linop(KVIF_TERMSUM);
        }
        return;
      }
      default:
        cgwrongtype("comp_add");
    }
  }
}

void comp_mul(exprnode *e) {
  exprnode *l = child(e, 0), *r = child(e, 1);
  switch (exptype(e)) {
    case EXT_INT:
      comp_exp(l), comp_exp(r), emit(op(KVOP_MULI), -1);
      return;
    case EXT_REAL:
      comp_exp(l), comp_exp(r), emit(op(KVOP_MULR), -1);
      return;
    case EXT_BOOL:
      comp_cond(e);
      return;
    case EXT_LINEXP:
      break;
    default:
      cgwrongtype("comp_mul");
  }
  bool linleft = islinear(l);
  exprnode *lin = linleft ? l : r, *real = linleft ? r : l;
  if (expgroup(lin) == EXP_CALL && isvariable(lin)) {
    calltermed(lin, [&] { comp_exp(real); });
    return;
  }
  // The real factor lies below the linear one, as the term functions take them; the
  // left operand is still evaluated first.
  if (linleft) {
    comp_exp(lin);
    comp_exp(real);
    emitrot(2);
  } else {
    comp_exp(real);
    comp_exp(lin);
  }
  linop(isvariable(lin) ? KVIF_VARTERM : isaterm(lin) ? KVIF_TERMSCALE : KVIF_EXPSCALE);
}

void comp_sub(exprnode *e) {
  exprnode *l = child(e, 0), *r = child(e, 1);
  if (isset(e) || expstruct(e) == EXS_LIST) {
    bool list = expstruct(e) == EXS_LIST;
    if (list)  // the left operand as a set or list: a variable's is copied
      comp_explist(l, false);
    else
      comp_expset(l, false);
    comp_exp(r);
    if (expgroup(r) == EXP_REF) increfvalue(list ? 0x4000 : 0x3000);  // the operation releases it
    callifn(list ? KVIF_LISTCUTTAILOF : KVIF_SETDIFF, -1);
    return;
  }
  switch (exptype(e)) {
    case EXT_INT:
      comp_exp(l), comp_exp(r), emit(op(KVOP_SUBI), -1);
      return;
    case EXT_REAL:
      comp_exp(l), comp_exp(r), emit(op(KVOP_SUBR), -1);
      return;
    case EXT_STRING:
      comp_exp(l), comp_exp(r), callifn(KVIF_STRDIF, -1);
      return;
    case EXT_LINEXP:
      break;
    default:
      cgwrongtype("comp_sub");
  }
  comp_explin(l);
  bool rterm = true;
  if (isvariable(r)) {
    varterm(r, -1.0);
  } else if (islinear(r)) {
    comp_exp(r);
    rterm = isaterm(r);
    callifn(rterm ? KVIF_TERMNEG : KVIF_EXPNEG, 0);
  } else {
    comp_exp(r);
    if (exptype(r) == EXT_INT) emit(op(KVOP_TOREAL), 0);
    emit(op(KVOP_NEGR), 0);
    callifn(KVIF_CONSTTERM, 0);
  }
  if (!isaterm(l)) {
    linop(rterm ? KVIF_ADDTERM : KVIF_EXPSUM);
  } else if (!rterm) {
    emitrot(2);
    linop(KVIF_ADDTERM);
  } else {
    linop(KVIF_TERMSUM);
  }
}

void comp_div(exprnode *e) {
  exprnode *l = child(e, 0), *r = child(e, 1);
  switch (exptype(e)) {
    case EXT_INT:
      comp_exp(l), comp_exp(r), emit(op(KVOP_DIVI), -1);
      return;
    case EXT_REAL:
      comp_exp(l), comp_exp(r), emit(op(KVOP_DIVR), -1);
      return;
    case EXT_LINEXP:
      break;
    default:
      cgwrongtype("comp_div");
  }
  pushreal(1.0);
  comp_exp(r);
  if (exptype(r) == EXT_INT) emit(op(KVOP_TOREAL), 0);
  emit(op(KVOP_DIVR), -1);
  comp_exp(l);
  linop(isvariable(l) ? KVIF_VARTERM : isaterm(l) ? KVIF_TERMSCALE : KVIF_EXPSCALE);
}

// ---- Comparisons ----

// Pushes an operand, duplicating a temporary: 1 when it was one.
bool pushdup(exprnode *e) {
  comp_exp(e);
  if (!istemporary(e)) return false;
  emit(op(KVOP_DUP), 1);
  return true;
}

// Pushes the second operand after pushdup pushed the first (`firsttemp` when that kept
// a copy): a copy of a temporary second (`temp`) goes below both operands and the
// first's copy, to be deleted after the operation.
static void pushsecond(exprnode *e, bool temp, bool firsttemp) {
  comp_exp(e);
  if (temp) {
    emit(op(KVOP_DUP), 1);
    emitrot(firsttemp ? 4 : 3);
  }
}

void comp_cmpset(exprnode *e) {
  exprnode *l = child(e, 0), *r = child(e, 1);
  uint32_t cmp = e->aux;
  if (isset(l) && isset(r)) {
    bool lt = pushdup(l);
    bool rt = istemporary(r);
    pushsecond(r, rt, lt);
    if (cmp == CMP_LE)
      callifn(KVIF_SETINCL, -1);
    else if (cmp == CMP_EQ)
      callifn(KVIF_SETEQ, -1);
    else
      cgfail("comp_cmpset", "Wrong comparator");
    // Temporaries below the result: delete them (the result rotated over each).
    if (rt) emitrot(2), callifn(KVIF_SETDEL, -1);
    if (lt) emitrot(2), callifn(KVIF_SETDEL, -1);
    return;
  }
  if (cmp != CMP_LE) cgfail("comp_cmpset", "Wrong comparator");
  exprnode *set = isset(l) ? l : r, *elt = isset(l) ? r : l;
  bool st = pushdup(set);
  bool et = istemporary(elt) && exptype(elt) > 4;
  pushsecond(elt, et, st);
  uint32_t t = exptype(elt);
  callifn(t == EXT_INT || t == EXT_BOOL ? KVIF_SETININT : t == EXT_REAL ? KVIF_SETINREAL : KVIF_SETIN, -1);
  if (et) emitrot(2), comp_delcmd(expkind(elt));
  if (st) emitrot(2), callifn(KVIF_SETDEL, -1);
}

void comp_cmprec(exprnode *e, uint32_t mode) {
  exprnode *l = child(e, 0), *r = child(e, 1);
  bool lt = pushdup(l);
  bool rt = istemporary(r);
  pushsecond(r, rt, lt);
  uint32_t type = exptype(l);
  if (iscursortype(type) && (mode == 0 || mode == 0x1000)) {
    emit(op(mode == 0 ? KVOP_EQP : KVOP_NEP), -1);
  } else {
    pushtypecode(mode + type);
    callifn(KVIF_XCMP, -2);
  }
  if (rt) emitrot(2), comp_delcmd(expkind(r));
  if (lt) emitrot(2), comp_delcmd(expkind(l));
}

uint32_t cmpmode(uint32_t cmp, const char *opname) {
  switch (cmp) {
    case CMP_EQ:
      return 0;
    case CMP_NE:
      return 0x1000;
    case CMP_LT:
      return 0x2000;
    case CMP_LE:
      return 0x3000;
    case CMP_GE:
      return 0x4000;
    case CMP_GT:
      return 0x5000;
    default:
      cgfail(opname, "Wrong comparator");
  }
}

bool validcmp(uint32_t cmp) { return cmp >= CMP_LT && cmp <= CMP_NE && cmp % 4 == 0; }

void comp_cmp(exprnode *e) {
  exprnode *l = child(e, 0), *r = child(e, 1);
  uint32_t cmp = e->aux;
  if (exptype(e) == EXT_INT) {  // three-way comparison
    comp_cmprec(e, 0x6000);
    return;
  }
  if (isset(l) || isset(r)) {
    comp_cmpset(e);
    return;
  }
  if (expstruct(l) == EXS_LIST) {
    if (cmp != CMP_EQ) cgfail("comp_cmplist", "Wrong comparator");
    bool lt = pushdup(l), rt = istemporary(r);
    pushsecond(r, rt, lt);
    callifn(KVIF_LISTEQ, -1);
    if (rt) emitrot(2), callifn(KVIF_LISTDEL, -1);
    if (lt) emitrot(2), callifn(KVIF_LISTDEL, -1);
    return;
  }
  if (expstruct(l) == EXS_ARRAY) {
    if (cmp != CMP_EQ && cmp != CMP_NE) cgfail("comp_cmparr", "Wrong comparator");
    bool lt = pushdup(l), rt = istemporary(r);
    pushsecond(r, rt, lt);
    callifn(KVIF_ARREQ, -1);
    if (cmp == CMP_NE) emit(op(KVOP_NOT), 0);
    if (rt) emitrot(2), callifn(KVIF_ARRDEL, -1);
    if (lt) emitrot(2), callifn(KVIF_ARRDEL, -1);
    return;
  }
  uint32_t t = exptype(l);
  if (t >= 10) {
    comp_cmprec(e, cmpmode(cmp, "comp_cmprec"));
    return;
  }
  if (!validcmp(cmp)) cgfail("comp_exp", "Wrong comparator");
  comp_exp(l);
  comp_exp(r);
  switch (t) {
    case EXT_INT:
    case EXT_BOOL:
      emit(op(cmp + 2), -1);
      return;
    case EXT_REAL:
      emit(op(cmp + 3), -1);
      return;
    case EXT_STRING:
      if (cmp == CMP_EQ || cmp == CMP_NE) {
        emit(op(cmp + 1), -1);  // interned texts: equal pointers
      } else {
        emit(op(KVOP_MATH, KVMF_STRCMP), -1);
        pushint(0);
        emit(op(cmp + 2), -1);
      }
      return;
    default:
      emit(op(cmp + 1), -1);
      return;
  }
}

// ---- Conversions ----

void comp_conv(exprnode *e) {
  exprnode *x = child(e, 0);
  uint32_t to = exptype(e), from = exptype(x);
  comp_exp(x);
  if (to == from) return;
  switch (to * 16 + from) {
    case EXT_INT * 16 + EXT_REAL:
      emit(op(KVOP_TOINT), 0);
      return;
    case EXT_INT * 16 + EXT_STRING:
      emit(op(KVOP_MATH, KVMF_STR2INT), 0);
      return;
    case EXT_INT * 16 + EXT_BOOL:
      return;
    case EXT_REAL * 16 + EXT_INT:
    case EXT_REAL * 16 + EXT_BOOL:
      emit(op(KVOP_TOREAL), 0);
      return;
    case EXT_REAL * 16 + EXT_STRING:
      emit(op(KVOP_MATH, KVMF_STR2REAL), 0);
      return;
    case EXT_STRING * 16 + EXT_INT:
      callifn(KVIF_INT2STR, 0);
      return;
    case EXT_STRING * 16 + EXT_REAL:
      callifn(KVIF_REAL2STR, 0);
      return;
    case EXT_STRING * 16 + EXT_BOOL:
      callifn(KVIF_BOOL2STR, 0);
      return;
    case EXT_BOOL * 16 + EXT_INT:
      return;
    case EXT_BOOL * 16 + EXT_REAL:
      pushreal(0.0);
      emit(op(KVOP_EQR), -1);
      return;
    case EXT_BOOL * 16 + EXT_STRING:
      callifn(KVIF_STR2BOOL, 0);
      return;
    default:
      cgwrongtype("comp_exp");
  }
}

// ---- Conditional expression ----

void comp_branchval(exprnode *v, uint32_t type, bool wrapterm) {
  if (type == EXT_LINEXP && !v->code) return;
  if (exptype(v) == EXT_LINEXP && expstruct(v) == EXS_SCALAR) {
    comp_explin(v);
    if (wrapterm && isaterm(v)) callifn(KVIF_TERMEXP, 0);
  } else {
    comp_exp(v);
  }
}

void comp_ifexp(exprnode *e) {
  uint32_t elsel = cglabel(), done = cglabel();
  exprnode *t = child(e, 1), *f = child(e, 2);
  bool wrap = islinear(e) && isaterm(t) != isaterm(f);
  comp_cond(child(e, 0));
  cgjump(KVOP_JF, elsel, -1);
  comp_branchval(t, exptype(e), wrap);
  cgjump(KVOP_JMP, done, 0);
  pmg.depth--;  // the else branch starts at the depth before the value
  cglabelhere(elsel);
  comp_branchval(f, exptype(e), wrap);
  cglabelhere(done);
}

// ---- Calls and special forms ----

void comp_call(exprnode *e) {
  uint32_t form = e->aux & CALL_FORMMASK;
  if (form < CALL_INLINE) {
    comp_stat(e->f[0].st);
    return;
  }
  // An inline call keeps its argument list in the first field. The list is compiled in
  // list order, as every argument list: the builders list a binary function's operands
  // first operand first, and the machine takes the first operand below the top.
  int n = 0;
  for (kvlstcell *c = e->f[0].l; c; c = c->next, ++n) comp_exp(static_cast<exprnode *>(c->item));
  emit(op(KVOP_MATH, e->aux >> 4), 1 - n);
}

void comp_procref(exprnode *e) {
  kvhte *routine = e->f[0].sym;
  if (!exptype(e) || !routine) cgfail("comp_exp", "No proc reference");
  if (symstruct(routine) == MCK_LIBROUTINE) {
    pushint(static_cast<int32_t>(e->f[1].i));
  } else if (setproclabel(routine)) {
    pushint(-1281 - static_cast<int32_t>(procfref(routine)));
  } else {
    reflabel(static_cast<uint32_t>(procrec(routine)->number), emitjump(op(KVOP_PUSHINT), 1));
  }
  pushtypecode(exptype(e));
  callifn(KVIF_NEWPROCREF, -1);
}

void comp_pow(exprnode *e) {
  exprnode *x = child(e, 0), *n = child(e, 1);
  if (!n || n->code != EXT_INT || static_cast<int32_t>(n->aux) < 2) cgwrongtype("comp_powi");
  comp_exp(x);
  for (int32_t i = 1; i < static_cast<int32_t>(n->aux); ++i) emit(op(KVOP_DUP), 1);
  for (int32_t i = 1; i < static_cast<int32_t>(n->aux); ++i) emit(op(KVOP_MULR), -1);
}

// ---- Aggregates ----

uint32_t aggrsetword(exprnode *e) { return 0x60000 | exptype(e); }

void comp_aggr(exprnode *e) {
  uint32_t kind = e->aux & 3, type = exptype(e), st = expstruct(e);
  exprnode *init = e->f[3].e;
  uint32_t instr = 0;
  const char *opname = kind == 0 ? "comp_sum" : kind == 1 ? "comp_prod" : "comp_minmax";
  if (st == EXS_SET || st == EXS_RANGE) {
    if (kind == 0) {
      pushtypecode(static_cast<int32_t>(aggrsetword(e)));
      callifn(KVIF_NEWSET, 0);
      instr = KVIF_SETUNION;
    } else if (kind == 1) {
      pushreal(nosetyet());
      instr = KVIF_SETINTERKEEP;
    } else {
      cgwrongtype(opname);
    }
  } else if (st == EXS_LIST && kind == 0) {
    pushtypecode(static_cast<int32_t>(0x20000 | type));
    callifn(KVIF_NEWLIST, 0);
    instr = KVIF_LISTCAT;
  } else if (st) {
    cgwrongtype(opname);
  } else if (type == EXT_LINEXP && kind == 0) {
    pushnull();
    instr = KVIF_ADDTERM;
  } else if (kvmodtype *mt = type >= MCT_FIRST ? modtypeof(typesymof(type)) : nullptr) {
    // The start value comes from the type's module: "@0" zero, "@1" one, "@2" the
    // greatest value (for the minimum), "@3" the smallest (for the maximum).
    if (mt->special[kind] < 0) cgwrongtype(opname);
    emitlibcall(static_cast<uint32_t>(kvregfindexlib(mt->special[kind], mt->lib)), 1);
    if (kind >= 2) {
      instr = kind == 3 ? AGGR_XMAX : AGGR_XMIN;
    } else {
      bool logical = (e->aux & 4) != 0;
      int slot = kind == 0 ? (logical ? AGGR_OR : AGGR_SUM) : (logical ? AGGR_AND : AGGR_PROD);
      if (mt->aggr[slot].pos < 0) cgwrongtype(opname);
      instr = AGGR_XCALL | static_cast<uint32_t>(kvregfindexlib(mt->aggr[slot].pos, mt->lib));
    }
  } else if ((kind == 2 || kind == 3) && (type == EXT_STRING || type >= 10)) {
    comp_exp(init);
    instr = kind == 3 ? AGGR_XMAX : AGGR_XMIN;
  } else if (type == EXT_INT || type == EXT_REAL || type == EXT_BOOL) {
    comp_exp(init);
    if (kind == 0)
      instr = type == EXT_REAL ? KVOP_ADDR : KVOP_ADDI;
    else if (kind == 1)
      instr = type == EXT_REAL ? KVOP_MULR : KVOP_MULI;
    else if (type == EXT_BOOL)
      cgwrongtype(opname);
    else
      instr = 0x10000 | (type == EXT_INT ? (kind == 2 ? KVMF_IMIN : KVMF_IMAX) : (kind == 2 ? KVMF_RMIN : KVMF_RMAX));
  } else {
    cgwrongtype(opname);
  }
  comp_bloop(e->f[0].l, instr, nullptr, e->f[1].l, e);  // with the counter's statements
  if (st && kind == 1) {
    // No iteration left the pattern: an empty set instead.
    uint32_t done = cglabel();
    emit(op(KVOP_DUP), 1);
    pushreal(nosetyet());
    emit(op(KVOP_EQP), -1);
    cgjump(KVOP_JF, done, -1);
    emit(op(KVOP_POP), -1);
    pushtypecode(static_cast<int32_t>(0x60000 | type));
    callifn(KVIF_NEWSET, 0);
    cglabelhere(done);
  }
}

}  // namespace

// ---- Shared helpers ----

uint32_t ifn(uint32_t number) { return op(KVOP_IFN, number); }
void callifn(uint32_t number, int d) { emit(ifn(number), d); }
void pushint(int32_t v) { emitimm(op(KVOP_PUSHINT), static_cast<uint32_t>(v), 1); }
void pushreal(double v) { emitreal(op(KVOP_PUSHREAL), v, 1); }
void pushnull() { emitdref(op(KVOP_PUSHGADDR), 0, 1); }

int cgrevlist(kvlstcell *list, exprnode **out, int max) {
  int n = lstlen(list);
  if (n > max) n = max;
  int i = n;
  for (kvlstcell *c = list; c && i > 0; c = c->next) out[--i] = static_cast<exprnode *>(c->item);
  return n;
}

int isaterm(const exprnode *e) {
  if (!e || exptype(e) != EXT_LINEXP) return 1;
  switch (expgroup(e)) {
    case EXP_REF:
    case EXP_CALL:
    case EXP_POW:
    case EXP_CMP:
      return 1;
    case EXP_NEG:
      return isaterm(e->f[0].e);
    case EXP_MUL:
    case EXP_DIV:
      return isaterm(e->f[0].e) && isaterm(e->f[1].e);
    case EXP_IF:
      return isaterm(e->f[1].e) && isaterm(e->f[2].e);
    case EXP_BLOCK:
      return isaterm(e->f[1].e);
    case EXP_AGGR:
      return exptype(e->f[2].e) != EXT_LINEXP;
    case EXP_ADD:
    case EXP_SUB:
    case EXP_LIN:
    case EXP_CTR2LIN:
      return 0;
    default:
      cgfail("isaterm", "Wrong code");
  }
}

void comp_explin(exprnode *e) {
  if (!e) cgfail("comp_explin", "NULL expression not handled");
  if (exptype(e) != EXT_LINEXP) {
    comp_exp(e);
    if (exptype(e) == EXT_INT) emit(op(KVOP_TOREAL), 0);
    callifn(KVIF_CONSTTERM, 0);
  } else if (isvariable(e)) {
    varterm(e, 1.0);
  } else {
    comp_exp(e);
  }
}

namespace {

// A reference to a constant group is compiled as a new collection: only variables
// need a copy or one more reference.
bool isvariableref(const exprnode *e) { return expgroup(e) == EXP_REF && symstruct(e->f[0].sym) != STRUCT_CONST; }

// One more reference to the value on top, which stays there (141 takes the type word
// and the value).
void increfvalue(int32_t structure) {
  emit(op(KVOP_DUP), 1);
  pushint(structure);
  callifn(KVIF_XINCREF, -2);
}

}  // namespace

void comp_expset(exprnode *e, bool integerform) {
  comp_exp(e);
  if (!isvariableref(e)) return;
  if (integerform) {
    increfvalue(0x3000);
  } else {
    callifn(KVIF_SETCOPY, 0);
  }
}

void comp_explist(exprnode *e, bool referenced) {
  comp_exp(e);
  if (!isvariableref(e)) return;
  if (referenced) {
    increfvalue(0x4000);
  } else {
    callifn(KVIF_LISTCOPY, 0);
  }
}

void comp_cond(exprnode *e) {
  if (!e) cgfail("comp_exp", "NULL expression not handled");
  uint32_t g = expgroup(e);
  if (exptype(e) != EXT_BOOL || expstruct(e) || (g != EXP_ADD && g != EXP_MUL)) {
    comp_exp(e);
    return;
  }
  cgstackguard("comp_exp");
  bool isor = g == EXP_ADD;
  uint32_t jcode = isor ? KVOP_JT : KVOP_JF;
  exprnode *l = e->f[0].e, *r = e->f[1].e;
  if (expgroup(l) == g && exptype(l) == EXT_BOOL) {
    // A chain of the same operator: every operand but the last jumps to T.
    std::vector<exprnode *> ops;
    ops.push_back(r);
    while (expgroup(l) == g && exptype(l) == EXT_BOOL) {
      ops.push_back(l->f[1].e);
      l = l->f[0].e;
    }
    ops.push_back(l);
    uint32_t t = cglabel(), d = cglabel();
    for (size_t i = ops.size(); i-- > 1;) {
      comp_cond(ops[i]);
      cgjump(jcode, t, -1);
    }
    comp_cond(ops[0]);
    cgjump(KVOP_JMP, d, 0);
    pmg.depth--;
    cglabelhere(t);
    pushint(isor ? 1 : 0);
    cglabelhere(d);
    return;
  }
  uint32_t d = cglabel();
  comp_cond(l);
  emit(op(KVOP_DUPI), 1);
  cgjump(jcode, d, -1);
  emit(op(KVOP_POP), -1);
  comp_cond(r);
  cglabelhere(d);
}

void comp_exp(exprnode *e) {
  if (!e) cgfail("comp_exp", "NULL expression not handled");
  cgstackguard("comp_exp");
  switch (expgroup(e)) {
    case EXP_CONST:
      comp_const(e);
      return;
    case EXP_REF:
      comp_getval(e->f[0].sym, e->f[1].l, e->f[2].acc);
      return;
    case EXP_V2REF: {
      kvhte *set = e->f[1].sym;
      exprnode *v = child(e, 0);
      if (!set) {
        const char *text = expgroup(v) == EXP_CONST && exptype(v) == EXT_STRING ? v->f[0].s : "str_expr";
        codegenerr(MCMSG_146_STRING_NOT_LINKED_ANY, text ? text : "");
      }
      bool temp = pushdup(v) && exptype(v) > 4;
      comp_getval(set, nullptr, nullptr);
      uint32_t t = symtype(set);
      uint32_t number = t == EXT_INT || t == EXT_BOOL ? KVIF_SETNDXADDINT
                        : t == EXT_REAL               ? KVIF_SETNDXADDREAL
                                                      : KVIF_SETNDXADD;
      callifn(number + (e->aux ? 3 : 0), -1);
      if (temp) emitrot(2), comp_delcmd(expkind(v));
      return;
    }
    case EXP_REF2REF:
      comp_exp(child(e, 0));
      comp_getval(e->f[1].sym, nullptr, nullptr);
      comp_getval(e->f[2].sym, nullptr, nullptr);
      callifn(e->aux ? KVIF_SETNDXTR : KVIF_SETNDXTRADD, -2);
      return;
    case EXP_CONV:
      comp_conv(e);
      return;
    case EXP_NEG: {
      exprnode *x = child(e, 0);
      switch (exptype(e)) {
        case EXT_INT:
          comp_exp(x), emit(op(KVOP_NEGI), 0);
          return;
        case EXT_REAL:
          comp_exp(x), emit(op(KVOP_NEGR), 0);
          return;
        case EXT_LINEXP:
          comp_explin(x);
          callifn(isaterm(x) ? KVIF_TERMNEG : KVIF_EXPNEG, 0);
          return;
        case EXT_BOOL:
          comp_cond(x), emit(op(KVOP_NOT), 0);
          return;
        default:
          cgwrongtype("comp_exp");
      }
    }
    case EXP_ADD:
      comp_add(e);
      return;
    case EXP_MUL:
      comp_mul(e);
      return;
    case EXP_SUB:
      comp_sub(e);
      return;
    case EXP_DIV:
      comp_div(e);
      return;
    case EXP_CMP:
      comp_cmp(e);
      return;
    case EXP_AGGR:
      comp_aggr(e);
      return;
    case EXP_IF:
      comp_ifexp(e);
      return;
    case EXP_CALL:
      comp_call(e);
      return;
    case EXP_LIN:
      comp_explin(child(e, 0));
      if (isaterm(child(e, 0))) callifn(KVIF_TERMEXP, 0);
      return;
    case EXP_LVAL:
      comp_getlval(e->f[0].sym, e->f[1].l, e->f[2].acc);
      return;
    case EXP_CTR2LIN: {
      exprnode *c = child(e, 0);
      comp_exp(c);
      callifn(expgroup(c) == EXP_CALL ? KVIF_CTR2EXP : KVIF_CTREXPCOPY, 0);
      return;
    }
    case EXP_BLOCK: {
      kvmcblock *saved = cgs.curblock;
      cgs.curblock = e->f[0].blk;
      comp_statlist(cgs.curblock->first);
      comp_exp(child(e, 1));
      comp_blockend(saved);
      return;
    }
    case EXP_DATABLK: {
      const mcdatablk *block = datablkof(e);
      emitdref(op(KVOP_PUSHGADDR), regbinstr(block->prefix ? block->prefix : ""), 1);
      emitdref(op(KVOP_PUSHGADDR), block->ref, 1);
      callifn(KVIF_GETEDB, -1);
      return;
    }
    case EXP_STRCAT:
      comp_exp(mpp_bldstr(e));
      return;  // the runtime's string builder
    case EXP_REFOF:
      comp_exp(child(e, 0));
      return;
    case EXP_PROCREF:
      comp_procref(e);
      return;
    case EXP_POW:
      comp_pow(e);
      return;
    default:
      cgfail("comp_exp", "Unknown expression code");
  }
}

// ---- Aggregate bodies (the innermost level of comp_bloop) ----

void comp_aggrbody(exprnode *aggr, uint32_t instr, uint32_t nextl, uint32_t exitl, bool single) {
  exprnode *body = aggr->f[2].e;
  uint32_t type = exptype(aggr);
  if (expstruct(aggr)) {
    if (expstruct(aggr) == EXS_LIST)
      comp_explist(body, true);
    else
      comp_expset(body, instr == KVIF_SETINTERKEEP);
    callifn(instr, -1);
    return;
  }
  if (type == EXT_BOOL) {
    comp_cond(body);
    bool isor = instr == KVOP_ADDI;
    cgjump(isor ? KVOP_JF : KVOP_JT, nextl, -1);
    emit(op(KVOP_POP), -1);
    pushint(isor ? 1 : 0);
    if (!single) cgjump(KVOP_JMP, exitl, 0);
    return;
  }
  if (type == EXT_LINEXP) {
    comp_explin(body);
    callifn(isaterm(body) ? KVIF_ADDTERM : KVIF_EXPSUM, -1);
    return;
  }
  if (instr & AGGR_XCALL) {
    // The module's operator takes the accumulator and the value over (a variable's value
    // arrives as a copy) and leaves a new accumulator. The accumulator is its first
    // operand, on top: texts join in the order of the iterations.
    comp_exp(body);
    emitrot(2);
    emitlibcall(instr & 0xffff, -1);
    return;
  }
  if (instr == AGGR_XMIN || instr == AGGR_XMAX) {
    bool object = type > 4;
    if (object) emit(op(KVOP_DUP), 1);
    bool temp = object && expgroup(body) != EXP_REF;
    comp_exp(body);
    if (temp) {
      emit(op(KVOP_DUP), 1);
      emitrot(3);
    }
    uint32_t word = (instr == AGGR_XMAX ? 0x80000 : 0) | type;
    pushtypecode(static_cast<int32_t>(word));
    callifn(KVIF_XMINMAX, -2);
    if (temp) {
      emitrot(3);
      comp_delcmd(0x1000 | type);
      comp_delcmd(0x1000 | type);
    } else if (object) {
      emitrot(2);
      comp_delcmd(0x1000 | type);
    }
    return;
  }
  comp_exp(body);
  if (instr & 0x10000)
    emit(op(KVOP_MATH, instr & 0xffff), -1);
  else
    emit(op(instr), -1);
}

// ---- Set and list constants ----

namespace {

// Element type code of a set or list constant node.
uint32_t elttype(const exprnode *e) { return exptype(e); }

bool allplain(kvlstcell *l) {
  for (; l; l = l->next)
    if (!isplaincst(static_cast<exprnode *>(l->item))) return false;
  return true;
}

}  // namespace

int comp_cstdata(exprnode *cst, const char *opname) {
  kvlstcell *elts = cst->f[0].l;
  int n = lstlen(elts);
  uint32_t t = elttype(cst);
  if (n < 3 || explevelof(cst) || !allplain(elts) || t < EXT_INT || (t > EXT_BOOL && t != EXT_REF)) return 0;
  std::vector<exprnode *> v(static_cast<size_t>(n));
  // Sets hold their elements in order already; other lists are last first.
  if (expstruct(cst) == EXS_LIST)
    cgrevlist(elts, v.data(), n);
  else
    for (int i = 0; elts && i < n; elts = elts->next) v[static_cast<size_t>(i++)] = static_cast<exprnode *>(elts->item);
  int kind = t == EXT_REAL ? DBK_REAL : t == EXT_STRING ? DBK_STRING : t == EXT_REF ? DBK_REF : DBK_INT;
  size_t width = kind == DBK_REAL ? 8 : 4;
  auto *payload = static_cast<char *>(mcalloc(width * static_cast<size_t>(n)));
  for (int i = 0; i < n; ++i) {
    exprnode *x = v[static_cast<size_t>(i)];
    if (kind == DBK_REAL) {
      std::memcpy(payload + 8 * i, &x->f[0].r, 8);
    } else {
      uint32_t w = kind == DBK_STRING ? regbinstr(x->f[0].s) : x->aux;
      std::memcpy(payload + 4 * i, &w, 4);
    }
  }
  uint32_t ref = regbinblk(kind, n, payload);
  if (!ref) cgfail(opname, "");
  emitdref(op(KVOP_PUSHGADDR), ref, 1);
  return 1;
}

kvlstcell *pushcstvalues(exprnode *cst, const char *opname, int *slots) {
  if (comp_cstdata(cst, opname)) {
    *slots = 1;
    return nullptr;
  }
  int change = 0;
  // The argument list is taken last first, as lists hold their elements; a set holds
  // its own in order, so it goes through a reversed copy.
  kvlstcell *elts = cst->f[0].l;
  if (expstruct(cst) != EXS_LIST) elts = lstrev(lstcopy(&kvmcs.pool, elts));
  // A list of no one element type (a group of arrays, say): each value with its kind word.
  uint32_t kinds = expstruct(cst) == EXS_LIST && elttype(cst) == 0 ? LSP_KINDS : 0;
  kvlstcell *temps = comp_lspar(elts, LSP_TYPED | kinds, &change);
  pushnull();
  *slots = 1 - change;
  return temps;
}

namespace {

// A long constant set or list, compiled `size` elements at a time: each chunk is
// compiled as a constant of its own and joined to the collection below it by `join`.
void comp_chunks(exprnode *e, int size, void (*compile)(exprnode *), int join) {
  kvlstcell *c = e->f[0].l;
  while (c) {
    exprnode chunk{};
    chunk.code = e->code & ~EXP_LEVELMASK;
    kvlstcell *head = c, *last = c;
    for (int k = 1; k < size && last->next; ++k) last = last->next;
    c = last->next;
    last->next = nullptr;  // cut the chunk off for its compilation, then mend the list
    chunk.f[0].l = head;
    compile(&chunk);
    last->next = c;
    emitrot(2);
    callifn(join, -1);
  }
}

void comp_constset(exprnode *e) {
  uint32_t t = elttype(e);
  if (expstruct(e) == EXS_RANGE) {
    kvlstcell *bounds = e->f[0].l;
    if (!bounds) {
      pushint(0x20001);
      callifn(KVIF_NEWSET, 0);
      return;
    }
    // The bounds in list order (upper, then lower): the first position lies on top.
    comp_exp(static_cast<exprnode *>(bounds->item));        // upper
    comp_exp(static_cast<exprnode *>(bounds->next->item));  // lower
    pushint(1);
    callifn(KVIF_NEWSET, -2);
    return;
  }
  kvlstcell *elts = e->f[0].l;
  int n = lstlen(elts);
  if (n >= 31 && pmg.depth + 3 + n > pmg.maxdepth && (explevelof(e) || !allplain(elts))) {
    pushtypecode(static_cast<int32_t>(0x60000 | t));
    callifn(KVIF_NEWSET, 0);
    comp_chunks(e, 30, comp_constset, KVIF_SETUNION);
    emit(op(KVOP_DUP), 1);
    callifn(KVIF_SETFINAL, -1);
    return;
  }
  int slots = 0;
  kvlstcell *temps = pushcstvalues(e, "comp_constset", &slots);
  pushint(n);
  pushtypecode(static_cast<int32_t>(0x40000 | t));
  callifn(KVIF_NEWSET, -slots - 1);
  comp_deltemps(temps, true);
}

void comp_constlst(exprnode *e) {
  uint32_t t = elttype(e);
  kvlstcell *elts = e->f[0].l;
  int n = lstlen(elts);
  if (n == 0) {
    pushtypecode(static_cast<int32_t>(0x20000 | t));
    callifn(KVIF_NEWLIST, 0);
    return;
  }
  int chunksize = t == 0 ? 15 : 30;  // the values of a list of no one type take two slots
  if (n >= 31 && pmg.depth + 3 + n * (30 / chunksize) > pmg.maxdepth && (explevelof(e) || !allplain(elts))) {
    // Built in chunks, so that the routine's stack does not grow with the list: the
    // list holds its last elements first, so each chunk goes in front.
    pushint(static_cast<int32_t>(0x20000 | t));
    callifn(KVIF_NEWLIST, 0);
    comp_chunks(e, chunksize, comp_constlst, KVIF_LISTCAT);
    emit(op(KVOP_DUP), 1);
    callifn(KVIF_LISTFINAL, -1);
    return;
  }
  int slots = 0;
  kvlstcell *temps = pushcstvalues(e, "comp_constlst", &slots);
  pushint(n);
  pushtypecode(static_cast<int32_t>(t));
  callifn(KVIF_NEWLIST, -slots - 1);
  comp_deltemps(temps, true);
}

}  // namespace

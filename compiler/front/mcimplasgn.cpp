// Assignments to names not declared yet: the first assignment declares the name from
// the value (a scalar, a dynamic set or list, or an array from the subscripts) and is
// then built as an ordinary assignment. Options `noimplicit' refuses them.
#include "compiler/front/mcbuild.h"
#include "compiler/front/mcdecl.h"
#include "compiler/front/mckeywords.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcref.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcstmts.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctypes.h"

namespace {

constexpr uint32_t MCF_LISTIMPLICIT = 0x40;  // report names declared by their first assignment

// The test hook of the parser tests sees every implicit assignment.
void hand_over(const char *builder, exprnode *value) {
  if (mcstmthook) mcstmthook(builder, value);
}

void release_mark(kvhte *name) {
  if (name && name->type == MCK_UNDEFINED) name->type = 0;
}

bool isproblem(const exprnode *e) {
  kvmctype *t = typerecof(exptype(e));
  return t && (t->flags & MCTF_PROBLEM);
}

// The value's checks shared by both forms: 0 usable, 1 reported.
int checkvalue(kvhte *name, exprnode *value, bool structured_ok) {
  if (kvmcs.compflags & MCF_NOIMPLICIT) {
    not_defined(name);
    return 1;
  }
  uint32_t st = expstruct(value);
  if (!structured_ok && st != EXS_SCALAR) {
    comperror(MCMSG_157_SCALAR_EXPRESSION_EXPECTED);
    ++kvmcs.nberrors;
    return 1;
  }
  if (isproblem(value) || (exptype(value) == 0 && st != EXS_LIST)) {
    comperror(MCMSG_156_NO_TYPE, name->name);
    ++kvmcs.nberrors;
    return 1;
  }
  return 0;
}

void assign_declared(kvhte *name, exprnode *target, long op, exprnode *value, int errors) {
  if (!target || buildassign(target, op, value)) {
    ++kvmcs.nberrors;
    return;
  }
  if (kvmcs.nberrors == errors && (kvmcs.compflags & MCF_LISTIMPLICIT))
    comperror(MCMSG_144_SYMBOL_IMPLICITLY_DECLARED, name->name);
}

}  // namespace

uint32_t declared_list_type(const exprnode *list) {
  uint32_t t = exptype(list);
  return t ? t : static_cast<uint32_t>(findtypnum(mcany()));  // registered on first use
}

void undef_mark(kvhte *name) {
  if (name && name->type == 0) name->type = MCK_UNDEFINED;
}

void undefined_stmt(kvhte *name) {
  release_mark(name);
  not_defined(name);
}

void implicit_assign(kvhte *name, long op, exprnode *value) {
  hand_over("implicit_assign", value);
  release_mark(name);
  if (!value) return;
  int errors = kvmcs.nberrors;
  if (checkvalue(name, value, true)) return;
  uint32_t st = expstruct(value), t = exptype(value);
  uint32_t kind;
  if (st == EXS_SET || st == EXS_RANGE)
    kind = STRUCT_SET | MCK_DYNAMIC | t | (st == EXS_SET ? MCK_HASHED : 0);
  else if (st == EXS_LIST)
    kind = STRUCT_LIST | MCK_DYNAMIC | declared_list_type(value);
  else if (st != EXS_SCALAR) {
    comperror(MCMSG_157_SCALAR_EXPRESSION_EXPECTED);
    ++kvmcs.nberrors;
    return;
  } else
    kind = STRUCT_REF | (t == EXT_LINEXP ? EXT_LINCTR : t);  // a linear value makes a constraint
  kvhte *s = declarename(name, kind, nullptr, 0);
  if (!s) {
    ++kvmcs.nberrors;
    return;
  }
  if (st != EXS_SCALAR)  // the storage exists from the start of the frame
    appendstat_blk(mksta_newstg(s, nullptr, 0), kvmcs.frameblock);
  else if ((kind & MCK_TYPEMASK) >= EXT_LINEXP)
    appendstat_blk(mkstat(mkexp_ref(s, nullptr), STA_CREATE));
  assign_declared(name, mkexp_ref(s, nullptr), op, value, errors);
}

void implicit_element(kvhte *name, kvlstcell *subscripts, long op, exprnode *value) {
  hand_over("implicit_element", value);
  release_mark(name);
  if (!value || !subscripts) return;  // no subscript: it was an error, reported
  int errors = kvmcs.nberrors;
  if (checkvalue(name, value, false)) return;
  uint32_t t = exptype(value);
  kvhte *s = autoarray(name, lstcopy(&kvmcs.pool, subscripts), t == EXT_LINEXP ? EXT_LINCTR : t);
  if (!s) {
    ++kvmcs.nberrors;
    return;
  }
  assign_declared(name, mkexp_ref(s, subscripts), op, value, errors);
}

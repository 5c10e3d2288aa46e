// Operators on module types. A module declares an operator for its types as a routine
// whose name is the operator code followed by one code per operand ("@+|text,n"); the
// code generator enters those routines in the main dictionary under the same keys.
// Operators missing for one operand order or form are tried through their
// equivalents: swapped operands, a + (-b), not of the opposite comparison.
#include <string>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mccall.h"
#include "compiler/front/mcops.h"
#include "compiler/front/mcref.h"
#include "compiler/front/mcsig.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mctypeq.h"
#include "compiler/front/mctypes.h"

using namespace mcop;

namespace {

constexpr uint32_t CALL_OPERATOR = 0x800;  // marks on the call statement
constexpr uint32_t CALL_BINARY = 0x400;
constexpr size_t KEY_PREFIX_MAX = 502;
constexpr size_t KEY_MAX = 510;

// Appends the operand's code to the key; false when the operand has none.
bool addcode(std::string &key, const exprnode *e) {
  if (!isscalar(e)) return false;
  switch (vt(e)) {
    case EXT_INT:
    case EXT_REAL:
    case EXT_LINEXP:
    case EXT_LINCTR:
      key += "n";
      return true;
    case EXT_STRING:
      key += "s";
      return true;
    case EXT_BOOL:
      key += "b";
      return true;
    default:
      break;
  }
  kvmctype *r = typerecof(vt(e));
  if (!r || !r->name) return false;
  key += "|";
  key += r->name;
  return key.size() < KEY_MAX;
}

// Sets the operator marks on the statement of a call node.
exprnode *mark(exprnode *call, uint32_t bits) {
  if (call && (call->aux & CALL_FORMMASK) < CALL_INLINE && call->f[0].st) call->f[0].st->kind |= bits;
  return call;
}

exprnode *opcall(const char *op, kvlstcell *operands, uint32_t bits) { return mark(opfctcall(op, operands), bits); }

exprnode *binary(const char *op, exprnode *a, exprnode *b) {
  a = opcopyarg(a);
  b = opcopyarg(b);
  if (!a || !b) return nullptr;
  return opcall(op, cons(b, cons(a, nullptr)), CALL_OPERATOR | CALL_BINARY);
}

}  // namespace

int ismodtype(uint32_t code) {
  if (code & EXP_STRUCTMASK) return 0;
  kvmctype *r = typerecof(code & EXP_TYPEMASK);
  return r && !(r->flags & MCTF_KAVRI);
}

kvhte *opentry(const char *op, kvlstcell *operands) {
  std::string key = op;
  if (key.compare(0, 2, "@&") != 0) {
    kvlstcell *ordered = lstrev(lstcopy(&kvmcs.pool, operands));  // source order
    for (kvlstcell *c = ordered; c; c = c->next) {
      if (key.size() > KEY_PREFIX_MAX) return nullptr;
      if (c != ordered) key += ",";
      if (!addcode(key, static_cast<exprnode *>(c->item))) return nullptr;
    }
  }
  const char *name = kvteststringl(kvmcs.lexicon, key.c_str(), key.size());
  return name ? kvfindrstring(kvmcs.maindict, name, KVDICO_FINDONLY) : nullptr;
}

exprnode *opfctcall(const char *op, kvlstcell *operands) {
  kvhte *entry = opentry(op, operands);
  return entry ? mark(mkexp_fctcall(entry, operands, 0), CALL_OPERATOR) : nullptr;
}

statnode *opproccall(const char *op, kvlstcell *operands) {
  kvhte *entry = opentry(op, operands);
  statnode *st = entry ? kvksta_call(entry, operands, 0) : nullptr;
  if (st) st->kind |= CALL_OPERATOR;
  return st;
}

statnode *ophandover(const char *op, exprnode *value) {
  if (!(value = opcopyarg(value))) return nullptr;  // a variable's value is copied first
  statnode *st = opproccall(op, cons(value, nullptr));
  if (st) st->kind |= CALL_BINARY;  // the operand is the routine's, not a temporary of the call
  return st;
}

exprnode *binopcall1(const char *op, exprnode *a, exprnode *b) { return binary(op, a, b); }

exprnode *binopcall(const char *op, exprnode *a, exprnode *b) {
  if (exprnode *call = binary(op, a, b)) return call;
  return binary(op, b, a);
}

exprnode *binopsub(exprnode *a, exprnode *b) {
  if (exprnode *call = binary("@-", a, b)) return call;
  // a + (-b), when both routines exist: nothing is reported on the way.
  if (!isnum(vt(b)) && !opentry("@-", cons(b, nullptr))) return nullptr;
  exprnode *neg = mkexp_neg(b);
  return neg ? binopcall("@+", a, neg) : nullptr;
}

exprnode *unopcall(const char *op, exprnode *a) {
  if (!(a = opcopyarg(a))) return nullptr;
  return opcall(op, cons(a, nullptr), CALL_OPERATOR | CALL_BINARY);
}

exprnode *cmpopcall(long token, exprnode *a, exprnode *b) {
  const char *direct, *opposite;
  switch (token) {
    case 60:
      direct = "@<";
      opposite = "@g";
      break;
    case 62:
      direct = "@>";
      opposite = "@l";
      break;
    case 270:
      direct = "@g";
      opposite = "@<";
      break;
    case 271:
      direct = "@=";
      opposite = "@#";
      break;
    case 272:
      direct = "@l";
      opposite = "@>";
      break;
    case 273:
      direct = "@#";
      opposite = "@=";
      break;
    default:
      return nullptr;
  }
  kvlstcell *operands = cons(b, cons(a, nullptr));
  if (exprnode *call = opcall(direct, operands, CALL_OPERATOR)) return call;
  exprnode *call = opcall(opposite, operands, CALL_OPERATOR);
  return call ? mkexp_not(call) : nullptr;
}

exprnode *opcopyarg(exprnode *e) {
  if (e && isscalar(e) && ismodtype(vt(e)) && isplaceexp(e)) return mkexp_copyobj(e);
  return e;
}

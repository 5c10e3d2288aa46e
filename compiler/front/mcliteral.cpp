// Set and list literals written in the source, {a, b, ...} and [a, b, ...]: constants of
// one basic type make a named constant group, other elements a collection built at run
// time from their common type.
#include <string>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcops.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mctypeq.h"

using namespace mcop;

namespace {

bool isbasic(uint32_t t) { return t >= EXT_INT && t <= EXT_BOOL; }

bool allconstant(kvlstcell *elements) {
  for (kvlstcell *c = elements; c; c = c->next) {
    auto *e = static_cast<exprnode *>(c->item);
    if (!e || expgroup(e) != EXP_CONST || !isscalar(e)) return false;
  }
  return true;
}

// "Incompatible types in initialiser list (why)".
void initlisterror(const char *why) {
  std::string text = std::string(mctr("in initialiser list")) + " (" + mctr(why) + ")";
  comperror(MCMSG_101_INCOMPATIBLE_TYPES, text.c_str());
}

// The type of constant elements, all of one basic type; 0 after a message.
uint32_t constanttype(kvlstcell *elements) {
  uint32_t t = 0;
  for (kvlstcell *c = elements; c; c = c->next) {
    uint32_t u = exptype(static_cast<exprnode *>(c->item));
    if (!isbasic(u)) {
      initlisterror("only basic types allowed");
      return 0;
    }
    if (t && u != t) {
      initlisterror("all constants must be of the same type");
      return 0;
    }
    t = u;
  }
  return t;
}

// The common type of any elements, each converted to it where it differs; 0 after a
// message.
// Converts every element whose type differs from t (when the types were mixed); false
// when one does not convert.
bool converttoall(kvlstcell *elements, uint32_t t, int mixed) {
  if (mixed)
    for (kvlstcell *c = elements; c; c = c->next) {
      auto *e = static_cast<exprnode *>(c->item);
      if (exptype(e) != t && !(c->item = mkexp_conv(t, e))) return false;
    }
  return true;
}

uint32_t elementtype(kvlstcell *elements) {
  int mixed = 0;
  uint32_t t = commontype(elements, &mixed);
  if (!(t & MCK_TYPEMASK)) {
    errincompat(2, nullptr, exptype(static_cast<exprnode *>(elements->item)), 0);
    return 0;
  }
  return converttoall(elements, t, mixed) ? t : 0;
}

}  // namespace

exprnode *set_literal(kvlstcell *elements) {
  if (!elements) return mkexp_constset(0, nullptr, 1);  // {}: the untyped empty set
  // The grammar's list is newest first; a set holds its elements in order.
  elements = lstrev(elements);
  uint32_t t = allconstant(elements) ? constanttype(elements) : elementtype(elements);
  return t ? mkexp_constset(t, elements, 0) : nullptr;
}

exprnode *list_literal(kvlstcell *elements) {
  if (!elements) return mkexp_constlist(0, nullptr);  // []: the untyped empty list
  int mixed = 0;
  uint32_t t = listcommontype(elements, &mixed);
  // Values without a common type (a boolean and a real, arrays of different types) make
  // an untyped list: each element keeps its own type.
  if (!(t & MCK_TYPEMASK)) return mkexp_constlist(0, elements);
  return converttoall(elements, t, mixed) ? mkexp_constlist(t, elements) : nullptr;
}

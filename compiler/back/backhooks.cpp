// The back end's services that the front end calls through hooks: a new program model
// at every set-up, the global slot of a symbol that is written without one, and the
// metadata lists of the program model turned into hidden symbols. Installed when the
// library is loaded, so every compilation has them.
#include <cstring>

#include "compiler/back/progmodel.h"
#include "compiler/front/mcdatablk.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctree.h"
#include "compiler/front/mctypes.h"

namespace {

void *new_model() { return newprogmodel(); }

// Gives a global scalar, array, set or list its storage in the global area.
void give_slot(kvhte *sym, uint32_t type) {
  int32_t *storage = symstorage(sym);
  if (storage && *storage == 0) *storage = static_cast<int32_t>(nextglobal(static_cast<int>(type), 1));
}

// A metadata list of the program model (u32 keys, or text pointers for kind 3) as the
// constant nodes that the front end's metadata symbols are made of.
void define_meta(const char *name, int kind, kvlstcell *values) {
  kvlstcell *nodes = nullptr;
  for (kvlstcell *c = values; c; c = c->next) {
    const uint32_t value = static_cast<uint32_t>(c->key);
    if (kind == DBK_REF)
      nodes = consrefcst(nodes, value);
    else
      nodes = lstcons(&kvmcs.pool,
                      kind == DBK_STRING ? mkexp_str(static_cast<const char *>(c->item))
                                         : mkexp_int(static_cast<int32_t>(value)),
                      nodes);
  }
  if (nodes) defmetasym(mcintern(name), lstrev(nodes));
}

struct Installer {
  Installer() {
    mcnewprogmodel = new_model;
    mcnextglobal = give_slot;
    pmdefmeta = define_meta;
  }
};
const Installer installer;

}  // namespace

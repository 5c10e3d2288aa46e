// Data sharing between a model and its copies: a copy that uses its owner's shareable
// globals starts and stops sharing them, and translates addresses of its own globals
// into the owner's. While shared, the owner's sets, lists and arrays carry the shared
// flag and refuse changes.
// Not for: making copies (still to come) or the shared views themselves (runtime/values).
#include <cstring>

#include "runtime/exec/bimformat.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/stream.h"
#include "runtime/values/sets.h"

namespace {

int sharing_error(kvexecctx *ctx, const char *where, const char *what) {
  kverror(ctx, KVMSG_2_GENERAL_ERROR, where, what);
  return 1;
}

// Puts every shareable set, list and array of the owner into the shared state (ctx
// given) or takes it out (null). A shareable scalar is read in place: nothing to do.
void switch_shared(kvexecctx *ctx, kvmodel *owner) {
  for (int b = 0; b < owner->nblocks; ++b) {
    const kvcodeblock &cb = owner->blocks[b];
    for (int i = 0; i + 1 < cb.nbshared; i += 2) {
      const uint32_t kind = cb.shared[i] & KVBIM_STRUCT_MASK;
      if (kind != KVBIM_S_ARRAY && kind != KVBIM_S_SET && kind != KVBIM_S_LIST) continue;
      void *record;
      std::memcpy(&record, cb.globregion + cb.shared[i + 1], sizeof record);
      if (record) kvsetshareflag(ctx, record);  // the type word leads every such record
    }
  }
}

}  // namespace

int startsharing(kvexecctx *ctx, kvmodel *model) {
  kvmodel *owner = model->shareowner;
  kvmodel *launcher = ctx ? ctx->model : nullptr;
  if (model->runctx || model->sharecount != 0) return sharing_error(ctx, "startsharing", "invalid state");
  // A model that is no copy sharing its launcher's data has nothing to share: its
  // launcher runs it as it is.
  if (!owner) return 0;
  if (KVDAresetmod(model) != 0) return 1;
  if (!launcher || (model->origin != launcher && model->origin != launcher->origin))
    return sharing_error(ctx, "startsharing", "unrelated launcher!?");
  kvst_mainlock lock(true);
  if (owner->sharecount < 0) return sharing_error(ctx, "startsharing", "owner of shares using shares!?");
  if (owner->sharecount == 0) {
    if (owner != launcher) return sharing_error(ctx, "startsharing", "owner not launcher!?");
    switch_shared(ctx, owner);
  }
  ++owner->sharecount;
  model->sharecount = -1;
  return 0;
}

int stopsharing(kvmodel *model) {
  if (model->sharecount == 0) return 0;
  if (model->sharecount > 0) return sharing_error(nullptr, "stopsharing", "shr ref. count>0!?");
  kvst_mainlock lock(true);
  kvmodel *owner = model->shareowner;
  if (!owner || --owner->sharecount < 0)
    kverror(nullptr, KVMSG_1_INTERNAL_ERROR_FATAL, "stopsharing", "shr ref. count corrupted");
  if (owner->sharecount == 0) switch_shared(nullptr, owner);
  model->sharecount = 0;
  return 0;
}

// Finding another module's published table through the runtime.
#include "kvmod_peer.h"

int kvmod_findpeer(kvexecctx *ctx, const char *name, kvmod_peer *out) {
  *out = kvmod_peer{};
  kvdsorec *module = name ? kvmod_ni()->finddso(name) : nullptr;
  if (!module) return 1;
  out->module = module;
  out->ctxcell = kvmod_ni()->getdsoctx(ctx, module, &out->table);
  return 0;
}

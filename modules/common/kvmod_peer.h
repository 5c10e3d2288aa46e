// Reaching another module: modules never link each other; they find a loaded module
// through the runtime (slot finddso) and ask it for that module's published table (its
// service 5) and the cell of its per-run context in the running model (slot getdsoctx).
#ifndef KVMOD_PEER_H
#define KVMOD_PEER_H

#include "kvmod_ni.h"

struct kvmod_peer {
  kvdsorec *module;
  void *table;     // the module's service 5, or null
  void **ctxcell;  // its per-run context cell in the running model, or null
};

// 0 when the module `name` is loaded (out filled), 1 when it is not (out cleared).
int kvmod_findpeer(kvexecctx *ctx, const char *name, kvmod_peer *out);

// The published table of a loaded module as its public header types it, or null.
template <class Table>
const Table *kvmod_peertable(kvexecctx *ctx, const char *name) {
  kvmod_peer peer;
  return kvmod_findpeer(ctx, name, &peer) == 0 ? static_cast<const Table *>(peer.table) : nullptr;
}

#endif

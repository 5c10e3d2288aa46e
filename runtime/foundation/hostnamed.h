// What hosts handed to their models in stream names: callback functions with their
// values (`cb`) and descriptors (`sysfd`). A model may name these again; any other
// function address or descriptor in a name it opens is refused, since a name from a
// model must neither choose code for the runtime to call nor reach past restrictions.
// Not for: memory-block descriptors (memblk.cpp keeps their own registry).
#ifndef KV_HOSTNAMED_H
#define KV_HOSTNAMED_H

#include <cstdint>

struct kvexecctx;

enum class kvhostkind { callback, descriptor };

// Records a function with its value, or a descriptor (second word 0), as the host's.
void kvhostnamed_add(kvhostkind kind, uint64_t first, uint64_t second);
// True when the host handed over exactly this pair.
bool kvhostnamed_has(kvhostkind kind, uint64_t first, uint64_t second);
// Forgets every entry (at the runtime's shut-down).
void kvhostnamed_clear();

// True while a stream is opened for the host rather than by a model: without a model's
// context, or under a kvhostopenscope (a default stream the host named, the error
// stream it chose).
bool kvhostopen(const kvexecctx *ctx);

// Marks the opens made while it lives, on this thread, as the host's.
class kvhostopenscope {
 public:
  kvhostopenscope();
  ~kvhostopenscope();
  kvhostopenscope(const kvhostopenscope &) = delete;
  kvhostopenscope &operator=(const kvhostopenscope &) = delete;
};

#endif

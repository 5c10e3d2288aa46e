// What hosts handed to their models in stream names: callback functions with their
// values (`cb`), descriptors (`sysfd`) and empty memory-block descriptors (`mem:&`).
// A model may name these again; any other function address, descriptor or block in a
// name it opens is refused, since a name from a model must neither choose code or
// memory for the runtime to use nor reach past restrictions.
#ifndef KV_HOSTNAMED_H
#define KV_HOSTNAMED_H

#include <cstdint>

struct kvexecctx;

enum class kvhostkind { callback, descriptor, emptyblock };

// Records a function with its value, or a descriptor or block address (second word 0),
// as the host's. Entries outlive a restart of the runtime: the host still holds them.
void kvhostnamed_add(kvhostkind kind, uint64_t first, uint64_t second);
// Ends an entry (a block filled or freed).
void kvhostnamed_remove(kvhostkind kind, uint64_t first, uint64_t second);
// True when the host handed over exactly this pair.
bool kvhostnamed_has(kvhostkind kind, uint64_t first, uint64_t second);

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

// True while a module hands a descriptor of its own to a new stream (mode 0x20000, the
// stream owns it from then on): such a descriptor is the module's, neither the host's nor
// one a model named, so restrictions do not hold it back, and it is not recorded as the
// host's (its number is reused once the stream closes it).
bool kvmodulefdopen();

// Marks the opens made while it lives, on this thread, as a module's handover.
class kvmodulefdscope {
 public:
  kvmodulefdscope();
  ~kvmodulefdscope();
  kvmodulefdscope(const kvmodulefdscope &) = delete;
  kvmodulefdscope &operator=(const kvmodulefdscope &) = delete;
};

#endif

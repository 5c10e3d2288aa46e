// The registry of callbacks, descriptors and blocks that hosts handed to their models,
// and the scope that marks an open as the host's.
// Not for: checking names (the cb and sysfd drivers do).
#include "runtime/foundation/hostnamed.h"

#include <mutex>
#include <set>
#include <tuple>

namespace {

using Entry = std::tuple<kvhostkind, uint64_t, uint64_t>;

// A leaf lock: nothing else is taken while it is held.
struct Registry {
  std::mutex lock;
  std::set<Entry> entries;
};

Registry &registry() {
  static Registry r;
  return r;
}

// Opens in progress for the host on this thread (nested opens of drivers included).
thread_local int host_opens = 0;
// Opens in progress on this thread that hand a module's own descriptor over.
thread_local int module_fd_opens = 0;

}  // namespace

void kvhostnamed_add(kvhostkind kind, uint64_t first, uint64_t second) {
  Registry &r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  r.entries.emplace(kind, first, second);
}

bool kvhostnamed_has(kvhostkind kind, uint64_t first, uint64_t second) {
  Registry &r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  return r.entries.count(Entry{kind, first, second}) != 0;
}

void kvhostnamed_remove(kvhostkind kind, uint64_t first, uint64_t second) {
  Registry &r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  r.entries.erase(Entry{kind, first, second});
}

bool kvhostopen(const kvexecctx *ctx) { return ctx == nullptr || host_opens > 0; }

kvhostopenscope::kvhostopenscope() { ++host_opens; }
kvhostopenscope::~kvhostopenscope() { --host_opens; }

bool kvmodulefdopen() { return module_fd_opens > 0; }

kvmodulefdscope::kvmodulefdscope() { ++module_fd_opens; }
kvmodulefdscope::~kvmodulefdscope() { --module_fd_opens; }

// Per-thread slots on pthread keys.
#include "platform/kvplat_thread.h"

namespace kvplat {

bool ThreadSlot::create(Destructor destructor) {
  if (created_) return true;
  created_ = pthread_key_create(&key_, destructor) == 0;
  return created_;
}

void ThreadSlot::destroy() {
  if (!created_) return;
  pthread_key_delete(key_);
  created_ = false;
}

}  // namespace kvplat

// Per-thread slots on pthread keys; auto-reset events on a mutex and a condition variable.
#include "platform/kvplat_thread.h"

#include <chrono>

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

void AutoResetEvent::set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
  }
  changed_.notify_one();
}

void AutoResetEvent::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

bool AutoResetEvent::wait_for(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // steady_clock is the monotonic clock: the time-out ignores changes of the system time.
  if (!changed_.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return signalled_; })) return false;
  signalled_ = false;
  return true;
}

void AutoResetEvent::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return signalled_; });
  signalled_ = false;
}

}  // namespace kvplat

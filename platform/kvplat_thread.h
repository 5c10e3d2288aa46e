// Per-thread slots of the platform layer (one pointer per thread, with a destructor
// that runs when a thread ends while the slot exists) and auto-reset events (a flag that
// one waiter takes, set from any thread).
// Not for: threads, locks or condition variables (the C++ library gives those).
#ifndef KVPLAT_THREAD_H
#define KVPLAT_THREAD_H

#include <pthread.h>

#include <condition_variable>
#include <mutex>

namespace kvplat {

// A pthread key. The destructor given to create() runs for a non-null value of each
// thread that ends while the slot exists; destroy() runs none of them.
class ThreadSlot {
 public:
  using Destructor = void (*)(void *);

  bool create(Destructor destructor);
  void destroy();
  bool exists() const { return created_; }
  // REQUIRES: exists().
  void *get() const { return pthread_getspecific(key_); }
  bool set(void *value) { return pthread_setspecific(key_, value) == 0; }

 private:
  pthread_key_t key_{};
  bool created_ = false;
};

// An auto-reset event: set() leaves it signalled until one wait takes the signal (or
// reset() drops it), so a signal given before the wait is never lost. Waits time out on
// the monotonic clock: a change of the system time neither stretches nor cuts them.
class AutoResetEvent {
 public:
  void set();
  void reset();
  // Waits at most `ms` milliseconds: true when the event was signalled (it is then
  // reset again), false on the time-out.
  bool wait_for(int ms);
  // Waits without limit.
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
};

}  // namespace kvplat

#endif

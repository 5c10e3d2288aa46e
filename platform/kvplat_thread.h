// Per-thread slots of the platform layer: one pointer per thread, with a destructor
// that runs when a thread ends while the slot exists.
// Not for: threads, locks or condition variables (the C++ library gives those).
#ifndef KVPLAT_THREAD_H
#define KVPLAT_THREAD_H

#include <pthread.h>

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

}  // namespace kvplat

#endif

// Native stack bounds of the calling thread (any thread, the main one included).
#include "platform/kvplat_stack.h"

#include <pthread.h>

namespace kvplat {

const char *stacklow(size_t margin) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return reinterpret_cast<const char *>(1);
  void *addr = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || !addr || size <= margin) return reinterpret_cast<const char *>(1);
  return static_cast<const char *>(addr) + margin;
}

}  // namespace kvplat

// Native stack room of the calling thread, for code that recurses over user input (the
// interpreter's calls, the compiler's walks over trees): they check the room left before
// going deeper and end with their own error instead of a crash.
// Not for: the runtime's operand stack (slots in the execution context).
#ifndef KVPLAT_STACK_H
#define KVPLAT_STACK_H

#include <cstddef>
#include <cstdint>

namespace kvplat {

// Lowest usable address of the calling thread's stack plus `margin` bytes, from its
// bounds (pthread_getattr_np); 1 when they are unknown or smaller than the margin, so
// that every check passes.
const char *stacklow(size_t margin);

// Whether more than `need` bytes of stack stay above `low` below the caller's frame.
inline bool stackroom(const char *low, size_t need) {
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  auto limit = reinterpret_cast<uintptr_t>(low);
  return here > limit && here - limit > need;
}

}  // namespace kvplat

#endif

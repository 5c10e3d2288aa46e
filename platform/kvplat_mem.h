// Reading memory at an address that came from outside (a name), without crashing when
// nothing readable is there. Not for: ordinary memory access.
#ifndef KVPLAT_MEM_H
#define KVPLAT_MEM_H

#include <cstddef>

namespace kvplat {

// Copies `length` bytes from `address` into `out`: false, and nothing copied, when the
// range is not readable memory of the process.
bool copy_if_readable(const void *address, void *out, std::size_t length);

}  // namespace kvplat

#endif

// What kind of object a file descriptor refers to, its size, and moving its position:
// for the runtime's descriptor-based drivers. Not for: opening, reading or writing
// (kvplat_fd.h).
#ifndef KVPLAT_FDINFO_H
#define KVPLAT_FDINFO_H

#include <cstdint>

namespace kvplat {

enum class FdKind {
  invalid,  // not an open descriptor (error in *err)
  disk,     // a regular file: seekable
  console,  // a terminal
  other,    // pipe, socket, other device: not seekable
};

// The kind of an open descriptor; for `invalid`, the error is in *err.
FdKind fd_kind(int fd, int *err);
// Size of the object behind a descriptor, or -1.
std::int64_t fd_size(int fd);
// Moves the position forward by n bytes (whence: current, or the end when to_end):
// 0, or the error.
int fd_seek(int fd, std::int64_t n, bool to_end);

}  // namespace kvplat

#endif

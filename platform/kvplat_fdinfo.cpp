// Descriptor kinds, sizes and positions on POSIX (see kvplat_fdinfo.h).
#include "platform/kvplat_fdinfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kvplat {

// Every answer comes fresh from the kernel with no state kept here; the kind and size queries turn
// away a negative descriptor before any system call.
FdKind fd_kind(int fd, int *err) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    *err = fd < 0 ? EBADF : errno;
    return FdKind::invalid;
  }
  if (S_ISREG(st.st_mode)) return FdKind::disk;
  if (::isatty(fd)) return FdKind::console;
  return FdKind::other;
}

std::int64_t fd_size(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

int fd_seek(int fd, std::int64_t n, bool to_end) {
  // With to_end, n counts from the end: 0 lands exactly there, negative values before it.
  return ::lseek(fd, static_cast<off_t>(n), to_end ? SEEK_END : SEEK_CUR) < 0 ? errno : 0;
}

}  // namespace kvplat

// Checked reads of foreign addresses on Linux (see kvplat_mem.h): the kernel copies the
// bytes through a pipe and answers EFAULT instead of a fault in the process.
#include "platform/kvplat_mem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kvplat {

bool copy_if_readable(const void *address, void *out, std::size_t length) {
  if (!address || length == 0 || length > 4096) return false;  // one pipe buffer at most
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ssize_t written;
  do written = ::write(fds[1], address, length);
  while (written < 0 && errno == EINTR);
  bool ok = written == static_cast<ssize_t>(length);
  if (ok) {
    ssize_t got;
    do got = ::read(fds[0], out, length);
    while (got < 0 && errno == EINTR);
    ok = got == static_cast<ssize_t>(length);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return ok;
}

}  // namespace kvplat

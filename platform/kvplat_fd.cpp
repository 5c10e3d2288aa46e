// Plain file descriptors on POSIX (see kvplat_fd.h).
#include "platform/kvplat_fd.h"
#include "platform/kvplat_spawn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kvplat {

int fd_open(const char *path, FdMode mode, int *err) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case FdMode::read:
      flags |= O_RDONLY;
      break;
    case FdMode::write:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case FdMode::append:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
  }
  int fd;
  do fd = ::open(path, flags, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) *err = errno;
  return fd;
}

int fd_create_beside(const char *path, bool owner_only, std::string *temp, int *err) {
  static std::atomic<unsigned> counter{0};
  const std::string prefix = std::string(path) + ".tmp" + std::to_string(::getpid()) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp = prefix + std::to_string(counter++);
    int fd;
    do fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0666);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  *err = errno;
  return -1;
}

bool saves_beside(const char *path) {
  struct stat st;
  return ::stat(path, &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode);
}

long fd_read(int fd, void *buffer, std::size_t length, int *err) {
  ssize_t n;
  do n = ::read(fd, buffer, length);
  while (n < 0 && errno == EINTR);
  if (n < 0) *err = errno;
  return static_cast<long>(n);
}

bool fd_write_all(int fd, const void *data, std::size_t length, int *err) {
  // The descriptor may be a pipe to a program that has ended: EPIPE, not the end of the
  // process by SIGPIPE.
  SigpipeGuard guard;
  auto *p = static_cast<const char *>(data);
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = n < 0 ? errno : EIO;
      return false;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

int fd_sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int fd_close(int fd) { return ::close(fd) == 0 ? 0 : errno; }

std::int64_t path_size(const char *path) {
  struct stat st;
  return ::stat(path, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

int path_remove(const char *path) { return ::unlink(path) == 0 ? 0 : errno; }

int path_rename(const char *from, const char *to) { return ::rename(from, to) == 0 ? 0 : errno; }

const char *error_text(int err, char *buf, std::size_t length) {
  return ::strerror_r(err, buf, length);  // GNU form: may return a static text
}

}  // namespace kvplat

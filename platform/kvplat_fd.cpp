// Plain file descriptors on POSIX (see kvplat_fd.h).
#include "platform/kvplat_fd.h"
#include "platform/kvplat_spawn.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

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

namespace {

// 64 bits no other process can guess: a name made from them cannot have been prepared
// in advance (as a link to some other file) by whoever else may write in the folder.
std::uint64_t unguessable() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  // No kernel source of randomness: the clock, the process and a counter still make a
  // name that is unique, and O_EXCL below keeps a planted name from being followed.
  static std::atomic<std::uint64_t> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^ static_cast<std::uint64_t>(now.tv_sec) ^
         (static_cast<std::uint64_t>(::getpid()) << 40) ^ counter++;
}

std::string hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// A name beside path under which a file may be made: path + ".tmp" + random digits, or,
// when path's own name is too long for that, a hidden name in the same folder.
std::string temp_name(const char *path, bool shortened) {
  if (!shortened) return std::string(path) + ".tmp" + hex(unguessable());
  const char *slash = std::strrchr(path, '/');
  const std::string folder = slash ? std::string(path, static_cast<std::size_t>(slash - path) + 1) : std::string();
  return folder + ".tmp" + hex(unguessable());
}

}  // namespace

int fd_create_beside(const char *path, bool owner_only, std::string *temp, int *err) {
  // O_EXCL with O_CREAT never opens what exists, a symbolic link included (dangling or
  // not); O_NOFOLLOW says the same for kernels that look at it first.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  bool shortened = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp = temp_name(path, shortened);
    int fd;
    do fd = ::open(temp->c_str(), flags, owner_only ? 0600 : 0666);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) return fd;
    if (errno == ENAMETOOLONG && !shortened) {
      shortened = true;
      continue;
    }
    if (errno != EEXIST) break;
  }
  *err = errno;
  temp->clear();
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

int fd_datasync(int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }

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

// Plain files of the platform layer, on open/pread/read/write with EINTR retried.
#include "platform/kvplat_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvplat {

File::~File() { close(); }

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool File::open(const char* path, Mode mode) {
  close();
  if (path == nullptr) return false;
  const int flags = mode == Mode::read ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC);
  do {
    fd_ = ::open(path, flags | O_CLOEXEC, 0666);
  } while (fd_ < 0 && errno == EINTR);
  return fd_ >= 0;
}

void File::close() {
  if (fd_ >= 0) ::close(fd_);  // no retry on EINTR: the descriptor is gone either way
  fd_ = -1;
}

std::int64_t File::size() const {
  struct stat info{};
  if (fd_ < 0 || fstat(fd_, &info) != 0) return -1;
  return static_cast<std::int64_t>(info.st_size);
}

bool File::read_exact_at(std::uint64_t offset, void* buffer, std::size_t length) const {
  char* cursor = static_cast<char*>(buffer);
  while (length > 0) {
    const ssize_t got = pread(fd_, cursor, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    cursor += got;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

long File::read(void* buffer, std::size_t length) {
  ssize_t got;
  do {
    got = ::read(fd_, buffer, length);
  } while (got < 0 && errno == EINTR);
  return static_cast<long>(got);
}

bool File::write_all(const void* bytes, std::size_t length) {
  const char* cursor = static_cast<const char*>(bytes);
  while (length > 0) {
    const ssize_t put = ::write(fd_, cursor, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    cursor += put;
    length -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace kvplat

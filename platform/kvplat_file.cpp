// An open file that closes itself, on the descriptor functions and pread.
#include "platform/kvplat_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace kvplat {

// One descriptor is owned at a time, -1 meaning none; opening, move assignment and destruction all
// give up the old one through close(), which may run twice.
File::~File() { close(); }

File::File(File &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File &File::operator=(File &&other) noexcept {
  // Self-move would otherwise close the descriptor and keep -1.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool File::open(const char *path, FdMode mode) {
  close();
  int err = 0;
  if (path != nullptr) fd_ = fd_open(path, mode, &err);
  return fd_ >= 0;
}

void File::close() {
  if (fd_ >= 0) fd_close(fd_);
  fd_ = -1;
}

std::int64_t File::size() const {
  struct stat info {};
  if (fd_ < 0 || fstat(fd_, &info) != 0) return -1;
  return static_cast<std::int64_t>(info.st_size);
}

bool File::read_exact_at(std::uint64_t offset, void *buffer, std::size_t length) const {
  char *cursor = static_cast<char *>(buffer);
  // A short read continues: 60 of 100 bytes leaves 40 wanted at offset + 60. Zero length succeeds
  // without touching the descriptor.
  while (length > 0) {
    const ssize_t got = pread(fd_, cursor, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // End of file also fails, with the buffer perhaps partly filled.
    if (got <= 0) return false;
    cursor += got;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

bool File::write_all(const void *bytes, std::size_t length) {
  int err = 0;
  return fd_ >= 0 && fd_write_all(fd_, bytes, length, &err);
}

}  // namespace kvplat

// An open file that closes itself, with exact reads at an offset: for readers of files
// with tables of offsets (message catalogs). Opening and writing are the plain
// descriptor functions of kvplat_fd.h. Not for: streams, buffering or encodings.
#ifndef KVPLAT_FILE_H
#define KVPLAT_FILE_H

#include "kvplat_fd.h"

#include <cstddef>
#include <cstdint>

namespace kvplat {

class File {
 public:
  File() = default;
  ~File();
  File(File &&other) noexcept;
  File &operator=(File &&other) noexcept;
  File(const File &) = delete;
  File &operator=(const File &) = delete;

  // Opens the file at a UTF-8 path (kvplat::fd_open); false, and no file, on failure.
  bool open(const char *path, FdMode mode);
  bool is_open() const { return fd_ >= 0; }
  void close();

  // Size of the open file in bytes, or -1.
  std::int64_t size() const;

  // Reads exactly `length` bytes at `offset`; false on an error or a short file.
  bool read_exact_at(std::uint64_t offset, void *buffer, std::size_t length) const;

  // Writes all `length` bytes; false on an error.
  bool write_all(const void *bytes, std::size_t length);

 private:
  int fd_ = -1;
};

}  // namespace kvplat

#endif

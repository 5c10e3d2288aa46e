// Plain files of the platform layer: open by UTF-8 path, read, write, close (POSIX).
// Not for: streams, buffering or encodings (the runtime's streams and kvnls do that).
#ifndef KVPLAT_FILE_H
#define KVPLAT_FILE_H

#include <cstddef>
#include <cstdint>

namespace kvplat {

// An open file descriptor, closed when the object goes away.
class File {
 public:
  enum class Mode { read, write };  // write: create or truncate

  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens the file at a UTF-8 path; an existing file for reading, or a file created or
  // truncated for writing (mode 0666 less the umask). False, and no file, on failure.
  bool open(const char* path, Mode mode);
  bool is_open() const { return fd_ >= 0; }
  void close();

  // Size of the open file in bytes, or -1.
  std::int64_t size() const;

  // Reads exactly `length` bytes at `offset`; false on an error or a short file.
  bool read_exact_at(std::uint64_t offset, void* buffer, std::size_t length) const;

  // Reads up to `length` bytes at the current position: bytes read, 0 at the end, -1 on error.
  long read(void* buffer, std::size_t length);

  // Writes all `length` bytes; false on an error.
  bool write_all(const void* bytes, std::size_t length);

 private:
  int fd_ = -1;
};

}  // namespace kvplat

#endif

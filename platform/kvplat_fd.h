// Plain file descriptors for the runtime's file drivers: open by UTF-8 path for reading,
// writing or appending, partial reads, complete writes, and size, removal and renaming
// by name. Errors come back as errno values. Not for: buffering or encodings (streams).
#ifndef KVPLAT_FD_H
#define KVPLAT_FD_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvplat {

enum class FdMode { read, write, append };  // write: create or truncate

// A new descriptor (close-on-exec), or -1 with the error in *err.
int fd_open(const char *path, FdMode mode, int *err);
// A new file beside path for a whole-file save, under a name that no file had and no one
// could guess (path + ".tmp" + random digits; a hidden name in the same folder when that
// would be too long), created exclusively: a file or link already there is never opened.
// Mode 0600 when owner_only, else 0666 less the umask. Its descriptor with the name in
// *temp, or -1 with the error in *err.
int fd_create_beside(const char *path, bool owner_only, std::string *temp, int *err);
// Whether a whole-file save to path goes through such a file beside it, which then takes
// the name: when path names no file yet or a plain one. Anything else (a device such as
// /dev/null, a pipe) is written in place: renaming over it would leave a plain file
// where the device or pipe was.
bool saves_beside(const char *path);
// Bytes read (0 at the end), or -1 with the error in *err; retries interrupted calls.
long fd_read(int fd, void *buffer, std::size_t length, int *err);
// True when every byte was written; the error in *err otherwise (EPIPE for a pipe whose
// reader has gone: the process never receives SIGPIPE from it).
bool fd_write_all(int fd, const void *data, std::size_t length, int *err);
// 0, or the error of fsync.
int fd_sync(int fd);
// 0, or the error of fdatasync: the content written so far is on the disk (and the size
// it needs to be read back), other metadata perhaps not yet.
int fd_datasync(int fd);
// 0, or the error of close.
int fd_close(int fd);
// Size of the file a path names, or -1.
std::int64_t path_size(const char *path);
// 0, or the error of unlink / rename.
int path_remove(const char *path);
int path_rename(const char *from, const char *to);
// Text of an error number, in buf.
const char *error_text(int err, char *buf, std::size_t length);

}  // namespace kvplat

#endif

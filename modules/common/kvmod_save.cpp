// The safe whole-file save of modules: temporary file beside the target, fsync, rename.
#include "kvmod_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kvplat_fd.h"

namespace {

// A new file beside the target, created as any new file (0666 less the umask): its
// descriptor, or -1 with errno set. Its name is short, as the target's own last part may
// already be as long as a name can be.
int open_temp(const char *path, std::string *temp) {
  const std::string target(path);
  const size_t slash = target.rfind('/');
  const std::string stem = (slash == std::string::npos ? std::string(".") : target.substr(0, slash)) + "/.kvsave";
  int err = 0;
  const int fd = kvplat::fd_create_beside(stem.c_str(), false, temp, &err);
  if (fd < 0) errno = err;
  return fd;
}

// Writes and flushes the temporary file; a file that replaces another keeps its mode.
// 0 or an errno.
int fill(int fd, const char *path, kvmod_writer write, void *data) {
  errno = 0;
  if (!write(data, fd)) return errno ? errno : EIO;
  struct stat old;
  if (::stat(path, &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) return errno;
  return ::fsync(fd) == 0 ? 0 : errno;
}

// A device or a pipe: the content goes straight to it.
int write_in_place(const char *path, kvmod_writer write, void *data) {
  int err = 0;
  const int fd = kvplat::fd_open(path, kvplat::FdMode::write, &err);
  if (fd < 0) return err;
  errno = 0;
  if (!write(data, fd)) err = errno ? errno : EIO;
  const int closed = kvplat::fd_close(fd);
  return err ? err : closed;
}

}  // namespace

int kvmod_savewith(const char *path, kvmod_writer write, void *data) {
  if (!path || !*path || !write) return EINVAL;
  if (!kvplat::saves_beside(path)) return write_in_place(path, write, data);
  std::string temp;
  const int fd = open_temp(path, &temp);
  if (fd < 0) return errno;
  int err = fill(fd, path, write, data);
  const int closed = kvplat::fd_close(fd);
  if (!err) err = closed;
  if (!err && ::rename(temp.c_str(), path) != 0) err = errno;
  if (err) ::unlink(temp.c_str());
  return err;
}

namespace {

struct Content {
  const void *bytes;
  std::size_t size;
};

bool write_content(void *data, int fd) {
  const auto *c = static_cast<const Content *>(data);
  int err = 0;
  const bool ok = kvplat::fd_write_all(fd, c->bytes, c->size, &err);
  errno = err;
  return ok;
}

}  // namespace

int kvmod_savefile(const char *path, const void *content, std::size_t size) {
  Content c{content, size};
  return kvmod_savewith(path, write_content, &c);
}

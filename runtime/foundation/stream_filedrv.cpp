// The built-in driver array and the two drivers the stream layer needs to stand on its
// own: plain files (the driver with the empty name) and operating-system descriptors
// (`sysfd`). Not for: name expansion and restriction checks, backups or the text data
// format of initialisations; those come with the complete built-in drivers.
#include <cstdlib>
#include <cstring>

#include "platform/kvplat_fd.h"
#include "runtime/foundation/iodrv.h"
#include "runtime/foundation/stream.h"

namespace {

struct FileHandle {
  int fd;
  bool owned;  // closed with the stream
};

void set_error(kvexecctx *ctx, int err) {
  char buf[128];
  kvsetioerr(ctx, kvplat::error_text(err, buf, sizeof buf));
}

FileHandle *new_handle(kvexecctx *ctx, int fd, bool owned) {
  auto *h = static_cast<FileHandle *>(kvallocmem(kvst_meman(ctx), sizeof(FileHandle), 0));
  *h = {fd, owned};
  return h;
}

void *file_open(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  kvplat::FdMode mode = !(info->kind & kvst_outkinds) ? kvplat::FdMode::read
                        : (info->kind & F_APPEND)     ? kvplat::FdMode::append
                                                      : kvplat::FdMode::write;
  int err = 0;
  int fd = kvplat::fd_open(fname, mode, &err);
  if (fd < 0) {
    set_error(ctx, err);
    return nullptr;
  }
  return new_handle(ctx, fd, true);
}

// "sysfd:N": descriptor N of the process, left open at close.
void *sysfd_open(kvexecctx *ctx, kvopeninfo *, const char *fname, int *, int *) {
  if (!*fname || std::strspn(fname, "0123456789") != std::strlen(fname) || std::strlen(fname) > 9) {
    kvsetioerr(ctx, "invalid file descriptor");
    return nullptr;
  }
  return new_handle(ctx, static_cast<int>(std::strtol(fname, nullptr, 10)), false);
}

int fd_close(kvexecctx *ctx, void *handle, int) {
  auto *h = static_cast<FileHandle *>(handle);
  int err = h->owned ? kvplat::fd_close(h->fd) : 0;
  kvrecyclemem(kvst_meman(ctx), h, sizeof(FileHandle));
  if (err) set_error(ctx, err);
  return err ? 1 : 0;
}

int fd_read(kvexecctx *ctx, void *handle, char *buffer, int size) {
  int err = 0;
  long n = kvplat::fd_read(static_cast<FileHandle *>(handle)->fd, buffer, static_cast<size_t>(size), &err);
  if (n < 0) set_error(ctx, err);
  return static_cast<int>(n);
}

int fd_write(kvexecctx *ctx, void *handle, const char *data, int length) {
  int err = 0;
  if (kvplat::fd_write_all(static_cast<FileHandle *>(handle)->fd, data, static_cast<size_t>(length), &err))
    return 1;
  set_error(ctx, err);
  return -1;
}

int64_t file_size(kvexecctx *, const char *fname) { return kvplat::path_size(fname); }
int file_delete(kvexecctx *, const char *fname) { return kvplat::path_remove(fname); }
int file_move(kvexecctx *, const char *from, const char *to) { return kvplat::path_rename(from, to); }

template <typename F>
void *op(F fn) {
  return reinterpret_cast<void *>(fn);
}

kviodrvop file_ops[] = {
    {KVIODRV_OPEN, op(file_open)},   {KVIODRV_CLOSE, op(fd_close)},     {KVIODRV_READ, op(fd_read)},
    {KVIODRV_WRITE, op(fd_write)},   {KVIODRV_SIZE, op(file_size)},     {KVIODRV_DELETE, op(file_delete)},
    {KVIODRV_MOVE, op(file_move)},   {KVIODRV_END, nullptr},
};

kviodrvop sysfd_ops[] = {
    {KVIODRV_OPEN, op(sysfd_open)}, {KVIODRV_CLOSE, op(fd_close)},
    {KVIODRV_READ, op(fd_read)},    {KVIODRV_WRITE, op(fd_write)},
    {KVIODRV_INFO, const_cast<char *>("OS_file_descriptor")}, {KVIODRV_END, nullptr},
};

}  // namespace

kviodrvdef kvbuiltindrivers[] = {
    {"sysfd", sysfd_ops},
    {"", file_ops},
    {nullptr, nullptr},
};

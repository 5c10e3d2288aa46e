// The default driver (plain file names) and what it shares with `sysfd` and `tmp`: the
// descriptor handle and its close, read, skip and write, the common open of an
// expanded file name with the backup of initialisations output, renaming, system error
// texts and the report of an unreadable label.
// Not for: the stream layer, name expansion itself (paths.cpp) or the text data format.
#include "runtime/foundation/drv_file.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <string>

#include "kvnls.h"
#include "platform/kvplat_fd.h"
#include "platform/kvplat_fdinfo.h"
#include "runtime/exec/txtinit.h"  // upward: file drivers read and write the text data format
#include "runtime/foundation/kvstate.h"
#include "runtime/foundation/paths.h"
#include "runtime/foundation/stream.h"

namespace {

int handle_fd(const kvfilehandle *h) {
  if (!h) return -1;
  int sel = h->flags & KVFH_SELMASK;
  return sel ? sel - 1 : h->fd;
}

kvplat::FdMode fd_mode(const kvopeninfo *info) {
  if (!info->kind) return kvplat::FdMode::read;
  return (info->mode & F_APPEND) ? kvplat::FdMode::append : kvplat::FdMode::write;
}

// The previous contents of an initialisations output file, kept as "name~".
struct Backup {
  std::string name;
  bool renamed = false;
  kvstream *stream = nullptr;  // the backup opened as the driver's input
};

// Renames the existing file and opens it as input for the text data writer.
void open_backup(kvexecctx *ctx, const char *fname, Backup *b) {
  b->name = std::string(fname) + "~";
  // Only a plain file is moved aside: a directory's open fails as it stands, and a device
  // or a pipe (/dev/null) renamed would leave a plain file in its place, for every program.
  if (!kvplat::saves_beside(fname) || kvmovefile(ctx, fname, b->name.c_str()) != 0) return;
  b->renamed = true;
  // ":" keeps a colon inside the path from being taken for a driver name.
  std::string stream_name = ":" + b->name;
  if (kvopenfile(ctx, F_INITBLOCK | KVST_QUIETOPEN, stream_name.c_str()) >= 0) b->stream = kvst_setof(ctx)->curin;
}

// The new file could not be made: the old one goes back in place, nothing is lost.
void restore_backup(kvexecctx *ctx, const char *fname, const Backup &b) {
  if (b.stream && kvst_setof(ctx)->curin == b.stream) kvclosefile(ctx, F_INPUT);
  if (b.renamed) kvmovefile(ctx, b.name.c_str(), fname);
}

// Opens the output of a private save: a new owner-only file beside the name.
int open_private(const char *fname, kvprivatesave **save, int *err) {
  std::string temp;
  const int fd = kvplat::fd_create_beside(fname, true, &temp, err);
  if (fd >= 0) *save = new kvprivatesave{fname, temp};
  return fd;
}

// Ends a private save: the file is flushed to disk and takes the name when everything
// was written, else it is removed and the old file stays as it was. 0 or an errno.
int finish_private(kvprivatesave *save, int fd, bool complete) {
  int err = complete ? kvplat::fd_sync(fd) : EIO;
  const int closed = kvplat::fd_close(fd);
  if (!err) err = closed;
  if (!err) err = kvplat::path_rename(save->temp.c_str(), save->target.c_str());
  if (err) kvplat::path_remove(save->temp.c_str());
  delete save;
  return err;
}

bool write_allowed(kvexecctx *ctx, const char *fname) {
  char path[kvpathmax];
  return kvexpandfname(ctx, fname, path, sizeof path, KVEXP_WRITE) == KVEXP_ALLOWED;
}

// The default driver's names: expanded against the working directory and checked.
kvnamecheck plain_name(kvexecctx *ctx, const char *name, char *out, bool write) {
  int status = kvexpandfname(ctx, name, out, kvpathmax, write ? KVEXP_WRITE : 0);
  if (status == KVEXP_ALLOWED) return kvnamecheck::ok;
  return (status == KVEXP_FORBIDDEN || status == KVEXP_INVALID) ? kvnamecheck::refused : kvnamecheck::toolong;
}

using plain_ops = kvnamedops<plain_name>;

}  // namespace

kvfilehandle *kvfh_new(kvexecctx *ctx, int flags, int fd) {
  auto *h = static_cast<kvfilehandle *>(kvallocmem(kvst_meman(ctx), sizeof(kvfilehandle), KVALLOC_ZERO));
  h->flags = flags;
  h->fd = fd;
  return h;
}

int kvfh_close(kvexecctx *ctx, void *handle, int flags) {
  auto *h = static_cast<kvfilehandle *>(handle);
  // The stream layer made the backup the current input for this close.
  if ((flags & KVDRV_BACKUP) && h->backup && kvst_setof(ctx)->curin == h->backup) kvclosefile(ctx, F_INPUT);
  int result = 0;
  if (h->save) {
    if (int err = finish_private(h->save, h->fd, !(flags & F_IOERR))) {
      kvsyserrtext(ctx, err);
      result = 1;
    }
  } else if ((flags & KVDRV_OWNFD) && h->fd >= 0) {
    if (int err = kvplat::fd_close(h->fd)) {
      kvsyserrtext(ctx, err);
      result = 1;
    }
  }
  kvrecyclemem(kvst_meman(ctx), h, sizeof(kvfilehandle));
  return result;
}

int kvfh_read(kvexecctx *ctx, void *handle, char *buffer, int size) {
  int fd = handle_fd(static_cast<kvfilehandle *>(handle));
  if (fd < 0) return 0;
  int err = 0;
  long n = kvplat::fd_read(fd, buffer, static_cast<size_t>(size), &err);
  if (n < 0) kvsyserrtext(ctx, err);
  return static_cast<int>(n);
}

int kvfh_skip(kvexecctx *ctx, void *handle, int n, void *) {
  auto *h = static_cast<kvfilehandle *>(handle);
  if (h && (h->flags & KVFH_NOSEEK)) return -2;
  int fd = handle_fd(h);
  int err = fd < 0 ? EBADF : kvplat::fd_seek(fd, n, false);
  if (!err) return 0;
  kvsyserrtext(ctx, err);
  return -1;
}

int kvfh_write(kvexecctx *ctx, void *handle, const char *data, int length) {
  auto *h = static_cast<kvfilehandle *>(handle);
  int fd = handle_fd(h);
  if (fd < 0) return length;
  if (h->flags & KVFH_APPEND) kvplat::fd_seek(fd, 0, true);
  int err = 0;
  if (kvplat::fd_write_all(fd, data, static_cast<size_t>(length), &err)) return 1;
  kvsyserrtext(ctx, err);  // a pipe whose reader has gone says so
  return -1;
}

void kvfh_console(kvopeninfo *info, int *enc) {
  if ((*enc & KVENC_IDMASK) == KVENC_NONE) {
    int id = QNLSgetencid(info->kind ? "tty" : "ttyin");
    if (id >= 0) *enc = (*enc & ~KVENC_IDMASK) | id;
  }
  info->mode |= F_LINBUF;
}

// Text streams keep LF line ends here: CR LF only when the name asks for "dos".
void *kvfileopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *enc) {
  const bool output = info->kind != 0;
  Backup backup;
  if (output && (info->mode & F_INITBLOCK)) open_backup(ctx, fname, &backup);
  int err = 0;
  kvprivatesave *save = nullptr;
  const bool private_save =
      output && (info->mode & F_PRIVATE) && !(info->mode & F_APPEND) && kvplat::saves_beside(fname);
  int fd = private_save ? open_private(fname, &save, &err) : kvplat::fd_open(fname, fd_mode(info), &err);
  if (fd < 0) {
    restore_backup(ctx, fname, backup);
    kvsyserrtext(ctx, err);
    return nullptr;
  }
  info->mode = (info->mode & ~F_INITBLOCK) | KVDRV_OWNFD | (backup.stream ? KVDRV_BACKUP : 0);
  if (!save && (info->mode & F_DELCLOSE) && (output || write_allowed(ctx, fname)))
    kvplat::path_remove(fname);  // gone once the descriptor closes
  int flags = 0;
  switch (kvplat::fd_kind(fd, &err)) {
    case kvplat::FdKind::disk:
      if (info->mode & F_APPEND) flags |= KVFH_APPEND;
      break;
    case kvplat::FdKind::console:
      kvfh_console(info, enc);
      flags |= KVFH_NOSEEK;
      break;
    default:
      flags |= KVFH_NOSEEK;
      break;
  }
  kvfilehandle *h = kvfh_new(ctx, flags, fd);
  h->backup = backup.stream;
  h->save = save;
  return h;
}

// Across file systems a rename cannot work: the file is copied, then the source removed.
int kvmovefile(kvexecctx *ctx, const char *from, const char *to) {
  int err = kvplat::path_rename(from, to);
  if (err != EXDEV) return err == 0 ? 0 : 3;
  std::string source = std::string(":") + from, target = std::string(":") + to;
  if (kvfcopy(ctx, source.c_str(), target.c_str()) != 0) return 3;
  return kvplat::path_remove(from) == 0 ? 0 : 3;
}

void kvsyserrmsg(kvexecctx *ctx) { kvsyserrtext(ctx, errno); }

void kvsyserrtext(kvexecctx *ctx, int err) {
  if (!err) return;
  char buf[256];
  std::string text = kvplat::error_text(err, buf, sizeof buf);
  while (!text.empty() && (KVCTYPE(text.back()) & KVCT_SPACE)) text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  kvsetioerr(ctx, text.c_str());
}

void kvlabelreaderr(kvexecctx *ctx, const char *label, unsigned position) {
  int which = 0;
  unsigned line = 0;
  int column = 0;
  const char *name = nullptr;
  if (kvgetstreaminfo(ctx, &which, &line, &column, nullptr, &name) < 0) return;
  if (which & F_SILENT) return;
  if (which & F_BINARY) {
    unsigned long at = position ? position : static_cast<unsigned long>(column);
    kverror(ctx, KVMSG_31_ERROR_READING_LABEL_POSITION, label, at, name);
  } else if (column != 0) {
    kverror(ctx, KVMSG_31_ERROR_READING_LABEL_LINECOL, label, static_cast<int>(line), column, name);
  } else {
    kverror(ctx, KVMSG_31_ERROR_READING_LABEL_LINE, label, static_cast<int>(line) - 1, name);
  }
}

void *kvnamedopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *enc, kvnameresolver resolve) {
  char path[kvpathmax];
  switch (resolve(ctx, fname, path, info->kind != 0)) {
    case kvnamecheck::ok:
      return kvfileopen(ctx, info, path, enc);
    case kvnamecheck::refused:
      kvsyserrtext(ctx, EACCES);
      return nullptr;
    case kvnamecheck::toolong:
      kvsyserrtext(ctx, ENAMETOOLONG);
      return nullptr;
  }
  return nullptr;
}

int64_t kvnamedsize(kvexecctx *ctx, const char *fname, kvnameresolver resolve) {
  char path[kvpathmax];
  return resolve(ctx, fname, path, false) == kvnamecheck::ok ? kvplat::path_size(path) : -1;
}

int kvnameddelete(kvexecctx *ctx, const char *fname, kvnameresolver resolve) {
  char path[kvpathmax];
  if (resolve(ctx, fname, path, true) != kvnamecheck::ok) return 1;
  return kvplat::path_remove(path) == 0 ? 0 : 4;
}

int kvnamedmove(kvexecctx *ctx, const char *from, const char *to, kvnameresolver resolve) {
  char source[kvpathmax], target[kvpathmax];
  if (resolve(ctx, from, source, true) != kvnamecheck::ok) return 1;
  if (resolve(ctx, to, target, true) != kvnamecheck::ok) return 2;
  return kvmovefile(ctx, source, target);
}

kviodrvop kvdrv_fileops[] = {
    {KVIODRV_OPEN, kvdrv_op(plain_ops::open)},
    {KVIODRV_CLOSE, kvdrv_op(kvfh_close)},
    {KVIODRV_READ, kvdrv_op(kvfh_read)},
    {KVIODRV_SKIP, kvdrv_op(kvfh_skip)},
    {KVIODRV_WRITE, kvdrv_op(kvfh_write)},
    {KVIODRV_SIZE, kvdrv_op(plain_ops::size)},
    {KVIODRV_DELETE, kvdrv_op(plain_ops::remove)},
    {KVIODRV_MOVE, kvdrv_op(plain_ops::move)},
    {KVIODRV_INITFROM, kvdrv_op(kvtxtinitfrom)},
    {KVIODRV_INITTO, kvdrv_op(kvtxtinitto)},
    {KVIODRV_END, nullptr},
};

// The `sysfd` driver: streams over descriptors the process already has, by number;
// 0, 1 and 2 are the standard input, output and error. It never closes a descriptor.
// Not for: files opened by name (drv_file.cpp).
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kvnls.h"
#include "platform/kvplat_fdinfo.h"
#include "runtime/foundation/drv_file.h"
#include "runtime/foundation/hostnamed.h"
#include "runtime/foundation/stream.h"

namespace {

// The descriptor a name gives, as the C library reads an unsigned number in base 0;
// -1 for a value no descriptor can have, or no number at all (not descriptor 0).
int parse_fd(const char *fname) {
  char *end = nullptr;
  unsigned long long value = std::strtoull(fname, &end, 0);
  return end == fname || value > INT_MAX ? -1 : static_cast<int>(value);
}

bool is_standard(int fd) { return fd >= 0 && fd <= 2; }

// A host's open hands its descriptor over. Under restrictions a model may name only the
// standard descriptors and those: any other one could be a file the host holds open
// outside every allowed place.
bool descriptor_allowed(kvexecctx *ctx, int fd) {
  if (kvmodulefdopen()) return true;
  if (kvhostopen(ctx)) {
    if (fd > 2) kvhostnamed_add(kvhostkind::descriptor, static_cast<uint64_t>(fd), 0);
    return true;
  }
  return kvintdefs.restrictions == 0 || is_standard(fd) ||
         kvhostnamed_has(kvhostkind::descriptor, static_cast<uint64_t>(fd), 0);
}

void set_default_encoding(int *enc, const char *name) {
  if ((*enc & KVENC_IDMASK) != KVENC_NONE) return;
  int id = QNLSgetencid(name);
  if (id >= 0) *enc = (*enc & ~KVENC_IDMASK) | id;
}

void *sysfd_open(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *enc, int *) {
  int fd = parse_fd(fname);
  if (fd >= 0 && !descriptor_allowed(ctx, fd)) {
    kvsyserrtext(ctx, EACCES);
    return nullptr;
  }
  int err = EBADF;
  kvplat::FdKind kind = kvplat::fd_kind(fd, &err);
  const bool standard = is_standard(fd);
  if (kind == kvplat::FdKind::invalid && !standard) {
    kvsyserrtext(ctx, err);
    return nullptr;
  }
  int flags = standard ? fd + 1 : 0;
  if (kind == kvplat::FdKind::console) {
    kvfh_console(info, enc);
  } else if (standard) {
    info->mode |= F_LINBUF;
    set_default_encoding(enc, "sys");
  }
  if (kind != kvplat::FdKind::disk) flags |= KVFH_NOSEEK;
  if ((info->mode & F_APPEND) && (standard || kind == kvplat::FdKind::disk)) flags |= KVFH_APPEND;
  return kvfh_new(ctx, flags, standard ? -1 : fd);
}

int64_t sysfd_size(kvexecctx *, const char *fname) { return kvplat::fd_size(parse_fd(fname)); }

}  // namespace

kviodrvop kvdrv_sysfdops[] = {
    {KVIODRV_OPEN, kvdrv_op(sysfd_open)},
    {KVIODRV_CLOSE, kvdrv_op(kvfh_close)},
    {KVIODRV_READ, kvdrv_op(kvfh_read)},
    {KVIODRV_SKIP, kvdrv_op(kvfh_skip)},
    {KVIODRV_WRITE, kvdrv_op(kvfh_write)},
    {KVIODRV_SIZE, kvdrv_op(sysfd_size)},
    {KVIODRV_INFO, const_cast<char *>("OS_file_descriptor")},
    {KVIODRV_END, nullptr},
};

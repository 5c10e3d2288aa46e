// The `tmp` driver: file names relative to the process's temporary directory, which
// they can never leave. Open, size, delete and move are the default driver's on the
// joined and checked name. Not for: making or removing the directory (tmpdir.cpp).
#include <cstring>
#include <string>

#include "kvda_const.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/drv_file.h"
#include "runtime/foundation/paths.h"
#include "runtime/foundation/tmpdir.h"

namespace {

// Longest directory plus name, leaving room for the separator and the "~" of a backup.
constexpr size_t kvtmpnamemax = kvpathmax - 3;

kvnamecheck tmp_name(kvexecctx *ctx, const char *name, char *out, bool) {
  if (kvintdefs.restrictions & KVRESTR_NOTMP) return kvnamecheck::refused;
  const char *dir = kvmaketmpdir();
  if (std::strlen(dir) + std::strlen(name) > kvtmpnamemax) return kvnamecheck::toolong;
  std::string joined = std::string(dir) + "/" + name;
  int status = kvexpandfname(ctx, joined.c_str(), out, kvpathmax, KVEXP_CHECKONLY);
  if (status == KVEXP_INVALID) return kvnamecheck::refused;
  if (status != KVEXP_ALLOWED) return kvnamecheck::toolong;
  return kvpathunder(ctx, dir, out) > 0 ? kvnamecheck::ok : kvnamecheck::refused;
}

void *tmp_open(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *enc, int *) {
  return kvnamedopen(ctx, info, fname, enc, tmp_name);
}
int64_t tmp_size(kvexecctx *ctx, const char *fname) { return kvnamedsize(ctx, fname, tmp_name); }
int tmp_delete(kvexecctx *ctx, const char *fname) { return kvnameddelete(ctx, fname, tmp_name); }
int tmp_move(kvexecctx *ctx, const char *from, const char *to) {
  return kvnamedmove(ctx, from, to, tmp_name);
}

}  // namespace

kviodrvop kvdrv_tmpops[] = {
    {KVIODRV_OPEN, kvdrv_op(tmp_open)},     {KVIODRV_CLOSE, kvdrv_op(kvfh_close)},
    {KVIODRV_READ, kvdrv_op(kvfh_read)},    {KVIODRV_SKIP, kvdrv_op(kvfh_skip)},
    {KVIODRV_WRITE, kvdrv_op(kvfh_write)},  {KVIODRV_SIZE, kvdrv_op(tmp_size)},
    {KVIODRV_DELETE, kvdrv_op(tmp_delete)}, {KVIODRV_MOVE, kvdrv_op(tmp_move)},
    {KVIODRV_INFO, const_cast<char *>("fname")},
    {KVIODRV_END, nullptr},
};

// The `tmp` driver: file names relative to the process's temporary directory, which
// they can never leave. Open, size, delete and move are the default driver's on the
// joined and checked name. Not for: making or removing the directory (tmpdir.cpp).
#include <cstring>
#include <string>

#include "kvda_const.h"
#include "runtime/exec/txtinit.h"  // upward: file drivers read and write the text data format
#include "runtime/foundation/drv_file.h"
#include "runtime/foundation/kvstate.h"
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

using tmp_ops = kvnamedops<tmp_name>;

}  // namespace

kviodrvop kvdrv_tmpops[] = {
    {KVIODRV_OPEN, kvdrv_op(tmp_ops::open)},     {KVIODRV_CLOSE, kvdrv_op(kvfh_close)},
    {KVIODRV_READ, kvdrv_op(kvfh_read)},         {KVIODRV_SKIP, kvdrv_op(kvfh_skip)},
    {KVIODRV_WRITE, kvdrv_op(kvfh_write)},       {KVIODRV_SIZE, kvdrv_op(tmp_ops::size)},
    {KVIODRV_DELETE, kvdrv_op(tmp_ops::remove)}, {KVIODRV_MOVE, kvdrv_op(tmp_ops::move)},
    {KVIODRV_INITFROM, kvdrv_op(kvtxtinitfrom)}, {KVIODRV_INITTO, kvdrv_op(kvtxtinitto)},
    {KVIODRV_INFO, const_cast<char *>("fname")}, {KVIODRV_END, nullptr},
};

// Files by stream name: copy, removal, size and move through the drivers that serve
// the names. Not for: the drivers' own operations (drv_*.cpp).
#include <cstring>
#include <string>

#include "runtime/foundation/iodrv.h"
#include "runtime/foundation/paths.h"
#include "runtime/foundation/stream.h"

namespace {

// A stream name taken apart: blanks and encoding prefixes dropped, driver and file name.
struct ParsedName {
  const char *rest = nullptr;  // after the encoding prefixes
  std::string driver;
  const char *fname = nullptr;
};

bool parse_name(const char *name, ParsedName *out) {
  const char *rest = nullptr;
  if (kvparsenc(kvskipblanks(name ? name : ""), nullptr, &rest, nullptr, 0) != 0) return false;
  out->rest = rest;
  out->fname = kvst_splitdriver(rest, &out->driver);
  return true;
}

// Calls the driver operation `code` of a stream name through `call`, or gives `fail`
// (bad name or no driver) or `missing` (the driver lacks the operation).
template <typename Fn, typename Call, typename R>
R with_driver_op(kvexecctx *ctx, const char *name, int code, R fail, R missing, Call call) {
  ParsedName parsed;
  if (!parse_name(name, &parsed)) return fail;
  kviodrv *drv = kvfinddriver(ctx, parsed.driver.c_str());
  if (!drv) return fail;
  auto fn = reinterpret_cast<Fn>(kvgetdrvop(drv, code));
  R result = fn ? call(fn, parsed.fname) : missing;
  kvreleasedrv(drv);
  return result;
}

// Reads the input straight into the output's buffer, a whole buffer at a time: when the
// output's driver asks for larger blocks (a remote file's) than the input's buffer holds
// (a local file's 2 KB), a block costs one read instead of dozens and a copy each.
int copy_into_output(kvexecctx *ctx, kvstreamset *set, kvstream *in, kvstream *out) {
  int status = 0;
  for (;;) {
    // A read that fails is a failed copy, not the end of the source.
    const int r = kvst_readinto(ctx, set, in, out->buf() + out->pos, out->bufsize - out->pos);
    if (r < 0) return -1;
    if (r == 0) return status;
    out->pos += r;
    if (out->pos == out->bufsize && kvst_writeout(ctx, set, out) != 0) status = -1;
  }
}

// Copies the current input into the current output: 0, or -1 when a read or a write
// failed.
int copy_blocks(kvexecctx *ctx, kvstreamset *set) {
  kvstream *in = set->curin;
  kvstream *out = set->curout;
  if (out->bufsize > in->bufsize && out->pos == 0 && in->pos >= in->size) return copy_into_output(ctx, set, in, out);
  int status = 0;
  for (;;) {
    // A read that fails is a failed copy, not the end of the source: what was copied so
    // far is not the whole file.
    if (kvst_refill(ctx, set, in) != 0) return -1;
    if (in->size <= 0) return status;
    if (kvwrite_bytes(ctx, in->buf(), in->size) != 0) status = -1;
    in->pos = in->size;
  }
}

}  // namespace

extern "C" {

KAVRI_EXPORT int kvfcopy(kvexecctx *ctx, const char *from, const char *to) {
  from = from ? from : "";
  to = to ? to : "";
  if (std::strcmp(from, to) == 0) return 0;
  kvst_mainlock lock(ctx == nullptr);
  if (kvopenfile(ctx, F_BINARY | F_SILENT, from) < 0) return 1;
  if (kvopenfile(ctx, F_BINARY | F_OUTPUT | F_SILENT, to) < 0) {
    kvclosefile(ctx, F_INPUT);
    return 2;
  }
  int status = copy_blocks(ctx, kvst_setof(ctx));
  status |= kvclosefile(ctx, F_OUTPUT);
  status |= kvclosefile(ctx, F_INPUT);
  return status ? 3 : 0;
}

KAVRI_EXPORT int kvfremove(kvexecctx *ctx, const char *name) {
  return with_driver_op<kviodrv_deletefn>(ctx, name, KVIODRV_DELETE, 1, 4,
                                          [ctx](kviodrv_deletefn fn, const char *fname) { return fn(ctx, fname); });
}

KAVRI_EXPORT int64_t kvfsize(kvexecctx *ctx, const char *name) {
  return with_driver_op<kviodrv_sizefn>(ctx, name, KVIODRV_SIZE, int64_t{-1}, int64_t{-1},
                                        [ctx](kviodrv_sizefn fn, const char *fname) { return fn(ctx, fname); });
}

KAVRI_EXPORT int kvfmove(kvexecctx *ctx, const char *from, const char *to) {
  ParsedName source, target;
  if (!parse_name(from, &source) || !*source.rest) return 1;
  const char *copy_target = to ? to : "";
  if (parse_name(to, &target) && *target.rest) {
    copy_target = target.rest;
    if (source.driver == target.driver) {
      kviodrv *drv = kvfinddriver(ctx, source.driver.c_str());
      if (!drv) return 1;
      auto move = reinterpret_cast<kviodrv_movefn>(kvgetdrvop(drv, KVIODRV_MOVE));
      int result = move ? move(ctx, source.fname, target.fname) : 0;
      kvreleasedrv(drv);
      if (move) return result;
    }
  }
  int copied = kvfcopy(ctx, source.rest, copy_target);
  return copied == 0 ? kvfremove(ctx, source.rest) : copied;
}

}  // extern "C"

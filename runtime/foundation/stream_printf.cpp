// printf on the current streams: kvprintf to the current output, kvdispmsg and
// kvnidispmsg to the error stream, with the context's real format and text tolerance;
// the runtime's message lines on their way to the error stream.
// Not for: the formatting itself (the formatted writer in fmtout.cpp).
#include <cstdarg>

#include "runtime/foundation/fmtout.h"
#include "runtime/foundation/kvstate.h"
#include "runtime/foundation/stream.h"

namespace {

// The formatted writer on stream s with the real format of ctx (the defaults without).
int write_formatted(kvexecctx *ctx, kvstream *s, const char *format, va_list args) {
  if (!ctx) return kvfmtwrite(ctx, s, kvdefrealfmt, 0, kvdefzerotol, format, args);
  double zerotol = (ctx->flags & KVCTX_TXTZTOL) ? ctx->zerotol : -1.0;
  return kvfmtwrite(ctx, s, ctx->realfmt, ctx->realfmtflags, zerotol, format, args);
}

}  // namespace

int kvst_errout(kvexecctx *ctx, const char *text, size_t length) {
  kvst_mainlock lock(ctx == nullptr);
  kvstreamset *set = kvst_setof(ctx);
  if (!set || !set->err) return kvst_noerrstream;
  return kvdispmsg(ctx, "%.*s", static_cast<int>(length), text);
}

extern "C" {

KAVRI_EXPORT int kvprintf(kvexecctx *ctx, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int result = write_formatted(ctx, kvst_setof(ctx)->curout, format, args);
  va_end(args);
  return result;
}

KAVRI_EXPORT int kvdispmsg(kvexecctx *ctx, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int result = write_formatted(ctx, kvst_setof(ctx)->err, format, args);
  va_end(args);
  return result;
}

KAVRI_EXPORT void kvnidispmsg(kvexecctx *ctx, const char *format, ...) {
  kvst_mainlock lock(ctx == nullptr);
  va_list args;
  va_start(args, format);
  write_formatted(ctx, kvst_setof(ctx)->err, format, args);
  va_end(args);
}

}  // extern "C"

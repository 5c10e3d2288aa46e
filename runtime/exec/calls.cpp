// Calls outside the interpreter loop: calling an internal function by number (on the context's stack or on a caller's
// area), the routine-reference target for invalid references, and native calls with a format of arguments (kvcallsc).
// Also installs the interpreter as the runner of routine references.
#include <alloca.h>

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvinterp.h"
#include "runtime/foundation/messages.h"
#include "runtime/values/refs.h"

namespace {

// Runs fn with the context's stack replaced by an area of n slots, top its last slot.
template <class F>
int onArea(kvexecctx *ctx, int n, kvslot *area, int room, F fn) {
  assert(n >= 0 && room >= 0 && (area || n + room == 0));
  kvslot *sp = ctx->sp, *base = ctx->stackbase, *end = ctx->stackend;
  ctx->stackbase = area;
  ctx->sp = area + n - 1;
  ctx->stackend = area + n + room;
  int status = fn();
  ctx->sp = sp;
  ctx->stackbase = base;
  ctx->stackend = end;
  return status;
}

// The runners through which routine references reach the interpreter.
struct RunnersInstaller {
  RunnersInstaller() {
    static const kvprocrunners runners = {kvexecproc, kvmathfunc, kvcallifunc};
    kvsetprocrunners(&runners);
  }
} const kInstallRunners;

}  // namespace

int kvcallifunc(kvexecctx *ctx, int number) {
  if (number < 0 || number >= static_cast<int>(KV_NBIFUNCS)) return KV_ST_UNKNOWN;
  return kvifunctable.fn[number](ctx);
}

int kvcallifuncstack(kvexecctx *ctx, int number, int n, kvslot *area) {
  return onArea(ctx, n, area, 0, [&] { return kvcallifunc(ctx, number); });
}

int kvbadref(kvexecctx *ctx, void *, kvslot *, kvprocref *) {
  kverror(ctx, KVMSG_2_GENERAL_ERROR, "call", "invalid function reference");
  return KV_ST_UNKNOWN;
}

int kvcallsc(kvmodel *model, kvdsorec *module, int number, void *result, const char *format, ...) {
  const int n = format ? static_cast<int>(std::strlen(format)) : 0;
  for (int i = 0; i < n; ++i)
    if (format[i] != 'i' && format[i] != 'r' && format[i] != 'p') {
      kverror(model ? model->runctx : nullptr, KVMSG_2_GENERAL_ERROR, "callsc_pp", "Wrong stack format for kvcallsc");
      return KV_ST_REPORTED;
    }
  // n + 1 slots: the lowest stays free, the first argument goes to the top; one more
  // slot above the top for a result the callee pushes.
  auto *area = static_cast<kvslot *>(alloca(sizeof(kvslot) * static_cast<size_t>(n + 2)));
  std::memset(area, 0, sizeof(kvslot) * static_cast<size_t>(n + 2));
  va_list args;
  va_start(args, format);
  for (int i = 0; i < n; ++i) {
    kvslot &slot = area[n - i];
    if (format[i] == 'i')
      slot.i = va_arg(args, int);
    else if (format[i] == 'r')
      slot.r = va_arg(args, double);
    else
      slot.p = va_arg(args, void *);
  }
  va_end(args);

  auto call = [&](kvexecctx *ctx) {
    int status = onArea(ctx, n + 1, area, 1, [&] {
      int st = module ? kvcalldsofct(ctx, module, number) : kvcallifunc(ctx, number);
      if (result) std::memcpy(result, ctx->sp, sizeof(kvslot));
      return st;
    });
    return status;
  };

  if (kvexecctx *running = model->runctx) return call(running);
  if (!model->savedprobs) return KV_ST_NOSTATE;
  kvexecctx ctx;
  kvinitctx(&ctx, model);
  // The saved state of the last run: its current problems.
  const size_t nslots = 1 + static_cast<size_t>(model->nbpbcomps);
  ctx.probslots = static_cast<void **>(kvctxalloc(&ctx, sizeof(void *) * nslots, 0));
  std::memcpy(ctx.probslots, model->savedprobs, sizeof(void *) * nslots);
  int status = call(&ctx);
  kvendctx(&ctx);
  return status;
}

// Execution-context services that need no interpreter: the context's stack-discipline
// memory and temporary contexts for work on a model outside a run.
#include <cstring>

#include "runtime/exec/kvexec.h"

// Modules read the operand stack and the current problem's slots through kvctxhead: the
// context must begin with exactly those fields.
static_assert(offsetof(kvexecctx, sp) == offsetof(kvctxhead, stacktop));
static_assert(offsetof(kvexecctx, stackbase) == offsetof(kvctxhead, stackbase));
static_assert(offsetof(kvexecctx, stackend) == offsetof(kvctxhead, stacklimit));
static_assert(offsetof(kvexecctx, model) == offsetof(kvctxhead, model));
static_assert(offsetof(kvexecctx, probslots) == offsetof(kvctxhead, pbcomps));

void *kvctxalloc(kvexecctx *ctx, size_t size, int flags) { return kvallocmem(&ctx->mm, size, flags); }

void kvctxfree(kvexecctx *ctx, void *block) { kvfreemem(&ctx->mm, block); }

uint64_t kvinitctx(kvexecctx *ctx, kvmodel *model) {
  std::memset(static_cast<void *>(ctx), 0, sizeof *ctx);
  ctx->model = model;
  kvinitmeman(&ctx->mm, 0, KVMEM_KIND_ROUND);
  ctx->zerotol = kvdefzerotol;
  ctx->realfmt = kvdefrealfmt;
  ctx->flags = KVCTX_TXTZTOL;
  if (model) {
    model->runctx = ctx;
    kvsetstopreq(model, 0);
    kvsethardstop(model, 0);
  }
  return ctx->mm.chunksize;
}

void kvinittmpctx(kvexecctx *ctx, kvmodel *model) {
  kvinitctx(ctx, model);
  ctx->stackbase = ctx->tmpstack;
  ctx->sp = ctx->tmpstack;
  ctx->stackend = ctx->tmpstack + kvtmpstackslots;
}

void kvendctx(kvexecctx *ctx) {
  kvclearmeman(&ctx->mm);
  if (ctx->model && ctx->model->runctx == ctx) ctx->model->runctx = nullptr;
}

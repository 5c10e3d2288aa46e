// Services of the core records that need no interpreter: the context's stack-discipline
// memory, temporary contexts for work on a model outside a run, the model's persistent
// memory mark and the address translation of shared globals.
#include "runtime/foundation/kvstate.h"

#include <cstring>

void *kvctxalloc(kvexecctx *ctx, size_t size, int flags) { return kvallocmem(&ctx->mm, size, flags); }

void kvctxfree(kvexecctx *ctx, void *block) { kvfreemem(&ctx->mm, block); }

uint64_t kvinitctx(kvexecctx *ctx, kvmodel *model) {
  std::memset(static_cast<void *>(ctx), 0, sizeof *ctx);
  ctx->model = model;
  // This must follow the memset, which would otherwise wipe the manager's set-up along with the
  // rest of the record.
  kvinitmeman(&ctx->mm, 0, KVMEM_KIND_ROUND);
  ctx->zerotol = kvdefzerotol;
  ctx->realfmt = kvdefrealfmt;
  kvkeeprealfmt(&ctx->realfmtcache, kvdefrealfmt);
  ctx->flags = KVCTX_TXTZTOL;
  if (model) {
    model->runctx = ctx;
    kvsetstopreq(model, 0);
    kvsethardstop(model, 0);
  }
  return ctx->mm.chunksize;
}

void kvinittmpctx(kvexecctx *ctx, kvmodel *model) {
  // The stack pointers are set after this call because it zeroes the whole record. They point into
  // the context itself, so a bytewise copy would still use the original's slots.
  kvinitctx(ctx, model);
  ctx->stackbase = ctx->tmpstack;
  ctx->sp = ctx->tmpstack;
  ctx->stackend = ctx->tmpstack + kvtmpstackslots;
}

void kvendctx(kvexecctx *ctx) {
  kvclearmeman(&ctx->mm);
  // If a later kvinitctx on the same model has put another context in runctx, that one stays
  // attached.
  if (ctx->model && ctx->model->runctx == ctx) ctx->model->runctx = nullptr;
}

void kvmarkmodelbase(kvmodel *model, int keep) {
  model->flags &= ~KVMOD_RESET;
  model->persistmark = kvnextmemblk(&model->mem, nullptr);
  if (keep) return;
  kvdicosetpres(model->dico);
  kvlexsetpres(model->lexicon);
}

void *kvgetsharedaddr(kvexecctx *ctx, void *address) {
  kvmodel *model = ctx->model;
  kvmodel *owner = model ? model->shareowner : nullptr;
  if (!address || !owner) return nullptr;
  // Outside a routine there is no frame, so only block 0's global region is searched.
  const kvcodeblock *block = ctx->frame ? ctx->frame->block : model->blocks;
  const auto *p = static_cast<const char *>(address);
  if (!block || !block->globregion || p < block->globregion || p >= block->globregion + block->globbytes)
    return nullptr;
  // Blocks of the two models are paired by position. For example, an address 16 bytes into block
  // 2's region maps to byte 16 of the owner's block 2.
  const long index = block - model->blocks;
  if (index < 0 || index >= owner->nblocks) return nullptr;
  return owner->blocks[index].globregion + (p - block->globregion);
}

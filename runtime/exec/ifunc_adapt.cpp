// Adapters for the code of older BIM formats, whose internal-function calls pass the
// address of a variable's cell where current code passes its value, create variables,
// constraints and module values in empty cells, and number user types from 0.
// The plain address-to-value adapters are kvif_deref (interpif.h).
#include "runtime/exec/interpif.h"
#include "runtime/values/ctrfuncs.h"
#include "runtime/values/linctr.h"
#include "runtime/values/misc.h"
#include "runtime/values/mpvar.h"
#include "runtime/values/problem.h"

namespace {

// Pops the cell address on top; null after message 1004 with `what`.
void **popCell(kvexecctx *ctx, const char *what) {
  auto **cell = static_cast<void **>(ctx->sp->p);
  --ctx->sp;
  if (!cell) kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, what);
  return cell;
}

// Old files number user types from 0: code + 10, the structure bits kept.
void renumberType(kvslot *slot) {
  const auto tw = static_cast<uint32_t>(kvint(slot));
  slot->i = static_cast<int32_t>((tw & ~uint32_t{KV_TYP_BASEMASK}) | ((tw + KV_TYP_FIRSTUSER) & KV_TYP_BASEMASK));
}

}  // namespace

int kvif_varinit_r(kvexecctx *ctx) {
  void **cell = popCell(ctx, "lpvar");
  if (!cell) return KV_ST_REPORTED;
  if (!*cell) *cell = kvnewvar(ctx);
  return KV_ST_OK;
}

int kvif_ctrinit_r(kvexecctx *ctx) {
  void **cell = popCell(ctx, "ctl");
  if (!cell) return KV_ST_REPORTED;
  if (*cell) return kvgeneral(ctx, "scsetnewctl", "Double constraint initialisation");
  *cell = kvnewctr(ctx);
  return KV_ST_OK;
}

int kvif_xinit_r(kvexecctx *ctx) {
  const auto tw = static_cast<uint32_t>(kvint(ctx->sp));
  --ctx->sp;
  void **cell = popCell(ctx, "extype");
  if (!cell) return KV_ST_REPORTED;
  if (*cell) return KV_ST_OK;
  kvutype *ut = kvtypeentry(ctx, tw);
  *cell = ut && ut->create ? ut->create(ctx, kvutypectx(ut), nullptr, kvtypendx(tw, 0)) : nullptr;
  return *cell ? KV_ST_OK : KV_ST_REPORTED;
}

int kvif_makesos_r(kvexecctx *ctx) {
  if (kvint(ctx->sp) & 2) {
    kvslot *target = ctx->sp - 1;
    if (!target->p) return KV_ST_NULLREF;
    target->p = *static_cast<void **>(target->p);
  }
  return kvifmakesos(ctx);
}

int kvif_copypb_r(kvexecctx *ctx) {
  renumberType(ctx->sp);
  renumberType(ctx->sp - 2);
  return kvifcopypb(ctx);
}

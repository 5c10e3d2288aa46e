// The stream part of an initialisations block (see scfinit.h).
#include "runtime/exec/scfinit.h"

#include <string>

#include "kvda_const.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/defstreams.h"

namespace {

constexpr int kvstreported = 11;
constexpr int kvstioerr = 13;

// Message 33 with the labels whose destinations are still set.
void report_left(kvexecctx *ctx, const char *fname, bool write, int count, const char **labels,
                 void **values) {
  std::string list;
  for (int i = 0; i < count; i++) {
    if (!values[i]) continue;
    if (!list.empty()) list += ",";
    list += std::string("`") + (labels[i] ? labels[i] : "") + "'";
  }
  kverror(ctx, write ? KVMSG_33_INITIALIZATION_TO_FILE_FAILED : KVMSG_33_INITIALIZATION_FROM_FILE_FAILED,
          fname, list.c_str());
}

// Each label's count as the integer entry "!#" + label of the model's dictionary.
void store_counts(kvexecctx *ctx, int count, const char **labels, const int *counts) {
  kvdico *dico = ctx->model ? ctx->model->dico : nullptr;
  if (!dico) return;
  for (int i = 0; i < count; i++) {
    if (!labels[i] || !*labels[i]) continue;
    std::string key = std::string("!#") + labels[i];
    kvhte *entry = kvfindstringl(dico, key.data(), key.size(), 0);
    if (!entry) continue;
    entry->type = KV_TYP_INT;
    entry->value.i = counts[i];
  }
}

}  // namespace

int kvinitblock(kvexecctx *ctx, const char *fname, bool write, int count, const char **labels,
                uint32_t *types, void **values, int *counts) {
  ctx->nbread = 0;
  for (int i = 0; i < count; i++) {
    if (values[i]) continue;
    kverror(ctx, KVMSG_1006_NULL_REFERENCE, "initialisations");
    return kvstreported;
  }
  const bool named = fname && *fname;
  const int direction = write ? F_OUTPUT : F_INPUT;
  if (named && kvopenfile(ctx, F_INITBLOCK | direction, fname) < 0) {
    ctx->iostatus |= write ? IOERR_OUT : IOERR_IN;
    return kvstioerr;
  }
  for (int i = 0; !write && i < count; i++) counts[i] = 0;
  int r = write ? kvinitto(ctx, count, labels, types, values)
                : kvinitfrom(ctx, count, labels, types, values, counts);
  if (named && kvclosefile(ctx, direction) != 0 && r == 0) {
    if (write) return kvstioerr;
    r = -1;
  }
  if (!write) ctx->nbread = 0;
  for (int i = 0; !write && i < count; i++) ctx->nbread += counts[i];
  if (!write && (ctx->flags & KVCTX_READCNT)) store_counts(ctx, count, labels, counts);
  if (r == 0) return 0;
  if (r < 0) return kvstioerr;
  report_left(ctx, named ? fname : "", write, count, labels, values);
  ctx->iostatus |= IOERR_IN;
  return kvstioerr;
}

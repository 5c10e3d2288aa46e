// Setting the runtime control parameters of an execution context by number, and the
// check of real formats. Not reading them, nor finding them by name.
#include <cstdint>

#include "kvnls.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/fmtout.h"
#include "runtime/foundation/paths.h"
#include "runtime/values/linexpr.h"

namespace {

bool isDigit(char c) { return (KVCTYPE(c) & KVCT_DIGIT) != 0; }

// Boolean parameters and their bit of the context's flag word.
int flagBit(int number) {
  switch (number) {
    case KVCP_IOCTRL: return KVCTX_IOCTRL;
    case KVCP_READCNT: return KVCTX_READCNT;
    case KVCP_UTC: return KVCTX_UTC;
    case KVCP_AUTOFINAL: return KVCTX_AUTOFINAL;
    case KVCP_MATHCTRL: return KVCTX_MATHCTRL;
    case KVCP_DYNIDXSORT: return KVCTX_DYNIDXSORT;
    case KVCP_TXTZTOL: return KVCTX_TXTZTOL;
    default: return 0;
  }
}

int32_t intValue(const kvslot *slot) { return static_cast<int32_t>(slot->i); }  // low 4 bytes

void setFlag(kvexecctx *ctx, int bit, bool on) {
  if (on) ctx->flags |= bit;
  else ctx->flags &= ~bit;
}

int setRealFormat(kvexecctx *ctx, const char *format) {
  int flags;
  if (kvchkrealfmt(format, &flags) != 0) return 1;
  ctx->realfmt = format;
  ctx->realfmtflags = flags;
  return 0;
}

// The new locale directory also serves every message domain of the model's modules.
int setLocaleDir(kvexecctx *ctx, const char *dir) {
  ctx->localedir = dir;
  if (kvmodel *model = ctx->model)
    for (int i = 0; i < model->nbmsgdoms; ++i) QNLSsetlocaledir(static_cast<QNLSdomain *>(model->msgdoms[i]), dir);
  return 0;
}

// The model's working directory: the value expanded to an absolute name and interned.
int setWorkDir(kvexecctx *ctx, const char *dir) {
  kvmodel *model = ctx->model;
  char buf[kvpathmax];
  if (!model || kvexpandfname(ctx, dir, buf, sizeof buf, KVEXP_PREFIX) != KVEXP_ALLOWED) return 1;
  model->workdir = kvregstring(model->lexicon, buf);
  return 0;
}

}  // namespace

int kvchkrealfmt(const char *format, int *flags) {
  const char *p = format;
  if (!p || *p++ != '%') return 1;
  for (int n = 0; n < 3 && kvisfmtflag(*p); ++n) ++p;
  if (*p == '0') return 1;
  for (int n = 0; n < 3 && isDigit(*p); ++n) ++p;
  if (*p == '.') {
    ++p;
    for (int n = 0; n < 2 && isDigit(*p); ++n) ++p;
  }
  char conversion = *p;
  if (!conversion || p[1] != '\0') return 1;
  static constexpr const char kConversions[] = "jyeEfgGaA";
  bool known = false;
  for (const char *c = kConversions; *c; ++c) known = known || *c == conversion;
  if (!known) return 1;
  *flags = kvrealfmtflags(format);
  return 0;
}

int kvsetctrlpar(kvexecctx *ctx, int number) {
  const kvslot *top = ctx->sp;
  if (int bit = flagBit(number)) {
    setFlag(ctx, bit, intValue(top) != 0);
    return 0;
  }
  switch (number) {
    case KVCP_ZEROTOL:
      if (!(top->r >= 0 && top->r < 1)) return 1;
      ctx->zerotol = top->r;
      return 0;
    case KVCP_REALFMT: return setRealFormat(ctx, static_cast<const char *>(top->p));
    case KVCP_RECLOC:
      if (intValue(top) == 0) setFlag(ctx, KVCTX_RECLOC, false);
      else if (ctx->model && ctx->model->haslineinfo) setFlag(ctx, KVCTX_RECLOC, true);
      return 0;
    case KVCP_WORKDIR: return setWorkDir(ctx, static_cast<const char *>(top->p));
    case KVCP_LOCALEDIR: return setLocaleDir(ctx, static_cast<const char *>(top->p));
    case KVCP_BIMPREFIX:
      ctx->bimprefix = static_cast<const char *>(top->p);
      return 0;
    case KVCP_MAXUNSORTED:
      kvsetmaxunsorted(ctx, intValue(top));
      return 0;
    default: return 1;
  }
}

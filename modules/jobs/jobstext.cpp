// `text` arguments of kvjobs: read and written only through kvsystem's published table
// (bound by the reset service), and the temporary zero-terminated copies that the text
// forms of the routines hand to their string forms.
#include <cstring>

#include "jobsmod.h"

namespace {

void *syscontext(const jobsctx *c) { return c->syscell ? *c->syscell : nullptr; }

template <class Fn>
Fn sysentry(const jobsctx *c, int index) {
  return c->systable ? reinterpret_cast<Fn>(const_cast<void *>(c->systable[index])) : nullptr;
}

}  // namespace

bool jobshastext(const jobsctx *c) { return c->systable && c->syscell; }

int jobstextlen(kvexecctx *ctx, jobsctx *c, kvsystext *t) {
  auto len = sysentry<kvsys_textlenfn>(c, KVSYS_TEXTLEN);
  return t && len ? len(ctx, syscontext(c), t) : 0;
}

const char *jobstextchars(kvexecctx *ctx, jobsctx *c, kvsystext *t) {
  auto chars = sysentry<kvsys_textcharsanyfn>(c, KVSYS_TEXTCHARSANY);
  const char *s = t && chars ? chars(ctx, syscontext(c), t) : nullptr;
  return s ? s : "";
}

char *jobstextwritable(kvexecctx *ctx, jobsctx *c, kvsystext *t) {
  auto chars = sysentry<kvsys_textcharsfn>(c, KVSYS_TEXTCHARS);
  return t && chars ? chars(ctx, syscontext(c), t) : nullptr;
}

char *jobstextbuf(kvexecctx *ctx, jobsctx *c, kvsystext *t, int n) {
  auto buf = sysentry<kvsys_textbuffn>(c, KVSYS_TEXTBUF);
  return t && buf ? buf(ctx, syscontext(c), t, n) : nullptr;
}

jobstextargs::~jobstextargs() {
  if (first_) kvmod_ni()->ctxfree(ctx_, first_);
}

const char *jobstextargs::copy(kvsystext *t) {
  const int n = jobstextlen(ctx_, c_, t);
  if (n <= 0) return nullptr;
  auto *p = static_cast<char *>(kvmod_ni()->ctxalloc(ctx_, static_cast<size_t>(n) + 1, 0));
  if (!p) return nullptr;
  if (!first_) first_ = p;
  std::memcpy(p, jobstextchars(ctx_, c_, t), static_cast<size_t>(n));
  p[n] = '\0';
  return p;
}

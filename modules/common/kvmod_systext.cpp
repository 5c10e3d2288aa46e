// The text entries of kvsystem's published table, bound once per run.
#include "kvmod_systext.h"

#include "kvmod_peer.h"

namespace {

template <class Fn>
Fn entry(const kvmod_systext &s, int index) {
  return kvmod_hassystext(s) ? reinterpret_cast<Fn>(const_cast<void *>(s.table[index])) : nullptr;
}

void *syscontext(const kvmod_systext &s) { return *s.ctxcell; }

}  // namespace

bool kvmod_bindsystext(kvexecctx *ctx, kvmod_systext *out) {
  kvmod_peer peer;
  kvmod_findpeer(ctx, "kvsystem", &peer);
  *out = kvmod_systext{peer.ctxcell ? static_cast<const void *const *>(peer.table) : nullptr, peer.ctxcell};
  return kvmod_hassystext(*out);
}

int kvmod_textlen(kvexecctx *ctx, const kvmod_systext &s, kvsystext *t) {
  auto length = entry<kvsys_textlenfn>(s, KVSYS_TEXTLEN);
  return t && length ? length(ctx, syscontext(s), t) : 0;
}

const char *kvmod_textchars(kvexecctx *ctx, const kvmod_systext &s, kvsystext *t) {
  auto chars = entry<kvsys_textcharsanyfn>(s, KVSYS_TEXTCHARSANY);
  const char *text = t && chars ? chars(ctx, syscontext(s), t) : nullptr;
  return text ? text : "";
}

char *kvmod_textbuffer(kvexecctx *ctx, const kvmod_systext &s, kvsystext *t, int n) {
  auto buffer = entry<kvsys_textbuffn>(s, KVSYS_TEXTBUF);
  return t && buffer ? buffer(ctx, syscontext(s), t, n) : nullptr;
}

// The text entries of kvsystem's published table, bound once per run.
#include "kvmod_systext.h"

#include "kvmod_peer.h"

namespace {

// Reads the cell at each call, so a context put there after the binding is still found. Callers
// test kvmod_hassystext first, since a null ctxcell would be dereferenced here.
void *syscontext(const kvmod_systext &s) { return *s.ctxcell; }

}  // namespace

bool kvmod_bindsystext(kvexecctx *ctx, kvmod_systext *out) {
  kvmod_peer peer;
  // The result can be ignored: a module not found leaves peer cleared, so both fields of *out
  // become null.
  kvmod_findpeer(ctx, "kvsystem", &peer);
  *out = kvmod_systext{peer.ctxcell ? static_cast<const kvsys_table *>(peer.table) : nullptr, peer.ctxcell};
  return kvmod_hassystext(*out);
}

int kvmod_textlen(kvexecctx *ctx, const kvmod_systext &s, kvsystext *t) {
  return t && kvmod_hassystext(s) ? s.table->textlen(ctx, syscontext(s), t) : 0;
}

const char *kvmod_textchars(kvexecctx *ctx, const kvmod_systext &s, kvsystext *t) {
  const char *text = t && kvmod_hassystext(s) ? s.table->textcharsany(ctx, syscontext(s), t) : nullptr;
  // A null from the table's entry also becomes "", so callers never receive null.
  return text ? text : "";
}

char *kvmod_textbuffer(kvexecctx *ctx, const kvmod_systext &s, kvsystext *t, int n) {
  return t && kvmod_hassystext(s) ? s.table->textbuf(ctx, syscontext(s), t, n) : nullptr;
}

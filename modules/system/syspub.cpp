// kvsystem's published table: the entries other modules call with their execution
// context and kvsystem's per-run context. An entry called without that context answers
// its failure value, so a caller sees "not available", not a crash.
#include <cstdlib>
#include <cstring>

#include "kvsystem.h"
#include "sysexec.h"
#include "sysmod.h"

namespace {

syscontext *sysc(void *c) { return static_cast<syscontext *>(c); }
systext *astext(kvsystext *t) { return reinterpret_cast<systext *>(t); }

int setenvpriv(kvexecctx *ctx, void *c, const char *name, const char *value) {
  return c ? syssetenvpriv(ctx, sysc(c), name, value) : -1;
}
const char *getenvreg(kvexecctx *ctx, void *c, const char *name) {
  return c ? sysgetenvreg(ctx, sysc(c), name) : nullptr;
}
// A caller without kvsystem's context (its run failed to make one) gets no bytes.
int textlen(kvexecctx *, void *, kvsystext *t) { return txtlen(astext(t)); }
char *textchars(kvexecctx *, void *c, kvsystext *t) {
  return c && t && !txtisconst(astext(t)) ? txtbytes(sysc(c), astext(t)) : nullptr;
}
const char *textcharsany(kvexecctx *, void *c, kvsystext *t) { return c && t ? txtbytes(sysc(c), astext(t)) : nullptr; }

char *textbuf(kvexecctx *ctx, void *cv, kvsystext *tv, int n) {
  systext *t = astext(tv);
  syscontext *c = sysc(cv);
  if (!t || !c) return nullptr;
  if (txtisconst(t)) {
    sysmsg(ctx, "SYSTEM: Trying to modify a constant.\n");
    return nullptr;
  }
  if (n < 0) n = 0;  // a negative size cannot be given: the text becomes empty
  const int old = t->len;
  char *p = txtreserve(ctx, c, t, n);
  if (p && n > old) std::memset(p + old, c->fillchar, static_cast<size_t>(n - old));
  return p;
}

// Programs for other modules: no allow-list here (the callers apply their own rules).
int runcmd(kvexecctx *ctx, void *c, const char *command) { return c ? sysruncmd(ctx, sysc(c), command) : KVSYS_NOTRUN; }
int runargv(kvexecctx *ctx, void *c, const char **argv) { return c ? sysrunargv(ctx, sysc(c), argv) : KVSYS_NOTRUN; }
// A null block asks for a new one; a block is freed.
void *envblockop(kvexecctx *ctx, void *c, void *block) {
  if (block) {
    std::free(block);
    return nullptr;
  }
  return c ? sysenvblock(ctx, sysc(c)) : nullptr;
}

}  // namespace

const kvsys_table kSysPublished = {
    .setenvpriv = setenvpriv,
    .getenvreg = getenvreg,
    .runcmd = runcmd,
    .textlen = textlen,
    .textchars = textchars,
    .textbuf = textbuf,
    .envblockop = envblockop,
    .timefields = sysgettimeof,
    .timeset = syssettimeof,
    .datefields = sysgetdateof,
    .dateset = syssetdateof,
    .datetimefields = sysgetdatetimeof,
    .datetimeset = syssetdatetimeof,
    .textcharsany = textcharsany,
    .runargv = runargv,
};

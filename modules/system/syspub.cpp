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

template <class Fn>
void *entry(Fn fn) {
  return reinterpret_cast<void *>(fn);
}

// Each entry checked against the public signature other modules call it by.
constexpr kvsys_setenvprivfn kSetenv = setenvpriv;
constexpr kvsys_getenvregfn kGetenv = getenvreg;
constexpr kvsys_runcmdfn kRuncmd = runcmd;
constexpr kvsys_textlenfn kTextlen = textlen;
constexpr kvsys_textcharsfn kTextchars = textchars;
constexpr kvsys_textbuffn kTextbuf = textbuf;
constexpr kvsys_envblockopfn kEnvblock = envblockop;
constexpr kvsys_timefieldsfn kTimefields = sysgettimeof;
constexpr kvsys_timesetfn kTimeset = syssettimeof;
constexpr kvsys_datefieldsfn kDatefields = sysgetdateof;
constexpr kvsys_datesetfn kDateset = syssetdateof;
constexpr kvsys_datetimefieldsfn kDtfields = sysgetdatetimeof;
constexpr kvsys_datetimesetfn kDtset = syssetdatetimeof;
constexpr kvsys_textcharsanyfn kTextcharsany = textcharsany;
constexpr kvsys_runargvfn kRunargv = runargv;

}  // namespace

void *const kSysPublished[KVSYS_NBENTRIES] = {
    entry(kSetenv),  entry(kGetenv),   entry(kRuncmd),     entry(kTextlen),      entry(kTextchars),
    entry(kTextbuf), entry(kEnvblock), entry(kTimefields), entry(kTimeset),      entry(kDatefields),
    entry(kDateset), entry(kDtfields), entry(kDtset),      entry(kTextcharsany), entry(kRunargv),
};

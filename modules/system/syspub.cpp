// kvsystem's published table: the entries other modules call with their execution
// context and kvsystem's per-run context. Entries whose subject is not built yet answer
// their failure value (never a null entry), so a caller sees "not available", not a crash.
#include <cstring>

#include "kvsystem.h"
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

// Entries of later work: programs and the environment block.
int notrun(kvexecctx *, void *, const char *) { return KVSYS_NOTRUN; }
void *noblock(kvexecctx *, void *, void *) { return nullptr; }
int noargv(kvexecctx *, void *, const char **) { return KVSYS_NOTRUN; }

template <class Fn>
void *entry(Fn fn) {
  return reinterpret_cast<void *>(fn);
}

// Each entry checked against the public signature other modules call it by.
constexpr kvsys_setenvprivfn kSetenv = setenvpriv;
constexpr kvsys_getenvregfn kGetenv = getenvreg;
constexpr kvsys_runcmdfn kRuncmd = notrun;
constexpr kvsys_textlenfn kTextlen = textlen;
constexpr kvsys_textcharsfn kTextchars = textchars;
constexpr kvsys_textbuffn kTextbuf = textbuf;
constexpr kvsys_envblockopfn kEnvblock = noblock;
constexpr kvsys_timefieldsfn kTimefields = sysgettimeof;
constexpr kvsys_timesetfn kTimeset = syssettimeof;
constexpr kvsys_datefieldsfn kDatefields = sysgetdateof;
constexpr kvsys_datesetfn kDateset = syssetdateof;
constexpr kvsys_datetimefieldsfn kDtfields = sysgetdatetimeof;
constexpr kvsys_datetimesetfn kDtset = syssetdatetimeof;
constexpr kvsys_textcharsanyfn kTextcharsany = textcharsany;
constexpr kvsys_runargvfn kRunargv = noargv;

}  // namespace

void *const kSysPublished[KVSYS_NBENTRIES] = {
    entry(kSetenv),  entry(kGetenv),   entry(kRuncmd),     entry(kTextlen),      entry(kTextchars),
    entry(kTextbuf), entry(kEnvblock), entry(kTimefields), entry(kTimeset),      entry(kDatefields),
    entry(kDateset), entry(kDtfields), entry(kDtset),      entry(kTextcharsany), entry(kRunargv),
};

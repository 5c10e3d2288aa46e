// Text areas (`textarea`: a start and the position after the end, in characters) with
// their accessors and the area forms of copytext, cuttext and deltext, and the two
// character-level routines on positions: getsize of a text and setchar.
#include <cstdio>
#include <cstring>

#include "kvnls.h"
#include "sysdtroutines.h"
#include "sysmod.h"
#include "txtargs.h"
#include "txtroutines.h"

namespace {

syscell16 *argarea(kvexecctx *ctx, int k) { return static_cast<syscell16 *>(kvmod_top(ctx)[-k].p); }

int start(const syscell16 *a) { return static_cast<int32_t>(a->first); }
int succ(const syscell16 *a) { return static_cast<int32_t>(a->second); }

// Replaces the area (argument 1) by its first and last positions and runs the routine
// taking (text, first, last): one stack slot more than the routine received.
int withrange(kvexecctx *ctx, void *cv, kvdsofctfn routine) {
  const syscell16 *a = argarea(ctx, 1);
  if (!a) return sysfail(ctx, "SYSTEM: Object not initialised.\n");
  if (!kvmod_canpush(ctx, 1)) return 4;
  kvslot *&sp = kvmod_top(ctx);
  const kvslot text = sp[0];
  const int first = start(a), last = static_cast<int>(static_cast<uint32_t>(succ(a)) - 1u);
  ++sp;
  sp[0] = text;
  sp[-1].i = first;
  sp[-2].i = last;
  return routine(ctx, cv);
}

// The UTF-8 bytes of a character code: their number, 0 when the code has none.
int encode(int code, char out[4]) {
  if (code <= 0) return 0;
  if (code < 128) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  return QNLScodetoutf8(static_cast<unsigned>(code), out);
}

// Replaces the bytes [at, at + oldn) of t by the n bytes of enc, the character count kept.
bool replacebytes(kvexecctx *ctx, syscontext *c, systext *t, int at, int oldn, const char *enc, int n) {
  const int len = t->len, nchars = t->nchars, tail = len - at - oldn;
  if (n > oldn) {
    char *p = txtreserve(ctx, c, t, static_cast<int64_t>(len) + n - oldn);
    if (!p) return false;
    std::memmove(p + at + n, p + at + oldn, static_cast<size_t>(tail));
    std::memcpy(p + at, enc, static_cast<size_t>(n));
  } else {
    char *p = txtbytes(c, t);
    std::memmove(p + at + n, p + at + oldn, static_cast<size_t>(tail));
    std::memcpy(p + at, enc, static_cast<size_t>(n));
    if (!txtreserve(ctx, c, t, static_cast<int64_t>(len) + n - oldn)) return false;  // a shrink
  }
  t->nchars = nchars;
  return true;
}

// Appends `fill` copies of the fill byte and then enc; the count becomes nchars.
bool appendchars(kvexecctx *ctx, syscontext *c, systext *t, int fill, const char *enc, int n, int nchars) {
  const int len = t->len;
  char *p = txtreserve(ctx, c, t, static_cast<int64_t>(len) + fill + n);
  if (!p) return false;
  std::memset(p + len, c->fillchar, static_cast<size_t>(fill));
  std::memcpy(p + len + fill, enc, static_cast<size_t>(n));
  t->nchars = nchars;
  return true;
}

int setcharat(kvexecctx *ctx, syscontext *c, systext *t, int n, int code) {
  char enc[4];
  const int bytes = encode(code, enc);
  if (bytes <= 0) return kvmod_error(ctx, sys_messages, "SYSTEM: Invalid character code %d.\n", code);
  if (!writable(ctx, t)) return kSysStop;
  if (n < 1) return 0;
  const int count = txtgetnchars(c, t);
  if (count == t->len && bytes == 1) {
    if (n > t->len) return appendchars(ctx, c, t, n - 1 - t->len, enc, 1, n) ? 0 : kSysStop;
    txtbytes(c, t)[n - 1] = enc[0];
    return 0;
  }
  if (n <= count) {
    const char *s = txtread(c, t);
    const char *at = txtcharpos(c, t, n);
    const char *next = at;
    const int old = QNLSutf8tocode(&next, s + t->len);
    if (old < 0 || old == code) return 0;
    return replacebytes(ctx, c, t, static_cast<int>(at - s), static_cast<int>(next - at), enc, bytes) ? 0 : kSysStop;
  }
  return appendchars(ctx, c, t, n - 1 - count, enc, bytes, n) ? 0 : kSysStop;
}

}  // namespace

int areatostring(kvexecctx *, void *, void *obj, char *buf, int size, int) {
  const auto *a = static_cast<const syscell16 *>(obj);
  return std::snprintf(buf, size > 0 ? static_cast<size_t>(size) : 0, "start: %d succ:%d", a ? start(a) : 0,
                       a ? succ(a) : 0);
}

namespace sysdate {

int getsucc(kvexecctx *ctx, void *) {
  const syscell16 *a = argarea(ctx, 0);
  return a ? intresult(ctx, 1, succ(a)) : sysfail(ctx, "SYSTEM: Object not initialised.\n");
}
int setsucc(kvexecctx *ctx, void *) {
  syscell16 *a = argarea(ctx, 0);
  if (!a) return sysfail(ctx, "SYSTEM: Object not initialised.\n");
  a->second = static_cast<uint32_t>(argint(ctx, 1));
  return done(ctx, 2);
}
int areasize(kvexecctx *ctx, void *) {
  const syscell16 *a = argarea(ctx, 0);
  if (!a) return sysfail(ctx, "SYSTEM: Object not initialised.\n");
  return intresult(ctx, 1, static_cast<int32_t>(a->second - a->first));
}
int textsize(kvexecctx *ctx, void *cv) { return intresult(ctx, 1, txtgetnchars(sysc(cv), argtext(ctx, 0))); }

int copyarea(kvexecctx *ctx, void *cv) { return withrange(ctx, cv, sysedit::copyrange); }
int copystrarea(kvexecctx *ctx, void *cv) { return withrange(ctx, cv, sysedit::copystrrange); }
int cutarea(kvexecctx *ctx, void *cv) { return withrange(ctx, cv, sysedit::cutrange); }
int delarea(kvexecctx *ctx, void *cv) { return withrange(ctx, cv, sysedit::delrange); }

int setchar(kvexecctx *ctx, void *cv) {
  const int st = setcharat(ctx, sysc(cv), argtext(ctx, 0), argint(ctx, 1), argint(ctx, 2));
  return st ? st : done(ctx, 3);
}

}  // namespace sysdate

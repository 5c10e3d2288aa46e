// Text constructors, operators and comparisons: the routines behind `text(...)`, `:=`,
// `+=`, `+`, `-`, `*`, `<`, `<=`, `=` on texts and `compareic`. Operands are borrowed: the
// compiled code keeps its references and deletes its temporaries after the call, so a
// result is always a reference of its own (a new text, or an operand with one more
// reference), and only `:=` and `+=` change a text, their target. `+=` grows the target
// in place, so a loop that extends one text does not copy it.
#include <strings.h>
#include <cstdio>
#include <cstring>

#include "sysarch.h"
#include "sysdtroutines.h"
#include "sysexec.h"
#include "sysmod.h"
#include "sysregex.h"
#include "txtargs.h"
#include "txtroutines.h"

namespace {

// The result is t itself: one more reference for the caller.
systext *addref(systext *t) {
  if (t) ++t->refs;
  return t;
}

// Appends n bytes; the bytes may lie in a text, so they are found again after the growth.
bool appendbytes(kvexecctx *ctx, syscontext *c, systext *t, systext *from, const char *bytes, int n) {
  const int len = t->len, nchars = t->nchars;
  const int added = from ? from->nchars : -1;
  char *p = txtreserve(ctx, c, t, static_cast<int64_t>(len) + n);
  if (!p) return false;
  std::memmove(p + len, from ? txtbytes(c, from) : bytes, static_cast<size_t>(n));
  p[len + n] = 0;
  t->nchars = nchars >= 0 && added >= 0 ? nchars + added : -1;
  return true;
}

bool appendtext(kvexecctx *ctx, syscontext *c, systext *t, systext *s) {
  return txtlen(s) == 0 || appendbytes(ctx, c, t, s, nullptr, s->len);
}

// The byte length of a model string (0 for null); -1 after "Text string too long".
int strbytes(kvexecctx *ctx, const char *s) {
  const size_t n = s ? std::strlen(s) : 0;
  if (n <= static_cast<size_t>(kTextMaxLen)) return static_cast<int>(n);
  sysmsg(ctx, "SYSTEM: Text string too long.\n");
  return -1;
}

systext *fromstring(kvexecctx *ctx, syscontext *c, const char *s, int nchars) {
  const int n = strbytes(ctx, s);
  return n < 0 ? nullptr : txtfrom(ctx, c, s ? s : "", n, nchars);
}

// ---- Scalars as texts ----

systext *inttext(kvexecctx *ctx, syscontext *c, int v) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%d", v);
  return txtfrom(ctx, c, buf, n, n);
}

systext *realtext(kvexecctx *ctx, syscontext *c, double v) {
  char buf[128];
  const int n = kvmod_ni()->fmtreal(ctx, buf, sizeof buf, nullptr, v);
  if (n < 0 || n >= static_cast<int>(sizeof buf)) {
    sysmsg(ctx, "SYSTEM: String too long.\n");
    return nullptr;
  }
  return txtfrom(ctx, c, buf, n, n);
}

systext *booltext(kvexecctx *ctx, syscontext *c, bool v) {
  return v ? txtfrom(ctx, c, "true", 4, 4) : txtfrom(ctx, c, "false", 5, 5);
}

systext *addresstext(kvexecctx *ctx, syscontext *c, const void *p) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%#zx", reinterpret_cast<size_t>(p));
  return txtfrom(ctx, c, buf, n, n);
}

// ---- Concatenation ----

// a + b as a reference of its own; null for two null texts or after a message.
systext *concat(kvexecctx *ctx, syscontext *c, systext *a, systext *b) {
  if (txtlen(a) == 0) return addref(b ? b : a);
  if (txtlen(b) == 0) return addref(a);
  systext *r = txtclone(ctx, c, a);
  if (r && !appendtext(ctx, c, r, b)) {
    txtrelease(c, r);
    return nullptr;
  }
  return r;
}

// A scalar converted, then concatenated in argument order (scalar first when `left`).
int scalarconcat(kvexecctx *ctx, syscontext *c, systext *scalar, bool left) {
  if (!scalar) return kSysStop;
  systext *other = argtext(ctx, left ? 1 : 0);
  systext *r = left ? concat(ctx, c, scalar, other) : concat(ctx, c, other, scalar);
  txtrelease(c, scalar);
  return made(ctx, 2, r);
}

// ---- Suffix removal and repetition ----

// A copy of a without b's bytes (or the string s of n bytes) at its end.
int dropsuffix(kvexecctx *ctx, syscontext *c, systext *a, systext *b, const char *s, int n) {
  systext *r = txtclone(ctx, c, a);
  if (!r) return kSysStop;
  const char *suffix = b ? txtread(c, b) : s;  // read after the copy: chunks may have moved
  if (n > 0 && n <= r->len && std::memcmp(txtbytes(c, r) + r->len - n, suffix, static_cast<size_t>(n)) == 0 &&
      !txtreserve(ctx, c, r, r->len - n)) {
    txtrelease(c, r);
    return kSysStop;
  }
  return result(ctx, 2, r);
}

// Fills p[len, len*n) with copies of p[0, len), doubling what is copied each time.
void repeatbytes(char *p, int64_t len, int64_t total) {
  for (int64_t have = len; have < total;) {
    const int64_t step = have < total - have ? have : total - have;
    std::memcpy(p + have, p, static_cast<size_t>(step));
    have += step;
  }
  p[total] = 0;
}

bool repetitionfits(kvexecctx *ctx, int64_t len, int n) {
  if (len * n <= kTextMaxLen) return true;  // 31 bits times 31 bits: no overflow in 64
  sysmsg(ctx, "SYSTEM: Text string too long.\n");
  return false;
}

// ---- Comparisons ----

bytesview textarg(kvexecctx *ctx, syscontext *c, int k) { return textview(c, argtext(ctx, k)); }

bytesview strarg(kvexecctx *ctx, int k) { return strview(argstr(ctx, k)); }

// The first argument compared with the second: each operand a text (T) or a string (S).
template <bool FirstText, bool SecondText>
int order(kvexecctx *ctx, void *cv) {
  const bytesview a = FirstText ? textarg(ctx, sysc(cv), 0) : strarg(ctx, 0);
  const bytesview b = SecondText ? textarg(ctx, sysc(cv), 1) : strarg(ctx, 1);
  return txtcmpbytes(a.p, a.n, b.p, b.n);
}

int compareic(const char *a, const char *b) {
  const int r = strcasecmp(a, b);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

}  // namespace

// The routines, as the routine table (sysroutines.cpp) names them.
namespace systxt {

// ---- Constructors ----

int copytext(kvexecctx *ctx, void *cv) {
  systext *t = argtext(ctx, 0);
  if (!t) return result(ctx, 1, nullptr);
  return made(ctx, 1, txtclone(ctx, sysc(cv), t));
}

int fromstr(kvexecctx *ctx, void *cv) { return made(ctx, 1, fromstring(ctx, sysc(cv), argstr(ctx, 0), -1)); }

int fromint(kvexecctx *ctx, void *cv) { return made(ctx, 1, inttext(ctx, sysc(cv), argint(ctx, 0))); }

int fromreal(kvexecctx *ctx, void *cv) { return made(ctx, 1, realtext(ctx, sysc(cv), kvmod_top(ctx)->r)); }

int frombool(kvexecctx *ctx, void *cv) { return made(ctx, 1, booltext(ctx, sysc(cv), argint(ctx, 0) != 0)); }

int fromaddress(kvexecctx *ctx, void *cv) { return made(ctx, 1, addresstext(ctx, sysc(cv), kvmod_top(ctx)->p)); }

int nulltext(kvexecctx *ctx, void *) {
  (++kvmod_top(ctx))->p = nullptr;
  return 0;
}

int greatesttext(kvexecctx *ctx, void *cv) {
  systext *t = txtfrom(ctx, sysc(cv), "\xF4\x8F\xBF\xBF", 4, -1);
  if (!t) return kSysStop;
  (++kvmod_top(ctx))->p = t;
  return 0;
}

int smallesttext(kvexecctx *ctx, void *cv) {
  systext *t = txtnew(ctx, sysc(cv));
  if (!t) return kSysStop;
  (++kvmod_top(ctx))->p = t;
  return 0;
}

// ---- Assignment and append ----

int assigntext(kvexecctx *ctx, void *cv) {
  systext *t = argtext(ctx, 0), *s = argtext(ctx, 1);
  if (!writable(ctx, t)) return kSysStop;
  if (t != s && txtcopy(ctx, sysc(cv), t, s, 0) != 0) return kSysStop;
  return done(ctx, 2);
}

int assignstr(kvexecctx *ctx, void *cv) {
  systext *t = argtext(ctx, 0);
  const char *s = argstr(ctx, 1);
  if (!writable(ctx, t)) return kSysStop;
  const int n = strbytes(ctx, s);
  if (n < 0 || txtset(ctx, sysc(cv), t, s, n, -1) != 0) return kSysStop;
  return done(ctx, 2);
}

int appendtextop(kvexecctx *ctx, void *cv) {
  syscontext *c = sysc(cv);
  systext *t = argtext(ctx, 0), *s = argtext(ctx, 1);
  if (!writable(ctx, t)) return kSysStop;
  return appendtext(ctx, c, t, s) ? done(ctx, 2) : kSysStop;
}

int appendstr(kvexecctx *ctx, void *cv) {
  systext *t = argtext(ctx, 0);
  const char *s = argstr(ctx, 1);
  if (!writable(ctx, t)) return kSysStop;
  const int n = strbytes(ctx, s);
  if (n < 0 || (n > 0 && !appendbytes(ctx, sysc(cv), t, nullptr, s, n))) return kSysStop;
  t->nchars = -1;
  return done(ctx, 2);
}

int concatop(kvexecctx *ctx, void *cv) {
  systext *r = concat(ctx, sysc(cv), argtext(ctx, 0), argtext(ctx, 1));
  if (!r && (argtext(ctx, 0) || argtext(ctx, 1))) return kSysStop;
  return result(ctx, 2, r);
}

int swapconcat(kvexecctx *ctx, void *cv) {
  systext *r = concat(ctx, sysc(cv), argtext(ctx, 1), argtext(ctx, 0));
  if (!r && (argtext(ctx, 0) || argtext(ctx, 1))) return kSysStop;
  return result(ctx, 2, r);
}

// text + string
int concatstr(kvexecctx *ctx, void *cv) {
  syscontext *c = sysc(cv);
  systext *a = argtext(ctx, 0);
  const char *s = argstr(ctx, 1);
  if (txtlen(a) == 0) return made(ctx, 2, fromstring(ctx, c, s, -1));
  if (!s) return result(ctx, 2, addref(a));
  const int n = strbytes(ctx, s);
  systext *r = n < 0 ? nullptr : txtclone(ctx, c, a);
  if (!r || !appendbytes(ctx, c, r, nullptr, s, n)) {
    txtrelease(c, r);
    return kSysStop;
  }
  r->nchars = -1;
  return result(ctx, 2, r);
}

// string + text
int strconcat(kvexecctx *ctx, void *cv) {
  syscontext *c = sysc(cv);
  const char *s = argstr(ctx, 0);
  systext *b = argtext(ctx, 1);
  if (txtlen(b) == 0) return made(ctx, 2, fromstring(ctx, c, s, -1));
  if (!s) return result(ctx, 2, addref(b));
  const int n = strbytes(ctx, s);
  systext *r = n < 0 ? nullptr : txtclone(ctx, c, b);
  const int len = b->len;
  char *p = r ? txtreserve(ctx, c, r, static_cast<int64_t>(len) + static_cast<int64_t>(n)) : nullptr;
  if (!p) {
    txtrelease(c, r);
    return kSysStop;
  }
  std::memmove(p + n, p, static_cast<size_t>(len));
  std::memcpy(p, s, n);
  return result(ctx, 2, r);
}

int concatint(kvexecctx *ctx, void *cv) {
  return scalarconcat(ctx, sysc(cv), inttext(ctx, sysc(cv), argint(ctx, 1)), false);
}

int intconcat(kvexecctx *ctx, void *cv) {
  return scalarconcat(ctx, sysc(cv), inttext(ctx, sysc(cv), argint(ctx, 0)), true);
}

int concatreal(kvexecctx *ctx, void *cv) {
  return scalarconcat(ctx, sysc(cv), realtext(ctx, sysc(cv), kvmod_top(ctx)[-1].r), false);
}

int realconcat(kvexecctx *ctx, void *cv) {
  return scalarconcat(ctx, sysc(cv), realtext(ctx, sysc(cv), kvmod_top(ctx)->r), true);
}

int concatbool(kvexecctx *ctx, void *cv) {
  return scalarconcat(ctx, sysc(cv), booltext(ctx, sysc(cv), argint(ctx, 1) != 0), false);
}

int boolconcat(kvexecctx *ctx, void *cv) {
  return scalarconcat(ctx, sysc(cv), booltext(ctx, sysc(cv), argint(ctx, 0) != 0), true);
}

int minustext(kvexecctx *ctx, void *cv) {
  systext *a = argtext(ctx, 0), *b = argtext(ctx, 1);
  if (!a) return result(ctx, 2, nullptr);
  if (txtlen(b) == 0) return result(ctx, 2, addref(a));
  return dropsuffix(ctx, sysc(cv), a, b, nullptr, b->len);
}

int minusstr(kvexecctx *ctx, void *cv) {
  systext *a = argtext(ctx, 0);
  const char *s = argstr(ctx, 1);
  if (!a) return result(ctx, 2, nullptr);
  if (!s) return result(ctx, 2, addref(a));
  const size_t n = std::strlen(s);
  return dropsuffix(ctx, sysc(cv), a, nullptr, s,
                    n > static_cast<size_t>(kTextMaxLen) ? kTextMaxLen + 1 : static_cast<int>(n));
}

int repeattext(kvexecctx *ctx, void *cv) {
  syscontext *c = sysc(cv);
  systext *t = argtext(ctx, 0);
  const int n = argint(ctx, 1);
  if (n < 0) return sysfail(ctx, "SYSTEM: Text iteration requires a positive integer.\n");
  if (!t || n == 1) return result(ctx, 2, addref(t));
  if (n == 0 || t->len == 0) return result(ctx, 2, nullptr);
  if (!repetitionfits(ctx, t->len, n)) return kSysStop;
  systext *r = txtclone(ctx, c, t);
  const int len = t->len, nchars = t->nchars;
  char *p = r ? txtreserve(ctx, c, r, static_cast<int64_t>(len) * n) : nullptr;
  if (!p) {
    txtrelease(c, r);
    return kSysStop;
  }
  repeatbytes(p, len, static_cast<int64_t>(len) * n);
  r->nchars = nchars >= 0 ? nchars * n : -1;
  return result(ctx, 2, r);
}

int repeatstr(kvexecctx *ctx, void *cv) {
  syscontext *c = sysc(cv);
  const char *s = argstr(ctx, 0);
  const int n = argint(ctx, 1);
  if (n < 0) return sysfail(ctx, "SYSTEM: Text iteration requires a positive integer.\n");
  if (!s || n == 0) return result(ctx, 2, nullptr);
  const int len = strbytes(ctx, s);
  if (len < 0 || !repetitionfits(ctx, len, n)) return kSysStop;
  systext *t = txtnew(ctx, c);
  char *p = t ? txtsetlen(ctx, c, t, static_cast<int64_t>(len) * n) : nullptr;
  if (!p) {
    txtrelease(c, t);
    return kSysStop;
  }
  std::memcpy(p, s, len);
  repeatbytes(p, static_cast<int64_t>(len), static_cast<int64_t>(len) * n);
  return result(ctx, 2, t);
}

template <bool A, bool B>
int lessop(kvexecctx *ctx, void *cv) {
  return boolresult(ctx, 2, order<A, B>(ctx, cv) < 0);
}

template <bool A, bool B>
int lesseqop(kvexecctx *ctx, void *cv) {
  return boolresult(ctx, 2, order<A, B>(ctx, cv) <= 0);
}

template <bool A, bool B>
int equalop(kvexecctx *ctx, void *cv) {
  return boolresult(ctx, 2, order<A, B>(ctx, cv) == 0);
}

int compareicstr(kvexecctx *ctx, void *) {
  const int r = compareic(strarg(ctx, 0).p, strarg(ctx, 1).p);
  kvmod_top(ctx) -= 1;
  kvmod_top(ctx)->i = r;
  return 0;
}

int compareictext(kvexecctx *ctx, void *cv) {
  const int r = compareic(textarg(ctx, sysc(cv), 0).p, textarg(ctx, sysc(cv), 1).p);
  kvmod_top(ctx) -= 1;
  kvmod_top(ctx)->i = r;
  return 0;
}

// The comparisons the routine table names.
template int lessop<true, true>(kvexecctx *, void *);
template int lessop<true, false>(kvexecctx *, void *);
template int lessop<false, true>(kvexecctx *, void *);
template int lesseqop<true, true>(kvexecctx *, void *);
template int lesseqop<true, false>(kvexecctx *, void *);
template int lesseqop<false, true>(kvexecctx *, void *);
template int equalop<true, true>(kvexecctx *, void *);
template int equalop<true, false>(kvexecctx *, void *);
template int equalop<false, true>(kvexecctx *, void *);

}  // namespace systxt

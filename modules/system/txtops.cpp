// Text constructors, operators and comparisons: the routines behind `text(...)`, `:=`,
// `+=`, `+`, `-`, `*`, `<`, `<=`, `=` on texts and `compareic`. Operands are borrowed: the
// compiled code keeps its references and deletes its temporaries after the call, so a
// result is always a reference of its own (a new text, or an operand with one more
// reference), and only `:=` and `+=` change a text, their target. `+=` grows the target
// in place, so a loop that extends one text does not copy it.
#include <strings.h>
#include <cstdio>
#include <cstring>

#include "kvmod_fcts.h"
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

// A scalar converted, then concatenated in argument order (scalar first when `left`).
int scalarconcat(kvexecctx *ctx, syscontext *c, systext *scalar, bool left) {
  if (!scalar) return kSysStop;
  systext *other = argtext(ctx, left ? 1 : 0);
  systext *r = left ? concat(ctx, c, scalar, other) : concat(ctx, c, other, scalar);
  txtrelease(c, scalar);
  return made(ctx, 2, r);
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

int compareic(const char *a, const char *b) {
  const int r = strcasecmp(a, b);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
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

}  // namespace

// ---- Operators take their operands over ----
//
// The compiler hands an arithmetic or assignment operator the values it names to keep:
// temporaries, and a variable's value as a copy of its own. The routines compute as if
// they borrowed them; these wrappers release the operands of the mask (bit k: argument k)
// once the routine is done, whatever way it ended. An assignment's value that is its
// target itself is the variable's reference and stays.

void releasetext(syscontext *c, void *p) { txtrelease(c, static_cast<systext *>(p)); }
void releasecell8(syscontext *c, void *p) { cell8release(c, static_cast<syscell8 *>(p)); }
void releasecell16(syscontext *c, void *p) { cell16release(c, static_cast<syscell16 *>(p)); }

template <int (*Fn)(kvexecctx *, void *), unsigned Mask, void (*Release)(syscontext *, void *) = releasetext>
int takesover(kvexecctx *ctx, void *cv) {
  const kvslot *top = kvmod_top(ctx);
  void *held[2] = {};
  for (int k = 0; k < 2; ++k)
    if (Mask & (1u << k)) held[k] = top[-k].p;
  if (Mask == 2 && held[1] == top[0].p) held[1] = nullptr;
  const int st = Fn(ctx, cv);
  for (void *p : held) Release(sysc(cv), p);
  return st;
}

int txtanytext(kvexecctx *ctx, void *cv);  // txtconv.cpp

#define T "|text|"
#define TA "|textarea|"
#define D "|date|"
#define TM "|time|"
#define DT "|datetime|"
#define PC "|parsectx|"
using namespace sysedit;
using namespace sysdate;
constexpr kvdsofct kSysRoutines[] = {
    {"", 0, 0, 1, "i", kvmod_getparam<sys_params>},
    {"", 1, 0, 2, "i", kvmod_setparam<sys_params>},
    {"gettime", 1000, 2, 0, "", sysfiles::gettime},
    {"getenv", 1001, 3, 1, "S", sysfiles::getenv<false>},
    {"setenv", 1002, 0, 2, "SS", sysfiles::setenv<false>},
    {"system", 1003, 0, 1, "S", sysexec::systemcmd<false>},
    {"getsysstat", 1004, 1, 0, "", sysfiles::getsysstat},
    {"fdelete", 1005, 0, 1, "S", sysfiles::fdelete<false>},
    {"fmove", 1006, 0, 2, "SS", sysfiles::fmove<false, false>},
    {"getcwd", 1008, 3, 0, "", sysfiles::getcwd},
    {"makedir", 1009, 0, 1, "S", sysfiles::makedir<false>},
    {"removedir", 1010, 0, 1, "S", sysfiles::removedir<false>},
    {"getfstat", 1011, 1, 1, "S", sysfiles::getfstat<false>},
    {"fcopy", 1012, 0, 2, "SS", sysfiles::fcopy<false, false>},
    {"qsort", 1013, 0, 2, "ba", syssort::sortarray},
    {"qsort", 1014, 0, 3, "baa", syssort::indexarray},
    {"qsort", 1015, 0, 4, "baae", syssort::indexarrayset},
    {"openpipe", 1016, 0, 1, "S", sysexec::openpipe<false>},
    {"qsort", 1017, 0, 2, "bl", syssort::sortlist},
    {"sleep", 1018, 0, 1, "i", sysfiles::sleep},
    {"getfsize", 1019, 1, 1, "S", sysfiles::getfsize<false>},
    {"getftime", 1020, 2, 2, "Si", sysfiles::getftime<false>},
    {"getsysinfo", 1021, 3, 1, "i", sysfiles::getsysinfo},
    {"getsysinfo", 1022, 3, 0, "", sysfiles::getsysinfoall},
    {"system", 1023, 0, 1, T, sysexec::systemcmd<true>},
    {"fdelete", 1024, 0, 1, T, sysfiles::fdelete<true>},
    {"fmove", 1025, 0, 2, T T, sysfiles::fmove<true, true>},
    {"fmove", 1026, 0, 2, T "s", sysfiles::fmove<true, false>},
    {"makedir", 1027, 0, 1, T, sysfiles::makedir<true>},
    {"removedir", 1028, 0, 1, T, sysfiles::removedir<true>},
    {"getfstat", 1029, 1, 1, T, sysfiles::getfstat<true>},
    {"fcopy", 1030, 0, 2, T T, sysfiles::fcopy<true, true>},
    {"fcopy", 1031, 0, 2, T "S", sysfiles::fcopy<true, false>},
    {"openpipe", 1032, 0, 1, T, sysexec::openpipe<true>},
    {"getfsize", 1033, 1, 1, T, sysfiles::getfsize<true>},
    {"getftime", 1034, 2, 2, T "i", sysfiles::getftime<true>},
    {"pathmatch", 1035, 4, 2, "SS", sysfiles::pathmatch<false, false>},
    {"pathmatch", 1036, 4, 2, T "S", sysfiles::pathmatch<true, false>},
    {"pathmatch", 1037, 4, 2, T T, sysfiles::pathmatch<true, true>},
    {"findfiles", 1038, 0, 4, "iL" T "SS", sysfiles::findfiles<1038>},
    {"findfiles", 1039, 0, 3, "iL" T "S", sysfiles::findfiles<1039>},
    {"findfiles", 1040, 0, 2, "L" T "S", sysfiles::findfiles<1040>},
    {"findfiles", 1041, 0, 1, "L" T, sysfiles::findfiles<1041>},
    {"findfiles", 1042, 0, 4, "iL" T T "S", sysfiles::findfiles<1042>},
    {"", 1043, 0, 2, "", syssort::sortlist},
    {"qsort", 1044, 0, 3, "bal", syssort::indexlist},
    {"qsort", 1045, 0, 4, "bale", syssort::indexlistset},
    {"makepath", 1046, 0, 2, "Sb", sysfiles::makepathparents<false>},
    {"makepath", 1047, 0, 2, T "b", sysfiles::makepathparents<true>},
    {"makepath", 1048, 0, 1, "S", sysfiles::makepath<false>},
    {"makepath", 1049, 0, 1, T, sysfiles::makepath<true>},
    {"tarlist", 1050, 0, 4, "i|text|L|text|S", systar::tarlist},
    {"tarlist", 1051, 0, 2, "|text|L|text|", systar::tarlistall},
    {"untar", 1052, 0, 4, "i|text||text|S", systar::untar},
    {"untar", 1053, 0, 1, "|text|", systar::untarhere},
    {"untar", 1054, 0, 2, "|text||text|", systar::untarinto},
    {"newtar", 1055, 0, 4, "i|text||text|l", systar::newtar},
    {"newtar", 1056, 0, 2, "|text|l", systar::newtarhere},
    {"", 1057, 0, 2, T "i", sysfiles::opentextname},
    {"removefiles", 1058, 0, 3, "i" T T, sysfiles::removefiles},
    {"removefiles", 1059, 0, 1, T, sysfiles::removefilesdefault},
    {"gettmpdir", 1060, 0xfff, 0, "text:", sysfiles::gettmpdir},
    {"pathsplit", 1061, 0xfff, 3, "text:i" T T, pathsplitrest},
    {"pathsplit", 1062, 0xfff, 2, "text:i" T, pathsplitonly},
    {"ziplist", 1063, 0, 4, "i|text|L|text|S", syszip::ziplist},
    {"ziplist", 1064, 0, 2, "|text|L|text|", syszip::ziplistall},
    {"unzip", 1065, 0, 5, "i|text||text|s|text|", syszip::unzipextra},
    {"unzip", 1066, 0, 1, "|text|", syszip::unziphere},
    {"unzip", 1067, 0, 2, "|text||text|", syszip::unzipinto},
    {"unzip", 1068, 0, 4, "i|text||text|S", syszip::unzip},
    {"newzip", 1069, 0, 5, "i|text||text|l|text|", syszip::newzipextra},
    {"newzip", 1070, 0, 2, "|text|l", syszip::newziphere},
    {"newzip", 1071, 0, 4, "i|text||text|l", syszip::newzip},
    {"fcopy", 1072, 0, 4, T "i" T "i", sysfiles::fcopymodes},
    {"findfiles", 1073, 0, 4, "iL" T T T, sysfiles::findfiles<1073>},
    {"findfiles", 1074, 0, 3, "iL" T T, sysfiles::findfiles<1074>},
    {"findfiles", 1075, 0, 2, "L" T T, sysfiles::findfiles<1075>},
    {"symlink", 1076, 0, 2, "SS", sysfiles::symlink},
    {"symlink", 1077, 0, 2, T T, sysfiles::symlink},
    {"getflstat", 1078, 1, 1, "S", sysfiles::getfstat<false>},
    {"getflstat", 1079, 1, 1, T, sysfiles::getfstat<true>},
    {"readlink", 1080, 0xfff, 1, "text:S", sysfiles::readlink<false>},
    {"readlink", 1081, 0xfff, 1, "text:" T, sysfiles::readlink<true>},
    {"qsort", 1082, 0, 3, "bla", syssort::keysarray},
    {"qsort", 1083, 0, 4, "blae", syssort::keysarrayset},
    {"qsort", 1084, 0, 3, "bll", syssort::keyslist},
    {"qsort", 1085, 0, 4, "blle", syssort::keyslistset},
    {"qsort", 1086, 0, 5, "bs?aa", syssort::namedarray},
    {"qsort", 1087, 0, 6, "bs?aae", syssort::namedarrayset},
    {"qsort", 1088, 0, 5, "bs?al", syssort::namedlist},
    {"qsort", 1089, 0, 6, "bs?ale", syssort::namedlistset},
    {"qsort", 1090, 0, 5, "bf?aa", syssort::refarray},
    {"qsort", 1091, 0, 6, "bf?aae", syssort::refarrayset},
    {"qsort", 1092, 0, 5, "bf?al", syssort::reflist},
    {"qsort", 1093, 0, 6, "bf?ale", syssort::reflistset},
    {"system", 1094, 0, 2, "Sl", sysexec::systemargs<false>},
    {"system", 1094, 0, 2, "S*", sysexec::systemargs<false>},
    {"system", 1095, 0, 2, T "l", sysexec::systemargs<true>},
    {"system", 1095, 0, 2, T "*", sysexec::systemargs<true>},
    {"@&", 1100, 0xfff, 1, "date:" D, copydate},
    {"@&", 1101, 0xfff, 1, "date:i", datefromday},
    {"@&", 1102, 0xfff, 3, "date:iii", datefromfields},
    {"@&", 1105, 0xfff, 1, "time:" TM, copydate},
    {"@&", 1106, 0xfff, 1, "time:i", timefromms},
    {"@&", 1107, 0xfff, 2, "time:ii", timefromhm},
    {"@&", 1108, 0xfff, 3, "time:iii", timefromhms},
    {"@&", 1109, 0xfff, 4, "time:iiii", timefromhmsm},
    {"@&", 1110, 0xfff, 1, "datetime:" DT, copydatetime},
    {"@&", 1111, 0xfff, 2, "datetime:" D TM, datetimeofparts},
    {"@&", 1112, 0xfff, 1, "datetime:i", datetimefromint},
    {"@&", 1113, 0xfff, 1, "datetime:r", datetimefromreal},
    {"@&", 1114, 0xfff, 1, "date:" T, datefromtext},
    {"@&", 1115, 0xfff, 1, "time:" T, timefromtext},
    {"@&", 1116, 0xfff, 1, "datetime:" T, datetimefromtext},
    {"@&", 1117, 0xfff, 1, "date:S", datefromstr},
    {"@&", 1118, 0xfff, 1, "time:S", timefromstr},
    {"@&", 1119, 0xfff, 1, "datetime:S", datetimefromstr},
    {"@:", 1120, 0, 2, D D, takesover<assign8, 2, releasecell8>},
    {"@:", 1121, 0, 2, TM TM, takesover<assign8, 2, releasecell8>},
    {"@:", 1122, 0, 2, DT DT, takesover<assign16, 2, releasecell16>},
    {"@-", 1130, 1, 2, D D, takesover<datediff, 3, releasecell8>},
    {"@-", 1131, 1, 2, TM TM, takesover<timediff, 3, releasecell8>},
    {"@-", 1132, 2, 2, DT DT, takesover<datetimediff, 3, releasecell16>},
    {"@+", 1135, 0xfff, 2, "date:" D "i", takesover<adddays, 1, releasecell8>},
    {"@+", 1136, 0xfff, 2, "time:" TM "i", takesover<addms, 1, releasecell8>},
    {"@+", 1137, 0xfff, 2, "datetime:" DT "r", takesover<addseconds, 1, releasecell16>},
    {"@<", 1140, 4, 2, D D, lessdate},
    {"@l", 1141, 4, 2, D D, lesseqdate},
    {"@=", 1142, 4, 2, D D, equal8},
    {"@<", 1143, 4, 2, TM TM, lesstime},
    {"@l", 1144, 4, 2, TM TM, lesseqtime},
    {"@=", 1145, 4, 2, TM TM, equal8},
    {"@<", 1146, 4, 2, DT DT, lessdatetime},
    {"@l", 1147, 4, 2, DT DT, lesseqdatetime},
    {"@=", 1148, 4, 2, DT DT, equaldatetime},
    {"@2", 1149, 0xfff, 0, "date:", greatestdate},
    {"@2", 1150, 0xfff, 0, "time:", greatesttime},
    {"@3", 1151, 0xfff, 0, "date:", leastdate},
    {"@3", 1152, 0xfff, 0, "time:", leasttime},
    {"@2", 1153, 0xfff, 0, "datetime:", greatestdatetime},
    {"@3", 1154, 0xfff, 0, "datetime:", leastdatetime},
    {"getday", 1200, 1, 1, DT, getdaydt},
    {"getday", 1201, 1, 1, D, getdayd},
    {"getmonth", 1202, 1, 1, DT, getmonthdt},
    {"getmonth", 1203, 1, 1, D, getmonthd},
    {"getyear", 1204, 1, 1, DT, getyeardt},
    {"getyear", 1205, 1, 1, D, getyeard},
    {"gethour", 1206, 1, 1, DT, gethourdt},
    {"gethour", 1207, 1, 1, TM, gethourt},
    {"getminute", 1208, 1, 1, DT, getminutedt},
    {"getminute", 1209, 1, 1, TM, getminutet},
    {"getsecond", 1210, 1, 1, DT, getseconddt},
    {"getsecond", 1211, 1, 1, TM, getsecondt},
    {"getmsec", 1212, 1, 1, DT, getmsecdt},
    {"getmsec", 1213, 1, 1, TM, getmsect},
    {"getdate", 1214, 0xfff, 1, "date:" DT, getdateof},
    {"gettime", 1215, 0xfff, 1, "time:" DT, gettimeof},
    {"setday", 1220, 0, 2, DT "i", setdaydt},
    {"setday", 1221, 0, 2, D "i", setdayd},
    {"setmonth", 1222, 0, 2, DT "i", setmonthdt},
    {"setmonth", 1223, 0, 2, D "i", setmonthd},
    {"setyear", 1224, 0, 2, DT "i", setyeardt},
    {"setyear", 1225, 0, 2, D "i", setyeard},
    {"sethour", 1226, 0, 2, DT "i", sethourdt},
    {"sethour", 1227, 0, 2, TM "i", sethourt},
    {"setminute", 1228, 0, 2, DT "i", setminutedt},
    {"setminute", 1229, 0, 2, TM "i", setminutet},
    {"setsecond", 1230, 0, 2, DT "i", setseconddt},
    {"setsecond", 1231, 0, 2, TM "i", setsecondt},
    {"setmsec", 1232, 0, 2, DT "i", setmsecdt},
    {"setmsec", 1233, 0, 2, TM "i", setmsect},
    {"setdate", 1234, 0, 2, DT D, setdatepart},
    {"settime", 1235, 0, 2, DT TM, settimepart},
    {"getweekday", 1250, 1, 1, DT, weekdaydt},
    {"getweekday", 1251, 1, 1, D, weekdayd},
    {"getasnumber", 1252, 1, 1, D, datenumber},
    {"getasnumber", 1253, 1, 1, TM, timenumber},
    {"getasnumber", 1254, 2, 1, DT, datetimenumber},
    {"isvalid", 1255, 4, 1, D, validd},
    {"isvalid", 1256, 4, 1, TM, validt},
    {"isvalid", 1257, 4, 1, DT, validdt},
    {"getdaynum", 1258, 1, 1, D, daynumd},
    {"getdaynum", 1259, 1, 1, DT, daynumdt},
    {"addmonths", 1260, 0xfff, 2, "date:" D "i", addmonthsd},
    {"addmonths", 1261, 0xfff, 2, "datetime:" DT "i", addmonthsdt},
    {"getdays", 1262, 1, 2, "ii", monthlength},
    {"getdays", 1263, 1, 1, D, monthlengthd},
    {"getdays", 1264, 1, 1, DT, monthlengthdt},
    {"@&", 1300, 0xfff, 1, "text:" T, copytext},
    {"@&I", 1301, 0xfff, 1, "text:S", fromstr},
    {"@&", 1302, 0xfff, 1, "text:i", fromint},
    {"@&", 1303, 0xfff, 1, "text:r", fromreal},
    {"@&", 1304, 0xfff, 1, "text:b", frombool},
    {"@&", 1305, 0xfff, 1, "text:v", fromaddress},
    {"@&", 1306, 0xfff, 1, "text:c", fromaddress},
    {"@&", 1307, 0xfff, 1, "text:*", txtanytext},
    {"@:", 1315, 0, 2, T T, takesover<assigntext, 2>},
    {"@:", 1316, 0, 2, T "S", assignstr},
    {"@0", 1320, 0xfff, 0, "text:", nulltext},
    {"@+", 1321, 0xfff, 2, "text:" T T, takesover<concatop, 3>},
    {"@+", 1322, 0xfff, 2, "text:" T "S", takesover<concatstr, 1>},
    {"@+", 1323, 0xfff, 2, "text:S" T, takesover<strconcat, 2>},
    {"@-", 1324, 0xfff, 2, "text:" T T, takesover<minustext, 3>},
    {"@-", 1325, 0xfff, 2, "text:" T "S", takesover<minusstr, 1>},
    {"@*", 1327, 0xfff, 2, "text:" T "i", takesover<repeattext, 1>},
    {"@*", 1328, 0xfff, 2, "text:si", repeatstr},
    {"@<", 1340, 4, 2, T T, lessop<true, true>},
    {"@l", 1341, 4, 2, T T, lesseqop<true, true>},
    {"@=", 1342, 4, 2, T T, equalop<true, true>},
    {"@<", 1343, 4, 2, T "S", lessop<true, false>},
    {"@<", 1344, 4, 2, "S" T, lessop<false, true>},
    {"@l", 1345, 4, 2, T "S", lesseqop<true, false>},
    {"@l", 1346, 4, 2, "S" T, lesseqop<false, true>},
    {"@=", 1347, 4, 2, T "S", equalop<true, false>},
    {"@=", 1348, 4, 2, "S" T, equalop<false, true>},
    {"@+", 1349, 0xfff, 2, "text:" T "i", takesover<concatint, 1>},
    {"@+", 1350, 0xfff, 2, "text:i" T, takesover<intconcat, 2>},
    {"@+", 1351, 0xfff, 2, "text:" T "r", takesover<concatreal, 1>},
    {"@+", 1352, 0xfff, 2, "text:r" T, takesover<realconcat, 2>},
    {"@+", 1353, 0xfff, 2, "text:" T "b", takesover<concatbool, 1>},
    {"@+", 1354, 0xfff, 2, "text:b" T, takesover<boolconcat, 2>},
    {"@P", 1355, 0, 2, T T, takesover<appendtextop, 2>},
    {"@P", 1356, 0, 2, T "S", appendstr},
    {"@S", 1357, 0xfff, 2, "text:" T T, swapconcat},
    {"@2", 1358, 0xfff, 0, "text:", greatesttext},
    {"@3", 1359, 0xfff, 0, "text:", smallesttext},
    {"textfmt", 1400, 0xfff, 2, "text:" T "i", padtext},
    {"textfmt", 1401, 0xfff, 2, "text:Si", padstr},
    {"textfmt", 1402, 0xfff, 2, "text:ii", fmtint},
    {"textfmt", 1403, 0xfff, 2, "text:ri", fmtreal},
    {"textfmt", 1404, 0xfff, 3, "text:rii", fmtrealprec},
    {"copytext", 1405, 0xfff, 3, "text:" T "ii", copyrange},
    {"copytext", 1406, 0xfff, 3, "text:Sii", copystrrange},
    {"cuttext", 1407, 0xfff, 3, "text:" T "ii", cutrange},
    {"deltext", 1408, 0, 3, T "ii", delrange},
    {"pastetext", 1409, 0, 3, T T "i", pastetextop},
    {"pastetext", 1410, 0, 3, T "Si", pastestrop},
    {"inserttext", 1411, 0, 3, T T "i", inserttextop},
    {"inserttext", 1412, 0, 3, T "Si", insertstrop},
    {"findtext", 1413, 1, 3, T T "i", findtextop},
    {"findtext", 1414, 1, 3, T "Si", findstrop},
    {"findtext", 1415, 1, 3, "SSi", findinstrop},
    {"getchar", 1416, 1, 2, T "i", getchartext},
    {"getchar", 1417, 1, 2, "Si", getcharstr},
    {"setchar", 1418, 0, 3, T "ii", setchar},
    {"readtextline", 1420, 1, 1, T, readtextline},
    {"parseint", 1421, 1, 3, T "ii", parseintstartbase},
    {"parseint", 1422, 1, 2, T "i", parseintstart},
    {"parsereal", 1423, 2, 2, T "i", parserealstart},
    {"parseextn", 1425, 0, 3, T "i*", parseextnstart},
    {"getsize", 1500, 1, 1, T, textsize},
    {"expandpath", 1501, 0xfff, 1, "text:" T, expandtext},
    {"expandpath", 1502, 0xfff, 1, "text:S", expandstr},
    {"trim", 1503, 0, 1, T, trimboth},
    {"trim", 1504, 0, 2, T "b", trimside},
    {"parseint", 1505, 1, 1, T, parseintdefault},
    {"parsereal", 1506, 2, 1, T, parserealdefault},
    {"parseextn", 1507, 0, 2, T "*", parseextndefault},
    {"nextfield", 1508, 4, 3, T "ib", nextfieldstart},
    {"nextfield", 1509, 4, 1, T, nextfielddefault},
    {"quote", 1510, 0xfff, 3, "text:" T "ii", quotetext},
    {"quote", 1511, 0xfff, 1, "text:" T, quotedefault},
    {"parsetext", 1512, 0xfff, 2, "text:" T "i", parsetextstart},
    {"parsetext", 1513, 0xfff, 1, "text:" T, parsetextdefault},
    {"textfmt", 1514, 0xfff, 4, "text:iiii", fmtintbase},
    {"getendparse", 1515, 1, 1, PC, getposition},
    {"setendparse", 1516, 0, 2, PC "i", setposition},
    {"getsepchar", 1517, 1, 1, PC, getsepchar},
    {"setsepchar", 1518, 0, 2, PC "i", setsepchar},
    {"gettrim", 1519, 4, 1, PC, gettrim},
    {"settrim", 1520, 0, 2, PC "b", settrim},
    {"getqtype", 1521, 1, 1, PC, getqtype},
    {"setqtype", 1522, 0, 2, PC "i", setqtype},
    {"parseint", 1523, 1, 3, T PC "i", parseintctxbase},
    {"parseint", 1524, 1, 2, T PC, parseintctx},
    {"parsereal", 1525, 2, 2, T PC, parserealctx},
    {"parseextn", 1526, 0, 3, T PC "*", parseextnctx},
    {"parsetext", 1527, 0xfff, 2, "text:" T PC, parsetextctx},
    {"nextfield", 1528, 4, 2, T PC, nextfieldctx},
    {"getstart", 1529, 1, 1, TA, getposition},
    {"getsucc", 1530, 1, 1, TA, getsucc},
    {"setstart", 1531, 0, 2, TA "i", setposition},
    {"setsucc", 1532, 0, 2, TA "i", setsucc},
    {"regmatch", 1533, 4, 2, T "s", sysregex::matchplain},
    {"regmatch", 1534, 4, 4, T "sii", sysregex::matchfrom},
    {"regmatch", 1535, 4, 5, T "siiAI." TA, sysregex::matchareas},
    {"regreplace", 1536, 1, 5, T "ssii", sysregex::replacefrom},
    {"regreplace", 1537, 1, 3, T "ss", sysregex::replaceplain},
    {"startswith", 1538, 4, 2, T "S", startsstr},
    {"startswith", 1539, 4, 3, T "Si", startsstrat},
    {"endswith", 1540, 4, 2, T "S", endsstr},
    {"tolower", 1541, 0xfff, 1, "text:" T, lowertext},
    {"tolower", 1542, 0xfff, 1, "text:S", lowerstr},
    {"tolower", 1543, 1, 1, "i", lowercode},
    {"toupper", 1544, 0xfff, 1, "text:" T, uppertext},
    {"toupper", 1545, 0xfff, 1, "text:S", upperstr},
    {"toupper", 1546, 1, 1, "i", uppercode},
    {"copytext", 1547, 0xfff, 2, "text:" T TA, copyarea},
    {"copytext", 1548, 0xfff, 2, "text:S" TA, copystrarea},
    {"cuttext", 1549, 0xfff, 2, "text:" T TA, cutarea},
    {"deltext", 1550, 0, 2, T TA, delarea},
    {"parseint", 1551, 1, 3, T TA "i", parseintareabase},
    {"parseint", 1552, 1, 2, T TA, parseintarea},
    {"parsereal", 1553, 2, 2, T TA, parserealarea},
    {"parseextn", 1554, 0, 3, T TA "*", parseextnarea},
    {"parsetext", 1555, 0xfff, 2, "text:" T TA, parsetextarea},
    {"getsize", 1556, 1, 1, TA, areasize},
    {"getpathsep", 1557, 3, 0, "", sysfiles::getpathsep},
    {"getdirsep", 1558, 3, 0, "", sysfiles::getdirsep},
    {"getenv", 1559, 3, 1, T, sysfiles::getenv<true>},
    {"setenv", 1560, 0, 2, T T, sysfiles::setenv<true>},
    {"formattext", 1561, 0xfff, 2, "text:s*", formattext},
    {"formattext", 1561, 0xfff, 2, "text:sl", formattext},
    {"startswith", 1562, 4, 2, T T, startstext},
    {"startswith", 1563, 4, 3, T T "i", startstextat},
    {"endswith", 1564, 4, 2, T T, endstext},
    {"setoserror", 1565, 0, 1, "i", sysfiles::setoserror},
    {"getoserror", 1566, 1, 0, "", sysfiles::getoserror},
    {"getoserrmsg", 1567, 0xfff, 1, "text:i", sysfiles::getoserrmsg},
    {"jointext", 1568, 0xfff, 3, "text:lsi", joinlist},
    {"jointext", 1569, 0xfff, 2, "text:ls", joinlistsep},
    {"jointext", 1570, 0xfff, 2, "text:li", joinlistcount},
    {"jointext", 1571, 0xfff, 1, "text:l", joinlistall},
    {"jointext", 1572, 0xfff, 3, "text:esi", joinset},
    {"jointext", 1573, 0xfff, 2, "text:es", joinsetsep},
    {"jointext", 1574, 0xfff, 2, "text:ei", joinsetcount},
    {"jointext", 1575, 0xfff, 1, "text:e", joinsetall},
    {"splittext", 1576, 0xfff, 3, "&[ntext:" T "si", splitcount},
    {"splittext", 1577, 0xfff, 2, "&[ntext:" T "s", splitall},
    {"splittext", 1578, 0xfff, 4, "&[ntext:i" T "si", splitquotedcount},
    {"splittext", 1579, 0xfff, 3, "&[ntext:i" T "s", splitquotedall},
    {"erase", 1580, 0, 1, T, erasetext},
    {"getdsoparam", 1581, 0xfff, 1, "text:s", sysfiles::getdsoparam<false>},
    {"getdsoparam", 1582, 0xfff, 1, "text:" T, sysfiles::getdsoparam<true>},
    {"setdsoparam", 1583, 0, 2, "s" T, sysfiles::setdsoparam<false, KV_TYP_STRING, true>},
    {"setdsoparam", 1584, 0, 2, T T, sysfiles::setdsoparam<true, KV_TYP_STRING, true>},
    {"setdsoparam", 1585, 0, 2, "ss", sysfiles::setdsoparam<false, KV_TYP_STRING, false>},
    {"setdsoparam", 1586, 0, 2, T "s", sysfiles::setdsoparam<true, KV_TYP_STRING, false>},
    {"setdsoparam", 1587, 0, 2, "si", sysfiles::setdsoparam<false, KV_TYP_INT, false>},
    {"setdsoparam", 1587, 0, 2, "sb", sysfiles::setdsoparam<false, KV_TYP_INT, false>},
    {"setdsoparam", 1588, 0, 2, T "i", sysfiles::setdsoparam<true, KV_TYP_INT, false>},
    {"setdsoparam", 1588, 0, 2, T "b", sysfiles::setdsoparam<true, KV_TYP_INT, false>},
    {"setdsoparam", 1589, 0, 2, "sr", sysfiles::setdsoparam<false, KV_TYP_REAL, false>},
    {"setdsoparam", 1590, 0, 2, T "r", sysfiles::setdsoparam<true, KV_TYP_REAL, false>},
    {"compareic", 1591, 1, 2, "SS", compareicstr},
    {"compareic", 1592, 1, 2, T T, compareictext},
    {"readtextline", 1593, 1, 2, T "i", readtextlinemax},
    {"getchar", 1594, 1, 1, T, firstchar},
    {"qsort", 1700, 0, 4, "bs?l", syssort::namedinplace},
    {"qsort", 1701, 0, 4, "bf?l", syssort::refinplace},
    // The string forms of routines that change their text in place.
    {"setftime", 1702, 0, 2, "Sr", sysfiles::setftime<false>},
    {"setftime", 1703, 0, 2, T "r", sysfiles::setftime<true>},
    {"ftouch", 1704, 0, 1, "S", sysfiles::ftouch<false>},
    {"ftouch", 1705, 0, 1, T, sysfiles::ftouch<true>},
    {"cuttext", 2000, 0xfff, 3, "text:sii", stringrefused},
    {"cuttext", 2000, 0xfff, 2, "text:s" TA, stringrefused},
    {"deltext", 2000, 0, 3, "sii", stringrefused},
    {"deltext", 2000, 0, 2, "s" TA, stringrefused},
    {"pastetext", 2000, 0, 3, "s" T "i", stringrefused},
    {"pastetext", 2000, 0, 3, "ssi", stringrefused},
    {"inserttext", 2000, 0, 3, "s" T "i", stringrefused},
    {"inserttext", 2000, 0, 3, "ssi", stringrefused},
    {"setchar", 2000, 0, 3, "sii", stringrefused},
    {"trim", 2000, 0, 1, "s", stringrefused},
    {"trim", 2000, 0, 2, "sb", stringrefused},
    {"pathsplit", 2000, 0xfff, 3, "text:i" T "s", stringrefused},
    {"readtextline", 2000, 1, 1, "s", stringrefused},
    {"regreplace", 2000, 1, 5, "sssii", stringrefused},
    {"regreplace", 2000, 1, 3, "sss", stringrefused},
};
#undef PC
#undef DT
#undef TM
#undef D
#undef TA
#undef T
KVMOD_CHECK_SORTED(kSysRoutines);
const int kSysNbRoutines = static_cast<int>(sizeof kSysRoutines / sizeof kSysRoutines[0]);

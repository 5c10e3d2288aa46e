// Formatting into texts: `textfmt` pads a value to a width counted in characters or
// writes an integer in a base from 2 to 36; `formattext` applies a printf-like format to
// a list of values. Only the conversions this module accepts ever reach the C formatter,
// with widths and precisions of at most six digits, so a model's format can neither
// write through `%n` nor ask for a gigabyte of padding. Numbers are formatted in the C
// locale whatever locale the host set.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kvda_const.h"
#include "kvnls.h"
#include "sysmod.h"
#include "txtargs.h"
#include "txtfmt.h"
#include "txtroutines.h"

namespace {

int clampwidth(int w) { return w < -999 ? -999 : w > 999 ? 999 : w; }

// printf into a string of the size it asks for.
template <typename... Args>
std::string printed(const char *fmt, Args... args) {
  const int n = std::snprintf(nullptr, 0, fmt, args...);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

// bytes padded with spaces to |width| characters: before them for a positive width.
std::string padded(const char *bytes, int len, int nchars, int width) {
  const int goal = width < 0 ? -width : width;
  std::string out(bytes, static_cast<size_t>(len));
  if (nchars >= goal) return out;
  const std::string spaces(static_cast<size_t>(goal - nchars), ' ');
  return width > 0 ? spaces + out : out + spaces;
}

systext *newtext(kvexecctx *ctx, syscontext *c, const std::string &s, int nchars) {
  if (s.size() > static_cast<size_t>(kTextMaxLen)) {
    sysmsg(ctx, "SYSTEM: Text string too long.\n");
    return nullptr;
  }
  return txtslice(ctx, c, nullptr, s.data(), 0, static_cast<int>(s.size()), nchars);
}
// A new text counted as plain ASCII, NULL when empty.
int asciiresult(kvexecctx *ctx, syscontext *c, int nargs, const std::string &s) {
  if (s.empty()) return result(ctx, nargs, nullptr);
  return made(ctx, nargs, newtext(ctx, c, s, static_cast<int>(s.size())));
}

// The digits of v in base |base|: a positive base writes the magnitude after a sign, a
// negative one the 32-bit pattern as an unsigned number.
std::string basedigits(int v, int base, bool upper, bool &signed_) {
  const char *digits = upper ? "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" : "0123456789abcdefghijklmnopqrstuvwxyz";
  signed_ = base > 0 && v < 0;
  uint64_t m = base > 0 ? (v < 0 ? -static_cast<int64_t>(v) : v) : static_cast<uint32_t>(v);
  const uint64_t b = static_cast<uint64_t>(base < 0 ? -base : base);
  std::string out;
  do {
    out.insert(out.begin(), digits[m % b]);
    m /= b;
  } while (m);
  if (signed_) out.insert(out.begin(), '-');
  return out;
}

// Zero padding of a right-aligned number: the sign moves in front of the zeros.
void zerofill(std::string &s, bool signed_) {
  if (s.empty() || s[0] != ' ') return;
  s[0] = signed_ ? '-' : '0';
  for (size_t i = 1; i < s.size() && (s[i] == ' ' || s[i] == '-'); ++i) s[i] = '0';
}

}  // namespace

namespace sysedit {

int padtext(kvexecctx *ctx, void *cv) {
  syscontext *c = sysc(cv);
  systext *t = argtext(ctx, 0);
  const int w = clampwidth(argint(ctx, 1));
  const int n = txtgetnchars(c, t), goal = w < 0 ? -w : w;
  if (n >= goal) return t ? made(ctx, 2, txtclone(ctx, c, t)) : result(ctx, 2, nullptr);
  const bytesview v = textview(c, t);
  return made(ctx, 2, newtext(ctx, c, padded(v.p, v.n, n, w), goal));
}

int padstr(kvexecctx *ctx, void *cv) {
  const bytesview v = strview(argstr(ctx, 0));
  const int w = clampwidth(argint(ctx, 1));
  const int n = txtcountchars(v.p, v.n), goal = w < 0 ? -w : w;
  return made(ctx, 2, newtext(ctx, sysc(cv), padded(v.p, v.n, n, w), n >= goal ? n : goal));
}

int fmtint(kvexecctx *ctx, void *cv) {
  clocalescope inc;
  return asciiresult(ctx, sysc(cv), 2, printed("%*d", clampwidth(argint(ctx, 1)), argint(ctx, 0)));
}

int fmtintbase(kvexecctx *ctx, void *cv) {
  const int v = argint(ctx, 0), flags = argint(ctx, 2);
  int base = argint(ctx, 3);
  if (base == 0) base = 10;
  if (base < -36 || base > 36 || base == 1 || base == -1)
    return sysfail(ctx, "SYSTEM: Invalid base (must be in [2..36]).\n");
  const int w = clampwidth(argint(ctx, 1));
  clocalescope inc;
  if (base == 10) return asciiresult(ctx, sysc(cv), 4, printed((flags & 0x1) ? "%0*d" : "%*d", w, v));
  bool signed_ = false;
  const std::string digits = basedigits(v, base, (flags & 0x2) != 0, signed_);
  std::string s = padded(digits.data(), static_cast<int>(digits.size()), static_cast<int>(digits.size()), w);
  if (flags & 0x1) zerofill(s, signed_);
  return asciiresult(ctx, sysc(cv), 4, s);
}

int fmtreal(kvexecctx *ctx, void *cv) {
  clocalescope inc;
  return asciiresult(ctx, sysc(cv), 2, printed("%*g", clampwidth(argint(ctx, 1)), kvmod_top(ctx)->r));
}

int fmtrealprec(kvexecctx *ctx, void *cv) {
  const double v = kvmod_top(ctx)->r;
  const int w = clampwidth(argint(ctx, 1)), p = argint(ctx, 2);
  char buf[512];
  // A precision beyond the buffer cannot fit: it is refused before printf is asked to
  // build billions of digits.
  const int64_t prec = p < 0 ? -static_cast<int64_t>(p) : p;
  if (prec >= static_cast<int64_t>(sizeof buf)) return sysfail(ctx, "SYSTEM: String too long in conversion.\n");
  clocalescope inc;
  const int n = std::snprintf(buf, sizeof buf, "%*.*f", w, static_cast<int>(prec), v);
  if (n < 0 || n >= static_cast<int>(sizeof buf)) return sysfail(ctx, "SYSTEM: String too long in conversion.\n");
  return asciiresult(ctx, sysc(cv), 3, std::string(buf, static_cast<size_t>(n)));
}

}  // namespace sysedit

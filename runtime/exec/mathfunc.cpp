// The virtual machine's mathematical functions (instruction 8, codes 0 to 35), callable
// also through routine references: kvmathfunc works on the operands at the stack top.
// Integer results wrap without undefined behaviour; domain errors substitute the value
// the language defines and report a math error.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "kvda_rt.h"
#include "runtime/exec/kvinterp.h"
#include "runtime/foundation/messages.h"
#include "runtime/foundation/realtext.h"

namespace {

// Each function code runs on the machine's own stack, so the operands are overwritten by their
// result. kvmathfunc checks the code's range and hands the two pushing codes to one helper. It
// offers the rest to the one-operand group first. That group answers -1 for a code it doesn't
// know, and only then is the top slot popped and the two-operand group run on the new top. The
// helpers for domain errors store a substitute value in the result slot before they return the
// error status, so the stack depth is the same with or without an error.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

inline int32_t ival(const kvslot &s) { return static_cast<int32_t>(s.i); }
inline void setival(kvslot &s, int32_t v) { s.i = v; }
// Sums, negations and left shifts go through the unsigned view, where overflow wraps modulo 2^32
// instead of being undefined.
inline uint32_t uval(const kvslot &s) { return static_cast<uint32_t>(s.i); }
inline void setuval(kvslot &s, uint32_t v) { s.i = static_cast<int32_t>(v); }

int mathError(kvexecctx *ctx, const char *name) {
  kverror(ctx, KVMSG_52_MATH_ERROR_PERFORMING_FUNCTION, name);
  return KV_ST_MATH;
}

// Text to integer: blanks, a sign, "0x" for base 16; the value wraps on overflow.
int32_t textToInt(const char *s) {
  // A null text counts as 0. Reading stops at the first character that is no digit of the base, so
  // "12ab" gives 12, "-0x10" gives -16 and "0x" alone gives 0.
  if (!s) return 0;
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v') ++s;
  bool negative = *s == '-';
  if (*s == '+' || *s == '-') ++s;
  uint32_t base = 10, v = 0;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  for (;; ++s) {
    uint32_t d;
    if (*s >= '0' && *s <= '9')
      d = static_cast<uint32_t>(*s - '0');
    else if (base == 16 && (*s | 0x20) >= 'a' && (*s | 0x20) <= 'f')
      d = static_cast<uint32_t>((*s | 0x20) - 'a' + 10);
    else
      break;
    // Unsigned arithmetic makes a long number wrap: "4294967297" ends as 1.
    v = v * base + d;
  }
  return static_cast<int32_t>(negative ? 0u - v : v);
}

// Null and the empty text compare equal, and the result is reduced to -1, 0 or 1 because strcmp
// only promises a sign.
int compareTexts(const char *a, const char *b) {
  int c = std::strcmp(a ? a : "", b ? b : "");  // strcmp compares as unsigned char
  return (c > 0) - (c < 0);
}

// Logarithms: 0 gives minus infinity, negative arguments NaN, both a math error.
int logarithm(kvexecctx *ctx, kvslot *top, double (*fn)(double), const char *name) {
  double x = top->r;
  // NaN passes through fn and comes back as NaN without a math error.
  if (x > 0 || std::isnan(x)) {
    top->r = fn(x);
    return KV_ST_OK;
  }
  top->r = x == 0 ? -kInf : kNaN;
  return mathError(ctx, name);
}

int power(kvexecctx *ctx, kvslot *a, double e) {
  double b = a->r;
  // Zero to the power zero is an error here, although std::pow would give 1. A negative base needs
  // an integral exponent: -8 to the power 3 is accepted, -8 to the power 0.5 is not.
  if ((b == 0 && e <= 0) || (b < 0 && std::trunc(e) != e)) {
    a->r = kNaN;
    return mathError(ctx, "pow");
  }
  a->r = std::pow(b, e);
  return KV_ST_OK;
}

// Shift of `value` by `count`: left for 0 or more, arithmetic right otherwise; modulo 32.
int32_t shift(int32_t value, int32_t count) {
  if (count >= 0) return static_cast<int32_t>(static_cast<uint32_t>(value) << (static_cast<uint32_t>(count) & 31u));
  // Negating as unsigned keeps a count of INT32_MIN defined; it ends as a shift by 0. A count of
  // -33 shifts right by 1.
  uint32_t n = (0u - static_cast<uint32_t>(count)) & 31u;
  return value >> n;  // arithmetic on this target (C++20 defines it)
}

// Operations on the top slot alone.
int unary(kvexecctx *ctx, int code, kvslot *t) {
  switch (code) {
    case KVMF_IABS:
      // INT32_MIN has no positive counterpart and stays INT32_MIN.
      setuval(*t, ival(*t) < 0 ? 0u - uval(*t) : uval(*t));
      return 0;
    case KVMF_RABS:
      t->r = std::fabs(t->r);
      return 0;
    case KVMF_CEIL:
      t->r = std::ceil(t->r);
      return 0;
    case KVMF_STR2REAL: {
      const char *s = static_cast<const char *>(t->p);
      t->r = s ? kvcstrtod(s, nullptr) : 0.0;
      return 0;
    }
    case KVMF_SQRT:
      // NaN fails this test, so it yields NaN without an error.
      if (t->r < 0) {
        t->r = kNaN;
        return mathError(ctx, "sqrt");
      }
      t->r = std::sqrt(t->r);
      return 0;
    case KVMF_EXP:
      t->r = std::exp(t->r);
      return 0;
    case KVMF_FLOOR:
      t->r = std::floor(t->r);
      return 0;
    case KVMF_STR2INT:
      setival(*t, textToInt(static_cast<const char *>(t->p)));
      return 0;
    case KVMF_LN:
      return logarithm(ctx, t, std::log, "ln");
    case KVMF_ROUND:
      // Halves go away from zero: 2.5 becomes floor(3.0) = 3 and -2.5 becomes ceil(-3.0) = -3.
      t->r = t->r > 0 ? std::floor(t->r + 0.5) : std::ceil(t->r - 0.5);
      return 0;
    case KVMF_GETCTRL:
      // This code works through the context instead of t, and every failure is reported as the one
      // status KV_ST_UNKNOWN.
      return kvopgetctrlpar(ctx) != 0 ? KV_ST_UNKNOWN : 0;
    case KVMF_SIN:
      t->r = std::sin(t->r);
      return 0;
    case KVMF_COS:
      t->r = std::cos(t->r);
      return 0;
    case KVMF_ARCTAN:
      t->r = std::atan(t->r);
      return 0;
    case KVMF_ISODD:
      setival(*t, ival(*t) % 2);
      return 0;
    case KVMF_LOG:
      return logarithm(ctx, t, std::log10, "log");
    case KVMF_BITNEG:
      setuval(*t, ~uval(*t));
      return 0;
    case KVMF_ISNAN:
      setival(*t, std::isnan(t->r) ? 1 : 0);
      return 0;
    case KVMF_ISINF:
      setival(*t, std::isinf(t->r) ? 1 : 0);
      return 0;
    case KVMF_ISFINITE:
      setival(*t, std::isfinite(t->r) ? 1 : 0);
      return 0;
    default:
      // Not a status: it tells kvmathfunc that the code needs two operands.
      return -1;
  }
}

// Operations combining the deeper slot a (first operand, receives the result) with the
// top slot b.
int binary(kvexecctx *ctx, int code, kvslot *a, const kvslot *b) {
  switch (code) {
    case KVMF_IMAX:
      setival(*a, ival(*b) > ival(*a) ? ival(*b) : ival(*a));
      return 0;
    case KVMF_RMAX:
      // Comparisons with NaN are false, so a is kept: the maximum of 1 and NaN is 1, that of NaN
      // and 1 is NaN. KVMF_RMIN behaves the same way.
      if (b->r > a->r) a->r = b->r;
      return 0;
    case KVMF_IMIN:
      setival(*a, ival(*b) < ival(*a) ? ival(*b) : ival(*a));
      return 0;
    case KVMF_RMIN:
      if (b->r < a->r) a->r = b->r;
      return 0;
    case KVMF_IMOD: {
      int32_t d = ival(*b);
      if (d == 0) {
        setival(*a, INT32_MAX);
        return mathError(ctx, "mod");
      }
      // The remainder takes the sign of the dividend: -7 mod 3 is -1.
      setival(*a, d == -1 ? 0 : ival(*a) % d);  // INT32_MIN % -1 would trap
      return 0;
    }
    case KVMF_RMOD:
      if (b->r == 0) {
        a->r = kNaN;
        return mathError(ctx, "mod");
      }
      a->r = std::fmod(a->r, b->r);
      return 0;
    case KVMF_POW:
      return power(ctx, a, b->r);
    case KVMF_STRCMP:
      setival(*a, compareTexts(static_cast<const char *>(a->p), static_cast<const char *>(b->p)));
      return 0;
    case KVMF_BITAND:
      setuval(*a, uval(*a) & uval(*b));
      return 0;
    case KVMF_BITOR:
      setuval(*a, uval(*a) | uval(*b));
      return 0;
    case KVMF_BITSHIFT:
      // The deeper slot holds the count and the top slot the value: with a = 3 and b = 1 the
      // result is 8.
      setival(*a, shift(ival(*b), ival(*a)));
      return 0;
    case KVMF_BITXOR:
      setuval(*a, uval(*a) ^ uval(*b));
      return 0;
    case KVMF_ICMP:
      setival(*a, (ival(*a) > ival(*b)) - (ival(*a) < ival(*b)));
      return 0;
    case KVMF_RCMP: {
      double x = a->r, y = b->r;
      // Values no further apart than the context's tolerance count as equal, so equality is not
      // transitive here.
      setival(*a, std::fabs(x - y) <= ctx->zerotol ? 0 : x < y ? -1 : 1);
      return 0;
    }
    default:
      return -1;
  }
}

// Operations that push a value.
int pushing(kvexecctx *ctx, int code) {
  // The slot to be filled must lie below stackend; the test comes before sp moves, so a refusal
  // leaves the stack as it was.
  if (ctx->sp + 1 >= ctx->stackend) return KV_ST_NOSTACK;
  double r = code == KVMF_RANDOM ? kvgetrandom(ctx) : kNaN;
  (++ctx->sp)->r = r;
  return 0;
}

}  // namespace

int kvmathfunc(kvexecctx *ctx, int code) {
  if (code < 0 || code >= static_cast<int>(KVMF_COUNT)) {
    kverror(ctx, KVMSG_54_UNKNOWN_FUNCTION_CODE, code);
    return KV_ST_BADMATH;
  }
  if (code == KVMF_RANDOM || code == KVMF_NAN) return pushing(ctx, code);
  int st = unary(ctx, code, ctx->sp);
  // Error statuses must not be negative, or a failed one-operand function would be run again as a
  // two-operand one.
  if (st >= 0) return st;
  // The popped slot is still readable through top while binary writes its result to the slot
  // below.
  kvslot *top = ctx->sp--;
  return binary(ctx, code, ctx->sp, top);
}

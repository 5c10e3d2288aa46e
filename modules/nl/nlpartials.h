// The arithmetic of one node in every pass at a point, shared by the tree walks (nleval.cpp)
// and the tapes (nltape.cpp): the value from the operands' values, the first and second
// partials into the node's work entries, the tangent from the operands' tangents. Inline,
// so that the walks and the sweeps reach them without a call per node.
#ifndef KVNL_NLPARTIALS_H
#define KVNL_NLPARTIALS_H

#include <cmath>

#include "nleval.h"

namespace nlpart {

// ---- Values ----

inline int matherror(const char **name, const char *what) {
  *name = what;
  return NLX_MATH;
}

// b to the power e, undefined for 0 to a power of at most 0 and a negative base to a
// fractional power.
inline int power(double b, double e, double *v, const char **name) {
  if ((e <= 0 && b == 0) || (b < 0 && std::ceil(e) != e)) return matherror(name, "^");
  *v = e == 2.0 ? b * b : std::pow(b, e);  // squares are common; both round the same
  return NLX_OK;
}

inline double roundhalf(double x) { return x > 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5); }

// The value of a node of one or two operands from their values (b: the second's).
inline int opvalue(uint32_t kind, double k, double a, double b, double *v, const char **name) {
  switch (kind) {
    case NL_NEG:
      *v = -a;
      return NLX_OK;
    case NL_SUM:
      *v = a + b;
      return NLX_OK;
    case NL_PROD:
      *v = b * a;
      return NLX_OK;
    case NL_DIV:
      if (b == 0) return NLX_DIVZERO;
      *v = a / b;
      return NLX_OK;
    case NL_IDIV: {
      if (b == 0) return NLX_DIVZERO;
      const double q = a / b;
      *v = q >= 0 ? std::floor(q) : std::ceil(q);
      return NLX_OK;
    }
    case NL_MOD:
      if (b == 0) return NLX_DIVZERO;
      *v = std::fmod(a, b);
      return NLX_OK;
    case NL_POW:
      return power(a, b, v, name);
    case NL_POWK:
      return power(a, k, v, name);
    case NL_KPOW:
      return power(k, a, v, name);
    case NL_FLOOR:
      *v = std::floor(a);
      return NLX_OK;
    case NL_CEIL:
      *v = std::ceil(a);
      return NLX_OK;
    case NL_ROUND:
      *v = roundhalf(a);
      return NLX_OK;
    case NL_ABS:
      *v = std::fabs(a);
      return NLX_OK;
    case NL_SQRT:
      if (a < 0) return matherror(name, "sqrt");
      *v = std::sqrt(a);
      return NLX_OK;
    case NL_EXP:
      *v = std::exp(a);
      return NLX_OK;
    case NL_LN:
      if (!(a > 0)) return matherror(name, "ln");
      *v = std::log(a);
      return NLX_OK;
    case NL_LOG:
      if (!(a > 0)) return matherror(name, "log");
      *v = std::log10(a);
      return NLX_OK;
    case NL_TAN:
      *v = std::tan(a);
      return NLX_OK;
    case NL_SIN:
      *v = std::sin(a);
      return NLX_OK;
    case NL_COS:
      *v = std::cos(a);
      return NLX_OK;
    case NL_ATAN:
      *v = std::atan(a);
      return NLX_OK;
    case NL_ASIN:
      if (a < -1 || a > 1) return matherror(name, "arcsin");
      *v = std::asin(a);
      return NLX_OK;
    case NL_ACOS:
      if (a < -1 || a > 1) return matherror(name, "arccos");
      *v = std::acos(a);
      return NLX_OK;
    case NL_SIGN:
      *v = a < 0 ? -1.0 : a > 0 ? 1.0 : 0.0;
      return NLX_OK;
    case NL_ERF:
      *v = std::erf(a);
      return NLX_OK;
    case NL_ERFC:
      *v = std::erfc(a);
      return NLX_OK;
    default:
      return NLX_KIND;
  }
}

// ---- Partials ----

// First partials of a node from its operand values and its own value v into w (its work
// entries): where a partial is the value itself, or a simple function of it, the value is
// reused rather than computed again.
inline int gradpartials(uint32_t kind, double k, double a, double b, double v, double *w) {
  switch (kind) {
    case NL_PROD:
      w[0] = b;
      w[1] = a;
      return NLX_OK;
    case NL_DIV:
      w[0] = 1 / b;
      w[1] = -(1 / b) * (a / b);
      return NLX_OK;
    case NL_POW:
      if (!(b > 0 && a >= 0)) return NLX_MATH;
      w[0] = std::pow(a, b - 1) * b;
      // ln(a) a^b tends to 0 as a does; the product itself would be -inf * 0.
      w[1] = a == 0 ? 0.0 : std::log(a) * std::pow(a, b);
      return NLX_OK;
    case NL_POWK: {
      const double e = k;
      if (a == 0 && !(e > 1)) return NLX_MATH;
      w[0] = e == 2.0 ? 2 * a : a == 0 ? 0.0 : std::pow(a, e - 1) * e;
      return NLX_OK;
    }
    case NL_KPOW:
      if (!(a > 0 && k >= 0)) return NLX_MATH;
      w[0] = k > 0 ? std::log(k) * std::pow(k, a) : 0.0;
      return NLX_OK;
    case NL_FLOOR:
    case NL_CEIL:
    case NL_ROUND:
      w[0] = 0.0;
      return NLX_OK;
    case NL_ABS:
      w[0] = a >= 0 ? 1.0 : -1.0;
      return NLX_OK;
    case NL_SQRT:
      if (!(a > 0)) return NLX_MATH;
      w[0] = 0.5 / v;
      return NLX_OK;
    case NL_EXP:
      w[0] = v;
      return NLX_OK;
    case NL_LN:
      w[0] = 1 / a;  // a > 0: the value checked it
      return NLX_OK;
    case NL_LOG:
      w[0] = 1 / (nlln10() * a);
      return NLX_OK;
    case NL_TAN: {
      const double c = std::cos(a);
      if (c == 0) return NLX_MATH;
      w[0] = 1 / (c * c);
      return NLX_OK;
    }
    case NL_ATAN:
      w[0] = 1 / (a * a + 1);
      return NLX_OK;
    case NL_ASIN:
    case NL_ACOS:
      if (!(a > -1 && a < 1)) return NLX_MATH;
      w[0] = (kind == NL_ASIN ? 1.0 : -1.0) / std::sqrt(1 - a * a);
      return NLX_OK;
    default:  // negation and sums store nothing; sin and cos are the value pass's own
      return NLX_OK;
  }
}

// First and second partials of a node into w, reusing v as the first partials do; the
// tangent pass fills the other entries.
inline int hesspartials(uint32_t kind, double k, double a, double b, double v, double *w) {
  switch (kind) {
    case NL_DIV: {
      const double inv = 1 / b;
      w[0] = inv;
      w[1] = -inv * (a / b);
      w[2] = w[1] * -2 * inv;  // in the denominator twice
      w[3] = -(inv * inv);     // mixed
      return NLX_OK;
    }
    case NL_POW: {
      if (!(b > 0 && a > 0)) return NLX_MATH;
      const double p = std::pow(a, b - 1), r = std::pow(a, b), l = std::log(a);
      w[0] = p * b;
      w[1] = l * r;
      w[2] = (p * b / a) * (b - 1);
      w[3] = l * r * l;
      w[4] = (l * b + 1) * p;
      return NLX_OK;
    }
    case NL_POWK: {
      const double e = k;
      if (a == 0 && !(e > 1)) return NLX_MATH;
      if (e == 2.0) {
        w[0] = 2 * a;
        w[1] = 2.0;
      } else if (a == 0) {
        w[0] = w[1] = 0.0;
      } else {
        w[0] = std::pow(a, e - 1) * e;
        w[1] = (w[0] / a) * (e - 1);
      }
      return NLX_OK;
    }
    case NL_KPOW: {
      if (!(a > 0 && k >= 0)) return NLX_MATH;
      const double l = k > 0 ? std::log(k) : 0.0, r = k > 0 ? std::pow(k, a) : 0.0;
      w[0] = l * r;
      w[1] = l * r * l;
      return NLX_OK;
    }
    case NL_SQRT:
      if (!(a > 0)) return NLX_MATH;
      w[0] = 0.5 / v;
      w[1] = w[0] * -0.5 / a;
      return NLX_OK;
    case NL_LN:
      w[0] = 1 / a;
      w[1] = -(w[0] * w[0]);
      return NLX_OK;
    case NL_LOG:
      w[0] = 1 / (nlln10() * a);
      w[1] = -w[0] / a;
      return NLX_OK;
    case NL_TAN: {
      const double c = std::cos(a);
      if (c == 0) return NLX_MATH;
      w[0] = 1 / (c * c);
      w[1] = 2 * v * w[0];
      return NLX_OK;
    }
    case NL_ATAN:
      w[0] = 1 / (a * a + 1);
      w[1] = -2 * a * w[0] * w[0];
      return NLX_OK;
    case NL_ASIN:
    case NL_ACOS:
      if (!(a > -1 && a < 1)) return NLX_MATH;
      w[0] = (kind == NL_ASIN ? 1.0 : -1.0) / std::sqrt(1 - a * a);
      w[1] = w[0] * a / (1 - a * a);
      return NLX_OK;
    default:  // products, exp and the rounding functions store what the gradient does
      return gradpartials(kind, k, a, b, v, w);
  }
}

}  // namespace nlpart

namespace nlpart {

// The value and the partials of an operation. sin and cos take the sine and cosine of the
// operand together (what the partials need of either is the other, or the value negated).
template <bool Hess>
inline int partialop(uint32_t kind, double k, double a, double b, double *v, double *w) {
  if (kind == NL_SIN || kind == NL_COS) {
    double sine = 0.0, cosine = 0.0;
    ::sincos(a, &sine, &cosine);
    const bool sin = kind == NL_SIN;
    *v = sin ? sine : cosine;
    w[0] = sin ? cosine : -sine;
    if (Hess) w[1] = -*v;
    return NLX_OK;
  }
  const char *name = nullptr;
  if (const int code = opvalue(kind, k, a, b, v, &name)) return code;
  return Hess ? hesspartials(kind, k, a, b, *v, w) : gradpartials(kind, k, a, b, *v, w);
}

inline int nlpointop(uint32_t kind, double k, double a, double b, double *v) {
  const char *name = nullptr;
  return opvalue(kind, k, a, b, v, &name);
}
inline int nlgradop(uint32_t kind, double k, double a, double b, double *v, double *w) {
  return partialop<false>(kind, k, a, b, v, w);
}
inline int nlhessop(uint32_t kind, double k, double a, double b, double *v, double *w) {
  return partialop<true>(kind, k, a, b, v, w);
}

inline int nltanunary(uint32_t kind, double ta, double *w, double *t) {
  switch (kind) {
    case NL_NEG:
      *t = -ta;
      return NLX_OK;
    case NL_FLOOR:
    case NL_CEIL:
    case NL_ROUND:
    case NL_ABS:
      break;
    case NL_EXP:
      w[1] = ta;
      break;
    default:  // powers by and of a constant, sqrt, ln, log and the trigonometric functions
      w[2] = ta;
      break;
  }
  *t = ta * w[0];
  return NLX_OK;
}

inline int nltanbinary(uint32_t kind, double ta, double tb, double *w, double *t) {
  switch (kind) {
    case NL_SUM:
      *t = ta + tb;
      return NLX_OK;
    case NL_PROD:
      w[2] = ta;
      w[3] = tb;
      *t = tb * w[1] + w[2] * w[0];
      return NLX_OK;
    case NL_DIV:
      w[4] = ta;
      w[5] = tb;
      *t = tb * w[1] + w[4] * w[0];
      return NLX_OK;
    case NL_POW:
      w[5] = ta;
      w[6] = tb;
      *t = tb * w[1] + w[0] * w[5];
      return NLX_OK;
    default:
      return NLX_KIND;
  }
}
}  // namespace nlpart

#endif

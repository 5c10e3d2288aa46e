// Conversions between the caller's buffers and database values. Integers take the size
// they were given (1, 2, 4 or 8 bytes), reals 4 or 8; texts are zero-terminated (type 5)
// or counted (type 1).
#include "ociconvert.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace kvoci_client {

namespace {

// Always returns false, so a caller can record the failure and leave in one statement; the
// functions that return sword follow it with a comma and OCI_ERROR, which discards the false.
bool fail(Failure *f, int code, const char *text) {
  f->code = code;
  f->text = text;
  return false;
}

// The wider sizes go through memcpy because element k starts at k * size in a caller's buffer,
// which need not be aligned for the integer type. Any other size returns false and leaves out
// untouched.
bool read_int(const char *p, sb4 size, int64_t *out) {
  switch (size) {
    case 1:
      *out = *reinterpret_cast<const int8_t *>(p);
      return true;
    case 2: {
      int16_t v;
      std::memcpy(&v, p, 2);
      *out = v;
      return true;
    }
    case 4: {
      int32_t v;
      std::memcpy(&v, p, 4);
      *out = v;
      return true;
    }
    case 8: {
      int64_t v;
      std::memcpy(&v, p, 8);
      *out = v;
      return true;
    }
    default:
      return false;
  }
}

// The range is checked before anything is stored, so a refused value leaves the buffer as it was:
// with size 1, 127 is written and 128 returns false.
bool write_int(char *p, sb4 size, int64_t v) {
  switch (size) {
    case 1:
      if (v < INT8_MIN || v > INT8_MAX) return false;
      *reinterpret_cast<int8_t *>(p) = static_cast<int8_t>(v);
      return true;
    case 2: {
      if (v < INT16_MIN || v > INT16_MAX) return false;
      int16_t w = static_cast<int16_t>(v);
      std::memcpy(p, &w, 2);
      return true;
    }
    case 4: {
      if (v < INT32_MIN || v > INT32_MAX) return false;
      int32_t w = static_cast<int32_t>(v);
      std::memcpy(p, &w, 4);
      return true;
    }
    case 8:
      std::memcpy(p, &v, 8);
      return true;
    default:
      return false;
  }
}

// A number from a column value: its integer and real forms.
bool as_number(const Value &v, double *real, int64_t *integer, bool *is_integer) {
  if (v.kind == Value::Int) {
    *integer = v.i;
    *real = static_cast<double>(v.i);
    *is_integer = true;
    return true;
  }
  // Here integer is left unset, so callers must look at is_integer before using it; real is filled
  // on every successful path.
  if (v.kind == Value::Real) {
    *real = v.r;
    *is_integer = false;
    return true;
  }
  const char *b = v.text.data(), *e = b + v.text.size();
  while (b < e && *b == ' ') ++b;
  while (e > b && e[-1] == ' ') --e;
  // std::from_chars accepts neither leading spaces nor a plus sign, so both are stripped first. A
  // text with nothing left is not a number.
  if (b < e && *b == '+') ++b;
  if (b == e) return false;
  // The integer form counts only if it consumes the whole text: "12.5" stops at the point and is
  // read again as a real, and so is a digit string too large for int64_t.
  auto ri = std::from_chars(b, e, *integer);
  if (ri.ec == std::errc() && ri.ptr == e) {
    *real = static_cast<double>(*integer);
    *is_integer = true;
    return true;
  }
  auto rr = std::from_chars(b, e, *real);
  *is_integer = false;
  return rr.ec == std::errc() && rr.ptr == e;
}

// The buffer is large enough for both forms: an int64_t needs at most 20 characters and the
// shortest round-trip form of a double at most 24.
std::string as_text(const Value &v) {
  char buf[32];
  if (v.kind == Value::Int) return std::string(buf, std::to_chars(buf, buf + sizeof buf, v.i).ptr);
  if (v.kind == Value::Real) return std::string(buf, std::to_chars(buf, buf + sizeof buf, v.r).ptr);
  return v.text;
}

sword write_integer(const Define &d, char *p, const Value &v, Failure *f) {
  double real = 0;
  int64_t integer = 0;
  bool is_integer = false;
  if (!as_number(v, &real, &integer, &is_integer)) return fail(f, kErrInvalidNumber, "invalid number"), OCI_ERROR;
  // The upper test is >= because the literal is 2^63 as a double, one past the largest int64_t,
  // while -2^63 itself still fits. Checking first matters, since casting an out-of-range double is
  // undefined. A real 300.7 becomes 300, which write_int then refuses for a one-byte target.
  if (!is_integer) {
    // Reals go to integers truncated, as C converts them, when the result is in range.
    if (!std::isfinite(real) || real >= 9.2233720368547758e18 || real < -9.2233720368547758e18)
      return fail(f, kErrOverflow, "converting column overflows integer datatype"), OCI_ERROR;
    integer = static_cast<int64_t>(real);
  }
  if (!write_int(p, d.size, integer))
    return fail(f, kErrOverflow, "converting column overflows integer datatype"), OCI_ERROR;
  return OCI_SUCCESS;
}

sword write_real(const Define &d, char *p, const Value &v, Failure *f) {
  double real = 0;
  int64_t integer = 0;
  bool is_integer = false;
  if (!as_number(v, &real, &integer, &is_integer)) return fail(f, kErrInvalidNumber, "invalid number"), OCI_ERROR;
  if (d.size == 8) {
    std::memcpy(p, &real, 8);
  } else {
    const float single = static_cast<float>(real);
    std::memcpy(p, &single, 4);
  }
  return OCI_SUCCESS;
}

// A text into size bytes: cut to fit (terminator included for type 5).
sword write_text(const Define &d, size_t k, char *p, const Value &v, Failure *f) {
  const std::string text = as_text(v);
  // With type 5 and size 5, "abcdef" has room for 4: the buffer gets "abcd" and a zero, the length
  // becomes 4, the indicator 6 and the return code 1406.
  const size_t room = d.dty == SQLT_STR ? static_cast<size_t>(d.size) - 1 : static_cast<size_t>(d.size);
  const size_t n = text.size() < room ? text.size() : room;
  std::memcpy(p, text.data(), n);
  if (d.dty == SQLT_STR) p[n] = '\0';
  // The length is what was stored, without the terminator, and is capped at what a ub2 can hold.
  if (d.len) d.len[k] = static_cast<ub2>(n > 0xffff ? 0xffff : n);
  if (n == text.size()) return OCI_SUCCESS;
  // On a cut the indicator carries the full length before cutting, or -2 when that exceeds an sb2.
  // It replaces the 0 that write_defined stored.
  if (d.ind) d.ind[k] = static_cast<sb2>(text.size() > 0x7fff ? -2 : static_cast<sb2>(text.size()));
  if (d.rcode) d.rcode[k] = kErrTruncated;
  fail(f, kErrTruncated, "fetched column value was truncated");
  return OCI_SUCCESS_WITH_INFO;
}

}  // namespace

bool read_bound(const Bind &b, size_t k, Value *out, Failure *f) {
  *out = Value();
  // An indicator of -1 means null whatever the buffer holds, so it is tested before the buffer,
  // size or type is looked at.
  if (b.ind && b.ind[k] == -1) return true;
  const char *p = b.value ? b.value + k * static_cast<size_t>(b.size) : nullptr;
  if (!p) return true;  // no buffer: a null
  switch (b.dty) {
    case SQLT_INT:
      out->kind = Value::Int;
      return read_int(p, b.size, &out->i) || fail(f, kErrBadType, "unsupported integer size");
    case SQLT_FLT:
      out->kind = Value::Real;
      if (b.size == 8) {
        std::memcpy(&out->r, p, 8);
      } else if (b.size == 4) {
        float single;
        std::memcpy(&single, p, 4);
        out->r = single;
      } else {
        return fail(f, kErrBadType, "unsupported real size");
      }
      return true;
    case SQLT_STR:
      out->kind = Value::Text;
      // The search for the terminator stops at the element's size, so a text that fills its
      // element without a zero is taken whole.
      out->text.assign(p, strnlen(p, static_cast<size_t>(b.size)));
      return true;
    case SQLT_CHR:
      out->kind = Value::Text;
      // A length array takes precedence over the size; without one the text ends at the first zero
      // or at the element's size.
      out->text.assign(p, b.len ? b.len[k] : strnlen(p, static_cast<size_t>(b.size)));
      return true;
    default:
      return fail(f, kErrBadType, "unsupported data type");
  }
}

sword write_defined(const Define &d, size_t k, const Value &v, Failure *f) {
  char *p = d.value + k * static_cast<size_t>(d.size);
  // The return code and indicator are reset first, since the caller may reuse the arrays between
  // fetches; only a null or a cut text sets them again.
  if (d.rcode) d.rcode[k] = 0;
  if (v.kind == Value::Null) {
    // Without an indicator there is no place to report a null, so the fetch of this element fails.
    // Handling nulls here also means the writers below never receive one.
    if (!d.ind) return fail(f, kErrNullFetched, "fetched column value is NULL"), OCI_ERROR;
    d.ind[k] = -1;
    if (d.rcode) d.rcode[k] = kErrNullFetched;
    return OCI_SUCCESS;
  }
  if (d.ind) d.ind[k] = 0;
  switch (d.dty) {
    case SQLT_INT:
      return write_integer(d, p, v, f);
    case SQLT_FLT:
      return write_real(d, p, v, f);
    case SQLT_STR:
    case SQLT_CHR:
      return write_text(d, k, p, v, f);
    default:
      return fail(f, kErrBadType, "unsupported data type"), OCI_ERROR;
  }
}

}  // namespace kvoci_client

// Token readers on the current input stream: numbers, strings, identifiers and symbols,
// with the token codes shared by the compiler's parser, and the location of read errors.
// Not for: buffering and the carriage-return rule (readprim.cpp).

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "kvnls.h"
#include "runtime/foundation/dyntext.h"
#include "runtime/foundation/kvstate.h"
#include "runtime/foundation/realtext.h"
#include "runtime/foundation/stream.h"

namespace {

bool has_class(int c, int cls) { return (KVCTYPE(c) & cls) != 0; }
bool is_digit(int c) { return has_class(c, KVCT_DIGIT); }

int consume(kvexecctx *ctx) {
  int next;
  kvread_char(ctx, &next);
  return next;
}

// Reports a read error at the location of the current input stream.
int read_error(kvexecctx *ctx, int index) {
  kvstream *s = kvst_setof(ctx)->curin;
  if (s)
    kvreadloc(ctx, s, index);
  else
    kverror(ctx, index);
  return KVTOK_ERROR;
}

// Collects a token: a 512-byte local buffer, continued in the thread's text buffer.
class TokenText {
 public:
  TokenText() = default;
  ~TokenText() {
    if (data_ != local_) kvresetdyntext();
  }
  TokenText(const TokenText &) = delete;
  TokenText &operator=(const TokenText &) = delete;

  void add(char c) {
    if (len_ + 1 >= capacity_) grow();
    data_[len_++] = c;
  }
  void add(const char *bytes, int n) {
    for (int i = 0; i < n; ++i) add(bytes[i]);
  }
  const char *data() const { return data_; }
  size_t size() const { return len_; }

 private:
  // Moves the text into the thread's buffer, or grows it there.
  void grow() { kvgetdyntext(capacity_ * 2, &data_, &capacity_); }

  char local_[512];
  char *data_ = local_;
  size_t len_ = 0;
  size_t capacity_ = sizeof local_;
};

// ---- Numbers ----

struct NumberOut {
  int *integer;
  double *real;
  bool negative;
};

int give_real(const NumberOut &out, double v) {
  *out.integer = 0;
  *out.real = out.negative ? -v : v;
  return KVTOK_REAL;
}

// An integral value: an integer when it fits 32 bits, else a real.
int give_integral(const NumberOut &out, double v) {
  double signed_v = out.negative ? -v : v;
  if (signed_v >= std::numeric_limits<int>::min() && signed_v <= std::numeric_limits<int>::max()) {
    *out.integer = static_cast<int>(signed_v);
    *out.real = 0;
    return KVTOK_INT;
  }
  return give_real(out, v);
}

// A failed constant: the integer and real receive their error values.
int number_error(kvexecctx *ctx, const NumberOut &out, int index, int integer = 0, bool report = true) {
  *out.integer = integer;
  *out.real = 0;
  return report ? read_error(ctx, index) : KVTOK_ERROR;
}

int number_expected(kvexecctx *ctx, const NumberOut &out, int integer, bool report) {
  return number_error(ctx, out, KVMSG_27_NUMBER_EXPECTED, integer, report);
}

// "inf" or "nan" after an optional sign (case-insensitive).
int read_word_constant(kvexecctx *ctx, const NumberOut &out, int c) {
  const char *word = (c == 'n' || c == 'N') ? "nan" : "inf";
  for (int i = 0; i < 3; ++i) {
    if ((c | 0x20) != word[i]) return number_expected(ctx, out, 0, true);
    c = consume(ctx);
  }
  if (word[0] == 'n') {
    *out.integer = 0;
    *out.real = std::numeric_limits<double>::quiet_NaN();
    return KVTOK_REAL;
  }
  return give_real(out, std::numeric_limits<double>::infinity());
}

int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Hexadecimal floating constant from its first digit on ("0x" consumed).
int read_hex_float(kvexecctx *ctx, const NumberOut &out, int first, int c) {
  char text[48] = "0x";
  int n = 2;
  text[n++] = static_cast<char>(first);
  if (c == '.') {
    text[n++] = '.';
    c = consume(ctx);
    for (int kept = 0; has_class(c, KVCT_XDIGIT); c = consume(ctx))
      if (kept++ < 14) text[n++] = static_cast<char>(c);
  }
  if (c == 'p' || c == 'P') {
    text[n++] = 'p';
    c = consume(ctx);
    if (c == '+' || c == '-') {
      text[n++] = static_cast<char>(c);
      c = consume(ctx);
    }
    if (!is_digit(c)) return number_expected(ctx, out, 0, true);
    for (; is_digit(c); c = consume(ctx)) {
      if (n >= 31) return number_error(ctx, out, KVMSG_37_INVALID_CHARACTER);
      text[n++] = static_cast<char>(c);
    }
  }
  text[n] = 0;
  char *end;
  double v = kvcstrtod(text, &end);
  if (end != text + n) return number_error(ctx, out, KVMSG_37_INVALID_CHARACTER);
  return give_real(out, v);
}

// Hexadecimal constant after "0x".
int read_hex(kvexecctx *ctx, const NumberOut &out, int c) {
  if (!has_class(c, KVCT_XDIGIT)) return number_expected(ctx, out, 0, true);
  int first = c;
  c = consume(ctx);
  if (c == '.' || c == 'p' || c == 'P') return read_hex_float(ctx, out, first, c);
  double v = hex_value(first);
  for (; has_class(c, KVCT_XDIGIT); c = consume(ctx)) v = v * 16 + hex_value(c);
  return give_integral(out, v);
}

// Decimal text collected for conversion: integer digits, fraction, exponent.
struct Decimal {
  char text[64];
  int n = 0;
  int digits = 0;      // integer digits kept (leading zeros skipped)
  long skipped = 0;    // integer digits dropped beyond 31
  long fraczeros = 0;  // zeros after the point before any digit held
  bool fraction = false;
  bool exponent = false;
  void add(int c) { text[n++] = static_cast<char>(c); }
  // Decimal exponent the held digits need besides the one written.
  long shift() const { return skipped - fraczeros; }
};

// The constant's token: a real with a fraction or an exponent, else an integral value.
int convert_decimal(const NumberOut &out, Decimal &d) {
  if (d.shift() && !d.exponent) d.n += std::snprintf(d.text + d.n, sizeof d.text - d.n, "e%ld", d.shift());
  d.text[d.n] = 0;
  if (!d.fraction && !d.exponent && !d.skipped && d.digits <= 9) {
    int v = 0;  // nine digits always fit
    for (int i = 0; i < d.digits; ++i) v = v * 10 + (d.text[i] - '0');
    return give_integral(out, v);
  }
  double v = kvcstrtod(d.text, nullptr);
  if (d.fraction || d.exponent) return give_real(out, v);
  return give_integral(out, v);
}

// Exponent after "e": optional sign, at least one digit; skipped digits are added.
int read_exponent(kvexecctx *ctx, const NumberOut &out, Decimal &d, int c) {
  bool negative = false;
  if (c == '-' || c == '+') {
    negative = c == '-';
    c = consume(ctx);
  }
  if (!is_digit(c)) return number_error(ctx, out, KVMSG_28_DIGIT_EXPECTED_CONSTANT_EXPONENT);
  long exponent = 0;
  for (; is_digit(c); c = consume(ctx))
    if (exponent < 100000000) exponent = exponent * 10 + (c - '0');
  exponent = (negative ? -exponent : exponent) + d.shift();
  d.n += std::snprintf(d.text + d.n, sizeof d.text - d.n, "e%ld", exponent);
  d.exponent = true;
  return convert_decimal(out, d);
}

// Code point of a "\u" escape: exactly four hexadecimal digits, not zero; -1 otherwise.
int read_u_escape(kvexecctx *ctx, int *c) {
  int code = 0;
  for (int i = 0; i < 4; ++i) {
    if (!has_class(*c, KVCT_XDIGIT)) return -1;
    code = code * 16 + hex_value(*c);
    *c = consume(ctx);
  }
  return code == 0 ? -1 : code;
}

// Code point of an octal escape: one to three digits, 1 to 255; -1 otherwise.
int read_octal_escape(kvexecctx *ctx, int *c) {
  int code = 0;
  for (int i = 0; i < 3 && *c >= '0' && *c <= '7'; ++i) {
    code = code * 8 + (*c - '0');
    *c = consume(ctx);
  }
  return code >= 1 && code <= 255 ? code : -1;
}

char simple_escape(int c) {
  switch (c) {
    case 'a':
      return 7;
    case 'b':
      return 8;
    case 'f':
      return 12;
    case 'n':
      return 10;
    case 'r':
      return 13;
    case 't':
      return 9;
    case 'v':
      return 11;
    default:
      return static_cast<char>(c);  // the character itself
  }
}

// Stores a code point as UTF-8; false when it has no UTF-8 form.
bool add_code_point(TokenText &text, int code) {
  char utf8[4];
  int n = code > 0 ? QNLScodetoutf8(static_cast<unsigned>(code), utf8) : 0;
  text.add(utf8, n);
  return n > 0;
}

// One escape after a backslash (consumed); *c is the character after it and receives the
// character after the escape. Returns 0, or the message index of the failure. The status
// travels apart from the character: bytes from 128 on read as negative characters.
int read_escape(kvexecctx *ctx, TokenText &text, int *c) {
  if (*c == 0) return KVMSG_25_UNFINISHED_STRING;
  if ((*c >= '0' && *c <= '7') || *c == 'u') {
    int code = *c == 'u' ? (*c = consume(ctx), read_u_escape(ctx, c)) : read_octal_escape(ctx, c);
    return add_code_point(text, code) ? 0 : KVMSG_37_INVALID_CHARACTER;
  }
  text.add(simple_escape(*c));
  *c = consume(ctx);
  return 0;
}

// A quoted string after its opening quote (consumed).
int read_quoted(kvexecctx *ctx, TokenText &text, char quote, int c) {
  for (;;) {
    if (c == 0) return read_error(ctx, KVMSG_25_UNFINISHED_STRING);
    if (c == quote) {
      consume(ctx);
      return KVTOK_STRING;
    }
    if (c == '\\' && quote == '"') {
      c = consume(ctx);
      if (int failure = read_escape(ctx, text, &c)) return read_error(ctx, failure);
      continue;
    }
    text.add(static_cast<char>(c));
    c = consume(ctx);
  }
}

// Token of a symbol whose first character c was consumed and whose next is `next`.
int two_char_token(int c, int next) {
  switch (c) {
    case '+':
      return next == '=' ? KVTOK_ADDASSIGN : 0;
    case '-':
      return next == '=' ? KVTOK_SUBASSIGN : next == '>' ? KVTOK_ARROW : 0;
    case ':':
      return next == '=' ? KVTOK_ASSIGN : next == ':' ? KVTOK_DCOLON : 0;
    case '<':
      return next == '=' ? KVTOK_LE : next == '>' ? KVTOK_NE : 0;
    case '=':
      return next == '=' ? KVTOK_EQ : 0;
    case '>':
      return next == '=' ? KVTOK_GE : 0;
    default:
      return 0;
  }
}

// A character of two or more UTF-8 bytes from its lead byte (consumed).
int read_wide_char(kvexecctx *ctx, unsigned char lead, int *code) {
  char bytes[4] = {static_cast<char>(lead)};
  int count = lead < 224 ? 2 : lead < 240 ? 3 : 4;
  int n = 1;
  for (; n < count && kvnextchar(ctx) != 0; ++n) bytes[n] = static_cast<char>(kvread_char(ctx, nullptr));
  const char *cursor = bytes;
  int cp = QNLSutf8tocode(&cursor, bytes + n);
  *code = cp < 0 ? '?' : cp;
  return *code < 192 ? *code : KVTOK_WIDECHAR;
}

}  // namespace

void kvreadloc(kvexecctx *ctx, kvstream *s, int index, ...) {
  if (s->flags & F_SILENT) return;
  char location[256];
  if (s->column != 0)
    std::snprintf(location, sizeof location, kvst_tr(" at (%d,%d) of `%s'"), static_cast<int>(s->line), s->column,
                  s->name);
  else
    std::snprintf(location, sizeof location, kvst_tr(" at line %d of `%s'"), static_cast<int>(s->line) - 1, s->name);
  va_list args;
  va_start(args, index);
  kverrorat(ctx, location, index, args);
  va_end(args);
}

extern "C" {

KAVRI_EXPORT int kvread_number(kvexecctx *ctx, int *integer, double *real, int quiet) {
  NumberOut out{integer, real, false};
  int c = kvnextchar(ctx);
  if (c == '+' || c == '-') {
    out.negative = c == '-';
    c = consume(ctx);
  }
  if (!is_digit(c) && c != '.') return read_word_constant(ctx, out, c);
  bool leading_zero = false;
  if (c == '0') {
    leading_zero = true;
    c = consume(ctx);
    if (c == 'x' || c == 'X') return read_hex(ctx, out, consume(ctx));
    while (c == '0') c = consume(ctx);
  }
  Decimal d;
  for (; is_digit(c); c = consume(ctx)) {
    if (d.digits < 31) {
      d.add(c);
      ++d.digits;
    } else {
      ++d.skipped;
    }
  }
  const bool began_with_point = !leading_zero && d.digits == 0;
  if (c == '.') {
    int after = consume(ctx);
    if (!is_digit(after)) {
      bool ends_here = !has_class(after, KVCT_ALPHA) && after != '.';
      if (began_with_point || !ends_here) kvst_putback(ctx, '.');
      if (began_with_point) return number_expected(ctx, out, 1, quiet == 0);
      if (!ends_here) return convert_decimal(out, d);
    }
    d.fraction = true;
    d.add('.');
    // Zeros before the first digit held only move the point: they take no room, so
    // that a small number written without exponent keeps its digits.
    for (c = after; is_digit(c); c = consume(ctx)) {
      if (c == '0' && d.n == 1)
        ++d.fraczeros;
      else if (d.n < 32)
        d.add(c);
    }
  }
  if (c == 'e' || c == 'E') return read_exponent(ctx, out, d, consume(ctx));
  return convert_decimal(out, d);
}

KAVRI_EXPORT int kvread_ident(kvexecctx *ctx, kvlexicon *lex, const char **name) {
  int c = kvnextchar(ctx);
  if (!has_class(c, KVCT_ALPHA) && c != '_') return read_error(ctx, KVMSG_26_IDENTIFIER_EXPECTED);
  TokenText text;
  for (; has_class(c, KVCT_ALNUM) || c == '_'; c = consume(ctx)) text.add(static_cast<char>(c));
  *name = kvregstringl(lex, text.data(), text.size());
  return KVTOK_IDENT;
}

KAVRI_EXPORT int kvread_string(kvexecctx *ctx, kvlexicon *lex, const char **result) {
  TokenText text;
  int c = kvnextchar(ctx);
  int token = KVTOK_STRING;
  if (c == '"' || c == '\'') {
    token = read_quoted(ctx, text, static_cast<char>(c), consume(ctx));
  } else {
    for (; c != 0 && !has_class(c, KVCT_SPACE); c = consume(ctx)) text.add(static_cast<char>(c));
  }
  if (token != KVTOK_STRING) return token;
  *result = text.size() ? kvregstringl(lex, text.data(), text.size()) : nullptr;
  return KVTOK_STRING;
}

KAVRI_EXPORT int kvread_symbol(kvexecctx *ctx, int *code) {
  int c = kvnextchar(ctx);
  int next = 0;
  kvread_char(ctx, &next);
  unsigned char byte = static_cast<unsigned char>(c);
  if (byte >= 192) return read_wide_char(ctx, byte, code);
  if (c == '\n') return KVTOK_EOL;
  int token = two_char_token(c, next);
  if (!token) return byte;
  kvread_char(ctx, nullptr);
  kvstream *s = kvst_setof(ctx)->curin;
  if (s) --s->column;  // one column for the whole symbol
  return token;
}

}  // extern "C"

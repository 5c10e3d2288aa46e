// The lexical form of diskdata text: the scanner over the current input stream (free
// and csv dialects), the number and text tokens, and the C-locale number conversions.
#include <stdlib.h>

#include <charconv>
#include <cstring>

#include "etcmod.h"
#include "kvmod_lex.h"

namespace {

constexpr int kTokenStep = 2048;
constexpr int kFirstTokenSize = 2047;
constexpr int kMaxShift = 100000000;

bool isletter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isdigitc(int c) { return c >= '0' && c <= '9'; }
bool isnamechar(int c) { return isletter(c) || isdigitc(c) || c == '_'; }

// Grows the token buffer: false after the message.
[[gnu::noinline]] bool tokgrow(etcscanner *s) {
  const int size = s->token ? s->tokensize + kTokenStep : kFirstTokenSize;
  auto *grown = static_cast<char *>(realloc(s->token, static_cast<size_t>(size)));
  if (!grown) {
    etcfail(s->ctx, "ETC: Out of memory error.\n");
    return false;
  }
  s->token = grown;
  s->tokensize = size;
  return true;
}

// Appends one character to the token text, growing the buffer: false after the message.
inline bool tokput(etcscanner *s, int c) {
  if (s->toklen + 1 >= s->tokensize && !tokgrow(s)) return false;
  s->token[s->toklen++] = static_cast<char>(c);
  s->token[s->toklen] = '\0';
  return true;
}

// Empties the token text (the buffer made on first use): false after the message.
bool tokstart(etcscanner *s) {
  s->toklen = 0;
  if (!s->token) {
    s->token = static_cast<char *>(malloc(kFirstTokenSize));
    if (!s->token) {
      etcfail(s->ctx, "ETC: Out of memory error.\n");
      return false;
    }
    s->tokensize = kFirstTokenSize;
  }
  s->token[0] = '\0';
  return true;
}

int tokerror(etcscanner *s, const char *format) {
  etcfail(s->ctx, format, s->line, s->column, s->name ? s->name : "");
  return ETC_TOKERROR;
}

// A text quoted with ' or " in the free dialect.
int readquoted(etcscanner *s) {
  const int quote = s->cur;
  for (int c = etcgetc(s);; c = etcgetc(s)) {
    if (c == quote) break;
    if (c == '\n' || c == ETC_EOF) return tokerror(s, "ETC: Unfinished string at (%d,%d) of `%s'.\n");
    if (quote == '"' && c == '\\') {
      c = etcgetc(s);
      if (c == '\n' || c == ETC_EOF) return tokerror(s, "ETC: Unfinished string at (%d,%d) of `%s'.\n");
      c = kvmod_escapechar(c, KVMOD_ESC_BELLVTAB);
    }
    if (!tokput(s, c)) return ETC_TOKERROR;
  }
  etcgetc(s);
  return ETC_TOKQUOTED;
}

// A csv cell between double quotes: "" stands for one quote; newlines belong to it.
int readcsvquoted(etcscanner *s) {
  kvmod_csvquoted field;
  for (int c = etcgetc(s); c != ETC_EOF; c = etcgetc(s)) {
    const kvmod_csvstep_result step = kvmod_csvstep(&field, c);
    if (step == KVMOD_CSV_END) break;
    if (step == KVMOD_CSV_CHAR && !tokput(s, c)) return ETC_TOKERROR;
  }
  return ETC_TOKQUOTED;
}

// Text token (etcreadtext): quoted, a bare name, or a csv cell.
int readtext(etcscanner *s) {
  if (!tokstart(s)) return ETC_TOKERROR;
  if (s->csv) {
    if (s->cur == '"') return readcsvquoted(s);
    for (int c = s->cur; c != s->fsep && c != '\n' && c != ETC_EOF; c = etcgetc(s))
      if (!tokput(s, c)) return ETC_TOKERROR;
    return ETC_TOKTEXT;
  }
  if (s->cur == '"' || s->cur == '\'') return readquoted(s);
  for (int c = s->cur; isnamechar(c); c = etcgetc(s))
    if (!tokput(s, c)) return ETC_TOKERROR;
  return ETC_TOKTEXT;
}

// Number text being built: room for a sign, 31 integer digits, a fraction up to 32
// characters, an exponent up to 39 and the count of dropped integer digits.
struct numtext {
  char text[64];
  int len = 0;
  void put(int c) {
    if (len < static_cast<int>(sizeof text) - 1) text[len++] = static_cast<char>(c);
    text[len] = '\0';
  }
  void puts(const char *t) {
    while (*t) put(*t++);
  }
};

// Appends "e" and the exponent (its digits, sign applied) moved by shift.
void putexponent(numtext *num, const char *digits, bool negative, int shift) {
  long e = 0;
  for (const char *p = digits; *p && e < 100000000; ++p) e = e * 10 + (*p - '0');
  if (negative) e = -e;
  e += shift;
  char buf[24];
  int n = 0;
  const bool neg = e < 0;
  unsigned long u = neg ? static_cast<unsigned long>(-e) : static_cast<unsigned long>(e);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  num->put('e');
  if (neg) num->put('-');
  while (n) num->put(buf[--n]);
}

// Number token (etcreadnumber), free dialect.
int readnumber(etcscanner *s) {
  numtext num;
  if (!tokstart(s)) return ETC_TOKERROR;  // a number converted to text goes there
  const char *expected = "ETC: Number expected at (%d,%d) of `%s'.\n";
  if (s->cur == '+' || s->cur == '-') {
    if (s->cur == '-') num.put('-');
    etcgetc(s);
  }
  if (!isdigitc(s->cur) && s->cur != s->dsep) return tokerror(s, expected);
  bool digits = false;
  while (s->cur == '0') {
    digits = true;
    etcgetc(s);
  }
  // dropped: integer digits beyond the 31 kept; shift: zeros between the separator and
  // the first other digit of a number below 1. Both move the exponent instead of taking
  // room in the text, so that neither a long integer nor a small fraction loses its
  // magnitude. Beyond kMaxShift digits the value is out of any double's range anyway.
  int significant = 0, dropped = 0, shift = 0;
  for (; isdigitc(s->cur); etcgetc(s)) {
    digits = true;
    if (significant < 31) {
      num.put(s->cur);
      ++significant;
    } else if (dropped < kMaxShift) {
      ++dropped;
    }
  }
  if (significant == 0) num.put('0');  // keeps "-0.5" and "0e3" whole for the conversion
  bool real = false;
  if (s->cur == s->dsep) {
    real = true;
    etcgetc(s);
    bool fraction = false, leading = significant == 0;
    num.put('.');
    for (; isdigitc(s->cur); etcgetc(s)) {
      fraction = true;
      if (leading && s->cur == '0') {
        if (shift > -kMaxShift) --shift;
        continue;
      }
      leading = false;
      if (num.len < 32) num.put(s->cur);
    }
    if (!digits && !fraction) return tokerror(s, expected);
  }
  char expdigits[40] = "";
  bool hasexp = false, expneg = false;
  if (s->cur == 'e' || s->cur == 'E') {
    hasexp = real = true;
    etcgetc(s);
    if (s->cur == '-' || s->cur == '+') {
      expneg = s->cur == '-';
      etcgetc(s);
    }
    if (!isdigitc(s->cur)) return tokerror(s, expected);
    while (s->cur == '0') etcgetc(s);
    int n = 0;
    for (; isdigitc(s->cur); etcgetc(s))
      if (num.len + 2 + n < 39) expdigits[n++] = static_cast<char>(s->cur);
    expdigits[n] = '\0';
  }
  if (!real) {
    if (significant == 0) {
      s->ival = 0;
      return ETC_TOKINT;
    }
    if (significant <= 9) {
      s->ival = static_cast<int>(etcstrtol(num.text, nullptr, 10));
      return ETC_TOKINT;
    }
  }
  if (hasexp || dropped != 0 || shift != 0) putexponent(&num, expdigits, expneg, dropped + shift);
  s->rval = etcstrtod(num.text, nullptr);
  if (!real && s->rval >= -2147483648.0 && s->rval <= 2147483647.0) {
    s->ival = static_cast<int>(s->rval);
    return ETC_TOKINT;
  }
  return ETC_TOKREAL;
}

int freetoken(etcscanner *s) {
  for (;;) {
    const int c = s->cur;
    if (c == ' ' || c == '\t') {
      etcgetc(s);
    } else if (c == '!') {
      if (etcskipline(s) != '\n') continue;
      etcgetc(s);
      return '\n';
    } else if (c == '&') {
      if (etcskipline(s) == '\n') etcgetc(s);
    } else if (c == ETC_EOF || c == ETC_ENDOFDATA) {
      return ETC_TOKEND;
    } else if (isletter(c) || c == '_' || c == '"' || c == '\'') {
      return readtext(s);
    } else if (isdigitc(c) || c == s->dsep || c == '+' || c == '-') {
      return readnumber(s);
    } else {
      etcgetc(s);
      return c;
    }
  }
}

int csvtoken(etcscanner *s) {
  const int c = s->cur;
  if (c == ETC_EOF || c == ETC_ENDOFDATA) return ETC_TOKEND;
  if (c == s->fsep || c == '\n') {
    etcgetc(s);
    return c;
  }
  return readtext(s);
}

}  // namespace

// The plain decimal forms go through std::from_chars (the same correctly rounded value,
// much faster); hexadecimal forms, a leading blank or "+", and values out of range take
// the C library's conversion, which also sets errno.
double etcstrtod(const char *text, char **end) {
  const char c = text[0];
  if ((c >= '0' && c <= '9') || c == '-' || c == '.') {
    const size_t len = std::strlen(text);
    if (!std::memchr(text, 'x', len) && !std::memchr(text, 'X', len)) {
      double value = 0;
      const auto r = std::from_chars(text, text + len, value);
      if (r.ec == std::errc()) {
        if (end) *end = const_cast<char *>(r.ptr);
        return value;
      }
    }
  }
  return kvmod_cstrtod(text, end);
}

long etcstrtol(const char *text, char **end, int base) {
  const char *digits = text[0] == '-' ? text + 1 : text;
  // With base 0 a leading "0" selects octal or hexadecimal: left to the library.
  const bool decimal = base == 10 || (base == 0 && digits[0] != '0');
  if (decimal && digits[0] >= '0' && digits[0] <= '9') {
    long value = 0;
    const auto r = std::from_chars(text, text + std::strlen(text), value);
    if (r.ec == std::errc()) {
      if (end) *end = const_cast<char *>(r.ptr);
      return value;
    }
  }
  return kvmod_cstrtol(text, end, base);
}

void etcinitscanner(etcscanner *s, kvexecctx *ctx, const char *name, int dsep, int fsep, bool csv) {
  std::memset(s, 0, sizeof *s);
  s->name = name;
  s->line = 1;
  s->dsep = dsep;
  s->fsep = fsep;
  s->csv = csv ? 1 : 0;
  s->ctx = ctx;
  s->ni = kvmod_ni();
  s->pos = -1;
  s->cur = ETC_EOF;
}

void etcendscanner(etcscanner *s) {
  free(s->token);
  s->token = nullptr;
  s->tokensize = 0;
  s->toklen = 0;
}

int etcgetc(etcscanner *s) {
  int c;
  do {
    if (s->pos + 1 < s->len) {
      c = s->buffer[++s->pos];
    } else if (s->ended || s->len < 0) {
      c = ETC_EOF;
    } else {
      const int n = s->ni->read_bytes(s->ctx, s->buffer, sizeof s->buffer);
      s->pos = 0;
      if (n <= 0) {
        s->len = n < 0 ? -1 : 0;
        s->ended = true;
        c = ETC_EOF;
      } else {
        s->len = n;
        c = s->buffer[0];
      }
    }
  } while (c == '\r');
  if (c == '\n') {
    ++s->line;
    s->column = 0;
  } else if (c != ETC_EOF) {
    ++s->column;
  }
  s->cur = c;
  return c;
}

int etcskipline(etcscanner *s) {
  while (s->cur != '\n' && s->cur != ETC_EOF) etcgetc(s);
  return s->cur;
}

const char *etcreadline(etcscanner *s) {
  if (!tokstart(s)) return nullptr;
  for (; s->cur != '\n' && s->cur != ETC_EOF; etcgetc(s))
    if (!tokput(s, s->cur)) return nullptr;
  return s->token;
}

int etcnexttoken(etcscanner *s) { return s->csv ? csvtoken(s) : freetoken(s); }

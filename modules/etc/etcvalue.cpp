// Values of diskdata text: tokens converted into cells, typed csv cells, and the text
// written for every kind of value.
#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "etcmod.h"
#include "kvmod_save.h"

namespace {

constexpr double kTwoTo53 = 9007199254740992.0;
constexpr int kValueBuffer = 1024;
constexpr int kObjectText = 512;

bool sameword(const char *a, const char *b) {
  for (; *a && *b; ++a, ++b) {
    const int ca = (*a >= 'A' && *a <= 'Z') ? *a - 'A' + 'a' : *a;
    const int cb = (*b >= 'A' && *b <= 'Z') ? *b - 'A' + 'a' : *b;
    if (ca != cb) return false;
  }
  return *a == *b;
}

// A real converted to int: false outside the int range (and for NaN).
bool realtoint(double x, int *out) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return false;
  *out = static_cast<int>(x);
  return true;
}

// An integer text with a base prefix ("0x" hexadecimal, "0" octal): false when nothing
// was converted or the value lies outside the int range.
bool textint(const char *text, int base, int *out) {
  char *end = nullptr;
  errno = 0;
  const long v = etcstrtol(text, &end, base);
  if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// The standard conversion of a real text: false when nothing was converted. *all tells
// whether the whole text was used without a range error.
bool convertreal(const char *text, double *out, bool *all) {
  char *end = nullptr;
  errno = 0;
  *out = etcstrtod(text, &end);
  if (all) *all = *end == '\0' && errno != ERANGE;
  return end != text;
}

// A real text whose first decimal separator stands for ".".
bool textreal(const char *text, int dsep, double *out, bool *all = nullptr) {
  const char *sep = dsep != '.' && dsep != 0 ? std::strchr(text, dsep) : nullptr;
  if (!sep) return convertreal(text, out, all);
  try {
    std::string copy(text);
    copy[static_cast<size_t>(sep - text)] = '.';
    return convertreal(copy.c_str(), out, all);
  } catch (const std::bad_alloc &) {
    return false;
  }
}

bool texttrue(const char *text) {
  if (*text >= '0' && *text <= '9') return etcstrtol(text, nullptr, 10) != 0;
  return sameword(text, "true");
}

// The integer's text, in the token buffer.
const char *inttext(etcscanner *s, int v) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  s->toklen = 0;
  for (const char *p = buf; p < r.ptr; ++p) {
    if (s->toklen + 1 >= s->tokensize) return nullptr;
    s->token[s->toklen++] = *p;
  }
  s->token[s->toklen] = '\0';
  return s->token;
}

// ---- Writing ----

int put(kvexecctx *ctx, const etctable *tab, const std::string &text) {
  return etcput(ctx, tab, text.data(), text.size());
}

// A text between double quotes of the free dialect: the reader decodes backslashes, so a
// backslash and a double quote are escaped, and so are the line ends the reader would
// take as the end of the line or drop.
std::string freequoted(const char *text) {
  std::string out = "\"";
  for (const char *p = text; *p; ++p) {
    switch (*p) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += *p;
    }
  }
  return out + '"';
}

// A csv cell between double quotes, every double quote doubled.
std::string csvquoted(const char *text) {
  std::string out = "\"";
  for (const char *p = text; *p; ++p) {
    if (*p == '"') out += '"';
    out += *p;
  }
  return out + '"';
}

int quotedtext(kvexecctx *ctx, const etctable *tab, const char *text) {
  if (!text) text = "";
  const int options = tab->options;
  if (options & ETC_CSV) {
    // A line end would end the cell unquoted, and a leading end-of-data character the
    // table: both are quoted like a separator.
    if (std::strchr(text, '"') || (tab->fsep && std::strchr(text, tab->fsep)) || std::strchr(text, '\n') ||
        std::strchr(text, '\r') || text[0] == ETC_ENDOFDATA)
      return put(ctx, tab, csvquoted(text));
    return etcput(ctx, tab, text, std::strlen(text));
  }
  if (options & ETC_SGLQ) return put(ctx, tab, std::string("'") + text + "'");
  if (options & ETC_NOQ) return etcput(ctx, tab, text, std::strlen(text));
  return put(ctx, tab, freequoted(text));
}

// A text by the string rules of the table's dialect and quoting.
int writetext(kvexecctx *ctx, const etctable *tab, const char *text) {
  try {
    return quotedtext(ctx, tab, text);
  } catch (const std::bad_alloc &) {
    return -1;  // no room for the quoted copy: a failed write
  }
}

int writeint(kvexecctx *ctx, const etctable *tab, int v) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf - 1, v);  // room for the NUL
  *r.ptr = '\0';
  if (tab->fsep == '-' && v < 0) return writetext(ctx, tab, buf);
  return etcput(ctx, tab, buf, static_cast<size_t>(r.ptr - buf));
}

// etcwritereal.
int writereal(kvexecctx *ctx, const etctable *tab, double x) {
  char buf[kValueBuffer];
  const int len = kvmod_ni()->fmtreal(ctx, buf, sizeof buf, nullptr, x);
  if (len <= 0 || len >= kValueBuffer) return -1;
  buf[len] = '\0';
  if (tab->dsep != '.') {
    if (char *dot = std::strchr(buf, '.')) *dot = static_cast<char>(tab->dsep);
  }
  if (tab->fsep && std::memchr(buf, tab->fsep, static_cast<size_t>(len))) return writetext(ctx, tab, buf);
  return etcput(ctx, tab, buf, static_cast<size_t>(len));
}

// A value of a type with a tostring service, by the string rules.
int writeobject(kvexecctx *ctx, const etctable *tab, int type, void *obj) {
  const kvnitable *ni = kvmod_ni();
  char small[kObjectText];
  int len = ni->typetostr(ctx, type, obj, small, kObjectText);
  if (len < 0) return -1;
  if (len < kObjectText) return writetext(ctx, tab, small);
  const size_t size = static_cast<size_t>(len) + 1;
  auto *big = static_cast<char *>(ni->ctxalloc(ctx, size, 0));
  if (!big) return -1;
  const int again = ni->typetostr(ctx, type, obj, big, static_cast<int>(size));
  const int status = again < 0 || again >= static_cast<int>(size) ? -1 : writetext(ctx, tab, big);
  ni->ctxfree(ctx, big);
  return status;
}

int writebasic(kvexecctx *ctx, const etctable *tab, int type, const kvvalue *v) {
  const kvnitable *ni = kvmod_ni();
  switch (type) {
    case KV_TYP_NONE:
      return 0;
    case KV_TYP_INT:
      return writeint(ctx, tab, v->i);
    case KV_TYP_REAL:
      return writereal(ctx, tab, v->r);
    case KV_TYP_STRING:
      return writetext(ctx, tab, v->s);
    case KV_TYP_BOOL:
      return writetext(ctx, tab, v->i ? "TRUE" : "FALSE");
    case KV_TYP_MPVAR:
      return writereal(ctx, tab, ni->getvsol(ctx, static_cast<kvmpvar *>(v->p)));
    case KV_TYP_LINCTR:
      return writereal(ctx, tab, ni->getact(ctx, static_cast<kvlinctr *>(v->p)));
    default:
      return writeobject(ctx, tab, type, v->p);
  }
}

}  // namespace

int etcconvtoken(etcscanner *s, int token, int type, kvvalue *value) {
  const kvnitable *ni = s->ni;
  const int base = etcbase(type);
  const bool integral = base == KV_TYP_INT || base == KV_TYP_BOOL;
  switch (token) {
    case ETC_TOKINT:
      if (integral) {
        value->i = base == KV_TYP_BOOL ? s->ival != 0 : s->ival;
      } else if (base == KV_TYP_REAL) {
        value->r = s->ival;
      } else {
        const char *text = s->token ? inttext(s, s->ival) : nullptr;
        if (!text) return 1;
        value->s = base == KV_TYP_STRING ? ni->regstring(s->ctx, text) : text;
      }
      return 0;
    case ETC_TOKREAL:
      if (integral) {
        int v = 0;
        if (!realtoint(s->rval, &v)) return 1;
        value->i = base == KV_TYP_BOOL ? v != 0 : v;
      } else if (base == KV_TYP_REAL) {
        value->r = s->rval;
      } else {
        if (!s->token) return 1;
        const int len = ni->fmtreal(s->ctx, s->token, s->tokensize, nullptr, s->rval);
        if (len <= 0 || len >= s->tokensize) return 1;
        s->token[len] = '\0';
        s->toklen = len;
        value->s = base == KV_TYP_STRING ? ni->regstring(s->ctx, s->token) : s->token;
      }
      return 0;
    case ETC_TOKTEXT:
    case ETC_TOKQUOTED:
      if (base == KV_TYP_INT) return textint(s->token, 0, &value->i) ? 0 : 1;
      if (base == KV_TYP_BOOL) {
        value->i = texttrue(s->token) ? 1 : 0;
        return 0;
      }
      if (base == KV_TYP_REAL) return textreal(s->token, s->dsep, &value->r) ? 0 : 1;
      value->s = base == KV_TYP_STRING ? ni->regstring(s->ctx, s->token) : s->token;
      return 0;
    default:
      return 1;
  }
}

int etcnumkind(const char *cell, int dsep) {
  const char *p = cell;
  if (*p == '+' || *p == '-') ++p;
  if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == dsep)) return 0;
  if (p[0] == '0' && p[1] >= '0' && p[1] <= '9') return 0;
  const char *digits = p;
  while (*p >= '0' && *p <= '9') ++p;
  if (*p == '\0') {
    // Digits only: an integer while it fits, else a real while every such integer is
    // exact in a double.
    double v = 0;
    bool all = false;
    if (p - digits > 20 || !textreal(cell, dsep, &v, &all) || !all) return 0;
    if (v >= INT_MIN && v <= INT_MAX) return ETC_TOKINT;
    return std::fabs(v) < kTwoTo53 ? ETC_TOKREAL : 0;
  }
  double v = 0;
  bool all = false;
  return textreal(cell, dsep, &v, &all) && all ? ETC_TOKREAL : 0;
}

int etcsetcell(etcscanner *s, int token, int options, kvunion *u) {
  const kvnitable *ni = s->ni;
  kvvalue v{};
  int type = 0;
  if (token == ETC_TOKINT) {
    type = KV_TYP_INT;
    v.i = s->ival;
  } else if (token == ETC_TOKREAL) {
    type = KV_TYP_REAL;
    v.r = s->rval;
  } else if (token != ETC_TOKTEXT && token != ETC_TOKQUOTED) {
    return 1;
  } else if (token == ETC_TOKTEXT && (!s->csv || etctypedcsv(options))) {
    if (sameword(s->token, "true") || sameword(s->token, "false")) {
      type = KV_TYP_BOOL;
      v.i = sameword(s->token, "true") ? 1 : 0;
    } else if (s->csv) {
      const int kind = etcnumkind(s->token, s->dsep);
      if (kind == ETC_TOKINT && textint(s->token, 10, &v.i)) type = KV_TYP_INT;
      if (kind == ETC_TOKREAL && textreal(s->token, s->dsep, &v.r)) type = KV_TYP_REAL;
    }
  }
  if (type) return ni->setunvalue(s->ctx, u, type, &v) == 0 ? 0 : 1;
  return ni->typefromstr(s->ctx, ni->getuntypeself(u), u, s->token ? s->token : "", nullptr) == 0 ? 0 : 1;
}

int etcwritevalue(kvexecctx *ctx, const etctable *tab, int type, const kvvalue *value, bool asunion) {
  if (asunion) {
    auto *u = static_cast<kvunion *>(value->p);
    if (!u) return 0;
    kvvalue held{};
    const int heldtype = kvmod_ni()->getunvalue(ctx, u, &held);
    if (heldtype >= KV_TYP_NONE && heldtype <= KV_TYP_LINCTR) return writebasic(ctx, tab, heldtype, &held);
    return writeobject(ctx, tab, etcbase(type), u);
  }
  return writebasic(ctx, tab, etcbase(type), value);
}

int etcflush(etcsink *out) {
  if (out->err) return -1;
  int err = 0;
  if (out->used && !kvmod_savewrite(out->fd, out->buffer, out->used, &err)) out->err = err;
  out->used = 0;
  return out->err ? -1 : 0;
}

int etcput(kvexecctx *ctx, const etctable *tab, const char *text, size_t len) {
  if (len == 0) return 0;
  etcsink *out = tab->out;
  if (!out) return kvmod_ni()->write_bytes(ctx, text, static_cast<int>(len)) < 0 ? -1 : 0;
  if (out->used + len > sizeof out->buffer && etcflush(out) != 0) return -1;
  if (len > sizeof out->buffer) {
    int err = 0;
    if (!kvmod_savewrite(out->fd, text, len, &err)) out->err = err;
    return out->err ? -1 : 0;
  }
  std::memcpy(out->buffer + out->used, text, len);
  out->used += len;
  return 0;
}

// Quoted fields: the escape reader (backslash escapes between double quotes, nothing
// decoded between single quotes) and the CSV reader (doubled double quotes), which
// `parsetext` and the quoted form of `splittext` use, and `quote`, which writes a text
// in the form that reads back as the same text.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "kvda_const.h"
#include "kvmod_lex.h"
#include "kvnls.h"
#include "sysdtroutines.h"
#include "sysmod.h"
#include "txtargs.h"
#include "txtroutines.h"

namespace {

bool isoctal(char b) { return b >= '0' && b <= '7'; }
bool isdigit(char b) { return b >= '0' && b <= '9'; }
int hexvalue(char b) {
  if (b >= '0' && b <= '9') return b - '0';
  if ((b | 0x20) >= 'a' && (b | 0x20) <= 'f') return (b | 0x20) - 'a' + 10;
  return -1;
}

// ---- Readers ----

// The end of a field opened by quote q at `at`: the closing quote's offset or len.
// Between double quotes a backslash and the byte after it go together.
int closingquote(const char *s, int len, int at, char q) {
  int i = at + 1;
  while (i < len && s[i] != q) i += q == '"' && s[i] == '\\' && i + 1 < len ? 2 : 1;
  return i < len ? i : len;
}

// One escape at s[k] (a backslash, k + 1 < end) appended to out: the offset after it, or
// -1 for an invalid escape.
int decodeescape(const char *s, int k, int end, int qtype, std::string &out) {
  const char e = s[k + 1];
  const bool classic = qtype != 3;  // octal numbers, \a and \v
  if (isoctal(e) && classic) {
    int v = 0, i = k + 1;
    for (; i < end && i < k + 4 && isoctal(s[i]); ++i) v = v * 8 + (s[i] - '0');
    if (v == 0 || v > 255) return -1;
    if (v < 128) {
      out += static_cast<char>(v);
    } else {
      out += static_cast<char>(0xC0 + v / 64);
      out += static_cast<char>(0x80 + v % 64);
    }
    return i;
  }
  if (e == 'u' && qtype != 1) {
    int code = 0;
    for (int i = k + 2; i < k + 6; ++i) {
      const int h = i < end ? hexvalue(s[i]) : -1;
      if (h < 0) return -1;
      code = code * 16 + h;
    }
    char buf[4];
    const int n = code == 0 ? 0 : QNLScodetoutf8(static_cast<unsigned>(code), buf);
    if (n <= 0) return -1;
    out.append(buf, static_cast<size_t>(n));
    return k + 6;
  }
  out += static_cast<char>(kvmod_escapechar(e, classic ? KVMOD_ESC_BELLVTAB : 0));
  return k + 2;
}

bool allascii(const std::string &b) {
  for (char ch : b)
    if (static_cast<unsigned char>(ch) >= 128) return false;
  return true;
}

// The reader's text of the decoded bytes: -10 when it cannot be made.
int maketext(kvexecctx *ctx, syscontext *c, const std::string &bytes, bool ascii, systext **out) {
  const int n = static_cast<int>(bytes.size());
  *out = txtfrom(ctx, c, bytes.data(), n, ascii && allascii(bytes) ? n : -1);
  return *out ? 0 : -10;
}

}  // namespace

int sysreadescaped(kvexecctx *ctx, syscontext *c, const char *s, int len, bool ascii, int at, int qtype, int *stop,
                   systext **out) {
  *out = nullptr;
  const char q = s[at];
  const int close = closingquote(s, len, at, q);
  int status = close < len ? 0 : 1;
  try {
    std::string bytes;
    int k = at + 1;
    while (k < close) {
      const void *next = q == '"' ? std::memchr(s + k, '\\', static_cast<size_t>(close - k)) : nullptr;
      const int plain = next ? static_cast<int>(static_cast<const char *>(next) - s) : close;
      bytes.append(s + k, static_cast<size_t>(plain - k));
      k = plain;
      if (k >= close) break;
      if (k + 1 >= close) {  // a lone backslash at the end of the field stays
        bytes += '\\';
        ++k;
        break;
      }
      const int after = decodeescape(s, k, close, qtype, bytes);
      if (after < 0) {
        status = -1;
        break;
      }
      k = after;
    }
    *stop = status == -1 ? k : close < len ? close + 1 : len;
    if (maketext(ctx, c, bytes, ascii, out) != 0) return -10;
  } catch (const std::bad_alloc &) {
    return -10;
  }
  return status;
}

int sysreadcsv(kvexecctx *ctx, syscontext *c, const char *s, int len, bool ascii, int at, int *stop, systext **out) {
  *out = nullptr;
  int status = 1;
  try {
    std::string bytes;
    kvmod_csvquoted field;
    int k = at + 1;
    for (; k < len; ++k) {
      const kvmod_csvstep_result step = kvmod_csvstep(&field, static_cast<unsigned char>(s[k]));
      if (step == KVMOD_CSV_END) break;
      if (step == KVMOD_CSV_CHAR) bytes += s[k];
    }
    if (kvmod_csvclosed(field)) status = 0;
    *stop = k;
    if (maketext(ctx, c, bytes, ascii, out) != 0) return -10;
  } catch (const std::bad_alloc &) {
    return -10;
  }
  return status;
}

namespace {

// ---- Writers ----

bool isplain(unsigned char b) { return b >= 32 && b != '"' && b != '\'' && b != '\\' && b != 127; }
bool isword(unsigned char b) {
  return (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') || b == '+' || b == '-' || b == '.' ||
         b == '_';
}

// The escape of a byte that is neither plain nor a single quote.
void escapebyte(const char *s, int len, int i, int q, std::string &out) {
  const auto b = static_cast<unsigned char>(s[i]);
  const char *named = b == 8 ? "\\b" : b == 9 ? "\\t" : b == 10 ? "\\n" : b == 12 ? "\\f" : b == 13 ? "\\r" : nullptr;
  char buf[8];
  if (named) {
    out += named;
  } else if (b == '"' || b == '\\') {
    out += '\\';
    out += static_cast<char>(b);
  } else if (q == 3) {
    std::snprintf(buf, sizeof buf, "\\u%04x", b);
    out += buf;
  } else if (b == 7 || b == 11) {
    out += b == 7 ? "\\a" : "\\v";
  } else {
    std::snprintf(buf, sizeof buf, i + 1 < len && isdigit(s[i + 1]) ? "\\%03o" : "\\%o", b);
    out += buf;
  }
}

// The escape form of quoting modes 0, 1 and 3.
std::string escapeform(const char *s, int len, int q, int sep) {
  if (q == 0 && sep != 0) {
    bool word = true;
    for (int i = 0; i < len && word; ++i) word = isword(static_cast<unsigned char>(s[i])) && s[i] != sep;
    if (word) return std::string(s, static_cast<size_t>(len));
  }
  char quote = q == 0 ? '\'' : '"';
  bool escapes = false;
  for (int i = 0; i < len && !escapes; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '\'')
      quote = '"';
    else
      escapes = !isplain(b);
  }
  if (!escapes) return quote + std::string(s, static_cast<size_t>(len)) + quote;
  std::string out = "\"";
  for (int i = 0; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (isplain(b) || b == '\'')
      out += static_cast<char>(b);
    else
      escapebyte(s, len, i, q, out);
  }
  return out + "\"";
}

std::string csvform(const char *s, int len, int sep) {
  const std::string_view v(s, static_cast<size_t>(len));
  const bool hasquote = v.find('"') != std::string_view::npos;
  if (sep != 0 && !hasquote && v.find('\n') == std::string_view::npos &&
      v.find(static_cast<char>(sep)) == std::string_view::npos)
    return std::string(v);
  std::string out = "\"";
  for (char ch : v) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

int quoteas(kvexecctx *ctx, syscontext *c, systext *t, int q, int sep, int nargs) {
  if (q < -1 || q > 3) return kvmod_error(ctx, sys_messages, "SYSTEM: Invalid quoting mode %d.\n", q);
  if (q == -1) return t ? made(ctx, nargs, txtclone(ctx, c, t)) : result(ctx, nargs, nullptr);
  const int len = txtlen(t);
  if (len == 0) {
    if (q == 2 && sep != 0) return result(ctx, nargs, nullptr);
    return made(ctx, nargs, txtfrom(ctx, c, q == 0 ? "''" : "\"\"", 2, 2));
  }
  try {
    const char *s = txtread(c, t);
    const std::string out = q == 2 ? csvform(s, len, sep) : escapeform(s, len, q, sep);
    const int nchars = t->nchars >= 0 ? t->nchars + static_cast<int>(out.size()) - len : -1;
    if (out.size() > static_cast<size_t>(kTextMaxLen)) return sysfail(ctx, "SYSTEM: Text string too long.\n");
    return made(ctx, nargs, txtfrom(ctx, c, out.data(), static_cast<int>(out.size()), nchars));
  } catch (const std::bad_alloc &) {
    return sysfail(ctx, "SYSTEM: Out of memory error.\n");
  }
}

// ---- The quoted form of splittext ----

// Appends the text to the list, which keeps its own reference.
void addtext(kvexecctx *ctx, syscontext *c, void *list, systext *t) {
  kvvalue v;
  v.p = t;
  kvmod_ni()->addlistelt(ctx, static_cast<kvlist *>(list), c->texttype, &v);
  txtrelease(c, t);
}

bool opensfield(char b, int q) { return b == '"' || (b == '\'' && q == 0); }

// The quoted field at p: its status, its text in *field and its end in *stop.
int readfield(kvexecctx *ctx, syscontext *c, systext *t, int p, int q, int *stop, systext **field) {
  const bool ascii = txtgetnchars(c, t) == t->len;
  const char *s = txtread(c, t);
  return s[p] == '"' && q == 2 ? sysreadcsv(ctx, c, s, t->len, ascii, p, stop, field)
                               : sysreadescaped(ctx, c, s, t->len, ascii, p, q, stop, field);
}

// The fields of t from byte *p on, at most `limit` of them (no limit when negative): the
// status that stopped the reading, -10 for no memory; *p where it stopped, -1 at the end.
int readfields(kvexecctx *ctx, syscontext *c, void *list, systext *t, const char *sep, int q, int limit, int *p) {
  const int len = t->len;
  const int seplen = static_cast<int>(std::strlen(sep));
  for (int fields = 0; limit < 0 || fields < limit; ++fields) {
    const char *s = txtread(c, t);  // read again: each new element may move the bytes
    if (opensfield(s[*p], q)) {
      int stop = *p;
      systext *field = nullptr;
      const int status = readfield(ctx, c, t, *p, q, &stop, &field);
      if (status == -10) return -10;
      addtext(ctx, c, list, field);
      s = txtread(c, t);
      if (status != 0 || stop == len) {
        *p = -1;
        return status;
      }
      if (len - stop < seplen || std::memcmp(s + stop, sep, static_cast<size_t>(seplen)) != 0) {
        *p = -1;
        return 1;
      }
      *p = stop + seplen;
      continue;
    }
    const void *at = memmem(s + *p, static_cast<size_t>(len - *p), sep, static_cast<size_t>(seplen));
    const int to = at ? static_cast<int>(static_cast<const char *>(at) - s) : len;
    if (txtaddtolist(ctx, c, list, t, *p, to - *p)) return -10;
    *p = at ? to + seplen : -1;
    if (!at) return 0;
  }
  return 0;
}

// The rest of t from byte p as the last element: a quoted field alone only when it runs
// exactly to the end. Its status, or -10.
int readrest(kvexecctx *ctx, syscontext *c, void *list, systext *t, int p, int q) {
  int stop = p, status = 0;
  systext *field = nullptr;
  if (opensfield(txtread(c, t)[p], q)) {
    status = readfield(ctx, c, t, p, q, &stop, &field);
    if (status == -10) return -10;
  }
  if (field && stop == t->len) {
    addtext(ctx, c, list, field);
    return status;
  }
  txtrelease(c, field);
  return txtaddtolist(ctx, c, list, t, p, t->len - p) ? -10 : 0;
}

int splitquoted(kvexecctx *ctx, syscontext *c, int q, systext *t, const char *sep, int n, int nargs) {
  if (q != -2 && (q < 0 || q > 3)) q = 0;
  c->status = 0;
  void *list = kvmod_ni()->newobj(ctx, c->texttype | KV_TYP_LIST, nullptr);
  if (!list) return sysfail(ctx, "SYSTEM: Out of memory error.\n");
  kvmod_top(ctx) -= nargs - 1;
  kvmod_top(ctx)->p = list;  // the result from here on: fields added before a failure stay
  if (txtlen(t) == 0) return 0;
  if (!sep || !*sep || std::strchr(sep, '"') || (q == 0 && std::strchr(sep, '\'')))
    return sysfail(ctx, "SYSTEM: Invalid separator string (split).\n");
  if (n < 0) return sysfail(ctx, "SYSTEM: Negative number of elements not supported (split).\n");
  if (n == 1) return txtaddtolist(ctx, c, list, t, 0, t->len) ? kSysStop : 0;
  int p = 0;
  int status = readfields(ctx, c, list, t, sep, q, n == 0 ? -1 : n - 1, &p);
  if (status == 0 && p >= 0 && p < t->len) status = readrest(ctx, c, list, t, p, q);
  if (status == -10) return kSysStop;
  c->status = status;
  return 0;
}

}  // namespace

namespace sysdate {

int quotetext(kvexecctx *ctx, void *cv) {
  const int sep = argint(ctx, 2);
  if (static_cast<unsigned>(sep) > 127)
    return kvmod_error(ctx, sys_messages, "SYSTEM: Invalid character code %d.\n", sep);
  return quoteas(ctx, sysc(cv), argtext(ctx, 0), argint(ctx, 1), sep, 3);
}
int quotedefault(kvexecctx *ctx, void *cv) {
  syscontext *c = sysc(cv);
  return quoteas(ctx, c, argtext(ctx, 0), c->parse.qtype, c->parse.sepchar, 1);
}

int splitquotedcount(kvexecctx *ctx, void *cv) {
  if (argint(ctx, 0) == -1) {  // no quotes: the plain form on (t, separator, n)
    kvmod_top(ctx) -= 1;
    return sysedit::splitcount(ctx, cv);
  }
  return splitquoted(ctx, sysc(cv), argint(ctx, 0), argtext(ctx, 1), argstr(ctx, 2), argint(ctx, 3), 4);
}
int splitquotedall(kvexecctx *ctx, void *cv) {
  if (argint(ctx, 0) == -1) {
    kvmod_top(ctx) -= 1;
    return sysedit::splitall(ctx, cv);
  }
  return splitquoted(ctx, sysc(cv), argint(ctx, 0), argtext(ctx, 1), argstr(ctx, 2), 0, 3);
}

}  // namespace sysdate

// The JSON reader. Values nest on an explicit stack of open arrays and objects; every
// character comes through jsonnextchar, which refills the line buffer from the input.
#include "jsonread.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "kvmod_lex.h"
#include "kvnls.h"
#include "xmlmod.h"

namespace {

constexpr size_t kTokenFirst = 2048;
constexpr size_t kTokenStep = 262144;
// Texts reach the callbacks with an int length.
constexpr size_t kTokenMax = static_cast<size_t>(INT_MAX) - 1;

int fail(jsonreader *r, const char *message) {
  if (!r->message) r->message = message;
  return -1;
}

bool jsondigit(int c) { return c >= '0' && c <= '9'; }

// The next capacity of the token buffer: doubled while small, then in fixed steps.
size_t growncap(size_t cap) {
  if (cap == 0) return kTokenFirst;
  return cap < kTokenStep ? cap * 2 : cap + kTokenStep;
}

// Room for n more bytes and the terminating zero: false after the reader's message.
bool reserve(jsonreader *r, size_t n) {
  if (r->toklen + n < r->tokcap) return true;
  size_t cap = r->tokcap;
  while (r->toklen + n >= cap) {
    cap = growncap(cap);
    if (cap > kTokenMax) return fail(r, "Out of memory error"), false;
  }
  void *p = std::realloc(r->tok, cap);
  if (!p) return fail(r, "Out of memory error"), false;
  r->tok = static_cast<char *>(p);
  r->tokcap = cap;
  return true;
}

// The token is zero-terminated only when complete (terminate); reserve keeps room.
bool append(jsonreader *r, const char *s, size_t n) {
  if (!reserve(r, n)) return false;
  std::memcpy(r->tok + r->toklen, s, n);
  r->toklen += n;
  return true;
}

bool appendchar(jsonreader *r, int c) {
  if (r->toklen + 1 < r->tokcap) {
    r->tok[r->toklen++] = static_cast<char>(c);
    return true;
  }
  const char ch = static_cast<char>(c);
  return append(r, &ch, 1);
}

bool terminate(jsonreader *r) {
  if (!reserve(r, 0)) return false;
  r->tok[r->toklen] = 0;
  return true;
}

// Copies the run of plain string bytes at the read position into the token.
bool copyplain(jsonreader *r) {
  const char *from = r->chunk + r->pos, *end = r->chunk + r->stored, *p = from;
  while (p < end && *p != '"' && *p != '\\' && *p != 0) ++p;
  if (p == from) return true;
  r->pos += static_cast<int32_t>(p - from);
  return append(r, from, static_cast<size_t>(p - from));
}

int hexvalue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hexadecimal digits after "\u": the code unit, -2 at the end of the input,
// -1 after another error.
long readhex4(jsonreader *r) {
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = jsonnextchar(r);
    if (c <= 0) return c == 0 ? -2 : -1;
    const int h = hexvalue(c);
    if (h < 0) return -3;
    v = v * 16 + h;
  }
  return v;
}

// The code point of a "\u" escape whose "\u" is read; a high surrogate takes the low
// half that must follow it. -1 for an invalid sequence, -2 at the end of the input.
long readcodepoint(jsonreader *r) {
  const long unit = readhex4(r);
  if (unit < 0) return unit == -3 ? -1 : unit;
  if (unit < 0xD800 || unit > 0xDBFF) return unit;
  const int backslash = jsonnextchar(r);
  if (backslash <= 0) return backslash == 0 ? -2 : -1;
  const int u = backslash == '\\' ? jsonnextchar(r) : backslash;
  if (u <= 0) return u == 0 ? -2 : -1;
  if (backslash != '\\' || u != 'u') return -1;
  const long low = readhex4(r);
  if (low < 0) return low == -3 ? -1 : low;
  if (low < 0xDC00 || low > 0xDFFF) return -1;
  return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
}

// A "\u" escape as UTF-8 into the token: false after the reader's message.
bool appendescape(jsonreader *r) {
  const long code = readcodepoint(r);
  if (r->message) return false;
  if (code == -2) return fail(r, "unfinished string"), false;
  char utf8[4];
  const int n = code > 0 ? QNLScodetoutf8(static_cast<unsigned>(code), utf8) : 0;
  if (n <= 0) return fail(r, "invalid UTF sequence"), false;
  return append(r, utf8, static_cast<size_t>(n));
}

// The string whose opening quote is read, unescaped into the token: 0, or -1 after
// an error.
int jsonparsestring(jsonreader *r) {
  r->toklen = 0;
  for (;;) {
    if (!r->message && !copyplain(r)) return -1;
    int c = jsonnextchar(r);
    if (c < 0) return -1;
    if (c == 0) return fail(r, "unfinished string");
    if (c == '"') return terminate(r) ? 0 : -1;
    if (c == '\\') {
      c = jsonnextchar(r);
      if (c < 0) return -1;
      if (c == 0) return fail(r, "unfinished string");
      if (c == 'u') {
        if (!appendescape(r)) return -1;
        continue;
      }
      c = static_cast<unsigned char>(kvmod_escapechar(c, 0));  // JSON has no \a or \v
    }
    if (!appendchar(r, c)) return -1;
  }
}

// Appends c and the digits after it; the first character that is not a digit.
int appenddigits(jsonreader *r, int c) {
  if (!appendchar(r, c)) return -1;
  for (c = jsonnextchar(r); jsondigit(c); c = jsonnextchar(r))
    if (!appendchar(r, c)) return -1;
  return c;
}

// A number starting with `first`, scanned but not validated, into the token: the
// character after it, or -1.
int jsonparsenumber(jsonreader *r, int first) {
  r->toklen = 0;
  int c = appenddigits(r, first);
  if (c == '.') c = appenddigits(r, c);
  if (c == 'e' || c == 'E') {
    if (!appendchar(r, c)) return -1;
    c = jsonnextchar(r);
    if (c == '+' || c == '-' || jsondigit(c)) c = appenddigits(r, c);
  }
  return c < 0 || !terminate(r) ? -1 : c;
}

// The rest of a literal whose first character is read: the character after it, or -1.
int readliteral(jsonreader *r, const char *word, const char *message) {
  for (const char *p = word + 1; *p; ++p) {
    const int c = jsonnextchar(r);
    if (c < 0) return -1;
    if (c != *p) return fail(r, message);
  }
  return jsonnextchar(r);
}

int scalar(jsonreader *r, const char *key, int kind, const char *text, size_t length) {
  return r->callbacks->scalar(r->user, key, kind, text, static_cast<int>(length));
}

bool pushnesting(jsonreader *r, char kind) {
  if (r->depth == r->nestcap) {
    const size_t cap = r->nestcap ? r->nestcap * 2 : 64;
    void *p = std::realloc(r->nesting, cap);
    if (!p) return fail(r, "Out of memory error"), false;
    r->nesting = static_cast<char *>(p);
    r->nestcap = cap;
  }
  r->nesting[r->depth++] = kind;
  return true;
}

// Keeps a member name as the key of its value, cut to the key size.
void keepkey(jsonreader *r) {
  const size_t n = r->toklen < JSON_KEYMAX ? r->toklen : JSON_KEYMAX;
  std::memcpy(r->key, r->tok, n);
  r->key[n] = 0;
}

enum class step { value, member, after };

// A member name, its colon and the first character of its value: that character, or -1.
int readmember(jsonreader *r, int c) {
  if (c < 0) return -1;
  if (c != '"') return fail(r, "expecting a string here");
  if (jsonparsestring(r) < 0) return -1;
  keepkey(r);
  c = jsonskipws(r, jsonnextchar(r));
  if (c < 0) return -1;
  if (c != ':') return fail(r, "expecting ':' here");
  return jsonskipws(r, jsonnextchar(r));
}

// One scalar value starting with c, reported: the character after it, or -1.
int readscalar(jsonreader *r, const char *key, int c) {
  if (c == '-' || jsondigit(c)) {
    c = jsonparsenumber(r, c);
    if (c < 0) return -1;
    return scalar(r, key, JSON_KIND_NUMBER, r->tok, r->toklen) ? -1 : c;
  }
  if (c == '"') {
    if (jsonparsestring(r) < 0) return -1;
    return scalar(r, key, JSON_KIND_STRING, r->tok, r->toklen) ? -1 : jsonnextchar(r);
  }
  static const struct {
    char first;
    const char *word, *message;
    int kind;
  } kLiterals[] = {
      {'t', "true", "expecting 'true' here", JSON_KIND_BOOLEAN},
      {'f', "false", "expecting 'false' here", JSON_KIND_BOOLEAN},
      {'n', "null", "expecting 'null' here", JSON_KIND_NULL},
  };
  for (const auto &lit : kLiterals) {
    if (c != lit.first) continue;
    c = readliteral(r, lit.word, lit.message);
    if (c < 0) return -1;
    return scalar(r, key, lit.kind, lit.word, std::strlen(lit.word)) ? -1 : c;
  }
  return fail(r, "expecting a JSON value here");
}

// After a value inside an open container: the separator or the closing bracket.
// Gives the next step, or -1 in *c after an error or a stop.
step afterinner(jsonreader *r, int *c) {
  const bool array = r->nesting[r->depth - 1] == 'a';
  if (*c == ',') {
    *c = jsonskipws(r, jsonnextchar(r));
    return array ? step::value : step::member;
  }
  if (*c == (array ? ']' : '}')) {
    --r->depth;
    const int stop = array ? r->callbacks->closearr(r->user) : r->callbacks->closeobj(r->user);
    *c = stop ? -1 : jsonskipws(r, jsonnextchar(r));
    return step::after;
  }
  *c = fail(r, array ? "expecting ',' or ']' here" : "expecting ',' or '}' here");
  return step::after;
}

// Opens an array or object at c: the next step, or -1 in *c.
step opencontainer(jsonreader *r, const char *key, int *c) {
  const bool array = *c == '[';
  const int stop = array ? r->callbacks->openarr(r->user, key) : r->callbacks->openobj(r->user, key);
  if (stop || !pushnesting(r, array ? 'a' : 'o')) {
    *c = -1;
    return step::after;
  }
  *c = jsonskipws(r, jsonnextchar(r));
  if (*c >= 0 && *c == (array ? ']' : '}')) return afterinner(r, c);
  return array ? step::value : step::member;
}

}  // namespace

void jsonstart(jsonreader *r, kvexecctx *ctx, void *user, const jsoncallbacks *callbacks) {
  std::memset(r, 0, sizeof *r);
  r->ctx = ctx;
  r->user = user;
  r->callbacks = callbacks;
  // The input may stand inside a line already read in part.
  int which = 0;
  unsigned line = 0;
  int column = 0;
  if (kvmod_ni()->getstreaminfo(ctx, &which, &line, &column, nullptr, nullptr) >= 0 && column > 0)
    r->linebefore = column;
}

void jsonfinish(jsonreader *r) {
  std::free(r->tok);
  std::free(r->nesting);
  r->tok = r->nesting = nullptr;
  r->tokcap = r->toklen = r->nestcap = r->depth = 0;
}

int jsonrefill(jsonreader *r) {
  if (r->message) return -1;
  if (r->pos >= r->stored) {
    if (r->stored > 0) r->linebefore = r->chunk[r->stored - 1] == '\n' ? 0 : r->linebefore + r->stored;
    r->pos = 0;
    r->stored = kvmod_ni()->fgetsl(r->ctx, r->chunk, JSON_CHUNK);
    if (r->stored <= 0) {
      r->stored = 0;
      r->chunk[0] = 0;
      return 0;
    }
  }
  const unsigned char c = static_cast<unsigned char>(r->chunk[r->pos]);
  // A zero byte read from the input would end the line early: the rest of it would be lost.
  if (c == 0) return fail(r, "unexpected zero byte");
  ++r->pos;
  return c;
}

int jsonparsevalue(jsonreader *r, const char *key, int c) {
  const size_t base = r->depth;
  step next = step::value;
  for (;;) {
    if (c < 0) return -1;
    switch (next) {
      case step::member:
        c = readmember(r, c);
        key = r->key;
        next = step::value;
        continue;
      case step::value:
        if (c == '[' || c == '{') {
          next = opencontainer(r, key, &c);
          key = nullptr;
          continue;
        }
        c = jsonskipws(r, readscalar(r, key, c));
        key = nullptr;
        next = step::after;
        continue;
      case step::after:
        if (r->depth == base) return c;
        next = afterinner(r, &c);
        continue;
    }
  }
}

int jsonparsedocument(jsonreader *r) {
  const int c = jsonparsevalue(r, nullptr, jsonskipws(r, jsonnextchar(r)));
  return c == 0 ? 0 : 1;
}

void jsonreport(jsonreader *r) {
  int which = 0;
  unsigned line = 0;
  int column = 0;
  kvmod_ni()->getstreaminfo(r->ctx, &which, &line, &column, nullptr, nullptr);
  // After a chunk that ended its line the stream stands at column 0 of the next line, and
  // the chunk starts after the bytes of its line that earlier chunks held; otherwise the
  // stream's column already counts the whole chunk, whose start is what the read
  // position is added to.
  long start = column;
  if (column == 0 && line > 0) {
    --line;
    start = r->linebefore;
  } else if (column >= r->stored) {
    start = column - r->stored;
  }
  const long shown = start + r->pos;
  const char *message = r->message ? r->message : "parsing aborted";
  kvmod_error(r->ctx, xml_messages, "XML: JSON parser error (%d,%d): %s.\n", static_cast<int>(line),
              static_cast<int>(shown > INT_MAX ? INT_MAX : shown), kvmod_gettext(xml_messages, message));
}

// Texts of kvxml's nodes: kvsystem's `text` objects, made with the runtime's newobj and
// read or filled only through the run's binding of kvsystem (kvmod_systext); and the
// numbers read from values, in the C locale.
#include <algorithm>
#include <climits>
#include <cstring>

#include "kvmod_lex.h"
#include "xmlmod.h"

namespace {

// The text's characters resized to n bytes (a fresh buffer to fill), or null.
char *textbuffer(const xmlenv &e, kvsystext *t, int n) { return kvmod_textbuffer(e.ctx, e.xc->sys, t, n); }

}  // namespace

int xmltextlen(const xmlenv &e, kvsystext *t) { return kvmod_textlen(e.ctx, e.xc->sys, t); }

const char *xmltextchars(const xmlenv &e, kvsystext *t) { return kvmod_textchars(e.ctx, e.xc->sys, t); }

namespace {

// A new text of `length` bytes and its buffer in *buf, or null.
kvsystext *newtextbuffer(const xmlenv &e, int length, char **buf) {
  auto *t = static_cast<kvsystext *>(kvmod_ni()->newobj(e.ctx, e.xc->texttype, nullptr));
  if (!t) return nullptr;
  if (!(*buf = textbuffer(e, t, length))) {
    kvmod_ni()->delobj(e.ctx, e.xc->texttype, t);
    return nullptr;
  }
  return t;
}

}  // namespace

kvsystext *xmlnewtext(const xmlenv &e, int length) {
  char *buf;
  return newtextbuffer(e, length, &buf);
}

kvsystext *xmlnewtextbytes(const xmlenv &e, const char *bytes, size_t length) {
  if (length > 0x7fffffff) return nullptr;
  char *buf;
  kvsystext *t = newtextbuffer(e, static_cast<int>(length), &buf);
  if (t && length) std::memcpy(buf, bytes, length);
  return t;
}

// kvsystem keeps all texts of a run in one block that moves when it grows or is
// compacted: the characters of a source text are read only after the target's buffer
// has been made.
kvsystext *xmlnewtextcopy(const xmlenv &e, kvsystext *source) {
  const int n = xmltextlen(e, source);
  kvsystext *t = xmlnewtext(e, n);
  if (t && n) std::memcpy(textbuffer(e, t, n), xmltextchars(e, source), static_cast<size_t>(n));
  return t;
}

namespace {

int textsetbytes(const xmlenv &e, kvsystext *target, const char *bytes, size_t length) {
  if (!target || length > 0x7fffffff) return 1;
  char *buf = textbuffer(e, target, static_cast<int>(length));
  if (!buf) return 1;
  if (length) std::memmove(buf, bytes, length);
  return 0;
}

}  // namespace

int xmltextcopy(const xmlenv &e, kvsystext *target, kvsystext *source) {
  if (target == source) return target ? 0 : 1;
  const int n = xmltextlen(e, source);
  if (!target || !textbuffer(e, target, n)) return 1;
  if (n) std::memcpy(textbuffer(e, target, n), xmltextchars(e, source), static_cast<size_t>(n));
  return 0;
}

int xmltextset(const xmlenv &e, kvsystext *target, const char *s) {
  return textsetbytes(e, target, s ? s : "", s ? std::strlen(s) : 0);
}

void xmldeltext(const xmlenv &e, kvsystext *t) {
  if (t) kvmod_ni()->delobj(e.ctx, e.xc->texttype, t);
}

double xmlstrtod(const char *s, char **end) { return kvmod_cstrtod(s, end); }

int32_t xmlstrtoint(const char *s) {
  const char *p = s;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const char *digits = p + (*p == '+' || *p == '-');
  const int base = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') ? 16 : 10;
  static_assert(sizeof(long) == sizeof(long long), "a long holds every value strtoll reads");
  const long v = kvmod_cstrtol(p, nullptr, base);
  return static_cast<int32_t>(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}

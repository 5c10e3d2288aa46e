// Texts of kvxml's nodes: kvsystem's `text` objects, made with the runtime's newobj and
// read or filled only through kvsystem's published table; and the numbers read from
// values, in the C locale.
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "xmlmod.h"

namespace {

void *syscontext(const xmlenv &e) { return e.xc->syscell ? *e.xc->syscell : nullptr; }

template <class Fn>
Fn sysentry(const xmlenv &e, int index) {
  return e.xc->systable ? reinterpret_cast<Fn>(e.xc->systable[index]) : nullptr;
}

// The text's characters resized to n bytes (a fresh buffer to fill), or null.
char *textbuffer(const xmlenv &e, kvsystext *t, int n) {
  auto buf = sysentry<kvsys_textbuffn>(e, KVSYS_TEXTBUF);
  return buf ? buf(e.ctx, syscontext(e), t, n) : nullptr;
}

}  // namespace

int xmltextlen(const xmlenv &e, kvsystext *t) {
  auto len = sysentry<kvsys_textlenfn>(e, KVSYS_TEXTLEN);
  return t && len ? len(e.ctx, syscontext(e), t) : 0;
}

const char *xmltextchars(const xmlenv &e, kvsystext *t) {
  auto chars = sysentry<kvsys_textcharsanyfn>(e, KVSYS_TEXTCHARSANY);
  const char *s = t && chars ? chars(e.ctx, syscontext(e), t) : nullptr;
  return s ? s : "";
}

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

namespace {

locale_t clocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

}  // namespace

double xmlstrtod(const char *s, char **end) { return strtod_l(s, end, clocale()); }

int32_t xmlstrtoint(const char *s) {
  const char *p = s;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const char *digits = p + (*p == '+' || *p == '-');
  const int base = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') ? 16 : 10;
  const long long v = strtoll_l(p, nullptr, base, clocale());
  return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

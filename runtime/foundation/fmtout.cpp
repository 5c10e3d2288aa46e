// The runtime's printf core and real-format rules. Every directive is parsed and
// checked here; the C library only ever sees a directive rebuilt from checked parts
// (never "%n", never "*", never a caller's text) with one argument of the right type.
// Not for: stream buffers and write-outs (the sink's owner provides them).
#include "runtime/foundation/fmtout.h"

#include <cassert>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kvda_const.h"
#include "runtime/foundation/cfmtreal.h"
#include "runtime/foundation/kvstate.h"
#include "runtime/foundation/realtext.h"
#include "runtime/foundation/stream.h"

namespace {

// Widest field of a real format: three width digits (also in kvinffmt's output).
constexpr int kMaxRealFmtWidth = 999;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int real_flag_bit(char c) {
  switch (c) {
    case '0':
      return KVRF_ZERO;
    case '-':
      return KVRF_LEFT;
    case '+':
      return KVRF_PLUS;
    case ' ':
      return KVRF_BLANK;
    case '#':
      return KVRF_POINT;
    default:
      return 0;
  }
}

// ---- Shortest form with sign, point and padding -------------------------------------

// The shortest text of a value laid out for a width: text (with its sign and any
// forced point), then how to fill the width.
struct ShortestField {
  char text[KV_SHORTEST_MAX + 4];
  int length;
  int width;
  bool left;
  bool zeros;   // zeros after the sign instead of leading blanks
  int signlen;  // 1 when text begins with "-", "+" or " "
};

void insert_char(ShortestField &f, int at, char c) {
  std::memmove(f.text + at + 1, f.text + at, static_cast<size_t>(f.length - at));
  f.text[at] = c;
  ++f.length;
}

void force_point(ShortestField &f, bool general) {
  const std::string_view text(f.text, static_cast<size_t>(f.length));
  if (text.find('.') != std::string_view::npos) return;
  if (general) {
    f.text[f.length++] = '.';
  } else {
    insert_char(f, f.signlen + 1, '.');  // after the first digit
  }
}

ShortestField shortest_field(int flags, double x) {
  ShortestField f{};
  const bool general = (flags & KVRF_SCIENTIFIC) == 0;
  if (!std::signbit(x) && (flags & (KVRF_PLUS | KVRF_BLANK))) {
    f.text[f.length++] = (flags & KVRF_PLUS) ? '+' : ' ';
  }
  f.length += kvdbl2shortest(x, f.text + f.length, general ? 1 : 0);
  f.signlen = (f.text[0] == '-' || f.text[0] == '+' || f.text[0] == ' ') ? 1 : 0;
  if ((flags & KVRF_POINT) && std::isfinite(x)) force_point(f, general);
  assert(f.length <= static_cast<int>(sizeof f.text));
  f.width = flags & KVRF_WIDTH;
  f.left = (flags & KVRF_LEFT) != 0;
  f.zeros = !f.left && (flags & KVRF_ZERO) && std::isfinite(x);
  return f;
}

int field_length(const ShortestField &f) { return f.length > f.width ? f.length : f.width; }

// Sends the field's characters, padding included, to put(char) -> bool.
template <class Put>
bool emit_field(const ShortestField &f, Put put) {
  const int fill = f.width > f.length ? f.width - f.length : 0;
  const auto repeat = [&put](char c, int count) {
    for (int i = 0; i < count; ++i)
      if (!put(c)) return false;
    return true;
  };
  const auto text = [&put, &f](int from) {
    for (int i = from; i < f.length; ++i)
      if (!put(f.text[i])) return false;
    return true;
  };
  if (f.left) return text(0) && repeat(' ', fill);
  if (f.zeros) return (f.signlen == 0 || put(f.text[0])) && repeat('0', fill) && text(f.signlen);
  return repeat(' ', fill) && text(0);
}

// ---- The checked C formats ------------------------------------------------------------

// Skips one directive of a plain real format at p (just after "%"); returns the
// position after it, or null when it is not %[flags][width][.precision]conv.
const char *skip_real_directive(const char *p) {
  while (kvisfmtflag(*p)) ++p;
  while (is_digit(*p)) ++p;
  if (*p == '.') {
    ++p;
    while (is_digit(*p)) ++p;
  }
  if (*p == 0 || std::strchr("eEfgGaA", *p) == nullptr) return nullptr;
  return p + 1;
}

// Text of an infinity or NaN by the sign style of kvinffmt.
const char *nonfinite_text(double x, int style) {
  if (std::isinf(x)) {
    if (x < 0) return "-inf";
    return style == 1 ? "+inf" : style == 2 ? " inf" : "inf";
  }
  return style == 1 ? "+nan" : style == 2 ? " nan" : "nan";
}

// ---- Directives of the formatted writer -------------------------------------------

using Directive = kvfmtdirective;

int saturating_digits(const char *&p) {
  long long value = 0;
  while (is_digit(*p)) {
    if (value <= INT_MAX) value = value * 10 + (*p - '0');
    ++p;
  }
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// Parses the directive after "%" at p; p ends after the conversion character (which
// may be the terminating zero: an invalid directive). "*" values come from args, the
// width's first.
Directive parse_directive(const char *&p, va_list &args) {
  Directive d;
  p = kvfmtparsedirective(p, &d);
  if (d.widthstar) {
    const long long w = va_arg(args, int);
    if (w < 0) d.minus = true;
    d.width = static_cast<int>(w < 0 ? (-w > INT_MAX ? INT_MAX : -w) : w);
  }
  if (d.precisionstar) {
    const int prec = va_arg(args, int);
    d.precision = prec < 0 ? 0 : prec;
  }
  return d;
}

// The C directive for a checked conversion: flags, width and precision as digits
// (capped: the output is cut to the buffer anyway), then the conversion.
void rebuild_directive(const Directive &d, int cap, const char *conv, char *out, int outlen) {
  const bool hash_allowed = std::strchr("oxXeEfgGaA", d.conv) != nullptr;
  int pos = 0;
  out[pos++] = '%';
  if (d.minus) out[pos++] = '-';
  if (d.plus) out[pos++] = '+';
  if (d.space) out[pos++] = ' ';
  if (d.hash && hash_allowed) out[pos++] = '#';
  if (d.zero) out[pos++] = '0';
  const int width = d.width < cap ? d.width : cap;
  const int precision = d.precision < cap ? d.precision : cap;
  if (width > 0) pos += std::snprintf(out + pos, static_cast<size_t>(outlen - pos), "%d", width);
  if (d.precision >= 0) pos += std::snprintf(out + pos, static_cast<size_t>(outlen - pos), ".%d", precision);
  std::snprintf(out + pos, static_cast<size_t>(outlen - pos), "%s", conv);
}

// Writes into a sink: byte by byte with write-outs, or by the C library in place.
class SinkWriter {
 public:
  explicit SinkWriter(kvfmtsink *sink) : sink_(sink) {}

  bool put(char c) {
    if (sink_->pos >= sink_->size && !writeout()) return false;
    sink_->buf[sink_->pos++] = c;
    ++added_;
    if (c == '\n' && (sink_->flags & F_LINBUF)) return writeout();
    return true;
  }

  // Copies in runs up to the end of the buffer (or of a line, when line buffered).
  bool put_text(const char *text, size_t length) {
    const bool lines = (sink_->flags & F_LINBUF) != 0;
    while (length > 0) {
      if (sink_->pos >= sink_->size && !writeout()) return false;
      size_t run = static_cast<size_t>(sink_->size - sink_->pos);
      if (run > length) run = length;
      const void *feed = lines ? std::memchr(text, '\n', run) : nullptr;
      if (feed) run = static_cast<size_t>(static_cast<const char *>(feed) - text) + 1;
      std::memcpy(sink_->buf + sink_->pos, text, run);
      sink_->pos += static_cast<int>(run);
      added_ += static_cast<long long>(run);
      text += run;
      length -= run;
      if (feed && !writeout()) return false;
    }
    return true;
  }

  bool repeat(char c, long long count) {
    for (long long i = 0; i < count; ++i)
      if (!put(c)) return false;
    return true;
  }

  // text of `visible` characters in a field of width blanks.
  bool put_field(const char *text, size_t length, long long visible, int width, bool left) {
    const long long fill = width > visible ? width - visible : 0;
    if (left) return put_text(text, length) && repeat(' ', fill);
    return repeat(' ', fill) && put_text(text, length);
  }

  bool put_shortest(const ShortestField &f) {
    return emit_field(f, [this](char c) { return put(c); });
  }

  // The C library formats one value in place; a text that does not fit the free
  // part is formatted again into the emptied buffer and cut to it.
  template <class T>
  bool put_c(const char *cformat, T value) {
    const int room = sink_->size - sink_->pos;
    int n = std::snprintf(sink_->buf + sink_->pos, static_cast<size_t>(room), cformat, value);
    if (n < 0) return false;
    if (n < room) {
      sink_->pos += n;
      added_ += n;
      return true;
    }
    if (sink_->pos > 0 && !writeout()) return false;
    n = std::snprintf(sink_->buf, static_cast<size_t>(sink_->size), cformat, value);
    if (n < 0) return false;
    if (n >= sink_->size) n = sink_->size - 1;
    sink_->pos = n;
    added_ += n;
    return true;
  }

  // A real converted in the free part by convert(to, room), which returns its length or
  // -1 when it cannot (the caller then goes the C library's way).
  template <class Convert>
  bool put_converted(Convert convert) {
    const int n = convert(sink_->buf + sink_->pos, sink_->size - sink_->pos);
    if (n < 0) return false;
    sink_->pos += n;
    added_ += n;
    return true;
  }

  int cap() const { return sink_->size; }
  int added() const { return added_ > INT_MAX ? INT_MAX : static_cast<int>(added_); }

 private:
  bool writeout() { return sink_->writeout(sink_) == 0; }

  kvfmtsink *sink_;
  long long added_ = 0;
};

// Number of UTF-8 characters (lead bytes) in text[0..length).
long long utf8_count(const char *text, size_t length) {
  long long count = 0;
  for (size_t i = 0; i < length; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
  return count;
}

// Bytes of the first `chars` whole UTF-8 characters of text.
size_t utf8_prefix(const char *text, long long chars) {
  size_t i = 0;
  for (long long c = 0; text[i] && c < chars; ++c) {
    ++i;
    while ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

bool put_string(SinkWriter &w, const Directive &d, const char *text) {
  if (text == nullptr) text = "";
  size_t length;
  long long visible;
  if (d.longmod) {
    length = d.precision >= 0 ? utf8_prefix(text, d.precision) : std::strlen(text);
    visible = utf8_count(text, length);
  } else {
    length = d.precision >= 0 ? strnlen(text, static_cast<size_t>(d.precision)) : std::strlen(text);
    visible = static_cast<long long>(length);
  }
  return w.put_field(text, length, visible, d.width, d.minus);
}

bool put_floating(SinkWriter &w, const Directive &d, double x) {
  if (!std::isfinite(x)) {
    const char *text = nonfinite_text(x, d.plus ? 1 : d.space ? 2 : 0);
    const size_t length = std::strlen(text);
    return w.put_field(text, length, static_cast<long long>(length), d.width, d.minus);
  }
  if (w.put_converted([&](char *to, int room) { return kvcfmtdirective(to, room, d, x); })) return true;
  char cformat[48];
  const char conv[2] = {d.conv, 0};
  rebuild_directive(d, w.cap(), conv, cformat, sizeof cformat);
  return w.put_c(cformat, x);
}

bool put_integer(SinkWriter &w, const Directive &d, int value) {
  char cformat[48];
  const char conv[2] = {d.conv, 0};
  rebuild_directive(d, w.cap(), conv, cformat, sizeof cformat);
  if (d.conv == 'd' || d.conv == 'i') return w.put_c(cformat, value);
  return w.put_c(cformat, static_cast<unsigned>(value));
}

bool put_pointer(SinkWriter &w, const Directive &d, const void *p) {
  Directive hex;
  hex.minus = d.minus;
  hex.hash = true;
  hex.width = d.width;
  hex.conv = 'x';
  char cformat[48];
  rebuild_directive(hex, w.cap(), "lx", cformat, sizeof cformat);
  return w.put_c(cformat, static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
}

// Real-format flags of a %j or %y directive.
int directive_real_flags(const Directive &d) {
  int flags = d.conv == 'j' ? KVRF_GENERAL : KVRF_SCIENTIFIC;
  if (d.minus)
    flags |= KVRF_LEFT;
  else if (d.zero)
    flags |= KVRF_ZERO;
  if (d.plus)
    flags |= KVRF_PLUS;
  else if (d.space)
    flags |= KVRF_BLANK;
  else if (d.hash)
    flags |= KVRF_POINT;
  return flags | (d.width < kMaxRealFmtWidth ? d.width : kMaxRealFmtWidth);
}

// %r: the zero tolerance, then the shortest form or the C format of the real format.
// false with *bad set when the real format is not a plain real format.
bool put_runtime_real(SinkWriter &w, const char *realfmt, int rfflags, double zerotol, double x, bool *bad) {
  if (zerotol >= 0 && std::fabs(x) <= zerotol) x = 0.0;
  if (realfmt == nullptr) realfmt = kvdefrealfmt;
  if (rfflags != 0) return w.put_shortest(shortest_field(rfflags, x));
  if (!std::isfinite(x)) {
    char text[kMaxRealFmtWidth + 8];
    const int n = kvfmtreal(nullptr, text, sizeof text, realfmt, x);
    return n >= 0 && w.put_text(text, static_cast<size_t>(n));
  }
  if (w.put_converted([&](char *to, int room) { return kvcfmtreal(to, room, realfmt, x); })) return true;
  if (!kvrealfmt_isplain(realfmt)) {
    *bad = true;
    return false;
  }
  return w.put_c(realfmt, x);
}

}  // namespace

// The sink over an output stream's buffer; write-outs go through the stream layer.
struct StreamSink {
  kvfmtsink sink;
  kvexecctx *ctx;
  kvstreamset *set;
  kvstream *stream;
};

int stream_writeout(kvfmtsink *sink) {
  auto *owner = static_cast<StreamSink *>(sink->owner);
  owner->stream->pos = sink->pos;
  const int result = kvst_writeout(owner->ctx, owner->set, owner->stream);
  sink->pos = owner->stream->pos;
  return result == 0 ? 0 : -1;
}

// Reports an invalid printf directive (unless silent) and returns -1.
int report_bad_format(kvexecctx *ctx, unsigned flags) {
  if ((flags & F_SILENT) == 0) kverror(ctx, KVMSG_1012_CORRUPTED_FORMAT_PRINTF);
  return -1;
}

void open_stream_sink(StreamSink &out, kvexecctx *ctx, kvstream *s, int position) {
  assert(s->is_output() && position >= 0 && position <= s->bufsize);
  out.ctx = ctx;
  out.set = kvst_setof(ctx);
  out.stream = s;
  out.sink = kvfmtsink{s->buf(), s->bufsize, position, s->flags, stream_writeout, &out};
}

// ---- Real formats -------------------------------------------------------------------

bool kvisfmtflag(char c) { return c == ' ' || c == '#' || c == '+' || c == '-' || c == '0'; }

const char *kvfmtparsedirective(const char *p, kvfmtdirective *d) {
  for (int n = 0; n < 3 && kvisfmtflag(*p); ++n, ++p) {
    switch (*p) {
      case '-':
        d->minus = true;
        break;
      case '+':
        d->plus = true;
        break;
      case ' ':
        d->space = true;
        break;
      case '#':
        d->hash = true;
        break;
      default:
        d->zero = true;
        break;
    }
  }
  if (*p == '*') {
    d->widthstar = true;
    ++p;
  } else {
    d->width = saturating_digits(p);
  }
  if (*p == '.') {
    ++p;
    if (*p == '*') {
      d->precisionstar = true;
      ++p;
    } else {
      d->precision = saturating_digits(p);
    }
  }
  if (*p == 'l') {
    d->longmod = true;
    ++p;
  }
  d->conv = *p;
  return *p ? p + 1 : p;
}

int kvrealfmtflags(const char *fmt) {
  if (fmt == nullptr || fmt[0] != '%') return 0;
  const size_t length = std::strlen(fmt);
  const char last = fmt[length - 1];
  if (last != 'j' && last != 'y') return 0;
  int flags = last == 'j' ? KVRF_GENERAL : KVRF_SCIENTIFIC;
  const char *p = fmt + 1;
  for (int n = 0; n < 3 && kvisfmtflag(*p); ++n, ++p) flags |= real_flag_bit(*p);
  int width = 0;
  for (int n = 0; n < 3 && is_digit(*p); ++n, ++p) width = width * 10 + (*p - '0');
  return flags | width;
}

int kvfmtshortest(char *buf, int buflen, int flags, double x) {
  const ShortestField f = shortest_field(flags, x);
  if (buf != nullptr && buflen > 0) {
    int pos = 0;
    emit_field(f, [&](char c) {
      if (pos >= buflen - 1) return false;
      buf[pos++] = c;
      return true;
    });
    buf[pos] = 0;
  }
  return field_length(f);
}

int kvinffmt(const char *fmt, char *out) {
  if (fmt == nullptr || fmt[0] != '%') {
    std::memcpy(out, "%s", 3);
    return 0;
  }
  int style = 0, pos = 0;
  out[pos++] = '%';
  const char *p = fmt + 1;
  for (int n = 0; n < 3 && kvisfmtflag(*p); ++n, ++p) {
    if (*p == '-')
      out[pos++] = '-';
    else if (*p == '+')
      style = 1;
    else if (*p == ' ' && style != 1)
      style = 2;
  }
  for (int n = 0; n < 3 && is_digit(*p); ++n, ++p) out[pos++] = *p;
  out[pos++] = 's';
  out[pos] = 0;
  assert(pos < KV_INFFMT_SIZE);
  return style;
}

bool kvrealfmt_isplain(const char *fmt) {
  if (fmt == nullptr) return false;
  int directives = 0;
  for (const char *p = fmt; *p;) {
    if (*p++ != '%') continue;
    if (*p == '%') {
      ++p;
      continue;
    }
    p = skip_real_directive(p);
    if (p == nullptr || ++directives > 1) return false;
  }
  return true;
}

int kvfmtreal(kvexecctx *ctx, char *buf, int buflen, const char *fmt, double x) {
  if (buf == nullptr || buflen <= 0) return -1;
  int flags;
  if (ctx != nullptr) {
    const bool own = fmt == nullptr || fmt[0] == 0 || fmt == ctx->realfmt ||
                     (ctx->realfmt != nullptr && std::strcmp(fmt, ctx->realfmt) == 0);
    if (own) fmt = ctx->realfmt != nullptr ? ctx->realfmt : kvdefrealfmt;
    flags = own ? ctx->realfmtflags : kvrealfmtflags(fmt);
    if ((ctx->flags & KVCTX_TXTZTOL) && std::fabs(x) <= ctx->zerotol) x = 0.0;
  } else {
    if (fmt == nullptr || fmt[0] == 0) fmt = kvdefrealfmt;
    flags = kvrealfmtflags(fmt);
    if (x == 0) x = 0.0;
  }
  if (flags != 0) return kvfmtshortest(buf, buflen, flags, x);

  buf[0] = 0;
  int n;
  if (!std::isfinite(x)) {
    char sfmt[KV_INFFMT_SIZE];
    const int style = kvinffmt(fmt, sfmt);
    n = std::snprintf(buf, static_cast<size_t>(buflen), sfmt, nonfinite_text(x, style));
  } else {
    n = ctx != nullptr ? kvcfmtrealkept(&ctx->realfmtcache, buf, buflen, fmt, x) : kvcfmtreal(buf, buflen, fmt, x);
    if (n >= 0) return n;
    if (!kvrealfmt_isplain(fmt)) return -1;
    n = std::snprintf(buf, static_cast<size_t>(buflen), fmt, x);
  }
  return n < 0 || n >= buflen ? -1 : n;
}

// ---- The formatted writer -----------------------------------------------------------

int kvfmtformat(kvfmtsink *sink, const char *realfmt, int rfflags, double zerotol, const char *format, va_list args) {
  if (sink == nullptr || format == nullptr) return -1;
  assert(sink->size > 0 && sink->pos >= 0 && sink->pos <= sink->size);
  SinkWriter w(sink);
  va_list ap;
  va_copy(ap, args);
  bool ok = true, bad = false;
  for (const char *p = format; ok && *p;) {
    if (*p != '%') {
      ok = w.put(*p++);
      continue;
    }
    ++p;
    const Directive d = parse_directive(p, ap);
    switch (d.conv) {
      case '%':
        ok = w.put('%');
        break;
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        ok = put_integer(w, d, va_arg(ap, int));
        break;
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'a':
      case 'A':
        ok = put_floating(w, d, va_arg(ap, double));
        break;
      case 'c': {
        const char c = static_cast<char>(va_arg(ap, int));
        ok = w.put_field(&c, 1, 1, d.width, d.minus);
        break;
      }
      case 's':
        ok = put_string(w, d, va_arg(ap, const char *));
        break;
      case 'p':
        ok = put_pointer(w, d, va_arg(ap, const void *));
        break;
      case 'j':
      case 'y':
        ok = w.put_shortest(shortest_field(directive_real_flags(d), va_arg(ap, double)));
        break;
      case 'r':
        ok = put_runtime_real(w, realfmt, rfflags, zerotol, va_arg(ap, double), &bad);
        break;
      default:
        ok = false;
        bad = true;
        break;
    }
  }
  va_end(ap);
  if (bad) return KVFMT_BADFORMAT;
  return ok ? w.added() : -1;
}

int kvfmtwrite(kvexecctx *ctx, kvstream *s, const char *realfmt, int rfflags, double zerotol, const char *format,
               va_list args) {
  if (s == nullptr) return -1;
  StreamSink out;
  open_stream_sink(out, ctx, s, s->pos);
  const int result = kvfmtformat(&out.sink, realfmt, rfflags, zerotol, format, args);
  s->pos = out.sink.pos;  // before a report that may write to this very stream
  if (result == KVFMT_BADFORMAT) return report_bad_format(ctx, s->flags);
  return result;
}

int kvwritepad(kvexecctx *ctx, kvstream *s, int *position, int *written, int count) {
  StreamSink out;
  open_stream_sink(out, ctx, s, *position);
  SinkWriter w(&out.sink);
  const bool ok = w.repeat(' ', count);
  *position = out.sink.pos;
  *written += w.added();
  return ok ? 0 : -1;
}

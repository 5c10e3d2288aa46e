// `formattext`: a printf-like format applied to a list of values of any type. Each item
// is parsed here and rebuilt from the characters accepted ('%', flags, at most six
// digits of width and of precision, one conversion letter of the table); nothing else of
// the model's format ever reaches printf, so `%n`, `*` and length modifiers are refused
// as invalid formats.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kvda.h"
#include "kvda_const.h"
#include "kvnls.h"
#include "sysmod.h"
#include "txtargs.h"
#include "txtfmt.h"
#include "txtroutines.h"

namespace {

constexpr int kMaxDigits = 6;
constexpr int kMaxSpec = 14;

// One item of the format: the value it selects and its rebuilt specification.
struct fmtitem {
  int number = 0;      // 1-based value number
  std::string spec;    // flags, width and precision, without '%' and the conversion
  char conv = 0;       // conversion letter, 0 when invalid
  int convoffset = 0;  // 1-based byte of the conversion in the format
};

bool isdigitc(char ch) { return ch >= '0' && ch <= '9'; }
bool isletter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

// Digits at p into spec: false when there are more than six.
bool takedigits(const char *&p, std::string &spec) {
  int n = 0;
  for (; isdigitc(*p); ++p, ++n) spec += *p;
  return n <= kMaxDigits;
}

// Parses the item after a '%' at p (p then past it); counter is the item's own number.
fmtitem parseitem(const char *fmt, const char *&p, int counter) {
  fmtitem item;
  item.number = counter;
  const char *q = p;
  if (*q >= '1' && *q <= '9') {
    int64_t n = 0;
    while (isdigitc(*q)) n = n < 1000000 ? n * 10 + (*q++ - '0') : (++q, n);
    if (*q == '$') {
      item.number = n > 1000000 ? 1000000 : static_cast<int>(n);
      p = q + 1;
    }
  }
  bool fits = true;
  while (*p && std::strchr(" #+-0", *p)) item.spec += *p++;
  fits = takedigits(p, item.spec);
  if (*p == '.') {
    item.spec += *p++;
    fits = takedigits(p, item.spec) && fits;
  }
  item.convoffset = static_cast<int>(p - fmt) + 1;
  if (fits && item.spec.size() <= kMaxSpec && isletter(*p)) item.conv = *p;
  if (*p) ++p;
  return item;
}

bool among(char conv, const char *set) { return std::strchr(set, conv) != nullptr; }

class formatter {
 public:
  formatter(kvexecctx *ctx, syscontext *c, std::string &out) : ctx_(ctx), c_(c), out_(out) {}

  // The item formatted onto the output: 0, or kSysStop after the message.
  int item(const fmtitem &it, const fmtvalue &v) {
    const int base = v.type & KV_TYP_BASEMASK;
    const bool plain = (v.type & 0xf000) == 0 || (v.type & 0xf000) == 0x1000;
    const char conv = it.conv;
    if (plain && base == KV_TYP_INT) return integer(it, static_cast<int32_t>(v.bits));
    if (plain && base == KV_TYP_REAL) return real(it, bitsreal(v.bits));
    if (plain && base == KV_TYP_STRING && conv == 's')
      return str(it, reinterpret_cast<const char *>(static_cast<uintptr_t>(v.bits)));
    if (plain && base == KV_TYP_BOOL) return boolean(it, v.bits != 0);
    if (conv == 'p') return str(it, printed("%#zx", static_cast<size_t>(v.bits)).c_str());
    if (plain && base >= KV_TYP_FIRSTUSER && conv == 's') return own(it, v);
    return invalid(it);
  }

  int invalid(const fmtitem &it) {
    return kvmod_error(ctx_, sys_messages, "SYSTEM: Invalid format string (offset %d).\n", it.convoffset);
  }

 private:
  static double bitsreal(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

  template <typename T>
  static std::string printed(const char *fmt, T value) {
    const int n = std::snprintf(nullptr, 0, fmt, value);
    if (n <= 0) return {};
    std::string s(static_cast<size_t>(n), '\0');
    std::snprintf(s.data(), s.size() + 1, fmt, value);
    return s;
  }

  std::string subformat(const fmtitem &it, char conv) const { return "%" + it.spec + conv; }

  int emit(const std::string &s) {
    if (out_.size() + s.size() > static_cast<size_t>(kTextMaxLen)) {
      sysmsg(ctx_, "SYSTEM: Text string too long.\n");
      return kSysStop;
    }
    out_ += s;
    return 0;
  }

  int str(const fmtitem &it, const char *s) { return emit(printed(subformat(it, 's').c_str(), s ? s : "")); }

  int integer(const fmtitem &it, int v) {
    if (among(it.conv, "diouxX")) return emit(printed(subformat(it, it.conv).c_str(), v));
    if (among(it.conv, "eEfgraAyj")) return real(it, static_cast<double>(v));
    if (it.conv == 's') return str(it, printed("%d", v).c_str());
    if (it.conv != 'c') return invalid(it);
    char utf8[8] = {0};
    const int n = QNLScodetoutf8(static_cast<unsigned>(v), utf8);
    return str(it, n > 0 ? utf8 : "?");
  }

  int real(const fmtitem &it, double v) {
    if (it.conv == 's') return realform(it, nullptr, v);
    if (!among(it.conv, "eEfgraAyj")) return invalid(it);
    const std::string sub = subformat(it, it.conv);
    return realform(it, it.conv == 'r' ? nullptr : sub.c_str(), v);
  }

  // The runtime's real formatting; with the conversion 's' the run's format as a string.
  int realform(const fmtitem &it, const char *fmt, double v) {
    std::vector<char> buf(128);
    // A printf form that does not fit gives -1, a shortest form ('y', 'j') the length it
    // needs, as snprintf does: either way the text is cut.
    auto format_into = [&] {
      const int n = kvmod_ni()->fmtreal(ctx_, buf.data(), static_cast<int>(buf.size()), fmt, v);
      return n >= 0 && static_cast<size_t>(n) < buf.size() ? n : -1;
    };
    int n = format_into();
    if (n < 0) {  // too long for the first buffer: widths of six digits fit in two megabytes
      buf.resize(2u << 20);
      n = format_into();
    }
    if (n < 0) return invalid(it);
    const std::string s(buf.data(), static_cast<size_t>(n));
    return it.conv == 's' ? str(it, s.c_str()) : emit(s);
  }

  int boolean(const fmtitem &it, bool v) {
    if (among(it.conv, "bs")) return str(it, v ? "true" : "false");
    if (among(it.conv, "diouxX")) return emit(printed(subformat(it, it.conv).c_str(), v ? 1 : 0));
    return invalid(it);
  }

  // A value of a module or user type: a text's bytes, or its type's own text form.
  int own(const fmtitem &it, const fmtvalue &v) {
    void *obj = reinterpret_cast<void *>(static_cast<uintptr_t>(v.bits));
    const int type = v.type & KV_TYP_BASEMASK;
    if (type == c_->texttype) {
      auto *t = static_cast<systext *>(obj);
      return str(it, txtread(c_, t));
    }
    int props = 0;
    if (kvmod_ni()->gettypeprop(ctx_, type, 1, &props) != 0 || !(props & 0x4)) return invalid(it);
    std::vector<char> buf(128);
    int n = kvmod_ni()->typetostr(ctx_, type, obj, buf.data(), static_cast<int>(buf.size()));
    if (n >= static_cast<int>(buf.size()) && n < kTextMaxLen) {
      buf.assign(static_cast<size_t>((n + 8) / 8 * 8), 0);
      n = kvmod_ni()->typetostr(ctx_, type, obj, buf.data(), static_cast<int>(buf.size()));
    }
    if (n < 0 || n >= static_cast<int>(buf.size())) {
      sysmsg(ctx_, "SYSTEM: Text conversion failed.\n");
      return kSysStop;
    }
    return str(it, std::string(buf.data(), static_cast<size_t>(n)).c_str());
  }

  kvexecctx *ctx_;
  syscontext *c_;
  std::string &out_;
};

// The values of the list, unions replaced by what they hold.
void listvalues(kvexecctx *ctx, kvlist *list, int count, std::vector<fmtvalue> &values) {
  void *at = nullptr;
  for (int i = 0; i < count; ++i) {
    fmtvalue v{};
    kvvalue cell{};
    at = kvmod_ni()->getnextlistelt(list, at, &v.type, &cell);
    std::memcpy(&v.bits, &cell, sizeof v.bits);
    int props = 0;
    const int base = v.type & KV_TYP_BASEMASK;
    // The type word of property 2 carries the type's own code above its kind bits.
    if ((v.type & 0xf000) == 0 && base >= KV_TYP_FIRSTUSER && kvmod_ni()->gettypeprop(ctx, base, 2, &props) == 0 &&
        (props & 0xf000) == 0x6000) {
      kvvalue held{};
      v.type = kvmod_ni()->getunvalue(ctx, static_cast<kvunion *>(cell.p), &held);
      std::memcpy(&v.bits, &held, sizeof v.bits);
    }
    values.push_back(v);
  }
}

int formatlist(kvexecctx *ctx, syscontext *c) {
  const char *fmt = argstr(ctx, 0);
  auto *list = static_cast<kvlist *>(kvmod_top(ctx)[-1].p);
  if (!list) return sysfail(ctx, "SYSTEM: Object not initialised.\n");
  const int count = kvmod_ni()->getlistsize(list);
  if (count > kFormatMaxItems) {
    return kvmod_error(ctx, sys_messages, "SYSTEM: Too many items for format (%d>%d).\n", count, kFormatMaxItems);
  }
  if (!fmt) return result(ctx, 2, nullptr);
  std::vector<fmtvalue> values;
  listvalues(ctx, list, count, values);
  std::string out;
  if (sysformat(ctx, c, fmt, values.data(), count, out) != 0) return kSysStop;
  if (out.empty()) return result(ctx, 2, nullptr);
  return made(ctx, 2, txtslice(ctx, c, nullptr, out.data(), 0, static_cast<int>(out.size()), -1));
}

}  // namespace

int sysformat(kvexecctx *ctx, syscontext *c, const char *fmt, const fmtvalue *values, int count, std::string &out) {
  clocalescope inc;
  formatter f(ctx, c, out);
  int counter = 0;
  for (const char *p = fmt; *p;) {
    if (*p != '%') {
      const char *next = std::strchr(p, '%');
      const size_t n = next ? static_cast<size_t>(next - p) : std::strlen(p);
      out.append(p, n);
      p += n;
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      p += 2;
      continue;
    }
    ++p;
    const fmtitem it = parseitem(fmt, p, ++counter);
    if (it.number < 1 || it.number > count)
      return kvmod_error(ctx, sys_messages, "SYSTEM: Missing data for format item #%d.\n", it.number);
    if (!it.conv) return f.invalid(it);
    if (f.item(it, values[it.number - 1]) != 0) return kSysStop;
  }
  return 0;
}

namespace sysedit {

int formattext(kvexecctx *ctx, void *cv) {
  try {  // the buffers are C++ containers: no exception may reach the runtime
    return formatlist(ctx, sysc(cv));
  } catch (const std::bad_alloc &) {
    return sysfail(ctx, "SYSTEM: Out of memory error.\n");
  }
}

}  // namespace sysedit

// The runtime's formatted output: real-format flags, reals as text with the
// runtime's real format, and the printf core that formats into an output buffer.
// Not for: choosing or owning the output stream (the stream layer hands its buffer
// over as a kvfmtsink) or the shortest digits themselves (realtext.h).
#ifndef KV_FMTOUT_H
#define KV_FMTOUT_H

#include <cstdarg>

#include "kvda_rt.h"

// Real-format flags: the width in bits 0-9, then the form and flag bits.
enum : int {
  KVRF_WIDTH = 0x3ff,
  KVRF_GENERAL = 0x800,      // %j: shortest general form
  KVRF_SCIENTIFIC = 0x1000,  // %y: shortest scientific form
  KVRF_FORMS = KVRF_GENERAL | KVRF_SCIENTIFIC,
  KVRF_ZERO = 0x2000,    // "0": pad with zeros
  KVRF_LEFT = 0x4000,    // "-": left-justify
  KVRF_PLUS = 0x8000,    // "+": plus sign for non-negative values
  KVRF_BLANK = 0x10000,  // " ": blank for non-negative values
  KVRF_POINT = 0x20000,  // "#": always a decimal point
};

// Room that kvinffmt's output needs: "%", three flags, three digits, "s", zero.
enum { KV_INFFMT_SIZE = 10 };

// True for a flag character of a format directive (printf or real): " ", "#", "+", "-", "0".
bool kvisfmtflag(char c);

// One printf directive as written after its "%": at most three flags, a width, a
// precision, "l", then the conversion character. A "*" width or precision is only
// marked: where its value comes from is the caller's affair.
struct kvfmtdirective {
  bool minus = false, plus = false, space = false, hash = false, zero = false;
  bool widthstar = false, precisionstar = false;
  int width = 0;       // digits, saturated at INT_MAX
  int precision = -1;  // -1: none
  bool longmod = false;
  char conv = 0;  // 0: the format ends inside the directive
};

// Parses the directive after "%" at p: the position after its conversion character (the
// terminating zero when the format ends first). The only reader of the directive grammar.
const char *kvfmtparsedirective(const char *p, kvfmtdirective *d);

// Flags of a real format: nonzero only for "%"...j and "%"...y.
int kvrealfmtflags(const char *fmt);

// The shortest form of x with the sign, "#", width and padding of flags, in buf cut to
// buflen - 1 bytes and terminated. Returns the full length.
int kvfmtshortest(char *buf, int buflen, int flags, double x);

// String format for printing "inf"/"nan" in the width and justification of the printf
// format fmt; returns the sign style (0 none, 1 "+", 2 " ").
// REQUIRES: out holds KV_INFFMT_SIZE bytes.
int kvinffmt(const char *fmt, char *out);

// True when fmt is safe to hand to the C library with one double: literal text and
// at most one directive %[flags][width][.precision] with conversion e E f g G a A.
bool kvrealfmt_isplain(const char *fmt);

// x as text in buf with the real format fmt (null or empty: the context's, without a
// context "%.10g"). Returns the length; -1 when a printf format does not fit or fmt is
// not a real format (buf then holds a cut or empty text). A shortest form ('y', 'j') that
// does not fit returns, as snprintf does, the length it needs: a result of buflen or more
// means the text was cut.
int kvfmtreal(kvexecctx *ctx, char *buf, int buflen, const char *fmt, double x);

// The buffer the formatted writer fills. writeout sends buf[0..pos) on and sets pos
// to 0: 0 ok, -1 failed (it reports its own failure). flags: F_LINBUF, F_SILENT.
struct kvfmtsink {
  char *buf;
  int size;
  int pos;
  unsigned flags;
  int (*writeout)(kvfmtsink *sink);
  void *owner;
};

// Result of kvfmtformat for a directive it refuses.
inline constexpr int KVFMT_BADFORMAT = -2;

// Formats into the sink without reporting: bytes added, -1 when a write-out failed,
// KVFMT_BADFORMAT for an invalid directive (what came before it stays in the sink).
// zerotol below 0 disables the zero tolerance of %r.
int kvfmtformat(kvfmtsink *sink, const char *realfmt, int rfflags, double zerotol, const char *format, va_list args);

// The formatted writer on an output stream of ctx's stream set (of the runtime's for a
// null context): formats straight into the stream's buffer, writing it out as it fills.
// Returns the bytes added, or -1 for a null stream, an invalid directive (message 1012
// unless the stream is F_SILENT) or a failed write-out.
int kvfmtwrite(kvexecctx *ctx, kvstream *s, const char *realfmt, int rfflags, double zerotol, const char *format,
               va_list args);

// Writes count blanks into stream s's buffer at *position, writing full buffers out;
// *position and *written advance. 0, or -1 when a write-out fails.
int kvwritepad(kvexecctx *ctx, kvstream *s, int *position, int *written, int count);

#endif

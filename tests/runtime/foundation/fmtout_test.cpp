// Tests of formatted output: C conversions, shortest and runtime real formats, refused
// directives, buffers written out as they fill.
#include "runtime/foundation/fmtout.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kvda_const.h"
#include "runtime/exec/kvexec.h"
#include "stream_testdrv.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Checks formatted output from the directive parser up to a real stream. Tests of the formatter
// give a TestSink, a format and arguments to format_into or format; both go through vformat_into
// to kvfmtformat, which fills the sink's buffer and calls back when it must be emptied. The
// real-format helpers (kvrealfmtflags, kvinffmt, kvfmtshortest, kvfmtreal) are called directly on
// character arrays, and the FmtWriteStream fixture repeats the formatting on an opened stream.
// Expectations usually pair the text with the returned count, because callers depend on both.
const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// An output buffer whose write-outs go to a string.
struct TestSink {
  // The sink keeps pointers to the area and to this object, so a copied TestSink would still write
  // into the original; tests construct it in place and pass it by reference.
  explicit TestSink(int size, unsigned flags = 0) : area(static_cast<size_t>(size)) {
    sink = kvfmtsink{area.data(), size, 0, flags, &TestSink::writeout, this};
  }
  // Stands in for a driver: it finds its TestSink through the owner pointer and moves the pending
  // bytes to the string. Resetting the position to 0 is what gives the writer room again. With
  // fail set, the call is still counted but buffer and position stay as they were.
  static int writeout(kvfmtsink *s) {
    auto *self = static_cast<TestSink *>(s->owner);
    ++self->writeouts;
    if (self->fail) return -1;
    self->written.append(s->buf, static_cast<size_t>(s->pos));
    s->pos = 0;
    return 0;
  }
  // Joins what was written out with what is still pending, so a test can compare the whole output
  // without flushing first.
  std::string text() const { return written + std::string(sink.buf, static_cast<size_t>(sink.pos)); }

  std::vector<char> area;
  kvfmtsink sink;
  std::string written;
  int writeouts = 0;
  bool fail = false;
};

// Real format, its flags and the zero tolerance for %r.
struct RealFormat {
  const char *text = "%.10g";
  double zerotol = 1e-13;
};

// Derives the flags from the same text it passes on, so the two cannot disagree: "%j" arrives with
// its general-format flag, "%.10g" with 0.
int vformat_into(TestSink &out, RealFormat rf, const char *format, va_list args) {
  return kvfmtformat(&out.sink, rf.text, kvrealfmtflags(rf.text), rf.zerotol, format, args);
}

// Hands back the raw result and leaves the sink to the caller, which the tests of error codes,
// partial output and write-out counts need.
int format_into(TestSink &out, RealFormat rf, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int result = vformat_into(out, rf, format, args);
  va_end(args);
  return result;
}

// Formats with a roomy buffer; the result must count every byte produced.
std::string format(RealFormat rf, const char *format, ...) {
  // At 512 bytes the buffer is larger than any text expected through this helper, so write-outs
  // play no part in these results.
  TestSink out(512);
  va_list args;
  va_start(args, format);
  const int result = vformat_into(out, rf, format, args);
  va_end(args);
  EXPECT_EQ(result, static_cast<int>(out.text().size())) << format;
  return out.text();
}

TEST(FmtWrite, CConversionsWithFlagsWidthAndPrecision) {
  const RealFormat rf;
  EXPECT_EQ(format(rf, "%5.2f|%-5d|%c", 3.14159, 42, 65), " 3.14|42   |A");
  EXPECT_EQ(format(rf, "%d %i %o %u %x %X", -7, 8, 8, -1, 255, 255), "-7 8 10 4294967295 ff FF");
  EXPECT_EQ(format(rf, "%ld|%+d|% d|%05d|%.3d|%#o|%#x", 7, 3, 3, -42, 5, 8, 255), "7|+3| 3|-0042|005|010|0xff");
  EXPECT_EQ(format(rf, "%#d", 5), "5") << "'#' is dropped where C leaves it undefined";
  EXPECT_EQ(format(rf, "%e|%g|%E|%a", 1234.5, 0.0001, 1.5, 1.0), "1.234500e+03|0.0001|1.500000E+00|0x1p+0");
  // A negative width from an argument means left justification: -4 with the value 3 gives "3" and
  // three blanks.
  EXPECT_EQ(format(rf, "%*d|%-*d|%*d", 4, 1, 4, 2, -4, 3), "   1|2   |3   ");
  // A negative precision from an argument counts as 0 here, whereas C would treat it as not given
  // and print 2.500000. With no decimals the tie 2.5 goes to the even digit, giving "2".
  EXPECT_EQ(format(rf, "%.*f|%.*f|%.f", 2, 2.5, -3, 2.5, 1.25), "2.50|2|1");
  // "%5%" prints a bare percent sign: the width has no effect and no argument is consumed, so the
  // "x" still reaches %s.
  EXPECT_EQ(format(rf, "100%%|%5%|%s", "x"), "100%|%|x");
  EXPECT_EQ(format(rf, "%p|%-8p|", reinterpret_cast<void *>(0x1234), reinterpret_cast<void *>(0xab)),
            "0x1234|0xab    |");
  EXPECT_EQ(format(rf, "[%3c][%-3c]", 'a', 'b'), "[  a][b  ]");
}

TEST(FmtWrite, NonFiniteRealsPrintTheirOwnWords) {
  const RealFormat rf;
  // The words stay in lower case even for %E and %A, and a NaN loses its minus sign, while an
  // infinity keeps it.
  EXPECT_EQ(format(rf, "%e|%f|%g|%E|%A", kInf, -kInf, kNan, kInf, -kNan), "inf|-inf|nan|inf|nan");
  // Sign flags and width apply to these words too, but the zero flag does not: "%06.2f" pads inf
  // with blanks.
  EXPECT_EQ(format(rf, "%+f|% f|%+f|%6f|%-6f|%06.2f|", kInf, kNan, -kInf, kInf, kNan, kInf),
            "+inf| nan|-inf|   inf|nan   |   inf|");
}

TEST(FmtWrite, Strings) {
  const RealFormat rf;
  const char *two = "\xc3\xa9\xc3\xa8";  // two characters of two bytes
  // With the l modifier, width and precision count UTF-8 characters; without it they count bytes.
  // The text has two characters in four bytes, so "%4ls" adds two blanks and "%4s" adds none.
  EXPECT_EQ(format(rf, "[%4ls]", two), std::string("[  ") + two + "]");
  EXPECT_EQ(format(rf, "[%4s]", two), std::string("[") + two + "]");
  EXPECT_EQ(format(rf, "[%-6s]", two), std::string("[") + two + "  ]");
  EXPECT_EQ(format(rf, "[%.1ls]", two), "[\xc3\xa9]");
  // A byte precision may split a character: one byte of the two-byte first character is printed,
  // where "%.1ls" above keeps both.
  EXPECT_EQ(format(rf, "[%.1s]", two), "[\xc3]");
  EXPECT_EQ(format(rf, "[%.2s|%5.1s]", "abc", "xyz"), "[ab|    x]");
  // A null string prints as an empty one, and its width is still filled.
  EXPECT_EQ(format(rf, "[%s|%3s]", static_cast<const char *>(nullptr), static_cast<const char *>(nullptr)), "[|   ]");
}

TEST(FmtWrite, ShortestDirectives) {
  const RealFormat rf;
  EXPECT_EQ(format(rf, "%j|%y", 0.1, 0.1), "0.1|1e-1");
  // Zero padding goes between sign and digits: -2.5 in width 8 becomes the minus sign, four zeros
  // and "2.5". A negative zero keeps its sign under %j.
  EXPECT_EQ(format(rf, "%+j|%#y|%08j|%+j", 1.5, 100.0, -2.5, -0.0), "+1.5|1.e2|-00002.5|-0");
  EXPECT_EQ(format(rf, "[%-6j][%6y][% j][%*j]", 1.5, 1.5, 2.0, -5, 3.0), "[1.5   ][ 1.5e0][ 2][3    ]");
  EXPECT_EQ(format(rf, "[%+#j]", 2.0), "[+2]") << "one of '+', ' ', '#' applies";
  EXPECT_EQ(format(rf, "[%08j][%+05y]", kInf, kNan), "[     inf][ +nan]");
}

TEST(FmtWrite, RuntimeRealFormat) {
  EXPECT_EQ(format(RealFormat{}, "%r", 1e-14), "0");
  // A negative tolerance switches the rounding to zero off, since no magnitude lies below it; with
  // the default 1e-13 the same 1e-14 prints as "0".
  EXPECT_EQ(format(RealFormat{"%.10g", -1.0}, "%r", 1e-14), "1e-14");
  EXPECT_EQ(format(RealFormat{}, "%r|%r", 1.0 / 3, -2.0), "0.3333333333|-2");
  // For a non-finite value the runtime format gives only its sign flag, justification and width;
  // the precision 3 must not cut or extend the word.
  EXPECT_EQ(format(RealFormat{"%-8.3f", -1.0}, "[%r]", kInf), "[inf     ]");
  EXPECT_EQ(format(RealFormat{"%+.2e", -1.0}, "[%r][%r]", kNan, 12.0), "[+nan][+1.20e+01]");
  // The tolerance is applied before a shortest format as well, and the result is a plain "0"
  // without the sign of -1e-14.
  EXPECT_EQ(format(RealFormat{"%j", 1e-13}, "%r|%r", 0.1, -1e-14), "0.1|0");
  EXPECT_EQ(format(RealFormat{"%+6y", -1.0}, "[%r]", 25.0), "[+2.5e1]");
}

TEST(FmtWrite, InvalidDirectivesAreRefused) {
  const char *invalid[] = {"%G", "%F", "50%", "%n", "%hd", "%lld", "%5z", "%b", "%-", "%.*"};
  for (const char *format : invalid) {
    TestSink out(64);
    // The two integers are there for directives that take a star argument before the fault is
    // found, such as "%.*". Note that %G and %F are refused here although C knows them.
    EXPECT_EQ(format_into(out, RealFormat{}, format, 1, 2), KVFMT_BADFORMAT) << format;
  }
  TestSink out(64);
  EXPECT_EQ(format_into(out, RealFormat{}, "ab%d%n", 5), KVFMT_BADFORMAT);
  EXPECT_EQ(out.text(), "ab5") << "what came before the bad directive stays";

  TestSink unsafe(64);
  EXPECT_EQ(format_into(unsafe, RealFormat{"%s", -1.0}, "%r", 1.0), KVFMT_BADFORMAT)
      << "a real format that is not a real directive never reaches the C library";
}

// The one reader of the directive grammar, which the formatted writer and the check of a
// model's write formats both use: its parts and where it stops.
TEST(FmtDirective, PartsAndEnd) {
  // A precision of -1 means none was given, unlike ".f", which gives 0. A conv of 0 means that the
  // text ended before a conversion character, and the end pointer then stays on the terminator.
  // Digits too large for an int stop at INT_MAX but are all read, so eleven nines and the "d" make
  // a length of 12.
  struct Case {
    const char *text;  // after the "%"
    const char *flags;
    int width, precision;
    bool widthstar, precisionstar, longmod;
    char conv;
    int length;  // characters read
  };
  const Case cases[] = {
      {"d", "", 0, -1, false, false, false, 'd', 1},
      {"-+ 12.3fx", "-+ ", 12, 3, false, false, false, 'f', 8},
      {"#0x", "#0", 0, -1, false, false, false, 'x', 3},
      {"----d", "-", 0, -1, false, false, false, '-', 4},  // three flags at most
      {"*.*s", "", 0, -1, true, true, false, 's', 4},
      {"*5d", "", 0, -1, true, false, false, '5', 2},
      {".f", "", 0, 0, false, false, false, 'f', 2},
      {"ls", "", 0, -1, false, false, true, 's', 2},
      {"99999999999d", "", INT_MAX, -1, false, false, false, 'd', 12},
      {"5", "", 5, -1, false, false, false, 0, 1},  // the format ends first
      {"", "", 0, -1, false, false, false, 0, 0},
  };
  for (const Case &c : cases) {
    kvfmtdirective d;
    const char *end = kvfmtparsedirective(c.text, &d);
    // The flags are rebuilt in the fixed order "-+ #0", so the table must list them that way. A
    // repeated flag shows once: "----d" yields "-", and its fourth dash is taken as the
    // conversion.
    std::string flags;
    if (d.minus) flags += '-';
    if (d.plus) flags += '+';
    if (d.space) flags += ' ';
    if (d.hash) flags += '#';
    if (d.zero) flags += '0';
    EXPECT_EQ(flags, c.flags) << c.text;
    EXPECT_EQ(d.width, c.width) << c.text;
    EXPECT_EQ(d.precision, c.precision) << c.text;
    EXPECT_EQ(d.widthstar, c.widthstar) << c.text;
    EXPECT_EQ(d.precisionstar, c.precisionstar) << c.text;
    EXPECT_EQ(d.longmod, c.longmod) << c.text;
    EXPECT_EQ(d.conv, c.conv) << c.text;
    EXPECT_EQ(end - c.text, c.length) << c.text;
  }
}

TEST(FmtWrite, SmallBuffersAreWrittenOutAsTheyFill) {
  TestSink out(8);
  const int result = format_into(out, RealFormat{}, "abcdefghij|%s|%6d|%.3f|%j", "klmnopq", 123456, 3.14159, 0.25);
  const std::string expected = "abcdefghij|klmnopq|123456|3.142|0.25";
  EXPECT_EQ(out.text(), expected);
  EXPECT_EQ(result, static_cast<int>(expected.size()));
  // The text has 36 bytes and the buffer holds 8, so at least 28 must have left it, which takes
  // four write-outs or more.
  EXPECT_GT(out.writeouts, 3);
}

TEST(FmtWrite, NumberLongerThanTheBufferIsCut) {
  TestSink out(8);
  // A single number gets at most one byte less than the buffer: 7 of the 20 columns. Those are all
  // padding, so the digit 5 itself is lost, and the count covers what was produced, not what was
  // asked for.
  EXPECT_EQ(format_into(out, RealFormat{}, "ab%20d", 5), 2 + 7);
  EXPECT_EQ(out.text(), "ab       ");
}

TEST(FmtWrite, HugeWidthsStayBounded) {
  TestSink out(16);
  // Both the literal width and the one from an argument are cut to 15 bytes by the 16-byte buffer,
  // with the bar between them.
  EXPECT_EQ(format_into(out, RealFormat{}, "%2147483647d|%*.*f", 1, 30, 2147483647, 1.0), 15 + 1 + 15);
  EXPECT_EQ(out.text().size(), 31u);
}

TEST(FmtWrite, LineBufferedSinkIsWrittenOutAtEachLineFeed) {
  TestSink out(256, F_LINBUF);
  EXPECT_EQ(format_into(out, RealFormat{}, "a\nb%sc\n", "x\ny\n"), 9);
  // Each of the four line feeds triggers a write-out, including the two that come from inside the
  // string argument.
  EXPECT_EQ(out.writeouts, 4);
  EXPECT_EQ(out.written, "a\nbx\ny\nc\n");
  EXPECT_EQ(out.sink.pos, 0);
}

// Reaches the failing write-out by two routes, plain text that overflows the buffer and a number
// that no longer fits behind "ab"; either must end in -1.
TEST(FmtWrite, FailedWriteOutFails) {
  TestSink out(4);
  out.fail = true;
  EXPECT_EQ(format_into(out, RealFormat{}, "abcdef"), -1);
  TestSink number(4);
  number.fail = true;
  EXPECT_EQ(format_into(number, RealFormat{}, "ab%5d", 12345), -1);
}

// The flag word carries the width in its low bits beside the KVRF_ bits, so 12 is simply added by
// OR. At most three width digits count ("%1234j" gives 123) and a precision is dropped. Text that
// is not exactly one %j or %y directive yields 0, as does null.
TEST(RealFormatFlags, FromFormatText) {
  const struct {
    const char *format;
    int flags;
  } cases[] = {
      {"%j", KVRF_GENERAL},
      {"%y", KVRF_SCIENTIFIC},
      {"%-+12.5y", KVRF_SCIENTIFIC | KVRF_LEFT | KVRF_PLUS | 12},
      {"%08j", KVRF_GENERAL | KVRF_ZERO | 8},
      {"% #j", KVRF_GENERAL | KVRF_BLANK | KVRF_POINT},
      {"%1234j", KVRF_GENERAL | 123},
      {"%.10g", 0},
      {"j", 0},
      {"%jx", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(kvrealfmtflags(c.format), c.flags) << c.format;
}

// Builds the %s format used to print "inf" or "nan" in place of a number. The returned style is 1
// for a plus flag, 2 for a blank flag and 0 for neither, and plus wins over blank in either order.
// Only three flags are read: in "%#-0 1g" the blank is the fourth, so neither it nor the width
// after it counts.
TEST(InfFormat, KeepsJustificationAndWidthOnly) {
  const struct {
    const char *format;
    const char *out;
    int style;
  } cases[] = {
      {"%-8.3f", "%-8s", 0},  {"%+e", "%s", 1},        {"% +e", "%s", 1},     {"%+ e", "%s", 1},      {"% e", "%s", 2},
      {"%010.3f", "%10s", 0}, {"%#- 12g", "%-12s", 2}, {"%#-0 1g", "%-s", 0}, {"%1234f", "%123s", 0}, {"x%f", "%s", 0},
  };
  for (const auto &c : cases) {
    char out[KV_INFFMT_SIZE];
    EXPECT_EQ(kvinffmt(c.format, out), c.style) << c.format;
    EXPECT_STREQ(out, c.out) << c.format;
  }
}

// The point flag adds a point where the digits have none, even after an exponent in "1e+21.", but
// never to inf. Zero padding gives way to blanks for left justification and for non-finite values.
TEST(ShortestFormat, SignPointAndPadding) {
  const struct {
    int flags;
    double value;
    const char *text;
  } cases[] = {
      {KVRF_GENERAL | KVRF_POINT, 1e21, "1e+21."},        {KVRF_GENERAL | KVRF_POINT, 12.0, "12."},
      {KVRF_SCIENTIFIC | KVRF_POINT, -100.0, "-1.e2"},    {KVRF_SCIENTIFIC | KVRF_POINT, kInf, "inf"},
      {KVRF_GENERAL | KVRF_BLANK | 6, 2.5, "   2.5"},     {KVRF_GENERAL | KVRF_PLUS | KVRF_ZERO | 7, 2.5, "+0002.5"},
      {KVRF_GENERAL | KVRF_PLUS, kNan, "+nan"},           {KVRF_GENERAL | KVRF_LEFT | KVRF_ZERO | 5, -1.0, "-1   "},
      {KVRF_SCIENTIFIC | KVRF_ZERO | 6, -kInf, "  -inf"},
  };
  for (const auto &c : cases) {
    char buf[64];
    EXPECT_EQ(kvfmtshortest(buf, sizeof buf, c.flags, c.value), static_cast<int>(std::strlen(c.text)));
    EXPECT_STREQ(buf, c.text);
  }
  char small[4];
  // The result is the full length of 8, not the 3 characters stored, so a caller can detect the
  // cut by comparing it with the buffer size.
  EXPECT_EQ(kvfmtshortest(small, sizeof small, KVRF_GENERAL | 8, 1.25), 8);
  EXPECT_STREQ(small, "   ") << "cut to the buffer and terminated";
}

TEST(FmtReal, WithoutContext) {
  char buf[64];
  EXPECT_EQ(kvfmtreal(nullptr, buf, sizeof buf, nullptr, 0.1), 3);
  EXPECT_STREQ(buf, "0.1");
  // With no context, a null or empty format means the shortest form. Here negative zero prints as
  // "0", unlike the "-0" that %+j gives in the formatted writer.
  EXPECT_EQ(kvfmtreal(nullptr, buf, sizeof buf, "", -0.0), 1);
  EXPECT_STREQ(buf, "0");
  EXPECT_EQ(kvfmtreal(nullptr, buf, sizeof buf, "%10.3e", kNan), 10);
  EXPECT_STREQ(buf, "       nan");
  EXPECT_EQ(kvfmtreal(nullptr, buf, sizeof buf, "%+e", kInf), 4);
  EXPECT_STREQ(buf, "+inf");
  EXPECT_EQ(kvfmtreal(nullptr, buf, sizeof buf, "% g", -kInf), 4);
  EXPECT_STREQ(buf, "-inf");
  EXPECT_EQ(kvfmtreal(nullptr, buf, sizeof buf, "%y", 1234.0), 7);
  EXPECT_STREQ(buf, "1.234e3");
  EXPECT_EQ(kvfmtreal(nullptr, buf, sizeof buf, "x=%.2f kg", 1.5), 9);
  EXPECT_STREQ(buf, "x=1.50 kg");
}

TEST(FmtReal, TooSmallOrUnsafeFormats) {
  char buf[6];
  // The two kinds of format treat a short buffer differently: a C format that does not fit fails
  // with -1, while %j stores the cut text and returns the length it needed.
  EXPECT_EQ(kvfmtreal(nullptr, buf, sizeof buf, "%.10g", 1.0 / 3), -1);
  EXPECT_EQ(kvfmtreal(nullptr, buf, sizeof buf, "%j", 1234567.0), 7);
  EXPECT_STREQ(buf, "12345");
  const char *unsafe[] = {"%s", "%n", "%f%f", "%*f", "%lf", "%d", "%F", "%.3", "%"};
  for (const char *format : unsafe) {
    // The buffer starts with text so that the test can see it emptied: a refused format must not
    // leave old content that a caller might print.
    char out[64] = "untouched";
    EXPECT_EQ(kvfmtreal(nullptr, out, sizeof out, format, 1.0), -1) << format;
    EXPECT_STREQ(out, "") << format;
  }
  EXPECT_EQ(kvfmtreal(nullptr, nullptr, 0, "%g", 1.0), -1);
}

TEST(FmtReal, WithContext) {
  kvexecctx ctx{};
  ctx.realfmt = "%.3f";
  ctx.realfmtflags = 0;
  ctx.zerotol = 1e-6;
  char buf[64];
  EXPECT_EQ(kvfmtreal(&ctx, buf, sizeof buf, nullptr, -1e-7), 6);
  EXPECT_STREQ(buf, "-0.000") << "tolerance applies only with txtztol";
  // Once the flag is set, -1e-7 lies within the tolerance of 1e-6 and is printed as 0, which also
  // removes the minus sign and shortens the result from 6 to 5.
  ctx.flags = KVCTX_TXTZTOL;
  EXPECT_EQ(kvfmtreal(&ctx, buf, sizeof buf, nullptr, -1e-7), 5);
  EXPECT_STREQ(buf, "0.000");
  EXPECT_EQ(kvfmtreal(&ctx, buf, sizeof buf, "%j", 0.5), 3);
  EXPECT_STREQ(buf, "0.5");

  // The context's own format text takes its stored flags.
  ctx.realfmt = "%8j";
  // Text and flags are separate fields, so whoever changes the format must set the flags again, or
  // the width of 8 would not be known.
  ctx.realfmtflags = kvrealfmtflags(ctx.realfmt);
  EXPECT_EQ(kvfmtreal(&ctx, buf, sizeof buf, "%8j", 0.5), 8);
  EXPECT_STREQ(buf, "     0.5");
  EXPECT_EQ(kvfmtreal(&ctx, buf, sizeof buf, "", 0.5), 8);
}

// A context keeps its real format parsed as it is set; a format that is not the kept one
// (another text, or the kept text changed in place without being set again) prints by
// its own parse, and one too long to keep is parsed each time.
TEST(FmtReal, KeptParseOnlyForTheKeptText) {
  kvexecctx ctx{};
  char format[32];
  // The context points at this one array throughout while its text changes, so comparing addresses
  // would not reveal a stale parse; the text itself has to be compared.
  ctx.realfmt = format;
  const char *sequence[] = {"%.10g", "%.3f", "%.10g", "%-12.4e", "%.000000000000003f", "x=%.2f kg", "%.10g", "%G"};
  // The first pass never keeps a parse. The second keeps every other format, so each odd step runs
  // with the parse of the step before it.
  for (int keep = 0; keep < 2; keep++) {
    for (size_t k = 0; k < std::size(sequence); k++) {
      const char *text = sequence[k];
      std::snprintf(format, sizeof format, "%s", text);
      if (keep && k % 2 == 0) kvkeeprealfmt(&ctx.realfmtcache, format);  // odd ones: the kept text is stale
      for (double x : {1.0 / 3, -2.5e-7, 12345678.0}) {
        char expected[64], buf[64], given[64];
        // The C library gives the expected text. That works because the list holds only C formats
        // and the zeroed context applies no tolerance.
        std::snprintf(expected, sizeof expected, text, x);
        EXPECT_EQ(kvfmtreal(&ctx, buf, sizeof buf, nullptr, x), int(std::strlen(expected))) << text;
        EXPECT_STREQ(buf, expected) << text << " as the context's format, kept " << keep;
        EXPECT_EQ(kvfmtreal(&ctx, given, sizeof given, text, x), int(std::strlen(expected))) << text;
        EXPECT_STREQ(given, expected) << text << " given, kept " << keep;
      }
    }
  }
}

// Plain means at most one real directive of C, with no star and no length modifier; "%%" and
// surrounding text are allowed. %j is not plain because the C library does not know it.
TEST(RealFormatCheck, PlainRealFormats) {
  const struct {
    const char *format;
    bool plain;
  } cases[] = {
      {"%.10g", true},        {"%-8.3f", true}, {"%+#012.4E", true}, {"%a", true},  {"x=%g%%", true},
      {"no directive", true}, {"%G", true},     {"%s", false},       {"%n", false}, {"%g%g", false},
      {"%*g", false},         {"%lg", false},   {"%j", false},       {"%", false},  {nullptr, false},
  };
  for (const auto &c : cases) EXPECT_EQ(kvrealfmt_isplain(c.format), c.plain) << c.format;
}

// The formatted writer on a stream of the runtime's set.
class FmtWriteStream : public kvtest::StreamTest {
 protected:
  // The opened stream becomes the current output of the set used for a null context, which is
  // where it is fetched from and what the later flush calls act on.
  kvstream *open_output(const char *name, int mode = 0) {
    EXPECT_GE(kvopenfile(nullptr, F_OUTPUT | F_BINARY | mode, name), 0);
    return kvst_setof(nullptr)->curout;
  }
  static int write(kvstream *s, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int result = kvfmtwrite(nullptr, s, "%.10g", 0, 1e-13, format, args);
    va_end(args);
    return result;
  }
};

TEST_F(FmtWriteStream, FormatsIntoTheStreamAcrossWriteOuts) {
  kvstream *s = open_output("tout:big");
  ASSERT_NE(s, nullptr);
  const std::string text(3 * s->bufsize + 5, 'x');
  // The 10 bytes beside the long string are "<", two bars, five columns for 42, the "0" that 1e-14
  // becomes under the tolerance, and ">".
  EXPECT_EQ(write(s, "<%s|%5d|%r>", text.c_str(), 42, 1e-14), static_cast<int>(text.size()) + 10);
  EXPECT_EQ(write(s, "%j\n", 0.1), 4);
  EXPECT_EQ(kvwrite_flush(nullptr), 0);
  EXPECT_EQ(kvtest::outputs()["big"], "<" + text + "|   42|0>0.1\n");
}

TEST_F(FmtWriteStream, InvalidDirectiveReportsUnlessSilent) {
  kvstream *loud = open_output("tout:loud");
  CaptureStderr();
  EXPECT_EQ(write(loud, "ok%F"), -1);
  EXPECT_NE(GetCapturedStderr().find("E-1012: Corrupted format for `printf'."), std::string::npos);
  EXPECT_EQ(loud->pos, 2) << "what came before stays in the stream";

  kvstream *silent = open_output("tout:silent", F_SILENT);
  CaptureStderr();
  EXPECT_EQ(write(silent, "%"), -1);
  EXPECT_EQ(GetCapturedStderr(), "");
  // A null stream is answered with -1 and is not dereferenced.
  EXPECT_EQ(write(nullptr, "x"), -1);
}

TEST_F(FmtWriteStream, PaddingWritesOutFullBuffers) {
  kvstream *s = open_output("tout:pad");
  int position = s->pos, written = 0;
  // The padding works on the caller's position and count, not on the stream's own. The position
  // must be stored back before the flush, or the last blanks still in the buffer would be missed.
  EXPECT_EQ(kvwritepad(nullptr, s, &position, &written, 2 * s->bufsize + 3), 0);
  EXPECT_EQ(written, 2 * s->bufsize + 3);
  s->pos = position;
  EXPECT_EQ(kvwrite_flush(nullptr), 0);
  EXPECT_EQ(kvtest::outputs()["pad"], std::string(static_cast<size_t>(written), ' '));
}

}  // namespace

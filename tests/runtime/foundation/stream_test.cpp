// Streams and opening by name: the "enc:" prefix, the driver part of a name, numbering,
// selection, nesting, buffer sizes, standard streams, text streams and their encodings.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kvnls.h"
#include "stream_testdrv.h"
#include "support/testmodel.h"

namespace {

using kvtest::StreamTest;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The last field has two meanings: the name left after the prefix when `result` is 0, the error
// text when it is 1. `enc` is compared for successes alone.
struct ParseCase {
  const char *name;
  int result;
  int enc;
  const char *rest_or_error;
};

// Prefixes may be chained, and a later one without an encoding name adds its options to the
// earlier choice. Of two opposing options the last wins, as with "+DOS+unix" and "+bom+nobom".
// Options match in any case but as whole words, so "+dosx" is refused, whereas the prefix itself
// must be in lower case.
TEST(ParseEnc, PrefixesOptionsAndErrors) {
  const ParseCase cases[] = {
      {"enc:,data.txt", 0, KVENC_NONE, "data.txt"},
      {"data.txt", 0, KVENC_NONE, "data.txt"},
      {"ENC:x", 0, KVENC_NONE, "ENC:x"},
      {"enc: UTF-16LE+sys, enc:+strict, x", 0, 1 | KVENC_DOS | KVENC_BOM | KVENC_STRICT, "x"},
      {"enc:utf-8+DOS+unix,y", 0, 0 | KVENC_UNIX, "y"},
      {"enc:CP1252+bom+nobom,z", 0, 9 | KVENC_NOBOM, "z"},
      {"enc:UTF-8", 1, 0, "missing file name for `enc:' prefix"},
      {"enc:UTF-8+foo,x", 1, 0, "unsupported encoding option '+foo,x'"},
      {"enc:UTF-8+dosx,x", 1, 0, "unsupported encoding option '+dosx,x'"},
      {"enc:nosuch,x", 1, 0, "encoding `nosuch' not supported"},
  };
  for (const ParseCase &c : cases) {
    // Starts at -1 so that a call which reports success without storing an encoding is noticed.
    int enc = -1;
    const char *rest = nullptr;
    char err[256] = "";
    EXPECT_EQ(kvparsenc(c.name, &enc, &rest, err, sizeof err), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(enc, c.enc) << c.name;
      EXPECT_STREQ(rest, c.rest_or_error) << c.name;
    } else {
      EXPECT_STREQ(err, c.rest_or_error) << c.name;
    }
  }
  const char *rest = "unset";
  // A null name leaves an empty rest, and the outputs a caller does not want may be null.
  EXPECT_EQ(kvparsenc(nullptr, nullptr, &rest, nullptr, 0), 0);
  EXPECT_STREQ(rest, "");
  EXPECT_EQ(kvparsenc("enc:x+y", nullptr, nullptr, nullptr, 0), 1);  // no buffer: no text
}

// The first colon splits the name, but at index 1 it belongs to the file name, which keeps
// "C:\..." whole. At index 0 the driver part is empty and the colon is dropped. Later colons stay:
// "mod.drv:f:g" gives "mod.drv" and "f:g".
TEST(SplitDriver, ColonAtIndexTwoOrLater) {
  struct Case {
    const char *rest, *driver, *fname;
  } cases[] = {{"C:\\tmp\\a.txt", "", "C:\\tmp\\a.txt"}, {"x:y", "", "x:y"},     {"ab:y", "ab", "y"}, {":y", "", "y"},
               {"mod.drv:f:g", "mod.drv", "f:g"},        {"plain", "", "plain"}, {"", "", ""},        {"a", "", "a"}};
  for (const Case &c : cases) {
    // Preset with junk to prove that the call clears the string when the name has no driver part.
    std::string driver = "junk";
    EXPECT_STREQ(kvst_splitdriver(c.rest, &driver), c.fname) << c.rest;
    EXPECT_EQ(driver, c.driver) << c.rest;
  }
}

// Numbers start at 3. After 3 is closed with 4 still open the next stream gets 5, so a gap is not
// filled; once all are closed, numbering begins at 3 again.
TEST_F(StreamTest, NumbersTakeOneAboveTheHighestOpen) {
  EXPECT_EQ(kvopenfile(nullptr, F_OUTPUT, "tout:a"), 3);
  EXPECT_EQ(kvopenfile(nullptr, F_OUTPUT, "tout:b"), 4);
  // Selecting makes stream 3 the current output, so the close that follows hits it and not the
  // newer stream 4.
  ASSERT_EQ(kvselect_file(nullptr, 3), 3);
  EXPECT_EQ(kvclosefile(nullptr, F_OUTPUT), 0);
  EXPECT_EQ(kvst_setof(nullptr)->curout->number, 4);  // the stream above took over
  EXPECT_EQ(kvopenfile(nullptr, F_OUTPUT, "tout:c"), 5);
  EXPECT_EQ(kvclosefile(nullptr, F_OUTPUT), 0);
  EXPECT_EQ(kvclosefile(nullptr, F_OUTPUT), 0);
  EXPECT_EQ(kvst_setof(nullptr)->curout, nullptr);
  EXPECT_EQ(kvopenfile(nullptr, F_OUTPUT, "tout:d"), 3);
  EXPECT_EQ(kvclosefile(nullptr, F_INPUT), -1);  // no input stream
}

// Input and output streams draw their numbers from one sequence but form separate chains. Closing
// input 4 brings back input 3 and leaves output 5 current.
TEST_F(StreamTest, SelectionChainsAreStacks) {
  ASSERT_EQ(open_input("one", {"1"}), 3);
  ASSERT_EQ(open_input("two", {"2"}), 4);
  ASSERT_EQ(kvopenfile(nullptr, F_OUTPUT, "tout:o"), 5);
  kvstreamset *set = kvst_setof(nullptr);
  EXPECT_EQ(set->curin->number, 4);
  EXPECT_EQ(set->curout->number, 5);
  EXPECT_EQ(kvclosefile(nullptr, F_INPUT), 0);
  EXPECT_EQ(set->curin->number, 3);
  EXPECT_EQ(kvnextchar(nullptr), '1');
  EXPECT_EQ(kvtest::closes(), 1);
}

// Each failing open is tried three times: plainly, where one complete message is expected, then
// with F_SILENT and with KVST_QUIETOPEN, where the result is still -1 but nothing is printed.
TEST_F(StreamTest, FailuresNameTheirReason) {
  struct Case {
    int mode;
    const char *name, *message;
  } cases[] = {
      {F_INPUT, "nodrv:x", "E-34: I cannot find IO driver `nodrv'."},
      {F_INPUT, "tin:missing", "E-22: I cannot open file `tin:missing' for reading (no such test input)."},
      {F_OUTPUT, "tin:x", "E-21: I cannot open file `tin:x' for writing (open mode not supported by driver)."},
      {F_INPUT, "enc:UTF-8", "E-22: I cannot open file `enc:UTF-8' for reading (missing file name for `enc:' prefix)."},
      {F_INPUT, "enc:bad,tin:x",
       "E-22: I cannot open file `enc:bad,tin:x' for reading (encoding `bad' not supported)."},
  };
  for (const Case &c : cases) {
    CaptureStderr();
    EXPECT_EQ(kvopenfile(nullptr, c.mode, c.name), -1) << c.name;
    EXPECT_EQ(GetCapturedStderr(), std::string("Kavri: ") + c.message + "\n") << c.name;
    CaptureStderr();
    EXPECT_EQ(kvopenfile(nullptr, c.mode | F_SILENT, c.name), -1) << c.name;
    EXPECT_EQ(kvopenfile(nullptr, c.mode | KVST_QUIETOPEN, c.name), -1) << c.name;
    EXPECT_EQ(GetCapturedStderr(), "") << c.name;
  }
  kvstreamset *set = kvst_setof(nullptr);
  // A failed open must leave no half-made stream on the list, and no driver message that could
  // turn up as the reason of a later failure.
  EXPECT_EQ(set->open, nullptr);
  EXPECT_EQ(set->drvmsg[0], 0);
}

// A driver whose open opens itself again: a loop that the nesting limit ends.
int loop_opens = 0;
// Each call opens "loop:" again before it returns, so the calls pile up until kvopenfile refuses.
// The null result then travels back through all of them; marking each one silent keeps the output
// to the single message of the innermost failure.
void *loop_open(kvexecctx *ctx, kvopeninfo *info, const char *, int *, int *) {
  ++loop_opens;
  if (kvopenfile(ctx, F_BINARY, "loop:") < 0) {
    info->mode |= F_SILENT;  // the nested open reported already
    return nullptr;
  }
  return info;
}
// Returning 0 means end of input.
int no_read(kvexecctx *, void *, char *, int) { return 0; }

TEST_F(StreamTest, NestedOpensStopAtTheLimit) {
  kviodrvop ops[] = {{KVIODRV_OPEN, reinterpret_cast<void *>(loop_open)},
                     {KVIODRV_READ, reinterpret_cast<void *>(no_read)},
                     {0, nullptr}};
  kviodrvdef defs[] = {{"loop", ops}, {nullptr, nullptr}};
  kvregiodrvdefs(nullptr, nullptr, defs);
  CaptureStderr();
  EXPECT_EQ(kvopenfile(nullptr, F_BINARY, "loop:"), -1);
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-20: Too many open files (loop in IO driver?).\n");
  // The driver is entered exactly kvst_maxdepth times; the open after that is refused before its
  // driver is called.
  EXPECT_EQ(loop_opens, kvst_maxdepth);
  kvstreamset *set = kvst_setof(nullptr);
  // Each level has to undo its own count on the way out, or later opens would meet the limit too
  // early.
  EXPECT_EQ(set->depth, 0);
  EXPECT_EQ(set->open, nullptr);
}

// Global because the driver's open function takes no argument of the test's own; set it before
// each open.
int bufkb_asked = 0;
// Requests a buffer of `bufkb_asked` kilobytes through the output parameter. The returned pointer
// merely has to be non-null, since no_read ignores it.
void *bufsize_open(kvexecctx *, kvopeninfo *info, const char *, int *, int *bufkb) {
  *bufkb = bufkb_asked;
  return info;
}

TEST_F(StreamTest, DriverBufferSizeMustBeTwoToSixtyFourKB) {
  kviodrvop ops[] = {{KVIODRV_OPEN, reinterpret_cast<void *>(bufsize_open)},
                     {KVIODRV_CLOSE, reinterpret_cast<void *>(kvtest::count_close)},
                     {KVIODRV_READ, reinterpret_cast<void *>(no_read)},
                     {0, nullptr}};
  kviodrvdef defs[] = {{"bsz", ops}, {nullptr, nullptr}};
  kvregiodrvdefs(nullptr, nullptr, defs);
  // The values just outside the range. The size is known after the driver has opened its file, so
  // the refusal must also close that file again, once.
  for (int kb : {1, 65}) {
    bufkb_asked = kb;
    kvtest::closes() = 0;
    CaptureStderr();
    EXPECT_EQ(kvopenfile(nullptr, F_BINARY, "bsz:x"), -1);
    EXPECT_EQ(GetCapturedStderr(), "Kavri: E-22: I cannot open file `bsz:x' for reading (invalid IO buffer size).\n");
    EXPECT_EQ(kvtest::closes(), 1);
  }
  for (int kb : {2, 64}) {
    bufkb_asked = kb;
    ASSERT_GE(kvopenfile(nullptr, F_BINARY, "bsz:x"), 3);
    // The driver asks in kilobytes while the stream counts bytes: 2 becomes 2048 and 64 becomes
    // 65536.
    EXPECT_EQ(kvst_setof(nullptr)->curin->bufsize, kb * 1024);
    kvclosefile(nullptr, F_INPUT);
  }
}

// An empty name selects the standard streams, numbered 0 for input and 1 for output. A plain close
// writes out what standard output holds and reports success but leaves it current; KVST_FORCE is
// needed to be rid of it.
TEST_F(StreamTest, StandardOutputStaysOpenWithoutForce) {
  kvst_initset(kvst_setof(nullptr), "tin:stdin", "tout:std", nullptr);
  kvtest::inputs()["stdin"] = kvtest::Blocks{{"in"}};
  EXPECT_EQ(kvopenfile(nullptr, F_OUTPUT, ""), 1);
  EXPECT_EQ(kvopenfile(nullptr, F_INPUT, ""), 0);
  // Spelling out the default output's name opens a separate stream with a number of its own.
  EXPECT_EQ(kvopenfile(nullptr, F_OUTPUT, "tout:std"), 3);  // same text, another pointer
  kvclosefile(nullptr, F_OUTPUT);
  ASSERT_EQ(kvwrite_bytes(nullptr, "hello", 5), 0);
  EXPECT_EQ(kvclosefile(nullptr, F_OUTPUT), 0);
  EXPECT_EQ(kvtest::outputs()["std"], "hello");
  EXPECT_EQ(kvst_setof(nullptr)->curout->number, 1);
  EXPECT_EQ(kvclosefile(nullptr, F_INPUT), 0);
  EXPECT_EQ(kvst_setof(nullptr)->curin->number, 0);
  EXPECT_EQ(kvclosefile(nullptr, F_OUTPUT | KVST_FORCE), 0);
  EXPECT_EQ(kvst_setof(nullptr)->curout, nullptr);
}

// The error stream lives in its own slot of the set, so opening or closing it leaves the current
// output alone.
TEST_F(StreamTest, ErrorStreamOpensBesideTheCurrentOutput) {
  ASSERT_EQ(kvopenfile(nullptr, F_OUTPUT, "tout:o"), 3);
  int n = kvopenfile(nullptr, F_ERROR, "tout:e");
  ASSERT_EQ(n, 4);
  kvstreamset *set = kvst_setof(nullptr);
  EXPECT_EQ(set->curout->number, 3);
  EXPECT_EQ(set->err->number, 4);
  // F_ERROR was the one flag given; the open added output, silent and line-buffered mode.
  EXPECT_EQ(set->err->flags & (F_ERROR | F_SILENT | F_LINBUF | F_OUTPUT), F_ERROR | F_SILENT | F_LINBUF | F_OUTPUT);
  EXPECT_EQ(kvclosefile(nullptr, F_ERROR), 0);
  EXPECT_EQ(set->err, nullptr);
  EXPECT_EQ(set->curout->number, 3);
}

// "wrap:NAME" opens tin:NAME for itself and reads it through the ordinary primitives.
void *wrap_open(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  // If the inner open fails, null passes the failure on to the outer one.
  if (kvopenfile(ctx, F_BINARY, (std::string("tin:") + fname).c_str()) < 0) return nullptr;
  // Any non-null pointer will do as the handle, because wrap_read and wrap_close ignore it and
  // work on the current input.
  return info->set;
}
// Relies on the runtime making the driver's own stream current while the driver runs. Otherwise
// this would read from the "wrap:" stream itself and call back into this function.
int wrap_read(kvexecctx *ctx, void *, char *buffer, int size) { return kvread_bytes(ctx, buffer, size); }
// As in wrap_read, the current input here must be the inner stream, not the one being closed from
// outside.
int wrap_close(kvexecctx *ctx, void *, int) { return kvclosefile(ctx, F_INPUT); }

// Streams that a driver opens take numbers but stay out of the caller's chains. Stream 5 therefore
// lies directly above 3, and the driver's stream 4 cannot be selected from outside. Closing 5
// closes 4 through wrap_close.
TEST_F(StreamTest, DriversReadTheirOwnStreams) {
  kviodrvop ops[] = {{KVIODRV_OPEN, reinterpret_cast<void *>(wrap_open)},
                     {KVIODRV_CLOSE, reinterpret_cast<void *>(wrap_close)},
                     {KVIODRV_READ, reinterpret_cast<void *>(wrap_read)},
                     {0, nullptr}};
  kviodrvdef defs[] = {{"wrap", ops}, {nullptr, nullptr}};
  kvregiodrvdefs(nullptr, nullptr, defs);
  ASSERT_EQ(open_input("outer", {"o"}), 3);
  kvtest::inputs()["inner"] = kvtest::Blocks{{"abc", "def"}};
  int n = kvopenfile(nullptr, F_BINARY, "wrap:inner");
  ASSERT_EQ(n, 5);  // the driver's own stream took 4
  kvstreamset *set = kvst_setof(nullptr);
  EXPECT_EQ(set->curin->number, 5);
  EXPECT_EQ(set->curin->under->number, 3);
  CaptureStderr();
  EXPECT_EQ(kvselect_file(nullptr, 4), -1);
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-29: Wrong file descriptor number for selection (4).\n");
  char buf[16] = {};
  EXPECT_EQ(kvread_bytes(nullptr, buf, 6), 6);
  EXPECT_STREQ(buf, "abcdef");
  EXPECT_EQ(kvclosefile(nullptr, F_INPUT), 0);
  EXPECT_EQ(set->curin->number, 3);
  EXPECT_EQ(set->open->number, 3);  // the driver closed its own stream
}

// UTF-16 and UTF-32 output begins with a byte order mark by default, UTF-8 output just with
// "+bom". When appending no mark is written, even if an option asks for one, since it would land
// in the middle of the file.
TEST_F(StreamTest, TextOutputWritesByteOrderMarks) {
  struct Case {
    int mode;
    const char *name;
    // The explicit lengths keep the zero bytes. Some literals are split because a hexadecimal
    // escape takes in all hex digits that follow: "\xfeA" would be read as one escape.
    std::string expected;
  } cases[] = {
      {F_OUTPUT, "enc:UTF-16BE,tout:x", std::string("\xfe\xff\0A", 4)},
      {F_OUTPUT, "enc:UTF-16LE,tout:x",
       std::string("\xff\xfe"
                   "A\0",
                   4)},
      {F_OUTPUT, "enc:UTF-32BE,tout:x", std::string("\0\0\xfe\xff\0\0\0A", 8)},
      {F_OUTPUT, "enc:UTF-8+bom,tout:x",
       "\xef\xbb\xbf"
       "A"},
      {F_OUTPUT, "enc:UTF-8,tout:x", "A"},
      {F_OUTPUT | F_APPEND, "enc:UTF-8+bom,tout:x", "A"},
      {F_OUTPUT | F_APPEND, "enc:UTF-16LE+sys,tout:x", std::string("A\0", 2)},
      {F_OUTPUT, "enc:ISO8859-1,tout:x", "\xe9"},
      {F_OUTPUT, "tout:x", "A"},
  };
  for (const Case &c : cases) {
    // The cases share one output name, so what the previous case wrote has to go first.
    kvtest::outputs()["x"].clear();
    ASSERT_EQ(kvopenfile(nullptr, c.mode, c.name), 3) << c.name;
    // Text is handed over in UTF-8, so the ISO8859-1 case writes a two-byte character and expects
    // the single byte 0xe9.
    const char *text = c.expected == "\xe9" ? "\xc3\xa9" : "A";
    ASSERT_EQ(kvwrite_bytes(nullptr, text, static_cast<int>(strlen(text))), 0);
    EXPECT_EQ(kvclosefile(nullptr, F_OUTPUT), 0);
    EXPECT_EQ(kvtest::outputs()["x"], c.expected) << c.name;
  }
}

// A line feed gets a carriage return in front unless one is there already, even if that one was
// written earlier. The flush sends "a\r" off by itself, so the stream has to remember its last
// byte when "\n" arrives.
TEST_F(StreamTest, DosLineEndsAcrossWrites) {
  ASSERT_EQ(kvopenfile(nullptr, F_OUTPUT, "enc:UTF-8+dos,tout:d"), 3);
  ASSERT_EQ(kvwrite_bytes(nullptr, "a\r", 2), 0);
  ASSERT_EQ(kvwrite_flush(nullptr), 0);
  ASSERT_EQ(kvwrite_bytes(nullptr, "\nb\n", 3), 0);
  ASSERT_EQ(kvclosefile(nullptr, F_OUTPUT), 0);
  EXPECT_EQ(kvtest::outputs()["d"], "a\r\nb\r\n");
  // Large writes go through the buffer too, so the previous byte is always known.
  std::string big(5000, 'x');
  // The pair at 2047 and 2048 lies across a multiple of 2048 and must pass unchanged; the line
  // feed at 4000 stands alone and must gain a carriage return.
  big[2047] = '\r';
  big[2048] = '\n';
  big[4000] = '\n';
  ASSERT_EQ(kvopenfile(nullptr, F_OUTPUT, "enc:UTF-8+sys,tout:d"), 3);
  ASSERT_EQ(kvwrite_bytes(nullptr, big.data(), static_cast<int>(big.size())), 0);
  ASSERT_EQ(kvclosefile(nullptr, F_OUTPUT), 0);
  // "+sys" puts the three-byte mark in front. The inserted carriage return goes between bytes 3999
  // and 4000, so the result has 5004 bytes.
  std::string expected = "\xef\xbb\xbf" + big.substr(0, 4000) + "\r" + big.substr(4000);
  EXPECT_TRUE(kvtest::outputs()["d"] == expected);
}

// No prefix is given in either half: the first input reveals its encoding by the mark FF FE, the
// second is changed by hand while it is being read.
TEST_F(StreamTest, TextInputDetectsByteOrderMarksAndSwitchesEncoding) {
  ASSERT_EQ(open_input("bom",
                       {std::string("\xff\xfe"
                                    "A\0B\0",
                                    6)},
                       F_INPUT),
            3);
  EXPECT_EQ(kvnextchar(nullptr), 'A');
  EXPECT_EQ(kvgetenc(nullptr, F_INPUT), QNLS_UTF16LE);
  kvclosefile(nullptr, F_INPUT);

  ASSERT_EQ(open_input("mixed", {"line\n\xe9t\xe9\n"}, F_INPUT), 3);
  char line[32];
  ASSERT_EQ(kvfgetsl(nullptr, line, sizeof line), 5);
  // The whole input came as one block, so the second line has been fetched already. Its bytes must
  // still be decoded by the new encoding, which means they may not be converted ahead of the line
  // being read.
  EXPECT_EQ(kvsetenc(nullptr, F_INPUT, "CP1252"), 0);
  EXPECT_EQ(kvgetenc(nullptr, F_INPUT), QNLS_CP1252);
  ASSERT_GT(kvfgetsl(nullptr, line, sizeof line), 0);
  EXPECT_STREQ(line, "\xc3\xa9t\xc3\xa9\n");
  EXPECT_EQ(kvsetenc(nullptr, F_INPUT, "no-such-encoding"), -1);
}

// The codes tell the reasons apart: kvsetenc gives -3 without a stream and -2 for a stream that
// has no text encoding, while kvgetenc gives -1 for both.
TEST_F(StreamTest, EncodingQueriesWithoutStreams) {
  EXPECT_EQ(kvgetenc(nullptr, F_INPUT), -1);
  EXPECT_EQ(kvgetenc(nullptr, F_OUTPUT), -1);
  EXPECT_EQ(kvsetenc(nullptr, F_OUTPUT, "UTF-8"), -3);
  // The selector is passed by pointer. With a null pointer, as further down, the query is about
  // the current input.
  int which = F_ERROR;
  EXPECT_EQ(kvgetstreaminfo(nullptr, &which, nullptr, nullptr, nullptr, nullptr), -2);
  ASSERT_EQ(open_input("b", {"x"}), 3);
  EXPECT_EQ(kvgetenc(nullptr, F_INPUT), -1);
  EXPECT_EQ(kvsetenc(nullptr, F_INPUT, "UTF-8"), -2);
  const char *drv, *name;
  unsigned line;
  int column;
  EXPECT_EQ(kvgetstreaminfo(nullptr, nullptr, &line, &column, &drv, &name), 3);
  EXPECT_STREQ(drv, "tin");
  // The name is the one given to the open, driver part included.
  EXPECT_STREQ(name, "tin:b");
  EXPECT_EQ(line, 1u);
  EXPECT_EQ(column, 0);
}

// The buffer takes 255 characters and a terminating zero. A text of 255 is kept whole, while 300
// are cut to 253 and two dots, which again makes 255. A null message clears the buffer.
TEST_F(StreamTest, DriverMessageIsCutAt256Bytes) {
  kvsetioerr(nullptr, std::string(300, 'm').c_str());
  EXPECT_EQ(std::string(kvst_setof(nullptr)->drvmsg), std::string(253, 'm') + "..");
  kvsetioerr(nullptr, std::string(255, 'k').c_str());
  EXPECT_EQ(std::string(kvst_setof(nullptr)->drvmsg), std::string(255, 'k'));
  kvsetioerr(nullptr, nullptr);
  EXPECT_EQ(kvst_setof(nullptr)->drvmsg[0], 0);
}

// Other stream calls take a null context to mean the runtime's own set; setoutstr reports an error
// and returns null.
TEST_F(StreamTest, SetOutStrNeedsAContext) {
  CaptureStderr();
  EXPECT_EQ(setoutstr(nullptr, 1, nullptr), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-2: General error in `setoutstr' (NULL context).\n");
}

// A name without a driver part reaches the default driver, with leading blanks skipped. A bare
// colon in front has the same effect.
TEST_F(StreamTest, PlainFilesThroughTheDefaultDriver) {
  // Must be a writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/kvstreamXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/f.txt";
  ASSERT_EQ(kvopenfile(nullptr, F_OUTPUT, ("  " + path).c_str()), 3);
  ASSERT_EQ(kvwrite_bytes(nullptr, "hi\n", 3), 0);
  ASSERT_EQ(kvclosefile(nullptr, F_OUTPUT), 0);
  ASSERT_EQ(kvopenfile(nullptr, F_OUTPUT | F_APPEND, (":" + path).c_str()), 3);
  ASSERT_EQ(kvwrite_bytes(nullptr, "ho\n", 3), 0);
  ASSERT_EQ(kvclosefile(nullptr, F_OUTPUT), 0);
  ASSERT_EQ(kvopenfile(nullptr, F_INPUT, path.c_str()), 3);
  char line[16];
  EXPECT_EQ(kvfgetsl(nullptr, line, sizeof line), 3);
  EXPECT_EQ(kvfgetsl(nullptr, line, sizeof line), 3);
  EXPECT_STREQ(line, "ho\n");
  // The end is reported right after the last line, without a further read that fails.
  EXPECT_EQ(kvfeof(nullptr), 1);
  EXPECT_EQ(kvclosefile(nullptr, F_INPUT), 0);
  unlink(path.c_str());
  CaptureStderr();
  EXPECT_EQ(kvopenfile(nullptr, F_INPUT, path.c_str()), -1);
  // The reason in brackets is the system's own text for the missing file.
  EXPECT_NE(GetCapturedStderr().find("for reading (No such file or directory)"), std::string::npos);
  rmdir(dir);
}

}  // namespace

namespace {

using kvtest::StreamTest;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST_F(StreamTest, PrintfWritesToTheCurrentOutputAndErrorStream) {
  ASSERT_EQ(kvopenfile(nullptr, F_OUTPUT, "tout:o"), 3);
  ASSERT_EQ(kvopenfile(nullptr, F_ERROR, "tout:e"), 4);
  // Returns the number of characters: "42|x|0.1" has 8. `%r` prints the real in its short form.
  EXPECT_EQ(kvprintf(nullptr, "%d|%s|%r", 42, "x", 0.1), 8);
  EXPECT_EQ(kvdispmsg(nullptr, "line %d\n", 1), 7);
  EXPECT_EQ(kvtest::outputs()["e"], "line 1\n");  // the error stream is line-buffered
  kvnidispmsg(nullptr, "more");
  // The ordinary output stream is not line-buffered, so its text stays in the buffer until the
  // flush below.
  EXPECT_EQ(kvtest::outputs()["o"], "");
  EXPECT_EQ(kvwrite_flush(nullptr), 0);
  EXPECT_EQ(kvtest::outputs()["o"], "42|x|0.1");
  kvclosefile(nullptr, F_ERROR);
  // "more" has no line end and had to wait for the close.
  EXPECT_EQ(kvtest::outputs()["e"], "line 1\nmore");
  EXPECT_EQ(kvdispmsg(nullptr, "none"), -1);  // no error stream
}

// While an error stream is open it replaces the process's standard error for messages, which is
// why the capture stays empty.
TEST_F(StreamTest, MessagesGoToTheErrorStream) {
  ASSERT_EQ(kvopenfile(nullptr, F_ERROR, "tout:e"), 3);
  CaptureStderr();
  EXPECT_EQ(kvselect_file(nullptr, 99), -1);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(kvtest::outputs()["e"], "Kavri: E-29: Wrong file descriptor number for selection (99).\n");
  // The length counts, not the terminating zero: two of the three characters are taken. They
  // remain buffered until the close, as no line end follows.
  EXPECT_EQ(kvst_errout(nullptr, "abc", 2), 2);
  kvclosefile(nullptr, F_ERROR);
  EXPECT_EQ(kvtest::outputs()["e"], "Kavri: E-29: Wrong file descriptor number for selection (99).\nab");
  EXPECT_EQ(kvst_errout(nullptr, "abc", 2), kvst_noerrstream);
}

}  // namespace

namespace {

using kvtest::StreamTest;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A model with its own stream set, reached through an execution context.
class ModelStreams : public StreamTest {
 protected:
  // The base fixture comes first, as the set's default output goes through its "tout" driver. The
  // set is hung on the model before the context is made, since the context reaches its streams
  // through the model.
  void SetUp() override {
    StreamTest::SetUp();
    model = kvtest::newModel();
    auto *set = static_cast<kvstreamset *>(kvallocmem(&model->mem, sizeof(kvstreamset), KVALLOC_ZERO));
    kvst_initset(set, nullptr, "tout:modelout", nullptr);
    model->streams = set;
    kvinittmpctx(&ctx, model);
  }
  // Streams are closed while the context and the model still exist; after that the context goes
  // before the model it refers to. KVST_FORCE is essential: a plain close keeps standard output
  // current, and the loop would not end.
  void TearDown() override {
    while (model->streams->curout) kvclosefile(&ctx, F_OUTPUT | KVST_FORCE);
    while (model->streams->err) kvclosefile(&ctx, F_ERROR | KVST_FORCE);
    kvendctx(&ctx);
    kvtest::deleteModel(model);
    StreamTest::TearDown();
  }
  kvmodel *model = nullptr;
  kvexecctx ctx{};
};

// Follows one output chain through opening, switching and closing. "y" goes to the shared stream
// 3; after setoutstr picks number 1, "x" goes to the model's standard output.
TEST_F(ModelStreams, StreamsBelongToTheModelsSet) {
  EXPECT_EQ(kvopenfile(&ctx, F_OUTPUT | F_APPEND, ""), 1);  // the model's default output
  const char *interned = kvregstring(model->lexicon, "tout:shared");
  ASSERT_EQ(kvopenfile(&ctx, F_OUTPUT, interned), 3);
  kvstream *shared = model->streams->curout;
  EXPECT_EQ(shared->name, interned);  // interned in the model's lexicon: not copied
  EXPECT_FALSE(shared->flags & KVST_OWNNAME);
  std::string name = "tout:private";
  ASSERT_EQ(kvopenfile(&ctx, F_OUTPUT, name.c_str()), 4);
  // The caller's string may change or vanish, so a name outside the lexicon is copied, and the
  // flag marks the copy as the stream's own.
  EXPECT_NE(model->streams->curout->name, name.c_str());
  EXPECT_TRUE(model->streams->curout->flags & KVST_OWNNAME);
  EXPECT_EQ(kvst_setof(nullptr)->curout, nullptr);  // the runtime's set is untouched
  EXPECT_EQ(kvclosefile(&ctx, F_OUTPUT), 0);

  EXPECT_EQ(kvprintf(&ctx, "%s", "y"), 1);
  // Chooses a stream by number and returns the one that was current, so that it can be restored.
  kvstream *previous = setoutstr(&ctx, 1, nullptr);
  EXPECT_EQ(previous, shared);
  EXPECT_EQ(kvprintf(&ctx, "%s", "x"), 1);
  // Here the stream pointer restores the earlier output; the call returns the one being replaced,
  // number 1.
  EXPECT_EQ(setoutstr(&ctx, 0, previous)->number, 1);
  EXPECT_EQ(kvclosefile(&ctx, F_OUTPUT), 0);
  EXPECT_EQ(kvtest::outputs()["shared"], "y");
  EXPECT_EQ(model->streams->curout->number, 1);
  EXPECT_EQ(kvclosefile(&ctx, F_OUTPUT), 0);  // standard output: written out, kept
  EXPECT_EQ(kvtest::outputs()["modelout"], "x");
  CaptureStderr();
  // Number 3 was closed above, so it can no longer be chosen.
  EXPECT_EQ(setoutstr(&ctx, 3, nullptr), nullptr);
  EXPECT_NE(GetCapturedStderr().find("E-29"), std::string::npos);
}

TEST_F(ModelStreams, MessagesOfAContextGoToItsModelsErrorStream) {
  ASSERT_EQ(kvopenfile(&ctx, F_ERROR, "tout:merr"), 3);
  kverror(&ctx, KVMSG_29_WRONG_FILE_DESCRIPTOR_NUMBER, 7);
  // Readable without a close because the error stream is line-buffered and the message ends its
  // line.
  EXPECT_EQ(kvtest::outputs()["merr"], "Kavri: E-29: Wrong file descriptor number for selection (7).\n");
}

}  // namespace

namespace {

using kvtest::StreamTest;

// Text written before the switch must leave in the old encoding, so kvsetenc has to convert what
// is pending first. The same character therefore appears once as C3 A9 and once as E9.
TEST_F(StreamTest, OutputEncodingSwitchesAfterPendingText) {
  ASSERT_EQ(kvopenfile(nullptr, F_OUTPUT, "enc:UTF-8,tout:sw"), 3);
  ASSERT_EQ(kvwrite_bytes(nullptr, "\xc3\xa9", 2), 0);
  EXPECT_EQ(kvsetenc(nullptr, F_OUTPUT, "ISO8859-1"), 0);
  EXPECT_EQ(kvsetenc(nullptr, F_OUTPUT, "ISO8859-1"), 0);  // nothing pending, same encoding
  ASSERT_EQ(kvwrite_bytes(nullptr, "\xc3\xa9", 2), 0);
  ASSERT_EQ(kvclosefile(nullptr, F_OUTPUT), 0);
  EXPECT_EQ(kvtest::outputs()["sw"], "\xc3\xa9\xe9");
}

}  // namespace

namespace {

using kvtest::StreamTest;

// Each input spells the same three characters, which read as four bytes of UTF-8. The blocks are
// cut at awkward places: the UTF-16BE case splits a two-byte unit between blocks, and its bytes
// have to be kept until the rest arrives. The UTF-32LE mark begins with FF FE just as the UTF-16LE
// one does, so two bytes are not enough to decide.
TEST_F(StreamTest, TextInputInEachEncoding) {
  struct Case {
    const char *prefix;
    std::vector<std::string> blocks;
    int encoding;
  } cases[] = {
      {"",
       {"\xef\xbb\xbf"
        "a\xc3\xa9\n"},
       QNLS_UTF8},
      {"", {std::string("\xfe\xff\0a\0", 5), std::string("\xe9\0\n", 3)}, QNLS_UTF16BE},
      {"",
       {std::string("\xff\xfe\0\0"
                    "a\0\0\0\xe9\0\0\0\n\0\0\0",
                    16)},
       QNLS_UTF32LE},
      {"enc:UTF-16LE,", {std::string("a\0\xe9\0\n\0", 6)}, QNLS_UTF16LE},
      {"enc:ISO8859-15,", {"a\xe9\n"}, QNLS_ISO8859_15},
      {"enc:CP1252+dos,", {"a", "\xe9", "\n"}, QNLS_CP1252},
  };
  for (const Case &c : cases) {
    kvtest::inputs()["enc"] = kvtest::Blocks{c.blocks};
    ASSERT_EQ(kvopenfile(nullptr, F_INPUT, (std::string(c.prefix) + "tin:enc").c_str()), 3) << c.prefix;
    char line[16];
    EXPECT_EQ(kvfgetsl(nullptr, line, sizeof line), 4) << c.prefix;
    EXPECT_STREQ(line, "a\xc3\xa9\n") << c.prefix;
    // Without a prefix the encoding comes from the byte order mark, otherwise from the name given.
    EXPECT_EQ(kvgetenc(nullptr, F_INPUT), c.encoding) << c.prefix;
    EXPECT_EQ(kvfeof(nullptr), 1);
    kvclosefile(nullptr, F_INPUT);
  }
}

}  // namespace

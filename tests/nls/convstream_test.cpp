// Conversion streams over in-memory sources and sinks: byte-order marks, characters
// split across calls, strict mode, un-reading with a change of encoding, failures.
#include "kvnls.h"
#include "nls_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// A byte source handing out at most `chunk` bytes per read, then end of input or an error.
struct Source {
  explicit Source(std::string text, std::size_t most = 1u << 20, bool fail = false)
      : bytes(std::move(text)), chunk(most), fail_at_end(fail) {}
  std::string bytes;
  std::size_t chunk;
  bool fail_at_end;
  std::size_t position = 0;
  std::vector<unsigned> asked;  // lengths the stream asked for
};

int read_source(void *, void *handle, char *buffer, unsigned length) {
  auto *source = static_cast<Source *>(handle);
  source->asked.push_back(length);
  // The error shows up once every byte has been handed out, so the stream meets it after receiving
  // all the text.
  if (source->position == source->bytes.size()) return source->fail_at_end ? -1 : 0;
  const std::size_t n = std::min({std::size_t{length}, source->chunk, source->bytes.size() - source->position});
  source->bytes.copy(buffer, n, source->position);
  source->position += n;
  return static_cast<int>(n);
}

struct Sink {
  std::string bytes;
  int calls = 0;
  bool fail = false;
};

int write_sink(void *, void *handle, const char *bytes, unsigned length) {
  auto *sink = static_cast<Sink *>(handle);
  ++sink->calls;
  // 1 tells the stream that the bytes were taken and 0 that the write failed; a failing sink still
  // counts the call.
  if (sink->fail) return 0;
  sink->bytes.append(bytes, length);
  return 1;
}

struct CloseConv {
  // The result of closing is lost here. Tests that check it call release() and close the stream
  // themselves, so that it is not closed twice.
  void operator()(QNLSconv *conv) const { QNLScloseconv(nullptr, conv); }
};
using Conv = std::unique_ptr<QNLSconv, CloseConv>;

Conv open_reader(Source &source, int enc, int flags = 0) {
  return Conv(QNLSopenconv(enc, flags, reinterpret_cast<void *>(&read_source), &source));
}

Conv open_writer(Sink &sink, int enc, int flags = 0) {
  return Conv(QNLSopenconv(enc, flags | QNLS_CONV_WRITE, reinterpret_cast<void *>(&write_sink), &sink));
}

// One read of up to `size` bytes; the result's negative status, if any, in *status.
std::string read_once(QNLSconv *conv, int *status = nullptr, unsigned size = 4096) {
  std::string buffer(size, '\0');
  const int got = QNLSconvread(nullptr, conv, buffer.data(), size);
  // Stores the count too when it is positive; read_all needs it to decide whether to go on.
  if (status != nullptr) *status = got;
  return buffer.substr(0, got > 0 ? static_cast<std::size_t>(got) : 0);
}

// Reads until end of input or an error; the final status in *status.
std::string read_all(QNLSconv *conv, int *status = nullptr, unsigned size = 4096) {
  std::string text;
  int got = 0;
  do {
    text += read_once(conv, &got, size);
  } while (got > 0);
  if (status != nullptr) *status = got;
  return text;
}

using ConvStream = Nls;

struct MarkCase {
  const char *what;
  std::string input;
  int opened;
  int flags;
  std::string first_read;
  int encoding;  // after the first read
  // In these tests 1 is seen when no mark was taken, 2 after a mark was skipped and 5 after
  // invalid input in strict mode.
  int state;
};

TEST_F(ConvStream, ByteOrderMarksAreDetectedOnlyWhereTheyCanBeTold) {
  // Detection wants four bytes: the UTF-8 mark with nothing after it stays in the text as a
  // character. FF FE 00 00 also begins with the UTF-16LE mark, so the longer pattern has to win.
  // FE FF 00 00 decodes as U+FEFF and U+0000 in the opened encoding. Strings holding zeros are
  // given with a length, since a plain literal would stop at the first zero.
  const MarkCase cases[] = {
      {"UTF-16LE mark in a UTF-8 stream",
       {"\xFF\xFE"
        "A\0",
        4},
       QNLS_UTF8,
       0,
       "A",
       QNLS_UTF16LE,
       2},
      {"UTF-8 mark",
       "\xEF\xBB\xBF"
       "AB",
       QNLS_UTF8, 0, "AB", QNLS_UTF8, 2},
      {"UTF-8 mark alone: too short to look", "\xEF\xBB\xBF", QNLS_UTF8, 0, "\xEF\xBB\xBF", QNLS_UTF8, 1},
      {"UTF-16BE mark", {"\xFE\xFF\0A", 4}, QNLS_UTF8, 0, "A", QNLS_UTF16BE, 2},
      {"FE FF 00 00 is no mark", {"\xFE\xFF\0\0", 4}, QNLS_UTF16BE, 0, {"\xEF\xBB\xBF\0", 4}, QNLS_UTF16BE, 1},
      {"UTF-32LE mark beats UTF-16LE",
       {"\xFF\xFE\0\0"
        "A\0\0\0",
        8},
       QNLS_UTF16LE,
       0,
       "A",
       QNLS_UTF32LE,
       2},
      {"UTF-32BE mark", {"\0\0\xFE\xFF\0\0\0A", 8}, QNLS_UTF8, 0, "A", QNLS_UTF32BE, 2},
      {"no detection in a byte encoding",
       {"\xFF\xFE"
        "A\0",
        4},
       QNLS_ISO8859_1,
       0,
       {"\xC3\xBF\xC3\xBE"
        "A\0",
        6},
       QNLS_ISO8859_1,
       1},
      {"flag 4 keeps the mark as a character",
       {"\xFF\xFE"
        "A\0",
        4},
       QNLS_UTF16LE,
       QNLS_CONV_NOBOM,
       "\xEF\xBB\xBF"
       "A",
       QNLS_UTF16LE,
       1},
  };
  for (const MarkCase &c : cases) {
    SCOPED_TRACE(c.what);
    Source source{c.input};
    Conv conv = open_reader(source, c.opened, c.flags);
    ASSERT_NE(conv, nullptr);
    // The checks below hold after a first read, which is what fetches the bytes that can reveal a
    // mark.
    EXPECT_EQ(read_once(conv.get()), c.first_read);
    int state = -1;
    EXPECT_EQ(QNLSgetenc(conv.get(), &state), c.encoding);
    EXPECT_EQ(state, c.state);
  }
}

TEST_F(ConvStream, CharactersSplitAcrossReadsAndSmallBuffersDecodeWhole) {
  // "h€😀" in UTF-16LE, handed out one byte at a time and read 4 bytes at a time.
  Source source{{"h\0\xAC\x20\x3D\xD8\x00\xDE", 8}, 1};
  Conv conv = open_reader(source, QNLS_UTF16LE);
  int status = 1;
  // Four bytes is the least that holds any UTF-8 character. The text comes out as 1 + 3 + 4 = 8
  // bytes, from 2 + 2 + 4 = 8 in UTF-16, where the last is the pair D83D DE00 arriving in four
  // reads.
  EXPECT_EQ(read_all(conv.get(), &status, 4), "h\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(QNLSgetoffset(conv.get()), 8u);
}

TEST_F(ConvStream, FinalIncompleteCharacterIsReplacedOrInvalid) {
  Source lenient{"a\xC3"};
  Conv conv = open_reader(lenient, QNLS_UTF8);
  int status = 1;
  EXPECT_EQ(read_all(conv.get(), &status), "a\xC2\xB7");
  EXPECT_EQ(status, 0);

  Source strict{"a\xC3"};
  conv = open_reader(strict, QNLS_UTF8, QNLS_CONV_STRICT);
  // Text decoded before the bad end is delivered first and the error waits for the next read, so a
  // caller that stops after one read would miss it.
  EXPECT_EQ(read_once(conv.get(), &status), "a");
  EXPECT_EQ(read_once(conv.get(), &status), "");
  EXPECT_EQ(status, -1);
}

TEST_F(ConvStream, StrictInvalidInputIsStickyAndDeliversWhatCameBefore) {
  Source after_mark{
      "\xEF\xBB\xBF\xFF"
      "abc"};
  Conv conv = open_reader(after_mark, QNLS_UTF8, QNLS_CONV_STRICT);
  int status = 0;
  // The skipped mark yields no text, so nothing precedes FF and the very first read fails.
  read_once(conv.get(), &status);
  EXPECT_EQ(status, -1);
  read_once(conv.get(), &status);
  EXPECT_EQ(status, -1);

  Source midway{
      "ab\xFF"
      "cd"};
  conv = open_reader(midway, QNLS_UTF8, QNLS_CONV_STRICT);
  EXPECT_EQ(read_once(conv.get(), &status), "ab");
  read_once(conv.get(), &status);
  EXPECT_EQ(status, -1);
  int state = 0;
  QNLSgetenc(conv.get(), &state);
  EXPECT_EQ(state, 5);
}

TEST_F(ConvStream, ReadErrorDeliversBufferedTextThenStaysAnError) {
  Source source{"abc\xC3", 1u << 20, true};
  Conv conv = open_reader(source, QNLS_UTF8);
  int status = 0;
  // The C3 left over is replaced just as at a normal end of input. Then comes -2, which tells a
  // failed read from the -1 of invalid input.
  EXPECT_EQ(read_all(conv.get(), &status), "abc\xC2\xB7");
  EXPECT_EQ(status, -2);
  read_once(conv.get(), &status);
  EXPECT_EQ(status, -2);
}

TEST_F(ConvStream, RawStreamsPassBytesThrough) {
  // FF FE would be a UTF-16LE mark in a UTF-8 stream, but here it is plain data, and the state is
  // 1 before anything is read.
  Source source{"\xFF\xFE\x80"};
  Conv conv = open_reader(source, QNLS_RAW);
  int state = -1;
  QNLSgetenc(conv.get(), &state);
  EXPECT_EQ(state, 1);
  int status = 1;
  EXPECT_EQ(read_all(conv.get(), &status), "\xFF\xFE\x80");
  EXPECT_EQ(status, 0);
}

struct RereadCase {
  const char *what;
  std::string input;
  std::string first_read;  // in the opened encoding, UTF-8
  int kept;                // bytes of the first read that stay read
  int encoding;            // of the rest
  std::string rest;
};

TEST_F(ConvStream, BackUpAndSetEncodingRedecodesTheRest) {
  // The line !@cp1252 and its newline are 9 bytes. In the second case ab and the newline are 3,
  // and the three bytes of the mark are left out.
  const RereadCase cases[] = {
      // The first line names the encoding of the rest, as "!@encoding" does.
      {"encoding line", "!@cp1252\n\x80\xE9 x", "!@cp1252\n\xC2\xB7\xC2\xB7 x", 9, QNLS_CP1252,
       "\xE2\x82\xAC\xC3\xA9 x"},
      // The skipped mark is not among the bytes the caller counts.
      {"after a mark",
       "\xEF\xBB\xBF"
       "ab\n\xE9z!!",
       "ab\n\xC2\xB7z!!", 3, QNLS_ISO8859_1, "\xC3\xA9z!!"},
  };
  for (const RereadCase &c : cases) {
    SCOPED_TRACE(c.what);
    Source source{c.input};
    Conv conv = open_reader(source, QNLS_UTF8);
    // The first read decodes everything in the opened encoding, so bytes of the other encoding
    // come out as dots. Backing up makes those bytes unread again, and the new encoding then
    // decodes them afresh: 80 E9 turns from two dots into the euro sign and é.
    EXPECT_EQ(read_once(conv.get()), c.first_read);
    EXPECT_EQ(QNLSbackconvread(conv.get(), c.kept), 0);
    EXPECT_EQ(QNLSsetenc(conv.get(), c.encoding), 0);
    EXPECT_EQ(read_all(conv.get()), c.rest);
  }
}

TEST_F(ConvStream, BackUpRefusesCountsThatDoNotEndOnADeliveredCharacter) {
  Source source{
      "a\xC3\xA9\xE2\x82\xAC"
      "b"};
  Conv conv = open_reader(source, QNLS_UTF8);
  ASSERT_EQ(read_once(conv.get(), nullptr, 4), "a\xC3\xA9");  // the euro sign does not fit
  EXPECT_EQ(QNLSbackconvread(conv.get(), 2), 1);              // inside é
  // 6 is where the euro sign ends in the source, 1 + 2 + 3, but the read delivered 3 bytes, so the
  // count is refused although it falls between characters.
  EXPECT_EQ(QNLSbackconvread(conv.get(), 6), 1);              // more than was delivered
  EXPECT_EQ(QNLSbackconvread(conv.get(), 0), 0);              // everything of the last read
  EXPECT_EQ(read_all(conv.get()),
            "a\xC3\xA9\xE2\x82\xAC"
            "b");
}

TEST_F(ConvStream, SetEncodingRejectsUnknownIds) {
  Source source{"x"};
  Conv conv = open_reader(source, QNLS_UTF8);
  EXPECT_EQ(QNLSsetenc(conv.get(), -6), -1);
  EXPECT_EQ(QNLSsetenc(conv.get(), 9999), -1);
  EXPECT_EQ(QNLSgetenc(conv.get(), nullptr), QNLS_UTF8);
  EXPECT_EQ(QNLSsetenc(conv.get(), QNLS_WCHAR), 0);
  EXPECT_EQ(QNLSgetenc(conv.get(), nullptr), QNLS_UTF16LE);
}

TEST_F(ConvStream, OpenRefusesUnknownEncodingsAndSizesTheBuffer) {
  Source source{"x"};
  EXPECT_EQ(QNLSopenconv(-6, 0, reinterpret_cast<void *>(&read_source), &source), nullptr);
  EXPECT_EQ(QNLSopenconv(9999, 0, reinterpret_cast<void *>(&read_source), &source), nullptr);
  // The top byte of the flags gives the buffer size in KiB, kept between 2 and 64: 8 gives 8192, 1
  // is raised to 2048 and 100 is lowered to 65536.
  const struct {
    int flags;
    unsigned asked;
  } sizes[] = {{0, 2048}, {1 << 24, 2048}, {8 << 24, 8192}, {100 << 24, 65536}};
  for (const auto &size : sizes) {
    Source sized{"x"};
    Conv conv = open_reader(sized, QNLS_UTF8, size.flags);
    read_once(conv.get());
    ASSERT_FALSE(sized.asked.empty());
    EXPECT_EQ(sized.asked.front(), size.asked) << size.flags;
    EXPECT_EQ(QNLSgetfd(conv.get()), &sized);
  }
}

struct WriteCase {
  int enc;
  int flags;
  std::string input;
  std::string output;
};

TEST_F(ConvStream, WritingPutsTheMarkOfTheEncodingFirst) {
  // UTF-16 and UTF-32 get a mark unless QNLS_CONV_NOBOM is set, UTF-8 gets one on request, and
  // Latin-1 and raw get none. The mark is U+FEFF in the target's own byte order, so UTF-32BE puts
  // 00 00 FE FF before 00 00 00 41.
  const WriteCase cases[] = {
      {QNLS_UTF16BE, 0, "A", {"\xFE\xFF\0A", 4}},
      {QNLS_UTF16LE,
       0,
       "A",
       {"\xFF\xFE"
        "A\0",
        4}},
      {QNLS_UTF32LE,
       0,
       "A",
       {"\xFF\xFE\0\0"
        "A\0\0\0",
        8}},
      {QNLS_UTF32BE, 0, "A", {"\0\0\xFE\xFF\0\0\0A", 8}},
      {QNLS_UTF8, 0, "A", "A"},
      {QNLS_UTF8, QNLS_CONV_UTF8BOM, "A",
       "\xEF\xBB\xBF"
       "A"},
      {QNLS_UTF16BE, QNLS_CONV_NOBOM, "A", {"\0A", 2}},
      {QNLS_ISO8859_1, 0, "\xC3\xA9", "\xE9"},
      {QNLS_RAW, 0, "\xC3\xA9", "\xC3\xA9"},
  };
  for (const WriteCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "encoding " << c.enc << " flags " << c.flags);
    Sink sink;
    Conv conv = open_writer(sink, c.enc, c.flags);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(QNLSconvwrite(nullptr, conv.get(), c.input.data(), static_cast<unsigned>(c.input.size())), 1);
    EXPECT_EQ(QNLScloseconv(nullptr, conv.release()), 0);
    EXPECT_EQ(sink.bytes, c.output);
  }
}

TEST_F(ConvStream, CharacterSplitAcrossWritesIsWrittenOnceWhole) {
  Sink sink;
  Conv conv = open_writer(sink, QNLS_ISO8859_1);
  EXPECT_EQ(QNLSconvwrite(nullptr, conv.get(), "\xC3", 1), 1);
  // The lone C3 is kept in the stream; the call still reports success because more text may
  // complete it.
  EXPECT_EQ(sink.bytes, "");
  EXPECT_EQ(QNLSconvwrite(nullptr, conv.get(), "\xA9", 1), 1);
  EXPECT_EQ(sink.bytes, "\xE9");
  // The offset counts the UTF-8 bytes accepted, 2, and not the single byte written.
  EXPECT_EQ(QNLSgetoffset(conv.get()), 2u);

  // A four-byte character in four writes, then more text in the same call as its end.
  Sink wide;
  Conv utf16 = open_writer(wide, QNLS_UTF16LE, QNLS_CONV_NOBOM);
  for (const char *piece : {"\xF0", "\x9F", "\x98"}) EXPECT_EQ(QNLSconvwrite(nullptr, utf16.get(), piece, 1), 1);
  EXPECT_EQ(QNLSconvwrite(nullptr, utf16.get(),
                          "\x80"
                          "A",
                          2),
            1);
  // The fourth write completes the pair and goes on with A: 3D D8 00 DE, then 41 00. The explicit
  // length 6 is needed because of the zeros.
  EXPECT_EQ(wide.bytes, std::string("\x3D\xD8\x00\xDE"
                                    "A\0",
                                    6));
  EXPECT_EQ(QNLScloseconv(nullptr, utf16.release()), 0);
}

TEST_F(ConvStream, ClosingMidCharacterWritesTheReplacementAndReportsIt) {
  Sink sink;
  Conv conv = open_writer(sink, QNLS_ISO8859_1);
  EXPECT_EQ(QNLSconvwrite(nullptr, conv.get(), "a\xC3", 2), 1);
  // The pending C3 can be judged at closing, when no continuation can follow. The result 1 sets
  // this apart from a close with nothing pending, which gives 0.
  EXPECT_EQ(QNLScloseconv(nullptr, conv.release()), 1);
  EXPECT_EQ(sink.bytes, "a?");

  Sink strict_sink;
  Conv strict = open_writer(strict_sink, QNLS_ISO8859_1, QNLS_CONV_STRICT);
  EXPECT_EQ(QNLSconvwrite(nullptr, strict.get(), "a\xC3", 2), 1);
  EXPECT_EQ(QNLScloseconv(nullptr, strict.release()), 1);
  EXPECT_EQ(strict_sink.bytes, "a");
}

TEST_F(ConvStream, StrictWriteHandsOverWhatPrecedesTheInvalidCharacter) {
  const std::string unrepresentable =
      "ab\xE2\x82\xAC"
      "cd";  // the euro sign has no Latin-1 byte
  const std::string ill_formed =
      "ab\xFF"
      "cd";
  for (const std::string &input : {unrepresentable, ill_formed}) {
    Sink sink;
    Conv conv = open_writer(sink, QNLS_ISO8859_1, QNLS_CONV_STRICT);
    EXPECT_EQ(QNLSconvwrite(nullptr, conv.get(), input.data(), static_cast<unsigned>(input.size())), -1);
    EXPECT_EQ(sink.bytes, "ab");
    // The offset ends before the rejected character, so the caller can tell where in the input it
    // sits: ab is 2 bytes. The same holds for a valid character without a Latin-1 byte and for
    // ill-formed text.
    EXPECT_EQ(QNLSgetoffset(conv.get()), 2u);
  }
}

TEST_F(ConvStream, WriteFailureAndLongTextsGoThroughTheBuffer) {
  Sink failing;
  failing.fail = true;
  Conv conv = open_writer(failing, QNLS_UTF8);
  // 0 is a failed write, as opposed to -1 for text that strict mode rejects.
  EXPECT_EQ(QNLSconvwrite(nullptr, conv.get(), "abc", 3), 0);

  Sink sink;
  conv = open_writer(sink, QNLS_UTF16LE, QNLS_CONV_NOBOM);
  const std::string text(10000, 'x');
  EXPECT_EQ(QNLSconvwrite(nullptr, conv.get(), text.data(), static_cast<unsigned>(text.size())), 1);
  EXPECT_EQ(sink.bytes.size(), 20000u);
  // More than one call shows that the text leaves in portions. The 10000 characters become 20000
  // bytes, while the offset counts the 10000 of input.
  EXPECT_GT(sink.calls, 1);
  EXPECT_EQ(QNLSgetoffset(conv.get()), 10000u);
}

}  // namespace

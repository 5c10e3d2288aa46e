// Reading and writing primitives: the carriage-return rule across blocks, lines, bytes,
// skipping, end of input, read and write failures, and writing through the buffer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "stream_testdrv.h"

namespace {

using kvtest::StreamTest;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using ReadPrim = StreamTest;

// Every character of the input through kvread_char, with its line after it.
std::string read_all(std::vector<unsigned> *lines = nullptr) {
  std::string text;
  while (kvnextchar(nullptr) != 0) {
    text += static_cast<char>(kvread_char(nullptr, nullptr));
    if (lines) lines->push_back(kvst_setof(nullptr)->curin->line);
  }
  return text;
}

TEST_F(ReadPrim, CarriageReturnAcrossBlocks) {
  ASSERT_EQ(open_input("crlf", {"a\r", "\nb"}), 3);
  EXPECT_EQ(kvread_char(nullptr, nullptr), 'a');
  EXPECT_EQ(kvnextchar(nullptr), '\n');
  int next = 0;
  EXPECT_EQ(kvread_char(nullptr, &next), '\n');
  EXPECT_EQ(next, 'b');
  EXPECT_EQ(kvst_setof(nullptr)->curin->line, 2u);
  kvclosefile(nullptr, F_INPUT);

  ASSERT_EQ(open_input("lone", {"a\r", "xb"}), 3);
  EXPECT_EQ(kvread_char(nullptr, nullptr), 'a');
  EXPECT_EQ(kvnextchar(nullptr), '\r');
  EXPECT_EQ(kvread_char(nullptr, &next), '\r');
  EXPECT_EQ(next, 'x');
  EXPECT_EQ(read_all(), "xb");
  kvclosefile(nullptr, F_INPUT);

  std::vector<unsigned> lines;
  ASSERT_EQ(open_input("mixed", {"1\r\n2\r", "\r", "\n3\r"}), 3);
  EXPECT_EQ(read_all(&lines), "1\n2\r\n3\r");
  EXPECT_EQ(lines, (std::vector<unsigned>{1, 2, 2, 2, 3, 3, 3}));
}

TEST_F(ReadPrim, ColumnsCountCharactersNotContinuationBytes) {
  ASSERT_EQ(open_input("utf8", {"\xc3\xa9t\xc3", "\xa9\n"}), 3);
  read_all();
  kvstream *s = kvst_setof(nullptr)->curin;
  EXPECT_EQ(s->line, 2u);
  EXPECT_EQ(s->column, 0);
  kvclosefile(nullptr, F_INPUT);
  ASSERT_EQ(open_input("utf8b", {"\xc3\xa9t"}), 3);
  read_all();
  EXPECT_EQ(kvst_setof(nullptr)->curin->column, 2);
}

TEST_F(ReadPrim, LinesWithTheirLengthLimit) {
  struct Case {
    std::vector<std::string> blocks;
    int length;
    std::vector<std::string> lines;
  } cases[] = {
      {{"abcdef\n"}, 4, {"abc", "def", "\n"}},
      {{"ab\r\n"}, 4, {"ab\n"}},
      {{"ab\r", "\ncd"}, 10, {"ab\n", "cd"}},
      {{"ab\r\ncd\r\n"}, 10, {"ab\n", "cd\n"}},
      {{"x\ry\n"}, 10, {"x\ry\n"}},
      {{"ab", "cd\nef"}, 10, {"abcd\n", "ef"}},
      {{"abc", "defg\n"}, 5, {"abcd", "efg\n"}},
      {{"ab\n", "\ncd"}, 10, {"ab\n", "\n", "cd"}},
      {{"a\r", "xb\ny"}, 10, {"a\rxb\n", "y"}},
      {{"a\r", "\r\nb"}, 10, {"a\r\n", "b"}},
      {{"ab\r", "xy\n"}, 3, {"ab", "\rx", "y\n"}},
      {{"one"}, 1, {}},
      {{""}, 10, {}},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(open_input("l", c.blocks), 3);
    std::vector<std::string> got;
    char buf[16];
    for (int n; (n = kvfgetsl(nullptr, buf, c.length)) > 0;) {
      EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf));
      got.push_back(buf);
    }
    EXPECT_EQ(got, c.lines) << c.blocks[0];
    kvclosefile(nullptr, F_INPUT);
  }
}

TEST_F(ReadPrim, LineCountsOfLines) {
  ASSERT_EQ(open_input("lc", {"abc\nde"}), 3);
  char buf[16];
  kvstream *s = kvst_setof(nullptr)->curin;
  kvfgetsl(nullptr, buf, sizeof buf);
  EXPECT_EQ(s->line, 2u);
  EXPECT_EQ(s->column, 0);
  kvfgetsl(nullptr, buf, sizeof buf);
  EXPECT_EQ(s->line, 2u);
  EXPECT_EQ(s->column, 2);
}

TEST_F(ReadPrim, BytesAcrossBlocksAndEndOfInput) {
  ASSERT_EQ(open_input("b", {"abc", "de", "f"}), 3);
  char buf[8] = {};
  EXPECT_EQ(kvfeof(nullptr), 0);
  EXPECT_EQ(kvread_bytes(nullptr, buf, 4), 4);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(kvread_bytes(nullptr, buf, 8), 2);
  EXPECT_EQ(kvfeof(nullptr), 1);
  EXPECT_EQ(kvread_bytes(nullptr, buf, 8), 0);
  EXPECT_EQ(kvnextchar(nullptr), 0);
  EXPECT_EQ(kvskipline(nullptr), 0);
}

// The read system calls this process has made so far.
long read_calls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = 0;
  while (io >> key >> value)
    if (key == "syscr:") return value;
  return -1;
}

// A request of a whole buffer or more from a file goes past the stream's buffer: one read
// of the descriptor for it, the bytes and the end of input as through the buffer, and the
// stream goes on reading lines and bytes through its buffer after it.
TEST_F(ReadPrim, LargeBytesReadsOfAFileGoStraightToTheCaller) {
  char dir[] = "/tmp/kvreadprimXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/large";
  const std::string big(9000, 'x');
  std::ofstream(path, std::ios::binary) << "ab" << big << "\nline\nresttail";
  ASSERT_EQ(kvopenfile(nullptr, F_BINARY, path.c_str()), 3);
  kvstream *s = kvst_setof(nullptr)->curin;
  const unsigned whole = static_cast<unsigned>(s->bufsize);
  ASSERT_LT(2 * whole + 1, 9000u);
  std::vector<char> buf(3 * whole + 10);
  EXPECT_EQ(kvread_bytes(nullptr, buf.data(), 1), 1);  // through the buffer
  const long first = read_calls();
  if (first < 0) GTEST_SKIP() << "no read counts in /proc/self/io";
  const long reads = read_calls(), ownreads = reads - first;  // of /proc/self/io itself
  // The buffer's rest first, then the descriptor straight into buf.
  const unsigned asked = 2 * whole + 1;
  ASSERT_EQ(kvread_bytes(nullptr, buf.data(), asked), static_cast<int>(asked));
  EXPECT_EQ(read_calls() - reads - ownreads, 1);
  const std::string file = "ab" + big + "\nline\nresttail";
  EXPECT_EQ(std::string(buf.data(), asked), file.substr(1, asked));
  EXPECT_EQ(s->column, static_cast<int>(asked + 1));
  // The rest of the long line, then the next, as text through the buffer.
  std::vector<char> line(big.size() + 2);
  EXPECT_GT(kvfgetsl(nullptr, line.data(), static_cast<int>(line.size())), 0);
  EXPECT_EQ(std::string(line.data()), file.substr(1 + asked, file.find('\n') + 1 - (1 + asked)));
  char word[16];
  kvfgetsl(nullptr, word, sizeof word);
  EXPECT_STREQ(word, "line\n");
  // What the buffer holds, short of the length asked; then the end.
  ASSERT_EQ(kvread_bytes(nullptr, buf.data(), 3 * whole), 8);
  EXPECT_EQ(std::string(buf.data(), 8), "resttail");
  EXPECT_EQ(kvfeof(nullptr), 1);
  EXPECT_EQ(kvread_bytes(nullptr, buf.data(), whole), 0);
  kvclosefile(nullptr, F_INPUT);
  // Straight from the start to the end of the file, then the end of input seen.
  ASSERT_EQ(kvopenfile(nullptr, F_BINARY, path.c_str()), 3);
  buf.assign(file.size() + whole, 0);
  ASSERT_EQ(kvread_bytes(nullptr, buf.data(), static_cast<unsigned>(buf.size())), static_cast<int>(file.size()));
  EXPECT_EQ(std::string(buf.data(), file.size()), file);
  EXPECT_EQ(kvfeof(nullptr), 1);
  EXPECT_EQ(kvnextchar(nullptr), 0);
  kvclosefile(nullptr, F_INPUT);
  // A read that fails (a directory) is reported once and leaves the end of the input.
  ASSERT_EQ(kvopenfile(nullptr, F_BINARY, dir), 3);
  CaptureStderr();
  EXPECT_EQ(kvread_bytes(nullptr, buf.data(), whole), -1);
  EXPECT_EQ(kvfeof(nullptr), 1);
  EXPECT_EQ(kvread_bytes(nullptr, buf.data(), whole), 0);
  const std::string message = GetCapturedStderr();
  EXPECT_EQ(message.find("E-24"), message.rfind("E-24"));
  EXPECT_NE(message.find("E-24: Error when reading from the file"), std::string::npos) << message;
  EXPECT_TRUE(kvst_setof(nullptr)->curin->flags & F_IOERR);
  kvclosefile(nullptr, F_INPUT);
  std::filesystem::remove_all(dir);
}

// Another driver may look at the block it filled after it returned: it is always handed
// the stream's own buffer, a buffer at a time.
TEST_F(ReadPrim, LargeBytesReadsOfADriverGoThroughTheBuffer) {
  ASSERT_EQ(open_input("large", {std::string(9000, 'y')}), 3);
  const unsigned whole = static_cast<unsigned>(kvst_setof(nullptr)->curin->bufsize);
  std::vector<char> buf(2 * whole);
  const int reads = kvtest::tin_reads();
  ASSERT_EQ(kvread_bytes(nullptr, buf.data(), 2 * whole), static_cast<int>(2 * whole));
  EXPECT_EQ(kvtest::tin_reads() - reads, 2);
  EXPECT_EQ(std::string(buf.data(), 2 * whole), std::string(2 * whole, 'y'));
}

TEST_F(ReadPrim, SkipLineStopsBeforeTheLineFeed) {
  ASSERT_EQ(open_input("s", {"abc\r", "\nz"}), 3);
  EXPECT_EQ(kvskipline(nullptr), '\n');
  EXPECT_EQ(kvread_char(nullptr, nullptr), '\n');
  EXPECT_EQ(kvread_char(nullptr, nullptr), 'z');
}

int skip_calls = 0;
int skip_result = 0;
int test_skip(kvexecctx *, void *, int n, void *) {
  ++skip_calls;
  return skip_result == 0 ? n : skip_result;
}

TEST_F(ReadPrim, SkipBytesByBufferOrDriver) {
  ASSERT_EQ(open_input("k", {"abcdef", "ghij", "kl"}), 3);
  EXPECT_EQ(kvskip_bytes(nullptr, 2, 0, nullptr), 0);
  EXPECT_EQ(kvnextchar(nullptr), 'c');
  EXPECT_EQ(kvskip_bytes(nullptr, 6, 0, nullptr), 0);  // no driver skip: read and discard
  EXPECT_EQ(kvnextchar(nullptr), 'i');
  EXPECT_EQ(kvskip_bytes(nullptr, 100, 0, nullptr), 0);
  EXPECT_EQ(kvfeof(nullptr), 1);
  kvclosefile(nullptr, F_INPUT);

  kviodrvop ops[] = {{KVIODRV_OPEN, reinterpret_cast<void *>(kvtest::tin_open)},
                     {KVIODRV_READ, reinterpret_cast<void *>(kvtest::tin_read)},
                     {KVIODRV_SKIP, reinterpret_cast<void *>(test_skip)},
                     {0, nullptr}};
  kviodrvdef defs[] = {{"skp", ops}, {nullptr, nullptr}};
  kvregiodrvdefs(nullptr, nullptr, defs);
  kvtest::inputs()["k"].next = 0;
  ASSERT_EQ(kvopenfile(nullptr, F_BINARY, "skp:k"), 3);
  kvnextchar(nullptr);
  skip_result = 0;
  EXPECT_EQ(kvskip_bytes(nullptr, 10, 0, nullptr), 4);  // the driver's count
  EXPECT_EQ(skip_calls, 1);
  skip_result = -2;  // cannot skip: the runtime reads from now on
  EXPECT_EQ(kvskip_bytes(nullptr, 3, 0, nullptr), 0);
  EXPECT_EQ(kvnextchar(nullptr), 'j');
  EXPECT_EQ(kvskip_bytes(nullptr, 2, 0, nullptr), 0);
  EXPECT_EQ(skip_calls, 2);
  EXPECT_EQ(kvnextchar(nullptr), 'l');
}

TEST_F(ReadPrim, ReadFailureIsReportedOnce) {
  kvtest::inputs()["bad"] = kvtest::Blocks{{"ab"}, 0, true};
  ASSERT_EQ(kvopenfile(nullptr, F_BINARY, "tin:bad"), 3);
  char buf[8];
  CaptureStderr();
  EXPECT_EQ(kvread_bytes(nullptr, buf, 8), -1);
  EXPECT_EQ(kvfeof(nullptr), 1);
  EXPECT_EQ(kvnextchar(nullptr), 0);
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-24: Error when reading from the file `tin:bad' (test read failure).\n");
  EXPECT_TRUE(kvst_setof(nullptr)->curin->flags & F_IOERR);
}

int failing_write(kvexecctx *ctx, void *, const char *, int) {
  kvsetioerr(ctx, "disk full");
  return 0;
}

TEST_F(ReadPrim, WriteFailureMarksTheStream) {
  kviodrvop ops[] = {{KVIODRV_OPEN, reinterpret_cast<void *>(kvtest::tout_open)},
                     {KVIODRV_WRITE, reinterpret_cast<void *>(failing_write)},
                     {0, nullptr}};
  kviodrvdef defs[] = {{"full", ops}, {nullptr, nullptr}};
  kvregiodrvdefs(nullptr, nullptr, defs);
  ASSERT_EQ(kvopenfile(nullptr, F_OUTPUT | F_BINARY, "full:x"), 3);
  ASSERT_EQ(kvwrite_bytes(nullptr, "abc", 3), 0);
  CaptureStderr();
  EXPECT_EQ(kvwrite_flush(nullptr), -1);
  EXPECT_EQ(kvwrite_bytes(nullptr, "d", 1), 0);
  EXPECT_EQ(kvwrite_flush(nullptr), -1);  // dropped without a second message
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-23: Error when writing to the file `full:x' (disk full).\n");
  EXPECT_EQ(kvclosefile(nullptr, F_OUTPUT), F_IOERR);
}

TEST_F(ReadPrim, WritingThroughTheBuffer) {
  ASSERT_EQ(kvopenfile(nullptr, F_OUTPUT | F_BINARY, "tout:w"), 3);
  kvstream *s = kvst_setof(nullptr)->curout;
  const int size = s->bufsize;
  ASSERT_EQ(kvwrite_bytes(nullptr, "ab", 2), 0);
  std::string fill(size - 2, 'f');
  ASSERT_EQ(kvwrite_bytes(nullptr, fill.data(), static_cast<int>(fill.size())), 0);
  EXPECT_EQ(s->pos, 0);  // exactly the free room: written out, buffer empty
  EXPECT_EQ(kvtest::outputs()["w"].size(), static_cast<size_t>(size));
  std::string big(size * 2 + 5, 'g');
  const int blocks = kvtest::tout_blocks();
  ASSERT_EQ(kvwrite_bytes(nullptr, big.data(), static_cast<int>(big.size())), 0);
  EXPECT_EQ(kvtest::tout_blocks(), blocks + 1);  // both whole buffers in one block
  EXPECT_EQ(s->pos, 5);
  int count = -1;
  char *data = nullptr;
  EXPECT_EQ(kvgetstreambuf(nullptr, 2, &count, &data), 0);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(data, s->buf());
  EXPECT_EQ(kvgetstreambuf(nullptr, 8, &count, &data), 1);
  EXPECT_EQ(kvgetstreambuf(nullptr, 1, &count, &data), 1);
  EXPECT_EQ(kvwrite_flush(nullptr), 0);
  EXPECT_EQ(kvtest::outputs()["w"], "ab" + fill + big);
}

// A line-buffered stream hands over what it holds once a line is complete; another
// keeps its bytes until its buffer fills or it is flushed.
TEST_F(ReadPrim, LineBufferedStreamHandsOverCompletedLines) {
  ASSERT_EQ(kvopenfile(nullptr, F_OUTPUT | F_LINBUF, "tout:lines"), 3);
  ASSERT_EQ(kvwrite_bytes(nullptr, "part", 4), 0);
  EXPECT_EQ(kvtest::outputs()["lines"], "");
  ASSERT_EQ(kvwrite_bytes(nullptr, " one\ntwo", 8), 0);
  EXPECT_EQ(kvtest::outputs()["lines"], "part one\ntwo");
  ASSERT_EQ(kvopenfile(nullptr, F_OUTPUT, "tout:block"), 4);
  ASSERT_EQ(kvwrite_bytes(nullptr, "one\n", 4), 0);
  EXPECT_EQ(kvtest::outputs()["block"], "");
  EXPECT_EQ(kvwrite_flush(nullptr), 0);
  EXPECT_EQ(kvtest::outputs()["block"], "one\n");
}

TEST_F(ReadPrim, StreamBufferOfTheInput) {
  ASSERT_EQ(open_input("g", {"hello"}), 3);
  kvread_char(nullptr, nullptr);
  int count;
  char *data;
  EXPECT_EQ(kvgetstreambuf(nullptr, 0, &count, &data), 0);
  EXPECT_EQ(std::string(data, count), "ello");
}

TEST_F(ReadPrim, NoCurrentStreams) {
  char buf[4] = "xy";
  int next = 7;
  EXPECT_EQ(kvnextchar(nullptr), 0);
  EXPECT_EQ(kvread_char(nullptr, &next), 0);
  EXPECT_EQ(next, 0);
  EXPECT_EQ(kvread_bytes(nullptr, buf, 2), -1);
  EXPECT_EQ(kvfgetsl(nullptr, buf, 4), 0);
  EXPECT_EQ(kvskipline(nullptr), 0);
  EXPECT_EQ(kvskip_bytes(nullptr, 1, 0, nullptr), -1);
  EXPECT_EQ(kvfeof(nullptr), -1);
  EXPECT_EQ(kvwrite_bytes(nullptr, "a", 1), -1);
  EXPECT_EQ(kvwrite_flush(nullptr), 1);
  int count;
  EXPECT_EQ(kvgetstreambuf(nullptr, 0, &count, nullptr), 1);
  int code;
  EXPECT_EQ(kvread_symbol(nullptr, &code), 0);
}

}  // namespace

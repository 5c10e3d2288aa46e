// String conversions into the per-thread buffer, file names, argument vectors and the
// program's path.
#include "nls_fixture.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace std::string_literals;

namespace {

using Convert = Nls;

std::string from(int enc, const std::string &text, int *length = nullptr) {
  int out_length = -1;
  const char *result = QNLSconvstrfrom(enc, text.data(), static_cast<int>(text.size()), &out_length);
  EXPECT_NE(result, nullptr);
  if (!result) return "<null>";
  EXPECT_EQ(result[out_length], '\0');
  if (length) *length = out_length;
  return std::string(result, static_cast<std::size_t>(out_length));
}

std::string to(int enc, const std::string &utf8) {
  int length = -1;
  const char *result =
      static_cast<const char *>(QNLSconvstrto(enc, utf8.data(), static_cast<int>(utf8.size()), &length));
  EXPECT_NE(result, nullptr);
  if (!result) return "<null>";
  // Four bytes, because the terminator must be a whole unit even in UTF-32.
  EXPECT_EQ(std::memcmp(result + length, "\0\0\0\0", 4), 0) << "four zero bytes";
  return std::string(result, static_cast<std::size_t>(length));
}

TEST_F(Convert, TerminatedTextByEncoding) {
  const char16_t wide[] = u"abc";
  int length = -1;
  // Length -1 means terminated text, and the terminator is as wide as the encoding's unit. In
  // UTF-16LE, abc is 61 00 62 00 63 00 00 00, so a search for one zero byte would stop after a.
  // The reported length counts UTF-8 bytes without the terminator: 2 + 1 + 2 = 5 for the second
  // text.
  EXPECT_STREQ(QNLSconvstrfrom(QNLS_WCHAR, wide, -1, &length), "abc");
  EXPECT_EQ(length, 3);
  const char32_t wider[] = U"\u00e9t\u00e9";
  EXPECT_STREQ(QNLSconvstrfrom(QNLS_UTF32LE, wider, -1, &length), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(length, 5);
  EXPECT_STREQ(QNLSconvstrfrom(7, "\xE9t\xE9", -1, &length), "\xC3\xA9t\xC3\xA9");
  EXPECT_STREQ(static_cast<const char *>(QNLSconvstrto(0, "abc", -1, &length)), "abc");
  EXPECT_EQ(length, 3);
}

TEST_F(Convert, EmptyAndNullTexts) {
  int length = -1;
  const char *empty = QNLSconvstrfrom(1, nullptr, 5, &length);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  EXPECT_EQ(length, 0);
  // Reset, since the 0 left by the first call would hide a call that sets nothing.
  length = -1;
  const auto *wide_empty = static_cast<const char *>(QNLSconvstrto(3, "", -1, &length));
  ASSERT_NE(wide_empty, nullptr);
  EXPECT_EQ(std::memcmp(wide_empty, "\0\0\0\0", 4), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(QNLSconvstrto(3, nullptr, 4, nullptr), wide_empty);  // one shared empty string
  EXPECT_EQ(QNLSconvstrfrom(0, "x", 0, nullptr), wide_empty);
}

TEST_F(Convert, ReplacementsNeverFailAStringConversion) {
  EXPECT_EQ(to(0, "A\xC0\xFF"), "A\xC0\xFF");  // UTF-8 copied unchecked
  EXPECT_EQ(to(7, "\xE2\x82\xAC"), "?");
  EXPECT_EQ(to(2, "A\xC0"), "\0A\0?"s);
  // This direction does check id 0: the C0 that was copied above turns into a dot here.
  EXPECT_EQ(from(0, "A\xC0"), "A" + dot);
  EXPECT_EQ(from(9, "\x81\x80"), dot + "\xE2\x82\xAC");
}

TEST_F(Convert, UnknownIdsFail) {
  EXPECT_EQ(QNLSconvstrfrom(-6, "abc", 3, nullptr), nullptr);
  EXPECT_EQ(QNLSconvstrto(10, "abc", 3, nullptr), nullptr);
}

TEST_F(Convert, BufferGrowsAndNextConversionOverwrites) {
  const std::string long_text(5000, 'x');
  const std::string wide = to(1, long_text);
  ASSERT_EQ(wide.size(), 10000u);
  int length = 0;
  EXPECT_EQ(from(1, wide, &length), long_text);
  const char *first = QNLSconvstrfrom(0, "first", 5, nullptr);
  const char *second = QNLSconvstrfrom(0, "second", 6, nullptr);
  // The same address comes back, so first now reads as the second text; a caller that needs a
  // result for longer must copy it, as from and to do.
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "second");
}

TEST_F(Convert, AnEarlierResultMayBeConvertedAgain) {
  const std::string text(1000, '\xE9');  // grows the buffer while it is the input
  const char *utf8 = QNLSconvstrfrom(7, text.data(), static_cast<int>(text.size()), nullptr);
  ASSERT_NE(utf8, nullptr);
  int length = 0;
  // The 2000 bytes of UTF-8 still lie in the buffer that has to take 4000 bytes of UTF-32, so the
  // input must survive both the growth and the writing.
  const auto *wide = static_cast<const char *>(QNLSconvstrto(3, utf8, -1, &length));
  ASSERT_NE(wide, nullptr);
  ASSERT_EQ(length, 4000);
  for (int i = 0; i < length; i += 4) ASSERT_EQ(std::memcmp(wide + i, "\xE9\0\0\0", 4), 0);
}

TEST_F(Convert, ThreadsHaveTheirOwnBuffers) {
  std::vector<std::thread> threads;
  // One int per thread, so the threads write to separate elements and need no lock; the counts are
  // read after the joins.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      ASSERT_EQ(QNLSinit(), 0);
      // Each thread has its own letter and length, a with 100 up to h with 450, so bytes from
      // another thread's buffer would not compare equal.
      const std::string utf8 = std::string(static_cast<std::size_t>(100 + 50 * t), 'a' + t) + "\xE2\x82\xAC";
      for (int i = 0; i < 2000; ++i) {
        int length = 0;
        const auto *bytes =
            static_cast<const char *>(QNLSconvstrto(9, utf8.data(), static_cast<int>(utf8.size()), &length));
        const std::string expected = utf8.substr(0, utf8.size() - 3) + "\x80";
        if (!bytes || std::string(bytes, static_cast<std::size_t>(length)) != expected) ++failures[t];
        // The input is this thread's last result, and length is passed by value before the call
        // stores the new one in it.
        const char *back = QNLSconvstrfrom(9, bytes, length, &length);
        if (!back || std::string(back, static_cast<std::size_t>(length)) != utf8) ++failures[t];
      }
      QNLSfinish();
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << t;
}

TEST_F(Convert, FileNamesStayUtf8) {
  for (std::size_t size : {1u, 247u, 248u, 300u}) {
    const std::string name = std::string(size, 'n');
    int length = 0;
    const char *result = QNLSmakefname(name.data(), -1, &length);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(std::string(result), name);
    EXPECT_EQ(length, static_cast<int>(name.size()));
  }
  int length = 0;
  // The length 9 covers dir/ and the five bytes of the accented name, 4 + 2 + 1 + 2, so .kav is
  // cut off and the result must be terminated there.
  EXPECT_STREQ(QNLSmakefname("dir/\xC3\xA9t\xC3\xA9.kav", 9, &length), "dir/\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(length, 9);
}

TEST_F(Convert, ArgumentVectorIsCopiedAndHoldsAReference) {
  char a0[] = "kavri", a1[] = "*.mod", a2[] = "\xC3\xA9";
  char *argv[] = {a0, a1, a2, nullptr};
  int argc = 3;
  char **copy = QNLSconvargv(&argc, argv);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(argc, 3);  // no wildcard expansion: the shell did it
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(copy[i], argv[i]);
    EXPECT_NE(copy[i], argv[i]);
  }
  EXPECT_EQ(copy[3], nullptr);
  // The name serves as a probe: it can be looked up while some reference to the library is held
  // and turns empty once the last is dropped.
  const int id = QNLSgetencid("CP850");
  QNLSfinish();                               // the fixture's reference
  EXPECT_STREQ(QNLSgetencname(id), "CP850");  // the vector's reference remains
  QNLSfreeargv(nullptr);                      // drops nothing
  EXPECT_STREQ(QNLSgetencname(id), "CP850");
  QNLSfreeargv(copy);
  EXPECT_STREQ(QNLSgetencname(id), "");
  ASSERT_EQ(QNLSinit(), 0);  // for the fixture's TearDown
}

TEST_F(Convert, ProgramPath) {
  char path[PATH_MAX];
  // readlink writes no terminator; asking for one byte less than the array leaves room for the
  // zero stored below.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  ASSERT_GT(length, 0);
  path[length] = '\0';
  const char *result = QNLSprogpath("fallback");
  ASSERT_NE(result, nullptr);
  EXPECT_STREQ(result, path);
}

}  // namespace

// Encoding ids and names, aliases, code-page creation and the library's lifetime.
#include "nls/nls_internal.h"
#include "nls_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Encodings = Nls;

// Spelling is loose in case, "_" and "-", so "Utf_8", "utf-8" and "UTF8" all give 0, and a null
// name also counts as UTF-8. An unknown name gives -1, and so does "-", which has nothing left
// once separators are ignored. The 20-digit page number must be refused too, not wrapped round to
// a number that happens to exist.
TEST_F(Encodings, NamesOfBuiltinEncodings) {
  const struct {
    const char *name;
    int id;
  } cases[] = {
      {"Utf_8", 0},
      {"utf-8", 0},
      {"UTF8", 0},
      {"cp65001", 0},
      {nullptr, 0},
      {"", 0},
      {"utf-16", 1},
      {"UTF-16LE", 1},
      {"CP1200", 1},
      {"unicodeFFFE", 2},
      {"utf-16be", 2},
      {"UTF-32", 3},
      {"utf32be", 4},
      {"raw", 5},
      {"US-ASCII", 6},
      {"ANSI_X3.4-1968", 6},
      {"iso-8859-1", 7},
      {"ISO-8859-15", 8},
      {"8859-15", 8},
      {"windows-1252", 9},
      {"CP1252", 9},
      {"latin1", -1},
      {"nonsense", -1},
      {"-", -1},
      {"CP12345", -1},
      {"UTF7", -1},
      {"ISO-2022-JP", -1},
      {"cp0", -1},
      {"CP99999999999999999999", -1},
  };
  for (const auto &c : cases) EXPECT_EQ(QNLSgetencid(c.name), c.id) << (c.name ? c.name : "(null)");
}

// The position in the array is the id, so the order of the built-in encodings is fixed here as
// well as their names.
TEST_F(Encodings, CanonicalNames) {
  const char *names[] = {"UTF-8", "UTF-16LE", "UTF-16BE",  "UTF-32LE",   "UTF-32BE",
                         "RAW",   "US-ASCII", "ISO8859-1", "ISO8859-15", "CP1252"};
  for (int id = 0; id < 10; ++id) EXPECT_STREQ(QNLSgetencname(id), names[id]);
  // Negative ids stand for aliases and are resolved before the name is read: -2 and -4 lead to id
  // 1, -5 to id 3. -6 lies beyond the last alias and gives an empty string, not null.
  EXPECT_STREQ(QNLSgetencname(-2), "UTF-16LE");
  EXPECT_STREQ(QNLSgetencname(-4), "UTF-16LE");
  EXPECT_STREQ(QNLSgetencname(-5), "UTF-32LE");
  EXPECT_STREQ(QNLSgetencname(-6), "");
  EXPECT_STREQ(QNLSgetencname(10), "");  // the count: no code page created yet
  EXPECT_STREQ(QNLSgetencname(-1), QNLSgetencname(QNLSgetencid("SYS")));
  EXPECT_EQ(QNLSgetencid("fname"), QNLSgetencid("sys"));
  EXPECT_EQ(QNLSgetencid("WCHAR"), 1);
}

// The first lookup creates the page and later spellings must find that entry. A second entry for
// "cp-850" would give one code page two ids.
TEST_F(Encodings, CodePageNamesShareOneId) {
  const int id = QNLSgetencid("IBM850");
  EXPECT_GE(id, 10);
  EXPECT_EQ(QNLSgetencid("cp850"), id);
  EXPECT_EQ(QNLSgetencid("cp-850"), id);
  EXPECT_STREQ(QNLSgetencname(id), "CP850");
}

// The name is built from the page number, not kept as typed, so the blank is gone and the Windows
// spelling finds the same entry.
TEST_F(Encodings, CodePageNumberWithBlankKeepsNormalisedName) {
  const int id = QNLSgetencid("CP 1250");
  EXPECT_GE(id, 10);
  EXPECT_STREQ(QNLSgetencname(id), "CP1250");
  EXPECT_EQ(QNLSgetencid("windows-1250"), id);
}

// GB18030 is let in although its characters take up to four bytes, and it is named by its page
// number.
TEST_F(Encodings, CodePagesWithCharactersOfThreeBytesAreRefusedButGb18030) {
  EXPECT_EQ(QNLSgetencid("EUC-JP"), -1);  // glibc's set has three-byte characters
  const int id = QNLSgetencid("GB18030");
  EXPECT_GE(id, 10);
  EXPECT_STREQ(QNLSgetencname(id), "CP54936");
}

// New pages get ids in the order of their first lookup, from 10 to 19 here. That holds only if the
// table starts empty, so no reference from an earlier test may still be held.
TEST_F(Encodings, IdsStayStableAsTheTableGrows) {
  const struct {
    const char *name;
    const char *canonical;
  } pages[] = {{"CP850", "CP850"},   {"CP852", "CP852"},   {"CP437", "CP437"},    {"CP1250", "CP1250"},
               {"CP1251", "CP1251"}, {"CP1253", "CP1253"}, {"KOI8-R", "CP20866"}, {"CP28592", "CP28592"},
               {"IBM037", "CP37"},   {"CP866", "CP866"}};
  for (std::size_t i = 0; i < std::size(pages); ++i)
    ASSERT_EQ(QNLSgetencid(pages[i].name), 10 + static_cast<int>(i)) << pages[i].name;
  // The second pass runs with all ten pages present, so an entry that moved or was created twice
  // during growth shows up. Canonical names can differ from the request: "IBM037" becomes "CP37"
  // without its zero.
  for (std::size_t i = 0; i < std::size(pages); ++i) {
    EXPECT_EQ(QNLSgetencid(pages[i].name), 10 + static_cast<int>(i));
    EXPECT_STREQ(QNLSgetencname(10 + static_cast<int>(i)), pages[i].canonical);
  }
  EXPECT_STREQ(QNLSgetencname(20), "");
}

// The expected value is chosen by isatty at run time, so the test holds both at a terminal and
// with redirected streams. Input has its own terminal name, TTYIN.
TEST_F(Encodings, StandardStreamsUseTheTerminalOrTheSystemEncoding) {
  const int sys = QNLSgetencid("SYS");
  EXPECT_EQ(QNLSgetencid("Stdout"), isatty(1) ? QNLSgetencid("TTY") : sys);
  EXPECT_EQ(QNLSgetencid("STDERR"), isatty(2) ? QNLSgetencid("TTY") : sys);
  EXPECT_EQ(QNLSgetencid("stdin"), isatty(0) ? QNLSgetencid("TTYIN") : sys);
}

TEST_F(Encodings, RedirectedStdoutUsesTheSystemEncoding) {
  // Buffered test output must leave before the switch, or it would end up in /dev/null.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  ASSERT_GE(saved, 0);
  ASSERT_GE(null, 0);
  dup2(null, STDOUT_FILENO);
  // The answer is only stored here and compared after stdout is back, so that a failure message
  // stays visible.
  const int stdout_encoding = QNLSgetencid("STDOUT");
  dup2(saved, STDOUT_FILENO);
  close(null);
  close(saved);
  EXPECT_EQ(stdout_encoding, QNLSgetencid("SYS"));
}

// This test counts references itself and so does without the fixture, whose extra reference would
// keep the library alive after the second finish.
TEST(EncodingLifetime, LastFinishDropsCodePages) {
  ASSERT_EQ(QNLSinit(), 0);
  ASSERT_EQ(QNLSinit(), 0);
  const int id = QNLSgetencid("CP850");
  ASSERT_EQ(id, 10);
  QNLSfinish();
  EXPECT_STREQ(QNLSgetencname(id), "CP850");  // one reference left
  QNLSfinish();
  EXPECT_STREQ(QNLSgetencname(id), "");
  // If this call were counted, the count would fall to -1 and the next init would only bring it
  // back to 0.
  QNLSfinish();  // unmatched: ignored
  ASSERT_EQ(QNLSinit(), 0);
  EXPECT_STREQ(QNLSgetencname(10), "");
  EXPECT_STREQ(QNLSgetencname(9), "CP1252");
  // Id 10 now belongs to another page, so an id must not be kept across the last finish.
  EXPECT_EQ(QNLSgetencid("CP852"), 10);
  QNLSfinish();
}

TEST(EncodingLifetime, SystemEncodingFollowsTheLocaleCodeset) {
  const char *saved = std::getenv("LC_ALL");
  // The value is copied because setenv may change or free the text that getenv pointed to.
  const std::string old = saved ? saved : "";
  setenv("LC_ALL", "C", 1);
  ASSERT_EQ(QNLSinit(), 0);
  EXPECT_EQ(QNLSgetencid("SYS"), 6);  // ANSI_X3.4-1968
  EXPECT_STREQ(QNLSgetencname(-3), "US-ASCII");
  QNLSfinish();
  // The locale is switched only while no reference is held, and the next init must then see the
  // new one.
  setenv("LC_ALL", "C.UTF-8", 1);
  ASSERT_EQ(QNLSinit(), 0);
  EXPECT_EQ(QNLSgetencid("SYS"), 0);
  QNLSfinish();
  if (saved)
    setenv("LC_ALL", old.c_str(), 1);
  else
    unsetenv("LC_ALL");
}

// The id is passed by pointer because an alias is replaced by the real id, here -2 by 1. Id 10 is
// out of range as long as no code page has been created.
TEST(EncodingLifetime, ResolvingIdsOutOfRange) {
  ASSERT_EQ(QNLSinit(), 0);
  for (int id : {-6, -100, 10, 1000}) {
    int resolved = id;
    EXPECT_EQ(kvnls::nlsencbyid(&resolved), nullptr) << id;
  }
  int alias = -2;
  ASSERT_NE(kvnls::nlsencbyid(&alias), nullptr);
  EXPECT_EQ(alias, 1);
  QNLSfinish();
}

}  // namespace

// Runtime messages: the table, the printed line, cutting of long texts, the fatal path
// and kvbufprintf.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "kvda.h"
#include "kvda_rt.h"
#include "kvnls.h"
#include "runtime/foundation/messages.h"
#include "tests/runtime/foundation/paths_fixture.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The index of a row is not its message number: number 4 has two rows, one fatal and one not, and
// number 350 sits at index 64. Callers pass the index, while the printed line shows the number.
TEST(MessageTable, RowsCarryTheirNumberAndSeverity) {
  struct Row {
    int index;
    uint32_t number;
    uint32_t severity;
  };
  const Row rows[] = {{KVMSG_1_INTERNAL_ERROR_FATAL, 1, KVSEV_FATAL},
                      {KVMSG_2_GENERAL_ERROR_WRONG_TYPE, 2, KVSEV_ERROR},
                      {KVMSG_40_UNSUPPORTED_ENCODING_IGNORED, 40, KVSEV_WARNING},
                      {KVMSG_4_NOT_ENOUGH_MEMORY_FATAL, 4, KVSEV_FATAL},
                      {KVMSG_4_NOT_ENOUGH_MEMORY, 4, KVSEV_ERROR},
                      {KVMSG_20_TOO_MANY_OPEN_FILES, 20, KVSEV_ERROR},
                      {KVMSG_350_MODULE_NOT_FOUND, 350, KVSEV_ERROR},
                      {KVMSG_1103_TOO_MANY_MATRIX_COEFFICIENTS, 1103, KVSEV_ERROR},
                      {KVMSG_324_REQUIRED_SYMBOL_NOT_FOUND, 324, KVSEV_ERROR}};
  for (const Row &r : rows) {
    EXPECT_EQ(kvmsgtable[r.index].number, r.number) << r.index;
    EXPECT_EQ(kvmsgtable[r.index].severity, r.severity) << r.index;
  }
  // These two pin positions in the table, so a row inserted or removed before them is noticed.
  EXPECT_EQ(KVMSG_350_MODULE_NOT_FOUND, 64);
  EXPECT_EQ(KVMSG_324_REQUIRED_SYMBOL_NOT_FOUND, 109);
  // A row without text is an unused one; a later test reports this index to see what is printed
  // for it.
  EXPECT_EQ(kvmsgtable[30].text, nullptr);
  // Rows without text are left out of the count. A change in the number of fatal rows changes
  // which errors end the process, so it has to be made here too.
  int fatal = 0;
  for (const kvmsgentry &e : kvmsgtable) fatal += e.text && e.severity == KVSEV_FATAL;
  EXPECT_EQ(fatal, 3);
}

// Passes its own variable arguments on as a va_list, which is the form kverrorat takes. A null
// location adds nothing after the number.
std::string reportAt(const char *location, int index, ...) {
  va_list args;
  va_start(args, index);
  CaptureStderr();
  kverrorat(nullptr, location, index, args);
  va_end(args);
  return GetCapturedStderr();
}

TEST(MessageReport, PrintsOneNumberedLine) {
  CaptureStderr();
  int written = kverror(nullptr, KVMSG_350_MODULE_NOT_FOUND, "m");
  std::string out = GetCapturedStderr();
  EXPECT_EQ(out, "Kavri: E-350: Module `m' not found.\n");
  // The return value counts the bytes of the whole line, with prefix and newline.
  EXPECT_EQ(written, static_cast<int>(out.size()));

  CaptureStderr();
  kverror(nullptr, KVMSG_4_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-4: Not enough memory.\n");

  CaptureStderr();
  // The severity of the row picks the letter: W for this warning, E for the errors above.
  kverror(nullptr, KVMSG_360_CONTROL_PARAMETER_UNKNOWN_SETTING, "kvsystem", "x");
  EXPECT_EQ(GetCapturedStderr(), "Kavri: W-360: Control parameter `kvsystem.x' unknown (setting ignored).\n");
}

TEST(MessageReport, PutsTheLocationAfterTheNumber) {
  EXPECT_EQ(reportAt(" at line 3 of `a.kav'", KVMSG_37_INVALID_CHARACTER),
            "Kavri: E-37 at line 3 of `a.kav': Invalid character.\n");
  EXPECT_EQ(reportAt(" at (2,5) of `b.dat'", KVMSG_27_NUMBER_EXPECTED),
            "Kavri: E-27 at (2,5) of `b.dat': Number expected.\n");
  EXPECT_EQ(reportAt(nullptr, KVMSG_26_IDENTIFIER_EXPECTED), "Kavri: E-26: Identifier expected.\n");
}

TEST(MessageReport, AnUnusedIndexIsReportedAsAGeneralError) {
  // An empty row, an index below the table and the first one past its end all have to be caught
  // before a text is used. The int{} gives the list a single element type, which the loop over a
  // braced list needs.
  for (int index : {30, -1, int{KVMSG_TABLE_SIZE}}) {
    CaptureStderr();
    kverror(nullptr, index);
    EXPECT_EQ(GetCapturedStderr(), "Kavri: E-2: General error in `kverror' (unknown message).\n") << index;
  }
}

// The text of message 2 with a reason of the given bytes.
std::string generalErrorText(const std::string &reason) {
  // Checks the fixed start of the line and returns the rest, so the callers' byte counts begin at
  // the message text.
  CaptureStderr();
  kverror(nullptr, KVMSG_2_GENERAL_ERROR, "w", reason.c_str());
  std::string out = GetCapturedStderr();
  const std::string head = "Kavri: E-2: ";
  EXPECT_EQ(out.compare(0, head.size(), head), 0);
  return out.substr(head.size());
}

TEST(MessageReport, LongTextsAreCutTo1021BytesAndThreeDots) {
  const std::string prefix = "General error in `w' (";  // 22 bytes before the reason
  // The prefix takes 22 bytes, which leaves 999 for the reason. The three dots replace the closing
  // parenthesis and the period, and the newline still ends the line.
  std::string cut = generalErrorText(std::string(2000, 'x'));
  EXPECT_EQ(cut, prefix + std::string(1021 - prefix.size(), 'x') + "...\n");

  // Here 22 bytes of prefix, 998 of reason and the parenthesis make exactly 1021, the longest text
  // that isn't cut. The period is added afterwards and doesn't count.
  std::string fits = generalErrorText(std::string(1021 - prefix.size() - 1, 'y'));  // 1021 bytes with ")"
  EXPECT_EQ(fits, prefix + std::string(1021 - prefix.size() - 1, 'y') + ").\n");
}

TEST(MessageReport, LongTextsAreNeverCutInsideAUtf8Character) {
  const std::string prefix = "General error in `w' (";
  // "é" (2 bytes) and "€" (3 bytes) straddling byte 1021.
  for (const std::string ch : {"\xC3\xA9", "\xE2\x82\xAC"}) {
    // 22 bytes of prefix and 998 x's fill 1020 bytes, so the character starts on the last byte
    // allowed and can't be completed. The cut moves back to 1020 instead of leaving half a
    // character.
    std::string reason(1020 - prefix.size(), 'x');
    reason += ch + std::string(100, 'z');
    EXPECT_EQ(generalErrorText(reason), prefix + std::string(1020 - prefix.size(), 'x') + "...\n");
  }
}

TEST(MessageEscape, ControlBytesShowAsHexEscapes) {
  struct Case {
    const char *text, *shown;
  };
  // Tabs and the bytes of UTF-8 characters pass unchanged. Other control bytes, with newline,
  // carriage return and 0x7f among them, become four visible characters each.
  const Case cases[] = {
      {"plain `name' \xC3\xA9", "plain `name' \xC3\xA9"},
      {"tab\tkept", "tab\tkept"},
      {"bel\a nl\n cr\r", "bel\\x07 nl\\x0a cr\\x0d"},
      {"\x1b[2Jdel\x7f", "\\x1b[2Jdel\\x7f"},
      {"\x01\x1f", "\\x01\\x1f"},
  };
  for (const Case &c : cases) {
    char out[64];
    EXPECT_EQ(kvmsgescape(out, sizeof out, c.text), std::strlen(c.shown)) << c.text;
    EXPECT_STREQ(out, c.shown);
  }
}

TEST(MessageEscape, ACutNeverSplitsAnEscape) {
  char out[6];
  // The result is the length the whole text would need, 2 + 4 + 2 = 8, and not what was stored.
  // Five characters fit beside the zero byte; after "ab" the escape would need six, so the output
  // ends there.
  EXPECT_EQ(kvmsgescape(out, sizeof out, "ab\ncd"), 8u);
  EXPECT_STREQ(out, "ab");  // "\x0a" does not fit, and nothing after it is taken
  // With no room at all the needed length is still returned.
  EXPECT_EQ(kvmsgescape(out, 0, "x"), 1u);
}

TEST(MessageReport, QuotedTextsCannotForgeLines) {
  CaptureStderr();
  // The newline in the name would otherwise start a second line that reads like a message of its
  // own, and the escape byte could drive the terminal. The location is treated in the same way, as
  // the next check shows.
  kverror(nullptr, KVMSG_350_MODULE_NOT_FOUND, "m'.\nKavri: E-1: forged\x1b[0m");
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-350: Module `m'.\\x0aKavri: E-1: forged\\x1b[0m' not found.\n");
  EXPECT_EQ(reportAt(" at line 3 of `a\rb.kav'", KVMSG_37_INVALID_CHARACTER),
            "Kavri: E-37 at line 3 of `a\\x0db.kav': Invalid character.\n");
}

TEST(MessageReport, EscapesCountTowardsTheCut) {
  const std::string prefix = "General error in `w' (";
  std::string cut = generalErrorText(std::string(2000, '\n'));
  // The limit applies to the text as shown. After the 22 bytes of prefix, 249 escapes of four
  // bytes reach 1018; another would reach 1022, so the cut comes before it and never within an
  // escape.
  std::string shown;
  while (prefix.size() + shown.size() + 4 <= 1021) shown += "\\x0a";
  EXPECT_EQ(cut, prefix + shown + "...\n");
}

TEST(MessageDeathTest, AFatalRowCallsTheHookPrintsTheFatalLineAndExitsWithItsNumber) {
  // The statement runs in a child process, so the test itself goes on after the exit. The exit
  // code is the message number, 4 here and 1 below.
  EXPECT_EXIT(kverror(nullptr, KVMSG_4_NOT_ENOUGH_MEMORY_FATAL), testing::ExitedWithCode(4),
              "^Kavri: E-4: Not enough memory\\.\nFatal error\\. Exiting\\.\n$");
  auto run = [] {
    // The hook runs between the message line and the fatal line. It gets the number and the bare
    // text, without prefix or final period. Set inside the child's statement, it doesn't stay
    // installed for other tests.
    KVDAsetonexit([](int number, const char *text) { fprintf(stderr, "hook %d <%s>\n", number, text); });
    kverror(nullptr, KVMSG_1_INTERNAL_ERROR_FATAL, "newarray", "bad");
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(1),
              "^Kavri: E-1: Internal error in `newarray' \\(bad\\)\\.\nhook 1 <Internal error in `newarray' "
              "\\(bad\\)>\nFatal error\\. Exiting\\.\n$");
}

TEST(MessageDeathTest, AFatalRowWritesOutWhatTheOutputStreamsStillHold) {
  ASSERT_EQ(KVDAinit(), 0);
  FreshDir dir;
  std::string path = dir / "out.txt";
  ASSERT_EQ(kvopenfile(nullptr, F_OUTPUT, path.c_str()), 3);
  kvprintf(nullptr, "kept %d\n", 1);  // still in the stream's buffer
  // The child starts with the text still pending in its copy of the stream, and the fatal path has
  // to write it out.
  EXPECT_EXIT(kverror(nullptr, KVMSG_4_NOT_ENOUGH_MEMORY_FATAL), testing::ExitedWithCode(4), "Fatal error");
  // The ended process wrote its pending output into the file before it went.
  std::ifstream in(path);
  // The file is read before this process closes its own stream. That close would write the same
  // pending text and hide a failure in the child.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept 1\n");
  kvclosefile(nullptr, F_OUTPUT);
  KVDAfinish();
}

// A little-endian .mo catalog of the given entries (the header entry "" included).
void writeCatalog(const std::filesystem::path &file, std::vector<std::pair<std::string, std::string>> entries) {
  // The header entry has the empty key and tells the reader the encoding of the translations.
  entries.emplace_back("", "Content-Type: text/plain; charset=UTF-8\n");
  // Lookups in a catalog may search by halves, so the keys must be in order. The empty key of the
  // header comes first.
  std::sort(entries.begin(), entries.end());
  const auto n = static_cast<uint32_t>(entries.size());
  // The two index tables start at byte 28, just after these seven words, and take 8 bytes per
  // entry each. With four entries they start at 28 and 60, and the strings at 92. The hash table
  // is given as size 0, that is, absent.
  std::vector<uint32_t> words = {0x950412de, 0, n, 28, 28 + 8 * n, 0, 28 + 16 * n};
  std::string strings;
  uint32_t at = 28 + 16 * n;
  // Adds a length and a file position for each entry and collects the strings as it goes. The
  // length leaves out the zero byte, but the byte is stored, so the next position counts it.
  auto table = [&](bool translations) {
    for (auto &[key, text] : entries) {
      const std::string &s = translations ? text : key;
      words.push_back(static_cast<uint32_t>(s.size()));
      words.push_back(at + static_cast<uint32_t>(strings.size()));
      strings += s;
      strings += '\0';
    }
  };
  // The keys must come first, as the header places their table before that of the translations.
  // Both runs share one string area, so the second continues where the first ended.
  table(false);
  table(true);
  std::filesystem::create_directories(file.parent_path());
  // Binary mode keeps newlines as single bytes; a converted one would shift the positions written
  // in the tables.
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char *>(words.data()), static_cast<std::streamsize>(words.size() * 4));
  out << strings;
}

// A started runtime whose message domain reads French catalogs from a fresh directory.
class FrenchMessages : public testing::Test {
 protected:
  void SetUp() override {
    // The keys must equal the texts of the table exactly: message texts have no final period,
    // while the fatal line includes its period and newline. A translation keeps the %s because it
    // serves as the format for the same arguments.
    writeCatalog(std::filesystem::path(dir_.path()) / "fr/LC_MESSAGES/kavri_rt.mo",
                 {{"Module `%s' not found", "Module `%s' introuvable"},
                  {"Not enough memory", "Plus de m\xC3\xA9moire"},
                  {"Fatal error. Exiting.\n", "Erreur fatale. Fin.\n"}});
    ASSERT_EQ(KVDAinit(), 0);
    QNLSsetlocaledir(kvintdefs.msgdomain, dir_.path().c_str());
    QNLSsetlang("fr");
  }
  void TearDown() override {
    // Goes back to English, since other tests in this process compare English lines.
    QNLSsetlang("en");
    KVDAfinish();
  }
  FreshDir dir_;
};

TEST_F(FrenchMessages, RowsTranslateThroughTheRuntimeDomain) {
  CaptureStderr();
  kverror(nullptr, KVMSG_350_MODULE_NOT_FOUND, "m");
  kverror(nullptr, KVMSG_26_IDENTIFIER_EXPECTED);  // no translation: the table's text
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-350: Module `m' introuvable.\nKavri: E-26: Identifier expected.\n");
  // The language is looked up for each message, so a change shows in the very next line, without a
  // restart.
  QNLSsetlang("en");
  CaptureStderr();
  kverror(nullptr, KVMSG_350_MODULE_NOT_FOUND, "m");
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-350: Module `m' not found.\n");
  // Switching from English to a language without a catalog gives the table's own text, not an
  // error.
  QNLSsetlang("de");  // no catalog for this language
  CaptureStderr();
  kverror(nullptr, KVMSG_350_MODULE_NOT_FOUND, "m");
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-350: Module `m' not found.\n");
}

TEST_F(FrenchMessages, TheFatalLineTranslatesToo) {
  EXPECT_EXIT(kverror(nullptr, KVMSG_4_NOT_ENOUGH_MEMORY_FATAL), testing::ExitedWithCode(4),
              "^Kavri: E-4: Plus de m\xC3\xA9moire\\.\nErreur fatale\\. Fin\\.\n$");
}

TEST(MessageDeathTest, AFatalRowReachesAFileErrorStreamBeforeTheProcessEnds) {
  ASSERT_EQ(KVDAinit(), 0);
  FreshDir dir;
  std::string path = dir / "err.txt";
  // From here on messages go to the file instead of stderr.
  ASSERT_EQ(kvopenfile(nullptr, F_ERROR, path.c_str()), 3);
  // The empty pattern accepts whatever the child leaves on stderr; what counts is the file, which
  // must hold both lines although the process ended without closing the stream.
  EXPECT_EXIT(kverror(nullptr, KVMSG_1_INTERNAL_ERROR_FATAL, "w", "r"), testing::ExitedWithCode(1), "");
  std::ifstream in(path);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "Kavri: E-1: Internal error in `w' (r).\nFatal error. Exiting.\n");
  kvclosefile(nullptr, F_ERROR);
  KVDAfinish();
}

TEST(Utf8Cut, CutsBeforeAnIncompleteLastCharacter) {
  struct Case {
    const char *text;
    size_t length;
    size_t kept;
  };
  // The cut may only move back, and only to the start of a character that isn't complete. Four
  // bytes of "a" and a four-byte character keep 1, while all five keep 5.
  const Case cases[] = {
      {"abc", 3, 3},
      {"ab\xC3\xA9", 3, 2},
      {"ab\xC3\xA9", 4, 4},
      {"a\xE2\x82\xAC", 3, 1},
      {"a\xF0\x9F\x98\x80", 4, 1},
      {"a\xF0\x9F\x98\x80", 5, 5},
      {"\x80\x80\x80\x80\x80", 5, 5},  // not UTF-8: cut where asked
      {"", 0, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(kvutf8cut(c.text, c.length), c.kept) << c.text << " " << c.length;
}

TEST(BufPrintf, AppendsCutsOrRefusesAsTheRoomAllows) {
  struct Case {
    int start;
    const char *text;
    int result;
    int pos;
    const char *buffer;
  };
  // The buffer of 10 holds 9 characters and the zero byte. A text one byte too long is cut, a much
  // longer one is dropped whole, and both give 1. In the last row, cutting one byte would halve
  // the two-byte character, so both its bytes go and the position stops at 8.
  const Case cases[] = {
      {0, "abcdefghi", 0, 9, "abcdefghi"},        // fits with its zero byte
      {0, "abcdefghij", 1, 9, "abcdefghi"},       // one byte too long: cut by it
      {0, "abcdefghijklmnopqrst", 1, 0, ""},      // longer: nothing appended
      {4, "xyz", 0, 7, "0123xyz"},                // appended at the position
      {9, "x", 1, 9, "012345678"},                // no room left
      {12, "x", 1, 9, "012345678"},               // position past the end
      {0, "abcdefgh\xC3\xA9", 1, 8, "abcdefgh"},  // cut would split a character
  };
  for (const Case &c : cases) {
    char buf[10];
    std::memcpy(buf, "0123456789", 10);
    // Ends the old contents at the start position, so a call that appends nothing leaves a string
    // that can be compared. A start of 12 lies outside the array, so the zero byte goes to index
    // 9, and the call is expected to bring the position back to 9 too.
    buf[c.start < 10 ? c.start : 9] = '\0';
    int pos = c.start;
    EXPECT_EQ(kvbufprintf(buf, 10, &pos, "%s", c.text), c.result) << c.text;
    EXPECT_EQ(pos, c.pos) << c.text;
    EXPECT_STREQ(buf, c.buffer) << c.text;
  }
  // A single byte stands for a buffer of size 0; not even a terminating zero may be stored in it.
  char none = 'x';
  int pos = 0;
  EXPECT_EQ(kvbufprintf(&none, 0, &pos, "%s", "a"), 1);  // no room: nothing written
  EXPECT_EQ(none, 'x');
}

}  // namespace

// Compiler diagnostics: the message table, the printed line, locations from the source
// position and from records, cutting of long texts, warning counts and the fatal path.
#include "compiler/front/mcmsg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "kvda.h"
#include "kvda_const.h"
#include "tests/compiler/front/mcfixture.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A row's index in the table is separate from the number it prints, so both are pinned. Several
// rows can share one number: both internal-error rows print 1 but differ in text.
TEST(McMsgTable, RowsCarryNumberAndSeverity) {
  struct Row {
    int index;
    uint32_t number, severity;
    const char *text;
  };
  const Row rows[] = {
      {MCMSG_1_INTERNAL_ERROR, 1, MCSEV_FATAL, "Internal error in `%s' (%s)"},
      {MCMSG_1_INTERNAL_ERROR_WRONG_TYPE, 1, MCSEV_FATAL, "Internal error in `%s' (wrong type)"},
      {MCMSG_2_GENERAL_ERROR, 2, MCSEV_ERROR, "General error in `%s' (%s)"},
      {MCMSG_40_UNSUPPORTED_ENCODING_IGNORED, 40, MCSEV_WARNING, "Unsupported encoding `%s' (ignored)"},
      {MCMSG_101_INCOMPATIBLE_TYPES, 101, MCSEV_ERROR, "Incompatible types %s"},
      {MCMSG_123_NOT_DEFINED, 123, MCSEV_ERROR, "`%s' is not defined"},
      {MCMSG_166_MISSING_END_STATEMENT, 166, MCSEV_WARNING, "`;' missing at end of statement"},
      {MCMSG_226_SYMBOL_NEVER_USED, 226, MCSEV_WARNING, "Symbol `%s' is never used%s"},
      {MCMSG_180_IDENTIFIER_NOT_VALID, 180, MCSEV_ERROR, "Identifier '%s' is not valid"},
      {MCMSG_193_SHARED_HASHMAP_ARRAY_CANNOT, 193, MCSEV_ERROR,
       "A shared hashmap array cannot have more than 2 dimensions"},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(mcmsgtable[r.index].number, r.number) << r.index;
    EXPECT_EQ(mcmsgtable[r.index].severity, r.severity) << r.index;
    EXPECT_STREQ(mcmsgtable[r.index].text, r.text) << r.index;
  }
  // The constants are row positions: 51 is where message 123 sits. Inserting a row ahead of it
  // shifts these values.
  EXPECT_EQ(MCMSG_123_NOT_DEFINED, 51);
  EXPECT_EQ(MCMSG_180_IDENTIFIER_NOT_VALID, 143);
  EXPECT_EQ(MCMSG_193_SHARED_HASHMAP_ARRAY_CANNOT, 156);
  // The totals cover the rows not listed above, so a severity changed by mistake anywhere in the
  // table alters one of the two sums.
  int fatal = 0, warnings = 0;
  for (const kvmcmsg &m : mcmsgtable) {
    ASSERT_NE(m.text, nullptr);
    fatal += m.severity == MCSEV_FATAL;
    warnings += m.severity == MCSEV_WARNING;
  }
  EXPECT_EQ(fatal, 2);
  EXPECT_EQ(warnings, 31);
}

class McMsg : public McFixture {};

// The return value follows the severity: 1 for an error, 2 for a warning. Only the warning moves a
// counter; dispcompmsg leaves nberrors at 0 even after printing an E line.
TEST_F(McMsg, PrintsOneNumberedLineAndCountsWarningsOnly) {
  CaptureStderr();
  EXPECT_EQ(dispcompmsg(" at (12,5) of `f.kav'", MCMSG_123_NOT_DEFINED, "x"), 1);
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-123 at (12,5) of `f.kav': `x' is not defined.\n");
  EXPECT_EQ(kvmcs.nbwarnings, 0);
  EXPECT_EQ(kvmcs.nberrors, 0);

  CaptureStderr();
  EXPECT_EQ(dispcompmsg(nullptr, MCMSG_166_MISSING_END_STATEMENT), 2);
  EXPECT_EQ(GetCapturedStderr(), "Kavri: W-166: `;' missing at end of statement.\n");
  EXPECT_EQ(kvmcs.nbwarnings, 1);
}

// The lengths straddle the limit: 253 characters still print whole with the closing period, while
// 254 lose their last character and end in three dots, with no fourth dot for the period.
TEST_F(McMsg, LongTextsAreCutTo253CharactersAndThreeDots) {
  for (size_t len : {250u, 253u, 254u, 400u}) {
    std::string text(len, 'a');
    CaptureStderr();
    dispcompmsg(nullptr, MCMSG_100_TEXT, text.c_str());
    std::string out = GetCapturedStderr();
    std::string expect = len <= 253 ? text + ".\n" : std::string(253, 'a') + "...\n";
    EXPECT_EQ(out, "Kavri: E-100: " + expect) << len;
  }
}

TEST_F(McMsg, SourceLocationTextsForColumnsAndBimFiles) {
  char buf[256];
  fmtsrcloc(buf, sizeof buf, 12, 5, "f.kav");
  EXPECT_STREQ(buf, " at (12,5) of `f.kav'");
  fmtsrcloc(buf, sizeof buf, 12, 0, "f.kav");  // the token ended the line before
  EXPECT_STREQ(buf, " at line 11 of `f.kav'");
  fmtsrcloc(buf, sizeof buf, 12, 5, "!bim:0x1234");
  EXPECT_STREQ(buf, "");
}

// One capture spans all five calls, so the expected text also fixes their order. A null location
// and a `!bim:` location print the same line, without a place.
TEST_F(McMsg, RecordedLocationsAndSymbols) {
  kvmcloc loc = {mcintern("g.kav"), 7};
  CaptureStderr();
  fmtloc(&loc, MCMSG_123_NOT_DEFINED, "y");
  fmtloc(nullptr, MCMSG_123_NOT_DEFINED, "y");
  kvmcloc bim = {mcintern("!bim:0x10"), 7};
  fmtloc(&bim, MCMSG_123_NOT_DEFINED, "y");
  kvhte *s = kvfindstring(kvmcs.maindict, "zz", 1);
  s->type = STRUCT_REF | 1;
  comperrsym(&loc, MCMSG_123_NOT_DEFINED, s);
  // A symbol declared with a null name still needs something to print, and the message shows
  // `anonymous`.
  comperrsym(nullptr, MCMSG_123_NOT_DEFINED, declarename(nullptr, STRUCT_REF | 1, nullptr, 1));
  EXPECT_EQ(GetCapturedStderr(),
            "Kavri: E-123 at line 7 of `g.kav': `y' is not defined.\n"
            "Kavri: E-123: `y' is not defined.\n"
            "Kavri: E-123: `y' is not defined.\n"
            "Kavri: E-123 at line 7 of `g.kav': `zz' is not defined.\n"
            "Kavri: E-123: `anonymous' is not defined.\n");
}

// comperror takes the position of the current input stream.
TEST_F(McMsg, ComperrorReportsTheCurrentSourcePosition) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("mcmsg_test_" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    std::ofstream f(dir / "f.kav");
    for (int i = 1; i <= 12; ++i) f << "line " << i << " text\n";
  }
  ASSERT_EQ(KVDAinit(), 0);
  fs::path saved = fs::current_path();
  // The file is opened by its bare name from inside its directory, because the expected messages
  // quote `f.kav` without a path. The working directory is restored as soon as the stream is open.
  fs::current_path(dir);
  ASSERT_GE(kvopenfile(nullptr, F_INPUT, "f.kav"), 0);
  fs::current_path(saved);

  // Read to column 5 of line 12.
  unsigned line = 0;
  int column = 0, which = 0;
  for (int n = 0; n < 1000 && kvgetstreaminfo(nullptr, &which, &line, &column, nullptr, nullptr) >= 0 &&
                  !(line == 12 && column == 5);
       ++n) {
    which = 0;
    if (kvread_char(nullptr, nullptr) <= 0) break;
  }
  ASSERT_EQ(line, 12u);
  CaptureStderr();
  comperror(MCMSG_123_NOT_DEFINED, "x");
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-123 at (12,5) of `f.kav': `x' is not defined.\n");

  // At the start of a line the message names the line before.
  for (int n = 0; n < 100 && column != 0; ++n) {
    if (kvread_char(nullptr, nullptr) <= 0) break;
    which = 0;
    kvgetstreaminfo(nullptr, &which, &line, &column, nullptr, nullptr);
  }
  CaptureStderr();
  comperror(MCMSG_123_NOT_DEFINED, "x");
  std::string out = GetCapturedStderr();
  EXPECT_EQ(out, "Kavri: E-123 at line " + std::to_string(line - 1) + " of `f.kav': `x' is not defined.\n");

  // The override wins over the stream, which is still open on `f.kav`.
  kvmcs.lineoverride = mcintern("!bim:0x99");  // code read from a memory BIM: no location
  CaptureStderr();
  comperror(MCMSG_123_NOT_DEFINED, "x");
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-123: `x' is not defined.\n");
  kvmcs.lineoverride = nullptr;

  kvclosefile(nullptr, 0);
  KVDAfinish();
  fs::remove_all(dir);
}

// Writes to stderr so that its output lands in the same capture as the compiler's, which lets the
// test check the order of the two.
void exithook(int number, const char *text) { std::fprintf(stderr, "hook %d <%s>\n", number, text); }

// Runs without the fixture, so it starts and ends the compiler itself. The message line comes
// first, then the hook with the bare text (no prefix, no final period), then the closing line, and
// last the exception.
TEST(McMsgFatal, FatalCallsTheExitHookPrintsAndThrowsItsNumber) {
  initcompiler(nullptr, 0x10);
  kvintdefs.onexit = exithook;
  CaptureStderr();
  // Stays 0 if nothing is thrown, so the final check for 1 also proves that mcinterr does not
  // return normally.
  int number = 0;
  try {
    mcinterr("here", "why");
  } catch (const mcfatal &f) {
    number = f.number;
  }
  // The hook is global state and would otherwise be called by a fatal error in a later test.
  kvintdefs.onexit = nullptr;
  EXPECT_EQ(GetCapturedStderr(),
            "Kavri: E-1: Internal error in `here' (why).\nhook 1 <Internal error in `here' (why)>\nFatal error. "
            "Exiting.\n");
  EXPECT_EQ(number, 1);
  endcompiler();
}

}  // namespace

// kvetc below the language: the description table and services, the diskdata scanner
// (both dialects, numbers, texts, odd bytes), token conversions, the text written for
// values, the driver's option text and open, label options and column selections.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "etcmod.h"
#include "kvda_rt.h"
#include "runtime/values/sets.h"
#include "runtime/values/unions.h"
#include "runtime/values/valmodel.h"
#include "tests/modules/modfixture.h"

// Tests the `diskdata` module at the level of its C functions, from the module table down to bytes
// on disk. Most fixtures build on one that loads the module through its entry point and gives each
// test a temporary folder; input goes through a file there into the scanner, output is read back
// from one. Helpers turn tokens, values, labels and column lists into short strings, so that a
// case is one line of a table. Messages are caught in a shared string that the next helper call
// replaces, so a test has to compare them before it calls again. Later fixtures add a save path,
// index sets and arrays, or a user type put into the model, and undo these before the base fixture
// goes.
extern "C" int kvetc_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

class EtcTest : public ModuleTest {
 protected:
  std::string dir;
  // Replaced, not extended, by each helper that catches messages. A check after a loop of calls
  // therefore sees what the last call printed.
  std::string printed;

  void SetUp() override {
    ModuleTest::SetUp();
    load(kvetc_init);
    // mkdtemp writes the chosen name over the six X, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kvetc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    // The folder goes with all that is in it, so a test may leave files behind.
    std::filesystem::remove_all(dir);
    ModuleTest::TearDown();
  }
  std::string path(const char *file) const { return dir + "/" + file; }

  // Casts the address found for a service code to the function type the caller names. Nothing
  // checks that type against the code, so the two must be kept in step by hand.
  template <class Fn>
  Fn svc(int code) {
    return reinterpret_cast<Fn>(service(code));
  }

  // The tokens of text, scanned with the separators and dialect: "291:12 44 293:ab ...",
  // a character token by its code; stops after an error (-1) or the end (0). Messages
  // go to `printed`.
  std::string tokens(const std::string &text, int dsep = '.', int fsep = ',', bool csv = false, int mode = F_INPUT) {
    // The stream is a temporary that ends with this statement, which flushes and closes the file
    // before openfile reads it.
    std::ofstream(path("in.txt"), std::ios::binary | std::ios::trunc) << text;
    // EXPECT and not ASSERT: an ASSERT returns without a value, which does not compile in a
    // function that returns a string.
    EXPECT_GE(kvmod_ni()->openfile(&ctx, mode, path("in.txt").c_str()), 0);
    std::string out;
    printed = messages([&] {
      etcscanner s;
      etcinitscanner(&s, &ctx, "in.txt", dsep, fsep, csv);
      // One character is read before the first token is asked for. The scanner helpers here share
      // this order: etcinitscanner, one etcgetc, etcnexttoken, and etcendscanner before the stream
      // closes.
      etcgetc(&s);
      // The bound ends the test if the scanner stops advancing. The longest table here, 1500
      // numbers with a comma each, needs 3001 tokens.
      for (int n = 0; n < 100000; ++n) {
        const int t = etcnexttoken(&s);
        if (!out.empty()) out += ' ';
        out += std::to_string(t);
        if (t == ETC_TOKINT) out += ":" + std::to_string(s.ival);
        if (t == ETC_TOKREAL) {
          char buf[40];
          // 17 significant digits tell any two doubles apart, so a last-bit error in a conversion
          // shows. The longest result, with colon, sign, point and a three-digit exponent, is 25
          // characters and fits.
          std::snprintf(buf, sizeof buf, ":%.17g", s.rval);
          out += buf;
        }
        if (t == ETC_TOKTEXT || t == ETC_TOKQUOTED) out += std::string(":") + s.token;
        // Runs after the token was added to the text, so the closing 0 or -1 is part of what the
        // tests compare.
        if (t <= 0) break;
      }
      etcendscanner(&s);
    });
    kvmod_ni()->closefile(&ctx, F_INPUT);
    return out;
  }

  // What etcwritevalue writes for one value with the options and separators.
  std::string written(int options, int type, kvvalue v, int dsep = '.', int fsep = ',') {
    etctable tab{};
    tab.options = options;
    tab.dsep = dsep;
    tab.fsep = fsep;
    EXPECT_GE(kvmod_ni()->openfile(&ctx, F_OUTPUT, path("out.txt").c_str()), 0);
    EXPECT_GE(etcwritevalue(&ctx, &tab, type, &v, false), 0);
    // The close has to succeed before the file is read back, since written text may still be in a
    // buffer until then.
    EXPECT_EQ(kvmod_ni()->closefile(&ctx, F_OUTPUT), 0);
    std::ifstream in(path("out.txt"), std::ios::binary);
    // Builds the string from an iterator pair; the empty braces are the end-of-stream iterator.
    return {std::istreambuf_iterator<char>(in), {}};
  }
  kvvalue text(const char *s) {
    kvvalue v{};
    v.s = intern(s);
    return v;
  }

  // The label's request after etcparselabel: "options/fsep/dsep/firstndx/ncols/name".
  std::string label(const char *text, int *status = nullptr) {
    // The separators are preset because parsing changes them only when the label has fsep= or
    // dsep=. A label without options thus gives "0/,/./0/0/file.txt".
    etctable tab{};
    tab.name = text;
    tab.dsep = '.';
    tab.fsep = ',';
    int st = 0;
    printed = messages([&] { st = etcparselabel(&ctx, &tab); });
    if (status) *status = st;
    char buf[64];
    // %#x writes 0 without a prefix, so no options show as "0" and not "0x0".
    std::snprintf(buf, sizeof buf, "%#x/%c/%c/%d/%d/", tab.options, tab.fsep, tab.dsep, tab.firstndx, tab.ncols);
    // After parsing, tab.name is what is left of the label once the recognised options are taken
    // off.
    return buf + std::string(tab.name);
  }

  // The columns a selection resolves to ("2 4 0"), or "fail".
  std::string columns(const char *selection, char *const *names = nullptr, int nnames = 0) {
    etctable tab{};
    tab.name = selection;
    int status = 0;
    printed = messages([&] {
      // Two steps: parsing finds the selection and counts its items, then etcselectcols resolves
      // them to numbers. For cols(2,4+) parsing counts 2, and resolving gives the three entries 2
      // 4 0. The second step is skipped when the first one fails.
      status = etcparselabel(&ctx, &tab);
      if (status == 0) status = etcselectcols(&ctx, &tab, names, nnames);
    });
    std::string out = status ? "fail" : "";
    for (int i = 0; status == 0 && i < tab.ncols; ++i) out += (i ? " " : "") + std::to_string(tab.cols[i]);
    // Runs after a failure as well, and after the columns were copied into the result.
    etcfreetable(&tab);
    return out;
  }
};

// ---- Frame ----

TEST_F(EtcTest, EntryGivesVersionsConstantsRoutinesAndServices) {
  EXPECT_EQ(ifversion, 5020);
  EXPECT_EQ(version, 2006002);
  ASSERT_EQ(table->nconst, 15);
  const char *names[] = {"ETC_DENSE",  "ETC_SPARSE",   "ETC_SGLQ",    "ETC_NOQ",      "ETC_OUT",
                         "ETC_APPEND", "ETC_TRANS",    "ETC_NOZEROS", "ETC_IN",       "ETC_AUTONDX",
                         "ETC_CSV",    "ETC_TYPEDCSV", "ETC_SKIPH",   "ETC_EMPTYNDX", "ETC_DATAFRAME"};
  // The options start at bit 17, which leaves the low bits of the same word to a type code or to
  // the separators. ETC_TYPEDCSV is no bit of its own: 0x4200000 is ETC_CSV 0x4000000 with ETC_NOQ
  // 0x200000. ETC_IN is 0, the absence of ETC_OUT.
  const int values[] = {0x20000, 0x40000,   0x80000,   0x200000,  0x400000,  0x800000,   0x100000,  0x1000000,
                        0,       0x2000000, 0x4000000, 0x4200000, 0x8000000, 0x10000000, 0x20000000};
  for (int i = 0; i < 15; ++i) {
    EXPECT_STREQ(table->consts[i].name, names[i]);
    EXPECT_EQ(table->consts[i].type, KV_TYP_INT);
    // The number is held in the pointer field itself; the field points to nothing and must not be
    // followed.
    EXPECT_EQ(static_cast<int>(reinterpret_cast<intptr_t>(table->consts[i].value)), values[i]) << names[i];
  }
  ASSERT_EQ(table->nfct, 5);
  const char *sigs[] = {"aa", "rr", "isl", "isa", "isEs"};
  const int codes[] = {1001, 1004, 2001, 2002, 2003};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(table->fcts[i].code, codes[i]);
    EXPECT_STREQ(table->fcts[i].signature, sigs[i]);
    // Letters and parameters do not match one to one: isEs has four letters for three parameters,
    // hence the 1 taken off for the last routine.
    EXPECT_EQ(table->fcts[i].nparams, static_cast<int>(std::strlen(sigs[i])) - (i == 4 ? 1 : 0));
  }
  EXPECT_EQ(table->fcts[1].type, KV_TYP_REAL);
  EXPECT_EQ(table->ntypes, 0);
  ASSERT_EQ(table->nsvc, 7);
  const int svcs[] = {2, 3, 8, 10, 12, 17, 22};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(table->svcs[i].code, svcs[i]);
  EXPECT_EQ(reinterpret_cast<intptr_t>(service(KVDSO_SVC_LOWVERSION)), 1006000);
  EXPECT_EQ(svc<kvdsorestrictfn>(KVDSO_SVC_RESTRICT)(0xffff), 0);
}

// Both ends are included: the lower one is the number the LOWVERSION service gives, 1006000, and
// the upper one the module's own version, 2006002. One step outside either is refused.
TEST_F(EtcTest, VersionCheckAcceptsItsRangeOnly) {
  auto check = svc<kvdsochkversionfn>(KVDSO_SVC_CHKVERSION);
  EXPECT_NE(check(1005999), 0);
  EXPECT_EQ(check(1006000), 0);
  EXPECT_EQ(check(2000000), 0);
  EXPECT_EQ(check(2006002), 0);
  EXPECT_NE(check(2006003), 0);
  EXPECT_NE(check(0), 0);
}

// The version is read and written through the pointer, and the service may raise it but not lower
// it: 1000000 becomes 1008000, 2000000 stays. With the arguments 1 and 2001 nothing is raised. The
// variable is set again where a call has changed it or a new start is needed.
TEST_F(EtcTest, UseRaisesTheMinimalVersion) {
  auto minv = svc<kvdsominversionfn>(KVDSO_SVC_MINVERSION);
  int v = 1000000;
  minv(0, 0, &v);
  EXPECT_EQ(v, 1008000);
  v = 2000000;
  minv(0, 0, &v);
  EXPECT_EQ(v, 2000000);
  v = 1000000;
  minv(1, 2001, &v);
  EXPECT_EQ(v, 1000000);
}

TEST_F(EtcTest, DriverHasOpenInitialisationsAndSyntax) {
  auto *drivers = static_cast<kviodrvdef *>(service(KVDSO_SVC_IODRIVERS));
  ASSERT_NE(drivers, nullptr);
  EXPECT_STREQ(drivers[0].name, "diskdata");
  EXPECT_EQ(drivers[1].name, nullptr);
  // Gathers the operation codes as bits, so that one comparison checks the set whatever the order:
  // 1, 5, 6 and 7 and no other. A code listed twice would not show.
  int codes = 0;
  for (kviodrvop *op = drivers[0].ops; op->code != KVIODRV_END; ++op) {
    codes |= 1 << op->code;
    if (op->code == KVIODRV_INFO) {
      EXPECT_STREQ(static_cast<const char *>(op->value),
                   "[dense|sparse|autondx|dataframe;][sglq|noq|csv|typedcsv;][cols();][emptyndx;skiph;append;trans;"
                   "nozeros;fsep=c;dsep=c]");
    }
  }
  EXPECT_EQ(codes, (1 << 1) | (1 << 5) | (1 << 6) | (1 << 7));
}

// ---- Scanner ----

TEST_F(EtcTest, FreeDialectNumbers) {
  struct Case {
    const char *text;
    const char *tokens;
  };
  // 291 is an integer token, 292 a real one. Digits alone give an integer as long as the value
  // fits 32 bits: 2147483647 and -2147483648 still do, -2147483649 turns real. A decimal separator
  // or an exponent makes a real even when the value is whole, as in 1. or 0e5. An exponent that is
  // too large gives infinity and not an error.
  const Case cases[] = {
      {"12", "291:12 0"},
      {"-0012", "291:-12 0"},
      {"+7", "291:7 0"},
      {"000", "291:0 0"},
      {"123456789", "291:123456789 0"},
      {"2147483647 -2147483648", "291:2147483647 291:-2147483648 0"},
      {"21474836470", "292:21474836470 0"},
      {"-2147483649", "292:-2147483649 0"},
      {"1.5e3", "292:1500 0"},
      {"1.", "292:1 0"},
      {".25", "292:0.25 0"},
      {"-.5", "292:-0.5 0"},
      {"2E-2", "292:0.02 0"},
      {"1e+0003", "292:1000 0"},
      {"0e5", "292:0 0"},
      // 40 integer digits: the 9 beyond 31 become the exponent.
      {"1000000000000000000000000000000000000000", "292:9.9999999999999994e+38 0"},
      {"1e999", "292:inf 0"},
      // Zeros after the separator of a number below 1 take no room of the 32 characters.
      {"0.000123", "292:0.00012300000000000001 0"},
      {"0.00000000000000000000000000000000000001", "292:9.9999999999999996e-39 0"},
      {"-.000000000000000000000000000000000000025e2", "292:-2.5e-36 0"},
      {"0.0000", "292:0 0"},
      {"1.00000000000000000000000000000000000001", "292:1 0"},
  };
  for (const Case &k : cases) EXPECT_EQ(tokens(k.text), k.tokens) << k.text;
  EXPECT_EQ(printed, "");
}

// 59 is the semicolon and 46 the dot. With the comma as decimal separator the dot loses its role,
// so 1.5 falls apart into an integer, a character and an integer.
TEST_F(EtcTest, DecimalSeparatorOtherThanDot) {
  EXPECT_EQ(tokens("1,5;2", ',', ';'), "292:1.5 59 291:2 0");
  EXPECT_EQ(tokens("1.5", ',', ';'), "291:1 46 291:5 0");
}

// The position is line and column of the last character read. The end of the input adds no column,
// so a lone minus reports 1, while in +x the x has been read and the column is 2. An exponent mark
// without digits fails too and does not fall back to the number before it.
TEST_F(EtcTest, LoneSignOrSeparatorIsNoNumber) {
  const char *expected = "ETC: Number expected at (1,1) of `in.txt'.\n";
  EXPECT_EQ(tokens("-"), "-1");
  EXPECT_EQ(printed, expected);
  EXPECT_EQ(tokens("."), "-1");
  EXPECT_EQ(printed, "ETC: Number expected at (1,1) of `in.txt'.\n");
  EXPECT_EQ(tokens("+x"), "-1");
  EXPECT_EQ(printed, "ETC: Number expected at (1,2) of `in.txt'.\n");
  EXPECT_EQ(tokens("1e"), "-1");
  EXPECT_EQ(tokens("1e+x"), "-1");
}

TEST_F(EtcTest, FreeDialectTextsCommentsAndContinuations) {
  struct Case {
    const char *text;
    const char *tokens;
  };
  // A comment leaves its line end, token 10, in place, whereas & swallows the rest of the line
  // together with the line end. Backslash escapes count inside double quotes alone, and an unknown
  // one gives the character itself (\q is q). A doubled single quote ends one text and starts the
  // next. A carriage return before a line feed gives no token, and character 26 ends the data.
  const Case cases[] = {
      {"abc_1 _x", "293:abc_1 293:_x 0"},
      {"name ! comment, 12\nnext", "293:name 10 293:next 0"},
      {"a,&rest is skipped\n b", "293:a 44 293:b 0"},
      {"'it''s'", "294:it 294:s 0"},
      {"\"a\\tb\\\"c\\\\d\\q\"", "294:a\tb\"c\\dq 0"},
      {"'a\\tb'", "294:a\\tb 0"},
      {"\"x\"\r\n\"y\"", "294:x 10 294:y 0"},
      {"a\x1a b", "293:a 0"},
      {"a;b", "293:a 59 293:b 0"},
  };
  for (const Case &k : cases) EXPECT_EQ(tokens(k.text), k.tokens) << k.text;
  EXPECT_EQ(printed, "");
  EXPECT_EQ(tokens("\"open\nx\""), "-1");
  EXPECT_EQ(printed, "ETC: Unfinished string at (2,0) of `in.txt'.\n");
  EXPECT_EQ(tokens("'open"), "-1");
  EXPECT_EQ(printed, "ETC: Unfinished string at (1,5) of `in.txt'.\n");
}

// The two bytes 195 and 169 are one letter in UTF-8. Outside quotes the scanner works by byte and
// ends the name before them.
TEST_F(EtcTest, NonAsciiLettersAreSingleCharactersUnlessQuoted) {
  EXPECT_EQ(tokens("caf\xc3\xa9"), "293:caf 195 169 0");
  EXPECT_EQ(tokens("\"caf\xc3\xa9\""), "294:caf\xc3\xa9 0");
}

// As a signed char this byte equals -1, the usual mark for the end of a file. It has to come out
// as 255, with the tokens after it still read.
TEST_F(EtcTest, ByteFFIsACharacterNotTheEnd) {
  // A binary stream hands the byte over as it is.
  EXPECT_EQ(tokens("1,\xff,2\n3", '.', ',', false, F_INPUT | F_BINARY), "291:1 44 255 44 291:2 10 291:3 0");
  EXPECT_EQ(tokens("a,\xff b,c", '.', ',', true, F_INPUT | F_BINARY), "293:a 44 293:\xff b 44 293:c 0");
}

// The numbers and commas make 6390 bytes, and the expected text names each token, so a digit lost
// or doubled where the buffer is refilled shows.
TEST_F(EtcTest, LongInputCrossesTheReadBuffer) {
  std::string text;
  for (int i = 0; i < 1500; ++i) text += std::to_string(i) + ",";
  std::string want;
  for (int i = 0; i < 1500; ++i) want += "291:" + std::to_string(i) + " 44 ";
  EXPECT_EQ(tokens(text), want + "0");
  // A text token longer than the first token buffer.
  const std::string word(5000, 'w');
  EXPECT_EQ(tokens(word), "293:" + word + " 0");
}

TEST_F(EtcTest, CsvCells) {
  struct Case {
    const char *text;
    const char *tokens;
  };
  // In csv an unquoted cell is text even when it looks like a number, and its blanks are kept. An
  // empty cell gives no token: 1,,2 shows as two separators in a row. A doubled quote stands for
  // one, ! and & have no special role, a quoted cell may run over lines, and one left open ends
  // with the input without an error.
  const Case cases[] = {
      {"\"a\"\"b\",c", "294:a\"b 44 293:c 0"},
      {" a b ,x", "293: a b  44 293:x 0"},
      {"1,,2\n", "293:1 44 44 293:2 10 0"},
      {"\"multi\nline\",! not a comment", "294:multi\nline 44 293:! not a comment 0"},
      {"\"open", "294:open 0"},
      {"x&y;z", "293:x&y;z 0"},
  };
  for (const Case &k : cases) EXPECT_EQ(tokens(k.text, '.', ',', true), k.tokens) << k.text;
  EXPECT_EQ(tokens("a;b", '.', ';', true), "293:a 59 293:b 0");
}

// ---- Conversions ----

class EtcConvTest : public EtcTest {
 protected:
  // Scans the first token of text and converts it to type: "ok:VALUE" or "fail".
  std::string convert(const char *textin, int type, int dsep = '.', bool csv = false) {
    std::ofstream(path("in.txt"), std::ios::binary | std::ios::trunc) << textin;
    EXPECT_GE(kvmod_ni()->openfile(&ctx, F_INPUT, path("in.txt").c_str()), 0);
    etcscanner s;
    // The field separator is a semicolon here, so that a csv cell such as 2,5 stays one token when
    // the decimal separator is a comma.
    etcinitscanner(&s, &ctx, "in.txt", dsep, ';', csv);
    etcgetc(&s);
    std::string out;
    printed = messages([&] {
      const int t = etcnexttoken(&s);
      kvvalue v{};
      if (etcconvtoken(&s, t, type, &v) != 0) {
        out = "fail";
        // Leaves the lambda, not the helper: the scanner and the stream are still closed below.
        return;
      }
      char buf[64];
      switch (type) {
        case KV_TYP_INT:
        case KV_TYP_BOOL:
          std::snprintf(buf, sizeof buf, "%d", v.i);
          break;
        case KV_TYP_REAL:
          std::snprintf(buf, sizeof buf, "%.17g", v.r);
          break;
        default:
          std::snprintf(buf, sizeof buf, "%s", v.s);
      }
      out = std::string("ok:") + buf;
    });
    etcendscanner(&s);
    kvmod_ni()->closefile(&ctx, F_INPUT);
    return out;
  }
};

TEST_F(EtcConvTest, TokensToBasicValues) {
  struct Case {
    const char *text;
    int type;
    const char *result;
  };
  // A real is cut toward zero for an int, so 2147483647.5 still fits. Quoted text follows the C
  // prefixes: '0x1f' is 31 and '017' is 1*8+7 = 15. A real is read as far as it goes, so '2,5'
  // gives 2 with a dot as separator, but text without any leading number fails. For a boolean,
  // text that is neither true nor a nonzero number gives 0, as 'yes' does.
  const Case cases[] = {
      {"12", KV_TYP_INT, "ok:12"},
      {"12", KV_TYP_REAL, "ok:12"},
      {"12", KV_TYP_STRING, "ok:12"},
      {"0", KV_TYP_BOOL, "ok:0"},
      {"7.9", KV_TYP_INT, "ok:7"},
      {"-7.9", KV_TYP_INT, "ok:-7"},
      {"2.5", KV_TYP_STRING, "ok:2.5"},
      {"'0x1f'", KV_TYP_INT, "ok:31"},
      {"'017'", KV_TYP_INT, "ok:15"},
      {"'x'", KV_TYP_INT, "fail"},
      {"'2,5'", KV_TYP_REAL, "ok:2"},
      {"'abc'", KV_TYP_REAL, "fail"},
      {"True", KV_TYP_BOOL, "ok:1"},
      {"'yes'", KV_TYP_BOOL, "ok:0"},
      {"'10'", KV_TYP_BOOL, "ok:1"},
      {"'00'", KV_TYP_BOOL, "ok:0"},
      {"abc", KV_TYP_STRING, "ok:abc"},
      {",", KV_TYP_INT, "fail"},
      {"", KV_TYP_STRING, "fail"},
      // Outside the int range: refused rather than wrapped.
      {"3e9", KV_TYP_INT, "fail"},
      {"-3e9", KV_TYP_INT, "fail"},
      {"1e999", KV_TYP_INT, "fail"},
      {"'4294967296'", KV_TYP_INT, "fail"},
      {"'-2147483648'", KV_TYP_INT, "ok:-2147483648"},
      {"2147483647.5", KV_TYP_INT, "ok:2147483647"},
  };
  for (const Case &k : cases) EXPECT_EQ(convert(k.text, k.type), k.result) << k.text << " as " << k.type;
}

TEST_F(EtcConvTest, RealTextWithDecimalComma) {
  EXPECT_EQ(convert("'2,5'", KV_TYP_REAL, ','), "ok:2.5");
  EXPECT_EQ(convert("2,5", KV_TYP_REAL, ',', true), "ok:2.5");
}

TEST_F(EtcTest, TypedCsvNumberKinds) {
  struct Case {
    const char *cell;
    int kind;
  };
  // Kind 0 means the cell is not taken as a number. A leading zero rules it out, so a code such as
  // 007 keeps its zeros. Whole numbers beyond the int range are real up to 9007199254740991; from
  // 2 to the power 53 on, a double no longer holds each integer exactly, and the cell is left
  // alone. Blanks, trailing letters and overflow rule it out as well.
  const Case cases[] = {
      {"7", ETC_TOKINT},
      {"-7", ETC_TOKINT},
      {"0", ETC_TOKINT},
      {"007", 0},
      {"-01", 0},
      {"7.0", ETC_TOKREAL},
      {"0.5", ETC_TOKREAL},
      {".5", ETC_TOKREAL},
      {"1e3", ETC_TOKREAL},
      {"2147483647", ETC_TOKINT},
      {"4294967295", ETC_TOKREAL},
      {"9007199254740991", ETC_TOKREAL},
      {"9007199254740992", 0},
      {"TRUE", 0},
      {"", 0},
      {"+", 0},
      {"1 ", 0},
      {"1e999", 0},
      {"12abc", 0},
      {"inf", 0},
  };
  for (const Case &k : cases) EXPECT_EQ(etcnumkind(k.cell, '.'), k.kind) << k.cell;
  EXPECT_EQ(etcnumkind("2,5", ','), ETC_TOKREAL);
}

// ---- Writing ----

TEST_F(EtcTest, ValuesAsWritten) {
  // Numbers are quoted only when their text contains the field separator: -12 with a minus as
  // separator, or 2,5 with a comma for both roles. Booleans and strings get double quotes unless
  // an option says otherwise. In csv a string is quoted only when it needs it, so an empty one
  // writes nothing.
  kvvalue i{}, r{}, b{};
  i.i = -12;
  r.r = 2.5;
  b.i = 1;
  EXPECT_EQ(written(0, KV_TYP_INT, i), "-12");
  EXPECT_EQ(written(0, KV_TYP_INT, i, '.', '-'), "\"-12\"");
  EXPECT_EQ(written(0, KV_TYP_REAL, r), "2.5");
  EXPECT_EQ(written(0, KV_TYP_REAL, r, ',', ';'), "2,5");
  EXPECT_EQ(written(0, KV_TYP_REAL, r, ',', ','), "\"2,5\"");
  EXPECT_EQ(written(0, KV_TYP_BOOL, b), "\"TRUE\"");
  EXPECT_EQ(written(ETC_NOQ, KV_TYP_BOOL, b), "TRUE");
  EXPECT_EQ(written(0, KV_TYP_STRING, text("ab")), "\"ab\"");
  EXPECT_EQ(written(ETC_SGLQ, KV_TYP_STRING, text("ab")), "'ab'");
  EXPECT_EQ(written(ETC_NOQ, KV_TYP_STRING, text("a b")), "a b");
  EXPECT_EQ(written(ETC_CSV, KV_TYP_STRING, text("")), "");
  EXPECT_EQ(written(ETC_CSV, KV_TYP_STRING, text(" a ")), " a ");
  EXPECT_EQ(written(ETC_CSV, KV_TYP_STRING, text("a\"b")), "\"a\"\"b\"");
  EXPECT_EQ(written(ETC_CSV, KV_TYP_STRING, text("a,b")), "\"a,b\"");
  EXPECT_EQ(written(ETC_CSV, KV_TYP_STRING, text("a\nb")), "\"a\nb\"");
  EXPECT_EQ(written(ETC_CSV, KV_TYP_STRING, text("\032end")), "\"\032end\"");  // 26 would end the data
  EXPECT_EQ(written(0, KV_TYP_NONE, i), "");
}

TEST_F(EtcTest, QuotedTextsReadBackAsWritten) {
  // Backslashes, double quotes and line ends inside double quotes of the free dialect
  // come back unchanged.
  for (const char *t : {"C:\\temp", "say \"hi\"", "two\nlines", "cr\rhere", "", "plain"}) {
    const std::string out = written(0, KV_TYP_STRING, text(t));
    // The added comma gives the scanner something after the value, which shows that the value
    // ended where it should and took no part of what follows.
    EXPECT_EQ(tokens(out + ","), std::string("294:") + t + " 44 0") << t << " written as " << out;
  }
  // A csv cell is quoted when it holds a double quote, the separator or a line end, or
  // starts with the end-of-data character.
  struct Case {
    const char *text;
    const char *back;
  };
  // 293 against 294 shows whether the cell was quoted. The backslash path is not, because csv has
  // no escapes. The empty text wrote nothing, so the separator is its whole trace.
  const Case cases[] = {{"C:\\temp", "293:C:\\temp 44 0"},     {"a\"\"b", "294:a\"\"b 44 0"}, {"x,y", "294:x,y 44 0"},
                        {"two\nlines", "294:two\nlines 44 0"}, {"\032x", "294:\032x 44 0"},   {"", "44 0"}};
  for (const Case &k : cases) {
    const std::string out = written(ETC_CSV, KV_TYP_STRING, text(k.text));
    EXPECT_EQ(tokens(out + ",", '.', ',', true), k.back) << k.text << " written as " << out;
  }
}

// ---- Options ----

TEST_F(EtcTest, DriverTextWords) {
  struct Case {
    const char *text;
    int options;
    int fsep;
    int dsep;
  };
  // Words may be shortened and their case is ignored: no is noq, and noz is needed for nozeros.
  // Some bring another option along (dataframe sets dense, autondx sets sparse), and a later word
  // can displace an earlier one: sglq drops csv, and of trans and dataframe the last one holds.
  // The character after fsep= is taken as it is, so fsep=;; is a semicolon and then the word's
  // end. The single letters s and t set nothing and print nothing.
  const Case cases[] = {
      {"sp;fsep=;;csv", ETC_SPARSE | ETC_CSV, ';', '.'},
      {"de", ETC_DENSE, ',', '.'},
      {"da", ETC_DATAFRAME | ETC_DENSE, ',', '.'},
      {"AUTO", ETC_AUTONDX | ETC_SPARSE, ',', '.'},
      {"ty", ETC_CSV | ETC_NOQ, ',', '.'},
      {"no", ETC_NOQ, ',', '.'},
      {"noz", ETC_NOZEROS, ',', '.'},
      {"csv,sglq", ETC_SGLQ, ',', '.'},
      {"sk em ap tr", ETC_SKIPH | ETC_EMPTYNDX | ETC_APPEND | ETC_TRANS, ',', '.'},
      {"dataframe trans", ETC_DENSE | ETC_TRANS, ',', '.'},
      {"trans dataframe", ETC_DENSE | ETC_DATAFRAME, ',', '.'},
      {"s;t;dsep=,;fsep=\t", 0, '\t', ','},
      {"", 0, ',', '.'},
  };
  for (const Case &k : cases) {
    int dsep = '.', fsep = ',';
    int options = -1;
    printed = messages([&] { options = etcdriveroptions(&ctx, k.text, 0, &dsep, &fsep); });
    EXPECT_EQ(options, k.options) << k.text;
    EXPECT_EQ(fsep, k.fsep) << k.text;
    EXPECT_EQ(dsep, k.dsep) << k.text;
    EXPECT_EQ(printed, "") << k.text;
  }
}

TEST_F(EtcTest, DriverTextUnknownWordsAreReported) {
  int dsep = '.', fsep = ',', options = 0;
  // The semicolon is the value of fsep and the character after it is skipped as the word's end.
  // That character is the d of dense, so the word left over is ense.
  printed = messages([&] { options = etcdriveroptions(&ctx, "fsep=;dense", 0, &dsep, &fsep); });
  EXPECT_EQ(printed, "ETC: Option `ense' ignored.\n");
  EXPECT_EQ(options, 0);
  EXPECT_EQ(fsep, ';');
  printed = messages([&] { options = etcdriveroptions(&ctx, "densely,x,fsep", 0, &dsep, &fsep); });
  EXPECT_EQ(printed, "ETC: Option `densely' ignored.\nETC: Option `fsep' ignored.\n");
}

// Outside an initialisations block the driver opens nothing and returns null. Inside one the
// handle is no pointer but a packed integer, with the decimal separator in the low byte, the field
// separator in the next and the options above. The F_INITBLOCK bit is taken out of the mode on the
// way.
TEST_F(EtcTest, OpenPacksOptionsAndSeparatorsForInitialisationsOnly) {
  kvopeninfo info{};
  info.mode = F_INPUT;
  EXPECT_EQ(etcopen(&ctx, &info, "sparse", nullptr, nullptr), nullptr);
  info.mode = F_OUTPUT | F_INITBLOCK;
  const auto h = reinterpret_cast<uintptr_t>(etcopen(&ctx, &info, "sp;fsep=;;dsep=,;csv", nullptr, nullptr));
  EXPECT_EQ(info.mode, F_OUTPUT);
  EXPECT_EQ(etchandleoptions(h), ETC_SPARSE | ETC_CSV | ETC_OUT);
  EXPECT_EQ(etchandlefsep(h), ';');
  EXPECT_EQ(etchandledsep(h), ',');
  info.mode = F_INITBLOCK;
  const auto d = reinterpret_cast<uintptr_t>(etcopen(&ctx, &info, "", nullptr, nullptr));
  // Comma and dot give 44*256+46 = 11310. No option bit is set, not even ETC_OUT, as the mode has
  // no F_OUTPUT.
  EXPECT_EQ(d, static_cast<uintptr_t>(',' << 8 | '.'));
}

// The result is the number of labels left, the failed one included: a failure at the first of two
// gives 2. The pointer and the count of the failed label stay as they were.
TEST_F(EtcTest, InitialisationsStopAtTheFirstFailedLabel) {
  kvopeninfo info{};
  info.mode = F_OUTPUT | F_INITBLOCK;
  void *handle = etcopen(&ctx, &info, "", nullptr, nullptr);
  int a = 1, b = 2;
  void *values[] = {&a, &b};
  uint32_t types[] = {KV_TYP_INT, KV_TYP_INT};
  const char *empty[] = {"", "f.txt"};
  int left = 0;
  printed = messages([&] { left = etcinitto(&ctx, handle, 2, empty, types, values); });
  EXPECT_EQ(left, 2);
  EXPECT_EQ(printed, "ETC: `diskdata' does not support empty strings as label.\n");
  EXPECT_EQ(values[0], &a);
  // A type without a text form is refused before anything is written.
  const char *labels[] = {"f.txt", "g.txt"};
  // Type 7 is one of those etctypeok refuses.
  uint32_t untyped[] = {7, KV_TYP_INT};
  printed = messages([&] { left = etcinitto(&ctx, handle, 2, labels, untyped, values); });
  EXPECT_EQ(left, 2);
  EXPECT_EQ(printed, "ETC: Wrong type for `diskdata'.\n");
  const char *bad[] = {"autondx=x,f.txt", "g.txt"};
  int counts[2] = {-1, -1};
  printed = messages([&] { left = etcinitfrom(&ctx, handle, 2, bad, types, values, counts); });
  EXPECT_EQ(left, 2);
  EXPECT_EQ(counts[0], -1);
  EXPECT_EQ(printed, "ETC: Invalid 'autondx' specification for `diskdata'.\n");
}

// ---- Saved tables ----

// How a table reaches its file: through the routines' engine or the driver's label.
enum class writeroad { engine, driver };

class EtcSaveTest : public EtcTest {
 protected:
  std::string file;
  void SetUp() override {
    EtcTest::SetUp();
    file = path("t.txt");
  }

  // Writes the text as a one-value table to the file: the status (the driver's: the
  // labels left) with what was printed in `printed`.
  int writetext(writeroad road, const char *text) {
    // Both roads take the address of this variable, not the text itself, so it has to live until
    // the call has returned.
    const char *value = intern(text);
    int status = -1;
    printed = messages([&] {
      if (road == writeroad::engine) {
        etctable tab{};
        // The low bits of the options carry the type of the values, below the option bits.
        tab.options = ETC_OUT | KV_TYP_STRING;
        tab.dsep = '.';
        tab.fsep = ',';
        tab.name = file.c_str();
        tab.nbtab = 1;
        tab.obj = &value;
        status = etcdiskdata(&ctx, &tab);
        return;
      }
      kvopeninfo info{};
      info.mode = F_OUTPUT | F_INITBLOCK;
      void *handle = etcopen(&ctx, &info, "", nullptr, nullptr);
      void *values[] = {&value};
      uint32_t types[] = {KV_TYP_STRING};
      const char *labels[] = {file.c_str()};
      status = etcinitto(&ctx, handle, 1, labels, types, values);
    });
    return status;
  }
  std::string content() const {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Counts everything in the folder, so a result of 1 means that the table stands alone with no
  // temporary beside it.
  int entries() const { return static_cast<int>(std::distance(std::filesystem::directory_iterator(dir), {})); }
};

// A table that the file size limit stops half-way leaves the old file whole, and no
// temporary file beside it; the failure names the file. In a child: the limit is the
// process's.
TEST_F(EtcSaveTest, AWriteStoppedHalfWayKeepsTheOldTable) {
  // Far more than the 4096 bytes allowed, so the write is bound to fail in either road.
  const std::string big(64 * 1024, 'x');
  for (const writeroad road : {writeroad::engine, writeroad::driver}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "\"old\"\n";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::signal(SIGXFSZ, SIG_IGN);  // EFBIG rather than the end of the process
      const rlimit limit{4096, 4096};
      // _exit, here and at the end of the child, skips the fixture's TearDown, which would remove
      // the folder the parent still uses. Code 2 means the limit could not be set, 1 that the
      // status or the message was wrong.
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
      const int status = writetext(road, big.c_str());
      const std::string expected = "ETC: Error when writing to the file `" + file + "' (File too large).\n";
      const int failed = road == writeroad::engine ? KV_ST_STREAM : 1;  // the driver: one label left
      ::_exit(status == failed && printed == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only if the child ended by itself; one killed by a signal stops
    // the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << static_cast<int>(road);
    EXPECT_EQ(content(), "\"old\"\n");
    EXPECT_EQ(entries(), 1);
  }
}

// A table written over an existing file keeps that file's mode (a private file stays
// private) and leaves nothing else in the folder.
TEST_F(EtcSaveTest, ARewrittenTableKeepsTheFileMode) {
  for (const writeroad road : {writeroad::engine, writeroad::driver}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "old";
    // Owner-only access differs from what a new file gets under a usual umask such as 022, so a
    // mode that was not carried over shows.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(writetext(road, "new"), 0);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(content(), "\"new\"\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(entries(), 1);
  }
}

// A word counts as an option only when a comma or semicolon follows it. What does not match starts
// the file name, without an error, so sparsefile, a lone sparse and cols(1)x are all names. In
// fsep=;x the x stands where the delimiter should be, so the whole text is a name too.
TEST_F(EtcTest, LabelOptions) {
  struct Case {
    const char *label;
    const char *request;
  };
  // Options add up: dataframe with skiph is 0x20000000 + 0x20000 + 0x8000000 = 0x28020000. The
  // index of autondx is stored one lower, 5 as 4 and -3 as -4, so that 1 equals the default 0.
  // Commas inside inner parentheses do not split a selection: csv(a,(b,c)) has two items. Empty
  // brackets are another way to write csv.
  const Case cases[] = {
      {"file.txt", "0/,/./0/0/file.txt"},
      {"dataframe,skiph,file.csv", "0x28020000/,/./0/0/file.csv"},
      {"trans,dataframe,x", "0x20020000/,/./0/0/x"},
      {"dataframe,trans,x", "0x120000/,/./0/0/x"},
      {"SPARSE;csv;f", "0x4040000/,/./0/0/f"},
      {"[],f", "0x4000000/,/./0/0/f"},
      {"typedcsv,f", "0x4200000/,/./0/0/f"},
      {"fsep=;;dsep=,,f", "0/;/,/0/0/f"},
      {"fsep=;x", "0/,/./0/0/fsep=;x"},
      {"autondx,f", "0x2040000/,/./0/0/f"},
      {"autondx=5,f", "0x2040000/,/./4/0/f"},
      {"autondx=-3;f", "0x2040000/,/./-4/0/f"},
      {"dense,autondx=1,f", "0x2040000/,/./0/0/f"},
      {"cols(2,4+),data.txt", "0/,/./0/2/data.txt"},
      {"csv(a,(b,c)),f", "0x4000000/,/./0/2/f"},
      {"[](1),f", "0x4000000/,/./0/1/f"},
      {"cols(1)x", "0/,/./0/0/cols(1)x"},
      {"sparsefile", "0/,/./0/0/sparsefile"},
      {"sparse", "0/,/./0/0/sparse"},
      {"", "0/,/./0/0/"},
  };
  for (const Case &k : cases) {
    int status = -1;
    EXPECT_EQ(label(k.label, &status), k.request) << k.label;
    EXPECT_EQ(status, 0) << k.label;
    EXPECT_EQ(printed, "") << k.label;
  }
}

// Once an option is recognised, a bad value is an error and the text is no longer taken as a file
// name. 2147483648 is one more than an int holds.
TEST_F(EtcTest, LabelOptionErrors) {
  int status = 0;
  label("autondx=5x,f", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(printed, "ETC: Invalid 'autondx' specification for `diskdata'.\n");
  label("autondx=,f", &status);
  EXPECT_EQ(status, 1);
  label("autondx=2147483648,f", &status);
  EXPECT_EQ(status, 1);
  label("cols(1,2,f", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(printed, "ETC: Invalid column selection for `diskdata'.\n");
}

TEST_F(EtcTest, ColumnSelections) {
  EXPECT_EQ(columns("cols(2,4+),data.txt"), "2 4 0");
  EXPECT_EQ(columns("cols(1,#3,7),f"), "1 3 7");
  EXPECT_EQ(columns("cols(3+),f"), "3 0");
  // Columns count from 1 and must strictly rise, so 4,2 and 2,2 fail. The plus sign is allowed on
  // the last item alone, blanks are not skipped, and a name such as a fails because no header
  // names are given.
  const char *invalid[] = {"cols(4,2),f", "cols(0),f",    "cols(2,2),f", "cols(),f",
                           "cols(a),f",   "cols(2+,3),f", "cols(1 ),f",  "cols(99999999999),f"};
  for (const char *sel : invalid) {
    EXPECT_EQ(columns(sel), "fail") << sel;
    EXPECT_EQ(printed, "ETC: Invalid column selection for `diskdata'.\n") << sel;
  }
}

// Names resolve to positions, and the rising order applies to those: price(EUR) before name is 3
// before 2 and fails. Numbers, with or without #, can be mixed with names. A name that is not in
// the header has a message of its own.
TEST_F(EtcTest, ColumnSelectionsByHeaderName) {
  char id[] = "id", name[] = "name", price[] = "price(EUR)", year[] = "2024";
  char *names[] = {id, name, price, year};
  EXPECT_EQ(columns("cols(name,price(EUR)),f", names, 4), "2 3");
  EXPECT_EQ(columns("cols(id,#3,4),f", names, 4), "1 3 4");
  EXPECT_EQ(columns("cols(name+),f", names, 4), "2 0");
  EXPECT_EQ(columns("cols(price(EUR),name),f", names, 4), "fail");
  EXPECT_EQ(printed, "ETC: Invalid column selection for `diskdata'.\n");
  EXPECT_EQ(columns("cols(id,cost),f", names, 4), "fail");
  EXPECT_EQ(printed, "ETC: Cannot find column `cost' for selection.\n");
}

}  // namespace

namespace {

// ---- Types and shapes ----

class EtcShapeTest : public EtcTest {
 protected:
  std::vector<kvarray *> arrays;
  std::vector<kvset *> sets;

  void TearDown() override {
    // Arrays are released before the sets that index them, and both before the base fixture goes,
    // since the calls need its context.
    for (kvarray *a : arrays) kvdelrefarr(&ctx, a);
    for (kvset *s : sets) kvdelset(&ctx, s);
    EtcTest::TearDown();
  }
  kvset *range(int first, int last) { return keep(kvnewset(&ctx, KV_TYP_INT, first, last)); }
  kvset *words(std::initializer_list<const char *> items) {
    // The set starts empty and dynamic. The lookup in the loop is what puts the words in, and
    // kvfinalset closes the set afterwards.
    kvset *s = keep(kvnewset(&ctx, KV_TYP_STRING | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0));
    for (const char *w : items) {
      kvvalue v = text(w);
      int ndx = -1;
      kvgetsetndx(&ctx, s, &v, &ndx);
    }
    kvfinalset(&ctx, s);
    return s;
  }
  kvset *keep(kvset *s) {
    // The reference taken here is the one TearDown gives back, so a test can use a set in several
    // arrays without releasing it.
    kvincrefset(&ctx, s);
    sets.push_back(s);
    return s;
  }
  kvarray *array(std::vector<kvset *> index) {
    kvarray *a = kvnewarray(&ctx, KV_TYP_REAL, static_cast<int>(index.size()), index.data());
    EXPECT_NE(a, nullptr);
    arrays.push_back(a);
    return a;
  }
  // etccheckarrays on the arrays with the options: its result, messages in `printed`.
  int check(std::vector<kvarray *> list, int options) {
    int status = -1;
    printed = messages([&] {
      status =
          etccheckarrays(&ctx, kvmod_ni()->getarrdim(list[0]), static_cast<int>(list.size()), list.data(), options);
    });
    return status;
  }
};

TEST_F(EtcShapeTest, BasicTypesMoveOthersNeedTextServices) {
  for (int t = KV_TYP_INT; t <= KV_TYP_LINCTR; ++t) EXPECT_TRUE(etctypeok(&ctx, t)) << t;
  for (int t : {0, 7, 8, 9, KV_TYP_FIRSTUSER + 500}) EXPECT_FALSE(etctypeok(&ctx, t)) << t;
  // The array flag does not hide the element type: an array is judged by what it holds.
  EXPECT_TRUE(etctypeok(&ctx, KV_TYP_ARRAY | KV_TYP_STRING));
  EXPECT_FALSE(etcisunion(&ctx, KV_TYP_INT));
}

// Both conditions are needed: a string set fails with one dimension, and a range fails with two.
TEST_F(EtcShapeTest, AutondxNeedsOneRangeDimension) {
  kvset *r = range(1, 3);
  kvset *s = words({"a", "b"});
  EXPECT_EQ(check({array({r})}, ETC_AUTONDX), 0);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(check({array({s})}, ETC_AUTONDX), 1);
  EXPECT_EQ(printed, "ETC: The option 'autondx' requires 1-dimension arrays indexed by a range set.\n");
  EXPECT_EQ(check({array({r, r})}, ETC_AUTONDX), 1);
}

TEST_F(EtcShapeTest, DataFrameNeedsRangeRowsAndNamedColumns) {
  kvset *r = range(1, 3);
  kvset *s = words({"a", "b"});
  const char *message =
      "ETC: The option 'dataframe' requires an array of 2 dimensions indexed by a range and a set of strings.\n";
  EXPECT_EQ(check({array({r, s})}, ETC_DATAFRAME | ETC_SKIPH), 0);
  EXPECT_EQ(check({array({r, r})}, ETC_DATAFRAME), 0);
  // The same array passes without ETC_SKIPH. With it the second index has to be a set of strings.
  EXPECT_EQ(check({array({r, r})}, ETC_DATAFRAME | ETC_SKIPH), 1);
  EXPECT_EQ(printed, message);
  EXPECT_EQ(check({array({s, r})}, ETC_DATAFRAME), 1);
  EXPECT_EQ(check({array({r})}, ETC_DATAFRAME), 1);
  EXPECT_EQ(check({array({r, s}), array({r, s})}, ETC_DATAFRAME), 1);
}

TEST_F(EtcShapeTest, ArraysOfOneTableShareTheirIndexSets) {
  kvset *r = range(1, 3);
  kvset *other = range(5, 9);
  kvset *s = words({"a", "b"});
  // Same words as s but another set. The check below refuses the pair, so string sets are compared
  // by identity and not by content, while two different ranges go together.
  kvset *t = words({"a", "b"});
  EXPECT_EQ(check({array({r, s}), array({r, s})}, 0), 0);
  EXPECT_EQ(check({array({r, s}), array({other, s})}, 0), 0);  // any range where the first has one
  EXPECT_EQ(check({array({r, s}), array({r, t})}, 0), 1);
  EXPECT_EQ(printed, "ETC: List of incompatible arrays.\n");
  EXPECT_EQ(check({array({s}), array({r})}, 0), 1);
  EXPECT_EQ(check({array({r, s}), array({r})}, 0), 1);
  EXPECT_EQ(printed, "ETC: Arrays of different dimensions for `diskdata'.\n");
}

}  // namespace

namespace {

// ---- Union cells ----

class EtcUnionTest : public EtcTest {
 protected:
  // The model points into this vector, so it must not grow while a test runs, and TearDown takes
  // the pointer out of the model before the vector ends.
  std::vector<kvutype> types = std::vector<kvutype>(1);
  int any = 0;
  kvunion *cell = nullptr;

  void SetUp() override {
    EtcTest::SetUp();
    model->types = types.data();
    model->nbtypes = 1;
    kvutype &ut = types[0];
    // The kind of type is in the low part of the word and the type's own code above
    // KV_TYP_CODESHIFT. That code is what the calls below take as the type.
    ut.type = KV_TYP_UNION | static_cast<uint32_t>(KV_TYP_FIRSTUSER) << KV_TYP_CODESHIFT;
    ut.index = -1;
    kvunionsetmembers(model.get(), &ut, nullptr, 0);
    any = KV_TYP_FIRSTUSER;
    // Comes after the type is in the model, because the value is created from the type code alone.
    // TearDown goes the other way round: the value first, then the model's types.
    cell = static_cast<kvunion *>(kvvalcreate(&ctx, static_cast<uint32_t>(any), nullptr, 0));
  }
  void TearDown() override {
    kvvaldelete(&ctx, static_cast<uint32_t>(any), cell);
    model->types = nullptr;
    model->nbtypes = 0;
    EtcTest::TearDown();
  }
  // The first token of text stored into the union: "TYPE:VALUE" or "fail".
  std::string store(const char *textin, int options) {
    // ETC_TYPEDCSV includes the ETC_CSV bit, so it selects the csv scanner as well.
    const bool csv = (options & ETC_CSV) != 0;
    std::ofstream(path("in.txt"), std::ios::binary | std::ios::trunc) << textin;
    EXPECT_GE(kvmod_ni()->openfile(&ctx, F_INPUT, path("in.txt").c_str()), 0);
    etcscanner s;
    etcinitscanner(&s, &ctx, "in.txt", '.', ',', csv);
    etcgetc(&s);
    std::string out = "fail";
    printed = messages([&] {
      const int token = etcnexttoken(&s);
      // On a refusal the lambda ends with the preset "fail", and the clean-up after it still runs.
      if (etcsetcell(&s, token, options, cell) != 0) return;
      kvvalue v{};
      const int type = kvmod_ni()->getunvalue(&ctx, cell, &v);
      char buf[64];
      if (type == KV_TYP_REAL)
        std::snprintf(buf, sizeof buf, "%g", v.r);
      else if (type == KV_TYP_STRING)
        std::snprintf(buf, sizeof buf, "%s", v.s ? v.s : "");
      else
        std::snprintf(buf, sizeof buf, "%d", v.i);
      out = std::to_string(type) + ":" + buf;
    });
    etcendscanner(&s);
    kvmod_ni()->closefile(&ctx, F_INPUT);
    return out;
  }
};

// Texts that are no number or boolean go through the union type's own conversion
// (typefromstr), which the runtime does not give for unions yet: they are not shown here.
TEST_F(EtcUnionTest, TypedCsvCellsTakeTheirKind) {
  // The number before the colon is the type the union took: 1 integer, 2 real, 4 boolean. 7.0
  // stays real although it is whole, and 4294967296, too large for an int, becomes real; %g then
  // shows six digits of it.
  EXPECT_EQ(store("7", ETC_TYPEDCSV), "1:7");
  EXPECT_EQ(store("-7", ETC_TYPEDCSV), "1:-7");
  EXPECT_EQ(store("7.0", ETC_TYPEDCSV), "2:7");
  EXPECT_EQ(store("4294967296", ETC_TYPEDCSV), "2:4.29497e+09");
  EXPECT_EQ(store("TRUE", ETC_TYPEDCSV), "4:1");
  EXPECT_EQ(store("false", ETC_TYPEDCSV), "4:0");
}

TEST_F(EtcUnionTest, FreeDialectTokensTakeTheirKind) {
  EXPECT_EQ(store("12", 0), "1:12");
  EXPECT_EQ(store("1.5", 0), "2:1.5");
  EXPECT_EQ(store("True", 0), "4:1");
  EXPECT_EQ(store("FALSE", 0), "4:0");
  EXPECT_EQ(store(",", 0), "fail");
}

}  // namespace

namespace {

// ---- Values of module types ----

// A module type of the test whose text is as many 'x' as the int it holds.
int repeattostring(kvexecctx *, void *, void *obj, char *buf, int size, int) {
  // Follows the rule of snprintf: the text is cut to the buffer and ended by a zero, but the full
  // length is returned. With n = 512 and size = 512, 511 characters are written and 512 returned,
  // which tells the caller that it needs 513 bytes.
  const int n = *static_cast<int *>(obj);
  for (int i = 0; i < n && i + 1 < size; ++i) buf[i] = 'x';
  if (size > 0) buf[n < size ? n : size - 1] = '\0';
  return n;
}
// The reverse of the function above: the length of the text becomes the value, and 0 reports
// success.
int repeatfromstring(kvexecctx *, void *, void *obj, const char *text, int, const char **) {
  *static_cast<int *>(obj) = static_cast<int>(std::strlen(text));
  return 0;
}
const kvdsotype kRepeat = {"repeat", 1, 0, nullptr, nullptr, repeattostring, repeatfromstring, nullptr, nullptr};

class EtcModTypeTest : public EtcTest {
 protected:
  std::vector<kvutype> types = std::vector<kvutype>(1);
  void SetUp() override {
    EtcTest::SetUp();
    types[0].type = KV_TYP_MODTYPE | static_cast<uint32_t>(KV_TYP_FIRSTUSER) << KV_TYP_CODESHIFT;
    types[0].index = -1;
    // For a module type this field carries the type's descriptor, through which its text functions
    // are reached.
    types[0].name = &kRepeat;
    model->types = types.data();
    model->nbtypes = 1;
  }
  void TearDown() override {
    model->types = nullptr;
    model->nbtypes = 0;
    EtcTest::TearDown();
  }
};

TEST_F(EtcModTypeTest, TextOfAnyLengthIsWrittenByTheStringRules) {
  EXPECT_TRUE(etctypeok(&ctx, KV_TYP_FIRSTUSER));
  int n = 3;
  kvvalue v{};
  // The value refers to n and does not copy it, so setting n in the loop below changes what is
  // written.
  v.p = &n;
  EXPECT_EQ(written(0, KV_TYP_FIRSTUSER, v), "\"xxx\"");
  EXPECT_EQ(written(ETC_NOQ, KV_TYP_FIRSTUSER, v), "xxx");
  // Past the 512 bytes of the first attempt: a buffer of the size needed.
  for (int size : {511, 512, 3000}) {
    n = size;
    EXPECT_EQ(written(ETC_NOQ, KV_TYP_FIRSTUSER, v), std::string(static_cast<size_t>(size), 'x')) << size;
  }
}

}  // namespace

// Lexer and keywords: the initial dictionary's keyword spellings, tokens of numbers and
// dots, comments, the newline rule, the line directive, backquote texts and identifiers.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "compiler/front/mcgram.h"
#include "compiler/front/mckeywords.h"
#include "compiler/front/mclexer.h"
#include "tests/compiler/front/mcfixture.h"
#include "tests/compiler/front/parsefixture.h"

namespace {

// Checks the keyword entries of the initial dictionary, then the token stream the lexer produces
// for short texts. LexTest::tokens() writes a text to a file, starts the compiler on it and reads
// up to T_EOI, keeping the value, line and file of each token and the captured messages. A test
// that reads several texts calls endcompiler() between them, and TearDown closes the last one. The
// recorded vectors grow from call to call, so a test clears them before it indexes into them.
std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(McFixture, EveryKeywordSpellingHasItsCodeAndMixedCaseIsAnIdentifier) {
  initdict();
  int spellings = 0;
  for (const kvmckeyword &k : mckeywords) {
    std::vector<std::string> forms{k.spelling};
    // The spelling _c is entered in lower case only; the lookup of _C further down must find
    // nothing.
    if (std::string(k.spelling) != "_c") forms.push_back(upper(k.spelling));
    for (const std::string &f : forms) {
      kvhte *e = kvfindstring(kvmcs.maindict, f.c_str(), KVDICO_FINDONLY);
      ASSERT_NE(e, nullptr) << f;
      EXPECT_EQ(e->level, MC_KEYWORD_LEVEL) << f;
      EXPECT_EQ(static_cast<int>(e->type), k.code) << f;
      ++spellings;
    }
  }
  // Each spelling counts twice, lower and upper case, except _c: 80 x 2 + 1 = 161. Adding or
  // removing a keyword changes this number.
  EXPECT_EQ(spellings, 161);
  EXPECT_EQ(kvfindstring(kvmcs.maindict, "initializations", KVDICO_FINDONLY)->type,
            kvfindstring(kvmcs.maindict, "INITIALISATIONS", KVDICO_FINDONLY)->type);
  kvhte *mixed = kvfindstring(kvmcs.maindict, "Forall", KVDICO_FINDONLY);
  // A mixed-case form may be missing or present as an untyped entry; either way it has no keyword
  // code.
  EXPECT_TRUE(mixed == nullptr || mixed->type == 0);
  EXPECT_EQ(kvfindstring(kvmcs.maindict, "_C", KVDICO_FINDONLY), nullptr);
  EXPECT_EQ(kvmcs.options, 3);
}

// Reads the tokens of a text as the parser would (newlines significant when nlends).
class LexTest : public mctest::ParseTest {
 protected:
  std::vector<int> tokens(const std::string &text, int nlends = 1) {
    write("t.kav", text);
    initcompiler(&ctx_, 0x10);
    EXPECT_GE(kvopenfile(&ctx_, 0, path("t.kav").c_str()), 0);
    // The file is opened directly with kvopenfile, so the include depth is set by hand to match
    // the one open source.
    kvmcs.includedepth = 1;
    initdict();
    setlexmode(nlends);
    // Capturing starts after the setup, so messages_ holds only what reading the tokens printed.
    testing::internal::CaptureStderr();
    std::vector<int> out;
    // The limit stops a lexer that never reaches T_EOI; the comparison with the expected tokens
    // then fails instead of the test hanging.
    for (int i = 0; i < 200; ++i) {
      int t = readtoken();
      // kvmclval is one shared variable that the next token may overwrite, so it is copied at
      // once.
      values_.push_back(kvmclval);
      int line = 0;
      const char *file = nullptr;
      getsrcloc(&line, nullptr, &file);
      lines_.push_back(line);
      files_.push_back(file ? file : "");
      out.push_back(t);
      if (t == T_EOI) break;
    }
    messages_ = testing::internal::GetCapturedStderr();
    return out;
  }
  void TearDown() override {
    // A non-null lexicon means a compiler is still open. It has to be ended before the base class
    // tears down the context it runs on.
    if (kvmcs.lexicon) endcompiler();
    ParseTest::TearDown();
  }
  std::vector<kvmccell> values_;
  std::vector<int> lines_;  // line and file where each token was read
  std::vector<std::string> files_;
  std::string messages_;
};

TEST_F(LexTest, DotsAndNumbers) {
  // The 1 must not swallow the following dot as a decimal point. The text has no newline, yet T_NL
  // still precedes T_EOI.
  EXPECT_EQ(tokens("1..3"), (std::vector<int>{T_INTCONST, T_DOTDOT, T_INTCONST, T_NL, T_EOI}));
  endcompiler();
  EXPECT_EQ(tokens("..."), (std::vector<int>{T_ELLIPSIS, T_NL, T_EOI}));
  endcompiler();
  // The longest token wins: three dots make the ellipsis and the fourth is left over as a plain
  // character.
  EXPECT_EQ(tokens("...."), (std::vector<int>{T_ELLIPSIS, '.', T_NL, T_EOI}));
  endcompiler();
  values_.clear();
  EXPECT_EQ(tokens("2.5 7"), (std::vector<int>{T_REALCONST, T_INTCONST, T_NL, T_EOI}));
  EXPECT_EQ(values_[0].r, 2.5);
  EXPECT_EQ(values_[1].i, 7);
}

TEST_F(LexTest, NestedCommentsAndCommentLines) {
  // Comments nest, so the first closing mark ends only the inner one. A comment up to the end of
  // the line leaves the newline itself significant.
  EXPECT_EQ(tokens("(! a (! b !) c !) 1 ! rest\n"), (std::vector<int>{T_INTCONST, T_NL, T_EOI}));
  EXPECT_TRUE(messages_.empty()) << messages_;
}

TEST_F(LexTest, NewlineEndsAStatementUnlessTheLineEndsInAContinuation) {
  // An operator at the end of a line continues the statement, whereas one at the start of the next
  // line comes too late, as the second text shows. The keyword is continues a line in the same
  // way.
  EXPECT_EQ(tokens("1 +\n2\n"), (std::vector<int>{T_INTCONST, '+', T_INTCONST, T_NL, T_EOI}));
  endcompiler();
  EXPECT_EQ(tokens("1\n+2\n"), (std::vector<int>{T_INTCONST, T_NL, '+', T_INTCONST, T_NL, T_EOI}));
  endcompiler();
  EXPECT_EQ(tokens("x is\ninteger\n"), (std::vector<int>{T_NEWIDENT, T_IS, T_INTEGER, T_NL, T_EOI}));
  endcompiler();
  // Without the newline rule only `do` ends a line; the file end still ends the statement.
  EXPECT_EQ(tokens("do\n1\n2", 0), (std::vector<int>{T_DO, T_NL, T_INTCONST, T_INTCONST, T_NL, T_EOI}));
  endcompiler();
  // After a semicolon the statement is already finished, so the file end adds no T_NL.
  EXPECT_EQ(tokens("1;", 0), (std::vector<int>{T_INTCONST, ';', T_EOI}));
}

TEST_F(LexTest, LineDirectiveOnlyAtTheStartOfALine) {
  // After the directive the next line is line 100 of the named file.
  EXPECT_EQ(tokens("#line 100 \"other.kav\"\nx\n")[1], T_NEWIDENT);
  EXPECT_EQ(lines_[1], 100);
  EXPECT_EQ(files_[1], "other.kav");
  endcompiler();
  lines_.clear();
  EXPECT_EQ(tokens("1 #line 100\n2\n"), (std::vector<int>{T_INTCONST, T_NL, T_INTCONST, T_NL, T_EOI}));
  EXPECT_EQ(lines_[2], 2);
}

TEST_F(LexTest, BackquoteTextsAndFileContents) {
  values_.clear();
  // A newline right after the opening backquote is dropped, while the one before the closing
  // backquote belongs to the text.
  EXPECT_EQ(tokens("`\nab\nc\n`\n"), (std::vector<int>{T_STRCONST, T_NL, T_EOI}));
  EXPECT_STREQ(values_[0].s, "ab\nc\n");
  endcompiler();
  values_.clear();
  // A tag after the opening backquote must be repeated before the closing one, so the text may
  // contain backquotes itself.
  EXPECT_EQ(tokens("`EOT\nx`y\nEOT` 5\n"), (std::vector<int>{T_STRCONST, T_INTCONST, T_NL, T_EOI}));
  EXPECT_STREQ(values_[0].s, "x`y\n");
  endcompiler();
  values_.clear();
  write("content.txt", "file text");
  // Without a newline after it, the text between the backquotes is a file name and the constant is
  // the content of that file.
  EXPECT_EQ(tokens("`" + path("content.txt") + "`"), (std::vector<int>{T_STRCONST, T_NL, T_EOI}));
  EXPECT_STREQ(values_[0].s, "file text");
  endcompiler();
  tokens("`\nnever closed\n");
  EXPECT_NE(messages_.find("E-210"), std::string::npos) << messages_;
}

TEST_F(LexTest, IdentifiersKeywordsAndFieldNames) {
  values_.clear();
  // After a dot a keyword is read as an ordinary name, so a field may be called end.
  EXPECT_EQ(tokens("Forall forall FORALL a.end"),
            (std::vector<int>{T_NEWIDENT, T_FORALL, T_FORALL, T_NEWIDENT, '.', T_NEWIDENT, T_NL, T_EOI}));
  EXPECT_STREQ(values_[0].sym->name, "Forall");
  EXPECT_STREQ(values_[5].sym->name, "end");
}

TEST_F(LexTest, QualifiedNames) {
  values_.clear();
  // The qualified name is a single token whose symbol is called just x. Reading it also enters the
  // unknown qualifier in the dictionary as a namespace.
  EXPECT_EQ(tokens("ns~x"), (std::vector<int>{T_QNEWIDENT, T_NL, T_EOI}));
  EXPECT_STREQ(values_[0].sym->name, "x");
  kvhte *ns = kvfindstring(kvmcs.maindict, "ns", KVDICO_FINDONLY);
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(ns->type, MCK_NAMESPACE);
  endcompiler();
  // A qualifier that names a variable is refused.
  write("t.kav", "v~x");
  // The setup of tokens() is repeated here because v must become a variable after initdict() and
  // before the first token is read.
  initcompiler(&ctx_, 0x10);
  ASSERT_GE(kvopenfile(&ctx_, 0, path("t.kav").c_str()), 0);
  kvmcs.includedepth = 1;
  initdict();
  kvfindstring(kvmcs.maindict, mcintern("v"), 1)->type = STRUCT_REF | 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(readtoken(), T_LEXERR);
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("E-181"), std::string::npos) << messages;
}

TEST_F(LexTest, InvalidAnnotationLineIsAWarningAndSkipped) {
  // The names 1bad and good. are refused with a warning each, and ok is accepted. None of the
  // annotation lines yields a token.
  EXPECT_EQ(tokens("!@1bad text\n!@good. x\n!@ok value\n3", 0), (std::vector<int>{T_INTCONST, T_NL, T_EOI}));
  EXPECT_EQ(mctest::ParseTest::count(messages_, "W-211"), 2) << messages_;
}

}  // namespace

// Regular expressions where a model cannot look: how often patterns are compiled through
// the per-run cache, ill-formed UTF-8 in patterns and subjects, long texts, and the cache
// emptied by the parameter and by the end of the run.
#include <string>
#include <vector>

#include "modules/system/sysregex.h"
#include "modules/system/sysregsize.h"
#include "sysfixture.h"

class RegexTest : public SysTest {
 protected:
  // regmatch(t, pattern, start, flags): true, false, or -1 when the routine failed.
  int match(systext *t, const char *pattern, int start = 0, int flags = 0) {
    pushInt(flags);
    pushInt(start);
    pushPtr(pattern);
    pushPtr(t);
    if (run(1534) != 0) return -1;
    return static_cast<int>((ctx.sp--)->i);
  }
  // regreplace(t, pattern, replacement, start, flags): the count, or -1 after a failure.
  int replace(systext *t, const char *pattern, const char *replacement, int flags = 0) {
    pushInt(flags);
    pushInt(0);
    pushPtr(replacement);
    pushPtr(pattern);
    pushPtr(t);
    if (run(1536) != 0) return -1;
    return static_cast<int>((ctx.sp--)->i);
  }
  void setcachesize(int size) {
    int typeword = 0;
    pushInt(size);
    pushInt(kvmod_findparamsvc<sys_params>("sys_regcache", &typeword, 0, nullptr, nullptr));
    ASSERT_EQ(run(1), 0);
  }
};

TEST_F(RegexTest, AlternatingPatternsCompileEachTimeOnlyWithOneEntry) {
  systext *t = text("abc");
  const char *a = intern("a"), *b = intern("b");
  struct Case {
    int size;
    long compiles;  // for six uses alternating a and b
  };
  for (const Case &k : {Case{1, 6}, Case{2, 2}, Case{3, 2}}) {
    setcachesize(k.size);
    const long before = sysregcompilecount();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(match(t, a), 1);
      EXPECT_EQ(match(t, b), 1);
    }
    EXPECT_EQ(sysregcompilecount() - before, k.compiles) << "cache of " << k.size;
  }
  txtrelease(c, t);
}

TEST_F(RegexTest, TheLeastUsedPatternGivesWayAndFlagsAreTheirOwnKey) {
  systext *t = text("aAb");
  const char *a = intern("a"), *b = intern("b"), *x = intern("x");
  setcachesize(2);
  long before = sysregcompilecount();
  EXPECT_EQ(match(t, a), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(match(t, b), 1);
  EXPECT_EQ(match(t, x), 0);  // pushes out a, passed over while b was used
  EXPECT_EQ(match(t, b), 1);
  EXPECT_EQ(sysregcompilecount() - before, 3);
  EXPECT_EQ(match(t, a), 1);
  EXPECT_EQ(sysregcompilecount() - before, 4);
  before = sysregcompilecount();
  EXPECT_EQ(match(t, a, 0, 0x20000), 1);  // the same address with REG_ICASE: another key
  EXPECT_EQ(sysregcompilecount() - before, 1);
  txtrelease(c, t);
}

TEST_F(RegexTest, SettingTheParameterOrEndingTheRunDropsCompiledPatterns) {
  systext *t = text("abc");
  const char *a = intern("a");
  EXPECT_EQ(match(t, a), 1);
  ASSERT_NE(c->regcache, nullptr);
  setcachesize(3);  // the same size: the entries go, the array stays
  EXPECT_NE(c->regcache, nullptr);
  long before = sysregcompilecount();
  EXPECT_EQ(match(t, a), 1);
  EXPECT_EQ(sysregcompilecount() - before, 1);
  setcachesize(5);  // another size: the array goes too
  EXPECT_EQ(c->regcache, nullptr);
  EXPECT_EQ(match(t, a), 1);
  txtrelease(c, t);
  newrun();  // the old run's patterns are freed with its context (the leak check sees it)
  EXPECT_EQ(c->regcache, nullptr);
}

TEST_F(RegexTest, IllFormedPatternIsAnInvalidExpressionAndFreesItsEntry) {
  systext *t = text("abc");
  const char *bad = intern("a\xff");
  std::string out = messages([&] { EXPECT_EQ(match(t, bad), -1); });
  EXPECT_EQ(out, "SYSTEM: RegExp: Invalid regular expression.\n");
  out = messages([&] { EXPECT_EQ(match(t, nullptr), -1); });
  EXPECT_EQ(out, "SYSTEM: RegExp: Invalid regular expression.\n");
  const long before = sysregcompilecount();
  EXPECT_EQ(match(t, intern("b")), 1);
  EXPECT_EQ(sysregcompilecount() - before, 1);
  txtrelease(c, t);
}

TEST_F(RegexTest, IllFormedSubjectBytesAreCharactersOfTheirOwn) {
  systext *t = text("a\xff\x80z\xc3");  // a lone lead, a lone continuation, a cut sequence
  EXPECT_EQ(match(t, intern("^a..z.$"), 0, 0x10000), 1);
  EXPECT_EQ(match(t, intern("^a.z"), 0, 0x10000), 0);
  EXPECT_EQ(replace(t, intern("[^az]"), intern("_"), 0x10000), 3);
  EXPECT_EQ(bytes(t), "a__z_");
  systext *u = text("é\xe9x");
  EXPECT_EQ(replace(u, intern("x"), intern("\\\\")), 1);
  EXPECT_EQ(bytes(u), "é\xe9\\");
  txtrelease(c, u);
  txtrelease(c, t);
}

TEST_F(RegexTest, StartPositionsCountCharactersAsTheTextDoes) {
  // "é€" is two characters of five bytes: the digit is character 3.
  systext *t = text("é€7");
  EXPECT_EQ(match(t, intern("[0-9]"), 0, 0), 1);
  EXPECT_EQ(match(t, intern("€7"), 2, 0), 1);
  EXPECT_EQ(match(t, intern("^7"), 3, 0), 1);
  EXPECT_EQ(match(t, intern("^7"), 4, 0), 0);
  txtrelease(c, t);
}

TEST_F(RegexTest, ReplacingThroughALongTextMakesOnePass) {
  std::string s;
  for (int i = 0; i < 100000; ++i) s += "ab12";
  systext *t = text(s);
  EXPECT_EQ(replace(t, intern("[0-9]+"), intern("#"), 0x10000), 100000);
  EXPECT_EQ(txtlen(t), 300000);
  EXPECT_EQ(t->nchars, 300000);  // pure ASCII text and replacement: counted
  EXPECT_EQ(bytes(t).substr(0, 9), "ab#ab#ab#");
  txtrelease(c, t);
}

TEST_F(RegexTest, ReplacementChecks) {
  systext *t = text("ab");
  const char *pattern = intern("\\(a\\)");
  struct Case {
    const char *replacement;
    const char *message;
  };
  std::string refs;
  for (int i = 0; i < 33; ++i) refs += "\\1";
  const Case cases[] = {
      {"\\2", "SYSTEM: Invalid replacement string `\\2'.\n"},
      {"x\\", "SYSTEM: Invalid replacement string `x\\'.\n"},
      {"\\n", "SYSTEM: Invalid replacement string `\\n'.\n"},
      {intern(refs.c_str()), nullptr},
  };
  for (const Case &k : cases) {
    const std::string out = messages([&] { EXPECT_EQ(replace(t, pattern, intern(k.replacement)), -1); });
    const std::string want = k.message ? k.message : "SYSTEM: Too many references in `" + refs + "'.\n";
    EXPECT_EQ(out, want);
  }
  EXPECT_EQ(bytes(t), "ab");
  EXPECT_EQ(replace(t, pattern, intern("\\1\\1\\\\")), 1);
  EXPECT_EQ(bytes(t), "aa\\b");
  txtrelease(c, t);
}

TEST_F(RegexTest, ConstantTextIsRefusedAndEmptyTextGivesNothing) {
  systext *t = text("abc");
  t->refs |= kTextConst;
  const std::string out = messages([&] { EXPECT_EQ(replace(t, intern("b"), intern("x")), -1); });
  EXPECT_EQ(out, "SYSTEM: Trying to modify a constant.\n");
  t->refs &= ~kTextConst;
  EXPECT_EQ(replace(nullptr, intern("b"), intern("x")), 0);
  txtrelease(c, t);
}

// Written-out sizes at the two limits: nested bounds multiply, copies past a bound's
// minimum and parts under '?' or '*' are optional, a bracket or an escape is one
// position, basic syntax bounds and groups with backslashes, a missing minimum is 0, and
// unclosed groups still count. Bounds past 255, below their minimum or holding more
// than digits and commas are refused.
TEST(RegexSize, PatternsPastTheWrittenOutLimitsAreRefused) {
  constexpr auto fits = sysregverdict::fits, large = sysregverdict::toolarge, bad = sysregverdict::badbound;
  struct Case {
    const char *pattern;
    bool extended;
    sysregverdict verdict;
  };
  const Case cases[] = {
      {"x{200}{200}", true, fits},  // 40,000 positions, three words of stack each
      {"x{255}{255}", true, large},
      {"x{255}{255}{2}", true, large},
      {"(x|y){255}{255}", true, large},
      {"[{}]{200}{200}", true, fits},
      {"(x){200}{200}", true, large},  // a group: four words a position
      {"(x){120}{120}", true, fits},
      {"a|)lib{200}{200}", true, large},
      {"\\{{255}{255}{2}", true, large},
      {"x?{45}{45}", true, fits},  // 2,025 optional
      {"x?{46}{46}", true, large},
      {"x{0,45}{45}", true, fits},
      {"x{0,46}{46}", true, large},
      {"x{,46}{46}", true, large},
      {"x{1,}{46}{46}", true, large},  // the copy past the minimum is optional
      {"x+{46}{46}", true, large},
      {"x*{46}{46}", true, large},
      {"(x?y?){26}{26}", true, fits},  // 2,028: the group is a position too
      {"(x?y?){27}{27}", true, large},
      {"x|y?{46}{46}", true, large},
      {"((((x?{46}){46}", true, large},
      {"x{255}{255}{2}", false, fits},  // braces are literals in basic syntax
      {"x\\{255\\}\\{255\\}\\{2\\}", false, large},
      {"\\(x*\\)\\{46\\}\\{46\\}", false, large},
      {"\\(x*\\)\\{32\\}\\{32\\}", false, fits},
      {"*{46}", false, fits},
      {"x?{9}{~9}{9}", true, bad},
      {"a{1,2~1}", true, bad},
      {"a{#1}", true, bad},
      {"a\\{+1\\}", false, bad},
      {"a{~1}", false, fits},  // literals in basic syntax
      {"a{~1", true, fits},
      {"(a|){255}{255}", true, large},  // an empty alternative makes the group optional
      {"(|a){46}{46}", true, large},
      {"(a|b){255}{255}", true, large},
      {"(a|b){255}", true, fits},
      {"[+-[=(0]{200}{200}", true, fits},  // a range ends at the '[' it names
      {"()a{46}{46}", true, fits},
      {"(x?){8}\\1", true, fits},  // with a back-reference: 16 optional positions
      {"(x?){9}\\1", true, large},
      {"x?{9}{9}{9}\\0", true, large},
      {"\\(x*\\)\\{9\\}\\1", false, large},
      {"(a)(b)\\2\\1", true, fits},
      {"(){25}{255}{255}", true, large},  // a group is a position of its own
      {"^{255}{255}{2}", true, large},
      {"a{8000000000,41}", true, bad},  // the engine's own check wraps around
      {"a{256}", true, bad},
      {"a{3,2}", true, bad},
      {"a{1,2,}", true, bad},
      {"a{}", true, bad},
      {"a{,}", true, fits},  // from 0 without end, as "*"
      {"a\\{300\\}", false, bad},
      {"{25}{255}{255}", true, large},  // a bound after nothing repeats an empty item
      {"(a)|{255}{25}{255}", true, large},
      {"({255}{255}{2})", true, large},
  };
  for (const Case &k : cases) {
    const std::string p = k.pattern;
    EXPECT_EQ(sysregcheck(std::vector<wchar_t>(p.begin(), p.end()), k.extended, false), k.verdict) << p;
  }
  // Depth costs no stack of the check's own.
  const std::string deep = std::string(200000, '(') + "x" + std::string(200000, ')');
  EXPECT_EQ(sysregcheck(std::vector<wchar_t>(deep.begin(), deep.end()), true, false), large);
}

TEST_F(RegexTest, PatternsTooLargeForTheEngineOrWithApproximateBoundsFail) {
  systext *t = text("xxxx");
  std::string out = messages([&] { EXPECT_EQ(match(t, intern("x{255}{255}{4}"), 0, 0x10000), -1); });
  EXPECT_EQ(out, "SYSTEM: Out of memory error.\n");
  out = messages([&] { EXPECT_EQ(match(t, intern("x?{9}{~9}{9}"), 0, 0x10000), -1); });
  EXPECT_EQ(out, "SYSTEM: RegExp: Invalid content of {}.\n");
  out = messages([&] { EXPECT_EQ(match(t, intern("x?{9}{9}{9}\\0"), 0, 0x10000), -1); });  // hung backtracking
  EXPECT_EQ(out, "SYSTEM: Out of memory error.\n");
  EXPECT_EQ(match(t, intern("^(x?){4}\\1$"), 0, 0x10000), 1);
  txtrelease(c, t);
}

// kvxml's path-query compiler: the compiled form of paths and predicates (steps, code
// words, constants), its error reports with their positions, the limits that keep deep
// input off the native stack, and the evaluator on predicates too deep for its local
// stack. What a model can see of the selections is in tests/models/xml.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/modules/modfixture.h"
#include "xmlpath.h"

// Compiles path queries from text and checks what comes out: step records chained by offsets,
// predicate code as 32-bit words, and constants that the code words reach by offset. The fixture
// owns one query, which each compile frees and fills again, so a test reads its steps and code
// before it compiles the next path. Two tests go on to evaluation: they build a small document,
// bind the query to it with xpathinit, and then run it. Names are interned strings, so they are
// compared by address.
extern "C" int kvxml_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

class XmlPathTest : public ModuleTest {
 protected:
  xmlcontext xc{};
  xmlenv env{};
  xpathquery q{};

  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_EQ(kvxml_init(kvgetnitable(), &ifversion, &version, &table), 0);
    env = xmlenv{&ctx, &xc};
  }
  void TearDown() override {
    xpathfree(&q);
    ModuleTest::TearDown();
  }
  // Compiles the path; its messages, "" when it compiled.
  std::string compile(const std::string &path) {
    // Dropping the earlier query first lets one test compile several paths in a row. Step pointers
    // taken before this call must not be used after it.
    xpathfree(&q);
    std::string shown = messages([&] { xpathcompile(&ctx, path.c_str(), &q); });
    return shown;
  }
  // Follows the chain from firststep. A step's next counts 4-byte units while xpathstepat takes
  // bytes, hence the factor 4. The loop is bounded by nsteps, so the offset computed after the
  // last step is never looked up.
  std::vector<const xpathsteprec *> steps() const {
    std::vector<const xpathsteprec *> out;
    int32_t at = q.firststep;
    for (int i = 0; i < q.nsteps; ++i) {
      out.push_back(xpathstepat(&q, at));
      at = out.back()->next * 4;
    }
    return out;
  }
  // codelen is in bytes, so a quarter of it is the number of words.
  std::vector<int32_t> code() const { return {xpathcode(&q), xpathcode(&q) + q.codelen / 4}; }
  // The offset is the operand word that follows an instruction such as XOP_PUSHNUM. The value is
  // copied out bytewise, which asks nothing of its alignment.
  double number(int32_t offset) const {
    double v;
    std::memcpy(&v, xpathconst(&q, offset), sizeof v);
    return v;
  }
  // Here the constant is itself a pointer to an interned name, not the characters, so callers
  // compare it with interned() by address.
  const char *name(int32_t offset) const {
    const char *v;
    std::memcpy(&v, xpathconst(&q, offset), sizeof v);
    return v;
  }
  const char *interned(const char *s) { return kvmod_ni()->regstring(&ctx, s); }
};

// A step without a predicate is marked XP_NOPRED and adds no code at all, not even a closing
// XOP_END.
TEST_F(XmlPathTest, ChildStepsHaveNoCode) {
  ASSERT_EQ(compile("a/b"), "");
  const auto s = steps();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]->axis, XP_AXIS_DEFAULT);
  EXPECT_EQ(s[1]->axis, XP_AXIS_DEFAULT);
  EXPECT_EQ(s[0]->name, interned("a"));
  EXPECT_EQ(s[1]->name, interned("b"));
  EXPECT_EQ(s[0]->pred, XP_NOPRED);
  EXPECT_EQ(q.codelen, 0);
  EXPECT_EQ(q.absolute, 0);
}

TEST_F(XmlPathTest, DoubleSlashIsOneDescendantOrSelfStep) {
  ASSERT_EQ(compile("//b"), "");
  const auto s = steps();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]->axis, XP_AXIS_DESCSELF);
  EXPECT_EQ(s[0]->name, interned("b"));
  EXPECT_EQ(q.absolute, 1);
}

TEST_F(XmlPathTest, NodeTestsAndAxes) {
  struct Case {
    const char *path;
    uint8_t axis, kind;
  };
  // The star follows its axis: elements on the default axis, attributes on the attribute axis. The
  // blank inside "comment( )" must be accepted.
  for (const Case k :
       {Case{"*", XP_AXIS_DEFAULT, XML_ELT}, Case{".", XP_AXIS_SELF, XP_ANYKIND},
        Case{"..", XP_AXIS_PARENT, XP_ANYKIND}, Case{"attribute::*", XP_AXIS_ATTRIBUTE, XML_ATTR},
        Case{"attribute::id", XP_AXIS_ATTRIBUTE, XML_ATTR}, Case{"child::text()", XP_AXIS_CHILD, XML_TXT},
        Case{"following::comment( )", XP_AXIS_FOLLOWING, XML_COM},
        Case{"descendant::cdata()", XP_AXIS_DESCENDANT, XML_CDATA},
        Case{"self::processing-instruction()", XP_AXIS_SELF, XML_PINST},
        Case{"descendant-or-self::node()", XP_AXIS_DESCSELF, XP_ANYKIND},
        Case{"parent::data()", XP_AXIS_PARENT, XML_DATA}}) {
    ASSERT_EQ(compile(k.path), "") << k.path;
    ASSERT_EQ(q.nsteps, 1) << k.path;
    EXPECT_EQ(steps()[0]->axis, k.axis) << k.path;
    EXPECT_EQ(steps()[0]->kindtest, k.kind) << k.path;
  }
}

TEST_F(XmlPathTest, NumberPredicateComparesThePosition) {
  ASSERT_EQ(compile("a[2]"), "");
  const auto c = code();
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0], XOP_PUSHNUM);
  EXPECT_EQ(number(c[1]), 2.0);
  EXPECT_EQ((std::vector<int32_t>{c[2], c[3], c[4]}), (std::vector<int32_t>{XOP_POSITION, XOP_NUMEQ, XOP_END}));
  // Zero is a real position, the start of the code, and so differs from XP_NOPRED.
  EXPECT_EQ(steps()[0]->pred, 0);
  // The constant and the position are both on the stack when XOP_NUMEQ compares them.
  EXPECT_EQ(q.maxdepth, 2);
}

// An attribute alone becomes XOP_HASATTR, which only asks whether it is there. Once it is
// compared, XOP_ATTR fetches its value for XOP_STREQ instead.
TEST_F(XmlPathTest, AttributeAloneTestsItsExistence) {
  ASSERT_EQ(compile("a[@id]"), "");
  auto c = code();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], XOP_HASATTR);
  EXPECT_EQ(name(c[1]), interned("id"));
  EXPECT_EQ(c[2], XOP_END);

  ASSERT_EQ(compile("a[@id = 'x']"), "");
  c = code();
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[0], XOP_ATTR);
  EXPECT_EQ(c[2], XOP_PUSHSTR);
  EXPECT_STREQ(xpathconst(&q, c[3]), "x");
  EXPECT_EQ(c[4], XOP_STREQ);
  EXPECT_EQ(c[5], XOP_END);
}

TEST_F(XmlPathTest, NumberAgainstStringEqualitySwapsAndFormats) {
  ASSERT_EQ(compile("a[3 = @n]"), "");
  // Equality compares as strings: the swap brings the number to the top, where XOP_NUMSTR formats
  // it, using the one temporary counted below. An ordering compares as numbers, so there the
  // attribute, already on top, is converted and no swap is needed. The constant offsets are taken
  // from the code itself, so only the instructions are being checked.
  EXPECT_EQ(code(), (std::vector<int32_t>{XOP_PUSHNUM, code()[1], XOP_ATTR, code()[3], XOP_SWAP, XOP_NUMSTR, 0,
                                          XOP_STREQ, XOP_END}));
  EXPECT_EQ(q.maxtemps, 1);
  ASSERT_EQ(compile("a[3 < @n]"), "");
  EXPECT_EQ(code(), (std::vector<int32_t>{XOP_PUSHNUM, code()[1], XOP_ATTR, code()[3], XOP_STRNUM, XOP_LT, XOP_END}));
}

TEST_F(XmlPathTest, OrJumpsPastItsRightOperand) {
  ASSERT_EQ(compile("a[true() or false()]"), "");
  // The operand counts bytes from the XOP_OR word: that word is at byte 4, and 4 + 12 = 16 is
  // where XOP_END stands, just after XOP_FALSE.
  EXPECT_EQ(code(), (std::vector<int32_t>{XOP_TRUE, XOP_OR, 12, XOP_FALSE, XOP_END}));
  EXPECT_EQ(q.maxdepth, 2);  // counted as if the left operand stayed while the right one is pushed
}

TEST_F(XmlPathTest, ErrorsNameTheTokenAndItsPosition) {
  struct Case {
    const char *path, *message;
  };
  // Positions count from 1 and name the start of the offending token, so the second "=" of "a[1 =
  // 1 = 1]" is at 9. When the input ends too early, the position is one past its last character
  // and the token is shown empty.
  const Case cases[] = {
      {"a/@id", "XML: Parse error at 3: Unexpected token `@'.\n"},
      {"child::self::a", "XML: Parse error at 8: Duplicate axis.\n"},
      {"//child::a", "XML: Parse error at 3: Duplicate axis.\n"},
      {"ancestor::a", "XML: Parse error at 1: Unsupported axis `ancestor'.\n"},
      {"a['x", "XML: Parse error at 5: Unfinished string.\n"},
      {"a[@ 1]", "XML: Parse error at 5: Invalid attribute name.\n"},
      {"a[(1]", "XML: Parse error at 5: Expecting ')' but found `]'.\n"},
      {"a[1", "XML: Parse error at 4: Expecting ']' but found `'.\n"},
      {"a[last()]", "XML: Parse error at 3: Unknown function `last'.\n"},
      {"a[b]", "XML: Parse error at 3: Unexpected token `b'.\n"},
      {"a/elt()", "XML: Parse error at 3: Unsupported node type `elt'.\n"},
      {"a/text(1)", "XML: Parse error at 8: Expecting ')' but found `1'.\n"},
      {"a[1][2]", "XML: Parse error at 5: Unexpected token `['.\n"},
      {"a[1 = 1 = 1]", "XML: Parse error at 9: Expecting ']' but found `='.\n"},
      {"a[contains('x')]", "XML: Parse error at 15: Expecting ',' but found `)'.\n"},
      {"", "XML: Parse error at 1: Unexpected token `'.\n"},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(compile(k.path), k.message) << k.path;
    // A failed compile leaves no buffer behind.
    EXPECT_EQ(q.buf, nullptr) << k.path;
  }
}

TEST_F(XmlPathTest, LongDetailsAreCut) {
  const std::string word(300, 'x');
  const std::string shown = compile("a[" + word + "]");
  // The detail is held to 127 characters: 18 for the words up to the opening quote, 106 of the
  // name and 3 dots. The closing quote is lost in the cut, and the fourth dot is the message's own
  // full stop.
  const std::string expected = "XML: Parse error at 3: Unexpected token `" + std::string(127 - 18 - 3, 'x') + "....\n";
  EXPECT_EQ(shown, expected);
}

TEST_F(XmlPathTest, DeepInputEndsAsPathTooLong) {
  // The brackets are never closed, yet the length must be reported and not the missing ')'.
  EXPECT_EQ(compile("a[" + std::string(100000, '(') + "1"), "XML: Path too long.\n");
  std::string chain = "a[1";
  for (int i = 0; i < 100000; ++i) chain += " or 1";
  EXPECT_EQ(compile(chain + "]"), "XML: Path too long.\n");
  std::string many = "a";
  for (int i = 0; i < 70000; ++i) many += "/b";
  EXPECT_EQ(compile(many), "XML: Path too long.\n");
}

TEST_F(XmlPathTest, DeepPredicateRunsOnTheHeapStack) {
  xmldocrec doc{};
  xmlresetdoc(env, &doc, true);
  ASSERT_EQ(xmlnewelt(env, &doc), 0);
  const int32_t a = xmlnewelt(env, &doc);
  doc.nodes[a].pay.name = interned("a");
  xmllinknode(env, &doc, 0, XML_LASTCHILD, a);
  // 1 + (1 + (... + 1)): every operand waits on the stack for the one on its right.
  std::string sum = "1";
  // 400 rounds around the first 1 give 401 ones, so comparing with 401 selects the node and
  // comparing with 400 selects nothing.
  for (int i = 0; i < 400; ++i) sum = "1 + (" + sum + ")";
  for (const auto &[total, found] : {std::pair{401, a}, std::pair{400, -1}}) {
    ASSERT_EQ(compile("a[" + sum + " = " + std::to_string(total) + "]"), "");
    // Makes sure that the predicate really is too deep for the local stack; otherwise the test
    // would pass without reaching the heap one.
    EXPECT_GT(q.maxdepth, XP_LOCALSTACK);
    ASSERT_EQ(xpathinit(&ctx, &q, &doc, 0), 0);
    EXPECT_NE(q.deepstack, nullptr);
    EXPECT_EQ(xpathnext(&ctx, &xc, &q), found);
  }
  xmlfreenodes(&doc);
}

TEST_F(XmlPathTest, UnknownWordsAreReportedAndSkipped) {
  ASSERT_EQ(compile("a[true()]"), "");
  // Two words, XOP_TRUE and XOP_END; the code below puts an unknown word between them.
  ASSERT_EQ(q.codelen, 8);
  const int32_t damaged[] = {XOP_TRUE, 99, XOP_END};
  // 8 bytes more, the constants moved to the new end so that they stay aligned.
  q.buf = static_cast<char *>(std::realloc(q.buf, static_cast<size_t>(q.size) + 8));
  // q.size still holds the old size here, so both ends are computed from it and it may be raised
  // only afterwards. The two ranges can overlap, hence memmove.
  std::memmove(q.buf + q.size + 8 - q.constlen, q.buf + q.size - q.constlen, static_cast<size_t>(q.constlen));
  std::memcpy(q.buf, damaged, sizeof damaged);
  q.size += 8;
  q.codelen = 12;
  xmldocrec doc{};
  xmlresetdoc(env, &doc, true);
  ASSERT_EQ(xmlnewelt(env, &doc), 0);
  ASSERT_EQ(xpathinit(&ctx, &q, &doc, 0), 0);
  int32_t accepted = 0;
  EXPECT_EQ(messages([&] { accepted = xpathrun(&ctx, &xc, &q, 0, 0); }), "XML: Invalid instruction 99\n");
  // The unknown word leaves the stack alone, so the result of XOP_TRUE still decides.
  EXPECT_EQ(accepted, 1);
  xmlfreenodes(&doc);
}

}  // namespace

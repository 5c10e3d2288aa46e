// Text routines run on the stack as compiled code calls them: results, references, and
// operators taking their operands over (the compiler hands them values to keep).
#include <string>

#include "sysfixture.h"

class TextOpsTest : public SysTest {
 protected:
  // Runs a routine of two arguments (first on top) and returns its result slot.
  kvslot call2(int code, const void *first, const void *second) {
    pushPtr(second);
    pushPtr(first);
    EXPECT_EQ(run(code), 0);
    EXPECT_EQ(depth(), 1);
    return *ctx.sp--;
  }
  systext *textresult(int code, const void *first, const void *second) {
    return static_cast<systext *>(call2(code, first, second).p);
  }
  // One more reference on t, for an operator to take over while the test keeps t.
  static systext *lent(systext *t) {
    ++t->refs;
    return t;
  }
};

TEST_F(TextOpsTest, IntegerAndBooleanTextsKnowTheirCharacterCount) {
  pushInt(-2147483648LL);
  ASSERT_EQ(run(1302), 0);
  auto *t = static_cast<systext *>((ctx.sp--)->p);
  EXPECT_EQ(bytes(t), "-2147483648");
  EXPECT_EQ(t->nchars, 11);
  pushInt(1);
  ASSERT_EQ(run(1304), 0);
  auto *b = static_cast<systext *>((ctx.sp--)->p);
  EXPECT_EQ(bytes(b), "true");
  EXPECT_EQ(b->nchars, 4);
  txtrelease(c, t);
  txtrelease(c, b);
}

TEST_F(TextOpsTest, OperatorsTakeTheirOperandsOverAndReturnAReferenceOfTheirOwn) {
  systext *a = text("hello.txt"), *b = text(".txt"), *empty = text("");
  systext *r = textresult(1324, lent(a), lent(b));
  EXPECT_EQ(bytes(r), "hello");
  EXPECT_EQ(bytes(a), "hello.txt");
  EXPECT_EQ(r->refs, 1u);
  EXPECT_EQ(a->refs, 1u);  // the lent references were taken over and released
  EXPECT_EQ(b->refs, 1u);
  txtrelease(c, r);
  r = textresult(1321, lent(a), lent(empty));  // nothing to add: a itself, one more reference
  EXPECT_EQ(r, a);
  EXPECT_EQ(a->refs, 2u);
  EXPECT_EQ(empty->refs, 1u);
  txtrelease(c, r);
  EXPECT_EQ(textresult(1321, nullptr, nullptr), nullptr);
  r = textresult(1321, lent(a), lent(b));
  EXPECT_EQ(bytes(r), "hello.txt.txt");
  EXPECT_EQ(bytes(a), "hello.txt");
  txtrelease(c, r);
  r = textresult(1357, a, b);  // the operands exchanged; this form borrows
  EXPECT_EQ(bytes(r), ".txthello.txt");
  txtrelease(c, r);
  r = textresult(1325, text("hello"), "xhello");  // a temporary, released by the operator
  EXPECT_EQ(bytes(r), "hello");
  txtrelease(c, r);
  for (systext *t : {a, b, empty}) EXPECT_EQ(t->refs, 1u);
  for (systext *t : {a, b, empty}) txtrelease(c, t);
}

TEST_F(TextOpsTest, AssignmentAndAppendChangeOnlyTheirTargetAndTakeTheValueOver) {
  systext *t = text("old"), *s = text("a source of some length");
  pushPtr(lent(s));
  pushPtr(t);
  ASSERT_EQ(run(1315), 0);
  EXPECT_EQ(depth(), 0);
  EXPECT_EQ(bytes(t), "a source of some length");
  EXPECT_EQ(bytes(s), "a source of some length");
  EXPECT_EQ(s->refs, 1u);
  pushPtr(lent(s));
  pushPtr(t);
  ASSERT_EQ(run(1355), 0);
  EXPECT_EQ(bytes(t), "a source of some lengtha source of some length");
  EXPECT_EQ(s->refs, 1u);
  pushPtr(t);  // a value that is the target itself stays the variable's
  pushPtr(t);
  ASSERT_EQ(run(1315), 0);
  EXPECT_EQ(t->refs, 1u);
  pushPtr("!");
  pushPtr(nullptr);
  std::string shown = messages([&] { EXPECT_EQ(run(1356), kSysStop); });
  EXPECT_EQ(shown, "SYSTEM: Text not initialised.\n");
  txtrelease(c, t);
  txtrelease(c, s);
}

TEST_F(TextOpsTest, RepetitionChecksItsCountAndSizeWithoutOverflow) {
  systext *t = text("ab");
  pushInt(-1);
  pushPtr(lent(t));
  std::string shown = messages([&] { EXPECT_EQ(run(1327), kSysStop); });
  EXPECT_EQ(shown, "SYSTEM: Text iteration requires a positive integer.\n");
  ctx.sp = stack;
  pushInt(2000000000);
  pushPtr(lent(t));
  shown = messages([&] { EXPECT_EQ(run(1327), kSysStop); });
  EXPECT_EQ(shown, "SYSTEM: Text string too long.\n");
  ctx.sp = stack;
  pushInt(2000000000);
  pushPtr("ab");
  shown = messages([&] { EXPECT_EQ(run(1328), kSysStop); });
  EXPECT_EQ(shown, "SYSTEM: Text string too long.\n");
  ctx.sp = stack;
  pushInt(3);
  pushPtr(lent(t));
  ASSERT_EQ(run(1327), 0);
  auto *r = static_cast<systext *>((ctx.sp--)->p);
  EXPECT_EQ(bytes(r), "ababab");
  EXPECT_EQ(r->nchars, -1);
  txtrelease(c, r);
  EXPECT_EQ(bytes(t), "ab");
  EXPECT_EQ(t->refs, 1u);  // each lent reference was taken over, also on a refusal
  txtrelease(c, t);
}

TEST_F(TextOpsTest, ComparisonsAndCompareic) {
  systext *ab = text("ab"), *abc = text("abc");
  EXPECT_EQ(call2(1340, ab, abc).i, 1);
  EXPECT_EQ(call2(1341, abc, ab).i, 0);
  EXPECT_EQ(call2(1342, ab, nullptr).i, 0);
  EXPECT_EQ(call2(1347, nullptr, "").i, 1);  // null and empty are equal
  EXPECT_EQ(call2(1344, "ab", abc).i, 1);
  EXPECT_EQ(call2(1591, "ABC", "abd").i, -1);
  EXPECT_EQ(call2(1591, nullptr, "").i, 0);
  EXPECT_EQ(call2(1592, abc, ab).i, 1);
  ASSERT_EQ(run(1358), 0);  // the greatest text
  auto *top = static_cast<systext *>((ctx.sp--)->p);
  EXPECT_EQ(call2(1340, abc, top).i, 1);
  EXPECT_EQ(call2(1340, top, text("\xF4\x8F\xBF\xBE")).i, 0);
  txtrelease(c, top);
  txtrelease(c, ab);
  txtrelease(c, abc);
}

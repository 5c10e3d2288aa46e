// Editing routines where the model cannot look: the position cache a search leaves, the
// character counts kept after edits, and a text pasted into itself.
#include <string>

#include "sysfixture.h"

class TextEditTest : public SysTest {
 protected:
  // Runs a routine of three arguments (first on top).
  void call3(int code, const void *first, const void *second, int third) {
    pushInt(third);
    pushPtr(second);
    pushPtr(first);
    ASSERT_EQ(run(code), 0);
  }
};

TEST_F(TextEditTest, FindLeavesItsHitInThePositionCache) {
  systext *t = text("ééééé ééééé abc ééé abc");
  call3(1414, t, "abc", 3);
  const int pos = static_cast<int>((ctx.sp--)->i);
  EXPECT_EQ(pos, 13);
  ASSERT_GE(t->cslot, 0);
  EXPECT_EQ(c->poscache[t->cslot].ci, 13);
  EXPECT_EQ(c->poscache[t->cslot].byte, 22);
  EXPECT_EQ(txtcharpos(c, t, 13) - txtread(c, t), 22);
  txtrelease(c, t);
}

TEST_F(TextEditTest, EditsKeepOrDropTheCharacterCount) {
  struct Case {
    int code;
    const char *before, *piece;
    int pos;
    const char *after;
    int nchars;  // -1: no longer counted
  };
  const Case cases[] = {
      {1411, "abc", "é", 2, "aébc", 4},       // both counted: the sum
      {1412, "abc", "é", 2, "aébc", -1},      // a string's count is not known
      {1411, "", "é", 1, "é", -1},            // an empty text's count does not add up
      {1409, "aéc", "XY", 2, "aXY", 3},       // reaches the end: cut and append
      {1409, "abcdef", "é", 3, "abédef", 6},  // within: the count stays
  };
  for (const Case &k : cases) {
    systext *t = text(k.before);
    txtgetnchars(c, t);
    systext *piece = k.code == 1412 ? nullptr : text(k.piece);
    call3(k.code, t, piece ? static_cast<const void *>(piece) : k.piece, k.pos);
    EXPECT_EQ(bytes(t), k.after) << k.code << " " << k.before;
    EXPECT_EQ(t->nchars, k.nchars) << k.code << " " << k.before;
    txtrelease(c, piece);
    txtrelease(c, t);
  }
}

TEST_F(TextEditTest, TextPastedIntoItselfReadsItsOwnOldBytes) {
  systext *t = text("abcdefghijklmnop");
  call3(1411, t, t, 3);
  EXPECT_EQ(bytes(t), "ababcdefghijklmnopcdefghijklmnop");
  call3(1409, t, t, 30);
  EXPECT_EQ(bytes(t).substr(29), "ababcdefghijklmnopcdefghijklmnop");
  txtrelease(c, t);
}

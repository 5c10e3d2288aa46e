// Internal functions of the model's streams and of the read statements: open failures
// that set iostatus with status 13, stream queries, reading values with the rules of
// read and readln, matching constants, and line skipping.
#include <string>

#include "tests/runtime/exec/ioif_fixture.h"

namespace {

constexpr int kReadln = 0x1000;

class StreamIoTest : public kvtest::IoIfTest {
 protected:
  // kvopreadval: {read, value} ; the stack is left empty.
  struct Read {
    bool ok;
    kvslot value;
  };
  Read readval(int type) {
    pushi(type);
    EXPECT_EQ(kvif_readval(ctx()), 0);
    Read r{ctx_.sp->i != 0, {}};
    ctx_.sp--;
    if (r.ok) r.value = *ctx_.sp--;
    EXPECT_EQ(depth(), 0);
    return r;
  }
  bool readstring(int type, kvslot expected) {
    *++ctx_.sp = expected;
    pushi(type);
    EXPECT_EQ(kvif_readstring(ctx()), 0);
    return (ctx_.sp--)->i != 0;
  }
  bool readtext(const char *text, int flags = 0) {
    kvslot s;
    s.p = const_cast<char *>(text);
    return readstring(KV_TYP_STRING | flags, s);
  }
  int next() { return kvnextchar(ctx()); }
};

TEST_F(StreamIoTest, FailedOpenSetsTheIoStatusOfItsDirection) {
  ctx_.flags |= KVCTX_IOCTRL;
  struct Case {
    int mode, bit;
  } cases[] = {{F_INPUT, IOERR_IN}, {F_OUTPUT, IOERR_OUT}, {F_APPEND, IOERR_OUT}, {F_INPUT | F_INITBLOCK, IOERR_IN}};
  for (const Case &c : cases) {
    ctx_.iostatus = 0;
    pushi(c.mode);
    pushp("/dev/null/none.txt");
    messages([&] { EXPECT_EQ(kvif_fopen(ctx()), 13) << c.mode; });
    EXPECT_EQ(ctx_.iostatus, c.bit) << c.mode;
    EXPECT_EQ(depth(), 0);
  }
  // A module value naming the file: its tostring gives the name.
  ctx_.iostatus = 0;
  pushi(F_OUTPUT);
  pushp(nullptr);
  pushi(KV_TYP_FIRSTUSER + 3);  // no tostring service: cannot name a file
  EXPECT_EQ(kvif_xfopen(ctx()), 11);
  EXPECT_EQ(ctx_.iostatus, 0);
}

TEST_F(StreamIoTest, OpenSelectCloseAndQueries) {
  std::string name = path("out.txt");
  pushi(F_OUTPUT);
  pushp(name.c_str());
  ASSERT_EQ(kvif_fopen(ctx()), 0);
  pushi(F_OUTPUT);
  ASSERT_EQ(kvif_getfid(ctx()), 0);
  int number = static_cast<int>(ctx_.sp->i);
  EXPECT_GE(number, 3);
  pushi(F_OUTPUT);
  ASSERT_EQ(kvif_getfname(ctx()), 0);
  EXPECT_STREQ(static_cast<const char *>(ctx_.sp->p), name.c_str());
  ctx_.sp -= 2;
  kvprintf(ctx(), "abc");
  pushi(F_OUTPUT);
  ASSERT_EQ(kvif_iniobuffer(ctx()), 0);
  EXPECT_EQ((ctx_.sp--)->i, 3);
  EXPECT_EQ(kvif_fflush(ctx()), 0);
  EXPECT_EQ(readFile(name), "abc");
  pushi(99);
  messages([&] { EXPECT_EQ(kvif_fselect(ctx()), 13); });
  EXPECT_EQ(ctx_.iostatus, 3);
  pushi(number);
  EXPECT_EQ(kvif_fselect(ctx()), 0);
  pushi(F_OUTPUT);
  EXPECT_EQ(kvif_fclose(ctx()), 0);
  EXPECT_EQ(depth(), 0);
  // setioerr prints its text and stops with status 13.
  pushp("disk on fire");
  std::string msg = messages([&] { EXPECT_EQ(kvif_setioerr(ctx()), 13); });
  EXPECT_EQ(msg, "disk on fire\n");
}

TEST_F(StreamIoTest, ReadingValuesFollowsReadAndReadln) {
  input("  12 -3.5 word 'two words'\n7 true 0.0 2 TRUE yes\n 9\n");
  pushi(KV_TYP_LINCTR);
  std::string msg = messages([&] { EXPECT_EQ(kvif_readval(ctx()), 11); });
  EXPECT_NE(msg.find("General error in `read' (wrong type)"), std::string::npos) << msg;
  ctx_.sp--;
  EXPECT_EQ(readval(KV_TYP_INT).value.i, 12);
  EXPECT_EQ(readval(KV_TYP_REAL).value.r, -3.5);
  EXPECT_STREQ(static_cast<const char *>(readval(KV_TYP_STRING).value.p), "word");
  EXPECT_STREQ(static_cast<const char *>(readval(KV_TYP_STRING).value.p), "two words");
  // readln stops at the line feed and leaves it; read goes past it.
  EXPECT_FALSE(readval(KV_TYP_INT | kReadln).ok);
  EXPECT_EQ(next(), '\n');
  EXPECT_EQ(readval(KV_TYP_INT).value.i, 7);
  for (int expected : {1, 0, 2, 1, 0}) EXPECT_EQ(readval(KV_TYP_BOOL).value.i, expected);
  EXPECT_EQ(ctx_.nbread, 10);
  // A mismatch gives false and counts nothing.
  EXPECT_FALSE(readval(KV_TYP_STRING | kReadln).ok);
  EXPECT_EQ(kvif_readln(ctx()), 0);
  EXPECT_EQ(next(), ' ');
  EXPECT_EQ(readval(KV_TYP_INT | kReadln).value.i, 9);
  EXPECT_EQ(ctx_.nbread, 11);
  EXPECT_FALSE(readval(KV_TYP_INT).ok);  // end of input
  closeInput();
}

TEST_F(StreamIoTest, InputErrorStopsReading) {
  input("5\n");
  ctx_.iostatus = IOERR_IN;
  EXPECT_FALSE(readval(KV_TYP_INT).ok);
  EXPECT_FALSE(readtext("5"));
  ctx_.iostatus = 0;
  EXPECT_EQ(readval(KV_TYP_INT).value.i, 5);
  closeInput();
  // Without an input stream nothing is read and iseof answers -1.
  EXPECT_EQ(kvif_iseof(ctx()), 0);
  EXPECT_EQ((ctx_.sp--)->i, -1);
}

TEST_F(StreamIoTest, MatchingConstantsConsumesWhatMatched) {
  input("abd  42 0.5\nx");
  ctx_.nbread = 0;
  EXPECT_FALSE(readtext("abc"));
  EXPECT_EQ(next(), 'd');
  kvread_char(ctx(), nullptr);
  kvslot n, r;
  n.i = 42;
  r.r = 0.5 + 1e-15;
  EXPECT_TRUE(readstring(KV_TYP_INT, n));
  EXPECT_TRUE(readstring(KV_TYP_REAL, r));
  EXPECT_EQ(ctx_.nbread, 2);
  // A line feed at the start of the expected text is skipped; readln does not skip the input's.
  EXPECT_FALSE(readtext("\nx", kReadln));
  EXPECT_TRUE(readtext("\nx"));
  EXPECT_EQ(ctx_.nbread, 3);
  pushp(nullptr);
  pushi(KV_TYP_STRING);
  std::string msg = messages([&] { EXPECT_EQ(kvif_readstring(ctx()), 11); });
  EXPECT_NE(msg.find("Null reference (readstring)"), std::string::npos) << msg;
  ctx_.sp -= 2;
  pushi(0);
  ASSERT_EQ(kvif_iseof(ctx()), 0);
  EXPECT_EQ((ctx_.sp--)->i, 1);
  closeInput();
}

TEST_F(StreamIoTest, SkippingCommentLines) {
  input("  # one\n! two\n#\n  data\n");
  pushp("#!");
  EXPECT_EQ(kvif_fskipline(ctx()), 0);
  EXPECT_EQ(next(), 'd');
  EXPECT_EQ(depth(), 0);
  pushp("#");
  EXPECT_EQ(kvif_fskipline(ctx()), 0);
  EXPECT_EQ(readval(KV_TYP_STRING).ok, true);
  pushp("#");
  EXPECT_EQ(kvif_fskipline(ctx()), 0);  // the end of input stops it
  closeInput();
}

}  // namespace

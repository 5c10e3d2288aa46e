// Dates, times, parse contexts and quoted fields where a model cannot look: the type
// services' binary and raw forms, the compare orders at the extremes, the published
// entries, the status word of the parse routines and the buffer rules of dtformat.
#include <cmath>
#include <cstring>
#include <string>

#include "kvsystem.h"
#include "sysfixture.h"

// Calls the date, time, parse and format routines directly and checks packed values, return codes
// and end pointers. The type services are plain functions taking a record and a mode word, while
// the parse and field routines are reached by number through run(), with arguments and result on
// the stack at ctx.sp. Both kinds share the context c, whose status, parse and datefmt fields
// carry state from one call to the next, so a test sets the field it depends on before the call.
class SysDateTest : public SysTest {
 protected:
  // The caller owns the record and gives it back with cell8release. The fields go to dtpack
  // without a check here.
  syscell8 *date(int y, int m, int d) {
    syscell8 *r = cell8new(&ctx, c);
    r->value = dtpack(y, m, d);
    return r;
  }
  // Runs a parse routine on (text, start, base) of the default context.
  int parseint(systext *t, int start, int base) {
    // Pushed in reverse, so that the text ends on top, where the routine takes its first argument.
    // The result is popped afterwards, which leaves the stack as it was.
    pushInt(base);
    pushInt(start);
    pushPtr(t);
    EXPECT_EQ(run(1421), 0);
    return static_cast<int>((ctx.sp--)->i);
  }
};

TEST_F(SysDateTest, BinaryFormsNeedTheirExactSize) {
  syscell8 *d = date(2021, 3, 5);
  const char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The end pointer bounds the input: data + 3 offers three bytes where this form needs four, so
  // the call stops without a message and the date keeps its value. With data + 4 the four bytes
  // land unchanged in value.
  const char *end = data + 3;
  std::string printed = messages([&] { EXPECT_EQ(datefromstring(&ctx, c, d, data, 0x1000, &end), kSysStop); });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(d->value, dtpack(2021, 3, 5));
  end = data + 4;
  EXPECT_EQ(datefromstring(&ctx, c, d, data, 0x1000, &end), 0);
  EXPECT_EQ(std::memcmp(&d->value, data, 4), 0);
  char small[2] = {'x', 'y'};
  // The return value is the size needed, 4, even though the buffer has only 2 bytes; the 'x' shows
  // that no partial form was written.
  EXPECT_EQ(datetostring(&ctx, c, d, small, 2, 0x1000), 4);
  EXPECT_EQ(small[0], 'x');
  syscell16 *dt = cell16new(&ctx, c);
  char buf[8];
  EXPECT_EQ(datetimetostring(&ctx, c, dt, buf, 8, 0x1000), 8);
  cell8release(c, d);
  cell16release(c, dt);
}

TEST_F(SysDateTest, OnlyTheRuntimesMarkMakesARawRecord) {
  syscell8 *src = date(2000, 1, 2), *d = date(1, 1, 1);
  char raw[16] = "raw";
  // The raw form carries the address of the source record at byte 8, behind the text "raw"; an
  // 8-byte pointer fills the array exactly.
  std::memcpy(raw + 8, &src, sizeof src);
  const char *end = raw;
  EXPECT_EQ(datefromstring(&ctx, c, d, raw, KVDSO_MODE_RAWRECORD, &end), 0);
  EXPECT_EQ(d->value, src->value);
  EXPECT_EQ(end, nullptr);
  // The same bytes from a data file are a text: not a date, and no pointer is read.
  d->value = 7;
  const std::string printed = messages([&] { EXPECT_EQ(datefromstring(&ctx, c, d, raw, 0, &end), kSysStop); });
  EXPECT_EQ(printed, "SYSTEM: Invalid date format.\n");
  // The 7 is a marker: it survives only if the refused text writes nothing to the record.
  EXPECT_EQ(d->value, 7u);
  EXPECT_EQ(end, raw);
  cell8release(c, src);
  cell8release(c, d);
}

TEST_F(SysDateTest, CompareOrdersTheExtremesAroundValidDates) {
  syscell8 *greatest = cell8new(&ctx, c), *least = cell8new(&ctx, c), *d = date(2020, 1, 1);
  // The upper half is a signed 16-bit number and the two low bytes are signed too: 32767, 127, 127
  // here and -32768, -128, -128 below. An unsigned compare of the whole words would put the least
  // value above the greatest.
  greatest->value = 0x7fff7f7fu;
  least->value = 0x80008080u;
  EXPECT_EQ(datecompare(&ctx, c, greatest, d, 0x6000), 1);
  EXPECT_EQ(datecompare(&ctx, c, least, d, 0x6000), -1);
  // Mode 0 tests equality and answers 1 for equal, so a null record equals another null one and
  // also the fresh record below.
  EXPECT_EQ(datecompare(&ctx, c, nullptr, nullptr, 0), 1);
  syscell8 *zero = cell8new(&ctx, c);
  EXPECT_EQ(datecompare(&ctx, c, nullptr, zero, 0), 1);
  EXPECT_EQ(datecompare(&ctx, c, d, zero, 0x7000), -13);
  // The earlier date is on the left: it passes 0x1000 to 0x3000 and fails the other three. One
  // unequal pair cannot tell a strict order from one that admits equality.
  const int modes[] = {0x0000, 0x1000, 0x2000, 0x3000, 0x4000, 0x5000};
  const int expected[] = {0, 1, 1, 1, 0, 0};
  syscell8 *later = date(2020, 1, 2);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(datecompare(&ctx, c, d, later, modes[i]), expected[i]) << modes[i];
  for (syscell8 *r : {greatest, least, d, zero, later}) cell8release(c, r);
}

TEST_F(SysDateTest, ConstantsRefuseChangesAndRecordsAreRecycled) {
  syscell8 *d = date(2021, 1, 1);
  auto *k = static_cast<syscell8 *>(cell8create(&ctx, c, d, KVDSO_MODE_CONSTCOPY));
  EXPECT_EQ(k->refs, 0x80000001u);
  EXPECT_EQ(k->value, d->value);
  EXPECT_EQ(datecopy(&ctx, c, k, d, 0), 1);
  EXPECT_EQ(messages([&] { datefromstring(&ctx, c, k, "2020-1-1", 0, nullptr); }),
            "SYSTEM: Trying to modify a constant.\n");
  EXPECT_EQ(syssetdateof(&ctx, c, k, 1, 2, 3), -1);
  // No other 8-byte record may be taken or released between this line and the next, or the address
  // check would meet a different record.
  cell8release(c, k);
  EXPECT_EQ(cell8new(&ctx, c), k);  // the released record is the next one handed out
  cell8release(c, d);
}

TEST_F(SysDateTest, PublishedEntriesReadAndSetFields) {
  auto *entries = static_cast<const kvsys_table *>(service(KVDSO_SVC_INTERFACE));
  auto setdt = entries->datetimeset;
  auto getdt = entries->datetimefields;
  syscell16 *dt = cell16new(&ctx, c);
  EXPECT_EQ(setdt(&ctx, c, dt, 2021, 3, 5, 13, 45, 30, 250), 0);
  int f[7];
  EXPECT_EQ(getdt(&ctx, c, dt, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]), 0);
  const int expected[7] = {2021, 3, 5, 13, 45, 30, 250};
  EXPECT_EQ(std::memcmp(f, expected, sizeof f), 0);
  EXPECT_EQ(getdt(&ctx, c, nullptr, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]), -1);
  // The OR is zero only if all three fields are. They held 2021, 13 and 250 from the call before,
  // so this shows that a null record clears the outputs as well as returning -1.
  EXPECT_EQ(f[0] | f[3] | f[6], 0);
  auto gett = entries->timefields;
  EXPECT_EQ(gett(&ctx, c, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  cell16release(c, dt);
}

TEST_F(SysDateTest, ParseintStatusWord) {
  // Positions count from 1, and endparse is the first character not consumed: "0x1A" ends at 5 in
  // base 0, but at 2 in base 10, which stops at the x.
  struct Case {
    const char *text;
    int start, base, value, status, endparse;
  };
  // Too large a number is clamped with status 34, yet its digits are all consumed: eleven nines
  // end at 12. Base -16 reads a 32-bit pattern, so FFFFFFFF is -1. Status 1 means no digit was
  // found; -1 means a bad base or start, with endparse left at the start.
  const Case cases[] = {
      {"0x1A", 1, 0, 26, 0, 5},
      {"0x1A", 1, 10, 0, 0, 2},
      {"0x1A", 1, 37, 0, -1, 1},
      {"0x1A", 1, 1, 0, -1, 1},
      {"99999999999", 1, 10, 2147483647, 34, 12},
      {"-99999999999", 1, 10, -2147483647 - 1, 34, 13},
      {"FFFFFFFF", 1, -16, -1, 0, 9},
      {"1FFFFFFFF", 1, -16, -1, 34, 10},
      {"x", 1, 10, 0, 1, 1},
      {"12", 3, 10, 0, -1, 3},
      {"12", 0, 10, 0, -1, 0},
  };
  for (const Case &k : cases) {
    systext *t = text(k.text);
    EXPECT_EQ(parseint(t, k.start, k.base), k.value) << k.text << " " << k.base;
    EXPECT_EQ(c->status, k.status) << k.text << " " << k.base;
    EXPECT_EQ(c->parse.endpos, k.endparse) << k.text << " " << k.base;
    txtrelease(c, t);
  }
}

TEST_F(SysDateTest, NextfieldAtTheFirstByteNeverReadsBeforeTheText) {
  systext *t = text("ab");
  c->parse = sysparsectx{1, ' ', 1, 0};
  pushPtr(t);
  ASSERT_EQ(run(1509), 0);
  EXPECT_EQ((ctx.sp--)->i, 0);
  EXPECT_EQ(c->status, 1);
  EXPECT_EQ(c->parse.endpos, 1);
  txtrelease(c, t);
}

TEST_F(SysDateTest, FieldByFieldMovesThePositionCache) {
  std::string s;
  // The two-byte "é" makes byte offsets run ahead of character positions: the first comma is
  // character 3 at byte offset 3, the second is character 6 at offset 7.
  for (int i = 0; i < 40; ++i) s += "é" + std::to_string(i) + ",";
  systext *t = text(s);
  c->parse = sysparsectx{1, ',', 1, 0};
  for (int i = 0; i < 40; ++i) {
    pushPtr(t);
    ASSERT_EQ(run(1513), 0);
    auto *field = static_cast<systext *>((ctx.sp--)->p);
    EXPECT_EQ(bytes(field), "é" + std::to_string(i));
    txtrelease(c, field);
    // A negative slot would index outside poscache below, so the test must end here in that case.
    ASSERT_GE(t->cslot, 0);
    EXPECT_EQ(c->poscache[t->cslot].ci, c->parse.endpos);
    EXPECT_EQ(txtread(c, t)[c->poscache[t->cslot].byte], ',');
    // Routine 1513 leaves the position on the comma; 1509 steps over it, so that the next pass
    // reads the following field.
    pushPtr(t);
    ASSERT_EQ(run(1509), 0);
    ctx.sp--;
  }
  txtrelease(c, t);
}

TEST_F(SysDateTest, DtformatReportsATextThatDoesNotFit) {
  char buf[8];
  // The full text has 10 characters; 16 is twice the buffer size and not the length. The buffer
  // keeps the first 7 characters and a terminator.
  EXPECT_EQ(dtformat(c, "%0y-%0m-%0d", buf, 8, 2021, 3, 5, 0, 0, 0, 0), 16);
  EXPECT_EQ(std::string(buf), "2021-03");
  EXPECT_EQ(dtformat(c, "abcdefghij", buf, 8, 0, 0, 0, 0, 0, 0, 0), 16);
  // Month 0 is named "dec", %% gives one percent sign, and the unknown %Q leaves just its letter.
  EXPECT_EQ(dtformat(c, "%N%%%Q", buf, 8, 0, 0, 0, 0, 0, 0, 0), 5);
  EXPECT_EQ(std::string(buf), "dec%Q");
  syscell8 *d = date(2021, 3, 5);
  c->datefmt = "%0y-%0m-%0d %0y-%0m-%0d";
  EXPECT_EQ(datetostring(&ctx, c, d, buf, 8, 0), 21);  // the length it needs
  c->datefmt = nullptr;
  d->value = dtpack(-32768, -128, -128);
  char wide[32];
  // With datefmt null the default form applies: 6 + 1 + 4 + 1 + 4 = 16 characters for the lowest
  // fields.
  EXPECT_EQ(datetostring(&ctx, c, d, wide, 32, 0), 16);
  EXPECT_EQ(std::string(wide), "-32768--128--128");
  cell8release(c, d);
}

TEST_F(SysDateTest, RealsOutsideTheDayRangeConvertAsTheMachineDoes) {
  // None of these fits a 32-bit day number. The expected words rest on a conversion that gives
  // -2147483648 for them all, as x86 does; a machine that saturates would give others.
  const double reals[] = {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, -1e300};
  for (double r : reals) {
    pushReal(r);
    ASSERT_EQ(run(1113), 0) << r;
    auto *dt = static_cast<syscell16 *>((ctx.sp--)->p);
    ASSERT_NE(dt, nullptr);
    // days -2147483648 - 1 wraps to 2147483647; the time word is -2147483648 + 86400000.
    EXPECT_EQ(dt->first, dtfromdaynum(2147483647)) << r;
    // The negative time borrows one day of 86400000 ms, giving -2061083648, compared as an
    // unsigned word.
    EXPECT_EQ(dt->second, static_cast<uint32_t>(-2147483647 - 1 + 86400000)) << r;
    cell16release(c, dt);
  }
}

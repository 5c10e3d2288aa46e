// Setting runtime control parameters by number, and the real-format check.
#include <gtest/gtest.h>

#include <cmath>

#include "kvnls.h"
#include "runtime/exec/kvexec.h"
#include "runtime/exec/kvinstr.h"
#include "support/testmodel.h"

namespace {

// The table fixes the limits of the format check. Three flag characters pass and four are refused,
// a width may have three digits but not four, and a three-digit precision is refused while two
// digits pass.
TEST(RealFormat, AcceptsPrintfRealFormatsAndTheShortestForms) {
  struct Case {
    const char *format;
    int result;
    int flags;
  };
  // Accepted printf formats give a flag word of 0. The short forms combine bits with the width in
  // the low part: %-12.3j gives 0x800 | 0x4000 | 12 = 0x480c, and its precision leaves no trace.
  const Case cases[] = {
      {"%g", 0, 0},
      {"%.10g", 0, 0},
      {"%5.2f", 0, 0},
      {"%+#-e", 0, 0},
      {"%0g", 0, 0},
      {"%999A", 0, 0},
      {"%j", 0, 0x800},
      {"%y", 0, 0x1000},
      {"%-12.3j", 0, 0x800 | 0x4000 | 12},
      {"%0 8y", 0, 0x1000 | 0x2000 | 0x10000 | 8},
      {"g", 1, 0},
      {"%", 1, 0},
      {"%d", 1, 0},
      {"%gx", 1, 0},
      {"%+++0g", 1, 0},
      {"%1234g", 1, 0},
      {"%.123g", 1, 0},
      {"%s", 1, 0},
      {"%++++g", 1, 0},
      {"", 1, 0},
  };
  for (const Case &c : cases) {
    // Starting at -1 makes sure that the 0 expected for printf formats was really written by the
    // call.
    int flags = -1;
    EXPECT_EQ(kvchkrealfmt(c.format, &flags), c.result) << c.format;
    if (c.result == 0) {
      EXPECT_EQ(flags, c.flags) << c.format;
    }
  }
  int flags;
  EXPECT_EQ(kvchkrealfmt(nullptr, &flags), 1);
}

// A temporary context on a test model, with a value pushed for the setter.
class CtrlPar : public testing::Test {
 protected:
  void SetUp() override { kvinittmpctx(&ctx_, model_.get()); }
  void TearDown() override { kvendctx(&ctx_); }
  int setInt(int number, int32_t value) {
    // The cast to uint32_t stops sign extension from overwriting the pattern: -1 becomes
    // 0x77777777ffffffff. A setter that read all 64 bits would see a huge number instead of the
    // value.
    ctx_.sp->i = int64_t{0x7777777700000000} | static_cast<uint32_t>(value);  // high bytes ignored
    return kvsetctrlpar(&ctx_, number);
  }
  int setReal(int number, double value) {
    ctx_.sp->r = value;
    return kvsetctrlpar(&ctx_, number);
  }
  int setText(int number, const char *value) {
    // The slot takes a non-const pointer, hence the cast. The text is not copied here, so a test
    // can compare the stored pointer with the one it passed.
    ctx_.sp->p = const_cast<char *>(value);
    return kvsetctrlpar(&ctx_, number);
  }
  // TearDown runs before the members are destroyed, so the context is ended while its model still
  // exists.
  kvtest::ModelPtr model_ = kvtest::makeModel();
  kvexecctx ctx_;
};

TEST_F(CtrlPar, ZeroTolIsAcceptedFromZeroToBelowOne) {
  EXPECT_EQ(setReal(KVCP_ZEROTOL, 1.0), 1);
  EXPECT_EQ(setReal(KVCP_ZEROTOL, -0.5), 1);
  // NaN compares false with both bounds, so a check that merely looks for values outside the range
  // would let it through.
  EXPECT_EQ(setReal(KVCP_ZEROTOL, std::nan("")), 1);
  // Three refusals in a row have left the default in place.
  EXPECT_EQ(ctx_.zerotol, 1e-13);
  EXPECT_EQ(setReal(KVCP_ZEROTOL, 0.0), 0);
  EXPECT_EQ(ctx_.zerotol, 0.0);
  EXPECT_EQ(setReal(KVCP_ZEROTOL, 0.25), 0);
  EXPECT_EQ(ctx_.zerotol, 0.25);
}

TEST_F(CtrlPar, RealFormatKeepsTheTextAndItsFlags) {
  const char *format = kvregstring(model_->lexicon, "%-9j");
  // The text is registered in the model's lexicon first, so that a pointer comparison can show
  // which string the context holds, also after the refused %d.
  EXPECT_EQ(setText(KVCP_REALFMT, format), 0);
  EXPECT_EQ(ctx_.realfmt, format);
  EXPECT_EQ(ctx_.realfmtflags, 0x800 | 0x4000 | 9);
  EXPECT_EQ(setText(KVCP_REALFMT, "%d"), 1);
  EXPECT_EQ(ctx_.realfmt, format);
  EXPECT_EQ(setText(KVCP_REALFMT, "%.3e"), 0);
  // The word is replaced and not merged: the bits and the width 9 of the former format are gone.
  EXPECT_EQ(ctx_.realfmtflags, 0);
}

TEST_F(CtrlPar, BooleansSetAndClearTheirBit) {
  const std::pair<int, int> bits[] = {{KVCP_IOCTRL, 0x1},    {KVCP_READCNT, 0x2},   {KVCP_UTC, 0x4},
                                      {KVCP_AUTOFINAL, 0x8}, {KVCP_MATHCTRL, 0x40}, {KVCP_DYNIDXSORT, 0x80},
                                      {KVCP_TXTZTOL, 0x100}};
  for (auto [number, bit] : bits) {
    // The other bits are noted before the change. With flags 0x101 and bit 0x100, others is 0x1,
    // so the setter must give 0x101 and then 0x1.
    int others = ctx_.flags & ~bit;
    EXPECT_EQ(setInt(number, 1), 0) << number;
    EXPECT_EQ(ctx_.flags, others | bit) << number;
    EXPECT_EQ(setInt(number, 0), 0) << number;
    EXPECT_EQ(ctx_.flags, others) << number;
  }
}

TEST_F(CtrlPar, RecLocIsSetOnlyForAModelWithLineInformation) {
  EXPECT_EQ(setInt(KVCP_RECLOC, 1), 0);  // ignored, not refused
  EXPECT_EQ(ctx_.flags & KVCTX_RECLOC, 0);
  // The setter looks at the model at the time of the call, so the same request now takes effect.
  model_->haslineinfo = 1;
  EXPECT_EQ(setInt(KVCP_RECLOC, 1), 0);
  EXPECT_EQ(ctx_.flags & KVCTX_RECLOC, KVCTX_RECLOC);
  EXPECT_EQ(setInt(KVCP_RECLOC, 0), 0);
  EXPECT_EQ(ctx_.flags & KVCTX_RECLOC, 0);
}

TEST_F(CtrlPar, LocaleDirGoesToTheModelsMessageDomains) {
  QNLSdomain *domain = QNLSopenmsgdom("kvtest_module", nullptr);
  ASSERT_NE(domain, nullptr);
  void *domains[] = {domain};
  model_->msgdoms = domains;
  model_->nbmsgdom = 1;
  const char *dir = kvregstring(model_->lexicon, "/opt/kavri/locale");
  EXPECT_EQ(setText(KVCP_LOCALEDIR, dir), 0);
  EXPECT_EQ(ctx_.localedir, dir);
  // A null directory asks for the current one instead of setting it.
  EXPECT_STREQ(QNLSsetlocaledir(domain, nullptr), "/opt/kavri/locale");
  // The domain is closed next and the array is a local, so the model must stop counting them
  // before it is deleted.
  model_->nbmsgdom = 0;
  QNLSclosemsgdom(domain);
}

TEST_F(CtrlPar, MaxUnsortedIsRoundedIntoItsRange) {
  // Values out of range are adjusted and still answered with 0. 300 and 1025 go up to multiples of
  // 512, namely 512 and 1536, while 0 and 100000 end at the bounds 256 and 65536.
  const std::pair<int, int> cases[] = {{300, 512}, {0, 256}, {100000, 65536}, {1025, 1536}};
  for (auto [value, stored] : cases) {
    EXPECT_EQ(setInt(KVCP_MAXUNSORTED, value), 0) << value;
    EXPECT_EQ(ctx_.maxunsorted, stored) << value;
  }
}

TEST_F(CtrlPar, ReadOnlyAndUnknownNumbersAreRefused) {
  // The valid numbers run from 0 to 22, so 23 and -1 lie just outside; 21 is sharingstatus, which
  // can be read but not set.
  for (int number : {3, 4, 8, 10, 11, 12, 15, 18, 21, 23, -1}) EXPECT_EQ(setInt(number, 1), 1) << number;
}

TEST_F(CtrlPar, IostatusIsClearedByReading) {
  ctx_.iostatus = 2;
  int v = -1;
  EXPECT_EQ(kvgetctrlpar(&ctx_, KVCP_IOSTATUS, &v), 0);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(kvgetctrlpar(&ctx_, KVCP_IOSTATUS, &v), 0);
  EXPECT_EQ(v, 0);
  ctx_.iostatus = 1;
  // The stack operation takes the parameter's number from the top slot and puts the value in its
  // place. It clears the status just as the direct call does.
  ctx_.sp->i = KVCP_IOSTATUS;
  EXPECT_EQ(kvopgetctrlpar(&ctx_), 0);
  EXPECT_EQ(ctx_.sp->i, 1);
  EXPECT_EQ(ctx_.iostatus, 0);
}

TEST_F(CtrlPar, ReadingGivesSlotsOfTheParametersType) {
  ctx_.sp->i = KVCP_ZEROTOL;
  EXPECT_EQ(kvopgetctrlpar(&ctx_), 0);
  EXPECT_EQ(ctx_.sp->r, 1e-13);
  ctx_.sp->i = KVCP_REALFMT;
  EXPECT_EQ(kvopgetctrlpar(&ctx_), 0);
  EXPECT_EQ(ctx_.sp->p, kvregstring(model_->lexicon, "%.10g"));  // interned in the model
  ctx_.sp->i = KVCP_TXTZTOL;
  EXPECT_EQ(kvopgetctrlpar(&ctx_), 0);
  EXPECT_EQ(ctx_.sp->i, 1);
  ctx_.sp->i = 23;
  EXPECT_EQ(kvopgetctrlpar(&ctx_), 1);
  int v;
  EXPECT_EQ(kvgetctrlpar(&ctx_, -1, &v), 1);
}

TEST_F(CtrlPar, BimPrefixFallsBackToTheModelsThenTheLibrarys) {
  const char *text = nullptr;
  model_->bimprefix = kvregstring(model_->lexicon, "mem:");
  EXPECT_EQ(kvgetctrlpar(&ctx_, KVCP_BIMPREFIX, &text), 0);
  EXPECT_STREQ(text, "mem:");
  // A prefix set in the context now wins over the model's, which stays as it was.
  EXPECT_EQ(setText(KVCP_BIMPREFIX, "tmp:"), 0);
  EXPECT_EQ(kvgetctrlpar(&ctx_, KVCP_BIMPREFIX, &text), 0);
  EXPECT_STREQ(text, "tmp:");
}

TEST_F(CtrlPar, WorkDirIsExpandedAndInterned) {
  EXPECT_EQ(setText(KVCP_WORKDIR, "/tmp/a/../b"), 0);
  EXPECT_STREQ(model_->workdir, "/tmp/b");
  // The expanded path is kept in the model, not in the context, and is the lexicon's own copy.
  EXPECT_EQ(model_->workdir, kvregstring(model_->lexicon, "/tmp/b"));
  // The operand is the slot that setText filled; this variant also drops it, which leaves sp one
  // below the first slot.
  EXPECT_EQ(kvsetctrlparpop(&ctx_, KVCP_WORKDIR), 0);
  EXPECT_EQ(ctx_.sp, ctx_.tmpstack - 1);
}

TEST(CtrlParTable, NamesAndEnumeration) {
  int type = 0;
  // 0 is a valid number, that of zerotol, so a name that is not found has to give -1. The search
  // respects case.
  EXPECT_EQ(kvfindvimapar("zerotol", &type), 0);
  EXPECT_EQ(type, 2 | 0x3000);
  EXPECT_EQ(kvfindvimapar("sharingstatus", &type), 21);
  // The low digit is the base type, 1 for integer and 2 for real. The bit 0x2000 is set for
  // zerotol, which can be set, and missing here.
  EXPECT_EQ(type, 1 | 0x1000);
  EXPECT_EQ(kvfindvimapar("ZEROTOL", &type), -1);
  EXPECT_EQ(kvfindvimapar(nullptr, &type), -1);
  const char *name = nullptr, *def = nullptr;
  // The cursor returned is one above the parameter's number, so that 0 can mean the end: txtztol
  // has number 22 and gives 23.
  EXPECT_EQ(kvnextctrlpar(22, &name, &def, &type), 23);
  EXPECT_STREQ(name, "txtztol");
  EXPECT_STREQ(def, "");
  EXPECT_EQ(kvnextctrlpar(23, &name, &def, &type), 0);
  int count = 0;
  for (int i = 0; (i = kvnextctrlpar(i, &name, &def, &type)) != 0;) ++count;
  EXPECT_EQ(count, 23);
}

TEST(CtrlParTable, ValuesWithoutAModel) {
  kvexecctx ctx;
  kvinitctx(&ctx, nullptr);
  int v = 0;
  EXPECT_EQ(kvgetctrlpar(&ctx, KVCP_SHARINGSTATUS, &v), 0);
  // Without a model the reads still succeed and give fixed values: -2, -1 and a null name.
  EXPECT_EQ(v, -2);
  EXPECT_EQ(kvgetctrlpar(&ctx, KVCP_MODELNUMBER, &v), 0);
  EXPECT_EQ(v, -1);
  const char *text = "x";
  EXPECT_EQ(kvgetctrlpar(&ctx, KVCP_MODELNAME, &text), 0);
  EXPECT_EQ(text, nullptr);
  kvendctx(&ctx);
}

}  // namespace

// Small runtime services: random generators, identifiers, the locale directory, the
// string builder, conversions to text, character codes, dates, existence steps of
// array loops and the is-set test.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <regex>
#include <string>

#include "listfixture.h"
#include "runtime/foundation/paths.h"
#include "runtime/values/arrays.h"
#include "runtime/values/misc.h"
#include "runtime/values/unions.h"

namespace {

// The generator written plainly with 64-bit products, to check the decomposition.
std::vector<double> referenceStream(int seed, int n) {
  // The product stays below 2^46, since v is below 2^31 and 16807 below 2^15, so 64 bits hold it
  // exactly.
  auto step = [](int64_t v) { return v * 16807 % 2147483647; };
  // Widening before the negation keeps it defined for INT_MIN. A seed of 0 would stay 0 through
  // every step, so this reference serves nonzero seeds only.
  int64_t v = seed >= 1 ? seed : -static_cast<int64_t>(seed);
  int64_t table[32];
  // Forty steps run before the first draw: j from 39 to 32 only advances v, then j from 31 to 0
  // fills the table from its end, so table[0] holds the newest value.
  for (int j = 39; j >= 0; j--) {
    v = step(v);
    if (j < 32) table[j] = v;
  }
  int64_t last = table[0];
  std::vector<double> out;
  for (int k = 0; k < n; k++) {
    v = step(v);
    // 67108864 is 2^26 and last is below 2^31, so j lies in 0 to 31. For example, last = 134217728
    // picks slot 2, whose value is put out and replaced by the fresh v.
    int j = static_cast<int>(last / 67108864);
    last = table[j];
    table[j] = v;
    out.push_back(static_cast<double>(last) * 4.656612875245797e-10);
  }
  return out;
}

class MiscTest : public StackTest {
 protected:
  // kvrandom seeds the generator and already returns the first number, so kvgetrandom supplies
  // only the other n - 1.
  std::vector<double> draw(kvexecctx *c, int seed, int n) {
    std::vector<double> out{kvrandom(c, seed)};
    for (int k = 1; k < n; k++) out.push_back(kvgetrandom(c));
    return out;
  }
  // Runs bldstr with a descriptor over values pushed by the caller.
  std::string build(const char *descriptor) {
    // The descriptor goes on top of its operands, and the one result slot is popped here. Tests
    // that need the result pointer itself call kvif_bldstr directly.
    pushp(str(descriptor));
    EXPECT_EQ(kvif_bldstr(&ctx), 0);
    auto *s = static_cast<const char *>(ctx.sp->p);
    ctx.sp--;
    return s ? s : "<null>";
  }
};

TEST_F(MiscTest, SeedsGiveTheSpecifiedStream) {
  // INT_MAX - 1 is the largest usable seed: INT_MAX equals the modulus, so its remainder would be
  // 0 from the first step on.
  for (int seed : {1, 5, 12345, INT_MAX - 1}) EXPECT_EQ(draw(&ctx, seed, 200), referenceStream(seed, 200)) << seed;
  EXPECT_EQ(draw(&ctx, -5, 50), draw(&ctx, 5, 50));
  for (double r : draw(&ctx, 7, 1000)) {
    EXPECT_GT(r, 0.0);
    EXPECT_LT(r, 1.0);
  }
}

TEST_F(MiscTest, FirstDrawWithoutSeedTakesOneFromTheRuntime) {
  // The generator state hangs on the model, so a second model with its own memory manager must get
  // a stream of its own when both start from seed 0.
  kvmodel other{};
  kvinitmeman(&other.mem, 4096, KVMEM_KIND_RECYCLE2);
  kvexecctx octx{};
  octx.model = &other;
  std::vector<double> a = draw(&ctx, 0, 20), b = draw(&octx, 0, 20);
  EXPECT_NE(a, b);
  EXPECT_NE(model.randstate, nullptr);
  kvclearmeman(&other.mem);
  double r = kvgetrandom(nullptr);
  EXPECT_GT(r, 0.0);
  EXPECT_LT(r, 1.0);
}

TEST_F(MiscTest, IdentifiersCarryTheRunNumber) {
  // 26 is 1a in hexadecimal, which the pattern expects right after muid.
  model.runnumber = 26;
  const char *a = kvnewmuid(&ctx);
  const char *b = kvnewmuid(&ctx);
  EXPECT_TRUE(std::regex_match(a, std::regex("muid1a_[0-9a-f]{6,}"))) << a;
  EXPECT_NE(std::string(a), std::string(b));
  EXPECT_EQ(a, str(a));  // interned
}

TEST_F(MiscTest, LocaleDirectoryIsComputedOnceAndInterned) {
  char *saved = kvintdefs.localedir;
  // The setting has to be a heap copy because it is freed below, before the saved pointer goes
  // back.
  kvintdefs.localedir = strdup("/opt/kavri/locale");
  std::string expected = "/opt/kavri/locale";
  // A locale folder in the working directory wins over the configured one, so the expected text
  // depends on where the test runs.
  if (kvisdir("./locale")) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    expected = std::string(cwd) + "/locale";
  }
  const char *dir = kvlocaledir(&ctx);
  EXPECT_EQ(dir, expected);
  EXPECT_EQ(dir, str(expected.c_str()));
  free(kvintdefs.localedir);
  kvintdefs.localedir = saved;
  // The setting has changed since the first call, yet the same pointer comes back: the directory
  // is not looked up again.
  EXPECT_EQ(kvlocaledir(&ctx), dir);
}

TEST_F(MiscTest, StringBuilderConversions) {
  // Operands are pushed in the order of their letters, so 42 and then ab give 42ab for "+ds".
  pushi(42);
  pushp(str("ab"));
  std::string s = build("+ds");
  EXPECT_EQ(s, "42ab");
  EXPECT_EQ(depth(), 0);
  // A nonzero b operand prints as true, and a null s operand adds nothing.
  pushi(1);
  pushr(0.25);
  pushp(nullptr);
  EXPECT_EQ(build("+brs"), "true0.25");
  // A leading minus gives a private copy; an empty text gives null.
  pushp(str("x"));
  pushp(str("ab"));
  ASSERT_EQ((pushp(str("-ss")), kvif_bldstr(&ctx)), 0);
  EXPECT_STREQ(static_cast<const char *>(ctx.sp->p), "xab");
  EXPECT_NE(ctx.sp->p, str("xab"));
  ctx.sp--;
  pushp(nullptr);
  EXPECT_EQ(build("-s"), "<null>");
}

TEST_F(MiscTest, StringBuilderGrowsForLongTexts) {
  std::string big(5000, 'z');
  pushp(str("<"));
  pushp(str(big.c_str()));
  pushp(str(">"));
  EXPECT_EQ(build("+sss"), "<" + big + ">");
}

TEST_F(MiscTest, StringBuilderPrintsObjectsThroughTheirType) {
  int any = KV_TYP_FIRSTUSER;
  deftype(0, KV_TYP_UNION);
  kvunionsetmembers(&model, &types[0], nullptr, 0);
  ctx.realfmt = kvdefrealfmt;
  kvunion *u = kvnewunion(&ctx, any);
  kvvalue v = rval(1.5);
  kvassignunion(&ctx, u, KV_TYP_REAL, &v);
  // The letter t takes a type word and the p after it a value to print by that type. For a plain
  // integer type the pointer itself is printed, in hexadecimal.
  pushi(any);
  pushp(u);
  EXPECT_EQ(build("+tp"), "1.5");
  int plain = 0;
  pushi(KV_TYP_INT);
  pushp(&plain);
  EXPECT_EQ(
      build("+tp"), "0x" + [&] {
        char buf[32];
        snprintf(buf, sizeof buf, "%lx", reinterpret_cast<unsigned long>(&plain));
        return std::string(buf);
      }());
  kvdelunion(&ctx, u);
}

TEST_F(MiscTest, StringBuilderRefusesBadDescriptors) {
  const struct {
    const char *descriptor;
    const char *message;
  } cases[] = {
      {"-", "Kavri: E-2: General error in `bldstr' (Corrupted conversion).\n"},
      {"+x", "Kavri: E-2: General error in `bldstr' (Unknown conversion).\n"},
      {"+tx", "Kavri: E-2: General error in `bldstr' (Unknown conversion).\n"},
  };
  for (const auto &c : cases) {
    // Two operands lie under the descriptor so that even "+tx" finds its type word before it meets
    // the unknown letter.
    pushi(0);
    pushi(0);
    pushp(str(c.descriptor));
    EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_bldstr(&ctx), KV_ST_REPORTED); }), c.message);
    ctx.sp = stack - 1;
  }
  pushp(nullptr);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_bldstr(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-2: General error in `bldstr' (Corrupted conversion).\n");
}

TEST_F(MiscTest, ConversionsToTextAndCharacterCodes) {
  ctx.realfmt = kvdefrealfmt;
  pushr(2.5);
  ASSERT_EQ(kvif_real2str(&ctx), 0);
  EXPECT_EQ(ctx.sp->p, str("2.5"));
  // Each conversion replaces its operand in place, so the top slot is simply overwritten for the
  // next case.
  ctx.sp->i = 0;
  ASSERT_EQ(kvif_bool2str(&ctx), 0);
  EXPECT_EQ(ctx.sp->p, str("false"));
  const struct {
    const char *text;
    int code;
  } codes[] = {{"\xc3\xa9t\xc3\xa9", 233}, {"A", 65}, {"\xe2\x82\xac", 0x20ac}, {nullptr, 0}};
  // Only the first character counts: the bytes c3 a9 give 3 * 64 + 41 = 233, whatever follows. A
  // null text gives 0.
  for (const auto &c : codes) {
    ctx.sp->p = const_cast<char *>(c.text);
    ASSERT_EQ(kvif_charcode(&ctx), 0);
    EXPECT_EQ(ctx.sp->i, c.code);
  }
}

TEST_F(MiscTest, DateAndTimeNeedAFreeSlot) {
  ASSERT_EQ(kvif_currentdate(&ctx), 0);
  EXPECT_GT(ctx.sp->i, 20000);  // after 2024
  ASSERT_EQ(kvif_currenttime(&ctx), 0);
  EXPECT_GE(ctx.sp->i, 0);
  EXPECT_LT(ctx.sp->i, 86400000);
  // With the top one slot below stackend nothing more can be pushed, so the call must return
  // KV_ST_NOSTACK.
  ctx.sp = ctx.stackend - 1;
  EXPECT_EQ(kvif_currentdate(&ctx), KV_ST_NOSTACK);
}

TEST_F(MiscTest, ExistenceStepsVisitOnlyExistingCells) {
  kvset *s1 = kvnewset(&ctx, KV_TYP_INT, 1, 2);
  kvset *s2 = kvnewset(&ctx, KV_TYP_INT, 1, 3);
  kvset *sets[] = {s1, s2};
  kvarray *a = kvnewarray(&ctx, KV_TYP_INT | KVARR_STHASH, 2, sets);
  ASSERT_NE(a, nullptr);
  for (auto t : {std::vector<int>{1, 3}, std::vector<int>{2, 1}})
    *static_cast<int *>(kvarrfindcell(&ctx, a, t.data())) = 1;
  int i = 1, j = 1;
  // The addresses go in last index first, then the array. A result of 0 means that (i, j) has no
  // cell and that the variables were moved, so the caller's own j++ lands on the next one.
  auto step = [&] {
    pushp(&j);
    pushp(&i);
    pushp(a);
    EXPECT_EQ(kvif_existsstep(&ctx), 0);
    EXPECT_EQ(depth(), 1);
    return static_cast<int>((ctx.sp--)->i);
  };
  EXPECT_EQ(step(), 0);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(j, 2);
  j++;
  EXPECT_EQ(step(), 1);
  EXPECT_EQ(j, 3);
  j++;
  EXPECT_EQ(step(), 0);  // next cell (2, 1): the variables land just before it
  EXPECT_EQ(i, 2);
  EXPECT_EQ(j, 0);
  j++;
  EXPECT_EQ(step(), 1);
  j++;
  // After (2, 1) no cell is left. Both variables go to one below INT_MAX, so a loop's increment
  // ends the loop without overflowing.
  EXPECT_EQ(step(), 0);
  EXPECT_EQ(i, 0x7ffffffe);
  EXPECT_EQ(j, 0x7ffffffe);
  // Cell existence and the masked step: the first index fixed at 2.
  pushi(3);
  pushi(2);
  pushp(a);
  ASSERT_EQ(kvif_existsarrcell(&ctx), 0);
  EXPECT_EQ((ctx.sp--)->i, 0);
  // j goes in by address because it may move. The 2 under the array is the fixed index and the
  // topmost 2 is the mask; cell (2, 1) exists, hence 1.
  j = 1;
  pushp(&j);
  pushi(2);
  pushp(a);
  pushi(2);
  ASSERT_EQ(kvif_existsstepmask(&ctx), 0);
  EXPECT_EQ(depth(), 1);
  EXPECT_EQ((ctx.sp--)->i, 1);
  pushi(1);
  pushp(a);
  pushi(0);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_existsstepmask(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-2: General error in `exists2m' (no mask!?).\n");
  ctx.sp = stack - 1;
  kvdelrefarr(&ctx, a);
  kvdelset(&ctx, s1);
  kvdelset(&ctx, s2);
}

TEST_F(MiscTest, IsSetLooksInsideUnions) {
  int any = KV_TYP_FIRSTUSER;
  deftype(0, KV_TYP_UNION);
  kvunionsetmembers(&model, &types[0], nullptr, 0);
  kvunion *u = kvnewunion(&ctx, any);
  auto isset = [&](int tw, void *value) {
    pushi(tw);
    pushp(value);
    EXPECT_EQ(kvif_isset(&ctx), 0);
    return static_cast<int>((ctx.sp--)->i);
  };
  EXPECT_EQ(isset(any, u), 0);
  EXPECT_EQ(isset(any, nullptr), 0);
  kvvalue v = ival(1);
  kvassignunion(&ctx, u, KV_TYP_INT, &v);
  EXPECT_EQ(isset(any, u), 1);
  // Under a type that is not a union the pointer is not looked into; being non-null is enough.
  EXPECT_EQ(isset(KV_TYP_LIST, u), 1);
  kvdelunion(&ctx, u);
}

TEST_F(MiscTest, HashContinuesFromTheSeed) {
  EXPECT_EQ(kvhashbytes(nullptr, 0, "abc", 3), kvhashbytes(nullptr, 0, "abc", 3));
  EXPECT_NE(kvhashbytes(nullptr, 0, "abc", 3), kvhashbytes(nullptr, 0, "abd", 3));
  EXPECT_NE(kvhashbytes(nullptr, 0, "abc", 3), kvhashbytes(nullptr, 1, "abc", 3));
}

}  // namespace

// Printed form of values and the formatted output of write statements (internal
// functions 123 and 126): every container form byte for byte, scalars through their
// directives and the run's real format, and formats that must be refused.
#include <cstdio>
#include <string>

#include "runtime/exec/valprint.h"
#include "runtime/values/records.h"
#include "runtime/values/unions.h"
#include "tests/runtime/exec/ioif_fixture.h"

namespace {

// A module type's tostring: "obj" and the integer the object holds; 700 characters for
// the value -1 (longer than the printer's first buffer), a failure for -2.
int objtostring(kvexecctx *, void *, void *value, char *buf, int len, int) {
  int v = *static_cast<int *>(value);
  if (v == -2) return -1;
  if (v == -1) return std::snprintf(buf, static_cast<size_t>(len), "%s", std::string(700, 'z').c_str());
  return std::snprintf(buf, static_cast<size_t>(len), "obj%d", v);
}

class ValPrintTest : public kvtest::IoIfTest {
 protected:
  // As in the interpreter: the first slot is the stack base, an empty stack's top the
  // slot below it.
  void SetUp() override {
    IoIfTest::SetUp();
    ctx_.stackbase = ctx_.sp + 1;
  }
  long depth() const { return ctx_.sp - (ctx_.stackbase - 1); }
  // Runs kvopwritef on the format with the arguments already pushed.
  std::string writef(const char *format, int *status = nullptr) {
    return printed([&] {
      pushp(format);
      int st = kvif_writef(ctx());
      if (status)
        *status = st;
      else
        EXPECT_EQ(st, 0) << format;
    });
  }
  uint32_t modtype(int i) {
    kvutype &ut = types_[static_cast<size_t>(i)];
    ut.type = 0;
    ut.tostring = objtostring;
    return static_cast<uint32_t>(KV_TYP_FIRSTUSER + i);
  }
};

TEST_F(ValPrintTest, ArraysPrintTheirEntriesWithIndicesWhenDynamic) {
  kvset *s = range(1, 3);
  kvarray *dense = array(KV_TYP_INT, {s});
  for (int k = 1; k <= 3; k++) kvsetarrint(ctx(), dense, &k, k);
  kvarray *dyn = array(KV_TYP_INT | KVARR_STHASH, {s});
  int one = 1, three = 3;
  kvsetarrint(ctx(), dyn, &one, 5);
  kvsetarrint(ctx(), dyn, &three, 7);
  kvset *texts = hashed(KV_TYP_STRING, {sval(label("a")), sval(label("b c"))});
  kvarray *bytext = array(KV_TYP_STRING | KVARR_STHASH, {texts, s});
  int t1[2] = {1, 2}, t2[2] = {2, 1};
  kvsetarrstr(ctx(), bytext, t1, label("x"));
  kvsetarrstr(ctx(), bytext, t2, label("y z"));
  struct Case {
    kvarray *a;
    const char *expected;
  } cases[] = {{dense, "[1,2,3]"}, {dyn, "[(1,5),(3,7)]"}, {bytext, "[(`a',2,x),(`b c',1,y z)]"}, {nullptr, "(nil)"}};
  for (const Case &c : cases) {
    EXPECT_EQ(printed([&] { kvprintarray(ctx(), c.a); }), c.expected);
    pushp(c.a);
    EXPECT_EQ(writef("<%A>"), std::string("<") + c.expected + ">");
  }
  EXPECT_EQ(depth(), 0);
}

TEST_F(ValPrintTest, SetsAndListsPrintTheirElements) {
  kvset *texts = hashed(KV_TYP_STRING, {sval(label("a")), sval(label("b"))});
  kvset *reals = hashed(KV_TYP_REAL, {rval(0.5), rval(2)});
  kvlist *l = list(KV_TYP_STRING);
  for (const char *x : {"x", ""}) {
    kvvalue v = sval(x[0] ? label(x) : nullptr);
    kvaddlistelt(ctx(), l, KV_TYP_STRING, &v);
  }
  kvlist *ints = list(KV_TYP_INT);
  for (int k = 1; k <= 3; k++) {
    kvvalue v = ival(k);
    kvaddlistelt(ctx(), ints, KV_TYP_INT, &v);
  }
  kvlist *nested = list(0);
  kvvalue v = pval(texts);
  kvaddlistelt(ctx(), nested, static_cast<int>(KV_TYP_SET | KV_TYP_STRING), &v);
  v = pval(ints);
  kvaddlistelt(ctx(), nested, static_cast<int>(KV_TYP_LIST | KV_TYP_INT), &v);
  v = ival(1);
  kvaddlistelt(ctx(), nested, KV_TYP_BOOL, &v);
  EXPECT_EQ(printed([&] { kvprintset(ctx(), texts); }), "{`a',`b'}");
  EXPECT_EQ(printed([&] { kvprintset(ctx(), range(1, 10)); }), "1..10");
  EXPECT_EQ(printed([&] { kvprintset(ctx(), hashed(KV_TYP_INT, {})); }), "{}");
  EXPECT_EQ(printed([&] { kvprintset(ctx(), reals); }), "{0.5,2}");
  EXPECT_EQ(printed([&] { kvprintset(ctx(), nullptr); }), "(nil)");
  EXPECT_EQ(printed([&] { kvprintlist(ctx(), l); }), "[`x',`']");
  EXPECT_EQ(printed([&] { kvprintlist(ctx(), nested); }), "[{`a',`b'},[1,2,3],true]");
  pushp(l);
  pushp(texts);
  EXPECT_EQ(writef("%S and %L"), "{`a',`b'} and [`x',`']");
}

TEST_F(ValPrintTest, RecordsUnionsAndModuleTypesThroughTheValuePrinter) {
  uint32_t rec = deftype(0, KV_TYP_RECORD);
  std::vector<uint32_t> ftypes = {KV_TYP_INT, KV_TYP_STRING, KV_TYP_REAL, KV_TYP_BOOL, KV_TYP_INT};
  static const char *const names[] = {"a", "b", nullptr, "d", ".hidden"};
  ASSERT_EQ(kvrecordlayout(model_, &types_[0], 5, ftypes.data(), names), 0);
  void *r = kvvalcreate(ctx(), rec, nullptr, 0);
  kvvalue v = ival(1);
  kvwritefield(ctx(), static_cast<int>(rec), r, 0, &v);
  v = sval(label("x"));
  kvwritefield(ctx(), static_cast<int>(rec), r, 1, &v);
  EXPECT_EQ(printed([&] { kvprintvalue(ctx(), 0, r); }), "[a=1 b=`x' d=false]");
  v = sval(nullptr);
  kvwritefield(ctx(), static_cast<int>(rec), r, 1, &v);
  EXPECT_EQ(printed([&] { kvprintvalue(ctx(), 0, r); }), "[a=1 b=`' d=false]");

  uint32_t un = deftype(1, KV_TYP_UNION);
  kvunionsetmembers(model_, &types_[1], nullptr, 0);
  void *u = kvvalcreate(ctx(), un, nullptr, 0);
  EXPECT_EQ(printed([&] { kvprintvalue(ctx(), 1, u); }), "?");
  v = sval(label("held text"));
  ASSERT_EQ(kvassignunion(ctx(), static_cast<kvunion *>(u), KV_TYP_STRING, &v), 0);
  EXPECT_EQ(printed([&] { kvprintvalue(ctx(), 1, u); }), "held text");
  v = rval(0.25);
  ASSERT_EQ(kvassignunion(ctx(), static_cast<kvunion *>(u), KV_TYP_REAL, &v), 0);
  // "%T" without digits: a type word, then the value; "%011T": the index in the format.
  pushp(u);
  pushi(un);
  pushp(r);
  EXPECT_EQ(writef("%000T|%T"), "[a=1 b=`' d=false]|0.25");
  EXPECT_EQ(printed([&] { kvprintvalue(ctx(), 1, nullptr); }), "(nil)");

  uint32_t obj = modtype(2);
  int small = 7, big = -1, bad = -2;
  EXPECT_EQ(printed([&] { kvprintvalue(ctx(), 2, &small); }), "obj7");
  EXPECT_EQ(printed([&] { kvprintvalue(ctx(), 2, &big); }), std::string(700, 'z'));
  char ptr[32];
  std::snprintf(ptr, sizeof ptr, "%p", static_cast<void *>(&bad));
  EXPECT_EQ(printed([&] { kvprintvalue(ctx(), 2, &bad); }), ptr);
  pushp(&small);
  pushi(obj);
  EXPECT_EQ(writef("<%T>"), "<obj7>");
  // The native interface's printer: a three-digit type index in the format.
  EXPECT_EQ(printed([&] { EXPECT_EQ(kvprintval(ctx(), "%002T;", reinterpret_cast<uintptr_t>(&small)), 0); }), "obj7;");
  EXPECT_EQ(depth(), 0);
  ctx_.sp = ctx_.stackend - 2;
  EXPECT_EQ(kvprintval(ctx(), "%d", 1), 4);
  ctx_.sp = ctx_.stackbase - 1;
  kvvaldelete(ctx(), un, u);
  kvvaldelete(ctx(), rec, r);
}

TEST_F(ValPrintTest, ScalarDirectivesTakeOneSlotEach) {
  ctx_.realfmt = "%.3g";
  // The first directive's argument lies nearest the format.
  pushr(2.0 / 3);
  pushi(0);
  pushi(1);
  pushp(nullptr);
  pushp(label("txt"));
  pushr(1.5);
  pushi(42);
  EXPECT_EQ(writef("n=%4d r=%.2f s=%-5s| e=%s b=%b %6b r=%r 100%%"),
            "n=  42 r=1.50 s=txt  | e= b=true  false r=0.667 100%");
  EXPECT_EQ(depth(), 0);
  pushi(65);
  pushi(255);
  EXPECT_EQ(writef("%x %c"), "ff A");
  EXPECT_EQ(writef("no directive"), "no directive");
  // The forms of folded strfmt calls.
  pushr(3.14159);
  pushr(2.5);
  pushi(-7);
  pushp(label("ab"));
  EXPECT_EQ(writef("[%5ls][%-4d][%6g][%8.3f]"), "[   ab][-7  ][   2.5][   3.142]");
}

TEST_F(ValPrintTest, CorruptedFormatsAreRefusedBeforeTheyPrint) {
  for (const char *format : {"abc%", "%*d", "%n", "%q", "%.*f", "%lT", "%12T", "%1234d%", "%G", "%-T"}) {
    pushi(5);
    pushi(6);
    int st = 0;
    std::string out;
    std::string msg = messages([&] { out = writef(format, &st); });
    EXPECT_EQ(st, 11) << format;
    EXPECT_NE(msg.find("Corrupted format for `printf'"), std::string::npos) << format << msg;
    EXPECT_EQ(out.find("abc"), std::string::npos) << format;
    ctx_.sp = ctx_.stackbase - 1;
  }
  // A directive that wants more arguments than the stack holds is corrupted too.
  std::string msg = messages([&] {
    int st = 0;
    writef("%d", &st);
    EXPECT_EQ(st, 11);
  });
  EXPECT_NE(msg.find("E-1012"), std::string::npos) << msg;
  // The text before a later bad directive went out with the directive before it.
  pushi(5);
  int st = 0;
  messages([&] { EXPECT_EQ(writef("x=%d then %", &st), "x=5 then "); });
  EXPECT_EQ(st, 11);
}

// A model's directive is read by the formatted writer's grammar: up to three flags, width,
// precision and "l" reach the writer as written; a fourth flag is no directive.
TEST_F(ValPrintTest, DirectivesFollowTheWritersGrammar) {
  pushi(42);
  EXPECT_EQ(writef("[%-+5d]"), "[+42  ]");
  pushi(7);
  EXPECT_EQ(writef("[%+ 05ld]"), "[+0007]");
  pushi(5);
  int st = 0;
  const std::string msg = messages([&] { writef("%----d", &st); });
  EXPECT_EQ(st, 11);
  EXPECT_NE(msg.find("E-1012"), std::string::npos) << msg;
  ctx_.sp = ctx_.stackbase - 1;
}

TEST_F(ValPrintTest, WritingToAGivenStreamRestoresTheOutput) {
  std::string other = path("other.txt");
  int number = kvopenfile(ctx(), F_OUTPUT, other.c_str());
  ASSERT_GE(number, 3);
  std::string main = printed([&] {
    pushi(9);
    pushp("n=%d");
    pushi(number);
    EXPECT_EQ(kvif_fwritef(ctx()), 0);
    kvprintf(ctx(), "main");
    std::string msg = messages([&] {
      pushp("x");
      pushi(99);
      EXPECT_EQ(kvif_fwritef(ctx()), 11);
    });
    EXPECT_NE(msg.find("Wrong file descriptor number"), std::string::npos) << msg;
  });
  kvclosefile(ctx(), F_OUTPUT);
  EXPECT_EQ(main, "main");
  EXPECT_EQ(readFile(other), "n=9");
  EXPECT_EQ(depth(), 1);  // the refused call left its format
}

}  // namespace

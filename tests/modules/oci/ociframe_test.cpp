// kvoci's frame where no model reaches: the parameter routines refusing read-only and
// unknown parameters, the parameter services, version and memory services, the text
// routines of a run without kvsystem, and transfers handed no object.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ocimod.h"
#include "tests/modules/modfixture.h"

extern "C" int kvoci_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

class OciFrameTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    setenv("KAVRI_OCILIB", KAVRI_TEST_BINARY_DIR "/lib/libkvociclient.so", 1);
    load(kvoci_init);
  }
  ocicontext *c() const { return static_cast<ocicontext *>(modctx); }
};

TEST_F(OciFrameTest, VersionsAndContextDefaults) {
  EXPECT_EQ(ifversion, 5020);
  EXPECT_EQ(version, 1014001);
  EXPECT_EQ(c()->colsize, 64);
  EXPECT_EQ(c()->bufsize, 4096);
  EXPECT_EQ(c()->flags, OCI_F_VERBOSE | OCI_F_NDXCOL | OCI_F_AUTOCOMMIT | OCI_F_NODEBUG);
  EXPECT_EQ(c()->success, 1);
  EXPECT_NE(c()->env, nullptr);
  EXPECT_NE(c()->err, nullptr);
  auto chk = reinterpret_cast<kvdsochkversionfn>(service(KVDSO_SVC_CHKVERSION));
  EXPECT_NE(chk(1001999), 0);
  EXPECT_EQ(chk(1002000), 0);
  EXPECT_EQ(chk(1014001), 0);
  EXPECT_NE(chk(1014002), 0);
  EXPECT_EQ(reinterpret_cast<intptr_t>(service(KVDSO_SVC_LOWVERSION)), 1002000);
}

TEST_F(OciFrameTest, ParameterWritesRefused) {
  struct Case {
    int number;
    bool write;
  } refused[] = {{2, true}, {3, true}, {6, true}, {10, true}, {13, true}, {-1, true}, {13, false}, {-1, false}};
  for (const Case &k : refused) {
    const int before = depth();
    int status = 0;
    const std::string out = messages([&] {
      if (k.write) pushInt(1);
      pushInt(k.number);
      status = callRoutine(k.write ? 1 : 0);
    });
    EXPECT_EQ(status, KV_ST_REPORTED) << k.number;
    EXPECT_EQ(out, "OCI: Wrong control parameter number.\n") << k.number;
    ctx.sp = stack + before;
  }
  // A writable one is taken, and read back.
  pushInt(5);
  pushInt(0);
  EXPECT_EQ(callRoutine(1), 0);
  pushInt(0);
  EXPECT_EQ(callRoutine(0), 0);
  EXPECT_EQ(top().i, 8);
}

TEST_F(OciFrameTest, ParameterServices) {
  auto next = reinterpret_cast<kvdsonextparamfn>(service(KVDSO_SVC_NEXTPARAM));
  auto find = reinterpret_cast<kvdsofindparamfn>(service(KVDSO_SVC_FINDPARAM));
  const char *expected[] = {"ocicolsize",   "ociverbose", "ocirowcnt",  "ocisuccess",    "ociconnection",
                            "ocindxcol",    "ocirowxfr",  "ocibufsize", "ociautocommit", "ocidebug",
                            "ocitruncsize", "ociautondx", "ocifirstndx"};
  int index = 0, count = 0;
  const char *name = nullptr, *descr = nullptr;
  int type = 0;
  while ((index = next(index, &name, &descr, &type)) != 0) {
    ASSERT_LT(count, 13);
    EXPECT_STREQ(name, expected[count]);
    EXPECT_STREQ(descr, "");
    int found_type = 0;
    EXPECT_EQ(find(name, &found_type, 0, &ctx, modctx), count);
    EXPECT_EQ(found_type, type);
    ++count;
  }
  EXPECT_EQ(count, 13);
  int t = 0;
  EXPECT_EQ(find("ocirowcnt", &t, 0, &ctx, modctx), 2);
  EXPECT_EQ(t, 1 | KVDSO_PAR_READ);
  EXPECT_EQ(find("ocisuccess", &t, 0, &ctx, modctx), 3);
  EXPECT_EQ(t, 4 | KVDSO_PAR_READ);
  EXPECT_EQ(find("OCIcolsize", &t, 0, &ctx, modctx), -1);
}

TEST_F(OciFrameTest, MinimumVersions) {
  auto minv = reinterpret_cast<kvdsominversionfn>(service(KVDSO_SVC_MINVERSION));
  struct Case {
    int kind, code, expected;
  } cases[] = {{0, 0, 1005000},  {1, 1012, 1007000}, {1, 1013, 1007000}, {1, 1006, 0},
               {3, 11, 1009000}, {4, 12, 1009000},   {3, 10, 0},         {2, 11, 0}};
  for (const Case &k : cases) {
    int v = 0;
    minv(k.kind, k.code, &v);
    EXPECT_EQ(v, k.expected) << k.kind << " " << k.code;
  }
  int high = 2000000;
  minv(0, 0, &high);
  EXPECT_EQ(high, 2000000);
}

TEST_F(OciFrameTest, MemoryUseCountsConnections) {
  auto memuse = reinterpret_cast<kvdsomemusefn>(service(KVDSO_SVC_MEMUSE));
  EXPECT_EQ(memuse(&ctx, modctx, 0, nullptr), 128);
  EXPECT_EQ(memuse(&ctx, modctx, 1, nullptr), -1);
  pushText("");
  pushText("");
  pushText("u");
  ASSERT_EQ(callRoutine(1000), 0);
  EXPECT_EQ(c()->success, 1);
  EXPECT_EQ(memuse(&ctx, modctx, 0, nullptr), 128 + 48 + 4096);
}

TEST_F(OciFrameTest, TextRoutinesNeedKvsystem) {
  ASSERT_FALSE(kvmod_hassystext(c()->sys));
  // Code, arguments, and the slots left: a function's result stays.
  struct Case {
    int code, nargs, left;
  } cases[] = {{1012, 3, 0}, {1013, 1, 0}, {2003, 1, 1}, {2004, 1, 1}, {2005, 1, 1},
               {2006, 1, 0}, {2007, 2, 0}, {2008, 2, 0}, {2009, 2, 0}};
  for (const Case &k : cases) {
    for (int a = 0; a < k.nargs; ++a) pushPtr(nullptr);
    int status = 0;
    const std::string out = messages([&] { status = callRoutine(k.code); });
    EXPECT_EQ(status, KV_ST_REPORTED) << k.code;
    EXPECT_EQ(out, "OCI: Wrong 'text' type.\n") << k.code;
    EXPECT_EQ(depth(), k.left) << k.code;
    ctx.sp = stack;
  }
}

TEST_F(OciFrameTest, TransfersRefuseAMissingObject) {
  pushText("");
  pushText("");
  pushText("u");
  ASSERT_EQ(callRoutine(1000), 0);
  struct Case {
    int code;
    const char *text;
  } cases[] = {{1007, "OCI: Trying to access an uninitialized array.\n"},
               {1008, "OCI: Trying to access an uninitialized set.\n"},
               {1009, "OCI: Trying to access an uninitialized list.\n"}};
  for (const Case &k : cases) {
    pushPtr(nullptr);
    pushText("select 1");
    int status = 0;
    const std::string out = messages([&] { status = callRoutine(k.code); });
    EXPECT_EQ(status, KV_ST_REPORTED) << k.code;
    EXPECT_EQ(out, k.text) << k.code;
    EXPECT_EQ(depth(), 0) << k.code;
    EXPECT_EQ(c()->success, 0) << k.code;
    ctx.sp = stack;
  }
}

}  // namespace

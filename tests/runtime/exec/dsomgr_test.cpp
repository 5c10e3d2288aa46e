// Tests of the module manager with the test modules of tests/runtime/testdso: loading
// failures and their messages, names that would leave the search path, restrictions,
// version requirements, idle unloading on an injected clock, static modules, binding
// routine references, per-run contexts and settings, the native-interface table, naming
// objects and the host's module queries.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kvda.h"
#include "kvda_const.h"
#include "kvda_ni.h"
#include "kvda_rt.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvexec.h"
#include "runtime/exec/kvinterp.h"
#include "runtime/exec/niroutines.h"
#include "runtime/foundation/stream.h"
#include "runtime/values/arrays.h"
#include "runtime/values/lists.h"
#include "runtime/values/objattr.h"
#include "runtime/values/sets.h"
#include "runtime/values/valmodel.h"
#include "support/testmodel.h"

namespace {

// The same string goes into KAVRI_DSO and is later compared with the directory recorded for a
// module, so the manager has to keep the spelling it was given.
const std::string kTestDsoDir = std::string(KAVRI_TEST_BINARY_DIR) + "/tests/runtime/testdso";

// Counters of the test module, published as its service 5.
struct Counters {
  // The module hands out a bare pointer that counters() casts to this type, so the order and type
  // of the fields must match the module's own declaration; a mismatch would compile and give wrong
  // counts.
  int created, freed, endruns, lastpar, lastval, named, unloads;
};

// The value is not reset between tests, so they may rely on differences only. The manager counts
// its seconds from a start of its own, which is why an expiry is compared with 1 + kvdsoidledelay
// and not with 1000 + kvdsoidledelay.
int64_t fake_now = 1000;
int64_t fake_clock() { return fake_now; }

// Starts the library on a module path of the test's choice, with a bare model whose error stream
// goes to a file. A test opens modules through open(), binds one to the model with use() when it
// needs a run context, and checks messages through errors().
class DsoMgr : public testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps test processes running at the same time out of each other's
    // directory.
    dir = std::filesystem::temp_directory_path() / ("dsomgr_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // dsopath() is virtual and is called here rather than in a constructor, so a derived fixture's
    // version runs. It may put files in dir, which exists by now, and the path is set before the
    // library starts.
    setenv("KAVRI_DSO", dsopath().c_str(), 1);
    ASSERT_EQ(KVDAinit(), 0);
    kvsetdsoclock(fake_clock);
    errfile = (dir / "errors.txt").string();
    model = kvtest::newModel();
    // The stream set lives in the model's own memory and is filled in before the context is made
    // and its error stream opened. From then on messages land in errfile.
    auto *set = static_cast<kvstreamset *>(kvallocmem(&model->mem, sizeof(kvstreamset), KVALLOC_ZERO));
    kvst_initset(set, nullptr, nullptr, kvregstring(model->lexicon, errfile.c_str()));
    model->streams = set;
    kvinittmpctx(&ctx, model);
    ASSERT_GE(kvopenfile(&ctx, F_ERROR, ""), 0);
  }
  void TearDown() override {
    while (model->streams->err) kvclosefile(&ctx, F_ERROR | KVST_FORCE);
    // The context refers to the model, so it is ended first. The restrictions and the clock are
    // global to the process and would otherwise carry over into the next test.
    kvendctx(&ctx);
    kvtest::deleteModel(model);
    kvintdefs.restrictions = 0;
    kvsetdsoclock(nullptr);
    KVDAfinish();
    unsetenv("KAVRI_DSO");
    std::filesystem::remove_all(dir);
  }

  virtual std::string dsopath() { return kTestDsoDir; }

  // Messages written so far.
  std::string errors() {
    // The file is read from its beginning at each call, so messages pile up over a test: a search
    // also finds earlier ones, and a comparison with an empty text means that nothing has been
    // reported since SetUp.
    std::ifstream in(errfile, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The manager writes the version it found back through the pointer. Here that goes into the
  // by-value parameter, so a caller of this helper does not see it. Version 0 accepts any version.
  kvdsorec *open(const char *name, int version = 0) { return kvopendso(&ctx, name, &version); }

  // Makes the model use the module m (version required), as the loader does.
  void use(kvdsorec *m, int version) {
    // The arrays belong to the fixture, which outlives the model's deletion in TearDown. The
    // module gets number 0, so its run context will be held in cells[0] and its settings in
    // pars[0]. No reference is added here; that is the business of open().
    model->nbdsos = 1;
    model->maxdsonum = 1;
    model->dsos = dsos;
    model->dsonums = nums;
    model->dsovers = vers;
    model->dsoranks = nullptr;
    model->dsoctx = cells;
    model->dsopars = pars;
    dsos[0] = m;
    vers[0] = version;
  }

  static Counters *counters(kvdsorec *m) {
    void *table = nullptr;
    // No execution context is passed, so the counters can be reached before a run has created the
    // module's context and after it has been released.
    kvgetdsoctxcell(nullptr, m, &table);
    return static_cast<Counters *>(table);
  }

  std::filesystem::path dir;
  std::string errfile;
  kvmodel *model = nullptr;
  kvexecctx ctx{};
  kvdsorec *dsos[1] = {};
  int nums[1] = {0};
  int vers[1] = {0};
  void *cells[2] = {};
  void *pars[2] = {};
};

// The interface versions accepted run from 5000 to 5024: 4999 and 5025 are refused with the same
// message, tm5000 loads, and the linked module static_ok_init passes with 5024.
TEST_F(DsoMgr, LoadFailuresReportTheirMessageAndLeaveNothingLoaded) {
  struct Case {
    const char *name;
    const char *message;
  } cases[] = {
      {"tmnoinit", "is not a Kavri DSO"},
      {"tmabsent", "Module `tmabsent' not found"},
      {"tm4999", "requires a more recent version of Kavri (unsupported interface)"},
      {"tm5025", "requires a more recent version of Kavri (unsupported interface)"},
      // Names never leave the module directories, even when the file exists there.
      {"../testdso/tmgood", "Module `../testdso/tmgood' not found"},
      {"..", "Module `..' not found"},
      {"/tmp/tmgood", "Module `/tmp/tmgood' not found"},
      {"..tmgood", "Module `..tmgood' not found"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(open(c.name), nullptr) << c.name;
    EXPECT_NE(errors().find(c.message), std::string::npos) << c.name << ": " << errors();
    // A failed open must not leave a record in the global list, or a later search would find a
    // module that was never loaded.
    EXPECT_EQ(kvintdefs.modules, nullptr) << c.name;
  }
  EXPECT_NE(open("tm5000"), nullptr);  // the lowest interface version accepted
  const char *dir = nullptr;
  int version, ifversion;
  kvdsointer *table;
  void *lib;
  // The lower-level loader tells the reasons apart by its result, where kvopendso gives a null
  // pointer for all of them.
  EXPECT_EQ(kvloaddso(&ctx, "tmnoinit", &dir, &version, &table, &ifversion, &lib), KVLD_NOTDSO);
  EXPECT_EQ(kvloaddso(&ctx, "tm5025", &dir, &version, &table, &ifversion, &lib), KVLD_IFVERSION);
  EXPECT_EQ(kvloaddso(&ctx, "nowhere", &dir, &version, &table, &ifversion, &lib), KVLD_NOTFOUND);
}

// A first module directory whose tmgood.dso is no library.
class DsoMgrTwoDirs : public DsoMgr {
 protected:
  // Runs inside SetUp, after dir has been created. The broken directory comes first on the path,
  // so the manager meets the unusable tmgood.dso before the good one.
  std::string dsopath() override {
    std::filesystem::create_directories(dir / "broken");
    std::ofstream(dir / "broken" / "tmgood.dso") << "not a library";
    std::ofstream(dir / "broken" / "tmonly.dso") << "not a library";
    return (dir / "broken").string() + ";" + kTestDsoDir;
  }
};

TEST_F(DsoMgrTwoDirs, SystemErrorsAreReportedOnlyWhenNoDirectoryLoads) {
  kvdsorec *m = open("tmgood");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::string(kvdsoentryof(m)->dir), kTestDsoDir);
  // The failure in the first directory is held back, since the second one supplied the module. For
  // tmonly nothing else is found, so both the system's error and the not-found message appear.
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(open("tmonly"), nullptr);
  EXPECT_NE(
      errors().find("The operating system failed to load file `" + (dir / "broken" / "tmonly.dso").string() + "' ("),
      std::string::npos)
      << errors();
  EXPECT_NE(errors().find("Module `tmonly' not found"), std::string::npos);
}

int static_ok_init(const void *const *ni, int *ifversion, int *version, kvdsointer **table) {
  // The manager receives the table's address and uses it after the call returns, so the table must
  // have static lifetime.
  static kvdsointer empty{};
  EXPECT_NE(ni, nullptr);
  *ifversion = 5024;
  *version = 1002003;
  *table = &empty;
  return 0;
}
TEST_F(DsoMgr, RestrictionsNeedServiceTenToAccept) {
  // The restriction bits are global; TearDown clears them. With a bit set, a module loaded from a
  // file has to agree to it: tmgood does and tmnorestr does not, and the refused module is not
  // kept.
  kvintdefs.restrictions = 0x1;
  EXPECT_EQ(open("tmnorestr"), nullptr);
  EXPECT_NE(errors().find("Module `tmnorestr' disabled by restrictions"), std::string::npos);
  EXPECT_EQ(KVDAfinddso("tmnorestr"), nullptr);
  EXPECT_NE(open("tmgood"), nullptr);
  EXPECT_EQ(KVDAregstatdso("tmnorestr", nullptr), 2);        // a file is checked
  EXPECT_EQ(KVDAregstatdso("linkedin", static_ok_init), 0);  // a linked module is not
}

// Versions are packed as major * 1000000 + minor * 1000 + release, so 2019000 is 2.19.0. The major
// number must be equal and the minor no higher than the module's, while the release is ignored:
// 2.18.5 and 2.19.999 are met, but 3.0.0, 2.20.0 and 1.19.0 are not.
TEST_F(DsoMgr, VersionRequirementsFollowMajorAndMinor) {
  kvdsorec *m = open("tmgood");
  ASSERT_NE(m, nullptr);
  int any = 0;
  EXPECT_EQ(kvopendso(&ctx, "tmgood", &any), m);
  // A requirement of 0 is replaced by the version that was found.
  EXPECT_EQ(any, 2019000);
  EXPECT_EQ(open("tmgood", 2018005), m);
  EXPECT_EQ(open("tmgood", 2019999), m);
  // Four successful opens gave four references: the first one, the one asking for any version, and
  // the two with a requirement that was met.
  EXPECT_EQ(kvdsoentryof(m)->refcount, 4);
  for (int required : {3000000, 2020000, 1019000}) {
    EXPECT_EQ(open("tmgood", required), nullptr) << required;
    EXPECT_EQ(kvdsoentryof(m)->refcount, 4) << required;  // the reference is dropped again
  }
  EXPECT_NE(errors().find("Wrong version for module `tmgood' (using:2.19.0/required:3.0.0)"), std::string::npos);
  EXPECT_NE(errors().find("(using:2.19.0/required:2.20.0)"), std::string::npos);
}

TEST_F(DsoMgr, VersionBitsAboveThirtyAreDroppedWithAWarning) {
  kvdsorec *m = open("tmhuge");
  ASSERT_NE(m, nullptr);
  // Losing its high bits does not stop the module from loading; the record keeps what is left,
  // here 1.
  EXPECT_EQ(kvdsoentryof(m)->version, 1);
  EXPECT_NE(errors().find("Version number truncated (tmhuge)"), std::string::npos);
}

// With a delay of 30, the first cleanup at second 1 sets the expiry to 31. Second 31 is not past
// it, and at second 36 a new reference protects the module. Closing resets the expiry to 0, the
// next cleanup sets 36 + 30 = 66, and second 67 finally unloads it.
TEST_F(DsoMgr, IdleModulesAreUnloadedAfterTheirDelayUnlessKept) {
  ASSERT_NE(open("tmgood"), nullptr);
  ASSERT_NE(open("tmkeep"), nullptr);  // service 7 is 1
  ASSERT_EQ(KVDAregstatdso("tm5000", nullptr), 0);
  // Closing drops the reference but unloads nothing. The delay begins at the next cleanup that
  // finds the module without references.
  kvclosedso("tmgood");
  kvclosedso("tmkeep");
  kvcleanupdso();  // second 1: tmgood becomes timed
  EXPECT_EQ(kvdsoentryof(KVDAfinddso("tmgood"))->expiry, 1 + kvdsoidledelay);
  fake_now += kvdsoidledelay;
  kvcleanupdso();  // second 31: not yet past
  EXPECT_NE(KVDAfinddso("tmgood"), nullptr);
  // A new reference in between keeps it; dropping it again restarts the delay.
  ASSERT_NE(open("tmgood"), nullptr);
  fake_now += 5;
  kvcleanupdso();
  EXPECT_NE(KVDAfinddso("tmgood"), nullptr);
  kvclosedso("tmgood");
  // 0 means that no delay is running; a permanent module has -1 instead.
  EXPECT_EQ(kvdsoentryof(KVDAfinddso("tmgood"))->expiry, 0);
  kvcleanupdso();
  fake_now += kvdsoidledelay + 1;
  kvcleanupdso();
  EXPECT_EQ(KVDAfinddso("tmgood"), nullptr);
  fake_now += 1000;
  kvcleanupdso();
  // A flush ignores delays but spares the module that asks to be kept and the one registered as
  // static.
  KVDAflushdso();
  EXPECT_NE(KVDAfinddso("tmkeep"), nullptr);
  EXPECT_NE(KVDAfinddso("tm5000"), nullptr);
}

TEST_F(DsoMgr, PreloadKeepsAModuleUntilFlushed) {
  kvdsorec *m = KVDApreloaddso("tmgood");
  ASSERT_NE(m, nullptr);
  // The module is loaded without a reference, so nothing but the missing flush or cleanup holds it
  // in memory. A null argument starts the walk over the loaded modules, and a null result ends it.
  EXPECT_EQ(kvdsoentryof(m)->refcount, 0);
  EXPECT_EQ(KVDAgetnextdso(nullptr), m);
  EXPECT_EQ(KVDAgetnextdso(m), nullptr);
  KVDAflushdso();
  EXPECT_EQ(KVDAfinddso("tmgood"), nullptr);
  EXPECT_EQ(KVDApreloaddso("tmabsent"), nullptr);
}

TEST_F(DsoMgr, NumbersReuseTheGapBelowTheSmallest) {
  kvdsorec *a = open("tmgood");
  kvdsorec *b = open("tm5000");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(kvdsoentryof(a)->number, 0);
  EXPECT_EQ(kvdsoentryof(b)->number, 1);
  kvclosedso("tmgood");
  // tmgood has no reference left and goes, while tm5000 keeps number 1. The smallest number in use
  // is now 1, so the next module gets the free 0, and with 0 and 1 taken the one after it gets 2.
  KVDAflushdso();
  kvdsorec *c = open("tmkeep");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(kvdsoentryof(c)->number, 0);
  kvdsorec *d = open("tmgood");
  EXPECT_EQ(kvdsoentryof(d)->number, 2);
}

// Reports 4999, one below the lowest interface version accepted, so registration must fail with 3
// even though the function itself returns success.
int static_old_init(const void *const *, int *ifversion, int *version, kvdsointer **table) {
  static kvdsointer empty{};
  *ifversion = 4999;
  *version = 1;
  *table = &empty;
  return 0;
}
// Returns failure without filling its outputs, so the manager may not use them after a nonzero
// result.
int static_failing_init(const void *const *, int *, int *, kvdsointer **) { return 1; }

// The results tell the cases apart: 0 registered, 1 an init function given for a name already
// present, 2 the init function failed, 3 an unsupported interface version, 4 no usable module
// file. Failed registrations leave no record behind.
TEST_F(DsoMgr, StaticRegistration) {
  EXPECT_EQ(KVDAregstatdso("mystatic", static_ok_init), 0);
  kvdsorec *m = KVDAfinddso("mystatic");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(kvdsoentryof(m)->dir, nullptr);
  EXPECT_EQ(kvdsoentryof(m)->expiry, -1);
  EXPECT_EQ(KVDAregstatdso("mystatic", static_ok_init), 1);
  // Without an init function the call asks for a module by name; one that is already registered
  // satisfies it.
  EXPECT_EQ(KVDAregstatdso("mystatic", nullptr), 0);
  EXPECT_EQ(KVDAregstatdso("oldstatic", static_old_init), 3);
  EXPECT_EQ(KVDAregstatdso("badstatic", static_failing_init), 2);
  EXPECT_EQ(KVDAregstatdso("tmabsent", nullptr), 4);
  EXPECT_EQ(KVDAregstatdso("tmnoinit", nullptr), 4);
  EXPECT_EQ(KVDAregstatdso("tm5025", nullptr), 3);
  EXPECT_EQ(KVDAfinddso("oldstatic"), nullptr);
  // An already loaded module becomes permanent.
  ASSERT_NE(open("tmgood"), nullptr);
  kvclosedso("tmgood");
  EXPECT_EQ(KVDAregstatdso("tmgood", nullptr), 0);
  KVDAflushdso();
  EXPECT_NE(KVDAfinddso("tmgood"), nullptr);
}

// Runs initlib with its four operands (top first: codes, module name, first slot, count).
int initlib(kvexecctx *ctx, const int32_t *codes, const char *name, int first, int count) {
  (++ctx->sp)->i = count;
  (++ctx->sp)->i = first;
  (++ctx->sp)->p = const_cast<char *>(name);
  (++ctx->sp)->p = const_cast<int32_t *>(codes);
  // The operation removes its four operands whether it succeeds or fails, which the comparison of
  // sp with stackbase after all the calls relies on.
  return kvopinitlib(ctx);
}

TEST_F(DsoMgr, InitlibBindsRoutinesByCode) {
  kvdsorec *m = open("tmgood");
  ASSERT_NE(m, nullptr);
  use(m, 2019000);
  // One entry more than the four routines, because the entries count from 1: with a first slot of
  // 0, code number k of the list goes to entry k + 1 and entry 0 stays unused.
  kvmodroutine routines[5] = {};
  kvcodeblock block{};
  block.routines = routines;
  block.nbroutines = 4;
  kvframe frame{};
  frame.block = &block;
  ctx.frame = &frame;
  const int32_t codes[] = {5, 6, 99, 9};
  // First slot plus count may not exceed the 4 routines and the first slot may not be negative.
  // Here -1 is refused, and so are 1 + 4 = 5 and 4 + 1 = 5.
  EXPECT_EQ(initlib(&ctx, codes, "tmgood", -1, 1), KV_ST_REPORTED);
  EXPECT_EQ(initlib(&ctx, codes, "tmgood", 1, 4), KV_ST_REPORTED);
  EXPECT_EQ(initlib(&ctx, codes, "tmgood", 4, 1), KV_ST_REPORTED);
  EXPECT_NE(errors().find("General error in `initlib' (invalid tabfct/nbfct)"), std::string::npos);
  EXPECT_EQ(initlib(&ctx, codes, "tmother", 0, 1), KV_ST_REPORTED);
  EXPECT_NE(errors().find("Module `tmother' not found"), std::string::npos);
  EXPECT_EQ(initlib(&ctx, codes, "tmgood", 0, 0), KV_ST_OK);
  EXPECT_EQ(kvifuncmissing(249), 0);  // the interpreter reaches it as internal function 249
  EXPECT_EQ(initlib(&ctx, codes, "tmgood", 0, 4), KV_ST_REPORTED);
  EXPECT_NE(errors().find("Function code 99 not found in module `tmgood'"), std::string::npos);
  const kvdsointer *table = kvgetdsointer(m, nullptr);
  EXPECT_EQ(routines[1].fn, reinterpret_cast<void *>(kvfindfct(table, 5)));
  EXPECT_EQ(routines[2].fn, reinterpret_cast<void *>(kvfindfct(table, 6)));
  // The unknown code 99 leaves its entry null but does not end the loop, so one call reports the
  // bad code and still binds the codes after it.
  EXPECT_EQ(routines[3].fn, nullptr);
  EXPECT_EQ(routines[4].fn, reinterpret_cast<void *>(kvfindfct(table, 9)));  // bound after the failure
  // The routine keeps the address of the cell, not its content, so it can be bound before the run
  // has created the context.
  EXPECT_EQ(routines[4].ctxcell, &cells[0]);
  EXPECT_EQ(ctx.sp, ctx.stackbase);
  EXPECT_EQ(kvfindfct(table, 8), nullptr);
  EXPECT_EQ(kvfindfctent(table, 6)->code, 6);
}

TEST_F(DsoMgr, RunStartSettingsCallsEndAndReset) {
  kvdsorec *m = open("tmgood");
  ASSERT_NE(m, nullptr);
  use(m, 2019000);
  // The settings form a linked list beginning at alpha. gamma does not exist and fixed is
  // read-only; both are reported as unknown and skipped, and the start still succeeds.
  kvdsoparset gamma{"gamma", "1", nullptr};
  kvdsoparset fixed{"fixed", "1", &gamma};
  kvdsoparset alpha{"alpha", " 0x10 ", &fixed};
  pars[0] = &alpha;
  Counters *c = counters(m);
  EXPECT_EQ(kvcalldsofct(&ctx, m, 5), 9);  // no context yet
  EXPECT_EQ(initlibs(&ctx), 0);
  EXPECT_EQ(c->created, 1);
  EXPECT_EQ(c->lastpar, 0);
  // The text " 0x10 " was converted with its blanks ignored and its prefix read as hexadecimal,
  // and the start used up the list.
  EXPECT_EQ(c->lastval, 16);
  EXPECT_EQ(pars[0], nullptr);
  EXPECT_NE(errors().find("Control parameter `tmgood.gamma' unknown (setting ignored)"), std::string::npos);
  EXPECT_NE(errors().find("Control parameter `tmgood.fixed' unknown (setting ignored)"), std::string::npos);
  EXPECT_EQ(ctx.sp, ctx.stackbase);
  // A routine calling another one of its module through slot 2.
  EXPECT_EQ(kvcalldsofct(&ctx, m, 9), 0);
  EXPECT_EQ(ctx.sp->i, 42);
  --ctx.sp;
  // The same routine called natively for the running model: the value it pushes.
  kvexecctx *running = ctx.model->runctx;
  // A native call works on the context of the running model, so this one is installed for the call
  // and the former one put back afterwards. The result moves from the stack to the caller's slot,
  // leaving sp unchanged.
  ctx.model->runctx = &ctx;
  kvslot result{};
  EXPECT_EQ(kvcallsc(ctx.model, m, 9, &result, ""), 0);
  EXPECT_EQ(result.i, 42);
  EXPECT_EQ(ctx.sp, ctx.stackbase);
  ctx.model->runctx = running;
  EXPECT_EQ(kvcalldsofct(&ctx, m, 77), 9);
  EXPECT_EQ(initlibs(&ctx), 1);  // the context exists already
  EXPECT_NE(errors().find("General error in `initlibs' (ctx!=NULL)"), std::string::npos);
  int flags = 0;
  kvvalue v{};
  EXPECT_EQ(KVDAgetdsoparam(model, m, "alpha", &flags, &v), 0);
  EXPECT_EQ(v.i, 16);
  EXPECT_EQ(flags & 0xfff, 1);
  EXPECT_EQ(KVDAgetdsoparam(model, m, "nothing", &flags, &v), 1);
  EXPECT_EQ(kvgetmemsize(&ctx, 0, const_cast<char *>("tmgood")), 1234);  // its context's memory
  kvendrundsos(&ctx, 0);
  // The end of a run calls the module's end service but keeps the context; the reset then releases
  // it and clears the cell.
  EXPECT_EQ(c->endruns, 1);
  kvresetdsos(&ctx);
  EXPECT_EQ(kvgetmemsize(&ctx, 0, const_cast<char *>("tmgood")), -1);  // no context outside a run
  EXPECT_EQ(c->freed, 1);
  EXPECT_EQ(cells[0], nullptr);
  kvdsoparset bad{"beta", "zz", nullptr};
  pars[0] = &bad;
  // Unlike an unknown name, a value that does not fit a known parameter makes the start fail.
  EXPECT_EQ(initlibs(&ctx), 1);
  EXPECT_NE(errors().find("Control parameter `tmgood.beta' cannot be initialized with `zz'"), std::string::npos);
  kvresetdsos(&ctx);
}

// Contexts are created by rank (service 11's priority, recorded per module in load order)
// and released in reverse: ranks 2, 0, 1 start the second module, then the third, the first.
TEST_F(DsoMgr, ContextsFollowTheRanksOfTheModules) {
  kvdsorec *three[3] = {open("tmgood"), open("tmkeep"), open("tm5000")};
  ASSERT_TRUE(three[0] && three[1] && three[2]);
  // The arrays are locals that the model points to for the length of this test.
  int numbers[3] = {0, 1, 2}, versions[3] = {}, ranks[3] = {2, 0, 1};
  void *runcells[4] = {}, *settings[4] = {};
  model->nbdsos = model->maxdsonum = 3;
  model->dsos = three;
  model->dsonums = numbers;
  model->dsovers = versions;
  model->dsoranks = ranks;
  model->dsoctx = runcells;
  model->dsopars = settings;
  // The test modules append + and their name when a context is created and - when it is released.
  // The variable has to start empty, as it belongs to the process.
  setenv("TMORDER", "", 1);
  EXPECT_EQ(initlibs(&ctx), 0);
  kvresetdsos(&ctx);
  EXPECT_EQ(std::string(getenv("TMORDER")), "+tmkeep +tm5000 +tmgood -tmgood -tm5000 -tmkeep ");
  unsetenv("TMORDER");
  // Without this the model would still point to the local arrays, and count three modules, when
  // TearDown takes it apart.
  use(three[0], 0);  // the fixture's own bindings again
}

TEST_F(DsoMgr, ParametersByNameConvertTheirValue) {
  kvdsorec *m = open("tmgood");
  ASSERT_NE(m, nullptr);
  use(m, 0);
  ASSERT_EQ(initlibs(&ctx), 0);
  kvslot *sp = ctx.sp;
  const double half = 2.5, whole = 2.0;
  // alpha is an integer, so a real is taken only if it has no fraction: 2.5 is refused with 1, and
  // 2.0 is stored as 2.
  EXPECT_EQ(kvnisetparamstr(&ctx, m, "alpha", KV_TYP_REAL, &half), 1);
  EXPECT_EQ(kvnisetparamstr(&ctx, m, "alpha", KV_TYP_REAL, &whole), 0);
  EXPECT_EQ(counters(m)->lastval, 2);
  EXPECT_EQ(kvnisetparamstr(&ctx, m, "alpha", KV_TYP_STRING, "0x11"), 0);
  EXPECT_EQ(counters(m)->lastval, 17);
  EXPECT_EQ(kvnisetparamstr(&ctx, m, "fixed", KV_TYP_STRING, "1"), 1);  // read-only
  EXPECT_EQ(kvnisetparamstr(&ctx, m, "", KV_TYP_STRING, "1"), 1);
  int flags = 0;
  kvvalue v{};
  EXPECT_EQ(kvnigetparamval(&ctx, m, "fixed", &flags, &v), 0);
  EXPECT_EQ(v.i, 7);
  EXPECT_EQ(flags, 1 | KVDSO_PAR_READ);
  EXPECT_EQ(kvnigetparamval(&ctx, m, "alpha", &flags, &v), 0);
  EXPECT_EQ(v.i, 17);
  EXPECT_EQ(kvnigetparamval(&ctx, m, "nothing", &flags, &v), 1);
  // Runtime control parameters.
  EXPECT_EQ(kvnisetparamstr(&ctx, nullptr, "zerotol", KV_TYP_STRING, "0.5"), 0);
  EXPECT_EQ(ctx.zerotol, 0.5);
  const int three = 3;
  const double tenth = 0.1;
  // For a boolean, any nonzero real counts as true; cutting 0.1 down to an integer first would
  // have given false.
  EXPECT_EQ(kvnisetparamstr(&ctx, nullptr, "readcnt", KV_TYP_REAL, &tenth), 0);  // nonzero: true
  EXPECT_EQ(kvnigetparamval(&ctx, nullptr, "readcnt", &flags, &v), 0);
  EXPECT_EQ(v.i, 1);
  EXPECT_EQ(kvnigetparamval(&ctx, nullptr, "zerotol", &flags, &v), 0);
  EXPECT_EQ(v.r, 0.5);
  EXPECT_EQ(kvnisetparamstr(&ctx, nullptr, "modelnumber", KV_TYP_INT, &three), 1);  // read-only
  // Both calls need room on the stack for a while, but leave it as they found it.
  EXPECT_EQ(ctx.sp, sp);
  // No room on the stack.
  ctx.sp = ctx.stackend - 1;
  EXPECT_EQ(kvnisetparamstr(&ctx, m, "alpha", KV_TYP_REAL, &whole), 4);
  EXPECT_EQ(kvnigetparamval(&ctx, m, "alpha", &flags, &v), 4);
  ctx.sp = sp;
  kvresetdsos(&ctx);
}

TEST_F(DsoMgr, ModelParametersTakeBasicValues) {
  int32_t number = 0;
  double real = 0;
  kvhte *p = kvfindstring(model->dico, "p", 0);
  // The bit 0x1000 marks an entry whose value points to the variable's storage, so the setter
  // writes through the pointer and the local variable changes. An array is refused with 2, a name
  // the dictionary lacks with 1.
  p->type = 0x1000 | KV_TYP_INT;
  p->value.ptr = &number;
  kvhte *r = kvfindstring(model->dico, "r", 0);
  r->type = 0x1000 | KV_TYP_REAL;
  r->value.ptr = &real;
  kvhte *a = kvfindstring(model->dico, "a", 0);
  a->type = KV_TYP_ARRAY | KV_TYP_INT;
  kvvalue v{};
  v.i = 5;
  EXPECT_EQ(kvnisetmodelparam(&ctx, "p", &v), 0);
  EXPECT_EQ(number, 5);
  v.r = 1.5;
  EXPECT_EQ(kvnisetmodelparam(&ctx, "r", &v), 0);
  EXPECT_EQ(real, 1.5);
  EXPECT_EQ(kvnisetmodelparam(&ctx, "a", &v), 2);
  EXPECT_EQ(kvnisetmodelparam(&ctx, "unknown", &v), 1);
  EXPECT_EQ(kvnisetmodelparam(&ctx, "!p", &v), 1);
}

// Base types are 1 integer, 2 real, 3 text and 4 boolean; 6 is refused. Integers allow blanks, a
// sign and a hexadecimal prefix, so " -0x1f " gives -31. Booleans are lenient: "True" matches
// neither accepted spelling and gives 0 without failing, and "7" is kept as 7.
TEST_F(DsoMgr, ParameterTextsConvertByBaseType) {
  struct Case {
    int type;
    const char *text;
    int fails;
    int64_t i;
  } cases[] = {
      {1, " -0x1f ", 0, -31}, {1, "12", 0, 12},   {1, "", 1, 0},     {1, nullptr, 1, 0},
      {1, "1.5", 1, 0},       {4, "true", 0, 1},  {4, "TRUE", 0, 1}, {4, "True", 0, 0},
      {4, "7", 0, 7},         {4, nullptr, 0, 0}, {6, "1", 1, 0},
  };
  for (const Case &c : cases) {
    kvvalue v{};
    EXPECT_EQ(kvparseval(&ctx, c.type, c.text, &v), c.fails) << c.text;
    if (!c.fails) {
      EXPECT_EQ(v.i, c.i) << c.text;
    }
  }
  kvvalue v{};
  EXPECT_EQ(kvparseval(&ctx, 2, "2.5 ", &v), 0);
  EXPECT_EQ(v.r, 2.5);
  // Blanks may follow a number, but other characters left over make the conversion fail.
  EXPECT_EQ(kvparseval(&ctx, 2, "2.5x", &v), 1);
  EXPECT_EQ(kvparseval(&ctx, 3, "abc", &v), 0);
  // A text result is the lexicon's copy, not the caller's pointer.
  EXPECT_EQ(v.s, kvregstring(model->lexicon, "abc"));
}

TEST_F(DsoMgr, NativeInterfaceTableSharesSlotsAndFillsEveryOne) {
  const void *const *ni = kvgetnitable();
  // Modules call through this table by position, so a null slot would crash a module that used it;
  // positions without a routine of their own still need a function.
  for (int i = 0; i < KVNI_NBSLOTS; ++i) EXPECT_NE(ni[i], nullptr) << i;
  // One routine answers for the types of sets, arrays, constraints and lists, and another for both
  // the first set index and the list size. The size of a set needs its own.
  EXPECT_EQ(ni[KVNI_GETSETTYPE], ni[KVNI_GETARRTYPE]);
  EXPECT_EQ(ni[KVNI_GETSETTYPE], ni[KVNI_GETCTRTYPE]);
  EXPECT_EQ(ni[KVNI_GETSETTYPE], ni[KVNI_GETLISTTYPE]);
  EXPECT_EQ(ni[KVNI_GETFIRSTSETNDX], ni[KVNI_GETLISTSIZE]);
  EXPECT_NE(ni[KVNI_GETSETSIZE], ni[KVNI_GETFIRSTSETNDX]);
  EXPECT_EQ(ni[KVNI_HASHBYTES], reinterpret_cast<const void *>(&kvhashbytes));
}

TEST(DsoMgrDeath, SlotOneEightySevenEndsTheProcess) {
  auto noroutine = kvni_table(kvgetnitable())->noroutine;
  // EXPECT_DEATH runs the call in a child process and searches its error output for the text, so
  // the test process itself survives.
  EXPECT_DEATH(noroutine(), "trying to call a non-existent NI routine");
}

// A second copy of the mixing step, against which the library's hash is checked. The arithmetic is
// unsigned and wraps at 32 bits, and the order of the steps matters.
uint32_t mix(uint32_t x) {
  x = ~x + (x << 15);
  x ^= x >> 12;
  x *= 5;
  x ^= x >> 4;
  x *= 2057;
  x ^= x >> 16;
  return x;
}

// Four bytes are taken as one word with the first byte lowest, so 1, 2, 3, 4 enter as 0x04030201.
// The fifth byte goes through a further round of its own, and with no bytes the start value 77
// comes back unchanged.
TEST(DsoMgrHash, HashBytesMixesWholeWordsThenTheRest) {
  const unsigned char bytes[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(kvhashbytes(nullptr, 77, bytes, 0), 77);
  EXPECT_EQ(static_cast<uint32_t>(kvhashbytes(nullptr, 77, bytes, 4)), mix(77u ^ 0x04030201u));
  EXPECT_EQ(static_cast<uint32_t>(kvhashbytes(nullptr, 77, bytes, 5)), mix(mix(77u ^ 0x04030201u) ^ 5u));
}

// A module that counts the references of its objects makes and drops objects for its own
// use through newobj and delobj without the runtime's notes; the references the model's
// values hold are still noted and released at reset.
int selfcounted_creates = 0, selfcounted_deletes = 0;
TEST_F(DsoMgr, SelfCountedModuleObjectsStayOutOfTheRuntimesNotes) {
  static int object;
  static void *modulectx = nullptr;
  kvutype types[1]{};
  // The type code sits in the high part of the type word. The runtime's own create and del are set
  // next to the module's modcreate and moddelete, so calls through newobj and delobj can be told
  // from those made for the model's values.
  types[0].type = static_cast<uint32_t>(KV_TYP_FIRSTUSER) << KV_TYP_CODESHIFT;
  types[0].owner = &modulectx;
  types[0].modcreate = [](kvexecctx *, void *, void *, int) -> void * {
    ++selfcounted_creates;
    return &object;
  };
  types[0].moddelete = [](kvexecctx *, void *, void *, int) { ++selfcounted_deletes; };
  types[0].create = kvmodrefcreate;
  types[0].del = kvmodrefdelete;
  model->types = types;
  model->nbtypes = 1;
  const int code = KV_TYP_FIRSTUSER;
  EXPECT_EQ(kvnewobj(&ctx, code, nullptr), &object);
  EXPECT_EQ(kvnewobj(&ctx, code, &object), &object);  // one more reference, the module's
  kvdelobj(&ctx, code, &object);
  // Two creations and one deletion so far, and the runtime has noted none of them.
  EXPECT_EQ(model->modobjrefs, nullptr);
  EXPECT_EQ(selfcounted_creates, 2);
  EXPECT_EQ(selfcounted_deletes, 1);
  // The module hands a reference over as a routine's result, and the model copies the
  // value into a second place: both references are the model's, released at reset.
  kvnewobj(&ctx, code, &object);
  kvvalcreate(&ctx, code, &object, 0);
  EXPECT_NE(model->modobjrefs, nullptr);
  kvmodobjrelease(&ctx);
  EXPECT_EQ(selfcounted_deletes, 3);
  kvdelobj(&ctx, code, &object);  // the module's own last reference
  EXPECT_EQ(selfcounted_deletes, 4);
  EXPECT_EQ(selfcounted_creates, selfcounted_deletes);
  // types is a local array, so the model lets go of it before the test returns.
  model->types = nullptr;
  model->nbtypes = 0;
}

TEST_F(DsoMgr, ObjectsByTypeCode) {
  // A null object asks for a new one, and the result is dynamic although the request did not say
  // so. Passing an existing object instead adds a reference and returns the same pointer.
  auto *s = static_cast<kvset *>(kvnewobj(&ctx, KV_TYP_SET | KV_TYP_STRING | KV_TYP_HASHED, nullptr));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->type & (KV_TYP_DYNAMIC | KV_TYP_HASHED | KV_TYP_BASEMASK),
            static_cast<uint32_t>(KV_TYP_DYNAMIC | KV_TYP_HASHED | KV_TYP_STRING));
  EXPECT_EQ(kvnewobj(&ctx, KV_TYP_SET, s), s);
  EXPECT_EQ(s->nref, 2);
  kvdelobj(&ctx, KV_TYP_SET, s);
  EXPECT_EQ(s->nref, 1);
  EXPECT_GT(kvgetmemsize(&ctx, KV_TYP_SET, s), 0);
  EXPECT_EQ(kvgetselftype(nullptr, KV_TYP_SET, s), static_cast<int>(s->type >> KV_TYP_CODESHIFT));
  kvdelobj(&ctx, KV_TYP_SET, s);
  auto *l = static_cast<kvlist *>(kvnewobj(&ctx, KV_TYP_LIST | KV_TYP_INT, nullptr));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(KVDAgetlistsize(l), 0);
  kvdelobj(&ctx, KV_TYP_LIST, l);
  // A string is not an object that can be created this way, and 99 is no element type for a set;
  // both give null.
  EXPECT_EQ(kvnewobj(&ctx, KV_TYP_STRING, nullptr), nullptr);
  EXPECT_EQ(kvnewobj(&ctx, KV_TYP_SET | 99, nullptr), nullptr);
  EXPECT_EQ(kvgetselftype(nullptr, KV_TYP_INT, s), -1);
  EXPECT_EQ(kvgetmemsize(&ctx, KV_TYP_REAL, nullptr), 8);
  EXPECT_EQ(kvgetmemsize(&ctx, 0, const_cast<char *>("*other")), -1);
  EXPECT_GT(kvgetmemsize(&ctx, 0, nullptr), 0);
  EXPECT_EQ(kvgetmemsize(&ctx, KV_TYP_PROCREF, nullptr), -1);
  EXPECT_EQ(kvcmpobj(&ctx, KV_TYP_INT, nullptr, nullptr), 1);
  // Asking for zero bytes gives null, and recycling null is accepted. The caller states the size
  // again when it recycles a block, so it must pass the same 5 that it allocated.
  EXPECT_EQ(kvniallocmem(&ctx, 0, 0), nullptr);
  void *p = kvniallocmem(&ctx, 5, 0);
  EXPECT_NE(p, nullptr);
  kvnirecyclemem(&ctx, p, 5);
  kvnirecyclemem(&ctx, nullptr, 8);
}

TEST_F(DsoMgr, NamingAModuleObjectNeedsTheNamedFlag) {
  kvdsorec *m = open("tmgood");
  ASSERT_NE(m, nullptr);
  use(m, 0);
  kvdsotype *types = nullptr;
  kvgetdsointer(m, &types);
  kvutype entries[2] = {};
  // Type codes follow the order of the entries from 10 on, so the first entry is code 10 and the
  // second 11. The shared owner cell ties both to the module's context.
  for (int i = 0; i < 2; ++i) {
    entries[i].owner = &cells[0];
    entries[i].name = &types[i];  // module types keep type word 0
  }
  model->types = entries;
  model->nbtypes = 2;
  int thing = 0, plain = 0;
  char name[] = "myname";
  // -2 means that the type cannot be named, or that the code carries extra bits such as 0x3000; -1
  // means that there is no object.
  EXPECT_EQ(kvnisetobjattr(&ctx, 11, &plain, name), -2);  // "plain" lacks flag 0x400
  EXPECT_EQ(kvgetobjattr(&ctx, &plain), nullptr);
  EXPECT_EQ(kvnisetobjattr(&ctx, 10, nullptr, name), -1);
  EXPECT_EQ(kvnisetobjattr(&ctx, 10, &thing, name), 0);
  ASSERT_NE(kvgetobjattr(&ctx, &thing), nullptr);
  EXPECT_EQ(kvgetobjattr(&ctx, &thing)->kind, 10);
  // Only the accepted naming reached the module; the refused ones were turned down before it was
  // told.
  EXPECT_EQ(counters(m)->named, 1);
  EXPECT_EQ(kvnisetobjattr(&ctx, 0x3000 | 10, &thing, name), -2);
  // foreachent visits it under its name; code 4 is refused.
  struct Seen {
    std::vector<std::string> names;
  } seen;
  const int code10[] = {10}, code4[] = {4};
  kventcallback cb[] = {[](kvexecctx *, void *d, int, void *, const char *n) {
    static_cast<Seen *>(d)->names.push_back(n);
    return 0;
  }};
  void *data[] = {&seen};
  EXPECT_EQ(kvforeachent(&ctx, 1, code4, nullptr, cb, data), -1);
  EXPECT_EQ(kvforeachent(&ctx, 1, code10, nullptr, cb, data), 0);
  EXPECT_EQ(seen.names, std::vector<std::string>{"myname"});
  // A null name takes the name away again.
  EXPECT_EQ(kvnisetobjattr(&ctx, 10, &thing, nullptr), 0);
  EXPECT_EQ(kvgetobjattr(&ctx, &thing), nullptr);
  // Whether a value is set can be asked for module types: null gives 0 and an object 1, while a
  // basic type gives -1.
  EXPECT_EQ(kvvalisset(&ctx, 1, &thing), -1);
  EXPECT_EQ(kvvalisset(&ctx, 10, nullptr), 0);
  EXPECT_EQ(kvvalisset(&ctx, 10, &thing), 1);
  model->types = nullptr;
  model->nbtypes = 0;
}

// Index tuples by slot 182: what the type's index service received.
struct IndexCall {
  // The record is a global because the service is a plain function pointer, with no argument for
  // the test's own data.
  void *modctx, *obj;
  int code, mode;
  kvarray *array;
} index_call;
int index_tuple(kvexecctx *, void *modctx, void *obj, int code, kvarray *array, int *ndx, int mode) {
  index_call = {modctx, obj, code, mode, array};
  // The 4 shows that the caller's tuple itself was passed on, and the result depends on the mode
  // so that the caller can be seen to hand the service's answer back.
  ndx[0] = 4;
  return mode == 1 ? 1 : 0;
}

TEST_F(DsoMgr, ModuleTypeSlotsByCode) {
  kvdsorec *m = open("tmgood");
  ASSERT_NE(m, nullptr);
  use(m, 0);
  int modctx = 0;
  cells[0] = &modctx;
  kvdsotype *types = nullptr;
  kvgetdsointer(m, &types);
  kvutype entries[3] = {};
  for (int i = 0; i < 3; ++i) {
    entries[i].owner = &cells[0];
    entries[i].name = &types[i];
  }
  // Only the third entry, code 12, gets an index service, so that code 11 can show what happens
  // without one.
  entries[2].data[0] = reinterpret_cast<void *>(index_tuple);
  model->types = entries;
  model->nbtypes = 3;
  // typefromstr (slot 99) hands the module the object, the text and the end cell; with
  // mode 0x1000 the module says where the data it used ended.
  void *word = types[2].create(&ctx, &modctx, nullptr, 2);
  char text[32] = "";
  EXPECT_EQ(kvtypefromstr(&ctx, 12, word, "hello", nullptr), 0);
  // The result is the length of the text without its final zero: 5 for "hello".
  EXPECT_EQ(kvtypetostr(&ctx, 12, word, text, sizeof text), 5);
  EXPECT_STREQ(text, "hello");
  const char *words = "two words", *end = nullptr;
  EXPECT_EQ(kvtypefromstr(&ctx, 12 | KVDSO_MODE_REPORTEND, word, words, &end), 0);
  // Reading stopped at the blank, three characters in, so the object now holds "two".
  EXPECT_EQ(end, words + 3);
  EXPECT_EQ(kvtypetostr(&ctx, 12, word, text, sizeof text), 3);
  EXPECT_EQ(kvtypefromstr(&ctx, 12, word, nullptr, nullptr), 0);  // no text reads as ""
  EXPECT_EQ(kvtypetostr(&ctx, 12, word, text, sizeof text), 0);
  EXPECT_EQ(kvtypefromstr(&ctx, 12, word, "hello", nullptr), 0);
  EXPECT_NE(kvtypefromstr(&ctx, 12, word, "bad", nullptr), 0);
  EXPECT_EQ(kvtypefromstr(&ctx, 10, word, "x", nullptr), 1);  // "thing" cannot be read
  // Still 5: neither the refused "bad" nor the refused code 10 has changed the stored "hello".
  EXPECT_EQ(kvtypetostr(&ctx, 12, word, text, sizeof text), 5);
  types[2].del(&ctx, &modctx, word, 2);
  // arrind (slot 182): the type's index service with the module context and the code.
  int tuple[2] = {};
  // This is just the address of an int, passed to be recognized again; index_tuple records it
  // without looking behind it.
  auto *array = reinterpret_cast<kvarray *>(&tuple[1]);
  EXPECT_EQ(kvniarrind(&ctx, 12, &modctx, array, tuple, 2), 0);
  EXPECT_EQ(tuple[0], 4);
  EXPECT_EQ(index_call.modctx, &modctx);
  EXPECT_EQ(index_call.code, 12);
  EXPECT_EQ(index_call.mode, 2);
  EXPECT_EQ(index_call.array, array);
  // The three results of 1 have different sources: the service's own answer for mode 1, a module
  // type without an index service, and a basic type.
  EXPECT_EQ(kvniarrind(&ctx, 12, &modctx, array, tuple, 1), 1);
  EXPECT_EQ(kvniarrind(&ctx, 11, &modctx, array, tuple, 2), 1);  // no index service
  EXPECT_EQ(kvniarrind(&ctx, KV_TYP_INT, &modctx, array, tuple, 2), 1);
  model->types = nullptr;
  model->nbtypes = 0;
  // The cell pointed to a local variable, and the model would otherwise still find it when it is
  // deleted.
  cells[0] = nullptr;
}

int fresh_object;
// Gives back the object it got, or one shared object when there is none, and the matching delete
// does nothing. Array cells can thus be filled without any bookkeeping.
void *keep_create(kvexecctx *, void *, void *obj, int) { return obj ? obj : &fresh_object; }
void keep_delete(kvexecctx *, void *, void *, int) {}

TEST_F(DsoMgr, ForeachentNamesArrayCellsByTheirIndexValues) {
  kvutype entry{};
  entry.create = keep_create;
  entry.del = keep_delete;
  entry.type = 0;
  model->types = &entry;
  model->nbtypes = 1;
  kvset *words = kvnewset(&ctx, KV_TYP_STRING | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  kvset *range = kvnewset(&ctx, KV_TYP_INT, 1, 3);
  kvvalue v{};
  int ndx = -1;
  v.s = kvregstring(model->lexicon, "abc");
  // Asking a dynamic set for the index of an element it lacks adds the element. The set is then
  // finalized before the array is built over it.
  ASSERT_EQ(kvgetsetndx(&ctx, words, &v, &ndx), 0);
  kvfinalset(&ctx, words);
  kvset *sets[] = {words, range};
  kvarray *a = kvnewarray(&ctx, KV_TYP_FIRSTUSER, 2, sets);
  ASSERT_NE(a, nullptr) << errors();
  char name[] = "a";
  ASSERT_EQ(kvnisetobjattr(&ctx, KV_TYP_ARRAY, a, name), 0);
  std::vector<std::string> seen;
  const int codes[] = {KV_TYP_FIRSTUSER};
  kventcallback cb[] = {[](kvexecctx *, void *d, int, void *, const char *n) {
    static_cast<std::vector<std::string> *>(d)->push_back(n);
    return 0;
  }};
  void *data[] = {&seen};
  EXPECT_EQ(kvforeachent(&ctx, 1, codes, nullptr, cb, data), 0);  // a dense array: every cell
  // The array has 1 * 3 cells, and the last index varies fastest. A name is put together from the
  // array's name and the index values, not their positions.
  EXPECT_EQ(seen, (std::vector<std::string>{"a(abc,1)", "a(abc,2)", "a(abc,3)"}));
  kventcallback stop[] = {[](kvexecctx *, void *d, int, void *, const char *n) {
    static_cast<std::vector<std::string> *>(d)->push_back(n);
    return std::strcmp(n, "a(abc,2)") == 0 ? 1 : 0;
  }};
  seen.clear();
  EXPECT_EQ(kvforeachent(&ctx, 1, codes, nullptr, stop, data), 0);  // ends the walk of named objects only
  EXPECT_EQ(seen, (std::vector<std::string>{"a(abc,1)", "a(abc,2)"}));
  // A filter that answers 0 keeps the object from the callback.
  kventfilter refuse[] = {[](kvexecctx *, void *, int, void *) { return 0; }};
  seen.clear();
  EXPECT_EQ(kvforeachent(&ctx, 1, codes, refuse, cb, data), 0);
  EXPECT_TRUE(seen.empty());
  // Identifiers of the code blocks: scalar references of a requested type, hidden names
  // skipped; a callback's stop ends the walk with 1.
  int object = 0;
  // The symbol's value points to slot, and slot points to the object, so the walk has to follow
  // two pointers.
  void *slot = &object;
  kvhte hidden{}, x{};
  hidden.name = "!x";
  hidden.type = 0x1000 | KV_TYP_FIRSTUSER;
  hidden.value.ptr = &slot;
  x.name = "x";
  x.type = 0x1000 | KV_TYP_FIRSTUSER;
  x.value.ptr = &slot;
  kvhte *symbols[] = {&hidden, &x};
  kvcodeblock block{};
  block.symbols = symbols;
  block.nbsymbols = 2;
  model->blocks = &block;
  model->nblocks = 1;
  // With its name gone the array is no longer visited, which leaves the identifiers of the code
  // block as the sole source of names.
  ASSERT_EQ(kvnisetobjattr(&ctx, KV_TYP_ARRAY, a, nullptr), 0);
  seen.clear();
  EXPECT_EQ(kvforeachent(&ctx, 1, codes, nullptr, stop, data), 0);
  EXPECT_EQ(seen, std::vector<std::string>{"x"});
  kventcallback always[] = {[](kvexecctx *, void *, int, void *, const char *) { return 1; }};
  EXPECT_EQ(kvforeachent(&ctx, 1, codes, nullptr, always, data), 1);
  model->blocks = nullptr;
  model->nblocks = 0;
  model->types = nullptr;
  model->nbtypes = 0;
}

TEST_F(DsoMgr, HostQueriesOfAModule) {
  kvdsorec *m = open("tmgood");
  ASSERT_NE(m, nullptr);
  const char *text = nullptr;
  int n = 0;
  EXPECT_EQ(KVDAgetdsoprop(m, 0, &text), 0);
  EXPECT_STREQ(text, "tmgood");
  EXPECT_EQ(KVDAgetdsoprop(m, 2, &n), 0);
  EXPECT_EQ(n, 2019000);
  EXPECT_EQ(KVDAgetdsoprop(m, 3, &text), 0);
  EXPECT_STREQ(text, "test module");
  EXPECT_EQ(KVDAgetdsoprop(m, 8, &text), 0);
  EXPECT_EQ(std::string(text), kTestDsoDir);
  EXPECT_EQ(KVDAgetdsoprop(m, 13, &n), 0);
  EXPECT_EQ(n, 7);  // four plain types and three problem extensions
  EXPECT_EQ(KVDAgetdsoprop(m, 99, &n), 1);
  EXPECT_EQ(KVDAgetdsoprop(nullptr, 0, &text), 1);

  int type = 0;
  kvvalue v{};
  // Without a place for the name the call returns 0 but still fills in the type and the value.
  EXPECT_EQ(KVDAgetnextdsoconst(m, 0, nullptr, &type, &v), 0u);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(v.i, 3);
  std::vector<std::string> names;
  // The cursor goes in as 0 to start and comes back as 0 at the end, so a valid position is never
  // 0.
  for (uint64_t i = 0; (i = KVDAgetnextdsoconst(m, i, &text, &type, &v)) != 0;) names.push_back(text);
  EXPECT_EQ(names, (std::vector<std::string>{"ONE", "PI", "WORD"}));
  EXPECT_EQ(KVDAgetnextdsoconst(m, 1, &text, &type, &v), 2u);
  EXPECT_EQ(v.r, 3.5);

  names.clear();
  const char *sig = nullptr;
  int nparams = 0;
  // An overloaded routine appears once per signature: twice is listed for a real and again for an
  // integer.
  for (uint64_t i = 0; (i = KVDAgetnextdsoproc(m, i, &text, &sig, &nparams, &type)) != 0;)
    names.push_back(std::string(text) + ":" + sig);
  EXPECT_EQ(names, (std::vector<std::string>{"answer:", "twice:r", "twice:i", "callseven:", "identint:si",
                                             "wordnames:", "mkpair:pair:ii"}));
  // The signature picks the overload, and the result is the routine's code as used when binding: 6
  // for twice with an integer, 5 for answer. A signature that matches none gives -1.
  EXPECT_EQ(kvnifinddsofct(m, "twice", "i", 2), 6);
  EXPECT_EQ(kvnifinddsofct(m, "twice", "s", 2), -1);
  EXPECT_EQ(kvnifinddsofct(m, "answer", nullptr, 1), 5);

  int props = 0;
  EXPECT_EQ(KVDAgetnextdsotype(m, 1, &text, &props), 2u);
  EXPECT_STREQ(text, "plain");
  // The property word follows from the functions that the type supplies, so plain, with no text
  // conversion and no copy, shows two bits where word shows five.
  EXPECT_EQ(props, KVDSO_TP_CREATE | KVDSO_TP_DELETE);
  EXPECT_EQ(KVDAgetnextdsotype(m, 2, &text, &props), 3u);
  EXPECT_STREQ(text, "word");
  EXPECT_EQ(props, KVDSO_TP_CREATE | KVDSO_TP_DELETE | KVDSO_TP_TOSTRING | KVDSO_TP_FROMSTRING | KVDSO_TP_COPY);

  names.clear();
  for (void *it = nullptr; (it = KVDAgetnextdsodep(m, it, &text)) != nullptr;) names.push_back(text);
  EXPECT_EQ(names, (std::vector<std::string>{"kvother", "kvthird"}));

  const char *out[4] = {};
  // The result is the number of cells needed and not the number written: 4 with room for 3, and 6
  // with no room at all. Callers must compare it with the size they passed. The entry that comes
  // first also depends on the room, doc.z for 3 cells and doc.a for 4.
  EXPECT_EQ(KVDAgetdsoannotations(m, "doc.", out, 3), 4);
  EXPECT_STREQ(out[0], "doc.z");
  EXPECT_EQ(KVDAgetdsoannotations(m, "doc.", out, 4), 4);
  EXPECT_STREQ(out[0], "doc.a");
  EXPECT_STREQ(out[3], "last");
  EXPECT_EQ(KVDAgetdsoannotations(m, "", out, 0), 6);

  int flags = 0;
  EXPECT_EQ(KVDAgetnextdsoparam(nullptr, 0, &text, nullptr, &flags), 1u);
  EXPECT_STREQ(text, "zerotol");
  EXPECT_EQ(KVDAgetnextdsoparam(m, 0, &text, nullptr, &flags), 0u);  // no service 4
  EXPECT_EQ(KVDAgetdsoprop(m, 16, &n), 0);
  EXPECT_EQ(n, 0);

  use(m, 0);
  kvdsorec *got = nullptr;
  // A negative cursor counts as the start. The cursor returned is the position after the module
  // found, and past the last one the result is 0 and the pointer is set to null.
  EXPECT_EQ(KVDAgetnextmoddso(model, -5, &got), 1);
  EXPECT_EQ(got, m);
  EXPECT_EQ(KVDAgetnextmoddso(model, 1, &got), 0);
  EXPECT_EQ(got, nullptr);
}

TEST(DsoTypeProps, PropertyWordFromFunctionsAndFlags) {
  // The unary plus turns the lambda into a function pointer that can be cast. It serves as a
  // non-null entry and is never called by the test.
  auto fn = reinterpret_cast<kvdsocopyfn>(+[](kvexecctx *, void *, void *, void *, int) { return 0; });
  kvdsotype t{};
  t.copy = fn;
  t.flags = KVDSO_TF_COPYAPPEND;
  // The append flag replaces the plain copy property, while the constant-copy flag is added to it.
  EXPECT_EQ(kvdsotypeprops(&t), KVDSO_TP_COPYAPPEND);
  t.flags = KVDSO_TF_COPYCST;
  EXPECT_EQ(kvdsotypeprops(&t), KVDSO_TP_COPY | KVDSO_TP_COPYCST);
  kvdsotype u{};
  u.flags = KVDSO_TF_REFCNT | KVDSO_TF_NAMED;
  // Being named needs no function, and reference counting adds nothing to the property word.
  EXPECT_EQ(kvdsotypeprops(&u), KVDSO_TP_NAMED);
}

}  // namespace

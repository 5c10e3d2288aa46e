// Models for their host, on BIM files from the test-only builder: numbers, names and
// the model list, look-ups and properties, unloading, runs with their monitor events
// and resets, stop requests from another thread, run-parameter strings with module and
// model parameters, and KVDAaddparamstr.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kvda.h"
#include "runtime/exec/bimload.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvifuncs.h"
#include "runtime/exec/kvinstr.h"
#include "runtime/values/refs.h"
#include "support/bimbuilder.h"

namespace {

using kvtest::BimBuilder;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Instructions of the test models.
constexpr uint32_t kLine = KVLINE_WORD;
// The last argument of kvi_make is the change in stack depth: a push adds one slot, a store or an
// addition takes one away. The instruction is a single word, and the caller puts its operand, here
// a reference number, in the next word.
uint32_t pushgi() { return kvi_make(KVOP_PUSHGI, 1, 0, 1); }
uint32_t storegi() { return kvi_make(KVOP_STOREGI, 1, 0, -1); }
// The word after this instruction is the integer itself.
uint32_t pushint() { return kvi_make(KVOP_PUSHINT, 2, 0, 1); }
// The number n selects the internal function, and stack is its net effect: -1 for one that
// consumes its argument and leaves nothing.
uint32_t ifn(uint32_t n, int stack) { return kvi_make(KVOP_IFN, 0, n, stack); }

// A runnable model: its main routine (no locals) runs `body`, one global integer
// (reference 1), and the line table when `lines` gives markers.
BimBuilder runnable(std::vector<uint32_t> body, const std::vector<int32_t> &markers = {}) {
  BimBuilder b;
  // Entry 0 is a filler, so that reference 1 stands for the global at offset 0. Bodies name the
  // global by that number.
  b.metarefs(KVBIM_M_DREFS, {0, kvbim_ref(KVBIM_TAG_GLOBAL, 0)});
  b.globbytes = 8;
  if (!markers.empty()) {
    b.metatexts(KVBIM_M_DBGFILES, {"loop.kav"});
    std::vector<int32_t> lines;
    for (size_t i = 0; i < markers.size(); ++i) lines.push_back(static_cast<int32_t>(7 + i));
    b.metaints(KVBIM_M_DBGLIFIS, lines);
    b.metaints(KVBIM_M_DBGADRS, markers);
  }
  // The header takes four words, so the first word of a body is code word 4. Markers count from
  // the start of the code, header included.
  b.code = {kvhdr_word0(), kvhdr_word1(0, 8), kvhdr_word2(0), 0};
  b.code.insert(b.code.end(), body.begin(), body.end());
  b.code.push_back(KVOP_RET);
  b.sym(KVBIM_M_MAIN, KVBIM_S_ROUTINE, {kvbim_ref(KVBIM_TAG_CODE, 0), 0, 0});
  b.sym("g", KVBIM_S_SCALAR | 1, {kvbim_ref(KVBIM_TAG_GLOBAL, 0)});
  return b;
}

// g := g + 1; exit(g)
BimBuilder counter() {
  // The exit code shows what the run started from: 1 for a zeroed global, 2 if the value of an
  // earlier run were still there.
  return runnable(
      {pushgi(), 1, pushint(), 1, kvi_make(KVOP_ADDI, 0, 0, -1), storegi(), 1, pushgi(), 1, ifn(KVIF_EXIT, 0)});
}

// ---- A static module "kvfoo" with one string parameter "bar" ----

struct Foo {
  // The module's callbacks are plain functions, so what they record is static. SetUp clears it,
  // because it would otherwise carry over from one test to the next.
  static inline std::vector<std::string> settings;
  static inline int resets = 0;
  // The return value is the parameter number, 0 for "bar" and -1 for an unknown name. The flags
  // are filled in either case.
  static int findparam(const char *name, int *flags, int, kvexecctx *, void *) {
    *flags = KV_TYP_STRING | KVDSO_PAR_WRITE;
    return std::strcmp(name, "bar") == 0 ? 0 : -1;
  }
  // A null modctx asks for a new module context, for which the address of settings serves as a
  // non-null token. With a context given, the call gives it up by returning null.
  static void *reset(kvexecctx *, void *modctx, int) {
    ++resets;
    return modctx ? nullptr : &settings;
  }
  // The text is copied, as the test looks at it after the run has ended.
  static int setparam(kvexecctx *ctx, void *) {  // value, then the parameter number on top
    settings.push_back(static_cast<const char *>(ctx->sp[-1].p));
    return 0;
  }
  // The object on top of the stack is replaced by the result. Giving 0 for a null object lets the
  // attribute test see that its object really arrived.
  static int getsize(kvexecctx *ctx, void *) {  // an attribute reader of any value
    ctx->sp->i = ctx->sp->p ? 7 : 0;
    return 0;
  }
  // The tables are static because the caller receives a pointer to them and uses it after this
  // function has returned. The function with the empty name stores parameters; "getsize" is found
  // later as the attribute "size".
  static int init(const void *const *, int *ifversion, int *version, kvdsointer **table) {
    static kvdsofct fcts[] = {{"", 1, 0, 2, "", &setparam}, {"getsize", 2, KV_TYP_INT, 1, "u", &getsize}};
    static kvdsosvc svcs[] = {{KVDSO_SVC_FINDPARAM, reinterpret_cast<void *>(&findparam)},
                              {KVDSO_SVC_RESET, reinterpret_cast<void *>(&reset)}};
    static kvdsointer t{};
    t.nfct = 2;
    t.fcts = fcts;
    t.nsvc = 2;
    t.svcs = svcs;
    *ifversion = 5024;
    *version = 1000000;
    *table = &t;
    return 0;
  }
};

// Each test describes a BIM image with a builder, load writes it into a directory of its own and
// loads it, and run executes it. Both helpers capture the error output into messages, which the
// checks search or print on failure, so messages holds the output of the latest load or run and
// nothing older. The library is started and finished once around each test.
class RunCtl : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvrunctl-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    unsetenv("KAVRI_BIM");
    // The module path must be in the environment before KVDAinit, which reads it. The static
    // module is registered afterwards, so models can require kvfoo without a module file.
    setenv("KAVRI_DSO", dir.c_str(), 1);
    ASSERT_EQ(KVDAinit(), 0);
    KVDAregstatdso("kvfoo", &Foo::init);
    Foo::settings.clear();
    Foo::resets = 0;
  }
  void TearDown() override {
    // The finish must succeed even when a test leaves models loaded, and the empty list afterwards
    // shows that copies and their sources went as well.
    EXPECT_EQ(KVDAfinish(), 0);  // unloads whatever the test left
    EXPECT_EQ(kvintdefs.models, nullptr);
    unsetenv("KAVRI_DSO");
    std::filesystem::remove_all(dir);
  }

  std::string path(const std::string &file) { return dir + "/" + file; }

  // The name "*" asks for a generated one such as model_1; packages are loaded with a null name.
  // Loading the same builder again rewrites the file and gives a further model.
  kvmodel *load(BimBuilder &b, const char *name = "*", const std::string &file = "m.bim") {
    EXPECT_EQ(b.write(path(file)), 0);
    CaptureStderr();
    kvmodel *m = KVDAloadmod(path(file).c_str(), name);
    messages = GetCapturedStderr();
    return m;
  }
  int run(kvmodel *m, int *code, const char *params = nullptr) {
    CaptureStderr();
    const int status = KVDArunmod(m, code, params);
    messages = GetCapturedStderr();
    return status;
  }

  std::string dir, messages;
};

// Walks the list from its head, so the result shows the order of the list, which runs from the
// highest number down.
std::vector<int> numbers() {
  std::vector<int> v;
  for (kvmodel *m = KVDAgetnextmod(nullptr); m; m = KVDAgetnextmod(m)) v.push_back(m->number);
  return v;
}

// Line tables without line markers (a debug compilation without trace) still locate a
// run-time error.
TEST_F(RunCtl, AnErrorIsLocatedByTheLineTableAlone) {
  BimBuilder b = runnable({pushint(), 1, pushint(), 0, kvi_make(KVOP_DIVI, 0, 0, -1)}, {4, 9});
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  int code = 0;
  EXPECT_NE(run(m, &code), 0);
  EXPECT_NE(messages.find("Error located at line 7 of `loop.kav'."), std::string::npos) << messages;
  EXPECT_EQ(KVDAunloadmod(m), 0);
}

TEST_F(RunCtl, ModelsAreNumberedAndAFreedNumberIsTakenAgain) {
  BimBuilder b = counter();
  kvmodel *m1 = load(b), *m2 = load(b), *m3 = load(b);
  ASSERT_TRUE(m1 && m2 && m3) << messages;
  EXPECT_EQ(numbers(), (std::vector<int>{3, 2, 1}));
  EXPECT_STREQ(m1->name, "model_1");
  EXPECT_STREQ(m2->name, "model_2");
  EXPECT_EQ(KVDAunloadmod(m2), 0);
  EXPECT_EQ(numbers(), (std::vector<int>{3, 1}));
  // The new model takes the free number 2 rather than 4, and it is put between 3 and 1, which
  // keeps the list in descending order.
  kvmodel *again = load(b);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->number, 2);
  EXPECT_EQ(numbers(), (std::vector<int>{3, 2, 1}));
  EXPECT_STREQ(again->name, "model_2");
}

TEST_F(RunCtl, LookUpsByNameAndNumber) {
  BimBuilder b = counter();
  kvmodel *a = load(b, "alpha"), *c = load(b, "*");
  ASSERT_TRUE(a && c) << messages;
  EXPECT_EQ(KVDAfindmod("alpha", -1), a);
  EXPECT_EQ(KVDAfindmod(nullptr, 2), c);
  EXPECT_EQ(KVDAfindmod("nope", 2), c);  // the number when the name is unknown
  CaptureStderr();
  // A miss is reported by name when one was given, and by number otherwise.
  EXPECT_EQ(KVDAfindmod("nope", -1), nullptr);
  EXPECT_EQ(KVDAfindmod(nullptr, 9), nullptr);
  const std::string out = GetCapturedStderr();
  EXPECT_NE(out.find("Model `nope' does not exist"), std::string::npos) << out;
  EXPECT_NE(out.find("Model number 9 does not exist"), std::string::npos) << out;
}

TEST_F(RunCtl, LoadingUnderTheNameOfAnIdleModelUnloadsIt) {
  BimBuilder b = counter();
  kvmodel *first = load(b, "same");
  kvmodel *other = load(b, "other");
  ASSERT_TRUE(first && other);
  kvmodel *second = load(b, "same");  // `first' is gone: a host pointer to it dangles
  ASSERT_NE(second, nullptr) << messages;
  // Number 1 is free again when the new model gets its number, so the old model must have been
  // unloaded before that.
  EXPECT_EQ(second->number, 1);
  EXPECT_EQ(numbers(), (std::vector<int>{2, 1}));
  EXPECT_EQ(KVDAfindmod("same", -1), second);
}

TEST_F(RunCtl, ModelProperties) {
  BimBuilder b = counter();
  b.name = "counter";
  b.version = kvbim_version(1, 2, 3);
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  int n = 0;
  const char *text = nullptr;
  // The type behind the third argument of KVDAgetmodprop depends on the property: an int, a text
  // pointer or, for property 5, a 64-bit size. A variable that is too small would be written past
  // its end.
  uint64_t bytes = 0;
  EXPECT_EQ(KVDAgetmodprop(m, 13, &n), 0);
  EXPECT_EQ(n, 6);                                   // no user types
  // The property is in the low bits and the block number starts at bit 16.
  EXPECT_EQ(KVDAgetmodprop(m, 6 | 1 << 16, &n), 1);  // a block that does not exist
  EXPECT_EQ(KVDAgetmodprop(m, 6, &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(KVDAgetmodprop(m, 2, &n), 0);
  EXPECT_EQ(n, kvbim_version(1, 2, 3));
  EXPECT_EQ(KVDAgetmodprop(m, 1, &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(KVDAgetmodprop(m, 0, &text), 0);
  EXPECT_STREQ(text, "counter");
  EXPECT_EQ(KVDAgetmodprop(m, 15, &text), 0);
  EXPECT_STREQ(text, "model_1");
  EXPECT_EQ(KVDAgetmodprop(m, 5, &bytes), 0);
  EXPECT_GT(bytes, sizeof(kvmodel));
  // A property that does not exist gives 1.
  EXPECT_EQ(KVDAgetmodprop(m, 8, &n), 1);
}

TEST_F(RunCtl, ASecondRunStartsFromZeroedGlobals) {
  BimBuilder b = counter();
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  // No reset is called between the two runs, so the run itself must clear what the first one left.
  for (int i = 0; i < 2; ++i) {
    int code = -1;
    EXPECT_EQ(run(m, &code), 0) << messages;
    EXPECT_EQ(code, 1);
  }
  EXPECT_EQ(KVDAresetmod(m), 0);
  EXPECT_EQ(KVDAresetmod(m), 0);  // already reset
}

TEST_F(RunCtl, APackageIsNotRunnable) {
  BimBuilder p = counter();
  p.kind = KVBIM_KIND_PACKAGE;
  p.name = "P";
  kvmodel *m = load(p, nullptr);
  ASSERT_NE(m, nullptr) << messages;
  // The odd start value shows that a refused run still sets the exit code to 0.
  int code = 5;
  EXPECT_EQ(run(m, &code), -1);
  EXPECT_EQ(code, 0);
  EXPECT_NE(messages.find("Not a runnable model (main procedure not found)"), std::string::npos) << messages;
}

// What a monitor saw, and how it answers.
struct Watch {
  // Event numbers in order of arrival: 3 at the start, 5 when the model calls its monitor, and 4
  // at the end.
  std::vector<int> events;
  std::vector<int> statuses;
  // The reply to event 3. Zero lets the run go on and a negative value cancels it, becoming the
  // status of the run. A positive one also hands over dbgcb through the record.
  int answer3 = 0;
  kvdbgcb dbgcb = nullptr;
  // During the run (event 5): what the host gets for a running model.
  int again = -1, unload = -1, reset = -1, running = -1;
  // What record points to depends on the event: a kvrunevent for 3 and 4, and a pointer to the
  // model pointer for 5.
  static int monitor(void *data, int event, void *record, int size) {
    auto *w = static_cast<Watch *>(data);
    w->events.push_back(event);
    if (event == 3 || event == 4) {
      auto *r = static_cast<kvrunevent *>(record);
      EXPECT_EQ(size, static_cast<int>(sizeof(kvrunevent)));
      w->statuses.push_back(r->status);
      if (event == 3 && w->answer3 > 0) r->dbgcb = w->dbgcb;
      return event == 3 ? w->answer3 : 0;
    }
    if (event == 5) {
      kvmodel *m = *static_cast<kvmodel **>(record);
      int code = 0;
      // These calls are made from inside the run of m. Their results start at -1, so a monitor
      // that was not called would fail the checks.
      w->again = KVDArunmod(m, &code, nullptr);
      w->unload = KVDAunloadmod(m);
      w->reset = KVDAresetmod(m);
      w->running = KVDAisrunmod(m);
    }
    return 0;
  }
};

TEST_F(RunCtl, MonitorSeesTheStartAndTheEndAndCanCancel) {
  // The first internal function consumes the 3 and raises event 5; the second ends the run with
  // exit code 4.
  BimBuilder b = runnable({pushint(), 3, ifn(KVIF_MONITOREVENT, -1), pushint(), 4, ifn(KVIF_EXIT, 0)});
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  Watch w;
  KVDAsetmonitor(m, &Watch::monitor, &w);
  int code = 0;
  EXPECT_EQ(run(m, &code), 0) << messages;
  EXPECT_EQ(code, 4);
  EXPECT_EQ(w.events, (std::vector<int>{3, 5, 4}));
  EXPECT_EQ(w.statuses, (std::vector<int>{0, 0}));
  // While it ran: another run, unloading and resetting are refused.
  EXPECT_EQ(w.again, 10);
  EXPECT_EQ(w.unload, 1);
  EXPECT_EQ(w.reset, 1);
  EXPECT_EQ(w.running, 1);
  EXPECT_EQ(KVDAisrunmod(m), 0);

  w.events.clear();
  w.answer3 = -7;
  EXPECT_EQ(run(m, &code), -7);
  // A run cancelled at its start has no end event.
  EXPECT_EQ(w.events, (std::vector<int>{3}));
}

// Endless loops stopped from another thread, at line 7: one whose test jumps back (if 1
// then goto loop), one of unconditional jumps (a `while' whose condition is the constant
// true).
TEST_F(RunCtl, StopFromAnotherThreadEndsTheRunWith128) {
  const std::vector<uint32_t> loops[] = {{kLine, 0, pushint(), 1, kvi_make(KVOP_JT, 2, 0, -1), 3},
                                         {kLine, 0, kvi_make(KVOP_JMP, 2, 0, 0), 5}};
  for (const std::vector<uint32_t> &loop : loops) {
    BimBuilder b = runnable(loop, {4});
    kvmodel *m = load(b);
    ASSERT_NE(m, nullptr) << messages;
    // The stopper waits until the model is running, so that its request meets a run that it can
    // end. The main thread is inside run meanwhile.
    std::thread stopper([m] {
      while (!KVDAisrunmod(m)) std::this_thread::yield();
      KVDAstoprunmod(m);
    });
    int code = 0;
    const int status = run(m, &code);
    // The thread is joined before the checks, since destroying a joinable std::thread would end
    // the process.
    stopper.join();
    EXPECT_EQ(status, 128);
    EXPECT_NE(messages.find("Kavri: Interrupted at line 7 of `loop.kav'.\n"), std::string::npos) << messages;
    EXPECT_EQ(KVDAisrunmod(m), 0);
  }
}

// ---- Run-parameter strings ----

// A model using kvfoo: main reads nothing; the settings are kept in the model.
BimBuilder fooUser() {
  BimBuilder b = counter();
  b.metatexts(KVBIM_M_REQLIB, {"kvfoo"});
  b.metaints(KVBIM_M_LIBVER, {0});
  return b;
}

const char *setting(kvmodel *m, const char *name) {
  for (kvparsetting *s = m->modelpars; s; s = s->next)
    if (std::strcmp(s->name, name) == 0) return s->value;
  return nullptr;
}

TEST_F(RunCtl, ParameterStringSetsModelAndModuleParameters) {
  BimBuilder b = fooUser();
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  CaptureStderr();
  // The string mixes the accepted forms. "kvfoo.Bar" goes to the module under the lower-case name
  // "bar", single quotes keep their text as it is, and double quotes turn \t into a tab. A piece
  // without an equals sign is skipped up to the next comma. The working directory is returned
  // rather than applied here.
  const char *workdir = kvsetrunparams(m, "A=1,kvfoo.Bar = 'x y',junk junk,B=\"\\t\",A=2,workdir=/tmp");
  const std::string out = GetCapturedStderr();
  EXPECT_STREQ(workdir, "/tmp");
  EXPECT_STREQ(setting(m, "A"), "2");  // the last setting of a name is found first
  EXPECT_STREQ(setting(m, "B"), "\t");
  EXPECT_EQ(setting(m, "junk"), nullptr);
  EXPECT_STREQ(m->runparams, "A=1,kvfoo.Bar = 'x y',junk junk,B=\"\\t\",A=2,workdir=/tmp");
  const std::string warning = "Invalid portion of parameter string `junk' ignored";
  ASSERT_NE(out.find(warning), std::string::npos) << out;
  // The second search starts just after the first warning, so finding nothing means that "junk
  // junk" was reported once.
  EXPECT_EQ(out.find("W-73", out.find("W-73") + 1), std::string::npos) << out;  // one warning
  // dsonums turns the position of a library in the model's own list into its module number, which
  // is the index into dsopars.
  auto *node = static_cast<kvdsoparset *>(m->dsopars[m->dsonums[0]]);
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(node->name, "bar");
  EXPECT_STREQ(node->value, "x y");
  EXPECT_EQ(node->next, nullptr);
}

TEST_F(RunCtl, ModuleSettingsReachTheModuleWhenTheRunStarts) {
  BimBuilder b = fooUser();
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  int code = 0;
  // Without the C++ escapes the value reads "a \"b\"" in double quotes, so the module must receive
  // a "b" with its inner quotes and without the backslashes.
  EXPECT_EQ(run(m, &code, "kvfoo.bar=\"a \\\"b\\\"\""), 0) << messages;
  EXPECT_EQ(Foo::settings, (std::vector<std::string>{"a \"b\""}));
  // The recorded count stays at 1 because a run without a parameter string passes nothing to
  // setparam.
  EXPECT_EQ(run(m, &code, nullptr), 0) << messages;  // a new run: no setting left over
  EXPECT_EQ(Foo::settings.size(), 1u);
}

TEST_F(RunCtl, UnknownQualifiedNamesAreWarnedAbout) {
  BimBuilder b = counter();
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  CaptureStderr();
  // The model requires no module x, so "x.y" is unknown. The piece with an empty name gives no
  // warning about an invalid portion.
  EXPECT_EQ(kvsetrunparams(m, "x.y=3, .z=1, =5"), nullptr);
  const std::string out = GetCapturedStderr();
  EXPECT_NE(out.find("Control parameter `x.y' unknown (setting ignored)"), std::string::npos) << out;
  EXPECT_STREQ(setting(m, ".z"), "1");  // a name starting with its only dot is the model's
  EXPECT_EQ(out.find("W-73"), std::string::npos) << out;
}

TEST_F(RunCtl, AWorkingDirectoryThatCannotBeExpandedIsTheNullDevice) {
  // The monitor reads the working directory from the model record during the run.
  BimBuilder b = runnable({pushint(), 0, ifn(KVIF_MONITOREVENT, -1)});
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  struct Seen {
    std::string workdir;
  } seen;
  KVDAsetmonitor(
      m,
      [](void *data, int event, void *record, int) {
        // The text is copied during the event, because the model's workdir is null again once the
        // run has ended.
        if (event == 5) static_cast<Seen *>(data)->workdir = (*static_cast<kvmodel **>(record))->workdir;
        return 0;
      },
      &seen);
  int code = 0;
  // A directory of 2000 characters is too long to expand, yet the run still succeeds and sees the
  // null device instead.
  EXPECT_EQ(run(m, &code, ("workdir=" + std::string(2000, 'x')).c_str()), 0) << messages;
  EXPECT_EQ(seen.workdir, "/dev/null");
  EXPECT_EQ(run(m, &code, "workdir=/tmp/./"), 0) << messages;
  EXPECT_EQ(seen.workdir, "/tmp");
  EXPECT_EQ(m->workdir, nullptr);  // only during the run
}

// Blanks or a second equals sign call for single quotes, and for double quotes when the value
// contains a single quote itself. A quote inside a word, as in it's, needs none. A comma is left
// alone, so "a=x,b=2" passes as two items. In the last case the quote and the backslash are both
// escaped, so \" becomes \\\".
TEST(AddParamStr, QuotesWhatWouldNotReadBack) {
  struct Case {
    const char *item;
    const char *text;
  } cases[] = {
      {"a=hello world", "a='hello world'"},
      {"a=don't stop", "a=\"don't stop\""},
      {"a=it's", "a=it's"},
      {"a=x,b=2", "a=x,b=2"},
      {"a=b=c", "a='b=c'"},
      {"a=x ", "a='x '"},
      {"a='quoted'", "a='quoted'"},
      {"a=\"say \\\"hi\\\"\"", "a=\"say \\\"hi\\\"\""},
      {"a=don't \"q\\\"", "a=\"don't \\\"q\\\\\\\"\""},
  };
  for (const Case &c : cases) {
    char *buf = nullptr;
    size_t size = 0;
    // A null buffer of size 0 is a valid start; the function allocates it, here in a first step of
    // 1024 bytes, and the caller frees it.
    ASSERT_EQ(KVDAaddparamstr(&buf, &size, c.item), 0) << c.item;
    EXPECT_STREQ(buf, c.text) << c.item;
    EXPECT_EQ(size, 1024u);
    std::free(buf);
  }
}

TEST(AddParamStr, ItemsAreSeparatedAndTheBufferGrowsInSteps) {
  char *buf = nullptr;
  size_t size = 0;
  // An item without an equals sign is left out without an error, and nothing is allocated for it.
  EXPECT_EQ(KVDAaddparamstr(&buf, &size, "no equals sign"), 0);
  EXPECT_EQ(buf, nullptr);
  ASSERT_EQ(KVDAaddparamstr(&buf, &size, "a=1"), 0);
  ASSERT_EQ(KVDAaddparamstr(&buf, &size, "b=two words"), 0);
  EXPECT_STREQ(buf, "a=1,b='two words'");
  const std::string big = "c=" + std::string(1500, 'z');
  ASSERT_EQ(KVDAaddparamstr(&buf, &size, big.c_str()), 0);
  // The text now has 17 + 1 + 1502 = 1520 characters and a terminator, which no longer fits 1024
  // bytes, so the buffer grows to the next step.
  EXPECT_EQ(size, 2048u);
  EXPECT_EQ(std::strlen(buf), 17 + 1 + big.size());
  std::free(buf);
}

// ---- Host queries of identifiers, parameters and dependencies ----

BimBuilder withIdentifiers() {
  BimBuilder b = fooUser();
  b.sym("N", KVBIM_S_CONST | 1, {42});
  // A real constant is stored as two words, the low half first. Only the high half of 3.14 is
  // given, which makes the value about 6e-7 too small; the test therefore compares with a
  // tolerance of 1e-6.
  b.sym("R", KVBIM_S_CONST | 2, {0, 0x40091eb8u});
  b.sym("S", KVBIM_S_CONST | 3, {b.str("text")});
  b.sym("$(hidden", KVBIM_S_CONST | 3, {b.str("x")});
  b.metatexts(KVBIM_M_PARLST, {"N", "S"});
  return b;
}

TEST_F(RunCtl, IdentifiersSkipHiddenNamesAndGiveTheirValues) {
  BimBuilder b = withIdentifiers();
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  std::vector<std::string> names;
  // An iterator of 0 starts the walk, and it is 0 again at the end, so the same variable can begin
  // the parameter walk further down.
  uint64_t iter = 0;
  while (const char *name = KVDAgetnextident(m, &iter)) names.push_back(name);
  EXPECT_EQ(iter, 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"g", "N", "R", "S"}));

  kvvalue v{};
  // The return value combines the kind of symbol with its type code, and 0 means not found.
  EXPECT_EQ(KVDAfindident(m, "N", &v), KVBIM_S_CONST | 1);
  EXPECT_EQ(v.i, 42);
  EXPECT_EQ(KVDAfindident(m, "R", &v), KVBIM_S_CONST | 2);
  EXPECT_NEAR(v.r, 3.14, 1e-6);
  EXPECT_EQ(KVDAfindident(m, "S", &v), KVBIM_S_CONST | 3);
  EXPECT_STREQ(v.s, "text");
  EXPECT_EQ(KVDAfindident(m, KVBIM_M_MAIN, &v), 0);  // hidden names are never found
  EXPECT_EQ(KVDAfindident(m, "nope", nullptr), 0);
  int code = 0;
  ASSERT_EQ(run(m, &code), 0) << messages;
  EXPECT_EQ(KVDAfindident(m, "g", &v), KVBIM_S_SCALAR | 1);
  EXPECT_EQ(v.i, 1);  // what the run left

  std::vector<std::string> params;
  for (const char *p = KVDAgetnextparam(m, &iter); p; p = KVDAgetnextparam(m, &iter)) params.push_back(p);
  EXPECT_EQ(params, (std::vector<std::string>{"N", "S"}));
  EXPECT_EQ(iter, 0u);
  EXPECT_EQ(KVDAfindtypecode(m, "nope"), -1);
}

TEST_F(RunCtl, APackageListsItsParametersAndWhatItRequires) {
  BimBuilder p;
  p.kind = KVBIM_KIND_PACKAGE;
  p.name = "P";
  p.minimal();
  p.globbytes = 8;
  p.nbfwd = 1;
  // The last letter of each text is not part of the name; it encodes the type and the access. It
  // reappears in the expected values: 4097 is 4096 + 1 for a readable integer, 12289 adds 8192 for
  // writing, and 12291 ends in 3 for a string.
  p.metatexts("!.P", {"alphaE", "limitM", "nameO"});                      // read int; read-write int; read-write string
  // The alternative reference marks a symbol without a definition of its own, so "later" is listed
  // as required and "here" is not.
  p.sym("later", KVBIM_S_SCALAR | 1, {kvbim_altref(KVBIM_TAG_CODE, 0)});  // declared, not defined
  p.sym("here", KVBIM_S_SCALAR | 1, {kvbim_ref(KVBIM_TAG_GLOBAL, 0)});
  kvmodel *m = load(p, nullptr);
  ASSERT_NE(m, nullptr) << messages;
  std::vector<std::string> params;
  const char *name = nullptr, *def = nullptr;
  int type = 0;
  // The default text is appended directly, so it must not be null; the expected strings show that
  // it is empty for these parameters.
  for (uint64_t i = KVDAgetnextpkgparam(m, 0, &name, &def, &type); i; i = KVDAgetnextpkgparam(m, i, &name, &def, &type))
    params.push_back(std::string(name) + ":" + std::to_string(type) + def);
  EXPECT_EQ(params, (std::vector<std::string>{"alpha:4097", "limit:12289", "name:12291"}));
  std::vector<std::string> required;
  void *info = nullptr;
  for (uint64_t it = KVDAgetnextreq(m, 0, &name, &type, &info); it; it = KVDAgetnextreq(m, it, &name, &type, &info))
    required.push_back(name);
  EXPECT_EQ(required, (std::vector<std::string>{"later"}));
}

TEST_F(RunCtl, DependenciesListModulesThenPackages) {
  BimBuilder b = fooUser();
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  const char *name = nullptr;
  int version = -1, kind = -1;
  // The returned pointer is both the position in the list and the value to pass for the next step.
  // Output pointers may be null, as the call after the run shows.
  void *it = KVDAgetnextdep(m, nullptr, &name, &version, &kind);
  ASSERT_NE(it, nullptr);
  EXPECT_STREQ(name, "kvfoo");
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(KVDAgetnextdep(m, it, &name, &version, &kind), nullptr);
  int code = 0;
  ASSERT_EQ(run(m, &code), 0) << messages;  // the reset drops the record; it is made again
  EXPECT_NE(KVDAgetnextdep(m, nullptr, &name, nullptr, nullptr), nullptr);
  EXPECT_STREQ(name, "kvfoo");
}

TEST_F(RunCtl, SolutionQueriesWithoutAProblemGiveZero) {
  BimBuilder b = counter();
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  int code = 0;
  ASSERT_EQ(run(m, &code), 0) << messages;
  EXPECT_EQ(KVDAgetobjval(m), 0.0);
  EXPECT_EQ(KVDAgetvsol(m, nullptr), 0.0);
  EXPECT_EQ(KVDAgetprobstat(m), -1);
  EXPECT_EQ(KVDAgetprobstat(nullptr), -1);
  char buf[32];
  EXPECT_EQ(KVDArealtostr(buf, sizeof buf, nullptr, 0.5), 3);
  EXPECT_STREQ(buf, "0.5");
}

// ---- Problem export of a loaded model ----

uint32_t pushgp(uint32_t) { return kvi_make(KVOP_PUSHGP, 1, 0, 1); }
// The bits of the double are copied into the two words after the instruction, in the byte order of
// the machine.
std::vector<uint32_t> pushreal(double r) {
  uint32_t w[2];
  std::memcpy(w, &r, sizeof r);
  return {kvi_make(KVOP_PUSHREAL, 3, 0, 1), w[0], w[1]};
}

// x, y: mpvar; c: linctr; main posts c := x + y - 1 >= 0 on the main problem.
BimBuilder smallProblem() {
  BimBuilder b;
  b.metarefs(KVBIM_M_DREFS,
             {0, kvbim_ref(KVBIM_TAG_GLOBAL, 0), kvbim_ref(KVBIM_TAG_GLOBAL, 8), kvbim_ref(KVBIM_TAG_GLOBAL, 16)});
  // Three pointers of 8 bytes each, at offsets 0, 8 and 16, named by references 1 to 3.
  b.globbytes = 24;
  // A problem is opened before anything is created in it. Each creating function leaves the new
  // object on the stack, and the store that follows moves it into its global.
  std::vector<uint32_t> body = {pushint(),
                                0,
                                ifn(KVIF_OPENPB, -1),
                                ifn(KVIF_NEWVAR, 1),
                                kvi_make(KVOP_STOREGP, 1, 0, -1),
                                1,
                                ifn(KVIF_NEWVAR, 1),
                                kvi_make(KVOP_STOREGP, 1, 0, -1),
                                2,
                                ifn(KVIF_NEWCTR, 1),
                                kvi_make(KVOP_STOREGP, 1, 0, -1),
                                3};
  // Each pass pushes the coefficient 1.0 and the variable and joins them into one term, so two
  // terms are on the stack after the loop and TERMSUM merges them.
  for (uint32_t ref : {1u, 2u}) {
    std::vector<uint32_t> one = pushreal(1.0);
    body.insert(body.end(), one.begin(), one.end());
    body.insert(body.end(), {pushgp(ref), ref, ifn(KVIF_VARTERM, -1)});
  }
  body.push_back(ifn(KVIF_TERMSUM, -1));
  std::vector<uint32_t> minus = pushreal(-1.0);
  body.insert(body.end(), minus.begin(), minus.end());
  // The constant becomes a term and is added to the sum, which leaves one slot. With the
  // constraint type, held in the upper half of its word, and the constraint c there are three, and
  // the assignment consumes them, so the stack ends empty.
  body.insert(body.end(), {ifn(KVIF_CONSTTERM, 0), ifn(KVIF_ADDTERM, -1), pushint(), CT_GEQ << 16,
                           kvi_make(KVOP_PUSHGP, 1, 0, 1), 3, ifn(KVIF_CTRASSIGN, -3)});
  b.code = {kvhdr_word0(), kvhdr_word1(0, 8), kvhdr_word2(0), 0};
  b.code.insert(b.code.end(), body.begin(), body.end());
  b.code.push_back(KVOP_RET);
  b.sym(KVBIM_M_MAIN, KVBIM_S_ROUTINE, {kvbim_ref(KVBIM_TAG_CODE, 0), 0, 0});
  b.sym("x", KVBIM_S_SCALAR | KV_TYP_MPVAR, {kvbim_ref(KVBIM_TAG_GLOBAL, 0)});
  b.sym("y", KVBIM_S_SCALAR | KV_TYP_MPVAR, {kvbim_ref(KVBIM_TAG_GLOBAL, 8)});
  b.sym("c", KVBIM_S_SCALAR | KV_TYP_LINCTR, {kvbim_ref(KVBIM_TAG_GLOBAL, 16)});
  return b;
}

// A file that cannot be opened gives an empty text, so the checks on its contents fail with a
// readable message.
std::string readAll(const std::string &file) {
  std::FILE *f = std::fopen(file.c_str(), "rb");
  std::string text;
  if (!f) return text;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

TEST_F(RunCtl, AnExportedProblemCarriesTheModelsIdentifierNames) {
  BimBuilder b = smallProblem();
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  EXPECT_EQ(KVDAexportprob(m, "", path("before.lp").c_str(), nullptr), KV_ST_REPORTED);  // never ran
  int code = 0;
  ASSERT_EQ(run(m, &code), 0) << messages;
  ASSERT_EQ(KVDAexportprob(m, "", path("named.lp").c_str(), nullptr), 0);
  const std::string lp = readAll(path("named.lp"));
  // The constraint was built as x + y - 1 >= 0; the file shows the constant moved to the right
  // side.
  EXPECT_NE(lp.find("\nc: x + y >= 1\n"), std::string::npos) << lp;
  EXPECT_EQ(lp.find("_C"), std::string::npos) << lp;
  // The option "s" replaces the model's identifiers by generated names, so the same variables
  // appear as _C1 and _C2.
  ASSERT_EQ(KVDAexportprob(m, "s", path("generated.lp").c_str(), nullptr), 0);
  const std::string gen = readAll(path("generated.lp"));
  EXPECT_NE(gen.find("_C1 + _C2 >= 1"), std::string::npos) << gen;
  EXPECT_GE(KVDAgetprobstat(m), 0);
  kvvalue x{}, y{}, c{};
  ASSERT_EQ(KVDAfindident(m, "x", &x), KVBIM_S_SCALAR | KV_TYP_MPVAR);
  ASSERT_EQ(KVDAfindident(m, "y", &y), KVBIM_S_SCALAR | KV_TYP_MPVAR);
  ASSERT_EQ(KVDAfindident(m, "c", &c), KVBIM_S_SCALAR | KV_TYP_LINCTR);
  // Variables are numbered from 0 in the order of their creation, and constraints have a numbering
  // of their own.
  EXPECT_EQ(KVDAgetvarnum(m, static_cast<kvmpvar *>(x.p)), 0);
  EXPECT_EQ(KVDAgetvarnum(m, static_cast<kvmpvar *>(y.p)), 1);
  EXPECT_EQ(KVDAgetctrnum(m, static_cast<kvlinctr *>(c.p)), 0);
  // A new default stream resets the model: the run's problem is gone.
  ASSERT_EQ(KVDAsetdefstream(m, F_OUTPUT, path("out.txt").c_str()), 0);
  EXPECT_EQ(KVDAgetprobstat(m), -1);
  // The symbol belongs to the loaded model and is still found after the reset, but its global is
  // cleared, so the value is null.
  EXPECT_EQ(KVDAfindident(m, "x", &x), KVBIM_S_SCALAR | KV_TYP_MPVAR);
  EXPECT_EQ(x.p, nullptr);
  EXPECT_EQ(KVDAexportprob(m, "", path("after.lp").c_str(), nullptr), KV_ST_REPORTED);
}

TEST_F(RunCtl, TheLastFinishRefusesWhileAModelRuns) {
  BimBuilder b = runnable({pushint(), 0, ifn(KVIF_MONITOREVENT, -1)});
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  int finish = -1;
  KVDAsetmonitor(
      m,
      [](void *data, int event, void *, int) {
        // The refused finish must leave the library started, because TearDown calls KVDAfinish
        // again and expects it to succeed.
        if (event == 5) *static_cast<int *>(data) = KVDAfinish();
        return 0;
      },
      &finish);
  int code = 0;
  EXPECT_EQ(run(m, &code), 0) << messages;
  EXPECT_EQ(finish, 1);
  EXPECT_EQ(KVDAfindmod(nullptr, 1), m);  // still loaded: TearDown's finish unloads it
}

// ---- Copies ----

TEST_F(RunCtl, ACopyRunsOnItsOwnDataAndACopyOfACopyComesFromTheSource) {
  BimBuilder b = withIdentifiers();
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  kvmodel *copy = kvclonemodel(nullptr, m->number);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->name, "model_2");
  EXPECT_EQ(copy->origin, m);
  kvmodel *second = kvclonemodel(nullptr, copy->number);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->origin, m);  // from the source, not from the copy
  // The count is the source itself and its two copies; the copy made from a copy is counted at the
  // source.
  EXPECT_EQ(m->refcount, 3);
  int code = 0;
  // The copy runs twice in a row, so a global shared with the source, or not cleared between runs,
  // would give an exit code above 1.
  for (kvmodel *x : {m, copy, copy, second}) {
    EXPECT_EQ(run(x, &code), 0) << messages;
    EXPECT_EQ(code, 1);  // each run of each model starts from its own zeroed global
  }
  kvvalue v{};
  EXPECT_EQ(KVDAfindident(copy, "N", &v), KVBIM_S_CONST | 1);
  EXPECT_EQ(v.i, 42);
  uint64_t iter = 0;
  EXPECT_STREQ(KVDAgetnextident(copy, &iter), "g");
  // Names and constants are found through the copy as well, but its global data must lie in a
  // region of its own.
  EXPECT_NE(copy->blocks[0].globregion, m->blocks[0].globregion);

  EXPECT_EQ(KVDAunloadmod(m), 0);  // the copies keep it: only a reference goes
  EXPECT_EQ(KVDAfindmod(nullptr, 1), m);
  EXPECT_EQ(KVDAunloadmod(copy), 0);
  EXPECT_EQ(KVDAunloadmod(second), 0);  // the last reference: the source goes too
  EXPECT_EQ(kvintdefs.models, nullptr);
}

TEST_F(RunCtl, ACopyInternsReferenceCursorsInTablesOfItsOwn) {
  BimBuilder b = withIdentifiers();
  b.nbutypes = 2;
  b.sym("rec", KVBIM_S_UTYPE | 10, {KVBIM_S_RECORD | 1u << KVBIM_DEF_COUNTSHIFT, b.ints({1}), 0});
  b.sym("%00b", KVBIM_S_UTYPE | 11, {KVBIM_S_REFCSR | 10});
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  ASSERT_EQ(m->nbrefcsr, 1);
  // Type 11 is the second user type, so it is types[1]. It refers to a cell inside the model's own
  // array.
  EXPECT_EQ(kvrefcsrtab(&m->types[1]), &m->refcsrcells[0]);
  kvmodel *copy = kvclonemodel(nullptr, m->number);
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->nbrefcsr, 1);
  EXPECT_NE(copy->refcsrcells, m->refcsrcells);
  // A type record copied as it stands would still point at the source's cell, so the copy's
  // pointer must be moved to its own array. The last check makes sure that the source was left
  // alone.
  EXPECT_EQ(kvrefcsrtab(&copy->types[1]), &copy->refcsrcells[0]);
  EXPECT_EQ(kvrefcsrtab(&m->types[1]), &m->refcsrcells[0]);
}

TEST_F(RunCtl, TheLastFinishUnloadsASourceNumberedAboveItsCopy) {
  BimBuilder b = counter();
  kvmodel *first = load(b), *second = load(b);
  ASSERT_TRUE(first && second) << messages;
  kvmodel *copy = kvclonemodel(nullptr, 2);
  ASSERT_NE(copy, nullptr);
  // Unloading this model frees number 1, which the next copy takes. The source, number 2, then has
  // one copy above it and one below it.
  EXPECT_EQ(KVDAunloadmod(first), 0);
  kvmodel *low = kvclonemodel(nullptr, 2);  // takes number 1, below its source
  ASSERT_NE(low, nullptr);
  EXPECT_EQ(low->number, 1);
  // Going through this list in order would reach the source while copy 1 still needs it.
  EXPECT_EQ(numbers(), (std::vector<int>{3, 2, 1}));
  // TearDown's KVDAfinish unloads the copies before their source (sanitizer builds
  // catch a source freed first).
}

TEST_F(RunCtl, APackageCannotBeCopied) {
  BimBuilder p = counter();
  p.kind = KVBIM_KIND_PACKAGE;
  p.name = "P";
  kvmodel *m = load(p, nullptr);
  ASSERT_NE(m, nullptr) << messages;
  // The package exists, so this refusal comes from its kind, unlike the unknown number 77 below.
  EXPECT_EQ(kvclonemodel(nullptr, m->number), nullptr);
  CaptureStderr();
  EXPECT_EQ(kvclonemodel(nullptr, 77), nullptr);
  EXPECT_NE(GetCapturedStderr().find("Model number 77 does not exist"), std::string::npos);
}

TEST_F(RunCtl, ARunningModelCopiesAModelAndItsMonitorMayRefuseTheCopy) {
  BimBuilder b = runnable({pushint(), 0, ifn(KVIF_MONITOREVENT, -1), pushint(), 0, ifn(KVIF_MONITOREVENT, -1)});
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  struct Seen {
    std::vector<kvmodel *> copies, told;
    int answer = 0;
  } seen;
  // The two event calls in the model make the monitor request a copy twice. Each request raises
  // event 1 from within event 5, so the monitor is entered again before its first call has
  // returned.
  KVDAsetmonitor(
      m,
      [](void *data, int event, void *record, int) {
        auto *s = static_cast<Seen *>(data);
        if (event == 1) {
          // For event 1 the record is the new model itself, not a pointer to its pointer as in
          // event 5.
          s->told.push_back(static_cast<kvmodel *>(record));
          // The first answer is 0, which accepts; the decrement makes the second one -1, which
          // refuses.
          return s->answer--;  // accepts the first copy, refuses the second
        }
        if (event == 5) {
          kvmodel *self = *static_cast<kvmodel **>(record);
          s->copies.push_back(kvloadmodsec(self->runctx, "1", "*", "!CLONE!", "", nullptr, nullptr));
        }
        return 0;
      },
      &seen);
  int code = 0;
  EXPECT_EQ(run(m, &code), 0) << messages;
  ASSERT_EQ(seen.copies.size(), 2u);
  ASSERT_NE(seen.copies[0], nullptr);
  EXPECT_EQ(seen.copies[0]->origin, m);
  EXPECT_EQ(seen.copies[1], nullptr);  // refused: unloaded again
  EXPECT_EQ(seen.told.size(), 2u);
  // The refused copy had been loaded before the monitor was told of it, so this shows that it left
  // the list again.
  EXPECT_EQ(numbers(), (std::vector<int>{2, 1}));
}

// s: a shareable dynamic set of integers, made by internal function 202; then the
// monitor hears from the run.
BimBuilder sharingModel() {
  BimBuilder b;
  b.metarefs(KVBIM_M_DREFS, {0, kvbim_ref(KVBIM_TAG_GLOBAL, 0)});
  // The shared data are listed as a pair: the structure and element type of s, then the reference
  // to its place in the global region.
  b.metaints(KVBIM_M_SHARED, {KVBIM_S_SET | 1, static_cast<int32_t>(kvbim_ref(KVBIM_TAG_GLOBAL, 0))});
  b.globbytes = 8;
  const uint32_t tw = KV_TYP_INT | KV_TYP_DYNAMIC | KV_TYP_HASHED;
  // The new set is made from its type word and the address of s; the result stays on the stack and
  // is then stored through reference 1.
  b.code = {kvhdr_word0(),
            kvhdr_word1(0, 8),
            kvhdr_word2(0),
            0,
            pushint(),
            tw,
            kvi_make(KVOP_PUSHGADDR, 1, 0, 1),
            1,
            ifn(KVIF_NEWSHSET, -1),
            kvi_make(KVOP_STOREGP, 1, 0, -1),
            1,
            pushint(),
            0,
            ifn(KVIF_MONITOREVENT, -1),
            KVOP_RET};
  b.sym(KVBIM_M_MAIN, KVBIM_S_ROUTINE, {kvbim_ref(KVBIM_TAG_CODE, 0), 0, 0});
  b.sym("s", KVBIM_S_SET | 1, {kvbim_ref(KVBIM_TAG_GLOBAL, 0)});
  return b;
}

// The first 32 bits of a set record are its type word with the flags; memcpy reads them without
// knowing the type of the record.
uint32_t typeword(const void *record) {
  uint32_t w;
  std::memcpy(&w, record, sizeof w);
  return w;
}

TEST_F(RunCtl, ACopySharingItsLaunchersDataSeesItsSetsThroughViews) {
  BimBuilder b = sharingModel();
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  struct Seen {
    int started = -1, ran = -1, stopped = -1;
    void *owned = nullptr, *view = nullptr;
    uint32_t ownedflags = 0, viewflags = 0, afterstop = 0;
    int owner_stops = -1;
  } seen;
  KVDAsetmonitor(
      m,
      [](void *data, int event, void *record, int) {
        if (event != 5) return 0;
        auto *s = static_cast<Seen *>(data);
        kvmodel *self = *static_cast<kvmodel **>(record);
        kvmodel *copy = kvloadmodsec(self->runctx, "1", "*", "!CLONE!", nullptr, nullptr, nullptr);
        // Leaving here keeps the start values in seen, so the checks after the run fail if no
        // sharing copy was made.
        if (!copy || copy->shareowner != self) return 0;
        // The steps depend on each other: the sharing is set up, the copy runs on it, both globals
        // are inspected while it lasts, and then it is ended.
        s->started = startsharing(self->runctx, copy);
        int code = 0;
        s->ran = kvrunmain(copy, &code, nullptr, nullptr);  // a run that keeps the sharing
        // The global holds a pointer to the set, read from offset 0 of each model's region.
        // Different pointers with the shared flag on both show that the copy uses a view, not the
        // owner's record.
        std::memcpy(&s->owned, self->blocks[0].globregion, sizeof s->owned);
        std::memcpy(&s->view, copy->blocks[0].globregion, sizeof s->view);
        s->ownedflags = typeword(s->owned);
        s->viewflags = s->view ? typeword(s->view) : 0;
        s->owner_stops = stopsharing(self);  // others use its data
        // The owner is refused while the copy still uses its data. Once the copy has stopped, the
        // shared flag is gone from the owner's set, which is why the flags are read again only
        // now.
        s->stopped = stopsharing(copy);
        s->afterstop = typeword(s->owned);
        return 0;
      },
      &seen);
  int code = 0;
  CaptureStderr();
  EXPECT_EQ(KVDArunmod(m, &code, nullptr), 0);
  const std::string out = GetCapturedStderr();
  EXPECT_EQ(seen.started, 0) << out;
  EXPECT_EQ(seen.ran, 0) << out;
  ASSERT_NE(seen.view, nullptr);
  EXPECT_NE(seen.view, seen.owned);
  EXPECT_TRUE(seen.ownedflags & KV_SHARED_FLAG);
  EXPECT_TRUE(seen.viewflags & KV_SHARED_FLAG);
  EXPECT_EQ(seen.owner_stops, 1);
  EXPECT_NE(out.find("General error in `stopsharing' (shr ref. count>0!?)"), std::string::npos) << out;
  EXPECT_EQ(seen.stopped, 0);
  EXPECT_FALSE(seen.afterstop & KV_SHARED_FLAG);
}

TEST_F(RunCtl, AModelThatSharesNothingStartsSharingAsItIs) {
  BimBuilder b = sharingModel();
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  CaptureStderr();
  EXPECT_EQ(startsharing(nullptr, m), 0);  // loaded from a file: no owner
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(stopsharing(m), 0);
}

TEST_F(RunCtl, AttributesOfModulesAndBuiltInOnes) {
  BimBuilder b = fooUser();
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  // Attributes listed under type 0 belong to no particular type. This one is the getsize function
  // of kvfoo, found without its "get".
  kvattrdesc *size = KVDAfindattrdesc(m, 0, "size");
  ASSERT_NE(size, nullptr);
  kvattrdesc *vsol = KVDAfindattrdesc(m, KV_TYP_MPVAR, "sol");
  kvattrdesc *csol = KVDAfindattrdesc(m, KV_TYP_LINCTR, "sol");
  ASSERT_TRUE(vsol && csol);
  // Variables and constraints both have "sol", with a descriptor each, while "dual" exists for
  // constraints alone.
  EXPECT_NE(vsol, csol);
  EXPECT_EQ(KVDAfindattrdesc(m, KV_TYP_MPVAR, "dual"), nullptr);
  std::vector<std::string> all;
  int typecode = -1, type = -1;
  const char *name = nullptr;
  // The walk starts and ends with null. Each entry is written as type code, name and result type,
  // so "5.rcost:2" is a real attribute of variables.
  for (kvattrdesc *d = KVDAgetnextattrdesc(m, nullptr, &typecode, &name, &type); d;
       d = KVDAgetnextattrdesc(m, d, &typecode, &name, &type))
    all.push_back(std::to_string(typecode) + "." + name + ":" + std::to_string(type));
  EXPECT_EQ(all, (std::vector<std::string>{"0.eltype:1", "0.size:1", "0.struct:1", "0.typeid:1", "5.rcost:2", "5.sol:2",
                                           "6.act:2", "6.dual:2", "6.slack:2", "6.sol:2", "6.type:1"}));
  int code = 0;
  ASSERT_EQ(run(m, &code), 0) << messages;  // the module's context exists from the run on;
  // the descriptors found before the run outlive its reset
  kvvalue v{};
  int object = 0;
  // The reader gets the address of object, which is not null, and therefore answers 7. The value
  // of object plays no part.
  EXPECT_EQ(KVDAgetattr(m, size, &object, &v), KV_TYP_INT);
  EXPECT_EQ(v.i, 7);
}

TEST_F(RunCtl, AHardStopFromAnotherThreadSkipsTheDebugger) {
  BimBuilder b = runnable({kLine, 0, pushint(), 1, kvi_make(KVOP_JT, 2, 0, -1), 3}, {4});
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  // A static variable can be used by the debugger callback, which captures nothing. It is set to 0
  // again because it keeps its value when the test is repeated in one process.
  static std::atomic<int> asked{0};
  asked = 0;
  std::thread stopper([m] {
    while (!KVDAisrunmod(m)) std::this_thread::yield();
    KVDAtermrunmod(m);
  });
  int code = 0;
  CaptureStderr();
  const int status = KVDAdbg_runmod(
      m, &code, nullptr, [](void *, int, int) { return ++asked, 0; }, nullptr);
  messages = GetCapturedStderr();
  stopper.join();
  EXPECT_EQ(status, 128);
  EXPECT_EQ(asked, 0);
  // The request is still recorded in the model after the run, so the check below shows that its
  // absence of a run is what counts, not this field.
  EXPECT_EQ(m->hardstop, 128);
  EXPECT_EQ(kvchkinterrupt(m->runctx), 0);  // no run: nothing to check
}

TEST_F(RunCtl, ModulesSeeAStopRequestThroughTheInterruptCheck) {
  BimBuilder b = runnable({pushint(), 0, ifn(KVIF_MONITOREVENT, -1)});
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  int seen[2] = {-1, -1};
  KVDAsetmonitor(
      m,
      [](void *data, int event, void *record, int) {
        if (event != 5) return 0;
        kvmodel *self = *static_cast<kvmodel **>(record);
        auto *s = static_cast<int *>(data);
        s[0] = kvchkinterrupt(self->runctx);
        // Asking for a stop does not interrupt the monitor: it goes on, sees the request in the
        // next check and returns normally.
        KVDAstoprunmod(self);
        s[1] = kvchkinterrupt(self->runctx);
        return 0;
      },
      seen);
  int code = 0;
  EXPECT_EQ(run(m, &code), 128);  // the internal function's call sees the request
  EXPECT_EQ(seen[0], 0);
  EXPECT_EQ(seen[1], 128);
}

// The exit hook receives no data pointer, so it reports through a variable outside the test.
int fatalhooked = 0;

// A fatal message during a run (memory exhausted, reported here by the monitor that the
// run calls) ends that run, not the process: the exit hook and the lines come first, the
// run fails as after a reported error, and the model runs again.
TEST_F(RunCtl, AFatalMessageEndsTheRunNotTheProcess) {
  BimBuilder b = runnable({pushint(), 3, ifn(KVIF_MONITOREVENT, -1), pushint(), 4, ifn(KVIF_EXIT, 0)});
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  fatalhooked = 0;
  KVDAsetonexit([](int number, const char *) { fatalhooked = number; });
  bool exhausted = true;
  KVDAsetmonitor(
      m,
      [](void *data, int event, void *record, int) {
        // The monitor fails only while the flag is set. The test clears it later through the same
        // address, so the second run passes the same point without an error.
        if (event == 5 && *static_cast<bool *>(data))
          kverror((*static_cast<kvmodel **>(record))->runctx, KVMSG_4_NOT_ENOUGH_MEMORY_FATAL);
        return 0;
      },
      &exhausted);
  int code = -1;
  EXPECT_EQ(run(m, &code), KV_ST_REPORTED);
  EXPECT_EQ(fatalhooked, 4);
  EXPECT_EQ(messages, "Kavri: E-4: Not enough memory.\nFatal error. Exiting.\n");
  EXPECT_EQ(KVDAisrunmod(m), 0);
  exhausted = false;
  EXPECT_EQ(run(m, &code), 0) << messages;
  EXPECT_EQ(code, 4);
  // The hook is a setting of the whole library and would otherwise stay installed for later tests.
  KVDAsetonexit(nullptr);
}

TEST_F(RunCtl, TypePropertiesAndTypeCodesByName) {
  BimBuilder b = counter();
  b.nbutypes = 2;
  const uint32_t types = b.ints({1, 2});
  const uint32_t names = b.texts({"a", "b"});
  // The definition carries its field count of 2 in the upper bits, followed by the lists of field
  // types and field names. Property 5 reads that count back.
  b.sym("rec", KVBIM_S_UTYPE | 10, {KVBIM_S_RECORD | 2u << KVBIM_DEF_COUNTSHIFT, types, names});
  b.sym("cur", KVBIM_S_UTYPE | 11, {KVBIM_S_REFCSR | 10});
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  EXPECT_EQ(KVDAfindtypecode(m, "rec"), 10);
  const char *name = nullptr;
  int n = -1;
  EXPECT_EQ(KVDAgettypeprop(m, 10, 0, &name), 0);
  EXPECT_STREQ(name, "rec");
  EXPECT_EQ(KVDAgettypeprop(m, 10, 5, &n), 0);
  EXPECT_EQ(n, 2);
  // A property that does not apply gives 1 and overwrites the output with null, so the name from
  // the earlier call does not remain.
  EXPECT_EQ(KVDAgettypeprop(m, 10, 6, &name), 1);  // not a routine type
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(KVDAgettypeprop(m, 3, 0, &name), 1);    // a base type
  EXPECT_EQ(KVDAgettypeprop(m, 12, 0, &name), -1);  // past the table
  // Property 4: the type a reference type refers to; none for others.
  void *referred = reinterpret_cast<void *>(1);
  // The type code is delivered in a variable of pointer size. Its start value of 1 makes the null
  // written by the second call visible.
  EXPECT_EQ(KVDAgettypeprop(m, 11, 4, &referred), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(referred), 10u);
  EXPECT_EQ(KVDAgettypeprop(m, 10, 4, &referred), 1);
  EXPECT_EQ(referred, nullptr);
  int count = 0;
  EXPECT_EQ(KVDAgetmodprop(m, 13, &count), 0);
  EXPECT_EQ(count, 11);  // two user types: 2 + 9
  char buf[32];
  // The address is formatted and not followed, so a made-up value will do. The result is the
  // length of the text, 6 characters.
  EXPECT_EQ(KVDAdsotyptostr(m, 10, reinterpret_cast<void *>(0x1234), buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "0x1234");  // a record: its address
}

}  // namespace

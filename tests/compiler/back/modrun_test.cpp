// A model using a test module end to end: compiled against the module (a constant, a
// function, an overloaded function, a procedure), loaded with the module bound through
// its !reqlib entry, and run, the module's routines called through modcall.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kvda.h"

namespace {

const std::string kModDir = std::string(KAVRI_TEST_BINARY_DIR) + "/tests/compiler/back/testmod";

// What the test module counts (its published table); popped sums the procedure's arguments.
struct Counters {
  int opens, uses, endparses, lastcode, params;
  int64_t popped;
};

class ModRun : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvmodrun-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    setenv("KAVRI_DSO", kModDir.c_str(), 1);
    ASSERT_EQ(KVDAinit(), 0);
  }
  void TearDown() override {
    KVDAfinish();
    unsetenv("KAVRI_DSO");
    std::filesystem::remove_all(dir);
  }
  static Counters *counters(const char *module) {
    void *table = nullptr;
    KVDAgetdsoprop(KVDAfinddso(module), 9, &table);
    return static_cast<Counters *>(table);
  }
  // Compiles, loads and runs that model `times` times; returns the last run's status,
  // its output in `out`.
  int run(const std::string &text, int times = 1) {
    const std::string src = dir + "/m.kav";
    std::ofstream(src, std::ios::binary | std::ios::trunc) << text;
    testing::internal::CaptureStderr();
    const int rc = KVDAcompmod("", src.c_str(), nullptr, nullptr);
    messages = testing::internal::GetCapturedStderr();
    if (rc != 0) return -100 - rc;
    kvmodel *m = KVDAloadmod((dir + "/m.bim").c_str(), "*");
    if (!m) return -1;
    int exitcode = -1, status = -1;
    for (int k = 0; k < times; ++k) {
      testing::internal::CaptureStdout();
      status = KVDArunmod(m, &exitcode, nullptr);
      out = testing::internal::GetCapturedStdout();
    }
    KVDAunloadmod(m);
    return status;
  }
  std::string dir, messages, out;
};

TEST_F(ModRun, ModelCallsTheModulesRoutines) {
  ASSERT_EQ(run("model m\nuses \"mcta\"\n"
                "writeln(MTINT, \" \", mtget)\n"
                "writeln(MTREAL, \" \", MTSTR, \" \", MTBOOL)\n"
                "writeln(mtadd(3, 4), \" \", mtadd(1.5, 2))\n"
                "mtold(5)\nmtold(6)\n"
                "writeln(mtget + mtadd(1, 1))\n"
                "end-model\n"),
            0)
      << messages;
  EXPECT_EQ(out, "7 42\n2.5 hi true\n7 3.5\n44\n");
  Counters *c = counters("mcta");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->popped, 11);
}

// Two modules (mcta requires mcbase, which opens first): the module numbers of !reqlib
// and the loader's bound routines stay in step, each call reaches its own module.
TEST_F(ModRun, TwoModulesEachCallReachesItsOwnModule) {
  ASSERT_EQ(run("model m\nuses \"mcta\", \"mcbase\"\n"
                "writeln(mtadd(2, 3), \" \", mtb2, \" \", mtget, \" \", mtbase)\n"
                "end-model\n"),
            0)
      << messages;
  EXPECT_EQ(out, "5 101 42 101\n");
}

// Calls from a routine of the model and a loop, in two runs of one loaded model: the
// bound routines outlive a run.
TEST_F(ModRun, CallsFromRoutinesAndLoopsInRepeatedRuns) {
  Counters *c = counters("mcta");
  const int64_t before = c ? c->popped : 0;
  ASSERT_EQ(run("model m\nuses \"mcta\"\n"
                "procedure twice(v: integer)\n mtold(v)\n mtold(v)\nend-procedure\n"
                "forall(i in 1..3) twice(mtadd(i, MTINT))\n"
                "writeln(mtadd(mtget, 0.5))\n"
                "end-model\n",
                2),
            0)
      << messages;
  EXPECT_EQ(out, "42.5\n");
  c = counters("mcta");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->popped - before, 2 * 2 * (8 + 9 + 10));
}

// Module parameters by constant name: read through the module's routine 0 and set
// through its routine 1 (an integer value converted for a real parameter), qualified or
// not; a parameter that cannot be read or written, and a string for a real, are refused.
TEST_F(ModRun, ModuleParametersAreReadAndSetThroughItsRoutines) {
  ASSERT_EQ(run("model m\nuses \"mcta\"\n"
                "writeln(getparam(\"mtpar\"), \" \", getparam(\"MTREAL\"))\n"
                "setparam(\"mcta.mtreal\", 3)\n"
                "writeln(getparam(\"mcta.mtreal\") + 0.25)\n"
                "setparam(\"mtflag\", true)\n"
                "end-model\n"),
            0)
      << messages;
  EXPECT_EQ(out, "42 0.5\n3.25\n");
  EXPECT_NE(run("model m\nuses \"mcta\"\nwriteln(getparam(\"mtflag\"))\nend-model\n"), 0);
  EXPECT_NE(messages.find("E-122"), std::string::npos) << messages;
  EXPECT_NE(run("model m\nuses \"mcta\"\nsetparam(\"mtreal\", \"x\")\nend-model\n"), 0);
  EXPECT_NE(messages.find("E-102"), std::string::npos) << messages;
  EXPECT_NE(run("model m\nuses \"mcta\"\nwriteln(getparam(\"mcbase.mtpar\"))\nend-model\n"), 0);
  EXPECT_NE(messages.find("E-122"), std::string::npos) << messages;
}

}  // namespace

// A model using a test module end to end: compiled against the module (a constant, a
// function, an overloaded function, a procedure), loaded with the module bound through
// its !reqlib entry, and run, the module's routines called through modcall.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kvda.h"

namespace {

const std::string kModDir = std::string(KAVRI_TEST_BINARY_DIR) + "/tests/compiler/back/testmod";

// What the test module counts (its published table); popped sums the procedure's arguments.
struct Counters {
  int opens, uses, endparses, lastcode, params;
  int64_t popped;
  int boxesmade, boxesfreed;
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

// What the runtime module tmmodel counts of its "word" objects.
struct WordCounts {
  int created, freed, endruns, lastpar, lastval, named, unloads;
  int made, deleted, left;
};

// Objects of module types that globals, array cells, lists, records and unions hold are
// deleted once when the model is reset, while their module's context still exists:
// mcagg's agg counts references itself and frees nothing at reset, tmmodel's word is
// counted by the runtime. Made and freed balance after a run and a reset, after a
// second run and the unload, and no word is left for the module's reset.
TEST_F(ModRun, ModuleObjectsOfARunAreReleasedOnceAtReset) {
  const std::string dsos = kModDir + ";" + KAVRI_TEST_BINARY_DIR + "/tests/runtime/testdso";
  KVDAfinish();  // the module path is read at start-up
  setenv("KAVRI_DSO", dsos.c_str(), 1);
  ASSERT_EQ(KVDAinit(), 0);
  const std::string src = dir + "/m.kav";
  std::ofstream(src, std::ios::binary | std::ios::trunc)
      << "model m\nuses \"mcagg\", \"tmmodel\"\n"
         "declarations\n R = record\n  a: agg\n  w: word\n end-record\n"
         " g: agg\n A: array(1..3) of agg\n L: list of agg\n r: R\n u: agg or integer\n"
         " W: array(1..2) of word\n LW: list of word\nend-declarations\n"
         "g := agg(2.5)\nforall(i in 1..3) A(i) := agg(i)\nL := [agg(1), g]\n"
         "r.a := agg(4); r.w := word(\"r\")\nu := agg(9)\n"
         "W(1) := word(\"one\")\nLW := [word(\"x\"), W(2)]\n"
         "writeln(g, A, L, r.a, r.w, u, W, LW)\nend-model\n";
  testing::internal::CaptureStderr();
  const int rc = KVDAcompmod("", src.c_str(), nullptr, nullptr);
  kvmodel *m = rc == 0 ? KVDAloadmod((dir + "/m.bim").c_str(), "*") : nullptr;
  messages = testing::internal::GetCapturedStderr();
  ASSERT_NE(m, nullptr) << messages;
  Counters *agg = counters("mcagg");
  void *table = nullptr;
  KVDAgetdsoprop(KVDAfinddso("tmmodel"), 9, &table);
  auto *word = static_cast<WordCounts *>(table);
  ASSERT_TRUE(agg && word);
  const Counters aggstart = *agg;
  const WordCounts wordstart = *word;
  int code = 0;
  for (int k = 0; k < 2; ++k) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(KVDArunmod(m, &code, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "2.5[1,2,3][1,2.5]4r9[one,][x,]\n");
    EXPECT_GT(agg->boxesmade - aggstart.boxesmade, agg->boxesfreed - aggstart.boxesfreed);  // held after the run
    EXPECT_GT(word->made - wordstart.made, word->deleted - wordstart.deleted);
    if (k == 0) {
      ASSERT_EQ(KVDAresetmod(m), 0);
    } else {
      KVDAunloadmod(m);
    }
    EXPECT_EQ(agg->boxesmade - aggstart.boxesmade, agg->boxesfreed - aggstart.boxesfreed) << "run " << k;
    EXPECT_EQ(word->made - wordstart.made, word->deleted - wordstart.deleted) << "run " << k;
    EXPECT_EQ(word->left, wordstart.left) << "run " << k;
  }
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

// Per-run contexts are created in priority order (mcta 1, mcattach 3, mcbase 5), whatever
// the order of the uses clause, and released at model reset in reverse order.
TEST_F(ModRun, ModuleContextsFollowThePriorities) {
  for (const char *uses : {"\"mcta\", \"mcbase\", \"mcattach\"", "\"mcbase\", \"mcattach\", \"mcta\"",
                           "\"mcattach\", \"mcta\", \"mcbase\""}) {
    setenv("MCORDER", "", 1);
    ASSERT_EQ(run(std::string("model m\nuses ") + uses + "\nwriteln(mtget, mtbase, mcattachf)\nend-model\n"), 0)
        << messages;
    EXPECT_EQ(std::string(std::getenv("MCORDER")), "+mcta +mcattach +mcbase -mcbase -mcattach -mcta ") << uses;
    unsetenv("MCORDER");
  }
}

// A host stopped in a routine of a model compiled with debug information (here by a
// run-time error) sees that routine's locals first; after the run, the globals.
TEST_F(ModRun, HostSeesTheLocalsOfTheInspectedRoutine) {
  const std::string src = dir + "/m.kav";
  std::ofstream(src, std::ios::binary | std::ios::trunc)
      << "model m\ndeclarations\n  x: integer\n  A: array(1..2) of integer\nend-declarations\nx := 1\n"
         "procedure p(a: integer)\n  declarations\n    x: integer\n  end-declarations\n"
         "  x := 2 * a\n  writeln(A(a))\nend-procedure\n"
         "p(5)\nend-model\n";
  testing::internal::CaptureStderr();
  ASSERT_EQ(KVDAcompmod("g", src.c_str(), nullptr, nullptr), 0);
  kvmodel *m = KVDAloadmod((dir + "/m.bim").c_str(), "*");
  ASSERT_NE(m, nullptr);
  struct Seen {
    kvmodel *m;
    std::vector<int> values;  // x and a inside p (-1: unknown)
  } seen{m, {}};
  int exitcode = 0;
  const int status = KVDAdbg_runmod(
      m, &exitcode, nullptr,
      [](void *data, int, int) {
        auto *s = static_cast<Seen *>(data);
        const auto value = [s](const char *name) {
          kvvalue v{};
          return KVDAfindident(s->m, name, &v) != 0 ? v.i : -1;
        };
        s->values = {value("x"), value("a")};
        return 0;
      },
      &seen);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 11);  // the index error
  EXPECT_EQ(seen.values, (std::vector<int>{10, 5}));
  kvvalue v{};
  EXPECT_NE(KVDAfindident(m, "x", &v), 0);  // not running: the global
  EXPECT_EQ(v.i, 1);
  EXPECT_EQ(KVDAfindident(m, "a", &v), 0);
  KVDAunloadmod(m);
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

// Aggregates of a module type: the type's special values start them (zero, one, the
// greatest and the smallest value), its operators and its comparison fold the bodies,
// computed values or a local variable's value (handed over as a copy); the operators
// take the values over, so every box made is freed by the end.
TEST_F(ModRun, AggregatesOfAModuleTypeUseItsSpecialValuesAndOperators) {
  const Counters *loaded = counters("mcagg");  // earlier tests may have loaded the module
  const int made = loaded ? loaded->boxesmade : 0, freed = loaded ? loaded->boxesfreed : 0;
  ASSERT_EQ(run("model m\nuses \"mcagg\"\n"
                "writeln(sum(i in 1..4) agg(i * 1.5), \" \", prod(i in 1..3) agg(i), \" \","
                " max(i in 1..4) agg(i * 1.5), \" \", min(i in 1..4) agg(i * 1.5))\n"
                "writeln(sum(i in 1..4 | i > 10) agg(i), \" \", prod(i in 2..3) agg(i * 1.5), \" \","
                " min(i in 2..4) agg(i))\n"
                "procedure p\n declarations\n  w: agg\n end-declarations\n w := agg(2)\n"
                " writeln(sum(i in 1..3) w, \" \", max(i in 1..3) w, \" \", prod(i in 1..2) w)\n"
                "end-procedure\np\n"
                "end-model\n",
                2),
            0)
      << messages;
  EXPECT_EQ(out, "15 6 6 1.5\n0 13.5 2\n6 2 4\n");
  const Counters *c = counters("mcagg");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->boxesfreed - freed, c->boxesmade - made);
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

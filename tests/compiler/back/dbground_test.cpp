// Debugging a compiled model: a trace compilation (option G) puts a line marker before
// every statement, so the loaded model takes breakpoints on its lines and the debugger
// callback stops there, steps into, over and out of a procedure; a debug compilation
// alone (option g) writes the line tables but no markers and takes no breakpoint.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kvda.h"
#include "runtime/exec/kvexec.h"
#include "support/rtdir.h"

namespace {

// Line 3 is the procedure's first statement, line 7 the call and line 8 the statement after it.
constexpr const char *kSource =
    "model m\n"                  // 1
    "procedure p(n: integer)\n"  // 2
    "  writeln(\"p\", n)\n"      // 3
    "  writeln(\"q\", n)\n"      // 4
    "end-procedure\n"            // 5
    "writeln(\"start\")\n"       // 6
    "p(4)\n"                     // 7
    "writeln(\"end\")\n"         // 8
    "end-model\n";               // 9

using Stops = std::vector<std::pair<int, int>>;  // (event, source line) per callback

struct Session {
  kvmodel *model = nullptr;
  std::vector<int> answers;  // one per callback, then 0
  Stops stops;
};

int callback(void *data, int event, int lndx) {
  auto *s = static_cast<Session *>(data);
  int line = 0;
  const char *file = nullptr;
  KVDAdbg_getlocation(s->model, lndx, &line, &file);
  s->stops.emplace_back(event, line);
  size_t k = s->stops.size() - 1;
  return k < s->answers.size() ? s->answers[k] : 0;
}

class DebugRoundTrip : public kvtest::RuntimeDir {
 protected:
  void TearDown() override {
    if (s.model) KVDAunloadmod(s.model);
    RuntimeDir::TearDown();
  }

  void load(const char *options) {
    int status = compiletext(options, kSource);
    ASSERT_EQ(status, 0) << messages;
    s.model = KVDAloadmod((dir + "/m.bim").c_str(), "*");
    ASSERT_NE(s.model, nullptr);
  }

  // The line index of the first marker on a source line, -1 when none.
  int lndxof(int line) {
    int n = KVDAdbg_getnblndx(s.model);
    for (int k = 0; k < n; ++k) {
      int l = 0;
      const char *file = nullptr;
      if (KVDAdbg_getlocation(s.model, k, &l, &file) == 0 && l == line) return k;
    }
    return -1;
  }

  int run() {
    int exitcode = -1;
    testing::internal::CaptureStdout();
    int status = KVDAdbg_runmod(s.model, &exitcode, nullptr, callback, &s);
    output = testing::internal::GetCapturedStdout();
    return status;
  }

  std::string output;
  Session s;
};

TEST_F(DebugRoundTrip, BreakpointInAProcedure) {
  load("G");
  int k = lndxof(3);
  ASSERT_GE(k, 0);
  EXPECT_EQ(KVDAdbg_setbrkp(s.model, k), 0);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(s.stops, (Stops{{14, 3}}));
  EXPECT_EQ(output, "start\np4\nq4\nend\n");
}

TEST_F(DebugRoundTrip, StepIntoOverAndOut) {
  load("G");
  ASSERT_EQ(KVDAdbg_setbrkp(s.model, lndxof(7)), 0);
  // At the call: step into p (3), over to 4, out to the line after the call (8).
  s.answers = {-1, -2, -4, 0};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(s.stops, (Stops{{14, 7}, {0, 3}, {0, 4}, {0, 8}}));
  kvmodel *model = s.model;
  s = Session{};
  s.model = model;
  ASSERT_EQ(KVDAdbg_setbrkp(s.model, lndxof(7)), 0);
  s.answers = {-2, 0};  // over the call
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(s.stops, (Stops{{14, 7}, {0, 8}}));
}

TEST_F(DebugRoundTrip, DebugTablesAloneTakeNoBreakpoint) {
  load("g");
  EXPECT_GT(KVDAdbg_getnblndx(s.model), 0);
  EXPECT_EQ(KVDAdbg_setbrkp(s.model, lndxof(3)), 1);
}

// A model whose code does not begin at a line marker: storage made for its declarations
// (and a routine's locals) comes first. Breakpoints go on its lines all the same, and a
// stop inspects the frames up the call chain.
TEST_F(DebugRoundTrip, BreakpointsWhereTheCodeBeginsWithoutMarker) {
  ASSERT_EQ(compiletext("G",
                        "model m\n"                                     // 1
                        "declarations\n  A: array(1..3) of integer\n"   // 2-3
                        "  L: list of integer\nend-declarations\n"      // 4-5
                        "procedure p(n: integer)\n"                     // 6
                        "  declarations\n    B: array(1..n) of real\n"  // 7-8
                        "  end-declarations\n"                          // 9
                        "  B(n) := n; writeln(\"p\", B(n))\n"           // 10
                        "end-procedure\n"                               // 11
                        "A(1) := 2\n"                                   // 12
                        "p(A(1))\n"                                     // 13
                        "end-model\n"),
            0)
      << messages;
  s.model = KVDAloadmod((dir + "/m.bim").c_str(), "*");
  ASSERT_NE(s.model, nullptr);
  ASSERT_EQ(KVDAdbg_setbrkp(s.model, lndxof(10)), 0);
  ASSERT_EQ(KVDAdbg_setbrkp(s.model, lndxof(12)), 0);
  struct Seen {
    Session *s;
    std::vector<int> callers;  // source line of the caller's frame at each stop
  } seen{&s, {}};
  static Seen *current;
  current = &seen;
  int exitcode = -1;
  testing::internal::CaptureStdout();
  int status = KVDAdbg_runmod(
      s.model, &exitcode, nullptr,
      [](void *data, int event, int lndx) {
        int line = -1;
        const char *file = nullptr;
        const int up = KVDAdbg_setstacklev(current->s->model, 1);
        if (up < 0 || KVDAdbg_getlocation(current->s->model, up, &line, &file) != 0) line = -1;
        current->callers.push_back(line);
        KVDAdbg_setstacklev(current->s->model, 0);
        return callback(data, event, lndx);
      },
      &s);
  output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(s.stops, (Stops{{14, 12}, {14, 10}}));
  EXPECT_EQ(seen.callers, (std::vector<int>{-1, 13}));  // the main routine has no caller
  EXPECT_EQ(output, "p2\n");
}

// The debug entries of a routine's loop indices ("!#" + its debug block, "~" + name)
// name what they iterate over: a named set by its name, a computed set by the hidden
// entry "I-" + index that holds it; an index over computed bounds is a scalar.
TEST_F(DebugRoundTrip, LoopIndicesNameWhatTheyIterateOver) {
  ASSERT_EQ(compiletext("g",
                        "model m\n"
                        "declarations\n  S = {1, 2}\nend-declarations\n"
                        "procedure p(n: integer)\n"
                        "  forall(i in S, j in S + {n}, k in 1..n) writeln(i, j, k)\n"
                        "end-procedure\n"
                        "p(3)\n"
                        "end-model\n"),
            0)
      << messages;
  s.model = KVDAloadmod((dir + "/m.bim").c_str(), "*");
  ASSERT_NE(s.model, nullptr);
  const auto entry = [&](const char *name) { return kvfindstring(s.model->dico, name, KVDICO_FINDONLY); };
  kvhte *i = entry("!#0~i"), *j = entry("!#0~j"), *k = entry("!#0~k");
  ASSERT_TRUE(i && j && k);
  EXPECT_NE(entry("!#0~n"), nullptr);
  EXPECT_EQ(i->type & 0x1f000u, 0xc000u);
  EXPECT_STREQ(static_cast<const char *>(i->value.ptr), "S");
  EXPECT_STREQ(static_cast<const char *>(j->value.ptr), "!#0~I-j");
  EXPECT_NE(entry("!#0~I-j"), nullptr);
  EXPECT_EQ(k->type & 0x1f000u, 0x1000u);
}

}  // namespace

// The debugger interface on hand-assembled code with line markers and debug tables:
// breakpoints only on line markers, the callback's answers (step into, over and out,
// run to a line, hard stop), the inspected frame and its local names at two levels,
// line locations and routine lines; and a loaded model run by KVDAdbg_runmod.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kvda.h"
#include "runtime/values/refs.h"
#include "support/bimbuilder.h"
#include "support/rtdir.h"
#include "tests/runtime/exec/vmfixture.h"

namespace {

using Stops = std::vector<std::pair<int, int>>;  // (event, line index) per callback

class Debugger : public VmTest {
 protected:
  struct Script {
    std::vector<int> answers;  // one per callback, then 0
    Stops seen;
    std::function<void()> hook;  // runs inside each callback
  } script;
  uint32_t main = 0, sub = 0;
  // Debug blocks by table position: 0 an inner block of main (line 1), 1 sub (lines 3-4),
  // 2 main (lines 0-1; line 2 lies in no block). Word 0: a line + 1 of the enclosing block.
  uint32_t dbgblks[9] = {1, 1, 1, 0, 3, 4, 0, 0, 1};
  int lineblks[6] = {3, 1, 0, 2, 2, 0};

  // main: lines 1 and 2 of t.kav, a call of sub, line 3; sub: lines 10 and 11 of sub.kav.
  void SetUp() override {
    VmTest::SetUp();
    int s = a.label();
    main = a.routine(0, 0, 4);
    a.line(1, "t.kav");
    a.line(2, "t.kav");
    a.callLabel(s);
    a.line(3, "t.kav");
    a.op(KVOP_RET);
    sub = a.routineAt(s, 0, 0, 4);
    a.line(10, "sub.kav");
    a.line(11, "sub.kav");
    a.op(KVOP_RET);
    a.lines.push_back(0xffffff);  // the end marker of the line table
    a.lineofs.push_back(a.here());
    block.dbgblks = dbgblks;
    block.nbdbgblks = 3;
    block.lineblks = lineblks;
    block.dico = model->dico;
    for (const char *n : {"!#0~inner", "!#1~b", "!#1~a", "!#1~I-tmp", "!#2~m"}) kvfindstring(model->dico, n, 0);
    model->haslineinfo = 1;
    load();
    ctx.dbgdata = &script;
    ctx.dbgcb = [](void *data, int event, int line) {
      auto *s = static_cast<Script *>(data);
      s->seen.emplace_back(event, line);
      if (s->hook) s->hook();
      const size_t k = s->seen.size() - 1;
      return k < s->answers.size() ? s->answers[k] : 0;
    };
  }

  // Runs main with a breakpoint at `brk` and the answers given.
  int debug(int brk, std::vector<int> answers) {
    script.answers = std::move(answers);
    script.seen.clear();
    ctx.status = 0;  // the context is used for several runs
    ctx.stepmode = 0;
    ctx.runto = nullptr;
    kvsetstopreq(model.get(), 0);
    load();
    EXPECT_EQ(KVDAdbg_setbrkp(model.get(), brk), 0);
    return run(main);
  }

  int breakpoints() {
    int n = 0;
    for (uint32_t k = 0; k + 1 < a.lineofs.size(); ++k) n += (a.code[a.lineofs[k]] & KVLINE_BREAK) != 0;
    return n;
  }
};

TEST_F(Debugger, BreakpointsOnlyOnLineMarkers) {
  const std::vector<uint32_t> before = a.code;
  EXPECT_EQ(KVDAdbg_setbrkp(model.get(), 5), 1);  // the end marker is not a line
  EXPECT_EQ(KVDAdbg_setbrkp(model.get(), 99), 1);
  a.lineofs[2] = a.lineofs[1] + 2;  // line 2 named at the call, not at a marker
  EXPECT_EQ(KVDAdbg_setbrkp(model.get(), 2), 1);
  EXPECT_EQ(a.code, before);
  a.lineofs[2] = a.lineofs[1] + 4;
  EXPECT_EQ(KVDAdbg_setbrkp(model.get(), 0), 0);
  EXPECT_EQ(KVDAdbg_setbrkp(model.get(), 3), 0);
  EXPECT_EQ(KVDAdbg_setbrkp(model.get(), -1), 0);
  EXPECT_EQ(breakpoints(), 2);
  EXPECT_EQ(model->dbgflags, 1);
  EXPECT_EQ(KVDAdbg_clearbrkp(model.get(), 3), 0);
  EXPECT_EQ(breakpoints(), 1);
  EXPECT_EQ(KVDAdbg_clearbrkp(model.get(), -1), 0);
  EXPECT_EQ(breakpoints(), 0);
  EXPECT_EQ(model->dbgflags, 0);
}

TEST_F(Debugger, AnswersStepAndRunTo) {
  struct Case {
    const char *what;
    int brk;
    std::vector<int> answers;
    Stops stops;
  };
  const Case cases[] = {
      {"step into", 0, {-1, -1, -1, -1}, {{14, 0}, {0, 1}, {0, 3}, {0, 4}, {0, 2}}},
      {"step over the call", 0, {-2, -2}, {{14, 0}, {0, 1}, {0, 2}}},
      {"step over the routine's last line", 4, {-2}, {{14, 4}, {0, 2}}},
      {"step out", 3, {-4}, {{14, 3}, {0, 2}}},
      {"run to a line", 0, {4}, {{14, 0}, {0, 4}}},
      {"run to a non-line steps into", 0, {5}, {{14, 0}, {0, 1}}},
      {"run freely", 0, {0}, {{14, 0}}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(debug(c.brk, c.answers), 0) << c.what << output;
    EXPECT_EQ(script.seen, c.stops) << c.what;
    KVDAdbg_clearbrkp(model.get(), -1);
  }
}

TEST_F(Debugger, HardStopAnswersEndTheRunWithTheEvent) {
  for (int answer : {-3, -5}) {
    kvsethardstop(model.get(), 0);
    EXPECT_EQ(debug(3, {answer}), 14) << answer;
    EXPECT_EQ(kvhardstop(model.get()), 128);
    EXPECT_EQ(output, "");
    KVDAdbg_clearbrkp(model.get(), -1);
  }
  // A resumption clears a pending stop request (the hard stop is its new value).
  kvsethardstop(model.get(), 0);
  script.hook = [&] { kvsetstopreq(model.get(), 128); };
  EXPECT_EQ(debug(0, {0}), 0);
  EXPECT_EQ(kvstopreq(model.get()), 0);
}

TEST_F(Debugger, FramesAndLocalNames) {
  std::vector<std::vector<std::string>> levels;
  std::vector<int> lines;
  const auto names = [&] {
    std::vector<std::string> out;
    int cursor = 0;
    do {
      const char *n = KVDAdbg_getnextlocal(model.get(), &cursor);
      if (n)
        out.push_back(n);
      else
        EXPECT_EQ(cursor, 0);
    } while (cursor != 0 && out.size() < 10);
    return out;
  };
  script.hook = [&] {
    for (int level = 0; level < 3; ++level) {
      lines.push_back(KVDAdbg_setstacklev(model.get(), level));
      if (lines.back() >= 0) levels.push_back(names());
    }
    int line = 0;
    const char *file = nullptr;
    EXPECT_EQ(KVDAdbg_getlocation(model.get(), -1, &line, &file), 0);
    EXPECT_EQ(line, 10);
    EXPECT_STREQ(file, "sub.kav");
  };
  EXPECT_EQ(debug(3, {0}), 0);
  EXPECT_EQ(lines, (std::vector<int>{3, 1, -1}));
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0], (std::vector<std::string>{"a", "b"})) << "sub's block, without hidden I- names";
  // The innermost block first, then the enclosing one.
  EXPECT_EQ(levels[1], (std::vector<std::string>{"inner", "m"}));
  KVDAdbg_clearbrkp(model.get(), -1);
  // Line 2 lies in no debug block: no names.
  script.hook = [&] { levels.push_back(names()); };
  levels.clear();
  EXPECT_EQ(debug(2, {0}), 0);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_TRUE(levels[0].empty());
}

// A debug entry naming a slot its routine's frame lacks (sub has none) reads nothing.
TEST_F(Debugger, LocalsOutsideTheFrameAreNotRead) {
  kvfindstring(model->dico, "!#1~a", 0)->type = 1u << 20 | 0x1000 | KV_TYP_INT;
  kvfindstring(model->dico, "!#1~b", 0)->type = 4095u << 20 | 0x1000 | KV_TYP_INT;
  std::vector<int> found;
  script.hook = [&] {
    kvvalue v{};
    found.push_back(KVDAfindident(model.get(), "a", &v));
    found.push_back(KVDAfindident(model.get(), "b", &v));
  };
  EXPECT_EQ(debug(3, {0}), 0);
  EXPECT_EQ(found, (std::vector<int>{0, 0}));
}

TEST_F(Debugger, LineTablesAndRoutineLines) {
  EXPECT_EQ(KVDAdbg_getnblndx(model.get()), 5);
  int count = 0, fcount = 0, lines[5] = {};
  const char *files[2] = {};
  EXPECT_EQ(KVDAdbg_getlndx(model.get(), &count, nullptr, &fcount, nullptr), 0);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(fcount, 2);
  KVDAdbg_getlndx(model.get(), nullptr, lines, nullptr, files);
  EXPECT_EQ(lines[3], 10 | 1 << 24);
  EXPECT_STREQ(files[1], "sub.kav");
  int line = 0;
  const char *file = nullptr;
  EXPECT_EQ(KVDAdbg_getlocation(model.get(), 4, &line, &file), 0);
  EXPECT_EQ(line, 11);
  EXPECT_STREQ(file, "sub.kav");
  EXPECT_EQ(KVDAdbg_getlocation(model.get(), 4, &line, nullptr), 0);
  EXPECT_EQ(line, 4);  // its number within the code block
  EXPECT_EQ(KVDAdbg_getlocation(model.get(), -2, &line, &file), 0);
  EXPECT_EQ(line, 11);
  EXPECT_EQ(KVDAdbg_getlocation(model.get(), 5, &line, &file), 1);
  kvhte *sym = kvfindstring(model->dico, "sub", 0);
  sym->type = KV_TYP_PROCREF;
  kvprocref *ref = kvnewprocref(model.get(), sym, a.code.data() + sub, 0, "");
  int blockline = 0;
  EXPECT_EQ(KVDAdbg_findproclndx(model.get(), ref), 3);
  EXPECT_EQ(KVDAdbg_findprocblklndx(model.get(), ref, &blockline), 3);
  EXPECT_EQ(blockline, 4);
  EXPECT_EQ(KVDAdbg_findproclndx(model.get(), nullptr), 0);
  model->haslineinfo = 0;
  EXPECT_EQ(KVDAdbg_findproclndx(model.get(), ref), -1);
}

// A loaded model run by the host: -3 at a breakpoint ends the run with status 14, the
// run clears its breakpoints, and the end-of-run flag adds the end event.
// Models loaded by the host from files of a fresh runtime directory.
class DebuggerRun : public kvtest::RuntimeDir {};

TEST_F(DebuggerRun, HostRunsStopAndEnd) {
  kvtest::BimBuilder b;
  b.minimal();
  b.code = {kvhdr_word0(), kvhdr_word1(0, 4), kvhdr_word2(0), 0, KVLINE_WORD, 0, KVLINE_WORD, 1, KVOP_RET};
  b.sym(KVBIM_M_MAIN, KVBIM_S_ROUTINE, {kvbim_ref(KVBIM_TAG_CODE, 0), 0, b.str("")});
  b.metaints(KVBIM_M_DBGLIFIS, {1, 2, 0xffffff});
  b.metaints(KVBIM_M_DBGADRS, {4, 6, 9});
  b.metatexts(KVBIM_M_DBGFILES, {"m.kav"});
  ASSERT_EQ(b.write(dir + "/m.bim"), 0);
  kvmodel *m = KVDAloadmod((dir + "/m.bim").c_str(), "*");
  ASSERT_NE(m, nullptr);
  struct Seen {
    int answer = 0;
    Stops stops;
  } seen;
  const kvdbgcb cb = [](void *data, int event, int line) {
    auto *s = static_cast<Seen *>(data);
    s->stops.emplace_back(event, line);
    return s->answer;
  };
  EXPECT_EQ(KVDAdbg_setbrkp(m, 1), 0);
  seen.answer = -3;
  int exitcode = -1;
  EXPECT_EQ(KVDAdbg_runmod(m, &exitcode, nullptr, cb, &seen), 14);
  EXPECT_EQ(seen.stops, (Stops{{14, 1}}));
  EXPECT_EQ(m->blocks[0].code[6] & KVLINE_BREAK, 0u);  // the run cleared it
  seen = {};
  EXPECT_EQ(KVDAdbg_setbrkp(m, 1), 0);
  EXPECT_EQ(KVDAdbg_setbrkp(m, -1), 0);
  EXPECT_EQ(KVDAdbg_runmod(m, &exitcode, nullptr, cb, &seen), 0);
  EXPECT_EQ(seen.stops, (Stops{{14, 1}, {KV_ST_END, 1}}));
  EXPECT_EQ(KVDAunloadmod(m), 0);
}

// A compiled model's line table may begin with an entry naming its file (line 0) at code
// that is no line marker: its lines still take breakpoints, and a stop inspects frames.
TEST_F(DebuggerRun, LineTableBeginningWithAFileEntry) {
  kvtest::BimBuilder b;
  b.minimal();
  b.code = {kvhdr_word0(), kvhdr_word1(0, 4), kvhdr_word2(0), 0, KVOP_NOP, KVLINE_WORD, 1, KVLINE_WORD, 2, KVOP_RET};
  b.sym(KVBIM_M_MAIN, KVBIM_S_ROUTINE, {kvbim_ref(KVBIM_TAG_CODE, 0), 0, b.str("")});
  b.metaints(KVBIM_M_DBGLIFIS, {0, 3, 4, 0xffffff});
  b.metaints(KVBIM_M_DBGADRS, {4, 5, 7, 10});
  b.metatexts(KVBIM_M_DBGFILES, {"m.kav"});
  ASSERT_EQ(b.write(dir + "/m.bim"), 0);
  kvmodel *m = KVDAloadmod((dir + "/m.bim").c_str(), "*");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(KVDAdbg_setbrkp(m, 0), 1);  // the file entry is no line marker
  EXPECT_EQ(KVDAdbg_setbrkp(m, 2), 0);
  struct Seen {
    kvmodel *m;
    Stops stops;
    int level0 = -1, level1 = 0;
  } seen{m, {}};
  const kvdbgcb cb = [](void *data, int event, int line) {
    auto *s = static_cast<Seen *>(data);
    s->stops.emplace_back(event, line);
    s->level0 = KVDAdbg_setstacklev(s->m, 0);
    s->level1 = KVDAdbg_setstacklev(s->m, 1);
    return 0;
  };
  int exitcode = -1;
  EXPECT_EQ(KVDAdbg_runmod(m, &exitcode, nullptr, cb, &seen), 0);
  EXPECT_EQ(seen.stops, (Stops{{14, 2}}));
  EXPECT_EQ(seen.level0, 2);
  EXPECT_EQ(seen.level1, -1);  // the main routine has no caller
  EXPECT_EQ(KVDAunloadmod(m), 0);
}

}  // namespace

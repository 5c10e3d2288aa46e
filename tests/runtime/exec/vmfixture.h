// Test fixture of the virtual machine: a model with one code block assembled by the test
// (kvtest::Asm), a few global cells, an execution context and a caller's stack area.
// Messages are captured from the error output.
#ifndef KAVRI_TESTS_RUNTIME_EXEC_VMFIXTURE_H
#define KAVRI_TESTS_RUNTIME_EXEC_VMFIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/exec/kvinterp.h"
#include "support/kvasm.h"
#include "support/testmodel.h"

class VmTest : public ::testing::Test {
 protected:
  kvtest::ModelPtr model = kvtest::makeModel();
  kvexecctx ctx;
  kvcodeblock block{};
  kvtest::Asm a;
  std::vector<const char *> filenames;
  alignas(8) int64_t cells[8] = {};  // global cells; reference k is cells[k - 1], 0 is null
  void *globals[9] = {};
  kvslot stack[64] = {};  // the caller's area: slot 1 up, slot 0 below the bottom
  std::string output;     // messages of the last run
  uint32_t codewords = 0;

  void SetUp() override {
    kvinitctx(&ctx, model.get());
    model->blocks = &block;
    model->nblocks = 1;
    for (int k = 1; k <= 8; ++k) globals[k] = &cells[k - 1];
  }
  void TearDown() override { kvendctx(&ctx); }

  // Completes the code and points the code block at it.
  void load() {
    a.finish();
    // The word after the code, as the loader leaves it (once per assembled code).
    if (a.code.size() != codewords + 1 || a.code.back() != kvi_make(KVOP_HEADER)) {
      codewords = static_cast<uint32_t>(a.code.size());
      a.code.push_back(kvi_make(KVOP_HEADER));
    }
    block.code = a.code.data();
    block.codewords = codewords;
    block.globals = globals;
    block.nbglobals = 9;
    filenames.clear();
    for (const std::string &f : a.files) filenames.push_back(f.c_str());
    block.files = filenames.data();
    block.nbfiles = static_cast<int>(filenames.size());
    block.lines = a.lines.data();
    block.lineofs = a.lineofs.data();
    block.nblines = static_cast<int>(a.lines.size());
    block.haslines = !a.lines.empty();
    block.name = "test";
  }

  // Runs the routine at `header` with integer arguments (the first deepest) on the
  // caller's area; returns its status and keeps its messages in `output`.
  int run(uint32_t header, const std::vector<int32_t> &args = {}) {
    load();
    ctx.stackbase = stack + 1;
    ctx.stackend = stack + 64;
    ctx.sp = stack;
    for (int32_t v : args) (++ctx.sp)->i = v;
    ::testing::internal::CaptureStderr();
    int status = kvexecproc(&ctx, a.code.data() + header);
    output = ::testing::internal::GetCapturedStderr();
    return status;
  }
  // A main routine calling a second one from line 10 of "main.kav", for the call-stack
  // tests: the main routine's header; the code that follows is the second routine's.
  uint32_t callerAndCallee() {
    int g = a.label();
    uint32_t f = a.routine(0, 0, 2);
    a.line(10, "main.kav");
    a.callLabel(g);
    a.op(KVOP_RET);
    a.routineAt(g, 0, 0, 2);
    return f;
  }
  // The result a function left in place of its arguments.
  int32_t intResult() const { return static_cast<int32_t>(stack[1].i); }
  double realResult() const { return stack[1].r; }
};

#endif

// Test fixture of the internal functions: a test model with a context whose stack
// has room for a few dozen slots, helpers to push operands and to capture messages.
#ifndef KAVRI_TESTS_IFUNCFIXTURE_H
#define KAVRI_TESTS_IFUNCFIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "kvda.h"
#include "runtime/exec/kvexec.h"
#include "runtime/exec/kvinterp.h"
#include "runtime/foundation/defstreams.h"
#include "support/testmodel.h"

class IfuncTest : public ::testing::Test {
 protected:
  static constexpr int kSlots = 32;
  kvtest::ModelPtr model = kvtest::makeModel();
  kvexecctx ctx{};
  kvslot stack[kSlots] = {};

  void SetUp() override {
    ASSERT_EQ(KVDAinit(), 0);
    ASSERT_EQ(kvinitstreams(model.get()), 0);  // messages go to the model's error stream
    kvinittmpctx(&ctx, model.get());
    ctx.stackbase = stack;
    ctx.sp = stack;  // slot 0 stays below every operand
    ctx.stackend = stack + kSlots;
  }
  void TearDown() override {
    kvendctx(&ctx);
    kvendstreams(model.get());
    KVDAfinish();
  }

  void pushInt(int64_t i) { (++ctx.sp)->i = i; }
  void pushReal(double r) { (++ctx.sp)->r = r; }
  void pushPtr(const void *p) { (++ctx.sp)->p = const_cast<void *>(p); }
  const char *intern(const char *text) { return kvregstring(model->lexicon, text); }
  void pushText(const char *text) { pushPtr(intern(text)); }

  // Runs internal function `number`; the stack must end `depth` slots above slot 0.
  int call(uint32_t number) { return kvcallifunc(&ctx, static_cast<int>(number)); }
  int depth() const { return static_cast<int>(ctx.sp - stack); }
  std::string topText() const { return ctx.sp->p ? static_cast<const char *>(ctx.sp->p) : ""; }

  // Runs fn and returns what it printed to the error output.
  template <class F>
  static std::string messages(F fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
  }
};

#endif

// Shared fixture of module unit tests: the module's entry point is called with the
// runtime's real native-interface table, its per-run context made by its reset service,
// and its routines run on a test model's execution context with a prepared operand
// stack, as the interpreter would call them.
#ifndef KAVRI_TESTS_MODULES_MODFIXTURE_H
#define KAVRI_TESTS_MODULES_MODFIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "kvda.h"
#include "kvda_ni.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/defstreams.h"
#include "tests/runtime/support/testmodel.h"

class ModuleTest : public ::testing::Test {
 protected:
  static constexpr int kSlots = 32;
  kvtest::ModelPtr model = kvtest::makeModel();
  kvexecctx ctx{};
  kvslot stack[kSlots] = {};
  kvdsointer *table = nullptr;
  void *modctx = nullptr;
  int ifversion = 0;
  int version = 0;

  void SetUp() override {
    ASSERT_EQ(KVDAinit(), 0);
    ASSERT_EQ(kvinitstreams(model.get()), 0);  // messages go to the model's error stream
    kvinittmpctx(&ctx, model.get());
    ctx.stackbase = stack;
    ctx.sp = stack;  // slot 0 stays below every argument
    ctx.stackend = stack + kSlots;
  }
  void TearDown() override {
    if (modctx) reset()(&ctx, modctx, version);
    kvendctx(&ctx);
    kvendstreams(model.get());
    KVDAfinish();
  }

  // Calls the entry point with the runtime's table and, when the module has a reset
  // service, creates its per-run context.
  void load(kvdsoinitfn init) {
    ASSERT_EQ(init(kvgetnitable(), &ifversion, &version, &table), 0);
    ASSERT_NE(table, nullptr);
    if (reset()) {
      modctx = reset()(&ctx, nullptr, version);
      ASSERT_NE(modctx, nullptr);
    }
  }
  // The value of service `code` of the module, or null.
  void *service(int code) const {
    for (int i = 0; table && i < table->nsvc; ++i)
      if (table->svcs[i].code == code) return table->svcs[i].value;
    return nullptr;
  }
  kvdsoresetfn reset() const { return reinterpret_cast<kvdsoresetfn>(service(KVDSO_SVC_RESET)); }
  // Runs the first routine with this code on the stack: its status.
  int call(int code) {
    for (int i = 0; i < table->nfct; ++i)
      if (table->fcts[i].code == code) return table->fcts[i].fct(&ctx, modctx);
    ADD_FAILURE() << "no routine " << code;
    return -1;
  }

  void pushInt(int64_t i) { (++ctx.sp)->i = i; }
  void pushReal(double r) { (++ctx.sp)->r = r; }
  void pushText(const char *text) { (++ctx.sp)->p = const_cast<char *>(kvregstring(model->lexicon, text)); }
  int depth() const { return static_cast<int>(ctx.sp - stack); }
  kvslot top() const { return *ctx.sp; }

  // Runs fn and returns what it printed to the error output.
  template <class F>
  static std::string messages(F fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
  }
};

#endif

// Test fixture of kvsystem: the module initialised with the runtime's real native-interface
// table, a test model with a context whose stack has room for a few dozen slots, and a
// per-run context made by the module's own reset service.
#ifndef KAVRI_TESTS_MODULES_SYSTEM_SYSFIXTURE_H
#define KAVRI_TESTS_MODULES_SYSTEM_SYSFIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "kvda.h"
#include "modules/system/sysmod.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/defstreams.h"
#include "tests/runtime/support/testmodel.h"

extern "C" int kvsystem_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

class SysTest : public ::testing::Test {
 protected:
  static constexpr int kSlots = 32;
  kvtest::ModelPtr model = kvtest::makeModel();
  kvexecctx ctx{};
  kvslot stack[kSlots] = {};
  kvdsointer *table = nullptr;
  int ifversion = 0, version = 0;
  syscontext *c = nullptr;

  void SetUp() override {
    ASSERT_EQ(KVDAinit(), 0);
    ASSERT_EQ(kvinitstreams(model.get()), 0);  // messages go to the model's error stream
    kvinittmpctx(&ctx, model.get());
    ctx.stackbase = stack;
    ctx.sp = stack;
    ctx.stackend = stack + kSlots;
    ASSERT_EQ(kvsystem_init(kvgetnitable(), &ifversion, &version, &table), 0);
    c = static_cast<syscontext *>(sysreset(&ctx, nullptr, 0));
    ASSERT_NE(c, nullptr);
  }
  void TearDown() override {
    sysreset(&ctx, c, 0);
    kvendctx(&ctx);
    kvendstreams(model.get());
    KVDAfinish();
  }

  void pushInt(int64_t i) { (++ctx.sp)->i = i; }
  void pushPtr(const void *p) { (++ctx.sp)->p = const_cast<void *>(p); }
  int depth() const { return static_cast<int>(ctx.sp - stack); }

  // A routine of the module's table by code (the first row of that code).
  kvdsofctfn routine(int code) const {
    for (int i = 0; i < table->nfct; ++i)
      if (table->fcts[i].code == code) return table->fcts[i].fct;
    return nullptr;
  }
  // Pushes the arguments (the first last, so that it ends on top) and runs the routine.
  int run(int code) { return routine(code)(&ctx, c); }

  systext *text(const std::string &s) { return txtfrom(&ctx, c, s.data(), static_cast<int>(s.size()), -1); }
  std::string bytes(systext *t) { return std::string(txtread(c, t), static_cast<size_t>(txtlen(t))); }

  template <class F>
  static std::string messages(F fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
  }
};

#endif

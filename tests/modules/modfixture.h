// Shared fixture of module unit tests: the module's entry point is called with the
// runtime's real native-interface table, its per-run context made by its reset service,
// and its routines run on the internal-function fixture's test model and prepared
// operand stack, as the interpreter would call them.
#ifndef KAVRI_TESTS_MODULES_MODFIXTURE_H
#define KAVRI_TESTS_MODULES_MODFIXTURE_H

#include "kvda_ni.h"
#include "runtime/exec/dsomgr.h"
#include "tests/runtime/exec/ifuncfixture.h"

class ModuleTest : public IfuncTest {
 protected:
  kvdsointer *table = nullptr;
  void *modctx = nullptr;
  int ifversion = 0;
  int version = 0;

  void TearDown() override {
    if (modctx) reset()(&ctx, modctx, version);
    IfuncTest::TearDown();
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
  // Runs the module's first routine with this code on the stack: its status.
  int callRoutine(int code) {
    for (int i = 0; table && i < table->nfct; ++i)
      if (table->fcts[i].code == code) return table->fcts[i].fct(&ctx, modctx);
    ADD_FAILURE() << "no routine " << code;
    return -1;
  }
  kvslot top() const { return *ctx.sp; }
};

#endif

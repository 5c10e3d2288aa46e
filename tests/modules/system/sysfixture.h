// Test fixture of kvsystem: the shared module fixture with kvsystem loaded, its per-run
// context at hand as the module's own record, and helpers for texts.
#ifndef KAVRI_TESTS_MODULES_SYSTEM_SYSFIXTURE_H
#define KAVRI_TESTS_MODULES_SYSTEM_SYSFIXTURE_H

#include <string>

#include "modules/system/sysmod.h"
#include "tests/modules/modfixture.h"

extern "C" int kvsystem_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

class SysTest : public ModuleTest {
 protected:
  syscontext *c = nullptr;

  void SetUp() override {
    ModuleTest::SetUp();
    load(kvsystem_init);
    c = static_cast<syscontext *>(modctx);
  }
  // A fresh per-run context in place of the current one.
  void newrun() {
    sysreset(&ctx, c, 0);
    modctx = c = static_cast<syscontext *>(sysreset(&ctx, nullptr, 0));
  }

  int run(int code) { return callRoutine(code); }

  systext *text(const std::string &s) { return txtfrom(&ctx, c, s.data(), static_cast<int>(s.size()), -1); }
  std::string bytes(systext *t) { return std::string(txtread(c, t), static_cast<size_t>(txtlen(t))); }
};

#endif

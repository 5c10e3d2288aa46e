// Test fixture of the value layer: a model with its memory managers and a type table,
// and an execution context running it. Messages are captured from the error output.
#ifndef KAVRI_TESTS_VALFIXTURE_H
#define KAVRI_TESTS_VALFIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/exec/kvexec.h"
#include "runtime/values/valmodel.h"

class ValueTest : public ::testing::Test {
 protected:
  kvmodel model{};
  kvexecctx ctx{};
  std::vector<kvutype> types;

  void SetUp() override {
    kvinitmeman(&model.mem, 4096, KVMEM_KIND_RECYCLE2);
    kvinitmeman(&model.mem2, 4096, KVMEM_KIND_RECYCLE2);
    kvinitmeman(&model.mem3, 4096, KVMEM_KIND_RECYCLE2);
    kvinitmeman(&model.terms.mem, 4096, KVMEM_KIND_RECYCLE);
    kvinitmeman(&ctx.mm, 4096, KVMEM_KIND_ROUND);
    ctx.model = &model;
    ctx.zerotol = kvdefzerotol;
    types.resize(8);
    model.types = types.data();
    model.nbtypes = static_cast<int>(types.size());
  }

  void TearDown() override {
    kvclearmeman(&ctx.mm);
    kvclearmeman(&model.mem3);
    kvclearmeman(&model.mem2);
    kvclearmeman(&model.terms.mem);
    kvclearmeman(&model.mem);
  }

  // Defines type code 10 + i with the given type word; returns the code.
  uint32_t deftype(int i, uint32_t tw) {
    types[i].type = tw | static_cast<uint32_t>(KV_TYP_FIRSTUSER + i) << KV_TYP_CODESHIFT;
    types[i].index = -1;
    return static_cast<uint32_t>(KV_TYP_FIRSTUSER + i);
  }

  // Runs fn and returns what it printed to the error output.
  template <class F>
  static std::string messages(F fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
  }
};

inline kvvalue ival(int32_t i) {
  kvvalue v;
  v.p = nullptr;
  v.i = i;
  return v;
}
inline kvvalue rval(double r) {
  kvvalue v;
  v.r = r;
  return v;
}
inline kvvalue sval(const char *s) {
  kvvalue v;
  v.s = s;
  return v;
}
inline kvvalue pval(void *p) {
  kvvalue v;
  v.p = p;
  return v;
}

#endif

// Test fixture of the compiler back end: one compilation with its program model set up
// around each test, and the code emitted so far read back as words.
#ifndef KAVRI_TESTS_COMPILER_BACK_CGFIXTURE_H
#define KAVRI_TESTS_COMPILER_BACK_CGFIXTURE_H

#include <gtest/gtest.h>

#include <vector>

#include "compiler/back/emit.h"
#include "compiler/front/mcprogmodel.h"
#include "compiler/front/mcstate.h"

class CgFixture : public testing::Test {
 protected:
  void SetUp() override {
    initcompiler(nullptr, 0x10);  // creates the program model
  }
  void TearDown() override { endcompiler(); }

  static std::vector<uint32_t> code() {
    std::vector<uint32_t> w(codewords(nullptr, 0));
    codewords(w.data(), static_cast<uint32_t>(w.size()));
    return w;
  }
};

#endif

// Test fixture of the compiler front end: one compilation set up around each test.
// Fatal compiler errors end the process, so their tests run as death tests.
#ifndef KAVRI_TESTS_COMPILER_FRONT_MCFIXTURE_H
#define KAVRI_TESTS_COMPILER_FRONT_MCFIXTURE_H

#include <gtest/gtest.h>

#include "compiler/front/mcstate.h"

class McFixture : public testing::Test {
 protected:
  void SetUp() override { initcompiler(nullptr, 0x10); }
  void TearDown() override { endcompiler(); }
};

#endif

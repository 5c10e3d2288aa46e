// Test fixture of the compiler front end: one compilation set up around each test.
// Fatal compiler errors end the process, so their tests run as death tests.
#ifndef KAVRI_TESTS_COMPILER_FRONT_MCFIXTURE_H
#define KAVRI_TESTS_COMPILER_FRONT_MCFIXTURE_H

#include <gtest/gtest.h>

#include "compiler/front/mcmodimport.h"
#include "compiler/front/mcstate.h"

// A module record of `count' routines without names, none used, from the compilation
// pool: the module of hand-made module-routine symbols.
inline kvmclib *mcfakelib(int count) {
  auto *table = mcnew<kvdsointer>();
  table->nfct = count;
  table->fcts = static_cast<kvdsofct *>(mcalloc(sizeof(kvdsofct) * static_cast<size_t>(count)));
  auto *lib = mcnew<kvmclib>();
  lib->table = table;
  lib->slots = static_cast<int *>(mcalloc(sizeof(int) * static_cast<size_t>(count)));
  return lib;
}

class McFixture : public testing::Test {
 protected:
  void SetUp() override { initcompiler(nullptr, 0x10); }
  void TearDown() override { endcompiler(); }
};

#endif

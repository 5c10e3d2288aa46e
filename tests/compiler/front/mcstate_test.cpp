// Compilation state: set-up, the root block, namespace 0 and release; the list cells.
#include "compiler/front/mcstate.h"

#include <gtest/gtest.h>

#include "compiler/front/mclist.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcsymbols.h"
#include "tests/compiler/front/mcfixture.h"

namespace {

TEST_F(McFixture, SetUpGivesLevelOneRootBlockAndNamespaceZero) {
  EXPECT_EQ(kvmcs.curlevel, 1);
  ASSERT_NE(kvmcs.curblock, nullptr);
  EXPECT_EQ(kvmcs.curblock, kvmcs.frameblock);
  EXPECT_EQ(kvmcs.curblock->up, nullptr);
  EXPECT_EQ(kvmcs.curblock->level, 1);
  // Namespace 0 shares the main dictionary by pointer, so a name entered through kvmcs.maindict
  // belongs to namespace 0 without any copying.
  ASSERT_NE(nsrecord(0), nullptr);
  EXPECT_EQ(nsrecord(0)->dico, kvmcs.maindict);
  EXPECT_EQ(nsrecord(0)->flags & MCNS_INUSE, MCNS_INUSE);
  EXPECT_EQ(kvmcs.modelversion, -1);
  ASSERT_NE(kvmcs.scratchint, nullptr);
  // The scope bits are masked off so that this line compares only structure and type code; the
  // scope is tested on its own by isglobal.
  EXPECT_EQ(kvmcs.scratchint->type & ~MCK_SCOPEMASK, STRUCT_REF | 1);
  EXPECT_TRUE(isglobal(kvmcs.scratchint));
  EXPECT_EQ(kvmcs.scratchint->name, nullptr);
}

// A plain TEST, because the case itself runs two full rounds of initcompiler and endcompiler.
TEST(McState, ReleaseForgetsEverythingAndASecondCompilationStartsClean) {
  initcompiler(nullptr, 0x10);
  // Counters and a dictionary entry are made dirty on purpose, so that the second round has
  // something to lose.
  kvmcs.nberrors = 3;
  kvmcs.nbwarnings = 2;
  kvfindstring(kvmcs.maindict, "x", 1)->type = STRUCT_REF | 1;
  endcompiler();
  EXPECT_EQ(kvmcs.ctx, nullptr);
  EXPECT_EQ(kvmcs.lexicon, nullptr);
  EXPECT_EQ(kvmcs.maindict, nullptr);

  initcompiler(nullptr, 0x10);
  EXPECT_EQ(kvmcs.nberrors, 0);
  EXPECT_EQ(kvmcs.nbwarnings, 0);
  // KVDICO_FINDONLY matters here: the lookup with 1 used above enters a missing name, which would
  // make this check fail by itself.
  EXPECT_EQ(kvfindstring(kvmcs.maindict, "x", KVDICO_FINDONLY), nullptr);
  EXPECT_EQ(kvmcs.compflags, 0x10u);
  endcompiler();
}

}  // namespace

// Internal functions that need a running routine: dumpcallstack from model code.
#include "runtime/exec/kvifuncs.h"
#include "tests/runtime/exec/vmfixture.h"

namespace {

TEST_F(VmTest, DumpcallstackPrintsTheFramesWithTheGivenOrLibraryDepth) {
  kvintdefs.sdmax = 1;
  uint32_t f = callerAndCallee();
  a.line(20, "lib.kav");
  a.pushi(0);  // 0: the library's depth
  a.op(KVOP_IFN, KVIF_DUMPCALLSTACK);
  a.pushi(5);
  a.op(KVOP_IFN, KVIF_DUMPCALLSTACK);
  a.op(KVOP_RET);
  EXPECT_EQ(run(f), 0);
  kvintdefs.sdmax = 0;
  EXPECT_EQ(output,
            "Kavri: Dumping call stack (1/2):\n"
            "Kavri: #0   line 20 of `lib.kav'\n"
            "Kavri: Dumping call stack (2/2):\n"
            "Kavri: #0   line 20 of `lib.kav'\n"
            "Kavri: #1   line 10 of `main.kav'\n");
  EXPECT_EQ(ctx.sp, stack);
}

}  // namespace

// The module test fixture with a test module: its entry point gets the runtime's table,
// and its routines read and answer on the prepared stack, calling back into the runtime
// through the typed table.
#include "tests/modules/modfixture.h"

extern "C" int tmgood_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

TEST_F(ModuleTest, EntryPointGetsTheRuntimeTableAndRoutinesRunOnTheStack) {
  load(tmgood_init);
  EXPECT_EQ(ifversion, 5024);
  EXPECT_EQ(version, 2019000);
  ASSERT_NE(modctx, nullptr);
  EXPECT_EQ(callRoutine(5), 0);  // answer: pushes 42
  EXPECT_EQ(depth(), 1);
  EXPECT_EQ(top().i, 42);
  // Parameters by number: routine 1 sets number 0 from the value below it, 0 reads it.
  pushInt(17);
  pushInt(0);
  EXPECT_EQ(callRoutine(1), 0);
  EXPECT_EQ(depth(), 1);
  pushInt(0);
  EXPECT_EQ(callRoutine(0), 0);
  EXPECT_EQ(top().i, 17);
}

TEST_F(ModuleTest, RoutinesCallTheRuntimeThroughTheTable) {
  load(tmgood_init);
  // wordnames asks the runtime for the type "word" (slot 98), its named objects (slot
  // 112) and interns its answer (slot 57): this model has no such type.
  EXPECT_EQ(callRoutine(11), 0);
  EXPECT_EQ(top().p, kvregstring(model->lexicon, "failed"));  // interned in the model
}

}  // namespace

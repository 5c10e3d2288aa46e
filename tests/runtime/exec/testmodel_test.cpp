// The test-only model factory gives a usable model and releases all of it.
#include <gtest/gtest.h>

#include "support/testmodel.h"

namespace {

TEST(TestModel, HasItsMemoryLexiconAndDictionary) {
  kvtest::ModelPtr model = kvtest::makeModel();
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->mem.flags, uint64_t{KVMEM_ROUND | KVMEM_RECYCLE});
  EXPECT_NE(model->mem.first, nullptr);  // holds the record
  const char *name = kvregstring(model->lexicon, "x");
  EXPECT_EQ(kvregstring(model->lexicon, "x"), name);
  // The lookup takes the pointer returned by the lexicon, so the name has to be registered first;
  // the entry then carries that very pointer, not a copy of the text.
  kvhte *entry = kvfindrstring(model->dico, name, 0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->name, name);
  EXPECT_NE(kvallocmem(&model->mem2, 16, 0), nullptr);
  EXPECT_NE(kvallocmem(&model->mem3, 16, 0), nullptr);

  kvexecctx ctx;
  kvinittmpctx(&ctx, model.get());
  EXPECT_EQ(model->runctx, &ctx);
  // Ended while the model is still alive, because the context was tied to it through runctx.
  kvendctx(&ctx);
}

}  // namespace

namespace {

TEST(ModelBase, MarksTheMemoryPositionAndFreezesOnlyWithoutKeep) {
  kvtest::ModelPtr model = kvtest::makeModel();
  const char *early = kvregstring(model->lexicon, "early");
  kvmarkmodelbase(model.get(), 1);
  EXPECT_EQ(model->persistmark, kvnextmemblk(&model->mem, nullptr));
  EXPECT_EQ(model->lexicon->presmark, nullptr);  // keep: nothing frozen

  // Takes more memory between the two marks, so the second comparison follows an allocation and
  // does not merely repeat the first one.
  kvallocmem(&model->mem, 64, 0);
  kvmarkmodelbase(model.get(), 0);
  EXPECT_EQ(model->persistmark, kvnextmemblk(&model->mem, nullptr));
  EXPECT_NE(model->lexicon->presmark, nullptr);
  EXPECT_NE(model->dico->presbuckets, nullptr);
  kvlexreset(model->lexicon);
  EXPECT_EQ(kvregstring(model->lexicon, "early"), early);  // survives: frozen
}

}  // namespace

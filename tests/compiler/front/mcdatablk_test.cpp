// Data blocks and metadata symbols: the kind, size and payload of blocks made from
// constant lists and raw bytes, and the hidden symbol that holds a block.
#include "compiler/front/mcdatablk.h"

#include <gtest/gtest.h>

#include <cstring>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcprogmodel.h"
#include "compiler/front/mcsource.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctree.h"
#include "tests/compiler/front/mcfixture.h"

namespace {

// The result of each lstappend has to be assigned back: the list starts as null and the first
// append creates it. Items keep the order of the braces, which the real block test relies on.
kvlstcell *list_of(std::initializer_list<exprnode *> items) {
  kvlstcell *l = nullptr;
  for (exprnode *e : items) l = lstappend(&kvmcs.pool, e, l);
  return l;
}

TEST_F(McFixture, BooleansMakeAnIntegerBlock) {
  int kind = -1;
  uint32_t size = 0;
  // Each boolean is stored as a 32-bit word, 1 or 0, so three of them give a size of 3 * 4 = 12
  // bytes while count stays at 3 elements.
  pmblock *b = findblock(new_datablk(list_of({mkexp_true(), mkexp_false(), mkexp_true()}), &kind, &size));
  EXPECT_EQ(kind, DBK_INT);
  EXPECT_EQ(size, 12u);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->count, 3u);
  const auto *words = static_cast<const uint32_t *>(b->data);
  EXPECT_EQ(words[0], 1u);
  EXPECT_EQ(words[1], 0u);
  EXPECT_EQ(words[2], 1u);
}

TEST_F(McFixture, RealsMakeARealBlock) {
  int kind = -1;
  uint32_t size = 0;
  pmblock *b = findblock(new_datablk(list_of({mkexp_real(1.5), mkexp_real(-2), mkexp_real(1e300)}), &kind, &size));
  EXPECT_EQ(kind, DBK_REAL);
  // Three doubles of 8 bytes each.
  EXPECT_EQ(size, 24u);
  ASSERT_NE(b, nullptr);
  const auto *reals = static_cast<const double *>(b->data);
  EXPECT_EQ(reals[0], 1.5);
  EXPECT_EQ(reals[1], -2);
  EXPECT_EQ(reals[2], 1e300);
}

TEST_F(McFixture, RawBlockWithLengthPrefix) {
  // The last argument asks for a length prefix of four bytes, high byte first. Length 3 becomes 0
  // 0 0 3, so the count is 4 + 3 = 7; with 0 it is just the 3 bytes. The content is compared with
  // memcmp because the prefix holds zero bytes that would end a string comparison.
  pmblock *b = findblock(new_rawblk("abc", 3, 1));
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->kind, static_cast<uint32_t>(DBK_RAW));
  ASSERT_EQ(b->count, 7u);
  EXPECT_EQ(std::memcmp(b->data, "\0\0\0\3abc", 7), 0);
  EXPECT_EQ(findblock(new_rawblk("abc", 3, 0))->count, 3u);
}

TEST_F(McFixture, MetadataSymbolHoldsTheBlock) {
  defmetasym("!parlst", list_of({mkexp_str(mcintern("a")), mkexp_str(mcintern("b"))}));
  kvhte *e = kvfindstring(kvmcs.maindict, "!parlst", KVDICO_FINDONLY);
  ASSERT_NE(e, nullptr);
  // One type word carries both the structure and the element kind, so each is masked out before it
  // is compared.
  EXPECT_EQ(e->type & MCK_STRUCTMASK, MCK_METALIST);
  EXPECT_EQ(e->type & MCK_TYPEMASK, static_cast<uint32_t>(DBK_STRING));
  auto *rec = static_cast<kvmcmetarec *>(e->value.ptr);
  ASSERT_NE(findblock(rec->dataref), nullptr);
  EXPECT_EQ(findblock(rec->dataref)->count, 2u);
  // Two strings take 8 bytes, four for each entry, whatever the length of the text.
  EXPECT_EQ(rec->size, 8u);
}

// Each stored real keeps its own cell: the seventeenth does not take the first's place.
TEST_F(McFixture, StoredRealsNeverShareACell) {
  double *first = keepreal(0.5);
  // With the first call this makes 17 stored reals. Comparing addresses shows that no later call
  // returns the first cell, and the final check that its value was not overwritten.
  for (int i = 1; i < 17; ++i) EXPECT_NE(keepreal(i), first);
  EXPECT_EQ(*first, 0.5);
}

}  // namespace

// Compiler lists: order, in-place versus copying operations, what is freed, sorted insertion.
#include "compiler/front/mclist.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/compiler/front/mcfixture.h"

namespace {

// Exercises the list functions on cells taken from the compiler's pool. The items are pointers
// into a small array in which element i holds i, so a list can be written and compared as plain
// numbers. Comparing cell addresses then tells operations that relink cells from those that make
// new ones, and blocks handed out again by the pool reveal what was freed.
class McList : public McFixture {
 protected:
  int items[6] = {0, 1, 2, 3, 4, 5};
  // The numbers are indices into items, so they must lie between 0 and 5. Appending to null
  // creates the first cell.
  kvlstcell *of(std::initializer_list<int> v) {
    kvlstcell *l = nullptr;
    for (int i : v) l = lstappend(&kvmcs.pool, &items[i], l);
    return l;
  }
  static std::vector<int> values(const kvlstcell *l) {
    std::vector<int> out;
    for (; l; l = l->next) out.push_back(*static_cast<int *>(l->item));
    return out;
  }
  // Lists made by lstinsert carry a number in each cell, so the item pointer that values() follows
  // must not be used on them.
  static std::vector<uint64_t> keys(const kvlstcell *l) {
    std::vector<uint64_t> out;
    for (; l; l = l->next) out.push_back(l->key);
    return out;
  }
};

TEST_F(McList, ConsPushesAndAppendKeepsTheHead) {
  kvlstcell *l = lstcons(&kvmcs.pool, &items[1], nullptr);
  l = lstcons(&kvmcs.pool, &items[2], l);
  EXPECT_EQ(values(l), (std::vector<int>{2, 1}));
  kvlstcell *head = l;
  EXPECT_EQ(lstappend(&kvmcs.pool, &items[3], l), head);
  EXPECT_EQ(values(l), (std::vector<int>{2, 1, 3}));
  kvlstcell *single = lstappend(&kvmcs.pool, &items[4], nullptr);
  EXPECT_EQ(single->next, nullptr);
  EXPECT_EQ(single->item, &items[4]);
}

TEST_F(McList, ConcatLinksWithoutCopyAndHandlesEmptySides) {
  kvlstcell *a = of({1, 2}), *b = of({3});
  EXPECT_EQ(lstconcat(nullptr, b), b);
  EXPECT_EQ(lstconcat(a, nullptr), a);
  EXPECT_EQ(lstconcat(a, b), a);
  // No cell is copied: b is now the tail of a, and a later change to its cells shows in both
  // lists.
  EXPECT_EQ(a->next->next, b);
  EXPECT_EQ(values(a), (std::vector<int>{1, 2, 3}));
}

TEST_F(McList, CopyMakesNewCellsAndReverseWorksInPlace) {
  kvlstcell *a = of({1, 2, 3});
  kvlstcell *c = lstcopy(&kvmcs.pool, a);
  EXPECT_NE(c, a);
  EXPECT_EQ(values(c), values(a));
  EXPECT_EQ(lstcopy(&kvmcs.pool, nullptr), nullptr);
  // The last cell is fetched before reversing, because afterwards a is the tail and no longer
  // leads to the others.
  kvlstcell *last = a->next->next;
  EXPECT_EQ(lstrev(a), last);
  EXPECT_EQ(values(last), (std::vector<int>{3, 2, 1}));
  kvlstcell *one = of({4});
  EXPECT_EQ(lstrev(one), one);
  EXPECT_EQ(lstrev(nullptr), nullptr);
  EXPECT_EQ(lstlen(last), 3);
  EXPECT_EQ(lstlen(nullptr), 0);
}

TEST_F(McList, DelItemFreesTheFirstMatchAndReturnsItsSuccessor) {
  kvlstcell *a = of({1, 2, 3});
  kvlstcell *second = a->next;
  EXPECT_EQ(lstdelitem(&kvmcs.pool, &items[5], a, 0), nullptr);  // absent: nothing freed
  EXPECT_EQ(values(a), (std::vector<int>{1, 2, 3}));
  // The result is the cell after the deleted one, not the head. Here the head itself goes, so a
  // dangles and second is the start of what remains.
  EXPECT_EQ(lstdelitem(&kvmcs.pool, &items[1], a, 0), second);
  // A recycled cell of the same size is handed out again by the pool.
  kvlstcell *reused = lstcons(&kvmcs.pool, &items[4], nullptr);
  EXPECT_EQ(reused, a);
}

TEST_F(McList, FreeWithItemSizeGivesTheItemsBackToo) {
  auto *item = static_cast<int *>(kvallocmem(&kvmcs.pool, 24, KVALLOC_ZERO));
  kvlstcell *l = lstcons(&kvmcs.pool, item, nullptr);
  lstfree(&kvmcs.pool, l, 24);
  // The pool hands the freed block out again for the same size, which shows that the item went
  // back along with its cell.
  EXPECT_EQ(kvallocmem(&kvmcs.pool, 24, 0), item);

  auto *kept = static_cast<int *>(kvallocmem(&kvmcs.pool, 24, KVALLOC_ZERO));
  lstfree(&kvmcs.pool, lstcons(&kvmcs.pool, kept, nullptr), 0);  // size 0: cells only
  EXPECT_NE(kvallocmem(&kvmcs.pool, 24, 0), kept);
}

TEST_F(McList, InsertKeepsAscendingUniqueKeys) {
  kvlstcell *l = nullptr;
  EXPECT_EQ(lstinsert(&kvmcs.pool, 5, &l), 0);
  EXPECT_EQ(lstinsert(&kvmcs.pool, 9, &l), 0);
  EXPECT_EQ(lstinsert(&kvmcs.pool, 7, &l), 0);
  kvlstcell *head = l;
  // The result is 1 when the key is already there and 0 when it was inserted. The list is passed
  // by address because a key below the head, such as 2 further down, replaces the head.
  EXPECT_EQ(lstinsert(&kvmcs.pool, 5, &l), 1);  // equal to the head: unchanged
  EXPECT_EQ(l, head);
  EXPECT_EQ(lstinsert(&kvmcs.pool, 9, &l), 1);
  EXPECT_EQ(lstinsert(&kvmcs.pool, 2, &l), 0);  // smaller: new head
  EXPECT_EQ(keys(l), (std::vector<uint64_t>{2, 5, 7, 9}));
  // The largest 64-bit key is an ordinary key and not an end mark.
  EXPECT_EQ(lstinsert(&kvmcs.pool, ~0ull, &l), 0);
  EXPECT_EQ(keys(l).back(), ~0ull);
}

}  // namespace

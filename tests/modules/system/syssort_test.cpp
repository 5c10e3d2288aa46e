// qsort where a model cannot look: the list sort reached by routine code only, and a list
// already in order left as it stands.
#include <vector>

#include "kvmod_ni.h"
#include "sysfixture.h"

class SortTest : public SysTest {
 protected:
  kvlist *list = nullptr;

  void TearDown() override {
    if (list) kvmod_ni()->delobj(&ctx, KV_TYP_LIST, list);
    SysTest::TearDown();
  }
  void makelist(const std::vector<int> &values) {
    list = static_cast<kvlist *>(kvmod_ni()->newobj(&ctx, KV_TYP_LIST | KV_TYP_INT, nullptr));
    ASSERT_NE(list, nullptr);
    for (int v : values) {
      kvvalue x{};
      x.i = v;
      ASSERT_EQ(kvmod_ni()->addlistelt(&ctx, list, KV_TYP_INT, &x), 0);
    }
  }
  // The list's values and the address of its first element.
  std::vector<int> values(void **first = nullptr) {
    std::vector<int> out;
    void *at = nullptr;
    int type = 0;
    kvvalue v{};
    while ((at = kvmod_ni()->getnextlistelt(list, at, &type, &v))) {
      if (first && out.empty()) *first = at;
      out.push_back(v.i);
    }
    return out;
  }
  int sort(int code, bool up) {
    pushPtr(list);
    pushInt(up ? 1 : 0);
    return run(code);
  }
};

TEST_F(SortTest, TheCodeOnlyFormSortsAListAsQsortDoes) {
  makelist({3, 1, 2, 1, 5});
  ASSERT_EQ(sort(1043, true), 0);
  EXPECT_EQ(values(), (std::vector<int>{1, 1, 2, 3, 5}));
  ASSERT_EQ(sort(1017, false), 0);
  EXPECT_EQ(values(), (std::vector<int>{5, 3, 2, 1, 1}));
  EXPECT_EQ(ctx.sp, stack);  // both arguments gone
}

TEST_F(SortTest, AListInOrderIsNotRebuilt) {
  makelist({1, 2, 3});
  void *before = nullptr, *after = nullptr;
  values(&before);
  ASSERT_EQ(sort(1017, true), 0);
  EXPECT_EQ(values(&after), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(after, before);  // the same element records: the list was left alone
  ASSERT_EQ(sort(1017, false), 0);
  EXPECT_EQ(values(), (std::vector<int>{3, 2, 1}));
}

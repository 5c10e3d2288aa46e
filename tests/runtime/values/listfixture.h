// Fixture of the list, record and union tests: a runtime stack on top of the value
// fixture, and small builders and readers of integer lists.
#ifndef KAVRI_TESTS_LISTFIXTURE_H
#define KAVRI_TESTS_LISTFIXTURE_H

#include <initializer_list>
#include <vector>

#include "runtime/values/lists.h"
#include "valfixture.h"

class StackTest : public ValueTest {
 protected:
  // An empty stack's sp points one slot below the base: slot 0 is that slot, so the
  // pointer stays inside the array.
  kvslot slots_[65];
  kvslot *const stack = slots_ + 1;

  void SetUp() override {
    ValueTest::SetUp();
    ctx.stackbase = stack;
    ctx.stackend = stack + 64;
    ctx.sp = stack - 1;
    model.lexicon = kvnewlexicon(0, nullptr);
  }

  void TearDown() override {
    kvdellexicon(model.lexicon);
    ValueTest::TearDown();
  }

  const char *str(const char *text) { return kvregstring(model.lexicon, text); }

  void pushi(int64_t i) { (++ctx.sp)->i = i; }
  void pushr(double r) { (++ctx.sp)->r = r; }
  void pushp(const void *p) { (++ctx.sp)->p = const_cast<void *>(p); }
  int depth() const { return static_cast<int>(ctx.sp - (stack - 1)); }

  kvlist *ints(std::initializer_list<int> values, uint32_t flags = KV_TYP_DYNAMIC) {
    kvlist *l = kvalloclist(&ctx, KV_TYP_INT | KV_TYP_DYNAMIC);
    for (int x : values) {
      kvvalue v = ival(x);
      EXPECT_EQ(kvaddlistelt(&ctx, l, KV_TYP_INT, &v), 0);
    }
    l->type = (l->type & ~static_cast<uint32_t>(KV_TYP_DYNAMIC)) | flags;
    return l;
  }
  kvlist *reals(std::initializer_list<double> values) {
    kvlist *l = kvalloclist(&ctx, KV_TYP_REAL | KV_TYP_DYNAMIC);
    for (double x : values) {
      kvvalue v = rval(x);
      EXPECT_EQ(kvaddlistelt(&ctx, l, KV_TYP_REAL, &v), 0);
    }
    return l;
  }
  // Elements as integers (reals truncated), walking forward through the host accessor.
  static std::vector<int> values(kvlist *l) {
    std::vector<int> out;
    int type;
    kvvalue v;
    for (void *e = KVDAgetnextlistelt(l, nullptr, &type, &v); e; e = KVDAgetnextlistelt(l, e, &type, &v))
      out.push_back(type == KV_TYP_REAL ? static_cast<int>(v.r) : v.i);
    return out;
  }
  static std::vector<int> eltypes(kvlist *l) {
    std::vector<int> out;
    int type;
    kvvalue v;
    for (void *e = KVDAgetnextlistelt(l, nullptr, &type, &v); e; e = KVDAgetnextlistelt(l, e, &type, &v))
      out.push_back(type);
    return out;
  }
};

#endif

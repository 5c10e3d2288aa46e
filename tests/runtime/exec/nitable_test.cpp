// The native-interface table: every slot holds its routine (none is the stand-in), the
// column and number queries of variables in their own slots, and calls through the
// slots that take the module's context on a loaded model of the test-only BIM builder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "kvda.h"
#include "kvda_ni.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvinstr.h"
#include "runtime/values/matrix.h"
#include "runtime/values/mpvar.h"
#include "runtime/values/problem.h"
#include "tests/runtime/support/bimbuilder.h"
#include "tests/runtime/support/rtdir.h"

namespace {

TEST(NiTable, EverySlotHoldsItsRoutine) {
  for (int slot = 0; slot < KVNI_NBSLOTS; ++slot) EXPECT_TRUE(kvnislotbound(slot)) << "slot " << slot;
  EXPECT_FALSE(kvnislotbound(-1));
  EXPECT_FALSE(kvnislotbound(KVNI_NBSLOTS));
}

TEST(NiTable, VariableColumnAndNumberAreDifferentSlots) {
  const void *const *ni = kvgetnitable();
  EXPECT_EQ(ni[100], reinterpret_cast<const void *>(&kvgetvarcol));  // getvarnum: column or -1
  EXPECT_EQ(ni[133], reinterpret_cast<const void *>(&kvgetvarnum));  // getvarndx: creation number
  EXPECT_EQ(ni[75], reinterpret_cast<const void *>(&kvchkinterrupt));
}

TEST(NiTable, IsVarLessComparesCreationNumbers) {
  auto isvarless = reinterpret_cast<int (*)(void *, kvmpvar *, kvmpvar *)>(const_cast<void *>(kvgetnitable()[151]));
  kvmpvar a{}, b{};
  a.number = 3;
  b.number = 7;
  EXPECT_EQ(isvarless(nullptr, &a, &b), 1);
  EXPECT_EQ(isvarless(nullptr, &b, &a), 0);
  EXPECT_EQ(isvarless(nullptr, &a, &a), 0);
}

class NiTableModel : public kvtest::RuntimeDir {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RuntimeDir::SetUp());
    kvtest::BimBuilder b;
    b.minimal();
    b.metatexts("!@N", {".descr", "the n"});
    b.sym("N", KVBIM_S_CONST | 1, {42});
    b.code = {kvhdr_word0(), kvhdr_word1(0, 4), kvhdr_word2(0), 0, KVOP_RET};
    ASSERT_EQ(b.write(path("m.bim")), 0);
    model = loadfile("m.bim");
    ASSERT_NE(model, nullptr) << messages;
    kvinittmpctx(&ctx, model);
  }
  void TearDown() override {
    if (model) kvendctx(&ctx);
    RuntimeDir::TearDown();
  }

  template <class F>
  F *slot(int n) {
    return reinterpret_cast<F *>(const_cast<void *>(kvgetnitable()[n]));
  }

  kvmodel *model = nullptr;
  kvexecctx ctx;
};

TEST_F(NiTableModel, IdentifierSlotsAnswerForTheContextsModel) {
  kvvalue v{};
  EXPECT_EQ((slot<int(kvexecctx *, const char *, kvvalue *)>(KVNI_FINDIDENT)(&ctx, "N", &v)), 1);
  EXPECT_EQ(v.i, 42);
  EXPECT_EQ((slot<int(kvexecctx *, const char *, kvvalue *)>(KVNI_FINDIDENT)(&ctx, "absent", &v)), 0);

  auto next = slot<const char *(kvexecctx *, void **)>(KVNI_GETNEXTIDENT);
  std::set<std::string> names;
  void *iter = nullptr;
  for (int i = 0; i < 100; ++i) {
    const char *name = next(&ctx, &iter);
    if (!name) break;
    names.insert(name);
  }
  EXPECT_EQ(names.count("N"), 1u);
  EXPECT_EQ(slot<const char *(kvexecctx *, void **)>(KVNI_GETNEXTIDENT)(&ctx, nullptr), nullptr);
}

TEST_F(NiTableModel, AnnotationSlotsReadTheModelsPairs) {
  const char *out[2] = {};
  auto get = slot<int(kvexecctx *, const char *, const char *, const char **, int)>(KVNI_GETANNOTATIONS);
  ASSERT_EQ(get(&ctx, "N", nullptr, out, 2), 2);
  EXPECT_STREQ(out[0], ".descr");
  EXPECT_STREQ(out[1], "the n");

  auto next = slot<const char *(kvexecctx *, void **)>(KVNI_GETNEXTANIDENT);
  void *iter = nullptr;
  const char *first = next(&ctx, &iter);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "N");
  EXPECT_EQ(next(&ctx, &iter), nullptr);
}

TEST_F(NiTableModel, ProblemAndInterruptSlotsOnAModelThatDidNotRun) {
  EXPECT_EQ(slot<int(kvexecctx *)>(KVNI_GETPROBSTAT)(&ctx), -1);  // no problem yet
  EXPECT_EQ(slot<double(kvexecctx *)>(KVNI_GETOBJVAL)(&ctx), 0.0);
  EXPECT_EQ(slot<int(kvexecctx *)>(KVNI_CHKINTERRUPT)(&ctx), 0);
}

}  // namespace

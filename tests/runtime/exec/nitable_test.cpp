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

// Checks the native-interface table both as a plain array of routine addresses indexed by slot
// number and as a typed structure obtained through kvni_table. The first tests need no model. The
// NiTableModel fixture writes a small BIM file, loads it and opens a temporary context on it, and
// its tests call slots with that context as a module would. Slot numbers run from 0 up to, but not
// including, KVNI_NBSLOTS.
TEST(NiTable, EverySlotHoldsItsRoutine) {
  for (int slot = 0; slot < KVNI_NBSLOTS; ++slot) EXPECT_TRUE(kvnislotbound(slot)) << "slot " << slot;
  EXPECT_FALSE(kvnislotbound(-1));
  EXPECT_FALSE(kvnislotbound(KVNI_NBSLOTS));
}

TEST(NiTable, SlotNamesComeFromTheSlotList) {
  struct Case {
    int slot;
    const char *name;
  } cases[] = {{KVNI_GETCTRLPAR, "getctrlpar"},
               {KVNI_SELECT_FILE, "select_file"},
               {KVNI_TYPEFROMSTR, "typefromstr"},
               {KVNI_NOROUTINE, "noroutine"},
               {-1, nullptr},
               {KVNI_NBSLOTS, nullptr}};
  // EXPECT_STREQ takes two null pointers as equal, so the same loop covers the slot numbers out of
  // range.
  for (const Case &c : cases) EXPECT_STREQ(kvnislotname(c.slot), c.name) << c.slot;
  EXPECT_EQ(KVNI_NOROUTINE, 187);
}

// The table holds untyped pointers, so the compiler would not notice two routines in each other's
// slots; comparing the addresses does.
TEST(NiTable, VariableColumnAndNumberAreDifferentSlots) {
  const void *const *ni = kvgetnitable();
  EXPECT_EQ(ni[100], reinterpret_cast<const void *>(&kvgetvarcol));  // getvarnum: column or -1
  EXPECT_EQ(ni[133], reinterpret_cast<const void *>(&kvgetvarnum));  // getvarndx: creation number
  EXPECT_EQ(ni[75], reinterpret_cast<const void *>(&kvchkinterrupt));
}

TEST(NiTable, IsVarLessComparesCreationNumbers) {
  auto isvarless = kvni_table(kvgetnitable())->isvarless;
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
    // A failed ASSERT in the base set-up returns from that function alone, so the macro is needed
    // to stop this one too.
    ASSERT_NO_FATAL_FAILURE(RuntimeDir::SetUp());
    kvtest::BimBuilder b;
    b.minimal();
    // Annotations are stored as a name followed by its value, so N has one pair made of two texts.
    b.metatexts("!@N", {".descr", "the n"});
    b.sym("N", KVBIM_S_CONST | 1, {42});
    // The routine is four header words followed directly by its return.
    b.code = {kvhdr_word0(), kvhdr_word1(0, 4), kvhdr_word2(0), 0, KVOP_RET};
    ASSERT_EQ(b.write(path("m.bim")), 0);
    model = loadfile("m.bim");
    ASSERT_NE(model, nullptr) << messages;
    kvinittmpctx(&ctx, model);
  }
  void TearDown() override {
    // The context works on the model, so it is ended before the base class tears down. Without a
    // model, set-up stopped before the context was initialised.
    if (model) kvendctx(&ctx);
    RuntimeDir::TearDown();
  }

  const kvnitable *ni = kvni_table(kvgetnitable());

  kvmodel *model = nullptr;
  kvexecctx ctx;
};

TEST_F(NiTableModel, IdentifierSlotsAnswerForTheContextsModel) {
  kvvalue v{};
  EXPECT_EQ(ni->findident(&ctx, "N", &v), 1);
  EXPECT_EQ(v.i, 42);
  EXPECT_EQ(ni->findident(&ctx, "absent", &v), 0);

  auto next = ni->getnextident;
  std::set<std::string> names;
  void *iter = nullptr;
  // The bound keeps a cursor that never reaches its end from hanging the test.
  for (int i = 0; i < 100; ++i) {
    const char *name = next(&ctx, &iter);
    if (!name) break;
    names.insert(name);
  }
  EXPECT_EQ(names.count("N"), 1u);
  EXPECT_EQ(ni->getnextident(&ctx, nullptr), nullptr);
}

TEST_F(NiTableModel, AnnotationSlotsReadTheModelsPairs) {
  const char *out[2] = {};
  auto get = ni->getannotations;
  // The result counts texts, not pairs: one name and one value make 2.
  ASSERT_EQ(get(&ctx, "N", nullptr, out, 2), 2);
  EXPECT_STREQ(out[0], ".descr");
  EXPECT_STREQ(out[1], "the n");

  auto next = ni->getnextanident;
  void *iter = nullptr;
  const char *first = next(&ctx, &iter);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "N");
  EXPECT_EQ(next(&ctx, &iter), nullptr);
}

TEST_F(NiTableModel, ProblemAndInterruptSlotsOnAModelThatDidNotRun) {
  EXPECT_EQ(ni->getprobstat(&ctx), -1);  // no problem yet
  EXPECT_EQ(ni->getobjval(&ctx), 0.0);
  EXPECT_EQ(ni->chkinterrupt(&ctx), 0);
}

}  // namespace

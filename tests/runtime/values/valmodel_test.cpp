// Value model: type-entry lookup, the service calls, the fixed entries, the services
// installed for module types and the scalar equality rule.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "valfixture.h"

namespace {

TEST(ScalarRule, RealsAreEqualExactlyWhenTheirKeysAre) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double a, b;
    bool equal;
  };
  const Case cases[] = {
      {0.0, -0.0, true},  {nan, -nan, true}, {nan, std::nan("3"), true}, {1.5, 1.5, true},
      {1.5, -1.5, false}, {nan, 0.0, false}, {1e-300, 0.0, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kvrealeq(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(kvrealkey(c.a) == kvrealkey(c.b), c.equal) << c.a << " " << c.b;
  }
}

TEST(ScalarRule, NullStringIsTheEmptyString) {
  static const char empty[] = "", x[] = "x";
  EXPECT_TRUE(kvstreq(nullptr, empty));
  EXPECT_FALSE(kvstreq(nullptr, x));
  EXPECT_EQ(kvstrkey(empty), nullptr);
}

class ValModelTest : public ValueTest {};

TEST_F(ValModelTest, TypeEntryLookup) {
  deftype(0, KV_TYP_SET | KV_TYP_INT);
  EXPECT_EQ(kvtypeentry(&ctx, KV_TYP_INT), nullptr);
  EXPECT_EQ(kvtypeentry(&ctx, KV_TYP_STRING), nullptr);
  EXPECT_EQ(kvtypeentry(&ctx, KV_TYP_FIRSTUSER), &types[0]);
  EXPECT_EQ(kvtypeentry(&ctx, KV_TYP_FIRSTUSER + 7), &types[7]);
  EXPECT_EQ(kvtypeentry(&ctx, KV_TYP_FIRSTUSER + 8), nullptr);
  kvutype *var = kvtypeentry(&ctx, KV_TYP_MPVAR);
  ASSERT_NE(var, nullptr);
  EXPECT_EQ(kvutypectx(var), nullptr);
  EXPECT_NE(kvtypeentry(&ctx, KV_TYP_LINCTR), var);
  EXPECT_EQ(kvtypendx(KV_TYP_FIRSTUSER + 3, KVSVC_CONST), 3 | KVSVC_CONST);
}

TEST_F(ValModelTest, CopyOfAVariableIsNotSupported) {
  int var = 0;
  int result = 0;
  EXPECT_EQ(messages([&] { result = kvvalcopy(&ctx, KV_TYP_MPVAR, &var, &var, 0); }),
            "Kavri: E-2: General error in `copy' (operation not supported).\n");
  EXPECT_EQ(result, 1);
}

TEST_F(ValModelTest, ServicesReceiveTheOwnerCellsContent) {
  static void *seen = nullptr;
  static int seenndx = -1;
  int modulectx = 0;
  void *cell = &modulectx;
  deftype(2, KV_TYP_MODTYPE);
  types[2].owner = &cell;
  types[2].compare = [](kvexecctx *, void *m, void *, void *, int ndx) {
    seen = m;
    seenndx = ndx;
    return 1;
  };
  EXPECT_EQ(kvvalcompare(&ctx, KV_TYP_FIRSTUSER + 2, &cell, &cell, KVSVC_SHARE), 1);
  EXPECT_EQ(seen, &modulectx);
  EXPECT_EQ(seenndx, 2 | KVSVC_SHARE);
  EXPECT_EQ(kvvalcompare(&ctx, KV_TYP_FIRSTUSER + 3, &cell, &cell, 0), KVCMP_FAILED);
}

// A module type whose module does not count references: the runtime counts them.
struct ModObj {
  int deleted = 0;
};
int modcreates = 0;
void *modcreate(kvexecctx *, void *, void *v, int) {
  modcreates++;
  return v ? v : new ModObj;
}
void moddelete(kvexecctx *, void *, void *v, int) { static_cast<ModObj *>(v)->deleted++; }

TEST_F(ValModelTest, RuntimeCountsModuleObjects) {
  uint32_t code = deftype(4, KV_TYP_MODTYPE);
  kvutype &ut = types[4];
  ut.modcreate = modcreate;
  ut.moddelete = moddelete;
  ut.create = kvmodcountcreate;
  ut.del = kvmodcountdelete;
  ModObj a, b;
  modcreates = 0;
  EXPECT_EQ(kvvalcreate(&ctx, code, &a, 0), &a);
  EXPECT_EQ(kvvalcreate(&ctx, code, &a, 0), &a);  // three references
  EXPECT_EQ(modcreates, 0);
  kvvaldelete(&ctx, code, &a);
  kvvaldelete(&ctx, code, &a);
  EXPECT_EQ(a.deleted, 0);
  kvvaldelete(&ctx, code, &a);
  EXPECT_EQ(a.deleted, 1);
  kvvaldelete(&ctx, code, &b);  // never counted: one reference
  EXPECT_EQ(b.deleted, 1);
  auto *fresh = static_cast<ModObj *>(kvvalcreate(&ctx, code, nullptr, 0));
  EXPECT_EQ(modcreates, 1);
  EXPECT_EQ(kvvalcreate(&ctx, code, fresh, KVSVC_SHARE), fresh);  // passed to the module
  EXPECT_EQ(modcreates, 2);
  delete fresh;
}

// What the runtime still holds at reset is deleted once per object when it counts the
// references (objects made by create and those it took more references on), and once per
// reference when the module counts them; what it dropped is not deleted again.
TEST_F(ValModelTest, ResetReleasesTheModuleObjectsTheRuntimeStillHolds) {
  uint32_t counted = deftype(4, KV_TYP_MODTYPE), owncount = deftype(5, KV_TYP_MODTYPE);
  for (int t : {4, 5}) {
    types[t].modcreate = modcreate;
    types[t].moddelete = moddelete;
  }
  types[4].create = kvmodcountcreate;
  types[4].del = kvmodcountdelete;
  types[5].create = kvmodrefcreate;
  types[5].del = kvmodrefdelete;
  ModObj routine, other, gone;
  auto *made = static_cast<ModObj *>(kvvalcreate(&ctx, counted, nullptr, 0));
  kvvalcreate(&ctx, counted, made, 0);      // two references
  kvvalcreate(&ctx, counted, &routine, 0);  // a routine's result, held twice
  kvvalcreate(&ctx, owncount, &other, 0);   // the module counts: two references now
  kvvalcreate(&ctx, owncount, &other, 0);   // three
  kvvaldelete(&ctx, owncount, &other);
  kvvalcreate(&ctx, counted, &gone, 0);
  kvvaldelete(&ctx, counted, &gone);
  kvvaldelete(&ctx, counted, &gone);
  EXPECT_EQ(gone.deleted, 1);
  EXPECT_EQ(other.deleted, 1);
  // A constant copy from a module that counts references is a new object: released by
  // its own delete, never again at reset.
  static ModObj copy;
  types[5].modcreate = [](kvexecctx *, void *, void *v, int ndx) -> void * {
    return (ndx & KVSVC_MODEMASK) ? &copy : v;
  };
  EXPECT_EQ(kvvalcreate(&ctx, owncount, &other, KVSVC_CONST), &copy);
  kvvaldelete(&ctx, owncount, &copy);
  EXPECT_EQ(copy.deleted, 1);
  kvmodobjrelease(&ctx);
  EXPECT_EQ(copy.deleted, 1);
  EXPECT_EQ(made->deleted, 1);
  EXPECT_EQ(routine.deleted, 1);
  EXPECT_EQ(other.deleted, 3);  // the two references still held
  EXPECT_EQ(gone.deleted, 1);
  EXPECT_EQ(model.modobjrefs, nullptr);
  kvmodobjrelease(&ctx);  // nothing held any more
  EXPECT_EQ(made->deleted, 1);
  delete made;
}

// Many objects, noted several times and dropped in a shuffled order while the table
// grows and entries move back over freed places: each is deleted exactly at its last
// reference, and what is still held at reset is deleted once.
TEST_F(ValModelTest, CountsSurviveGrowthAndRemovalsInAnyOrder) {
  uint32_t code = deftype(4, KV_TYP_MODTYPE);
  types[4].modcreate = modcreate;
  types[4].moddelete = moddelete;
  types[4].create = kvmodcountcreate;
  types[4].del = kvmodcountdelete;
  constexpr int kObjects = 6000;
  std::vector<ModObj> objs(kObjects);
  std::vector<int> drops;  // one item per reference
  for (int i = 0; i < kObjects; ++i) {
    drops.push_back(i);  // the first reference, a routine's result
    for (int k = 0; k < 1 + i % 3; ++k) {
      kvvalcreate(&ctx, code, &objs[static_cast<size_t>(i)], 0);
      drops.push_back(i);
    }
  }
  std::mt19937 shuffle(7);
  std::shuffle(drops.begin(), drops.end(), shuffle);
  std::vector<int> left(kObjects);
  for (int i = 0; i < kObjects; ++i) left[static_cast<size_t>(i)] = 2 + i % 3;
  // Everything of the even objects goes, while the odd ones keep two references: the
  // even entries leave the table between lookups of the others (neighbours in memory
  // share their home place, the even one first).
  for (int i : drops) {
    if (i % 2 == 1 && left[static_cast<size_t>(i)] == 2) continue;
    kvvaldelete(&ctx, code, &objs[static_cast<size_t>(i)]);
    const int now = --left[static_cast<size_t>(i)];
    ASSERT_EQ(objs[static_cast<size_t>(i)].deleted, now == 0 ? 1 : 0) << i;
  }
  kvmodobjrelease(&ctx);
  for (int i = 0; i < kObjects; ++i) EXPECT_EQ(objs[static_cast<size_t>(i)].deleted, 1) << i;
  EXPECT_EQ(model.modobjrefs, nullptr);
}

TEST_F(ValModelTest, ModuleObjectsWithoutDeleteAreNeverReleased) {
  uint32_t code = deftype(5, KV_TYP_MODTYPE);
  types[5].modcreate = modcreate;
  types[5].create = kvmodnodelcreate;
  types[5].del = kvmodnodelete;
  ModObj a;
  modcreates = 0;
  EXPECT_EQ(kvvalcreate(&ctx, code, &a, 0), &a);
  EXPECT_EQ(modcreates, 0);
  kvvalcreate(&ctx, code, &a, KVSVC_CONST);
  EXPECT_EQ(modcreates, 1);
  kvvaldelete(&ctx, code, &a);
  EXPECT_EQ(a.deleted, 0);
  types[5].tostring = kvmodnotostring;
  types[5].fromstring = kvmodnofromstring;
  char buf[8];
  EXPECT_EQ(kvvaltostring(&ctx, code, &a, buf, 8, 0), -2);
  EXPECT_EQ(kvvalfromstring(&ctx, code, &a, "x", nullptr), 2);
  EXPECT_EQ(kvvaltostring(&ctx, KV_TYP_INT, &a, buf, 8, 0), -2);  // no entry
}

}  // namespace

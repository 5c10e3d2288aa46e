// The extraction through the runtime's own matrix generator: a problem of linear
// constraints posted as a running model posts them, handed to kvnl's load callback by
// loadmat, and kept or released by the runtime's matrix state.
#include <cstdlib>
#include <vector>

#include "kvnl.h"
#include "nlsolv.h"
#include "runtime/exec/dsomgr.h"
#include "tests/runtime/values/export_fixture.h"

extern "C" int kvnl_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

// The model of the linear fixture declares no kvnl types: the context is kvnl's with no
// problem component, so every row comes from the generator.
class NlGetProbTest : public MatrixTest {
 protected:
  nlctx context{};
  void *nl = &context;

  void SetUp() override {
    MatrixTest::SetUp();
    ASSERT_EQ(KVDAinit(), 0);
    ASSERT_EQ(kvinitstreams(&model), 0);
    int ifversion = 0, version = 0;
    kvdsointer *table = nullptr;
    ASSERT_EQ(kvnl_init(kvgetnitable(), &ifversion, &version, &table), 0);
    context.probslot = -1;
    context.nlctrtype = -1;
  }
  void TearDown() override {
    kvunloadmat(&ctx);  // gives the record back through the release callback
    kvendstreams(&model);
    KVDAfinish();
    MatrixTest::TearDown();
  }
  int getprob(nlsolvprob **cell, int flags) {
    return nlgetprob(&ctx, nl, cell, flags, kvresolveobj(mainpb(), reinterpret_cast<kvlinctr *>(1)), nullptr, nullptr,
                     nullptr, nullptr);
  }
};

TEST_F(NlGetProbTest, LinearRowsFromTheGeneratorAndDefaultBounds) {
  kvmpvar *x = var(), *y = var();
  objective(expr({{3, x}, {1, y}}, 2));
  named(expr({{1, x}, {2, y}}, -4), CT_GEQ);
  named(expr({{5, y}}, -1), CT_LEQ);
  nlsolvprob *r = nullptr;
  ASSERT_EQ(getprob(&r, 0), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->nnl, 0);
  EXPECT_EQ(r->nlist, 0);
  EXPECT_EQ(r->nrows, 2);
  EXPECT_EQ(r->ncols, 2);
  EXPECT_EQ(r->njac, 3);
  // the generator's row order: find the >= row
  const int geq = r->rowtype[0] == CT_GEQ ? 0 : 1, leq = 1 - geq;
  EXPECT_EQ(r->rowtype[geq], CT_GEQ);
  EXPECT_EQ(r->rowtype[leq], CT_LEQ);
  EXPECT_EQ(r->rhs[geq], 4.0);
  EXPECT_EQ(r->rhs[leq], 1.0);
  EXPECT_EQ(std::vector<double>(r->collb, r->collb + 2), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(std::vector<double>(r->objcoef, r->objcoef + 2), (std::vector<double>{3.0, 1.0}));
  EXPECT_EQ(r->objconst, 2.0);
  const double point[] = {1.0, 2.0};
  double values[2] = {};
  ASSERT_EQ(nlevalrows(&ctx, r, -2, point, values), 0);
  EXPECT_EQ(values[geq], 5.0);
  EXPECT_EQ(values[leq], 10.0);
  double objective = 0.0;
  ASSERT_EQ(nlevalrows(&ctx, r, -1, point, &objective), 0);
  EXPECT_EQ(objective, 2.0 + 3.0 + 2.0);
  // nothing changed: the same record, no new extraction
  nlsolvprob *first = r;
  ASSERT_EQ(getprob(&r, 0), 0);
  EXPECT_EQ(r, first);
}

TEST_F(NlGetProbTest, KeptLowerBoundsAsTheGeneratorGivesThem) {
  kvmpvar *x = var();
  named(expr({{1, x}}, -1), CT_GEQ);
  nlsolvprob *r = nullptr;
  ASSERT_EQ(getprob(&r, KVNL_XF_RAWLB | KVNL_XF_BOUNDS), 0);
  EXPECT_EQ(r->collb[0], -1.7976931348623157e308);
  EXPECT_EQ(r->rowlb[0], 1.0);
  EXPECT_EQ(r->rowub[0], 1.7976931348623157e308);
}

}  // namespace

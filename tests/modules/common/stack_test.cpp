// modules/common: the operand stack seen through the public context head, the typed
// table, parameter tables and sorted routine tables.
#include <cstring>

#include "kvmod_fcts.h"
#include "kvmod_frame.h"
#include "kvmod_ni.h"
#include "kvmod_param.h"
#include "tests/modules/modfixture.h"

namespace {

class CommonTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    kvmod_setni(kvgetnitable());
  }
};

TEST_F(CommonTest, ArgumentsPopFirstToLastAndResultsReplaceThem) {
  pushText("last");
  pushReal(2.5);
  pushInt(-7);  // the first argument, on top
  EXPECT_EQ(kvmod_arg(&ctx, 0).i, -7);
  EXPECT_EQ(kvmod_popint(&ctx), -7);
  EXPECT_EQ(kvmod_popreal(&ctx), 2.5);
  EXPECT_STREQ(kvmod_popstr(&ctx), "last");
  EXPECT_EQ(depth(), 0);
  (++ctx.sp)->p = nullptr;
  EXPECT_STREQ(kvmod_popstr(&ctx), "");  // the null string
  kvmod_pushstr(&ctx, "made");
  EXPECT_EQ(top().p, kvregstring(model->lexicon, "made"));  // interned in the model
  kvmod_pushbool(&ctx, true);
  EXPECT_TRUE(kvmod_popbool(&ctx));
}

// A result replaces the arguments whatever the status the routine ends with; a function
// of no argument pushes its result.
TEST_F(CommonTest, ResultsCarryTheRoutinesStatus) {
  pushInt(1);
  pushInt(2);
  EXPECT_EQ(kvmod_intresult(&ctx, 2, 7, KV_ST_REPORTED), KV_ST_REPORTED);
  EXPECT_EQ(depth(), 1);
  EXPECT_EQ(top().i, 7);
  EXPECT_EQ(kvmod_realresult(&ctx, 0, 0.5), 0);
  EXPECT_EQ(depth(), 2);
  EXPECT_EQ(top().r, 0.5);
  EXPECT_EQ(kvmod_ptrresult(&ctx, 1, nullptr, KV_ST_MATH), KV_ST_MATH);
  EXPECT_EQ(depth(), 2);
  EXPECT_EQ(kvmod_done(&ctx, 2, KV_ST_REPORTED), KV_ST_REPORTED);
  EXPECT_EQ(depth(), 0);
}

TEST_F(CommonTest, RoomIsCountedToTheStackLimit) {
  ctx.sp = stack + kSlots - 3;
  EXPECT_TRUE(kvmod_canpush(&ctx, 2));
  EXPECT_FALSE(kvmod_canpush(&ctx, 3));
  EXPECT_EQ(kvctx_head(&ctx)->stacklimit, stack + kSlots);
  EXPECT_EQ(kvctx_head(&ctx)->model, model.get());
}

TEST_F(CommonTest, TheTypedTableIsTheRuntimeTable) {
  EXPECT_EQ(reinterpret_cast<const void *const *>(kvmod_ni()), kvgetnitable());
  EXPECT_EQ(kvmod_ni()->getversions(2), 5024);
  // Shared routines stay shared in the typed view.
  EXPECT_EQ(reinterpret_cast<void *>(kvmod_ni()->getsettype), reinterpret_cast<void *>(kvmod_ni()->getlisttype));
  EXPECT_EQ(reinterpret_cast<void *>(kvmod_ni()->getfirstsetndx), reinterpret_cast<void *>(kvmod_ni()->getlistsize));
}

// Parameters: "count" readable and writable, "fixed" only readable, "hidden" neither.
const kvmod_param kParams[] = {{"count", 1 | KVDSO_PAR_READ | KVDSO_PAR_WRITE, "a count"},
                               {"fixed", 2 | KVDSO_PAR_READ, "a constant"},
                               {"hidden", 1, nullptr}};
kvslot values[3];

int get(kvexecctx *, void *, int number, kvslot *value) {
  *value = values[number];
  return 0;
}
int set(kvexecctx *, void *, int number, kvslot value) {
  values[number] = value;
  return 0;
}
kvmod_messages messages = {"TEST", "kvtest", nullptr};
const kvmod_params kTable = {kParams, 3, get, set, &messages, "TEST: Wrong control parameter number.\n"};

TEST_F(CommonTest, ParametersAreFoundByExactName) {
  int flags = 0;
  EXPECT_EQ(kvmod_findparam(kTable, "fixed", &flags), 1);
  EXPECT_EQ(flags, 2 | KVDSO_PAR_READ);
  EXPECT_EQ(kvmod_findparam(kTable, "Fixed", &flags), -1);
  EXPECT_EQ(kvmod_findparam(kTable, nullptr, &flags), -1);
}

TEST_F(CommonTest, ParametersAreEnumeratedEntryByEntry) {
  const char *name = nullptr, *descr = nullptr;
  int flags = 0, seen = 0;
  for (int i = 0; (i = kvmod_nextparam(kTable, i, &name, &descr, &flags)) != 0;) ++seen;
  EXPECT_EQ(seen, 3);
  EXPECT_STREQ(name, "hidden");  // the last one is reached
  EXPECT_EQ(kvmod_nextparam(kTable, 3, &name, &descr, &flags), 0);
}

TEST_F(CommonTest, ParametersAreReadAndWrittenByNumberOnTheStack) {
  pushInt(41);
  pushInt(0);
  EXPECT_EQ(kvmod_writeparam(&ctx, nullptr, kTable), 0);  // pops number and value
  EXPECT_EQ(depth(), 0);
  pushInt(0);
  EXPECT_EQ(kvmod_readparam(&ctx, nullptr, kTable), 0);  // the number becomes the value
  EXPECT_EQ(depth(), 1);
  EXPECT_EQ(top().i, 41);
  // Unknown numbers and missing access rights are refused with the module's message; the
  // arguments stay where they were.
  struct Case {
    int number;
    bool write;
  } refused[] = {{3, false}, {-1, false}, {2, false}, {1, true}, {2, true}, {7, true}};
  for (const Case &c : refused) {
    ctx.sp = stack;
    if (c.write) pushInt(5);
    pushInt(c.number);
    const int st = c.write ? kvmod_writeparam(&ctx, nullptr, kTable) : kvmod_readparam(&ctx, nullptr, kTable);
    EXPECT_EQ(st, KV_ST_REPORTED) << c.number << " " << c.write;
    EXPECT_EQ(depth(), c.write ? 2 : 1);
  }
  EXPECT_EQ(values[1].i, 0);
}

// The routines and services a module's description table takes, made for its table.
TEST_F(CommonTest, ParameterEntriesOfTheDescriptionTableUseTheModulesTable) {
  pushInt(9);
  pushInt(0);
  EXPECT_EQ(kvmod_setparam<kTable>(&ctx, nullptr), 0);
  pushInt(0);
  EXPECT_EQ(kvmod_getparam<kTable>(&ctx, nullptr), 0);
  EXPECT_EQ(top().i, 9);
  int flags = 0;
  EXPECT_EQ(kvmod_findparamsvc<kTable>("count", &flags, 0, &ctx, nullptr), 0);
  const char *name = nullptr;
  EXPECT_EQ(kvmod_nextparamsvc<kTable>(1, &name, nullptr, &flags), 2);
  EXPECT_STREQ(name, "fixed");
}

int noop(kvexecctx *, void *) { return 0; }

// The description table counts its arrays; a part left out is empty.
const kvdsoconst kFrameConsts[] = {{"A", 1, nullptr}, {"B", 1, nullptr}};
const kvdsofct kFrameFcts[] = {{"f", 1000, 0, 0, "", noop}};
const kvdsosvc kFrameServices[] = {
    {KVDSO_SVC_INFO, nullptr}, {KVDSO_SVC_LOWVERSION, nullptr}, {KVDSO_SVC_RESTRICT, nullptr}};

TEST_F(CommonTest, TheFrameCountsItsTableAndAnswersTheEntryPoint) {
  kvdsointer table = kvmod_desctable(kFrameConsts, kFrameFcts, {}, kFrameServices);
  EXPECT_EQ(table.nconst, 2);
  EXPECT_EQ(table.consts, kFrameConsts);
  EXPECT_EQ(table.nfct, 1);
  EXPECT_EQ(table.ntypes, 0);
  EXPECT_EQ(table.types, nullptr);
  EXPECT_EQ(table.nsvc, 3);
  EXPECT_EQ(kvmod_desctable({}, {kFrameFcts, 1}, {}, {}).fcts, kFrameFcts);
  int ifversion = 0, version = 0;
  kvdsointer *out = nullptr;
  EXPECT_EQ(kvmod_start(kvgetnitable(), {5022, 1000001, &table, nullptr}, &ifversion, &version, &out), 0);
  EXPECT_EQ(ifversion, 5022);
  EXPECT_EQ(version, 1000001);
  EXPECT_EQ(out, &table);
  EXPECT_EQ(reinterpret_cast<const void *const *>(kvmod_ni()), kvgetnitable());
}
constexpr kvdsofct kSorted[] = {{nullptr, 0, 1, 1, "i", noop}, {"f", 3, 0, 0, "", noop}, {"f", 3, 0, 1, "i", noop}};
constexpr kvdsofct kUnsorted[] = {{"g", 4, 0, 0, "", noop}, {"f", 3, 0, 0, "", noop}};
KVMOD_CHECK_SORTED(kSorted);
static_assert(!kvmod_sortedbycode(kUnsorted), "an unsorted table is told");

}  // namespace

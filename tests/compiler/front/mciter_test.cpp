// Iterator clauses, loops and aggregates built as the grammar actions build them: the
// empty-set warning, conditions placed where they can be tested, the sparse iteration
// over an array's existing cells, the iterator-list checks and the neutral values.
#include <gtest/gtest.h>

#include <cfloat>
#include <string>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcstmts.h"
#include "compiler/front/mcsymbols.h"
#include "runtime/exec/kvifuncs.h"
#include "tests/compiler/front/stmtfixture.h"

namespace {

// Calls the actions that build iterator clauses directly, without parsing any source, and compares
// a text dump of the resulting statements with the expected shape. In the loop tests iter_open
// comes first, then one clause() for each index, then filter() to hang a condition on the last
// clause, and finish() to check the list, add a one-statement body and build the loop. The
// aggregate test takes the same list but hands it to mkexp_aggr and closes the block itself.
// Messages are examined after run() returns, so one string covers whatever the lambda caused.
class Iter : public mctest::StmtTest {
 protected:
  static kvhte *set(const char *name) {
    return global(name, STRUCT_SET | MCK_HASHED | EXT_STRING, mcnew<kvmcsetrec>());
  }
  // The set at position d indexes dimension d. These symbols decide whether an exists test can
  // become a sparse iteration, so tests must pass the same symbol to the array and to the clause
  // when they want a match.
  static kvhte *array(const char *name, std::vector<kvhte *> sets) {
    auto *a = mcnew<kvmcarray>();
    a->nbndx = static_cast<int>(sets.size());
    a->ndxsets = static_cast<kvhte **>(mcalloc(sizeof(kvhte *) * sets.size()));
    for (size_t d = 0; d < sets.size(); ++d) a->ndxsets[d] = sets[d];
    return global(name, STRUCT_ARRAY | EXT_REAL, a);
  }
  // One clause "name in over" of the loop being built; its index symbol. The index is
  // anonymous and named afterwards: dictionary entries of the loop's level are gone once
  // the loop closes, and the dump reads the names later.
  static kvhte *clause(kvlstcell **list, const char *name, exprnode *over) {
    // A cell with a null item stands for one index without a name. The same list goes first to
    // iter_names and then to iter_over.
    kvlstcell *names = lstcons(&kvmcs.pool, nullptr, nullptr);
    iter_names(names);
    kvlstcell *c = iter_over(names, over);
    *list = gramconcat(*list, c);
    // iter_over can give no clause; the index is then null and the list keeps what it had.
    kvhte *index = c ? static_cast<exprnode *>(c->item)->f[1].sym : nullptr;
    // Only the pointer is stored, so the name must outlive the dump; the callers pass string
    // literals.
    if (index) index->name = name;
    return index;
  }
  // Arguments are consed, so they end up last first: exists(B("a", j)) becomes the list j, "a", B.
  // The expected dumps show that order, as in call128(i,A).
  static exprnode *exists(kvhte *arr, std::vector<exprnode *> indices) {
    kvlstcell *args = lstcons(&kvmcs.pool, mkexp_symref(arr), nullptr);
    for (exprnode *i : indices) args = lstcons(&kvmcs.pool, i, args);
    return mkexp_intcall(EXT_BOOL, KVIF_EXISTSCELL, args, 0);
  }
  // The list must hold at least one clause, since the walk starts by reading its first cell. The
  // condition lands on the last clause even when it concerns an earlier index, which is what the
  // test on moved conditions relies on.
  static void filter(kvlstcell *list, exprnode *cond) {
    kvlstcell *last = list;
    while (last->next) last = last->next;
    setitercond(static_cast<exprnode *>(last->item), cond);
  }
  // Returns 1 without building a loop when the list is refused, otherwise the result of
  // forall_stmt, where 0 means success. The body has to be appended before forall_stmt; it is the
  // intcall0() seen in the dumps.
  static int finish(kvlstcell *list) {
    if (check_iterators(list)) return 1;
    loop_label(nullptr);
    appendstat_blk(mksta_intcall(0, 0));
    return forall_stmt(list);
  }
};

TEST_F(Iter, EmptyConstantRangeWarns) {
  std::string got = run([] {
    iter_open();
    kvlstcell *list = nullptr;
    // A constant range with no cells. The loop is still built and finish() returns 0, because an
    // empty set is only worth a warning.
    clause(&list, "i", mkexp_const_rngset(nullptr, nullptr, 1));
    EXPECT_EQ(finish(list), 0);
  });
  EXPECT_NE(messages.find("W-152"), std::string::npos) << messages;
  EXPECT_NE(messages.find("Empty set for a loop detected"), std::string::npos) << messages;
  EXPECT_EQ(got.substr(0, 7), "forall(") << got;
}

TEST_F(Iter, ExistsOverTheLoopsOwnIndexIteratesSparsely) {
  std::string got = run([] {
    kvhte *S = set("S");
    kvhte *A = array("A", {S});
    iter_open();
    kvlstcell *list = nullptr;
    kvhte *i = clause(&list, "i", mkexp_symref(S));
    // A is indexed by S and i runs over S, so the condition can drive the loop: the plain test
    // call128(i,A) turns into call129(place(i),A) on a clause marked sparse.
    filter(list, exists(A, {mkexp_symref(i)}));
    EXPECT_EQ(finish(list), 0);
  });
  EXPECT_EQ(messages, "");
  EXPECT_EQ(got, "forall(sparse i in S | call129(place(i),A)){intcall0()}");
}

TEST_F(Iter, ExistsOverAnotherSetStaysATest) {
  std::string got = run([] {
    kvhte *S = set("S"), *T = set("T");
    kvhte *A = array("A", {T});
    iter_open();
    kvlstcell *list = nullptr;
    kvhte *i = clause(&list, "i", mkexp_symref(S));
    // Here i runs over S but A is indexed by T. The cells of A cannot enumerate i, so call128
    // remains an ordinary condition evaluated for each i.
    filter(list, exists(A, {mkexp_symref(i)}));
    EXPECT_EQ(finish(list), 0);
  });
  EXPECT_EQ(got, "forall(i in S | call128(i,A)){intcall0()}");
}

TEST_F(Iter, PartialExistsMasksTheBoundIndex) {
  // forall(i in S, j in T | exists(B(2, j))): only j is bound, the first index fixed.
  std::string got = run([] {
    kvhte *S = set("S"), *T = set("T");
    kvhte *B = array("B", {S, T});
    iter_open();
    kvlstcell *list = nullptr;
    clause(&list, "i", mkexp_symref(S));
    kvhte *j = clause(&list, "j", mkexp_symref(T));
    // set() declares string sets, so the fixed first index is a string. In the dump j is replaced
    // by its place, "a" stays a value, and the final 2 goes with j being the second index of B.
    filter(list, exists(B, {mkexp_str(mcintern("a")), mkexp_symref(j)}));
    EXPECT_EQ(finish(list), 0);
  });
  EXPECT_EQ(got, "forall(i in S,sparse j in T | call132(place(j),\"a\",B,2)){intcall0()}");
}

TEST_F(Iter, ConditionsMoveOutToWhereTheyCanBeTested) {
  std::string got = run([] {
    kvhte *S = set("S"), *T = set("T");
    kvhte *b = global("b", STRUCT_REF | EXT_BOOL, mcnew<kvmcscalar>());
    iter_open();
    kvlstcell *list = nullptr;
    kvhte *i = clause(&list, "i", mkexp_symref(S));
    clause(&list, "j", mkexp_symref(T));
    // b and i = "x" on the clause of j: b goes in front of the loop, the test of i to i.
    exprnode *cmp = mkexp_termls(271, mkexp_symref(i), mkexp_str(mcintern("x")));
    // The level bits say which loop index an expression depends on. They are set by hand here, and
    // copied to the conjunction below, so that the test on i is tied to the level of i; b carries
    // none and can leave the loop altogether.
    cmp->code |= static_cast<uint32_t>(i->level) << EXP_LEVELSHIFT;
    exprnode *both = mkexp_and(mkexp_symref(b), cmp);
    both->code |= cmp->code & EXP_LEVELMASK;
    filter(list, both);
    EXPECT_EQ(finish(list), 0);
  });
  // The conjunction given to j is split in two: b is tested once in an if around the loop, i = "x"
  // filters the clause of i, and j keeps no condition.
  EXPECT_EQ(got, "if{cond(b);then{forall(i in S | cmp144(i,\"x\"),j in T){intcall0()}}}");
}

TEST_F(Iter, IteratorListChecks) {
  run([] {
    kvlstcell *two = lstcons(&kvmcs.pool, mkexp_counter(nullptr, mksta_nop()),
                             lstcons(&kvmcs.pool, mkexp_counter(nullptr, mksta_nop()), nullptr));
    // The three lists below are all refused with 1: two counters, a counter alone and an empty
    // list. The messages are read together at the end, with E-209 expected exactly twice over the
    // three calls.
    EXPECT_EQ(checkiters(two), 1);
    EXPECT_EQ(checkiters(lstcons(&kvmcs.pool, mkexp_counter(nullptr, mksta_nop()), nullptr)), 1);
    EXPECT_EQ(checkiters(nullptr), 1);
  });
  EXPECT_NE(messages.find("E-208"), std::string::npos) << messages;
  EXPECT_EQ(count(messages, "E-209"), 2) << messages;
}

TEST_F(Iter, NeutralValuesOfTheAggregates) {
  run([] {
    // The first argument selects the aggregate, and the neutral value is the one that leaves its
    // first operand unchanged: 0 for a sum, 1 for a product, the largest integer for a minimum,
    // the smallest for a maximum.
    EXPECT_EQ(mctest::expr(aggrneutral(0, EXT_INT)), "0");
    EXPECT_EQ(mctest::expr(aggrneutral(1, EXT_INT)), "1");
    EXPECT_EQ(mctest::expr(aggrneutral(2, EXT_INT)), "2147483647");
    EXPECT_EQ(mctest::expr(aggrneutral(3, EXT_INT)), "-2147483648");
    // The lower bound for reals is -DBL_MAX; DBL_MIN would be the smallest positive normal number
    // and would beat negative operands.
    EXPECT_EQ(aggrneutral(3, EXT_REAL)->f[0].r, -DBL_MAX);
    EXPECT_EQ(aggrneutral(2, EXT_REAL)->f[0].r, DBL_MAX);
    EXPECT_EQ(mctest::expr(aggrneutral(3, EXT_STRING)), "\"\"");
    EXPECT_STREQ(aggrneutral(2, EXT_STRING)->f[0].s, "\xf4\x8f\xbf\xbf");
    // A conjunction over nothing is true and a disjunction over nothing is false, hence 5 gives
    // true and 4 gives false.
    EXPECT_TRUE(istruecst(aggrneutral(5, EXT_BOOL)));
    EXPECT_TRUE(isfalsecst(aggrneutral(4, EXT_BOOL)));
    EXPECT_TRUE(isemptyset(aggrneutral(0, EXS_SET | EXT_STRING)));
    // Kind 0 has no neutral value for strings: the result is null, and the general error checked
    // below is reported.
    EXPECT_EQ(aggrneutral(0, EXT_STRING), nullptr);
  });
  EXPECT_NE(messages.find("General error in `mkexp_aggr' (agtype)"), std::string::npos) << messages;
}

TEST_F(Iter, AggregateOfAnIndexOverASet) {
  std::string got;
  run([&] {
    kvhte *S = global("S", STRUCT_SET | MCK_HASHED | EXT_INT, mcnew<kvmcsetrec>());
    iter_open();
    kvlstcell *list = nullptr;
    kvhte *i = clause(&list, "i", mkexp_symref(S));
    // A failed ASSERT leaves only the lambda, so the expectations after run() are still evaluated.
    ASSERT_EQ(check_iterators(list), 0);
    exprnode *cond = nullptr;
    exprnode *e = mkexp_aggr(2, list, mkexp_symref(i), &cond);
    // No forall_stmt runs in this test to finish the loop, so the block of the iterators is closed
    // explicitly once the aggregate is built.
    closeblock();
    ASSERT_NE(e, nullptr);
    got = mctest::expr(e);
    // No clause carries a condition, so the output argument stays null.
    EXPECT_EQ(cond, nullptr);
    EXPECT_EQ(e->code & EXP_VALMASK, EXT_INT);
    EXPECT_EQ(mkexp_aggr(4, nullptr, mkexp_true(), &cond), nullptr);
  });
  // The dump shows the operand i and, after the bar, the neutral value of an integer minimum from
  // which the aggregate starts.
  EXPECT_EQ(got, "aggr2(i|2147483647)");
  EXPECT_NE(messages.find("E-111"), std::string::npos) << messages;
}

}  // namespace

// Decision variables, linear expressions and constraints: numbering, term lists with
// their lazily sorted tail, additions, internal functions 3 to 12, constraint life cycle.
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "linexpr_fixture.h"

using Terms = std::vector<std::pair<int, double>>;

// ---- Variables ----

TEST_F(LinTest, VariablesAreNumberedInCreationOrderAndReuseFreedNumbers) {
  kvmpvar *v[4];
  for (int i = 0; i < 4; i++) v[i] = kvnewvar(&ctx);
  for (int i = 0; i < 4; i++) EXPECT_EQ(v[i]->number, i);
  kvdelvar(&ctx, v[1]);
  kvdelvar(&ctx, v[2]);
  // Number 3 is still live, so neither freed number is the highest and both wait on the free list.
  // The third creation below finds that list empty and takes a new number, 4.
  EXPECT_EQ(model.varnum.nfree, 2);
  EXPECT_EQ(kvnewvar(&ctx)->number, 2);  // most recently freed first
  EXPECT_EQ(kvnewvar(&ctx)->number, 1);
  EXPECT_EQ(kvnewvar(&ctx)->number, 4);
}

// Variables made in one go (a dense array's) take the numbers one by one would: freed
// numbers first, most recently freed first, then new ones; each is a live variable of
// its own, released one by one like any other.
TEST_F(LinTest, VariablesMadeInOneGoAreNumberedAsOneByOne) {
  kvmpvar *v[5];
  for (auto &x : v) x = kvnewvar(&ctx);
  kvdelvar(&ctx, v[1]);
  kvdelvar(&ctx, v[3]);
  kvmpvar *made[6];
  kvnewvars(&ctx, made, 6);
  // Five variables used up 0 to 4, and 1 was freed before 3. The block therefore takes 3, then 1,
  // and continues with the new numbers 5 to 8, which leaves the next number at 9.
  const int numbers[6] = {3, 1, 5, 6, 7, 8};
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(made[i]->number, numbers[i]) << i;
    EXPECT_EQ(made[i]->column, -1);
    EXPECT_EQ(made[i]->nref, 1);
    EXPECT_EQ(made[i]->attr, 0);
  }
  EXPECT_EQ(model.varnum.nfree, 0);
  EXPECT_EQ(model.varnum.next, 9);
  kvdelvar(&ctx, made[3]);  // a record from the middle of the block
  // made[3] held number 6, below the live 7 and 8, so its release puts 6 on the free list instead
  // of lowering the next number, and the next creation gets it back.
  EXPECT_EQ(kvnewvar(&ctx)->number, 6);
  // A count of zero is accepted and uses up no number.
  kvnewvars(&ctx, made, 0);
  EXPECT_EQ(model.varnum.next, 9);
}

// A freed number goes one of two ways: the highest lowers the next number, any other joins the
// free list. When no variable is left, both are reset together, so that a number is not offered
// once from the list and again as a new one.
TEST_F(LinTest, ReleasingTheHighestShrinksAndReleasingAllResets) {
  kvmpvar *a = kvnewvar(&ctx), *b = kvnewvar(&ctx), *c = kvnewvar(&ctx);
  kvdelvar(&ctx, c);
  // c had number 2, the highest, so the next number drops from 3 to 2 and the free list stays
  // empty.
  EXPECT_EQ(model.varnum.next, 2);
  kvdelvar(&ctx, a);
  // a had number 0, below the live number 1 of b, so it can only be remembered on the free list.
  EXPECT_EQ(model.varnum.nfree, 1);
  kvdelvar(&ctx, b);
  // With b the last live number is gone. The next number returns to 0, and number 0 of a must
  // leave the free list at the same time.
  EXPECT_EQ(model.varnum.next, 0);
  EXPECT_EQ(model.varnum.nfree, 0);
  EXPECT_EQ(model.varnum.freehead, nullptr);
  EXPECT_EQ(kvnewvar(&ctx)->number, 0);
}

TEST_F(LinTest, TermsHoldAReferenceOnTheirVariable) {
  kvmpvar *x = kvnewvar(&ctx);
  kvlinexp *e = expr({{2, x}});
  // One reference comes from the creation and one from the term.
  EXPECT_EQ(x->nref, 2);
  kvlinexpfree(&ctx, e);
  EXPECT_EQ(x->nref, 1);
  // This drops the creation's reference, the last one, so the number is given back as well.
  kvdelvar(&ctx, x);
  EXPECT_EQ(model.varnum.next, 0);
}

// Pseudo variables let constants and ranges travel through the same term lists as real variables.
// Their numbers are negative, so they sort ahead of every real variable, whose numbers start at 0.
TEST_F(LinTest, PseudoVariablesSurviveRelease) {
  kvmpvar *unit = kvpseudovar(&ctx, kvunitvarnum);
  EXPECT_EQ(unit->number, -1);
  EXPECT_EQ(kvpseudovar(&ctx, kvrangevarnum)->number, -2);
  kvdelvar(&ctx, unit);
  // The count still reads 1 after a release, so the record stays usable by the terms that refer to
  // it.
  EXPECT_EQ(unit->nref, 1);
}

TEST_F(LinTest, TrimmingTheNumbering) {
  kvmpvar *v[6];
  for (auto &x : v) x = kvnewvar(&ctx);
  // The free list now reads 4, 3, 1 from its head, with the next number at 6.
  for (int i : {1, 3, 4}) kvdelvar(&ctx, v[i]);
  kvtrimvarnum(&ctx, 4);  // free number 4 goes, 3 and 1 stay free
  EXPECT_EQ(model.varnum.next, 4);
  EXPECT_EQ(model.varnum.nfree, 2);
  EXPECT_EQ(kvnewvar(&ctx)->number, 3);
  EXPECT_EQ(kvnewvar(&ctx)->number, 1);
  // 3 and 1 came from the free list, and 4 is the next number left by the trim. The next number is
  // now 5.
  EXPECT_EQ(kvnewvar(&ctx)->number, 4);
  // As many live numbers as asked: the free list goes entirely.
  kvdelvar(&ctx, v[2]);
  // Number 2 has just been freed, so the next number 5 less one free number gives 4, exactly the
  // argument.
  kvtrimvarnum(&ctx, 4);
  EXPECT_EQ(model.varnum.next, 4);
  EXPECT_EQ(model.varnum.nfree, 0);
  EXPECT_EQ(model.varnum.freehead, nullptr);
}

// The order follows the variable numbers: a has 0 and b has 1, so the result is 1 only when a is
// given first.
TEST_F(LinTest, VariableOrderOfTheNativeInterface) {
  kvmpvar *a = kvnewvar(&ctx), *b = kvnewvar(&ctx);
  EXPECT_EQ(kvvarbefore(&ctx, nullptr, a, b), 1);
  EXPECT_EQ(kvvarbefore(&ctx, nullptr, b, a), 0);
}

TEST_F(LinTest, CopyingAVariableIsRefused) {
  kvmpvar *a = kvnewvar(&ctx), *b = kvnewvar(&ctx);
  int rc = 0;
  // The lambda hands the status out through rc, because the value compared here is the text of the
  // message.
  EXPECT_EQ(messages([&] { rc = kvvalcopy(&ctx, KV_TYP_MPVAR, a, b, 0); }),
            "Kavri: E-2: General error in `copy' (operation not supported).\n");
  EXPECT_EQ(rc, 1);
}

// ---- Threshold ----

TEST_F(LinTest, UnsortedThresholdIsRoundedAndBounded) {
  // Values are rounded up, never down: 257 and 300 both give 512, while 256 and 1024 stay as they
  // are. 100 is raised to the lower bound 256, and 100000 is held at the upper bound 65536.
  const std::pair<int, int> cases[] = {{100, 256},   {256, 256},     {257, 512},     {300, 512},
                                       {1024, 1024}, {65536, 65536}, {100000, 65536}};
  for (auto [n, expected] : cases) {
    kvsetmaxunsorted(&ctx, n);
    EXPECT_EQ(ctx.maxunsorted, expected) << n;
  }
}

TEST_F(LinTest, MiddleTermsStayUnsortedUntilTheThreshold) {
  std::vector<kvmpvar *> v(300);
  for (auto &x : v) x = kvnewvar(&ctx);
  // The first and last variables are put in as head and tail, so each later term falls strictly
  // between them and cannot be placed by comparing it with the two ends.
  kvlinexp *e = expr({{1, v[0]}, {1, v[299]}});
  for (int i = 1; i <= 255; i++) e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, 1, v[i]));
  EXPECT_EQ(e->nunsorted, 255);
  EXPECT_EQ(e->nsorted, 2);
  // This is the 256th waiting term. It reaches the threshold and sets off the sort, which moves
  // all of them into the sorted part: 2 + 256 = 258.
  e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, 1, v[256]));
  EXPECT_EQ(e->nunsorted, 0);
  EXPECT_EQ(e->nsorted, 258);
  Terms t = content(e);
  // The comparison is strict, so it also shows that no variable appears twice. Nothing was waiting
  // any more when content was called, so the order seen is the one left by the addition itself.
  for (size_t i = 1; i < t.size(); i++) EXPECT_LT(t[i - 1].first, t[i].first);
  kvlinexpfree(&ctx, e);
}

// The threshold belongs to the context, not to the expression, so once a long expression has
// raised it, the expressions built later in the same context work with the raised value too.
TEST_F(LinTest, ALongSortedRunRaisesTheThreshold) {
  std::vector<kvmpvar *> v(8224);
  for (auto &x : v) x = kvnewvar(&ctx);
  kvlinexp *e = expr({{1, v[0]}, {1, v[8223]}});
  for (int i = 1; i < 8223; i++) e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, 1, v[i]));
  // The loop adds 8222 middle terms. Sorting after every 256 gives 32 sorts and 8194 sorted terms,
  // with 30 still waiting, and at that length the threshold has not moved yet.
  EXPECT_EQ(ctx.maxunsorted, 256);
  // The explicit sort takes in the last 30 terms. The sorted run reaches 8224, which is long
  // enough for the threshold to go from 256 to 512.
  kvtlssort(&ctx, e);
  EXPECT_EQ(e->nsorted, 8224);
  EXPECT_EQ(ctx.maxunsorted, 512);
  kvlinexpfree(&ctx, e);
}

TEST_F(LinTest, AscendingAndDescendingOrdersNeverLeaveUnsortedTerms) {
  std::vector<kvmpvar *> v(1000);
  for (auto &x : v) x = kvnewvar(&ctx);
  // Both sums start from null. The addition creates the expression and returns it, so the result
  // must be stored each time.
  kvlinexp *up = nullptr, *down = nullptr;
  for (int i = 0; i < 1000; i++) {
    // Each ascending term lies beyond the tail and each descending one below the head, so a
    // comparison with one end is enough to place it.
    up = kvlinexpaddterm(&ctx, up, kvnewterm(&ctx, 1, v[i]));
    down = kvlinexpaddterm(&ctx, down, kvnewterm(&ctx, 1, v[999 - i]));
    // Checked at every step, since a sort set off later would hide terms that had been waiting in
    // between.
    ASSERT_EQ(up->nunsorted + down->nunsorted, 0);
  }
  EXPECT_EQ(up->nsorted, 1000);
  EXPECT_EQ(content(up), content(down));
  kvlinexpfree(&ctx, up);
  kvlinexpfree(&ctx, down);
}

// ---- Cancellation ----

TEST_F(LinTest, OppositeTermsLeaveNoTerm) {
  kvmpvar *x = kvnewvar(&ctx), *y = kvnewvar(&ctx), *z = kvnewvar(&ctx);
  // 3x - 3x through internal function 9.
  push_ptr(kvnewterm(&ctx, 3, x));
  push_ptr(kvnewterm(&ctx, -3, x));
  kviftermsum(&ctx);
  // The two terms are consumed and nothing replaces them: a sum without terms is a null pointer,
  // not an empty expression.
  EXPECT_EQ(pop_ptr(), nullptr);
  // At the head, at the tail, and in the middle.
  kvlinexp *e = expr({{1, x}, {2, y}, {3, z}});
  e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, -1, x));
  e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, -3, z));
  // The head x went first, which made y the head, and then the tail z. Only 2y is left, so y is
  // now both head and tail.
  EXPECT_EQ(content(e), (Terms{{1, 2}}));
  e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, -2, y));
  // Removing the last term also releases the expression, so the caller must go on with the
  // returned null and not with its old pointer.
  EXPECT_EQ(e, nullptr);
  // One reference each from the creations: the cancelling terms gave back their own references as
  // well as those of the terms they removed.
  EXPECT_EQ(x->nref + y->nref + z->nref, 3);
}

TEST_F(LinTest, UnsortedTermsCancelAtTheNextSortButNaNStays) {
  std::vector<kvmpvar *> v(5);
  for (auto &x : v) x = kvnewvar(&ctx);
  // Numbers 0 and 4 are the two ends, so the terms on 2 and 1 added below go to the unsorted tail.
  kvlinexp *e = expr({{1, v[0]}, {1, v[4]}});
  e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, 2, v[2]));
  e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, -2, v[2]));
  e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, std::nan(""), v[1]));
  // An addition does not search the waiting terms for the same variable: 2 and -2 on v[2] are both
  // counted, along with the NaN.
  EXPECT_EQ(e->nunsorted, 3);
  Terms t = content(e);
  // content sorts first. The pair on number 2 sums to zero and goes, which leaves numbers 0, 1 and
  // 4.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1].first, 1);
  // A NaN is not equal to zero, so its term is kept. It is not equal to itself either, which is
  // why the terms are checked one by one here and not as a whole list.
  EXPECT_TRUE(std::isnan(t[1].second));
  // The sort released the references of both cancelled terms.
  EXPECT_EQ(v[2]->nref, 1);
  kvlinexpfree(&ctx, e);
}

TEST_F(LinTest, ConstantsAreKeptApartAndZeroConstantIsNoTerm) {
  kvmpvar *x = kvnewvar(&ctx);
  push_real(0);
  kvifconstterm(&ctx);
  EXPECT_EQ(pop_ptr(), nullptr);
  kvlinexp *e = expr({{2, x}}, 3);
  // The expression is passed by address because setting a coefficient may create it, change its
  // first term or release it.
  kvlinexpsetcoef(&ctx, &e, kvpseudovar(&ctx, kvrangevarnum), 7);
  // The range (-2) precedes the constant (-1), and both precede the first real variable, number 0.
  EXPECT_EQ(content(e), (Terms{{-2, 7}, {-1, 3}, {0, 2}}));
  EXPECT_EQ(kvlinexppseudo(e, kvunitvarnum), 3);
  EXPECT_FALSE(kvlinexpnovar(e));
  // Pseudo variables are not counted: besides 2x the expression holds a constant and a range, and
  // it still has a single variable.
  EXPECT_TRUE(kvlinexpsinglevar(&ctx, e));
  kvlinexp *k = expr({}, 5);
  EXPECT_TRUE(kvlinexpnovar(k));
  // A constant alone gives false here: the answer means exactly one variable, not at most one.
  EXPECT_FALSE(kvlinexpsinglevar(&ctx, k));
  kvlinexpfree(&ctx, k);
  kvlinexpfree(&ctx, e);
}

// ---- Internal functions ----

TEST_F(LinTest, TermFunctionsOnTheStack) {
  kvmpvar *x = kvnewvar(&ctx), *y = kvnewvar(&ctx);
  // 4: c * v, null for a null variable or c = 0.
  push_real(2);
  // The coefficient lies below and the variable on top. The functions on the stack replace their
  // operands by one result.
  push_ptr(nullptr);
  kvifvarterm(&ctx);
  EXPECT_EQ(pop_ptr(), nullptr);
  push_real(0);
  push_ptr(x);
  kvifvarterm(&ctx);
  EXPECT_EQ(pop_ptr(), nullptr);
  // A refused term must not leave a reference on its variable.
  EXPECT_EQ(x->nref, 1);
  // 5 and 7: scale and negate; 8: as an expression.
  push_real(3);
  // The 3 stays below while 2 and y become the term 2y. Scaling then gives 6y, the negation -6y,
  // and function 8 wraps that term in an expression.
  push_real(2);
  push_ptr(y);
  kvifvarterm(&ctx);
  kviftermscale(&ctx);
  kviftermneg(&ctx);
  kviftermexp(&ctx);
  auto *e = static_cast<kvlinexp *>(pop_ptr());
  // The stack is back at its starting level, so each function took exactly its own operands.
  EXPECT_EQ(ctx.sp, stack);
  EXPECT_EQ(content(e), (Terms{{1, -6}}));
  // 9: two variables, lower number first.
  push_ptr(kvnewterm(&ctx, 5, y));
  // y has the higher number and is pushed first on purpose: the sum has to exchange the two terms.
  push_ptr(kvnewterm(&ctx, 4, x));
  kviftermsum(&ctx);
  auto *s = static_cast<kvlinexp *>(pop_ptr());
  EXPECT_EQ(s->nsorted, 2);
  EXPECT_EQ(content(s), (Terms{{0, 4}, {1, 5}}));
  // 11 then 10 and 12: (e + s) * 2, negated.
  push_real(2);
  // The 2 waits below the two expressions until the sum is made. 4x + 5y plus -6y gives 4x - y,
  // times 2 gives 8x - 2y, and the negation gives -8x + 2y.
  push_ptr(s);
  push_ptr(e);
  kvifexpsum(&ctx);
  kvifexpscale(&ctx);
  kvifexpneg(&ctx);
  auto *r = static_cast<kvlinexp *>(pop_ptr());
  // The sum took over both s and e, so neither pointer may be used or freed from here on.
  EXPECT_EQ(content(r), (Terms{{0, -8}, {1, 2}}));
  // 10 with 0 releases everything.
  push_real(0);
  push_ptr(r);
  kvifexpscale(&ctx);
  EXPECT_EQ(pop_ptr(), nullptr);
  // Each variable is back to its creation reference alone, which accounts for all the terms and
  // expressions made above.
  EXPECT_EQ(x->nref + y->nref, 2);
}

TEST_F(LinTest, ScalingATermByZeroReleasesIt) {
  kvmpvar *x = kvnewvar(&ctx);
  push_real(0);
  push_ptr(kvnewterm(&ctx, 3, x));
  kviftermscale(&ctx);
  EXPECT_EQ(pop_ptr(), nullptr);
  // The term had raised the count to 2. The result is null, so nobody could release the reference
  // later.
  EXPECT_EQ(x->nref, 1);
}

// Sums of random expressions in every relative position, against a map.
TEST_F(LinTest, SumsAgreeWithAReference) {
  std::vector<kvmpvar *> v(600);
  for (auto &x : v) x = kvnewvar(&ctx);
  // The seed is fixed, so a failing round can be repeated.
  std::mt19937 rng(7);
  auto random_expr = [&](std::map<int, double> &ref) {
    // The highest index is 499 + 99 = 598, within the 600 variables. A narrow span makes repeated
    // variables frequent, and the random start gives disjoint, overlapping and nested ranges.
    const int lo = static_cast<int>(rng() % 500), span = 1 + static_cast<int>(rng() % 100);
    const int n = static_cast<int>(rng() % 300);
    kvlinexp *e = nullptr;
    for (int i = 0; i < n; i++) {
      const int k = lo + static_cast<int>(rng() % span);
      // Whole coefficients from -3 to 3 add up exactly in a double, so opposite terms cancel to a
      // true zero and the comparison with the map needs no tolerance.
      const double c = static_cast<double>(static_cast<int>(rng() % 7) - 3);
      if (c == 0) continue;
      e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, c, v[k]));
      ref[k] += c;
    }
    return e;
  };
  for (int round = 0; round < 300; round++) {
    // One map serves both expressions, so it collects the sum of a and b directly.
    std::map<int, double> ref;
    kvlinexp *a = random_expr(ref);
    kvlinexp *b = random_expr(ref);
    // Every third round goes through kvlinexpadd, the others through kvlinexpsum. Both take over
    // their operands, so only s is released below.
    kvlinexp *s = round % 3 ? kvlinexpsum(&ctx, a, b) : kvlinexpadd(&ctx, a, b);
    Terms expected;
    // Variables that cancelled are still in the map with the value 0, whereas the expression must
    // not hold them at all.
    for (auto [k, c] : ref)
      if (c != 0) expected.emplace_back(k, c);
    ASSERT_EQ(content(s), expected) << "round " << round;
    // s is null when nothing was drawn or everything cancelled.
    if (s) {
      // content has sorted s by now, so the sorted count must cover all terms, and the tail must
      // really be the last node after merging.
      EXPECT_EQ(s->nsorted, static_cast<int>(expected.size()));
      EXPECT_EQ(s->tail->next, nullptr);
    }
    kvlinexpfree(&ctx, s);
  }
  for (auto *x : v) ASSERT_EQ(x->nref, 1);
}

// The returned value tells whether the expression changed. Setting an absent variable to 0, or a
// coefficient to the value it already has, is no change.
TEST_F(LinTest, SettingCoefficients) {
  std::vector<kvmpvar *> v(6);
  for (auto &x : v) x = kvnewvar(&ctx);
  kvlinexp *e = nullptr;
  // Nothing to remove and nothing to add: e stays null.
  EXPECT_FALSE(kvlinexpsetcoef(&ctx, &e, v[2], 0));
  EXPECT_TRUE(kvlinexpsetcoef(&ctx, &e, v[2], 1));
  EXPECT_TRUE(kvlinexpsetcoef(&ctx, &e, v[0], 2));   // below the head
  EXPECT_TRUE(kvlinexpsetcoef(&ctx, &e, v[5], 3));   // above the tail
  EXPECT_TRUE(kvlinexpsetcoef(&ctx, &e, v[3], 4));   // inside, new
  EXPECT_FALSE(kvlinexpsetcoef(&ctx, &e, v[3], 4));  // unchanged
  EXPECT_TRUE(kvlinexpsetcoef(&ctx, &e, v[5], 6));
  EXPECT_EQ(content(e), (Terms{{0, 2}, {2, 1}, {3, 4}, {5, 6}}));
  // Number 1 would fall inside the list, but a zero coefficient must not create a term for it.
  EXPECT_FALSE(kvlinexpsetcoef(&ctx, &e, v[1], 0));
  // The removals take the tail, then the head, then number 3, which is the tail by that time, so
  // both ends of the list have to be moved.
  EXPECT_TRUE(kvlinexpsetcoef(&ctx, &e, v[5], 0));
  EXPECT_TRUE(kvlinexpsetcoef(&ctx, &e, v[0], 0));
  EXPECT_TRUE(kvlinexpsetcoef(&ctx, &e, v[3], 0));
  EXPECT_EQ(content(e), (Terms{{2, 1}}));
  EXPECT_TRUE(kvlinexpsetcoef(&ctx, &e, v[2], 0));
  // The last removal releases the expression and clears the caller's pointer through the address
  // it was given.
  EXPECT_EQ(e, nullptr);
  for (auto *x : v) EXPECT_EQ(x->nref, 1);
}

TEST_F(LinTest, CopiesAreIndependent) {
  kvmpvar *x = kvnewvar(&ctx), *y = kvnewvar(&ctx);
  kvlinexp *e = expr({{1, x}, {2, y}}, 4);
  kvlinexp *c = kvlinexpcopy(&ctx, e);
  // One reference from the creation, one from e and one from its copy.
  EXPECT_EQ(x->nref, 3);
  // The negation works in place, so a copy that shared its terms with e would change sign too.
  kvlinexpneg(e);
  EXPECT_EQ(content(c), (Terms{{-1, 4}, {0, 1}, {1, 2}}));
  kvlinexpfree(&ctx, e);
  kvlinexpfree(&ctx, c);
  EXPECT_EQ(x->nref, 1);
}

// Every operation gives the same terms on the packed form (a stored constraint's) as on
// the linked one, with and without a coefficient shared by all terms.
TEST_F(LinTest, PackedExpressionsReadAndChangeAsLinkedOnes) {
  std::vector<kvmpvar *> v(8);
  for (auto &x : v) x = kvnewvar(&ctx);
  using Op = std::function<kvlinexp *(kvlinexp *)>;
  // Each operation takes over the expression it is given and returns the one to go on with, since
  // the result may be another record or null. They all start from v1 + c3 * v3 + v5 - 4.
  const std::pair<const char *, Op> ops[] = {
      {"none", [&](kvlinexp *e) { return e; }},
      {"below head", [&](kvlinexp *e) { return kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, 2, v[0])); }},
      {"above tail", [&](kvlinexp *e) { return kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, 2, v[7])); }},
      {"inside", [&](kvlinexp *e) { return kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, 2, v[4])); }},
      {"cancel tail", [&](kvlinexp *e) { return kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, -1, v[5])); }},
      {"scale", [&](kvlinexp *e) { return kvlinexpscale(&ctx, e, 2.5); }},
      {"scale 0", [&](kvlinexp *e) { return kvlinexpscale(&ctx, e, 0); }},
      {"negate",
       [&](kvlinexp *e) {
         kvlinexpneg(e);
         return e;
       }},
      {"set new",
       [&](kvlinexp *e) {
         // Number 2 has no term yet and falls between 1 and 3, so a slot has to be opened inside
         // the list.
         kvlinexpsetcoef(&ctx, &e, v[2], 6);
         return e;
       }},
      {"set zero",
       [&](kvlinexp *e) {
         kvlinexpsetcoef(&ctx, &e, v[3], 0);
         return e;
       }},
      {"sum",
       [&](kvlinexp *e) {
         // With c3 = 1 the term on v[3] cancels, with c3 = 3 it keeps the coefficient 2. The
         // second operand is built on each call because the sum consumes it.
         return kvlinexpsum(&ctx, e, expr({{1, v[4]}, {-1, v[3]}}));
       }},
      {"add",
       [&](kvlinexp *e) {
         // The expression under test is the second operand here, so the packed form is tried on
         // both sides of an addition.
         return kvlinexpadd(&ctx, expr({{1, v[6]}, {1, v[1]}}), e);
       }},
      {"copy",
       [&](kvlinexp *e) {
         kvlinexp *c = kvlinexpcopy(&ctx, e);
         // The source goes before the copy is compared, so a copy still leaning on its memory
         // would show.
         kvlinexpfree(&ctx, e);
         return c;
       }},
  };
  for (const double c3 : {1.0, 3.0}) {
    for (const auto &[name, op] : ops) {
      kvlinexp *linked = expr({{1, v[1]}, {c3, v[3]}, {1, v[5]}}, -4);
      // Packing takes over its argument, so a copy is packed and the linked expression stays for
      // comparison.
      kvlinexp *packed = kvlinexppack(&ctx, kvlinexpcopy(&ctx, linked));
      ASSERT_TRUE(kvlinexppacked(packed));
      // With c3 = 1 one coefficient serves all three variables and the step is 0. With c3 = 3 each
      // variable needs its own, and the step is 1.
      EXPECT_EQ(packed->coefstep, c3 == 1.0 ? 0 : 1);  // the constant's coefficient stands apart
      EXPECT_EQ(packed->npseudo, 1);
      // The constant counts as a term: three variables plus one.
      EXPECT_EQ(kvlinexpnterms(packed), 4);
      EXPECT_EQ(kvlinexppseudo(packed, kvunitvarnum), -4);
      EXPECT_EQ(kvlinexpfirstvar(packed), v[1]);
      // The same terms as a sum still growing: variables, then the constant in front.
      kvlinexp *growing = nullptr;
      // This path makes no term records for the variables: coefficient and variable go straight
      // into a packed block that has room to grow.
      for (auto [c, x] : {std::pair{1.0, v[1]}, {c3, v[3]}, {1.0, v[5]}}) growing = kvlinexpaddvar(&ctx, growing, c, x);
      growing = kvlinexpaddterm(&ctx, growing, kvconstterm(&ctx, -4));
      ASSERT_TRUE(kvlinexppacked(growing));
      // A capacity above zero marks a block that is still growing. A block stored in its final
      // size has 0.
      EXPECT_GT(growing->capacity, 0);
      EXPECT_EQ(growing->npseudo, 1);
      EXPECT_EQ(content(growing), content(linked));
      EXPECT_EQ(kvlinexpfirstvar(growing), v[1]);
      linked = op(linked);
      packed = op(packed);
      growing = op(growing);
      EXPECT_EQ(content(packed), content(linked)) << name << " " << c3;
      EXPECT_EQ(content(growing), content(linked)) << name << " " << c3;
      EXPECT_EQ(kvlinexpnovar(packed), kvlinexpnovar(linked)) << name;
      EXPECT_EQ(kvlinexpnovar(growing), kvlinexpnovar(linked)) << name;
      kvlinexpfree(&ctx, linked);
      kvlinexpfree(&ctx, packed);
      kvlinexpfree(&ctx, growing);
      // Checked after every operation, so that a lost or doubled reference is reported under the
      // name of the operation that caused it.
      for (auto *x : v) ASSERT_EQ(x->nref, 1) << name;
    }
  }
  kvlinexp *ranged = expr({{1, v[1]}, {1, v[2]}}, 5);
  kvlinexpsetcoef(&ctx, &ranged, kvpseudovar(&ctx, kvrangevarnum), 7);
  const Terms expected = content(ranged);
  ranged = kvlinexppack(&ctx, ranged);
  EXPECT_EQ(ranged->npseudo, 2);
  // Neither the constant 5 nor the range 7 prevents the two variables from sharing the coefficient
  // 1.
  EXPECT_EQ(ranged->coefstep, 0);
  EXPECT_EQ(content(ranged), expected);
  EXPECT_EQ(kvlinexppseudo(ranged, kvrangevarnum), 7);
  EXPECT_EQ(kvlinexppseudo(ranged, kvunitvarnum), 5);
  kvlinexpfree(&ctx, ranged);
  // A record far from the others (on the stack here): the slots hold whole addresses.
  kvmpvar far{};
  // The number follows that of v[7], so this record sorts last. It is set by hand and does not
  // pass through the numbering of the model.
  far.number = v[7]->number + 1;
  far.column = -1;
  far.nref = 2;  // never released by the terms
  kvlinexp *wide = expr({{1, v[1]}, {2, &far}}, 5);
  const Terms terms = content(wide);
  wide = kvlinexppack(&ctx, wide);
  // A null base tells readers that the slots are full addresses. For variables lying close
  // together the base is set, as for near below.
  EXPECT_EQ(wide->varbase, nullptr);
  EXPECT_EQ(content(wide), terms);
  EXPECT_EQ(kvlinexpfirstvar(wide), v[1]);
  kvlinexpfree(&ctx, wide);
  // The term added one reference and gave it back, so the count is the 2 set by hand.
  EXPECT_EQ(far.nref, 2);
  kvlinexp *near = kvlinexppack(&ctx, expr({{1, v[1]}, {2, v[6]}}, 5));
  EXPECT_NE(near->varbase, nullptr);
  kvlinexpfree(&ctx, near);
  // Numbers 0 and 7 become the ends, and 3 is left waiting in the unsorted tail.
  kvlinexp *unsorted = expr({{1, v[0]}, {1, v[7]}, {1, v[3]}});
  EXPECT_EQ(kvlinexppack(&ctx, unsorted), unsorted);  // an unsorted one stays linked
  EXPECT_FALSE(kvlinexppacked(unsorted));
  kvlinexpfree(&ctx, unsorted);
}

// A sum built term by term without term records (the body of a sum) ends with the terms,
// order and summation of one built with them, and packs to the same stored form, in
// every order the terms may come: ascending (the growing form), descending, repeated,
// cancelling, zero or absent, with constants in front, and long enough to outgrow
// blocks alone in their chunks.
TEST_F(LinTest, GrowingSumsAgreeWithSumsOfTermRecords) {
  std::vector<kvmpvar *> v(3000);
  for (auto &x : v) x = kvnewvar(&ctx);
  std::mt19937 rng(11);
  struct Step {
    double coef;
    kvmpvar *var;  // null: a constant
  };
  // Builds the same steps in two ways. With records, a zero coefficient is passed on as a null
  // term; without them, kvlinexpaddvar receives the zero itself and has to leave it out. Constants
  // take the same path in both.
  const auto build = [&](const std::vector<Step> &steps, bool records) {
    kvlinexp *e = nullptr;
    for (const Step &s : steps) {
      if (!s.var)
        e = kvlinexpaddterm(&ctx, e, kvconstterm(&ctx, s.coef));
      else if (records)
        e = kvlinexpaddterm(&ctx, e, s.coef != 0.0 ? kvnewterm(&ctx, s.coef, s.var) : nullptr);
      else
        e = kvlinexpaddvar(&ctx, e, s.coef, s.var);
    }
    return e;
  };
  // The step may be negative: from 2999 with step -1, 300 variables go down to 2700. The index is
  // worked out as an int and converted only afterwards.
  const auto ascending = [&](int from, int n, int step, double coef) {
    std::vector<Step> steps;
    for (int i = 0; i < n; i++) steps.push_back({coef, v[size_t(from + i * step)]});
    return steps;
  };
  std::vector<std::pair<const char *, std::vector<Step>>> cases = {
      {"ascending", ascending(0, 2900, 1, 1)},
      {"strided", ascending(5, 290, 10, 2.5)},
      {"descending", ascending(2999, 300, -1, 1)},
      {"one", ascending(7, 1, 1, -3)},
      {"zero first", {{0, v[3]}, {1, v[4]}, {0, v[5]}}},
      {"only zeros", {{0, v[3]}, {0, v[4]}}},
      {"absent variable", {{1, v[3]}, {1, nullptr}, {2, v[9]}}},
      {"repeated last", {{1, v[1]}, {1, v[2]}, {2, v[2]}, {1, v[3]}}},
      {"cancelled last", {{1, v[1]}, {1, v[2]}, {-1, v[2]}, {1, v[3]}}},
      {"cancelled only", {{1, v[1]}, {-1, v[1]}, {1, v[0]}}},
      {"cancelled first", {{1, v[1]}, {1, v[2]}, {-1, v[1]}}},
      {"constants", {{1, v[1]}, {2, v[2]}, {5, nullptr}, {-5, nullptr}, {1, v[3]}}},
      {"constant first", {{4, nullptr}, {1, v[1]}, {1, v[2]}}},
  };
  // Long ascending runs that fall back below their head, or into their middle, at a
  // random point; and random walks with repeats.
  for (int round = 0; round < 40; round++) {
    // The run starts at 100, which leaves lower numbers free for the terms that fall below its
    // head. It has at least one step, so the remainder by steps.size() below never divides by
    // zero.
    std::vector<Step> steps = ascending(100, 1 + int(rng() % 1500), 1, 1 + double(rng() % 3));
    const int back = int(rng() % 200);
    // The index runs from 0 to 1699, so a step can land below the run, inside it or beyond its
    // end. The coefficients from -2 to 2 include zeros and cancellations.
    for (int i = 0; i < back; i++) steps.push_back({double(int(rng() % 5) - 2), v[rng() % 1700]});
    if (round % 4 == 0) steps.insert(steps.begin() + long(rng() % steps.size()), Step{7, nullptr});
    cases.emplace_back("random", std::move(steps));
  }
  for (const auto &[name, steps] : cases) {
    kvlinexp *records = build(steps, true);
    kvlinexp *growing = build(steps, false);
    // Reading the content also sorts the expression. That has to come before the packing, as an
    // expression with unsorted terms would stay linked.
    const Terms expected = content(records);
    ASSERT_EQ(content(growing), expected) << name;
    ASSERT_EQ(kvlinexpnterms(growing), kvlinexpnterms(records)) << name;
    records = kvlinexppack(&ctx, records);
    growing = kvlinexppack(&ctx, growing);
    EXPECT_EQ(content(growing), expected) << name;
    // Null when no term is left, as for the case with only zeros.
    if (growing) {
      EXPECT_EQ(growing->capacity, 0) << name;  // stored exactly
      // The stored form must not depend on how the sum was built: both ways have to agree on
      // whether one coefficient is shared.
      EXPECT_EQ(growing->coefstep, records->coefstep) << name;
      EXPECT_EQ(growing->npseudo, records->npseudo) << name;
    }
    kvlinexpfree(&ctx, records);
    kvlinexpfree(&ctx, growing);
    for (auto *x : v) ASSERT_EQ(x->nref, 1) << name;
  }
}

// The linked terms' memory goes back in one step whenever no linked term is left.
TEST_F(LinTest, TermMemoryGoesBackWhenNoTermIsLeft) {
  std::vector<kvmpvar *> v(70000);
  for (auto &x : v) x = kvnewvar(&ctx);
  // The first pass leaves no linked term besides those of e. The second keeps one outside e, which
  // must hold the memory back.
  for (const bool another : {false, true}) {
    kvlinterm *held = another ? kvnewterm(&ctx, 1, v[0]) : nullptr;
    kvlinexp *e = nullptr;
    // v[0] is left out: it is kept for the held term and for the addition after the packing.
    for (size_t i = 1; i < v.size(); i++) e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, 1, v[i]));
    e = kvlinexppack(&ctx, e);
    // Reads as "empty exactly when no other term is held". Packing e gives up its linked terms,
    // but the memory can only go back if they were the last ones.
    EXPECT_EQ(kvsizememan(&model.terms.mem) == 0, !another);
    EXPECT_EQ(kvlinexpnterms(e), static_cast<int>(v.size()) - 1);
    if (held) kvfreeterm(&ctx, held);
    // In the second pass it is the release of the held term that empties the memory, although e is
    // still alive in its packed form.
    EXPECT_EQ(kvsizememan(&model.terms.mem), 0u);
    e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, 2, v[0]));  // linked again
    EXPECT_NE(kvsizememan(&model.terms.mem), 0u);
    kvlinexpfree(&ctx, e);
    EXPECT_EQ(kvsizememan(&model.terms.mem), 0u);
  }
  for (auto *x : v) ASSERT_EQ(x->nref, 1);
}

// ---- Constraints ----

TEST_F(LinTest, NewConstraintRecord) {
  kvlinctr *c = kvnewctr(&ctx);
  EXPECT_EQ(c->flags, 0x5000000u);
  EXPECT_EQ(c->row, -1);
  EXPECT_EQ(c->nref, 1);
  // The size of the bare record, without an expression.
  EXPECT_EQ(kvctrsize(&ctx, nullptr, c, 0), 32);
  kvdelctr(&ctx, c);
}

TEST_F(LinTest, UnaryConstraintRefusesASecondVariable) {
  kvmpvar *x = kvnewvar(&ctx), *y = kvnewvar(&ctx);
  kvlinctr *c = kvnewctr(&ctx);
  kvsetctrtype(c, CT_INT);
  c->expr = expr({{1, x}});
  EXPECT_EQ(kvctrunary(&ctx, c), KV_ST_OK);
  // The mask covers three flags and the expected value only two, so this also checks that the flag
  // for an empty unary is clear.
  EXPECT_EQ(c->flags & (KVCTR_BOUND | KVCTR_SORTED | KVCTR_NOVAR), KVCTR_BOUND | KVCTR_SORTED);
  c->expr = kvlinexpaddterm(&ctx, c->expr, kvnewterm(&ctx, 1, y));
  int rc = 0;
  EXPECT_EQ(messages([&] { rc = kvctrunary(&ctx, c); }), "Kavri: E-1010: Trying to extend a unary constraint.\n");
  // This status means that the message has already been issued.
  EXPECT_EQ(rc, KV_ST_REPORTED);
  // The expression is replaced by hand here, so the old one must be freed first. The last one goes
  // with the constraint.
  kvlinexpfree(&ctx, c->expr);
  c->expr = expr({}, 2);
  // A constant alone is accepted as a unary constraint without a variable and is marked as such.
  EXPECT_EQ(kvctrunary(&ctx, c), KV_ST_OK);
  EXPECT_TRUE(kvctrisnovar(c));
  kvlinexpfree(&ctx, c->expr);
  c->expr = expr({{1, y}});
  EXPECT_EQ(kvctrunary(&ctx, c), KV_ST_OK);
  EXPECT_FALSE(kvctrisnovar(c));  // a variable again: a bound, not an empty unary
  kvdelctr(&ctx, c);
}

// Both forms: terms given in order are packed when posted, terms out of order stay linked.
TEST_F(LinTest, TermIterationGivesConstantThenVariablesThenRange) {
  kvmpvar *x = kvnewvar(&ctx), *y = kvnewvar(&ctx);
  for (const bool packed : {true, false}) {
    // In the second order y becomes the tail and x then falls between the constant and y, so it
    // waits unsorted and the expression cannot be packed.
    kvlinctr *c = post(packed ? expr({{2, x}, {-1, y}}, 3) : expr({{-1, y}, {2, x}}, 3), CT_GEQ);
    EXPECT_EQ(kvlinexppacked(c->expr), packed);
    // Values that the first call must overwrite: the constant is reported with a null variable and
    // its coefficient 3.
    kvmpvar *var = x;
    double coef = -1;
    kvlinterm *it = kvgetnextterm(&ctx, c, nullptr, &var, &coef);
    EXPECT_EQ(var, nullptr);
    EXPECT_EQ(coef, 3);
    std::vector<std::pair<kvmpvar *, double>> seen;
    while (it) {
      // The call fills in a term and returns the position after it, null once the last term is
      // given. The term is therefore recorded before the loop tests the iterator again.
      it = kvgetnextterm(&ctx, c, it, &var, &coef);
      seen.emplace_back(var, coef);
    }
    // x comes before y in both forms, so the iteration follows the variable numbers even when the
    // terms were given out of order.
    EXPECT_EQ(seen, (std::vector<std::pair<kvmpvar *, double>>{{x, 2}, {y, -1}}));
    // The range is asked for with an iterator of its own. This constraint has none, so the
    // coefficient is 0 and there is nothing to go on with.
    EXPECT_EQ(kvgetnextterm(&ctx, c, kvrangeiter(), &var, &coef), nullptr);
    EXPECT_EQ(coef, 0);
    EXPECT_EQ(kvgetctrflags(c) & KVCTR_TYPEMASK, static_cast<uint32_t>(CT_GEQ) << 16);
    kvdelctr(&ctx, c);
  }
  kvmpvar *var = x;
  double coef = -1;
  EXPECT_EQ(kvgetnextterm(&ctx, nullptr, nullptr, &var, &coef), nullptr);
}

TEST_F(LinTest, AssignmentCopiesTypeAndExpressionAndPosts) {
  kvmpvar *x = kvnewvar(&ctx);
  kvlinctr *src = kvnewctr(&ctx);
  src->flags |= KVCTR_HIDDEN | (static_cast<uint32_t>(CT_LEQ) << KVCTR_TYPESHIFT);
  src->expr = expr({{1, x}}, -4);
  kvlinctr *dst = kvnewctr(&ctx);
  kvassignctr(&ctx, dst, src);
  EXPECT_EQ(kvctrtype(dst), CT_LEQ);
  // The assignment takes over the type, but not the hidden state of the source. Posting to the
  // open main problem clears the detached flag.
  EXPECT_FALSE(dst->flags & (KVCTR_HIDDEN | KVCTR_DETACHED));
  EXPECT_EQ(mainpb()->ctrs, dst);
  EXPECT_TRUE(mainpb()->status & KVPB_MODIFIED);
  // The target gets its own copy of the expression, which is why both constraints are deleted
  // separately at the end.
  EXPECT_NE(dst->expr, src->expr);
  kvassignctr(&ctx, dst, dst);  // onto itself: the expression survives
  EXPECT_EQ(content(dst->expr), (Terms{{-1, -4}, {0, 1}}));
  // Two terms are counted, the constant and x: 56 + 48 = 104 bytes.
  EXPECT_EQ(kvctrsize(&ctx, nullptr, dst, 0), 56 + 2 * 24);
  // A null source empties the target: the type becomes CT_UNB and the expression is released.
  kvassignctr(&ctx, dst, nullptr);
  EXPECT_EQ(kvctrtype(dst), CT_UNB);
  EXPECT_EQ(dst->expr, nullptr);
  kvdelctr(&ctx, src);
  kvdelctr(&ctx, dst);
  EXPECT_EQ(x->nref, 1);
}

TEST_F(LinTest, PostedConstraintOutlivesItsHoldersUntilTheProblemGoes) {
  kvmpvar *x = kvnewvar(&ctx);
  kvlinctr *kept = post(expr({{1, x}}, -1), CT_GEQ);
  kvdelctr(&ctx, kept);
  EXPECT_EQ(mainpb()->ctrs, kept);
  // No holder is left, yet the record and its expression stay, because the chain of the problem
  // still needs them.
  EXPECT_EQ(kept->nref, 0);
  EXPECT_NE(kept->expr, nullptr);
  // A hidden one becomes a dead record and leaves the head of the chain.
  kvlinctr *hidden = post(expr({{1, x}}), CT_LEQ);
  kvhidectr(&ctx, hidden, 1);
  kvdelctr(&ctx, hidden);
  EXPECT_EQ(mainpb()->ctrs, kept);
  // A null iterator starts the walk, and each call moves it on. The hidden constraint must not
  // turn up.
  kvlinctr *iter = nullptr;
  EXPECT_EQ(kvgetnextctr(&ctx, &iter), kept);
  EXPECT_EQ(kvgetnextctr(&ctx, &iter), nullptr);
  // One reference from the creation and one from the kept constraint. The term of the hidden one
  // has been released.
  EXPECT_EQ(x->nref, 2);
}

TEST_F(LinTest, TypeServicesOfTheFixedEntries) {
  kvlinctr *c = static_cast<kvlinctr *>(kvvalcreate(&ctx, KV_TYP_LINCTR, nullptr, 0));
  // The flags are set by hand to make visible that the next call clears them.
  c->flags |= KVCTR_FRESH | KVCTR_BOUND;
  // Given an existing value, the create service makes no new record: it adds a reference and
  // returns the same pointer, so two deletions are needed below.
  EXPECT_EQ(kvvalcreate(&ctx, KV_TYP_LINCTR, c, 0), c);
  EXPECT_EQ(c->nref, 2);
  EXPECT_FALSE(c->flags & (KVCTR_FRESH | KVCTR_BOUND));
  kvvaldelete(&ctx, KV_TYP_LINCTR, c);
  kvvaldelete(&ctx, KV_TYP_LINCTR, c);
  auto *v = static_cast<kvmpvar *>(kvvalcreate(&ctx, KV_TYP_MPVAR, nullptr, 0));
  EXPECT_EQ(kvvarsize(&ctx, nullptr, v, 0), 16);
  kvvaldelete(&ctx, KV_TYP_MPVAR, v);
  EXPECT_EQ(model.varnum.next, 0);
}

// This runs on the plain value fixture, without the problem that LinTest opens, so both services
// have to work when there is no main problem.
TEST_F(ValueTest, FixedEntriesServeBeforeAnyProblemExists) {
  auto *v = static_cast<kvmpvar *>(kvvalcreate(&ctx, KV_TYP_MPVAR, nullptr, 0));
  auto *c = static_cast<kvlinctr *>(kvvalcreate(&ctx, KV_TYP_LINCTR, nullptr, 0));
  EXPECT_EQ(v->number, 0);
  EXPECT_EQ(c->flags, KVCTR_NEW);
  kvvaldelete(&ctx, KV_TYP_LINCTR, c);
  kvvaldelete(&ctx, KV_TYP_MPVAR, v);
  EXPECT_EQ(model.varnum.next, 0);
}

// sum(i) (x_i + y_i) with x and y declared one after the other.
TEST_F(LinTest, SumsOfOverlappingPairs) {
  // Pair i holds numbers i and 1500 + i. From the second pair on, its first term falls between the
  // two halves gathered so far, so no sum can be made by simply joining two lists.
  const int half = 1500;
  std::vector<kvmpvar *> v(2 * half);
  for (auto &x : v) x = kvnewvar(&ctx);
  kvlinexp *e = nullptr, *r = nullptr;
  for (int i = 0; i < half; i++) {
    kvlinexp *pair = expr({{1, v[i]}, {2, v[half + i]}});
    // The new pair is the first operand here and the second one in r, which also runs through the
    // pairs backwards. Both sums start with a null operand.
    e = kvlinexpsum(&ctx, pair, e);
    r = kvlinexpsum(&ctx, r, expr({{1, v[half - 1 - i]}, {2, v[2 * half - 1 - i]}}));
  }
  Terms t = content(e);
  ASSERT_EQ(t.size(), 2u * half);
  // Numbers below 1500 come from the first half with coefficient 1, the others from the second
  // half with coefficient 2.
  for (int i = 0; i < 2 * half; i++) EXPECT_EQ(t[i], (std::pair<int, double>(i, i < half ? 1 : 2)));
  EXPECT_EQ(content(r), t);
  kvlinexpfree(&ctx, e);
  kvlinexpfree(&ctx, r);
}

TEST_F(ValueTest, WithoutAProblemAnAssignedConstraintStaysDetached) {
  kvlinctr src{};
  src.flags = KVCTR_NEW | (static_cast<uint32_t>(CT_GEQ) << KVCTR_TYPESHIFT);
  kvlinctr *c = kvnewctr(&ctx);
  kvassignctr(&ctx, c, &src);
  EXPECT_EQ(kvctrtype(c), CT_GEQ);
  // The type is still copied, but there is no problem to post to, so the constraint stays
  // detached.
  EXPECT_TRUE(kvctrisdetached(c));
  kvdelctr(&ctx, c);
}

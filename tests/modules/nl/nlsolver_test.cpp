// Entries of kvnl's published table that a solver module calls for single facts: token
// types and token expressions, copies, changed bits, a linear constraint as an
// expression, iteration over the current problem, and the quadratic terms of an
// expression. Reached through the table as a solver reaches them.
#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kvnl.h"
#include "nlclass.h"
#include "nlsolv.h"
#include "nlsolver.h"
#include "runtime/values/linctr.h"
#include "runtime/values/linexpr.h"
#include "runtime/values/mpvar.h"
#include "tests/modules/nl/nlbuilders.h"

namespace {

// A token type whose data is an int holding its value; copies and releases are counted.
struct TokenCounts {
  int copies = 0;
  int releases = 0;
};
// The callbacks below are plain functions, so they report through this one object. SetUp zeroes
// it, and each test therefore counts from 0.
TokenCounts counts;
// Gives every copy its own heap int, because releasetoken deletes whatever data it is handed.
// Returning the same pointer would delete it twice.
void *copytoken(kvexecctx *, void *, uint32_t, void *data) {
  ++counts.copies;
  return new int(*static_cast<int *>(data));
}
void releasetoken(kvexecctx *, void *, uint32_t, void *data) {
  ++counts.releases;
  delete static_cast<int *>(data);
}
double evaltoken(void *, void *, uint32_t, void *data, int *) { return *static_cast<int *>(data); }
// The last callback, the prepare step, may stay null here because no test in this group prepares
// or evaluates a token.
const kvnl_tokdesc kTokenType{7, copytoken, releasetoken, evaltoken, nullptr};

class NlSolverTest : public NlModuleTest {
 protected:
  void SetUp() override {
    NlModuleTest::SetUp();
    counts = {};
  }
};

TEST_F(NlSolverTest, TokenTypesRegisterOnlyBeforeTheRunsFirstNode) {
  auto regtoken = nlpublished.regtoken;
  auto tokenexpr = nlpublished.tokenexpr;
  int owner = 0;
  // The result is the index of the new type. Registering the same owner and descriptor again is
  // not merged with the first: it gets index 1.
  EXPECT_EQ(regtoken(&ctx, c, &owner, &kTokenType), 0);
  EXPECT_EQ(regtoken(&ctx, c, &owner, &kTokenType), 1);
  // Starts non-null, so the null check further down proves that the failed call returned null.
  void *none = &owner;
  // Indices 0 and 1 are taken, so 2 is the first one past the end; -1 tries the other side. The
  // data is null, which leaves nothing to free after a refusal.
  EXPECT_EQ(messages([&] { none = tokenexpr(&ctx, c, 2, nullptr); }), "NL: Invalid token index.\n");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(messages([&] { none = tokenexpr(&ctx, c, -1, nullptr); }), "NL: Invalid token index.\n");

  // The expression takes over the int: nlrelease at the end frees it through releasetoken, so the
  // test must not delete it. This is also the node that closes registration for the run.
  auto *e = static_cast<nlctr *>(tokenexpr(&ctx, c, 1, new int(5)));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->flags, NLF_CHANGED);
  EXPECT_EQ(e->refcount, 1u);
  EXPECT_EQ(e->root->kw, static_cast<uint32_t>(NL_TOKEN));
  EXPECT_EQ(e->root->extra, 1u);
  // The node stores an address inside c->toks, so that array must stay where it is while the
  // expression lives.
  EXPECT_EQ(e->root->b.ptr, &c->toks[1]);
  // 0 would be a valid index, so reading -2 afterwards shows that the refusal was really returned.
  // The count of used types then stays at 2.
  int rejected = 0;
  EXPECT_EQ(messages([&] { rejected = regtoken(&ctx, c, &owner, &kTokenType); }), "NL: Token registration rejected.\n");
  EXPECT_EQ(rejected, -2);
  EXPECT_EQ(c->ntokused, 2);
  nlrelease(&ctx, c, e);
  EXPECT_EQ(counts.releases, 1);
}

TEST_F(NlSolverTest, CopyingATokenExpressionCopiesAndReleasesItsDataOnceEach) {
  ASSERT_EQ(nlpublished.regtoken(&ctx, c, nullptr, &kTokenType), 0);
  auto *e = static_cast<nlctr *>(nlpublished.tokenexpr(&ctx, c, 0, new int(3)));
  auto *copy = static_cast<nlctr *>(nlpublished.dupctr(&ctx, c, e));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(counts.copies, 1);
  EXPECT_EQ(copy->refcount, 1u);
  EXPECT_EQ(copy->flags, 0u);
  // Different addresses with an equal value show a deep copy, so either expression can be released
  // first without harming the other. The copy also starts with no flags set.
  EXPECT_NE(copy->root->a.ptr, e->root->a.ptr);
  EXPECT_EQ(*static_cast<int *>(copy->root->a.ptr), 3);
  nlrelease(&ctx, c, copy);
  EXPECT_EQ(counts.releases, 1);
  nlrelease(&ctx, c, e);
  EXPECT_EQ(counts.releases, 2);
  EXPECT_EQ(nlpublished.dupctr(&ctx, c, nullptr), nullptr);
}

TEST_F(NlSolverTest, ChangedBitIsTakenOnceAndNullAnswersAsChanged) {
  auto take = nlpublished.takeflag;
  auto test = nlpublished.testflag;
  EXPECT_EQ(take(nullptr), 1);
  EXPECT_EQ(test(nullptr), 0);
  nlctr *e = value(k(1.0));
  // The changed bit is mixed with another flag and low bits to show that taking it clears nothing
  // else. Testing leaves the bit set, so the first take still returns 0x100 (the bit itself, not
  // 1) and the second returns 0.
  e->flags = NLF_CHANGED | NLF_INPROB | 2;
  EXPECT_EQ(test(e), 0x100);
  EXPECT_EQ(take(e), 0x100);
  EXPECT_EQ(take(e), 0);
  EXPECT_EQ(e->flags, NLF_INPROB | 2);
  nlrelease(&ctx, c, e);
}

TEST_F(NlSolverTest, LinearConstraintBecomesAnUntypedChangedExpression) {
  kvmpvar *x = var();
  kvlinctr *l = kvnewctr(&ctx);
  l->expr = kvlinexpaddterm(&ctx, nullptr, kvnewterm(&ctx, 2.0, x));  // 2x <= 0
  // Gives the source a type, so that the zero NLF_TYPE bits checked below show that the conversion
  // does not carry it over.
  kvsetctrtype(l, CT_LEQ);
  auto *e = static_cast<nlctr *>(nlpublished.fromlinctr(&ctx, c, l));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->flags & NLF_TYPE, 0u);
  EXPECT_EQ(e->flags & NLF_CHANGED, NLF_CHANGED);
  EXPECT_EQ(e->refcount, 1u);
  // The conversion leaves the linear constraint with its caller, so both are freed here
  // separately. The variable goes last, after the terms that name it.
  nlrelease(&ctx, c, e);
  EXPECT_EQ(nlpublished.fromlinctr(&ctx, c, nullptr), nullptr);
  kvdelctr(&ctx, l);
  kvdelvar(&ctx, x);
}

TEST_F(NlSolverTest, CurrentProblemsRowsInitialValuesAndChangedMark) {
  auto nextrow = nlpublished.nextrow;
  auto nextinit = nlpublished.nextinit;
  auto cellvalue = nlpublished.cellvalue;
  auto changed = nlpublished.probchanged;
  // A null iterator asks for the first row. Each call leaves it at the cell just returned, and the
  // call that finds no more rows sets it back to null.
  void *iter = nullptr;
  EXPECT_EQ(nextrow(&ctx, c, &iter), nullptr);  // no current problem
  EXPECT_EQ(changed(&ctx, c), 0);

  nlctr *a = value(nullptr), *b = value(nullptr);
  // Cells are declared back to front because each one holds the address of its successor. They
  // live on the stack, so only the values a and b need releasing at the end.
  nlctrcell second{nullptr, b}, first{&second, a};
  nlterm init2{nullptr, nullptr, -2.5}, init1{&init2, nullptr, 4.0};
  nlprob prob{0, NLP_CHANGED, &first, &init1, nullptr, nullptr};
  setcurrent(&prob);
  EXPECT_EQ(changed(&ctx, c), 1);
  EXPECT_EQ(nextrow(&ctx, c, &iter), a);
  EXPECT_EQ(iter, &first);
  EXPECT_EQ(nextrow(&ctx, c, &iter), b);
  EXPECT_EQ(nextrow(&ctx, c, &iter), nullptr);
  EXPECT_EQ(iter, nullptr);

  // An arbitrary non-null address that is never dereferenced: the null read afterwards must have
  // been written by nextinit, since init1 has no variable.
  kvmpvar *var = reinterpret_cast<kvmpvar *>(&prob);
  double v = 0.0;
  // Unlike nextrow, this has no separate iterator: null starts the list, and the returned cell is
  // passed back in to get the next one.
  void *cell = nextinit(&ctx, c, nullptr, &var, &v);
  EXPECT_EQ(cell, &init1);
  EXPECT_EQ(var, nullptr);
  EXPECT_EQ(v, 4.0);
  cell = nextinit(&ctx, c, cell, &var, &v);
  EXPECT_EQ(cell, &init2);
  EXPECT_EQ(v, -2.5);
  const double expected = -2.5;
  // cellvalue returns the 64 bits of the double as an integer, not a converted number, so the
  // expected value is compared by its bit pattern.
  EXPECT_EQ(cellvalue(cell), std::bit_cast<uint64_t>(expected));
  EXPECT_EQ(cellvalue(nullptr), 0u);
  EXPECT_EQ(nextinit(&ctx, c, cell, &var, &v), nullptr);
  EXPECT_EQ(v, -2.5);  // untouched at the end
  prob.flags = 0;
  EXPECT_EQ(changed(&ctx, c), 0);
  nlrelease(&ctx, c, a);
  nlrelease(&ctx, c, b);
}

TEST_F(NlSolverTest, QuadraticTermsComeSortedWithTheConstantApart) {
  auto getqterms = nlpublished.getqterms;
  auto freeblock = nlpublished.freeblock;
  kvmpvar *x = var(), *y = var();
  // 3 + 2x + x*y
  nlctr *e = value(sum(k(3.0), sum(t(x, 2.0), prod(t(x), t(y)))));
  nlctr *linear = value(sum(k(1.0), t(x, 4.0)));
  // The result is 0 for a null expression, 1 for linear, 2 for quadratic and 4 for the sine below.
  // The three outputs may be null when only this is wanted.
  EXPECT_EQ(getqterms(&ctx, c, linear, 0, nullptr, nullptr, nullptr), 1);  // the degree alone
  EXPECT_EQ(getqterms(&ctx, c, nullptr, 0, nullptr, nullptr, nullptr), 0);

  int count = -1;
  qtermentry *terms = nullptr;
  double constant = 0.0;
  // With the fourth argument 0, linear terms are listed too. 2x comes first as coefficient 2 with
  // a null and b = x, then x*y as coefficient 1 with both set; the 3 goes to constant.
  EXPECT_EQ(getqterms(&ctx, c, e, 0, &count, &terms, &constant), 2);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(constant, 3.0);
  EXPECT_EQ(terms[0].coef, 2.0);
  EXPECT_EQ(terms[0].a, nullptr);
  EXPECT_EQ(terms[0].b, x);
  EXPECT_EQ(terms[1].coef, 1.0);
  EXPECT_EQ(terms[1].a, x);
  EXPECT_EQ(terms[1].b, y);
  // The caller owns the returned array and must hand it to freeblock before terms is overwritten
  // by the next call.
  freeblock(&ctx, c, terms);

  EXPECT_EQ(getqterms(&ctx, c, e, 1, &count, &terms, nullptr), 2);  // linear terms dropped
  ASSERT_EQ(count, 1);
  EXPECT_EQ(terms[0].a, x);
  freeblock(&ctx, c, terms);

  nlctr *nonlinear = value(un(NL_SIN, t(x)));
  // A leftover value, like the freed address still in terms: the checks below show that all three
  // outputs are reset even when there is nothing quadratic to report.
  constant = 9.0;
  EXPECT_EQ(getqterms(&ctx, c, nonlinear, 0, &count, &terms, &constant), 4);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(terms, nullptr);
  EXPECT_EQ(constant, 0.0);
  for (nlctr *v : {e, linear, nonlinear}) nlrelease(&ctx, c, v);
  kvdelvar(&ctx, x);
  kvdelvar(&ctx, y);
}

// The table is an outside interface: service 5 is this table of 37 entries, each in its
// slot. The entries private to kvnl's sources are checked by what they do.
TEST_F(NlSolverTest, TheTableHoldsEveryEntryInItsSlot) {
  // Adding or removing an entry stops the build here, a reminder to bring the slot list below into
  // line.
  static_assert(sizeof nlpublished == 37 * sizeof(void *));
  EXPECT_EQ(service(KVDSO_SVC_INTERFACE), static_cast<const void *>(&nlpublished));
  // the slots as a solver reads them
  const auto *slotof = static_cast<void *const *>(service(KVDSO_SVC_INTERFACE));
  // The functions have different signatures, so they are compared as plain addresses. A swapped
  // pair would still compile but would fail here under its slot number.
  const std::vector<std::pair<int, void *>> slots = {
      {KVNL_GETPROB, reinterpret_cast<void *>(nlgetprob)},
      {KVNL_FREEPROBPARTS, reinterpret_cast<void *>(nlfreeprobparts)},
      {KVNL_EVALROWS, reinterpret_cast<void *>(nlevalrows)},
      {KVNL_EVALGRAD, reinterpret_cast<void *>(nlevalgrad)},
      {KVNL_EVALHESS, reinterpret_cast<void *>(nlevalhess)},
      {KVNL_HESSVEC, reinterpret_cast<void *>(nlhessvec)},
      {KVNL_SETPROBSTAT, reinterpret_cast<void *>(nlsetprobstat)},
      {KVNL_ROWNUMBER, reinterpret_cast<void *>(nlrownumber)},
      {KVNL_CTRROW, reinterpret_cast<void *>(nlctrrow)},
      {KVNL_NEXTROW, reinterpret_cast<void *>(nlnextrow)},
      {KVNL_NEXTINIT, reinterpret_cast<void *>(nlnextinit)},
      {KVNL_CELLVALUE, reinterpret_cast<void *>(nlcellvalue)},
      {KVNL_EVALSOL, reinterpret_cast<void *>(nlevalsol)},
      {KVNL_PREPARE, reinterpret_cast<void *>(nlprepare)},
      {KVNL_FREEPREP, reinterpret_cast<void *>(nlfreeprep)},
      {KVNL_LINPART, reinterpret_cast<void *>(nllinpart)},
      {KVNL_GETQTERMS, reinterpret_cast<void *>(nlgetqterms)},
      {KVNL_FREEBLOCK, reinterpret_cast<void *>(nlfreeblock)},
      {KVNL_TAKEFLAG, reinterpret_cast<void *>(nltakeflag)},
      {KVNL_TESTFLAG, reinterpret_cast<void *>(nltestflag)},
      {KVNL_REGTOKEN, reinterpret_cast<void *>(nlregtoken)},
      {KVNL_TOKENEXPR, reinterpret_cast<void *>(nltokenexpr)},
      {KVNL_DUPCTR, reinterpret_cast<void *>(nldupctr)},
      {KVNL_FROMLINCTR, reinterpret_cast<void *>(nlfromlinctr)},
      {KVNL_COUNTVARS, reinterpret_cast<void *>(nlcountvars)},
      {KVNL_REGVAR, reinterpret_cast<void *>(nlregvar)},
      {KVNL_CHKQUAD, reinterpret_cast<void *>(nlchkquad)},
  };
  for (auto [slot, fn] : slots) EXPECT_EQ(slotof[slot], fn) << "slot " << slot;
  // Entries absent from the list above are at least required to be filled in.
  for (int slot = 0; slot < KVNL_NENTRIES; ++slot) EXPECT_NE(slotof[slot], nullptr) << "slot " << slot;
  // Counts the matches, because the check inside the loop never runs if code 1960 is missing; the
  // final count must be exactly 1.
  int setinitval = 0;
  for (int j = 0; j < table->nfct; ++j)
    if (table->fcts[j].code == 1960) {
      EXPECT_EQ(table->fcts[j].fct, nlpublished.setinitval);
      ++setinitval;
    }
  EXPECT_EQ(setinitval, 1);
  // the two hooks, which share a form, by where they land
  int data = 0;
  // The address of nltestflag serves only as a recognisable value to look for in the context.
  // Setting the first hook must leave the second null, which tells the two setters apart.
  auto sethook = [&](kvnl_sethook_fn set) { return set(&ctx, c, reinterpret_cast<void *>(&nltestflag), &data); };
  EXPECT_EQ(sethook(nlpublished.sethook1), 0);
  EXPECT_EQ(reinterpret_cast<void *>(c->hook1fn), reinterpret_cast<void *>(&nltestflag));
  EXPECT_EQ(c->hook2fn, nullptr);
  EXPECT_EQ(sethook(nlpublished.sethook2), 0);
  EXPECT_EQ(reinterpret_cast<void *>(c->hook2fn), reinterpret_cast<void *>(&nltestflag));
  // Removes both hooks, so that the context keeps neither the borrowed function nor the address of
  // the local data.
  nlpublished.sethook1(&ctx, c, nullptr, nullptr);
  nlpublished.sethook2(&ctx, c, nullptr, nullptr);
  // the first word of a record, and the constant of a sum
  EXPECT_EQ(nlpublished.exprkind(&data), 0u);
  nlnode *constant = k(2.5);
  EXPECT_EQ(nlpublished.constvalue(constant), 2.5);
  // k() yields a bare node, not a counted nlctr, so it is freed with delexpr and not with
  // nlrelease.
  delexpr(&ctx, c, constant);
}

TEST_F(NlSolverTest, ListRowOfAValueNeedsItsProblemAndItsNumber) {
  auto ctrrow = nlpublished.ctrrow;
  EXPECT_EQ(ctrrow(&ctx, nullptr, nullptr), -1);
  nlctr *e = value(nullptr);
  // The stored number counts from 1 and the answer from 0, so 3 becomes 2 once the problem flag is
  // set. A stored 0 means no row and gives -1 even with the flag.
  e->reserved = 3;                          // the extraction's third list row
  EXPECT_EQ(ctrrow(&ctx, nullptr, e), -1);  // not in a problem
  e->flags |= NLF_INPROB;
  EXPECT_EQ(ctrrow(&ctx, nullptr, e), 2);
  e->reserved = 0;
  EXPECT_EQ(ctrrow(&ctx, nullptr, e), -1);
  e->flags = 0;
  nlrelease(&ctx, c, e);
}

}  // namespace

// Problems: main problem, table and its limit, posting, objectives, copy, `with` frames
// over base, extension and composite types, solution values, host accessors.
#include "linexpr_fixture.h"

namespace {

// Solver answering column j with 10 + j (kind 0) or -j (kind 1), row i with 100 + i
// (kind 0, slack) or 0.5 (kind 1, dual).
double fakecol(kvexecctx *, void *, int kind, int col) { return kind == 0 ? 10.0 + col : -col; }
double fakerow(kvexecctx *, void *, int kind, int row) { return kind == 0 ? 100.0 + row : 0.5; }
// Counts the calls of fakerelease; a test sets it to 0 before the step it measures.
int released = 0;
void fakerelease(kvexecctx *, void *) { released++; }
int fakeload(kvexecctx *, void *, void *) { return 0; }

}  // namespace

// Gives the tests a solved problem without running a solver: solve fills in the column data that a
// load would leave, and the fake callbacks answer with numbers computed from the column or row.
// The other helpers push operands for the runtime entry points and collect a problem's
// constraints.
class ProblemTest : public LinTest {
 protected:
  // The last entry, the row value function, starts out null, so tests first see the values without
  // it and then set rowvalue themselves.
  kvsolveriface solver{{}, {}, fakeload, fakerelease, fakecol, nullptr};

  // Marks p solved with the variables as its columns (0, 1, ...) in that order.
  void solve(kvproblem *p, std::initializer_list<kvmpvar *> cols) {
    // The column table comes from the problem's own memory manager, so it belongs to the problem
    // and no test frees it.
    p->solver = &solver;
    p->status = KVPB_SOLVED;
    p->mat.ncols = static_cast<int>(cols.size());
    p->mat.coltab = static_cast<kvmpvar **>(kvallocmem(&p->mm, sizeof(kvmpvar *) * cols.size(), 0));
    int j = 0;
    for (kvmpvar *v : cols) {
      p->mat.coltab[j] = v;
      v->column = j++;
    }
    // The numbers in v->column hold for one problem at a time, the one colprob names. Without this
    // line the lookups would not take these columns as current.
    model.colprob = p;
  }

  // Works for entry points that take one pointer and leave one real in its place; a null operand
  // is allowed and has its own expected result.
  double query(int (*fn)(kvexecctx *), void *operand) {
    push_ptr(operand);
    EXPECT_EQ(fn(&ctx), KV_ST_OK);
    return pop_real();
  }

  // A positive type opens the given value, which lies under the type word. A negative one asks for
  // a new anonymous problem of that type, and 0 names the main problem, so neither has a value to
  // push.
  int open(int type, void *value) {
    if (type > 0) push_ptr(value);
    push_int(type);
    return kvifopenpb(&ctx);
  }

  // Walks the chain from its head, so the result shows the stored order, with the latest posted
  // constraint first.
  std::vector<kvlinctr *> chain(kvproblem *p) {
    std::vector<kvlinctr *> out;
    for (kvlinctr *c = p->ctrs; c; c = c->next) out.push_back(c);
    return out;
  }
};

TEST_F(ProblemTest, MainProblemIsCreatedOnce) {
  kvproblem *main = mainpb();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->index, 0);
  EXPECT_EQ(kvcurpb(&ctx), main);
  EXPECT_EQ(ctx.maxunsorted, 256);
  EXPECT_EQ(model.savedprobs[0], main);
  ASSERT_NE(model.pbdefcomps[1], nullptr);  // the extension entry has its main instance
  EXPECT_EQ(ctx.probslots[2], model.pbdefcomps[1]);
  // The main problem is not opened as a block; the caller gets a status of its own instead of
  // KV_ST_OK.
  EXPECT_EQ(open(0, nullptr), KV_ST_MAINPROB);
}

TEST_F(ProblemTest, TableGrowsByEightUpToItsLimit) {
  // The table grows by 8 slots a step. 65520 still grows to 65528, but the next step would reach
  // 65536 and is refused with -1.
  EXPECT_EQ(kvpbtablegrowth(8), 16);
  EXPECT_EQ(kvpbtablegrowth(65520), 65528);
  EXPECT_EQ(kvpbtablegrowth(65528), -1);
  std::vector<kvproblem *> pbs;
  for (int i = 0; i < 20; i++) pbs.push_back(kvnewproblem(&ctx));
  for (int i = 0; i < 20; i++) EXPECT_EQ(pbs[i]->index, i + 1);
  // Twenty problems and the main one need 21 slots, and steps of 8 round that up to 24.
  EXPECT_EQ(mainpb()->tabsize, 24);
  // pbs[4] has index 5 and pbs[9] index 10. Freed slots are reused last in, first out, so 10 is
  // handed out before 5.
  kvdelproblem(&ctx, pbs[4]);
  kvdelproblem(&ctx, pbs[9]);
  EXPECT_EQ(kvnewproblem(&ctx)->index, 10);  // the most recently freed slot
  EXPECT_EQ(kvnewproblem(&ctx)->index, 5);
  EXPECT_EQ(kvpbbyindex(&ctx, 5)->index, 5);
  EXPECT_GT(kvpbmemsize(&model), 0u);
}

TEST_F(ProblemTest, AFullTableRefusesANewProblem) {
  kvproblem *main = mainpb();
  while (main->freehead) kvnewproblem(&ctx);
  // With the free slots used up, the next problem has to grow the table, which the faked size
  // forbids. The real size is kept so that nothing later goes by the faked one.
  const int size = main->tabsize;
  main->tabsize = 65528;  // as if every step had been taken
  // A non-null start value makes the null check below prove that the call returned null.
  kvproblem *p = reinterpret_cast<kvproblem *>(1);
  EXPECT_EQ(messages([&] { p = kvnewproblem(&ctx); }),
            "Kavri: E-2: General error in `resizepb' (Too many MP problems).\n");
  EXPECT_EQ(p, nullptr);
  main->tabsize = size;
}

TEST_F(ProblemTest, CopyKeepsOrderSkipsHiddenAndOwnsTheCopies) {
  kvmpvar *x = kvnewvar(&ctx);
  // The constants -1, -2 and -3 serve as labels: they tell the copies apart afterwards, whatever
  // their place in the chain.
  kvlinctr *c1 = post(expr({{1, x}}, -1), CT_GEQ);
  kvlinctr *hidden = post(expr({{1, x}}, -2), CT_GEQ);
  kvhidectr(&ctx, hidden, 1);
  kvlinctr *c3 = post(expr({{1, x}}, -3), CT_LEQ);
  kvlinctr *untyped = kvnewctr(&ctx);
  kvproblem *d = kvnewproblem(&ctx);
  EXPECT_EQ(kvpbcopy(&ctx, d, mainpb(), 0), 0);
  std::vector<kvlinctr *> copies = chain(d);
  ASSERT_EQ(copies.size(), 2u);
  // Posting puts a constraint at the head, so c3 precedes c1, and the copy keeps that order while
  // leaving out the hidden and the untyped one.
  EXPECT_EQ(kvctrtype(copies[0]), CT_LEQ);  // c3 stands first in both chains
  EXPECT_EQ(kvlinexppseudo(copies[0]->expr, kvunitvarnum), -3);
  EXPECT_EQ(kvlinexppseudo(copies[1]->expr, kvunitvarnum), -1);
  for (kvlinctr *c : copies) {
    // A count of 0 means that no one but the problem holds the copy, so deleting d is enough to
    // release it.
    EXPECT_EQ(c->nref, 0);
    EXPECT_EQ(kvctrpb(c), d->index);
  }
  EXPECT_EQ(kvcurpb(&ctx), mainpb());
  // Appending (mode 0x2000) keeps what d had, ahead of nothing it reorders.
  kvpbcopy(&ctx, d, mainpb(), KVSVC_CONST);
  EXPECT_EQ(chain(d).size(), 4u);
  // The two new copies stand at positions 0 and 1, and the earlier ones follow in their old order
  // from position 2.
  EXPECT_EQ(chain(d)[2], copies[0]);
  for (kvlinctr *c : {c1, hidden, c3, untyped}) kvdelctr(&ctx, c);
  kvdelproblem(&ctx, d);
  // Releasing c1 and c3 gave up only the test's hold on them. Each still counts x once, on top of
  // x's own reference, while the copies in d went with it.
  EXPECT_EQ(x->nref, 1 + 2);  // c1 and c3 stay posted on the main problem
}

TEST_F(ProblemTest, ReleasingAProblemDetachesItsConstraints) {
  kvmpvar *x = kvnewvar(&ctx);
  ASSERT_EQ(open(-static_cast<int>(kBase), nullptr), KV_ST_OK);
  kvproblem *p = kvcurpb(&ctx);
  EXPECT_NE(p, mainpb());
  // Both constraints are posted on the anonymous problem, but the test keeps a reference only to
  // this one. Closing releases the problem: the unheld one goes with it, the held one stays as a
  // detached constraint without a row.
  kvlinctr *held = post(expr({{1, x}}), CT_EQ);
  kvlinctr *alone = post(expr({{2, x}}), CT_EQ);
  kvdelctr(&ctx, alone);
  EXPECT_EQ(kvifclosepb(&ctx), KV_ST_OK);
  EXPECT_EQ(kvcurpb(&ctx), mainpb());
  EXPECT_TRUE(kvctrisdetached(held));
  EXPECT_EQ(held->row, -1);
  EXPECT_EQ(x->nref, 2);  // only the held constraint's term remains
  kvdelctr(&ctx, held);
  EXPECT_EQ(x->nref, 1);
}

TEST_F(ProblemTest, ClosingWithoutAnOpenProblem) {
  int rc = 0;
  EXPECT_EQ(messages([&] { rc = kvifclosepb(&ctx); }), "Kavri: E-2: General error in `pbclose' (no pb!).\n");
  EXPECT_EQ(rc, KV_ST_REPORTED);
  EXPECT_EQ(messages([&] { rc = open(kBase, nullptr); }), "Kavri: E-1006: Null reference (openpb).\n");
  EXPECT_EQ(rc, KV_ST_REPORTED);
}

TEST_F(ProblemTest, WithBlocksSwitchEveryComponentAndRestoreThem) {
  void *ext0 = ctx.probslots[2];
  // The composite type has a base and an extension component, so opening it switches the current
  // problem and slot 2 together.
  ASSERT_EQ(open(-static_cast<int>(kComp), nullptr), KV_ST_OK);
  kvproblem *inner = kvcurpb(&ctx);
  void *ext1 = ctx.probslots[2];
  EXPECT_NE(inner, mainpb());
  EXPECT_NE(ext1, ext0);
  ASSERT_EQ(open(-static_cast<int>(kExt), nullptr), KV_ST_OK);  // nested: extension only
  EXPECT_EQ(kvcurpb(&ctx), inner);
  EXPECT_NE(ctx.probslots[2], ext1);
  // Blocks close in the reverse order of opening, and each close brings back what its own open
  // replaced: first the composite's extension, then the main problem with its extension.
  EXPECT_EQ(kvifclosepb(&ctx), KV_ST_OK);
  EXPECT_EQ(ctx.probslots[2], ext1);
  EXPECT_EQ(kvifclosepb(&ctx), KV_ST_OK);
  EXPECT_EQ(kvcurpb(&ctx), mainpb());
  EXPECT_EQ(ctx.probslots[2], ext0);
  EXPECT_EQ(static_cast<ExtPb *>(ext1)->nref, 0);  // the anonymous composite went
}

TEST_F(ProblemTest, OpeningAGivenProblemTakesAReference) {
  // A composite value is an array of pointers to its components, here the base problem and then
  // the extension.
  auto **comp = static_cast<void **>(kvvalcreate(&ctx, kComp, nullptr, 0));
  auto *base = static_cast<kvproblem *>(comp[0]);  // the base component comes first
  ASSERT_EQ(LinTest::types[2].index, 2);
  EXPECT_EQ(open(kComp, comp), KV_ST_OK);
  // The open block holds a second reference to the given problem. Closing drops that one only, so
  // the composite stays the test's to delete.
  EXPECT_EQ(base->nref, 2);
  EXPECT_EQ(ctx.probslots[2], comp[1]);
  EXPECT_EQ(kvifclosepb(&ctx), KV_ST_OK);
  EXPECT_EQ(base->nref, 1);
  kvvaldelete(&ctx, kComp, comp);
}

TEST_F(ProblemTest, CopyAcrossTypes) {
  kvmpvar *x = kvnewvar(&ctx);
  kvlinctr *c = post(expr({{1, x}}), CT_GEQ);
  auto **comp = static_cast<void **>(kvvalcreate(&ctx, kComp, nullptr, 0));
  // main problem -> composite: its base component.
  push_ptr(mainpb());
  // Operands go in as source, source type, target, target type.
  push_int(kBase);
  push_ptr(comp);
  push_int(kComp);
  EXPECT_EQ(kvifcopypb(&ctx), KV_ST_OK);
  EXPECT_EQ(chain(static_cast<kvproblem *>(comp[0])).size(), 1u);
  // composite -> extension: the matching component is copied, the base has nowhere to go.
  void *ext = ctx.probslots[2];
  push_ptr(comp);
  push_int(kComp);
  push_ptr(ext);
  push_int(kExt);
  int rc = 0;
  EXPECT_EQ(messages([&] { rc = kvifcopypb(&ctx); }), "Kavri: E-2: General error in `pbcopy' (type not found).\n");
  EXPECT_EQ(rc, KV_ST_REPORTED);
  // A refused copy still takes its four operands off the stack.
  EXPECT_EQ(ctx.sp, stack);
  kvvaldelete(&ctx, kComp, comp);
  kvdelctr(&ctx, c);
}

TEST_F(ProblemTest, SolutionValuesBeforeAnySolve) {
  kvmpvar *x = kvnewvar(&ctx), *y = kvnewvar(&ctx);
  kvlinctr *c = post(expr({{1, x}, {1, y}}, -3), CT_GEQ);  // x + y >= 3
  // Without a solution the variables count as 0, which leaves the constant term -3. Slack,
  // activity and dual are plain zeros, and a null constraint also reads as 0.
  EXPECT_EQ(query(kvifctrval, c), -3);
  EXPECT_EQ(query(kvifslack, c), 0);
  EXPECT_EQ(query(kvifactivity, c), 0);
  EXPECT_EQ(query(kvifdual, c), 0);
  EXPECT_EQ(query(kvifvarsol, x), 0);
  EXPECT_EQ(query(kvifctrval, nullptr), 0);
  EXPECT_EQ(kvifobjval(&ctx), KV_ST_OK);
  EXPECT_EQ(pop_real(), 0);
  ctx.stackend = ctx.sp + 1;  // no room for the objective value
  EXPECT_EQ(kvifobjval(&ctx), KV_ST_NOSTACK);
  ctx.stackend = stack + 32;
  kvdelctr(&ctx, c);
}

TEST_F(ProblemTest, SolutionValuesFromTheSolver) {
  kvmpvar *x = kvnewvar(&ctx), *y = kvnewvar(&ctx), *z = kvnewvar(&ctx);
  kvlinctr *c = post(expr({{1, x}, {2, y}, {5, z}}, -3), CT_LEQ);
  // Column j answers 10 + j, so x gives 10 and y gives 11, while z without a column counts as 0.
  solve(mainpb(), {x, y});  // z has no column
  mainpb()->mat.objval = 42;
  EXPECT_EQ(query(kvifvarsol, x), 10);
  EXPECT_EQ(query(kvifrcost, y), -1);
  EXPECT_EQ(query(kvifvarsol, z), 0);
  // This is -3 + 10 + 22 = 29. The slack is then -29, and the activity leaves out the constant: 29
  // + 3 = 32.
  const double value = -3 + 10 + 2 * 11;
  EXPECT_EQ(query(kvifctrval, c), value);
  EXPECT_EQ(query(kvifslack, c), -value);  // no row value function
  EXPECT_EQ(query(kvifactivity, c), value + 3);
  EXPECT_EQ(query(kvifdual, c), 0);
  // With a row function the slack comes from the solver: row 4 gives 104, and the activity follows
  // from it as 3 - 104 = -101.
  solver.rowvalue = fakerow;
  c->row = 4;
  EXPECT_EQ(query(kvifslack, c), 104);
  EXPECT_EQ(query(kvifactivity, c), 3 - 104);
  EXPECT_EQ(query(kvifdual, c), 0.5);
  EXPECT_EQ(kvgetctrrow(&ctx, c), 4);
  EXPECT_EQ(kvifobjval(&ctx), KV_ST_OK);
  EXPECT_EQ(pop_real(), 42);
  released = 0;
  // Clearing lets the solver release its data once and also undoes the column marks, so x no
  // longer claims a column of a matrix that is gone.
  kvpbclearmatrix(&ctx, mainpb());
  EXPECT_EQ(released, 1);
  EXPECT_EQ(x->column, -1);
  EXPECT_EQ(model.colprob, nullptr);
  kvdelctr(&ctx, c);
}

TEST_F(ProblemTest, AReleasedColumnVariableLeavesThePlaceholder) {
  kvmpvar *x = kvnewvar(&ctx);
  solve(mainpb(), {x});
  kvdelvar(&ctx, x);
  EXPECT_EQ(mainpb()->mat.coltab[0], &mainpb()->mat.placeholder);
}

TEST_F(ProblemTest, ColumnsThroughTheNumberMapOfAnInactiveProblem) {
  kvmpvar *x = kvnewvar(&ctx), *y = kvnewvar(&ctx);
  kvproblem *p = mainpb();
  // The map runs from variable number lownum to highnum. As no solve made these columns current,
  // lookups go through it: x, number 0, gives 7, and y gives -1 for no column.
  int32_t map[] = {7, -1};
  p->mat.num2col = map;
  p->mat.lownum = 0;
  p->mat.highnum = 1;
  EXPECT_EQ(kvgetvarcol(&ctx, x), 7);
  EXPECT_EQ(kvgetvarcol(&ctx, y), -1);
  // The map is a local array, so the problem must forget it before the test ends.
  p->mat.num2col = nullptr;
}

TEST_F(ProblemTest, ObjectiveHidingAndStatus) {
  kvmpvar *x = kvnewvar(&ctx);
  kvlinctr *obj = kvnewctr(&ctx);
  obj->expr = expr({{1, x}});
  // Both flags are set by hand so that the check below can show that kvsetobjective clears them.
  obj->flags |= KVCTR_BOUND | KVCTR_FRESH;
  mainpb()->status = 0;
  EXPECT_EQ(kvsetobjective(&ctx, obj), mainpb());
  EXPECT_EQ(kvgetobjective(&ctx), obj);
  EXPECT_EQ(obj->nref, 2);
  EXPECT_FALSE(obj->flags & (KVCTR_BOUND | KVCTR_FRESH));
  EXPECT_EQ(mainpb()->status, KVPB_OBJCHANGED);
  kvlinctr *c = post(expr({{1, x}}), CT_GEQ);
  // Overwrites the status after the posting. The query still adds KVPB_MODIFIED, so it looks at
  // more than this field.
  mainpb()->status = KVPB_SIZED;
  EXPECT_EQ(kvgetpbstatus(&ctx), KVPB_SIZED | KVPB_MODIFIED);
  mainpb()->status = 0;
  kvhidectr(&ctx, c, 0);  // no change
  EXPECT_EQ(mainpb()->status, 0u);
  kvhidectr(&ctx, c, 1);
  EXPECT_EQ(mainpb()->status, KVPB_MODIFIED);
  kvdelctr(&ctx, obj);
  kvdelctr(&ctx, c);
}

TEST_F(ProblemTest, ComponentsOfProblemTypes) {
  int comp = -1;
  // The return value is the cursor for the next call, and 0 ends the walk; the component comes
  // back through the last argument. Types without components, such as 13 and 99, end at once.
  EXPECT_EQ(KVDAgetnextpbcomp(&model, 0, kBase, &comp), 1);
  EXPECT_EQ(comp, 0);
  EXPECT_EQ(KVDAgetnextpbcomp(&model, 1, kBase, &comp), 0);
  EXPECT_EQ(KVDAgetnextpbcomp(&model, 0, kExt, &comp), 1);
  EXPECT_EQ(comp, static_cast<int>(kExt));
  std::vector<int> comps;
  for (int it = KVDAgetnextpbcomp(&model, 0, kComp, &comp); it; it = KVDAgetnextpbcomp(&model, it, kComp, &comp))
    comps.push_back(comp);
  EXPECT_EQ(comps, (std::vector<int>{0, static_cast<int>(kExt)}));  // the base first
  EXPECT_EQ(KVDAgetnextpbcomp(&model, 0, 13, &comp), 0);
  EXPECT_EQ(KVDAgetnextpbcomp(&model, 0, 99, &comp), 0);
}

TEST_F(ProblemTest, ASecondComponentListIsRefused) {
  // Entry 2 already has its component list from the fixture, so a second definition must fail
  // instead of replacing it.
  const uint32_t codes[] = {0};
  int rc = 0;
  EXPECT_EQ(messages([&] { rc = kvdefpbcomps(&ctx, 2, 1, codes); }), "Kavri: E-87: User type data corrupted.\n");
  EXPECT_EQ(rc, 1);
}

TEST_F(ProblemTest, HostSelectsTheProblemOfLaterQueries) {
  kvproblem *other = kvnewproblem(&ctx);
  EXPECT_EQ(KVDAselectprob(&model, kBase, other), 0);
  EXPECT_EQ(model.savedprobs[0], other);
  // A type other than 0 needs an instance, so null is refused here, while type 0 with null goes
  // back to the main problem.
  EXPECT_EQ(KVDAselectprob(&model, kBase, nullptr), 1);
  EXPECT_EQ(KVDAselectprob(&model, 0, nullptr), 0);
  EXPECT_EQ(model.savedprobs[0], mainpb());
  // A fresh context stands for a later query by the host: it has its own memory and takes the
  // current problem from what the model saved.
  kvexecctx query{};
  query.model = &model;
  kvinitmeman(&query.mm, 0, KVMEM_KIND_ROUND);
  EXPECT_EQ(kvloadsavedpb(&query), 0);
  EXPECT_EQ(kvcurpb(&query), mainpb());
  kvclearmeman(&query.mm);
  // A set runctx marks the model as running, and during a run the host may not change the
  // selection.
  model.runctx = &ctx;
  EXPECT_EQ(KVDAselectprob(&model, 0, nullptr), 1);
  model.runctx = nullptr;
  kvdelproblem(&ctx, other);
}

TEST(ProblemHostTest, SelectionBeforeAnyRunIsRefused) {
  kvmodel model{};
  EXPECT_EQ(KVDAselectprob(&model, 0, nullptr), 1);
}

TEST_F(ProblemTest, PostingRecordsTheSourceLocationOnceAndReleaseDropsIt) {
  kvmpvar *x = kvnewvar(&ctx);
  ctx.flags |= KVCTX_RECLOC;
  ctx.curline = 12;
  kvlinctr *c = post(expr({{1, x}}), CT_GEQ);
  ASSERT_TRUE(c->flags & KVCTR_ATTR);
  // Entries are keyed by the constraint's address. Word 2 holds the source line, 12 as set above.
  auto *entry = static_cast<int32_t *>(kvhmget(model.objattrs, reinterpret_cast<uintptr_t>(c)));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry[0], 0);
  EXPECT_EQ(entry[2], 12);
  kvhidectr(&ctx, c, 1);
  kvdelctr(&ctx, c);  // hidden: a dead record, its entry gone
  // Here c serves only as a number to look up; the constraint itself is released and must not be
  // read.
  EXPECT_EQ(kvhmget(model.objattrs, reinterpret_cast<uintptr_t>(c)), nullptr);
  kvlinctr *d = kvnewctr(&ctx);
  kvassignctr(&ctx, d, nullptr);  // untyped: not posted, nothing recorded
  EXPECT_FALSE(d->flags & KVCTR_ATTR);
  kvdelctr(&ctx, d);
}

TEST_F(ProblemTest, ATableWithBlocksAfterItMovesAndKeepsItsSlots) {
  std::vector<kvproblem *> pbs;
  while (mainpb()->freehead) pbs.push_back(kvnewproblem(&ctx));
  // This block comes from the same manager as the table and keeps it from growing where it stands.
  // The next problem therefore moves it, from 8 to 16 slots, and each index must still lead to the
  // same problem.
  kvallocmem(&mainpb()->mm, 64, 0);  // matrix data after the table
  pbs.push_back(kvnewproblem(&ctx));
  EXPECT_EQ(mainpb()->tabmoved, 1);
  EXPECT_EQ(mainpb()->tabsize, 16);
  for (kvproblem *p : pbs) EXPECT_EQ(kvpbbyindex(&ctx, p->index), p);
  EXPECT_EQ(kvpbbyindex(&ctx, 0), mainpb());
}

// Tests of the code generator's driver and its translation of statements, references and
// expressions: trees built with the front end's constructors, code checked word by word
// where a run cannot tell (headers, stack fields, jump tables, data blocks) and run on
// the interpreter where it can; the error messages and the native stack guard.
#include <pthread.h>

#include <algorithm>

#include "compiler/back/emit.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcprogmodel.h"
#include "tests/compiler/back/cgrun.h"

namespace {

using Codegen = CgRun;

// Arguments follow the order of kvi_make: code, ptype, parameter, stack. The stack field is signed
// and holds what the instruction adds to the stack, so a push is 1 and a two-operand operation
// that leaves one result is -1.
uint32_t w(uint32_t code, uint32_t ptype = 0, uint32_t param = 0, int stack = 0) {
  return kvi_make(code, ptype, param, stack);
}

// Looks for seq as one unbroken run of words. The code is not decoded into instructions, so
// operands must be listed in their places, and an operand that equals an expected word matches
// too.
bool contains(const std::vector<uint32_t> &code, const std::vector<uint32_t> &seq) {
  return std::search(code.begin(), code.end(), seq.begin(), seq.end()) != code.end();
}

TEST_F(Codegen, AnEmptyModelIsTheMainRoutineWithAHeaderAndAReturn) {
  ASSERT_EQ(compile(), 0);
  // A routine starts with four header words, so its first instruction is words[4]. The second
  // header word is built from two zeros here because nothing is pushed and no local takes a slot.
  EXPECT_EQ(words, (std::vector<uint32_t>{kvhdr_word0(), kvhdr_word1(0, 0), kvhdr_word2(0), 0, w(KVOP_RET)}));
  kvhte *mainr = kvfindstring(kvmcs.maindict, "!zoumai", KVDICO_FINDONLY);
  ASSERT_NE(mainr, nullptr);
  EXPECT_EQ(symstruct(mainr), STRUCT_ROUTINE);
  EXPECT_EQ(cgs.nbroutines, 1);
  EXPECT_EQ(run(), 0);
}

TEST_F(Codegen, APackageMainRoutineIsNamedAfterThePackage) {
  // Both the flag and the model name must be set before compile(), since the main routine's name
  // is derived from them: `pk` gives `!!pk` in place of the `!zoumai` of a model.
  kvmcs.compflags |= MCF_PACKAGE;
  kvmcs.modelname = mcintern("pk");
  ASSERT_EQ(compile(), 0);
  EXPECT_NE(kvfindstring(kvmcs.maindict, "!!pk", KVDICO_FINDONLY), nullptr);
}

TEST_F(Codegen, ThreeTimesAVariableIsATermOfTheVariable) {
  kvhte *x = global("x", STRUCT_REF | EXT_LINEXP);
  // Nothing in this tree allocates x, so the test reserves a slot itself and stores the reference
  // in the scalar record, where the code generator finds it.
  static_cast<kvmcscalar *>(x->value.ptr)->storage = static_cast<int32_t>(nextglobal(MCT_SLOT, 1));
  kvhte *t = global("t", STRUCT_REF | 10);
  (void)t;
  // The constant is the left operand and is pushed first. The expected code is then the real, the
  // pointer of x and one call that takes both and leaves the term, hence its stack effect of -1.
  exprnode *prod = bin(EXT_LINEXP | EXP_MUL, mkexp_real(3.0), ref(x));
  add(mkstat(prod, STA_DROP));
  ASSERT_EQ(compile(), 0) << output;
  // A real operand takes two code words. Splitting 3.0 with kvi_realwords keeps the expectation
  // independent of how the halves are ordered.
  uint32_t three[2];
  kvi_realwords(3.0, three);
  EXPECT_TRUE(contains(words, {w(KVOP_PUSHREAL, 3, 0, 1), three[0], three[1], w(KVOP_PUSHGP, 1, 0, 1), 1,
                               w(KVOP_IFN, 0, KVIF_VARTERM, -1)}));
}

TEST_F(Codegen, SumsOfTermsUseTermSumThenAddTerm) {
  kvhte *x = global("x", STRUCT_REF | EXT_LINEXP);
  static_cast<kvmcscalar *>(x->value.ptr)->storage = static_cast<int32_t>(nextglobal(MCT_SLOT, 1));
  // Builds a new tree at each call, so the three terms share no nodes.
  auto term = [&] { return bin(EXT_LINEXP | EXP_MUL, mkexp_real(2.0), ref(x)); };
  exprnode *two = bin(EXT_LINEXP | EXP_ADD, term(), term());
  exprnode *three = bin(EXT_LINEXP | EXP_ADD, two, term());
  add(mkstat(three, STA_DROP));
  ASSERT_EQ(compile(), 0) << output;
  std::vector<uint32_t> calls;
  // Each word is decoded as if it were an instruction, operands included. The list is exact only
  // as long as no operand happens to decode to KVOP_IFN.
  for (uint32_t v : words)
    if (kvi_code(v) == KVOP_IFN) calls.push_back(kvi_param(v));
  // The tree is (2x + 2x) + 2x and its calls come out in postfix order: 4 once for each of the
  // three terms, 9 once the first two are on the stack, 6 after the third. The closing KVIF_DELVAR
  // is there because STA_DROP leaves the result without a consumer.
  EXPECT_EQ(calls, (std::vector<uint32_t>{4, 4, 9, 4, 6, KVIF_DELVAR}));
}

TEST_F(Codegen, StringsOrderThroughTheMathCodeAndCompareEqualByPointer) {
  kvhte *s = global("s", STRUCT_REF | EXT_STRING);
  kvhte *lt = global("lt", STRUCT_REF | EXT_BOOL), *eq = global("eq", STRUCT_REF | EXT_BOOL);
  add(assign(ref(s), mkexp_str(mcintern("b"))));
  add(assign(ref(lt), bin(EXT_BOOL | EXP_CMP, ref(s), mkexp_str(mcintern("c")), CMP_LT)));
  add(assign(ref(eq), bin(EXT_BOOL | EXP_CMP, ref(s), mkexp_str(mcintern("b")), CMP_EQ)));
  ASSERT_EQ(compile(), 0) << output;
  // An ordering needs the sign of a comparison: KVMF_STRCMP replaces the two texts by a number,
  // which is then tested against 0. Here "b" against "c" gives a negative number, so lt becomes 1.
  EXPECT_TRUE(contains(words, {w(KVOP_MATH, 0, KVMF_STRCMP, -1), w(KVOP_PUSHINT, 2, 0, 1), 0, w(KVOP_LTI, 0, 0, -1)}));
  // Equality needs no call. Both uses of "b" refer to one interned text, so their pointers are
  // equal, and exactly one pointer comparison is expected since the other test is an ordering.
  EXPECT_TRUE(std::count(words.begin(), words.end(), w(KVOP_EQP, 0, 0, -1)) == 1);
  ASSERT_EQ(run(), 0) << output;
  EXPECT_EQ(intof(lt), 1);
  EXPECT_EQ(intof(eq), 1);
}

// n := 5 pushes a constant and stores it in slot 1, then n -= 1 becomes a single KVOP_DECL on that
// slot with no push. The stack thus never holds more than one word, and the header's second word
// is built from one local and one stack word.
TEST_F(Codegen, DecrementingAnIntegerLocalIsOneInstruction) {
  kvhte *n = local("n", STRUCT_REF | EXT_INT, root());
  add(assign(ref(n), mkexp_int(5)));
  add(assign(ref(n), mkexp_int(1), ASGN_SUB));
  ASSERT_EQ(compile(), 0) << output;
  EXPECT_EQ(words, (std::vector<uint32_t>{kvhdr_word0(), kvhdr_word1(1, 1), kvhdr_word2(0), 0, w(KVOP_PUSHINT, 2, 0, 1),
                                          5, w(KVOP_STORELI, 0, 1, -1), w(KVOP_DECL, 0, 1), w(KVOP_RET)}));
}

TEST_F(Codegen, ArithmeticOnGlobalsRuns) {
  kvhte *a = global("a", STRUCT_REF | EXT_INT), *r = global("r", STRUCT_REF | EXT_REAL);
  // 6 * 7 - 2 gives 40, and the += 3 below makes it 43.
  add(assign(ref(a), bin(EXT_INT | EXP_SUB, bin(EXT_INT | EXP_MUL, mkexp_int(6), mkexp_int(7)), mkexp_int(2))));
  add(assign(ref(a), mkexp_int(3), ASGN_ADD));
  // bin() and mkexp_node() only fill in nodes and insert no conversions, so the integer operand of
  // a real sum has to be wrapped by hand.
  exprnode *conv = mkexp_node(EXT_REAL | EXP_CONV, 1);
  conv->f[0].e = ref(a);
  exprnode *pow = bin(EXT_REAL | EXP_POW, mkexp_real(1.5), mkexp_int(3));
  add(assign(ref(r), bin(EXT_REAL | EXP_ADD, conv, pow)));
  ASSERT_EQ(compile(), 0) << output;
  ASSERT_EQ(run(), 0) << output;
  EXPECT_EQ(intof(a), 43);
  EXPECT_DOUBLE_EQ(realof(r), 43 + 3.375);
  // the real alignment gap left after the integer is not reused by the 8-byte real
  EXPECT_EQ(static_cast<kvmcscalar *>(r->value.ptr)->storage, 8 | 3);
}

TEST_F(Codegen, ACaseBuildsATableOfNPlusOneWordsWhereZeroGoesToElse) {
  kvhte *sel = global("sel", STRUCT_REF | EXT_INT), *out = global("out", STRUCT_REF | EXT_INT);
  kvmcblock *cb = newblock(root());
  // The block of a case holds the selector as its first statement and the branches after it. The
  // numbers given to mksta_case refer to the branches by position, counted from 1.
  appendstat_blk(mkstat(ref(sel), STA_COND), cb);
  auto branch = [&](int v, uint32_t kind) {
    kvmcblock *b = newblock(cb);
    appendstat_blk(assign(ref(out), mkexp_int(v)), b);
    appendstat_blk(mkstat(b, kind), cb);
  };
  branch(10, STA_THEN);
  branch(20, STA_THEN);
  branch(99, STA_ELSE);
  // selectors 1..3: branch 1, branch 2, branch 1
  kvlstcell *numbers = nullptr;
  // The branch number is kept in the key of a list cell, not in its item. An empty cell is
  // therefore appended first, and the walk to the end of the list finds it so that its key can be
  // set.
  for (int k : {1, 2, 1}) {
    numbers = lstappend(&kvmcs.pool, nullptr, numbers);
    kvlstcell *last = numbers;
    while (last->next) last = last->next;
    last->key = static_cast<uint64_t>(k);
  }
  add(mksta_case(3, numbers, cb));
  ASSERT_EQ(compile(), 0) << output;
  auto at = std::find_if(words.begin(), words.end(), [](uint32_t v) { return kvi_code(v) == KVOP_JMPTAB; });
  ASSERT_NE(at, words.end());
  EXPECT_EQ(kvi_stack(*at), -1);
  // The table follows the jump directly: the instruction at `at`, its operand at +1, the table's
  // header word at +2.
  uint32_t header = static_cast<uint32_t>(at - words.begin()) + 2;
  EXPECT_EQ(at[1], header);  // the operand names the table's header word
  // Three selectors need four entries because entry 0 is kept for selectors outside the list. The
  // mask leaves bits 11 to 15 of the header word out of the comparison.
  EXPECT_EQ(words[header] & 0xffff07ff, kvdata_word(KVDATA_INT, 4) & 0xffff07ff);
  // Entry 0 is at header + 1, so selector s is at header + 1 + s: selector 1 at +2 and selector 3
  // at +4.
  EXPECT_EQ(words[header + 4], words[header + 2]);  // selector 3 goes where selector 1 goes
  EXPECT_NE(words[header + 1], words[header + 2]);
  // The code is compiled once and run four times. Clearing the cells before each run stops a stale
  // `out` from hiding a branch that was not taken, and the selector is written straight into its
  // cell.
  for (auto [s, expect] : std::vector<std::pair<int, int>>{{0, 99}, {1, 10}, {2, 20}, {3, 10}}) {
    std::memset(scalars, 0, sizeof scalars);
    std::memcpy(scalars + (static_cast<kvmcscalar *>(sel->value.ptr)->storage & ~3), &s, 4);
    ASSERT_EQ(run(), 0) << output;
    EXPECT_EQ(intof(out), expect) << "selector " << s;
  }
}

TEST_F(Codegen, LoopsOverRangesSumTheirIndex) {
  kvhte *s = global("s", STRUCT_REF | EXT_INT);
  kvmcblock *body = newblock(root());
  kvhte *i;
  // iter adds two slots to the root block's count, one for the index and one for the bound. The
  // count must cover what the loop uses, or nextreg stops the compilation.
  exprnode *it = iter(&i, mkexp_int(1), mkexp_int(10), root());
  // The sum relies on the scalar memory being zero at the start: 0 + 1 + ... + 10 = 55.
  appendstat_blk(assign(ref(s), ref(i), ASGN_ADD), body);
  add(mksta_forall(lstcons(&kvmcs.pool, it, nullptr), body, nullptr));
  ASSERT_EQ(compile(), 0) << output;
  ASSERT_EQ(run(), 0) << output;
  EXPECT_EQ(intof(s), 55);
}

TEST_F(Codegen, BreakOfTwoLevelsRunsTheInnerLoopsCleanup) {
  kvhte *g = global("g", STRUCT_REF | EXT_INT), *n = global("n", STRUCT_REF | EXT_INT);
  kvmcblock *outer = newblock(root()), *inner = newblock(outer);
  kvhte *i, *j;
  exprnode *oi = iter(&i, mkexp_int(1), mkexp_int(3), root());
  exprnode *ij = iter(&j, mkexp_int(1), mkexp_int(3), root());
  // inner body: n += 1; if i = 2 then break 2; the inner block's end: g += 1
  appendstat_blk(assign(ref(n), mkexp_int(1), ASGN_ADD), inner);
  // An if is a block of its own, holding the condition and then its branches. These blocks lie
  // between the break and the loops but are not loops, so the level count of 2 reaches past
  // `inner` to `outer`.
  kvmcblock *chain = newblock(inner), *thenb = newblock(chain);
  appendstat_blk(mkstat(bin(EXT_BOOL | EXP_CMP, ref(i), mkexp_int(2), CMP_EQ), STA_COND), chain);
  appendstat_blk(mkstat_node(STA_BREAK | 2 << STA_NUMSHIFT, 0), thenb);
  appendstat_blk(mkstat(thenb, STA_THEN), chain);
  appendstat_blk(mkstat(chain, STA_IF), inner);
  // This statement belongs to the end of the inner loop, not to each of its rounds. A break that
  // leaves through the loop must run it as well, otherwise g would stay at 1.
  addonclose(inner, assign(ref(g), mkexp_int(1), ASGN_ADD));
  appendstat_blk(mksta_forall(lstcons(&kvmcs.pool, ij, nullptr), inner, nullptr), outer);
  add(mksta_forall(lstcons(&kvmcs.pool, oi, nullptr), outer, nullptr));
  ASSERT_EQ(compile(), 0) << output;
  ASSERT_EQ(run(), 0) << output;
  EXPECT_EQ(intof(n), 4);  // i = 1: three rounds; i = 2: one, then out of both loops
  EXPECT_EQ(intof(g), 2);  // after the inner loop of i = 1, and on the way out
}

TEST_F(Codegen, AConstantTrueConditionCompilesItsThenBranchOnly) {
  kvhte *a = global("a", STRUCT_REF | EXT_INT);
  kvmcblock *chain = newblock(root()), *t = newblock(chain), *e = newblock(chain);
  appendstat_blk(assign(ref(a), mkexp_int(111)), t);
  appendstat_blk(assign(ref(a), mkexp_int(222)), e);
  // The condition has to be the first statement of the chain, with the branches following in
  // order.
  appendstat_blk(mkstat(mkexp_true(), STA_COND), chain);
  appendstat_blk(mkstat(t, STA_THEN), chain);
  appendstat_blk(mkstat(e, STA_ELSE), chain);
  add(mkstat(chain, STA_IF));
  ASSERT_EQ(compile(), 0) << output;
  // The two branches assign different, easily found constants, so the presence of 111 and the
  // absence of 222 show which one was generated. The count of KVOP_JF then shows that no test is
  // left.
  EXPECT_TRUE(contains(words, {w(KVOP_PUSHINT, 2, 0, 1), 111}));
  EXPECT_FALSE(contains(words, {w(KVOP_PUSHINT, 2, 0, 1), 222}));
  EXPECT_EQ(std::count_if(words.begin(), words.end(), [](uint32_t v) { return kvi_code(v) == KVOP_JF; }), 0);
}

TEST_F(Codegen, WhileLoopsAndShortCircuitConditionsRun) {
  kvhte *k = global("k", STRUCT_REF | EXT_INT), *c = global("c", STRUCT_REF | EXT_INT);
  kvmcblock *body = newblock(root());
  appendstat_blk(assign(ref(k), mkexp_int(1), ASGN_ADD), body);
  // A product of booleans is a logical and. c stays 0, so its comparison holds throughout and the
  // loop ends through the first operand, when k reaches 10 and 10 < 10 fails.
  exprnode *cond = bin(EXT_BOOL | EXP_MUL, bin(EXT_BOOL | EXP_CMP, ref(k), mkexp_int(10), CMP_LT),
                       bin(EXT_BOOL | EXP_CMP, ref(c), mkexp_int(0), CMP_EQ));
  add(mksta_while(0x100, 0, cond, body));
  ASSERT_EQ(compile(), 0) << output;
  ASSERT_EQ(run(), 0) << output;
  EXPECT_EQ(intof(k), 10);
}

TEST_F(Codegen, ThirtyOneConstantsOfASetLiteralBecomeOneDataBlock) {
  kvhte *s = global("s", STRUCT_SET | EXT_INT | MCK_HASHED | MCK_DYNAMIC);
  kvhte *in = global("in", STRUCT_REF | EXT_BOOL), *out = global("out", STRUCT_REF | EXT_BOOL);
  // A set needs its storage created before anything refers to it; without this statement the
  // compilation stops with E-145.
  add(mksta_newstg(s, nullptr, 0));
  kvlstcell *elts = nullptr;
  // Values are added at the front, so counting down from 31 gives the ascending list 3, 6, ...,
  // 93. That puts 93 at index 30 of the data block.
  for (int v = 31; v >= 1; --v) elts = lstcons(&kvmcs.pool, mkexp_int(v * 3), elts);
  exprnode *set = mkexp_constset(EXT_INT, elts, 1);
  add(mkstat(set, STA_DROP));
  add(assign(ref(s), set));
  // With a set on the left and an element on the right, CMP_LE tests membership. 93 is the largest
  // element, and 94, tested next, lies just past it, so the two results must differ.
  add(assign(ref(in), bin(EXT_BOOL | EXP_CMP, ref(s), mkexp_int(93), CMP_LE)));
  add(assign(ref(out), bin(EXT_BOOL | EXP_CMP, ref(s), mkexp_int(94), CMP_LE)));
  ASSERT_EQ(compile(), 0) << output;
  EXPECT_EQ(getbinsizes(7), 2);  // one block per use, each holding all 31 values
  EXPECT_EQ(curpm()->cstfirst->count, 31u);
  EXPECT_EQ(static_cast<int32_t *>(curpm()->cstfirst->data)[30], 93);
  EXPECT_TRUE(contains(
      words, {w(KVOP_PUSHINT, 2, 0, 1), 31, w(KVOP_PUSHINT, 2, 0, 1), 0x40001, w(KVOP_IFN, 0, KVIF_NEWSET, -2)}));
  EXPECT_TRUE(contains(words, {w(KVOP_PUSHINT, 2, 0, 1), static_cast<uint32_t>(-31)}));
  ASSERT_EQ(run(), 0) << output;
  EXPECT_EQ(intof(in), 1);
  EXPECT_EQ(intof(out), 0);
}

TEST_F(Codegen, AStructuredGlobalWithoutStorageIsUsedBeforeInitialization) {
  kvhte *s = global("s", STRUCT_SET | EXT_INT);
  kvhte *b = global("b", STRUCT_REF | EXT_BOOL);
  add(mksta_line("m.kav", 0));
  appendstat_blk(assign(ref(b), bin(EXT_BOOL | EXP_CMP, ref(s), mkexp_int(2), CMP_LE)), root());
  root()->last->line = 7;
  regdbgfileline(0, "m.kav");
  EXPECT_EQ(compile(), 1);
  EXPECT_EQ(output, "Kavri: E-145 at line 7 of `m.kav': Symbol `s' used before initialization.\n");
}

TEST_F(Codegen, AStringLinkedToNoSetIsReported) {
  // Only the string operand is filled in; no set is given for it. The tree has no line marker
  // either, so the expected message carries no location.
  exprnode *pos = mkexp_node(EXT_INT | EXP_V2REF, 2);
  pos->f[0].e = mkexp_str(mcintern("abc"));
  add(mkstat(pos, STA_DROP));
  EXPECT_EQ(compile(), 1);
  EXPECT_EQ(output, "Kavri: E-146: The string `abc' is not linked to any set.\n");
}

TEST_F(Codegen, BreakOutsideALoopIsReported) {
  // The number of levels to leave is packed into the kind word above STA_NUMSHIFT. One level is
  // asked for, and the root block is not a loop.
  add(mkstat_node(STA_BREAK | 1 << STA_NUMSHIFT, 0));
  EXPECT_EQ(compile(), 1);
  EXPECT_EQ(output, "Kavri: E-147: Trying to interrupt a non existing loop.\n");
}

TEST_F(Codegen, ARoutineDeclaredButNotDefinedFailsTheCompilation) {
  auto *p = mcnew<kvmcproc>();
  // The routine has no body but is marked as used, which makes this an error. An unused private
  // routine without a body is only ignored with a warning.
  p->used = 1;
  kvhte *f = declarename(kvfindstring(kvmcs.maindict, mcintern("f"), 1), STRUCT_ROUTINE, p, 1);
  kvmcs.routines = lstcons(&kvmcs.pool, f, nullptr);
  EXPECT_EQ(compile(), 1);
  EXPECT_NE(output.find("Subroutine `f' declared but not defined."), std::string::npos) << output;
}

TEST_F(Codegen, RoutinesGetHeadersSlotsAndCalls) {
  // function twice(v: integer): integer  returned := 2 * v; main: r := twice(21)
  auto *p = mcnew<kvmcproc>();
  p->used = 1;
  p->nbparams = 1;
  kvhte *f = declarename(kvfindstring(kvmcs.maindict, mcintern("twice"), 1), STRUCT_ROUTINE, p, 1);
  kvmcblock *body = mcnew<kvmcblock>();
  kvhte *v = local("v", STRUCT_REF | EXT_INT, body);
  kvhte *ret = local("returned", STRUCT_REF | EXT_INT, body);
  // The parameter list starts with the result and continues with the real parameters, although
  // nbparams counts only the latter. Its items are the local records themselves (value.ptr), not
  // the dictionary entries.
  p->params = lstcons(&kvmcs.pool, ret->value.ptr, lstcons(&kvmcs.pool, v->value.ptr, nullptr));
  p->returned = ret;
  p->body = body;
  appendstat_blk(assign(ref(ret), bin(EXT_INT | EXP_MUL, mkexp_int(2), ref(v))), body);
  // Evaluating the result variable as the last statement leaves its value on the stack for the
  // caller.
  appendstat_blk(mkstat(ref(ret), STA_EVAL), body);
  kvmcs.routines = lstcons(&kvmcs.pool, f, nullptr);
  kvhte *r = global("r", STRUCT_REF | EXT_INT);
  statnode *call = mksta_usercall(f, lstcons(&kvmcs.pool, mkexp_int(21), nullptr));
  // A user call is a statement node. Used inside an expression it needs this flag and an EXP_CALL
  // node around it, whose f[0] points to the statement.
  call->kind |= STA_EXPCALL;
  exprnode *e = mkexp_node(EXT_INT | EXP_CALL | 1 << EXP_LEVELSHIFT, 2);
  e->aux = CALL_USER;
  e->f[0].st = call;
  add(assign(ref(r), e));
  ASSERT_EQ(compile(), 0) << output;
  // The routine and the main routine.
  EXPECT_EQ(cgs.nbroutines, 2);
  ASSERT_EQ(run(), 0) << output;
  EXPECT_EQ(intof(r), 42);
}

TEST_F(Codegen, DeeplyNestedBlocksEndInStackOverflow) {
  // Each block is placed inside the previous one by a loop, so building the tree needs no deep
  // native stack; only the recursion of the compiler does.
  kvmcblock *inner = root();
  for (int k = 0; k < 100000; ++k) {
    kvmcblock *b = newblock(inner);
    appendstat_blk(mkstat(b, STA_BLOCK), inner);
    inner = b;
  }
  struct Job {
    int rc;
  } job{-1};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A stack of 1 MiB makes the overflow independent of the limit the test process was started
  // with. The guard must therefore work from the stack of the thread that runs the compiler.
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t t;
  testing::internal::CaptureStderr();  // before the thread can print
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void *arg) -> void * {
                  static_cast<Job *>(arg)->rc = comp_model();
                  return nullptr;
                },
                &job),
            0);
  // The join has to come before the result and the captured output are read, as both are written
  // by the other thread.
  pthread_join(t, nullptr);
  output = testing::internal::GetCapturedStderr();
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.rc, 1);
  // Only blocks are nested here, yet the message names `comp_exp`. The text is compared whole, so
  // a guard that reports another routine breaks this test.
  EXPECT_EQ(output, "Kavri: E-2: General error in `comp_exp' (Stack overflow).\n");
}

TEST_F(Codegen, MoreSlotsThanCountedAreReported) {
  kvhte *n = local("n", STRUCT_REF | EXT_INT, root());
  // local() had raised the count to 1. Setting it back to 0 makes the first slot request exceed
  // what the block declared, which must end in an error and not in a frame that is too small.
  root()->nblocals = 0;
  add(assign(ref(n), mkexp_int(1)));
  EXPECT_EQ(compile(), 1);
  EXPECT_EQ(output, "Kavri: E-2: General error in `nextreg' (Using more registers than expected).\n");
}

TEST_F(Codegen, DeepExpressionsEndInStackOverflowOnAnyThread) {
  kvhte *a = global("a", STRUCT_REF | EXT_INT);
  exprnode *e = mkexp_int(1);
  // The chain of negations is built from the inside out without recursion, so the depth of 200000
  // is met only during code generation.
  for (int k = 0; k < 200000; ++k) {
    exprnode *neg = mkexp_node(EXT_INT | EXP_NEG, 1);
    neg->f[0].e = e;
    e = neg;
  }
  add(assign(ref(a), e));
  struct Job {
    Codegen *test;
    int rc;
  } job{this, -1};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t t;
  testing::internal::CaptureStderr();  // before the thread can print
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void *arg) -> void * {
                  auto *j = static_cast<Job *>(arg);
                  j->rc = comp_model();
                  return nullptr;
                },
                &job),
            0);
  pthread_join(t, nullptr);
  output = testing::internal::GetCapturedStderr();
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.rc, 1);
  EXPECT_EQ(output, "Kavri: E-2: General error in `comp_exp' (Stack overflow).\n");
}

}  // namespace

namespace {

using CodegenRuns = CgRun;

// sum, max and a conditional expression over 1..n
TEST_F(CodegenRuns, AggregatesAndConditionalExpressions) {
  kvhte *s = global("s", STRUCT_REF | EXT_INT), *m = global("m", STRUCT_REF | EXT_REAL);
  kvhte *c = global("c", STRUCT_REF | EXT_INT);
  // Builds an aggregate over i = 1..6: the iterators in f[0], the body in f[2], the initial value
  // in f[3] and the operation in aux. The body is a plain function pointer, so the lambdas passed
  // for it cannot capture anything and receive the index as their argument.
  auto aggr = [&](uint32_t code, uint32_t kind, exprnode *init, exprnode *(*body)(kvhte *)) {
    kvhte *i;
    exprnode *it = iter(&i, mkexp_int(1), mkexp_int(6), root());
    exprnode *a = mkexp_node(code | EXP_AGGR, 4);
    a->aux = kind;
    a->f[0].l = lstcons(&kvmcs.pool, it, nullptr);
    a->f[2].e = body(i);
    a->f[3].e = init;
    return a;
  };
  add(assign(ref(s), aggr(EXT_INT, 0, mkexp_int(0), [](kvhte *i) { return ref(i); })));
  // The body i * (7 - i) takes the values 6, 10, 12, 12, 10, 6, so the maximum is 12. The initial
  // value of -1e9 lies below all of them and cannot be the result.
  add(assign(ref(m), aggr(EXT_REAL, 3, mkexp_real(-1e9), [](kvhte *i) {
               exprnode *conv = mkexp_node(EXT_REAL | EXP_CONV, 1);
               conv->f[0].e = bin(EXT_INT | EXP_MUL, ref(i), bin(EXT_INT | EXP_SUB, mkexp_int(7), ref(i)));
               return conv;
             })));
  exprnode *ife = mkexp_node(EXT_INT | EXP_IF, 3);
  // s holds 1 + ... + 6 = 21 by the time this runs, so the first alternative is chosen and c
  // becomes 1.
  ife->f[0].e = bin(EXT_BOOL | EXP_CMP, ref(s), mkexp_int(21), CMP_EQ);
  ife->f[1].e = mkexp_int(1);
  ife->f[2].e = mkexp_int(2);
  add(assign(ref(c), ife));
  ASSERT_EQ(compile(), 0) << output;
  ASSERT_EQ(run(), 0) << output;
  EXPECT_EQ(intof(s), 21);
  EXPECT_DOUBLE_EQ(realof(m), 12.0);
  EXPECT_EQ(intof(c), 1);
}

TEST_F(CodegenRuns, RepeatUntilAndReturnFromInsideALoop) {
  kvhte *k = global("k", STRUCT_REF | EXT_INT);
  kvmcblock *body = newblock(root());
  appendstat_blk(assign(ref(k), mkexp_int(2), ASGN_ADD), body);
  // With 0 as its first argument the loop runs its body before the test and stops once the
  // condition is true. k goes 2, 4, 6, 8 and stops because 8 > 7.
  add(mksta_while(0, 0, bin(EXT_BOOL | EXP_CMP, ref(k), mkexp_int(7), CMP_GT), body));
  // while true: k += 1; if k >= 12 then return
  kvmcblock *w = newblock(root()), *chain = newblock(w), *t = newblock(chain);
  appendstat_blk(assign(ref(k), mkexp_int(1), ASGN_ADD), w);
  appendstat_blk(mkstat(bin(EXT_BOOL | EXP_CMP, ref(k), mkexp_int(12), CMP_GE), STA_COND), chain);
  appendstat_blk(mkstat_node(STA_RETURN, 0), t);
  appendstat_blk(mkstat(t, STA_THEN), chain);
  appendstat_blk(mkstat(chain, STA_IF), w);
  // The condition is constantly true, so the return inside the body is the only way out. It has to
  // leave the if, the loop and the main routine together.
  add(mksta_while(0x100, 0, mkexp_true(), w));
  add(assign(ref(k), mkexp_int(-1)));  // never reached
  ASSERT_EQ(compile(), 0) << output;
  ASSERT_EQ(run(), 0) << output;
  EXPECT_EQ(intof(k), 12);  // 8 after the repeat, then 9..12
}

TEST_F(CodegenRuns, StatementsAfterAReturnProduceNoCode) {
  kvhte *k = global("k", STRUCT_REF | EXT_INT);
  add(mkstat_node(STA_RETURN, 0));
  add(assign(ref(k), mkexp_int(77)));
  ASSERT_EQ(compile(), 0) << output;
  // 77 occurs nowhere else, so its absence shows that the whole assignment was skipped, not just
  // jumped over.
  EXPECT_FALSE(contains(words, {w(KVOP_PUSHINT, 2, 0, 1), 77}));
  ASSERT_EQ(run(), 0) << output;
}

TEST_F(CodegenRuns, CallArgumentsThatAreTemporariesAreDeletedAfterTheCall) {
  // an internal call taking a set built on the fly: a copy stays below, deleted after
  kvlstcell *elts = nullptr;
  for (int v : {1, 2}) elts = lstcons(&kvmcs.pool, mkexp_int(v), elts);
  exprnode *set = mkexp_constset(EXT_INT, elts, 1);
  statnode *call = mksta_intcall(KVIF_SETSIZE, 1, set);
  call->kind |= LSP_TYPED;
  add(call);
  ASSERT_EQ(compile(), 0) << output;
  // two values, null, count, set word -> set; its copy stays below the argument
  EXPECT_TRUE(contains(words, {w(KVOP_IFN, 0, KVIF_NEWSET, -4), w(KVOP_DUP, 0, 0, 1), w(KVOP_IFN, 0, KVIF_SETSIZE, -1),
                               w(KVOP_IFN, 0, KVIF_SETDEL, -1)}));
  // The modelled stack depth must be back at 0. After the set is built it goes 1, then 2 with the
  // copy, 1 after the call and 0 once the copy is deleted.
  EXPECT_EQ(pmg.depth, 0);
}

}  // namespace

namespace {

using CodegenWords = CgRun;

TEST_F(CodegenWords, ConstantFalseConditionsAndWhileLoopsCompileNothing) {
  kvhte *a = global("a", STRUCT_REF | EXT_INT);
  kvmcblock *chain = newblock(root()), *t = newblock(chain), *body = newblock(root());
  appendstat_blk(assign(ref(a), mkexp_int(5)), t);
  appendstat_blk(mkstat(mkexp_false(), STA_COND), chain);
  appendstat_blk(mkstat(t, STA_THEN), chain);
  add(mkstat(chain, STA_IF));
  appendstat_blk(assign(ref(a), mkexp_int(6)), body);
  add(mksta_while(0x100, 0, mkexp_false(), body));
  ASSERT_EQ(compile(), 0) << output;
  // Four header words and the return. Neither assignment may leave anything behind, not even a
  // jump.
  EXPECT_EQ(words.size(), 5u);  // header and return
}

TEST_F(CodegenWords, ASingleValueLoopHasNoTestAndNoStep) {
  kvhte *a = global("a", STRUCT_REF | EXT_INT);
  kvmcblock *body = newblock(root());
  kvhte *i;
  exprnode *four = mkexp_int(4);
  // Passing the same node as start and end is what marks a single value. iter compares the two
  // pointers and then counts one slot instead of two, since no bound has to be kept.
  exprnode *it = iter(&i, four, four, root());
  appendstat_blk(assign(ref(a), ref(i)), body);
  add(mksta_forall(lstcons(&kvmcs.pool, it, nullptr), body, nullptr));
  ASSERT_EQ(compile(), 0) << output;
  auto jumps = std::count_if(words.begin(), words.end(), [](uint32_t v) {
    uint32_t c = kvi_code(v);
    return c == KVOP_JMP || c == KVOP_JT || c == KVOP_JF || c == KVOP_INCL;
  });
  EXPECT_EQ(jumps, 0);
  ASSERT_EQ(run(), 0) << output;
  EXPECT_EQ(intof(a), 4);
}

TEST_F(CodegenWords, LineMarkersLocateStatementsAndMessages) {
  kvmcs.compflags |= MCF_LINES;
  kvhte *a = global("a", STRUCT_REF | EXT_INT);
  add(mksta_line("t.kav", 0));
  add(assign(ref(a), mkexp_int(1)));
  // root()->last is the statement added just before, so the line has to be set before the next
  // add.
  root()->last->line = 3;
  add(assign(ref(a), mkexp_int(2)));
  root()->last->line = 4;
  ASSERT_EQ(compile(), 0) << output;
  // The first marker comes straight after the four header words, ahead of the code of any
  // assignment.
  EXPECT_EQ(words[4], KVLINE_WORD);
  EXPECT_EQ(words[5], 1u);  // the file's entry comes first
  EXPECT_TRUE(contains(words, {KVLINE_WORD, 2}));
  const char *file;
  uint32_t entry;
  getdbgloc(&file, &entry);
  EXPECT_STREQ(file, "t.kav");
  EXPECT_EQ(entry & 0xffffff, 4u);
}

TEST_F(CodegenWords, APrivateRoutineNeverUsedIsReported) {
  // `used` is left at 0 while a body is present, so the routine can be compiled. The result is a
  // warning and the compilation still succeeds.
  auto *p = mcnew<kvmcproc>();
  p->body = mcnew<kvmcblock>();
  kvhte *f = declarename(kvfindstring(kvmcs.maindict, mcintern("g"), 1), STRUCT_ROUTINE | MCK_PRIVATE, p, 1);
  kvmcs.routines = lstcons(&kvmcs.pool, f, nullptr);
  ASSERT_EQ(compile(), 0) << output;
  EXPECT_NE(output.find("W-226: Subroutine `g' is never used."), std::string::npos) << output;
  auto *q = mcnew<kvmcproc>();
  kvhte *h = declarename(kvfindstring(kvmcs.maindict, mcintern("h"), 1), STRUCT_ROUTINE | MCK_PRIVATE, q, 1);
  kvmcs.routines = lstcons(&kvmcs.pool, h, nullptr);
  // comp_proc is called directly here, outside compile(), so the test has to capture the messages
  // itself.
  testing::internal::CaptureStderr();
  EXPECT_EQ(comp_proc(h), 0);  // declared, not defined, never used: ignored with a warning
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Kavri: W-148: Subroutine `h' declared but not defined and not used (ignored).\n");
}

// From the bottom of the stack up: 7, set; then 7, set, copy after KVOP_DUP; then copy, 7, set
// after the rotation of three words. The call takes the upper two and the copy is left on top,
// ready for deletion.
TEST_F(CodegenWords, ATemporaryArgumentAfterAnotherIsCopiedBelowIt) {
  kvlstcell *elts = nullptr;
  for (int v : {1, 2}) elts = lstcons(&kvmcs.pool, mkexp_int(v), elts);
  exprnode *set = mkexp_constset(EXT_INT, elts, 1);
  statnode *call = mksta_intcall(KVIF_SETEQ, 2, set, mkexp_int(7));  // list [7, set]: pushed in that order
  call->kind |= LSP_TYPED;
  add(call);
  ASSERT_EQ(compile(), 0) << output;
  // 7, the set, its copy rotated under the 7: rotation depth 1 + 2
  EXPECT_TRUE(contains(words, {w(KVOP_DUP, 0, 0, 1), w(KVOP_ROT, 0, 3), w(KVOP_IFN, 0, KVIF_SETEQ, -2),
                               w(KVOP_IFN, 0, KVIF_SETDEL, -1)}));
}

TEST_F(CodegenWords, AGlobalThatTheImporterProvidesIsReachedThroughItsRequirement) {
  kvmcs.compflags |= MCF_PACKAGE;
  kvmcs.modelname = mcintern("pk");
  kvhte *p = global("p", STRUCT_REF | EXT_INT);
  // The value -2 is replaced during compilation by a reference with its top bit set and the tag 2
  // in its low bits. bind() leaves references with that tag null, so this test examines the code
  // and does not run it.
  static_cast<kvmcscalar *>(p->value.ptr)->storage = -2;
  p->type &= ~MCK_SCOPEMASK;  // declared public in the package's requirements
  kvhte *a = global("a", STRUCT_REF | EXT_INT);
  add(assign(ref(a), ref(p)));
  ASSERT_EQ(compile(), 0) << output;
  EXPECT_EQ(curpm()->nreq, 1u);
  EXPECT_EQ(static_cast<uint32_t>(static_cast<kvmcscalar *>(p->value.ptr)->storage), 0x80000002u);
  // p comes before a in the reference table because the value of an assignment is generated before
  // the store to its target.
  EXPECT_EQ(regdref(0x80000002u), 1u);  // the first data reference the code uses
}

TEST_F(CodegenWords, LoopsOverListsWalkTheirElements) {
  kvhte *l = global("l", STRUCT_LIST | EXT_INT | MCK_DYNAMIC), *s = global("s", STRUCT_REF | EXT_INT);
  add(mksta_newstg(l, nullptr, 0));
  kvlstcell *elts = nullptr;
  for (int v : {4, 5, 6}) elts = lstcons(&kvmcs.pool, mkexp_int(v), elts);  // last first
  add(assign(ref(l), mkexp_constlist(EXT_INT, elts)));
  kvmcblock *body = newblock(root());
  kvhte *i;
  // Both bounds are null and thus equal, so iter counts only the slot of the index; the loop's
  // other slot is added below.
  exprnode *it = iter(&i, nullptr, nullptr, root());
  it->f[ITF_LIST].sym = l;
  root()->nblocals++;  // the cursor
  // Each round shifts s one decimal place and adds the element: 4, 45, 456. The result therefore
  // checks the order of the walk as well as the elements.
  appendstat_blk(assign(ref(s), bin(EXT_INT | EXP_ADD, bin(EXT_INT | EXP_MUL, ref(s), mkexp_int(10)), ref(i))), body);
  add(mksta_forall(lstcons(&kvmcs.pool, it, nullptr), body, nullptr));
  ASSERT_EQ(compile(), 0) << output;
  ASSERT_EQ(run(), 0) << output;
  EXPECT_EQ(intof(s), 456);
}

}  // namespace

namespace {

using CodegenMore = CgRun;

TEST_F(CodegenMore, ACallWithFortyFiveArgumentsGetsAFillerWord) {
  kvlstcell *args = nullptr;
  for (int k = 0; k < 45; ++k) args = lstcons(&kvmcs.pool, mkexp_int(k), args);
  add(mksta_intcallls(KVIF_BLDSTR, args));
  ASSERT_EQ(compile(), 0) << output;
  // The 45 words the call removes are split over two instructions: -30 on the call and the
  // remaining -15 on the KVOP_NOP after it. A reader of the code that tracks the stack must add up
  // both.
  EXPECT_TRUE(contains(words, {w(KVOP_IFN, 0, KVIF_BLDSTR, -30), w(KVOP_NOP, 0, 0, -15)}));
  EXPECT_EQ(kvhdr_maxstack(words[1]), 49u);  // 45 arguments and room for the callee
}

namespace {

// The constants 1 to 30, then `last`: more elements than one chunk of a constant set or
// list takes, the last one computed.
kvlstcell *thirty_then(exprnode *last) {
  // Cells are added at the front, so the computed element goes in first and ends up at the tail,
  // behind 1 to 30. The list has 31 elements in all.
  kvlstcell *elts = lstcons(&kvmcs.pool, last, nullptr);
  for (int v = 30; v >= 1; --v) elts = lstcons(&kvmcs.pool, mkexp_int(v), elts);
  return elts;
}

}  // namespace

TEST_F(CodegenMore, ALargeSetWithAComputedElementIsBuiltInChunksWithoutStackRoom) {
  kvhte *s = global("s", STRUCT_SET | EXT_INT | MCK_HASHED | MCK_DYNAMIC);
  kvhte *g = global("g", STRUCT_REF | EXT_INT);
  kvhte *in = global("in", STRUCT_REF | EXT_BOOL);
  add(mksta_newstg(s, nullptr, 0));
  // g must have its value before the literal is evaluated, as the last element reads it at run
  // time.
  add(assign(ref(g), mkexp_int(500)));
  kvlstcell *elts = thirty_then(ref(g));
  add(assign(ref(s), mkexp_constset(EXT_INT, elts, 1)));
  add(assign(ref(in), bin(EXT_BOOL | EXP_CMP, ref(s), ref(g), CMP_LE)));
  ASSERT_EQ(compile(), 0) << output;
  // One union for each of the two chunks that the 31 elements are divided into.
  EXPECT_EQ(std::count(words.begin(), words.end(), w(KVOP_IFN, 0, KVIF_SETUNION, -1)), 2);
  EXPECT_TRUE(contains(words, {w(KVOP_IFN, 0, KVIF_SETASSIGN, -2)}));
  EXPECT_LT(kvhdr_maxstack(words[1]), 40u);
  ASSERT_EQ(run(), 0) << output;
  // 500 is the computed element at the end of the list, so finding it shows that the last chunk
  // was joined too.
  EXPECT_EQ(intof(in), 1);
}

TEST_F(CodegenMore, ALargeListWithAComputedElementIsBuiltInChunksWithoutStackRoom) {
  kvhte *l = global("l", STRUCT_LIST | EXT_INT);
  kvhte *g = global("g", STRUCT_REF | EXT_INT);
  add(mksta_newstg(l, nullptr, 0));
  add(assign(ref(g), mkexp_int(500)));
  // mkexp_constlist takes its elements last first, so the value of g becomes the first element of
  // the list and 1 the last. The run is checked for its status only, not for this order.
  kvlstcell *elts = thirty_then(ref(g));
  add(assign(ref(l), mkexp_constlist(EXT_INT, elts)));
  ASSERT_EQ(compile(), 0) << output;
  // two chunks joined in front of the list made empty, then finalised
  EXPECT_EQ(std::count(words.begin(), words.end(), w(KVOP_IFN, 0, KVIF_LISTCAT, -1)), 2);
  EXPECT_TRUE(contains(words, {w(KVOP_DUP, 0, 0, 1), w(KVOP_IFN, 0, KVIF_LISTFINAL, -1)}));
  EXPECT_LT(kvhdr_maxstack(words[1]), 40u);
  ASSERT_EQ(run(), 0) << output;
}

TEST_F(CodegenMore, SetsCompareAsSubsetsAndForEquality) {
  kvhte *a = global("a", STRUCT_SET | EXT_INT | MCK_HASHED | MCK_DYNAMIC);
  kvhte *le = global("le", STRUCT_REF | EXT_BOOL), *eq = global("eq", STRUCT_REF | EXT_BOOL);
  add(mksta_newstg(a, nullptr, 0));
  // Makes a new set literal at each call. Elements are added at the front and so end up reversed,
  // which does not matter for a set.
  auto cst = [](std::initializer_list<int> vs) {
    kvlstcell *l = nullptr;
    for (int v : vs) l = lstcons(&kvmcs.pool, mkexp_int(v), l);
    return mkexp_constset(EXT_INT, l, 1);
  };
  add(assign(ref(a), cst({1, 2, 3})));
  // equal sets: the subset test holds whichever operand the runtime reads first
  add(assign(ref(le), bin(EXT_BOOL | EXP_CMP, cst({1, 2, 3}), ref(a), CMP_LE)));
  // The same elements written in another order must still compare equal.
  add(assign(ref(eq), bin(EXT_BOOL | EXP_CMP, ref(a), cst({3, 2, 1}), CMP_EQ)));
  ASSERT_EQ(compile(), 0) << output;
  // the left operand (a temporary, kept for deletion) lies below the right one
  EXPECT_TRUE(contains(words, {w(KVOP_DUP, 0, 0, 1), w(KVOP_PUSHGP, 1, 0, 1), 1, w(KVOP_IFN, 0, KVIF_SETINCL, -1),
                               w(KVOP_SWAP), w(KVOP_IFN, 0, KVIF_SETDEL, -1)}));
  ASSERT_EQ(run(), 0) << output;
  EXPECT_EQ(intof(le), 1);
  EXPECT_EQ(intof(eq), 1);
}

TEST_F(CodegenMore, ConstraintStatementsAndControlParameters) {
  kvhte *x = global("x", STRUCT_REF | EXT_LINEXP);
  static_cast<kvmcscalar *>(x->value.ptr)->storage = static_cast<int32_t>(nextglobal(MCT_SLOT, 1));
  // The direction of the constraint is part of the statement's kind. It reaches the runtime as an
  // integer pushed after the expression, and the call removes both words.
  statnode *c = mkstat(bin(EXT_LINEXP | EXP_MUL, mkexp_real(2.0), ref(x)), STA_CTR | CTR_GE);
  add(c);
  // The control parameter is packed into the kind word above STA_NUMSHIFT and becomes the
  // parameter field of KVOP_SETCTRL, so only the new value goes through the stack.
  add(mkstat(mkexp_real(1e-6), STA_SETPAR | KVCP_ZEROTOL << STA_NUMSHIFT));
  ASSERT_EQ(compile(), 0) << output;
  EXPECT_TRUE(contains(
      words, {w(KVOP_IFN, 0, KVIF_VARTERM, -1), w(KVOP_PUSHINT, 2, 0, 1), CTR_GE, w(KVOP_IFN, 0, KVIF_ANONCTR, -2)}));
  EXPECT_TRUE(contains(words, {w(KVOP_SETCTRL, 0, KVCP_ZEROTOL, -1)}));
}

TEST_F(CodegenMore, ReadStatementsReadIntoVariablesAndMatchLiterals) {
  kvhte *a = global("a", STRUCT_REF | EXT_INT);
  statnode *r = mkstat_node(STA_READ, 1);
  r->aux = 1;  // readln
  r->f[0].l = lstcons(&kvmcs.pool, ref(a), lstcons(&kvmcs.pool, mkexp_str(mcintern("a=")), nullptr));
  add(r);
  // A readln without any arguments has no list at all, yet it must still consume its line. That is
  // why two KVIF_READLN calls are expected below.
  statnode *empty = mkstat_node(STA_READ, 1);
  empty->aux = 1;
  add(empty);
  ASSERT_EQ(compile(), 0) << output;
  EXPECT_TRUE(contains(words, {w(KVOP_IFN, 0, KVIF_READBEGIN)}));
  EXPECT_TRUE(contains(words, {w(KVOP_PUSHINT, 2, 0, 1), 0x1003, w(KVOP_IFN, 0, KVIF_READSTRING, -1)}));
  EXPECT_TRUE(contains(words, {w(KVOP_PUSHINT, 2, 0, 1), 0x1001, w(KVOP_IFN, 0, KVIF_READVAL, 1)}));
  EXPECT_EQ(std::count(words.begin(), words.end(), w(KVOP_IFN, 0, KVIF_READLN)), 2);
}

}  // namespace

namespace {

using CodegenAggr = CgRun;

TEST_F(CodegenAggr, TheMaximumOfTextsComparesTheirBytes) {
  kvhte *s = global("s", STRUCT_REF | EXT_STRING);
  kvhte *i;
  exprnode *it = iter(&i, mkexp_int(7), mkexp_int(12), root());
  exprnode *a = mkexp_node(EXT_STRING | EXP_AGGR, 4);
  a->aux = 3;
  a->f[0].l = lstcons(&kvmcs.pool, it, nullptr);
  exprnode *text = mkexp_node(EXT_STRING | EXP_CONV, 1);
  text->f[0].e = ref(i);
  a->f[2].e = text;
  // The initial text "0" sorts below the first byte of "7" to "12", so it cannot win the
  // comparison.
  a->f[3].e = mkexp_str(mcintern("0"));
  add(assign(ref(s), a));
  ASSERT_EQ(compile(), 0) << output;
  EXPECT_TRUE(contains(words, {w(KVOP_PUSHINT, 2, 0, 1), 0x80003, w(KVOP_IFN, 0, KVIF_XMINMAX, -2)}));
  ASSERT_EQ(run(), 0) << output;
  // Strings live in the second area, an array of pointers. As in bind(), the mask removes the area
  // bit and the tag, and dividing by 4 gives the index of the cell.
  auto *cell = static_cast<const char **>(
      static_cast<void *>(&pointers[(static_cast<kvmcscalar *>(s->value.ptr)->storage & 0x7ffffffc) / 4]));
  ASSERT_NE(*cell, nullptr);
  EXPECT_STREQ(*cell, "9");  // by bytes, "9" is above "12"
}

TEST_F(CodegenAggr, AnObjectALoopOwnsIsDeletedAfterTheBodyAndOnBreak) {
  kvhte *obj = global("obj", STRUCT_REF | 10);
  static_cast<kvmcscalar *>(obj->value.ptr)->storage = static_cast<int32_t>(nextglobal(MCT_SLOT, 1));
  kvmcblock *body = newblock(root());
  kvhte *o = local("o", STRUCT_REF | 10, root());
  exprnode *start = mkexp_node(10 | EXP_REFOF, 1);  // a value the loop owns
  start->f[0].e = ref(obj);
  // The clause is built by hand because iter() makes an integer index, while this loop runs over
  // an object held in the local o. Start and end are again one node, so there is a single round.
  exprnode *it = mkexp_node(EXP_ITER, ITF_COUNT);
  it->f[ITF_INDEX].sym = o;
  it->f[ITF_START].e = it->f[ITF_END].e = start;
  appendstat_blk(mkstat_node(STA_BREAK | 1 << STA_NUMSHIFT, 0), body);
  add(mksta_forall(lstcons(&kvmcs.pool, it, nullptr), body, nullptr));
  ASSERT_EQ(compile(), 0) << output;
  // Pushes the object from slot 1 and its type code 10, then calls the deletion, which removes
  // both words.
  std::vector<uint32_t> deletion = {w(KVOP_PUSHLP, 0, 1, 1), w(KVOP_PUSHINT, 2, 0, 1), 10,
                                    w(KVOP_IFN, 0, KVIF_XDEL, -2)};
  auto first = std::search(words.begin(), words.end(), deletion.begin(), deletion.end());
  ASSERT_NE(first, words.end());
  EXPECT_EQ(first[4], w(KVOP_JMP, 2));  // on break, then out
  // A second copy of the deletion must follow for the normal end of the body, although this body
  // always breaks.
  EXPECT_NE(std::search(first + 1, words.end(), deletion.begin(), deletion.end()), words.end());
}

TEST_F(CodegenAggr, MalformedTreesAreReportedNotCrashed) {
  struct Case {
    // The trees are built by functions, not in advance, because each case starts a fresh
    // compilation: a tree made earlier would belong to the one that TearDown ends.
    statnode *(*build)();
    const char *message;
  } cases[] = {
      {[] { return mkstat(nullptr, STA_DROP); }, "General error in `comp_exp' (NULL expression not handled)"},
      {[] { return mkstat_node(60, 0); }, "General error in `comp_stat' (Unknown statement code)"},
      {[] { return mkstat(mkexp_node(EXT_INT | 0x78000, 7), STA_DROP); },
       "General error in `comp_exp' (Unknown expression code)"},
      {[] { return mkstat(mkexp_int(1), STA_COND); },
       "General error in `comp_stat' (isolated expression in statement)"},
      {[] { return mkstat(bin(EXT_REAL | EXP_POW, mkexp_real(2), mkexp_int(1)), STA_DROP); },
       "General error in `comp_powi' (wrong type)"},
  };
  for (const Case &c : cases) {
    // The fixture is already set up when the loop starts and is torn down once more after the
    // test, so each case closes the current compilation first and then opens a new one. This also
    // clears the state a failed compilation leaves.
    TearDown();
    SetUp();
    add(c.build());
    EXPECT_EQ(compile(), 1) << c.message;
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
  }
}

}  // namespace

namespace {

using CodegenFields = CgRun;

TEST_F(CodegenFields, BooleanRecordFieldsAreReadAsBytesAndWrittenWith72) {
  kvhte *r = global("r", STRUCT_REF | 10);
  static_cast<kvmcscalar *>(r->value.ptr)->storage = static_cast<int32_t>(nextglobal(MCT_SLOT, 1));
  kvhte *b = global("b", STRUCT_REF | EXT_BOOL);
  // Makes a reference to a field of r: the record symbol in f[0] and the access step in f[2]. The
  // step's aux holds the record type in its low 12 bits and the field number above them, so field
  // 2 of type 10 is 10 + 2 * 4096 = 8202.
  auto field = [&](uint32_t type, uint32_t number) {
    auto *a = mcnew<accstep>();
    a->kind = STRUCT_REF | type;
    a->aux = 10 | number << 12;  // record type code 10, field number
    exprnode *e = mkexp_node(type | EXP_REF, 3);
    e->f[0].sym = r;
    e->f[2].acc = a;
    return e;
  };
  add(assign(ref(b), field(EXT_BOOL, 2)));
  add(assign(field(EXT_BOOL, 3), mkexp_true()));
  // The address is computed once and duplicated, one copy for the load and one for the store.
  // KVOP_SWAP then puts the address above the new value, the order the indirect store takes in the
  // plain assignment too.
  add(assign(field(EXT_INT, 1), mkexp_int(5), ASGN_ADD));
  ASSERT_EQ(compile(), 0) << output;
  EXPECT_TRUE(contains(words, {w(KVOP_PUSHGP, 1, 0, 1), 1, kvfield_symbolic(KVOP_LOADB, 10, 2)}));
  EXPECT_TRUE(contains(
      words, {w(KVOP_PUSHGP, 1, 0, 1), 1, kvfield_symbolic(KVOP_ADDOFFB, 10, 3), w(KVOP_STOREINDB, 0, 0, -2)}));
  // x.f += 5: the field's address, duplicated, loaded, added, stored through it
  EXPECT_TRUE(contains(
      words, {kvfield_symbolic(KVOP_ADDOFFI, 10, 1), w(KVOP_DUP, 0, 0, 1), kvfield_symbolic(KVOP_LOADI, 0, 0),
              w(KVOP_PUSHINT, 2, 0, 1), 5, w(KVOP_ADDI, 0, 0, -1), w(KVOP_SWAP), w(KVOP_STOREINDI, 0, 0, -2)}));
  EXPECT_EQ(pmg.depth, 0);
}

}  // namespace

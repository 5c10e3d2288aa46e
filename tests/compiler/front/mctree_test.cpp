// Expression and statement trees: constants, named constant ranges and sets, list order
// of call arguments, structural equality, index detaching and the incompatibility texts.
#include "compiler/front/mctree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "compiler/front/mclist.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcsymbols.h"
#include "tests/compiler/front/mcfixture.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class McTree : public McFixture {
 protected:
  // lstappend returns the head, so the cells keep the order of the braces, unlike lists built with
  // lstcons.
  kvlstcell *ints(std::initializer_list<int> v) {
    kvlstcell *l = nullptr;
    for (int i : v) l = lstappend(&kvmcs.pool, mkexp_int(i), l);
    return l;
  }
  // Reads aux as the integer value, so it may be used only on lists of integer constants.
  static std::vector<int> values(const kvlstcell *l) {
    std::vector<int> out;
    for (; l; l = l->next) out.push_back(static_cast<int>(static_cast<exprnode *>(l->item)->aux));
    return out;
  }
};

TEST_F(McTree, SharedBooleansAreRecognisedByAddress) {
  EXPECT_TRUE(istruecst(mkexp_true()));
  EXPECT_TRUE(isfalsecst(mkexp_false()));
  // A node with the same code and value as the shared constant is still not recognised. Code that
  // wants its result to pass istruecst has to return mkexp_true() itself.
  exprnode *t = mkexp_node(EXT_BOOL, 0);
  t->aux = 1;
  EXPECT_FALSE(istruecst(t));
  EXPECT_EQ(mkexp_true()->code, EXT_BOOL);
  EXPECT_EQ(mkexp_true()->aux, 1u);
}

TEST_F(McTree, ConstantRangesAreCheckedAndNamed) {
  CaptureStderr();
  EXPECT_EQ(mkexp_const_rngset(mkexp_int(5), mkexp_int(3), 0), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-1000: Inconsistent range.\n");

  // Equal bounds name the range by one number only. Bounds are written in base 36 with a sign, so
  // the range 2..10 below becomes "{I+2+a".
  exprnode *five = mkexp_const_rngset(mkexp_int(5), mkexp_int(5), 0);
  ASSERT_NE(five, nullptr);
  EXPECT_EQ(expgroup(five), EXP_REF);
  EXPECT_STREQ(five->f[0].sym->name, "{I+5");
  exprnode *r = mkexp_const_rngset(mkexp_int(2), mkexp_int(10), 0);
  EXPECT_STREQ(r->f[0].sym->name, "{I+2+a");
  // The name is built from the bounds, so an equal range finds the existing dictionary entry, and
  // both references share one symbol and one node.
  exprnode *again = mkexp_const_rngset(mkexp_int(2), mkexp_int(10), 0);
  EXPECT_EQ(again->f[0].sym, r->f[0].sym);
  EXPECT_EQ(cstvalueof(again), r->f[0].sym->value.ptr);
  auto *node = static_cast<exprnode *>(r->f[0].sym->value.ptr);
  EXPECT_EQ(node->code, EXS_RANGE | EXT_INT);
  EXPECT_EQ(values(node->f[0].l), (std::vector<int>{10, 2}));  // upper bound first

  // A reference whose level bits are 2 << 20 serves as a bound unknown at compile time. The range
  // then stays an unnamed node and takes over the level of its bound.
  exprnode *var = mkexp_node(EXP_REF | EXT_INT | (2u << 20), 3);
  exprnode *open = mkexp_const_rngset(mkexp_int(1), var, 0);
  EXPECT_EQ(expgroup(open), EXP_CONST);
  EXPECT_EQ(explevelof(open), 2u << 20);
  EXPECT_EQ(expgroup(mkexp_const_rngset(mkexp_int(1), mkexp_int(3), 1)), EXP_CONST);  // no naming
  EXPECT_TRUE(isemptyset(mkexp_const_rngset(nullptr, nullptr, 0)));
}

TEST_F(McTree, ConstantSetsAreSortedWithoutDuplicates) {
  exprnode *r = mkexp_constset(EXT_INT, ints({3, 1, 3}), 0);  // named by its contents
  ASSERT_EQ(expgroup(r), EXP_REF);
  EXPECT_STREQ(r->f[0].sym->name, "{i+1+3");
  EXPECT_EQ(r->f[0].sym, mkexp_constset(EXT_INT, ints({1, 3}), 0)->f[0].sym);
  auto *s = static_cast<exprnode *>(r->f[0].sym->value.ptr);
  EXPECT_EQ(s->code & EXP_VALMASK, EXS_SET | EXT_INT);
  EXPECT_EQ(values(s->f[0].l), (std::vector<int>{1, 3}));

  // One item that is not constant is enough to keep the set from being sorted or named; the set
  // takes the level of that item.
  kvlstcell *mixed = ints({3, 1});
  exprnode *var = mkexp_node(EXP_REF | EXT_INT | (1u << 20), 3);
  mixed = lstappend(&kvmcs.pool, var, mixed);
  exprnode *m = mkexp_constset(EXT_INT, mixed, 0);
  EXPECT_EQ(explevelof(m), 1u << 20);
  EXPECT_EQ(m->f[0].l->item, mixed->item);  // order kept
}

TEST_F(McTree, Base36Texts) {
  char buf[16];
  // The magnitude of INT32_MIN does not fit in a signed 32-bit integer, so negating it first would
  // overflow. This is also the longest text here, eight bytes with its terminator.
  EXPECT_STREQ(fmtbase36(buf, INT32_MIN, 0), "-zik0zk");
  EXPECT_STREQ(fmtbase36(buf, 0, 0), "0");
  EXPECT_STREQ(fmtbase36(buf, 0, 1), "+0");
  // A non-zero last argument asks for a plus sign on values from 0 up; negative values have their
  // sign in either case.
  EXPECT_STREQ(fmtbase36(buf, 35, 1), "+z");
  EXPECT_STREQ(fmtbase36(buf, -36, 1), "-10");
}

TEST_F(McTree, StructuralEquality) {
  kvhte *a = declarename(nullptr, STRUCT_ARRAY | 1, nullptr, 1);
  exprnode *x = mkexp_symref(a), *y = mkexp_symref(a);
  // The two references have separate index lists, so equality must come from comparing the items
  // and not the list pointers.
  x->f[1].l = ints({1, 2});
  y->f[1].l = ints({1, 2});
  EXPECT_TRUE(sameexp(x, y));
  y->f[1].l = ints({1, 3});
  EXPECT_FALSE(sameexp(x, y));
  EXPECT_TRUE(sameexp(mkexp_real(0.1), mkexp_real(0.1)));
  // Sets built without a name are not looked into: equal contents still count as different. A
  // false result thus does not prove that two expressions differ in value.
  EXPECT_FALSE(sameexp(mkexp_constset(EXT_INT, ints({1}), 1), mkexp_constset(EXT_INT, ints({1}), 1)));
  EXPECT_FALSE(sameexp(x, nullptr));
  exprnode *sum1 = mkexp_node(EXP_ADD | EXT_INT, 2), *sum2 = mkexp_node(EXP_ADD | EXT_INT, 2);
  sum1->f[0].e = sum2->f[0].e = mkexp_int(1);
  sum1->f[1].e = mkexp_int(2);
  sum2->f[1].e = mkexp_int(2);
  EXPECT_TRUE(sameexp(sum1, sum2));
}

TEST_F(McTree, DetachIdxLeavesAReferenceToTheWholeArray) {
  kvhte *a = declarename(nullptr, STRUCT_ARRAY | 2, nullptr, 1);
  exprnode *r = mkexp_symref(a);  // a(i)(j): j on an element step of type real
  r->f[1].l = ints({1});
  auto *step = mcnew<accstep>();
  step->kind = 0x2000 | 2;
  // The access has two layers, the indices of the array itself in f[1] and those of the element
  // step in f[2]. Each call to detachidx takes off the outermost one that is left, here first 7
  // and then 1.
  step->indices = ints({7});
  r->f[2].acc = step;
  kvlstcell *j = detachidx(r);
  EXPECT_EQ(values(j), (std::vector<int>{7}));
  EXPECT_EQ(r->f[2].acc, nullptr);  // left without indices and aux 0: removed
  // Without the step, the expression stands for the array that was being indexed, so its structure
  // becomes array and its element type is real.
  EXPECT_EQ(r->code & (EXP_GROUPMASK | EXP_STRUCTMASK), EXP_REF | EXS_ARRAY);
  EXPECT_EQ(exptype(r), 2u);
  kvlstcell *i = detachidx(r);
  EXPECT_EQ(values(i), (std::vector<int>{1}));
  EXPECT_EQ(r->f[1].l, nullptr);
}

TEST_F(McTree, CallArgumentsAreListedLastFirstAndLoopsInSourceOrder) {
  exprnode *a = mkexp_int(1), *b = mkexp_int(2);
  // The 2 is the number of arguments that follow; they are collected by prepending, so b heads the
  // list.
  statnode *c = mksta_intcall(17, 2, a, b);
  EXPECT_EQ(stakind(c), STA_INTCALL);
  EXPECT_EQ(c->aux, 17u);
  ASSERT_EQ(lstlen(c->f[0].l), 2);
  EXPECT_EQ(c->f[0].l->item, b);
  EXPECT_EQ(c->f[0].l->next->item, a);

  kvlstcell *iters = lstcons(&kvmcs.pool, b, lstcons(&kvmcs.pool, a, nullptr));  // as built: last first
  auto *body = mcnew<kvmcblock>();
  statnode *f = mksta_forall(iters, body, nullptr);
  // mksta_forall turns the list round, so the clause written first is again at the head.
  EXPECT_EQ(f->f[0].l->item, a);
  EXPECT_EQ(f->f[2].blk, body);
  // A loop with neither clauses nor body, and a case without a body, give null instead of an empty
  // statement.
  EXPECT_EQ(mksta_forall(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(mksta_case(3, nullptr, nullptr), nullptr);
  // The number of the case sits above the low 12 bits that hold the statement kind.
  EXPECT_EQ(mksta_case(3, nullptr, body)->kind, 3u << 12 | STA_CASE);

  exprnode *ref = mkexp_int(9);
  statnode *rc = mksta_refcall(ref, lstcons(&kvmcs.pool, a, nullptr));
  EXPECT_EQ(rc->f[1].l->next->item, ref);  // the reference last
}

TEST_F(McTree, LineMarkersWithAFileSetTheCurrentFile) {
  statnode *m = mksta_line("inc.kav", 4);
  EXPECT_EQ(stakind(m), STA_LINE);
  EXPECT_EQ(m->aux, 4u);
  EXPECT_STREQ(kvmcs.curfile, "inc.kav");
  // The marker and the current file share one string, so equality is tested by pointer.
  EXPECT_EQ(m->f[0].s, kvmcs.curfile);
  // Naming the same file again adds nothing to the file list.
  mksta_line("inc.kav", 5);
  EXPECT_EQ(lstlen(kvmcs.filelist), 1);
  EXPECT_EQ(mksta_line(nullptr, 6)->f[0].s, nullptr);
}

// Sets up and releases the compiler by hand; endcompiler must also work after the fatal exception
// has cut a build short.
TEST(McTreeFatal, AnAssignmentWithoutValueIsAnInternalError) {
  initcompiler(nullptr, 0x10);
  CaptureStderr();
  EXPECT_THROW(mksta_asgn(0, mkexp_int(1), nullptr), mcfatal);
  EXPECT_NE(GetCapturedStderr().find("Internal error in `mksta_asgn' (NULL)"), std::string::npos);
  endcompiler();
}

TEST_F(McTree, IncompatibleTypesTexts) {
  CaptureStderr();
  // The first argument picks the wording: 0 for a binary operator with both types, 2 for an
  // initialiser list, which needs no operator, and 8 for an operator with a single operand.
  errincompat(0, "+", EXT_STRING, EXS_SET | EXT_INT);
  errincompat(2, nullptr, EXT_REAL, 0);
  errincompat(8, "-", EXT_BOOL, 0);
  EXPECT_EQ(GetCapturedStderr(),
            "Kavri: E-101: Incompatible types for operator (`string' + `set of integer' not defined).\n"
            "Kavri: E-101: Incompatible types in initialiser list (`real' expected).\n"
            "Kavri: E-101: Incompatible types for operator ( -() `boolean' not defined).\n");
  // The second argument switches to the wording for sets, so aggregate 0 reads "union" here. A
  // number outside the table gives "?" and not a null pointer.
  EXPECT_STREQ(aggrname(0, 1), "union");
  EXPECT_STREQ(aggrname(1, 0), "prod");
  EXPECT_STREQ(aggrname(9, 0), "?");
  EXPECT_STREQ(cmpopname(272), "<=");
  EXPECT_STREQ(cmpopname(287), "not in");
}

}  // namespace

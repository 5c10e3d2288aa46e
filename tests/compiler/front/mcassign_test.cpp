// Assignment and case builders on trees made as the grammar makes them: the "+="
// rewrite, the type errors, and the three forms of a case (table, set, chain) with
// the duplicate-label check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcstmts.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctypes.h"
#include "tests/compiler/front/stmtfixture.h"

namespace {

// Builds expression trees by hand, feeds them to buildassign and to the case builders inside the
// function given to run, then compares the statement text that run returns, and the diagnostics
// left in messages, with fixed strings. A small set of helpers makes variables, binary nodes and
// whole cases, so a test states its labels and operands and nothing else. For buildassign a return
// of 0 means accepted and 1 refused, and a refused assignment leaves no statement in the text.
// Case builders have to run in the order open, labels, body, item, close, and build_case keeps
// that order.
class Stmts : public mctest::StmtTest {
 protected:
  // The entry argument is null and the name is set afterwards by hand, so the symbol is reached
  // through the returned node. Tests take it from f[0].sym when they need a second reference to
  // the same variable.
  static exprnode *var(const char *name, uint32_t kind) {
    kvhte *s = declarename(nullptr, kind, mcnew<kvmcscalar>(), 0);
    s->name = name;
    return mkexp_symref(s);
  }
  // Operand order is kept as given, so i+1 and 1+i are different trees. Passing EXP_SUB | EXT_INT
  // as the code gives a subtraction instead.
  static exprnode *add(exprnode *a, exprnode *b, uint32_t code = EXP_ADD | EXT_INT) {
    exprnode *e = mkexp_node(code, 2);
    e->f[0].e = a;
    e->f[1].e = b;
    return e;
  }
  // A case over `sel` with one alternative per label list, each holding one statement.
  static void build_case(exprnode *sel, std::vector<std::vector<exprnode *>> alts, bool withelse = false) {
    case_open(sel);
    kvlstcell *items = nullptr;
    for (auto &labels : alts) {
      kvlstcell *l = list(labels);
      case_labels(l);
      appendstat_blk(mksta_intcall(0, 0));
      items = case_list(items, case_item(l));
      // A null list ends the loop, and the else part below is then skipped too. case_close still
      // runs, with null, so the case opened above is closed.
      if (!items) break;
    }
    if (withelse && items) {
      else_open();
      appendstat_blk(mksta_intcall(1, 0));
      // The else part joins the same list as the alternatives and must be built after them; in the
      // chain test it comes out last.
      items = gramcons(case_else(), items);
    }
    case_close(items);
  }
};

TEST_F(Stmts, SelfAdditionBecomesAddAssign) {
  std::string got = run([] {
    exprnode *i = var("i", STRUCT_REF | EXT_INT);
    // The right side holds a new node for the same symbol, so the rewrite has to compare symbols
    // and not node addresses. It applies when the variable is the left operand: i+1 gives i+=1 and
    // i-2 gives i-=2, while 1+i stays a plain assignment.
    EXPECT_EQ(buildassign(i, ASGOP_SET, add(mkexp_symref(i->f[0].sym), mkexp_int(1))), 0);
    EXPECT_EQ(buildassign(i, ASGOP_SET, add(mkexp_int(1), mkexp_symref(i->f[0].sym))), 0);
    EXPECT_EQ(buildassign(i, ASGOP_SET, add(mkexp_symref(i->f[0].sym), mkexp_int(2), EXP_SUB | EXT_INT)), 0);
  });
  EXPECT_EQ(got, "i+=1;i:=add(1,i);i-=2");
  EXPECT_EQ(messages, "");
}

TEST_F(Stmts, AssignmentTypeErrors) {
  std::string got = run([] {
    exprnode *b = var("b", STRUCT_REF | EXT_BOOL);
    // Both sides are boolean and it is still refused: equal types are not enough, the operator
    // must exist for them.
    EXPECT_EQ(buildassign(b, ASGOP_ADD, mkexp_true()), 1);
    exprnode *s = var("s", STRUCT_REF | EXT_STRING);
    EXPECT_EQ(buildassign(s, ASGOP_SET, mkexp_int(3)), 1);
    exprnode *S = var("S", STRUCT_SET | EXT_INT);
    // S is declared with STRUCT_SET, and assigning to it counts as a redefinition, which has its
    // own error number apart from the type errors.
    EXPECT_EQ(buildassign(S, ASGOP_SET, mkexp_constset(EXT_INT, nullptr, 1)), 1);
    exprnode *x = var("x", STRUCT_REF | EXT_REAL);
    EXPECT_EQ(buildassign(x, ASGOP_SET, mkexp_int(3)), 0);  // widened
    EXPECT_EQ(buildassign(x, ASGOP_ADD, mkexp_int(0)), 0);  // no effect
  });
  EXPECT_NE(messages.find("E-101"), std::string::npos) << messages;
  EXPECT_NE(messages.find("in assignment (`boolean' += `boolean' not defined)"), std::string::npos) << messages;
  EXPECT_NE(messages.find("(`string' := `integer' not defined)"), std::string::npos) << messages;
  EXPECT_NE(messages.find("E-109"), std::string::npos) << messages;
  EXPECT_NE(messages.find("Trying to redefine `S'"), std::string::npos) << messages;
  EXPECT_NE(messages.find("W-121"), std::string::npos) << messages;
  // One statement survives out of five calls: three were refused, and adding 0 was accepted
  // without leaving a statement.
  EXPECT_EQ(got, "x:=3");
}

TEST_F(Stmts, DenseIntegerLabelsMakeATable) {
  std::string got = run([this] {
    exprnode *i = var("i", STRUCT_REF | EXT_INT);
    // Labels 1 to 10 span ten values, so the table has ten slots. The slot for value v holds the
    // number of its alternative, or 0 for none: value 4 gives 4, value 7 gives 0 and value 10
    // gives 5.
    build_case(i, {{mkexp_int(1)}, {mkexp_int(2)}, {mkexp_int(3)}, {mkexp_int(4)}, {mkexp_int(10)}});
  });
  EXPECT_EQ(messages, "");
  // Values 5 to 9 have no alternative.
  EXPECT_EQ(got,
            "case10[1,2,3,4,0,0,0,0,0,5]{cond(call233(i,{I+1+a));" +
                std::string("then{intcall0()};then{intcall0()};then{intcall0()};then{intcall0()};then{intcall0()}}"));
}

TEST_F(Stmts, SparseLabelsMakeASetAndFewAlternativesAChain) {
  std::string got = run([this] {
    // The label 100 would stretch a table to 100 slots for four alternatives, so the builder takes
    // the set form, with one slot per label.
    build_case(var("i", STRUCT_REF | EXT_INT), {{mkexp_int(1)}, {mkexp_int(2)}, {mkexp_int(3)}, {mkexp_int(100)}});
  });
  EXPECT_EQ(got.substr(0, 16), "case4[1,2,3,4]{c") << got;
  EXPECT_NE(got.find("call233(i,{i+1+2+3+2s)"), std::string::npos) << got;  // the constant group
  got = run([this] {
    // Three alternatives give an if chain although there are four labels. The two labels of the
    // second one are joined by an or in a single condition.
    build_case(var("i", STRUCT_REF | EXT_INT), {{mkexp_int(1)}, {mkexp_int(2), mkexp_int(5)}, {mkexp_int(3)}}, true);
  });
  EXPECT_EQ(got,
            "if{cond(cmp144(i,1));then{intcall0()};cond(or(cmp144(i,2),cmp144(i,5)));then{intcall0()};"
            "cond(cmp144(i,3));then{intcall0()};else{intcall1()}}");
}

TEST_F(Stmts, DuplicateLabelsAreReported) {
  run([this] { build_case(var("i", STRUCT_REF | EXT_INT), {{mkexp_int(1)}, {mkexp_int(2)}, {mkexp_int(1)}}); });
  EXPECT_NE(messages.find("E-242"), std::string::npos) << messages;
  EXPECT_NE(messages.find("Duplicate values in case selection"), std::string::npos) << messages;
  run([this] {
    // No label is written twice here, but 4 lies inside the range 1..5, so the check has to
    // compare ranges with single values as well.
    build_case(var("i", STRUCT_REF | EXT_INT),
               {{mkexp_const_rngset(mkexp_int(1), mkexp_int(5), 1)}, {mkexp_int(7)}, {mkexp_int(4)}});
  });
  EXPECT_NE(messages.find("E-242"), std::string::npos) << messages;
}

}  // namespace

namespace {

TEST_F(Stmts, UnionsTakeTheirMembersOnly) {
  std::string got = run([] {
    kvlstcell *members = nullptr;  // member codes as keys, in order
    // lstcons puts the new cell in front, so going through string and then integer leaves the
    // integer at the head. The cells carry no item, since the member code is in the key.
    for (uint32_t m : {EXT_STRING, EXT_INT}) {
      members = lstcons(&kvmcs.pool, nullptr, members);
      members->key = m;
    }
    uint32_t u = newuniontype(members) & MCK_TYPEMASK;
    exprnode *x = var("x", STRUCT_REF | u);
    EXPECT_EQ(buildassign(x, ASGOP_SET, mkexp_int(3)), 0);
    // A real is not a member and is not converted to one. The += below is refused as well,
    // although an integer is a member, which makes two E-101 in total.
    EXPECT_EQ(buildassign(x, ASGOP_SET, mkexp_real(1.5)), 1);
    EXPECT_EQ(buildassign(x, ASGOP_ADD, mkexp_int(1)), 1);
  });
  EXPECT_EQ(got, "x:=3");
  EXPECT_EQ(count(messages, "E-101"), 2) << messages;
}

}  // namespace

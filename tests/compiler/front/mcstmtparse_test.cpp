// Statement builders reached through the parser with declared symbols: the "+="
// rewrite, the assignment errors, loops over empty ranges, the sparse iteration of an
// existence test, aggregates and inline initialisation. Loop indices leave the
// dictionary with their loop, so loop statements are checked by their shape only.
#include <gtest/gtest.h>

#include <string>

#include "compiler/front/mcstmts.h"
#include "runtime/exec/kvifuncs.h"
#include "tests/compiler/front/stmtfixture.h"

namespace {

// A and B have the same shape but different index sets, S and T, which is what separates the
// sparse loop from the plain one below. C mixes a constant range with a set, so its initialiser
// needs both kinds of index.
const char *const decls =
    "model m\ndeclarations\n  i: integer\n  b: boolean\n  x: real\n  S: set of string\n  T: set of string\n"
    "  A: array(S) of real\n  B: array(T) of real\n  C: array(1..2, S) of integer\n  D: dynamic set of string\n"
    "  L: list of real\nend-declarations\n";

// Tests built on body() see the declarations above and examine the trees from inside the
// compilation. Results must be copied out as text or numbers, since the nodes do not outlive it.
class StmtParse : public mctest::ParseTest {
 protected:
  // Compiles the body after the declarations; `look` runs on the main block's
  // statements (line markers left out) before the compilation is released.
  mctest::Result body(const std::string &text, const std::function<void(std::vector<statnode *> &)> &look = {}) {
    // The hook is handed to the base class and runs during compile(). The vector lives only for
    // that call, and it holds top-level statements of the main block, not those nested in loops or
    // branches.
    inspect = [&] {
      std::vector<statnode *> stmts;
      for (kvmcstat *c = mctest::mainblock()->first; c; c = c->next)
        if (stakind(c->stmt) != STA_LINE) stmts.push_back(c->stmt);
      if (look) look(stmts);
    };
    mctest::Result r = compile(std::string(decls) + text + "\nend-model\n");
    // The hook captures locals of this call by reference. Clearing it keeps a later direct
    // compile() from running it after they are gone.
    inspect = nullptr;
    return r;
  }
  static bool noerrors(const std::string &messages) { return messages.find(": E-") == std::string::npos; }
  // Looks at the given list only, without descending into blocks, and gives null when the kind is
  // absent; callers use that to tell a case from an if chain.
  static statnode *first(std::vector<statnode *> &s, uint32_t kind) {
    for (statnode *x : s)
      if (stakind(x) == kind) return x;
    return nullptr;
  }
};

TEST_F(StmtParse, SelfAdditionBecomesAddAssignOnlyWithTheTargetOnTheLeft) {
  std::string got;
  // Three statements go in and two come out: "i := i + 1" is rewritten to "i+=1", "i := 1 + i"
  // keeps its addition because the target is on the right, and "i -= 0" leaves only the warning
  // W-121.
  mctest::Result r = body("i := i + 1\ni := 1 + i\ni -= 0", [&](std::vector<statnode *> &s) {
    for (statnode *x : s)
      if (stakind(x) == STA_ASGN) got += mctest::stmt(x) + ";";
  });
  EXPECT_EQ(got, "i+=1;i:=add(1,i);");
  EXPECT_NE(r.messages.find("W-121"), std::string::npos) << r.messages;
  EXPECT_EQ(r.errors, 0);
}

// The message must name both operand types around the operator as written, so the "+=" form has to
// survive until the type check.
TEST_F(StmtParse, AddAssignOnABooleanIsIncompatible) {
  mctest::Result r = body("b += true");
  EXPECT_NE(r.messages.find("E-101"), std::string::npos) << r.messages;
  EXPECT_NE(r.messages.find("`boolean' += `boolean'"), std::string::npos) << r.messages;
  EXPECT_EQ(r.errors, 1);
}

TEST_F(StmtParse, LoopOverAnEmptyConstantWarns) {
  // 1..0 is refused by the range builder itself (E-1000) before any loop sees it; the
  // loop warns for every empty constant collection it is given.
  mctest::Result r = body("forall(j in {}) writeln(j)");
  EXPECT_NE(r.messages.find("W-152"), std::string::npos) << r.messages;
  EXPECT_EQ(r.errors, 0);
  r = body("forall(j in 1..0) writeln(j)");
  EXPECT_NE(r.messages.find("E-1000"), std::string::npos) << r.messages;
}

// Compares two loops that differ only in the array tested. When the array is indexed by the very
// set being looped over, the existence test is turned into a stepping call; otherwise it stays a
// test on each cell.
TEST_F(StmtParse, ExistenceTestOverTheLoopIndexIteratesSparsely) {
  // Reads the first clause of the loop: the low 16 bits of aux give the sparse count, and f[4]
  // holds the condition. If the condition is absent or is not a call, fn and argroup become 0, so
  // stale values from an earlier loop cannot pass.
  auto shape = [](statnode *loop, int *sparse, uint32_t *fn, uint32_t *argroup) {
    auto *clause = static_cast<exprnode *>(loop->f[0].l->item);
    *sparse = clause->aux & 0xffff;
    // For a condition that is a call, f[0] holds a call statement whose aux is the function number
    // and whose f[0] lists the arguments.
    exprnode *cond = clause->f[4].e;
    *fn = cond && expgroup(cond) == EXP_CALL ? cond->f[0].st->aux : 0;
    *argroup = *fn ? expgroup(static_cast<exprnode *>(cond->f[0].st->f[0].l->item)) : 0;
  };
  // Starts at -1, a value the 16-bit mask cannot give, so a hook that never reaches shape() is
  // noticed.
  int sparse = -1;
  uint32_t fn = 0, argroup = 0;
  mctest::Result r = body("forall(s in S | exists(A(s))) writeln(s)", [&](std::vector<statnode *> &s) {
    statnode *loop = first(s, STA_FORALL);
    // A failing ASSERT inside the lambda leaves only the lambda. The checks after body() still run
    // and then fail on the values left from before.
    ASSERT_NE(loop, nullptr);
    shape(loop, &sparse, &fn, &argroup);
  });
  EXPECT_TRUE(noerrors(r.messages)) << r.messages;
  EXPECT_EQ(sparse, 1);
  EXPECT_EQ(fn, static_cast<uint32_t>(KVIF_EXISTSSTEP));
  EXPECT_EQ(argroup, EXP_LVAL);
  // B is indexed by T. T has the same element type as S, but it is a different set, so the loop
  // over S cannot step through the cells of B.
  r = body("forall(s in S | exists(B(s))) writeln(s)", [&](std::vector<statnode *> &s) {
    statnode *loop = first(s, STA_FORALL);
    ASSERT_NE(loop, nullptr);
    shape(loop, &sparse, &fn, &argroup);
  });
  EXPECT_EQ(sparse, 0);
  EXPECT_EQ(fn, static_cast<uint32_t>(KVIF_EXISTSCELL));
}

TEST_F(StmtParse, AggregatesStartFromTheirNeutralValues) {
  std::vector<std::string> neutral;
  mctest::Result r =
      body("x := sum(k in 1..3) k\ni := min(k in 1..3) k\nx := max(k in 1..3) 1.5*k", [&](std::vector<statnode *> &s) {
        for (statnode *x : s) {
          if (stakind(x) != STA_ASGN) continue;
          // The assigned value sits in f[1]. Conversions are peeled off first, since the type of
          // an aggregate may differ from that of its target, as with the integer sum stored in the
          // real x; then a block expression, if there is one, is opened at its f[1].
          exprnode *v = x->f[1].e;
          while (v && expgroup(v) == EXP_CONV) v = v->f[0].e;
          if (v && expgroup(v) == EXP_BLOCK) v = v->f[1].e;
          // f[3] of the aggregate node is the value it starts from, before the first round.
          if (v && expgroup(v) == EXP_AGGR) neutral.push_back(mctest::expr(v->f[3].e));
        }
      });
  EXPECT_TRUE(noerrors(r.messages)) << r.messages;
  // The min runs over integers and starts from the largest 32-bit integer; the max runs over reals
  // and starts from the lowest finite double, not from an infinity. Over an empty range these
  // would be the results.
  EXPECT_EQ(neutral, (std::vector<std::string>{"0", "2147483647", "-1.7976931348623157e+308"}));
}

TEST_F(StmtParse, InlineInitialisationCountsItsValues) {
  std::string got;
  // Two range values times two strings make four cells. The last index varies fastest, so value 2
  // goes to row 1, "b". In the expected text the indices appear last first, hence C("b",1).
  mctest::Result r = body("C :: (1..2, [\"a\",\"b\"])[1,2,3,4]", [&](std::vector<statnode *> &s) {
    for (statnode *x : s)
      if (stakind(x) == STA_ASGN) got += mctest::stmt(x) + ";";
  });
  EXPECT_TRUE(noerrors(r.messages)) << r.messages;
  EXPECT_EQ(got, "C(\"a\",1):=1;C(\"b\",1):=2;C(\"a\",2):=3;C(\"b\",2):=4;");
  // Three values for the same four cells: the message gives the cells needed, then the values
  // found, as (4/3).
  r = body("C :: (1..2, [\"a\",\"b\"])[1,2,3]");
  EXPECT_NE(r.messages.find("E-177"), std::string::npos) << r.messages;
  EXPECT_NE(r.messages.find("(4/3)"), std::string::npos) << r.messages;
  EXPECT_EQ(r.errors, 1);
}

}  // namespace

namespace {

// Checks which tree a case statement becomes: a case statement carrying a number, or a chain of
// conditions.
TEST_F(StmtParse, CaseFormsFollowTheLabels) {
  // Returns "case" with the number held above STA_NUMSHIFT in kind, "chain" when an if was built
  // instead, or the whole message text when there was an error, so one helper serves both good and
  // bad label lists.
  auto kinds = [this](const std::string &labels) {
    std::string text = "case i of\n", got;
    int n = 0;
    // Semicolons separate branches, while commas stay inside one. "1;2, 1;3" gives the branches
    // "1", "2, 1" and "3". After the last piece p passes the end and the loop stops.
    for (size_t p = 0; p < labels.size();) {
      size_t q = labels.find(';', p);
      if (q == std::string::npos) q = labels.size();
      text += labels.substr(p, q - p) + ": writeln(" + std::to_string(++n) + ")\n";
      p = q + 1;
    }
    text += "end-case";
    mctest::Result r = body(text, [&](std::vector<statnode *> &s) {
      if (statnode *c = first(s, STA_CASE))
        got = "case" + std::to_string(c->kind >> STA_NUMSHIFT);
      else if (first(s, STA_IF))
        got = "chain";
    });
    return noerrors(r.messages) ? got : r.messages;
  };
  // Labels 1 to 4 and 10 cover a span of ten values, and the number is 10.
  EXPECT_EQ(kinds("1;2;3;4;10"), "case10");
  // Here the labels span 100 values but only four are present, and the number is 4, the count of
  // labels.
  EXPECT_EQ(kinds("1;2;3;100"), "case4");
  // Three labels are still turned into an if chain, even though they are consecutive.
  EXPECT_EQ(kinds("1;2;3"), "chain");
  EXPECT_NE(kinds("1;2, 1;3").find("E-242"), std::string::npos);
}

TEST_F(StmtParse, StreamArgumentMustBeAnInteger) {
  // The first argument of fwrite selects the stream, and x is a real.
  mctest::Result r = body("fwrite(x, 1)");
  EXPECT_NE(r.messages.find("E-102"), std::string::npos) << r.messages;
  EXPECT_NE(r.messages.find("`fwrite'"), std::string::npos) << r.messages;
}

}  // namespace

namespace {

// Collects three things from the routine p: assignments in its body, parameter calls in its body,
// and parameter calls in its closing list. The main body has no routine to end, so its own
// localsetparam must be refused.
TEST_F(StmtParse, LocalParametersAreSavedOnceAndRestoredAtTheEnd) {
  std::string head, onclose, calls;
  // The hook is set directly instead of through body(), because the statements of interest lie in
  // the blocks of the routines and not in the main block.
  inspect = [&] {
    for (kvlstcell *r = kvmcs.routines; r; r = r->next) {
      kvmcblock *b = procrec(static_cast<kvhte *>(r->item))->body;
      // A routine record may have no body, and then there is nothing to walk.
      if (!b) continue;
      for (kvmcstat *c = b->first; c; c = c->next) {
        if (stakind(c->stmt) == STA_ASGN) head += "asgn;";
        if (stakind(c->stmt) == STA_SETPAR) calls += "setpar;";
      }
      // Closing statements are kept in a list apart from the body, so the restoring call does not
      // show up among the calls counted above.
      for (kvlstcell *c = b->onclose; c; c = c->next)
        if (stakind(static_cast<statnode *>(c->item)) == STA_SETPAR) onclose += "setpar;";
    }
  };
  mctest::Result r = compile(
      "model m\nprocedure p\nlocalsetparam(\"zerotol\", 0.5)\nlocalsetparam(\"zerotol\", 1)\n"
      "restoreparam(\"zerotol\")\nend-procedure\np\nlocalsetparam(\"zerotol\", 0.5)\nend-model\n");
  inspect = nullptr;
  EXPECT_EQ(head, "asgn;");  // the value at entry, saved once
  // Two localsetparam calls and one restoreparam; both kinds are STA_SETPAR statements.
  EXPECT_EQ(calls, "setpar;setpar;setpar;");
  EXPECT_EQ(onclose, "setpar;");                                         // restored once when the routine ends
  EXPECT_NE(r.messages.find("E-219"), std::string::npos) << r.messages;  // the main body's call
  EXPECT_EQ(r.errors, 1);
}

}  // namespace

namespace {

// The counter costs two extra statements: one assignment placed before the loop and one increment
// in the loop's own list.
TEST_F(StmtParse, CounterStartsAtZeroAndCountsEachRound) {
  std::string before, periter;
  mctest::Result r = body("forall(s in S, i as counter) writeln(s)", [&](std::vector<statnode *> &s) {
    for (statnode *x : s) {
      if (stakind(x) == STA_ASGN) before += mctest::stmt(x);
      if (stakind(x) != STA_FORALL) continue;
      // f[1] lists the statements run on each round. Cells without an item can occur and are
      // skipped.
      for (kvlstcell *c = x->f[1].l; c; c = c->next)
        if (c->item) periter += mctest::stmt(static_cast<statnode *>(c->item));
    }
  });
  EXPECT_TRUE(noerrors(r.messages)) << r.messages;
  EXPECT_EQ(before, "i:=0");
  EXPECT_EQ(periter, "i+=1");
  // A counter alone gives the loop nothing to iterate over.
  r = body("forall(i as counter) writeln(1)");
  EXPECT_NE(r.messages.find("E-209"), std::string::npos) << r.messages;
  // Only one counter is accepted for a loop, whatever its type.
  r = body("forall(s in S, i as counter, x as counter) writeln(1)");
  EXPECT_NE(r.messages.find("E-208"), std::string::npos) << r.messages;
}

}  // namespace

namespace {

TEST_F(StmtParse, CollectionsTakeValuesOfTheirElementType) {
  std::string got;
  auto look = [&](std::vector<statnode *> &s) {
    for (statnode *x : s)
      if (stakind(x) == STA_ASGN) got += mctest::stmt(x) + ";";
  };
  // Four statements leave three: subtracting the empty set changes nothing, so it is dropped with
  // a warning, like "i -= 0" for numbers.
  mctest::Result r = body("D := {\"a\"}\nD += {\"b\"}\nD -= {}\nL := [1, 2]", look);
  EXPECT_TRUE(noerrors(r.messages)) << r.messages;
  EXPECT_NE(r.messages.find("W-121"), std::string::npos) << r.messages;  // -= of the empty set
  EXPECT_EQ(got.substr(0, 3), "D:=") << got;
  EXPECT_EQ(count(got, ";"), 3) << got;
  EXPECT_NE(got.find("L:="), std::string::npos) << got;
  // D holds strings, so a set of integers is refused by its element type.
  r = body("D := {1}");
  EXPECT_NE(r.messages.find("E-101"), std::string::npos) << r.messages;
  r = body("S := {\"a\"}");  // a declared set takes values, `dynamic' or not
  EXPECT_TRUE(noerrors(r.messages)) << r.messages;
  // Compiled without the shared declarations, since K has to be a constant defined in its own
  // model.
  r = compile("model m\ndeclarations\n  K = {\"a\", \"b\"}\nend-declarations\nK := {\"c\"}\nend-model\n");
  EXPECT_NE(r.messages.find("E-109"), std::string::npos) << r.messages;  // a named constant set is fixed
}

}  // namespace

namespace {

TEST_F(StmtParse, CaseLabelsTakeTheSelectorsType) {
  std::string conds;
  // The selector is real, so the branches become comparisons in an if chain. The integer label 1
  // is compared by the same operation, cmp144, as the real label 2.5.
  mctest::Result r = body("case x of\n1: writeln(1)\n2.5: writeln(2)\nend-case", [&](std::vector<statnode *> &s) {
    if (statnode *c = first(s, STA_IF)) conds = mctest::stmt(c);
  });
  EXPECT_TRUE(noerrors(r.messages)) << r.messages;
  EXPECT_NE(conds.find("cond(cmp144(x,1))"), std::string::npos) << conds;
  EXPECT_NE(conds.find("cond(cmp144(x,2.5))"), std::string::npos) << conds;
  // The second branch is valid, so the list label alone is what makes the compilation fail.
  r = body("case i of\n[1]: writeln(1)\n2: writeln(2)\nend-case");
  EXPECT_NE(r.messages.find("E-113"), std::string::npos) << r.messages;  // a list label
  EXPECT_NE(r.status, 0);
}

}  // namespace

namespace {

TEST_F(StmtParse, FirstAssignmentDeclaresTheName) {
  std::string got;
  auto look = [&](std::vector<statnode *> &s) {
    for (statnode *x : s)
      if (stakind(x) == STA_ASGN) got += mctest::stmt(x) + ";";
  };
  // Covers a scalar from a constant expression, a scalar from another new name, a set, and an
  // array that comes into being through an assignment to one of its cells.
  mctest::Result r = compile("model m\ny := 1 + 2\nz := y * 2\nw := {\"a\"}\nv(1) := 2.5\nend-model\n");
  EXPECT_TRUE(noerrors(r.messages)) << r.messages;
  EXPECT_EQ(r.errors, 0);
  // y is absent from the shared declarations. Its second statement already finds it declared, and
  // can therefore be an add-assign.
  r = body("y := 3\ny += 1", look);
  EXPECT_TRUE(noerrors(r.messages)) << r.messages;
  EXPECT_EQ(got, "y:=3;y+=1;");
  // The same assignment is an error once the model turns implicit declarations off.
  r = compile("model m\noptions noimplicit\ny := 3\nend-model\n");
  EXPECT_NE(r.messages.find("E-123"), std::string::npos) << r.messages;
  // A bare name assigns nothing, so it does not declare q.
  r = compile("model m\nq\nend-model\n");
  EXPECT_NE(r.messages.find("`q' is not defined"), std::string::npos) << r.messages;
}

}  // namespace

namespace {

// Iterates a declared list, the same list through getreverse, and a constant list, and compares
// what the first clause of each loop records.
TEST_F(StmtParse, ListsAreIteratedForwardOrReversed) {
  std::vector<uint32_t> listval;
  std::vector<bool> haslist;
  mctest::Result r =
      body("forall(e in L) writeln(e)\nforall(e in getreverse(L)) writeln(e)\nforall(e in [1, 2]) writeln(e)",
           [&](std::vector<statnode *> &s) {
             for (statnode *x : s) {
               if (stakind(x) != STA_FORALL) continue;
               auto *clause = static_cast<exprnode *>(x->f[0].l->item);
               // The upper 16 bits of aux hold the direction, 1 for the reversed loop; the lower
               // half is the sparse count read in the existence test.
               listval.push_back(clause->aux >> 16);
               // f[3] must be filled for all three forms, the literal list included, although that
               // one has no name in the source.
               haslist.push_back(clause->f[3].sym != nullptr);
             }
           });
  EXPECT_TRUE(noerrors(r.messages)) << r.messages;
  EXPECT_EQ(listval, (std::vector<uint32_t>{0, 1, 0}));
  EXPECT_EQ(haslist, (std::vector<bool>{true, true, true}));
}

}  // namespace

namespace {

TEST_F(StmtParse, ConditionsMoveToTheClauseTheyDependOn) {
  std::vector<int> conds;  // per clause in source order: 1 when it holds a condition
  bool guarded = false;
  // The condition has two parts with different needs: the comparison depends on k alone and b on
  // no index at all. Neither has to be evaluated for every pair of k and j.
  mctest::Result r = body("forall(k in S, j in T | k <> \"a\" and b) writeln(j)", [&](std::vector<statnode *> &s) {
    statnode *loop = first(s, STA_FORALL);
    // With no loop at the top level, the search goes through the if that guards it: the blocks of
    // its THEN parts are scanned for the forall.
    if (!loop) {
      statnode *wrap = first(s, STA_IF);
      guarded = wrap != nullptr;
      for (kvmcstat *c = wrap ? wrap->f[0].blk->first : nullptr; c; c = c->next)
        if (stakind(c->stmt) == STA_THEN)
          for (kvmcstat *t = c->stmt->f[0].blk->first; t; t = t->next)
            if (stakind(t->stmt) == STA_FORALL) loop = t->stmt;
    }
    ASSERT_NE(loop, nullptr);
    // The clauses are listed in source order, so the first entry belongs to k and the second to j.
    for (kvlstcell *c = loop->f[0].l; c; c = c->next)
      conds.push_back(static_cast<exprnode *>(c->item)->f[4].e != nullptr);
  });
  EXPECT_TRUE(noerrors(r.messages)) << r.messages;
  EXPECT_TRUE(guarded);                        // b is tested once before the loop
  EXPECT_EQ(conds, (std::vector<int>{1, 0}));  // the test of k moved to the clause of k
}

}  // namespace

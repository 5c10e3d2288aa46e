// Conditional statements, loops, labels and jumps compiled from source texts: the
// blocks built, the level counts of break and next, and the label errors.
#include <gtest/gtest.h>

#include <string>

#include "tests/compiler/front/stmtfixture.h"

namespace {

// Compiles short source texts and checks the statements built from them, either through a text
// dump or by walking the main block. body() gives the dump and fills a Result with the messages,
// the status and the error count. Where a dump would not serve, a test sets the inspect callback
// before calling compile() and clears it afterwards, since the callback refers to the test's local
// variables.
class Loops : public mctest::StmtTest {};

TEST_F(Loops, IfElifElseNestTheAlternatives) {
  mctest::Result r;
  std::string got = body("if true then writeln(1)\nelif false then writeln(2)\nelse writeln(3)\nend-if", &r);
  EXPECT_EQ(r.messages, "");
  // An elif is an if nested in the else block of the one before. Each writeln of a constant
  // becomes a single output call with the newline already joined to the text.
  EXPECT_NE(got.find("if{cond(true);then{intcall123(\"1\n\")};else{if{cond(false);then{intcall123(\"2\n\")};"
                     "else{intcall123(\"3\n\")}}}}"),
            std::string::npos)
      << got;
  // The form with a colon takes one statement and needs no end-if.
  got = body("if true: writeln(1)", &r);
  EXPECT_NE(got.find("if{cond(true);then{intcall123(\"1\n\")}}"), std::string::npos) << got;
}

TEST_F(Loops, BreakAndNextCountTheLoopsTheyLeave) {
  mctest::Result r;
  std::string got = body("while (true) do\nrepeat\nbreak 2\nnext\nuntil false\nend-do", &r);
  EXPECT_EQ(r.messages, "");
  // The number counts loops from the innermost outwards: break 2 leaves the repeat and the while,
  // and a bare next means 1.
  EXPECT_NE(got.find("while{repeat{break2;next1}}"), std::string::npos) << got;
  // Two levels are asked for with only one loop open.
  body("while (true) do\nbreak 2\nend-do", &r);
  EXPECT_NE(r.messages.find("E-147"), std::string::npos) << r.messages;
  EXPECT_EQ(r.errors, 1);
  body("break", &r);
  EXPECT_NE(r.messages.find("Trying to interrupt a non existing loop"), std::string::npos) << r.messages;
}

TEST_F(Loops, LabelsNameTheLoopToLeave) {
  mctest::Result r;
  std::string got = body("outer: while (true) do\nwhile (false) do\nbreak outer\nnext \"outer\"\nend-do\nend-do", &r);
  EXPECT_EQ(r.messages, "");
  // A label is turned into a level count, so no name is left in the statement: seen from the inner
  // loop, outer is level 2. It may be written as a name or as a string.
  EXPECT_NE(got.find("while{while{break2;next2}}"), std::string::npos) << got;
  // The label a is still in use by the enclosing loop when the inner one claims it.
  body("a: while (true) do\na: while (true) do\nbreak\nend-do\nend-do", &r);
  EXPECT_NE(r.messages.find("E-179"), std::string::npos) << r.messages;
  EXPECT_NE(r.messages.find("Label 'a' already in use"), std::string::npos) << r.messages;
  body("while (true) do\nbreak nowhere\nend-do", &r);
  EXPECT_NE(r.messages.find("E-178"), std::string::npos) << r.messages;
}

TEST_F(Loops, UntilNeedsALogicalCondition) {
  mctest::Result r;
  // The condition is the integer 3, which is not converted to a logical value; exactly one error
  // is reported.
  body("repeat\nwriteln\nuntil 3", &r);
  EXPECT_NE(r.messages.find("E-108"), std::string::npos) << r.messages;
  EXPECT_EQ(r.errors, 1);
}

}  // namespace

namespace {

TEST_F(Loops, CaseOnAComputedSelectorStoresItFirst) {
  mctest::Result r;
  std::string got = body("case 2 of\n1: writeln(1)\n2, 3: writeln(2)\nelse writeln(3)\nend-case", &r);
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(r.errors, 0);
  // The selector is stored in an unnamed variable, so it is computed once however many
  // alternatives compare against it. Several values for one alternative are joined with or, and
  // the alternatives are conditions of one if instead of nested ones.
  EXPECT_NE(got.find("?:=2;if{cond(cmp144(?,1));then{intcall123(\"1\n\")};cond(or(cmp144(?,2),cmp144(?,3)));"
                     "then{intcall123(\"2\n\")};else{intcall123(\"3\n\")}}"),
            std::string::npos)
      << got;
  // The value 1 appears in both alternatives, and the repetition is an error even though the
  // second list also holds a new value.
  body("case 2 of\n1: writeln(1)\n2, 1: writeln(2)\nend-case", &r);
  EXPECT_NE(r.messages.find("E-242"), std::string::npos) << r.messages;
  EXPECT_NE(r.status, 0);
}

}  // namespace

namespace {

TEST_F(Loops, WithBindsANameForItsBlock) {
  // The bound name's dictionary entry leaves with its block, so only the shape is read.
  bool found = false;
  inspect = [&] {
    for (kvmcstat *c = mctest::mainblock()->first; c; c = c->next) {
      if (stakind(c->stmt) != STA_FORALL) continue;
      auto *clause = static_cast<exprnode *>(c->stmt->f[0].l->item);
      // Line markers may come before the first real statement of the body, so they are skipped
      // before its kind is tested.
      const kvmcstat *body = c->stmt->f[2].blk->first;
      while (body && stakind(body->stmt) == STA_LINE) body = body->next;
      // The with block is built as a forall whose clause holds the same expression, 3, in both
      // f[5] and f[6]. The body must then begin with the output call.
      found = clause->f[5].e == clause->f[6].e && clause->f[5].e->aux == 3 && body &&
              stakind(body->stmt) == STA_INTCALL && body->stmt->aux == 123;
    }
  };
  mctest::Result r = compile("model m\nwith x = 3 do\nwriteln(x)\nend-do\nend-model\n");
  inspect = nullptr;
  EXPECT_EQ(r.messages, "");
  // The flag starts as false, so the test also fails if the callback is never run or meets no
  // loop.
  EXPECT_TRUE(found);
}

}  // namespace

namespace {

TEST_F(Loops, JumpsCloseTheProblemBlocksTheyLeave) {
  std::string kinds;
  inspect = [&] {
    for (kvmcstat *c = mctest::mainblock()->first; c; c = c->next) {
      if (stakind(c->stmt) != STA_FORALL) continue;
      // Only the body of the forall is scanned, so the later with n block cannot add to the
      // string.
      for (kvmcstat *b = c->stmt->f[2].blk->first; b; b = b->next) {
        uint32_t k = stakind(b->stmt);
        if (k == STA_WITHPB) kinds += "with;";
        // The call number is recorded along with the kind, so that a different runtime call in the
        // same place would be noticed.
        if (k == STA_INTCALL) kinds += "call" + std::to_string(b->stmt->aux) + ";";
        if (k == STA_BREAK) kinds += "break;";
      }
    }
  };
  mctest::Result r = compile(
      "model m\ndeclarations\np: mpproblem\nn: integer\nend-declarations\nforall(i in 1..2) do\nwith p do\n"
      "break\nend-do\nend-do\nwith n do\nwriteln\nend-do\nend-model\n");
  inspect = nullptr;
  // break leaves the problem opened inside the loop first; the block's end closes it too.
  EXPECT_EQ(kinds, "with;call86;break;call86;");
  // This comes from with n: n is an integer and not a problem.
  EXPECT_NE(r.messages.find("E-207"), std::string::npos) << r.messages;
}

}  // namespace

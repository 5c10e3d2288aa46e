// A model using every statement kind at once, compiled with and without errors, so
// that the builders meet each other's trees (nested loops, aggregates in conditions,
// cases inside loops, initialisation blocks inside routines).
#include <gtest/gtest.h>

#include <string>

#include "tests/compiler/front/parsefixture.h"

namespace {

// Adds nothing to ParseTest; it only gives these tests a suite name of their own.
class StmtMix : public mctest::ParseTest {};

// The second test edits this text by searching for "break 2", "n -= 1" and "2, 3:". Each of them
// must stay unique, or at least come first at the intended place, when the model is extended.
const char *const mixed = R"(model m
declarations
  n: integer
  x: real
  s: string
  S: set of string
  D: dynamic set of string
  A: array(S) of real
  L: list of integer
end-declarations
procedure p(k: integer)
  localsetparam("zerotol", 0.5)
  forall(i in 1..k, j in S | i > 1 and exists(A(j))) do
    x += A(j) * i
    if x > 10 then break
    end-if
  end-do
  initialisations to "out.txt"
    x  A  D as "dd"
  end-initialisations
end-procedure
n := n + 1
s := "a" + s
D := {"a", "b"}
L := [1, 2, 3]
L :: [4, 5]
outer: forall(i in 1..n, k as counter) do
  case i of
    1: writeln("one")
    2, 3: writeln("few ", i)
    else writeln(strfmt(x, 8, 2))
  end-case
  while (n > 0) do
    n -= 1
    if n = 5 then next outer
    elif n = 3 then break 2
    else next
    end-if
  end-do
end-do
repeat
  x := sum(i in 1..n | i mod 2 = 0) i + max(j in S) A(j) + count(j in S | exists(A(j)))
until x > 100 or and(i in 1..3) i < n
with y = n * 2 do
  writeln(y, " ", getchar("A"), " ", bitval(2), " ", maxlist(1, n, 3))
end-do
fwriteln(2, "to the error stream: ", x)
p(3)
initialisations from "in.txt"
  n  s  S as "SS"
end-initialisations
end-model
)";

// Only messages with ": E-" count as failures, so warnings may appear without breaking the test.
TEST_F(StmtMix, EveryStatementKindTogether) {
  mctest::Result r = compile(mixed);
  EXPECT_EQ(r.messages.find(": E-"), std::string::npos) << r.messages;
  EXPECT_EQ(r.errors, 0);
}

TEST_F(StmtMix, ErrorsInsideNestedStatementsAreCountedAndParsingGoesOn) {
  std::string text = mixed;
  // Two loops enclose this statement, the while and the forall labelled outer. "break 2" leaves
  // both, while a count of 3 reaches past the outermost one.
  text.replace(text.find("break 2"), 7, "break 3");
  text.replace(text.find("n -= 1"), 6, "n -= true");
  // The first branch already has the label 1, so the second branch now repeats it.
  text.replace(text.find("2, 3:"), 5, "2, 1:");
  mctest::Result r = compile(text);
  EXPECT_NE(r.messages.find("E-147"), std::string::npos) << r.messages;
  EXPECT_NE(r.messages.find("E-242"), std::string::npos) << r.messages;
  // One error for each of the three edits is the minimum; the bound leaves room for follow-up
  // messages.
  EXPECT_GE(r.errors, 3);
}

}  // namespace

// Intrinsic functions on argument lists as the parser gives them (last first): the
// folded getchar, bitval, the list minimum and maximum, compare, the element test and
// the data blocks of datablock with their cache and "null:" cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/front/mcstmts.h"
#include "compiler/front/mcsymbols.h"
#include "tests/compiler/front/stmtfixture.h"

namespace {

class Intrinsic : public mctest::StmtTest {
 protected:
  // A call of the built-in function `name' with the arguments in source order.
  static std::string call(const char *name, std::vector<exprnode *> args) {
    kvhte *r = kvfindrstring(kvmcs.maindict, mcintern(name), KVDICO_FINDONLY);
    kvlstcell *l = nullptr;
    for (exprnode *a : args) l = lstcons(&kvmcs.pool, a, l);
    return mctest::expr(makespfctcall(r, l));
  }
  static exprnode *str(const char *s) { return mkexp_str(mcintern(s)); }
};

TEST_F(Intrinsic, ConstantsFold) {
  run([] {
    EXPECT_EQ(call("getchar", {str("A")}), "65");
    EXPECT_EQ(call("getchar", {str("\xc3\xa9")}), "233");
    EXPECT_EQ(call("getchar", {mkexp_str(nullptr)}), "0");
    EXPECT_EQ(call("bitval", {mkexp_int(3)}), "fn27(3,1)");
  });
  EXPECT_EQ(messages, "");
}

TEST_F(Intrinsic, ListMinimumMaximumAndCompare) {
  run([] {
    EXPECT_EQ(call("maxlist", {mkexp_int(1), mkexp_int(2), mkexp_int(3)}), "fn9(fn9(3,2),1)");
    EXPECT_EQ(call("minlist", {mkexp_real(1.0), mkexp_int(2)}), "fn12(2,1)");
    EXPECT_EQ(call("compare", {mkexp_int(1), mkexp_real(2.5)}), "fn35(1,2.5)");
    EXPECT_EQ(call("maxlist", {mkexp_int(1)}), "null");
  });
  EXPECT_NE(messages.find("Incompatible types for parameters of `maxlist'"), std::string::npos) << messages;
}

TEST_F(Intrinsic, ExistsOfAOneDimensionalCell) {
  run([] {
    auto *a = mcnew<kvmcarray>();
    a->nbndx = 1;
    kvhte *A = mctest::rawglobal("a", STRUCT_ARRAY | EXT_REAL, a);
    kvhte *i = declarename(nullptr, STRUCT_REF | EXT_INT, mcnew<kvmcscalar>(), 1);
    i->name = "i";
    exprnode *cell = mkexp_symref(A);
    cell->code = (cell->code & ~EXP_STRUCTMASK);
    cell->f[1].l = lstcons(&kvmcs.pool, mkexp_symref(i), nullptr);
    EXPECT_EQ(call("exists", {cell}), "call128(i,a)");
    EXPECT_EQ(call("exists", {mkexp_symref(i)}), "null");
  });
  EXPECT_NE(messages.find("parameters of `exists'"), std::string::npos) << messages;
}

TEST_F(Intrinsic, DataBlocks) {
  write("empty.dat", "");
  write("some.dat", "some bytes");
  std::string blank, empty, first, second;
  run([&] {
    blank = call("datablock", {str("  ")});
    empty = call("datablock", {str(mcintern(path("empty.dat").c_str()))});
    const char *some = mcintern(path("some.dat").c_str());
    kvhte *r = kvfindrstring(kvmcs.maindict, mcintern("datablock"), KVDICO_FINDONLY);
    // No compression driver in this build: the plain memory driver (an empty prefix).
    auto args = [&] {
      return lstcons(&kvmcs.pool, mkexp_str(nullptr), lstcons(&kvmcs.pool, mkexp_str(some), nullptr));
    };
    exprnode *a = makespfctcall(r, args());
    exprnode *b = makespfctcall(r, args());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(mctest::expr(a), "datablk");
    EXPECT_EQ(a->f[0].p, b->f[0].p);  // one block per file and prefix
    first = call("datablock", {str(mcintern(path("missing.dat").c_str()))});
  });
  EXPECT_EQ(blank, "\"null:\"");
  EXPECT_EQ(empty, "\"null:\"");
  EXPECT_EQ(first, "null");
  EXPECT_NE(messages.find("E-220"), std::string::npos) << messages;
}

}  // namespace

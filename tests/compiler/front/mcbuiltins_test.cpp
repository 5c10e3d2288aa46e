// Built-in routines and constants: every row of the language's table with its class,
// number, parameter count and signature; overload chains; the predefined constants.
#include "compiler/front/mcbuiltins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "compiler/front/mcsymbols.h"
#include "tests/compiler/front/mcfixture.h"

namespace {

// Checks the built-in table against a second, hand-written copy, row by row and by position, so a
// row added, removed or moved in the table needs the same change at the same place here. The
// constant tables are checked by samples: a few values looked up by name, and the names at fixed
// positions. The last tests enter the tables into the dictionary and look at the result: overloads
// of one name form a chain through next_same, and constants become typed entries. Row order
// therefore matters twice, for the comparison and for which overload stands first in its chain.
struct Row {
  const char *name;
  // The low part is the result type: 0 for a procedure, 1 integer, 2 real, 3 string, 4 boolean.
  // The bit 0x20000 marks a variadic routine, whose signature then ends in `*`. maxlist has both,
  // 0x20002: a real result and a variable number of arguments.
  uint32_t result;
  // The number alone does not identify a row: the four setparam rows share 37, while the five
  // getsize rows have one number each. The count is of parameters and not of signature letters:
  // "cAv.rEv" has seven characters and three parameters, c, Av.r and Ev. In this table the `*`
  // counts as one, so "i*" has 2.
  int cls, number, count;
  // Null for a routine without parameters, which are the rows whose count is 0.
  const char *signature;
};

// The language's table, row by row.
const Row kRows[] = {
    {"sqrt", 0x2, 2, 4, 1, "r"},
    {"sin", 0x2, 2, 19, 1, "r"},
    {"cos", 0x2, 2, 20, 1, "r"},
    {"arctan", 0x2, 2, 21, 1, "r"},
    {"isodd", 0x4, 2, 22, 1, "i"},
    {"bittest", 0x1, 2, 23, 2, "ii"},
    {"random", 0x2, 2, 24, 0, nullptr},
    {"log", 0x2, 2, 25, 1, "r"},
    {"abs", 0x2, 2, 1, 1, "r"},
    {"abs", 0x1, 2, 0, 1, "i"},
    {"ceil", 0x2, 2, 2, 1, "r"},
    {"exp", 0x2, 2, 5, 1, "r"},
    {"floor", 0x2, 2, 6, 1, "r"},
    {"ln", 0x2, 2, 8, 1, "r"},
    {"round", 0x2, 2, 15, 1, "r"},
    {"bitset", 0x1, 2, 26, 2, "ii"},
    {"bitshift", 0x1, 2, 27, 2, "ii"},
    {"bitflip", 0x1, 2, 28, 2, "ii"},
    {"bitneg", 0x1, 2, 29, 1, "i"},
    {"isnan", 0x4, 2, 30, 1, "r"},
    {"isinf", 0x4, 2, 32, 1, "r"},
    {"isfinite", 0x4, 2, 33, 1, "r"},
    {"reset", 0x0, 2, 36, 1, "?"},
    {"setparam", 0x0, 2, 37, 2, "si"},
    {"setparam", 0x0, 2, 37, 2, "sr"},
    {"setparam", 0x0, 2, 37, 2, "sb"},
    {"setparam", 0x0, 2, 37, 2, "ss"},
    {"create", 0x0, 2, 38, 1, "?"},
    {"write", 0x20000, 2, 39, 1, "*"},
    {"writeln", 0x0, 2, 40, 0, nullptr},
    {"writeln", 0x20000, 2, 40, 1, "*"},
    {"read", 0x20000, 2, 41, 1, "*"},
    {"readln", 0x0, 2, 42, 0, nullptr},
    {"readln", 0x20000, 2, 42, 1, "*"},
    {"assert", 0x0, 2, 43, 3, "bsi"},
    {"assert", 0x0, 2, 43, 2, "bs"},
    {"assert", 0x0, 2, 43, 1, "b"},
    {"makesos1", 0x0, 2, 44, 2, "Evc"},
    {"makesos1", 0x0, 2, 44, 3, "cEvc"},
    {"makesos2", 0x0, 2, 45, 2, "Evc"},
    {"makesos2", 0x0, 2, 45, 3, "cEvc"},
    {"delcell", 0x0, 2, 46, 1, "?"},
    {"getparam", 0x1, 2, 47, 1, "s"},
    {"exists", 0x4, 2, 48, 1, "?"},
    {"getfirst", 0x1, 2, 49, 1, "I"},
    {"getfirst", 0x1, 2, 49, 1, "l"},
    {"getlast", 0x1, 2, 50, 1, "I"},
    {"getlast", 0x1, 2, 50, 1, "l"},
    {"splithead", 0x1, 2, 51, 2, "li"},
    {"splittail", 0x1, 2, 52, 2, "li"},
    {"findfirst", 0x1, 2, 53, 2, "l?"},
    {"findlast", 0x1, 2, 54, 2, "l?"},
    {"gethead", 0x1, 2, 55, 2, "li"},
    {"gettail", 0x1, 2, 56, 2, "li"},
    {"getreverse", 0x1, 2, 57, 1, "l"},
    {"bitval", 0x1, 2, 58, 1, "i"},
    {"_", 0x3, 2, 59, 1, "s"},
    {"write_", 0x20000, 2, 60, 1, "*"},
    {"writeln_", 0x20000, 2, 61, 1, "*"},
    {"publish", 0x0, 2, 62, 2, "s?"},
    {"fwrite", 0x20000, 2, 63, 2, "i*"},
    {"fwriteln", 0x0, 2, 64, 1, "i"},
    {"fwriteln", 0x20000, 2, 64, 2, "i*"},
    {"fwrite_", 0x20000, 2, 65, 2, "i*"},
    {"fwriteln_", 0x20000, 2, 66, 2, "i*"},
    {"asproc", 0x0, 2, 67, 1, "?"},
    {"cutelt", 0x1, 2, 68, 2, "li"},
    {"cutelt", 0x1, 2, 68, 1, "e"},
    {"cutelt", 0x1, 2, 68, 1, "l"},
    {"cutfirst", 0x1, 2, 69, 1, "l"},
    {"cutfirst", 0x1, 2, 69, 1, "I"},
    {"cutlast", 0x1, 2, 70, 1, "l"},
    {"cutlast", 0x1, 2, 70, 1, "I"},
    {"getelt", 0x1, 2, 71, 1, "e"},
    {"getelt", 0x1, 2, 71, 1, "l"},
    {"memoryuse", 0x2, 2, 72, 0, nullptr},
    {"memoryuse", 0x2, 2, 72, 1, "?"},
    {"fopen", 0x0, 2, 73, 2, "?i"},
    {"localsetparam", 0x0, 2, 74, 2, "si"},
    {"localsetparam", 0x0, 2, 74, 2, "sr"},
    {"localsetparam", 0x0, 2, 74, 2, "sb"},
    {"localsetparam", 0x0, 2, 74, 2, "ss"},
    {"restoreparam", 0x0, 2, 75, 1, "s"},
    {"datablock", 0x3, 2, 76, 1, "s"},
    {"datablock", 0x3, 2, 76, 2, "ss"},
    {"maxlist", 0x20002, 2, 77, 2, "?*"},
    {"minlist", 0x20002, 2, 78, 2, "?*"},
    {"compare", 0x1, 2, 79, 2, "??"},
    {"isdefined", 0x4, 2, 80, 1, "?"},
    {"gettypeid", 0x1, 2, 81, 1, "?"},
    {"setname", 0x0, 2, 82, 2, "?s"},
    {"getchar", 0x1, 2, 83, 1, "s"},
    {"getfid", 0x1, 1, 116, 1, "i"},
    {"iniobuffer", 0x1, 1, 235, 1, "i"},
    {"getfname", 0x3, 1, 127, 1, "i"},
    {"getreadcnt", 0x1, 1, 125, 1, "s"},
    {"iseof", 0x4, 1, 117, 0, nullptr},
    {"getsize", 0x1, 1, 39, 1, "e"},
    {"getsize", 0x1, 1, 20, 1, "a"},
    {"getsize", 0x1, 1, 111, 1, "S"},
    {"getsize", 0x1, 1, 76, 1, "c"},
    {"getsize", 0x1, 1, 153, 1, "l"},
    {"substr", 0x3, 1, 100, 3, "sii"},
    {"strfmt", 0x3, 1, 107, 2, "si"},
    {"strfmt", 0x3, 1, 108, 2, "ii"},
    {"strfmt", 0x3, 1, 109, 2, "ri"},
    {"strfmt", 0x3, 1, 110, 3, "rii"},
    {"currentdate", 0x1, 1, 173, 0, nullptr},
    {"currenttime", 0x1, 1, 174, 0, nullptr},
    {"timestamp", 0x2, 1, 175, 0, nullptr},
    {"isdynamic", 0x4, 1, 183, 1, "e"},
    {"isdynamic", 0x4, 1, 184, 1, "l"},
    {"isdynamic", 0x4, 1, 185, 1, "a"},
    {"newmuid", 0x3, 1, 186, 0, nullptr},
    {"versionnum", 0x1, 1, 192, 1, "s"},
    {"versionstr", 0x3, 1, 193, 1, "s"},
    {"getnbdim", 0x1, 1, 19, 1, "a"},
    {"getobjval", 0x2, 1, 93, 0, nullptr},
    {"getrcost", 0x2, 1, 95, 1, "v"},
    {"getdual", 0x2, 1, 96, 1, "c"},
    {"getsol", 0x2, 1, 99, 1, "c"},
    {"getsol", 0x2, 1, 94, 1, "v"},
    {"getslack", 0x2, 1, 97, 1, "c"},
    {"getact", 0x2, 1, 98, 1, "c"},
    {"ishidden", 0x4, 1, 67, 1, "c"},
    {"gettype", 0x1, 1, 69, 1, "c"},
    {"getcoeff", 0x2, 1, 71, 2, "cv"},
    {"getcoeff", 0x2, 1, 72, 1, "c"},
    {"getcoeff", 0x2, 1, 195, 2, "ci"},
    {"getstruct", 0x1, 1, 214, 1, "u"},
    {"getstruct", 0x1, 1, 218, 1, "i"},
    {"geteltype", 0x1, 1, 215, 1, "u"},
    {"geteltype", 0x1, 1, 219, 1, "i"},
    {"cuthead", 0x0, 1, 162, 2, "li"},
    {"cuttail", 0x0, 1, 163, 2, "li"},
    {"exit", 0x0, 1, 0, 1, "i"},
    {"finalise", 0x0, 1, 36, 1, "e"},
    {"finalise", 0x0, 1, 154, 1, "l"},
    {"finalize", 0x0, 1, 36, 1, "e"},
    {"finalize", 0x0, 1, 154, 1, "l"},
    {"exportprob", 0x0, 1, 88, 3, "iSc"},
    {"exportprob", 0x0, 1, 89, 0, nullptr},
    {"exportprob", 0x0, 1, 90, 1, "S"},
    {"exportprob", 0x0, 1, 91, 2, "Sc"},
    {"exportprob", 0x0, 1, 92, 2, "iS"},
    {"fclose", 0x0, 1, 113, 1, "i"},
    {"fselect", 0x0, 1, 114, 1, "i"},
    {"fflush", 0x0, 1, 115, 0, nullptr},
    {"fskipline", 0x0, 1, 122, 1, "s"},
    {"getvars", 0x0, 1, 75, 2, "cEv"},
    {"reverse", 0x0, 1, 166, 1, "l"},
    {"setcoeff", 0x0, 1, 73, 3, "cvr"},
    {"setcoeff", 0x0, 1, 74, 2, "cr"},
    {"sethidden", 0x0, 1, 68, 2, "cb"},
    {"setrandseed", 0x0, 1, 2, 1, "i"},
    {"settype", 0x0, 1, 70, 2, "ci"},
    {"getcoeffs", 0x0, 1, 82, 3, "cAv.rEv"},
    {"setioerr", 0x0, 1, 181, 1, "s"},
    {"unpublish", 0x0, 1, 180, 1, "s"},
    {"setmatherr", 0x0, 1, 182, 1, "s"},
    {"setrange", 0x0, 1, 190, 3, "crr"},
    {"clsarrsrtndx", 0x0, 1, 191, 1, "a"},
    {"dumpcallstack", 0x0, 1, 227, 1, "i"},
};

TEST(McBuiltins, EveryRowWithItsNumber) {
  // The loop below indexes kRows up to MC_NBUILTINS, so a shorter copy would be read past its end.
  // The assertion stops the test before that.
  ASSERT_EQ(sizeof kRows / sizeof kRows[0], static_cast<size_t>(MC_NBUILTINS));
  for (int i = 0; i < MC_NBUILTINS; ++i) {
    const kvmcbuiltin &b = mcbuiltins[i];
    const Row &r = kRows[i];
    // The row index goes into each failure message. When a row was inserted or dropped, the first
    // index reported shows where the two tables part, since the rows after it are shifted.
    EXPECT_STREQ(b.name, r.name) << i;
    EXPECT_EQ(b.result, r.result) << i;
    EXPECT_EQ(bi_class(b), r.cls) << i;
    EXPECT_EQ(bi_number(b), r.number) << i;
    EXPECT_EQ(bi_count(b), r.count) << i;
    // A routine without parameters must hold a null pointer here, so that case is compared as a
    // pointer and not as text.
    if (r.signature)
      EXPECT_STREQ(b.rec.signature, r.signature) << i;
    else
      EXPECT_EQ(b.rec.signature, nullptr) << i;
    EXPECT_EQ(b.rec.extra, nullptr) << i;
  }
}

TEST(McBuiltins, ConstantTables) {
  // A sample with both ends of the value range: STRUCT_NIL is negative and MAX_INT is the largest
  // 32-bit integer, so a change of width or sign in the table would show.
  struct IntRow {
    const char *name;
    int32_t value;
  } ints[] = {{"F_INPUT", 0},     {"F_TEXT", 0},           {"F_ERROR", 8},           {"F_DELCLOSE", 256},
              {"EP_MIN", 0},      {"CT_UNB", 0},           {"CT_FREE", 13},          {"MAX_INT", 2147483647},
              {"STRUCT_NIL", -1}, {"STRUCT_UNION", 24576}, {"STRUCT_PROBLEM", 45056}};
  for (const IntRow &r : ints) {
    const kvmcintconst *found = nullptr;
    // c is a reference into the table, so its address stays good after the loop. Searching by name
    // leaves the order of these constants free, apart from the first and last ones checked below.
    for (const kvmcintconst &c : mcintconsts)
      if (std::strcmp(c.name, r.name) == 0) found = &c;
    // An assertion and not an expectation, because the next line reads through found.
    ASSERT_NE(found, nullptr) << r.name;
    EXPECT_EQ(found->value, r.value) << r.name;
  }
  EXPECT_STREQ(mcintconsts[0].name, "F_INPUT");
  // Reads the last row through MC_NINTCONSTS, so the test also fails when that count and the table
  // no longer agree.
  EXPECT_STREQ(mcintconsts[MC_NINTCONSTS - 1].name, "STRUCT_PROBLEM");
  EXPECT_STREQ(mcrealconsts[2].name, "MAX_REAL");
  // Exact equality is right here: the literal is the largest finite double, and any rounding in
  // the table would be a different value.
  EXPECT_EQ(mcrealconsts[2].value, 1.7976931348623157e+308);
  EXPECT_EQ(mcrealconsts[4].value, 3.141592653589793);
}

class McBuiltinsEntered : public McFixture {
 protected:
  void SetUp() override {
    McFixture::SetUp();
    // Must follow the base SetUp, because the tables are entered into the dictionary that the
    // compiler start creates.
    mcenterbuiltins(1);
  }
};

TEST_F(McBuiltinsEntered, OverloadsChainWithTheLastRowFirst) {
  kvhte *e = kvfindstring(kvmcs.maindict, "getsize", KVDICO_FINDONLY);
  int numbers[5], n = 0;
  // The bound is one above the expected count, so a sixth overload makes n reach 6 and fail the
  // assertion, and a chain that loops still ends. The store below is guarded separately because
  // numbers has five places.
  for (; e && n < 6; e = e->next_same, ++n) {
    EXPECT_EQ(e->type, MCK_LIBROUTINE | 1);
    // The routine number sits above the low eight bits of numcount, so the shift drops the count.
    if (n < 5) numbers[n] = static_cast<int>(static_cast<kvmclibproc *>(e->value.ptr)->numcount >> 8);
  }
  ASSERT_EQ(n, 5);
  // An overload entered later goes to the front of the chain. The table lists getsize as 39, 20,
  // 111, 76, 153, so the chain starts with 153 and ends with 39.
  EXPECT_EQ(numbers[0], 153);  // lists, entered last
  EXPECT_EQ(numbers[4], 39);   // sets
  kvhte *abs1 = kvfindstring(kvmcs.maindict, "abs", KVDICO_FINDONLY);
  ASSERT_NE(abs1->next_same, nullptr);
  // In the table the real abs, number 1, comes before the integer one, number 0, so the integer
  // one is met first in the chain.
  EXPECT_EQ(static_cast<kvmclibproc *>(abs1->value.ptr)->numcount >> 8, 0u);  // integers
  EXPECT_EQ(static_cast<kvmclibproc *>(abs1->next_same->value.ptr)->numcount >> 8, 1u);
  // write has no fixed result, so its type is the routine kind with the variadic bit alone.
  EXPECT_EQ(kvfindstring(kvmcs.maindict, "write", KVDICO_FINDONLY)->type, MCK_LIBROUTINE | MCBI_VARIADIC);
}

TEST_F(McBuiltinsEntered, ConstantsAreNamedConstants) {
  kvhte *nil = kvfindstring(kvmcs.maindict, "STRUCT_NIL", KVDICO_FINDONLY);
  EXPECT_EQ(nil->type, STRUCT_CONST | 1);
  // An integer constant is stored in the entry itself, in value.i, while real constants are
  // reached through value.ptr. The cast brings the value back to 32 bits with its sign.
  EXPECT_EQ(static_cast<int32_t>(nil->value.i), -1);
  kvhte *nan = kvfindstring(kvmcs.maindict, "NAN", KVDICO_FINDONLY);
  EXPECT_EQ(nan->type, STRUCT_CONST | 2);
  // NaN compares unequal to itself, so an equality check could not succeed.
  EXPECT_TRUE(std::isnan(*static_cast<double *>(nan->value.ptr)));
  kvhte *inf = kvfindstring(kvmcs.maindict, "INFINITY", KVDICO_FINDONLY);
  EXPECT_EQ(*static_cast<double *>(inf->value.ptr), HUGE_VAL);
}

}  // namespace

// The `oci` driver's texts: stream options, connection strings as shown, and labels,
// which become statements only when they hold table and column names.
#include "ocilabel.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(OciLabel, OptionsAtTheHeadOfTheName) {
  struct {
    const char *text, *rest;
    bool debug, noindex;
    int64_t colsize, bufsize;
  } cases[] = {
      {"debug;colsize=128;bufsize=16;u/p@db", "u/p@db", true, false, 128, 16},
      {"NOINDEX;Colsize=0x40;u@db", "u@db", false, true, 64, -1},
      {"partndx;bufsize=010;x", "x", false, true, -1, 8},
      {"colsize=12u/p", "u/p", false, false, 12, -1},  // no ';': the options end
      {"colsize=;u", "colsize=;u", false, false, -1, -1},
      {"debug", "debug", false, false, -1, -1},
      {"colsize=99999999999999999999;u", "u", false, false, INT64_C(1) << 40, -1},
  };
  for (const auto &k : cases) {
    ociopts opts;
    EXPECT_STREQ(ociparseopts(k.text, &opts), k.rest) << k.text;
    EXPECT_EQ(opts.debug, k.debug) << k.text;
    EXPECT_EQ(opts.noindex, k.noindex) << k.text;
    EXPECT_EQ(opts.colsize, k.colsize) << k.text;
    EXPECT_EQ(opts.bufsize, k.bufsize) << k.text;
  }
}

TEST(OciLabel, ShownNamesHidePasswordsOnly) {
  struct {
    const char *name, *shown;
  } cases[] = {
      {"scott/tiger@db", "scott/****@db"},
      {"debug;bufsize=4;scott/tiger@orcl", "debug;bufsize=4;scott/****@orcl"},
      {"u/p@ss@db", "u/****@ss@db"},
      {"u/secret", "u/****"},
      {"u/@db", "u/****@db"},
      {"u@db", "u@db"},
      {"u@d/b", "u@d/b"},
      // Passwords inside the client's connection strings.
      {"u@pg:host=/tmp password=Sekrit2 dbname=x", "u@pg:host=/tmp password=**** dbname=x"},
      {"u/p@pg:password = 'a b\\' c' port=5", "u/****@pg:password = **** port=5"},
      {"u@pg:password=a\\ b sslpassword=k", "u@pg:password=**** sslpassword=****"},
      {"u@pg:postgresql://v:Sek@rit@h/db?sslpassword=k2&x=1", "u@pg:postgresql://v:****@h/db?sslpassword=****&x=1"},
      {"u@pg:postgresql://v@h:5432/db", "u@pg:postgresql://v@h:5432/db"},
      {"u@pg:passwordless=1", "u@pg:passwordless=1"},
  };
  for (const auto &k : cases) EXPECT_EQ(ocishownconn(k.name), k.shown) << k.name;
}

TEST(OciLabel, TablesAndColumnsBecomeStatements) {
  struct {
    const char *label, *select, *insert;
  } cases[] = {
      {"T", "select * from T", "insert into T values(:1,:2)"},
      {"T(a,b)", "select a,b from T", "insert into T(a,b) values(:1,:2)"},
      {" main.T ( a , \"b c\" ) ", "select  a , \"b c\"  from main.T",
       "insert into main.T( a , \"b c\" ) values(:1,:2)"},
      {"\"My T\"", "select * from \"My T\"", "insert into \"My T\" values(:1,:2)"},
      {"$x#_1", "select * from $x#_1", "insert into $x#_1 values(:1,:2)"},
  };
  for (const auto &k : cases) {
    ocilabel l;
    ASSERT_TRUE(ociparselabel(k.label, &l)) << k.label;
    EXPECT_EQ(ociselect(l), k.select);
    EXPECT_EQ(ociinsert(l, l.hascolumns ? l.ncolumns : 2), k.insert);
  }
}

TEST(OciLabel, AnythingElseIsRefused) {
  for (const char *label :
       {"T; DROP TABLE U", "T(a) --", "T(a); DELETE FROM U", "T(a, b", "T a", "", " ", "T()", "T(a,)", "a.b.c",
        "\"T\"\"\"", "T(\"a\"\")", "T/*x*/", "T'", "T(a) x", "T(a)(b)", "T\n", "\"\"", "T(a b)"}) {
    ocilabel l;
    EXPECT_FALSE(ociparselabel(label, &l)) << label;
  }
}

TEST(OciLabel, IndexPrefixes) {
  const char *label = "NoIndex;T";
  EXPECT_TRUE(ocilabelprefix(&label));
  EXPECT_STREQ(label, "T");
  label = "partndx;T(a)";
  EXPECT_TRUE(ocilabelprefix(&label));
  label = "noindexT";
  EXPECT_FALSE(ocilabelprefix(&label));
}

}  // namespace

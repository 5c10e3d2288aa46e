// The private environment of a run: what is stored, replaced, removed or refused, and
// how a lookup falls back on the process environment.
#include <cstdlib>
#include <string>

#include "sysfixture.h"

// Stores variables with syssetenvpriv and reads them back with sysgetenvreg, which looks in the
// private entries of c before the process environment. SetUp fixes one process variable as set and
// one as unset, so that both outcomes of the fallback can be tested. The tests also read c->env,
// envcount and envcap, since return values alone do not show order or growth.
class SysEnvTest : public SysTest {
 protected:
  void SetUp() override {
    SysTest::SetUp();
    setenv("KVSYS_TEST_SET", "from process", 1);
    unsetenv("KVSYS_TEST_UNSET");
  }
  void TearDown() override {
    unsetenv("KVSYS_TEST_SET");
    SysTest::TearDown();
  }
  std::string get(const char *name) {
    const char *v = sysgetenvreg(&ctx, c, name);
    // A std::string must not be built from a null pointer, so a missing variable becomes a visible
    // marker.
    return v ? v : "(null)";
  }
};

TEST_F(SysEnvTest, NamesThatCannotBeStoredAreRefused) {
  // The cast gives the list a single element type; a bare nullptr beside string literals would not
  // deduce.
  for (const char *name : {static_cast<const char *>(nullptr), "", "  \t", "A=B", "=x"})
    EXPECT_EQ(syssetenvpriv(&ctx, c, name, "v"), -1) << (name ? name : "null");
  EXPECT_EQ(c->envcount, 0);
}

TEST_F(SysEnvTest, SetReplaceAndRemoveKeepTheEntriesSorted) {
  ASSERT_EQ(syssetenvpriv(&ctx, c, "ZED", "1"), 0);
  ASSERT_EQ(syssetenvpriv(&ctx, c, " ALPHA", "2"), 0);  // leading blanks skipped
  ASSERT_EQ(syssetenvpriv(&ctx, c, "MID", "3"), 0);
  ASSERT_EQ(c->envcount, 3);
  // The names went in as ZED, ALPHA, MID, so ALPHA in front shows sorting and not insertion order.
  EXPECT_STREQ(c->env[0], "ALPHA");
  EXPECT_STREQ(c->env[2], "ZED");
  ASSERT_EQ(syssetenvpriv(&ctx, c, "MID", "three"), 0);
  EXPECT_EQ(get("MID"), "three");
  ASSERT_EQ(syssetenvpriv(&ctx, c, "MID", nullptr), 0);  // empty and not in the process: removed
  EXPECT_EQ(c->envcount, 2);
  EXPECT_EQ(get("MID"), "(null)");
}

TEST_F(SysEnvTest, AnEmptyValueIsKeptOnlyWhereItHidesAProcessVariable) {
  ASSERT_EQ(syssetenvpriv(&ctx, c, "KVSYS_TEST_UNSET", ""), 0);
  EXPECT_EQ(c->envcount, 0);
  ASSERT_EQ(syssetenvpriv(&ctx, c, "KVSYS_TEST_SET", ""), 0);
  EXPECT_EQ(c->envcount, 1);
  EXPECT_EQ(get("KVSYS_TEST_SET"), "(null)");  // the empty value, as the model's empty string
}

TEST_F(SysEnvTest, LookupFallsBackOnTheProcessAndIsCaseSensitive) {
  EXPECT_EQ(get("KVSYS_TEST_SET"), "from process");
  EXPECT_EQ(get("kvsys_test_set"), "(null)");
  ASSERT_EQ(syssetenvpriv(&ctx, c, "PATH", "private"), 0);
  EXPECT_EQ(get("PATH"), "private");
  EXPECT_EQ(get("Path"), "(null)");
  EXPECT_EQ(get("   "), "(null)");
}

TEST_F(SysEnvTest, ManyEntriesGrowTheArrayInSteps) {
  for (int i = 0; i < 40; ++i) ASSERT_EQ(syssetenvpriv(&ctx, c, ("V" + std::to_string(100 + i)).c_str(), "x"), 0);
  EXPECT_EQ(c->envcount, 40);
  // Capacity runs ahead of the count, 48 for 40 entries, so not every insertion has to enlarge the
  // array.
  EXPECT_EQ(c->envcap, 48);
  EXPECT_EQ(get("V120"), "x");
}

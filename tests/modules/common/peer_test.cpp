// modules/common: messages in a module's domain, and another module's published table
// found through the runtime.
#include <cstdlib>
#include <string>

#include "kvmod_msg.h"
#include "kvmod_peer.h"
#include "tests/modules/modfixture.h"

namespace {

// Checks how a module finds another module's published table and prints messages under its own
// prefix. The fixture points the module search path at the test modules and hands the runtime's
// routine table to kvmod_setni, which the kvmod_ calls in the tests rely on. Lookups are then
// compared with the runtime's own record of the loaded module.
class PeerTest : public ModuleTest {
 protected:
  void SetUp() override {
    // The module search path is read at start-up.
    setenv("KAVRI_DSO", (std::string(KAVRI_TEST_BINARY_DIR) + "/tests/runtime/testdso").c_str(), 1);
    ModuleTest::SetUp();
    kvmod_setni(kvgetnitable());
  }
  void TearDown() override {
    ModuleTest::TearDown();
    // Unset so that later tests in this process do not inherit the path.
    unsetenv("KAVRI_DSO");
  }
};

TEST_F(PeerTest, ALoadedModulesPublishedTableIsFound) {
  int any = 0;
  kvdsorec *m = kvopendso(&ctx, "tmgood", &any);
  ASSERT_NE(m, nullptr);
  kvmod_peer peer;
  ASSERT_EQ(kvmod_findpeer(&ctx, "tmgood", &peer), 0);
  EXPECT_EQ(peer.module, m);
  EXPECT_EQ(peer.table, kvdsoentryof(m)->services[KVDSO_SVC_INTERFACE]);
  EXPECT_NE(peer.table, nullptr);
  EXPECT_EQ(peer.ctxcell, nullptr);  // this model does not use the module
  EXPECT_EQ(kvmod_peertable<int>(&ctx, "tmgood"), peer.table);
  // Balances the kvopendso above.
  kvclosedso("tmgood");
}

TEST_F(PeerTest, AModuleNotLoadedIsNotFound) {
  // Starts with non-null fields, so the null checks below prove that a failed lookup clears them.
  kvmod_peer peer{reinterpret_cast<kvdsorec *>(&peer), &peer, nullptr};
  EXPECT_EQ(kvmod_findpeer(&ctx, "tmgood", &peer), 1);  // found only once loaded
  EXPECT_EQ(peer.module, nullptr);
  EXPECT_EQ(peer.table, nullptr);
  EXPECT_EQ(kvmod_findpeer(&ctx, nullptr, &peer), 1);
  EXPECT_EQ(kvmod_peertable<int>(&ctx, "kvnothere"), nullptr);
}

TEST_F(PeerTest, MessagesArePrintedToTheRunsErrorStreamWithTheStatusOfAReportedError) {
  kvmod_messages msgs{"TEST", "kvtestmod", nullptr};
  kvmod_openmessages(&msgs);
  int st = 0;
  const std::string out = messages([&] {
    st = kvmod_error(&ctx, msgs, "TEST: Value %d is out of range for `%s'.\n", 12, "x");
    // Raw text gets the "TEST: " prefix and the newline added, whereas the format passed to
    // kvmod_error carries both itself.
    kvmod_printraw(&ctx, msgs, "No such file or directory");
  });
  EXPECT_EQ(st, KV_ST_REPORTED);
  EXPECT_EQ(out, "TEST: Value 12 is out of range for `x'.\nTEST: No such file or directory\n");
  // A text without a translation comes back unchanged.
  EXPECT_STREQ(kvmod_gettext(msgs, "TEST: untranslated"), "TEST: untranslated");
  kvmod_closemessages(&msgs);
  EXPECT_EQ(msgs.domain, nullptr);
}

}  // namespace

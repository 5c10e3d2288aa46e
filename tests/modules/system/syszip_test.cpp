// kvsystem's zip routines where a model cannot show them: the `zlib` module too old, or
// failing in each entry (stand-ins of the test tree found first on the module path).
#include <string>

#include "sysfixture.h"

namespace {

// The runtime as a module sees it.
const kvnitable *runtime() { return kvni_table(kvgetnitable()); }

class SysZipTest : public SysTest {
 protected:
  void TearDown() override {
    kvsetdsopathlist(std::getenv("KAVRI_DSO"));
    SysTest::TearDown();
  }
  void usezlib(const char *kind) { kvsetdsopathlist((std::string(ZLIB_DOUBLES_DIR) + "/" + kind).c_str()); }
  // unzip(archive): its status and its messages.
  int unzipstatus(const char *archive, std::string *printed) {
    *printed = messages([&] {
      pushPtr(text(archive));
      EXPECT_EQ(run(1066), 0);
      runtime()->dispmsg(&ctx, "\n");  // the error stream shows whole lines
    });
    return c->status;
  }
};

TEST_F(SysZipTest, ModuleOlderThan170Refused) {
  usezlib("old");
  std::string printed;
  EXPECT_EQ(unzipstatus("a.zip", &printed), -1);
  EXPECT_EQ(printed, "SYSTEM: Wrong version of zlib\n");  // the line feed is the test's own
}

TEST_F(SysZipTest, FailingEntriesGiveTheirStatuses) {
  usezlib("failing");
  std::string printed;
  EXPECT_EQ(unzipstatus("a.zip", &printed), -1);
  EXPECT_EQ(printed, "SYSTEM: Failed to open ZIP file `a.zip'.\n\n");
  // newzip of an empty list: the archive opens, and its close fails.
  printed = messages([&] {
    pushPtr(nullptr);
    pushPtr(text("new.zip"));
    EXPECT_EQ(run(1070), 0);
  });
  EXPECT_EQ(c->status, -6);
  EXPECT_EQ(printed, "");
}

}  // namespace

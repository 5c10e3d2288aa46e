// kvsystem's zip routines where a model cannot show them: the `zlib` module too old, or
// failing in each entry (stand-ins of the test tree found first on the module path).
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kvmod_ni.h"
#include "runtime/values/lists.h"
#include "sysfixture.h"

namespace {

// The runtime as a module sees it.
const kvnitable *runtime() { return kvni_table(kvgetnitable()); }

namespace fs = std::filesystem;

class SysZipTest : public SysTest {
 protected:
  fs::path dir;
  kvlist *members = nullptr;

  void SetUp() override {
    SysTest::SetUp();
    std::string pattern = (fs::temp_directory_path() / "kvsys-zip-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    std::ofstream((dir / "f").string()) << "data";
  }
  void TearDown() override {
    if (members) kvmod_ni()->delobj(&ctx, KV_TYP_STRING | KV_TYP_LIST | KV_TYP_DYNAMIC, members);
    fs::remove_all(dir);
    kvsetdsopathlist(std::getenv("KAVRI_DSO"));
    SysTest::TearDown();
  }
  std::string at(const char *name) const { return (dir / name).string(); }
  // What the folder holds, recursively, below it.
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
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

TEST_F(SysZipTest, FailingDataAndMembersGiveMinusSixAndLeaveNothing) {
  usezlib("failing");
  // unzip(SYS_VERB, archive, destination, ""): the member's data cannot be read.
  const std::string archive = at("members.zip");
  std::string printed = messages([&] {
    pushText("");
    pushPtr(text(at("out")));
    pushPtr(text(archive));
    pushInt(0x80);
    EXPECT_EQ(run(1068), 0);
  });
  EXPECT_EQ(c->status, -6);
  EXPECT_EQ(printed, "SYSTEM: unzip: extracting record `f'.\nSYSTEM: unzip: error while reading from archive `" +
                         archive + "'.\nSYSTEM: unzip: error when closing archive `" + archive + "'.\n");
  // newzip(0, archive, the folder, ["f"]): the member cannot be added.
  members = kvalloclist(&ctx, KV_TYP_STRING | KV_TYP_LIST | KV_TYP_DYNAMIC);
  kvvalue v{};
  v.s = intern("f");
  kvmod_ni()->addlistelt(&ctx, members, KV_TYP_STRING, &v);
  printed = messages([&] {
    pushPtr(members);
    pushPtr(text(dir.string()));
    pushPtr(text(at("new.zip")));
    pushInt(0);
    EXPECT_EQ(run(1071), 0);
  });
  EXPECT_EQ(c->status, -6);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(left(), (std::vector<std::string>{"f", "out"}));
}

}  // namespace

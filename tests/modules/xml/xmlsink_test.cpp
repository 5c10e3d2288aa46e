// The way kvxml's saves reach a file: a writer stopped by the run's stop request, or by
// a failed write, leaves the old file as it was and nothing beside it, and a complete
// save replaces the file, keeping its mode.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/foundation/kvstate.h"
#include "tests/modules/modfixture.h"
#include "xmlsink.h"

extern "C" int kvxml_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

class XmlSinkTest : public ModuleTest {
 protected:
  std::string dir;

  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_EQ(kvxml_init(kvgetnitable(), &ifversion, &version, &table), 0);
    char pattern[] = "/tmp/kvxml_sink_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    if (DIR *d = ::opendir(dir.c_str())) {
      while (const dirent *e = ::readdir(d))
        if (e->d_name[0] != '.') ::unlink((dir + "/" + e->d_name).c_str());
      ::closedir(d);
    }
    ::rmdir(dir.c_str());
    ModuleTest::TearDown();
  }
  // The names in the folder, separated by blanks.
  std::string names() const {
    std::string all;
    if (DIR *d = ::opendir(dir.c_str())) {
      while (const dirent *e = ::readdir(d))
        if (e->d_name[0] != '.') all += std::string(all.empty() ? "" : " ") + e->d_name;
      ::closedir(d);
    }
    return all;
  }
  std::string contents(const std::string &name) const {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Writes 8 MB of text, block after block, for as long as the sink takes it.
int writemuch(void *, xmlsink &out) {
  const std::string line(1023, 'x');
  for (int i = 0; i < 8192 && out.good(); ++i) {
    out.put(line);
    out.put('\n');
  }
  return 0;
}

TEST_F(XmlSinkTest, StoppedSaveKeepsTheOldFile) {
  std::ofstream(dir + "/out.xml") << "old\n";
  kvsetstopreq(model.get(), KV_ST_STOPPED);
  const std::string path = dir + "/out.xml";
  EXPECT_EQ(xmlsavetofile(&ctx, path.c_str(), xmloutput{writemuch, nullptr, nullptr}), KV_ST_STOPPED);
  kvsetstopreq(model.get(), 0);
  EXPECT_EQ(contents("out.xml"), "old\n");
  EXPECT_EQ(names(), "out.xml");
}

TEST_F(XmlSinkTest, CompleteSaveReplacesTheFileAndKeepsItsMode) {
  std::ofstream(dir + "/out.xml") << "old\n";
  ASSERT_EQ(::chmod((dir + "/out.xml").c_str(), 0600), 0);
  const std::string path = dir + "/out.xml";
  EXPECT_EQ(xmlsavetofile(&ctx, path.c_str(), xmloutput{writemuch, nullptr, "ISO-8859-1"}), 0);
  EXPECT_EQ(contents("out.xml").size(), 8u << 20);
  EXPECT_EQ(names(), "out.xml");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A path longer than a short buffer would hold is still a file saved safely: a stopped
// save leaves it as it was (written in place through the stream, it was emptied).
TEST_F(XmlSinkTest, LongPathIsSavedSafelyToo) {
  std::string folder = dir;
  std::vector<std::string> folders;
  while (folder.size() < 1100) {
    folder += "/" + std::string(200, 'd');
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    folders.push_back(folder);
  }
  const std::string path = folder + "/out.xml";
  std::ofstream(path) << "old\n";
  kvsetstopreq(model.get(), KV_ST_STOPPED);
  EXPECT_EQ(xmlsavetofile(&ctx, path.c_str(), xmloutput{writemuch, nullptr, nullptr}), KV_ST_STOPPED);
  kvsetstopreq(model.get(), 0);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old\n");
  ::unlink(path.c_str());
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) ::rmdir(f->c_str());
}

TEST_F(XmlSinkTest, RefusedEncodingWritesNothing) {
  std::ofstream(dir + "/out.xml") << "old\n";
  const std::string path = dir + "/out.xml";
  EXPECT_EQ(xmlsavetofile(&ctx, path.c_str(), xmloutput{writemuch, nullptr, "NO-SUCH-ENCODING"}), KV_ST_STREAM);
  EXPECT_EQ(contents("out.xml"), "old\n");
  EXPECT_EQ(names(), "out.xml");
}

}  // namespace

// The archive routines where a model cannot look: the exact blocks of a small tar archive,
// the verbose messages that name files by their full paths, and a run asked to stop,
// which every routine obeys at its first member without leaving a member or an archive
// behind.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kvda.h"
#include "kvmod_ni.h"
#include "runtime/values/lists.h"
#include "sysfixture.h"

namespace {

namespace fs = std::filesystem;

enum : int { kTarList = 1050, kUntar = 1052, kNewtar = 1055, kZipList = 1063, kUnzip = 1068, kNewzip = 1071 };
enum : int { kOverwrite = 0x20, kVerbose = 0x80, kNoFail = 0x100 };

class SysArchTest : public SysTest {
 protected:
  fs::path dir;
  std::string data;  // the 512 bytes of member f
  std::vector<std::pair<uint32_t, kvlist *>> lists;

  void SetUp() override {
    SysTest::SetUp();
    std::string pattern = (fs::temp_directory_path() / "kvsys-arch-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    for (int i = 0; i < 512; ++i) data += static_cast<char>('a' + i % 26);
    std::ofstream(at("f"), std::ios::binary) << data;
    kvsetdsopathlist(KAVRI_TEST_BINARY_DIR "/dso");  // the zlib module of the build
  }
  void TearDown() override {
    __atomic_store_n(&model->running, 0, __ATOMIC_RELEASE);
    for (auto [type, l] : lists) kvmod_ni()->delobj(&ctx, type, l);
    fs::remove_all(dir);
    kvsetdsopathlist(std::getenv("KAVRI_DSO"));
    SysTest::TearDown();
  }
  std::string at(const std::string &name) const { return (dir / name).string(); }
  std::string contents(const std::string &name) const {
    std::ifstream in(at(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The files of the folder, recursively, as paths below it.
  std::vector<std::string> files(const std::string &name) const {
    std::vector<std::string> out;
    if (!fs::exists(at(name))) return out;
    for (const auto &e : fs::recursive_directory_iterator(at(name)))
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), at(name)).string());
    return out;
  }
  kvlist *newlist(uint32_t type) {
    kvlist *l = kvalloclist(&ctx, type);
    lists.emplace_back(type, l);
    return l;
  }
  // Routines take their first argument from the top of the stack.
  // newtar or newzip(0, archive, the folder, ["f"]): the status.
  int create(int code, const std::string &archive) {
    kvlist *members = newlist(KV_TYP_STRING | KV_TYP_LIST | KV_TYP_DYNAMIC);
    kvvalue v{};
    v.s = intern("f");
    kvmod_ni()->addlistelt(&ctx, members, KV_TYP_STRING, &v);
    pushPtr(members);
    pushPtr(text(dir.string()));
    pushPtr(text(at(archive)));
    pushInt(0);
    EXPECT_EQ(run(code), 0);
    return c->status;
  }
  // untar or unzip(options, archive, destination, ""): the status.
  int extract(int code, const std::string &archive, const std::string &dest, int options = 0) {
    pushText("");
    pushPtr(text(at(dest)));
    pushPtr(text(at(archive)));
    pushInt(options);
    EXPECT_EQ(run(code), 0);
    return c->status;
  }
  // tarlist or ziplist(0, archive, L, ""): the status and the count of names listed.
  int list(int code, const std::string &archive, int *count) {
    kvlist *names = newlist(static_cast<uint32_t>(c->texttype) | KV_TYP_LIST | KV_TYP_DYNAMIC);
    pushText("");
    pushPtr(names);
    pushPtr(text(at(archive)));
    pushInt(0);
    EXPECT_EQ(run(code), 0);
    *count = kvmod_ni()->getlistsize(names);
    return c->status;
  }
};

TEST_F(SysArchTest, A512ByteFileGivesHeaderDataTwoZeroBlocksAndSixteenMore) {
  ASSERT_EQ(create(kNewtar, "a.tar"), 0);
  const std::string tar = contents("a.tar");
  ASSERT_EQ(tar.size(), 10240u);
  EXPECT_EQ(tar.substr(0, 2), std::string("f\0", 2));
  EXPECT_EQ(tar.substr(124, 12), std::string("00000001000\0", 12));
  EXPECT_EQ(tar[156], '0');
  EXPECT_EQ(tar.substr(512, 512), data);
  EXPECT_EQ(tar.find_first_not_of('\0', 1024), std::string::npos);  // 2 + 16 zero blocks
}

TEST_F(SysArchTest, VerboseExtractionSaysWhatItDidAndWhatFailed) {
  ASSERT_EQ(create(kNewtar, "a.tar"), 0);
  fs::create_directories(at("blocked/f/x"));  // a folder where the member's file goes
  const std::string extracting = "SYSTEM: untar: extracting record `f'.\n";
  const std::string blocked = "SYSTEM: untar: cannot create or access `" + at("blocked/f") + "'.\n";
  struct Case {
    const char *what;
    int options;
    const char *dest;
    int status;
    std::string printed;
  };
  const Case cases[] = {
      {"new", kVerbose, "out", 0, extracting},
      {"again", kVerbose, "out", 0, extracting + "SYSTEM: untar: file `" + at("out/f") + "' already exists.\n"},
      {"a folder in the way", kVerbose | kOverwrite, "blocked", -1, extracting + blocked},
      {"going on", kVerbose | kOverwrite | kNoFail, "blocked", -1,
       extracting + blocked + "SYSTEM: untar: 1 error(s) occurred while processing archive `" + at("a.tar") + "'.\n"},
      {"destination below a file", kVerbose, "f/sub", -1,
       "SYSTEM: untar: cannot create or access `" + at("f/sub") + "'.\n"},
      {"quiet", kOverwrite | kNoFail, "blocked", -1, ""},
  };
  for (const Case &k : cases) {
    int status = 0;
    EXPECT_EQ(messages([&] { status = extract(kUntar, "a.tar", k.dest, k.options); }), k.printed) << k.what;
    EXPECT_EQ(status, k.status) << k.what;
  }
  EXPECT_EQ(contents("out/f"), data);
  EXPECT_EQ(files("blocked"), std::vector<std::string>{});  // no temporary file left
}

TEST_F(SysArchTest, AStoppedRunEndsEachRoutineAtItsFirstMember) {
  ASSERT_EQ(create(kNewtar, "a.tar"), 0);
  ASSERT_EQ(create(kNewzip, "a.zip"), 0);
  __atomic_store_n(&model->running, 1, __ATOMIC_RELEASE);
  KVDAstoprunmod(model.get());
  struct Case {
    int list, extract, create;
    const char *archive, *again;
  };
  for (const Case k :
       {Case{kTarList, kUntar, kNewtar, "a.tar", "b.tar"}, Case{kZipList, kUnzip, kNewzip, "a.zip", "b.zip"}}) {
    int count = -1;
    EXPECT_EQ(list(k.list, k.archive, &count), -1) << k.archive;
    EXPECT_EQ(count, 0) << k.archive;
    EXPECT_EQ(extract(k.extract, k.archive, "out"), -1) << k.archive;
    EXPECT_EQ(files("out"), std::vector<std::string>{}) << k.archive;
    EXPECT_NE(create(k.create, k.again), 0) << k.again;
  }
  std::vector<std::string> left = files(".");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.tar", "a.zip", "f"}));
}

}  // namespace

// Directories and file facts of the platform layer: listings that never follow links,
// times to the millisecond, the errno of failures, and the wildcard matcher.
#include "platform/kvplat_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

// Each test works in a fresh directory of its own, so listings hold just what the test made and
// tests can run side by side.
class PlatformDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // string and is read back afterwards.
    std::string pattern = (fs::temp_directory_path() / "kvplat-dir-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const char *name) const { return (dir_ / name).string(); }
  // The temporary stream closes at the end of the statement, so the three bytes are in the file
  // when this returns.
  void touch(const char *name) const { std::ofstream(at(name)) << "abc"; }
  fs::path dir_;
};

// The relative link targets are resolved from the directory that holds the links. Comparing whole
// maps makes the listing order irrelevant and also shows that "." and ".." are not passed on. A
// dangling link has no target to take a kind from, so it is "other".
TEST_F(PlatformDir, ListingGivesLinksTheKindOfTheirTargetAndMarksThem) {
  touch("file");
  ASSERT_EQ(kvplat::make_dir(at("sub").c_str()), 0);
  ASSERT_EQ(symlink("sub", at("tosub").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", at("dangling").c_str()), 0);
  std::map<std::string, std::pair<kvplat::EntryKind, bool>> seen;
  EXPECT_EQ(kvplat::for_each_entry(dir_.c_str(),
                                   [&](const kvplat::DirEntry &e) {
                                     seen[e.name] = {e.kind, e.is_link};
                                     return 0;
                                   }),
            0);
  using K = kvplat::EntryKind;
  const std::map<std::string, std::pair<K, bool>> expected = {{"file", {K::regular, false}},
                                                              {"sub", {K::directory, false}},
                                                              {"tosub", {K::directory, true}},
                                                              {"dangling", {K::other, true}}};
  EXPECT_EQ(seen, expected);
}

// A non-zero answer from the callback ends the listing and becomes its result, here 7 after one of
// two entries. A directory that can't be opened gives -1, so a callback that returned -1 itself
// would look the same.
TEST_F(PlatformDir, ListingStopsAtTheFirstAnswerAndReportsAMissingDirectory) {
  touch("a");
  touch("b");
  int calls = 0;
  EXPECT_EQ(kvplat::for_each_entry(dir_.c_str(), [&](const kvplat::DirEntry &) { return ++calls == 1 ? 7 : 0; }), 7);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(kvplat::for_each_entry(at("none").c_str(), [](const kvplat::DirEntry &) { return 0; }), -1);
}

TEST_F(PlatformDir, ModificationTimeIsSetToTheMillisecondAndAccessTimeKept) {
  touch("f");
  kvplat::FileFacts before{}, after{};
  ASSERT_EQ(kvplat::file_facts(at("f").c_str(), true, &before), 0);
  // The value is 1000000000 seconds and 125 milliseconds; the last three digits would be lost if
  // only whole seconds were set.
  ASSERT_EQ(kvplat::set_mtime_ms(at("f").c_str(), 1000000000125), 0);
  ASSERT_EQ(kvplat::file_facts(at("f").c_str(), true, &after), 0);
  EXPECT_EQ(after.mtime_ms, 1000000000125);
  EXPECT_EQ(after.atime_ms, before.atime_ms);
  EXPECT_EQ(after.size, 3);
  EXPECT_EQ(after.kind, kvplat::EntryKind::regular);
}

// These calls return the error number itself, with 0 for success, so nobody has to read errno
// afterwards.
TEST_F(PlatformDir, FailuresGiveTheirErrno) {
  kvplat::FileFacts f{};
  EXPECT_EQ(kvplat::file_facts(at("none").c_str(), true, &f), ENOENT);
  EXPECT_EQ(kvplat::set_mtime_ms(at("none").c_str(), 0), ENOENT);
  EXPECT_EQ(kvplat::remove_file(at("none").c_str()), ENOENT);
  ASSERT_EQ(kvplat::make_dir(at("d").c_str()), 0);
  EXPECT_EQ(kvplat::make_dir(at("d").c_str()), EEXIST);
  // The file inside makes the directory non-empty, so the removal below fails and "d" is still
  // there for the last check.
  touch("d/f");
  const int err = kvplat::remove_dir(at("d").c_str());
  // POSIX allows either code for a directory that is not empty.
  EXPECT_TRUE(err == ENOTEMPTY || err == EEXIST) << err;
  EXPECT_EQ(kvplat::remove_file(at("d").c_str()), EISDIR);
}

// The flag chooses whether a link is followed. Followed facts describe the target alone and no
// longer tell of the link, whereas a listing entry gives both at once.
TEST_F(PlatformDir, LstatSeesTheLinkAndStatItsTarget) {
  ASSERT_EQ(kvplat::make_dir(at("sub").c_str()), 0);
  ASSERT_EQ(symlink("sub", at("link").c_str()), 0);
  kvplat::FileFacts f{};
  ASSERT_EQ(kvplat::file_facts(at("link").c_str(), false, &f), 0);
  EXPECT_TRUE(f.is_link);
  ASSERT_EQ(kvplat::file_facts(at("link").c_str(), true, &f), 0);
  EXPECT_FALSE(f.is_link);
  EXPECT_EQ(f.kind, kvplat::EntryKind::directory);
}

// Letters match without regard to case in ASCII only, so "Ä" and "ä" differ. "?" takes a whole
// UTF-8 character, here the two bytes of "é". "*.*" also matches a name without a dot, and "*"
// runs across "/" and a leading dot. In "mississippi" the last star must take "ip" before the
// final "pi" fits.
TEST(PlatformPattern, WildcardsMatchAsFilePatternsDo) {
  struct Case {
    const char *name, *pattern;
    bool matches;
  };
  const Case cases[] = {
      {"a.txt", "*.txt", true},
      {"A.TXT", "*.txt", true},
      {"a.txt", "*.TXT", true},
      {"a.txt", "?.txt", true},
      {"ab.txt", "?.txt", false},
      {"é.txt", "?.txt", true},
      {"README", "*.*", true},
      {".hidden", "*", true},
      {"", "*", true},
      {"abc", "a*c", true},
      {"abcd", "a*c", false},
      {"aXbXc", "a*b*c", true},
      {"abc", "abc*", true},
      {"ab", "abc", false},
      {"abc", "ab", false},
      {"d1/d2/f.txt", "*f.txt", true},
      {"Ä", "ä", false},
      {"mississippi", "*ss*ss*pi", true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(kvplat::name_matches(c.name, c.pattern), c.matches) << c.name << " " << c.pattern;
}

// The name has no "b", so the answer is known only after every useful split has failed. No time
// limit is checked, so a slow matcher shows as a test that hangs.
TEST(PlatformPattern, ManyStarsOnALongNameStayFast) {
  const std::string name(4000, 'a');
  const std::string pattern = std::string(50, '*') + "b";
  EXPECT_FALSE(kvplat::name_matches(name, pattern));  // would never end if it backtracked per star
}

}  // namespace

// modules/common: the safe whole-file save. A save that fails at any step leaves the old
// file as it was and nothing else in its folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kvmod_save.h"

namespace fs = std::filesystem;

namespace {

class SaveTest : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("kvmod_save_" + std::to_string(getpid()));
  std::string file = (dir / "data.txt").string();

  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }

  static std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string &text) { std::ofstream(file, std::ios::binary) << text; }
  int entries() const { return static_cast<int>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }
  static mode_t mode(const std::string &path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(SaveTest, ANewFileGetsTheContentAndTheUsualMode) {
  const mode_t mask = ::umask(022);
  EXPECT_EQ(kvmod_savefile(file.c_str(), "abc\n", 4), 0);
  ::umask(mask);
  EXPECT_EQ(read(file), "abc\n");
  EXPECT_EQ(mode(file), 0644u);
  EXPECT_EQ(entries(), 1);
}

TEST_F(SaveTest, AReplacedFileKeepsItsModeAndLosesItsOldContent) {
  write("a much longer old content");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(kvmod_savefile(file.c_str(), "new", 3), 0);
  EXPECT_EQ(read(file), "new");
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(kvmod_savefile(file.c_str(), "", 0), 0);  // an empty content is a content
  EXPECT_EQ(read(file), "");
  EXPECT_EQ(entries(), 1);
}

// Writes part of the content, then fails as a full disk would.
bool half_then_fail(void *, int fd) {
  EXPECT_EQ(::write(fd, "partial", 7), 7);
  errno = ENOSPC;
  return false;
}

TEST_F(SaveTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  write("old content");
  EXPECT_EQ(kvmod_savewith(file.c_str(), half_then_fail, nullptr), ENOSPC);
  EXPECT_EQ(read(file), "old content");
  EXPECT_EQ(entries(), 1);
}

TEST_F(SaveTest, ASaveThatCannotStartChangesNothing) {
  write("old content");
  const std::string missing = (dir / "no" / "file.txt").string();
  EXPECT_EQ(kvmod_savefile(missing.c_str(), "x", 1), ENOENT);
  EXPECT_EQ(kvmod_savefile("", "x", 1), EINVAL);
  EXPECT_EQ(kvmod_savewith(file.c_str(), nullptr, nullptr), EINVAL);
  // A folder as target: the content is written, the rename is refused, the folder stays.
  fs::create_directories(dir / "sub" / "inner");
  EXPECT_NE(kvmod_savefile((dir / "sub").string().c_str(), "x", 1), 0);
  EXPECT_TRUE(fs::is_directory(dir / "sub" / "inner"));
  EXPECT_EQ(read(file), "old content");
  EXPECT_EQ(entries(), 2);
}

}  // namespace

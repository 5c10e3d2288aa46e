// modules/common: the safe whole-file save. A save that fails at any step leaves the old
// file as it was and nothing else in its folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kvmod_save.h"
#include "platform/kvplat_fd.h"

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
  // A folder as target: it cannot be opened for writing, and stays as it was.
  fs::create_directories(dir / "sub" / "inner");
  EXPECT_NE(kvmod_savefile((dir / "sub").string().c_str(), "x", 1), 0);
  EXPECT_TRUE(fs::is_directory(dir / "sub" / "inner"));
  EXPECT_EQ(read(file), "old content");
  EXPECT_EQ(entries(), 2);
}

// Whether a save goes beside the target: a new or plain file only (the null device is
// only looked at here).
TEST_F(SaveTest, OnlyANewOrPlainFileIsSavedBesideItself) {
  write("old");
  const std::string pipe = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_TRUE(kvplat::saves_beside(file.c_str()));
  EXPECT_TRUE(kvplat::saves_beside((dir / "new.txt").string().c_str()));
  EXPECT_FALSE(kvplat::saves_beside(pipe.c_str()));
  EXPECT_FALSE(kvplat::saves_beside(dir.string().c_str()));
  EXPECT_FALSE(kvplat::saves_beside("/dev/null"));
}

// A pipe takes the content as it is written, and stays a pipe: a file renamed over it
// would have taken its place (as over /dev/null).
TEST_F(SaveTest, APipeIsWrittenInPlace) {
  const std::string pipe = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = read(pipe); });
  EXPECT_EQ(kvmod_savefile(pipe.c_str(), "through the pipe", 16), 0);
  reader.join();
  EXPECT_EQ(received, "through the pipe");
  struct stat st {};
  ASSERT_EQ(::stat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(entries(), 1);
}

}  // namespace

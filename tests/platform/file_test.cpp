// Self-closing files of the platform layer: exact reads at an offset, writes, moves.
#include "platform/kvplat_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// A test's File objects are locals and are gone before TearDown removes the directory.
class PlatformFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kvplat-file-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(PlatformFile, WrittenBytesReadBackExactlyAtTheirOffset) {
  const std::string path = (dir_ / "data.bin").string();
  kvplat::File file;
  ASSERT_TRUE(file.open(path.c_str(), kvplat::FdMode::write));
  ASSERT_TRUE(file.write_all("0123456789", 10));
  file.close();

  ASSERT_TRUE(file.open(path.c_str(), kvplat::FdMode::read));
  EXPECT_EQ(file.size(), 10);
  char part[4] = {};
  // Offset 6 plus 4 bytes ends exactly at the size of 10. From offset 7 only three bytes are left,
  // and the read must fail instead of returning a short part.
  EXPECT_TRUE(file.read_exact_at(6, part, 4));
  EXPECT_EQ(std::string(part, 4), "6789");
  EXPECT_FALSE(file.read_exact_at(7, part, 4));  // runs past the end

  // The source must give up its descriptor, or both objects would close it.
  kvplat::File moved = std::move(file);
  EXPECT_FALSE(file.is_open());
  EXPECT_TRUE(moved.is_open());
}

TEST_F(PlatformFile, WritingTruncatesAndReadingNeedsAnExistingFile) {
  const std::string path = (dir_ / "data.bin").string();
  kvplat::File file;
  EXPECT_FALSE(file.open(path.c_str(), kvplat::FdMode::read));
  // /dev/null is not a directory, so nothing can be created below it, whatever rights the user
  // has.
  EXPECT_FALSE(file.open("/dev/null/none", kvplat::FdMode::write));
  ASSERT_TRUE(file.open(path.c_str(), kvplat::FdMode::write));
  ASSERT_TRUE(file.write_all("long text", 9));
  // The file is opened again on the same object without a close. If it were not truncated, the
  // size would stay at 9 instead of 2.
  ASSERT_TRUE(file.open(path.c_str(), kvplat::FdMode::write));
  ASSERT_TRUE(file.write_all("ab", 2));
  ASSERT_TRUE(file.open(path.c_str(), kvplat::FdMode::read));
  EXPECT_EQ(file.size(), 2);
}

}  // namespace

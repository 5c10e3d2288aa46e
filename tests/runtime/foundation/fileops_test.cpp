// Files by stream name: copy, move, size and removal through the drivers.
#include <sys/stat.h>

#include <filesystem>

#include "drv_fixture.h"
#include "stream_testdrv.h"

namespace kvtest {
namespace {

TEST_F(DrvTest, CopyStatuses) {
  EXPECT_EQ(kvfcopy(ctx(), "same.txt", "same.txt"), 0);  // nothing is opened
  EXPECT_FALSE(exists(path("same.txt")));
  EXPECT_EQ(kvfcopy(ctx(), "missing.txt", "x.txt"), 1);
  writeFile(path("src.txt"), "abc");
  EXPECT_EQ(kvfcopy(ctx(), "src.txt", "/dev/null/x"), 2);
  EXPECT_EQ(set()->open, set()->err);  // the source was closed again
}

TEST_F(DrvTest, CopyMovesEveryByteAcrossBuffers) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += static_cast<char>(i * 7);
  writeFile(path("big.bin"), big);
  EXPECT_EQ(kvfcopy(ctx(), "big.bin", "enc:,copy.bin"), 0);
  EXPECT_EQ(readFile(path("copy.bin")), big);
  EXPECT_EQ(kvfsize(ctx(), "  copy.bin"), 20000);
  EXPECT_EQ(kvfcopy(ctx(), "big.bin", "mem:blk"), 0);
  EXPECT_EQ(kvfsize(ctx(), "mem:blk"), 20000);
}

// A source whose reads fail after some blocks (a remote file whose instance ends, a
// failing disk): what was copied before the failure is no copy of the file.
TEST_F(StreamTest, CopyFailsWhenTheSourceFailsInTheMiddle) {
  inputs()["half"] = Blocks{{std::string(5000, 'a'), std::string(5000, 'b')}, 0, true};
  EXPECT_EQ(kvfcopy(nullptr, "tin:half", "tout:copy"), 3);
  EXPECT_EQ(kvfmove(nullptr, "tin:half", "tout:moved"), 3);  // the source is not deleted after it
  inputs()["whole"] = Blocks{{"abc", "def"}};
  EXPECT_EQ(kvfcopy(nullptr, "tin:whole", "tout:copy"), 0);
  EXPECT_EQ(outputs()["copy"], "abcdef");
  EXPECT_EQ(closes(), 6);  // each source and target closed again
}

// A target whose driver asks for larger blocks than the source's buffer: the source is
// read a target's block at a time, and a failure in the middle still fails the copy.
TEST_F(StreamTest, CopyReadsInTheTargetsBlocks) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 13);
  inputs()["long"] = Blocks{{data}};
  tin_reads() = 0;
  EXPECT_EQ(kvfcopy(nullptr, "tin:long", "tout:bigcopy"), 0);
  EXPECT_EQ(outputs()["bigcopy"], data);
  EXPECT_LE(tin_reads(), 3);  // two blocks of the target and the end; 2 KB reads made 50
  inputs()["half"] = Blocks{{std::string(5000, 'a'), std::string(5000, 'b')}, 0, true};
  EXPECT_EQ(kvfcopy(nullptr, "tin:half", "tout:bigfailed"), 3);
  inputs()["empty"] = Blocks{};
  EXPECT_EQ(kvfcopy(nullptr, "tin:empty", "tout:bigempty"), 0);
  EXPECT_EQ(outputs()["bigempty"], "");
}

TEST_F(DrvTest, MoveRenamesWithinADriverAndCopiesAcrossDrivers) {
  writeFile(path("a.txt"), "moved");
  EXPECT_EQ(kvfmove(ctx(), "a.txt", "b.txt"), 0);
  EXPECT_FALSE(exists(path("a.txt")));
  EXPECT_EQ(readFile(path("b.txt")), "moved");
  EXPECT_EQ(kvfmove(ctx(), "b.txt", "tmp:c.txt"), 0);
  EXPECT_FALSE(exists(path("b.txt")));
  EXPECT_EQ(readStream("tmp:c.txt"), "moved");
  EXPECT_EQ(kvfmove(ctx(), "", "x"), 1);
  EXPECT_EQ(kvfmove(ctx(), "enc:nosuch,a", "x"), 1);
  EXPECT_EQ(kvfmove(ctx(), "nofile.txt", "tmp:d.txt"), 1);  // the copy's status
  EXPECT_EQ(kvfmove(ctx(), "nofile.txt", "d.txt"), 3);      // the driver's status
}

// Needs /dev/shm on another device than the work directory: a rename cannot cross them.
TEST_F(DrvTest, MoveAcrossFileSystemsCopiesThenDeletes) {
  struct stat a, b;
  const std::string other = "/dev/shm";
  ASSERT_EQ(stat(work_.path().c_str(), &a), 0);
  if (stat(other.c_str(), &b) != 0)
    GTEST_SKIP() << "no second file system: " << other << " does not exist, so a move across file systems "
                 << "(copy, then delete) cannot be tried";
  if (a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system: " << other << " and the work directory " << work_.path()
                 << " are on the same device, so a move between them is a rename";
  const std::string target = other + "/kvdrvmove-" + std::to_string(getpid());
  writeFile(path("a.txt"), "far");
  EXPECT_EQ(kvfmove(ctx(), "a.txt", target.c_str()), 0);
  EXPECT_FALSE(exists(path("a.txt")));
  EXPECT_EQ(readFile(target), "far");
  std::filesystem::remove(target);
}

TEST_F(DrvTest, SizeAndRemoveStatuses) {
  writeFile(path("f.txt"), "12345");
  EXPECT_EQ(kvfsize(ctx(), "f.txt"), 5);
  EXPECT_EQ(kvfsize(ctx(), "nothere.txt"), -1);
  EXPECT_EQ(kvfsize(ctx(), "nodriver:x"), -1);
  EXPECT_EQ(kvfsize(ctx(), "enc:bad"), -1);
  EXPECT_EQ(kvfsize(ctx(), "tee:x"), -1);   // no size operation
  EXPECT_EQ(kvfremove(ctx(), "tee:x"), 4);  // no delete operation
  EXPECT_EQ(kvfremove(ctx(), "nodriver:x"), 1);
  EXPECT_EQ(kvfremove(ctx(), "f.txt"), 0);
  EXPECT_EQ(kvfremove(ctx(), "f.txt"), 4);  // the driver's failure
  EXPECT_FALSE(exists(path("f.txt")));
}

TEST_F(DrvTest, RestrictedNamesAreRefused) {
  ASSERT_EQ(KVDAsetrestrictions(KVRESTR_WRITETMP), 0);
  writeFile(path("f.txt"), "x");
  EXPECT_EQ(kvfremove(ctx(), "f.txt"), 1);
  EXPECT_EQ(kvfmove(ctx(), "f.txt", "g.txt"), 1);
  const std::string intmp = std::string(kvmaketmpdir()) + "/s.txt";
  writeFile(intmp, "s");
  EXPECT_EQ(kvfmove(ctx(), intmp.c_str(), "g.txt"), 2);
  EXPECT_EQ(kvfsize(ctx(), "f.txt"), 1);  // reading stays allowed
  testing::internal::CaptureStderr();
  EXPECT_EQ(kvopenfile(ctx(), F_OUTPUT, "f.txt"), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("(Permission denied)"), std::string::npos);
}

}  // namespace
}  // namespace kvtest

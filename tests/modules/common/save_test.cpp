// modules/common: the safe whole-file save. A save that fails at any step leaves the old
// file as it was and nothing else in its folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kvmod_save.h"
#include "platform/kvplat_fd.h"
#include "tests/modules/common/savefolder.h"

namespace fs = std::filesystem;

namespace {

class SaveTest : public SaveFolderTest {};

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

// What the writer of a save sees of its file: the name and status of its descriptor.
struct Seen {
  std::string name;
  struct stat st {};
};

bool look(void *data, int fd) {
  auto *seen = static_cast<Seen *>(data);
  char name[4096] = {};
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name - 1);
  if (n > 0) seen->name = name;
  ::fstat(fd, &seen->st);
  return ::write(fd, "seen", 4) == 4;
}

// The temporary file is a new plain file of the folder, private until it takes the
// name of a private file, and its name cannot be told in advance.
TEST_F(SaveTest, TheTemporaryIsANewPrivateFileUnderAnUnguessableName) {
  write("old");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  Seen first, second;
  ASSERT_EQ(kvmod_savewith(file.c_str(), look, &first), 0);
  ASSERT_EQ(kvmod_savewith(file.c_str(), look, &second), 0);
  EXPECT_EQ(fs::path(first.name).parent_path(), fs::canonical(dir));
  EXPECT_TRUE(S_ISREG(first.st.st_mode));
  EXPECT_EQ(first.st.st_nlink, 1u);
  EXPECT_EQ(first.st.st_mode & 0777, 0600u);
  EXPECT_NE(first.name, second.name);
  // Not the process and a counter: digits that differ from one save to the next.
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(first.name.find(".tmp" + pid + "."), std::string::npos);
  EXPECT_EQ(read(file), "seen");
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(entries(), 1);
}

// Links planted where a save might put its temporary file (the names a predictable
// scheme would use, and a folder full of them) are never followed or replaced: the file
// they point at keeps its content, and the save still succeeds.
TEST_F(SaveTest, PlantedLinksAtTemporaryNamesAreNeverFollowed) {
  write("old");
  const std::string victim = (dir / "victim.txt").string();
  std::ofstream(victim) << "precious";
  const std::string pid = std::to_string(getpid());
  std::vector<std::string> planted;
  for (int n = 0; n < 100; ++n) planted.push_back(file + ".tmp" + pid + "." + std::to_string(n));
  planted.push_back(file + ".tmp");
  for (const std::string &link : planted) ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  EXPECT_EQ(kvmod_savefile(file.c_str(), "new", 3), 0);
  EXPECT_EQ(read(victim), "precious");
  EXPECT_EQ(read(file), "new");
  for (const std::string &link : planted) EXPECT_TRUE(fs::is_symlink(link)) << link;
  EXPECT_EQ(entries(), 2 + static_cast<int>(planted.size()));
}

// A replaced file keeps its own mode whatever the umask says; a new one follows it.
TEST_F(SaveTest, ModesAreKeptExactly) {
  const mode_t mask = ::umask(077);
  for (const mode_t kept : {0600u, 0640u, 0664u, 0400u}) {
    write("old");
    ASSERT_EQ(::chmod(file.c_str(), kept), 0);
    EXPECT_EQ(kvmod_savefile(file.c_str(), "new", 3), 0);
    EXPECT_EQ(mode(file), kept);
    fs::remove(file);
  }
  EXPECT_EQ(kvmod_savefile(file.c_str(), "new", 3), 0);
  ::umask(mask);
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(entries(), 1);
}

// The file size limit of the process stops the write half-way (EFBIG): the old file is
// whole and no temporary is left.
TEST_F(SaveTest, AWriteStoppedByTheFileSizeLimitKeepsTheOldFile) {
  const std::string old(1000, 'o');
  write(old);
  const std::string content(64 * 1024, 'n');
  EXPECT_TRUE(stoppedbyfilelimit(4096, [&] { return kvmod_savefile(file.c_str(), content.data(), content.size()); }));
  EXPECT_EQ(read(file), old);
  EXPECT_EQ(entries(), 1);
}

bool throw_midway(void *, int fd) {
  EXPECT_EQ(::write(fd, "part", 4), 4);
  throw std::runtime_error("stopped");
}

// A writer stopped by an exception (out of memory in the middle of a table) leaves no
// temporary behind, and the old file as it was.
TEST_F(SaveTest, ASaveStoppedByAnExceptionLeavesNoTemporary) {
  write("old content");
  EXPECT_THROW(kvmod_savewith(file.c_str(), throw_midway, nullptr), std::runtime_error);
  EXPECT_EQ(read(file), "old content");
  EXPECT_EQ(entries(), 1);
}

// A name as long as a folder entry may be leaves no room for a temporary suffix: the
// temporary then takes a short hidden name of the same folder.
TEST_F(SaveTest, ALongestNameIsStillSavedSafely) {
  const std::string longest = (dir / std::string(255, 'l')).string();
  std::ofstream(longest) << "old";
  EXPECT_EQ(kvmod_savefile(longest.c_str(), "new", 3), 0);
  EXPECT_EQ(read(longest), "new");
  EXPECT_EQ(entries(), 1);
}

}  // namespace

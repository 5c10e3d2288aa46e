// The temporary directory (naming, creation, restrictions, removal without following
// links, concurrent first use) and the working directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "paths_fixture.h"
#include "runtime/exec/kvexec.h"

namespace {

// Builds the name the tests expect: the process ID in lower-case hex without padding, so process
// 4660 gives "kvda_1234". The buffer holds the five-character prefix, eight digits of a 32-bit
// value and the terminator.
std::string tmpdir_name() {
  char name[32];
  std::snprintf(name, sizeof name, "kvda_%x", static_cast<unsigned>(getpid()));
  return name;
}

// The stream is a temporary, so it is flushed and closed when the statement ends, and the file has
// its content on return. A failed open is not reported.
void touch(const std::string &path) { std::ofstream(path) << "data"; }

}  // namespace

TEST_F(RuntimeFiles, TemporaryDirectoryIsNamedAfterTheProcess) {
  EXPECT_EQ(kvhastmpdir(), 0);
  const char *path = kvmaketmpdir();
  EXPECT_EQ(std::string(path), tmp_base_ / tmpdir_name());
  // Compares addresses, not text: the second call must hand back the same string.
  EXPECT_EQ(kvmaketmpdir(), path);  // made once
  EXPECT_EQ(kvhastmpdir(), 1);
  struct stat info {};
  ASSERT_EQ(stat(path, &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Files at the top and three levels down make the removal recurse and empty each directory
  // before deleting it.
  touch(std::string(path) + "/f");
  fs::create_directories(std::string(path) + "/a/b/c");
  touch(std::string(path) + "/a/b/c/g");
  EXPECT_EQ(KVDAremovetmpdir(), 0);
  EXPECT_FALSE(fs::exists(tmp_base_ / tmpdir_name()));
  EXPECT_EQ(kvhastmpdir(), 0);
  EXPECT_EQ(KVDAremovetmpdir(), 0);  // nothing left to remove
}

TEST_F(RuntimeFiles, TakenNamesGetACounter) {
  const std::string taken = tmp_base_ / tmpdir_name();
  ASSERT_TRUE(fs::create_directory(taken));
  ASSERT_TRUE(fs::create_directory(taken + "_1"));
  touch(taken + "_2");  // a file takes the name as well
  // The plain name, "_1" and "_2" are all occupied, so the first free candidate is "_3".
  EXPECT_EQ(std::string(kvmaketmpdir()), taken + "_3");
  EXPECT_EQ(KVDAremovetmpdir(), 0);
  EXPECT_TRUE(fs::exists(taken));  // what was there before stays
  EXPECT_FALSE(fs::exists(taken + "_3"));
}

TEST_F(RuntimeFiles, BaseDirectoryFromTheEnvironmentInOrder) {
  FreshDir second, third;
  unsetenv("KAVRI_TMP");
  setenv("TMP", third.path().c_str(), 1);
  setenv("TMPDIR", second.path().c_str(), 1);
  EXPECT_EQ(std::string(kvmaketmpdir()), second / tmpdir_name());
  // The directory is made once and then kept, so it has to be removed before a changed environment
  // can show in the next call.
  EXPECT_EQ(KVDAremovetmpdir(), 0);
  setenv("TMPDIR", "", 1);  // empty counts as unset
  EXPECT_EQ(std::string(kvmaketmpdir()), third / tmpdir_name());
  EXPECT_EQ(KVDAremovetmpdir(), 0);
}

TEST_F(RuntimeFiles, NullDeviceWhenNoDirectoryCanBeMade) {
  const struct {
    std::string base;
    int restrictions;
  } cases[] = {
      {tmp_base_.path(), KVRESTR_NOTMP},
      {"/dev/null/sub", 0},
      {"/" + std::string(995, 'd'), 0},  // no room left for the directory's name
  };
  // Each case ends with no directory recorded, so the next one tries creation afresh. The second
  // base fails because /dev/null is a device, and nothing can be created below it.
  for (const auto &c : cases) {
    setenv("KAVRI_TMP", c.base.c_str(), 1);
    kvintdefs.restrictions = c.restrictions;
    EXPECT_STREQ(kvmaketmpdir(), kvnulldevice) << c.base;
    EXPECT_EQ(kvhastmpdir(), 0);
    EXPECT_EQ(KVDAremovetmpdir(), 0);
  }
}

TEST_F(RuntimeFiles, RemovalNeverFollowsLinks) {
  FreshDir outside;
  touch(outside / "keep");
  fs::create_directory(outside / "inner");
  touch(outside / "inner/keep");
  // Copied into a string because the path is still needed after the removal.
  const std::string tmp = kvmaketmpdir();
  fs::create_directory_symlink(outside.path(), tmp + "/dirlink");
  fs::create_symlink(outside / "keep", tmp + "/filelink");
  fs::create_directory(tmp + "/d");
  // A link below the top level checks that the recursion, too, deletes the link itself and leaves
  // its target alone.
  fs::create_directory_symlink(outside / "inner", tmp + "/d/deeper");
  EXPECT_EQ(KVDAremovetmpdir(), 0);
  // symlink_status does not follow links, so even a dangling link left under this name would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(fs::exists(outside / "inner/keep"));
}

TEST_F(RuntimeFiles, RemovalRefusals) {
  EXPECT_EQ(kvremovedir(nullptr), 1);
  FreshDir wild;
  ASSERT_TRUE(fs::create_directory(wild / "a*b"));
  // The directory exists, so the refusal comes from the wildcard character in its name and not
  // from a missing path.
  EXPECT_EQ(kvremovedir((wild / "a*b").c_str()), 1);
  EXPECT_EQ(kvremovedir((wild / "a?b").c_str()), 1);
  EXPECT_TRUE(fs::exists(wild / "a*b"));
  EXPECT_EQ(kvremovedir(("/" + std::string(1016, 'x')).c_str()), 1);
  EXPECT_EQ(kvremovedir((wild / "missing").c_str()), 1);
  // A link to a directory is not a directory to remove.
  FreshDir target;
  fs::create_directory_symlink(target.path(), wild / "link");
  EXPECT_EQ(kvremovedir((wild / "link").c_str()), 1);
  EXPECT_TRUE(fs::exists(target.path()));
}

TEST_F(RuntimeFiles, DefaultWorkingDirectoryInsideKeepsTheTemporaryDirectory) {
  const std::string tmp = kvmaketmpdir();
  fs::create_directory(tmp + "/w");
  ASSERT_EQ(KVDAsetdefworkdir((tmp + "/w").c_str()), 0);
  // The default working directory lies inside the tree, so removal reports 1 and leaves the
  // contents in place.
  EXPECT_EQ(KVDAremovetmpdir(), 1);
  EXPECT_TRUE(fs::exists(tmp + "/w"));
  EXPECT_EQ(kvhastmpdir(), 0);  // forgotten all the same
  KVDAsetdefworkdir(nullptr);
  // The runtime no longer knows this directory, so the test deletes it through its own copy of the
  // path.
  fs::remove_all(tmp);
}

TEST_F(RuntimeFiles, AllInTemporaryDirectoryIsRemovedAtTheEnd) {
  // The runtime makes the temporary directory the default before the restriction.
  const std::string tmp = kvmaketmpdir();
  // Must precede the restriction, under which a change of the default can be refused.
  ASSERT_EQ(KVDAsetdefworkdir(tmp.c_str()), 0);
  kvintdefs.restrictions = KVRESTR_ALLTMP | KVRESTR_WRITETMP;
  touch(tmp + "/model-output");
  // Here the default is the temporary directory itself and the restriction is in force; removal
  // succeeds and also clears the default.
  EXPECT_EQ(KVDAremovetmpdir(), 0);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(KVDAgetdefworkdir(), nullptr);
}

TEST_F(RuntimeFiles, ConcurrentFirstUsesMakeOneDirectory) {
  std::vector<const char *> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the vector is sized beforehand and never grows,
  // so the references stay valid and no lock is needed. The joins come before any element is read.
  for (auto &slot : seen) threads.emplace_back([&slot] { slot = kvmaketmpdir(); });
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(std::set<const char *>(seen.begin(), seen.end()).size(), 1u);
  // Equal pointers alone would not reveal a spare directory left by a thread that lost the race,
  // so the entries on disk are counted too.
  std::size_t made = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator(tmp_base_.path())) ++made;
  EXPECT_EQ(made, 1u);
}

TEST_F(RuntimeFiles, SettingTheDefaultWorkingDirectory) {
  EXPECT_STREQ(KVDAgetdefworkdir(), work_.path().c_str());
  // Leading blanks and the trailing slash are dropped and "sub/.." cancels out, leaving "other"
  // below the old default.
  ASSERT_EQ(KVDAsetdefworkdir("  sub/../other/"), 0);  // relative to the previous default
  EXPECT_EQ(std::string(KVDAgetdefworkdir()), work_ / "other");
  EXPECT_EQ(KVDAsetdefworkdir("abc:def"), 0);  // no prefix is interpreted here
  EXPECT_EQ(std::string(KVDAgetdefworkdir()), work_ / "other/abc:def");
  // A name of blanks only clears the default, as a null pointer does.
  EXPECT_EQ(KVDAsetdefworkdir(" \t"), 0);
  EXPECT_EQ(KVDAgetdefworkdir(), nullptr);
  ASSERT_EQ(KVDAsetdefworkdir(work_.path().c_str()), 0);
  kvintdefs.restrictions = KVRESTR_ALLTMP | KVRESTR_WRITETMP;
  EXPECT_EQ(KVDAsetdefworkdir("/elsewhere"), 1);
  // Under the restriction even clearing the default is refused, and the old value stays.
  EXPECT_EQ(KVDAsetdefworkdir(nullptr), 1);
  EXPECT_STREQ(KVDAgetdefworkdir(), work_.path().c_str());
}

TEST_F(RuntimeFiles, WorkingDirectoryInForce) {
  char buffer[kvpathmax];
  EXPECT_STREQ(kvgetworkdir(nullptr, buffer, sizeof buffer), work_.path().c_str());
  // Too small a buffer gives nothing rather than a cut name.
  const int exact = static_cast<int>(work_.path().size());
  // The size must include the terminator: a path of 10 characters fails with 10 bytes and fits in
  // 11.
  EXPECT_EQ(kvgetworkdir(nullptr, buffer, exact), nullptr);
  EXPECT_EQ(kvgetworkdir(nullptr, buffer, exact + 1), buffer);

  kvmodel model{};
  kvexecctx ctx{};
  ctx.model = &model;
  // The model is zero-initialised and names no directory, so the default applies.
  EXPECT_STREQ(kvgetworkdir(&ctx, buffer, sizeof buffer), work_.path().c_str());
  model.workdir = "/model/dir";
  // The model's directory wins over the default, and its own pointer is returned without going
  // through the buffer.
  EXPECT_EQ(kvgetworkdir(&ctx, buffer, sizeof buffer), model.workdir);

  // Without a default: the process's current directory.
  ASSERT_EQ(KVDAsetdefworkdir(nullptr), 0);
  EXPECT_EQ(std::string(kvgetworkdir(nullptr, buffer, sizeof buffer)), fs::current_path().string());
}

// File and walk routines where a model cannot show them: permission bits, sizes beyond
// 2 GB, symbolic links (never followed into a directory), the two sorts of the result
// list, and the list a walk must be given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/values/lists.h"
#include "sysfixture.h"

namespace {

namespace fs = std::filesystem;

// Each test builds real files in a fresh temporary directory. It then calls a routine by its code
// through the value stack, or calls syswalkdir directly, and reads the outcome from c->status or
// the returned names. Names given to at() and file() are relative to dir, so a test that moves dir
// to a subdirectory must create its files and links first.
class SysFilesTest : public SysTest {
 protected:
  fs::path dir;

  void SetUp() override {
    SysTest::SetUp();
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer, and dir
    // can only be set after the call.
    std::string pattern = (fs::temp_directory_path() / "kvsys-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    fs::remove_all(dir);
    SysTest::TearDown();
  }
  std::string at(const std::string &name) const { return (dir / name).string(); }
  void file(const std::string &name) const {
    // An output stream does not create directories, so for "outside/secret.txt" the directory
    // "outside" has to be made first.
    fs::create_directories((dir / name).parent_path());
    std::ofstream(at(name)) << "x";
  }
  // A routine of one string argument with an integer result.
  int intof(int code, const std::string &name) {
    pushText(name.c_str());
    EXPECT_EQ(run(code), 0);
    // Reads the result from the top of the stack and pops it, so that calls can follow one another
    // in a test.
    return static_cast<int>((ctx.sp--)->i);
  }
  // The walk of findfiles: the names it collects, in the order it gives them.
  std::vector<std::string> find(int options, const std::string &pattern) {
    sysreslist l{&ctx, c, 0, nullptr, 0};
    EXPECT_GE(syswalkdir(&l, options, dir.c_str(), pattern.c_str()), 0) << pattern;
    std::vector<std::string> names;
    // bytes() copies each text into a std::string, so the names stay valid after the list is
    // released.
    for (int i = 0; i < l.count; ++i) names.push_back(bytes(l.items[i]));
    sysreslistrelease(&l);
    return names;
  }
  // removefiles(options, directory, pattern): the status.
  int removeall(int options, const std::string &pattern) {
    // The arguments go on the stack last one first, which leaves options on top. The two texts
    // still belong to this helper after the run and are released here.
    systext *d = text(dir.string()), *p = text(pattern);
    pushPtr(p);
    pushPtr(d);
    pushInt(options);
    EXPECT_EQ(run(1058), 0);
    txtrelease(c, d);
    txtrelease(c, p);
    return c->status;
  }
};

using names = std::vector<std::string>;

// The expected values combine the file type with the owner's mode bits. Mode 0444 gives 0x100
// (octal 0400) without the write bit 0x80, even for a superuser who could write the file. Mode
// 0755 gives 0x180 | 0x40, which is octal 0700.
TEST_F(SysFilesTest, StatusBitsFollowTheOwnersBitsWhoeverRuns) {
  file("ro.txt");
  file("tool");
  ASSERT_EQ(chmod(at("ro.txt").c_str(), 0444), 0);
  ASSERT_EQ(chmod(at("tool").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
  EXPECT_EQ(intof(1011, at("ro.txt")), 0x8000 | 0x100);
  EXPECT_EQ(intof(1011, at("tool")), 0x8000 | 0x180 | 0x40);
  // mkdtemp creates the directory with mode 0700, yet 0x40 is not expected here: the owner's
  // execute bit is reported for the tool but not for a directory.
  EXPECT_EQ(intof(1011, dir.string()), 0x4000 | 0x180);
  EXPECT_EQ(intof(1011, at("fifo")), 0x1000 | 0x180);
  EXPECT_EQ(c->status, 0);
  // A missing file also gives 0, so only the status and the kept system error tell why.
  EXPECT_EQ(intof(1011, at("none")), 0);
  EXPECT_EQ(c->status, 1);
  EXPECT_EQ(sysgetoserror(), ENOENT);
}

TEST_F(SysFilesTest, TimesNoClockCanHoldAreRefused) {
  file("f");
  // One value is too large for an integer time, one is not a number, and -0.5 would become the
  // valid time 0 if it were simply truncated. Each sets the status to -1 without stopping the
  // program.
  for (double t : {1e300, std::nan(""), -0.5}) {
    pushReal(t);
    pushText(at("f").c_str());
    EXPECT_EQ(run(1702), 0);
    EXPECT_EQ(c->status, -1) << t;
  }
  // Refused calls must take their arguments off the stack too.
  EXPECT_EQ(depth(), 0);
}

TEST_F(SysFilesTest, SizesBeyondTwoGigabytesAreCapped) {
  const std::string big = at("sparse");
  const int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // 3LL << 30 is 3,221,225,472, above the largest 32-bit int, 2,147,483,647. The LL suffix is
  // needed because the shift would overflow an int.
  ASSERT_EQ(ftruncate(fd, 3LL << 30), 0);
  close(fd);
  EXPECT_EQ(intof(1019, big), 2147483647);
  EXPECT_EQ(c->status, 0);
}

TEST_F(SysFilesTest, WalksListALinkButNeverDescendThroughIt) {
  file("outside/secret.txt");
  file("base/in.txt");
  ASSERT_EQ(symlink(at("outside").c_str(), at("base/out").c_str()), 0);
  // This link points to its own parent, so a walk that followed it would meet the same directory
  // again and again.
  ASSERT_EQ(symlink(at("base").c_str(), at("base/loop").c_str()), 0);
  dir /= "base";
  // The absence of secret.txt shows that "out" was listed but not entered.
  EXPECT_EQ(find(1, "*"), (names{"in.txt", "loop", "out"}));
  EXPECT_EQ(find(0x10, "*"), (names{"loop", "out"}));  // listed as what they point to
  EXPECT_EQ(find(0, "out/*"), names{});                // nor entered by a directory part
  EXPECT_EQ(c->status, 0);
}

TEST_F(SysFilesTest, RemovalUnlinksALinkAndLeavesItsTarget) {
  file("outside/keep.txt");
  file("base/sub/f.txt");
  ASSERT_EQ(symlink(at("outside").c_str(), at("base/out").c_str()), 0);
  dir /= "base";
  // The link and the real subdirectory both go, while the file behind the link, a sibling of the
  // new dir, must survive.
  EXPECT_EQ(removeall(1, "*"), 0);
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(fs::exists(dir.parent_path() / "outside" / "keep.txt"));
}

TEST_F(SysFilesTest, NamesThatDifferInCaseAreTwoFiles) {
  file("a.txt");
  file("A.txt");
  file("b.txt");
  // Patterns ignore case, so both a* and A* find both names. The seven finds shrink to three
  // names, because the sorted result drops exact duplicates only, and "A.txt" comes before "a.txt"
  // by byte value.
  EXPECT_EQ(find(0, "*.txt;a*;A*"), (names{"A.txt", "a.txt", "b.txt"}));
  EXPECT_EQ(find(8, "a.txt;a.txt").size(), 4u);  // unsorted: every find kept, both names twice
}

TEST_F(SysFilesTest, ResultListSortsCaseInsensitivelyOrByBytes) {
  sysreslist l{&ctx, c, 0, nullptr, 0};
  for (const char *n : {"b", "B", "a", "b", "C", "a"}) ASSERT_EQ(sysreslistadd(&l, n, 0), 0);
  // Six names become four: exact duplicates are dropped, while "B" and "b" both stay, the capital
  // first.
  sysreslistsort(&l, true);
  names sorted;
  for (int i = 0; i < l.count; ++i) sorted.push_back(bytes(l.items[i]));
  EXPECT_EQ(sorted, (names{"a", "B", "b", "C"}));
  ASSERT_EQ(sysreslistadd(&l, "c", 1), 0);
  // The same list takes another name and is sorted again, now with all capitals before the small
  // letters.
  sysreslistsort(&l, false);
  sorted.clear();
  for (int i = 0; i < l.count; ++i) sorted.push_back(bytes(l.items[i]));
  EXPECT_EQ(sorted, (names{"B", "C", "a", "b", "c"}));
  sysreslistrelease(&l);
}

TEST_F(SysFilesTest, ResultListGrowsPastItsSteps) {
  sysreslist l{&ctx, c, 0, nullptr, 0};
  for (int i = 0; i < 200; ++i) ASSERT_EQ(sysreslistadd(&l, std::to_string(i).c_str(), 0), 0);
  EXPECT_EQ(l.count, 200);
  // The exact capacity is checked, so a change to how the list grows has to change this number as
  // well.
  EXPECT_EQ(l.capacity, 256);
  sysreslistrelease(&l);
}

TEST_F(SysFilesTest, AWalkNeedsADynamicList) {
  kvlist *fixed = kvalloclist(&ctx, static_cast<uint32_t>(KV_TYP_STRING | KV_TYP_LIST));
  // A null list and a list that is not dynamic are refused with the same message.
  for (kvlist *list : {static_cast<kvlist *>(nullptr), fixed}) {
    pushText("*");
    pushPtr(list);
    const std::string shown = messages([&] { EXPECT_EQ(run(1040), kSysStop); });
    EXPECT_EQ(shown, "SYSTEM: List not initialised or not dynamic (dirlist).\n");
    // The stopped call does not tidy the stack, so it is put back to its base before the next
    // round.
    ctx.sp = stack;
  }
  kvmod_ni()->delobj(&ctx, KV_TYP_STRING | KV_TYP_LIST, fixed);
}

TEST_F(SysFilesTest, PatternsOutsideTheBaseAreRefused) {
  file("sub/f.txt");
  sysreslist l{&ctx, c, 0, nullptr, 0};
  // A ".." component is refused wherever it stands, also after ';' or '|', and so is a wholly
  // empty pattern string.
  for (const char *p : {"..", "../*", "sub/..", "*|..", "x;../y", ""})
    EXPECT_EQ(syswalkdir(&l, 0, dir.c_str(), p), -1) << p;
  // The base directory is taken literally: "s*" is not expanded to "sub".
  EXPECT_EQ(syswalkdir(&l, 0, (dir / "s*").c_str(), "*"), -1);
  EXPECT_EQ(syswalkdir(&l, 0, dir.c_str(), "a..b;..c"), 0);  // dots inside a name are a name
  // A blank item after a valid one gives -2, not -1, and what the earlier item found stays in the
  // list.
  EXPECT_EQ(syswalkdir(&l, 0, dir.c_str(), "*;  "), -2);
  EXPECT_EQ(l.count, 1);  // "sub" found before the empty pattern stopped the walk
  sysreslistrelease(&l);
}

}  // namespace

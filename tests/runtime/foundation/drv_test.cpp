// Built-in drivers for files: plain names, sysfd, tmp, null and tee.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "drv_fixture.h"
#include "kvnls.h"
#include "runtime/foundation/drv_file.h"

namespace kvtest {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

TEST_F(DrvTest, PlainTextFilesEndLinesWithLfUnlessDosIsAsked) {
  ASSERT_EQ(writeStream("a.txt", "x\ny\n"), 0);
  EXPECT_EQ(readFile(path("a.txt")), "x\ny\n");
  ASSERT_EQ(writeStream("enc:+dos,b.txt", "x\ny\n"), 0);
  // With +dos each "\n" is written as "\r\n"; the plain file above keeps the bytes it was given.
  EXPECT_EQ(readFile(path("b.txt")), "x\r\ny\r\n");
  ASSERT_EQ(writeStream("a.txt", "z\n", F_OUTPUT | F_APPEND), 0);
  EXPECT_EQ(readStream("a.txt"), "x\ny\nz\n");
}

TEST_F(DrvTest, MissingFileReportsTheSystemText) {
  CaptureStderr();
  EXPECT_EQ(kvopenfile(ctx(), F_INPUT, "nothere.txt"), -1);
  EXPECT_NE(GetCapturedStderr().find("for reading (No such file or directory)"), std::string::npos);
}

TEST_F(DrvTest, DeleteOnCloseRemovesTheFileAtOnce) {
  // Streams opened by name get numbers from 3 up; the default input and output open as 0 and 1.
  ASSERT_GE(kvopenfile(ctx(), F_OUTPUT | F_DELCLOSE, "gone.txt"), 3);
  // The name is gone while the stream is still open. The descriptor keeps the file alive, so the
  // write and the close still succeed.
  EXPECT_FALSE(exists(path("gone.txt")));
  kvwrite_bytes(ctx(), "abc", 3);
  EXPECT_EQ(kvclosefile(ctx(), F_OUTPUT), 0);
}

// The files in a folder, for checking that a save left no temporary file behind.
std::set<std::string> filesIn(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

TEST_F(DrvTest, PrivateOutputIsOwnerOnlyAndReplacesTheFileWhenComplete) {
  writeFile(path("key.pem"), "old key\n");
  ::chmod(path("key.pem").c_str(), 0644);
  ASSERT_GE(kvopenfile(ctx(), F_OUTPUT | F_PRIVATE, "key.pem"), 3);
  kvwrite_bytes(ctx(), "new key\n", 8);
  // Without the flush the old contents could still be there merely because the new bytes were
  // waiting in the buffer.
  kvwrite_flush(ctx());
  EXPECT_EQ(readFile(path("key.pem")), "old key\n");  // untouched while written
  EXPECT_EQ(kvclosefile(ctx(), F_OUTPUT), 0);
  EXPECT_EQ(readFile(path("key.pem")), "new key\n");
  struct stat st {};
  ASSERT_EQ(::stat(path("key.pem").c_str(), &st), 0);
  // The old file was 0644, so the result takes its mode from the private open and not from the
  // file it replaces.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(filesIn(work_.path()), std::set<std::string>{"key.pem"});
}

TEST_F(DrvTest, PrivateOutputWithAWriteErrorKeepsTheOldFile) {
  writeFile(path("key.pem"), "old key\n");
  ASSERT_GE(kvopenfile(ctx(), F_OUTPUT | F_BINARY | F_PRIVATE, "key.pem"), 3);
  kvwrite_bytes(ctx(), "half", 4);
  set()->curout->flags |= F_IOERR;  // as a failed write leaves it
  CaptureStderr();
  // The close reports the error and drops the new contents, so neither half a key nor a temporary
  // file is left.
  EXPECT_NE(kvclosefile(ctx(), F_OUTPUT), 0);
  GetCapturedStderr();
  EXPECT_EQ(readFile(path("key.pem")), "old key\n");
  EXPECT_EQ(filesIn(work_.path()), std::set<std::string>{"key.pem"});
}

TEST_F(DrvTest, PrivateOutputOverANonFileIsRefusedInPlace) {
  std::filesystem::create_directory(path("dir"));
  CaptureStderr();
  // The refusal has to come at the open: by the close the caller would already have written its
  // data.
  EXPECT_LT(kvopenfile(ctx(), F_OUTPUT | F_PRIVATE, "dir"), 0);
  GetCapturedStderr();
  EXPECT_TRUE(std::filesystem::is_directory(path("dir")));
  EXPECT_EQ(filesIn(work_.path()), std::set<std::string>{"dir"});
}

TEST_F(DrvTest, InitialisationsOutputKeepsTheOldFileReadable) {
  writeFile(path("d.dat"), "old\n");
  // The old file is moved aside to "d.dat~" and opened as the output's drvin, so a model can read
  // its old data while it writes the new.
  ASSERT_GE(kvopenfile(ctx(), F_OUTPUT | F_INITBLOCK, "d.dat"), 3);
  EXPECT_EQ(readFile(path("d.dat~")), "old\n");
  kvstream *out = set()->curout;
  ASSERT_NE(out->drvin, nullptr);
  {
    // The scope directs reading to the backup input of out. It ends with the block, before writing
    // goes on.
    kvst_drvscope scope(set(), out);
    char line[16];
    ASSERT_EQ(kvfgetsl(ctx(), line, sizeof line), 4);
    EXPECT_STREQ(line, "old\n");
  }
  kvwrite_bytes(ctx(), "new\n", 4);
  EXPECT_EQ(kvclosefile(ctx(), F_OUTPUT), 0);
  EXPECT_EQ(readFile(path("d.dat")), "new\n");
  // Only the error stream is left in the list of open streams.
  EXPECT_EQ(set()->open, set()->err);  // the backup input went with it
}

TEST_F(DrvTest, InitialisationsOutputNeverMovesADirectoryAside) {
  std::filesystem::create_directory(path("dir"));
  CaptureStderr();
  // A directory could be renamed like a file, so it must be recognised before anything is moved
  // aside.
  EXPECT_EQ(kvopenfile(ctx(), F_OUTPUT | F_INITBLOCK, "dir"), -1);
  EXPECT_NE(GetCapturedStderr().find("(Is a directory)"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(path("dir")));
  EXPECT_FALSE(exists(path("dir~")));
}

// A pipe (as a device such as /dev/null) is written in place: moved aside, the model's
// data would go into a plain file made where the pipe was, and every later writer too.
TEST_F(DrvTest, InitialisationsOutputWritesAPipeInPlace) {
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
  // Holding the pipe open for reading lets the stream's own open for writing go through, and keeps
  // the written bytes in the pipe until they are read after the close.
  const int reader = open(path("pipe").c_str(), O_RDWR | O_NONBLOCK);  // the open does not wait
  ASSERT_GE(reader, 0);
  ASSERT_GE(kvopenfile(ctx(), F_OUTPUT | F_INITBLOCK, "pipe"), 3);
  EXPECT_EQ(set()->curout->drvin, nullptr);  // no old contents to read
  kvwrite_bytes(ctx(), "new\n", 4);
  EXPECT_EQ(kvclosefile(ctx(), F_OUTPUT), 0);
  struct stat st;
  ASSERT_EQ(stat(path("pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(exists(path("pipe~")));
  char got[8] = {};
  EXPECT_EQ(read(reader, got, sizeof got), 4);
  EXPECT_STREQ(got, "new\n");
  close(reader);
}

// The smallest descriptor limit that leaves exactly one descriptor free.
rlim_t limitWithOneFree() {
  std::set<int> used;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
    used.insert(std::stoi(e.path().filename().string()));
  // The search counts up from 0 to the first number not in use, and the limit is one above it, as
  // descriptors must be below the limit. With 0 to 4 in use, 5 is the first free one and the
  // result is 6.
  rlim_t limit = 0;
  int free = 0;
  while (free < 1) free += used.count(static_cast<int>(limit++)) ? 0 : 1;
  return limit;
}

TEST_F(DrvTest, InitialisationsOutputThatCannotOpenPutsTheOldFileBack) {
  writeFile(path("d.dat"), "precious\n");
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit is lowered, so the process may raise it again itself.
  low.rlim_cur = limitWithOneFree();  // room for the backup input, none for the new file
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  CaptureStderr();
  int n = kvopenfile(ctx(), F_OUTPUT | F_INITBLOCK, "d.dat");
  // The limit is restored before any check, because fetching the captured text and reading the
  // files need descriptors too.
  setrlimit(RLIMIT_NOFILE, &saved);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(n, -1);
  EXPECT_NE(err.find("Too many open files"), std::string::npos) << err;
  // The old file had already been moved to "d.dat~" when the new one failed to open, so it has to
  // be renamed back.
  EXPECT_EQ(readFile(path("d.dat")), "precious\n");
  EXPECT_FALSE(exists(path("d.dat~")));
  EXPECT_EQ(set()->open, set()->err);
}

TEST_F(DrvTest, SysfdUsesDescriptorsItDoesNotClose) {
  int fd = open(path("fd.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // A fixed high number lets the test spell the descriptor in its stream names. The original is
  // closed next, leaving 500 as the only one on the file.
  ASSERT_EQ(dup2(fd, 500), 500);
  close(fd);
  // 0x1f4 is 256 + 240 + 4 = 500, and the octal 0764 below is 448 + 48 + 4 = 500. The size of 7 is
  // the length of "via 500".
  ASSERT_EQ(writeStream("sysfd:0x1f4", "via 500", F_OUTPUT | F_BINARY), 0);
  EXPECT_NE(fcntl(500, F_GETFD), -1);          // still open
  EXPECT_EQ(kvfsize(ctx(), "sysfd:0764"), 7);  // octal 500
  close(500);
  EXPECT_EQ(readFile(path("fd.txt")), "via 500");
  CaptureStderr();
  // Once 500 is closed, the name is well formed but stands for no open descriptor.
  EXPECT_EQ(kvopenfile(ctx(), F_OUTPUT, "sysfd:500"), -1);
  EXPECT_NE(GetCapturedStderr().find("(Bad file descriptor)"), std::string::npos);
  EXPECT_EQ(kvfsize(ctx(), "sysfd:500"), -1);
}

TEST_F(DrvTest, SysfdWithoutANumberIsNoDescriptor) {
  // Taking a missing number as 0 would quietly open standard input, so an empty, a blank and a
  // non-numeric name must each fail.
  for (const char *name : {"sysfd:", "sysfd: ", "sysfd:x"}) {
    CaptureStderr();
    EXPECT_EQ(kvopenfile(ctx(), F_INPUT, name), -1) << name;
    EXPECT_NE(GetCapturedStderr().find("(Bad file descriptor)"), std::string::npos) << name;
  }
}

// A descriptor the host holds open on a file outside every allowed place.
class RestrictedSysfdTest : public DrvTest {
 protected:
  static constexpr int kHeld = 501;
  // The base fixture comes first, as it makes the runtime and the working folder. The restriction
  // is set last, with the descriptor already held.
  void SetUp() override {
    DrvTest::SetUp();
    int fd = open(path("host.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, kHeld), kHeld);
    close(fd);
    ASSERT_EQ(KVDAsetrestrictions(KVRESTR_PATHS), 0);
  }
  void TearDown() override {
    close(kHeld);
    DrvTest::TearDown();
  }
  // Gives the error text of an open that has to fail; an open that succeeds is reported with its
  // name.
  std::string refusal(const char *name) {
    CaptureStderr();
    EXPECT_EQ(kvopenfile(ctx(), F_OUTPUT | F_APPEND, name), -1) << name;
    return GetCapturedStderr();
  }
};

TEST_F(RestrictedSysfdTest, AModelNamesOnlyTheStandardDescriptors) {
  EXPECT_NE(refusal("sysfd:501").find("(Permission denied)"), std::string::npos);
  // 0x1f5 is 501 again: another spelling of the number must not get past the check.
  EXPECT_NE(refusal("sysfd:0x1f5").find("(Permission denied)"), std::string::npos);
  EXPECT_EQ(readFile(path("host.log")), "");
  ASSERT_GE(kvopenfile(ctx(), F_OUTPUT, "sysfd:1"), 3);
  EXPECT_EQ(kvclosefile(ctx(), F_OUTPUT), 0);
}

TEST_F(RestrictedSysfdTest, DescriptorsTheHostNamedStayOpenToItsModel) {
  // A null context opens the stream for the host and not for a model. Naming 501 there admits it
  // for models as well, and that lasts after the host's stream is closed.
  ASSERT_EQ(kvopenfile(nullptr, F_OUTPUT | F_BINARY, "sysfd:501"), 3);  // the host's own stream
  EXPECT_EQ(kvclosefile(nullptr, F_OUTPUT), 0);
  ASSERT_EQ(writeStream("sysfd:501", "model", F_OUTPUT | F_BINARY), 0);
  EXPECT_EQ(readFile(path("host.log")), "model");
}

TEST_F(RestrictedSysfdTest, TheHostsDefaultStreamNamesItsDescriptor) {
  // Setting a default stream is also a host naming the descriptor, so the model may use it both
  // through the empty name and directly.
  ASSERT_EQ(KVDAsetdefstream(model_, F_OUTPUT, "sysfd:501"), 0);
  ASSERT_EQ(writeStream("", "default,", F_OUTPUT | F_BINARY), 0);
  ASSERT_EQ(writeStream("sysfd:501", "named", F_OUTPUT | F_BINARY), 0);
  EXPECT_EQ(readFile(path("host.log")), "default,named");
}

TEST_F(DrvTest, RedirectedStandardOutputTakesTheSystemEncoding) {
  // The encoding checked below is the one for redirected output, so the test means nothing on a
  // terminal.
  if (isatty(1)) GTEST_SKIP() << "standard output is a terminal";
  ASSERT_GE(kvopenfile(ctx(), F_OUTPUT, "sysfd:1"), 3);
  EXPECT_EQ(kvgetenc(ctx(), F_OUTPUT), QNLSgetencid("sys"));
  // Output stays line buffered even though it doesn't go to a terminal.
  EXPECT_TRUE(set()->curout->flags & F_LINBUF);
  EXPECT_EQ(kvclosefile(ctx(), F_OUTPUT), 0);
}

TEST_F(DrvTest, TmpNamesStayBelowTheTemporaryDirectory) {
  ASSERT_EQ(writeStream("tmp:a\\b.txt", "in tmp"), 0);
  EXPECT_EQ(readStream("tmp:a\\b.txt"), "in tmp");
  EXPECT_EQ(kvfsize(ctx(), "tmp:a\\b.txt"), 6);
  EXPECT_EQ(kvfmove(ctx(), "tmp:a\\b.txt", "tmp:c.txt"), 0);
  EXPECT_EQ(readStream("tmp:c.txt"), "in tmp");
  writeFile(path("outside.txt"), "x");
  // This is "../../" followed by the outside file's path without its leading slash, a name that
  // tries to leave the temporary directory for a file that does exist.
  const std::string climb = "tmp:../../" + std::filesystem::relative(path("outside.txt"), "/").string();
  for (const std::string &name : {climb, std::string("tmp:..")}) {
    CaptureStderr();
    EXPECT_EQ(kvopenfile(ctx(), F_INPUT, name.c_str()), -1) << name;
    EXPECT_NE(GetCapturedStderr().find("(Permission denied)"), std::string::npos) << name;
    EXPECT_EQ(kvfsize(ctx(), name.c_str()), -1) << name;
    // The results tell the cases apart: 1 is a refused name, or a refused source in a move, 2 is a
    // refused destination, and 4 below is a file that isn't there.
    EXPECT_EQ(kvfremove(ctx(), name.c_str()), 1) << name;
    EXPECT_EQ(kvfmove(ctx(), name.c_str(), "tmp:y"), 1) << name;
    EXPECT_EQ(kvfmove(ctx(), "tmp:c.txt", name.c_str()), 2) << name;
  }
  EXPECT_TRUE(exists(path("outside.txt")));
  EXPECT_EQ(kvfremove(ctx(), "tmp:c.txt"), 0);
  EXPECT_EQ(kvfremove(ctx(), "tmp:c.txt"), 4);
}

TEST_F(DrvTest, TmpIsRefusedWithoutATemporaryDirectory) {
  ASSERT_EQ(KVDAsetrestrictions(KVRESTR_NOTMP), 0);
  CaptureStderr();
  EXPECT_EQ(kvopenfile(ctx(), F_OUTPUT, "tmp:x"), -1);
  EXPECT_NE(GetCapturedStderr().find("(Permission denied)"), std::string::npos);
  EXPECT_EQ(kvfsize(ctx(), "tmp:x"), -1);
  EXPECT_EQ(kvfremove(ctx(), "tmp:x"), 1);
  EXPECT_EQ(kvfmove(ctx(), "tmp:x", "tmp:y"), 1);
}

TEST_F(DrvTest, NullDiscardsAndGivesNothing) {
  EXPECT_EQ(writeStream("null:", "0123456789", F_OUTPUT | F_BINARY), 0);
  // Reading ends at once, and the size is 0 and removal succeeds, although no such file exists.
  EXPECT_EQ(readStream("null:"), "");
  EXPECT_EQ(kvfsize(ctx(), "null:x"), 0);
  EXPECT_EQ(kvfremove(ctx(), "null:x"), 0);
}

TEST_F(DrvTest, TeeCopiesIntoItsParts) {
  struct Case {
    const char *name;
    bool a, b, deflt;
  };
  // A single name goes to that file and to the default output. Two names joined by "&" go only to
  // those files, and an empty part after a final "&" adds the default output again.
  const Case cases[] = {
      {"tee:a.txt", true, false, true},
      {"tee:a.txt&b.txt", true, true, false},
      {"tee:a.txt&b.txt&", true, true, true},
  };
  for (const Case &c : cases) {
    // Files left by the case before would make a part that wasn't written look right.
    std::filesystem::remove(path("a.txt"));
    std::filesystem::remove(path("b.txt"));
    CaptureStdout();
    ASSERT_EQ(writeStream(c.name, "teed\n"), 0) << c.name;
    std::string out = GetCapturedStdout();
    EXPECT_EQ(readFile(path("a.txt")) == "teed\n", c.a) << c.name;
    EXPECT_EQ(readFile(path("b.txt")) == "teed\n", c.b) << c.name;
    EXPECT_EQ(out == "teed\n", c.deflt) << c.name << ": " << out;
    EXPECT_EQ(set()->open, set()->err) << c.name;
  }
}

TEST_F(DrvTest, TeeUsesTheOpenDefaultOutputDuringARun) {
  ASSERT_EQ(KVDAsetdefstream(model_, F_OUTPUT, "run.out"), 0);
  // With the default output already open as stream 1, tee writes to that stream instead of opening
  // "run.out" again, and closing tee leaves it current.
  ASSERT_EQ(kvopenfile(ctx(), F_OUTPUT | F_APPEND, ""), 1);
  ASSERT_EQ(kvopenfile(ctx(), F_INPUT, ""), 0);
  ASSERT_EQ(writeStream("tee:a.txt", "both\n"), 0);
  EXPECT_EQ(set()->curout->number, 1);  // the default output stays open
  // The default output is still open, so its text may be in the buffer until it is flushed.
  kvwrite_flush(ctx());
  EXPECT_EQ(readFile(path("run.out")), "both\n");
  EXPECT_EQ(readFile(path("a.txt")), "both\n");
  kvcloseuserstreams(ctx());
}

TEST_F(DrvTest, TeeRefusesBadNamesAndInput) {
  // The first part may not be empty, whether or not another part follows.
  for (const char *name : {"tee:&x", "tee:"}) {
    CaptureStderr();
    EXPECT_EQ(kvopenfile(ctx(), F_OUTPUT, name), -1);
    EXPECT_NE(GetCapturedStderr().find("(invalid file name)"), std::string::npos) << name;
  }
  CaptureStderr();
  EXPECT_EQ(kvopenfile(ctx(), F_INPUT, "tee:a.txt"), -1);
  EXPECT_NE(GetCapturedStderr().find("open mode not supported by driver"), std::string::npos);
  CaptureStderr();
  // /dev/null is no folder, so the second part can't be opened after a.txt already has been.
  EXPECT_EQ(kvopenfile(ctx(), F_OUTPUT, "tee:a.txt&/dev/null/x"), -1);
  EXPECT_NE(GetCapturedStderr().find("/dev/null/x"), std::string::npos);
  EXPECT_EQ(set()->open, set()->err);  // the part opened first is closed again
}

TEST_F(DrvTest, UnreadableLabelNamesItsPlace) {
  writeFile(path("l.txt"), "ab\ncd\n");
  ASSERT_GE(kvopenfile(ctx(), F_INPUT, "l.txt"), 3);
  const struct {
    int consume;
    const char *place;
  } cases[] = {{1, "at (1,1)"}, {2, "at line 1"}};  // inside a line; just after one
  for (const auto &c : cases) {
    for (int i = 0; i < c.consume; ++i) kvread_char(ctx(), nullptr);
    CaptureStderr();
    kvlabelreaderr(ctx(), "lab", 0);
    const std::string expected = std::string("Error when reading label `lab' ") + c.place + " of file `l.txt'";
    EXPECT_NE(GetCapturedStderr().find(expected), std::string::npos) << expected;
  }
  kvclosefile(ctx(), F_INPUT);
}

}  // namespace
}  // namespace kvtest

// Tests of bodies that the dispatcher leaves in the kernel for a stream that writes them
// to a disk file (a stream added with sinkfd, distsinkbody): through a real dispatcher
// whose peer, node 1, is the test on two pipes. The file gets every body whole and in
// order, whether it was parked or came in the payload; a body its handler leaves, a file
// that takes no more and a file that cannot be spliced into each take their own way, and
// the frames after them still read right.
#include "distlink.h"
#include "jobsfixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace jobsfixture;

constexpr int kBlock = 63 * 1024;
constexpr uint16_t kWrite = 0, kLeave = 1;  // what the test's stream does with a frame

std::string bodybytes(int length, int seed) {
  std::string bytes;
  for (int i = 0; i < length; ++i) bytes += static_cast<char>((i * 11 + i / 253 + seed * 29) & 0xff);
  return bytes;
}

std::string filebytes(const std::string &path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char buffer[65536];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
  if (fd >= 0) ::close(fd);
  return bytes;
}

// The test's stream: frames of argument kWrite go into the file through distsinkbody,
// those of kLeave are answered without their body. Each reply tells whether the body
// waited in the kernel ("parked") or came in the payload ("copied").
void sinkhandler(distmgr *mgr, void *data, distmsg *msg) {
  if (msg == distmsgstart() || msg == distmsgclosed()) return;
  const int fd = *static_cast<int *>(data);
  const char *how = msg->length > 0 && mgr->parkedbody == msg->length ? "parked" : "copied";
  if (msg->argument == kLeave) return (void)sendreply(mgr, msg, kReplyOk, -1, how);
  sendreply(mgr, msg, distsinkbody(mgr, msg, fd) == msg->length ? kReplyOk : kReplyError, -1, how);
}

// A root with the test attached as node 1 through two pipes, and a stream of node 1
// whose handler writes a file of its own.
class SinkingStream : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/distsink_XXXXXX";
    fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    path = name;
    root = startroot(nullptr, nullptr);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(::pipe2(tox, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromx, O_CLOEXEC), 0);
    int number = 0;
    std::thread attach([&] { number = attachnode(root, tox[0], fromx[1], 0); });
    for (int k = 0; k < 2; ++k) {  // the new number, then the keepalive timing
      Frame f;
      ASSERT_TRUE(readframe(fromx[0], &f));
      ASSERT_TRUE(sendframe({f.h.destination, f.h.source, f.h.slot, kCodeReply, kReplyOk, 0}));
    }
    attach.join();
    ASSERT_EQ(number, 1);
  }
  void TearDown() override {
    stopmgr(root);  // closes the channel's ends
    ::close(tox[1]);
    ::close(fromx[0]);
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
  }
  // A stream of node 1 writing `into` (sinking its bodies when `sink`): its number.
  int addsink(int *into, bool sink) {
    diststream desc;
    desc.node = 1;
    desc.handler = sinkhandler;
    desc.data = into;
    desc.sinkfd = sink ? *into : -1;
    return distaddstream(root, desc);
  }
  bool sendframe(distheader h, const std::string &body = "") {
    const std::string bytes = wireframe(h, body);
    return ::write(tox[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // One frame of `stream` in slot `slot` and its reply: the status and how the body came.
  void query(int stream, uint16_t slot, uint16_t what, const std::string &body, int *status, std::string *how) {
    ASSERT_TRUE(sendframe({1, 0, slot, static_cast<uint16_t>(stream), what, 0}, body));
    Frame f;
    ASSERT_TRUE(replyto(fromx[0], slot, &f));
    *status = replystatus(f.h.argument);
    *how = f.payload;
  }
  // The link still reads whole frames: a ping is answered.
  void pingworks() {
    ASSERT_TRUE(sendframe({1, 0, 99, kCodeSystem, kSysPing, 0}));
    Frame f;
    ASSERT_TRUE(replyto(fromx[0], 99, &f));
    EXPECT_EQ(replystatus(f.h.argument), kReplyOk);
  }
  distmgr *root = nullptr;
  int tox[2] = {-1, -1}, fromx[2] = {-1, -1};  // tox[1]: the test writes; fromx[0]: it reads
  int fd = -1;
  std::string path;
};

TEST_F(SinkingStream, EveryBodyReachesTheFileWholeParkedOrCopied) {
  const int sinking = addsink(&fd, true);
  const int plain = addsink(&fd, false);
  ASSERT_GT(sinking, 0);
  ASSERT_GT(plain, 0);
  struct Case {
    int stream, length;
    const char *how;
  };
  const Case cases[] = {
      {sinking, kBlock, "parked"}, {sinking, kBlock, "parked"}, {sinking, 100, "copied"},
      {plain, kBlock, "copied"},   {sinking, 257, "parked"},    {sinking, 0, "copied"},
  };
  std::string expected;
  uint16_t slot = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.stream) + "/" + std::to_string(c.length));
    const std::string body = bodybytes(c.length, slot);
    int status = 0;
    std::string how;
    ASSERT_NO_FATAL_FAILURE(query(c.stream, slot++, kWrite, body, &status, &how));
    EXPECT_EQ(status, kReplyOk);
    EXPECT_EQ(how, c.how);
    expected += body;
  }
  EXPECT_EQ(filebytes(path), expected);
}

TEST_F(SinkingStream, ABodyItsHandlerLeavesGoesAndTheNextFrameReadsRight) {
  const int sinking = addsink(&fd, true);
  ASSERT_GT(sinking, 0);
  int status = 0;
  std::string how;
  ASSERT_NO_FATAL_FAILURE(query(sinking, 1, kLeave, bodybytes(kBlock, 1), &status, &how));
  EXPECT_EQ(how, "parked");
  ASSERT_NO_FATAL_FAILURE(query(sinking, 2, kWrite, bodybytes(kBlock, 2), &status, &how));
  EXPECT_EQ(status, kReplyOk);
  EXPECT_EQ(how, "parked");
  EXPECT_EQ(filebytes(path), bodybytes(kBlock, 2));
  pingworks();
}

TEST_F(SinkingStream, AFileThatTakesNoMoreFailsTheBodyAndTheNextFrameReadsRight) {
  // A file size limit stops the second body part way, as a full disk would.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldsignal = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = kBlock + kBlock / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const int sinking = addsink(&fd, true);
  int first = 0, second = 0, third = 0;
  std::string how;
  query(sinking, 1, kWrite, bodybytes(kBlock, 1), &first, &how);
  query(sinking, 2, kWrite, bodybytes(kBlock, 2), &second, &how);
  query(sinking, 3, kLeave, bodybytes(kBlock, 3), &third, &how);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldsignal);
  EXPECT_EQ(first, kReplyOk);
  EXPECT_EQ(second, kReplyError);
  EXPECT_EQ(third, kReplyOk);
  EXPECT_EQ(how, "parked");
  EXPECT_EQ(filebytes(path), bodybytes(kBlock, 1) + bodybytes(kBlock, 2).substr(0, kBlock / 2));
  pingworks();
}

TEST_F(SinkingStream, AFileThatCannotBeSplicedIntoGetsTheBodyWritten) {
  // A file opened to append refuses a splice: the body is taken back and written.
  int appending = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(appending, 0);
  const int sinking = addsink(&appending, true);
  std::string expected;
  for (uint16_t slot = 1; slot <= 3; ++slot) {
    int status = 0;
    std::string how;
    ASSERT_NO_FATAL_FAILURE(query(sinking, slot, kWrite, bodybytes(kBlock, slot), &status, &how));
    EXPECT_EQ(status, kReplyOk);
    EXPECT_EQ(how, "parked");
    expected += bodybytes(kBlock, slot);
  }
  ::close(appending);
  EXPECT_EQ(filebytes(path), expected);
  pingworks();
}

}  // namespace

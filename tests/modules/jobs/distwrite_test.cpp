// Tests of the node link's write path: a peer that stops reading never holds up the
// dispatcher or the threads that send; its frames wait in the channel's queue, go out
// whole and in order once it reads again, and a peer that takes nothing for too long, or
// lets too much pile up, is dropped as lost. Keepalive is driven by calling the tick
// function, never by waiting for the timer.
#include "distlink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex log_mutex;
std::string log_text;

void capture(int, void *, const char *text, int length) {
  std::lock_guard<std::mutex> guard(log_mutex);
  log_text.append(text, static_cast<std::size_t>(length));
}

struct LogCapture {
  LogCapture() {
    distsetloglevel(4);
    distsetlogcb(nullptr, capture);
    std::lock_guard<std::mutex> guard(log_mutex);
    log_text.clear();
  }
  ~LogCapture() {
    distsetlogcb(nullptr, nullptr);
    distsetloglevel(1);
  }
  static bool has(const std::string &text) {
    std::lock_guard<std::mutex> guard(log_mutex);
    return log_text.find(text) != std::string::npos;
  }
};

bool eventually(const std::function<bool()> &condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

struct Frame {
  distheader h{};
  std::string payload;
};

// Reads exactly n bytes within 5 s; false on end of file or time-out.
bool readexact(int fd, void *into, std::size_t n) {
  auto *p = static_cast<char *>(into);
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) return false;
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool readframe(int fd, Frame *f) {
  unsigned char wire[kFrameHeaderSize];
  if (!readexact(fd, wire, sizeof wire)) return false;
  f->h = distdecode(wire);
  f->payload.assign(f->h.length, '\0');
  return f->h.length == 0 || readexact(fd, f->payload.data(), f->h.length);
}

std::string wireframe(distheader h, const std::string &payload = "") {
  h.length = static_cast<uint16_t>(payload.size());
  unsigned char wire[kFrameHeaderSize];
  distencode(h, wire);
  return std::string(reinterpret_cast<char *>(wire), sizeof wire) + payload;
}

// Writes every byte within 5 s (a dispatcher that stopped reading fails the test instead
// of hanging it).
bool writeall(int fd, const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, 5000) <= 0) return false;
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The next reply addressed to `slot`, skipping other frames.
bool replyto(int fd, uint16_t slot, Frame *f) {
  while (readframe(fd, f))
    if (f->h.code == kCodeReply && f->h.slot == slot) return true;
  return false;
}

// A round trip through the dispatcher's command pipe, twice: whatever reached it before
// has been read and handled.
void settle(distmgr *mgr) {
  for (int round = 0; round < 2; ++round) {
    distcount request{-1, 0, 0};
    std::unique_lock<std::mutex> held(mgr->lock);
    sendcmd(mgr, held, kCmdCountUse, reinterpret_cast<uint64_t>(&request));
  }
}

std::size_t queuedfor(distmgr *mgr, int node) {
  std::lock_guard<std::mutex> guard(mgr->lock);
  distnode *entry = distfindnode(mgr, node);
  return entry && entry->channel ? entry->channel->queued.load() : 0;
}

// A root with two children played by the test on socketpairs: node 1 ("slow", with
// small socket buffers, so that it stops taking frames early) and node 2.
class RootWithSlowPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    root = startroot(nullptr, nullptr);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, slow), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
    int small = 4096;
    ::setsockopt(slow[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(slow[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    attach(slow, 1);
    attach(other, 2);
  }
  void TearDown() override {
    stopmgr(root);
    ::close(slow[1]);
    ::close(other[1]);
  }
  void attach(int sv[2], int expected) {
    int number = 0;
    std::thread attacher([&] { number = attachnode(root, sv[0], sv[0], kChannelSocket); });
    for (uint16_t message : {kSysSetNumber, kSysKeepalive}) {
      Frame f;
      ASSERT_TRUE(readframe(sv[1], &f));
      EXPECT_EQ(f.h.argument, message);
      ASSERT_TRUE(writeall(sv[1], wireframe({f.h.destination, f.h.source, f.h.slot, kCodeReply, kReplyOk, 0})));
    }
    attacher.join();
    ASSERT_EQ(number, expected);
  }
  // Node 2 pings the root in slot `slot` and gets its answer: the dispatcher serves it.
  void pingfromother(uint16_t slot) {
    ASSERT_TRUE(writeall(other[1], wireframe({2, 0, slot, kCodeSystem, kSysPing, 0})));
    Frame f;
    ASSERT_TRUE(replyto(other[1], slot, &f));
    EXPECT_EQ(replystatus(f.h.argument), kReplyOk);
  }
  distmgr *root = nullptr;
  int slow[2] = {-1, -1};
  int other[2] = {-1, -1};
};

TEST_F(RootWithSlowPeer, ForwardingToAPeerThatDoesNotReadNeitherBlocksNorGrowsWithoutBound) {
  LogCapture log;
  // About 1 MB for node 1 through the root: far more than its socket holds.
  const std::string chunk(60000, 'f');
  for (int k = 0; k < 16; ++k) ASSERT_TRUE(writeall(other[1], wireframe({2, 1, kNoSlot, 1, 0, 0}, chunk)));
  pingfromother(7);
  settle(root);
  EXPECT_GT(queuedfor(root, 1), 0u);
  EXPECT_EQ(chnclosed(root, 1), 0);

  // Past the bound the peer is lost; the root and node 2 carry on.
  for (int k = 0; k < 80 && chnclosed(root, 1) == 0; ++k)
    ASSERT_TRUE(writeall(other[1], wireframe({2, 1, kNoSlot, 1, 0, 0}, chunk)));
  EXPECT_TRUE(eventually([&] { return chnclosed(root, 1) == 1; }));
  EXPECT_TRUE(LogCapture::has("does not take its frames: closing connection.\n"));
  EXPECT_EQ(queuedfor(root, 1), 0u);
  ASSERT_TRUE(writeall(other[1], wireframe({2, 1, 9, kCodeCommand, 0, 0}, "x")));
  Frame f;
  ASSERT_TRUE(replyto(other[1], 9, &f));
  EXPECT_EQ(replystatus(f.h.argument), kReplyUnreachable);
  EXPECT_EQ(f.payload, "destination unreachable");
  pingfromother(8);
  EXPECT_EQ(chnclosed(root, 2), 0);
}

TEST_F(RootWithSlowPeer, QueuedFramesGoOutWholeAndInOrderOnceThePeerReads) {
  // Sent by this thread (not the dispatcher): the rest is left for the dispatcher.
  std::string sent;
  for (int k = 0; k < 12; ++k) {
    std::string payload(50000 + k, static_cast<char>('a' + k));
    ASSERT_EQ(sendrmtcmd(root, 1, 4000, static_cast<int>(payload.size()), payload.data()), 0);
    sent += payload;
  }
  EXPECT_GT(queuedfor(root, 1), 0u);
  pingfromother(3);  // served meanwhile
  for (int k = 0; k < 12; ++k) {
    Frame f;
    ASSERT_TRUE(readframe(slow[1], &f)) << k;
    EXPECT_EQ(f.h.source, 0);
    EXPECT_EQ(f.h.destination, 1);
    EXPECT_EQ(f.h.argument, 4000);
    ASSERT_EQ(f.payload.size(), static_cast<std::size_t>(50000 + k));
    EXPECT_EQ(f.payload, std::string(50000 + k, static_cast<char>('a' + k)));
  }
  EXPECT_TRUE(eventually([&] { return queuedfor(root, 1) == 0; }));
  EXPECT_EQ(chnclosed(root, 1), 0);
}

TEST_F(RootWithSlowPeer, APeerThatTalksButTakesNothingIsLostAfterTheSilenceLimit) {
  LogCapture log;
  const std::string chunk(60000, 'k');
  ASSERT_EQ(sendrmtcmd(root, 1, 4000, static_cast<int>(chunk.size()), chunk.data()), 0);
  ASSERT_GT(queuedfor(root, 1), 0u);
  // Both children keep talking, so neither is silent; node 1 reads nothing. With 2/60 the
  // silence limit is 8 ticks and markers come every 4: the marker at tick 12 finds node 1
  // more than 8 ticks behind, the one at tick 8 not yet.
  for (int tick = 1; tick <= 12; ++tick) {
    for (int *sv : {slow, other}) {
      uint16_t own = sv == slow ? 1 : 2;
      ASSERT_TRUE(writeall(sv[1], wireframe({own, 0, kNoSlot, kCodeSystem, kSysPing, 0})));
    }
    settle(root);
    katick(root);
    settle(root);
    if (tick == 8) {
      EXPECT_EQ(chnclosed(root, 1), 0);
    }
  }
  EXPECT_TRUE(eventually([&] { return chnclosed(root, 1) == 1; }));
  EXPECT_TRUE(LogCapture::has("Lost connection to channel"));
  EXPECT_EQ(chnclosed(root, 2), 0);
  pingfromother(5);
}

// Without a dispatcher running, the writes of a channel of a manager never block: they
// queue up to the bound, after which the channel is closed.
TEST(DistWrite, WritesNeverBlockAndStopAtTheBound) {
  LogCapture log;
  const int frame = static_cast<int>(kFrameHeaderSize) + kMaxPayload;
  for (bool socket : {true, false}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    distmgr *mgr = distnew(nullptr, nullptr);
    ASSERT_NE(mgr, nullptr);
    int fds[2];
    if (socket)
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    else
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    distchannel *chn;
    {
      std::lock_guard<std::mutex> guard(mgr->lock);
      chn = socket ? addchannel(mgr, fds[0], fds[0], kChannelSocket) : addchannel(mgr, fds[0], fds[1], 0);
    }
    ASSERT_NE(chn, nullptr);
    std::string payload(kMaxPayload, 'p');
    int accepted = 0;
    {
      std::lock_guard<std::mutex> guard(chn->lock);
      while (accepted < 1000 && chnwrite(chn, {0, 1, kNoSlot, 1, static_cast<uint16_t>(accepted), kMaxPayload},
                                         payload.data(), kMaxPayload) == frame)
        ++accepted;
      EXPECT_EQ(chnwrite(chn, {0, 1, kNoSlot, 1, 0, 0}, nullptr, 0), -1);
    }
    // What the peer's buffer took, and then whole frames up to the bound.
    EXPECT_GE(accepted, static_cast<int>(kMaxQueuedBytes) / frame);
    EXPECT_LT(accepted, 200);
    EXPECT_EQ(chn->closed.load(), 1u);
    EXPECT_EQ(chn->queued.load(), 0u);
    EXPECT_TRUE(LogCapture::has("does not take its frames: closing connection.\n"));
    distfree(mgr);  // closes the channel's descriptors
    if (socket) ::close(fds[1]);
  }
}

TEST(DistWrite, PartialSendsAreResumedByFlush) {
  distmgr *mgr = distnew(nullptr, nullptr);
  ASSERT_NE(mgr, nullptr);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  distchannel *chn;
  {
    // The channel reads from elsewhere: the test reads its output and may close that end.
    std::lock_guard<std::mutex> guard(mgr->lock);
    chn = addchannel(mgr, ::open("/dev/null", O_RDONLY | O_CLOEXEC), fds[1], 0);
  }
  ASSERT_NE(chn, nullptr);
  // A pipe holds 64 KiB: three frames of 30000 bytes leave the third partly sent.
  for (int k = 0; k < 3; ++k) {
    std::string payload(30000, static_cast<char>('x' + k));
    std::lock_guard<std::mutex> guard(chn->lock);
    ASSERT_EQ(chnwrite(chn, {0, 1, kNoSlot, 1, static_cast<uint16_t>(k), 30000}, payload.data(), 30000), 30012);
  }
  EXPECT_GT(chn->queued.load(), 0u);
  for (int k = 0; k < 3; ++k) {
    Frame f;
    {
      std::lock_guard<std::mutex> guard(chn->lock);
      ASSERT_TRUE(chnflush(chn));
    }
    ASSERT_TRUE(readframe(fds[0], &f)) << k;
    EXPECT_EQ(f.h.argument, k);
    EXPECT_EQ(f.payload, std::string(30000, static_cast<char>('x' + k)));
  }
  EXPECT_EQ(chn->queued.load(), 0u);
  // The reader gone: the next flush fails and the channel counts as lost.
  ::close(fds[0]);
  {
    std::lock_guard<std::mutex> guard(chn->lock);
    EXPECT_EQ(chnwrite(chn, {0, 1, kNoSlot, 1, 0, 0}, nullptr, 0), -1);
  }
  EXPECT_EQ(chn->closed.load(), 1u);
  distfree(mgr);
}

}  // namespace

// Tests of the node link's write path: a peer that stops reading never holds up the
// dispatcher or the threads that send; its frames wait in the channel's queue, go out
// whole and in order once it reads again, and a peer that takes nothing for too long, or
// lets too much pile up, is dropped as lost. The replies of one round go out together,
// whole and in order. Keepalive is driven by calling the tick function, never by waiting
// for the timer.
#include "distlink.h"
#include "jobsfixture.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace {

using namespace jobsfixture;

std::size_t queuedfor(distmgr *mgr, int node) {
  std::lock_guard<distmutex> guard(mgr->lock);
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
    ASSERT_TRUE(socketpeers(slow));
    ASSERT_TRUE(socketpeers(other));
    int small = 4096;
    ::setsockopt(slow[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(slow[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_NO_FATAL_FAILURE(attachpeer(root, slow, 1));
    ASSERT_NO_FATAL_FAILURE(attachpeer(root, other, 2));
  }
  void TearDown() override {
    stopmgr(root);
    ::close(slow[1]);
    ::close(other[1]);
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
  LogCapture log(4);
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
  LogCapture log(4);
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

// The replies the dispatcher writes while it takes a round of frames wait for a few more
// and go together: none is lost or reordered, and the last of a round, however few, goes
// when the round ends.
TEST_F(RootWithSlowPeer, TheRepliesOfARoundComeWholeAndInOrder) {
  std::string pings;
  constexpr uint16_t kPings = 2 * kHeldFrames + 2;
  for (uint16_t slot = 1; slot <= kPings; ++slot) pings += wireframe({2, 0, slot, kCodeSystem, kSysPing, 0});
  ASSERT_TRUE(writeall(other[1], pings));
  for (uint16_t slot = 1; slot <= kPings; ++slot) {
    Frame f;
    ASSERT_TRUE(readframe(other[1], &f)) << slot;
    EXPECT_EQ(f.h.code, kCodeReply);
    EXPECT_EQ(f.h.slot, slot);
    EXPECT_EQ(replystatus(f.h.argument), kReplyOk);
  }
  pingfromother(kPings + 1);                                         // alone in its round
  EXPECT_TRUE(eventually([&] { return queuedfor(root, 2) == 0; }));  // counted after the send
}

// Without a dispatcher running, the writes of a channel of a manager never block: they
// queue up to the bound, after which the channel is closed.
TEST(DistWrite, WritesNeverBlockAndStopAtTheBound) {
  LogCapture log(4);
  const int frame = static_cast<int>(kFrameHeaderSize) + kMaxPayload;
  for (bool socket : {true, false}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    distmgr *mgr = distnew(nullptr, nullptr);
    ASSERT_NE(mgr, nullptr);
    int fds[2];
    if (socket)
      ASSERT_TRUE(socketpeers(fds));
    else
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    distchannel *chn;
    {
      std::lock_guard<distmutex> guard(mgr->lock);
      chn = socket ? addchannel(mgr, fds[0], fds[0], kChannelSocket) : addchannel(mgr, fds[0], fds[1], 0);
    }
    ASSERT_NE(chn, nullptr);
    std::string payload(kMaxPayload, 'p');
    int accepted = 0;
    {
      std::lock_guard<distmutex> guard(chn->lock);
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
    std::lock_guard<distmutex> guard(mgr->lock);
    chn = addchannel(mgr, ::open("/dev/null", O_RDONLY | O_CLOEXEC), fds[1], 0);
  }
  ASSERT_NE(chn, nullptr);
  // A channel asks for larger pipes; this one is held to 64 KiB, so that three frames of
  // 30000 bytes leave the third partly sent.
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 65536), 65536);
  for (int k = 0; k < 3; ++k) {
    std::string payload(30000, static_cast<char>('x' + k));
    std::lock_guard<distmutex> guard(chn->lock);
    ASSERT_EQ(chnwrite(chn, {0, 1, kNoSlot, 1, static_cast<uint16_t>(k), 30000}, payload.data(), 30000), 30012);
  }
  EXPECT_GT(chn->queued.load(), 0u);
  for (int k = 0; k < 3; ++k) {
    Frame f;
    {
      std::lock_guard<distmutex> guard(chn->lock);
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
    std::lock_guard<distmutex> guard(chn->lock);
    EXPECT_EQ(chnwrite(chn, {0, 1, kNoSlot, 1, 0, 0}, nullptr, 0), -1);
  }
  EXPECT_EQ(chn->closed.load(), 1u);
  distfree(mgr);
}

}  // namespace

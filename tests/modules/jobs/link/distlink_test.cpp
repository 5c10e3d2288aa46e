// Tests of kvjobs' node link: the frame format, the node and channel tables, and managers
// of this one process joined by socketpairs and pipes. A "raw peer" is the test itself at
// the other end of a channel, reading and writing frames byte by byte, so that the
// dispatcher's answers to well-formed and malformed frames can be seen on the wire.
// Keepalive is driven by calling the tick function, never by waiting for the timer.
#include "distlink.h"
#include "jobsfixture.h"
#include "jobslink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace jobsfixture;

// A root with one attached child played by the test (node 1 on a socketpair).
class RootWithPeer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(rootwithpeer(&root, sv, nullptr, nullptr, &keepalive)); }
  void TearDown() override {
    stopmgr(root);
    ::close(sv[1]);
  }
  distmgr *root = nullptr;
  int sv[2] = {-1, -1};
  int &peer = sv[1];
  std::string keepalive;
};

}  // namespace

// ---- Frames ------------------------------------------------------------------------

TEST(DistFrame, HeaderIsTwelveBigEndianBytes) {
  unsigned char wire[kFrameHeaderSize];
  distencode({0x0102, 0x0304, 0x0506, 0x0708, 0x090a, 0x0b0c}, wire);
  const unsigned char expected[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(std::memcmp(wire, expected, sizeof expected), 0);
  distheader back = distdecode(wire);
  EXPECT_EQ(back.source, 0x0102);
  EXPECT_EQ(back.length, 0x0b0c);
}

TEST(DistFrame, ReplyStatusesReadSigned) {
  EXPECT_EQ(replystatus(65535), -1);
  EXPECT_EQ(replystatus(65534), -2);
  EXPECT_EQ(replystatus(3), 3);
}

TEST(DistFrame, ChannelWritesWholeFramesOverSocketsAndPipes) {
  int sv[2], pp[2];
  ASSERT_TRUE(socketpeers(sv));
  ASSERT_EQ(::pipe2(pp, O_CLOEXEC), 0);
  distchannel sock, pipe;
  sock.readfd = sock.writefd = sv[0];
  sock.flags = kChannelSocket;
  pipe.readfd = pp[0];
  pipe.writefd = pp[1];
  for (distchannel *chn : {&sock, &pipe}) {
    int in = chn == &sock ? sv[1] : pp[0];
    {
      std::lock_guard<distmutex> guard(chn->lock);
      EXPECT_EQ(chnwrite(chn, {1, 2, kNoSlot, 0, 0, 0}, nullptr, 0), 12);
    }
    int pending = 0;
    ::ioctl(in, FIONREAD, &pending);
    EXPECT_EQ(pending, 12);
    std::string big(kMaxPayload, 'x');
    std::thread reader([&] {
      Frame f;
      ASSERT_TRUE(readframe(in, &f));  // the header sent first
      ASSERT_TRUE(readframe(in, &f));
      EXPECT_EQ(f.payload, big);
    });
    {
      std::lock_guard<distmutex> guard(chn->lock);
      EXPECT_EQ(chnwrite(chn, {1, 2, kNoSlot, 0, 0, kMaxPayload}, big.data(), kMaxPayload), 12 + kMaxPayload);
    }
    reader.join();
  }
  ::close(sv[1]);
  ::close(pp[0]);
  // A write to a peer that has gone fails; the process gets no SIGPIPE.
  for (distchannel *chn : {&sock, &pipe}) {
    std::lock_guard<distmutex> guard(chn->lock);
    EXPECT_EQ(chnwrite(chn, {1, 2, kNoSlot, 0, 0, 0}, nullptr, 0), -1);
  }
  ::close(sv[0]);
  ::close(pp[1]);
}

TEST(DistFrame, PayloadNumbersAreReadStrictly) {
  struct Case {
    const char *text;
    long max, expected;
  } cases[] = {
      {"12", 100, 12}, {"0", 100, 0},   {"+1", 100, -1}, {"-1", 100, -1},  {" 1", 100, -1},
      {"1 ", 100, -1}, {"1x", 100, -1}, {"", 100, -1},   {"101", 100, -1}, {"99999999999999999999999", 100, -1}};
  for (const Case &c : cases) EXPECT_EQ(distparsenum(c.text, std::strlen(c.text), c.max), c.expected) << c.text;
  struct KaCase {
    const char *text;
    bool ok;
    int tolerance, period;
  } ka[] = {{"2/60", true, 2, 60}, {"0/4", true, 0, 4},   {"2/", false, 0, 0},
            {"a/60", false, 0, 0}, {"2/x", false, 0, 0},  {"/60", false, 0, 0},
            {"2/ 6", false, 0, 0}, {"2/6/", false, 0, 0}, {"2-60", false, 0, 0}};
  for (const KaCase &c : ka) {
    int t = -1, p = -1;
    EXPECT_EQ(distparsekeepalive(c.text, std::strlen(c.text), &t, &p), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t * 1000 + p, c.tolerance * 1000 + c.period) << c.text;
    }
  }
}

TEST(DistLog, LongTextIsCutWithTwoFullStops) {
  LogCapture log;
  std::string longtext(5000, 'a');
  distlog(0, nullptr, "%s\n", longtext.c_str());
  std::lock_guard<std::mutex> guard(log_mutex);
  ASSERT_LE(log_text.size(), static_cast<std::size_t>(kLogLineSize));
  EXPECT_EQ(log_text.substr(log_text.size() - 3), "..\n");
  EXPECT_NE(log_text.find("[-3] aaa"), std::string::npos);
}

// ---- Tables ------------------------------------------------------------------------

TEST(DistTables, FreshRootHandsOutOneAndReusesIt) {
  distmgr *mgr = distnew(nullptr, nullptr);
  ASSERT_NE(mgr, nullptr);
  mgr->ownnum = 0;
  ASSERT_EQ(locked(mgr, [&] { return regnode(mgr, 0, nullptr); }), 0);
  EXPECT_EQ(newnodenum(mgr), 1);  // takes the lock itself
  int sv[2];
  ASSERT_TRUE(socketpeers(sv));
  ASSERT_EQ(locked(mgr, [&] { return regnode(mgr, 1, addchannel(mgr, sv[0], sv[0], kChannelSocket)); }), 0);
  EXPECT_EQ(newnodenum(mgr), 2);
  distnotehanded(mgr, 1, "401000/0");
  EXPECT_TRUE(distwashanded(mgr, 1, "401000/0"));
  EXPECT_FALSE(distwashanded(mgr, 2, "401000/0"));
  EXPECT_EQ(locked(mgr, [&] { return delnode(mgr, 1); }), 0);
  EXPECT_EQ(mgr->channelcount, 0);  // the channel went with its last node
  EXPECT_EQ(newnodenum(mgr), 1);
  // The number again, for another node: what the first one was handed is not its.
  ::close(sv[1]);
  ASSERT_TRUE(socketpeers(sv));
  ASSERT_EQ(locked(mgr, [&] { return regnode(mgr, 1, addchannel(mgr, sv[0], sv[0], kChannelSocket)); }), 0);
  EXPECT_FALSE(distwashanded(mgr, 1, "401000/0"));
  ::close(sv[1]);
  distfree(mgr);
}

TEST(DistTables, SameChannelTwiceIsRefused) {
  LogCapture log;
  distmgr *mgr = distnew(nullptr, nullptr);
  int sv[2];
  ASSERT_TRUE(socketpeers(sv));
  {
    std::lock_guard<distmutex> guard(mgr->lock);
    ASSERT_NE(addchannel(mgr, sv[0], sv[0], kChannelSocket), nullptr);
    EXPECT_EQ(addchannel(mgr, sv[0], 99, 0), nullptr);
    EXPECT_EQ(addchannel(mgr, 98, sv[0], 0), nullptr);
  }
  EXPECT_EQ(mgr->channelcount, 1);
  EXPECT_TRUE(LogCapture::has("Adding the same channel twice (addchannel)\n"));
  ::close(sv[1]);
  distfree(mgr);
}

TEST(DistTables, RoutesAndDirectNodes) {
  LogCapture log;
  distmgr *mgr = distnew(nullptr, nullptr);
  mgr->ownnum = 0;
  int sv[2];
  ASSERT_TRUE(socketpeers(sv));
  {
    std::lock_guard<distmutex> guard(mgr->lock);
    regnode(mgr, 0, nullptr);
    distchannel *chn = addchannel(mgr, sv[0], sv[0], kChannelSocket);
    regnode(mgr, 1, chn);
    ASSERT_EQ(addroute(mgr, 5, chn), 0);
    EXPECT_EQ(mgr->nodes[5].refs, 0);
    EXPECT_EQ(chn->use, 2);
    EXPECT_EQ(delroute(mgr, 5), 0);  // a route with no reference goes at once
    EXPECT_EQ(distfindnode(mgr, 5), nullptr);
    EXPECT_EQ(delroute(mgr, 1), 1);  // not a route
    EXPECT_EQ(delnode(mgr, 0), -1);  // the own number
    EXPECT_EQ(delnode(mgr, 40), -1);
    EXPECT_EQ(ensureroute(mgr, -1), -1);
    EXPECT_EQ(ensureroute(mgr, 100), 1);
  }
  ::close(sv[1]);
  distfree(mgr);
}

// Debug builds check the lock rules where they apply: a table changed without the manager
// lock, a frame written without the channel lock, or a lock taken twice stops at once.
TEST(DistTables, LockRulesAreCheckedInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "the lock rules are asserted in debug builds";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  distmgr *mgr = distnew(nullptr, nullptr);
  ASSERT_NE(mgr, nullptr);
  mgr->ownnum = 0;
  EXPECT_DEATH(regnode(mgr, 0, nullptr), "heldhere");
  distchannel chn;
  EXPECT_DEATH(chnwrite(&chn, {1, 2, kNoSlot, 0, 0, 0}, nullptr, 0), "heldhere");
  {
    std::lock_guard<distmutex> guard(mgr->lock);
    EXPECT_DEATH(newnodenum(mgr), "notheldhere");
  }
  distfree(mgr);
}

// ---- A root and a raw child ------------------------------------------------------------

TEST_F(RootWithPeer, AttachSendsNumberAndKeepalive) {
  EXPECT_EQ(keepalive, "2/60");
  EXPECT_EQ(chnclosed(root, 1), 0);
  EXPECT_EQ(setkeepalive(root, 3, 30), -1);  // refused once a channel is in the set
}

TEST_F(RootWithPeer, UnknownDestinationIsUnreachable) {
  writeframe(peer, {1, 7, 3, kCodeCommand, 0, 0});
  Frame f;
  ASSERT_TRUE(readframe(peer, &f));
  EXPECT_EQ(f.h.source, 0);
  EXPECT_EQ(f.h.destination, 1);
  EXPECT_EQ(f.h.slot, 3);
  EXPECT_EQ(f.h.code, kCodeReply);
  EXPECT_EQ(replystatus(f.h.argument), -2);
  EXPECT_EQ(f.payload, "destination unreachable");  // 23 bytes, no NUL
}

TEST_F(RootWithPeer, SystemMessagesAtTheRoot) {
  struct Case {
    uint16_t number;
    std::string payload;
    int status;
    const char *text;
  } cases[] = {
      {kSysSetNumber, "", -1, "node number already set"},
      {kSysKeepalive, "2/60", -1, "operation not allowed"},
      {kSysPing, "", 3, ""},
      {77, "", -1, "unknown message flag"},
      {kSysKill, "", -1, "unknown message flag"},  // not from a parent
  };
  for (const Case &c : cases) {
    writeframe(peer, {1, 0, 9, kCodeSystem, c.number, 0}, c.payload);
    Frame f;
    ASSERT_TRUE(readframe(peer, &f)) << c.number;
    EXPECT_EQ(replystatus(f.h.argument), c.status) << c.number;
    EXPECT_EQ(f.payload, c.text) << c.number;
  }
  EXPECT_EQ(root->ownnum, 0);
  // A number request from a child: granted, routed back through its channel.
  writeframe(peer, {1, 0, 4, kCodeSystem, kSysNumberRequest, 0});
  Frame f;
  ASSERT_TRUE(readframe(peer, &f));
  EXPECT_EQ(f.h.argument, kReplyNumber);
  EXPECT_EQ(f.payload, "2");
  EXPECT_EQ(chnclosed(root, 2), 0);
  // Given back on another text, a bad number, then correctly.
  for (std::string bad : {"2 ", "x", "0", "70000"})
    writeframe(peer, {1, 0, kNoSlot, kCodeSystem, kSysNumberRelease, 0}, bad);
  settle(root);
  EXPECT_EQ(chnclosed(root, 2), 0);
  writeframe(peer, {1, 0, kNoSlot, kCodeSystem, kSysNumberRelease, 0}, "2");
  EXPECT_TRUE(eventually([&] { return chnclosed(root, 2) == -1; }));
}

TEST_F(RootWithPeer, FramesFromUnroutedSourcesAreDropped) {
  LogCapture log;
  writeframe(peer, {5, 0, 1, kCodeSystem, kSysPing, 0});
  writeframe(peer, {0, 0, 1, kCodeSystem, kSysPing, 0});  // the root itself is not behind it
  EXPECT_TRUE(silent(peer));
  EXPECT_TRUE(LogCapture::has("dropped"));
  writeframe(peer, {1, 0, 1, kCodeSystem, kSysPing, 0});
  Frame f;
  ASSERT_TRUE(readframe(peer, &f));
  EXPECT_EQ(f.h.argument, kReplyOk);
}

TEST_F(RootWithPeer, DetachMessageClosesItsChannelWhateverItsDestination) {
  writeframe(peer, {1, 42, kNoSlot, kCodeSystem, kSysDetach, 0});
  EXPECT_TRUE(eventually([&] { return chnclosed(root, 1) == 1; }));
  EXPECT_TRUE(root->running);
}

TEST_F(RootWithPeer, LostChannelLeavesTheRootRunning) {
  ::shutdown(peer, SHUT_RDWR);
  EXPECT_TRUE(eventually([&] { return chnclosed(root, 1) == 1; }));
  EXPECT_TRUE(root->running);
  EXPECT_EQ(newnodenum(root), 2);
}

TEST_F(RootWithPeer, EndOfFileInsideAFrameClosesTheChannel) {
  unsigned char partial[5] = {0, 1, 0, 0, 0};
  ASSERT_EQ(::write(peer, partial, sizeof partial), 5);
  settle(root);
  EXPECT_EQ(chnclosed(root, 1), 0);  // waits for the rest
  ::shutdown(peer, SHUT_WR);
  EXPECT_TRUE(eventually([&] { return chnclosed(root, 1) == 1; }));
}

TEST_F(RootWithPeer, SilentChannelIsLostAfterMoreThanEightTicks) {
  EXPECT_EQ(katickseconds(root), 15);
  uint32_t start = root->tick;
  for (int i = 0; i < 8; ++i) katick(root);
  settle(root);
  EXPECT_EQ(chnclosed(root, 1), 0) << "silent for " << root->tick - start << " ticks";
  for (int i = 0; i < 4; ++i) katick(root);  // the next marker: 12 ticks of silence
  EXPECT_TRUE(eventually([&] { return chnclosed(root, 1) == 1; }));
}

TEST_F(RootWithPeer, QueryReplyIsCutToTheCallersBuffer) {
  char buffer[128];
  distslot *slot = slotalloc(root, 1, sizeof buffer, buffer);
  ASSERT_NE(slot, nullptr);
  ASSERT_EQ(sendquery(root, slot, kCodeCommand, 6, 3, "abc"), 0);
  Frame q;
  ASSERT_TRUE(readframe(peer, &q));
  EXPECT_EQ(q.payload, "abc");
  EXPECT_EQ(q.h.argument, 6);
  std::string reply(300, 'r');
  reply[0] = 'R';
  writeframe(peer, {1, 0, q.h.slot, kCodeReply, kReplyOk, 0}, reply);
  EXPECT_EQ(slotwait(root, slot, 0), kReplyOk);
  char *into = nullptr;
  int capacity = 0;
  EXPECT_EQ(slotresult(root, slot, &into, &capacity), 300);
  EXPECT_EQ(capacity, 128);
  EXPECT_EQ(into, buffer);
  EXPECT_EQ(buffer[0], 'R');
  // Sent again after status 3 without a release.
  ASSERT_EQ(sendquery(root, slot, kCodeCommand, 6, 0, nullptr), 0);
  ASSERT_TRUE(readframe(peer, &q));
  writeframe(peer, {1, 0, q.h.slot, kCodeReply, static_cast<uint16_t>(-1), 0}, "bad");
  EXPECT_EQ(slotwait(root, slot, 0), -1);
  EXPECT_EQ(slotfree(root, slot), 0);
}

// Large replies travel in the buffer they were received in (an owned slot takes it
// over); the dispatcher's buffers trade places frame by frame, so a burst of frames of
// mixed sizes, sent at once, must reach every slot whole and unmixed.
TEST_F(RootWithPeer, RepliesOfMixedSizesInOneBurstReachTheirSlotsWhole) {
  struct Case {
    int size;
    bool owned;
  };
  const Case cases[] = {{60000, true}, {65535, true}, {9000, false}, {100, true}, {8192, true}, {64000, false}};
  std::vector<distslot *> slots;
  std::vector<std::unique_ptr<char[]>> given;  // the callers' own buffers
  std::string burst;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    given.emplace_back(c.owned ? nullptr : new char[c.size]);
    distslot *slot = slotalloc(root, 1, c.owned ? -64512 : c.size, given.back().get());
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(sendquery(root, slot, kCodeCommand, 6, 0, nullptr), 0);
    Frame q;
    ASSERT_TRUE(readframe(peer, &q));
    std::string reply(static_cast<std::size_t>(c.size), static_cast<char>('a' + i));
    reply.front() = reply.back() = '#';
    burst += wireframe({1, 0, q.h.slot, kCodeReply, kReplyOk, 0}, reply);
    slots.push_back(slot);
  }
  ASSERT_TRUE(writeall(peer, burst));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    distslot *slot = slots[i];
    ASSERT_EQ(slotwait(root, slot, 0), kReplyOk) << i;
    char *into = nullptr;
    int capacity = 0;
    ASSERT_EQ(slotresult(root, slot, &into, &capacity), c.size) << i;
    ASSERT_GE(capacity, c.size) << i;
    std::string expected(static_cast<std::size_t>(c.size), static_cast<char>('a' + i));
    expected.front() = expected.back() = '#';
    EXPECT_EQ(std::string(into, static_cast<std::size_t>(c.size)), expected) << i;
    std::unique_ptr<char[]> taken(slottakebuffer(root, slot));
    EXPECT_EQ(taken.get(), c.owned ? into : nullptr) << i;
    if (c.owned) EXPECT_EQ(slotresult(root, slot, &into, &capacity), c.size);
    if (c.owned) EXPECT_EQ(into, nullptr);
    EXPECT_EQ(slotfree(root, slot), 0);
  }
}

TEST_F(RootWithPeer, WaitWithLimitReturnsWaitingWhenNothingCame) {
  distslot *slot = slotalloc(root, 1, 0, nullptr);
  ASSERT_EQ(sendquery(root, slot, kCodeCommand, 0, 0, nullptr), 0);
  EXPECT_EQ(slotwait(root, slot, 5), kSlotWaiting);
  EXPECT_EQ(slotfree(root, slot), -1);  // still waiting
  ::shutdown(peer, SHUT_RDWR);          // the loss fails it
  EXPECT_EQ(slotwait(root, slot, 0), kSlotLost);
  EXPECT_EQ(slotfree(root, slot), 0);
}

TEST_F(RootWithPeer, OversizedQueryIsRefusedBeforeWriting) {
  LogCapture log;
  distslot *slot = slotalloc(root, 1, 0, nullptr);
  std::string big(65536, 'x');
  EXPECT_EQ(sendquery(root, slot, kCodeCommand, 0, 65536, big.data()), -1);
  EXPECT_TRUE(LogCapture::has("Message too big (sendquery)\n"));
  EXPECT_TRUE(silent(peer));
  EXPECT_EQ(sendquery(nullptr, nullptr, 0, 0, 0, nullptr), -1);
  EXPECT_EQ(slotfree(root, slot), 0);
}

TEST_F(RootWithPeer, SlotCountThatLiesIsReportedNotFatal) {
  LogCapture log;
  distslot *slot = slotalloc(root, 1, 0, nullptr);
  ASSERT_NE(slot, nullptr);
  {
    std::lock_guard<distmutex> guard(root->lock);
    ++root->slotsfree;  // a free slot counted that is not there
  }
  EXPECT_EQ(slotalloc(root, 1, 0, nullptr), nullptr);
  EXPECT_TRUE(LogCapture::has("Internal error (slotalloc)\n"));
  {
    std::lock_guard<distmutex> guard(root->lock);
    --root->slotsfree;
  }
  EXPECT_EQ(slotfree(root, slot), 0);
}

TEST_F(RootWithPeer, MalformedRepliesAreDropped) {
  char buffer[16];
  distslot *slot = slotalloc(root, 1, sizeof buffer, buffer);
  ASSERT_EQ(sendquery(root, slot, kCodeCommand, 0, 0, nullptr), 0);
  Frame q;
  ASSERT_TRUE(readframe(peer, &q));
  writeframe(peer, {1, 0, 999, kCodeReply, kReplyOk, 0});           // no such slot
  writeframe(peer, {1, 0, kNoSlot, kCodeReply, kReplyOk, 0});       // none wanted
  writeframe(peer, {1, 0, q.h.slot, kCodeReply, kSlotWaiting, 0});  // a bookkeeping state
  EXPECT_EQ(slotwait(root, slot, 0), -1);
  EXPECT_EQ(slotfree(root, slot), 0);
  // A reply for a free slot is dropped too.
  writeframe(peer, {1, 0, q.h.slot, kCodeReply, kReplyOk, 0});
  settle(root);
  EXPECT_EQ(slot->state, kSlotFree);
}

namespace {

struct CallbackProbe {
  int stateinside = 0;
  int statusseen = 0;
  std::atomic<bool> done{false};
};

void freeinside(distmgr *mgr, distslot *slot, void *data, int status) {
  auto *probe = static_cast<CallbackProbe *>(data);
  probe->statusseen = status;
  slotfree(mgr, slot);
  probe->stateinside = slot->state;  // not released yet
  probe->done = true;
}

}  // namespace

TEST_F(RootWithPeer, SlotFreedByItsCallbackIsReleasedAfterIt) {
  CallbackProbe probe;
  distslot *slot = slotalloc(root, 1, 0, nullptr);
  slotsetcb(root, slot, freeinside, &probe);
  ASSERT_EQ(sendquery(root, slot, kCodeCommand, 0, 0, nullptr), 0);
  Frame q;
  ASSERT_TRUE(readframe(peer, &q));
  writeframe(peer, {1, 0, q.h.slot, kCodeReply, kReplyOk, 0});
  EXPECT_TRUE(eventually([&] { return probe.done.load(); }));
  EXPECT_EQ(probe.stateinside, kSlotReleaseAfterCallback);
  EXPECT_EQ(probe.statusseen, kReplyOk);
  EXPECT_TRUE(eventually([&] { return slot->state == kSlotFree; }));
}

namespace {

struct CommandProbe {
  std::mutex lock;
  std::string payload;
  int capacity = 0;
  kvplat::AutoResetEvent seen;
};

void recordcommand(distmgr *mgr, void *data, distmsg *msg) {
  if (msg == distmsgstart() || msg == distmsgclosed()) return;
  auto *probe = static_cast<CommandProbe *>(data);
  {
    std::lock_guard<std::mutex> guard(probe->lock);
    probe->payload.assign(msg->payload, msg->length);
    probe->capacity = msg->capacity;
  }
  sendreply(mgr, msg, kReplyOk, -1, "done");
  probe->seen.set();
}

}  // namespace

TEST(DistQueue, LargeCommandWaitsInALargerRecord) {
  EXPECT_EQ(queuecapacity(5000), 6144);
  EXPECT_EQ(queuecapacity(10), kQueueRecordBytes);
  CommandProbe probe;
  distmgr *root = nullptr;
  int sv[2];
  ASSERT_NO_FATAL_FAILURE(rootwithpeer(&root, sv, recordcommand, &probe));
  std::string big(5000, 'c');
  writeframe(sv[1], {1, 0, 2, kCodeCommand, 6, 0}, big);
  ASSERT_TRUE(probe.seen.wait_for(5000));
  {
    std::lock_guard<std::mutex> guard(probe.lock);
    EXPECT_EQ(probe.payload, big);
    EXPECT_EQ(probe.capacity, 6144);
  }
  Frame f;
  ASSERT_TRUE(readframe(sv[1], &f));
  EXPECT_EQ(f.payload, "done");
  EXPECT_EQ(f.h.slot, 2);
  stopmgr(root);
  ::close(sv[1]);
}

// ---- Keepalive settings ----------------------------------------------------------------

TEST(DistKeepalive, SettingsBeforeTheFirstAttach) {
  distmgr *root = startroot(nullptr, nullptr);
  ASSERT_NE(root, nullptr);
  int t, p;
  getkeepalive(nullptr, &t, &p);
  EXPECT_EQ(t * 1000 + p, 2060);
  getkeepalive(root, &t, &p);
  EXPECT_EQ(t * 1000 + p, 2060);
  {
    // The default settings run a timer too: without one no lost channel is ever seen.
    std::lock_guard<std::mutex> guard(root->kalock);
    EXPECT_GE(root->timerfd, 0);
  }
  EXPECT_EQ(katickseconds(root), 15);
  // The period is raised to 4, the tolerance to 2: an instance pings once a period, at
  // markers out of step with the root's, so one period of silence is no loss.
  EXPECT_EQ(setkeepalive(root, 1, 2), 0);
  getkeepalive(root, &t, &p);
  EXPECT_EQ(t * 1000 + p, 2004);
  EXPECT_EQ(katickseconds(root), 1);
  EXPECT_EQ(root->ticksperperiod, 4u);
  EXPECT_EQ(setkeepalive(root, 2, 10), 0);
  EXPECT_EQ(root->ticksperperiod, 5u);
  EXPECT_EQ(setkeepalive(root, 2, 7), 0);
  EXPECT_EQ(root->ticksperperiod, 7u);
  EXPECT_EQ(setkeepalive(root, 0, 60), 0);
  getkeepalive(root, &t, &p);
  EXPECT_EQ(t * 1000 + p, 0);
  EXPECT_EQ(katickseconds(root), 0);
  EXPECT_FALSE(katick(root));
  stopmgr(root);
}

// ---- Instances -----------------------------------------------------------------------

TEST(DistInstance, PingsASilentParentAndEndsWhenItIsLost) {
  LogCapture log;
  int sv[2];
  ASSERT_TRUE(socketpeers(sv));
  distmgr *child = newchild(sv[0], sv[0], kChannelSocket, nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  int status = -5;
  std::thread run([&] { status = runchildmgr(child); });
  writeframe(sv[1], {0, 1, 0, kCodeSystem, kSysSetNumber, 0});
  Frame f;
  ASSERT_TRUE(readframe(sv[1], &f));
  EXPECT_EQ(f.h.argument, kReplyOk);
  EXPECT_EQ(f.h.source, 1);
  writeframe(sv[1], {0, 1, 0, kCodeSystem, kSysSetNumber, 0});
  ASSERT_TRUE(readframe(sv[1], &f));
  EXPECT_EQ(replystatus(f.h.argument), -1);
  EXPECT_EQ(f.payload, "node number already set");
  for (int i = 0; i < 3; ++i) katick(child);
  EXPECT_TRUE(silent(sv[1]));
  katick(child);  // a period of silence from the parent
  ASSERT_TRUE(readframe(sv[1], &f));
  EXPECT_EQ(f.h.source, 1);
  EXPECT_EQ(f.h.destination, 0);
  EXPECT_EQ(f.h.code, kCodeSystem);
  EXPECT_EQ(f.h.argument, kSysPing);
  ::close(sv[1]);  // the parent is gone: the dispatcher leaves
  run.join();
  EXPECT_EQ(status, 0);
}

TEST(DistInstance, BadCommandPipeValueEndsTheDispatcherWithoutExit) {
  LogCapture log;
  int sv[2];
  ASSERT_TRUE(socketpeers(sv));
  distmgr *child = newchild(sv[0], sv[0], kChannelSocket, nullptr, nullptr);
  int status = -5;
  std::thread run([&] { status = runchildmgr(child); });
  writeframe(sv[1], {0, 1, 0, kCodeSystem, kSysSetNumber, 0});
  Frame f;
  ASSERT_TRUE(readframe(sv[1], &f));  // running
  uint64_t zero = 0;
  ASSERT_EQ(::write(child->cmdwrite, &zero, sizeof zero), 8);
  run.join();
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(LogCapture::has("Internal error (dispatch)\n"));
  ::close(sv[1]);
}

namespace {

// An instance on its own thread, joined to a socketpair end. With `kept`, its manager
// outlives the dispatcher until the test frees it: a test that asks the dispatcher
// itself to stop may not find the manager freed under the lock it holds meanwhile.
struct Instance {
  int sv[2];
  distmgr *mgr = nullptr;
  int status = -5;
  std::thread run;
  explicit Instance(bool kept = false) {
    EXPECT_TRUE(socketpeers(sv));
    mgr = newchild(sv[1], sv[1], kChannelSocket, nullptr, nullptr);
    run = std::thread([this, kept] { status = kept ? dispatch(mgr) : runchildmgr(mgr); });
  }
  void join() {
    if (run.joinable()) run.join();
  }
  ~Instance() { join(); }
};

}  // namespace

TEST(DistTree, ThreeManagersRouteThroughTheMiddle) {
  distmgr *root = startroot(nullptr, nullptr);
  ASSERT_NE(root, nullptr);
  Instance b, c;
  ASSERT_EQ(attachnode(root, b.sv[0], b.sv[0], kChannelSocket), 1);
  EXPECT_TRUE(eventually([&] { return b.mgr->ownnum == 1; }));
  // B attaches C: the number comes from the root.
  ASSERT_EQ(attachnode(b.mgr, c.sv[0], c.sv[0], kChannelSocket), 2);
  EXPECT_EQ(c.mgr->ownnum, 2);
  EXPECT_EQ(c.mgr->parentnum, 1);
  // The root reaches C through B; C reaches the root through B.
  for (auto [from, to] : {std::pair{root, 2}, std::pair{c.mgr, 0}, std::pair{c.mgr, 1}}) {
    distslot *slot = slotalloc(from, to, 0, nullptr);
    ASSERT_NE(slot, nullptr) << to;
    ASSERT_EQ(sendquery(from, slot, kCodeSystem, kSysPing, 0, nullptr), 0);
    EXPECT_EQ(slotwait(from, slot, 0), kReplyOk) << to;
    EXPECT_EQ(slotfree(from, slot), 0);
  }
  // Killing B ends it; C loses its parent and ends too.
  EXPECT_EQ(killbranch(root, 1), 0);
  b.join();
  c.join();
  EXPECT_EQ(b.status, 0);
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(killbranch(root, 7), -1);
  stopmgr(root);
}

TEST(DistTree, DetachedBranchGivesItsNumberBack) {
  distmgr *root = startroot(nullptr, nullptr);
  Instance b;
  ASSERT_EQ(attachnode(root, b.sv[0], b.sv[0], kChannelSocket), 1);
  EXPECT_EQ(detachbranch(root, 1), 0);
  b.join();
  EXPECT_EQ(b.status, 0);
  EXPECT_EQ(detachbranch(root, 1), -1);
  EXPECT_EQ(newnodenum(root), 1);
  stopmgr(root);
}

TEST(DistTree, InstanceDetachesFromItsParentAndBecomesARoot) {
  LogCapture log;
  distmgr *root = startroot(nullptr, nullptr);
  Instance b(true);
  ASSERT_EQ(attachnode(root, b.sv[0], b.sv[0], kChannelSocket), 1);
  EXPECT_EQ(distdetachparent(b.mgr), 0);
  EXPECT_EQ(b.mgr->ownnum, 0);
  EXPECT_EQ(distdetached(b.mgr), 1);
  EXPECT_TRUE(LogCapture::has("Detached from 0. Becoming root node.\n"));
  EXPECT_TRUE(eventually([&] { return chnclosed(root, 1) == 1; }));
  // The former instance now runs as a root of its own until told to stop.
  {
    std::unique_lock<distmutex> held(b.mgr->lock);
    sendcmd(b.mgr, held, kCmdStop, 0);
  }
  b.join();
  EXPECT_EQ(b.status, 0);
  distfree(b.mgr);
  stopmgr(root);
}

// ---- The published entries of an instance ----------------------------------------------

namespace {

std::atomic<int> program_starts{0}, program_ends{0}, program_commands{0};

// The instance program: handles command 99 itself, leaves the others to kvjobs.
int program(void *message, int) {
  if (!message) {
    ++program_starts;
    return 0;
  }
  if (message == reinterpret_cast<void *>(1)) {
    ++program_ends;
    return 0;
  }
  ++program_commands;
  auto *msg = static_cast<distmsg *>(message);
  if (msg->argument != 99) return 1;
  return jobsreply(msg, kReplyOk, -1, "mine");
}

}  // namespace

TEST(DistPublished, InstanceLinkRunsOnceInTheCallingThread) {
  program_starts = program_ends = program_commands = 0;
  int sv[2];
  ASSERT_TRUE(socketpeers(sv));
  int status = -5;
  std::thread run([&] { status = jobsstartdispatch(sv[0], sv[0], 1, program); });
  ASSERT_TRUE(eventually([] { return program_starts == 1; }));
  EXPECT_EQ(jobsstartdispatch(98, 98, 1, nullptr), 1);  // a second link in the same process
  writeframe(sv[1], {0, 1, 0, kCodeSystem, kSysSetNumber, 0});
  Frame f;
  ASSERT_TRUE(readframe(sv[1], &f));
  writeframe(sv[1], {0, 1, 4, kCodeCommand, 99, 0});
  ASSERT_TRUE(readframe(sv[1], &f));
  EXPECT_EQ(f.payload, "mine");
  writeframe(sv[1], {0, 1, 5, kCodeCommand, 40, 0});
  ASSERT_TRUE(readframe(sv[1], &f));
  EXPECT_EQ(replystatus(f.h.argument), -1);
  EXPECT_EQ(f.payload, "Unknown command.");
  ::close(sv[1]);
  run.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(program_ends, 1);
  EXPECT_EQ(program_commands, 2);
  EXPECT_EQ(jobslinkmgr(), nullptr);
}

TEST(DistPublished, LogCallbackTakesEveryLine) {
  std::string seen;
  struct Sink {
    static void take(int zero, void *data, const char *text, int length) {
      EXPECT_EQ(zero, 0);
      static_cast<std::string *>(data)->append(text, static_cast<std::size_t>(length));
    }
  };
  jobssetlogcb(&seen, Sink::take);
  jobssetloglevel(3);
  jobslog(2, "hello %d\n", 7);
  jobslog(3, "not written\n");
  jobssetlogcb(nullptr, nullptr);
  jobssetloglevel(1);
  EXPECT_NE(seen.find("] hello 7\n"), std::string::npos);
  EXPECT_EQ(seen.find("not written"), std::string::npos);
  EXPECT_EQ(seen.substr(0, 1), "M");
}

namespace {

struct StreamProbe {
  std::atomic<int> messages{0}, closed{0};
};

void streamhandler(distmgr *mgr, void *data, distmsg *msg) {
  auto *probe = static_cast<StreamProbe *>(data);
  if (msg == distmsgclosed()) {
    ++probe->closed;
    return;
  }
  if (msg == distmsgstart()) return;
  ++probe->messages;
  sendreply(mgr, msg, kReplyOk, msg->length, msg->payload);
}

}  // namespace

TEST_F(RootWithPeer, StreamsTakeTheirFramesAndCloseWithTheirNode) {
  StreamProbe probe;
  diststream desc{1, streamhandler, &probe};
  int number = distaddstream(root, desc);
  ASSERT_EQ(number, 1);
  writeframe(peer, {1, 0, 2, static_cast<uint16_t>(number), 0, 0}, "data");
  Frame f;
  ASSERT_TRUE(readframe(peer, &f));
  EXPECT_EQ(f.payload, "data");
  EXPECT_EQ(probe.messages, 1);
  for (uint16_t unknown : {uint16_t(2), uint16_t(500), uint16_t(40000)}) {
    writeframe(peer, {1, 0, 2, unknown, 0, 0});
    ASSERT_TRUE(readframe(peer, &f));
    EXPECT_EQ(f.payload, "unknown message flag") << unknown;
  }
  EXPECT_EQ(detachbranch(root, 1), 0);  // from this thread: the dispatcher closes the stream
  ASSERT_TRUE(readframe(peer, &f));
  EXPECT_EQ(f.h.argument, kSysDetach);
  EXPECT_TRUE(eventually([&] { return probe.closed == 1; }));
  EXPECT_EQ(distdelstream(root, number), 0);  // already free: nothing left to remove
}

namespace {

struct SlowCommand {
  kvplat::AutoResetEvent arrived, proceed;
  std::atomic<int> replied{99};
};

void slowcommand(distmgr *mgr, void *data, distmsg *msg) {
  if (msg == distmsgstart() || msg == distmsgclosed()) return;
  auto *probe = static_cast<SlowCommand *>(data);
  probe->arrived.set();
  probe->proceed.wait();
  probe->replied = sendreply(mgr, msg, kReplyOk, -1, "late");
}

}  // namespace

TEST(DistQueue, QueuedCommandKeepsItsChannelUntilItIsDone) {
  SlowCommand probe;
  distmgr *root = nullptr;
  int sv[2];
  ASSERT_NO_FATAL_FAILURE(rootwithpeer(&root, sv, slowcommand, &probe));
  writeframe(sv[1], {1, 0, 2, kCodeCommand, 1, 0}, "x");
  ASSERT_TRUE(probe.arrived.wait_for(5000));
  EXPECT_EQ(detachbranch(root, 1), 0);  // the node goes while its command runs
  Frame f;
  ASSERT_TRUE(readframe(sv[1], &f));
  EXPECT_EQ(f.h.argument, kSysDetach);
  probe.proceed.set();
  ASSERT_TRUE(readframe(sv[1], &f));  // the reply still reaches the sender
  EXPECT_EQ(f.payload, "late");
  // The frame may arrive before sendreply has returned to the handler.
  EXPECT_TRUE(eventually([&] { return probe.replied == 0; }));
  EXPECT_TRUE(eventually([&] {  // then the channel goes: its descriptor is closed
    char byte;
    pollfd p{sv[1], POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && ::read(sv[1], &byte, 1) == 0;
  }));
  stopmgr(root);
  ::close(sv[1]);
}

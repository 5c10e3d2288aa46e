// Tests of disk files on the node link's pipes, moved in the kernel where they can be,
// with the same bytes on the wire and in the file as a read or write through a buffer.
// A served file's block sent as a frame (chnwritefile): on every channel, whether its
// pages move through the relay pipe or the block is read and copied, the frame is the
// one a read of the file and chnwrite give: whole blocks at any offset (a 63 KB block at
// an offset that is no multiple of the page spans 17 pages), a short block at the end,
// an empty one after it. A relay too small for the block, a peer that stops reading
// mid-frame, a peer that is gone and a descriptor that cannot be read each take their
// own way, and the relay is left empty for the next frame. A frame received for a
// stream with a sink file: a body that has arrived whole goes into the file and the
// handler learns so; one still arriving, one of another kind or from a source the
// channel does not vouch for is handled as any frame, and a sink that fails leaves the
// frames behind it intact.
#include "distlink.h"
#include "jobsfixture.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace jobsfixture;

constexpr int kBlock = 63 * 1024;

// A disk file of `size` bytes that do not repeat within a block.
struct DiskFile {
  explicit DiskFile(int size) {
    char name[] = "/tmp/distfile_XXXXXX";
    fd = ::mkstemp(name);
    path = name;
    for (int i = 0; i < size; ++i) bytes += static_cast<char>((i * 7 + i / 251) & 0xff);
    if (fd >= 0 && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fd = -1;
    if (fd >= 0) ::lseek(fd, 0, SEEK_SET);
  }
  ~DiskFile() {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
  }
  int fd = -1;
  std::string path;
  std::string bytes;
};

enum class way { spliced, smallrelay, norelay, socket };

// A manager's channel whose output the test reads (the channel reads from /dev/null), and
// the relay the dispatcher would use.
struct Sender {
  explicit Sender(way w) {
    mgr = distnew(nullptr, nullptr);
    if (w == way::socket) {
      socketpeers(out);
    } else if (::pipe2(out, O_CLOEXEC) != 0) {
      out[0] = out[1] = -1;
    }
    std::lock_guard<distmutex> guard(mgr->lock);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    chn = w == way::socket ? addchannel(mgr, out[0], out[0], kChannelSocket) : addchannel(mgr, in, out[1], 0);
    if (w == way::socket) {
      ::close(in);
      std::swap(out[0], out[1]);  // the test reads the other end
    }
    if (w != way::norelay && ::pipe2(relay, O_CLOEXEC | O_NONBLOCK) != 0) relay[0] = relay[1] = -1;
    if (w == way::smallrelay) ::fcntl(relay[1], F_SETPIPE_SZ, 65536);  // 16 pages: short of an odd block
    if (w == way::spliced) ::fcntl(relay[1], F_SETPIPE_SZ, 128 * 1024);
  }
  ~Sender() {
    for (int fd : relay)
      if (fd >= 0) ::close(fd);
    distfree(mgr);  // closes the channel's descriptors
    ::close(out[0]);
  }
  int send(int fd, int most, uint16_t argument = kReplyOk) {
    spare.assign(static_cast<std::size_t>(most), '\0');
    std::lock_guard<distmutex> guard(chn->lock);
    return chnwritefile(chn, {0, 1, 7, kCodeReply, argument, 0}, fd, most, spare.data(), relay);
  }
  int relayheld() const {
    int held = 0;
    if (relay[0] >= 0) ::ioctl(relay[0], FIONREAD, &held);
    return held;
  }
  distmgr *mgr = nullptr;
  distchannel *chn = nullptr;
  int out[2] = {-1, -1};  // out[0]: what the test reads
  int relay[2] = {-1, -1};
  std::vector<char> spare;
};

const char *wayname(way w) {
  switch (w) {
    case way::spliced:
      return "spliced";
    case way::smallrelay:
      return "relay of 16 pages";
    case way::norelay:
      return "no relay";
    default:
      return "socket";
  }
}

TEST(DistFile, EveryWayPutsTheBlocksOfARead) {
  const int size = 2 * kBlock + 1000;
  for (way w : {way::spliced, way::smallrelay, way::norelay, way::socket}) {
    SCOPED_TRACE(wayname(w));
    DiskFile file(size);
    ASSERT_GE(file.fd, 0);
    Sender s(w);
    ASSERT_NE(s.chn, nullptr);
    // The second block begins inside a page; the third is the short end; then nothing.
    const int expected[] = {kBlock, kBlock, 1000, 0};
    int at = 0;
    for (int length : expected) {
      ASSERT_EQ(s.send(file.fd, kBlock), length);
      EXPECT_EQ(s.relayheld(), 0);
      Frame f;
      ASSERT_TRUE(readframe(s.out[0], &f));
      EXPECT_EQ(f.h.code, kCodeReply);
      EXPECT_EQ(f.h.slot, 7);
      EXPECT_EQ(f.h.length, length);
      EXPECT_EQ(f.payload, file.bytes.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(length))) << at;
      at += length;
    }
    EXPECT_TRUE(silent(s.out[0]));
  }
}

TEST(DistFile, WhatAFullPipeDoesNotTakeIsQueuedAndFollowsInOrder) {
  constexpr int kFrames = 4, kLength = 30000;
  DiskFile file(kFrames * kLength);
  ASSERT_GE(file.fd, 0);
  Sender s(way::spliced);
  ASSERT_NE(s.chn, nullptr);
  // Held to 64 KiB, the channel's pipe takes about two blocks: the third stops part way,
  // and the fourth is read and queued behind it.
  ASSERT_GE(::fcntl(s.out[0], F_SETPIPE_SZ, 65536), 65536);
  for (int k = 0; k < kFrames; ++k) {
    ASSERT_EQ(s.send(file.fd, kLength, static_cast<uint16_t>(k)), kLength);
    EXPECT_EQ(s.relayheld(), 0);
  }
  EXPECT_GT(s.chn->queued.load(), 0u);
  for (int k = 0; k < kFrames; ++k) {
    {
      std::lock_guard<distmutex> guard(s.chn->lock);
      ASSERT_TRUE(chnflush(s.chn));
    }
    Frame f;
    ASSERT_TRUE(readframe(s.out[0], &f)) << k;
    EXPECT_EQ(f.h.argument, k);
    EXPECT_EQ(f.payload, file.bytes.substr(static_cast<std::size_t>(k) * kLength, kLength)) << k;
  }
  EXPECT_EQ(s.chn->queued.load(), 0u);
}

TEST(DistFile, APeerGoneFailsTheChannelWithoutASignal) {
  LogCapture log(4);
  for (way w : {way::spliced, way::socket}) {
    SCOPED_TRACE(wayname(w));
    DiskFile file(kBlock);
    ASSERT_GE(file.fd, 0);
    Sender s(w);
    ASSERT_NE(s.chn, nullptr);
    ::close(s.out[0]);
    s.out[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(s.send(file.fd, kBlock), -2);  // SIGPIPE would end the test program here
    EXPECT_EQ(s.chn->closed.load(), 1u);
    EXPECT_EQ(s.relayheld(), 0);
    EXPECT_EQ(s.send(file.fd, kBlock), -2);
  }
}

TEST(DistFile, ADescriptorThatCannotBeReadSendsNothing) {
  for (way w : {way::spliced, way::norelay}) {
    SCOPED_TRACE(wayname(w));
    Sender s(w);
    ASSERT_NE(s.chn, nullptr);
    const int directory = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    EXPECT_EQ(s.send(directory, kBlock), -1);
    ::close(directory);
    EXPECT_TRUE(silent(s.out[0]));
    EXPECT_EQ(s.chn->closed.load(), 0u);
    // A file of /proc (spliced by copying, or not at all) arrives as read.
    const int status = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(status, 0);
    const int n = s.send(status, kBlock);
    ::close(status);
    EXPECT_GT(n, 0);
    Frame f;
    ASSERT_TRUE(readframe(s.out[0], &f));
    EXPECT_EQ(f.h.length, n);
    EXPECT_EQ(s.relayheld(), 0);
  }
}

// A root whose nodes 1 and 2 the test plays, each on two pipes, with a stream of node 1
// that writes into a sink file; the handler notes what each frame brought.
struct SinkRoot {
  struct Seen {
    int sunk;
    int length;
    std::string payload;
  };
  struct Peer {
    int toroot[2] = {-1, -1}, fromroot[2] = {-1, -1};
  };
  SinkRoot() {
    root = startroot(nullptr, nullptr);
    attached = root != nullptr;
    for (int n = 0; n < 2 && attached; ++n) {
      Peer &p = peers[n];
      if (::pipe2(p.toroot, O_CLOEXEC) != 0 || ::pipe2(p.fromroot, O_CLOEXEC) != 0) return;
      int number = 0;
      std::thread attach([&] { number = attachnode(root, p.toroot[0], p.fromroot[1], 0); });
      answer(p, kSysSetNumber);
      answer(p, kSysKeepalive);
      attach.join();
      attached = number == n + 1;
    }
  }
  ~SinkRoot() {
    if (root) stopmgr(root);
    for (Peer &p : peers) {
      ::close(p.toroot[1]);
      ::close(p.fromroot[0]);
    }
  }
  static void answer(const Peer &p, uint16_t expected) {
    Frame f;
    ASSERT_TRUE(readframe(p.fromroot[0], &f));
    ASSERT_EQ(f.h.argument, expected);
    const std::string reply = wireframe({f.h.destination, f.h.source, f.h.slot, kCodeReply, kReplyOk, 0});
    ASSERT_EQ(::write(p.toroot[1], reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  }
  int addsink(int fd) {
    diststream desc;
    desc.node = 1;
    desc.handler = handler;
    desc.data = this;
    desc.sinkfd = fd;
    desc.sinkargument = 0;
    return distaddstream(root, desc);
  }
  // The handler: a body in the payload is written as the served file's handler does.
  static void handler(distmgr *mgr, void *data, distmsg *msg) {
    if (msg == distmsgstart() || msg == distmsgclosed()) return;
    auto *self = static_cast<SinkRoot *>(data);
    const int sunk = distsunk(mgr, msg);
    std::lock_guard<std::mutex> guard(self->lock);
    self->seen.push_back({sunk, msg->length, sunk == 0 ? std::string(msg->payload, msg->length) : std::string()});
    if (sunk == 0 && self->sink >= 0) ::write(self->sink, msg->payload, msg->length);
    sendreply(mgr, msg, sunk < 0 ? kReplyError : kReplyOk, 0, nullptr);
  }
  // Sends the bytes as node `from` in one write (a frame of at most a page arrives whole).
  void send(const std::string &bytes, int from = 1) {
    const int fd = peers[from - 1].toroot[1];
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int replystatusof(uint16_t slot) {
    Frame f;
    return replyto(peers[0].fromroot[0], slot, &f) ? replystatus(f.h.argument) : -100;
  }
  distmgr *root = nullptr;
  Peer peers[2];
  bool attached = false;
  int sink = -1;
  std::mutex lock;
  std::vector<Seen> seen;
};

std::string fileof(const std::string &path) {
  std::string bytes;
  FILE *f = std::fopen(path.c_str(), "rb");
  for (int c; f && (c = std::fgetc(f)) != EOF;) bytes += static_cast<char>(c);
  if (f) std::fclose(f);
  return bytes;
}

TEST(DistSink, AWholeBodyGoesIntoTheFileAndTheRestAsAnyFrame) {
  LogCapture log(1);
  SinkRoot r;
  ASSERT_TRUE(r.attached);
  DiskFile file(0);
  ASSERT_GE(file.fd, 0);
  r.sink = file.fd;
  const int stream = r.addsink(file.fd);
  ASSERT_GT(stream, 0);
  const auto code = static_cast<uint16_t>(stream);
  const std::string a(3000, 'a'), b(3000, 'b'), c(1000, 'c'), d(500, 'd'), e(700, 'e');
  r.send(wireframe({1, 0, 1, code, 0, 0}, a));
  EXPECT_EQ(r.replystatusof(1), kReplyOk);
  // Header and half the body, then the rest: not all there when the header is read.
  const std::string split = wireframe({1, 0, 2, code, 0, 0}, b);
  r.send(split.substr(0, 1500));
  settle(r.root);
  r.send(split.substr(1500));
  EXPECT_EQ(r.replystatusof(2), kReplyOk);
  r.send(wireframe({1, 0, 3, code, 5, 0}, c));  // another argument: not the sink's
  EXPECT_EQ(r.replystatusof(3), kReplyOk);
  // Sources the channels do not vouch for (node 2 on node 1's, node 1 on node 2's):
  // dropped, nothing written.
  r.send(wireframe({2, 0, 4, code, 0, 0}, d));
  r.send(wireframe({1, 0, 4, code, 0, 0}, d), 2);
  settle(r.root);
  r.send(wireframe({1, 0, 5, code, 0, 0}, e));
  EXPECT_EQ(r.replystatusof(5), kReplyOk);
  EXPECT_TRUE(LogCapture::has("Frame from 2 dropped"));
  EXPECT_TRUE(LogCapture::has("Frame from 1 dropped"));
  EXPECT_EQ(fileof(file.path), a + b + c + e);
  std::lock_guard<std::mutex> guard(r.lock);
  ASSERT_EQ(r.seen.size(), 4u);
  EXPECT_EQ(r.seen[0].sunk, 1);
  EXPECT_EQ(r.seen[0].length, 3000);
  EXPECT_EQ(r.seen[1].sunk, 0);
  EXPECT_EQ(r.seen[1].payload, b);
  EXPECT_EQ(r.seen[2].sunk, 0);
  EXPECT_EQ(r.seen[2].payload, c);
  EXPECT_EQ(r.seen[3].sunk, 1);
}

TEST(DistSink, ASinkThatFailsIsToldAndTheFramesBehindItStayWhole) {
  SinkRoot r;
  ASSERT_TRUE(r.attached);
  DiskFile file(0);
  ASSERT_GE(file.fd, 0);
  const int readonly = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);  // takes no writes
  ASSERT_GE(readonly, 0);
  const int stream = r.addsink(readonly);
  ASSERT_GT(stream, 0);
  const auto code = static_cast<uint16_t>(stream);
  r.send(wireframe({1, 0, 1, code, 0, 0}, std::string(3000, 'x')) + wireframe({1, 0, 2, code, 5, 0}, "after"));
  EXPECT_EQ(r.replystatusof(1), kReplyError);
  EXPECT_EQ(r.replystatusof(2), kReplyOk);
  ::close(readonly);
  std::lock_guard<std::mutex> guard(r.lock);
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[0].sunk, -1);
  EXPECT_EQ(r.seen[1].sunk, 0);
  EXPECT_EQ(r.seen[1].payload, "after");
  EXPECT_EQ(fileof(file.path), "");
}

}  // namespace

// Tests of a frame sent from the caller's own memory (chnwritepinned): on a pipe its pages
// go onto the channel by reference, elsewhere it is copied as chnwrite copies it, and the
// bytes on the wire are chnwrite's either way. What a full pipe does not take is queued
// and follows in order; a peer that is gone fails the channel without a signal; and the
// pages a pipe holds stay as they were sent after the caller's mapping is gone.
#include "distlink.h"
#include "jobsfixture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>

namespace {

using namespace jobsfixture;

constexpr int kBlock = 63 * 1024;
constexpr std::size_t kPage = 4096;

// A body that does not repeat within a block; `seed` tells frames apart.
std::string bodybytes(int length, int seed) {
  std::string bytes;
  for (int i = 0; i < length; ++i) bytes += static_cast<char>((i * 7 + i / 251 + seed * 13) & 0xff);
  return bytes;
}

// Frames laid out as the rmt driver lays them out: a mapping of pages, the header's room
// at the end of a page and the body on the pages behind it.
struct Frames {
  explicit Frames(int count) : count(count) {
    void *p = ::mmap(nullptr, size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
  }
  ~Frames() { unmap(); }
  void unmap() {
    if (base) ::munmap(base, size());
    base = nullptr;
  }
  std::size_t size() const { return static_cast<std::size_t>(count) * kStride; }
  // Frame k holding `body` behind its header's room.
  char *frame(int k, const std::string &body) {
    char *f = base + static_cast<std::size_t>(k) * kStride + kPage - kFrameHeaderSize;
    body.copy(f + kFrameHeaderSize, body.size());
    return f;
  }
  static constexpr std::size_t kStride = 17 * kPage;
  int count;
  char *base = nullptr;
};

// A manager's channel whose output the test reads: a pipe (its write end made
// non-blocking by the channel), or a socket.
struct Channel {
  explicit Channel(bool socket) {
    mgr = distnew(nullptr, nullptr);
    std::lock_guard<distmutex> guard(mgr->lock);
    if (socket) {
      if (!socketpeers(out)) return;
      chn = addchannel(mgr, out[1], out[1], kChannelSocket);
    } else {
      if (::pipe2(out, O_CLOEXEC) != 0) return;
      chn = addchannel(mgr, ::open("/dev/null", O_RDONLY | O_CLOEXEC), out[1], 0);
    }
  }
  ~Channel() {
    distfree(mgr);  // closes the channel's descriptors
    ::close(out[0]);
  }
  int send(uint16_t argument, char *frame, int length) {
    std::lock_guard<distmutex> guard(chn->lock);
    return chnwritepinned(chn, {0, 1, 9, kCodeReply, argument, static_cast<uint16_t>(length)}, frame, length);
  }
  distmgr *mgr = nullptr;
  distchannel *chn = nullptr;
  int out[2] = {-1, -1};  // out[0]: what the test reads
};

TEST(DistPinned, EveryChannelPutsTheBytesChnwriteWould) {
  struct Case {
    const char *name;
    bool socket;
    int length;
  };
  const Case cases[] = {
      {"pipe, a whole block", false, kBlock},
      {"pipe, a short body (copied)", false, 100},
      {"pipe, an empty body", false, 0},
      {"socket, a whole block", true, kBlock},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Frames frames(1);
    ASSERT_NE(frames.base, nullptr);
    Channel ch(c.socket);
    ASSERT_NE(ch.chn, nullptr);
    const std::string body = bodybytes(c.length, 1);
    ASSERT_EQ(ch.send(kReplyOk, frames.frame(0, body), c.length), static_cast<int>(kFrameHeaderSize) + c.length);
    const std::string expected = wireframe({0, 1, 9, kCodeReply, kReplyOk, 0}, body);
    std::string got(expected.size(), '\0');
    ASSERT_TRUE(readexact(ch.out[0], got.data(), got.size()));
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(silent(ch.out[0]));
  }
}

// The frame written over after it was sent: a pipe holds the frame's own pages, so the
// reader sees the new bytes (which is why a frame is used again only once answered); a
// socket took a copy.
TEST(DistPinned, APipeHoldsTheFramesOwnPagesASocketACopy) {
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    Frames frames(1);
    ASSERT_NE(frames.base, nullptr);
    Channel ch(socket);
    ASSERT_NE(ch.chn, nullptr);
    const std::string sent = bodybytes(kBlock, 3), later = bodybytes(kBlock, 4);
    char *frame = frames.frame(0, sent);
    ASSERT_EQ(ch.send(kReplyOk, frame, kBlock), static_cast<int>(kFrameHeaderSize) + kBlock);
    frames.frame(0, later);
    Frame f;
    ASSERT_TRUE(readframe(ch.out[0], &f));
    EXPECT_TRUE(f.payload == (socket ? sent : later));
  }
}

TEST(DistPinned, WhatAFullPipeDoesNotTakeIsQueuedAndFollowsInOrder) {
  constexpr int kFrames = 4, kLength = 30000;
  Frames frames(kFrames);
  ASSERT_NE(frames.base, nullptr);
  Channel ch(false);
  ASSERT_NE(ch.chn, nullptr);
  // Held to 16 pages, the pipe takes the first frame and part of the second; the rest
  // waits behind it in the queue, copied.
  ASSERT_GE(::fcntl(ch.out[0], F_SETPIPE_SZ, 65536), 65536);
  for (int k = 0; k < kFrames; ++k)
    ASSERT_EQ(ch.send(static_cast<uint16_t>(k), frames.frame(k, bodybytes(kLength, k)), kLength),
              static_cast<int>(kFrameHeaderSize) + kLength);
  EXPECT_GT(ch.chn->queued.load(), 0u);
  for (int k = 0; k < kFrames; ++k) {
    Frame f;
    ASSERT_TRUE(flushedframe(ch.chn, ch.out[0], &f)) << k;
    EXPECT_EQ(f.h.argument, k);
    EXPECT_EQ(f.payload, bodybytes(kLength, k)) << k;
  }
  EXPECT_EQ(ch.chn->queued.load(), 0u);
}

TEST(DistPinned, APeerGoneFailsTheChannelWithoutASignal) {
  LogCapture log(4);
  Frames frames(1);
  ASSERT_NE(frames.base, nullptr);
  Channel ch(false);
  ASSERT_NE(ch.chn, nullptr);
  ::close(ch.out[0]);
  ch.out[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  char *frame = frames.frame(0, bodybytes(kBlock, 2));
  EXPECT_EQ(ch.send(kReplyOk, frame, kBlock), -1);  // SIGPIPE would end the test program here
  EXPECT_EQ(ch.chn->closed.load(), 1u);
  EXPECT_EQ(ch.send(kReplyOk, frame, kBlock), -1);
}

TEST(DistPinned, ThePagesAPipeHoldsOutliveTheMapping) {
  Frames frames(2);
  ASSERT_NE(frames.base, nullptr);
  Channel ch(false);
  ASSERT_NE(ch.chn, nullptr);
  for (int k = 0; k < 2; ++k)
    ASSERT_GT(ch.send(static_cast<uint16_t>(k), frames.frame(k, bodybytes(kBlock, k)), kBlock), 0);
  frames.unmap();
  // The memory is taken again at once, and written: the frames in the pipe are not.
  Frames reused(2);
  ASSERT_NE(reused.base, nullptr);
  std::memset(reused.base, 0x5a, reused.size());
  for (int k = 0; k < 2; ++k) {
    Frame f;
    ASSERT_TRUE(readframe(ch.out[0], &f)) << k;
    EXPECT_EQ(f.h.argument, k);
    EXPECT_EQ(f.payload, bodybytes(kBlock, k)) << k;
  }
}

}  // namespace

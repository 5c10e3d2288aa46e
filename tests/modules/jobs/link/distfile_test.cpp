// Tests of a served disk file's block sent as a frame (chnwritefile): on every channel,
// whether its pages move through the relay pipe or the block is read and copied, the
// frame on the wire is the one a read of the file and chnwrite give: whole blocks at any
// offset (a 63 KB block at an offset that is no multiple of the page spans 17 pages), a
// short block at the end, an empty one after it. A relay too small for the block, a peer
// that stops reading mid-frame, a peer that is gone and a descriptor that cannot be read
// each take their own way, and the relay is left empty for the next frame.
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
    Frame f;
    ASSERT_TRUE(flushedframe(s.chn, s.out[0], &f)) << k;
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

}  // namespace

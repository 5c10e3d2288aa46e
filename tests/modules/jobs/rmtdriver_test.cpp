// The rmt driver's client side against a node played by the test (node 1 of the
// module's own root, on a socketpair): the block size a name asks for, an open answer
// that claims a larger block than asked (refused, its stream closed again), a skip
// that the far side cannot do (the runtime then reads and discards), and a block that
// fails while others are on the way (read ahead or written behind): it fails the
// stream, never skipped over. And the root's side
// of callback streams: the node opens a host's callback only when the root handed it
// that name.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "distlink.h"
#include "jobsdrv.h"
#include "jobsfixture.h"
#include "jobslink.h"
#include "jobsrmt.h"
#include "kvda.h"

namespace {

using namespace jobsfixture;

// Streams of the far node with a block that fails: reads of "big" (a file of kBigSize
// bytes, byte i holding i % 251) fail at block kFailingBlock; writes to "sink" fail at
// block kFailingBlock too.
constexpr uint16_t kBigStream = 9, kSinkStream = 10;
constexpr int kBigSize = 20000, kFailingBlock = 4, kBlock = 2048;

// The far node: answers the attach, opens a file named "wide" as stream 7 claiming 64
// KB blocks, "big" and "sink" as the streams above, any other file as stream 8 with the
// asked block size, and cannot skip. It keeps the default streams the root gives it,
// and asks the root itself (ask).
struct FarNode {
  int fd;
  std::mutex lock;
  std::condition_variable answered;
  std::map<std::string, std::string> askedkb;          // file name: the block size asked for
  std::vector<int> closed;                             // streams closed by the client
  std::vector<std::string> streamsset;                 // payloads of the root's command 1
  std::map<int, std::pair<int, std::string>> replies;  // slot: status and payload
  std::mutex writing;
  int bigreads = 0;  // read requests on "big"
  std::string sunk;  // what the sink took, in order
  int sinkwrites = 0;

  void send(distheader h, const std::string &payload = "") {
    std::lock_guard<std::mutex> guard(writing);
    writeframe(fd, h, payload);
  }

  // A query of this node to the root (code 0: a command; else a stream): its answer.
  std::pair<int, std::string> ask(uint16_t slot, uint16_t code, uint16_t argument, const std::string &payload) {
    send({1, 0, slot, code, argument, 0}, payload);
    std::unique_lock<std::mutex> held(lock);
    answered.wait_for(held, std::chrono::seconds(10), [&] { return replies.count(slot) > 0; });
    auto found = replies.find(slot);
    if (found == replies.end()) return {-100, ""};
    auto answer = found->second;
    replies.erase(found);
    return answer;
  }

  void serve() {
    for (;;) {
      Frame frame;
      if (!readframe(fd, &frame)) return;
      const distheader &h = frame.h;
      const std::string &payload = frame.payload;
      const distheader back{h.destination, h.source, h.slot, kCodeReply, kReplyOk, 0};
      if (h.code == kCodeReply) {
        std::lock_guard<std::mutex> guard(lock);
        replies[h.slot] = {replystatus(h.argument), payload};
        answered.notify_all();
        continue;
      }
      if (h.code == kCodeCommand && h.argument == kRmtSetStreams) {
        std::lock_guard<std::mutex> guard(lock);
        streamsset.push_back(payload);
      }
      if (h.code == kCodeCommand && h.argument == kRmtOpen) {
        std::vector<std::string> fields;
        for (std::size_t at = 0; at < payload.size();) {
          std::size_t end = payload.find('\0', at);
          fields.push_back(payload.substr(at, end - at));
          at = end == std::string::npos ? payload.size() : end + 1;
        }
        ASSERT_EQ(fields.size(), 3u) << payload;
        {
          std::lock_guard<std::mutex> guard(lock);
          askedkb[fields[1]] = fields[2];
        }
        const std::map<std::string, std::string> streams{{"wide", "7/64"}, {"big", "9/2"}, {"sink", "10/2"}};
        auto named = streams.find(fields[1]);
        send(back, named != streams.end() ? named->second : "8/" + fields[2]);
      } else if (h.code == kCodeCommand && h.argument == kRmtSize) {
        send(back, std::to_string(kBigSize) + '\0');
      } else if ((h.code == kBigStream || h.code == kSinkStream) && h.argument == 0) {
        const distheader answer = failingblock(h, payload);
        const bool failing = answer.argument != kReplyOk;
        send(answer, h.code == kBigStream ? bigblock() : failing ? "Write failed (syncstream)." : "");
      } else if (h.code != kCodeCommand && h.code <= kCodeLastStream && h.argument == 2) {
        distheader refused = back;
        refused.argument = static_cast<int16_t>(kReplyError);
        send(refused, "Incorrect option (syncstream).");
      } else {
        if (h.code != kCodeCommand && h.code <= kCodeLastStream && h.argument == 1) {
          std::lock_guard<std::mutex> guard(lock);
          closed.push_back(h.code);
        }
        if (h.slot != kNoSlot) send(back);
      }
    }
  }

  // The answer to a transfer on "big" or "sink": the failing block's is an error.
  distheader failingblock(const distheader &h, const std::string &payload) {
    std::lock_guard<std::mutex> guard(lock);
    const int block = h.code == kBigStream ? bigreads++ : sinkwrites++;
    distheader answer{h.destination, h.source, h.slot, kCodeReply, kReplyOk, 0};
    if (block == kFailingBlock) answer.argument = static_cast<uint16_t>(kReplyError);
    if (h.code == kSinkStream && block != kFailingBlock) sunk += payload;
    return answer;
  }
  // The bytes of "big" that the latest read asked for (its text when it failed).
  std::string bigblock() {
    std::lock_guard<std::mutex> guard(lock);
    const int block = bigreads - 1;
    if (block == kFailingBlock) return "Read failed (syncstream).";
    std::string bytes;
    for (int i = block * kBlock; i < std::min(kBigSize, (block + 1) * kBlock); ++i) bytes += static_cast<char>(i % 251);
    return bytes;
  }
};

class RmtDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    installni(quietni());
    ASSERT_TRUE(socketpeers(sv));
    far.fd = sv[1];
    peer = std::thread([this] { far.serve(); });
    distmgr *root = jobsrootmgr();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(attachnode(root, sv[0], sv[0], kChannelSocket), 1);
    openfn = driverop<kviodrv_openfn>(jobs_rmtops, KVIODRV_OPEN);
    skipfn = driverop<kviodrv_skipfn>(jobs_rmtops, KVIODRV_SKIP);
    closefn = driverop<kviodrv_closefn>(jobs_rmtops, KVIODRV_CLOSE);
    readfn = driverop<kviodrv_readfn>(jobs_rmtops, KVIODRV_READ);
    writefn = driverop<kviodrv_writefn>(jobs_rmtops, KVIODRV_WRITE);
  }
  void TearDown() override {
    jobslinkstop();  // the far node sees the end of its channel
    peer.join();
    ::close(sv[1]);
  }

  void *open(const char *name, int *kb) {
    kvopeninfo info{};
    lastioerr.clear();
    return openfn(ctx.get(), &info, name, nullptr, kb);
  }

  int sv[2] = {-1, -1};
  FarNode far;
  std::thread peer;
  fakectx ctx;
  kviodrv_openfn openfn = nullptr;
  kviodrv_skipfn skipfn = nullptr;
  kviodrv_closefn closefn = nullptr;
  kviodrv_readfn readfn = nullptr;
  kviodrv_writefn writefn = nullptr;
};

TEST_F(RmtDriver, TheNameChoosesTheBlockAndAPipeCannotSkip) {
  int kb = 0;
  void *h = open("[1,16]data.txt", &kb);
  ASSERT_NE(h, nullptr) << lastioerr;
  EXPECT_EQ(kb, 16);
  EXPECT_EQ(skipfn(ctx.get(), h, 5000, nullptr), -2);
  EXPECT_EQ(closefn(ctx.get(), h, 0), 0);
  std::lock_guard<std::mutex> guard(far.lock);
  EXPECT_EQ(far.askedkb["data.txt"], "16");
  EXPECT_EQ(far.closed, std::vector<int>{8});
}

TEST_F(RmtDriver, ALargerBlockThanAskedFailsTheOpenAndClosesItsStream) {
  int kb = 0;
  EXPECT_EQ(open("[1,8]wide", &kb), nullptr);
  EXPECT_EQ(lastioerr, "invalid buffer size");
  std::lock_guard<std::mutex> guard(far.lock);
  EXPECT_EQ(far.askedkb["wide"], "8");
  EXPECT_EQ(far.closed, std::vector<int>{7});
}

TEST_F(RmtDriver, AReadThatFailsWhileOthersAreOnTheWayFailsTheStream) {
  int kb = 0;
  void *h = open("[1,2]big", &kb);
  ASSERT_NE(h, nullptr) << lastioerr;
  std::vector<char> block(kBlock);
  for (int b = 0; b < kFailingBlock; ++b) {
    ASSERT_EQ(readfn(ctx.get(), h, block.data(), kBlock), kBlock) << b << " " << lastioerr;
    for (int i = 0; i < kBlock; ++i) ASSERT_EQ(block[i], static_cast<char>((b * kBlock + i) % 251)) << b;
  }
  // The failing block, and never the blocks behind it as if it had been read.
  EXPECT_EQ(readfn(ctx.get(), h, block.data(), kBlock), -1);
  EXPECT_EQ(lastioerr, "Read failed (syncstream).");
  EXPECT_EQ(readfn(ctx.get(), h, block.data(), 100), -1);
  closefn(ctx.get(), h, 0);
  std::lock_guard<std::mutex> guard(far.lock);
  EXPECT_GT(far.bigreads, kFailingBlock + 1);                 // reads went ahead
  EXPECT_LE(far.bigreads, (kBigSize + kBlock - 1) / kBlock);  // never beyond the file
}

TEST_F(RmtDriver, AWriteThatFailsBehindLaterWritesFailsTheStreamAndItsClose) {
  int kb = 0;
  kvopeninfo info{};
  info.mode = F_OUTPUT;
  lastioerr.clear();
  void *h = openfn(ctx.get(), &info, "[1,2]sink", nullptr, &kb);
  ASSERT_NE(h, nullptr) << lastioerr;
  std::string written;
  bool failed = false;
  for (int b = 0; b < kFailingBlock + 6 && !failed; ++b) {
    std::string bytes(kBlock, static_cast<char>('a' + b));
    failed = writefn(ctx.get(), h, bytes.data(), kBlock) == 0;
    if (!failed) written += bytes;
  }
  EXPECT_EQ(closefn(ctx.get(), h, F_OUTPUT), -1);
  EXPECT_EQ(lastioerr, "Write failed (syncstream).");
  std::lock_guard<std::mutex> guard(far.lock);
  EXPECT_EQ(far.sunk.substr(0, kFailingBlock * kBlock), written.substr(0, kFailingBlock * kBlock));
  EXPECT_GE(far.sinkwrites, kFailingBlock + 1);
}

// A host's callback stream: what it was given, and what it gives when read.
struct CallbackProbe {
  std::mutex lock;
  std::string written;
  void *data = nullptr;
};
CallbackProbe probe;

int callbackstream(kvmodel *, void *data, char *buffer, int length) {
  std::lock_guard<std::mutex> guard(probe.lock);
  probe.data = data;
  if (std::strlen(buffer) != static_cast<std::size_t>(length)) return -1;  // the bytes come as a string
  probe.written += buffer;
  return length;
}

int callbackreader(kvmodel *, void *, char *buffer, int length) {
  const char text[] = "from the host";
  if (length < static_cast<int>(sizeof text - 1)) return -1;
  std::memcpy(buffer, text, sizeof text - 1);
  return static_cast<int>(sizeof text - 1);
}

std::string fields(std::initializer_list<std::string> items) {
  std::string s;
  for (const std::string &item : items) s += item + '\0';
  return s;
}

TEST_F(RmtDriver, ANodeOpensOnlyTheCallbacksTheRootHandedIt) {
  {
    std::lock_guard<std::mutex> guard(probe.lock);
    probe.written.clear();
  }
  int marker = 0;
  char output[64], input[64], forged[64];
  ASSERT_GT(KVDAcb_makename(output, sizeof output, reinterpret_cast<void *>(callbackstream), &marker), 0);
  ASSERT_GT(KVDAcb_makename(input, sizeof input, reinterpret_cast<void *>(callbackreader), nullptr), 0);
  // A real function, but one the run never had as a stream: a model wrote it into a name.
  ASSERT_GT(KVDAcb_makename(forged, sizeof forged, reinterpret_cast<void *>(callbackreader), &marker), 0);
  auto open = [&](uint16_t slot, int mode, const char *name) {
    return far.ask(slot, kCodeCommand, kRmtOpen, fields({std::to_string(mode), name}));
  };
  // Nothing handed yet: an address that names a function of the root is refused.
  EXPECT_EQ(open(1, F_OUTPUT, output).second, "Failed to open file.");

  jobsctx run;  // the root's run: its host made its output and input callback streams
  run.defout = output;
  run.defin = input;
  const std::string back = std::string("0/rmt:[0]") + output;
  ASSERT_EQ(rmtsetstreams(ctx.get(), &run, 1, 0, (std::string("rmt:[0]") + input).c_str(), back.c_str(),
                          (std::string("rmt:[0]") + forged).c_str()),
            0);
  {
    std::lock_guard<std::mutex> guard(far.lock);
    ASSERT_EQ(far.streamsset.size(), 1u);
  }
  const auto written = open(2, F_OUTPUT, output);
  ASSERT_EQ(written.first, kReplyOk) << written.second;
  const int stream = std::stoi(written.second);
  EXPECT_EQ(far.ask(3, static_cast<uint16_t>(stream), 0, "hello").first, kReplyOk);
  EXPECT_EQ(far.ask(3, static_cast<uint16_t>(stream), 2, std::string("\0\0\0\1", 4)).second,
            "Incorrect option (syncstream).");
  EXPECT_EQ(far.ask(3, static_cast<uint16_t>(stream), 1, "").first, kReplyOk);
  {
    std::lock_guard<std::mutex> guard(probe.lock);
    EXPECT_EQ(probe.written, "hello");
    EXPECT_EQ(probe.data, &marker);
  }
  const auto read = open(4, 0, input);
  ASSERT_EQ(read.first, kReplyOk) << read.second;
  const int instream = std::stoi(read.second);
  EXPECT_EQ(far.ask(5, static_cast<uint16_t>(instream), 0, "").second, "from the host");
  EXPECT_EQ(far.ask(5, static_cast<uint16_t>(instream), 1, "").first, kReplyOk);

  // Sent, but never a stream of the run; and names no command carried.
  for (const std::string &name :
       {std::string(forged), std::string(output) + "0", std::string("cb:0/0"), std::string("cb:ffffffffffffffff")})
    EXPECT_EQ(open(6, F_OUTPUT, name.c_str()).second, "Failed to open file.") << name;
}

}  // namespace

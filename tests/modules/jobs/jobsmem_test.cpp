// Tests of kvjobs' memory drivers below what a model reaches: the bytes each read gives
// (message boundaries of pipes, the end of a block), the growth rules of blocks and
// their limits, the size, delete and move operations, interrupted waits, forwarded
// writes of other nodes, and readers and writers in threads (run under ThreadSanitizer by
// the `thread` pass).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "jobsdrv.h"
#include "jobsfixture.h"
#include "kvplat_time.h"

// Growth tests ask for blocks no allocator gives: the sanitizers' allocators answer
// with null, as the system's does, instead of stopping the test.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

namespace {

using namespace jobsfixture;

std::atomic<int> interruptflag{0};

int chkinterrupt(kvexecctx *) { return interruptflag.load(); }

// One memory driver's operations.
struct memdriver {
  explicit memdriver(int index) : memdriver(jobs_drivers[index].ops) {}
  explicit memdriver(const kviodrvop *ops)
      : openfn(driverop<kviodrv_openfn>(ops, KVIODRV_OPEN)),
        closefn(driverop<kviodrv_closefn>(ops, KVIODRV_CLOSE)),
        readfn(driverop<kviodrv_readfn>(ops, KVIODRV_READ)),
        writefn(driverop<kviodrv_writefn>(ops, KVIODRV_WRITE)),
        sizefn(driverop<kviodrv_sizefn>(ops, KVIODRV_SIZE)),
        deletefn(driverop<kviodrv_deletefn>(ops, KVIODRV_DELETE)),
        movefn(driverop<kviodrv_movefn>(ops, KVIODRV_MOVE)),
        skipfn(driverop<kviodrv_skipfn>(ops, KVIODRV_SKIP)) {}

  void *open(kvexecctx *ctx, const char *name, int mode) const {
    kvopeninfo info{};
    info.mode = mode;
    lastioerr.clear();
    return openfn(ctx, &info, name, nullptr, nullptr);
  }
  int write(kvexecctx *ctx, void *h, const std::string &bytes) const {
    return writefn(ctx, h, bytes.data(), static_cast<int>(bytes.size()));
  }
  std::string read(kvexecctx *ctx, void *h, int length) const {
    std::string buf(static_cast<size_t>(length), '\0');
    buf.resize(static_cast<size_t>(readfn(ctx, h, buf.data(), length)));
    return buf;
  }
  int64_t size(const char *name) const { return sizefn(nullptr, name); }

  kviodrv_openfn openfn;
  kviodrv_closefn closefn;
  kviodrv_readfn readfn;
  kviodrv_writefn writefn;
  kviodrv_sizefn sizefn;
  kviodrv_deletefn deletefn;
  kviodrv_movefn movefn;
  kviodrv_skipfn skipfn;
};

class JobsMem : public ::testing::Test {
 protected:
  void SetUp() override {
    kvnitable &ni = quietni();
    ni.chkinterrupt = chkinterrupt;
    installni(ni);
    interruptflag = 0;
  }
  void TearDown() override {
    interruptflag = 0;
    shm.deletefn(nullptr, "*");
    pipe.deletefn(nullptr, "*");
  }

  memdriver shm{0};
  memdriver pipe{1};
  fakectx a, b, c;
};

// Writes `bytes` to a new writer of `name` and closes it.
void writeclosed(const memdriver &d, kvexecctx *ctx, const char *name, const std::string &bytes, int mode = F_OUTPUT) {
  void *h = d.open(ctx, name, mode);
  ASSERT_NE(h, nullptr) << name << ": " << lastioerr;
  if (!bytes.empty()) {
    EXPECT_EQ(d.write(ctx, h, bytes), static_cast<int>(bytes.size()));
  }
  d.closefn(ctx, h, mode);
}

}  // namespace

// ---- shmem ----

TEST_F(JobsMem, BlockReadsBackWhatWasWrittenThenItsEnd) {
  writeclosed(shm, a.get(), "a", "hello");
  void *r = shm.open(b.get(), "a", F_INPUT);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(shm.read(b.get(), r, 100), "hello");
  EXPECT_EQ(shm.read(b.get(), r, 100), "");
  shm.closefn(b.get(), r, F_INPUT);
  // Skipping: the first skip takes the block; a skip past the end stops there.
  r = shm.open(b.get(), "a", F_INPUT);
  EXPECT_EQ(shm.skipfn(b.get(), r, 2, nullptr), 0);
  EXPECT_EQ(shm.read(b.get(), r, 2), "ll");
  shm.skipfn(b.get(), r, 1000, nullptr);
  EXPECT_EQ(shm.read(b.get(), r, 10), "");
  shm.closefn(b.get(), r, F_INPUT);
}

TEST_F(JobsMem, BlockNamesAndSizesThatOpenAndThatDoNot) {
  const struct {
    const char *name;
    int mode;
    const char *error;  // null: opens
  } cases[] = {
      {"never", F_INPUT, "file not found"},
      {"1x", F_OUTPUT, "invalid file name"},
      {"", F_OUTPUT, "invalid file name"},
      {"x/1k", F_OUTPUT, nullptr},
      {"x/010/0x10", F_OUTPUT, nullptr},
      {"x/18014398509481982k", F_OUTPUT, nullptr},  // the largest k size: no memory behind it yet
      {"x/18014398509481984k", F_OUTPUT, "file not found"},
      {"x/17592186044416m", F_OUTPUT, "file not found"},
      {"x/99999999999999999999", F_OUTPUT, "file not found"},
      {"x/18446744073709551615", F_OUTPUT, "file not found"},  // rounding up to 8 would wrap
      {"x/k", F_OUTPUT, "file not found"},
      {"x/1k/", F_OUTPUT, "file not found"},
      {"x/1kb", F_OUTPUT, "file not found"},
      {"x/-1", F_OUTPUT, "file not found"},
  };
  for (const auto &k : cases) {
    void *h = shm.open(a.get(), k.name, k.mode);
    if (!k.error) {
      EXPECT_NE(h, nullptr) << k.name << ": " << lastioerr;
      if (h) {
        shm.closefn(a.get(), h, k.mode);
      }
    } else {
      EXPECT_EQ(h, nullptr) << k.name;
      EXPECT_EQ(lastioerr, k.error) << k.name;
    }
  }
  // An internal open may use a name that no model can.
  void *h = shm.open(a.get(), "!params", F_OUTPUT | kOpenInternal);
  ASSERT_NE(h, nullptr);
  shm.closefn(a.get(), h, F_OUTPUT);
}

TEST_F(JobsMem, MinimumSizeHoldsWhileWrittenAndTheBytesWrittenRemain) {
  void *w = shm.open(a.get(), "m/1k", F_OUTPUT);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(shm.size("m"), 0);  // the block is taken at the first write
  EXPECT_EQ(shm.write(a.get(), w, "abc"), 3);
  EXPECT_EQ(shm.size("m"), 1024);
  shm.closefn(a.get(), w, F_OUTPUT);
  EXPECT_EQ(shm.size("m"), 3);
  // An appending writer with a minimum size goes on after the data, not after the room.
  w = shm.open(a.get(), "m/2k", F_OUTPUT | F_APPEND);
  EXPECT_EQ(shm.write(a.get(), w, "de"), 2);
  shm.closefn(a.get(), w, F_OUTPUT);
  void *r = shm.open(b.get(), "m", F_INPUT);
  EXPECT_EQ(shm.read(b.get(), r, 100), "abcde");
  shm.closefn(b.get(), r, F_INPUT);
}

TEST_F(JobsMem, GrowthByStepOrByDoubling) {
  const struct {
    const char *name;
    std::vector<int> writes;
    std::vector<int64_t> sizes;  // after each write, while the block is written
  } cases[] = {
      {"s", {10, 5000}, {4096, 8192}},     // the default step
      {"d/0/0", {3, 6, 20}, {8, 16, 32}},  // doubling from the first length rounded to 8
      {"n/0/0x100", {1, 300}, {256, 512}},
  };
  for (const auto &k : cases) {
    void *w = shm.open(a.get(), k.name, F_OUTPUT);
    ASSERT_NE(w, nullptr) << k.name;
    for (size_t i = 0; i < k.writes.size(); ++i) {
      EXPECT_EQ(shm.write(a.get(), w, std::string(static_cast<size_t>(k.writes[i]), 'x')), k.writes[i]);
      EXPECT_EQ(shm.size(std::string(k.name).substr(0, 1).c_str()), k.sizes[i]) << k.name << " write " << i;
    }
    shm.closefn(a.get(), w, F_OUTPUT);
  }
}

TEST_F(JobsMem, WriteThatCannotGrowWritesWhatFitsAndKeepsTheBlock) {
  // A step so large that the next size would pass 2^63 - 1: no allocation can follow it.
  void *w = shm.open(a.get(), "big/16/17592186044414m", F_OUTPUT);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(shm.write(a.get(), w, "0123456789"), 10);
  EXPECT_EQ(shm.write(a.get(), w, "abcdefghij"), 0);
  EXPECT_EQ(shm.size("big"), 16);
  shm.closefn(a.get(), w, F_OUTPUT);
  void *r = shm.open(b.get(), "big", F_INPUT);
  EXPECT_EQ(shm.read(b.get(), r, 100), "0123456789abcdef");
  shm.closefn(b.get(), r, F_INPUT);
  // Doubling grows as far as the length needs, however far from the size.
  w = shm.open(a.get(), "dbl/0/0", F_OUTPUT);
  EXPECT_EQ(shm.write(a.get(), w, "xy"), 2);
  EXPECT_EQ(shm.write(a.get(), w, std::string(100, 'z')), 100);
  shm.closefn(a.get(), w, F_OUTPUT);
  EXPECT_EQ(shm.size("dbl"), 102);
}

TEST_F(JobsMem, PlainWriterEmptiesAtCloseAppendingWriterKeeps) {
  writeclosed(shm, a.get(), "e", "data");
  writeclosed(shm, a.get(), "e", "", F_OUTPUT | F_APPEND);
  EXPECT_EQ(shm.size("e"), 4);
  // Not while another writer has it open.
  void *other = shm.open(b.get(), "e", F_OUTPUT | F_APPEND);
  writeclosed(shm, a.get(), "e", "");
  EXPECT_EQ(shm.size("e"), 4);
  shm.closefn(b.get(), other, F_OUTPUT);
  writeclosed(shm, a.get(), "e", "");
  EXPECT_EQ(shm.size("e"), 0);
}

TEST_F(JobsMem, SizeDeleteAndMoveOfBlocks) {
  writeclosed(shm, a.get(), "one", "123");
  writeclosed(shm, a.get(), "two", "45678");
  EXPECT_EQ(shm.size("*"), 8);
  EXPECT_EQ(shm.size("none"), -1);
  void *r = shm.open(b.get(), "two", F_INPUT);
  EXPECT_EQ(shm.deletefn(nullptr, "two"), 4);
  EXPECT_EQ(shm.movefn(nullptr, "two", "three"), 1);   // the source is open
  EXPECT_EQ(shm.movefn(nullptr, "one", "two"), 2);     // the target is open
  EXPECT_EQ(shm.movefn(nullptr, "one", "2nd"), 2);     // no letter first
  EXPECT_EQ(shm.movefn(nullptr, "none", "three"), 1);  // no source
  EXPECT_EQ(shm.deletefn(nullptr, "*"), 4);            // "two" is newest: it stops there
  EXPECT_EQ(shm.size("one"), 3);
  shm.closefn(b.get(), r, F_INPUT);
  EXPECT_EQ(shm.movefn(nullptr, "one", "two"), 0);  // the closed target is replaced
  EXPECT_EQ(shm.size("two"), 3);
  EXPECT_EQ(shm.size("one"), -1);
  EXPECT_EQ(shm.deletefn(nullptr, "two"), 0);
  EXPECT_EQ(shm.deletefn(nullptr, "two"), 1);
}

TEST_F(JobsMem, BlockOpenedToDeleteGoesWithItsLastHandle) {
  void *w = shm.open(a.get(), "tmpblock", F_OUTPUT | F_DELCLOSE);
  void *r = shm.open(b.get(), "tmpblock", F_INPUT);
  EXPECT_EQ(shm.write(a.get(), w, "x"), 1);
  shm.closefn(a.get(), w, F_OUTPUT);
  EXPECT_EQ(shm.size("tmpblock"), 1);
  shm.closefn(b.get(), r, F_INPUT);
  EXPECT_EQ(shm.size("tmpblock"), -1);
}

TEST_F(JobsMem, ReaderWaitsForTheWriterAndAnInterruptEndsTheWait) {
  void *w = shm.open(a.get(), "wait", F_OUTPUT);
  shm.write(a.get(), w, "first ");
  std::string got;
  std::thread reader([&] {
    void *r = shm.open(b.get(), "wait", F_INPUT);
    got = shm.read(b.get(), r, 100);
    shm.closefn(b.get(), r, F_INPUT);
  });
  kvplat::AutoResetEvent pause;
  pause.wait_for(100);
  shm.write(a.get(), w, "second");
  shm.closefn(a.get(), w, F_OUTPUT);
  reader.join();
  EXPECT_EQ(got, "first second");

  // A writer waiting for readers to leave gives up when the run is interrupted.
  void *r = shm.open(b.get(), "wait", F_INPUT);
  EXPECT_EQ(shm.read(b.get(), r, 1), "f");
  w = shm.open(a.get(), "wait", F_OUTPUT | F_APPEND);
  interruptflag = 1;
  const int64_t start = kvplat::monotonic_ms();
  EXPECT_EQ(shm.write(a.get(), w, "x"), 0);
  EXPECT_LE(kvplat::monotonic_ms() - start, 2500);
  interruptflag = 0;
  shm.closefn(a.get(), w, F_OUTPUT);
  shm.closefn(b.get(), r, F_INPUT);
  EXPECT_EQ(shm.size("wait"), 12);
}

// ---- mempipe ----

TEST_F(JobsMem, PipeNamesAndSizesThatOpenAndThatDoNot) {
  const struct {
    const char *name;
    const char *error;
  } cases[] = {
      {"p/1m", nullptr},
      {"p/1024m", "invalid size specification"},
      {"p/1048576k", "invalid size specification"},
      {"p/1073741817", "invalid size specification"},  // rounded up to 2^30
      {"p/0x10kxyz", nullptr},                         // what follows the suffix is not read
      {"p/m", "invalid size specification"},
      {"nonblock,1p", "invalid file name"},
      {"", "invalid file name"},
  };
  for (const auto &k : cases) {
    void *h = pipe.open(a.get(), k.name, F_OUTPUT);
    if (!k.error) {
      EXPECT_NE(h, nullptr) << k.name << ": " << lastioerr;
      if (h) {
        pipe.closefn(a.get(), h, F_OUTPUT);
      }
    } else {
      EXPECT_EQ(h, nullptr) << k.name;
      EXPECT_EQ(lastioerr, k.error) << k.name;
    }
  }
  void *r = pipe.open(a.get(), "p", F_INPUT);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(pipe.open(b.get(), "nonblock,p", F_INPUT), nullptr);
  EXPECT_EQ(lastioerr, "pipe already open for reading");
  EXPECT_EQ(pipe.deletefn(nullptr, "p"), 4);
  pipe.closefn(a.get(), r, F_INPUT);
  EXPECT_EQ(pipe.deletefn(nullptr, "p"), 0);
  EXPECT_EQ(pipe.deletefn(nullptr, "p"), 1);
}

TEST_F(JobsMem, BlockingReaderGetsOneWritersMessagePerRead) {
  writeclosed(pipe, a.get(), "msg", "abc");
  writeclosed(pipe, b.get(), "msg", "def");
  EXPECT_EQ(pipe.size("msg"), 6);  // the marks between messages do not count
  void *r = pipe.open(c.get(), "msg", F_INPUT);
  EXPECT_EQ(pipe.read(c.get(), r, 100), "abc");
  EXPECT_EQ(pipe.read(c.get(), r, 100), "def");
  EXPECT_EQ(pipe.size("msg"), 0);
  // A read shorter than the message leaves the rest of it for the next read.
  writeclosed(pipe, a.get(), "msg", "hello");
  writeclosed(pipe, b.get(), "msg", "xy");
  EXPECT_EQ(pipe.read(c.get(), r, 3), "hel");
  EXPECT_EQ(pipe.read(c.get(), r, 100), "lo");
  EXPECT_EQ(pipe.read(c.get(), r, 100), "xy");
  pipe.closefn(c.get(), r, F_INPUT);
}

TEST_F(JobsMem, NonblockReaderGetsOneByteStream) {
  void *r = pipe.open(c.get(), "nonblock,nb", F_INPUT);
  ASSERT_NE(r, nullptr);
  writeclosed(pipe, a.get(), "nb", "abc");
  writeclosed(pipe, b.get(), "nb", "def");
  EXPECT_EQ(pipe.read(c.get(), r, 100), "abcdef");
  // Writers take turns write by write: neither waits for the other's close.
  void *w1 = pipe.open(a.get(), "nb", F_OUTPUT);
  void *w2 = pipe.open(b.get(), "nb", F_OUTPUT);
  EXPECT_EQ(pipe.write(a.get(), w1, "1"), 1);
  EXPECT_EQ(pipe.write(b.get(), w2, "2"), 1);
  EXPECT_EQ(pipe.write(a.get(), w1, "3"), 1);
  EXPECT_EQ(pipe.read(c.get(), r, 100), "123");
  pipe.closefn(a.get(), w1, F_OUTPUT);
  pipe.closefn(b.get(), w2, F_OUTPUT);
  pipe.closefn(c.get(), r, F_INPUT);
}

TEST_F(JobsMem, InterruptedPipeWaitsEndWithoutData) {
  void *r = pipe.open(c.get(), "idle", F_INPUT);
  interruptflag = 1;
  EXPECT_EQ(pipe.read(c.get(), r, 10), "");
  // A writer waiting for the turn that another writer holds.
  void *w1 = pipe.open(a.get(), "idle", F_OUTPUT);
  void *w2 = pipe.open(b.get(), "idle", F_OUTPUT);
  interruptflag = 0;
  EXPECT_EQ(pipe.write(a.get(), w1, "held"), 4);
  interruptflag = 1;
  EXPECT_EQ(pipe.write(b.get(), w2, "x"), 0);
  interruptflag = 0;
  pipe.closefn(a.get(), w1, F_OUTPUT);
  EXPECT_EQ(pipe.write(b.get(), w2, "y"), 1);  // the turn came free
  pipe.closefn(b.get(), w2, F_OUTPUT);
  EXPECT_EQ(pipe.read(c.get(), r, 10), "held");
  EXPECT_EQ(pipe.read(c.get(), r, 10), "y");
  pipe.closefn(c.get(), r, F_INPUT);
}

TEST_F(JobsMem, ReaderAndWritersInThreadsLoseNoMessage) {
  constexpr int kWriters = 4, kMessages = 50;
  void *r = pipe.open(c.get(), "many/64", F_INPUT);
  std::vector<fakectx> ctxs(kWriters);
  std::vector<std::thread> writers;
  for (int k = 0; k < kWriters; ++k)
    writers.emplace_back([&, k] {
      for (int i = 0; i < kMessages; ++i) {
        void *w = pipe.open(ctxs[static_cast<size_t>(k)].get(), "many", F_OUTPUT);
        // A message of two writes: it must reach the reader whole.
        pipe.write(ctxs[static_cast<size_t>(k)].get(), w, std::string(40, static_cast<char>('a' + k)));
        pipe.write(ctxs[static_cast<size_t>(k)].get(), w, std::to_string(i));
        pipe.closefn(ctxs[static_cast<size_t>(k)].get(), w, F_OUTPUT);
      }
    });
  // A read may end inside a message that is still being written, but the messages
  // follow one another whole: the bytes read make the messages in some order.
  size_t total = 0;
  for (int i = 0; i < kMessages; ++i) total += static_cast<size_t>(kWriters) * (40 + std::to_string(i).size());
  std::string stream;
  while (stream.size() < total) stream += pipe.read(c.get(), r, 1000);
  for (auto &t : writers) t.join();
  std::vector<int> next(kWriters, 0);
  int whole = 0;
  for (size_t at = 0; at < stream.size();) {
    const int k = stream[at] - 'a';
    if (k < 0 || k >= kWriters) break;
    const std::string message = std::string(40, stream[at]) + std::to_string(next[static_cast<size_t>(k)]++);
    if (stream.compare(at, message.size(), message) != 0) break;
    at += message.size();
    ++whole;
  }
  EXPECT_EQ(whole, kWriters * kMessages);
  pipe.closefn(c.get(), r, F_INPUT);
}

TEST_F(JobsMem, WriterWaitsForRoomUntilTheReaderEmptiesThePipe) {
  void *r = pipe.open(c.get(), "room/16", F_INPUT);
  void *w = pipe.open(a.get(), "room", F_OUTPUT);
  EXPECT_EQ(pipe.write(a.get(), w, "0123456789"), 10);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_EQ(pipe.write(a.get(), w, "abcdefghij"), 10);
    written = true;
  });
  kvplat::AutoResetEvent pause;
  pause.wait_for(100);
  EXPECT_FALSE(written.load());
  EXPECT_EQ(pipe.read(c.get(), r, 100), "0123456789");
  writer.join();
  EXPECT_EQ(pipe.read(c.get(), r, 100), "abcdefghij");
  pipe.closefn(a.get(), w, F_OUTPUT);
  pipe.closefn(c.get(), r, F_INPUT);
}

namespace {
// Answers to forwarded requests, as "request/status/bytes".
std::vector<std::string> answers;
void recordanswer(const char *message, size_t msglen, int status, const char *data, size_t length) {
  answers.push_back(std::string(message, msglen) + "/" + std::to_string(status) + "/" +
                    std::string(data ? data : "", data ? length : 0));
}

// The answers of forwarded requests go to the test while it lives.
class answerprobe {
 public:
  answerprobe() : saved_(jobs_forwardanswer) {
    answers.clear();
    jobs_forwardanswer = recordanswer;
  }
  ~answerprobe() { jobs_forwardanswer = saved_; }
  answerprobe(const answerprobe &) = delete;
  answerprobe &operator=(const answerprobe &) = delete;

 private:
  decltype(jobs_forwardanswer) saved_;
};
}  // namespace

TEST_F(JobsMem, ForwardedWriteGetsTheTurnAfterTheLocalWriter) {
  answerprobe probe;
  void *r = pipe.open(c.get(), "fwd", F_INPUT);
  void *remote = pipe.open(b.get(), "fwd", F_OUTPUT);  // the node link's stream
  void *local = pipe.open(a.get(), "fwd", F_OUTPUT);
  EXPECT_EQ(pipe.write(a.get(), local, "local"), 5);
  ASSERT_TRUE(addpipewaiting("fwd", b.get(), "w1", 2, "remote", 6));
  EXPECT_TRUE(answers.empty());  // it waits for the turn
  pipe.closefn(a.get(), local, F_OUTPUT);
  // Only the forwarded writer remains: it is drawn and written at once.
  EXPECT_EQ(answers, std::vector<std::string>{"w1/3/"});
  EXPECT_EQ(pipe.read(c.get(), r, 100), "local");
  EXPECT_EQ(pipe.read(c.get(), r, 100), "remote");
  // Its next write, while it holds the turn, is written at once.
  ASSERT_TRUE(addpipewaiting("fwd", b.get(), "w2", 2, "more", 4));
  EXPECT_EQ(answers, (std::vector<std::string>{"w1/3/", "w2/3/"}));
  pipe.closefn(b.get(), remote, F_OUTPUT);
  EXPECT_EQ(pipe.read(c.get(), r, 100), "more");
  pipe.closefn(c.get(), r, F_INPUT);
}

// One request of another node on a served block: "tok/status/bytes" once answered.
jobsserved servedrequest(jobsshmhandle *h, const char *token, std::string *data, int *moved) {
  return shmservetransfer(h, data->data(), static_cast<int>(data->size()), token, std::strlen(token), moved);
}

TEST_F(JobsMem, ForwardedReadWaitsForTheBlockAndIsAnsweredByTheThreadThatReleasesIt) {
  answerprobe probe;
  void *w = shm.open(a.get(), "fwdblock", F_OUTPUT);
  EXPECT_EQ(shm.write(a.get(), w, "data"), 4);
  jobsshmhandle *remote = shmserveopen("fwdblock", F_INPUT);  // the node link's stream
  ASSERT_NE(remote, nullptr);
  std::string buffer(100, '\0');
  int moved = -1;
  EXPECT_EQ(servedrequest(remote, "r1", &buffer, &moved), jobsserved::queued);
  EXPECT_EQ(servedrequest(remote, "r2", &buffer, &moved), jobsserved::failed);  // one at a time
  EXPECT_TRUE(answers.empty());
  shm.closefn(a.get(), w, F_OUTPUT);
  // The releasing thread moved the bytes and answered; the request holds the block now.
  EXPECT_EQ(answers, std::vector<std::string>{"r1/3/data"});
  EXPECT_EQ(servedrequest(remote, "r3", &buffer, &moved), jobsserved::done);
  EXPECT_EQ(moved, 0);  // the end of the block
  EXPECT_EQ(shm.deletefn(nullptr, "fwdblock"), 4);
  shmserveclose(remote);
  EXPECT_EQ(shm.deletefn(nullptr, "fwdblock"), 0);
}

TEST_F(JobsMem, ForwardedWriteWaitsForTheReadersAndItsStreamsCloseUnanswered) {
  answerprobe probe;
  writeclosed(shm, a.get(), "shared", "old");
  void *reader = shm.open(a.get(), "shared", F_INPUT);
  EXPECT_EQ(shm.read(a.get(), reader, 1), "o");  // being read
  jobsshmhandle *remote = shmserveopen("shared", F_OUTPUT);
  jobsshmhandle *late = shmserveopen("shared", F_INPUT);
  std::string bytes = "new data";
  int moved = 0;
  EXPECT_EQ(servedrequest(remote, "w1", &bytes, &moved), jobsserved::queued);
  bytes = "changed!";  // the entry has its own copy
  shm.closefn(a.get(), reader, F_INPUT);
  EXPECT_EQ(answers, std::vector<std::string>{"w1/3/"});
  // The block is the forwarded writer's now: a forwarded reader waits, and goes
  // unanswered when its stream closes.
  std::string buffer(16, '\0');
  EXPECT_EQ(servedrequest(late, "r1", &buffer, &moved), jobsserved::queued);
  shmserveclose(late);
  EXPECT_EQ(answers, (std::vector<std::string>{"w1/3/", "r1/0/"}));
  shmserveclose(remote);
  void *check = shm.open(a.get(), "shared", F_INPUT);
  EXPECT_EQ(shm.read(a.get(), check, 100), "new data");
  shm.closefn(a.get(), check, F_INPUT);
}

TEST_F(JobsMem, ForwardedRequestIsNeverLeftOnAFreeBlockThatNoThreadWants) {
  answerprobe probe;
  void *w = shm.open(a.get(), "idle", F_OUTPUT);
  EXPECT_EQ(shm.write(a.get(), w, "xy"), 2);
  void *idle = shm.open(b.get(), "idle", F_INPUT);  // open, neither reading nor waiting
  jobsshmhandle *first = shmserveopen("idle", F_INPUT);
  jobsshmhandle *second = shmserveopen("idle", F_INPUT);
  std::string buffer(8, '\0');
  int moved = 0;
  EXPECT_EQ(servedrequest(first, "r1", &buffer, &moved), jobsserved::queued);
  EXPECT_EQ(servedrequest(second, "r2", &buffer, &moved), jobsserved::queued);
  shm.closefn(a.get(), w, F_OUTPUT);
  // Both read: readers share the block.
  EXPECT_EQ(answers.size(), 2u);
  for (const std::string &answer : answers) EXPECT_EQ(answer.substr(2), "/3/xy");
  shmserveclose(first);
  shmserveclose(second);
  shm.closefn(b.get(), idle, F_INPUT);
}

// ---- Pipes written for other nodes ----

TEST_F(JobsMem, ForwardedPipeWritesWaitForTheTurnAndTheRoom) {
  answerprobe probe;
  void *r = pipe.open(c.get(), "fwd/32", F_INPUT);
  void *local = pipe.open(a.get(), "fwd", F_OUTPUT);
  EXPECT_EQ(pipe.write(a.get(), local, "local"), 5);
  int streamrecord = 0;  // the identity of the forwarded writer
  const char *error = nullptr;
  jobspipehandle *remote = pipeserveopen("fwd", &streamrecord, &error);
  ASSERT_NE(remote, nullptr) << error;
  ASSERT_TRUE(pipeservewrite(remote, "w1", 2, "remote", 6));
  EXPECT_TRUE(answers.empty());  // the local writer holds the turn
  pipe.closefn(a.get(), local, F_OUTPUT);
  EXPECT_EQ(answers, std::vector<std::string>{"w1/3/"});
  // No room for twenty more bytes and a marker: it waits for the reader.
  ASSERT_TRUE(pipeservewrite(remote, "w2", 2, "abcdefghijklmnopqrst", 20));
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(pipe.read(c.get(), r, 100), "local");
  EXPECT_EQ(pipe.read(c.get(), r, 100), "remote");
  EXPECT_EQ(answers, (std::vector<std::string>{"w1/3/", "w2/3/"}));
  pipeserveclose(remote);
  EXPECT_EQ(pipe.read(c.get(), r, 100), "abcdefghijklmnopqrst");
  pipe.closefn(c.get(), r, F_INPUT);
}

TEST_F(JobsMem, ForwardedPipeWriterThatLeavesFailsItsWriteInProgressAndDropsTheWaitingOne) {
  answerprobe probe;
  void *r = pipe.open(c.get(), "gone/16", F_INPUT);
  int first = 0, second = 0;
  const char *error = nullptr;
  jobspipehandle *holder = pipeserveopen("gone", &first, &error);
  jobspipehandle *waiter = pipeserveopen("gone", &second, &error);
  ASSERT_TRUE(pipeservewrite(holder, "h1", 2, "0123456789", 10));  // written, holds the turn
  ASSERT_TRUE(pipeservewrite(holder, "h2", 2, "abcdefghij", 10));  // waits for room
  ASSERT_TRUE(pipeservewrite(waiter, "x1", 2, "other", 5));        // waits for the turn
  // Each writer has one write at a time: the next before its answer is refused.
  EXPECT_FALSE(pipeservewrite(holder, "h3", 2, "z", 1));
  EXPECT_FALSE(pipeservewrite(waiter, "x2", 2, "z", 1));
  pipeserveclose(waiter);
  pipeserveclose(holder);
  EXPECT_EQ(answers, (std::vector<std::string>{"h1/3/", "x1/0/", "h2/-1/Write failed (syncstream)."}));
  EXPECT_EQ(pipe.read(c.get(), r, 100), "0123456789");
  pipe.closefn(c.get(), r, F_INPUT);
  EXPECT_EQ(pipeserveopen("1bad", &first, &error), nullptr);
  EXPECT_STREQ(error, "invalid file name");
}

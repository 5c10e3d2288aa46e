// Rate of kvjobs' memory pipes against pipe(2): one writer thread and one reader thread
// move the same bytes in 64 KB writes, through a memory pipe read in the default
// (message) mode, through one read in "nonblock," mode, and through a pipe(2) between two
// threads of this process. Prints MB/s of each and the ratio of each memory pipe to
// pipe(2); exits 1 when a ratio is below 0.8.
// Usage: jobs_mempipe_rate [MEGABYTES]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "jobsdrv.h"
#include "kvplat_time.h"

namespace {

constexpr int kChunk = 64 * 1024;
constexpr int kRounds = 3;  // the best of three runs counts

int nointerrupt(kvexecctx *) { return 0; }
void noioerr(kvexecctx *, const char *) {}
int nomsg(kvexecctx *, const char *, ...) { return 0; }

struct fakectx {
  kvctxhead head{};
  kvexecctx *get() { return reinterpret_cast<kvexecctx *>(&head); }
};

template <class Fn>
Fn op(int code) {
  for (const kviodrvop *o = jobs_pipeops; o->code != KVIODRV_END; ++o)
    if (o->code == code) return reinterpret_cast<Fn>(o->value);
  return nullptr;
}

// Seconds to move `total` bytes through the memory pipe opened by the reader as `name`.
double mempipeseconds(const char *readername, const char *writername, size_t total) {
  auto open = op<kviodrv_openfn>(KVIODRV_OPEN);
  auto close = op<kviodrv_closefn>(KVIODRV_CLOSE);
  auto read = op<kviodrv_readfn>(KVIODRV_READ);
  auto write = op<kviodrv_writefn>(KVIODRV_WRITE);
  fakectx reader, writer;
  kvopeninfo in{}, out{};
  out.mode = F_OUTPUT;
  void *r = open(reader.get(), &in, readername, nullptr, nullptr);
  void *w = open(writer.get(), &out, writername, nullptr, nullptr);
  if (!r || !w) {
    std::fprintf(stderr, "cannot open the memory pipe\n");
    std::exit(2);
  }
  const std::vector<char> chunk(kChunk, 'x');
  std::vector<char> buffer(kChunk);
  const int64_t start = kvplat::monotonic_ns();
  std::thread producer([&] {
    for (size_t sent = 0; sent < total; sent += kChunk) write(writer.get(), w, chunk.data(), kChunk);
  });
  for (size_t got = 0; got < total;) got += static_cast<size_t>(read(reader.get(), r, buffer.data(), kChunk));
  producer.join();
  const double seconds = static_cast<double>(kvplat::monotonic_ns() - start) / 1e9;
  close(writer.get(), w, F_OUTPUT);
  close(reader.get(), r, F_INPUT);
  return seconds;
}

double pipeseconds(size_t total) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(2);
  const std::vector<char> chunk(kChunk, 'x');
  std::vector<char> buffer(kChunk);
  const int64_t start = kvplat::monotonic_ns();
  std::thread producer([&] {
    for (size_t sent = 0; sent < total;) {
      const ssize_t n = ::write(fds[1], chunk.data(), kChunk);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  for (size_t got = 0; got < total;) {
    const ssize_t n = ::read(fds[0], buffer.data(), kChunk);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  producer.join();
  const double seconds = static_cast<double>(kvplat::monotonic_ns() - start) / 1e9;
  ::close(fds[0]);
  ::close(fds[1]);
  return seconds;
}

template <class Run>
double bestrate(size_t total, Run run) {
  double best = 1e30;
  for (int k = 0; k < kRounds; ++k) best = std::min(best, run());
  return static_cast<double>(total) / 1048576.0 / best;
}

}  // namespace

int main(int argc, char **argv) {
  static kvnitable ni{};
  ni.chkinterrupt = nointerrupt;
  ni.setioerr = noioerr;
  ni.dispmsg = nomsg;
  kvmod_setni(reinterpret_cast<const void *const *>(&ni));
  const size_t megabytes = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 256;
  const size_t total = std::max<size_t>(1, megabytes) * 1048576;
  const double piperate = bestrate(total, [&] { return pipeseconds(total); });
  const double blocking = bestrate(total, [&] { return mempipeseconds("rate", "rate", total); });
  const double nonblock = bestrate(total, [&] { return mempipeseconds("nonblock,ratenb", "ratenb", total); });
  std::printf("pipe(2)            %9.1f MB/s\n", piperate);
  std::printf("mempipe            %9.1f MB/s  %.2f of pipe(2)\n", blocking, blocking / piperate);
  std::printf("mempipe nonblock   %9.1f MB/s  %.2f of pipe(2)\n", nonblock, nonblock / piperate);
  return blocking >= 0.8 * piperate && nonblock >= 0.8 * piperate ? 0 : 1;
}

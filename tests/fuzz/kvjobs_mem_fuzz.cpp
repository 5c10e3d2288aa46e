// libFuzzer target of kvjobs' memory drivers. The input's first line is a name that both
// drivers are asked to open, for reading and for writing (a name either opens or is
// refused with a reason; nothing else); the rest is a script of writes, closes and reads
// on one memory pipe with one writer at a time, checked against a plain model of the
// messages: every read gives the bytes the model says, never a byte of two messages, and
// the size is the queued bytes without the marks between messages.
// Built only with clang (KAVRI_FUZZ); not a unit test.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "modules/jobs/jobsdrv.h"

namespace {

int nointerrupt(kvexecctx *) { return 0; }
void noioerr(kvexecctx *, const char *) {}
int nomsg(kvexecctx *, const char *, ...) { return 0; }

constexpr uint64_t kRoom = 65536;  // the pipe's buffer: the script never waits for room

template <class Fn>
Fn op(const kviodrvop *ops, int code) {
  for (; ops->code != KVIODRV_END; ++ops)
    if (ops->code == code) return reinterpret_cast<Fn>(ops->value);
  std::abort();
}

struct fakectx {
  kvctxhead head{};
  kvexecctx *get() { return reinterpret_cast<kvexecctx *>(&head); }
};

void *openwith(const kviodrvop *ops, kvexecctx *ctx, const char *name, int mode) {
  kvopeninfo info{};
  info.mode = mode;
  return op<kviodrv_openfn>(ops, KVIODRV_OPEN)(ctx, &info, name, nullptr, nullptr);
}

// Opens and closes `name` with both drivers in both directions.
void trynames(const std::string &name) {
  fakectx ctx;
  for (const kviodrvop *ops : {jobs_shmops, jobs_pipeops})
    for (int mode : {F_INPUT, F_OUTPUT, F_OUTPUT | F_APPEND})
      if (void *h = openwith(ops, ctx.get(), name.c_str(), mode))
        op<kviodrv_closefn>(ops, KVIODRV_CLOSE)(ctx.get(), h, mode);
  op<kviodrv_deletefn>(jobs_shmops, KVIODRV_DELETE)(nullptr, "*");
  op<kviodrv_deletefn>(jobs_pipeops, KVIODRV_DELETE)(nullptr, "*");
}

// The pipe as its reader should see it: complete messages, then the one being written.
struct expected {
  std::deque<std::string> complete;
  std::string current;

  uint64_t queued() const {
    uint64_t n = current.size() + 4 * complete.size();
    for (const auto &m : complete) n += m.size();
    return n;
  }
  std::string read(size_t length) {
    std::string &from = complete.empty() ? current : complete.front();
    const std::string got = from.substr(0, length);
    from.erase(0, got.size());
    if (!complete.empty() && complete.front().empty()) complete.pop_front();
    return got;
  }
};

void runscript(const uint8_t *data, size_t size) {
  auto close = op<kviodrv_closefn>(jobs_pipeops, KVIODRV_CLOSE);
  auto read = op<kviodrv_readfn>(jobs_pipeops, KVIODRV_READ);
  auto write = op<kviodrv_writefn>(jobs_pipeops, KVIODRV_WRITE);
  auto pipesize = op<kviodrv_sizefn>(jobs_pipeops, KVIODRV_SIZE);
  fakectx reader, writer;
  void *r = openwith(jobs_pipeops, reader.get(), "script/64k", F_INPUT);
  void *w = nullptr;
  expected model;
  char buffer[512];
  for (size_t at = 0; at + 1 < size; at += 2) {
    const int length = data[at + 1];
    switch (data[at] % 3) {
      case 0: {  // write `length` bytes
        if (model.queued() + static_cast<uint64_t>(length) + 8 > kRoom) break;
        if (!w) w = openwith(jobs_pipeops, writer.get(), "script", F_OUTPUT);
        std::string bytes(static_cast<size_t>(length), static_cast<char>('a' + at % 26));
        if (write(writer.get(), w, bytes.data(), length) != length) std::abort();
        model.current += bytes;
        break;
      }
      case 1:  // the writer closes: its message ends
        if (!w) break;
        close(writer.get(), w, F_OUTPUT);
        w = nullptr;
        if (!model.current.empty()) model.complete.push_back(std::move(model.current));
        model.current.clear();
        break;
      default: {  // read at most `length` bytes when something is queued
        if (model.queued() == 0 || length == 0) break;
        const int got = read(reader.get(), r, buffer, length);
        if (std::string(buffer, static_cast<size_t>(got)) != model.read(static_cast<size_t>(length))) std::abort();
        break;
      }
    }
    uint64_t held = model.current.size();
    for (const auto &m : model.complete) held += m.size();
    if (pipesize(nullptr, "script") != static_cast<int64_t>(held)) std::abort();
  }
  if (w) close(writer.get(), w, F_OUTPUT);
  close(reader.get(), r, F_INPUT);
  op<kviodrv_deletefn>(jobs_pipeops, KVIODRV_DELETE)(nullptr, "script");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static kvnitable ni{};
  ni.chkinterrupt = nointerrupt;
  ni.setioerr = noioerr;
  ni.dispmsg = nomsg;
  kvmod_setni(reinterpret_cast<const void *const *>(&ni));
  const uint8_t *newline = static_cast<const uint8_t *>(std::memchr(data, '\n', size));
  const size_t namelength = newline ? static_cast<size_t>(newline - data) : size;
  trynames(std::string(reinterpret_cast<const char *>(data), namelength));
  if (newline) runscript(newline + 1, size - namelength - 1);
  return 0;
}

// kvjobs' six I/O drivers and what the memory drivers share (see jobsdrv.h).
#include "jobsdrv.h"

#include <charconv>
#include <cstring>
#include <mutex>
#include <random>

#include "jobsconn.h"
#include "jobsrmt.h"
#include "kvda_rt.h"

namespace {

// The digits of a number in the base its prefix names; false when there are none or the
// value does not fit 64 bits.
bool parsebased(const char **p, uint64_t *value) {
  const char *s = *p;
  int base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  } else if (s[0] == '0') {
    base = 8;
  }
  const char *end = s + std::strlen(s);
  const auto [stop, error] = std::from_chars(s, end, *value, base);
  if (error != std::errc()) return false;
  *p = stop;
  return true;
}

}  // namespace

kviodrvdef jobs_drivers[] = {{"shmem", jobs_shmops}, {"mempipe", jobs_pipeops}, {"rcmd", jobs_rcmdops},
                             {"ksrv", jobs_ksrvops}, {"kssh", jobs_ksshops},    {"rmt", jobs_rmtops},
                             {nullptr, nullptr}};

// Forwarded requests of other nodes are answered over the node link.
void (*jobs_forwardanswer)(const char *, size_t, int, const char *, size_t) = rmtforwardanswer;

bool jobsvalidname(const char *name) { return name && *name && (KVCTYPE(*name) & KVCT_ALPHA); }

bool jobsparsesize(const char **p, uint64_t limit, uint64_t *value) {
  if (!(KVCTYPE(**p) & KVCT_DIGIT)) return false;
  uint64_t v;
  if (!parsebased(p, &v)) return false;
  uint64_t factor = 1;
  if (**p == 'k' || **p == 'K') factor = 1024;
  if (**p == 'm' || **p == 'M') factor = 1048576;
  if (factor > 1) {
    ++*p;
    if (v > limit / factor) return false;
    *value = v * factor;
    return true;
  }
  if (v > (limit & ~uint64_t(7))) return false;
  *value = jobsround8(v);
  return true;
}

int jobsdraw(int bound) {
  static std::mutex lock;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard<std::mutex> guard(lock);
  return std::uniform_int_distribution<int>(0, bound - 1)(generator);
}

void *jobsopenfail(kvexecctx *ctx, const char *text) {
  kvmod_ni()->setioerr(ctx, kvmod_gettext(jobs_messages, text));
  return nullptr;
}

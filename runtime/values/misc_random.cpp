// Random generators (the runtime's and one per model: Park and Miller's minimal standard
// generator with a Bays-Durham shuffle), the byte hash of values, unique identifiers of
// a run, the run's locale directory and interning into the running model's lexicon.
// Not for the internal functions that format values (misc_ifuncs.cpp).
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kvnls.h"
#include "runtime/foundation/paths.h"
#include "runtime/values/misc.h"

namespace {

constexpr int32_t kvrandmod = 2147483647;  // 2^31 - 1
constexpr int32_t kvrandmul = 16807;
constexpr int32_t kvrandq = 127773;      // kvrandmod / kvrandmul
constexpr int32_t kvrandr = 2836;        // kvrandmod % kvrandmul
constexpr int32_t kvranddiv = 67108864;  // 1 + (kvrandmod - 1) / 32
constexpr double kvrandscale = 4.656612875245797e-10;

// One step of the sequence by Schrage's decomposition (no 64-bit product needed, but
// the intermediate stays in range for every positive value).
int32_t kvrandstep(int32_t v) {
  int32_t k = v / kvrandq;
  int64_t next = static_cast<int64_t>(kvrandmul) * (v - k * kvrandq) - static_cast<int64_t>(kvrandr) * k;
  if (next < 0) next += kvrandmod;
  return static_cast<int32_t>(next);
}

std::mutex kvrtrandlock;
kvrandstate kvrtrand;  // the runtime's generator

// Milliseconds of the current UTC time of day, 1 at midnight.
int kvtimeofdayseed() {
  int jdn, ms;
  KVDAtime(&jdn, &ms, 0);
  return ms ? ms : 1;
}

}  // namespace

void kvrandseed(kvrandstate *st, int seed) {
  // |INT_MIN| does not fit: it seeds as the largest value.
  st->seq = seed >= 1 ? seed : seed == INT32_MIN ? INT32_MAX : -seed;
  for (int j = 39; j >= 0; j--) {
    st->seq = kvrandstep(st->seq);
    if (j < 32) st->table[j] = st->seq;
  }
  st->last = st->table[0];
}

double kvrandnext(kvrandstate *st) {
  st->seq = kvrandstep(st->seq);
  int j = st->last / kvranddiv;
  st->last = st->table[j];
  st->table[j] = st->seq;
  double r = st->last * kvrandscale;
  return r < 1.0 ? r : 0.0;
}

extern "C" {

KAVRI_EXPORT int kvhashbytes(void *, int seed, const void *data, size_t length) {
  // Thomas Wang's 32-bit integer mix over little-endian words: modules rely on these
  // exact values (native-interface slot 162).
  const auto mix = [](uint32_t x) {
    x = ~x + (x << 15);
    x ^= x >> 12;
    x *= 5;
    x ^= x >> 4;
    x *= 2057;
    return x ^ (x >> 16);
  };
  const auto *p = static_cast<const unsigned char *>(data);
  uint32_t h = static_cast<uint32_t>(seed);
  size_t k = 0;
  for (; k + 4 <= length; k += 4)
    h = mix(h ^ (p[k] | p[k + 1] << 8 | p[k + 2] << 16 | static_cast<uint32_t>(p[k + 3]) << 24));
  if (k < length) {
    uint32_t w = 0;
    for (size_t b = 0; k + b < length; ++b) w |= static_cast<uint32_t>(p[k + b]) << (8 * b);
    h = mix(h ^ w);
  }
  return static_cast<int>(h);
}

KAVRI_EXPORT double kvrandom(kvexecctx *ctx, int seed) {
  if (!ctx || !ctx->model) {
    std::lock_guard<std::mutex> hold(kvrtrandlock);
    if (seed != 0)
      kvrandseed(&kvrtrand, seed);
    else if (kvrtrand.last == 0)
      kvrandseed(&kvrtrand, kvtimeofdayseed());
    return kvrandnext(&kvrtrand);
  }
  kvmodel *m = ctx->model;
  auto *st = static_cast<kvrandstate *>(m->randstate);
  if (!st) {
    st = static_cast<kvrandstate *>(kvallocmem(&m->mem, sizeof(kvrandstate), KVALLOC_ZERO));
    m->randstate = st;
    while (seed == 0) seed = static_cast<int>(kvrandom(nullptr, 0) * 2147483647.0);
  }
  if (seed != 0) kvrandseed(st, seed);
  return kvrandnext(st);
}

KAVRI_EXPORT double kvgetrandom(kvexecctx *ctx) { return kvrandom(ctx, 0); }

KAVRI_EXPORT const char *kvnewmuid(kvexecctx *ctx) {
  kvmodel *m = ctx->model;
  char buf[64];
  auto tryid = [&](uint64_t count) -> const char * {
    int n = std::snprintf(buf, sizeof buf, "muid%" PRIx64 "_%06" PRIx64, m->runnumber, count);
    if (kvteststringl(m->lexicon, buf, static_cast<size_t>(n))) return nullptr;
    return kvregstringl(m->lexicon, buf, static_cast<size_t>(n));
  };
  auto start = static_cast<uint64_t>(kvrandom(nullptr, 0) * 16777216.0);
  for (uint64_t i = 0; i < 10; i++)
    if (const char *id = tryid(start + i)) return id;
  auto count = static_cast<uint64_t>(kvrandom(nullptr, 0) * 18446744073709551616.0);
  for (;; count++)
    if (const char *id = tryid(count)) return id;
}

KAVRI_EXPORT const char *kvctxregstring(kvexecctx *ctx, const char *text) {
  return kvregstring(ctx->model->lexicon, text);
}

KAVRI_EXPORT const char *kvctxregstringl(kvexecctx *ctx, const char *text, size_t length) {
  return kvregstringl(ctx->model->lexicon, text, length);
}

}  // extern "C"

const char *kvlocaledir(kvexecctx *ctx) {
  if (ctx->localedir) return ctx->localedir;
  char buf[kvpathmax];
  if (kvexpandfname(ctx, "./locale", buf, sizeof buf, KVEXP_CHECKONLY) != KVEXP_ALLOWED || !kvisdir(buf)) {
    kv_dblock();
    std::snprintf(buf, sizeof buf, "%s", kvintdefs.localedir ? kvintdefs.localedir : "");
    kv_dbunlock();
  }
  kvmodel *m = ctx->model;
  ctx->localedir = kvregstring(m->lexicon, buf);
  for (int i = 0; i < m->nbmsgdom; i++) QNLSsetlocaledir(static_cast<QNLSdomain *>(m->msgdoms[i]), ctx->localedir);
  return ctx->localedir;
}

// A test module that binds kvsystem's published table the way other modules do: find
// kvsystem by name, ask the runtime for its per-run context and table, call the entries.
// It includes nothing but the public headers and modules/common.
#include <string>

#include "kvda_ni.h"
#include "kvmod_ni.h"
#include "kvmod_peer.h"
#include "kvmod_table.h"
#include "kvsystem.h"

namespace {

// kvsystem's table and its per-run context for this run; null when the model lacks it.
const kvsys_table *bind(kvexecctx *ctx, void **sysctx) {
  kvmod_peer peer;
  if (kvmod_findpeer(ctx, "kvsystem", &peer) != 0 || !peer.ctxcell) return nullptr;
  *sysctx = *peer.ctxcell;
  return static_cast<const kvsys_table *>(peer.table);
}

// clientfill(t, n): the text given n bytes by kvsystem; shows the bytes, whether a zero
// follows them and the new length.
int clientfill(kvexecctx *ctx, void *) {
  auto *t = static_cast<kvsystext *>(kvmod_popptr(ctx));
  const int n = kvmod_popint(ctx);
  void *sys = nullptr;
  const kvsys_table *table = bind(ctx, &sys);
  std::string shown = "unbound";
  if (table) {
    char *p = table->textbuf(ctx, sys, t, n);
    const int len = table->textlen(ctx, sys, t);
    shown = p ? std::string(p, static_cast<size_t>(n)) + (p[n] == 0 ? "+zero" : "+nozero") : "null";
    shown += " length " + std::to_string(len);
  }
  kvmod_pushstr(ctx, shown.c_str());
  return 0;
}

// clientchars(t): what the two byte entries give for t ("null" for a null pointer).
int clientchars(kvexecctx *ctx, void *) {
  auto *t = static_cast<kvsystext *>(kvmod_popptr(ctx));
  void *sys = nullptr;
  const kvsys_table *table = bind(ctx, &sys);
  std::string shown = "unbound";
  if (table) {
    const char *w = table->textchars(ctx, sys, t);
    const char *r = table->textcharsany(ctx, sys, t);
    shown = std::string(w ? w : "null") + "/" + (r ? r : "null");
  }
  kvmod_pushstr(ctx, shown.c_str());
  return 0;
}

// clientenv(name, value): sets a private variable and reads it back through the table.
int clientenv(kvexecctx *ctx, void *) {
  const char *name = kvmod_popstr(ctx);
  const char *value = kvmod_popstr(ctx);
  void *sys = nullptr;
  const kvsys_table *table = bind(ctx, &sys);
  std::string shown = "unbound";
  if (table) {
    const int st = table->setenvpriv(ctx, sys, name, value);
    const char *got = table->getenvreg(ctx, sys, name);
    shown = std::to_string(st) + " " + (got ? got : "null");
  }
  kvmod_pushstr(ctx, shown.c_str());
  return 0;
}

const kvdsofct fcts[] = {
    {"clientfill", 1, 3, 2, "|text|i", clientfill},
    {"clientchars", 2, 3, 1, "|text|", clientchars},
    {"clientenv", 3, 3, 2, "ss", clientenv},
};
const char *const deps[] = {"kvsystem", nullptr};
const char *const types[] = {"kvsystem.text", nullptr};
const kvdsosvc svcs[] = {kvmod_svc_deplist(deps), kvmod_svc_exttypes(types)};
kvdsointer table = {0, nullptr, 3, const_cast<kvdsofct *>(fcts), 0, nullptr, 2, const_cast<kvdsosvc *>(svcs)};

}  // namespace

extern "C" __attribute__((visibility("default"))) int sysclient_init(const void *const *nitable, int *ifversion,
                                                                     int *version, kvdsointer **out) {
  kvmod_setni(nitable);
  *ifversion = 5024;
  *version = 1000000;
  *out = &table;
  return 0;
}

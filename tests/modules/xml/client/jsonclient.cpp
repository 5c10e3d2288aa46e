// A test module that reaches kvxml's published JSON reader the way other modules do:
// find kvxml by name, take its table, and parse with callbacks of its own. It includes
// nothing but the public headers and modules/common.
#include <string>

#include "kvda_ni.h"
#include "kvmod_ni.h"
#include "kvmod_peer.h"
#include "kvmod_table.h"
#include "kvxml.h"

namespace {

// What the callbacks saw, written as a compact trace (a scalar as kind:text/length); a
// stop after `stopat` events.
struct trace {
  std::string text;
  int events = 0;
  int stopat = 0;
};

int next(trace &t) { return ++t.events == t.stopat ? 7 : 0; }

std::string keyof(const char *key) { return key ? std::string(key) + "=" : std::string(); }

int onscalar(void *user, const char *key, int kind, const char *text, int length) {
  auto &t = *static_cast<trace *>(user);
  // The length in bytes shows what an escape became (two bytes for U+00E9).
  t.text += keyof(key) + std::to_string(kind) + ":" + std::string(text, static_cast<size_t>(length)) + "/" +
            std::to_string(length) + " ";
  return next(t);
}
int onopenobj(void *user, const char *key) {
  auto &t = *static_cast<trace *>(user);
  t.text += keyof(key) + "{ ";
  return next(t);
}
int oncloseobj(void *user) {
  auto &t = *static_cast<trace *>(user);
  t.text += "} ";
  return next(t);
}
int onopenarr(void *user, const char *key) {
  auto &t = *static_cast<trace *>(user);
  t.text += keyof(key) + "[ ";
  return next(t);
}
int onclosearr(void *user) {
  auto &t = *static_cast<trace *>(user);
  t.text += "] ";
  return next(t);
}

// jsonclientparse(file, stopat): the file parsed through kvxml's table; the trace and
// the reader's result.
int clientparse(kvexecctx *ctx, void *) {
  const std::string file = kvmod_popstr(ctx);
  trace t;
  t.stopat = kvmod_popint(ctx);
  std::string shown = "unbound";
  kvmod_peer peer;
  if (kvmod_findpeer(ctx, "kvxml", &peer) == 0 && peer.table) {
    const auto *xml = static_cast<const kvxml_table *>(peer.table);
    if (kvmod_ni()->openfile(ctx, 0, file.c_str()) < 0) {
      shown = "no file";
    } else {
      const jsoncallbacks callbacks = {onscalar, onopenobj, oncloseobj, onopenarr, onclosearr};
      const int result = xml->jsonparsestream(ctx, &t, &callbacks);
      kvmod_ni()->closefile(ctx, 0);
      shown = t.text + "-> " + std::to_string(result);
    }
  }
  kvmod_pushstr(ctx, shown.c_str());
  return 0;
}

// jsonclientnull(file): the file parsed with a table of null entries: only the result.
int clientnull(kvexecctx *ctx, void *) {
  const std::string file = kvmod_popstr(ctx);
  kvmod_peer peer;
  int result = -100;
  if (kvmod_findpeer(ctx, "kvxml", &peer) == 0 && peer.table && kvmod_ni()->openfile(ctx, 0, file.c_str()) >= 0) {
    const auto *xml = static_cast<const kvxml_table *>(peer.table);
    const jsoncallbacks none = {};
    result = xml->jsonparsestream(ctx, nullptr, &none);
    kvmod_ni()->closefile(ctx, 0);
  }
  kvmod_pushint(ctx, result);
  return 0;
}

const kvdsofct fcts[] = {
    {"jsonclientparse", 1, 3, 2, "si", clientparse},
    {"jsonclientnull", 2, 1, 1, "s", clientnull},
};
const char *const deps[] = {"kvxml", nullptr};
const kvdsosvc svcs[] = {kvmod_svc_deplist(deps)};
kvdsointer table = {0, nullptr, 2, const_cast<kvdsofct *>(fcts), 0, nullptr, 1, const_cast<kvdsosvc *>(svcs)};

}  // namespace

extern "C" __attribute__((visibility("default"))) int jsonclient_init(const void *const *nitable, int *ifversion,
                                                                      int *version, kvdsointer **out) {
  kvmod_setni(nitable);
  *ifversion = 5024;
  *version = 1000000;
  *out = &table;
  return 0;
}

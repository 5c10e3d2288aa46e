// A test module that binds kvsystem's published table the way other modules do: find
// kvsystem by name, ask the runtime for its per-run context and table, call the entries.
// It includes nothing but the public headers.
#include <cstdio>
#include <cstring>
#include <string>

#include "kvda_ni.h"
#include "kvsystem.h"

namespace {

const void *const *ni = nullptr;

union slot {
  int64_t i;
  void *p;
};
struct ctxhead {
  void *model;
  slot *sp;
};
slot *&top(kvexecctx *ctx) { return reinterpret_cast<ctxhead *>(ctx)->sp; }

template <class Fn>
Fn nislot(int n) {
  return reinterpret_cast<Fn>(const_cast<void *>(ni[n]));
}

// kvsystem's table and its per-run context for this run; null when the model lacks it.
void *const *bind(kvexecctx *ctx, void **sysctx) {
  void *m = nislot<void *(*)(const char *)>(KVNI_FINDDSO)("kvsystem");
  void *table = nullptr;
  void **cell = m ? nislot<void **(*)(kvexecctx *, void *, void **)>(KVNI_GETDSOCTX)(ctx, m, &table) : nullptr;
  if (!cell) return nullptr;
  *sysctx = *cell;
  return static_cast<void *const *>(table);
}

const char *intern(kvexecctx *ctx, const std::string &s) {
  return nislot<const char *(*)(kvexecctx *, const char *)>(KVNI_REGSTRING)(ctx, s.c_str());
}

// clientfill(t, n): the text given n bytes by kvsystem; shows the bytes, whether a zero
// follows them and the new length.
int clientfill(kvexecctx *ctx, void *) {
  auto *t = static_cast<kvsystext *>(top(ctx)->p);
  const int n = static_cast<int>(top(ctx)[-1].i);
  void *sys = nullptr;
  void *const *table = bind(ctx, &sys);
  std::string shown = "unbound";
  if (table) {
    char *p = reinterpret_cast<kvsys_textbuffn>(table[KVSYS_TEXTBUF])(ctx, sys, t, n);
    const int len = reinterpret_cast<kvsys_textlenfn>(table[KVSYS_TEXTLEN])(ctx, sys, t);
    shown = p ? std::string(p, static_cast<size_t>(n)) + (p[n] == 0 ? "+zero" : "+nozero") : "null";
    shown += " length " + std::to_string(len);
  }
  (--top(ctx))->p = const_cast<char *>(intern(ctx, shown));
  return 0;
}

// clientchars(t): what the two byte entries give for t ("null" for a null pointer).
int clientchars(kvexecctx *ctx, void *) {
  auto *t = static_cast<kvsystext *>(top(ctx)->p);
  void *sys = nullptr;
  void *const *table = bind(ctx, &sys);
  std::string shown = "unbound";
  if (table) {
    const char *w = reinterpret_cast<kvsys_textcharsfn>(table[KVSYS_TEXTCHARS])(ctx, sys, t);
    const char *r = reinterpret_cast<kvsys_textcharsanyfn>(table[KVSYS_TEXTCHARSANY])(ctx, sys, t);
    shown = std::string(w ? w : "null") + "/" + (r ? r : "null");
  }
  top(ctx)->p = const_cast<char *>(intern(ctx, shown));
  return 0;
}

// clientenv(name, value): sets a private variable and reads it back through the table.
int clientenv(kvexecctx *ctx, void *) {
  const auto *name = static_cast<const char *>(top(ctx)->p);
  const auto *value = static_cast<const char *>(top(ctx)[-1].p);
  void *sys = nullptr;
  void *const *table = bind(ctx, &sys);
  std::string shown = "unbound";
  if (table) {
    const int st = reinterpret_cast<kvsys_setenvprivfn>(table[KVSYS_SETENVPRIV])(ctx, sys, name, value);
    const char *got = reinterpret_cast<kvsys_getenvregfn>(table[KVSYS_GETENVREG])(ctx, sys, name);
    shown = std::to_string(st) + " " + (got ? got : "null");
  }
  (--top(ctx))->p = const_cast<char *>(intern(ctx, shown));
  return 0;
}

const kvdsofct fcts[] = {
    {"clientfill", 1, 3, 2, "|text|i", clientfill},
    {"clientchars", 2, 3, 1, "|text|", clientchars},
    {"clientenv", 3, 3, 2, "ss", clientenv},
};
const char *const deps[] = {"kvsystem", nullptr};
const char *const types[] = {"kvsystem.text", nullptr};
const kvdsosvc svcs[] = {{KVDSO_SVC_DEPLIST, const_cast<char **>(deps)},
                         {KVDSO_SVC_EXTTYPES, const_cast<char **>(types)}};
kvdsointer table = {0, nullptr, 3, const_cast<kvdsofct *>(fcts), 0, nullptr, 2, const_cast<kvdsosvc *>(svcs)};

}  // namespace

extern "C" __attribute__((visibility("default"))) int sysclient_init(const void *const *nitable, int *ifversion,
                                                                     int *version, kvdsointer **out) {
  ni = nitable;
  *ifversion = 5024;
  *version = 1000000;
  *out = &table;
  return 0;
}

// The eleven module parameters of kvssl: the table the runtime searches by name, and the
// hidden getter and setter routines (codes 0 and 1) that read and write them by number.
#include <cstdlib>
#include <cstring>

#include "kvmod_param.h"
#include "sslmod.h"

namespace {

enum {
  kSslDir,
  kCiphers,
  kTrustsrv,
  kCacerts,
  kSrvcrt,
  kSrvkey,
  kCltcrt,
  kCltkey,
  kPrivkey,
  kCipher,
  kDigest,
  kNbParams
};

constexpr int kRW = KVDSO_PAR_READ | KVDSO_PAR_WRITE;
const kvmod_param kParamList[kNbParams] = {
    {"ssl_dir", 3 | KVDSO_PAR_READ, ""}, {"https_ciphers", 3 | kRW, ""}, {"https_trustsrv", 4 | kRW, ""},
    {"https_cacerts", 3 | kRW, ""},      {"https_srvcrt", 3 | kRW, ""},  {"https_srvkey", 3 | kRW, ""},
    {"https_cltcrt", 3 | kRW, ""},       {"https_cltkey", 3 | kRW, ""},  {"ssl_privkey", 3 | kRW, ""},
    {"ssl_cipher", 3 | kRW, ""},         {"ssl_digest", 3 | kRW, ""},
};
const kvmod_params kParams = {kParamList, kNbParams};

int wrongnumber(kvexecctx *ctx) { return kvmod_error(ctx, ssl_messages, "SSL: Wrong control parameter number.\n"); }

// A string parameter as the model reads it: interned, the empty string for none.
void *interned(kvexecctx *ctx, const char *s) {
  return s && *s ? const_cast<char *>(kvmod_ni()->regstring(ctx, s)) : nullptr;
}

const char *ordefault(const char *s, const char *fallback) { return s && *s ? s : fallback; }
const char *orunset(const char *s) { return s && *s ? s : nullptr; }

// The CA bundle is kept as the expanded name the runtime's path rules accept; a refused
// name leaves it unset.
void setcacerts(kvexecctx *ctx, sslcontext *c, const char *name) {
  std::free(c->cacerts);
  c->cacerts = nullptr;
  if (!name || !*name) return;
  char path[kSslTextBuffer];
  if (kvmod_ni()->pathcheck(ctx, name, path, sizeof path, 0) == 0) c->cacerts = strdup(path);
}

}  // namespace

int sslfindparam(const char *name, int *typeword, int, kvexecctx *, void *) {
  return kvmod_findparam(kParams, name, typeword);
}

int sslnextparam(int index, const char **name, const char **descr, int *typeword) {
  return kvmod_nextparam(kParams, index, name, descr, typeword);
}

void sslfreecontext(sslcontext *c) {
  std::free(c->cacerts);
  std::free(c);
}

int sslparamget(kvexecctx *ctx, void *cv) {
  auto *c = static_cast<sslcontext *>(cv);
  kvslot *top = kvmod_top(ctx);
  switch (top->i) {
    case kSslDir:
      top->p = interned(ctx, ssl_state.dir.c_str());
      break;
    case kCiphers:
      top->p = interned(ctx, c->ciphers);
      break;
    case kTrustsrv:
      top->i = c->flags & 1;
      break;
    case kCacerts:
      top->p = interned(ctx, c->cacerts);
      break;
    case kSrvcrt:
      top->p = const_cast<char *>(c->srvcrt);
      break;
    case kSrvkey:
      top->p = const_cast<char *>(c->srvkey);
      break;
    case kCltcrt:
      top->p = const_cast<char *>(c->cltcrt);
      break;
    case kCltkey:
      top->p = const_cast<char *>(c->cltkey);
      break;
    case kPrivkey:
      top->p = const_cast<char *>(c->privkey);
      break;
    case kCipher:
      top->p = interned(ctx, c->cipher);
      break;
    case kDigest:
      top->p = interned(ctx, c->digest);
      break;
    default:
      return wrongnumber(ctx);
  }
  return 0;
}

int sslparamset(kvexecctx *ctx, void *cv) {
  auto *c = static_cast<sslcontext *>(cv);
  kvslot *top = kvmod_top(ctx);
  const int64_t number = top->i;
  const kvslot value = top[-1];
  const auto *s = static_cast<const char *>(value.p);
  switch (number) {
    case kCiphers:
      c->ciphers = ordefault(s, kSslDefaultCiphers);
      break;
    case kTrustsrv:
      c->flags = static_cast<int32_t>(value.i) ? c->flags | 1 : c->flags & ~1;
      break;
    case kCacerts:
      setcacerts(ctx, c, s);
      break;
    case kSrvcrt:
      c->srvcrt = orunset(s);
      break;
    case kSrvkey:
      c->srvkey = orunset(s);
      break;
    case kCltcrt:
      c->cltcrt = orunset(s);
      break;
    case kCltkey:
      c->cltkey = orunset(s);
      break;
    case kPrivkey:
      c->privkey = orunset(s);
      break;
    case kCipher:
      c->cipher = ordefault(s, kSslDefaultCipher);
      break;
    case kDigest:
      c->digest = ordefault(s, kSslDefaultDigest);
      break;
    default:
      return wrongnumber(ctx);
  }
  kvmod_top(ctx) -= 2;
  return 0;
}

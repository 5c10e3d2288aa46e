// The eleven module parameters of kvssl: the table the runtime searches by name, and the
// get and set switch behind the hidden routines (codes 0 and 1) that read and write them
// by number.
#include <cstdlib>
#include <cstring>

#include "kvmod_param.h"
#include "sslmod.h"

namespace {

// The numbers are positions in kParamList and the case labels of getparam and setparam, so a new
// parameter takes the same place in both lists, ahead of kNbParams, which sizes the table.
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
// Rows follow the enum order. Type 3 goes with the parameters kept as strings (value.p), type 4
// with the integer one (value.i). Only ssl_dir lacks the write flag, and setparam has no case for
// it.
const kvmod_param kParamList[kNbParams] = {
    {"ssl_dir", 3 | KVDSO_PAR_READ, ""}, {"https_ciphers", 3 | kRW, ""}, {"https_trustsrv", 4 | kRW, ""},
    {"https_cacerts", 3 | kRW, ""},      {"https_srvcrt", 3 | kRW, ""},  {"https_srvkey", 3 | kRW, ""},
    {"https_cltcrt", 3 | kRW, ""},       {"https_cltkey", 3 | kRW, ""},  {"ssl_privkey", 3 | kRW, ""},
    {"ssl_cipher", 3 | kRW, ""},         {"ssl_digest", 3 | kRW, ""},
};
// A string parameter as the model reads it: interned, the empty string for none.
void *interned(kvexecctx *ctx, const char *s) {
  return s && *s ? const_cast<char *>(kvmod_ni()->regstring(ctx, s)) : nullptr;
}

// The ciphers, cipher and digest fall back to a default, so setting an empty name never leaves
// them null. The file names go through orunset instead, where null means no name: sslloadprivkey
// then turns to its default file.
const char *ordefault(const char *s, const char *fallback) { return s && *s ? s : fallback; }
const char *orunset(const char *s) { return s && *s ? s : nullptr; }

// The CA bundle is kept as the expanded name the runtime's path rules accept; a refused
// name leaves it unset.
void setcacerts(kvexecctx *ctx, sslcontext *c, const char *name) {
  // The old name goes first and the pointer is cleared, so a refused name cannot leave a freed
  // pointer for getparam to read or sslfreecontext to free again.
  std::free(c->cacerts);
  c->cacerts = nullptr;
  if (!name || !*name) return;
  char path[kSslTextBuffer];
  if (kvmod_ni()->pathcheck(ctx, name, path, sizeof path, KVPATH_READ) == 0) c->cacerts = strdup(path);
}

int getparam(kvexecctx *ctx, void *cv, int number, kvslot *value) {
  auto *c = static_cast<const sslcontext *>(cv);
  switch (number) {
    case kSslDir:
      value->p = interned(ctx, ssl_state.dir.c_str());
      break;
    case kCiphers:
      value->p = interned(ctx, c->ciphers);
      break;
    case kTrustsrv:
      value->i = c->flags & 1;
      break;
    case kCacerts:
      value->p = interned(ctx, c->cacerts);
      break;
    case kSrvcrt:
      // The file names are handed back as the pointers setparam stored, without interning them
      // again.
      value->p = const_cast<char *>(c->srvcrt);
      break;
    case kSrvkey:
      value->p = const_cast<char *>(c->srvkey);
      break;
    case kCltcrt:
      value->p = const_cast<char *>(c->cltcrt);
      break;
    case kCltkey:
      value->p = const_cast<char *>(c->cltkey);
      break;
    case kPrivkey:
      value->p = const_cast<char *>(c->privkey);
      break;
    case kCipher:
      value->p = interned(ctx, c->cipher);
      break;
    case kDigest:
      value->p = interned(ctx, c->digest);
      break;
  }
  return 0;
}

int setparam(kvexecctx *ctx, void *cv, int number, kvslot value) {
  auto *c = static_cast<sslcontext *>(cv);
  const auto *s = static_cast<const char *>(value.p);
  switch (number) {
    case kCiphers:
      c->ciphers = ordefault(s, kSslDefaultCiphers);
      break;
    case kTrustsrv:
      // Only bit 0 changes: with flags at 5, a zero value gives 4 and any other value keeps 5.
      c->flags = static_cast<int32_t>(value.i) ? c->flags | 1 : c->flags & ~1;
      break;
    case kCacerts:
      setcacerts(ctx, c, s);
      break;
    case kSrvcrt:
      // The pointer is kept, not a copy, so the model's string has to outlive its use through the
      // context.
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
  }
  return 0;
}

}  // namespace

const kvmod_params ssl_params = {kParamList, kNbParams,     getparam,
                                 setparam,   &ssl_messages, "SSL: Wrong control parameter number.\n"};

void sslfreecontext(sslcontext *c) {
  // cacerts is the one string the context owns; the others are borrowed or constants. The context
  // itself is released with free, so it must come from malloc or calloc.
  std::free(c->cacerts);
  std::free(c);
}

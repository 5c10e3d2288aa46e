// Routines on whole files and algorithm names: the digest of a file, random numbers and
// random files, and the key, IV and digest sizes of named algorithms.
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "sslmod.h"

namespace {

constexpr int kChunk = 2048;
constexpr int kModeBinaryIn = 1;
constexpr int kModeBinaryOut = 3;

struct mdctxfree {
  void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
using mdctxptr = std::unique_ptr<EVP_MD_CTX, mdctxfree>;

// Replaces the routine's n arguments by an integer result.
int giveint(kvexecctx *ctx, int nargs, int value) {
  kvmod_top(ctx) -= nargs;
  kvmod_pushint(ctx, value);
  return 0;
}

bool openstream(kvexecctx *ctx, int mode, const char *name) {
  return *name && kvmod_ni()->openfile(ctx, mode, name) >= 0;
}

// Feeds the digest with the current input stream to its end: false on a read error.
bool digeststream(kvexecctx *ctx, EVP_MD_CTX *md) {
  unsigned char chunk[kChunk];
  int n;
  while ((n = kvmod_ni()->read_bytes(ctx, chunk, sizeof chunk)) > 0)
    EVP_DigestUpdate(md, chunk, static_cast<size_t>(n));
  return n == 0;
}

// The digest of the file `source` written to `destination`: its length, or -1.
int digestfile(kvexecctx *ctx, const EVP_MD *md, const char *source, const char *destination, int *status) {
  if (!openstream(ctx, kModeBinaryIn, source)) return -1;
  if (!openstream(ctx, kModeBinaryOut, destination)) {
    kvmod_ni()->closefile(ctx, 0);
    return -1;
  }
  mdctxptr mdctx(EVP_MD_CTX_new());
  if (!mdctx || !EVP_DigestInit_ex(mdctx.get(), md, nullptr)) {
    kvmod_ni()->closefile(ctx, 0);
    kvmod_ni()->closefile(ctx, 2);
    *status = kvmod_error(ctx, ssl_messages, "SSL: Out of memory error.\n");
    return -1;
  }
  const bool read = digeststream(ctx, mdctx.get());
  kvmod_ni()->closefile(ctx, 0);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  bool ok = read && EVP_DigestFinal_ex(mdctx.get(), digest, &length);
  if (ok) ok = kvmod_ni()->write_bytes(ctx, digest, static_cast<int>(length)) == 0;
  if (kvmod_ni()->closefile(ctx, 2) != 0) ok = false;
  return ok ? static_cast<int>(length) : -1;
}

// Pushes an empty name as the first argument of a shorter form: false without room.
bool pushdefaultname(kvexecctx *ctx) {
  if (!kvmod_canpush(ctx, 1)) return false;
  kvmod_pushptr(ctx, nullptr);
  return true;
}

}  // namespace

const EVP_MD *ssldigestbyname(const sslcontext *c, const char *name) {
  return EVP_get_digestbyname(name && *name ? name : c->digest);
}

const EVP_CIPHER *sslcipherbyname(const sslcontext *c, const char *name) {
  return EVP_get_cipherbyname(name && *name ? name : c->cipher);
}

int sslmsgdigest(kvexecctx *ctx, void *cv) {
  auto *c = static_cast<sslcontext *>(cv);
  const char *name = static_cast<const char *>(kvmod_arg(ctx, 0).p);
  const EVP_MD *md = ssldigestbyname(c, name);
  if (!md) return kvmod_error(ctx, ssl_messages, "SSL: Unknown digest method `%s'.\n", name ? name : c->digest);
  const char *source = static_cast<const char *>(kvmod_arg(ctx, 1).p);
  const char *destination = static_cast<const char *>(kvmod_arg(ctx, 2).p);
  int status = 0;
  const int length = digestfile(ctx, md, source ? source : "", destination ? destination : "", &status);
  return status ? status : giveint(ctx, 3, length);
}

int sslmsgdigestdefault(kvexecctx *ctx, void *cv) {
  return pushdefaultname(ctx) ? sslmsgdigest(ctx, cv) : KV_ST_NOSTACK;
}

int sslrandom(kvexecctx *ctx, void *) {
  if (!kvmod_canpush(ctx, 1)) return KV_ST_NOSTACK;
  int32_t value = 0;
  RAND_bytes(reinterpret_cast<unsigned char *>(&value), sizeof value);
  kvmod_pushint(ctx, value);
  return 0;
}

int sslrandomdata(kvexecctx *ctx, void *) {
  const char *file = kvmod_popstr(ctx);
  int count = kvmod_popint(ctx);
  if (count <= 0) return 0;
  if (!openstream(ctx, kModeBinaryOut, file)) return KV_ST_STREAM;
  unsigned char piece[256];
  while (count > 0) {
    const int n = count < static_cast<int>(sizeof piece) ? count : static_cast<int>(sizeof piece);
    if (RAND_bytes(piece, n) != 1 || kvmod_ni()->write_bytes(ctx, piece, n) != 0) break;
    count -= n;
  }
  if (kvmod_ni()->closefile(ctx, 2) != 0 && count == 0) count = -1;
  return count == 0 ? 0 : KV_ST_STREAM;
}

int sslkeysize(kvexecctx *ctx, void *cv) {
  const EVP_CIPHER *cipher = sslcipherbyname(static_cast<sslcontext *>(cv), kvmod_popstr(ctx));
  kvmod_pushint(ctx, cipher ? EVP_CIPHER_get_key_length(cipher) : -1);
  return 0;
}

int sslivsize(kvexecctx *ctx, void *cv) {
  const EVP_CIPHER *cipher = sslcipherbyname(static_cast<sslcontext *>(cv), kvmod_popstr(ctx));
  kvmod_pushint(ctx, cipher ? EVP_CIPHER_get_iv_length(cipher) : -1);
  return 0;
}

int sslmdsize(kvexecctx *ctx, void *cv) {
  const EVP_MD *md = ssldigestbyname(static_cast<sslcontext *>(cv), kvmod_popstr(ctx));
  kvmod_pushint(ctx, md ? EVP_MD_get_size(md) : -1);
  return 0;
}

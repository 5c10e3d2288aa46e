// Routines on whole files and algorithm names: the digest of a file, the signature of a
// file and its verification, random numbers and random files, and the key, IV and digest
// sizes of named algorithms.
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "sslkeys.h"

namespace {

constexpr int kChunk = 2048;
constexpr int kModeBinaryIn = 1;
constexpr int kModeBinaryOut = 3;

struct mdctxfree {
  void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
using mdctxptr = std::unique_ptr<EVP_MD_CTX, mdctxfree>;

// Feeds the digest with the current input stream to its end, in chunks of `size` bytes:
// false on a read error.
bool digeststream(kvexecctx *ctx, EVP_MD_CTX *md, std::vector<unsigned char> &chunk) {
  int n;
  while ((n = kvmod_ni()->read_bytes(ctx, chunk.data(), static_cast<unsigned>(chunk.size()))) > 0)
    EVP_DigestUpdate(md, chunk.data(), static_cast<size_t>(n));
  return n == 0;
}

// The current input read into a digest context set up for md, then closed: false on a
// read error.
bool digestinput(kvexecctx *ctx, const EVP_MD *md, EVP_MD_CTX *mdctx, std::vector<unsigned char> &chunk) {
  const bool read = EVP_DigestInit_ex(mdctx, md, nullptr) && digeststream(ctx, mdctx, chunk);
  kvmod_ni()->closefile(ctx, 0);
  return read;
}

// The chunk buffer of signing: the larger of 2048 bytes and the key size.
std::vector<unsigned char> chunkfor(const EVP_PKEY *key) {
  const int size = EVP_PKEY_get_size(key);
  return std::vector<unsigned char>(static_cast<size_t>(size > kChunk ? size : kChunk));
}

// The signature of source with key written to the signature file: its length, or -1.
int signfile(kvexecctx *ctx, const EVP_MD *md, EVP_PKEY *key, const char *source, const char *signature, int *status) {
  mdctxptr mdctx(EVP_MD_CTX_new());
  if (!mdctx) {
    *status = kvmod_error(ctx, ssl_messages, "SSL: Out of memory error.\n");
    return -1;
  }
  std::vector<unsigned char> chunk = chunkfor(key);
  if (!sslopenstream(ctx, kModeBinaryIn, source)) return -1;
  if (!sslopenstream(ctx, kModeBinaryOut, signature)) {
    kvmod_ni()->closefile(ctx, 0);
    return -1;
  }
  const bool read = digestinput(ctx, md, mdctx.get(), chunk);
  unsigned length = 0;
  bool ok = read && EVP_SignFinal(mdctx.get(), chunk.data(), &length, key) == 1 && length > 0;
  if (ok) ok = kvmod_ni()->write_bytes(ctx, chunk.data(), static_cast<int>(length)) == 0;
  if (kvmod_ni()->closefile(ctx, F_OUTPUT) != 0) ok = false;
  ERR_clear_error();
  return ok ? static_cast<int>(length) : -1;
}

// 1 when signature is the signature of source with key, 0 when not, -1 on failure.
int verifyfile(kvexecctx *ctx, const EVP_MD *md, EVP_PKEY *key, const char *source, const char *signature,
               int *status) {
  mdctxptr mdctx(EVP_MD_CTX_new());
  if (!mdctx) {
    *status = kvmod_error(ctx, ssl_messages, "SSL: Out of memory error.\n");
    return -1;
  }
  std::vector<unsigned char> chunk = chunkfor(key);
  if (!sslopenstream(ctx, kModeBinaryIn, source) || !digestinput(ctx, md, mdctx.get(), chunk)) return -1;
  if (!sslopenstream(ctx, kModeBinaryIn, signature)) return -1;
  const int got = kvmod_ni()->read_bytes(ctx, chunk.data(), static_cast<unsigned>(chunk.size()));
  kvmod_ni()->closefile(ctx, 0);
  if (got <= 0) return -1;
  const int verdict = EVP_VerifyFinal(mdctx.get(), chunk.data(), static_cast<unsigned>(got), key);
  ERR_clear_error();
  return verdict;
}

// The digest of the file `source` written to `destination`: its length, or -1.
int digestfile(kvexecctx *ctx, const EVP_MD *md, const char *source, const char *destination, int *status) {
  if (!sslopenstream(ctx, kModeBinaryIn, source)) return -1;
  if (!sslopenstream(ctx, kModeBinaryOut, destination)) {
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
  std::vector<unsigned char> chunk(kChunk);
  const bool read = digeststream(ctx, mdctx.get(), chunk);
  kvmod_ni()->closefile(ctx, 0);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  bool ok = read && EVP_DigestFinal_ex(mdctx.get(), digest, &length);
  if (ok) ok = kvmod_ni()->write_bytes(ctx, digest, static_cast<int>(length)) == 0;
  if (kvmod_ni()->closefile(ctx, 2) != 0) ok = false;
  return ok ? static_cast<int>(length) : -1;
}

}  // namespace

bool sslopenstream(kvexecctx *ctx, int mode, const char *name) {
  return *name && kvmod_ni()->openfile(ctx, mode, name) >= 0;
}

bool sslpushdefaultnames(kvexecctx *ctx, int n) {
  if (!kvmod_canpush(ctx, n)) return false;
  for (int i = 0; i < n; ++i) kvmod_pushptr(ctx, nullptr);
  return true;
}

const EVP_MD *ssldigestbyname(const sslcontext *c, const char *name) {
  return EVP_get_digestbyname(name && *name ? name : c->digest);
}

const EVP_MD *ssldigestarg(kvexecctx *ctx, const sslcontext *c, int k) {
  const char *name = sslargstr(ctx, k);
  const EVP_MD *md = ssldigestbyname(c, name);
  if (!md) kvmod_error(ctx, ssl_messages, "SSL: Unknown digest method `%s'.\n", *name ? name : c->digest);
  return md;
}

const EVP_CIPHER *sslcipherbyname(const sslcontext *c, const char *name) {
  return EVP_get_cipherbyname(name && *name ? name : c->cipher);
}

int sslmsgdigest(kvexecctx *ctx, void *cv) {
  auto *c = static_cast<sslcontext *>(cv);
  const EVP_MD *md = ssldigestarg(ctx, c, 0);
  if (!md) return KV_ST_REPORTED;
  const char *source = static_cast<const char *>(kvmod_arg(ctx, 1).p);
  const char *destination = static_cast<const char *>(kvmod_arg(ctx, 2).p);
  int status = 0;
  const int length = digestfile(ctx, md, source ? source : "", destination ? destination : "", &status);
  return status ? status : kvmod_intresult(ctx, 3, length);
}

int sslmsgdigestdefault(kvexecctx *ctx, void *cv) {
  return sslpushdefaultnames(ctx, 1) ? sslmsgdigest(ctx, cv) : KV_ST_NOSTACK;
}

int sslmsgsign(kvexecctx *ctx, void *cv) {
  auto *c = static_cast<sslcontext *>(cv);
  const EVP_MD *md = ssldigestarg(ctx, c, 0);
  if (!md) return KV_ST_REPORTED;
  const char *keyfile = *sslargstr(ctx, 1) ? sslargstr(ctx, 1) : c->privkey;
  sslpkeyptr key(sslloadprivkey(ctx, keyfile, kSslPersonalKey));
  if (!key)
    return kvmod_error(ctx, ssl_messages, "SSL: Invalid private key `%s'.\n",
                       keyfile && *keyfile ? keyfile : kSslPersonalKey);
  int status = 0;
  const int length = signfile(ctx, md, key.get(), sslargstr(ctx, 2), sslargstr(ctx, 3), &status);
  return status ? status : kvmod_intresult(ctx, 4, length);
}

int sslmsgsigndefault(kvexecctx *ctx, void *cv) {
  return sslpushdefaultnames(ctx, 2) ? sslmsgsign(ctx, cv) : KV_ST_NOSTACK;
}

int sslmsgverify(kvexecctx *ctx, void *cv) {
  auto *c = static_cast<sslcontext *>(cv);
  const EVP_MD *md = ssldigestarg(ctx, c, 0);
  if (!md) return KV_ST_REPORTED;
  const char *source = sslargstr(ctx, 2);
  const char *signature = sslargstr(ctx, 3);
  if (!*source || !*signature) return kvmod_intresult(ctx, 4, -1);
  const char *keyfile = sslargstr(ctx, 1);
  sslpkeyptr key(sslloadpubkey(ctx, keyfile, nullptr));
  if (!key) return kvmod_error(ctx, ssl_messages, "SSL: Invalid public key `%s'.\n", *keyfile ? keyfile : "?");
  int status = 0;
  const int verdict = verifyfile(ctx, md, key.get(), source, signature, &status);
  return status ? status : kvmod_intresult(ctx, 4, verdict);
}

int sslmsgverifydefault(kvexecctx *ctx, void *cv) {
  return sslpushdefaultnames(ctx, 1) ? sslmsgverify(ctx, cv) : KV_ST_NOSTACK;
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
  // A count of 0 or less still opens the file (creating or emptying it) and writes
  // nothing; with no bytes left unwritten, not even a failed open stops the run.
  int count = std::max(kvmod_popint(ctx), 0);
  if (!sslopenstream(ctx, kModeBinaryOut, file)) return count == 0 ? 0 : KV_ST_STREAM;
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

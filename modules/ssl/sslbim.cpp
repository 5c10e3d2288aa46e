// Signatures and ciphers of BIM files (entries 10 to 19 of the published table): a
// SHA-256 RSA signature over the bytes of a file, and an AES-CFB8 cipher whose 32-byte
// session key is random or derived from a password file, wrapped with RSA-OAEP for each
// reader. The session number of a file (its header check word) salts the digest, the IV
// and the password key through the fixed mixing table, which is part of the file format:
// changing one byte of it makes every signed or encrypted file unreadable.
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "kvnls.h"
#include "kvssl.h"
#include "sslbim.h"
#include "ssldrv.h"
#include "sslkeys.h"

namespace {

// Both ciphers get a key of this size: AES-128 reads just its first 16 bytes, yet all 32 are
// derived and wrapped.
constexpr int kSessionKeySize = 32;
constexpr int kIvSize = 16;
constexpr int kWorkSize = 2048;
constexpr int kSigningPrefixSize = 8;
constexpr int kPasswordChunk = 1024;
constexpr int kFileNameEncoding = -3;

// One buffer serves all sessions, so a text returned through *err lasts only until the next
// setformatted call; callers must use or copy it before then.
char errbuf[256];  // formatted texts handed back through *err

void settext(char **err, const char *text) {
  if (err) *err = const_cast<char *>(kvmod_gettext(ssl_messages, text));
}

void setformatted(char **err, const char *format, const char *value) {
  // The format is translated before use, so a translation has to keep its single %s; snprintf cuts
  // long file names to fit.
  std::snprintf(errbuf, sizeof errbuf, kvmod_gettext(ssl_messages, format), value);
  if (err) *err = errbuf;
}

bool empty(const char *name) { return !name || !*name; }

// Writes the low byte first on any machine, so digests over the number agree across platforms:
// 0x01020304 becomes 04 03 02 01. The number itself is returned unchanged.
uint32_t le32(uint32_t n, unsigned char out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(n >> (8 * i));
  return n;
}

// Consecutive values of i walk the table from position n % kSslMixSize and wrap at its end, so any
// n is a valid start.
unsigned char mix(uint32_t n, int i) { return sslmixtable[(n + static_cast<uint32_t>(i)) % kSslMixSize]; }

// Mode 0 signs and needs the private key; mode 1 verifies and leaves key null, as the public key
// is looked up at the end. The context is borrowed, not freed with the state.
struct signstate {
  int mode;
  sslcontext *context;
  EVP_MD_CTX *digest;
  EVP_PKEY *key;
};

// Mode 0 encrypts, with sessionkey filled at the start; mode 1 decrypts, with sessionkey filled
// later by sslcryptunwrap or sslcryptpwdkey. The key member is the private key for unwrapping and
// stays null until sslcryptloadkey succeeds.
struct cryptstate {
  int mode;
  sslcontext *context;
  EVP_CIPHER_CTX *cipher;
  EVP_PKEY *key;
  unsigned char sessionkey[kSessionKeySize];
  unsigned char work[kWorkSize];
};

// The OpenSSL free functions accept null, so this also disposes of a state whose setup stopped
// halfway.
void freesign(signstate *s) {
  EVP_MD_CTX_free(s->digest);
  EVP_PKEY_free(s->key);
  delete s;
}

// The session key and the last processed data are wiped first, because delete would leave them
// readable in the heap.
void freecrypt(cryptstate *s) {
  EVP_PKEY_free(s->key);
  EVP_CIPHER_CTX_free(s->cipher);
  OPENSSL_cleanse(s->sessionkey, sizeof s->sessionkey);
  OPENSSL_cleanse(s->work, sizeof s->work);
  delete s;
}

// ---- Derived values ----

// SHA-256 of the password file's bytes; a final line feed (and a carriage return right
// before it) is not part of the password. The last two bytes read are held back until
// the end of the file is known, so that the rule does not depend on how reads fall.
bool hashpasswordfile(kvexecctx *ctx, const char *name, EVP_MD_CTX *md, char **err) {
  if (kvmod_ni()->openfile(ctx, F_BINARY | F_SILENT, name) < 0) {
    setformatted(err, "failed to open password file `%s'", name);
    return false;
  }
  // Two extra bytes leave room for the held-back pair in front of a full chunk.
  unsigned char buffer[kPasswordChunk + 2];
  int held = 0;  // bytes at the start of buffer not yet hashed
  long long total = 0;
  bool readerror = false, digestok = true;
  for (;;) {
    const int n = kvmod_ni()->read_bytes(ctx, buffer + held, kPasswordChunk);
    if (n < 0) readerror = true;
    if (n <= 0) break;
    const int have = held + n;
    // For a file "secret\r\n" read at once, have is 8: six bytes are hashed and the line ending is
    // held. With two bytes or fewer nothing is hashed yet.
    const int hashnow = have > 2 ? have - 2 : 0;
    digestok = digestok && EVP_DigestUpdate(md, buffer, static_cast<size_t>(hashnow)) == 1;
    total += hashnow;
    std::memmove(buffer, buffer + hashnow, static_cast<size_t>(have - hashnow));
    held = have - hashnow;
  }
  kvmod_ni()->closefile(ctx, 0);
  // Just one line ending is dropped: "a\n\n" hashes as "a\n", and a carriage return without a line
  // feed after it stays part of the password.
  if (held > 0 && buffer[held - 1] == '\n') {
    --held;
    // The second test of held covers a file that is a lone line feed, where there is no byte
    // before it to look at.
    if (held > 0 && buffer[held - 1] == '\r') --held;
  }
  digestok = digestok && EVP_DigestUpdate(md, buffer, static_cast<size_t>(held)) == 1;
  total += held;
  OPENSSL_cleanse(buffer, sizeof buffer);
  // The total excludes the dropped line ending, so a file holding only "\r\n" counts as empty. A
  // read error discards the partial digest and gives the same message.
  if (readerror || total == 0) {
    setformatted(err, "password file `%s' is empty", name);
    return false;
  }
  if (!digestok) settext(err, "failed to generate encryption key");
  return digestok;
}

// The session key of a password file, or random bytes when no name is given.
bool sslpwdkey(kvexecctx *ctx, const char *passwordfile, uint32_t n, unsigned char key[kSessionKeySize], char **err) {
  // Without a password file the number n plays no part in the key, so a reader can get it only
  // from a wrapping.
  if (empty(passwordfile)) {
    if (RAND_bytes(key, kSessionKeySize) == 1) return true;
    settext(err, "failed to generate encryption key");
    return false;
  }
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  if (!md) {
    settext(err, "out of memory");
    return false;
  }
  bool ok = EVP_DigestInit_ex(md, ssl_state.sha256, nullptr) == 1;
  if (!ok) settext(err, "failed to generate encryption key");
  // hashpasswordfile sets its own message on failure, so none is added here that would overwrite
  // it.
  ok = ok && hashpasswordfile(ctx, passwordfile, md, err);
  unsigned char d[kSessionKeySize], number[4];
  le32(n, number);
  unsigned int length = 0;
  // The first digest covers the password followed by the four bytes of n, so one password gives
  // different keys for different session numbers.
  if (ok &&
      (EVP_DigestUpdate(md, number, 4) != 1 || EVP_DigestFinal_ex(md, d, &length) != 1 || length != kSessionKeySize)) {
    ok = false;
    settext(err, "failed to generate encryption key");
  }
  if (ok) {
    // The key is the SHA-256 of the first digest XORed with 32 table bytes. Encryption and
    // decryption both come through here, so any change in these steps makes existing
    // password-encrypted files undecryptable.
    for (int i = 0; i < kSessionKeySize; ++i) d[i] ^= mix(n, i);
    ok = EVP_Digest(d, kSessionKeySize, key, &length, ssl_state.sha256, nullptr) == 1 && length == kSessionKeySize;
    if (!ok) settext(err, "failed to generate encryption key");
  }
  OPENSSL_cleanse(d, sizeof d);
  EVP_MD_CTX_free(md);
  return ok;
}

// The IV is the MD5 of 12 bytes: n in little-endian order, then table entries n+4 to n+11. It
// depends on n alone, so the decrypting side can rebuild it; MD5's 16-byte result is exactly
// kIvSize.
bool ssliv(uint32_t n, unsigned char iv[kIvSize]) {
  unsigned char input[12];
  le32(n, input);
  for (int i = 0; i < 8; ++i) input[4 + i] = mix(n, 4 + i);
  unsigned int length = 0;
  return EVP_Digest(input, sizeof input, iv, &length, ssl_state.md5, nullptr) == 1 && length == kIvSize;
}

// Sets the session key and IV of a decrypting session.
bool keydecryption(cryptstate *s, uint32_t n, char **err) {
  unsigned char iv[kIvSize];
  // A null cipher argument keeps the one chosen in sslcryptstart, so only the key and the IV are
  // set here.
  if (!ssliv(n, iv) || EVP_DecryptInit_ex(s->cipher, nullptr, nullptr, s->sessionkey, iv) != 1) {
    settext(err, "failed to initialise cipher context");
    return false;
  }
  return true;
}

// A key context on the key set up for OAEP: null after "could not create SSL context".
EVP_PKEY_CTX *oaepcontext(EVP_PKEY *key, bool encrypt, char **err) {
  EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new(key, nullptr);
  // Padding can be set only after the encrypt or decrypt init. On success the caller owns the
  // context and must free it.
  const bool ok = pc && (encrypt ? EVP_PKEY_encrypt_init(pc) : EVP_PKEY_decrypt_init(pc)) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_OAEP_PADDING) == 1;
  if (ok) return pc;
  EVP_PKEY_CTX_free(pc);
  ERR_clear_error();
  settext(err, "could not create SSL context");
  return nullptr;
}

// The key a wrapping names: the reader's private key (its public half wraps) or a
// public key. Null after the message.
EVP_PKEY *wrappingkey(kvexecctx *ctx, const cryptstate *s, const char *keyfile, bool privatekey, char **err) {
  if (privatekey) {
    // The context's own private key wins over keyfile here, whereas sslcryptloadkey prefers
    // keyfile.
    const char *own = s->context && !empty(s->context->privkey) ? s->context->privkey : nullptr;
    const char *name = own ? own : keyfile;
    EVP_PKEY *key = sslloadprivkey(ctx, name, kSslPersonalKey);
    ERR_clear_error();
    if (!key) setformatted(err, "failed to load private key from `%s'", empty(name) ? kSslPersonalKey : name);
    return key;
  }
  if (empty(keyfile)) {
    settext(err, "empty public key file name");
    return nullptr;
  }
  EVP_PKEY *key = sslloadpubkey(ctx, keyfile, nullptr);
  if (!key) setformatted(err, "failed to load public key from `%s'", keyfile);
  return key;
}

// "personal.key" in the module directory, read straight from the file system.
EVP_PKEY *readpersonalkey() {
  // The directory is joined as it stands, so it must already end with a separator.
  const std::string path = ssl_state.dir + kSslPersonalKey;
  int length = 0;
  const char *name =
      static_cast<const char *>(QNLSconvstrto(kFileNameEncoding, path.c_str(), static_cast<int>(path.size()), &length));
  // A failed name conversion or open leaves the bio null, which ends in a null key; the caller
  // reports it.
  sslbioptr b(name ? BIO_new_file(name, "rb") : nullptr);
  EVP_PKEY *key = b ? sslreadpemkey(b.get(), true) : nullptr;
  ERR_clear_error();
  return key;
}

}  // namespace

// These checks tie each function to its published pointer type, so a changed signature stops the
// build instead of breaking callers that go through the table.
static_assert(std::is_same_v<decltype(&sslsignstart), kvssl_signstartfn>);
static_assert(std::is_same_v<decltype(&sslsignadd), kvssl_signaddfn>);
static_assert(std::is_same_v<decltype(&sslsignend), kvssl_signendfn>);
static_assert(std::is_same_v<decltype(&sslcryptstart), kvssl_cryptstartfn>);
static_assert(std::is_same_v<decltype(&sslcryptwrapkey), kvssl_cryptwrapkeyfn>);
static_assert(std::is_same_v<decltype(&sslcryptrun), kvssl_cryptrunfn>);
static_assert(std::is_same_v<decltype(&sslcryptloadkey), kvssl_cryptloadkeyfn>);
static_assert(std::is_same_v<decltype(&sslcryptunwrap), kvssl_cryptunwrapfn>);
static_assert(std::is_same_v<decltype(&sslcryptpwdkey), kvssl_cryptpwdkeyfn>);
static_assert(std::is_same_v<decltype(&sslcryptend), kvssl_cryptendfn>);

// A const array has internal linkage by default; extern makes this one visible to other source
// files.
extern const unsigned char sslmixtable[kSslMixSize] = {
    0xd5, 0x5c, 0x1e, 0x4a, 0x06, 0xfa, 0x42, 0x35, 0x37, 0xad, 0xd2, 0xf0, 0xdb, 0xce, 0x06, 0xe6,
    0x86, 0x06, 0xcb, 0x29, 0xb5, 0x50, 0xe4, 0x25, 0xdc, 0x44, 0x8b, 0xe9, 0xfd, 0x39, 0x58, 0x92,
    0x46, 0x8c, 0xce, 0x06, 0xcf, 0x6c, 0x02, 0x86, 0x9b, 0x72, 0xea, 0xca, 0x98, 0xee, 0xf6, 0x2b,
    0xba, 0xf1, 0x64, 0x6f, 0x44, 0x40, 0xce, 0xa6, 0x28, 0x8a, 0x34, 0x55, 0x44, 0x17, 0x85, 0xf4,
};

// ---- Signatures ----

void *sslsignstart(kvexecctx *ctx, int mode, const char *keyfile, unsigned n, char **err) {
  // The braces zero every member, which lets freesign run on a state without a digest or key.
  auto *s = new (std::nothrow) signstate{};
  if (s) s->digest = EVP_MD_CTX_new();
  if (!s || !s->digest) {
    if (s) freesign(s);
    settext(err, "out of memory");
    return nullptr;
  }
  s->mode = mode;
  if (mode == 0) {
    const char *name = empty(keyfile) ? nullptr : keyfile;
    s->key = sslloadprivkey(ctx, name, kSslPersonalKey);
    ERR_clear_error();
    if (!s->key) {
      freesign(s);
      setformatted(err, "failed to load private key from `%s'", name ? name : kSslPersonalKey);
      return nullptr;
    }
  }
  unsigned char prefix[kSigningPrefixSize];
  // Eight table bytes chosen by n are hashed ahead of the file, so a signature verifies only with
  // the same n. For n = 3 these are entries 3 to 10.
  for (int i = 0; i < kSigningPrefixSize; ++i) prefix[i] = mix(n, i);
  if (EVP_DigestInit_ex(s->digest, ssl_state.sha256, nullptr) != 1 ||
      EVP_DigestUpdate(s->digest, prefix, sizeof prefix) != 1) {
    freesign(s);
    settext(err, "out of memory");
    return nullptr;
  }
  s->context = sslowncontext(ctx);
  return s;
}

// An empty piece or a null state counts as success and changes nothing. How the bytes are split
// between calls does not matter, but their order does.
int sslsignadd(kvexecctx *, void *state, const void *bytes, int length) {
  auto *s = static_cast<signstate *>(state);
  if (!s || !bytes || length <= 0) return 0;
  return EVP_DigestUpdate(s->digest, bytes, static_cast<size_t>(length)) == 1 ? 0 : -1;
}

namespace {

// Returns 1 for a matching signature, 0 for a mismatch and -1 when no check was possible. The
// block is a fingerprint of kSslFpSize bytes, then the signature, which takes all the rest, so
// size must be exact.
int verifyblock(kvexecctx *ctx, signstate *s, const unsigned char *block, int size, const char *listfile, char **err) {
  if (size <= kSslFpSize) {
    settext(err, "verification error");
    return -1;
  }
  const char *lookup = nullptr;
  sslpkeyptr key(sslfindpubkey(ctx, s->context, listfile, block, &lookup));
  if (!key) {
    // The lookup supplies its own text for a missing key, and that is passed on as it is.
    if (err) *err = const_cast<char *>(lookup);
    return -1;
  }
  const int r = EVP_VerifyFinal(s->digest, block + kSslFpSize, static_cast<unsigned>(size - kSslFpSize), key.get());
  ERR_clear_error();
  if (r < 0) settext(err, "verification error");
  return r < 0 ? -1 : r == 1 ? 1 : 0;
}

int signblock(signstate *s, unsigned char *block, int size, char **err) {
  const int keysize = EVP_PKEY_get_size(s->key);
  // EVP_SignFinal is not told the buffer's size, so the room is checked beforehand: a 2048-bit RSA
  // key needs 256 bytes after the fingerprint.
  if (keysize <= 0 || size - kSslFpSize < keysize) {
    settext(err, "buffer too small for signature");
    return -1;
  }
  unsigned int length = 0;
  // The fingerprint written here is what verifyblock later uses to find the matching public key.
  if (sslkeyfp(s->key, block) != 0 || EVP_SignFinal(s->digest, block + kSslFpSize, &length, s->key) != 1) {
    ERR_clear_error();
    settext(err, "signature error");
    return -1;
  }
  return static_cast<int>(length) + kSslFpSize;
}

}  // namespace

// The state is freed whatever the result, so the handle must not be used again. Signing returns
// the bytes written, verifying returns 1 or 0, and both return -1 on failure; a null or empty
// buffer gives -1 without a message.
int sslsignend(kvexecctx *ctx, void *state, void *buffer, int size, const char *listfile, char **err) {
  if (err) *err = nullptr;
  auto *block = static_cast<unsigned char *>(buffer);
  auto *s = static_cast<signstate *>(state);
  if (!s) return -1;
  int result = -1;
  if (block && size > 0)
    result = s->mode == 1 ? verifyblock(ctx, s, block, size, listfile, err) : signblock(s, block, size, err);
  freesign(s);
  return result;
}

// ---- Ciphers ----

void *sslcryptstart(kvexecctx *ctx, int mode, const char *passwordfile, int strong, unsigned n, char **err) {
  auto *s = new (std::nothrow) cryptstate{};
  if (s) s->cipher = EVP_CIPHER_CTX_new();
  if (!s || !s->cipher) {
    if (s) freecrypt(s);
    settext(err, "out of memory");
    return nullptr;
  }
  s->mode = mode;
  const EVP_CIPHER *cipher = strong ? ssl_state.aes256cfb8 : ssl_state.aes128cfb8;
  // The block size of 1 guarantees as many bytes out as in, which sslcryptrun relies on to work in
  // place. The IV length must match what ssliv produces, and the key may be shorter than the
  // session key but not longer.
  if (!cipher || EVP_CIPHER_get_iv_length(cipher) != kIvSize || EVP_CIPHER_get_key_length(cipher) > kSessionKeySize ||
      EVP_CIPHER_get_block_size(cipher) != 1) {
    freecrypt(s);
    settext(err, "Internal error");
    return nullptr;
  }
  bool started;
  if (mode == 1) {
    // Only the cipher is set for decryption; sslcryptunwrap or sslcryptpwdkey must supply key and
    // IV before sslcryptrun.
    started = EVP_DecryptInit_ex(s->cipher, cipher, nullptr, nullptr, nullptr) == 1;
  } else {
    unsigned char iv[kIvSize];
    if (!sslpwdkey(ctx, passwordfile, n, s->sessionkey, err)) {
      freecrypt(s);
      return nullptr;
    }
    started = ssliv(n, iv) && EVP_EncryptInit_ex(s->cipher, cipher, nullptr, s->sessionkey, iv) == 1;
  }
  if (!started) {
    freecrypt(s);
    ERR_clear_error();
    settext(err, "failed to initialise cipher context");
    return nullptr;
  }
  s->context = sslowncontext(ctx);
  return s;
}

// Leaves the session key unchanged, so it can be called once per reader. It writes the reader's
// key fingerprint, then the wrapped key, and returns their joint length, or -1.
int sslcryptwrapkey(kvexecctx *ctx, void *state, const char *keyfile, int privatekey, void *buffer, int size,
                    char **err) {
  auto *s = static_cast<cryptstate *>(state);
  auto *block = static_cast<unsigned char *>(buffer);
  sslpkeyptr key(wrappingkey(ctx, s, keyfile, privatekey != 0, err));
  if (!key) return -1;
  const int keysize = EVP_PKEY_get_size(key.get());
  if (!block || keysize <= 0 || size - kSslFpSize < keysize) {
    settext(err, "buffer too small for RSA encryption");
    return -1;
  }
  EVP_PKEY_CTX *pc = oaepcontext(key.get(), true, err);
  if (!pc) return -1;
  // On entry length is the room available; EVP_PKEY_encrypt replaces it with the size written.
  size_t length = static_cast<size_t>(size - kSslFpSize);
  const bool ok = sslkeyfp(key.get(), block) == 0 &&
                  EVP_PKEY_encrypt(pc, block + kSslFpSize, &length, s->sessionkey, kSessionKeySize) == 1;
  EVP_PKEY_CTX_free(pc);
  if (!ok) {
    ERR_clear_error();
    settext(err, "RSA encryption failed");
    return -1;
  }
  return static_cast<int>(length) + kSslFpSize;
}

int sslcryptrun(kvexecctx *ctx, void *state, void *buffer, int length) {
  auto *s = static_cast<cryptstate *>(state);
  auto *bytes = static_cast<unsigned char *>(buffer);
  // The cipher's feedback carries over between steps and calls, so data must arrive in order,
  // though it may be split anywhere. A length of 5000 runs as 2048, 2048 and 904.
  for (int done = 0; done < length;) {
    const int step = length - done < kWorkSize ? length - done : kWorkSize;
    int out = 0;
    const int r = s->mode == 0 ? EVP_EncryptUpdate(s->cipher, s->work, &out, bytes + done, step)
                               : EVP_DecryptUpdate(s->cipher, s->work, &out, bytes + done, step);
    // On failure the steps already done stay converted in the caller's buffer, so its content is
    // no longer usable as a whole.
    if (r != 1 || out != step) {
      ERR_clear_error();
      kvmod_error(ctx, ssl_messages, "SSL: Internal error.\n");
      return -1;
    }
    std::memcpy(bytes + done, s->work, static_cast<size_t>(step));
    done += step;
  }
  return 0;
}

// Returns 1 on failure, not -1. The buffer must hold kSslFpSize bytes and receives the fingerprint
// of the loaded key, the same value sslcryptwrapkey puts before a wrapped key, so the two can be
// matched.
int sslcryptloadkey(kvexecctx *ctx, void *state, const char *keyfile, void *buffer, char **err) {
  auto *fingerprint = static_cast<unsigned char *>(buffer);
  auto *s = static_cast<cryptstate *>(state);
  const char *name = !empty(keyfile)                             ? keyfile
                     : s->context && !empty(s->context->privkey) ? s->context->privkey
                                                                 : nullptr;
  EVP_PKEY *key = nullptr;
  if (!name && !ssl_state.dir.empty()) {
    name = kSslPersonalKey;
    key = readpersonalkey();
  } else {
    key = sslloadprivkey(ctx, name, nullptr);
    ERR_clear_error();
  }
  if (!key || sslkeyfp(key, fingerprint) != 0) {
    EVP_PKEY_free(key);
    setformatted(err, "failed to load private key from `%s'", name ? name : "");
    return 1;
  }
  // The previous key is released only once the new one is loaded and fingerprinted; a failed call
  // leaves the session's key as it was.
  EVP_PKEY_free(s->key);
  s->key = key;
  return 0;
}

int sslcryptunwrap(kvexecctx *, void *state, const void *buffer, int length, unsigned n, char **err) {
  auto *s = static_cast<cryptstate *>(state);
  const auto *block = static_cast<const unsigned char *>(buffer);
  if (!s->key) {
    settext(err, "missing key");
    return -1;
  }
  // The fingerprint at the front is skipped without being compared; choosing the right block is up
  // to the caller.
  if (!block || length <= kSslFpSize) {
    settext(err, "failed to decrypt key");
    return -1;
  }
  EVP_PKEY_CTX *pc = oaepcontext(s->key, false, err);
  if (!pc) return -1;
  const size_t inlength = static_cast<size_t>(length - kSslFpSize);
  size_t outlength = 0;
  // The first call, with no output buffer, only asks for the largest possible size, such as 256
  // for a 2048-bit key; the second decrypts and sets the real length, which must be 32.
  bool ok = EVP_PKEY_decrypt(pc, nullptr, &outlength, block + kSslFpSize, inlength) == 1;
  std::basic_string<unsigned char> plain(ok ? outlength : 0, 0);
  ok = ok && EVP_PKEY_decrypt(pc, plain.data(), &outlength, block + kSslFpSize, inlength) == 1 &&
       outlength == kSessionKeySize;
  EVP_PKEY_CTX_free(pc);
  ERR_clear_error();
  if (ok) std::memcpy(s->sessionkey, plain.data(), kSessionKeySize);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!ok) {
    settext(err, "failed to decrypt key");
    return -1;
  }
  return keydecryption(s, n, err) ? 0 : -1;
}

int sslcryptpwdkey(kvexecctx *ctx, void *state, const char *passwordfile, unsigned n, char **err) {
  auto *s = static_cast<cryptstate *>(state);
  // sslpwdkey would answer an empty name with random bytes, which could never decrypt the file, so
  // the name is required here.
  if (empty(passwordfile)) {
    settext(err, "password file missing");
    return -1;
  }
  if (!sslpwdkey(ctx, passwordfile, n, s->sessionkey, err)) return -1;
  return keydecryption(s, n, err) ? 0 : -1;
}

// Frees the state on every path, so the handle is dead afterwards. Passing final as 0 drops an
// encrypting session without the closing step.
int sslcryptend(kvexecctx *ctx, void *state, int final, char **) {
  auto *s = static_cast<cryptstate *>(state);
  if (!s) return 0;
  int result = 0;
  if (s->mode == 0 && final) {
    int out = 0;
    // CFB8 adds no padding, so the closing step must yield no bytes; any output would mean data
    // missing from the file.
    if (EVP_EncryptFinal_ex(s->cipher, s->work, &out) != 1 || out != 0) {
      ERR_clear_error();
      kvmod_error(ctx, ssl_messages, "SSL: Internal error.\n");
      result = 1;
    }
  }
  freecrypt(s);
  return result;
}

// Test-only stand-in for the cryptography module kvssl: the entries 10 to 19 of its
// published table with trivial, deterministic "cryptography" (an FNV hash as the
// signature, an xorshift keystream as the cipher), so that the runtime's BIM bridge
// can be exercised without the real module. Built into the test tree only.
// Not for: any security; never installed.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fakessl.h"
#include "kvmod_table.h"

namespace {

// A signature block is the 16-byte key identifier and an 8-byte hash, 24 bytes; a wrapped key is
// the identifier and 32 more bytes, 48 in all, of which only the first four carry the key.
constexpr int kKeyIdSize = 16;
constexpr int kSignatureSize = kKeyIdSize + 8;
constexpr int kWrappedSize = kKeyIdSize + 32;
// Sixteen characters and the terminator; the copies and comparisons use kKeyIdSize bytes, so the
// terminator never reaches a block.
constexpr char kKeyId[kKeyIdSize + 1] = "FAKEKEY:personal";
constexpr const char *kMissingKey = "missing.key";

// Raised by make and lowered by destroy, so a context that is never ended shows up as a count
// above zero.
int live_contexts = 0;

// The buffer outlives the call because the caller gets the pointer through err; the next message
// on the same thread overwrites it.
char *message(const char *format, const char *value) {
  static thread_local char text[256];
  std::snprintf(text, sizeof text, format, value ? value : "");
  return text;
}

// The text is handed out uncopied, so it must be a literal or the buffer of message, and the
// receiver must not free it.
void fail(char **err, const char *text) {
  if (err) *err = const_cast<char *>(text);
}

// The state goes in and comes out, so hashing a stream in pieces gives the same value as hashing
// it at once. A length of zero returns h unchanged.
uint64_t fnv(uint64_t h, const void *data, int length) {
  const auto *p = static_cast<const unsigned char *>(data);
  for (int i = 0; i < length; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

uint64_t fnv_text(const char *text) { return fnv(0xcbf29ce484222325ull, text, static_cast<int>(std::strlen(text))); }

// The module's fixed table that salt offsets index.
unsigned char salt_table(int i) { return static_cast<unsigned char>(i * 37 + 11); }

struct SignCtx {
  int mode;
  uint64_t hash;
};

struct CipherCtx {
  int mode;
  int cipher;
  bool keyed;
  uint32_t session;  // the session key
  uint32_t state;    // the keystream
};

// The braces zero the object, so a new cipher context starts with keyed false.
template <typename T>
T *make() {
  ++live_contexts;
  return new T{};
}

template <typename T>
void destroy(T *p) {
  --live_contexts;
  delete p;
}

// Mode 0 signs and any other mode verifies; only signing looks at the key file name.
void *signstart(kvexecctx *, int mode, const char *keyfile, unsigned session, char **err) {
  if (mode == 0 && keyfile && std::strcmp(keyfile, kMissingKey) == 0) {
    fail(err, message("failed to load private key from `%s'", keyfile));
    return nullptr;
  }
  auto *s = make<SignCtx>();
  s->mode = mode;
  s->hash = 0xcbf29ce484222325ull;
  for (int i = 0; i < 8; ++i) {
    // Eight salt bytes start the hash. Session 9 begins with 9 * 37 + 11 = 344, cut to 88, and
    // session 10 with 125, so their signatures differ; the index wraps at 64.
    unsigned char b = salt_table((session + i) % 64);
    s->hash = fnv(s->hash, &b, 1);
  }
  return s;
}

int signadd(kvexecctx *, void *sctx, const void *bytes, int length) {
  if (bytes && length > 0) static_cast<SignCtx *>(sctx)->hash = fnv(static_cast<SignCtx *>(sctx)->hash, bytes, length);
  return 0;
}

// Signing returns the 24 bytes written. Verifying returns 1 for an equal hash, 0 for another hash
// and -1 for a block that is too short or has another identifier.
int signend(kvexecctx *, void *sctx, void *buffer, int length, const char *, char **err) {
  auto *s = static_cast<SignCtx *>(sctx);
  const uint64_t hash = s->hash;
  const int mode = s->mode;
  // The context goes before the checks, so the failing returns release it too; hash and mode are
  // copied out first for that reason. A null buffer thus just discards the context.
  destroy(s);
  if (!buffer) return -1;
  auto *b = static_cast<unsigned char *>(buffer);
  if (mode == 0) {
    if (length < kSignatureSize) {
      fail(err, "buffer too small for signature");
      return -1;
    }
    std::memcpy(b, kKeyId, kKeyIdSize);
    std::memcpy(b + kKeyIdSize, &hash, 8);
    return kSignatureSize;
  }
  if (length < kSignatureSize || std::memcmp(b, kKeyId, kKeyIdSize) != 0) {
    fail(err, "verification error");
    return -1;
  }
  return std::memcmp(b + kKeyIdSize, &hash, 8) == 0 ? 1 : 0;
}

// Starts the keystream of a session key for a session number (the "IV").
void key_cipher(CipherCtx *c, uint32_t key, unsigned session) {
  c->session = key;
  c->state = key ^ (static_cast<uint32_t>(session) * 2654435761u) ^ static_cast<uint32_t>(c->cipher != 0);
  // The xorshift steps map zero to zero, which would leave the data unenciphered.
  if (c->state == 0) c->state = 1;
  c->keyed = true;
}

uint32_t session_key(const char *text) { return static_cast<uint32_t>(fnv_text(text)); }

// In mode 0 the key text is required and starts the keystream at once. In other modes the context
// stays unkeyed until unwrap or pwdkey supplies the key.
void *cryptstart(kvexecctx *, int mode, const char *key, int cipher, unsigned session, char **err) {
  if (mode == 0 && (!key || !*key)) {
    fail(err, "failed to initialise cipher context");
    return nullptr;
  }
  auto *c = make<CipherCtx>();
  c->mode = mode;
  c->cipher = cipher;
  if (mode == 0) key_cipher(c, session_key(key), session);
  return c;
}

// The "wrapped" session key: the key identifier, then the key bytes xored with 0xa5.
int wrapkey(kvexecctx *, void *cctx, const char *keyfile, int ownkey, void *buffer, int length, char **err) {
  if (!ownkey && (!keyfile || !*keyfile)) {
    fail(err, "empty public key file name");
    return -1;
  }
  if (length < kWrappedSize) {
    fail(err, "buffer too small for RSA encryption");
    return -1;
  }
  auto *b = static_cast<unsigned char *>(buffer);
  std::memset(b, 0, kWrappedSize);
  std::memcpy(b, kKeyId, kKeyIdSize);
  const uint32_t key = static_cast<CipherCtx *>(cctx)->session;
  std::memcpy(b + kKeyIdSize, &key, sizeof key);
  // The identifier stays readable because unwrap compares it before undoing the xor.
  for (int i = kKeyIdSize; i < kWrappedSize; ++i) b[i] ^= 0xa5;
  return kWrappedSize;
}

// Works in place, and the same xor enciphers and deciphers. The state carries over between calls,
// so chunk sizes may differ on the two sides but the byte order may not.
int cryptrun(kvexecctx *, void *cctx, void *bytes, int length) {
  auto *c = static_cast<CipherCtx *>(cctx);
  if (!c->keyed) return -1;
  auto *p = static_cast<unsigned char *>(bytes);
  for (int i = 0; i < length; ++i) {
    c->state ^= c->state << 13;
    c->state ^= c->state >> 17;
    c->state ^= c->state << 5;
    p[i] ^= static_cast<unsigned char>(c->state >> 24);
  }
  return 0;
}

// Takes no length: the buffer must have room for 16 bytes. A null name is accepted, and failure is
// 1 here, not -1.
int loadkey(kvexecctx *, void *, const char *keyname, void *buffer, char **err) {
  if (keyname && std::strcmp(keyname, kMissingKey) == 0) {
    fail(err, message("failed to load private key from `%s'", keyname));
    return 1;
  }
  std::memcpy(buffer, kKeyId, kKeyIdSize);
  return 0;
}

int unwrap(kvexecctx *, void *cctx, const void *block, int length, unsigned session, char **err) {
  const auto *b = static_cast<const unsigned char *>(block);
  if (length < kWrappedSize || std::memcmp(b, kKeyId, kKeyIdSize) != 0) {
    fail(err, "failed to decrypt key");
    return -1;
  }
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = b[kKeyIdSize + i] ^ 0xa5;
  uint32_t key;
  std::memcpy(&key, bytes, sizeof key);
  key_cipher(static_cast<CipherCtx *>(cctx), key, session);
  return 0;
}

// Derives the key exactly as cryptstart does in mode 0, so the same text, session and cipher
// choice give the same keystream.
int pwdkey(kvexecctx *, void *cctx, const char *password, unsigned session, char **err) {
  if (!password || !*password) {
    fail(err, "password file missing");
    return -1;
  }
  key_cipher(static_cast<CipherCtx *>(cctx), session_key(password), session);
  return 0;
}

int cryptend(kvexecctx *, void *cctx, int, char **) {
  destroy(static_cast<CipherCtx *>(cctx));
  return 0;
}

int live(void) { return live_contexts; }

// kvssl's entries 10 to 19, the ones the bridge calls (the TLS entries stay null), then the
// tests' hook.
const fakessl_table published = {
    .ssl =
        {
            .tlsconnect0 = nullptr,
            .tlsserver = nullptr,
            .tlsaccept = nullptr,
            .tlscipher = nullptr,
            .tlsclose = nullptr,
            .tlswriteall = nullptr,
            .tlsread0 = nullptr,
            .tlssocket = nullptr,
            .tlserror = nullptr,
            .nop = nullptr,
            .signstart = signstart,
            .signadd = signadd,
            .signend = signend,
            .cryptstart = cryptstart,
            .cryptwrapkey = wrapkey,
            .cryptrun = cryptrun,
            .cryptloadkey = loadkey,
            .cryptunwrap = unwrap,
            .cryptpwdkey = pwdkey,
            .cryptend = cryptend,
            .tlsconnectopt = nullptr,
            .tlswrite = nullptr,
            .tlsread = nullptr,
            .tlsconnect = nullptr,
        },
    .live = live,
};

int accept_restrictions(int) { return 0; }

kvdsosvc services[] = {
    kvmod_svc_interface(&published),
    kvmod_svc_restrict(accept_restrictions),
};

// The count 2 must match the entries of services.
kvdsointer description = {0, nullptr, 0, nullptr, 0, nullptr, 2, services};

}  // namespace

extern "C" {

// The version packs three numbers: 1008001 is 1.8.1, which the bridge's tests look for in a
// message. The table has static storage.
KAVRI_EXPORT int kvssl_init(const void *const *, int *ifversion, int *version, kvdsointer **table) {
  *ifversion = 5018;
  *version = 1008001;
  *table = &description;
  return 0;
}

}  // extern "C"

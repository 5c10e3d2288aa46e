// kvssl's RSA key routines: new keys, keys moved between key files and key arrays, their
// fingerprints, kinds and sizes, and the four RSA transformations of small files.
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "sslkeys.h"

namespace {

constexpr int kModeBinaryIn = F_BINARY;
constexpr int kModeBinaryOut = F_OUTPUT | F_BINARY;
// Smaller requests are raised to this size, so asking for 512 bits, or for a negative number,
// gives a 1024-bit key.
constexpr int kMinBits = 1024;
constexpr int kLineBuffer = 512;

int uninitialised(kvexecctx *ctx) { return kvmod_error(ctx, ssl_messages, "SSL: Uninitialised array.\n"); }
int invalidarray(kvexecctx *ctx) { return kvmod_error(ctx, ssl_messages, "SSL: Invalid array.\n"); }

// The result of storing a key in an array: -2 (refused) stops the run.
int givecells(kvexecctx *ctx, int nargs, int cells) {
  // A count of cells or -1 (no key, or one that cannot be encoded) is an ordinary result that the
  // model can test.
  return cells == -2 ? invalidarray(ctx) : kvmod_intresult(ctx, nargs, cells);
}

EVP_PKEY *newkey(int bits) {
  // The comparison is made on the signed value, before the cast: a negative size would otherwise
  // become a huge size_t.
  EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits < kMinBits ? kMinBits : bits));
  if (!key) ERR_clear_error();
  return key;
}

// The key kind of a key file; false for a file that cannot be opened.
bool fileisprivate(kvexecctx *ctx, const char *name) {
  // The stream is opened and closed here, so a caller that goes on to read the key opens the file
  // again and starts at its beginning.
  BIO *b = sslopenbio(ctx, F_SILENT, name);
  if (!b) return false;
  const bool privatekey = sslreadkeykind(b);
  sslclosebio(ctx, b);
  return privatekey;
}

// The key of a key file opened with mode (F_SILENT: no message when it cannot be).
EVP_PKEY *readkeyfile(kvexecctx *ctx, const char *name, bool privatekey, int mode) {
  BIO *b = sslopenbio(ctx, mode, name);
  if (!b) return nullptr;
  EVP_PKEY *key = sslreadpemkey(b, privatekey);
  sslclosebio(ctx, b);
  return key;
}

// The fingerprint text of a key file: its "FP:" line when it has one ahead of the PEM
// block (empty when its digits are bad), else the fingerprint of the key it holds.
std::string filefingerprint(kvexecctx *ctx, const char *name) {
  BIO *b = sslopenbio(ctx, F_SILENT, name);
  if (!b) return {};
  char line[kLineBuffer];
  // BIO_gets returns at most 511 bytes, so a longer line arrives in pieces. Only a piece that
  // follows a newline is tested: in a line of 600 characters, an "FP:" at the start of the second
  // piece is not taken for a fingerprint line.
  bool linestart = true;
  int kind = -1;  // 1 private, 0 public, -1 not found
  std::string text;
  while (kind < 0 && BIO_gets(b, line, sizeof line) > 0) {
    // The first "FP:" line settles the result. With bad digits the text stays empty and the key
    // below is not consulted.
    if (linestart && std::strncmp(line, "FP:", 3) == 0) {
      unsigned char fp[kSslFpSize];
      if (sslparsefp(line + 3, fp)) text = sslhexdigits(fp, kSslFpSize);
      sslclosebio(ctx, b);
      return text;
    }
    // "PRIVATE KEY-----" also matches longer labels such as "RSA PRIVATE KEY-----". A block of
    // another type, a certificate for instance, leaves kind at -1 and the search goes on to the
    // next begin line.
    if (linestart && std::strncmp(line, "-----BEGIN ", 11) == 0)
      kind = std::strstr(line, "PRIVATE KEY-----") ? 1 : std::strstr(line, "PUBLIC KEY-----") ? 0 : -1;
    linestart = std::strchr(line, '\n') != nullptr;
  }
  sslclosebio(ctx, b);
  if (kind < 0) return {};
  // The loop has already consumed the begin line, so the file is opened a second time to read the
  // whole block.
  sslpkeyptr key(readkeyfile(ctx, name, kind == 1, F_SILENT));
  unsigned char fp[kSslFpSize];
  return key && sslkeyfp(key.get(), fp) == 0 ? sslhexdigits(fp, kSslFpSize) : std::string();
}

// A text result made of hexadecimal digits (the empty text for none).
int givehex(kvexecctx *ctx, sslcontext *c, int nargs, const unsigned char *bytes, int length) {
  return kvmod_ptrresult(ctx, nargs, sslhextext(ctx, c, bytes, length));
}

int givefingerprint(kvexecctx *ctx, sslcontext *c, int nargs, const EVP_PKEY *key) {
  unsigned char fp[kSslFpSize];
  // Without a fingerprint the length passed on is 0, which gives the empty text whatever fp holds.
  const bool made = key && sslkeyfp(key, fp) == 0;
  return givehex(ctx, c, nargs, fp, made ? kSslFpSize : 0);
}

// The size is the modulus rounded up to whole bytes: 2048 bits take 256 bytes and give 2048, while
// 1025 bits take 129 bytes and give 1032. Without a key the result is -1.
int keysizebits(const EVP_PKEY *key) { return key ? 8 * EVP_PKEY_get_size(key) : -1; }

// ---- RSA transformations of files ----

enum class rsaop { pubencrypt, privdecrypt, privencrypt, pubdecrypt };

struct pkeyctxfree {
  void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
using pkeyctxptr = std::unique_ptr<EVP_PKEY_CTX, pkeyctxfree>;

// Whether a source of n bytes fits the operation on a key of k bytes; prints the size
// the operation needs when it does not.
bool sizefits(kvexecctx *ctx, rsaop op, int n, int k) {
  // The padding takes its room from the key size. With a 256-byte key, pubencrypt accepts 1 to 214
  // bytes (the message says <215) and privencrypt 1 to 244. The two reverse operations take 0 here
  // and need exactly 256 bytes, the size of one RSA block.
  const int padding = op == rsaop::pubencrypt ? 42 : op == rsaop::privencrypt ? 12 : 0;
  if (padding ? n >= 1 && n <= k - padding : n == k) return true;
  if (padding)
    kvmod_error(ctx, ssl_messages, "SSL: Invalid source file size (must be <%d).\n", k - padding + 1);
  else
    kvmod_error(ctx, ssl_messages, "SSL: Invalid source file size (must be %d).\n", k);
  return false;
}

// Reads the whole source (at most `room` bytes): its size, or -1 when it cannot be read
// or holds more.
int readsource(kvexecctx *ctx, const char *source, unsigned char *buffer, int room) {
  if (!sslopenstream(ctx, kModeBinaryIn, source)) return -1;
  int n = kvmod_ni()->read_bytes(ctx, buffer, static_cast<unsigned>(room));
  unsigned char extra;
  // A source that fills the buffer exactly may not have reached its end yet, so one more byte is
  // tried. If there is one, the size becomes room + 1, for example 257 for a 256-byte key:
  // sizefits refuses that for every operation and prints the size needed, whereas -1 would end the
  // routine without that message.
  if (n >= 0 && !kvmod_ni()->feof(ctx) && kvmod_ni()->read_bytes(ctx, &extra, 1) != 0) n = room + 1;
  kvmod_ni()->closefile(ctx, 0);
  return n;
}

// The padding can only be set once the operation is initialised, hence the order in each case.
// Encryption and decryption use OAEP; the private-key encryption is a signature with PKCS #1
// padding and its reverse is the recovery of the signed data. No digest is set, so the source
// bytes themselves are padded, not a hash of them.
bool setup(EVP_PKEY_CTX *p, rsaop op) {
  switch (op) {
    case rsaop::pubencrypt:
      return EVP_PKEY_encrypt_init(p) == 1 && EVP_PKEY_CTX_set_rsa_padding(p, RSA_PKCS1_OAEP_PADDING) == 1;
    case rsaop::privdecrypt:
      return EVP_PKEY_decrypt_init(p) == 1 && EVP_PKEY_CTX_set_rsa_padding(p, RSA_PKCS1_OAEP_PADDING) == 1;
    case rsaop::privencrypt:
      return EVP_PKEY_sign_init(p) == 1 && EVP_PKEY_CTX_set_rsa_padding(p, RSA_PKCS1_PADDING) == 1;
    case rsaop::pubdecrypt:
      return EVP_PKEY_verify_recover_init(p) == 1 && EVP_PKEY_CTX_set_rsa_padding(p, RSA_PKCS1_PADDING) == 1;
  }
  return false;
}

// On entry *outlen is the room in out, on success the number of bytes made. The context must have
// gone through setup with the same op.
bool transform(EVP_PKEY_CTX *p, rsaop op, const unsigned char *in, size_t n, unsigned char *out, size_t *outlen) {
  switch (op) {
    case rsaop::pubencrypt:
      return EVP_PKEY_encrypt(p, out, outlen, in, n) == 1;
    case rsaop::privdecrypt:
      return EVP_PKEY_decrypt(p, out, outlen, in, n) == 1;
    case rsaop::privencrypt:
      return EVP_PKEY_sign(p, out, outlen, in, n) == 1;
    case rsaop::pubdecrypt:
      return EVP_PKEY_verify_recover(p, out, outlen, in, n) == 1;
  }
  return false;
}

// Bytes written to the destination, or -1.
int transformfile(kvexecctx *ctx, rsaop op, EVP_PKEY *key, const char *source, const char *destination, int *status) {
  // One buffer serves both sides: the source in the first k bytes, the result in the last k. No
  // operation makes more than k bytes, the size of the modulus.
  const int k = EVP_PKEY_get_size(key);
  std::vector<unsigned char> buffer;
  try {
    buffer.resize(2 * static_cast<size_t>(k));
  } catch (const std::bad_alloc &) {
    *status = kvmod_error(ctx, ssl_messages, "SSL: Out of memory error.\n");
    return -1;
  }
  unsigned char *in = buffer.data();
  unsigned char *out = buffer.data() + k;
  const int n = readsource(ctx, source, in, k);
  if (n < 0 || !sizefits(ctx, op, n, k)) return -1;
  pkeyctxptr p(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!p || !setup(p.get(), op)) {
    ERR_clear_error();
    // Only the OAEP pair prints a message here; the other two operations just give -1.
    if (op == rsaop::pubencrypt || op == rsaop::privdecrypt)
      kvmod_error(ctx, ssl_messages, "SSL: %s.\n", kvmod_gettext(ssl_messages, "could not create SSL context"));
    return -1;
  }
  size_t outlen = static_cast<size_t>(k);
  const bool done = transform(p.get(), op, in, static_cast<size_t>(n), out, &outlen);
  // The queue is emptied on success as well, so no error of this operation shows up in a later
  // OpenSSL call.
  ERR_clear_error();
  // An encrypted or signed block is as long as the key, whereas the two reverse operations give
  // back the shorter original data.
  const bool fullsize = op == rsaop::pubencrypt || op == rsaop::privencrypt;
  if (!done || (fullsize && outlen != static_cast<size_t>(k))) return -1;
  // The destination is opened only once the result is complete, so a failed transformation leaves
  // an existing file as it was. The source is closed by then, so both names may be the same file.
  if (!sslopenstream(ctx, kModeBinaryOut, destination)) return -1;
  bool ok = outlen == 0 || kvmod_ni()->write_bytes(ctx, out, static_cast<int>(outlen)) == 0;
  // Closing performs the last write of an output, so its failure counts as a failed write.
  if (kvmod_ni()->closefile(ctx, F_OUTPUT) != 0) ok = false;
  return ok ? static_cast<int>(outlen) : -1;
}

int rsafileroutine(kvexecctx *ctx, rsaop op) {
  const char *keyfile = sslargstr(ctx, 0);
  const char *source = sslargstr(ctx, 1);
  const bool publickey = op == rsaop::pubencrypt || op == rsaop::pubdecrypt;
  // An empty private key name stands for personal.key in the module directory. Public keys have no
  // such default, and an empty name gives -1.
  sslpkeyptr key(publickey ? sslloadpubkey(ctx, keyfile, nullptr) : sslloadprivkey(ctx, keyfile, kSslPersonalKey));
  if (!key || !*source) return kvmod_intresult(ctx, 3, -1);
  int status = 0;
  const int written = transformfile(ctx, op, key.get(), source, sslargstr(ctx, 2), &status);
  // The status is set only when memory runs out and then replaces the result; other failures reach
  // the model as -1.
  return status ? status : kvmod_intresult(ctx, 3, written);
}

}  // namespace

int sslgenkeyfile(kvexecctx *ctx, void *) {
  sslpkeyptr key(newkey(sslargint(ctx, 0)));
  // The result is the number of cells an array needs for this key, not the size of the file, or
  // -1.
  return kvmod_intresult(ctx, 2, key ? sslsavekey(ctx, true, key.get(), sslargstr(ctx, 1)) : -1);
}

int sslgenkeyarray(kvexecctx *ctx, void *) {
  kvarray *array = sslargarray(ctx, 1);
  // The array is tested first, so no key is generated when there is nowhere to store it.
  if (!array) return uninitialised(ctx);
  sslpkeyptr key(newkey(sslargint(ctx, 0)));
  return givecells(ctx, 2, key ? sslkeytoarray(ctx, true, key.get(), array) : -1);
}

namespace {

// The array's header tells how its cells are decoded, while privatekey chooses the block written:
// a private key array saved with false gives a public key file.
int savearray(kvexecctx *ctx, kvarray *array, const char *file, bool privatekey, int nargs) {
  sslpkeyptr key(sslarraytokey(ctx, array));
  return kvmod_intresult(ctx, nargs, key ? sslsavekey(ctx, privatekey, key.get(), file) : -1);
}

int loadarray(kvexecctx *ctx, kvarray *array, const char *file, bool privatekey, int nargs) {
  // Mode 0 instead of F_SILENT lets the runtime report a file that cannot be opened; the model
  // still gets -1.
  sslpkeyptr key(readkeyfile(ctx, file, privatekey, 0));
  return givecells(ctx, nargs, key ? sslkeytoarray(ctx, privatekey, key.get(), array) : -1);
}

}  // namespace

int sslsavekeyas(kvexecctx *ctx, void *) {
  kvarray *array = sslargarray(ctx, 0);
  return array ? savearray(ctx, array, sslargstr(ctx, 1), sslargint(ctx, 2) != 0, 3) : uninitialised(ctx);
}

int sslsavekeyarray(kvexecctx *ctx, void *) {
  kvarray *array = sslargarray(ctx, 0);
  uint32_t header = 0;
  // This one test covers both a null array and an array without its first cell.
  if (!sslarrayheader(array, &header)) return uninitialised(ctx);
  return savearray(ctx, array, sslargstr(ctx, 1), sslheaderprivate(header), 2);
}

int sslloadkeyas(kvexecctx *ctx, void *) {
  kvarray *array = sslargarray(ctx, 0);
  return array ? loadarray(ctx, array, sslargstr(ctx, 1), sslargint(ctx, 2) != 0, 3) : uninitialised(ctx);
}

int sslloadkeyfile(kvexecctx *ctx, void *) {
  kvarray *array = sslargarray(ctx, 0);
  if (!array) return uninitialised(ctx);
  const char *file = sslargstr(ctx, 1);
  // The kind is found in a first, silent pass over the file. A missing file counts as public
  // there, and loadarray then reports it when it opens the file again.
  return loadarray(ctx, array, file, fileisprivate(ctx, file), 2);
}

int sslfparray(kvexecctx *ctx, void *cv) {
  kvarray *array = sslargarray(ctx, 0);
  if (!array) return uninitialised(ctx);
  sslpkeyptr key(sslarraytokey(ctx, array));
  return givefingerprint(ctx, static_cast<sslcontext *>(cv), 1, key.get());
}

int sslfpfile(kvexecctx *ctx, void *cv) {
  const std::string digits = filefingerprint(ctx, sslargstr(ctx, 0));
  unsigned char fp[kSslFpSize];
  // The digits are turned back into bytes because sslhextext builds its text from bytes. An empty
  // string, from an unreadable file or a bad "FP:" line, gives the empty text.
  const bool made = !digits.empty() && sslparsefp(digits.c_str(), fp);
  return givehex(ctx, static_cast<sslcontext *>(cv), 1, fp, made ? kSslFpSize : 0);
}

int sslfpdigest(kvexecctx *ctx, void *cv) {
  auto *c = static_cast<sslcontext *>(cv);
  kvarray *array = sslargarray(ctx, 0);
  if (!array) return uninitialised(ctx);
  const EVP_MD *md = ssldigestarg(ctx, c, 1);
  // ssldigestarg has already printed its message, so the status alone ends the routine.
  if (!md) return KV_ST_REPORTED;
  sslpkeyptr key(sslarraytokey(ctx, array));
  const std::vector<unsigned char> fp = key ? sslfingerprint(key.get(), md) : std::vector<unsigned char>();
  return givehex(ctx, c, 2, fp.data(), static_cast<int>(fp.size()));
}

int sslisprivfile(kvexecctx *ctx, void *) {
  const char *file = sslargstr(ctx, 0);
  // A file that cannot be opened gives 0, the same answer as a public key file.
  return kvmod_intresult(ctx, 1, *file && fileisprivate(ctx, file) ? 1 : 0);
}

int sslisprivarray(kvexecctx *ctx, void *) {
  uint32_t header = 0;
  if (!sslarrayheader(sslargarray(ctx, 0), &header)) return uninitialised(ctx);
  // Only the header word is looked at, so the answer does not tell whether the other cells hold a
  // usable key.
  return kvmod_intresult(ctx, 1, sslheaderprivate(header) ? 1 : 0);
}

int sslkeysizefile(kvexecctx *ctx, void *) {
  sslpkeyptr key(readkeyfile(ctx, sslargstr(ctx, 0), sslargint(ctx, 1) != 0, F_SILENT));
  // The second argument tells which kind of block to read, non-zero for a private key; the file is
  // not searched for its kind first.
  return kvmod_intresult(ctx, 2, keysizebits(key.get()));
}

int sslkeysizearray(kvexecctx *ctx, void *) {
  kvarray *array = sslargarray(ctx, 0);
  if (!array) return uninitialised(ctx);
  sslpkeyptr key(sslarraytokey(ctx, array));
  return kvmod_intresult(ctx, 1, keysizebits(key.get()));
}

int sslpubencrypt(kvexecctx *ctx, void *) { return rsafileroutine(ctx, rsaop::pubencrypt); }
int sslprivdecrypt(kvexecctx *ctx, void *) { return rsafileroutine(ctx, rsaop::privdecrypt); }
int sslprivencrypt(kvexecctx *ctx, void *) { return rsafileroutine(ctx, rsaop::privencrypt); }
int sslpubdecrypt(kvexecctx *ctx, void *) { return rsafileroutine(ctx, rsaop::pubdecrypt); }

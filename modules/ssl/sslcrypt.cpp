// The `crypt` and `hmac` stream drivers: a cipher with a password or key file on the file
// below, and a keyed MAC of everything written stored in its file. Passwords and keys are
// options of the stream's name: no message of these drivers ever shows one.
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "kvmod_table.h"
#include "ssldrv.h"

namespace {

constexpr int kSaltSize = 8;
constexpr int kMaxMac = 64;

// A name of the form "[options]file" split in its two parts.
struct bracketed {
  std::string_view options, file;
};

// The position of the bracket that closes the options (brackets inside are counted), or
// npos.
size_t closingbracket(std::string_view name) {
  int depth = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '[') ++depth;
    if (name[i] == ']' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// False when the name has no bracketed options, or no file name after them, or one too
// long for the module's name buffers.
bool splitbracketed(std::string_view name, bracketed *out) {
  const size_t close = name.empty() || name[0] != '[' ? std::string_view::npos : closingbracket(name);
  if (close == std::string_view::npos) return false;
  out->options = name.substr(1, close - 1);
  out->file = name.substr(close + 1);
  return !out->file.empty() && out->file.size() < static_cast<size_t>(kSslTextBuffer);
}

// The name with every option block of a keyed driver of this module nested in it (the
// file below may be another crypt:, hmac: or base64: name) shown as "[...]".
std::string masknested(std::string_view name) {
  std::string text;
  for (;;) {
    size_t at = std::string_view::npos, taglen = 0;
    for (std::string_view tag : {"crypt:[", "hmac:["})
      if (const size_t found = name.find(tag); found < at) at = found, taglen = tag.size() - 1;
    if (at == std::string_view::npos) return text += name;
    text += name.substr(0, at + taglen);
    name.remove_prefix(at + taglen);
    const size_t close = closingbracket(name);
    text += "[...]";
    if (close == std::string_view::npos) return text;
    name.remove_prefix(close + 1);
  }
}

// The name as messages show it: the options of crypt: and hmac:, which may hold a
// password or a key, become "[...]", here and in every name nested in it.
void showkeyedname(const char *fname, char *shown, int size) {
  std::string_view name(fname);
  std::string text;
  if (!name.empty() && name[0] == '[') {
    const size_t close = closingbracket(name);
    text = "[...]";
    name.remove_prefix(close == std::string_view::npos ? name.size() : close + 1);
  }
  text += masknested(name);
  std::snprintf(shown, static_cast<size_t>(size), "%s", text.c_str());
}

// Takes "prefix" off the front of text.
bool takeprefix(std::string_view *text, std::string_view prefix) {
  if (text->substr(0, prefix.size()) != prefix) return false;
  text->remove_prefix(prefix.size());
  return true;
}

// The value of an option: to the next comma (taken too) or to the end.
std::string_view takevalue(std::string_view *text) {
  const size_t comma = text->find(',');
  const std::string_view value = text->substr(0, comma);
  text->remove_prefix(comma == std::string_view::npos ? text->size() : comma + 1);
  return value;
}

struct cryptoptions {
  bool nosalt = false;
  std::string md, cipher, iv, key, password, passfile;
};

void readcryptoptions(std::string_view opts, cryptoptions *o) {
  while (!opts.empty()) {
    if (takeprefix(&opts, "nosalt,")) {
      o->nosalt = true;
    } else if (takeprefix(&opts, "md=")) {
      o->md = takevalue(&opts);
    } else if (takeprefix(&opts, "cipher=")) {
      o->cipher = takevalue(&opts);
    } else if (takeprefix(&opts, "iv=")) {
      o->iv = takevalue(&opts);
    } else if (takeprefix(&opts, "key=")) {
      o->key = takevalue(&opts);
    } else if (opts.size() > 4 && takeprefix(&opts, "pwd=")) {
      o->password = opts;
      return;
    } else {
      if (o->key.empty()) o->passfile = opts;
      return;
    }
  }
}

bool toolong(const std::string &s) { return s.size() >= static_cast<size_t>(kSslTextBuffer); }

// The password of a password file: one line without its line feed. Empty after a message.
std::string readpassfile(kvexecctx *ctx, const std::string &name) {
  if (toolong(name) || kvmod_ni()->openfile(ctx, F_SILENT, name.c_str()) < 0) {
    ssldrvfail(ctx, "failed to open password file");
    return {};
  }
  char line[kSslTextBuffer];
  const int n = kvmod_ni()->fgetsl(ctx, line, sizeof line);
  kvmod_ni()->closefile(ctx, 0);
  std::string password(line, n > 0 ? static_cast<size_t>(n) : 0);
  if (!password.empty() && password.back() == '\n') password.pop_back();
  if (password.empty()) ssldrvfail(ctx, "empty password file");
  if (password.size() >= static_cast<size_t>(kSslTextBuffer) - 1) {
    ssldrvfail(ctx, "password too long");
    return {};
  }
  return password;
}

// Reads exactly `count` bytes of a file's stream into out: the number read.
int readexactly(kvexecctx *ctx, unsigned char *out, int count) {
  int got = 0;
  while (got < count) {
    const int n = kvmod_ni()->read_bytes(ctx, out + got, static_cast<unsigned>(count - got));
    if (n <= 0) break;
    got += n;
  }
  return got;
}

struct cipherkey {
  unsigned char key[EVP_MAX_KEY_LENGTH];
  unsigned char iv[EVP_MAX_IV_LENGTH];
  bool hasiv = false;
};

// Key (and the IV after it, when wanted) from the key file: false after a message.
bool readkeyfile(kvexecctx *ctx, const cryptoptions &o, const EVP_CIPHER *cipher, cipherkey *k) {
  if (toolong(o.key) || kvmod_ni()->openfile(ctx, F_BINARY | F_SILENT, o.key.c_str()) < 0) {
    ssldrvfail(ctx, "failed to open key file");
    return false;
  }
  const int keylen = EVP_CIPHER_get_key_length(cipher);
  const int ivlen = EVP_CIPHER_get_iv_length(cipher);
  const int got = readexactly(ctx, k->key, keylen);
  if (got == keylen && ivlen > 0 && o.iv.empty() && !kvmod_ni()->feof(ctx))
    k->hasiv = readexactly(ctx, k->iv, ivlen) == ivlen;
  kvmod_ni()->closefile(ctx, 0);
  if (got != keylen) {
    ssldrvfailf(ctx, "invalid key length (%d/%d)", got, keylen);
    return false;
  }
  if (ivlen <= 0 || k->hasiv) return true;
  if (o.iv.empty()) {
    ssldrvfailf(ctx, "cipher %s requires an IV of %d bytes", EVP_CIPHER_get0_name(cipher), ivlen);
    return false;
  }
  if (toolong(o.iv) || kvmod_ni()->openfile(ctx, F_BINARY | F_SILENT, o.iv.c_str()) < 0) {
    ssldrvfail(ctx, "failed to open IV file");
    return false;
  }
  const int ivgot = readexactly(ctx, k->iv, ivlen);
  kvmod_ni()->closefile(ctx, 0);
  if (ivgot != ivlen) {
    ssldrvfailf(ctx, "invalid IV length (%d/%d)", ivgot, ivlen);
    return false;
  }
  k->hasiv = true;
  return true;
}

// Key and IV from the password: the salt is written first, or read back.
bool derivekey(kvexecctx *ctx, const cryptoptions &o, const EVP_CIPHER *cipher, const EVP_MD *md, bool output,
               BIO *file, cipherkey *k) {
  unsigned char salt[kSaltSize];
  if (!o.nosalt) {
    if (output) {
      if (RAND_bytes(salt, kSaltSize) != 1 || BIO_write(file, salt, kSaltSize) != kSaltSize) {
        ssldrvfail(ctx, "failed to write salt to file");
        return false;
      }
    } else if (BIO_read(file, salt, kSaltSize) != kSaltSize) {
      ssldrvfail(ctx, "failed to read salt from file");
      return false;
    }
  }
  const auto *pwd = reinterpret_cast<const unsigned char *>(o.password.data());
  if (EVP_BytesToKey(cipher, md, o.nosalt ? nullptr : salt, pwd, static_cast<int>(o.password.size()), 1, k->key,
                     k->iv) <= 0) {
    ssldrvfail(ctx, "failed to derive a key");
    return false;
  }
  k->hasiv = true;
  return true;
}

const char *firstset(const std::string &given, const char *run, const char *fallback) {
  if (!given.empty()) return given.c_str();
  return run && *run ? run : fallback;
}

void *cryptopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  bracketed parts;
  if (!splitbracketed(fname, &parts)) return ssldrvfail(ctx, "invalid file name");
  cryptoptions o;
  readcryptoptions(parts.options, &o);
  if (o.key.empty() && o.password.empty()) {
    if (o.passfile.empty()) return ssldrvfail(ctx, "missing password or passfile");
    o.password = readpassfile(ctx, o.passfile);
    if (o.password.empty()) return nullptr;
  }
  if (toolong(o.password)) return ssldrvfail(ctx, "password too long");
  const sslcontext *c = sslowncontext(ctx);
  const char *mdname = firstset(o.md, c ? c->digest : nullptr, kSslDefaultDigest);
  const char *ciphername = firstset(o.cipher, c ? c->cipher : nullptr, kSslDefaultCipher);
  const EVP_MD *md = EVP_get_digestbyname(mdname);
  if (!md) return ssldrvfailf(ctx, "unknown digest method `%s'", mdname);
  const EVP_CIPHER *cipher = EVP_get_cipherbyname(ciphername);
  if (!cipher) return ssldrvfailf(ctx, "unknown cipher method `%s'", ciphername);
  // An authenticated mode ends with a tag that this stream neither writes nor checks: what
  // it wrote could never be read back.
  if (EVP_CIPHER_get_flags(cipher) & EVP_CIPH_FLAG_AEAD_CIPHER)
    return ssldrvfailf(ctx, "cipher method `%s' needs an authentication tag (not supported)", ciphername);
  cipherkey k{};
  if (!o.key.empty() && !readkeyfile(ctx, o, cipher, &k)) return nullptr;
  BIO *filter = BIO_new(BIO_f_cipher());
  if (!filter) return ssldrvfail(ctx, "out of memory");
  const bool output = (info->mode & F_OUTPUT) != 0;
  const std::string file(parts.file);
  BIO *stream = sslopenbio(ctx, (info->mode & (F_OUTPUT | F_SILENT | F_PRIVATE)) | F_BINARY, file.c_str());
  if (!stream) {
    BIO_free(filter);
    return ssldrvfail(ctx, "failed to open file");
  }
  if (o.key.empty() && !derivekey(ctx, o, cipher, md, output, stream, &k)) {
    BIO_free(filter);
    BIO_free(stream);
    return nullptr;
  }
  BIO_set_cipher(filter, cipher, k.key, k.hasiv ? k.iv : nullptr, output ? 1 : 0);
  OPENSSL_cleanse(&k, sizeof k);
  return BIO_push(filter, stream);
}

int cryptread(kvexecctx *ctx, void *handle, char *buffer, int size) {
  BIO *chain = static_cast<BIO *>(handle);
  const int got = BIO_read(chain, buffer, size);
  if (!BIO_get_cipher_status(chain)) {
    ssldrvfail(ctx, "decryption failed");
    return -1;
  }
  return got;
}

struct hmacoptions {
  std::string md, key, keyfile;
  bool haskey = false;
};

void readhmacoptions(std::string_view opts, hmacoptions *o) {
  while (!opts.empty()) {
    if (takeprefix(&opts, "md=")) {
      o->md = takevalue(&opts);
    } else if (takeprefix(&opts, "key=")) {
      o->key = takevalue(&opts);
      o->haskey = true;
    } else {
      if (!o->haskey) o->keyfile = opts;
      return;
    }
  }
}

// The key of a key file, read in one block: false after a message.
bool readhmackey(kvexecctx *ctx, hmacoptions *o) {
  if (toolong(o->keyfile) || kvmod_ni()->openfile(ctx, F_BINARY | F_SILENT, o->keyfile.c_str()) < 0) {
    ssldrvfail(ctx, "failed to open key file");
    return false;
  }
  unsigned char block[kSslTextBuffer + 1];
  const int got = readexactly(ctx, block, sizeof block);
  kvmod_ni()->closefile(ctx, 0);
  if (got <= 0 || got > kSslTextBuffer) {
    OPENSSL_cleanse(block, sizeof block);
    ssldrvfail(ctx, "invalid key length");
    return false;
  }
  o->key.assign(reinterpret_cast<char *>(block), static_cast<size_t>(got));
  OPENSSL_cleanse(block, sizeof block);
  return true;
}

void *hmacopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  bracketed parts;
  if (!splitbracketed(fname, &parts)) return ssldrvfail(ctx, "invalid file name");
  hmacoptions o;
  readhmacoptions(parts.options, &o);
  if (!o.haskey && o.keyfile.empty()) return ssldrvfail(ctx, "missing key or keyfile");
  if (!o.haskey && !readhmackey(ctx, &o)) return nullptr;
  if (o.key.size() > static_cast<size_t>(kSslTextBuffer)) return ssldrvfail(ctx, "invalid key length");
  const sslcontext *c = sslowncontext(ctx);
  std::string mdname = firstset(o.md, c ? c->digest : nullptr, kSslDefaultDigest);
  const std::string file(parts.file);
  if (kvmod_ni()->openfile(ctx, (info->mode & F_SILENT) | F_OUTPUT | F_BINARY, file.c_str()) < 0) {
    info->mode |= F_SILENT;
    return nullptr;
  }
  EVP_MAC_CTX *mac = ssl_state.hmac ? EVP_MAC_CTX_new(ssl_state.hmac) : nullptr;
  if (!mac) {
    kvmod_ni()->closefile(ctx, F_OUTPUT);
    return ssldrvfail(ctx, "out of memory");
  }
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, mdname.data(), 0),
                               OSSL_PARAM_construct_end()};
  const auto *key = reinterpret_cast<const unsigned char *>(o.key.data());
  const bool ready = EVP_MAC_init(mac, key, o.key.size(), params) == 1;
  OPENSSL_cleanse(o.key.data(), o.key.size());
  if (!ready) {
    EVP_MAC_CTX_free(mac);
    kvmod_ni()->closefile(ctx, F_OUTPUT);
    return ssldrvfail(ctx, "failed to initialise HMAC");
  }
  return mac;
}

int hmacwrite(kvexecctx *, void *handle, const char *data, int length) {
  if (length <= 0) return 1;
  return EVP_MAC_update(static_cast<EVP_MAC_CTX *>(handle), reinterpret_cast<const unsigned char *>(data),
                        static_cast<size_t>(length));
}

int hmacclose(kvexecctx *ctx, void *handle, int) {
  auto *mac = static_cast<EVP_MAC_CTX *>(handle);
  unsigned char out[kMaxMac];
  size_t length = 0;
  bool ok = EVP_MAC_final(mac, out, &length, sizeof out) == 1;
  EVP_MAC_CTX_free(mac);
  if (ok && length > 0) ok = kvmod_ni()->write_bytes(ctx, out, static_cast<int>(length)) == 0;
  if (kvmod_ni()->closefile(ctx, F_OUTPUT) != 0) ok = false;
  return ok ? 0 : 1;
}

}  // namespace

void sslshownested(const char *fname, char *shown, int size) {
  std::snprintf(shown, static_cast<size_t>(size), "%s", masknested(fname).c_str());
}

void *ssldrvfail(kvexecctx *ctx, const char *text) {
  kvmod_ni()->setioerr(ctx, kvmod_gettext(ssl_messages, text));
  return nullptr;
}

void *ssldrvfailf(kvexecctx *ctx, const char *format, ...) {
  char text[kSslTextBuffer];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, kvmod_gettext(ssl_messages, format), args);
  va_end(args);
  kvmod_ni()->setioerr(ctx, text);
  return nullptr;
}

int sslchainwrite(kvexecctx *, void *handle, const char *data, int length) {
  if (length <= 0) return 1;
  return BIO_write(static_cast<BIO *>(handle), data, length);
}

// The stream below is closed here rather than by the BIO's release, so that its close
// status reaches the caller: a failed close of an output file is not a success.
int sslchainclose(kvexecctx *ctx, void *handle, int mode) {
  BIO *chain = static_cast<BIO *>(handle);
  BIO *stream = BIO_next(chain);
  const bool output = (mode & (F_OUTPUT | F_APPEND)) != 0;
  const bool flushed = !output || BIO_flush(chain) == 1;
  if (stream) BIO_set_shutdown(stream, 0);
  BIO_free_all(chain);
  const int closed = stream ? kvmod_ni()->closefile(ctx, output ? F_OUTPUT : 0) : 0;
  return flushed && closed == 0 ? 0 : 1;
}

sslcontext *sslowncontext(kvexecctx *ctx) {
  kvdsorec *self = ctx ? kvmod_ni()->finddso("kvssl") : nullptr;
  void **cell = self ? kvmod_ni()->getdsoctx(ctx, self, nullptr) : nullptr;
  return cell ? static_cast<sslcontext *>(*cell) : nullptr;
}

kviodrvop sslcryptops[] = {
    kvmod_op_open(cryptopen),
    kvmod_op_close(sslchainclose),
    kvmod_op_read(cryptread),
    kvmod_op_write(sslchainwrite),
    kvmod_op_showname(showkeyedname),
    kvmod_op_info("[[nosalt,][md=a,][cipher=c,][key=kf,][iv=if,]pwd=p|pf]filename"),
    kvmod_op_end(),
};

kviodrvop sslhmacops[] = {
    kvmod_op_open(hmacopen),
    kvmod_op_close(hmacclose),
    kvmod_op_write(hmacwrite),
    kvmod_op_showname(showkeyedname),
    kvmod_op_info("[[md=a,]key=kf|key]filename"),
    kvmod_op_end(),
};

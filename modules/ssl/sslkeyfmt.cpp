// The formats of kvssl's keys, apart from the runtime: "FP:" lines and the key kind of a
// key file, PEM blocks read without a pass phrase, the cells of a key array, and the key
// fingerprint. Everything here reads outside data and gives a failure, never a crash.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "sslkeys.h"

namespace {

constexpr int kLineBuffer = 512;  // lines of at most 511 bytes
constexpr int kFpLineBuffer = 256;

int hexvalue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

bool isspace(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\f' || ch == '\v'; }

bool endsline(const char *text) {
  const size_t n = std::strlen(text);
  return n > 0 && text[n - 1] == '\n';
}

// Reads on to the end of the current line.
void skipline(BIO *b) {
  char rest[kLineBuffer];
  while (BIO_gets(b, rest, sizeof rest) > 0 && !endsline(rest)) {
  }
}

bool startswith(const char *text, const char *prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Never a prompt on the terminal: a key that needs a pass phrase does not load.
int nopassphrase(char *, int, int, void *) { return -1; }

// Writes the count and big-endian magnitude of a number: a 4-byte little-endian count,
// then a zero byte when the bit count is a positive multiple of 8.
bool appendnumber(const EVP_PKEY *key, const char *name, std::vector<unsigned char> *out) {
  BIGNUM *n = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &n)) return false;
  const int bits = BN_num_bits(n);
  const int lead = bits > 0 && bits % 8 == 0 ? 1 : 0;
  const int size = BN_num_bytes(n);
  const uint32_t count = static_cast<uint32_t>(size + lead);
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<unsigned char>(count >> (8 * i)));
  if (lead) out->push_back(0);
  const size_t at = out->size();
  out->resize(at + static_cast<size_t>(size));
  BN_bn2bin(n, out->data() + at);
  BN_free(n);
  return true;
}

// The bytes a fingerprint digests: the public exponent, then the modulus.
bool fingerprintbytes(const EVP_PKEY *key, std::vector<unsigned char> *out) {
  const int size = key ? EVP_PKEY_get_size(key) : 0;
  if (size < 1 || size > kSslMaxDerLength) return false;
  return appendnumber(key, OSSL_PKEY_PARAM_RSA_E, out) && appendnumber(key, OSSL_PKEY_PARAM_RSA_N, out);
}

}  // namespace

bool sslparsefp(const char *text, unsigned char fp[kSslFpSize]) {
  while (isspace(*text)) ++text;
  for (int i = 0; i < kSslFpSize; ++i) {
    const int high = hexvalue(text[2 * i]);
    const int low = high < 0 ? -1 : hexvalue(text[2 * i + 1]);
    if (low < 0) return false;
    fp[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

bool sslreadfp(BIO *b, unsigned char fp[kSslFpSize]) {
  char head[4];
  for (;;) {
    const int got = BIO_gets(b, head, sizeof head);
    if (got <= 0) return false;
    if (endsline(head)) continue;  // a line of up to two characters
    if (std::strcmp(head, "---") == 0) {
      // The PEM reader needs its begin line whole.
      BIO_seek(b, BIO_tell(b) - 3);
      return false;
    }
    if (std::strcmp(head, "FP:") != 0) {
      skipline(b);
      continue;
    }
    char rest[kFpLineBuffer];
    if (BIO_gets(b, rest, sizeof rest) <= 0) return false;
    const bool whole = endsline(rest);
    if (sslparsefp(rest, fp)) return true;
    if (!whole) skipline(b);
  }
}

bool sslreadkeykind(BIO *b) {
  char line[kLineBuffer];
  bool linestart = true;
  while (BIO_gets(b, line, sizeof line) > 0) {
    if (linestart) {
      if (startswith(line, "-----BEGIN RSA PRIVATE KEY-----") || startswith(line, "-----BEGIN PRIVATE KEY-----"))
        return true;
      if (startswith(line, "-----BEGIN PUBLIC KEY-----")) return false;
    }
    linestart = endsline(line);
  }
  return false;
}

EVP_PKEY *sslreadpemkey(BIO *b, bool privatekey) {
  EVP_PKEY *key = privatekey ? PEM_read_bio_PrivateKey(b, nullptr, nopassphrase, nullptr)
                             : PEM_read_bio_PUBKEY(b, nullptr, nopassphrase, nullptr);
  if (!key) ERR_clear_error();
  return key;
}

uint32_t sslheaderword(int32_t cell1) { return __builtin_bswap32(static_cast<uint32_t>(cell1)); }

EVP_PKEY *sslcellstokey(const int32_t *cells, int count) {
  if (count < 1) return nullptr;
  const uint32_t header = sslheaderword(cells[0]);
  const int length = static_cast<int>(header & 0xfff);
  if (length == 0 || sslcellcount(length) > count) return nullptr;
  std::vector<unsigned char> der(static_cast<size_t>(sslcellcount(length) - 1) * 4);
  for (size_t i = 0; i < der.size(); ++i)
    der[i] = static_cast<unsigned char>(static_cast<uint32_t>(cells[1 + i / 4]) >> (8 * (3 - i % 4)));
  const unsigned char *p = der.data();
  EVP_PKEY *key = (header & kSslPublicBit) ? d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, length)
                                           : d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length);
  if (!key) ERR_clear_error();
  return key;
}

bool sslkeytocells(EVP_PKEY *key, bool privatekey, std::vector<int32_t> *cells) {
  auto encode = [&](unsigned char **out) { return privatekey ? i2d_PrivateKey(key, out) : i2d_PublicKey(key, out); };
  const int length = encode(nullptr);
  if (length <= 0 || length > kSslMaxDerLength) {
    ERR_clear_error();
    return false;
  }
  // Four bytes of header word before the DER, zeros after it up to a whole cell.
  std::vector<unsigned char> bytes(static_cast<size_t>(sslcellcount(length)) * 4, 0);
  unsigned char *p = bytes.data() + 4;
  if (encode(&p) != length) {
    ERR_clear_error();
    return false;
  }
  const uint32_t header = static_cast<uint32_t>(length) | (privatekey ? 0 : kSslPublicBit);
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(header >> (8 * i));
  cells->clear();
  for (size_t i = 0; i < bytes.size(); i += 4)
    cells->push_back(static_cast<int32_t>(static_cast<uint32_t>(bytes[i]) << 24 | bytes[i + 1] << 16 |
                                          bytes[i + 2] << 8 | bytes[i + 3]));
  return true;
}

int sslkeyfp(const EVP_PKEY *key, unsigned char fp[kSslFpSize]) {
  std::vector<unsigned char> bytes;
  unsigned size = 0;
  if (ssl_state.md5 && fingerprintbytes(key, &bytes) &&
      EVP_Digest(bytes.data(), bytes.size(), fp, &size, ssl_state.md5, nullptr) && size == kSslFpSize)
    return 0;
  ERR_clear_error();
  std::memset(fp, 0, kSslFpSize);
  return -1;
}

std::vector<unsigned char> sslfingerprint(const EVP_PKEY *key, const EVP_MD *md) {
  std::vector<unsigned char> bytes;
  std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  if (!fingerprintbytes(key, &bytes) || !EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, md, nullptr)) {
    ERR_clear_error();
    return {};
  }
  digest.resize(size);
  return digest;
}

std::string sslhexdigits(const unsigned char *bytes, int length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

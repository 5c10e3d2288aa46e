// kvssl's certificate routines: the fields of an X.509 certificate read into a text
// array, a new self-signed certificate made from a private key and a text array of
// fields, and the check that a private key belongs to a certificate.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kvnls.h"
#include "sslkeys.h"

namespace {

// Moves X.509 certificates between PEM files and text arrays, and compares keys with certificates.
// The three entry points at the end take their arguments from the call and fall back on the run's
// context for file names. Reading goes from file to certificate to named texts, while creation
// goes from array fields to a signed certificate to file. Owning pointers release the OpenSSL
// objects on each path, and the error queue is cleared so that nothing leaks into a later TLS
// call.
constexpr long kSecondsPerDay = 86400;
constexpr int kTimeText = 128;  // the first line of a time, at most 127 bytes

struct x509free {
  void operator()(X509 *x) const { X509_free(x); }
};
using x509ptr = std::unique_ptr<X509, x509free>;

int noarray(kvexecctx *ctx) {
  return kvmod_error(ctx, ssl_messages, "SSL: Trying to access an uninitialized array.\n");
}

// The name given, else the run's setting, else the default name in ssl_dir; empty when
// none results.
std::string chosenfile(const char *given, const char *setting, const char *defname) {
  if (given && *given) return given;
  if (setting && *setting) return setting;
  return ssl_state.dir.empty() ? std::string() : ssl_state.dir + defname;
}

X509 *readcertificate(kvexecctx *ctx, const std::string &file) {
  if (file.empty()) return nullptr;
  BIO *b = sslopenbio(ctx, 0, file.c_str());
  if (!b) return nullptr;
  X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  sslclosebio(ctx, b);
  if (!x) ERR_clear_error();
  return x;
}

// Goes through a big number because a serial may be far longer than a machine integer. A failed
// step gives an empty text, and the free functions accept the null left behind.
std::string serialtext(const X509 *x) {
  BIGNUM *n = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  char *digits = n ? BN_bn2dec(n) : nullptr;
  std::string text = digits ? digits : "";
  OPENSSL_free(digits);
  BN_free(n);
  return text;
}

std::string nametext(const X509_NAME *name) {
  // With a null buffer OpenSSL allocates the text, so it must be freed here. The form is like
  // "/C=de/O=anonymous/CN=localhost".
  char *text = X509_NAME_oneline(name, nullptr, 0);
  std::string result = text ? text : "";
  OPENSSL_free(text);
  return result;
}

// The first line of OpenSSL's text of a time.
std::string timetext(const ASN1_TIME *t) {
  sslbioptr mem(BIO_new(BIO_s_mem()));
  char line[kTimeText] = "";
  if (!mem || !ASN1_TIME_print(mem.get(), t) || BIO_gets(mem.get(), line, sizeof line) <= 0) return {};
  return line;
}

int storefields(kvexecctx *ctx, kvarray *fields, const X509 *x) {
  const int nid = X509_get_signature_nid(x);
  const char *algorithm = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
  const std::pair<const char *, std::string> values[] = {
      {"Version", std::to_string(X509_get_version(x) + 1)},
      {"Serial", serialtext(x)},
      {"Issuer", nametext(X509_get_issuer_name(x))},
      {"Subject", nametext(X509_get_subject_name(x))},
      {"NotBefore", timetext(X509_get0_notBefore(x))},
      {"NotAfter", timetext(X509_get0_notAfter(x))},
      {"SgnAlg", algorithm ? algorithm : ""},
  };
  int stored = 0;
  for (const auto &[name, value] : values)
    if (sslputarrtext(ctx, fields, name, value.c_str()) == 0) ++stored;
  ERR_clear_error();
  return stored;
}

// A number field of the array (strtol, any base prefix), or its default.
long numberfield(kvexecctx *ctx, sslcontext *c, kvarray *fields, const char *name, long fallback) {
  const char *text = sslgetarrtext(ctx, c, fields, name);
  // Base 0 reads "0x10" as 16 and "010" as 8. Text that is no number gives 0, not the default,
  // which stands in just for a missing field.
  return text ? std::strtol(text, nullptr, 0) : fallback;
}

const char *textfield(kvexecctx *ctx, sslcontext *c, kvarray *fields, const char *name, const char *fallback) {
  const char *text = sslgetarrtext(ctx, c, fields, name);
  return text ? text : fallback;
}

bool setserial(X509 *x, const char *digits) {
  BIGNUM *n = nullptr;
  // BN_dec2bn() gives the count of digits it read and stops at the first other character: "12ab"
  // sets serial 12, while empty text fails. The number is written into the certificate's own
  // serial object.
  const bool ok = BN_dec2bn(&n, digits) > 0 && BN_to_ASN1_INTEGER(n, X509_get_serialNumber(x)) != nullptr;
  BN_free(n);
  return ok;
}

bool addentry(X509_NAME *name, const char *field, const char *value) {
  // The first -1 has OpenSSL measure the value, the second appends at the end, and 0 starts a new
  // name component.
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char *>(value), -1, -1,
                                    0) == 1;
}

// A self-signed certificate for the key, with the fields of the array or their defaults.
X509 *newcertificate(kvexecctx *ctx, sslcontext *c, kvarray *fields, EVP_PKEY *key) {
  x509ptr x(X509_new());
  if (!x) return nullptr;
  const long version = numberfield(ctx, c, fields, "Version", 1);
  const long days = numberfield(ctx, c, fields, "Duration", 365);
  X509_NAME *subject = X509_get_subject_name(x.get());
  // The chain stops at the first failure, and its order matters: the subject must be complete
  // before it is copied as issuer, and signing comes last because the signature covers everything
  // set before it. Version 1 is stored as 0, and 365 days become 31536000 seconds. OpenSSL wants
  // exactly two characters for "C"; another length fails the whole certificate.
  const bool built = X509_set_version(x.get(), version - 1) == 1 && X509_set_pubkey(x.get(), key) == 1 &&
                     setserial(x.get(), textfield(ctx, c, fields, "Serial", "1")) &&
                     X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) != nullptr &&
                     X509_gmtime_adj(X509_getm_notAfter(x.get()), days * kSecondsPerDay) != nullptr &&
                     addentry(subject, "C", textfield(ctx, c, fields, "C", QNLSsetlang(nullptr))) &&
                     addentry(subject, "O", textfield(ctx, c, fields, "O", "anonymous")) &&
                     addentry(subject, "CN", textfield(ctx, c, fields, "CN", "localhost")) &&
                     X509_set_issuer_name(x.get(), subject) == 1 && X509_sign(x.get(), key, EVP_sha256()) > 0;
  return built ? x.release() : nullptr;
}

// 0 written, -1 when the write failed, one less when the close failed too.
int writecertificate(kvexecctx *ctx, const char *file, X509 *x) {
  BIO *b = sslopenbio(ctx, F_OUTPUT, file);
  if (!b) return -1;
  int result = PEM_write_bio_X509(b, x) == 1 ? 0 : -1;
  // Output may not reach the file until the close, so a failure there counts too: -1 if one of the
  // two failed, -2 if both did.
  if (sslclosebio(ctx, b) != 0) --result;
  return result;
}

}  // namespace

// Gives the number of fields stored, or -1 when the certificate cannot be read. A missing array is
// reported before any file is opened.
int sslx509getinfo(kvexecctx *ctx, void *cv) {
  auto *c = static_cast<sslcontext *>(cv);
  kvarray *fields = sslargarray(ctx, 1);
  if (!fields) return noarray(ctx);
  x509ptr x(readcertificate(ctx, chosenfile(sslargstr(ctx, 0), c->srvcrt, "server.crt")));
  return kvmod_intresult(ctx, 2, x ? storefields(ctx, fields, x.get()) : -1);
}

int sslx509newcrt(kvexecctx *ctx, void *cv) {
  auto *c = static_cast<sslcontext *>(cv);
  kvarray *fields = sslargarray(ctx, 2);
  if (!fields) return noarray(ctx);
  // Argument 1 names the key, argument 0 the file to write and argument 2 the fields. The output
  // is opened only after the certificate is signed, so a bad key or field leaves an existing file
  // untouched.
  sslpkeyptr key(sslloadprivkey(ctx, sslargstr(ctx, 1), kSslPersonalKey));
  if (!key) return kvmod_intresult(ctx, 3, -1);
  x509ptr x(newcertificate(ctx, c, fields, key.get()));
  ERR_clear_error();
  return kvmod_intresult(ctx, 3, x ? writecertificate(ctx, sslargstr(ctx, 0), x.get()) : -1);
}

int sslx509check(kvexecctx *ctx, void *cv) {
  auto *c = static_cast<sslcontext *>(cv);
  x509ptr x(readcertificate(ctx, chosenfile(sslargstr(ctx, 0), c->srvcrt, "server.crt")));
  const std::string keyfile = chosenfile(sslargstr(ctx, 1), c->srvkey, "server.key");
  // The key is loaded only once the certificate was read, so a non-null key below also means a
  // non-null certificate.
  sslpkeyptr key(x ? sslloadprivkey(ctx, keyfile.c_str(), nullptr) : nullptr);
  // 0 means that they belong together, 1 that they do not, and -1 that one of them could not be
  // read.
  const int result = !key ? -1 : X509_check_private_key(x.get(), key.get()) == 1 ? 0 : 1;
  ERR_clear_error();
  return kvmod_intresult(ctx, 2, result);
}

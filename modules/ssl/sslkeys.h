// What kvssl's key, certificate and signing routines share: RSA keys in key files (an
// optional "FP:" line, then a PEM block) and in key arrays (a header word and the DER
// encoding in 32-bit cells), the 16-byte key fingerprint, the loading and saving of keys,
// the public-key lookup, and texts made or read through kvsystem's published table.
#ifndef KVSSL_SSLKEYS_H
#define KVSSL_SSLKEYS_H

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sslmod.h"

struct sslpkeyfree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using sslpkeyptr = std::unique_ptr<EVP_PKEY, sslpkeyfree>;
struct sslbiofree {
  void operator()(BIO *b) const { BIO_free(b); }
};
using sslbioptr = std::unique_ptr<BIO, sslbiofree>;

inline constexpr int kSslFpSize = 16;          // bytes of a key fingerprint
inline constexpr int kSslMaxDerLength = 4095;  // the header word keeps 12 bits of length
inline constexpr uint32_t kSslPublicBit = 0x1000;
inline constexpr const char *kSslPersonalKey = "personal.key";

// ---- Readers of outside data (no runtime needed) ----

// Decodes the text after "FP:": white space, then 16 pairs of hexadecimal digits of
// either case. False with fewer pairs.
bool sslparsefp(const char *text, unsigned char fp[kSslFpSize]);
// Looks for an "FP:" line ahead of the PEM block of a key file: true when one gives the
// fingerprint. At a PEM begin line the stream is moved back to the start of that line.
bool sslreadfp(BIO *b, unsigned char fp[kSslFpSize]);
// Whether the key file holds a private key: its first PEM begin line decides.
bool sslreadkeykind(BIO *b);
// Reads the key of a PEM block: never asks for a pass phrase. Null on failure (OpenSSL's
// error queue cleared).
EVP_PKEY *sslreadpemkey(BIO *b, bool privatekey);
// The key of a key array's cells (cell 1 first, `count` of them): null when the header
// claims more cells than given, a length of 0, or DER that is no RSA key.
EVP_PKEY *sslcellstokey(const int32_t *cells, int count);
// The cells of a key: false when it cannot be encoded or its DER is 4096 bytes or more.
bool sslkeytocells(EVP_PKEY *key, bool privatekey, std::vector<int32_t> *cells);
// The number of cells a key array takes for a DER encoding of `length` bytes.
inline int sslcellcount(int length) { return ((length + 3) / 4 * 4 + 4) / 4; }
// The header word of a key array read from its first cell (the bytes reversed).
uint32_t sslheaderword(int32_t cell1);
inline bool sslheaderprivate(uint32_t header) { return (header & 0xf000) == 0; }

// ---- Fingerprints ----

// The 16-byte MD5 fingerprint of a key: 0, or -1 (fingerprint zeroed) for a key outside
// 1-4095 bytes or without RSA numbers.
int sslkeyfp(const EVP_PKEY *key, unsigned char fp[kSslFpSize]);
// The digest `md` over the same bytes; empty on failure.
std::vector<unsigned char> sslfingerprint(const EVP_PKEY *key, const EVP_MD *md);
// Lowercase hexadecimal digits of bytes.
std::string sslhexdigits(const unsigned char *bytes, int length);

// ---- Keys through the runtime ----

// A private key file: the name, else the default name in ssl_dir (when given and the
// module has a directory). Null when it does not load.
EVP_PKEY *sslloadprivkey(kvexecctx *ctx, const char *name, const char *defname);
// A public key file, its fingerprint checked when one is given: a plain name is looked
// for in the public-key directory.
EVP_PKEY *sslloadpubkey(kvexecctx *ctx, const char *name, const unsigned char *fp);
// Writes a key file ("FP:" line, then the PEM block); a private key file is readable by
// its owner only and replaces the old file only once complete. Cells the key needs, or -1.
int sslsavekey(kvexecctx *ctx, bool privatekey, EVP_PKEY *key, const char *name);
// The key whose fingerprint is fp: from the keys a list file names (a "*" line adds the
// public-key directory), else the public-key directory, else the default private key.
// Null with the reason in *err.
EVP_PKEY *sslfindpubkey(kvexecctx *ctx, sslcontext *c, const char *listfile, const unsigned char *fp, const char **err);

// ---- Key arrays ----

// Stores the key's cells: their count, -1 when it cannot be encoded, -2 when the runtime
// refuses the array.
int sslkeytoarray(kvexecctx *ctx, bool privatekey, EVP_PKEY *key, kvarray *array);
// The key of an array, or null.
EVP_PKEY *sslarraytokey(kvexecctx *ctx, kvarray *array);
// Cell 1 of an array: false when it cannot be read.
bool sslarrayheader(kvarray *array, uint32_t *header);

// ---- Texts ----

// A new text of the run holding the digits of the bytes (empty for none), or null.
void *sslhextext(kvexecctx *ctx, sslcontext *c, const unsigned char *bytes, int length);
// The text stored under key in an array of texts indexed by strings, or null.
const char *sslgetarrtext(kvexecctx *ctx, sslcontext *c, kvarray *array, const char *key);
// Stores a non-empty value under key: 0 stored, 1 not.
int sslputarrtext(kvexecctx *ctx, kvarray *array, const char *key, const char *value);

// ---- Routines (codes 1002-1005, 1500-1502, 2000-2016) ----

int sslmsgsign(kvexecctx *ctx, void *cv);
int sslmsgsigndefault(kvexecctx *ctx, void *cv);
int sslmsgverify(kvexecctx *ctx, void *cv);
int sslmsgverifydefault(kvexecctx *ctx, void *cv);
int sslx509getinfo(kvexecctx *ctx, void *cv);
int sslx509newcrt(kvexecctx *ctx, void *cv);
int sslx509check(kvexecctx *ctx, void *cv);
int sslgenkeyfile(kvexecctx *ctx, void *cv);
int sslgenkeyarray(kvexecctx *ctx, void *cv);
int sslsavekeyas(kvexecctx *ctx, void *cv);
int sslsavekeyarray(kvexecctx *ctx, void *cv);
int sslloadkeyas(kvexecctx *ctx, void *cv);
int sslloadkeyfile(kvexecctx *ctx, void *cv);
int sslfparray(kvexecctx *ctx, void *cv);
int sslfpfile(kvexecctx *ctx, void *cv);
int sslfpdigest(kvexecctx *ctx, void *cv);
int sslisprivfile(kvexecctx *ctx, void *cv);
int sslisprivarray(kvexecctx *ctx, void *cv);
int sslkeysizefile(kvexecctx *ctx, void *cv);
int sslkeysizearray(kvexecctx *ctx, void *cv);
int sslpubencrypt(kvexecctx *ctx, void *cv);
int sslprivdecrypt(kvexecctx *ctx, void *cv);
int sslprivencrypt(kvexecctx *ctx, void *cv);
int sslpubdecrypt(kvexecctx *ctx, void *cv);

#endif

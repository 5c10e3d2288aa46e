// kvssl's shared declarations: the module-wide state set by its entry point, the per-run
// context, the parameter routines, the routines on files, the "Kavri stream" BIO method and
// the stream drivers.
#ifndef KVSSL_SSLMOD_H
#define KVSSL_SSLMOD_H

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "kvda_const.h"
#include "kvmod_msg.h"
#include "kvmod_ni.h"
#include "kvmod_param.h"
#include "kvmod_systext.h"

// Per-run context: one for each run of a model that uses the module.
struct sslcontext {
  int flags;            // bit 0: https_trustsrv
  const char *ciphers;  // https_ciphers
  const char *cipher;   // ssl_cipher
  const char *digest;   // ssl_digest
  char *cacerts;        // https_cacerts: a heap copy of the checked name, or null
  kvmod_systext sys;    // kvsystem's texts in this run
  int texttype;         // type code of `text`, negative without it
  const char *srvcrt, *srvkey, *cltcrt, *cltkey, *privkey;
};

inline constexpr const char *kSslDefaultCiphers = "TLSv1.2+HIGH:TLSv1+HIGH:@STRENGTH";
inline constexpr const char *kSslDefaultCipher = "AES-128-CBC";
inline constexpr const char *kSslDefaultDigest = "SHA256";
inline constexpr int kSslTextBuffer = 1024;  // the size of every name and text buffer

// Module-wide state, set by kvssl_init and released by the unload service.
struct sslstate {
  std::string dir;      // ends with '/', or empty
  std::string pubkeys;  // dir + "pubkeys/", or empty
  EVP_MD *md5, *sha256;
  EVP_CIPHER *aes256cfb8, *aes128cfb8;
  EVP_MAC *hmac;
  BIO_METHOD *streammethod;
  BIO_METHOD *socketmethod;  // TLS sessions' sockets
};
extern sslstate ssl_state;
extern kvmod_messages ssl_messages;

// What kvssl_init does with the OpenSSL library of a version number.
enum class sslversionverdict { accept, warn, refuse };
sslversionverdict sslversionrule(unsigned long number);

// The module directory from KAVRI_SSL (kavrissl) or else the home directory: ends with
// '/', or empty when neither gives one. *fromhome tells that the home directory gave it.
std::string sslmoduledir(const char *kavrissl, const char *home, bool *fromhome);

// Services and hidden routines.
extern const kvmod_params ssl_params;
void sslfreecontext(sslcontext *c);

// Routines on files and names (codes 1000-1010).
int sslmsgdigest(kvexecctx *ctx, void *cv);
int sslmsgdigestdefault(kvexecctx *ctx, void *cv);
int sslrandom(kvexecctx *ctx, void *cv);
int sslrandomdata(kvexecctx *ctx, void *cv);
int sslkeysize(kvexecctx *ctx, void *cv);
int sslivsize(kvexecctx *ctx, void *cv);
int sslmdsize(kvexecctx *ctx, void *cv);

// Routine arguments (0: the first, on top) read in place; a null string is "".
inline const char *sslargstr(kvexecctx *ctx, int k) {
  const char *s = static_cast<const char *>(kvmod_arg(ctx, k).p);
  return s ? s : "";
}
inline int sslargint(kvexecctx *ctx, int k) { return static_cast<int32_t>(kvmod_arg(ctx, k).i); }
inline kvarray *sslargarray(kvexecctx *ctx, int k) { return static_cast<kvarray *>(kvmod_arg(ctx, k).p); }
// Pushes n empty names as the first arguments of a shorter form: false without room.
bool sslpushdefaultnames(kvexecctx *ctx, int n);
// Opens a stream of the runtime by name: false for an empty name or a failed open.
bool sslopenstream(kvexecctx *ctx, int mode, const char *name);

// The digest or cipher of a name; the empty name stands for the run's default.
const EVP_MD *ssldigestbyname(const sslcontext *c, const char *name);
const EVP_CIPHER *sslcipherbyname(const sslcontext *c, const char *name);
// The digest named by argument k of a routine: null after "Unknown digest method" (the
// routine then ends with KV_ST_REPORTED).
const EVP_MD *ssldigestarg(kvexecctx *ctx, const sslcontext *c, int k);

// The "Kavri stream" BIO method and a BIO on a runtime stream opened with `mode`.
BIO_METHOD *sslnewstreammethod();
// The BIO method of a TLS session's socket: it sends without raising SIGPIPE.
BIO_METHOD *sslnewsocketmethod();
BIO *sslopenbio(kvexecctx *ctx, int mode, const char *name);
// Closes a BIO of sslopenbio and its stream: 0, or 1 when the close (an output's last
// write) failed.
int sslclosebio(kvexecctx *ctx, BIO *b);

// Decoding of hex text: digit pairs (either case) across blanks and across calls.
struct sslhexdecoder {
  unsigned char high;  // the value of a pending first digit
  short pending;       // 0 or 1 digits waiting for their pair
};
// Appends the bytes of `length` characters to out at *decoded (room for length / 2 + 1
// bytes): false at a character that is neither a digit nor blank.
bool sslhexdecode(sslhexdecoder *d, const char *text, int length, char *out, int *decoded);
// Reads decoded base64 from a chain: bytes read, 0 at its end, kSslDecodeFailed when the
// text stops without ending (bad data), or OpenSSL's negative result.
inline constexpr int kSslDecodeFailed = -1;
int sslbase64read(BIO *chain, char *buffer, int size);

// The I/O driver definitions (service 8).
extern kviodrvdef ssl_drivers[];

#endif

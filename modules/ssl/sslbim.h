// kvssl's published entries: the signatures and ciphers of BIM files (entries 10 to 19)
// and TLS sessions on connected sockets (entries 0 to 9 and 20 to 23).
#ifndef KVSSL_SSLBIM_H
#define KVSSL_SSLBIM_H

#include <cstdint>

#include "sslmod.h"

// Every entry has exactly its form of kvssl.h's table, through which the runtime calls 10 to 19.
// The fixed mixing table of signed and encrypted BIM files: part of their format.
inline constexpr int kSslMixSize = 64;
extern const unsigned char sslmixtable[kSslMixSize];

void *sslsignstart(kvexecctx *ctx, int mode, const char *keyfile, unsigned n, char **err);
int sslsignadd(kvexecctx *ctx, void *state, const void *bytes, int length);
int sslsignend(kvexecctx *ctx, void *state, void *block, int size, const char *listfile, char **err);
void *sslcryptstart(kvexecctx *ctx, int mode, const char *passwordfile, int strong, unsigned n, char **err);
int sslcryptwrapkey(kvexecctx *ctx, void *state, const char *keyfile, int privatekey, void *block, int size,
                    char **err);
int sslcryptrun(kvexecctx *ctx, void *state, void *bytes, int length);
int sslcryptloadkey(kvexecctx *ctx, void *state, const char *keyfile, void *fingerprint, char **err);
int sslcryptunwrap(kvexecctx *ctx, void *state, const void *block, int length, unsigned n, char **err);
int sslcryptpwdkey(kvexecctx *ctx, void *state, const char *passwordfile, unsigned n, char **err);
int sslcryptend(kvexecctx *ctx, void *state, int final, char **err);

struct sslsession;
sslsession *ssltlsconnect0(kvexecctx *ctx, int fd, char *err, int errsize);
sslsession *ssltlsserver(kvexecctx *ctx, int flags, char *err, int errsize);
sslsession *ssltlsaccept(sslsession *server, int fd, char *err, int errsize);
const char *ssltlscipher(sslsession *s);
int ssltlsclose(sslsession *s);
int ssltlswriteall(sslsession *s, const void *data, int n);
int ssltlsread0(sslsession *s, void *buffer, int n);
int ssltlssocket(sslsession *s);
const char *ssltlserror();
void sslnop();
sslsession *ssltlsconnectopt(kvexecctx *ctx, int fd, char *err, int errsize, int64_t deadline);
int ssltlswrite(sslsession *s, const void *data, int n, int64_t deadline);
int ssltlsread(sslsession *s, void *buffer, int n, int64_t deadline);
sslsession *ssltlsconnect(kvexecctx *ctx, int fd, char *err, int errsize, int64_t deadline, const char *servername);

// Entries 1 and 23 with the settings of a given per-run context (null: the defaults).
sslsession *sslserverwith(kvexecctx *ctx, const sslcontext *c, int flags, char *err, int errsize);
sslsession *sslconnectwith(kvexecctx *ctx, const sslcontext *c, int fd, char *err, int errsize, int64_t deadline,
                           const char *servername);

// The text of a certificate verification result.
const char *sslverifytext(long result);

#endif

/* Published table of the cryptography module kvssl (its service 5), as other modules and
 * the runtime's signed and encrypted BIM files use it: entry numbers and the form of each
 * entry. Plain C. */
#ifndef KVSSL_H
#define KVSSL_H

#include "kvda_ni.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entry numbers in the table of service 5 of kvssl. Every failure stores a message
 * text in *err. */
#define KVSSL_SIGNSTART 10
#define KVSSL_SIGNADD 11
#define KVSSL_SIGNEND 12
#define KVSSL_CRYPTSTART 13
#define KVSSL_CRYPTWRAPKEY 14
#define KVSSL_CRYPTRUN 15
#define KVSSL_CRYPTLOADKEY 16
#define KVSSL_CRYPTUNWRAP 17
#define KVSSL_CRYPTPWDKEY 18
#define KVSSL_CRYPTEND 19

/* The session number of a file's signature and cipher is its header check word: signing
 * and verifying, enciphering and deciphering of one file take the same number. */

/* mode 0 sign, 1 verify: a signature context or null. */
typedef void *(*kvssl_signstartfn)(kvexecctx *ctx, int mode, const char *keyfile, unsigned session, char **err);
typedef int (*kvssl_signaddfn)(kvexecctx *ctx, void *sctx, const void *bytes, int length);
/* Signing: signature length + 16, or -1. Verifying: 1 valid, 0 invalid, -1 error.
 * Without a buffer -1. Frees the context in every case. */
typedef int (*kvssl_signendfn)(kvexecctx *ctx, void *sctx, void *buffer, int length, const char *keyname, char **err);
/* mode 0 encrypt, 1 decrypt; cipher nonzero AES-256-CFB8, 0 AES-128-CFB8. key: the name
 * of a password file, or null for a random session key. */
typedef void *(*kvssl_cryptstartfn)(kvexecctx *ctx, int mode, const char *key, int cipher, unsigned session,
                                    char **err);
/* Block length (16-byte key identifier included), or -1. */
typedef int (*kvssl_cryptwrapkeyfn)(kvexecctx *ctx, void *cctx, const char *keyfile, int ownkey, void *buffer,
                                    int length, char **err);
/* Enciphers or deciphers in place: 0 ok, -1 failure. */
typedef int (*kvssl_cryptrunfn)(kvexecctx *ctx, void *cctx, void *bytes, int length);
/* Writes the 16-byte key identifier into buffer: 0 ok, 1 failure. */
typedef int (*kvssl_cryptloadkeyfn)(kvexecctx *ctx, void *cctx, const char *keyname, void *buffer, char **err);
typedef int (*kvssl_cryptunwrapfn)(kvexecctx *ctx, void *cctx, const void *block, int length, unsigned session,
                                   char **err);
/* password: the name of a password file. */
typedef int (*kvssl_cryptpwdkeyfn)(kvexecctx *ctx, void *cctx, const char *password, unsigned session, char **err);
/* 0 ok, 1 failure; frees the key and the context in every case. */
typedef int (*kvssl_cryptendfn)(kvexecctx *ctx, void *cctx, int finish, char **err);

#ifdef __cplusplus
}
#endif

#endif

/* Published table of the cryptography module kvssl (its service 5), as other modules and
 * the runtime's signed and encrypted BIM files use it: entry numbers and the form of each
 * entry. Entries keep their positions (the struct below, each member one pointer, is the
 * table's binary layout). Plain C. */
#ifndef KVSSL_H
#define KVSSL_H

#include <stddef.h>
#include <stdint.h>

#include "kvda_ni.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entry numbers in the table of service 5 of kvssl: TLS sessions over connected sockets
 * (0 to 9 and 20 to 23) and the signatures and ciphers of BIM files (10 to 19). */
#define KVSSL_TLSCONNECT0 0
#define KVSSL_TLSSERVER 1
#define KVSSL_TLSACCEPT 2
#define KVSSL_TLSCIPHER 3
#define KVSSL_TLSCLOSE 4
#define KVSSL_TLSWRITEALL 5
#define KVSSL_TLSREAD0 6
#define KVSSL_TLSSOCKET 7
#define KVSSL_TLSERROR 8
#define KVSSL_NOP 9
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
#define KVSSL_TLSCONNECTOPT 20
#define KVSSL_TLSWRITE 21
#define KVSSL_TLSREAD 22
#define KVSSL_TLSCONNECT 23
#define KVSSL_NBENTRIES 24

/* ---- TLS sessions ----
 * The settings come from the per-run context of the execution context given (kvssl's
 * https_ parameters) when the model uses kvssl, else from the defaults. Errors are
 * written into the caller's buffer err of errsize bytes, which a success empties. A
 * deadline is a time in seconds since 1970; 0 waits without one. */
typedef struct sslsession sslsession; /* a session, or a server context; opaque */

/* A client session on a connected socket, or null: entry 23 without deadline and name. */
typedef sslsession *(*kvssl_tlsconnect0fn)(kvexecctx *ctx, int socket, char *err, int errsize);
/* A server context or null; flags bit 0: clients must present a certificate. */
typedef sslsession *(*kvssl_tlsserverfn)(kvexecctx *ctx, int flags, char *err, int errsize);
/* The session of a client accepted on socket, or null. */
typedef sslsession *(*kvssl_tlsacceptfn)(sslsession *server, int socket, char *err, int errsize);
/* The name of the negotiated cipher, or "none" (also for null). */
typedef const char *(*kvssl_tlscipherfn)(sslsession *s);
/* Closes a session or a server context: 0. */
typedef int (*kvssl_tlsclosefn)(sslsession *s);
/* Entry 21 without deadline. */
typedef int (*kvssl_tlswriteallfn)(sslsession *s, const void *data, int n);
/* Entry 22 without deadline. */
typedef int (*kvssl_tlsread0fn)(sslsession *s, void *buffer, int n);
/* The session's socket. */
typedef int (*kvssl_tlssocketfn)(sslsession *s);
/* Clears OpenSSL's error queue and gives the text "SSL error". */
typedef const char *(*kvssl_tlserrorfn)(void);
/* Does nothing. */
typedef void (*kvssl_nopfn)(void);
/* Entry 23 without server name. */
typedef sslsession *(*kvssl_tlsconnectoptfn)(kvexecctx *ctx, int socket, char *err, int errsize, int64_t deadline);
/* Writes all n bytes: the count written, or -1. */
typedef int (*kvssl_tlswritefn)(sslsession *s, const void *data, int n, int64_t deadline);
/* Reads up to n bytes (0 at the peer's close), or peeks at up to -n bytes without taking
 * them when n is negative; -1 on failure. */
typedef int (*kvssl_tlsreadfn)(sslsession *s, void *buffer, int n, int64_t deadline);
/* A client session verifying the peer's certificate (and servername when given), or null. */
typedef sslsession *(*kvssl_tlsconnectfn)(kvexecctx *ctx, int socket, char *err, int errsize, int64_t deadline,
                                          const char *servername);

/* ---- Signatures and ciphers of BIM files ----
 * Every failure stores a message text in *err. */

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

typedef struct kvssl_table {
  kvssl_tlsconnect0fn tlsconnect0;
  kvssl_tlsserverfn tlsserver;
  kvssl_tlsacceptfn tlsaccept;
  kvssl_tlscipherfn tlscipher;
  kvssl_tlsclosefn tlsclose;
  kvssl_tlswriteallfn tlswriteall;
  kvssl_tlsread0fn tlsread0;
  kvssl_tlssocketfn tlssocket;
  kvssl_tlserrorfn tlserror;
  kvssl_nopfn nop;
  kvssl_signstartfn signstart;
  kvssl_signaddfn signadd;
  kvssl_signendfn signend;
  kvssl_cryptstartfn cryptstart;
  kvssl_cryptwrapkeyfn cryptwrapkey;
  kvssl_cryptrunfn cryptrun;
  kvssl_cryptloadkeyfn cryptloadkey;
  kvssl_cryptunwrapfn cryptunwrap;
  kvssl_cryptpwdkeyfn cryptpwdkey;
  kvssl_cryptendfn cryptend;
  kvssl_tlsconnectoptfn tlsconnectopt;
  kvssl_tlswritefn tlswrite;
  kvssl_tlsreadfn tlsread;
  kvssl_tlsconnectfn tlsconnect;
} kvssl_table;

#ifdef __cplusplus
}
#endif

KVNI_TABLE_AT(kvssl_table, tlsconnect0, KVSSL_TLSCONNECT0)
KVNI_TABLE_AT(kvssl_table, tlsserver, KVSSL_TLSSERVER)
KVNI_TABLE_AT(kvssl_table, tlsaccept, KVSSL_TLSACCEPT)
KVNI_TABLE_AT(kvssl_table, tlscipher, KVSSL_TLSCIPHER)
KVNI_TABLE_AT(kvssl_table, tlsclose, KVSSL_TLSCLOSE)
KVNI_TABLE_AT(kvssl_table, tlswriteall, KVSSL_TLSWRITEALL)
KVNI_TABLE_AT(kvssl_table, tlsread0, KVSSL_TLSREAD0)
KVNI_TABLE_AT(kvssl_table, tlssocket, KVSSL_TLSSOCKET)
KVNI_TABLE_AT(kvssl_table, tlserror, KVSSL_TLSERROR)
KVNI_TABLE_AT(kvssl_table, nop, KVSSL_NOP)
KVNI_TABLE_AT(kvssl_table, signstart, KVSSL_SIGNSTART)
KVNI_TABLE_AT(kvssl_table, signadd, KVSSL_SIGNADD)
KVNI_TABLE_AT(kvssl_table, signend, KVSSL_SIGNEND)
KVNI_TABLE_AT(kvssl_table, cryptstart, KVSSL_CRYPTSTART)
KVNI_TABLE_AT(kvssl_table, cryptwrapkey, KVSSL_CRYPTWRAPKEY)
KVNI_TABLE_AT(kvssl_table, cryptrun, KVSSL_CRYPTRUN)
KVNI_TABLE_AT(kvssl_table, cryptloadkey, KVSSL_CRYPTLOADKEY)
KVNI_TABLE_AT(kvssl_table, cryptunwrap, KVSSL_CRYPTUNWRAP)
KVNI_TABLE_AT(kvssl_table, cryptpwdkey, KVSSL_CRYPTPWDKEY)
KVNI_TABLE_AT(kvssl_table, cryptend, KVSSL_CRYPTEND)
KVNI_TABLE_AT(kvssl_table, tlsconnectopt, KVSSL_TLSCONNECTOPT)
KVNI_TABLE_AT(kvssl_table, tlswrite, KVSSL_TLSWRITE)
KVNI_TABLE_AT(kvssl_table, tlsread, KVSSL_TLSREAD)
KVNI_TABLE_AT(kvssl_table, tlsconnect, KVSSL_TLSCONNECT)
KVNI_TABLE_SIZE(kvssl_table, KVSSL_NBENTRIES)

#endif

// What kvssl's stream drivers share: the error report of a failing operation, the close
// and write of a BIO chain, the run's own context, and the operation lists of the keyed
// drivers.
#ifndef KVSSL_SSLDRV_H
#define KVSSL_SSLDRV_H

#include "sslmod.h"

// Records the translated text as the stream's error and gives null (a failed open).
void *ssldrvfail(kvexecctx *ctx, const char *text);
// The same with a format and its arguments, made in a buffer of kSslTextBuffer bytes.
void *ssldrvfailf(kvexecctx *ctx, const char *format, ...);

// base64 and crypt: write through the chain; close it (flushing output first).
int sslchainwrite(kvexecctx *ctx, void *handle, const char *data, int length);
int sslchainclose(kvexecctx *ctx, void *handle, int mode);

// The name a message shows for a driver whose file may be a keyed driver's name: its
// option blocks (passwords, keys) become "[...]" (the show-name operation).
void sslshownested(const char *fname, char *shown, int size);

// The module's context in the run of ctx, or null when the model does not use kvssl.
sslcontext *sslowncontext(kvexecctx *ctx);

extern kviodrvop sslcryptops[];
extern kviodrvop sslhmacops[];

#endif

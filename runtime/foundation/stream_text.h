// Text streams: the kvnls conversion stream under a text stream, its transfer functions
// (with the CR LF writer of the dos option) and the encoding of an open text stream.
// Not for: opening by name (stream.cpp) or buffering (readprim.cpp).
#ifndef KV_STREAM_TEXT_H
#define KV_STREAM_TEXT_H

#include "runtime/foundation/stream.h"

// What a text stream keeps of its conversion stream.
struct kvtextconv {
  void *handle;         // the conversion stream
  kvtransfer transfer;  // its read, write or CR LF write function
};

// Opens the conversion stream over a driver's handle for the encoding word of kvparsenc
// (encoding defaults applied); false when kvnls refuses it.
bool kvst_opentext(kvexecctx *ctx, int encword, bool output, int bufkb, void *drvtransfer, void *drvhandle,
                   kvtextconv *out);
// Closes a text stream's conversion stream; returns the driver's handle under it and
// stores the conversion's close result.
void *kvst_closetext(kvexecctx *ctx, kvstream *s, int *result);
// Encoding id of an open text stream.
int kvst_textenc(kvstream *s);
// Switches a text stream to encoding id `enc`: 0 ok, else as kvsetenc.
int kvst_settextenc(kvexecctx *ctx, kvstreamset *set, kvstream *s, int enc);

// Transfer functions of a stream whose driver has no transfer operation: always -1.
int kvst_failread(kvexecctx *ctx, void *handle, char *buffer, int size);
int kvst_failwrite(kvexecctx *ctx, void *handle, const char *data, int length);

// The CR LF writer of dos text streams. REQUIRES: data[-1] is the pending byte of the
// stream (the last byte of the previous block), i.e. data is the stream's buffer.
int kvst_crlfwrite(kvexecctx *ctx, void *conv, const char *data, int length);

#endif

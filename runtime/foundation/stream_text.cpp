// Text streams over kvnls conversion streams: opening with the encoding word's flags,
// closing, switching encodings mid-stream, and the CR LF writer of the dos option.
// Not for: the stream buffer (readprim.cpp) or the encodings themselves (kvnls).
#include "runtime/foundation/stream_text.h"

#include <cstdio>
#include <new>

#include "kvnls.h"

namespace {

// What a conversion stream reads from or writes to: the driver's transfer function
// and handle. kvnls calls back with its own signature, so the driver's function is
// called from here with its own, never through a cast pointer.
struct kvdrvlink {
  kvtransfer transfer;
  void *handle;
};

int link_read(void *ctx, void *link, char *buffer, unsigned size) {
  auto *l = static_cast<kvdrvlink *>(link);
  return l->transfer.read(static_cast<kvexecctx *>(ctx), l->handle, buffer, static_cast<int>(size));
}

int link_write(void *ctx, void *link, const char *data, unsigned length) {
  auto *l = static_cast<kvdrvlink *>(link);
  return l->transfer.write(static_cast<kvexecctx *>(ctx), l->handle, data, static_cast<int>(length));
}

QNLSconv *conv_of(kvstream *s) { return static_cast<QNLSconv *>(s->handle); }

int conv_read(kvexecctx *ctx, void *conv, char *buffer, int size) {
  return QNLSconvread(ctx, static_cast<QNLSconv *>(conv), buffer, static_cast<unsigned>(size));
}

int conv_write(kvexecctx *ctx, void *conv, const char *data, int length) {
  return QNLSconvwrite(ctx, static_cast<QNLSconv *>(conv), data, static_cast<unsigned>(length));
}

// Open flags of QNLSopenconv for an encoding word.
int conv_flags(int encword, bool output, int bufkb) {
  int flags = bufkb << 24;
  if (encword & KVENC_STRICT) flags |= QNLS_CONV_STRICT;
  if (output) flags |= QNLS_CONV_WRITE;
  if (encword & KVENC_BOM)
    flags |= QNLS_CONV_UTF8BOM;
  else if (encword & KVENC_NOBOM)
    flags |= QNLS_CONV_NOBOM;
  return flags;
}

// Hands one converted chunk to the conversion stream; false on failure (reported).
bool flush_chunk(kvexecctx *ctx, QNLSconv *conv, const char *chunk, int length) {
  int r = QNLSconvwrite(ctx, conv, chunk, static_cast<unsigned>(length));
  if (r > 0) return true;
  if (r < 0) {
    char msg[64];
    std::snprintf(msg, sizeof msg, "invalid character at offset %u", static_cast<unsigned>(QNLSgetoffset(conv)));
    kvsetioerr(ctx, msg);
  }
  return false;
}

}  // namespace

bool kvst_opentext(kvexecctx *, int encword, bool output, int bufkb, void *drvtransfer, void *drvhandle,
                   kvtextconv *out) {
  auto *link = new (std::nothrow) kvdrvlink{};
  if (!link) return false;
  link->handle = drvhandle;
  QNLSconv *conv;
  if (output) {
    link->transfer.write = reinterpret_cast<kviodrv_writefn>(drvtransfer);
    conv = QNLSopenconv(encword & KVENC_IDMASK, conv_flags(encword, output, bufkb),
                        reinterpret_cast<void *>(&link_write), link);
  } else {
    link->transfer.read = reinterpret_cast<kviodrv_readfn>(drvtransfer);
    conv = QNLSopenconv(encword & KVENC_IDMASK, conv_flags(encword, output, bufkb),
                        reinterpret_cast<void *>(&link_read), link);
  }
  if (!conv) {
    delete link;
    return false;
  }
  out->handle = conv;
  if (!output)
    out->transfer.read = conv_read;
  else if (encword & KVENC_DOS)
    out->transfer.write = kvst_crlfwrite;
  else
    out->transfer.write = conv_write;
  return true;
}

void *kvst_closetext(kvexecctx *ctx, kvstream *s, int *result) {
  QNLSconv *conv = conv_of(s);
  auto *link = static_cast<kvdrvlink *>(QNLSgetfd(conv));
  *result = QNLScloseconv(ctx, conv);
  void *handle = link->handle;
  delete link;
  s->handle = handle;
  return handle;
}

int kvst_textenc(kvstream *s) { return QNLSgetenc(conv_of(s), nullptr); }

int kvst_settextenc(kvexecctx *ctx, kvstreamset *set, kvstream *s, int enc) {
  if (enc == kvst_textenc(s)) return 0;
  if (s->is_output()) {
    if (s->pos > 0) kvst_writeout(ctx, set, s);  // an empty write would end the conversion
    return QNLSsetenc(conv_of(s), enc);
  }
  int consumed = s->pos > 0 ? s->pos : 0;
  if (QNLSbackconvread(conv_of(s), consumed) != 0 || QNLSsetenc(conv_of(s), enc) != 0) return -3;
  s->size = consumed;
  return 0;
}

int kvst_failread(kvexecctx *, void *, char *, int) { return -1; }
int kvst_failwrite(kvexecctx *, void *, const char *, int) { return -1; }

int kvst_crlfwrite(kvexecctx *ctx, void *handle, const char *data, int length) {
  if (length <= 0) return 1;
  auto *conv = static_cast<QNLSconv *>(handle);
  char chunk[4096];
  int used = 0;
  char previous = data[-1];
  for (int i = 0; i < length; ++i) {
    if (used + 2 > static_cast<int>(sizeof chunk)) {
      if (!flush_chunk(ctx, conv, chunk, used)) return -1;
      used = 0;
    }
    if (data[i] == '\n' && previous != '\r') chunk[used++] = '\r';
    chunk[used++] = data[i];
    previous = data[i];
  }
  return flush_chunk(ctx, conv, chunk, used) ? 1 : -1;
}

// The `hex` and `base64` stream drivers: bytes written become hexadecimal digits or base64
// text in the file below, and reading decodes them back.
#include <cstdlib>
#include <cstring>

#include "kvmod_table.h"
#include "ssldrv.h"
#include "sslmod.h"

namespace {

constexpr int kBlock = 512;

struct hexstate {
  sslhexdecoder decoder;
  bool output;
};

int digitvalue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

bool isblank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

void *hexopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  if (kvmod_ni()->openfile(ctx, info->mode & (F_OUTPUT | F_SILENT | F_PRIVATE), fname) < 0) {
    info->mode |= F_SILENT;  // the runtime has reported it
    return nullptr;
  }
  auto *h = static_cast<hexstate *>(std::calloc(1, sizeof(hexstate)));
  if (!h) {
    kvmod_ni()->closefile(ctx, info->mode & F_OUTPUT);
    return ssldrvfail(ctx, "out of memory");
  }
  h->output = (info->mode & F_OUTPUT) != 0;
  return h;
}

int hexclose(kvexecctx *ctx, void *handle, int mode) {
  auto *h = static_cast<hexstate *>(handle);
  const bool halfpair = !h->output && h->decoder.pending != 0;
  std::free(h);
  const int closed = kvmod_ni()->closefile(ctx, mode & F_OUTPUT);
  return closed != 0 || halfpair ? 1 : 0;
}

int hexread(kvexecctx *ctx, void *handle, char *buffer, int size) {
  auto *h = static_cast<hexstate *>(handle);
  char text[kBlock];
  int decoded = 0;
  while (decoded < size) {
    const int want = 2 * (size - decoded) < kBlock ? 2 * (size - decoded) : kBlock;
    const int got = kvmod_ni()->read_bytes(ctx, text, static_cast<unsigned>(want));
    if (got < 0) return -1;
    if (got == 0) break;
    if (!sslhexdecode(&h->decoder, text, got, buffer, &decoded)) {
      ssldrvfail(ctx, "invalid character");
      return -1;
    }
  }
  return decoded;
}

int hexwrite(kvexecctx *ctx, void *, const char *data, int length) {
  static const char kDigits[] = "0123456789abcdef";
  char text[kBlock];
  int used = 0;
  for (int i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(data[i]);
    text[used++] = kDigits[byte >> 4];
    text[used++] = kDigits[byte & 15];
    if (used == kBlock || i == length - 1) {
      if (kvmod_ni()->write_bytes(ctx, text, used) != 0) return 0;
      used = 0;
    }
  }
  return 1;
}

void *base64open(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  const bool oneline = std::strncmp(fname, "nonl,", 5) == 0;
  if (oneline) fname += 5;
  BIO *filter = BIO_new(BIO_f_base64());
  if (!filter) return ssldrvfail(ctx, "out of memory");
  if (oneline) BIO_set_flags(filter, BIO_FLAGS_BASE64_NO_NL);
  BIO *file = sslopenbio(ctx, info->mode & (F_OUTPUT | F_APPEND | F_SILENT | F_PRIVATE), fname);
  if (!file) {
    BIO_free(filter);
    return ssldrvfail(ctx, "failed to open file");
  }
  return BIO_push(filter, file);
}

int base64read(kvexecctx *ctx, void *handle, char *buffer, int size) {
  const int got = sslbase64read(static_cast<BIO *>(handle), buffer, size);
  if (got == kSslDecodeFailed) ssldrvfail(ctx, "decoding failed");
  return got;
}

kviodrvop hexops[] = {
    kvmod_op_open(hexopen),           kvmod_op_close(hexclose),  kvmod_op_read(hexread), kvmod_op_write(hexwrite),
    kvmod_op_showname(sslshownested), kvmod_op_info("filename"), kvmod_op_end(),
};

kviodrvop base64ops[] = {
    kvmod_op_open(base64open),
    kvmod_op_close(sslchainclose),
    kvmod_op_read(base64read),
    kvmod_op_write(sslchainwrite),
    kvmod_op_showname(sslshownested),
    kvmod_op_info("[nonl,]filename"),
    kvmod_op_end(),
};

}  // namespace

bool sslhexdecode(sslhexdecoder *d, const char *text, int length, char *out, int *decoded) {
  for (int i = 0; i < length; ++i) {
    if (isblank(text[i])) continue;
    const int v = digitvalue(text[i]);
    if (v < 0) return false;
    if (d->pending) {
      out[(*decoded)++] = static_cast<char>(d->high << 4 | v);
      d->pending = 0;
    } else {
      d->high = static_cast<unsigned char>(v);
      d->pending = 1;
    }
  }
  return true;
}

int sslbase64read(BIO *chain, char *buffer, int size) {
  const int got = BIO_read(chain, buffer, size);
  if (got != 0) return got;
  return BIO_eof(chain) && BIO_wpending(chain) == 0 ? 0 : kSslDecodeFailed;
}

kviodrvdef ssl_drivers[] = {
    {"hex", hexops}, {"base64", base64ops}, {"crypt", sslcryptops}, {"hmac", sslhmacops}, {nullptr, nullptr}};

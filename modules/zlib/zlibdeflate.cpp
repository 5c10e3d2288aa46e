// The `deflate` stream driver: bytes written to "zlib.deflate:NAME" reach the stream NAME
// compressed (the zlib format), and reading such a stream gives the bytes back. The
// compiler keeps the files of `datablock` in a model this way; streams written one after
// another (an append) read back as one. A stream cut short or damaged fails its read,
// never ends it quietly.
#include <zlib.h>

#include <cstdlib>

#include "kvmod_ni.h"
#include "kvmod_table.h"
#include "zlibdrv.h"

namespace {

constexpr int kChunk = 65536;

struct deflatestream {
  z_stream z;
  bool output;
  bool midstream;  // input: a compressed stream has begun and not yet ended
  unsigned char buffer[kChunk];
};

void *failed(kvexecctx *ctx, const char *text) {
  kvmod_ni()->setioerr(ctx, text);
  return nullptr;
}

void *deflateopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  // The stream below holds compressed bytes: binary, whatever text this one carries.
  const int mode = (info->mode & (F_OUTPUT | F_APPEND | F_SILENT | F_PRIVATE)) | F_BINARY;
  auto *s = static_cast<deflatestream *>(std::calloc(1, sizeof(deflatestream)));
  if (!s) return failed(ctx, "out of memory");
  s->output = (mode & F_OUTPUT) != 0;
  const int started = s->output ? deflateInit(&s->z, Z_DEFAULT_COMPRESSION) : inflateInit(&s->z);
  if (started != Z_OK) {
    std::free(s);
    return failed(ctx, "out of memory");
  }
  if (kvmod_ni()->openfile(ctx, mode, fname) < 0) {
    s->output ? deflateEnd(&s->z) : inflateEnd(&s->z);
    std::free(s);
    info->mode |= F_SILENT;  // the runtime has reported it
    return nullptr;
  }
  return s;
}

// Compresses what the stream holds with the given flush and writes every full output
// block to the stream below: false when a write fails.
bool pump(kvexecctx *ctx, deflatestream *s, int flush) {
  int result;
  do {
    s->z.next_out = s->buffer;
    s->z.avail_out = kChunk;
    result = deflate(&s->z, flush);
    const int produced = kChunk - static_cast<int>(s->z.avail_out);
    if (produced > 0 && kvmod_ni()->write_bytes(ctx, s->buffer, produced) != 0) return false;
  } while (s->z.avail_out == 0 || (flush == Z_FINISH && result == Z_OK));
  return result != Z_STREAM_ERROR;
}

int deflatewrite(kvexecctx *ctx, void *handle, const char *data, int length) {
  auto *s = static_cast<deflatestream *>(handle);
  if (length <= 0) return 1;
  s->z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
  s->z.avail_in = static_cast<uInt>(length);
  return pump(ctx, s, Z_NO_FLUSH) ? 1 : 0;
}

// Fills the input from the stream below: 1 more input, 0 its end, -1 a failed read.
int refill(kvexecctx *ctx, deflatestream *s) {
  if (s->z.avail_in > 0) return 1;
  const int got = kvmod_ni()->read_bytes(ctx, s->buffer, kChunk);
  if (got < 0) return -1;
  s->z.next_in = s->buffer;
  s->z.avail_in = static_cast<uInt>(got);
  return got > 0 ? 1 : 0;
}

int deflateread(kvexecctx *ctx, void *handle, char *out, int size) {
  auto *s = static_cast<deflatestream *>(handle);
  s->z.next_out = reinterpret_cast<Bytef *>(out);
  s->z.avail_out = static_cast<uInt>(size);
  while (s->z.avail_out == static_cast<uInt>(size)) {
    const int more = refill(ctx, s);
    if (more < 0) return -1;
    if (more == 0) {
      if (!s->midstream) return 0;
      failed(ctx, "compressed data cut short");
      return -1;
    }
    s->midstream = true;
    const int result = inflate(&s->z, Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      s->midstream = false;
      inflateReset(&s->z);  // a further stream may follow
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
      failed(ctx, result == Z_MEM_ERROR ? "out of memory" : "invalid compressed data");
      return -1;
    }
  }
  return size - static_cast<int>(s->z.avail_out);
}

int deflateclose(kvexecctx *ctx, void *handle, int) {
  auto *s = static_cast<deflatestream *>(handle);
  bool ok = true;
  if (s->output) {
    s->z.avail_in = 0;
    ok = pump(ctx, s, Z_FINISH);
    deflateEnd(&s->z);
  } else {
    inflateEnd(&s->z);  // a reader may stop before the end: not a failure
  }
  const bool output = s->output;
  std::free(s);
  const int closed = kvmod_ni()->closefile(ctx, output ? F_OUTPUT : 0);
  return closed != 0 || !ok ? 1 : 0;
}

kviodrvop deflateops[] = {
    kvmod_op_open(deflateopen),   kvmod_op_close(deflateclose), kvmod_op_read(deflateread),
    kvmod_op_write(deflatewrite), kvmod_op_info("filename"),    kvmod_op_end(),
};

}  // namespace

kviodrvdef zlib_drivers[] = {{"deflate", deflateops}, {nullptr, nullptr}};

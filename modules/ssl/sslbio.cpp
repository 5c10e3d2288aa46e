// The "Kavri stream" BIO method: OpenSSL reads the current input stream of an execution
// context and writes its current output stream through it. Its callback argument counts
// dashes still to be given before the stream's bytes: a seek back by up to three
// characters replays the dashes that open a PEM line the module has already read.
#include <cstdint>
#include <cstring>

#include "sslmod.h"

namespace {

// Wraps the current file of an execution context as an OpenSSL BIO. sslopenbio opens the file and
// stores only the context pointer in the BIO, so the callbacks act on whichever stream is current
// there when they run. Reads hand out pending dashes first, then file bytes. The stream is closed
// once, either by sslclosebio, which reports the result, or by streamdestroy when the BIO is freed
// with its shutdown flag still set.
constexpr int kStreamType = 1024;
constexpr int kMaxDashes = 3;

kvexecctx *contextof(BIO *b) { return static_cast<kvexecctx *>(BIO_get_data(b)); }
int pendingdashes(BIO *b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_callback_arg(b))); }
// The count itself is stored in the pointer-sized argument, so there is nothing to allocate or
// free.
void setpendingdashes(BIO *b, int n) { BIO_set_callback_arg(b, reinterpret_cast<char *>(static_cast<intptr_t>(n))); }

int streamcreate(BIO *b) {
  // Until sslopenbio sets init, reads and writes return 0 and never use the null context.
  BIO_set_init(b, 0);
  setpendingdashes(b, 0);
  BIO_set_data(b, nullptr);
  BIO_clear_flags(b, ~0);
  return 1;
}

int streamdestroy(BIO *b) {
  if (!b) return 0;
  int closed = 1;
  if (BIO_get_shutdown(b) && BIO_get_init(b)) {
    const bool readonly = BIO_test_flags(b, BIO_FLAGS_READ) && !BIO_test_flags(b, BIO_FLAGS_WRITE);
    closed = kvmod_ni()->closefile(contextof(b), readonly ? 0 : F_OUTPUT) == 0;
  }
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return closed;
}

int streamwrite(BIO *b, const char *data, int n) {
  if (!BIO_get_init(b) || !data || n <= 0) return 0;
  return kvmod_ni()->write_bytes(contextof(b), data, n) == 0 ? n : 0;
}

int streamputs(BIO *b, const char *text) { return streamwrite(b, text, static_cast<int>(std::strlen(text))); }

// Gives up to `room` pending dashes into buffer: their count.
int givedashes(BIO *b, char *buffer, int room) {
  int given = 0;
  // With 3 dashes pending and room for 2, two are given and one stays for the next call.
  for (int n = pendingdashes(b); n > 0 && given < room; --n) buffer[given++] = '-';
  setpendingdashes(b, pendingdashes(b) - given);
  return given;
}

int streamread(BIO *b, char *buffer, int n) {
  if (!BIO_get_init(b) || !buffer || n <= 0) return 0;
  const int dashes = givedashes(b, buffer, n);
  if (dashes == n) return n;
  const int got = kvmod_ni()->read_bytes(contextof(b), buffer + dashes, static_cast<unsigned>(n - dashes));
  // Dashes already handed out have left the count, so they are returned ahead of the error.
  if (got < 0) return dashes > 0 ? dashes : got;
  return dashes + got;
}

int streamgets(BIO *b, char *buffer, int size) {
  if (!BIO_get_init(b) || !buffer || size <= 0) return 0;
  // One byte is kept for the terminator: size 4 with 3 dashes pending fills the buffer without
  // touching the file.
  const int dashes = givedashes(b, buffer, size - 1);
  if (dashes == size - 1) {
    buffer[dashes] = '\0';
    return dashes;
  }
  const int got = kvmod_ni()->fgetsl(contextof(b), buffer + dashes, size - dashes);
  if (got < 0) return dashes > 0 ? dashes : got;
  return dashes + got;
}

long streamctrl(BIO *b, int command, long offset, void *) {
  switch (command) {
    case BIO_CTRL_EOF:
      return kvmod_ni()->feof(contextof(b));
    case BIO_CTRL_FLUSH:
      kvmod_ni()->write_flush(contextof(b));
      return 1;
    case BIO_CTRL_DUP:
      return 1;
    case BIO_C_FILE_SEEK:
      // The file does not move; only the count grows. With 1 pending, offset -2 gives 3, while -3
      // would give 4 and is ignored.
      if (offset <= 0 && pendingdashes(b) - offset <= kMaxDashes)
        setpendingdashes(b, pendingdashes(b) - static_cast<int>(offset));
      return -1;
    default:
      return 0;
  }
}

}  // namespace

BIO_METHOD *sslnewstreammethod() {
  BIO_METHOD *m = BIO_meth_new(kStreamType, "Kavri stream");
  if (!m) return nullptr;
  BIO_meth_set_write(m, streamwrite);
  BIO_meth_set_read(m, streamread);
  BIO_meth_set_puts(m, streamputs);
  BIO_meth_set_gets(m, streamgets);
  BIO_meth_set_ctrl(m, streamctrl);
  BIO_meth_set_create(m, streamcreate);
  BIO_meth_set_destroy(m, streamdestroy);
  return m;
}

BIO *sslopenbio(kvexecctx *ctx, int mode, const char *name) {
  const bool output = (mode & (F_OUTPUT | F_APPEND)) != 0;
  if (!output && (!name || !*name)) return nullptr;
  if (!ssl_state.streammethod || kvmod_ni()->openfile(ctx, mode, name ? name : "") < 0) return nullptr;
  BIO *b = BIO_new(ssl_state.streammethod);
  if (!b) {
    kvmod_ni()->closefile(ctx, mode);
    return nullptr;
  }
  BIO_set_data(b, ctx);
  BIO_set_init(b, 1);
  // From here the BIO owns the open stream, so a plain BIO_free closes it too.
  BIO_set_shutdown(b, 1);
  BIO_set_flags(b, output ? BIO_FLAGS_WRITE : BIO_FLAGS_READ);
  return b;
}

int sslclosebio(kvexecctx *ctx, BIO *b) {
  if (!b) return 1;
  const bool output = BIO_test_flags(b, BIO_FLAGS_WRITE) != 0;
  const bool flushed = !output || BIO_flush(b) == 1;
  // Keeps streamdestroy from closing the stream, which is closed below where its status can be
  // returned.
  BIO_set_shutdown(b, 0);
  BIO_free(b);
  // The close comes first in the condition so that it runs even after a failed flush.
  return kvmod_ni()->closefile(ctx, output ? F_OUTPUT : 0) == 0 && flushed ? 0 : 1;
}

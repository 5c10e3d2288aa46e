// Byte and line primitives on the current streams of a set: refill and write-out of the
// stream buffer, peeking with the carriage-return rule, characters with line and column
// counting, lines, skipping, end of input, and writing bytes.
// Not for: tokens (tokenizer.cpp) or formatted output (the formatted writer).
#include <algorithm>
#include <cassert>
#include <cstring>

#include "runtime/foundation/drv_file.h"
#include "runtime/foundation/kvstate.h"
#include "runtime/foundation/stream.h"
#include "runtime/foundation/stream_text.h"

namespace {

// The byte at the read position (the pending byte when the position is -1).
char byte_at(const kvstream *s) { return s->area[s->pos + 1]; }

bool at_end_marker(kvstream *s) { return s->pos >= s->size && s->size == 0 && s->buf()[0] == 0; }

// Reports a read failure once per stream and marks it.
// A failed read is an input error the model can see (iostatus), not the quiet end of
// its input that every read would otherwise take it for.
void read_failure(kvexecctx *ctx, kvstreamset *set, kvstream *s) {
  if (!(s->flags & F_IOERR) && !(s->flags & F_SILENT))
    kvst_drvfailure(ctx, set, KVMSG_24_ERROR_READING_FROM_FILE, s->name);
  s->flags |= F_IOERR;
  if (ctx) ctx->iostatus |= IOERR_IN;
}

// Makes at least one unread byte available: false at the end of input or on a failure.
bool ensure_byte(kvexecctx *ctx, kvstreamset *set, kvstream *s) {
  if (s->pos < s->size) return true;
  if (at_end_marker(s)) return false;
  return kvst_refill(ctx, set, s) == 0 && s->size > 0;
}

void count_char(kvstream *s, char c) {
  if (c == '\n') {
    ++s->line;
    s->column = 0;
  } else if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) {
    ++s->column;
  }
}

// The next character by the carriage-return rule, without consuming it; 0 at the end.
int peek(kvexecctx *ctx, kvstreamset *set, kvstream *s) {
  if (!ensure_byte(ctx, set, s)) return 0;
  char c = byte_at(s);
  if (c != '\r' || s->pos < 0) return static_cast<signed char>(c);
  if (s->pos + 1 < s->size) {
    if (s->buf()[s->pos + 1] != '\n') return '\r';
    ++s->pos;  // CR LF reads as LF
    return '\n';
  }
  // A CR ends the buffer: the next block decides whether it starts a CR LF pair.
  s->area[0] = '\r';
  if (kvst_refill(ctx, set, s) == 0 && s->size > 0 && s->buf()[0] == '\n') return '\n';
  s->pos = -1;
  return '\r';
}

// Writes `length` bytes through the stream's transfer function: 0 ok, -1 failed.
int write_block(kvexecctx *ctx, kvstreamset *set, kvstream *s, const char *data, int length) {
  if (s->flags & F_IOERR) return -1;
  int r;
  {
    kvst_drvscope scope(set, s);
    r = s->transfer.write(ctx, s->handle, data, length);
  }
  if (r > 0) {
    if (length > 0) s->area[0] = data[length - 1];  // the CR LF writer's previous byte
    return 0;
  }
  if (!(s->flags & (F_SILENT | F_ERROR))) kvst_drvfailure(ctx, set, KVMSG_23_ERROR_WRITING_FILE, s->name);
  s->flags |= F_IOERR;
  return -1;
}

// Whether the stream's reads may go into any memory: a descriptor's read keeps nothing of
// the block it filled, where a driver such as the BIM file's looks at its last block again
// at its next read, and must be handed the stream's own buffer.
bool reads_into_any_memory(const kvstream *s) { return s->transfer.read == kvfh_read; }

// Reads up to `length` bytes of an input whose buffer is empty straight into `to`: a
// reader of large blocks would otherwise pay a read of the driver for each buffer (2 KB
// for a local file) and a copy. The buffer stays empty; at the end of the input, or after
// a failure, the stream is left as a refill leaves it.
int read_past_buffer(kvexecctx *ctx, kvstreamset *set, kvstream *s, char *to, unsigned length) {
  const int r = kvst_readinto(ctx, set, s, to, static_cast<int>(std::min(length, 1u << 30)));
  if (r <= 0) {
    s->buf()[0] = 0;
    s->pos = s->size = 0;
  }
  return r;
}

kvstream *current_input(kvexecctx *ctx, kvstreamset **set) {
  *set = kvst_setof(ctx);
  return (*set)->curin;
}

kvstream *current_output(kvexecctx *ctx, kvstreamset **set) {
  *set = kvst_setof(ctx);
  return (*set)->curout;
}

// Copies the data into the stream's buffer, writing out each buffer it fills.
int buffer_bytes(kvexecctx *ctx, kvstreamset *set, kvstream *s, const void *data, int length) {
  auto *in = static_cast<const char *>(data);
  int room = s->bufsize - s->pos;
  if (length < room) {
    std::memcpy(s->buf() + s->pos, in, std::max(length, 0));
    s->pos += std::max(length, 0);
    return 0;
  }
  if (s->pos > 0) {
    std::memcpy(s->buf() + s->pos, in, room);
    s->pos = s->bufsize;
    in += room;
    length -= room;
    if (kvst_writeout(ctx, set, s) != 0) return -1;
  }
  // The CR LF writer reads the byte before each block, so it only gets the buffer.
  const bool direct = s->transfer.write != kvst_crlfwrite;
  if (direct && length >= s->bufsize) {
    // All whole buffers of the data in one block: the same bytes, and a bulk writer (the
    // matrix exports) makes one system call where buffer by buffer would make dozens.
    const int whole = length - length % s->bufsize;
    if (write_block(ctx, set, s, in, whole) != 0) return -1;
    in += whole;
    length -= whole;
  }
  while (length >= s->bufsize) {
    int r;
    if (direct) {
      r = write_block(ctx, set, s, in, s->bufsize);
    } else {
      std::memcpy(s->buf(), in, s->bufsize);
      s->pos = s->bufsize;
      r = kvst_writeout(ctx, set, s);
    }
    if (r != 0) return -1;
    in += s->bufsize;
    length -= s->bufsize;
  }
  std::memcpy(s->buf(), in, length);
  s->pos = length;
  return 0;
}

}  // namespace

int kvst_refill(kvexecctx *ctx, kvstreamset *set, kvstream *s) {
  s->buf()[0] = 0;
  int r;
  {
    kvst_drvscope scope(set, s);
    r = s->transfer.read(ctx, s->handle, s->buf(), s->bufsize);
  }
  s->pos = 0;
  if (r >= 0) {
    s->size = std::min(r, s->bufsize);
    return 0;
  }
  s->size = 0;
  read_failure(ctx, set, s);
  return -1;
}

int kvst_readinto(kvexecctx *ctx, kvstreamset *set, kvstream *s, char *buf, int size) {
  int r;
  {
    kvst_drvscope scope(set, s);
    r = s->transfer.read(ctx, s->handle, buf, size);
  }
  if (r >= 0) return std::min(r, size);
  read_failure(ctx, set, s);
  return -1;
}

int kvst_writeout(kvexecctx *ctx, kvstreamset *set, kvstream *s) {
  int r = write_block(ctx, set, s, s->buf(), s->pos);
  s->pos = 0;
  return r;
}

void kvst_putback(kvexecctx *ctx, char c) {
  kvstream *s = kvst_setof(ctx)->curin;
  // A lone CR that ended the previous block already holds the byte before the buffer;
  // the byte is then dropped rather than written over it.
  if (!s || s->pos < 0) return;
  --s->pos;
  s->area[s->pos + 1] = c;
  --s->column;
}

extern "C" {

KAVRI_EXPORT int kvnextchar(kvexecctx *ctx) {
  kvstreamset *set;
  kvstream *s = current_input(ctx, &set);
  return s ? peek(ctx, set, s) : 0;
}

KAVRI_EXPORT int kvread_char(kvexecctx *ctx, int *next) {
  kvstreamset *set;
  kvstream *s = current_input(ctx, &set);
  int c = s ? peek(ctx, set, s) : 0;
  if (s && s->pos < s->size) {
    ++s->pos;
    count_char(s, static_cast<char>(c));
  }
  if (next) *next = s ? peek(ctx, set, s) : 0;
  return c;
}

KAVRI_EXPORT int kvread_bytes(kvexecctx *ctx, void *dst, unsigned length) {
  kvstreamset *set;
  kvstream *s = current_input(ctx, &set);
  if (!s) return -1;
  auto *out = static_cast<char *>(dst);
  unsigned done = 0;
  while (done < length) {
    if (s->pos >= s->size) {
      if (at_end_marker(s)) break;
      if (length - done >= static_cast<unsigned>(s->bufsize) && reads_into_any_memory(s)) {
        const int r = read_past_buffer(ctx, set, s, out + done, length - done);
        if (r < 0) return -1;
        if (r == 0) break;
        s->column += r;
        done += static_cast<unsigned>(r);
        continue;
      }
      if (kvst_refill(ctx, set, s) != 0) return -1;
      if (s->size == 0) break;
    }
    unsigned take = std::min<unsigned>(length - done, static_cast<unsigned>(s->size - s->pos));
    std::memcpy(out + done, &s->area[s->pos + 1], take);
    s->pos += static_cast<int>(take);
    s->column += static_cast<int>(take);
    done += take;
  }
  return static_cast<int>(done);
}

KAVRI_EXPORT int kvfgetsl(kvexecctx *ctx, char *buffer, int length) {
  kvstreamset *set;
  kvstream *s = current_input(ctx, &set);
  if (!s || length < 1 || peek(ctx, set, s) == 0) {
    if (length >= 1) buffer[0] = 0;
    return 0;
  }
  if (length == 1) {
    buffer[0] = 0;
    return 0;
  }
  // Whole runs of the buffer up to the line break at once: a reader of long lines in
  // small pieces calls this for every piece.
  int n = 0;
  while (n < length - 1 && ensure_byte(ctx, set, s)) {
    const char *from = &s->area[s->pos + 1];
    const int take = std::min(length - 1 - n, s->size - s->pos);
    const void *brk = std::memchr(from, '\n', static_cast<size_t>(take));
    const int copied = brk ? static_cast<int>(static_cast<const char *>(brk) - from) + 1 : take;
    std::memcpy(buffer + n, from, static_cast<size_t>(copied));
    s->pos += copied;
    n += copied;
    if (brk) break;
  }
  if (buffer[n - 1] == '\r' && ensure_byte(ctx, set, s) && byte_at(s) == '\n') {
    ++s->pos;
    buffer[n - 1] = '\n';
  } else if (n >= 2 && buffer[n - 1] == '\n' && buffer[n - 2] == '\r') {
    buffer[--n - 1] = '\n';
  }
  buffer[n] = 0;
  if (buffer[n - 1] == '\n') {
    ++s->line;
    s->column = 0;
  } else {
    s->column += n;
  }
  return n;
}

KAVRI_EXPORT int kvskipline(kvexecctx *ctx) {
  kvstreamset *set;
  kvstream *s = current_input(ctx, &set);
  if (!s) return 0;
  int c = peek(ctx, set, s);
  while (c != 0 && c != '\n') {
    ++s->pos;
    ++s->column;
    if (!ensure_byte(ctx, set, s)) return 0;
    c = byte_at(s);
  }
  return c == '\n' ? '\n' : 0;
}

KAVRI_EXPORT int kvskip_bytes(kvexecctx *ctx, int n, int, void *drvvalue) {
  kvstreamset *set;
  kvstream *s = current_input(ctx, &set);
  if (!s) return -1;
  int avail = s->size - s->pos;
  if (avail >= n) {
    if (n > 0) {
      s->pos += n;
      s->column += n;
    }
    return 0;
  }
  s->column += avail;
  s->pos = s->size;
  n -= avail;
  if (s->skip) {
    int r;
    {
      kvst_drvscope scope(set, s);
      r = s->skip(ctx, s->handle, n, drvvalue);
    }
    if (r >= 0) return r;
    if (r != -2) {
      read_failure(ctx, set, s);
      return -1;
    }
    s->skip = nullptr;  // the driver cannot skip: read and discard from now on
  }
  while (n > 0) {
    if (at_end_marker(s)) return 0;
    if (kvst_refill(ctx, set, s) != 0) return -1;
    if (s->size == 0) return 0;
    int take = std::min(n, s->size);
    s->pos = take;
    s->column += take;
    n -= take;
  }
  return 0;
}

KAVRI_EXPORT int kvfeof(kvexecctx *ctx) {
  kvstreamset *set;
  kvstream *s = current_input(ctx, &set);
  if (!s) return -1;
  if (s->pos < s->size) return 0;
  if (at_end_marker(s)) return 1;
  return kvst_refill(ctx, set, s) == 0 && s->size > 0 ? 0 : 1;
}

KAVRI_EXPORT int kvwrite_bytes(kvexecctx *ctx, const void *data, int length) {
  kvstreamset *set;
  kvstream *s = current_output(ctx, &set);
  if (!s) return -1;
  if (buffer_bytes(ctx, set, s, data, length) != 0) return -1;
  // A line-buffered stream (a terminal) hands over each completed line at once, as the
  // formatted writer does, so that a long run shows its progress.
  const bool endsline = length > 0 && std::memchr(data, '\n', static_cast<size_t>(length)) != nullptr;
  if ((s->flags & F_LINBUF) && endsline && s->pos > 0) return kvst_writeout(ctx, set, s) == 0 ? 0 : -1;
  return 0;
}

KAVRI_EXPORT int kvwrite_flush(kvexecctx *ctx) {
  kvstreamset *set;
  kvstream *s = current_output(ctx, &set);
  if (!s) return 1;
  return s->pos > 0 ? kvst_writeout(ctx, set, s) : 0;
}

KAVRI_EXPORT int kvgetstreambuf(kvexecctx *ctx, int which, int *count, char **data) {
  kvstreamset *set = kvst_setof(ctx);
  kvstream *s = which == 0 ? set->curin : which == 2 ? set->curout : which == 8 ? set->err : nullptr;
  if (!s) return 1;
  int n = which == 0 ? s->size - s->pos : s->pos;
  if (count) *count = n > 0 ? n : 0;
  if (data) *data = n > 0 ? (which == 0 ? &s->area[s->pos + 1] : s->buf()) : nullptr;
  return 0;
}

}  // extern "C"

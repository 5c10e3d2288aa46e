// Conversion streams: UTF-8 in front of a byte source or sink in any encoding, with
// byte-order marks, characters carried across calls and a change of encoding mid-stream.
// Not for: the coders themselves (coders_builtin.cpp, coders_codepage.cpp) or files (the
// caller's callbacks do I/O).
#include "kvnls.h"
#include "nls/nls_internal.h"
#include "nls/utf8.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <string_view>

using kvnls::nlscoder;
using kvnls::nlsencbyid;
using kvnls::nlsencoding;

namespace {

constexpr int kFlagStrict = QNLS_CONV_STRICT;
constexpr int kFlagWrite = QNLS_CONV_WRITE;
constexpr int kFlagNoMark = QNLS_CONV_NOBOM;
constexpr int kFlagUtf8Mark = QNLS_CONV_UTF8BOM;

// Stream states.
enum : int {
  kMarkPending = 0,  // byte-order mark not handled yet
  kNoMark = 1,       // handled: none present or written
  kMarkSeen = 2,     // a mark was detected (reading) or written (writing)
  kEndOfInput = 3,   // reading only, from here on
  kReadError = 4,
  kInvalidInput = 5,
};

constexpr unsigned kCarryCapacity = 8;  // a sequence as long as any lead byte announces

}  // namespace

// One allocation: this record followed by `buffer_size` bytes of buffer.
struct nlsconv {
  int encoding;
  int flags;
  int state;
  unsigned buffer_size;
  std::uint64_t offset;
  void *handle;
  void *coder_data;
  nlscoder coder;
  void *callback;
  // Reading: raw bytes not yet decoded are buffer[start, end); the last read began
  // decoding at buffer[read_from] (past a skipped byte-order mark on the first read).
  unsigned start;
  unsigned end;
  unsigned read_from;
  // Writing: the incomplete UTF-8 sequence carried over from the previous write.
  unsigned carry_length;
  char carry[kCarryCapacity];

  char *buffer() { return reinterpret_cast<char *>(this + 1); }
  bool writing() const { return (flags & kFlagWrite) != 0; }
  int coder_flags(bool more_input) const {
    return ((flags & kFlagStrict) ? QNLS_STRICT : 0) | (more_input ? QNLS_MOREIN : 0);
  }
};

namespace {

// Buffer size from the open flags: bits 24-30 in kilobytes, 2 to 64.
unsigned buffer_size_of(int flags) {
  const int kilobytes = flags < 0 ? 2 : std::clamp((flags >> 24) & 0x7f, 2, 64);
  return static_cast<unsigned>(kilobytes) * 1024;
}

void use_encoding(nlsconv *conv, int id, const nlsencoding *record) {
  conv->encoding = id;
  conv->coder_data = record->data;
  conv->coder = conv->writing() ? record->encoder : record->decoder;
}

// ---- byte-order marks ----

struct ByteOrderMark {
  int encoding;
  std::string_view bytes;
};

// Written at the first write, by encoding id 0-4 (UTF-8 only when asked for).
constexpr ByteOrderMark kMarks[] = {
    {QNLS_UTF8, {"\xEF\xBB\xBF", 3}},        {QNLS_UTF16LE, {"\xFF\xFE", 2}},         {QNLS_UTF16BE, {"\xFE\xFF", 2}},
    {QNLS_UTF32LE, {"\xFF\xFE\x00\x00", 4}}, {QNLS_UTF32BE, {"\x00\x00\xFE\xFF", 4}},
};

bool is_unicode(int encoding) { return encoding >= QNLS_UTF8 && encoding <= QNLS_UTF32BE; }

// The mark at the start of at least 4 raw bytes, or null. A UTF-16 mark counts only when
// the third or fourth byte is not zero, which tells it from the UTF-32LE mark.
const ByteOrderMark *detect_mark(const unsigned char *raw) {
  const auto starts_with = [raw](const ByteOrderMark &mark) {
    return std::memcmp(raw, mark.bytes.data(), mark.bytes.size()) == 0;
  };
  const bool utf16_body = raw[2] != 0 || raw[3] != 0;
  if (starts_with(kMarks[QNLS_UTF32BE])) return &kMarks[QNLS_UTF32BE];
  if (starts_with(kMarks[QNLS_UTF8])) return &kMarks[QNLS_UTF8];
  if (starts_with(kMarks[QNLS_UTF16BE]) && utf16_body) return &kMarks[QNLS_UTF16BE];
  if (starts_with(kMarks[QNLS_UTF16LE]) && utf16_body) return &kMarks[QNLS_UTF16LE];
  if (starts_with(kMarks[QNLS_UTF32LE])) return &kMarks[QNLS_UTF32LE];
  return nullptr;
}

// First successful read: skips a byte-order mark and switches to the encoding it names.
void handle_input_mark(nlsconv *conv) {
  conv->state = kNoMark;
  if ((conv->end - conv->start) < 4 || !is_unicode(conv->encoding)) return;
  const ByteOrderMark *mark = detect_mark(reinterpret_cast<const unsigned char *>(conv->buffer() + conv->start));
  if (mark == nullptr) return;
  int id = mark->encoding;
  const nlsencoding *record = nlsencbyid(&id);
  assert(record != nullptr);  // built-in encodings always exist
  use_encoding(conv, id, record);
  conv->start += static_cast<unsigned>(mark->bytes.size());
  conv->offset += mark->bytes.size();
  conv->state = kMarkSeen;
}

// ---- reading ----

// Moves the raw bytes not yet decoded to the buffer start.
void compact(nlsconv *conv) {
  const unsigned pending = conv->end - conv->start;
  if (conv->start > 0) std::memmove(conv->buffer(), conv->buffer() + conv->start, pending);
  conv->start = 0;
  conv->end = pending;
  conv->read_from = 0;  // nothing delivered from these bytes yet
}

// Decodes buffered raw bytes into buf. Returns the bytes produced, or -1 when the
// input is invalid and nothing was produced; *incomplete is set when the raw bytes end
// inside a character and nothing was produced.
int decode_into(nlsconv *conv, char *buf, unsigned len, bool more_input, bool *incomplete) {
  conv->read_from = conv->start;
  const char *source = conv->buffer() + conv->start;
  char *out = buf;
  const int status = conv->coder(conv->coder_data, &source, conv->buffer() + conv->end, &out, buf + len,
                                 conv->coder_flags(more_input));
  const unsigned consumed = static_cast<unsigned>(source - (conv->buffer() + conv->start));
  conv->start += consumed;
  conv->offset += consumed;
  const int produced = static_cast<int>(out - buf);
  *incomplete = status == QNLS_INCOMPLETE && produced == 0;
  if (status == QNLS_INVALID) {
    conv->state = kInvalidInput;
    return produced > 0 ? produced : -1;
  }
  return produced;
}

// RAW streams pass bytes through; bytes left in the buffer by a change of encoding go first.
int read_raw(void *context, nlsconv *conv, char *buf, unsigned len) {
  if (conv->end > conv->start) {
    const unsigned n = std::min(len, conv->end - conv->start);
    std::memcpy(buf, conv->buffer() + conv->start, n);
    conv->read_from = conv->start;
    conv->start += n;
    conv->offset += n;
    return static_cast<int>(n);
  }
  if (conv->state >= kEndOfInput) return conv->state == kEndOfInput ? 0 : -2;
  conv->read_from = conv->start;
  const int got = reinterpret_cast<QNLSreadfn>(conv->callback)(context, conv->handle, buf, len);
  if (got == 0) conv->state = kEndOfInput;
  if (got < 0) conv->state = kReadError;
  if (got > 0) conv->offset += static_cast<unsigned>(got);
  return got;
}

// Fills the free part of the buffer from the source; false at end of input or on error.
bool fill_buffer(void *context, nlsconv *conv) {
  const int got = reinterpret_cast<QNLSreadfn>(conv->callback)(context, conv->handle, conv->buffer() + conv->end,
                                                               conv->buffer_size - conv->end);
  if (got <= 0) {
    conv->state = got == 0 ? kEndOfInput : kReadError;
    return false;
  }
  conv->end += static_cast<unsigned>(got);
  if (conv->state == kMarkPending) handle_input_mark(conv);
  return true;
}

int end_status(const nlsconv *conv) { return conv->state == kEndOfInput ? 0 : -2; }

// ---- writing ----

// Hands the buffer's encoded bytes to the write callback.
bool flush_output(void *context, nlsconv *conv, unsigned &filled) {
  if (filled == 0) return true;
  const int put = reinterpret_cast<QNLSwritefn>(conv->callback)(context, conv->handle, conv->buffer(), filled);
  filled = 0;
  return put > 0;
}

// Encodes the carried sequence, completed from the input, into the buffer after `filled`.
// 1 when it is done (or stays carried), -1 when it is invalid.
int encode_carry(nlsconv *conv, const char *&input, unsigned &len, unsigned &filled, int flags) {
  const unsigned wanted =
      1 +
      static_cast<unsigned>(kvnls::utf8_detail::announced_continuations(static_cast<unsigned char>(conv->carry[0])));
  while (conv->carry_length < wanted && len > 0) {
    conv->carry[conv->carry_length++] = *input++;
    --len;
  }
  const char *source = conv->carry;
  char *out = conv->buffer() + filled;
  const int status = conv->coder(conv->coder_data, &source, conv->carry + conv->carry_length, &out,
                                 conv->buffer() + conv->buffer_size, flags);
  if (status == QNLS_INCOMPLETE) return 1;
  if (status != QNLS_OK) return -1;
  conv->offset += conv->carry_length;
  conv->carry_length = 0;
  filled = static_cast<unsigned>(out - conv->buffer());
  return 1;
}

// Keeps the incomplete sequence at the end of the input for the next write.
bool carry_rest(nlsconv *conv, const char *rest, unsigned length) {
  if (length > 4) return false;
  std::memcpy(conv->carry, rest, length);
  conv->carry_length = length;
  return true;
}

int write_raw(void *context, nlsconv *conv, const char *utf8, unsigned len) {
  if (len > 0 && reinterpret_cast<QNLSwritefn>(conv->callback)(context, conv->handle, utf8, len) <= 0) return 0;
  conv->offset += len;
  return 1;
}

// Puts the byte-order mark of the stream's encoding into the empty buffer.
unsigned start_output(nlsconv *conv) {
  conv->state = kNoMark;
  if (!is_unicode(conv->encoding)) return 0;
  if (conv->encoding == QNLS_UTF8 && (conv->flags & kFlagUtf8Mark) == 0) return 0;
  const std::string_view mark = kMarks[conv->encoding].bytes;
  std::memcpy(conv->buffer(), mark.data(), mark.size());
  conv->state = kMarkSeen;
  return static_cast<unsigned>(mark.size());
}

}  // namespace

extern "C" {

KAVRI_EXPORT QNLSconv *QNLSopenconv(int enc, int flags, void *callback, void *handle) {
  if (QNLSinit() != 0) return nullptr;
  const nlsencoding *record = nlsencbyid(&enc);
  const unsigned size = buffer_size_of(flags);
  void *memory = record == nullptr ? nullptr : ::operator new(sizeof(nlsconv) + size, std::nothrow);
  if (memory == nullptr) {
    QNLSfinish();
    return nullptr;
  }
  auto *conv = new (memory) nlsconv{};
  conv->flags = flags & 0xffffff;
  conv->buffer_size = size;
  conv->handle = handle;
  conv->callback = callback;
  use_encoding(conv, enc, record);
  conv->state = (conv->flags & kFlagNoMark) != 0 || enc == QNLS_RAW ? kNoMark : kMarkPending;
  return conv;
}

KAVRI_EXPORT int QNLSconvread(void *context, QNLSconv *conv, char *buf, unsigned len) {
  assert(conv != nullptr && !conv->writing() && len >= 4);
  for (;;) {
    compact(conv);
    if (conv->state == kInvalidInput) return -1;
    if (conv->encoding == QNLS_RAW) return read_raw(context, conv, buf, len);
    bool incomplete = false;
    if (conv->state >= kEndOfInput) {
      // Final decoding: an incomplete last character is replaced (or invalid).
      if (conv->end == conv->start) return end_status(conv);
      return decode_into(conv, buf, len, false, &incomplete);
    }
    // Decode what is buffered before waiting for the source again, so that a
    // terminal or pipe never blocks text that has already arrived.
    if (conv->end > conv->start && conv->state != kMarkPending) {
      const int produced = decode_into(conv, buf, len, true, &incomplete);
      if (!incomplete) return produced;
      compact(conv);
    }
    if (!fill_buffer(context, conv)) continue;  // end or error: final decoding above
    const int produced = decode_into(conv, buf, len, true, &incomplete);
    if (!incomplete) return produced;
  }
}

KAVRI_EXPORT int QNLSconvwrite(void *context, QNLSconv *conv, const char *utf8, unsigned len) {
  assert(conv != nullptr && conv->writing());
  if (conv->encoding == QNLS_RAW) return write_raw(context, conv, utf8, len);
  const int flags = conv->coder_flags(len != 0);
  unsigned filled = conv->state == kMarkPending ? start_output(conv) : 0;
  if (conv->carry_length > 0) {
    if (encode_carry(conv, utf8, len, filled, flags) < 0) return -1;
    if (conv->carry_length > 0) return 1;  // still incomplete: wait for more input
  }
  const char *const end = utf8 + len;
  while (utf8 < end || filled > 0) {
    int status = QNLS_OK;
    if (utf8 < end) {
      const char *const from = utf8;
      char *out = conv->buffer() + filled;
      status = conv->coder(conv->coder_data, &utf8, end, &out, conv->buffer() + conv->buffer_size, flags);
      conv->offset += static_cast<std::uint64_t>(utf8 - from);
      filled = static_cast<unsigned>(out - conv->buffer());
    }
    if (!flush_output(context, conv, filled)) return 0;
    if (status == QNLS_INVALID) return -1;
    if (status == QNLS_INCOMPLETE) return carry_rest(conv, utf8, static_cast<unsigned>(end - utf8)) ? 1 : -1;
  }
  return 1;
}

KAVRI_EXPORT int QNLSbackconvread(QNLSconv *conv, int n) {
  assert(conv != nullptr && !conv->writing());
  const unsigned delivered_to = conv->start;
  unsigned position = conv->read_from;
  if (n > 0) {
    // Decode again from where the last read began, in chunks, until exactly n bytes.
    char scratch[1024];
    const char *source = conv->buffer() + conv->read_from;
    const char *const source_end = conv->buffer() + conv->end;
    unsigned left = static_cast<unsigned>(n);
    int status = QNLS_OUTFULL;
    while (left > 0 && status == QNLS_OUTFULL) {
      char *out = scratch;
      const unsigned room = std::min<unsigned>(left, sizeof scratch);
      status = conv->coder(conv->coder_data, &source, source_end, &out, scratch + room, conv->coder_flags(true));
      if (out == scratch && status == QNLS_OUTFULL) break;  // a character wider than what is left
      left -= static_cast<unsigned>(out - scratch);
    }
    // Ending just before a character that the buffer holds only in part is fine too.
    if (left != 0 || status == QNLS_INVALID) return 1;
    position = static_cast<unsigned>(source - conv->buffer());
  }
  if (position > delivered_to) return 1;
  conv->offset -= delivered_to - position;
  conv->start = position;
  return 0;
}

KAVRI_EXPORT int QNLSsetenc(QNLSconv *conv, int enc) {
  assert(conv != nullptr);
  const nlsencoding *record = nlsencbyid(&enc);
  if (record == nullptr) return -1;
  use_encoding(conv, enc, record);
  return 0;
}

KAVRI_EXPORT int QNLSgetenc(QNLSconv *conv, int *state) {
  assert(conv != nullptr);
  if (state != nullptr) *state = conv->state;
  return conv->encoding;
}

KAVRI_EXPORT void *QNLSgetfd(QNLSconv *conv) { return conv->handle; }

KAVRI_EXPORT std::uint64_t QNLSgetoffset(QNLSconv *conv) { return conv->offset; }

KAVRI_EXPORT int QNLScloseconv(void *context, QNLSconv *conv) {
  if (conv == nullptr) return 0;
  // A character cut off by the end of the output is written as the encoder's
  // replacement (nothing in strict mode) and reported.
  const bool truncated = conv->writing() && conv->carry_length > 0;
  if (truncated) QNLSconvwrite(context, conv, nullptr, 0);
  conv->~nlsconv();
  ::operator delete(conv);
  QNLSfinish();
  return truncated ? 1 : 0;
}

}  // extern "C"

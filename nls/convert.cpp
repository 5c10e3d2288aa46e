// Whole-text conversions: the buffer step, strings into the per-thread result buffer,
// file names, argument vectors and the program's path.
// Not for: conversion streams (convstream*.cpp) or the coders (coders_*.cpp).
#include "nls/nls_internal.h"

#include "platform/kvplat_process.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace kvnls {

namespace {

// Applies coders to whole texts. The buffer functions run one coder step on the caller's own
// memory, while the string functions and QNLSprogpath go through convert_to_threadbuf and return a
// pointer into the thread's buffer, which the next such call on that thread may overwrite.
// Argument vectors are separate heap copies instead, and each holds a library reference from
// QNLSconvargv until QNLSfreeargv.
const nlsencoding &raw_encoding() { return nls_builtin_encodings[QNLS_RAW]; }

// Compares integers because ordering pointers into unrelated objects is not defined by the
// language. The range is half-open, so a buffer of size 0 contains nothing.
bool lies_in(const char *p, const nlsthreadbuf &buffer) {
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data);
  return address >= start && address < start + static_cast<std::size_t>(buffer.size);
}

// Runs a coder over the whole text into the thread buffer, doubling the buffer until
// the result and `terminator` zero bytes fit. Null when out of memory.
const char *convert_to_threadbuf(nlscoder coder, void *data, const char *text, int length, int terminator,
                                 int *outlen) {
  nlsthreadbuf *buffer = nlsgetthreadbuf();
  if (!buffer) return nullptr;
  // The text may be an earlier result of this thread: the buffer must not change under it.
  char *copy = nullptr;
  if (lies_in(text, *buffer)) {
    // `length` is not 0 here, as the callers answer empty text themselves; malloc(0) may return
    // null and would look like lack of memory.
    copy = static_cast<char *>(std::malloc(static_cast<std::size_t>(length)));
    if (!copy) return nullptr;
    std::memcpy(copy, text, static_cast<std::size_t>(length));
    text = copy;
  }
  char *end = nullptr;
  for (;;) {
    // Each round converts from the beginning again and reads buffer->data afresh, so nothing
    // depends on where the buffer was before it grew.
    const char *src = text;
    end = buffer->data;
    // Flags 0 mean neither strict mode nor more input, so bad or cut characters are replaced and
    // only a full buffer can stop the coder early.
    const int status = coder(data, &src, text + length, &end, buffer->data + buffer->size, 0);
    assert(status == QNLS_OK || status == QNLS_OUTFULL);
    if (status == QNLS_OK) break;
    if (!nlsgrowthreadbuf(buffer)) break;
    end = nullptr;
  }
  std::free(copy);
  if (!end) return nullptr;
  // Kept as an offset because the growth below may move the buffer, after which `end` would point
  // into old memory.
  const int result_length = static_cast<int>(end - buffer->data);
  // A result can fill the buffer to the last byte and still lack room for its terminator: 1022
  // bytes plus 4 do not fit in 1024.
  if (result_length + terminator > buffer->size && !nlsgrowthreadbuf(buffer)) return nullptr;
  std::memset(buffer->data + result_length, 0, static_cast<std::size_t>(terminator));
  if (outlen) *outlen = result_length;
  return buffer->data;
}

const char *empty_result(int *outlen) {
  if (outlen) *outlen = 0;
  return nlsemptystr();
}

// Bytes before the first zero code unit of `unit` bytes.
int terminated_length(const void *text, int unit) {
  const auto *bytes = static_cast<const unsigned char *>(text);
  std::size_t length = 0;
  // Steps by whole units, as a zero byte may be half of a character: UTF-16LE 41 00 00 00 has
  // length 2, where a byte scan would stop at 1.
  for (;; length += static_cast<std::size_t>(unit)) {
    bool zero = true;
    for (int i = 0; i < unit; ++i) zero = zero && bytes[length + static_cast<std::size_t>(i)] == 0;
    // Stops before the count can exceed an int.
    if (zero || length > INT32_MAX - static_cast<std::size_t>(unit)) break;
  }
  return static_cast<int>(length);
}

// Code unit size of an encoding's terminator: 2 for UTF-16, 4 for UTF-32, else 1.
int terminator_unit(int id) {
  if (id == QNLS_UTF16LE || id == QNLS_UTF16BE) return 2;
  if (id == QNLS_UTF32LE || id == QNLS_UTF32BE) return 4;
  return 1;
}

char *copy_string(const char *text) {
  const std::size_t size = std::strlen(text) + 1;
  char *copy = static_cast<char *>(std::malloc(size));
  if (copy) std::memcpy(copy, text, size);
  return copy;
}

// Stops at the first null entry, so it also frees a vector that was only partly filled.
void free_vector(char **vector) {
  for (char **entry = vector; *entry; ++entry) std::free(*entry);
  std::free(vector);
}

}  // namespace

}  // namespace kvnls

using namespace kvnls;

extern "C" {

KAVRI_EXPORT int QNLSconvbuffrom(int enc, const char **src, const char *srcend, char **dst, char *dstend, int flags) {
  // An unknown id returns QNLS_INVALID with both cursors unmoved.
  const nlsencoding *encoding = nlsencbyid(&enc);
  if (!encoding) return QNLS_INVALID;
  return encoding->decoder(encoding->data, src, srcend, dst, dstend, flags);
}

KAVRI_EXPORT int QNLSconvbufto(int enc, const char **src, const char *srcend, char **dst, char *dstend, int flags) {
  const nlsencoding *encoding = nlsencbyid(&enc);
  if (!encoding) return QNLS_INVALID;
  return encoding->encoder(encoding->data, src, srcend, dst, dstend, flags);
}

KAVRI_EXPORT const char *QNLSconvstrfrom(int enc, const void *text, int len, int *outlen) {
  if (!text) return empty_result(outlen);
  const nlsencoding *encoding = nlsencbyid(&enc);
  if (!encoding) return nullptr;
  // Comes after nlsencbyid, which receives the address of `enc` and may change it; the unit size
  // must match the encoding finally used.
  if (len < 0) len = terminated_length(text, terminator_unit(enc));
  if (len == 0) return empty_result(outlen);
  return convert_to_threadbuf(encoding->decoder, encoding->data, static_cast<const char *>(text), len, 1, outlen);
}

// Empty text is answered before the encoding is looked up, so it succeeds even with an unknown id.
// Other results end in four zero bytes, enough for a UTF-32 terminator.
KAVRI_EXPORT void *QNLSconvstrto(int enc, const char *utf8, int len, int *outlen) {
  if (utf8 && len < 0) len = terminated_length(utf8, 1);
  if (!utf8 || len == 0) return const_cast<char *>(empty_result(outlen));
  const nlsencoding *encoding = nlsencbyid(&enc);
  if (!encoding) return nullptr;
  // UTF-8 text is copied as it stands, unchecked.
  const nlsencoding &coders = enc == QNLS_UTF8 ? raw_encoding() : *encoding;
  return const_cast<char *>(convert_to_threadbuf(coders.encoder, coders.data, utf8, len, 4, outlen));
}

// Going through QNLS_UTF8 means the name's bytes are copied unchanged into the thread buffer.
KAVRI_EXPORT const char *QNLSmakefname(const char *utf8name, int len, int *outlen) {
  return static_cast<const char *>(QNLSconvstrto(QNLS_UTF8, utf8name, len, outlen));
}

KAVRI_EXPORT char **QNLSconvargv(int *argc, char **argv) {
  if (!argc || !argv || *argc < 0) return nullptr;
  // Taken before anything is allocated; the failure path below gives it back, and on success it
  // passes to QNLSfreeargv.
  if (QNLSinit() != 0) return nullptr;
  // calloc zeroes the extra entry that ends the vector, and also the entries not yet filled if a
  // copy fails midway.
  auto **vector = static_cast<char **>(std::calloc(static_cast<std::size_t>(*argc) + 1, sizeof(char *)));
  for (int i = 0; vector && i < *argc; ++i) {
    vector[i] = copy_string(argv[i] ? argv[i] : "");
    if (!vector[i]) {
      free_vector(vector);
      vector = nullptr;
    }
  }
  if (!vector) QNLSfinish();
  return vector;
}

// Call once per vector, since each call drops a library reference. Null is ignored, so a failed
// QNLSconvargv needs no special case.
KAVRI_EXPORT void QNLSfreeargv(char **argv) {
  if (!argv) return;
  free_vector(argv);
  QNLSfinish();
}

KAVRI_EXPORT const char *QNLSprogpath(const char *fallback) {
  // Building the string may throw, and the exception must not leave a C function. Null therefore
  // means out of memory, while an undeterminable path returns the caller's own `fallback` pointer.
  try {
    std::string path;
    if (!kvplat::program_path(path)) return fallback;
    if (path.empty()) return nlsemptystr();
    return convert_to_threadbuf(raw_encoding().decoder, nullptr, path.data(), static_cast<int>(path.size()), 1,
                                nullptr);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

}  // extern "C"

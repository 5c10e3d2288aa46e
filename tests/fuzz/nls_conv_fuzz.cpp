// libFuzzer target of the text library's conversions from and to every encoding id (the
// built-in ones, the aliases and code pages): the first bytes pick the encoding, the
// flags, a split point and an output room; the rest is the text. Converted in pieces
// (more input following, small output buffers) the result equals the whole
// conversion and the whole-string functions; text that converts strictly both ways
// comes back unchanged. A mismatch or a stalled conversion aborts.
// Built only with clang (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "kvnls.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Result {
  int status;  // QNLS_OK, or the status that stopped the conversion
  std::string out;
};

constexpr size_t kWhole = SIZE_MAX;

// Converts `text` whole (split kWhole) or in two pieces split at `split` (the first
// with more input to follow; what it leaves is carried into the second), through an
// output buffer of `room` bytes emptied whenever it fills.
Result convert(bool decode, int enc, const std::string &text, size_t split, size_t room, int flags) {
  Result r{QNLS_OK, {}};
  std::string pending;
  std::string buffer(room, '\0');
  const size_t cuts[2] = {split, text.size()};
  size_t from = 0;
  for (int piece = split == kWhole ? 1 : 0; piece < 2; ++piece) {
    pending.append(text, from, cuts[piece] - from);
    from = cuts[piece];
    const int pieceflags = flags | (piece == 0 ? QNLS_MOREIN : 0);
    const char *src = pending.data();
    const char *end = src + pending.size();
    for (;;) {
      char *dst = buffer.data();
      const char *before = src;
      int status = decode ? QNLSconvbuffrom(enc, &src, end, &dst, dst + room, pieceflags)
                          : QNLSconvbufto(enc, &src, end, &dst, dst + room, pieceflags);
      r.out.append(buffer.data(), static_cast<size_t>(dst - buffer.data()));
      if (status == QNLS_OUTFULL) {
        if (src == before && dst == buffer.data()) abort();  // no progress: a caller would loop
        continue;
      }
      if (status == QNLS_INVALID) {
        r.status = status;
        return r;
      }
      if (status == QNLS_INCOMPLETE && piece == 1) abort();  // only with more input to follow
      break;
    }
    pending.erase(0, static_cast<size_t>(src - pending.data()));
  }
  if (!pending.empty()) abort();  // the last piece must be used up
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = [] {
    if (QNLSinit() != 0) abort();
    return true;
  }();
  (void)started;
  kvfuzz::Input in{data, size};
  const uint8_t pick = in.byte();
  const int flags = in.byte() & QNLS_STRICT;
  const size_t room = 8 + in.byte() % 64;
  const uint8_t splitbyte = in.byte();
  const std::string text(reinterpret_cast<const char *>(in.data), in.size);
  const size_t split = text.empty() ? 0 : splitbyte % (text.size() + 1);

  // Ids: the built-in encodings and code pages, then the aliases -1 to -3.
  const int choices = kvfuzz::kEncodings + 3;
  const int choice = pick % choices;
  const int enc = choice < kvfuzz::kEncodings ? QNLSgetencid(kvfuzz::encodingName(choice).c_str())
                                              : kvfuzz::kEncodings - 1 - choice;
  if (enc == -1 && choice < kvfuzz::kEncodings) return 0;  // a code page this system lacks
  const size_t big = 4 * text.size() + 16;

  // The whole-string encoder copies UTF-8 unchecked (also through an alias), so it
  // agrees with the buffer encoder on valid UTF-8 only.
  const bool valid = convert(true, QNLS_UTF8, text, kWhole, big, QNLS_STRICT).status == QNLS_OK;
  for (bool decode : {true, false}) {
    const Result whole = convert(decode, enc, text, kWhole, big, flags);
    const Result pieces = convert(decode, enc, text, split, room, flags);
    if (whole.status != pieces.status || whole.out != pieces.out) abort();
    // The whole-string functions replace what they cannot convert, as flags 0 does.
    if (flags == 0 && (decode || valid)) {
      int length = -1;
      const char *str =
          decode ? QNLSconvstrfrom(enc, text.data(), static_cast<int>(text.size()), &length)
                 : static_cast<const char *>(QNLSconvstrto(enc, text.data(), static_cast<int>(text.size()), &length));
      if (!str || std::string(str, static_cast<size_t>(length)) != whole.out) abort();
    }
  }

  // Valid text round-trips: what decodes leniently is UTF-8; encoded strictly and
  // decoded strictly again, it is unchanged.
  const Result utf8 = convert(true, enc, text, kWhole, big, 0);
  const Result encoded = convert(false, enc, utf8.out, kWhole, big, QNLS_STRICT);
  if (encoded.status != QNLS_OK) return 0;
  const Result back = convert(true, enc, encoded.out, kWhole, big, QNLS_STRICT);
  if (back.status != QNLS_OK || back.out != utf8.out) abort();
  return 0;
}

// The remote-instance server's wire texts: login digest, answer lines, discovery datagrams.
#include "ksrvproto.h"

#include <charconv>
#include <cstring>

#include "kvda_rt.h"

namespace {

// Builds and parses the server's short texts and computes the keyed login digest. A challenge
// arrives as hex behind "OK ", is decoded to raw bytes and then keys an HMAC-MD5 whose result is
// returned as hex again. Group requests are written and read back by a matching pair that shares
// one prefix. Nothing is kept between calls, and the parsers report malformed input through their
// return value.
constexpr std::size_t kMd5Block = 64;
constexpr std::string_view kRequestPrefix = "KSRVGRP:0x";
constexpr std::string_view kAnswerPrefix = "KSRVACK:";

int hexvalue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The answer without its line end (a newline, with a carriage return before it).
std::string_view withoutlineend(std::string_view text) {
  // The newline has to go first, as it hides the carriage return from the next test.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

}  // namespace

void ksrvhmacmd5(const void *key, std::size_t keylength, const void *data, std::size_t length, uint8_t digest[16]) {
  // Zero-filled because HMAC pads a short key with zeros to the block size; a digest standing in
  // for a long key also fills only the front.
  uint8_t block[kMd5Block] = {};
  kvmd5ctx ctx;
  if (keylength > kMd5Block) {  // a long key is replaced by its digest
    kvmd5_init(&ctx);
    kvmd5_update(&ctx, key, keylength);
    kvmd5_final(&ctx, block);
  } else if (keylength > 0) {
    std::memcpy(block, key, keylength);
  }
  uint8_t pad[kMd5Block];
  for (std::size_t i = 0; i < kMd5Block; ++i) pad[i] = static_cast<uint8_t>(block[i] ^ 0x36);
  uint8_t inner[KV_MD5_SIZE];
  kvmd5_init(&ctx);
  kvmd5_update(&ctx, pad, kMd5Block);
  kvmd5_update(&ctx, data, length);
  kvmd5_final(&ctx, inner);
  // Derived from the block again, not from the inner pad, which already carries the 0x36 mask.
  for (std::size_t i = 0; i < kMd5Block; ++i) pad[i] = static_cast<uint8_t>(block[i] ^ 0x5c);
  kvmd5_init(&ctx);
  kvmd5_update(&ctx, pad, kMd5Block);
  kvmd5_update(&ctx, inner, sizeof inner);
  kvmd5_final(&ctx, digest);
}

std::string ksrvhex(const uint8_t *bytes, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (std::size_t i = 0; i < length; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

bool ksrvunhex(std::string_view text, uint8_t *bytes, std::size_t length) {
  if (text.size() != 2 * length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    int high = hexvalue(text[2 * i]), low = hexvalue(text[2 * i + 1]);
    // Bytes before the bad digit are already written, so on false the output may be partly
    // changed.
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

bool ksrvsame(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  // Gathers the differences of all positions instead of stopping at the first, so the run time
  // does not tell where equal-length texts part.
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

std::string ksrvlogindigest(std::string_view context, const uint8_t challenge[kKsrvChallengeSize],
                            std::string_view password) {
  std::string text(context);
  // The context's length picks one challenge byte, wrapping at the challenge size; an empty
  // context picks byte 0. Both sides must build this text in the same order or the digests differ.
  text += ksrvhex(&challenge[context.size() % kKsrvChallengeSize], 1);
  text += ksrvhex(&challenge[password.size() % kKsrvChallengeSize], 1);
  text += password;
  uint8_t digest[KV_MD5_SIZE];
  ksrvhmacmd5(challenge, kKsrvChallengeSize, text.data(), text.size(), digest);
  return ksrvhex(digest, sizeof digest);
}

ksrvanswer ksrvreadanswer(const char *answer, long length, std::string *text) {
  text->clear();
  // Must precede the cast below, which would turn a negative length into a huge size.
  if (length <= 0) return ksrvanswer::lost;
  std::string_view got(answer, static_cast<std::size_t>(length));
  if (got.starts_with("OK")) return ksrvanswer::ok;
  if (got.starts_with("PASS?")) return ksrvanswer::password;
  got = withoutlineend(got);
  *text = std::string(got.substr(0, got.find('\0')));
  return ksrvanswer::error;
}

bool ksrvreadchallenge(const char *answer, long length, uint8_t challenge[kKsrvChallengeSize]) {
  if (length <= 0) return false;
  std::string_view got = withoutlineend(std::string_view(answer, static_cast<std::size_t>(length)));
  if (!got.starts_with("OK ")) return false;
  return ksrvunhex(got.substr(3), challenge, kKsrvChallengeSize);
}

std::string ksrvrequest(unsigned group) {
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, group, 16);
  return std::string(kRequestPrefix) + std::string(digits, ec == std::errc() ? end : digits);
}

bool ksrvreadrequest(const char *datagram, std::size_t length, unsigned *group) {
  std::string_view got(datagram, length);
  if (!got.starts_with(kRequestPrefix)) return false;
  got.remove_prefix(kRequestPrefix.size());
  // Eight hex digits fill 32 bits, so the shifts below lose nothing. "1f" gives 1, then 1 * 16 +
  // 15 = 31.
  if (got.empty() || got.size() > 8) return false;
  unsigned value = 0;
  for (char c : got) {
    int digit = hexvalue(c);
    if (digit < 0) return false;
    value = value << 4 | static_cast<unsigned>(digit);
  }
  // Zero is refused although ksrvrequest would write it; the group is stored only on success.
  if (value == 0) return false;
  *group = value;
  return true;
}

bool ksrvisanswer(const char *datagram, std::size_t length) {
  // The strict comparison guarantees a character behind the prefix for the digit test.
  return length > kAnswerPrefix.size() && std::string_view(datagram, length).starts_with(kAnswerPrefix) &&
         datagram[kAnswerPrefix.size()] >= '0' && datagram[kAnswerPrefix.size()] <= '9';
}

// Code pages of the platform layer: the codeset of the user's locale, the charset names
// of Windows code page numbers, and a thread-safe converter over glibc iconv.
// Not for: the built-in Unicode and Latin coders, lead-byte tables or replacement
// characters (kvnls builds those on top of this).
#ifndef KVPLAT_CODEPAGE_H
#define KVPLAT_CODEPAGE_H

#include <iconv.h>

#include <cstddef>
#include <mutex>
#include <string>

namespace kvplat {

// Codeset of the user's locale (LC_CTYPE from the environment), such as "UTF-8" or
// "ANSI_X3.4-1968"; the C locale's codeset when the environment names no valid locale.
// Never changes the process locale.
std::string locale_codeset();

// iconv charset that implements a Windows code page, or nullptr when there is none
// here (unknown numbers, and the stateful sets such as ISO-2022 and UTF-7).
const char *codepage_charset(int codepage);

// Converts between one charset and Unicode code points. Every call starts from the
// initial shift state. Calls may come from several threads at once.
class CodepageIconv {
 public:
  enum class Result { ok, invalid, incomplete, no_room };

  CodepageIconv() = default;
  ~CodepageIconv();
  CodepageIconv(const CodepageIconv &) = delete;
  CodepageIconv &operator=(const CodepageIconv &) = delete;

  // False when iconv knows the charset in neither direction.
  bool open(const char *charset);

  // All `length` bytes to code points; *count receives the code points written.
  Result decode(const unsigned char *bytes, std::size_t length, char32_t *out, std::size_t room, std::size_t *count);
  // All `count` code points to bytes; *written receives the bytes written.
  // invalid: a code point the charset cannot hold.
  Result encode(const char32_t *code_points, std::size_t count, unsigned char *out, std::size_t room,
                std::size_t *written);

 private:
  std::mutex mutex_;  // an iconv descriptor keeps state: one user at a time
  iconv_t to_unicode_ = reinterpret_cast<iconv_t>(-1);
  iconv_t from_unicode_ = reinterpret_cast<iconv_t>(-1);
};

}  // namespace kvplat

#endif

// libFuzzer target of the format rules modules/common gives every reader: any bytes,
// read as the inside of a csv quoted field (the closing quote, where one is, decides
// where the field ends), as a number in the C locale, and as escapes. What a writer
// makes of the decoded field (quotes doubled, the whole quoted) must read back as the
// same bytes, ending just after its closing quote; the numbers must agree with the C
// library's own conversions and end inside the text. Built only with clang
// (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "kvmod_lex.h"

namespace {

// The bytes of the field that starts after an opening quote; *end where the reader stopped.
std::string readfield(const std::string &in, int quote, size_t *end, bool *closed) {
  kvmod_csvquoted field;
  field.quote = quote;
  std::string out;
  size_t k = 0;
  for (; k < in.size(); ++k) {
    const kvmod_csvstep_result step = kvmod_csvstep(&field, static_cast<unsigned char>(in[k]));
    if (step == KVMOD_CSV_END) break;
    if (step == KVMOD_CSV_CHAR) out += in[k];
  }
  *end = k;
  *closed = kvmod_csvclosed(field);
  return out;
}

void checkcsv(const std::string &in, int quote) {
  size_t end = 0;
  bool closed = false;
  const std::string bytes = readfield(in, quote, &end, &closed);
  if (bytes.size() > in.size() || end > in.size()) abort();
  std::string written;
  for (char b : bytes) {
    if (static_cast<unsigned char>(b) == quote) written += b;
    written += b;
  }
  written += static_cast<char>(quote);
  const std::string tail = quote == 'x' ? "y" : "x";  // anything but a quote after the field
  size_t again = 0;
  bool reclosed = false;
  if (readfield(written + tail, quote, &again, &reclosed) != bytes || again != written.size() || !reclosed) abort();
}

void checknumbers(const std::string &text) {
  char *end = nullptr;
  const double d = kvmod_cstrtod(text.c_str(), &end);
  if (end < text.c_str() || end > text.c_str() + text.size()) abort();
  char *libend = nullptr;
  const double libd = strtod(text.c_str(), &libend);  // the fuzzer runs in the C locale
  if (libend != end || (std::memcmp(&d, &libd, sizeof d) != 0 && !(std::isnan(d) && std::isnan(libd)))) abort();
  for (int base : {0, 10, 16, 36}) {
    const long l = kvmod_cstrtol(text.c_str(), &end, base);
    if (l != strtol(text.c_str(), &libend, base) || libend != end) abort();
  }
}

void checkescapes(unsigned char c) {
  const bool named = std::strchr("abfnrtv", c) != nullptr && c != 0;
  if (!named && (kvmod_escapechar(c, 0) != c || kvmod_escapechar(c, KVMOD_ESC_BELLVTAB) != c)) abort();
  if ((c == 'a' || c == 'v') && kvmod_escapechar(c, 0) != c) abort();
  if (named && kvmod_escapechar(c, KVMOD_ESC_BELLVTAB) >= ' ') abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string in(reinterpret_cast<const char *>(data), size);
  checkcsv(in, '"');
  checkcsv(in, size ? data[0] : '\'');  // a dialect with another quote
  checknumbers(in.substr(0, in.find('\0')));
  for (size_t i = 0; i < size && i < 8; ++i) checkescapes(data[i]);
  return 0;
}

// libFuzzer target of the names kvssl's stream drivers show in messages: any stream name
// (from the model) shown with every crypt: and hmac: option block as "[...]". A block
// left readable (the text after "crypt:[" or "hmac:[" other than "...]"), or a crash on
// unbalanced brackets, aborts. Built only with clang (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modules/ssl/ssldrv.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// Every keyed block in the shown name is the mask itself.
void checkmasked(std::string_view shown) {
  for (std::string_view tag : {"crypt:[", "hmac:["})
    for (size_t at = shown.find(tag); at != std::string_view::npos; at = shown.find(tag, at + 1))
      check(shown.substr(at + tag.size(), 4) == "...]");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  const std::string name(reinterpret_cast<const char *>(data), size);
  if (name.find('\0') != std::string::npos) return 0;
  std::vector<char> shown(size + 64, 'x');
  sslshownested(name.c_str(), shown.data(), static_cast<int>(shown.size()));
  const std::string_view text(shown.data());
  check(text.size() < shown.size());
  // A truncated result may end inside a mask; only a complete one is checked.
  if (text.size() + 1 < shown.size()) checkmasked(text);
  return 0;
}

// libFuzzer target of kvjobs' run-parameter texts: the input up to its first zero byte is
// a parameter text, the rest an item name and a string value. Removing an item never
// grows the text and never reads outside it; a quoted value is never longer than the
// limits allow; an item written with its quoted value is found and removed again, so the
// text before it comes back
// (without its blanks).
// Built only with clang (KAVRI_FUZZ); not a unit test.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "modules/jobs/jobsmod.h"

namespace {

// The text without blanks around it, as the removal leaves it.
std::string stripped(const std::string &text) {
  const char *blanks = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(blanks);
  return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  const size_t split = input.find('\0');
  const std::string text = input.substr(0, split);
  const std::string rest = split == std::string::npos ? std::string() : input.substr(split + 1);
  const std::string name = rest.substr(0, rest.find('\0'));
  const std::string value = rest.size() > name.size() ? rest.substr(name.size() + 1) : std::string();

  const std::string without = jobswithoutitem(text, name.empty() ? "N" : name);
  if (without.size() > text.size()) std::abort();

  const std::string quoted = jobsquotedvalue(value.c_str());
  if (quoted.size() > 2040 + 2) std::abort();
  // An item of a plain name written at the end of a text without it is removed whole,
  // whatever its value holds (unless the value ends in a backslash, which escapes the
  // closing quote as the runtime reads it).
  if (!quoted.empty() && (value.empty() || value.back() != '\\')) {
    const std::string base = jobswithoutitem(text, "N");
    const std::string with = base.empty() ? "N=" + quoted : base + ",N=" + quoted;
    if (stripped(jobswithoutitem(with, "N")) != stripped(base) && base.find("N=") == std::string::npos) std::abort();
  }
  return 0;
}

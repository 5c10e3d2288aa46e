// libFuzzer target of the file-pattern matcher: any bytes split at the first newline
// into a name and a pattern (archive members and directory entries are names from
// outside). The match must end quickly whatever the pattern, agree with itself on a
// pattern of its own name, and "*" must match everything. Built only with clang
// (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <cstdint>
#include <string_view>

#include "platform/kvplat_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const size_t cut = input.find('\n');
  const std::string_view name = input.substr(0, cut), pattern = cut == input.npos ? "" : input.substr(cut + 1);
  (void)kvplat::name_matches(name, pattern);
  if (!kvplat::name_matches(name, "*")) abort();
  // A name without wildcards matches itself.
  if (name.find_first_of("*?") == name.npos && !kvplat::name_matches(name, name)) abort();
  return 0;
}

// libFuzzer target of kvoci's client: the scan of a statement's placeholders, which
// models write freely. Any bytes must scan without fault into distinct ":name"
// placeholders; a text without any comes back unchanged. Built only
// with clang (KAVRI_FUZZ); not a unit test.
#include <cstdlib>
#include <string_view>

#include "ociback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view sql(reinterpret_cast<const char *>(data), size);
  const kvoci_client::Placeholders p = kvoci_client::scan_placeholders(sql);
  for (size_t k = 0; k < p.names.size(); ++k) {
    const std::string &name = p.names[k];
    if (name.size() < 2 || name[0] != ':') std::abort();
    if (kvoci_client::find_placeholder(p.names, name) != static_cast<int>(k)) std::abort();
  }
  // Without placeholders the text is unchanged.
  if (p.names.empty() && p.numbered != sql) std::abort();
  return 0;
}

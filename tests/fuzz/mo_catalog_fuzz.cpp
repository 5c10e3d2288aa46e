// libFuzzer target of the .mo catalog reader: any bytes as a catalog file are loaded and
// checked (conversion to UTF-8, printf formats of every translation against its key)
// and searched for each key; a malformed catalog is refused, never a crash or a read
// outside the file. Built only with clang (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "kvnls.h"
#include "nls/catalog.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = [] {
    if (QNLSinit() != 0) abort();
    return true;
  }();
  (void)started;
  static const std::string file = kvfuzz::scratchFile("input.mo");
  kvfuzz::writeFile(file, data, size);
  std::unique_ptr<kvnls::Catalog> catalog = kvnls::nlsloadcatalog(file.c_str());
  if (!catalog) return 0;  // the load also checks it
  // Lookups search the keys in order: when the file holds them ascending, each is found
  // (a refused translation stands as its key).
  bool ascending = true;
  for (size_t i = 1; i < catalog->keys.size(); ++i)
    ascending = ascending && std::strcmp(catalog->keys[i - 1], catalog->keys[i]) < 0;
  for (size_t i = 0; i < catalog->keys.size(); ++i) {
    if (ascending && !catalog->find(catalog->keys[i])) abort();
    kvnls::printf_formats_compatible(catalog->keys[i], catalog->translations[i]);
  }
  return 0;
}

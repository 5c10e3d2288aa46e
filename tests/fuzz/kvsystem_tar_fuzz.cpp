// libFuzzer target of kvsystem's tar reader: arbitrary bytes read as an archive, block by
// block, as the listing reads them (headers, long names, data skipped). A decoded member
// must have a name that is relative, non-empty and fits its field, and a size that is not
// negative. Built only with clang (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <cstdint>
#include <cstring>

#include "kvnls.h"
#include "modules/system/sysarch.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

struct Archive {
  const uint8_t *data;
  size_t size;
  size_t at = 0;

  bool next(unsigned char *block) {
    if (size - at < static_cast<size_t>(kTarBlock)) return false;
    std::memcpy(block, data + at, kTarBlock);
    at += kTarBlock;
    return true;
  }
  void skip(int64_t bytes) {
    const uint64_t blocks = (static_cast<uint64_t>(bytes) + kTarBlock - 1) / kTarBlock;
    at = blocks > (size - at) / kTarBlock ? size : at + blocks * kTarBlock;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool started = QNLSinit() == 0;
  check(started);
  Archive a{data, size};
  const systarblocks next = [&a](unsigned char *b) { return a.next(b); };
  unsigned char block[kTarBlock];
  systarentry e;
  for (int zeros = 0; zeros < 2 && a.next(block);) {
    const int kind = systarread(next, block, &e, QNLS_SYS);
    if (kind < 0) break;
    if (kind == 0) {
      ++zeros;
      continue;
    }
    zeros = 0;
    check(kind <= kMemberOther && e.size >= 0);
    const size_t len = strnlen(e.name, sizeof e.name);
    check(len > 0 && len < sizeof e.name && e.name[0] != '/');
    check(strnlen(e.link, sizeof e.link) < sizeof e.link);
    a.skip(e.size);
  }
  return 0;
}

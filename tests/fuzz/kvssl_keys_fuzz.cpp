// libFuzzer target of kvssl's key readers: a key file read as the module reads it (an
// "FP:" line ahead of the PEM block, the key kind, the PEM key), or key array cells
// decoded (a header word claiming any length, any DER). A key that decodes must encode
// back to cells that decode to the same key. Crashes, reads past the input and keys that
// do not round-trip abort. Built only with clang (KAVRI_FUZZ); not a unit test.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "modules/ssl/sslkeys.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void readkeyfile(const char *text, int length) {
  sslbioptr b(BIO_new_mem_buf(text, length));
  if (!b) return;
  unsigned char fp[kSslFpSize];
  sslreadfp(b.get(), fp);
  sslpkeyptr key(sslreadpemkey(b.get(), false));
  sslbioptr again(BIO_new_mem_buf(text, length));
  if (again) sslpkeyptr other(sslreadpemkey(again.get(), sslreadkeykind(again.get())));
  if (key) sslkeyfp(key.get(), fp);
}

void decodecells(const uint8_t *data, size_t size) {
  std::vector<int32_t> cells(size / 4);
  if (!cells.empty()) std::memcpy(cells.data(), data, cells.size() * 4);
  sslpkeyptr key(sslcellstokey(cells.data(), static_cast<int>(cells.size())));
  if (!key) return;
  unsigned char fp[kSslFpSize];
  sslkeyfp(key.get(), fp);
  const bool privatekey = sslheaderprivate(sslheaderword(cells[0]));
  std::vector<int32_t> back;
  if (!sslkeytocells(key.get(), privatekey, &back)) return;
  sslpkeyptr again(sslcellstokey(back.data(), static_cast<int>(back.size())));
  check(again && EVP_PKEY_eq(again.get(), key.get()) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  if (!ssl_state.md5) ssl_state.md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (data[0] & 1)
    decodecells(data + 1, size - 1);
  else
    readkeyfile(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1));
  ERR_clear_error();
  return 0;
}

// libFuzzer target of kvssl's decoders: the hex decoder fed in two pieces (a digit pair may
// straddle them), and base64 read back through the decoding chain, with or without line
// breaks (the first byte picks). A decoder that writes more bytes than its input can hold,
// or crashes on bad text, aborts. Built only with clang (KAVRI_FUZZ); not a unit test.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdint>
#include <vector>

#include "modules/ssl/sslmod.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void hexdecode(const char *text, int length) {
  std::vector<char> out(static_cast<size_t>(length) / 2 + 1);
  sslhexdecoder d{};
  int decoded = 0;
  const int first = length / 3;
  if (sslhexdecode(&d, text, first, out.data(), &decoded))
    sslhexdecode(&d, text + first, length - first, out.data(), &decoded);
  check(decoded >= 0 && decoded <= length / 2);
}

void base64decode(const char *text, int length, bool oneline) {
  BIO *chain = BIO_new(BIO_f_base64());
  BIO *source = BIO_new_mem_buf(text, length);
  if (!chain || !source) {
    BIO_free(chain);
    BIO_free(source);
    return;
  }
  if (oneline) BIO_set_flags(chain, BIO_FLAGS_BASE64_NO_NL);
  chain = BIO_push(chain, source);
  char out[256];
  long total = 0;
  for (int got; (got = sslbase64read(chain, out, sizeof out)) > 0;) {
    check(got <= static_cast<int>(sizeof out));
    total += got;
  }
  check(total <= length);
  BIO_free_all(chain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  const char *text = reinterpret_cast<const char *>(data + 1);
  const int length = static_cast<int>(size - 1);
  if (data[0] & 1)
    hexdecode(text, length);
  else
    base64decode(text, length, (data[0] & 2) != 0);
  return 0;
}

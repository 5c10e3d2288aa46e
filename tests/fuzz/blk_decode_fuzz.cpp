// libFuzzer target of the coded block decoder and the "!bim" driver: the first bytes
// give the output length, the key and the digest settings; the rest is a BIM file.
// Its first block decoded from the buffer and through the driver's stream must agree;
// then blocks are decoded until one fails and the rest of the file is read, so the
// digest trailer is checked at the close. Malformed input fails, never a crash or a
// read outside the input. Built only with clang (KAVRI_FUZZ); not a unit test.
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/foundation/bimdrv.h"
#include "runtime/foundation/blkdecode.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string file = kvfuzz::scratchFile("input.bim");
  kvfuzz::Input in{data, size};
  const int outlen = in.word() % 8192;
  const uint8_t settings = in.byte();
  std::vector<uint8_t> key(settings & 31);
  for (uint8_t &k : key) k = in.byte();
  const int keylen = static_cast<int>(key.size());
  const uint8_t *keyp = key.empty() ? nullptr : key.data();

  std::vector<uint8_t> whole(static_cast<size_t>(outlen)), streamed(static_cast<size_t>(outlen));
  const int expected = kvblkdecode_buffer(in.data, in.size, whole.data(), outlen, keyp, keylen);

  kvfuzz::writeFile(file, in.data, in.size);
  kvfuzz::ModelRun run;
  kvbimfile bf{};
  bf.filename = const_cast<char *>(file.c_str());
  bf.digestsaltsel = 3;
  int maskvalue = static_cast<int>(in.size);
  char *error = nullptr;
  kvbim_extn(&run.ctx, &bf, 0, nullptr, 0, &maskvalue, &error);  // the mask
  bf.masklen = settings & 32 ? 17 : 0;
  char name[32];
  if (kvbim_register(&bf, name, sizeof name) != 0) abort();
  if (kvopenfile(&run.ctx, F_INPUT | F_BINARY, name) < 0) {
    kvbim_unregister(&bf);
    return 0;
  }
  // As the reader does: the digest ends at the trailer, whose 16 bytes it expects.
  if (in.size >= 16) {
    std::memcpy(bf.expdigest, in.data + in.size - 16, 16);
    bf.digestend = static_cast<int>(in.size) - 16;
  }
  if (kvblkdecode(&run.ctx, streamed.data(), outlen, keyp, keylen) != expected) abort();
  if (expected == outlen && whole != streamed) abort();
  for (int blocks = 0; blocks < 64 && kvblkdecode(&run.ctx, streamed.data(), outlen, keyp, keylen) == outlen;) ++blocks;
  char rest[512];
  while (kvread_bytes(&run.ctx, rest, sizeof rest) > 0) {
  }
  kvclosefile(&run.ctx, F_INPUT);
  return 0;
}

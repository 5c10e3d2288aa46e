// libFuzzer target of kvsystem's `formattext` engine: the first byte gives the number of
// values, each value a type byte and eight bytes of bits (integers, reals of any bit
// pattern, strings from a fixed set, booleans, texts), the rest the format. Whatever the
// format asks, the engine must end with a result or a message, never crash, write out
// of bounds or produce more than the widths it accepts allow.
// Built only with clang (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kvda_const.h"
#include "modules/system/sysmod.h"
#include "modules/system/txtfmt.h"
#include "tests/fuzz/kvsystem_fuzz.h"

namespace {

const char *const kStrings[] = {"", "a", "héllo", "%s%n%d", "a much longer string of some forty bytes"};

fmtvalue makevalue(kvfuzz::Input &in, std::vector<systext *> &texts, kvexecctx *ctx, syscontext *c) {
  const uint8_t kind = in.byte();
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | in.byte();
  switch (kind % 5) {
    case 0:
      return {KV_TYP_INT, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(bits)))};
    case 1:
      return {KV_TYP_REAL, bits};
    case 2:
      return {KV_TYP_STRING, reinterpret_cast<uintptr_t>(kStrings[bits % 5])};
    case 3:
      return {KV_TYP_BOOL, bits & 1};
    default: {
      const char *s = kStrings[bits % 5];
      systext *t = txtfrom(ctx, c, s, static_cast<int>(std::strlen(s)), -1);
      if (!t) abort();
      texts.push_back(t);
      return {c->texttype, reinterpret_cast<uintptr_t>(t)};
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kvfuzz::ModelRun run;
  kvfuzz::Input in{data, size};
  syscontext *c = kvfuzz::startkvsystem(run);
  const int count = in.byte() % 9;
  std::vector<systext *> texts;
  std::vector<fmtvalue> values;
  for (int i = 0; i < count; ++i) values.push_back(makevalue(in, texts, &run.ctx, c));
  const std::string format(reinterpret_cast<const char *>(in.data),
                           strnlen(reinterpret_cast<const char *>(in.data), in.size));
  std::string out;
  sysformat(&run.ctx, c, format.c_str(), values.data(), count, out);
  // Each item is bounded by its six-digit width or precision plus a real's digits.
  if (out.size() > format.size() * (2u << 20) + 64) abort();
  for (systext *t : texts) txtrelease(c, t);
  sysreset(&run.ctx, c, 0);
  return 0;
}

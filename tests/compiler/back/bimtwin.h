// Test helpers of BIM files: a raw file's byte-swapped twin and writing bytes through
// the "!bim" driver, which appends the digest a reader expects.
#ifndef KAVRI_TESTS_COMPILER_BACK_BIMTWIN_H
#define KAVRI_TESTS_COMPILER_BACK_BIMTWIN_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kvda_rt.h"
#include "runtime/exec/bimdefs.h"
#include "runtime/exec/bimformat.h"
#include "runtime/exec/bimload.h"

namespace {

uint32_t le32(const std::string &b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 | static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

// The byte-swapped twin of a raw file without its digest: every word, every real and
// every integer payload reversed, strings and bytes as they are.
std::string swapped_twin(const std::string &b, uint32_t header[KVBIM_H_COUNT]) {
  std::string out;
  size_t at = 0;
  const auto swap4 = [&](size_t n) {
    for (size_t i = 0; i < n; ++i, at += 4) out += std::string{b[at + 3], b[at + 2], b[at + 1], b[at]};
  };
  const auto swap8 = [&](size_t n) {
    for (size_t i = 0; i < n; ++i, at += 8)
      for (int k = 7; k >= 0; --k) out += b[at + static_cast<size_t>(k)];
  };
  const auto copy = [&](size_t n) {
    out += b.substr(at, n);
    at += n;
  };
  for (int f = 0; f < KVBIM_H_COUNT; ++f) header[f] = le32(b, 4 * static_cast<size_t>(f));
  swap4(KVBIM_H_COUNT);
  copy(header[KVBIM_H_STRBYTES]);
  for (uint32_t i = 0; i < header[KVBIM_H_NBDATABLKS]; ++i) {
    const uint32_t kind = le32(b, at), count = le32(b, at + 4);
    swap4(2);
    if (kind == KVBIM_BLK_BYTES)
      copy(count);
    else if (kind == KVBIM_BLK_REALS)
      swap8(count);
    else
      swap4(count);
  }
  swap4(header[KVBIM_H_CODEBYTES] / 4);
  for (uint32_t i = 0; i < header[KVBIM_H_NBSYMBOLS]; ++i) {
    const uint32_t kind = le32(b, at + 4);
    swap4(2);
    switch (kind & KVBIM_STRUCT_MASK) {
      case KVBIM_S_CONST:
        if ((kind & KVBIM_BASE_MASK) == 2)
          swap8(1);
        else
          swap4((kind & KVBIM_BASE_MASK) == 0 ? 2 : 1);
        break;
      case KVBIM_S_ARRAY:
        swap4((kind & KVBIM_T_NOINDEX) ? 1 : 2);
        break;
      case KVBIM_S_ROUTINE:
        swap4(3);
        break;
      case KVBIM_S_META:
        swap4(2);
        break;
      case KVBIM_S_UTYPE: {  // the definition word says how many words follow it
        const uint32_t def = le32(b, at) & KVBIM_STRUCT_MASK;
        swap4(def == KVBIM_S_RECORD                                                      ? 3
              : (def == KVBIM_S_ARRAY || def == KVBIM_S_UNION || def == KVBIM_S_PROBLEM) ? 2
                                                                                         : 1);
        break;
      }
      default:
        swap4(1);
        break;
    }
  }
  swap4(1);  // the trailer
  EXPECT_EQ(at + KVBIM_DIGEST_SIZE, b.size());
  return out;
}

// Writes bytes through the "!bim" driver, which appends the digest a reader expects.
void write_through_driver(const std::string &file, const std::string &body, const uint32_t header[KVBIM_H_COUNT]) {
  kvbimfile bf{};
  std::string name = file;
  bf.filename = name.data();
  const uint32_t sum = header[KVBIM_H_CHECK];
  kvbim_makemask(kvbim_maskvalue(sum, header[KVBIM_H_DATE], header[KVBIM_H_TIME]), bf.mask, &bf.maskstart);
  bf.masklen = (header[KVBIM_H_FLAGS] & KVBIM_F_COMPRESSED) ? KV_BIM_MASK_SIZE : 0;
  bf.digestsaltsel = kvbim_digestsaltsel(sum);
  bf.session = sum;
  char stream[40];
  ASSERT_EQ(kvbim_register(&bf, stream, sizeof stream), 0);
  ASSERT_GE(kvopenfile(nullptr, F_OUTPUT | F_BINARY, stream), 0);
  kvwrite_bytes(nullptr, body.data(), static_cast<int>(body.size()));
  ASSERT_EQ(kvclosefile(nullptr, F_OUTPUT), 0);
}

}  // namespace

#endif

// The transfer buffer's layout: columns one after another for a batch of rows, real
// columns on 8-byte boundaries, every area a multiple of 4 bytes, the batch as large as
// the buffer allows after the alignment reserve, and sizes that would overflow an int.
#include "ocicols.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

std::vector<ocicolumn> columns(std::initializer_list<int> types, int colsize) {
  std::vector<ocicolumn> cols;
  for (int t : types) {
    ocicolumn c;
    c.type = t;
    ocibuffer::setwidth(&c, colsize);
    cols.push_back(c);
  }
  return cols;
}

std::vector<ocicolumn *> pointers(std::vector<ocicolumn> &cols) {
  std::vector<ocicolumn *> p;
  for (auto &c : cols) p.push_back(&c);
  return p;
}

TEST(OciBuffer, BatchAndAlignment) {
  // A boolean, a real, an integer and a text of 16 bytes: 1 + 8 + 4 + 16 bytes and four
  // indicators per row; the reserve is 8 + 6 + 2 + 8 bytes.
  auto cols = columns({KV_TYP_BOOL, KV_TYP_REAL, KV_TYP_INT, KV_TYP_STRING}, 16);
  ocibuffer buf;
  buf.size = 1024;
  auto ptrs = pointers(cols);
  uint64_t needed = 0;
  ASSERT_TRUE(buf.layout(ptrs, &needed));
  EXPECT_EQ(buf.batch, (1024 - 24) / (29 + 8));
  size_t end = 0;
  for (const ocicolumn &c : cols) {
    EXPECT_EQ(c.values % 4, 0u);
    EXPECT_EQ(c.indicators % 4, 0u);
    if (c.kind == OCI_COL_REAL) {
      EXPECT_EQ(c.values % 8, 0u);
    }
    EXPECT_GE(c.values, end);
    EXPECT_GE(c.indicators, c.values + static_cast<size_t>(c.width) * buf.batch);
    end = c.indicators + 2 * static_cast<size_t>(buf.batch);
  }
  EXPECT_LE(end, 1024u);
}

TEST(OciBuffer, EveryRoundingFitsTheReserve) {
  for (int size = 16; size <= 600; ++size) {
    auto cols = columns({KV_TYP_BOOL, KV_TYP_REAL, KV_TYP_BOOL, KV_TYP_INT, KV_TYP_REAL}, 8);
    ocibuffer buf;
    buf.size = size;
    auto ptrs = pointers(cols);
    uint64_t needed = 0;
    if (!buf.layout(ptrs, &needed)) continue;
    const ocicolumn &last = cols.back();
    EXPECT_LE(last.indicators + 2 * static_cast<size_t>(buf.batch), static_cast<size_t>(size)) << size;
  }
}

TEST(OciBuffer, TooSmallGivesTheSizeOfOneRow) {
  auto cols = columns({KV_TYP_STRING}, 2048);
  ocibuffer buf;
  buf.size = 1024;
  auto ptrs = pointers(cols);
  uint64_t needed = 0;
  EXPECT_FALSE(buf.layout(ptrs, &needed));
  EXPECT_EQ(needed, 2048u + 2 + 8);
}

TEST(OciBuffer, WideColumnsAreCountedIn64Bits) {
  // Three text columns near the largest column size: their sum is beyond an int.
  auto cols = columns({KV_TYP_STRING, KV_TYP_STRING, KV_TYP_STRING}, INT_MAX - 7);
  ocibuffer buf;
  buf.size = INT_MAX / 1024 * 1024;
  auto ptrs = pointers(cols);
  uint64_t needed = 0;
  EXPECT_FALSE(buf.layout(ptrs, &needed));
  EXPECT_EQ(needed, 3 * (uint64_t{INT_MAX} - 7 + 2) + 24);
}

}  // namespace

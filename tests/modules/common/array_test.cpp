// Tests of the modules' growable arrays: the content survives every kind of resize (in
// the heap, from the heap into a mapping, between mappings and back), and what fails
// leaves the array as it was.
#include "kvmod_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Fills the first bytes of p with a pattern that depends on the position.
void fill(void *p, size_t bytes) {
  auto *words = static_cast<uint32_t *>(p);
  for (size_t i = 0; i < bytes / sizeof(uint32_t); ++i) words[i] = static_cast<uint32_t>(i * 2654435761u);
}

bool holds(const void *p, size_t bytes) {
  const auto *words = static_cast<const uint32_t *>(p);
  for (size_t i = 0; i < bytes / sizeof(uint32_t); ++i)
    if (words[i] != static_cast<uint32_t>(i * 2654435761u)) return false;
  return true;
}

TEST(ModArray, ContentSurvivesEveryResize) {
  // Sizes across the line between heap blocks and mappings, up and down again.
  const std::vector<size_t> sizes = {64, 4096, kMiB, 3 * kMiB, 4 * kMiB, 6 * kMiB, 40 * kMiB, 5 * kMiB, 2 * kMiB, 100};
  void *p = nullptr;
  size_t size = 0;
  for (const size_t to : sizes) {
    void *q = kvmod_resizearray(p, size, to);
    ASSERT_NE(q, nullptr) << to;
    EXPECT_TRUE(holds(q, size < to ? size : to)) << size << " to " << to;
    fill(q, to);
    p = q;
    size = to;
  }
  EXPECT_EQ(kvmod_resizearray(p, size, 0), nullptr);  // released
}

TEST(ModArray, AFailedGrowthKeepsTheArray) {
  void *p = kvmod_resizearray(nullptr, 0, 8 * kMiB);
  ASSERT_NE(p, nullptr);
  fill(p, 8 * kMiB);
  EXPECT_EQ(kvmod_resizearray(p, 8 * kMiB, ~size_t{0} >> 1), nullptr);  // more than the address space
  EXPECT_TRUE(holds(p, 8 * kMiB));
  kvmod_freearray(p, 8 * kMiB);
  kvmod_freearray(nullptr, 8 * kMiB);
}

}  // namespace

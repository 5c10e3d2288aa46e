// Hash maps with 64-bit keys: sizing, growth, the set modes, find, enumeration,
// dump and deletion, checked against std::unordered_map for larger runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "kvda_rt.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/hashmap.h"

namespace {

// Exercises the hash map of 64-bit keys to pointers through its C functions. Each test gets a
// fresh memory manager that supplies both buckets and entries, and TearDown clears it, so most
// tests leave their maps undeleted. Values are made-up addresses that are compared and never
// followed; the offset of 1000 keeps them from being null, which the map returns for an absent
// key. Later tests split the managers, take them from a model, and finally replay random
// operations against std::unordered_map.
class HashMapTest : public ::testing::Test {
 protected:
  void SetUp() override { kvinitmeman(&mm_, 0, KVMEM_KIND_RECYCLE); }
  void TearDown() override { kvclearmeman(&mm_); }

  // Fills keys 0 to n-1, starting from the smallest table, so any n above 16 also takes the map
  // through growth.
  kvhashmap *filled(int n) {
    kvhashmap *map = kvhmnew(&mm_, 0);
    for (int k = 0; k < n; ++k) kvhmset(map, k, value(k), KVHM_SET);
    return map;
  }
  static void *value(uintptr_t v) { return reinterpret_cast<void *>(v + 1000); }

  kvmeman mm_;
};

TEST_F(HashMapTest, NewRoundsSizeUpToPowerOfTwoAtLeast16) {
  const struct {
    unsigned size;
    int buckets;
  } cases[] = {{0, 16}, {10, 16}, {16, 16}, {17, 32}, {32, 32}, {33, 64}, {1000, 1024}};
  for (const auto &c : cases) {
    kvhashmap *map = kvhmnew(&mm_, c.size);
    EXPECT_EQ(map->nbuckets, c.buckets) << "size " << c.size;
    // The bucket table does not exist yet; only its size is fixed. This is why a test can still
    // change the bucket manager after creation.
    EXPECT_EQ(map->buckets, nullptr);
    EXPECT_EQ(map->nentries, 0);
    EXPECT_EQ(map->bucketmm, &mm_);
    EXPECT_EQ(map->entrymm, &mm_);
  }
}

TEST_F(HashMapTest, HugeSizeKeepsAnIntBucketCount) {
  kvhashmap *map = kvhmnew(&mm_, 0xffffffffu);
  // Rounding up would give 2 to the power 32, which an int cannot hold, so the count stops at the
  // largest power of two that fits.
  EXPECT_EQ(map->nbuckets, 1 << 30);
}

// The table doubles when entries would outnumber buckets: 16 entries still fit in 16 buckets. The
// lookups afterwards show that entries are found again in the larger table.
TEST_F(HashMapTest, GrowsOnThe17thInsertion) {
  kvhashmap *map = filled(16);
  EXPECT_EQ(map->nbuckets, 16);
  kvhmset(map, 16, value(16), KVHM_SET);
  EXPECT_EQ(map->nbuckets, 32);
  EXPECT_EQ(map->nentries, 17);
  for (int k = 0; k <= 16; ++k) EXPECT_EQ(kvhmget(map, k), value(k));
}

TEST_F(HashMapTest, SetModesOnPresentAndAbsentKeys) {
  void *const old_value = value(1), *const given = value(2);
  // An update of an absent key adds nothing and returns null, while get-or-add keeps a value
  // already present and returns it. A mode the map does not know, such as 42, behaves like a plain
  // set.
  const struct {
    int mode;
    bool present;
    void *result;
    void *stored;  // value left under the key, null when absent
  } cases[] = {
      {KVHM_SET, true, given, given},
      {KVHM_SET, false, given, given},
      {KVHM_REMOVE, true, old_value, nullptr},
      {KVHM_REMOVE, false, nullptr, nullptr},
      {KVHM_GETORADD, true, old_value, old_value},
      {KVHM_GETORADD, false, given, given},
      {KVHM_UPDATE, true, given, given},
      {KVHM_UPDATE, false, nullptr, nullptr},
      {42, true, given, given},
      {42, false, given, given},
  };
  for (const auto &c : cases) {
    kvhashmap *map = kvhmnew(&mm_, 0);
    kvhmset(map, 99, value(7), KVHM_SET);  // another key in the map
    if (c.present) kvhmset(map, 5, old_value, KVHM_SET);
    EXPECT_EQ(kvhmset(map, 5, given, c.mode), c.result) << "mode " << c.mode << " present " << c.present;
    EXPECT_EQ(kvhmget(map, 5), c.stored) << "mode " << c.mode << " present " << c.present;
    // The 1 is the bystander key 99, which has to survive whatever the mode does to key 5.
    EXPECT_EQ(map->nentries, 1 + (c.stored != nullptr));
    EXPECT_EQ(kvhmget(map, 99), value(7));
  }
}

// Removing and reading must cope with a missing table, and neither may create one.
TEST_F(HashMapTest, RemoveOnNewMapCreatesNoBuckets) {
  kvhashmap *map = kvhmnew(&mm_, 0);
  EXPECT_EQ(kvhmset(map, 1, value(1), KVHM_REMOVE), nullptr);
  EXPECT_EQ(map->buckets, nullptr);
  EXPECT_EQ(kvhmget(map, 1), nullptr);
  EXPECT_EQ(map->buckets, nullptr);
}

TEST_F(HashMapTest, FindCreatesACellUnlessUpdateOnly) {
  kvhashmap *map = kvhmnew(&mm_, 0);
  EXPECT_EQ(kvhmfind(map, 7, KVHM_UPDATE), nullptr);
  EXPECT_EQ(map->buckets, nullptr);
  void **cell = kvhmfind(map, 7, KVHM_SET);
  ASSERT_NE(cell, nullptr);
  // A new cell counts as an entry at once but holds null until the caller stores a value through
  // the pointer.
  EXPECT_EQ(*cell, nullptr);
  *cell = value(7);
  EXPECT_EQ(kvhmget(map, 7), value(7));
  EXPECT_EQ(kvhmfind(map, 7, KVHM_UPDATE), cell);
  EXPECT_EQ(kvhmfind(map, 7, KVHM_GETORADD), cell);
  EXPECT_EQ(map->nentries, 1);
}

TEST_F(HashMapTest, ZeroAndExtremeKeysAreOrdinary) {
  kvhashmap *map = kvhmnew(&mm_, 0);
  // The keys 0, 2 to the power 63 and 0x100000000 share their low 32 bits. A map that cut keys to
  // 32 bits would merge them, and the count of 4 after removing key 0 would not hold.
  const uint64_t keys[] = {0, 1, UINT64_MAX, uint64_t{1} << 63, 0x100000000u};
  for (uint64_t k : keys) kvhmset(map, k, value(k & 0xff), KVHM_SET);
  for (uint64_t k : keys) EXPECT_EQ(kvhmget(map, k), value(k & 0xff)) << k;
  EXPECT_EQ(kvhmset(map, 0, nullptr, KVHM_REMOVE), value(0));
  EXPECT_EQ(kvhmget(map, 0), nullptr);
  EXPECT_EQ(map->nentries, 4);
}

TEST_F(HashMapTest, EnumRemovingEveryEntryEmptiesTheMapWithIndexZero) {
  kvhashmap *map = filled(40);
  std::vector<int> indexes;
  // Answering -1 removes the entry being visited. The index counts entries kept so far, so it
  // never moves from 0 when all are removed.
  auto remove_all = [](void *data, int index, uint64_t, void *) {
    static_cast<std::vector<int> *>(data)->push_back(index);
    return -1;
  };
  EXPECT_EQ(kvhmenum(map, &indexes, remove_all), 0);
  EXPECT_EQ(map->nentries, 0);
  EXPECT_EQ(indexes, std::vector<int>(40, 0));
  for (int k = 0; k < 40; ++k) EXPECT_EQ(kvhmget(map, k), nullptr);
}

TEST_F(HashMapTest, EnumCountsKeptEntriesAndRemovesOnRequest) {
  kvhashmap *map = filled(30);
  struct Seen {
    std::vector<int> indexes;
    std::unordered_map<uint64_t, void *> pairs;
  } seen;
  auto drop_odd = [](void *data, int index, uint64_t key, void *v) {
    auto *s = static_cast<Seen *>(data);
    s->pairs[key] = v;
    // Odd keys leave before their index is recorded, so the recorded ones must run from 0 to 14
    // without gaps, whatever order the entries come in.
    if (key % 2) return -1;
    s->indexes.push_back(index);
    return 0;
  };
  EXPECT_EQ(kvhmenum(map, &seen, drop_odd), 15);
  EXPECT_EQ(seen.pairs.size(), 30u);
  for (const auto &[k, v] : seen.pairs) EXPECT_EQ(v, value(k));
  std::vector<int> expected(15);
  for (int i = 0; i < 15; ++i) expected[i] = i;
  EXPECT_EQ(seen.indexes, expected);
  for (int k = 0; k < 30; ++k) EXPECT_EQ(kvhmget(map, k), k % 2 ? nullptr : value(k));
}

TEST_F(HashMapTest, EnumStopsOnOtherAnswers) {
  kvhashmap *map = filled(10);
  int calls = 0;
  // An answer of 1 ends the walk at once with -1 and leaves the entries alone. Without a callback
  // the walk merely counts them.
  auto stop_at_third = [](void *data, int, uint64_t, void *) { return ++*static_cast<int *>(data) == 3 ? 1 : 0; };
  EXPECT_EQ(kvhmenum(map, &calls, stop_at_third), -1);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(map->nentries, 10);
  EXPECT_EQ(kvhmenum(map, nullptr, nullptr), 10);
  EXPECT_EQ(kvhmenum(kvhmnew(&mm_, 0), nullptr, nullptr), 0);
}

TEST_F(HashMapTest, DumpCopiesUpToTheMaximumAndReturnsTheCount) {
  kvhashmap *map = filled(5);
  uint64_t keys[5] = {};
  void *values[5] = {};
  // The result is the number of entries in the map, not the number copied, so 2 slots still yield
  // 5. A caller can use it to see that its arrays were too small.
  EXPECT_EQ(kvhmdump(map, keys, values, 2), 5);
  EXPECT_EQ(values[0], value(keys[0]));
  EXPECT_EQ(values[1], value(keys[1]));
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_EQ(values[2], nullptr);
  EXPECT_EQ(kvhmdump(map, keys, nullptr, 5), 5);
  // The dump promises no order, so the keys are sorted before they are compared.
  std::sort(keys, keys + 5);
  for (uint64_t k = 0; k < 5; ++k) EXPECT_EQ(keys[k], k);
  EXPECT_EQ(kvhmdump(kvhmnew(&mm_, 0), keys, values, 5), 0);
}

TEST_F(HashMapTest, DeleteRecyclesEverything) {
  EXPECT_EQ(kvhmdel(nullptr), -1);
  auto cycle = [this] {
    kvhashmap *map = filled(100);
    kvhmset(map, 3, nullptr, KVHM_REMOVE);
    EXPECT_EQ(kvhmdel(map), 0);
  };
  // The first round brings the manager to the size one map of 100 entries needs. Five more rounds
  // must live on recycled memory; a block not given back would make the size grow.
  cycle();
  const uint64_t used = kvsizememan(&mm_);
  for (int i = 0; i < 5; ++i) cycle();
  EXPECT_EQ(kvsizememan(&mm_), used);
}

TEST_F(HashMapTest, SeparateBucketAndEntryManagers) {
  kvmeman tables;
  kvinitmeman(&tables, 0, KVMEM_KIND_RECYCLE);
  kvhashmap *map = kvhmnew(&mm_, 0);
  // Has to happen before the first insertion, which creates the table. After 100 entries the table
  // has doubled from 16 to 128 buckets, and that many pointers must show up in the second manager.
  map->bucketmm = &tables;
  for (int k = 0; k < 100; ++k) kvhmset(map, k, value(k), KVHM_SET);
  EXPECT_GE(kvsizememan(&tables), 128 * sizeof(void *));
  EXPECT_EQ(kvhmdel(map), 0);
  kvclearmeman(&tables);
}

TEST_F(HashMapTest, ContextMapsLiveInTheModelsMemory) {
  // Without a context there is no model to take memory from, so no map is made.
  EXPECT_EQ(kvhmnew_ctx(nullptr, 10), nullptr);
  kvmodel model{};
  kvinitmeman(&model.mem, 0, KVMEM_KIND_RECYCLE2);
  kvinitmeman(&model.mem3, 0, KVMEM_KIND_RECYCLE2);
  kvexecctx ctx{};
  ctx.model = &model;
  kvhashmap *map = kvhmnew_ctx(&ctx, 40);
  EXPECT_EQ(map->entrymm, &model.mem);
  EXPECT_EQ(map->bucketmm, &model.mem3);
  EXPECT_EQ(map->nbuckets, 64);
  kvhmset(map, 1, value(1), KVHM_SET);
  // The size of 40 was rounded up to 64, and the table appears in mem3 only with this first
  // insertion.
  EXPECT_GE(kvsizememan(&model.mem3), 64 * sizeof(void *));
  EXPECT_EQ(kvhmdel(map), 0);
  kvclearmeman(&model.mem);
  kvclearmeman(&model.mem3);
}

TEST_F(HashMapTest, ModuleInterfaceFormsIgnoreTheContext) {
  // An address that cannot be read in practice: a form that looked into its context would crash
  // here instead of passing quietly.
  kvexecctx *const ignored = reinterpret_cast<kvexecctx *>(uintptr_t{0x10});
  kvhashmap *map = kvhmnew(&mm_, 0);
  EXPECT_EQ(kvhmset_ni(ignored, map, 4, value(4), KVHM_SET), value(4));
  EXPECT_EQ(kvhmget_ni(ignored, map, 4), value(4));
  *kvhmfind_ni(ignored, map, 5, KVHM_SET) = value(5);
  uint64_t keys[2];
  EXPECT_EQ(kvhmdump_ni(ignored, map, keys, nullptr, 2), 2);
  EXPECT_EQ(kvhmdel_ni(ignored, map), 0);
}

TEST_F(HashMapTest, AgreesWithUnorderedMapUnderRandomOperations) {
  kvhashmap *map = kvhmnew(&mm_, 0);
  std::unordered_map<uint64_t, void *> model;
  std::mt19937_64 rng(12345);
  for (int step = 0; step < 20000; ++step) {
    // The remainder is taken first, so there are 3000 possible keys. Over 20000 steps they repeat
    // often enough for sets, removals and lookups to hit both present and absent keys; the
    // multiplication spreads them over 64 bits.
    const uint64_t key = rng() % 3000 * 0x9e3779b97f4a7c15u;  // spread and colliding low bits
    void *v = value(step);
    switch (rng() % 4) {
      case 0:
        kvhmset(map, key, v, KVHM_SET);
        model[key] = v;
        break;
      case 1: {
        auto it = model.find(key);
        EXPECT_EQ(kvhmset(map, key, nullptr, KVHM_REMOVE), it == model.end() ? nullptr : it->second);
        if (it != model.end()) model.erase(it);
        break;
      }
      case 2:
        // emplace leaves an existing pair alone and returns it, which is exactly what get-or-add
        // must do, so one call gives the expected value and updates the reference map.
        EXPECT_EQ(kvhmset(map, key, v, KVHM_GETORADD), model.emplace(key, v).first->second);
        break;
      default: {
        auto it = model.find(key);
        EXPECT_EQ(kvhmget(map, key), it == model.end() ? nullptr : it->second);
      }
    }
  }
  EXPECT_EQ(map->nentries, static_cast<int>(model.size()));
  std::vector<uint64_t> keys(model.size());
  std::vector<void *> values(model.size());
  kvhmdump(map, keys.data(), values.data(), static_cast<unsigned>(keys.size()));
  // at throws for a key the reference map does not have, so a stray key fails the test as surely
  // as a wrong value.
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(model.at(keys[i]), values[i]);
}

}  // namespace

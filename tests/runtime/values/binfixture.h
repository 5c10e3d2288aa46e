// Fixture of the binary data driver tests (bin, raw, cb): a started runtime with a test
// model, its streams and a small type table; items of an initialisations block run
// through a driver's operations 5 and 6 or a whole block; helpers for sets, arrays and lists.
#ifndef KAVRI_TESTS_BINFIXTURE_H
#define KAVRI_TESTS_BINFIXTURE_H

#include <string>
#include <vector>

#include "runtime/exec/scfinit.h"
#include "runtime/values/arrays.h"
#include "runtime/values/lists.h"
#include "runtime/values/records.h"
#include "tests/runtime/foundation/drv_fixture.h"
#include "valfixture.h"

namespace kvtest {

using Bytes = std::vector<uint8_t>;

inline std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }
inline Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Scalar item type words.
constexpr uint32_t kInt = KV_TYP_INT | 0x1000;
constexpr uint32_t kReal = KV_TYP_REAL | 0x1000;
constexpr uint32_t kString = KV_TYP_STRING | 0x1000;
constexpr uint32_t kBool = KV_TYP_BOOL | 0x1000;

// One item of an initialisations block.
struct Item {
  const char *label;
  uint32_t type;
  void *value;
};

class BinaryDriverTest : public kvtest::DrvTest {
 protected:
  std::vector<kvset *> sets_;
  std::vector<kvarray *> arrays_;
  std::vector<kvlist *> lists_;
  std::vector<kvutype> types_ = std::vector<kvutype>(4);

  void SetUp() override {
    DrvTest::SetUp();
    model_->types = types_.data();
    model_->nbtypes = static_cast<int>(types_.size());
  }
  // Type code 10 + i with the given definition's type word.
  uint32_t deftype(int i, uint32_t tw) {
    kvutype &ut = types_[static_cast<size_t>(i)];
    ut.type = tw | static_cast<uint32_t>(KV_TYP_FIRSTUSER + i) << KV_TYP_CODESHIFT;
    ut.index = -1;
    return static_cast<uint32_t>(KV_TYP_FIRSTUSER + i);
  }

  void TearDown() override {
    for (kvarray *a : arrays_) kvdelrefarr(ctx(), a);
    for (kvlist *l : lists_) kvdellist(ctx(), l);
    for (kvset *s : sets_) kvdelset(ctx(), s);
    DrvTest::TearDown();
  }

  const char *label(const char *text) { return kvregstring(model_->lexicon, text); }

  // The item list of a block: labels, type words (then the field lists), value pointers.
  struct ItemList {
    std::vector<const char *> labels;
    std::vector<uint32_t> types;
    std::vector<void *> values;
  };
  ItemList itemlist(const std::vector<Item> &items) {
    ItemList list;
    for (const Item &it : items) {
      list.labels.push_back(label(it.label));
      list.types.push_back(it.type);
      list.values.push_back(it.value);
    }
    list.types.insert(list.types.end(), extra_.begin(), extra_.end());
    return list;
  }
  std::string file() const { return path("data.bin"); }

  // Runs operation 6 (write) or 5 (read) on a bin stream: the pending count, or -1 when
  // the stream did not open. counts receives the read counts.
  int transfer(bool write, const std::string &name, std::vector<Item> items, std::vector<int> *counts = nullptr) {
    int mode = F_INITBLOCK | (write ? F_OUTPUT : 0);
    if (kvopenfile(ctx(), mode, name.c_str()) < 0) return -1;
    kvstream *s = write ? set()->curout : set()->curin;
    auto [labels, types, values] = itemlist(items);
    std::vector<int> got(items.size(), 0);
    int pending;
    {
      kvst_drvscope scope(set(), s);
      int n = static_cast<int>(items.size());
      void *op = kvgetdrvop(s->driver, write ? KVIODRV_INITTO : KVIODRV_INITFROM);
      using writefn = int (*)(kvexecctx *, void *, int, const char **, uint32_t *, void **);
      using readfn = int (*)(kvexecctx *, void *, int, const char **, uint32_t *, void **, int *);
      pending = write ? reinterpret_cast<writefn>(op)(ctx(), s->handle, n, labels.data(), types.data(), values.data())
                      : reinterpret_cast<readfn>(op)(ctx(), s->handle, n, labels.data(), types.data(), values.data(),
                                                     got.data());
    }
    kvclosefile(ctx(), write ? F_OUTPUT : F_INPUT);
    if (counts) *counts = got;
    return pending;
  }
  // Runs a whole initialisations block on `name` (open, operation or text format,
  // close): the block's status.
  int block(bool write, const std::string &name, const std::vector<Item> &items, std::vector<int> *counts = nullptr) {
    auto [labels, types, values] = itemlist(items);
    std::vector<int> got(items.size(), 0);
    int st = kvinitblock(ctx(), name.c_str(), write, static_cast<int>(items.size()), labels.data(), types.data(),
                         values.data(), got.data());
    if (counts) *counts = got;
    return st;
  }
  std::string write(std::vector<Item> items) {
    EXPECT_EQ(transfer(true, "bin:" + file(), items), 0);
    return readFile(file());
  }
  int read(const Bytes &data, std::vector<Item> items, std::vector<int> *counts = nullptr) {
    writeFile(file(), str(data));
    return transfer(false, "bin:" + file(), items, counts);
  }
  // Field lists after the items' type words.
  std::vector<uint32_t> extra_;

  kvset *range(int first, int last) { return keep(kvnewset(ctx(), KV_TYP_INT, first, last)); }
  kvset *hashed(uint32_t tw, std::vector<kvvalue> values) {
    kvset *s = keep(kvnewset(ctx(), tw | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0));
    for (kvvalue v : values) {
      int ndx;
      EXPECT_EQ(kvgetsetndx(ctx(), s, &v, &ndx), 0);
    }
    return s;
  }
  kvset *keep(kvset *s) {
    sets_.push_back(s);
    return s;
  }
  kvarray *array(uint32_t tw, std::vector<kvset *> over) {
    kvarray *a = kvnewarray(ctx(), static_cast<int>(tw), static_cast<int>(over.size()), over.data());
    arrays_.push_back(a);
    return a;
  }
  kvlist *list(uint32_t tw) {
    kvlist *l = kvalloclist(ctx(), tw | KV_TYP_DYNAMIC);
    lists_.push_back(l);
    return l;
  }
  // A group of two arrays over s, each with a cell at index 1: integers (11) and records
  // of a one-field record type (the defaults).
  struct IntRecordGroup {
    kvarray *ints, *records;
    kvlist *group;
  };
  IntRecordGroup intRecordGroup(kvset *s) {
    uint32_t rec = deftype(0, KV_TYP_RECORD);
    std::vector<uint32_t> ftypes = {KV_TYP_INT};
    EXPECT_EQ(kvrecordlayout(model_, &types_[0], 1, ftypes.data(), nullptr), 0);
    IntRecordGroup g{array(KV_TYP_INT | KVARR_STHASH, {s}), array(rec | KVARR_STHASH, {s}), list(0)};
    int one = 1;
    kvsetarrint(ctx(), g.ints, &one, 11);
    EXPECT_NE(kvarrfindcell(ctx(), g.records, &one), nullptr);
    for (auto [tw, x] :
         {std::pair<uint32_t, kvarray *>{KV_TYP_ARRAY | KV_TYP_INT, g.ints}, {KV_TYP_ARRAY | rec, g.records}}) {
      kvvalue v = pval(x);
      kvaddlistelt(ctx(), g.group, static_cast<int>(tw), &v);
    }
    return g;
  }
  std::vector<std::vector<int>> ints(kvarray *a) {
    std::vector<std::vector<int>> out;
    std::vector<int> t(static_cast<size_t>(a->nbdim));
    for (int r = KVDAgetfirstarrtruentry(a, t.data()); r == 0; r = KVDAgetnextarrtruentry(a, t.data())) {
      kvvalue v{};
      kvarrgetcell(ctx(), a, t.data(), &v);
      t.push_back(v.i);
      out.push_back(t);
      t.resize(static_cast<size_t>(a->nbdim));
    }
    return out;
  }
  template <class F>
  static std::string messages(F fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
  }
};

}  // namespace kvtest

#endif

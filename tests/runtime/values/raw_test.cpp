// The raw driver: native layouts with and without alignment, indices and all tuples,
// fixed-length strings, records, reading back, and addresses accepted only from
// memory blocks a host handed over.
#include <cstdio>
#include <cstring>
#include <string>

#include "binfixture.h"
#include "runtime/values/records.h"

namespace {

using kvtest::Bytes;
using kvtest::Item;
using kvtest::kInt;
using kvtest::kReal;
using kvtest::kString;
using kvtest::str;
using RawTest = kvtest::BinaryDriverTest;

// The type of the argument fixes the width: raw(1) is 4 bytes and raw(1.5) is 8. A case that needs
// another width has to pass that type, as int64_t{0} does.
template <typename T>
Bytes raw(T v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
// Adds no padding of its own, so expected files spell out each gap, mostly with pad4.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes pad4(4, 0);

TEST_F(RawTest, ScalarsInNativeLayout) {
  std::string f = path("v");
  int32_t i = 5;
  ASSERT_EQ(transfer(true, "raw:", {{f.c_str(), kInt, &i}}), 0);
  EXPECT_EQ(readFile(f), str({0x05, 0, 0, 0}));
  double r = 1.0;
  ASSERT_EQ(transfer(true, "raw:", {{f.c_str(), kReal, &r}}), 0);
  // 1.0 has the bit pattern 3FF0000000000000, stored with its lowest byte first.
  EXPECT_EQ(readFile(f), str({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  const char *s = label("abcdef");
  // The text is cut to four bytes and no terminator is written; reading with the same length
  // restores a terminated string.
  ASSERT_EQ(transfer(true, "raw:slength=4", {{f.c_str(), kString, &s}}), 0);
  EXPECT_EQ(readFile(f), "abcd");
  const char *back = nullptr;
  ASSERT_EQ(transfer(false, "raw:slength=4", {{f.c_str(), kString, &back}}), 0);
  EXPECT_STREQ(back, "abcd");
  const char *empty = nullptr;
  // Options may also stand before the file name in the label. The length 3000 is cut to 2046, and
  // a null string fills the whole field with zeros.
  ASSERT_EQ(transfer(true, "raw:", {{("slength=3000," + f).c_str(), kString, &empty}}), 0);
  EXPECT_EQ(readFile(f), std::string(2046, '\0'));
}

TEST_F(RawTest, ArrayRecordsFollowTheOptions) {
  kvset *s = range(1, 3);
  kvarray *a = array(KV_TYP_REAL | KVARR_STHASH, {s});
  // Cell 2 stays unset, so the cases can tell existing cells from all index tuples.
  int one = 1, three = 3;
  setarrreal(ctx(), a, &one, 1.5);
  setarrreal(ctx(), a, &three, 3.5);
  std::string f = path("t");
  struct Case {
    const char *options;
    Bytes expect;
  };
  // By default a record is a 4-byte index, 4 bytes of padding that bring the real to a multiple of
  // 8, and the real: 16 bytes. noalign makes it 12 and noindex 8; all adds index 2 with the value
  // 0.0.
  const Case cases[] = {
      {"", cat({raw(1), pad4, raw(1.5), raw(3), pad4, raw(3.5)})},
      {"noalign", cat({raw(1), raw(1.5), raw(3), raw(3.5)})},
      {"noindex", cat({raw(1.5), raw(3.5)})},
      {"all", cat({raw(1), pad4, raw(1.5), raw(2), pad4, raw(0.0), raw(3), pad4, raw(3.5)})},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(transfer(true, std::string("raw:") + c.options, {{f.c_str(), KV_TYP_ARRAY | KV_TYP_REAL, a}}), 0);
    EXPECT_EQ(readFile(f), str(c.expect)) << c.options;
    // Each case reads into a new array, so no cell from an earlier case can hide a failed read.
    kvarray *b = array(KV_TYP_REAL | KVARR_STHASH, {s});
    std::vector<int> counts;
    ASSERT_EQ(transfer(false, std::string("raw:") + c.options, {{f.c_str(), KV_TYP_ARRAY | KV_TYP_REAL, b}}, &counts),
              0);
    kvvalue v{};
    EXPECT_EQ(kvarrgetcell(ctx(), b, &three, &v), 0);
    // Without indices the values fill the cells in order: 1.5 goes to 1 and 3.5 to 2, although it
    // was written from cell 3. Cell 3 therefore reads as 0.
    EXPECT_EQ(v.r, std::strcmp(c.options, "noindex") == 0 ? 0.0 : 3.5) << c.options;
  }
}

TEST_F(RawTest, NoindexReadingPastTheIndexSpaceIsOutOfRange) {
  std::string f = path("t");
  // The array has two cells, so the third value has no index to go to and the whole transfer
  // fails.
  writeFile(f, str(cat({raw(1), raw(2), raw(3)})));
  kvarray *a = array(KV_TYP_INT, {range(1, 2)});
  std::string out = messages([&] {
    EXPECT_EQ(transfer(false, "raw:noindex", {{f.c_str(), KV_TYP_ARRAY | KV_TYP_INT, a}}), 1);
  });
  EXPECT_NE(out.find("An index is out of range"), std::string::npos) << out;
  EXPECT_NE(out.find("E-31: Error when reading label"), std::string::npos) << out;
}

TEST_F(RawTest, SetsListsAndRecords) {
  std::string f = path("s");
  ASSERT_EQ(transfer(true, "raw:", {{f.c_str(), KV_TYP_SET | KV_TYP_INT, range(1, 10)}}), 0);
  // A range is written as its two bounds, not as its ten elements.
  EXPECT_EQ(readFile(f), str(cat({raw(1), raw(10)})));
  kvset *back = hashed(KV_TYP_INT, {});
  std::vector<int> counts;
  ASSERT_EQ(transfer(false, "raw:", {{f.c_str(), KV_TYP_SET | KV_TYP_INT, back}}, &counts), 0);
  // The reader takes the file as plain elements, so the bounds come back as the set {1, 10} and
  // not as a range.
  EXPECT_EQ(back->size, 2u);
  EXPECT_EQ(counts[0], 2);
  writeFile(f, "");
  // An empty file is no error: the count is 0 and the set keeps the two elements it had.
  ASSERT_EQ(transfer(false, "raw:", {{f.c_str(), KV_TYP_SET | KV_TYP_INT, back}}, &counts), 0);
  EXPECT_EQ(back->size, 2u);
  EXPECT_EQ(counts[0], 0);

  uint32_t rec = deftype(0, KV_TYP_RECORD);
  std::vector<uint32_t> ftypes = {KV_TYP_INT, KV_TYP_REAL};
  ASSERT_EQ(kvrecordlayout(model_, &types_[0], 2, ftypes.data(), nullptr), 0);
  // The field list is a count followed by one word per field, holding its type and, from bit 12
  // up, its number: field 0 is the integer and field 1 the real.
  extra_ = {2, KV_TYP_INT, KV_TYP_REAL | 1u << 12};
  kvlist *l = list(rec);
  for (int k = 1; k <= 2; k++) {
    kvvalue v = pval(kvvalcreate(ctx(), rec, nullptr, 0));
    kvvalue fv = ival(k);
    kvwritefield(ctx(), static_cast<int>(rec), v.p, 0, &fv);
    fv = rval(k + 0.5);
    kvwritefield(ctx(), static_cast<int>(rec), v.p, 1, &fv);
    kvaddlistelt(ctx(), l, static_cast<int>(rec), &v);
    // Drops the loop's own hold on the record; the list still has it when it is written below.
    kvvaldelete(ctx(), rec, v.p);
  }
  uint32_t tw = KV_TYP_LIST | rec | 1u << 22;
  ASSERT_EQ(transfer(true, "raw:", {{f.c_str(), tw, l}}), 0);
  // The fields are laid out like a native structure, with 4 bytes between the integer and the
  // real, so each record takes 16 bytes.
  EXPECT_EQ(readFile(f), str(cat({raw(1), pad4, raw(1.5), raw(2), pad4, raw(2.5)})));
  kvlist *l2 = list(rec);
  ASSERT_EQ(transfer(false, "raw:", {{f.c_str(), tw, l2}}), 0);
  EXPECT_EQ(KVDAgetlistsize(l2), 2);
  int type, k = 0;
  kvvalue v;
  // The elements come back in file order, so k can count along and predict both fields: 1 and 1.5,
  // then 2 and 2.5.
  for (void *e = KVDAgetnextlistelt(l2, nullptr, &type, &v); e; e = KVDAgetnextlistelt(l2, e, &type, &v)) {
    k++;
    kvvalue i{}, r{};
    kvgetfieldval(ctx(), static_cast<int>(rec), v.p, 0, &i);
    kvgetfieldval(ctx(), static_cast<int>(rec), v.p, 1, &r);
    EXPECT_EQ(i.i, k);
    EXPECT_EQ(r.r, k + 0.5);
  }
}

// A group over 1..4: a (integer) has cells at 1 and 2, b (real) at 2 and 3.
class RawGroupTest : public RawTest {
 protected:
  kvset *s_ = nullptr;
  kvarray *a_ = nullptr, *b_ = nullptr;
  void SetUp() override {
    // The base fixture comes first because range and array work on the context it sets up.
    RawTest::SetUp();
    s_ = range(1, 4);
    a_ = array(KV_TYP_INT | KVARR_STHASH, {s_});
    b_ = array(KV_TYP_REAL | KVARR_STHASH, {s_});
    // The cells become 11 and 12 in a_ and 2.5 and 3.5 in b_. Row 2 has both, rows 1 and 3 have
    // one each, and row 4 has none.
    for (int k : {1, 2}) setarrint(ctx(), a_, &k, 10 + k);
    for (int k : {2, 3}) setarrreal(ctx(), b_, &k, k + 0.5);
  }
  // A group is a list whose elements are containers, each added with its own type word, as the
  // element type is not fixed.
  kvlist *group(std::initializer_list<std::pair<uint32_t, void *>> elements) {
    kvlist *g = list(0);
    for (auto [type, p] : elements) {
      kvvalue v = pval(p);
      kvaddlistelt(ctx(), g, static_cast<int>(type), &v);
    }
    return g;
  }
  kvlist *group(kvarray *a, kvarray *b) {
    return group({{KV_TYP_ARRAY | KV_TYP_INT, a}, {KV_TYP_ARRAY | KV_TYP_REAL, b}});
  }
};

TEST_F(RawGroupTest, OneRecordPerRowWithZeroForMissingCells) {
  std::string f = path("g");
  kvlist *g = group(a_, b_);
  struct Case {
    const char *options;
    Bytes expect;
  };
  // With the index, index and integer fill 8 bytes and the real needs no padding; without it, 4
  // bytes go in before the real. Row 3 has no integer and gets 0. Row 4 appears only with all,
  // since neither array has a cell there.
  const Case cases[] = {
      {"", cat({raw(1), raw(11), raw(0.0), raw(2), raw(12), raw(2.5), raw(3), raw(0), raw(3.5)})},
      {"noindex", cat({raw(11), pad4, raw(0.0), raw(12), pad4, raw(2.5), raw(0), pad4, raw(3.5)})},
      {"noindex,noalign", cat({raw(11), raw(0.0), raw(12), raw(2.5), raw(0), raw(3.5)})},
      {"all",
       cat({raw(1), raw(11), raw(0.0), raw(2), raw(12), raw(2.5), raw(3), raw(0), raw(3.5), raw(4), raw(0), raw(0.0)})},
      {"noindex,all",
       cat({raw(11), pad4, raw(0.0), raw(12), pad4, raw(2.5), raw(0), pad4, raw(3.5), raw(0), pad4, raw(0.0)})},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(transfer(true, std::string("raw:") + c.options, {{f.c_str(), KV_TYP_LIST, g}}), 0);
    EXPECT_EQ(readFile(f), str(c.expect)) << c.options;
  }
}

TEST_F(RawGroupTest, RecordAlignmentCoversEveryValueType) {
  std::string f = path("g");
  kvarray *c = array(KV_TYP_BOOL | KVARR_STHASH, {s_});
  int one = 1;
  setarrbool(ctx(), c, &one, 1);
  // The one-byte type stands first here, so the padding has to come from the type that follows it
  // and not from a fixed gap.
  kvlist *g = group({{KV_TYP_ARRAY | KV_TYP_BOOL, c}, {KV_TYP_ARRAY | KV_TYP_INT, a_}});
  ASSERT_EQ(transfer(true, "raw:noindex", {{f.c_str(), KV_TYP_LIST, g}}), 0);
  // boolean, 3 bytes to align the integer; records of 8 bytes
  EXPECT_EQ(readFile(f), str(cat({{1, 0, 0, 0}, raw(11), {0, 0, 0, 0}, raw(12)})));
}

TEST_F(RawGroupTest, RecordValuesHaveNoFieldListInAGroup) {
  std::string f = path("g");
  uint32_t rec = deftype(0, KV_TYP_RECORD);
  std::vector<uint32_t> ftypes = {KV_TYP_INT};
  ASSERT_EQ(kvrecordlayout(model_, &types_[0], 1, ftypes.data(), nullptr), 0);
  // This array has no cells, and its values are records without a field list. Writing gives 8 zero
  // bytes per row in their place, but reading the same file back is refused.
  kvarray *r = array(rec | KVARR_STHASH, {s_});
  kvlist *g = group({{KV_TYP_ARRAY | KV_TYP_INT, a_}, {KV_TYP_ARRAY | rec, r}});
  ASSERT_EQ(transfer(true, "raw:", {{f.c_str(), KV_TYP_LIST, g}}), 0);
  EXPECT_EQ(readFile(f), str(cat({raw(1), raw(11), raw(int64_t{0}), raw(2), raw(12), raw(int64_t{0})})));
  std::string out = messages([&] { EXPECT_EQ(transfer(false, "raw:", {{f.c_str(), KV_TYP_LIST, g}}), 1); });
  EXPECT_NE(out.find("E-31"), std::string::npos) << out;
}

TEST_F(RawGroupTest, ReadsBackIntoEveryArray) {
  std::string f = path("g");
  ASSERT_EQ(transfer(true, "raw:", {{f.c_str(), KV_TYP_LIST, group(a_, b_)}}), 0);
  // The targets are new arrays over the same set, so what they hold afterwards can only come from
  // the file.
  kvarray *a = array(KV_TYP_INT | KVARR_STHASH, {s_});
  kvarray *b = array(KV_TYP_REAL | KVARR_STHASH, {s_});
  std::vector<int> counts;
  ASSERT_EQ(transfer(false, "raw:", {{f.c_str(), KV_TYP_LIST, group(a, b)}}, &counts), 0);
  // The count is of records, one per row, and not of the cells filled from them.
  EXPECT_EQ(counts[0], 3);
  // Row 4 is compared too: it was not in the file, so both sides must still read as 0. The same
  // holds for the zeros written for missing cells.
  for (int k = 1; k <= 4; k++) {
    kvvalue x{}, y{}, wx{}, wy{};
    kvarrgetcell(ctx(), a, &k, &x);
    kvarrgetcell(ctx(), a_, &k, &wx);
    kvarrgetcell(ctx(), b, &k, &y);
    kvarrgetcell(ctx(), b_, &k, &wy);
    EXPECT_EQ(x.i, wx.i) << k;
    EXPECT_EQ(y.r, wy.r) << k;
  }
  // a trailing partial record fails the label
  writeFile(f, readFile(f) + "xy");
  // Two extra bytes are too few for another 16-byte record. The reader reports them as an error
  // instead of dropping them.
  std::string out = messages([&] { EXPECT_EQ(transfer(false, "raw:", {{f.c_str(), KV_TYP_LIST, group(a, b)}}), 1); });
  EXPECT_NE(out.find("E-31: Error when reading label"), std::string::npos) << out;
}

using RawGroupDeathTest = RawGroupTest;

TEST_F(RawGroupDeathTest, AnElementThatIsNotAnArrayIsFatal) {
  // The threadsafe style runs the test again from its start in a new process, so the setup above
  // is repeated there before the fatal call.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string f = path("g");
  kvlist *g = group({{KV_TYP_ARRAY | KV_TYP_INT, a_}, {KV_TYP_SET | KV_TYP_INT, s_}});
  EXPECT_EXIT(transfer(true, "raw:", {{f.c_str(), KV_TYP_LIST, g}}), ::testing::ExitedWithCode(1),
              "Internal error in `writelstab' \\(wrong type\\)");
  // One integer gives the reader a record to start on, so it gets as far as looking at the set.
  writeFile(f, str(raw(1)));
  EXPECT_EXIT(transfer(false, "raw:", {{f.c_str(), KV_TYP_LIST, g}}), ::testing::ExitedWithCode(1),
              "Internal error in `readlstab' \\(wrong type\\)");
}

// Addresses are read back only from a block a host handed over (a descriptor with its
// token): from a file or a named block the model wrote itself they would let a model
// read arbitrary memory.
TEST_F(RawTest, StringAddressesComeBackOnlyFromHostBlocks) {
  const char *s = label("shared");
  std::string f = path("a");
  // slength=0 writes the string's address instead of its text.
  ASSERT_EQ(transfer(true, "raw:slength=0", {{f.c_str(), kString, &s}}), 0);
  EXPECT_EQ(readFile(f), str(raw(reinterpret_cast<uintptr_t>(s))));
  ASSERT_EQ(transfer(true, "raw:slength=0", {{"mem:blk", kString, &s}}), 0);
  // Both sources hold a correct address written just above, and both are refused: what counts is
  // where the bytes come from, not their value.
  for (const std::string &from : {f, std::string("mem:blk")}) {
    const char *back = nullptr;
    std::string out = messages([&] {
      EXPECT_EQ(transfer(false, "raw:slength=0", {{from.c_str(), kString, &back}}), 1);
    });
    // Finding E-31 right after the prefix, at position 7, shows that it is the first message
    // printed.
    EXPECT_EQ(out.find("E-31"), std::string("Kavri: ").size()) << from << out;
    EXPECT_EQ(back, nullptr) << from;
  }
  kvmemblkdesc d{};
  char hex[32];
  // The name mem:& followed by a hexadecimal number denotes a block by the address of its
  // descriptor, so d has to outlive the transfers that use this label.
  std::snprintf(hex, sizeof hex, "mem:&%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&d)));
  // 24 zero bytes the host did not register are no block of its: neither written nor read.
  for (bool write : {true, false}) {
    const char *back = nullptr;
    std::string out = messages([&] {
      EXPECT_EQ(transfer(write, "raw:slength=0", {{hex, kString, write ? &s : &back}}), 1);
    });
    EXPECT_NE(out.find("base address is NULL or no size given"), std::string::npos) << out;
    EXPECT_EQ(back, nullptr);
    // The refused transfers must also leave the descriptor untouched, with no memory attached to
    // it.
    EXPECT_EQ(d.data, nullptr);
    EXPECT_EQ(d.size, 0u);
    EXPECT_EQ(d.token, 0u);
  }
  // Registers the descriptor with the runtime. From here on the same label works in both
  // directions, and the pointer read back is the one written.
  kvsetupmemblk(&d);
  ASSERT_EQ(transfer(true, "raw:slength=0", {{hex, kString, &s}}), 0);
  const char *back = nullptr;
  ASSERT_EQ(transfer(false, "raw:slength=0", {{hex, kString, &back}}), 0);
  EXPECT_EQ(back, s);
  // The block's memory was attached during the write, so it is released through the runtime before
  // d goes out of scope.
  EXPECT_EQ(KVDAfreememblk(&d), 0);
}

// A module object travels as fixed-length text or as its address; only an address comes
// back to the type's fromstring as a raw record, and only then with the flag that says
// so: a text "raw" is three letters.
struct FromString {
  // Keeps what the latest fromstring call received: the mode bits, the text and, for a raw record,
  // the address it carried. The test reads it after each transfer.
  int mode = -1;
  std::string text;
  const void *source = nullptr;
};
FromString seen;
int record_fromstring(kvexecctx *, void *, void *, const char *text, int ndx, const char **) {
  // The low 12 bits of ndx are masked off, so mode keeps only the flags above them. The address is
  // cleared first, so none is left from an earlier call.
  seen = {ndx & ~0xfff, text, nullptr};
  // A raw record carries the address 8 bytes after the start of the text. Those bytes are there
  // only when the flag is set, so it has to be tested before the copy.
  if (ndx & KVDSO_MODE_RAWRECORD) std::memcpy(&seen.source, text + 8, sizeof seen.source);
  return 0;
}
// Gives the same three letters for any object, so a plain text can look exactly like the start of
// a raw record.
int raw_tostring(kvexecctx *, void *, void *, char *buf, int len, int) { return std::snprintf(buf, len, "raw"); }

TEST_F(RawTest, OnlyAddressRecordsReachAModuleTypeAsRawRecords) {
  kvutype &ut = types_[3];
  ut.tostring = raw_tostring;
  ut.fromstring = record_fromstring;
  // A module type (its entry's type word is 0); the item is the object itself.
  const uint32_t t = (KV_TYP_FIRSTUSER + 3) | 0x1000;
  int object = 0;
  void *obj = &object;
  std::string f = path("m");
  ASSERT_EQ(transfer(true, "raw:", {{f.c_str(), t, obj}}), 0);
  ASSERT_EQ(transfer(false, "raw:", {{f.c_str(), t, obj}}), 0);
  // Written without slength=0, the object travels as text. Its letters are raw, yet no flag is
  // set, so they must not be taken for a record.
  EXPECT_EQ(seen.mode, 0);
  EXPECT_EQ(seen.text, "raw");
  kvmemblkdesc d{};
  kvsetupmemblk(&d);
  char hex[32];
  std::snprintf(hex, sizeof hex, "mem:&%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&d)));
  ASSERT_EQ(transfer(true, "raw:slength=0", {{hex, t, obj}}), 0);
  ASSERT_EQ(transfer(false, "raw:slength=0", {{hex, t, obj}}), 0);
  // Through the registered block the address comes back with the flag set. The text is raw in both
  // cases, so the flag alone tells them apart, and the address is that of the object written.
  EXPECT_EQ(seen.mode, KVDSO_MODE_RAWRECORD);
  EXPECT_EQ(seen.text, "raw");
  EXPECT_EQ(seen.source, obj);
  EXPECT_EQ(KVDAfreememblk(&d), 0);
}

}  // namespace

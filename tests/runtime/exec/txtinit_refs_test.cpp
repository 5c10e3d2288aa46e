// Reference cursors in the text data format and in printed values: a cursor is written
// as the record it designates (with the cursor's field list) and read back, as a list or
// set element, as the same interned cursor; a header comment too long for the reader's
// buffer is never a header.
#include <string>
#include <vector>

#include "runtime/exec/scfinit.h"
#include "runtime/exec/valprint.h"
#include "runtime/values/records.h"
#include "runtime/values/refs.h"
#include "tests/runtime/exec/ioif_fixture.h"

namespace {

using kvtest::Item;

class TxtRefTest : public kvtest::IoIfTest {
 protected:
  kvreftab tab_{};
  uint32_t rec_ = 0, ref_ = 0;
  std::vector<uint32_t> fields_ = {2, KV_TYP_INT, KV_TYP_STRING | 1u << 12};
  std::vector<kvrefcsr *> held_;

  void SetUp() override {
    IoIfTest::SetUp();
    rec_ = deftype(0, KV_TYP_RECORD);
    static const uint32_t ftypes[] = {KV_TYP_INT, KV_TYP_STRING};
    static const char *const names[] = {"a", "b"};
    ASSERT_EQ(kvrecordlayout(model_, &types_[0], 2, ftypes, names), 0);
    ref_ = deftype(1, KV_TYP_REFCURSOR);
    kvrefcsrutypesvc(&types_[1], rec_, &tab_);
    kvsetrefcsrfields(&types_[1], fields_.data());
  }
  void TearDown() override {
    for (kvrefcsr *e : held_) kvvaldelete(ctx(), ref_, e);
    IoIfTest::TearDown();
  }
  // The interned cursor of a record {a, b}.
  kvrefcsr *cursor(int a, const char *b) {
    void *r = kvvalcreate(ctx(), rec_, nullptr, 0);
    kvvalue v = ival(a);
    kvwritefield(ctx(), static_cast<int>(rec_), r, 0, &v);
    v = sval(label(b));
    kvwritefield(ctx(), static_cast<int>(rec_), r, 1, &v);
    kvrefcsr *e = kvinternref(ctx(), static_cast<int>(ref_), r);
    kvvaldelete(ctx(), rec_, r);
    held_.push_back(e);
    return e;
  }
  int block(bool write, const std::vector<Item> &items) {
    auto [labels, types, values] = itemlist(items);
    std::vector<int> counts(items.size());
    return kvinitblock(ctx(), path("refs.txt").c_str(), write, static_cast<int>(items.size()), labels.data(),
                       types.data(), values.data(), counts.data());
  }
};

TEST_F(TxtRefTest, CursorsTravelAsTheRecordsTheyDesignate) {
  kvrefcsr *c = cursor(7, "name");
  kvlist *l = list(ref_);
  for (kvrefcsr *e : {cursor(8, "other"), c}) {
    kvvalue v = pval(e);
    kvaddlistelt(ctx(), l, static_cast<int>(ref_), &v);
  }
  std::remove(path("refs.txt").c_str());
  ASSERT_EQ(block(true, {{"c", ref_ | 0x1000, c}, {"l", KV_TYP_LIST | ref_, l}}), 0);
  EXPECT_EQ(readFile(path("refs.txt")), "c: [7 name]\nl: [[8 other] [7 name]]\n");

  kvlist *l2 = list(ref_);
  ASSERT_EQ(block(false, {{"l", KV_TYP_LIST | ref_, l2}}), 0);
  EXPECT_EQ(kvlisteq(ctx(), l, l2), 1);  // interned: the same cursors
  // A cursor label holds no slot to receive a new cursor: refused.
  std::string msg = messages([&] { EXPECT_EQ(block(false, {{"c", ref_ | 0x1000, c}}), 13); });
  EXPECT_NE(msg.find("General error in `read' (wrong type)"), std::string::npos) << msg;
  // Printed through the value printer: the designated record.
  EXPECT_EQ(printed([&] { kvprintvalue(ctx(), 1, c); }), "[a=7 b=`name']");
  EXPECT_EQ(printed([&] { kvprintlist(ctx(), l); }), "[[a=8 b=`other'],[a=7 b=`name']]");
}

TEST_F(TxtRefTest, SetsOfCursorsReadBackTheSameCursors) {
  kvset *s = hashed(ref_, {pval(cursor(1, "one")), pval(cursor(2, "two words"))});
  std::remove(path("refs.txt").c_str());
  ASSERT_EQ(block(true, {{"s", KV_TYP_SET | ref_, s}}), 0);
  EXPECT_EQ(readFile(path("refs.txt")), "s: [[1 one] [2 'two words']]\n");
  kvset *back = hashed(ref_, {});
  ASSERT_EQ(block(false, {{"s", KV_TYP_SET | ref_, back}}), 0);
  EXPECT_EQ(kvseteq(ctx(), s, back), 1);
  EXPECT_EQ(printed([&] { kvprintset(ctx(), back); }), "{[a=1 b=`one'],[a=2 b=`two words']}");
}

TEST_F(TxtRefTest, OverlongHeaderCommentIsAnOrdinaryComment) {
  const char *s = nullptr;
  // The encoding setting would begin where the reader's buffer wraps around.
  std::string comment = "!" + std::string(246, ' ') + "!@encoding: ISO8859-1";
  writeFile(path("refs.txt"), comment + "\ns: '\xc3\xa9'\n");
  std::string msg = messages([&] { EXPECT_EQ(block(false, {{"s", kvtest::kString, &s}}), 0); });
  EXPECT_EQ(msg, "");
  EXPECT_STREQ(s, "\xc3\xa9");  // still read as UTF-8
  // A header that begins right but runs past the buffer is ignored as well.
  writeFile(path("refs.txt"), "!@encoding: ISO8859-1" + std::string(300, 'x') + "\ns: '\xc3\xa9'\n");
  msg = messages([&] { EXPECT_EQ(block(false, {{"s", kvtest::kString, &s}}), 0); });
  EXPECT_EQ(msg, "");
  EXPECT_STREQ(s, "\xc3\xa9");
  // The longest header that fits still counts.
  std::string fits = "!@encoding: ISO8859-1" + std::string(247 - 21, ' ');
  writeFile(path("refs.txt"), fits + "\ns: '\xe9'\n");
  EXPECT_EQ(block(false, {{"s", kvtest::kString, &s}}), 0);
  EXPECT_STREQ(s, "\xc3\xa9");
}

}  // namespace

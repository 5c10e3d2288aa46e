// Internal functions of initialisations blocks: 124 with its label entries on the stack
// or in a list (record field lists among the descriptor words), 197 with the file named
// by a module value, and 125 reading back the per-label counts.
#include <cstdio>
#include <string>

#include "runtime/values/records.h"
#include "tests/runtime/exec/ioif_fixture.h"

namespace {

using kvtest::kInt;

// A global because nametostring is installed as a plain function pointer, which cannot capture the
// test's own variables.
std::string g_filename;  // the name objtostring gives

// Returns the length snprintf needed, not the length it stored, so a caller whose buffer was too
// small can see that the name was cut.
int nametostring(kvexecctx *, void *, void *, char *buf, int len, int) {
  return std::snprintf(buf, static_cast<size_t>(len), "%s", g_filename.c_str());
}

// One label entry of a block. pushentries puts it on the stack as three slots: dest deepest, then
// label, then type on top.
struct Entry {
  uint32_t type;
  const char *label;
  void *dest;
};

class ScfinitTest : public kvtest::IoIfTest {
 protected:
  std::string file() const { return path("data.txt"); }

  // Pushes the descriptor words, then the entries (the first deepest): the block word.
  int64_t pushentries(const std::vector<Entry> &entries, const std::vector<uint32_t> &descriptors, bool write) {
    // Pushed from last to first, so descriptors[0] ends above the others, next to the entries.
    // Testing k-- > 0 also copes with an empty vector, where an unsigned k could not go below
    // zero.
    for (size_t k = descriptors.size(); k-- > 0;) pushi(descriptors[k]);
    for (const Entry &e : entries) {
      pushp(e.dest);
      pushp(e.label ? label(e.label) : nullptr);
      pushi(e.type);
    }
    // The entry count sits in the low bits, the write flag in bit 12 and the descriptor count from
    // bit 17 up. Three entries with three descriptors give 0x60003 for a read and 0x61003 for a
    // write.
    return static_cast<int64_t>(entries.size()) | (write ? 1 << 12 : 0) |
           static_cast<int64_t>(descriptors.size()) << 17;
  }
  int scfinit(const std::string &name, const std::vector<Entry> &entries, const std::vector<uint32_t> &descriptors = {},
              bool write = false) {
    int64_t block = pushentries(entries, descriptors, write);
    pushp(name.empty() ? nullptr : label(name.c_str()));
    pushi(block);
    int st = kvif_scfinit(ctx());
    // Checked whatever the status, so a failing block must also clear its entries, descriptors,
    // name and block word from the stack.
    EXPECT_EQ(depth(), 0);
    return st;
  }
  int readcnt(const char *text) {
    pushp(text ? label(text) : nullptr);
    EXPECT_EQ(kvif_getreadcnt(ctx()), 0);
    return static_cast<int>((ctx_.sp--)->i);
  }
};

TEST_F(ScfinitTest, StackEntriesWithARecordFieldList) {
  uint32_t rec = deftype(0, KV_TYP_RECORD);
  std::vector<uint32_t> ftypes = {KV_TYP_INT, KV_TYP_STRING};
  ASSERT_EQ(kvrecordlayout(model_, &types_[0], 2, ftypes.data(), nullptr), 0);
  void *r = kvvalcreate(ctx(), rec, nullptr, 0);
  int32_t a = 0;
  kvset *s = hashed(KV_TYP_INT, {});
  // Two labels, then the field list {2 fields: string field 1, integer field 0}.
  std::vector<uint32_t> fields = {2, KV_TYP_STRING | 1u << 12, KV_TYP_INT};
  uint32_t rectw = rec | 0x1000 | 3u << 22;
  std::vector<Entry> entries = {{kInt, "a", &a}, {KV_TYP_SET | KV_TYP_INT, "s", s}, {rectw, "r", r}};
  // The record's texts follow the field list, not the layout: `name' goes to field 1 and 7 to
  // field 0.
  writeFile(file(), "a: 5 s: [1 2 3] r: [name 7]");
  ctx_.flags |= KVCTX_READCNT;
  EXPECT_EQ(scfinit(file(), entries, fields), 0);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(s->size, 3u);
  kvvalue v{};
  EXPECT_EQ(kvgetfieldval(ctx(), static_cast<int>(rec), r, 0, &v)->i, 7);
  EXPECT_STREQ(kvgetfieldval(ctx(), static_cast<int>(rec), r, 1, &v)->s, "name");
  // Of the five values, s accounts for 3 and a for 1, which leaves 1 for the record: it counts
  // once, not once per field.
  EXPECT_EQ(ctx_.nbread, 5);
  EXPECT_EQ(readcnt("s"), 3);
  EXPECT_EQ(readcnt("a"), 1);
  EXPECT_EQ(readcnt("zz"), 0);
  EXPECT_EQ(readcnt(nullptr), 0);

  // Written back: merged into the old layout, or as a new file.
  a = 6;
  EXPECT_EQ(scfinit(file(), entries, fields, true), 0);
  EXPECT_EQ(readFile(file()), "a: 6 s: [1 2 3] r: [name 7]");
  // Without the old file there is no layout to merge into, so the same call writes one label per
  // line.
  std::remove(file().c_str());
  EXPECT_EQ(scfinit(file(), entries, fields, true), 0);
  EXPECT_EQ(readFile(file()), "a: 6\ns: [1 2 3]\nr: [name 7]\n");
  kvvaldelete(ctx(), rec, r);
}

TEST_F(ScfinitTest, ListEntriesGiveTheLabelsInReverse) {
  kvset *p = hashed(KV_TYP_INT, {});
  kvset *q = hashed(KV_TYP_INT, {});
  kvlist *l = list(0);
  // Each destination becomes three list elements in the order type, label, address, which is the
  // reverse of the push order of a stack entry.
  for (kvset *dest : {p, q}) {
    kvvalue v = ival(static_cast<int>(KV_TYP_SET | KV_TYP_INT));
    kvaddlistelt(ctx(), l, KV_TYP_INT, &v);
    v = sval(label(dest == p ? "p" : "q"));
    kvaddlistelt(ctx(), l, KV_TYP_STRING, &v);
    v = pval(dest);
    kvaddlistelt(ctx(), l, static_cast<int>(KV_TYP_SET | KV_TYP_INT), &v);
  }
  writeFile(file(), "p: [1 2]\n");
  pushp(l);
  pushp(label(file().c_str()));
  // A block word of 0 announces no stack entries; the labels come from the list pushed below the
  // file name.
  pushi(0);
  std::string msg = messages([&] { EXPECT_EQ(kvif_scfinit(ctx()), 13); });
  EXPECT_EQ(depth(), 0);
  EXPECT_EQ(p->size, 2u);
  EXPECT_NE(msg.find("failed for: `q'"), std::string::npos) << msg;
  EXPECT_EQ(ctx_.iostatus, IOERR_IN);
  // Both missing: listed in label order, the list's last triple first.
  writeFile(file(), "x: 1\n");
  pushp(l);
  pushp(label(file().c_str()));
  pushi(0);
  msg = messages([&] { EXPECT_EQ(kvif_scfinit(ctx()), 13); });
  EXPECT_NE(msg.find("Initialization from file `" + file() + "' failed for: `q',`p'"), std::string::npos) << msg;
}

TEST_F(ScfinitTest, FailuresOfABlock) {
  int32_t a = 0, m = 0;
  // The first `a' keeps its value 1 and the second is reported and ignored. The failure list names
  // `m', which the file lacks.
  writeFile(file(), "a: 1\na: 2\n");
  std::string msg = messages([&] { EXPECT_EQ(scfinit(file(), {{kInt, "a", &a}, {kInt, "m", &m}}), 13); });
  EXPECT_EQ(a, 1);
  EXPECT_NE(msg.find("Duplicate label `a' at line 2 of file `" + file() + "' (ignored)"), std::string::npos) << msg;
  EXPECT_NE(msg.find("failed for: `m'"), std::string::npos) << msg;
  msg = messages([&] { EXPECT_EQ(scfinit(file(), {{kInt, "a", nullptr}}), 11); });
  EXPECT_NE(msg.find("Null reference (initialisations)"), std::string::npos) << msg;
  // Cleared so that IOERR_OUT below must come from this write. /dev/null is not a directory, so no
  // file can be created under it.
  ctx_.iostatus = 0;
  messages([&] { EXPECT_EQ(scfinit("/dev/null/x/data.txt", {{kInt, "a", &a}}, {}, true), 13); });
  EXPECT_EQ(ctx_.iostatus, IOERR_OUT);
  // A label that cannot be written stops the merge: the old file is kept beside the new.
  writeFile(file(), "a: 1\nb: [2 3]\n");
  // A set of strings handed over under an integer set type, which is what makes the writing of `b'
  // fail.
  kvset *texts = hashed(KV_TYP_STRING, {});
  msg = messages([&] {
    EXPECT_EQ(scfinit(file(), {{kInt, "a", &a}, {KV_TYP_SET | KV_TYP_INT, "b", texts}}, {}, true), 13);
  });
  EXPECT_NE(msg.find("Error when writing label `b'"), std::string::npos) << msg;
  EXPECT_NE(msg.find("Initialization to file `" + file() + "' failed for: `b'"), std::string::npos) << msg;
  EXPECT_EQ(readFile(file() + "~"), "a: 1\nb: [2 3]\n");
}

TEST_F(ScfinitTest, ModuleValueNamesTheFile) {
  types_[3].type = 0;
  types_[3].tostring = nametostring;
  g_filename = path(std::string(100, 'n') + ".txt");  // longer than the first buffer
  int32_t a = 41, back = 0;
  int token = 0;
  // Writes first, so that the read has a file to find; the separate variable back shows that 41
  // went through the file.
  for (bool write : {true, false}) {
    int64_t block = pushentries({{kInt, "a", write ? &a : &back}}, {}, write);
    pushp(&token);
    pushi(block);
    pushi(KV_TYP_FIRSTUSER + 3);
    EXPECT_EQ(kvif_xinit(ctx()), 0);
    EXPECT_EQ(depth(), 0);
  }
  EXPECT_EQ(back, 41);
  EXPECT_EQ(readFile(g_filename), "a: 41\n");
}

}  // namespace

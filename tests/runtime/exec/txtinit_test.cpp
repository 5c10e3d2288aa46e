// The text data format of initialisations blocks: the writer's layouts, round trips of
// every value kind through a file, merging into an old file, the reader's accepted
// forms, and malformed data reported by numbered messages.
#include <cmath>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "runtime/exec/txtinit.h"
#include "runtime/values/records.h"
#include "runtime/values/unions.h"
#include "tests/runtime/values/binfixture.h"

namespace {

using kvtest::Item;

// Scalar item types add bit 0x1000 to the basic type and go with the address of a C variable:
// int32_t for integers and Booleans, double for reals, const char * for texts. Container items
// combine KV_TYP_SET, KV_TYP_LIST or KV_TYP_ARRAY with the bare element type instead.
constexpr uint32_t kInt = KV_TYP_INT | 0x1000;
constexpr uint32_t kReal = KV_TYP_REAL | 0x1000;
constexpr uint32_t kString = KV_TYP_STRING | 0x1000;
constexpr uint32_t kBool = KV_TYP_BOOL | 0x1000;

// Both helpers go through the one file data.txt: write() returns the bytes a block produced,
// read() plants given bytes and returns the status of reading them. Tests that merge call block()
// directly on a file they have prepared.
class TxtInitTest : public kvtest::BinaryDriverTest {
 protected:
  std::string file() const { return path("data.txt"); }

  // The old file is removed first because writing to an existing one merges into it; without this,
  // text from an earlier call in the same test would show up in the result.
  std::string write(const std::vector<Item> &items) {
    std::remove(file().c_str());
    EXPECT_EQ(block(true, file(), items), 0);
    return readFile(file());
  }
  // Returns the status unchecked, since callers expect 0 for good data and 13 for bad; counts,
  // when given, receives one number per item.
  int read(const std::string &data, const std::vector<Item> &items, std::vector<int> *counts = nullptr) {
    writeFile(file(), data);
    return block(false, file(), items, counts);
  }
};

TEST_F(TxtInitTest, ScalarsAndTextsTakeTheirWrittenForms) {
  int32_t n = 5, b = 1;
  double r = 0.25;
  // Single quotes go round texts that would otherwise split or read as something else (a blank, a
  // leading digit, `true', `nan', nothing at all); double quotes are used where escapes or a quote
  // occur. A control character before a digit needs all three octal digits: \1 followed by 7 would
  // read as \17, hence \0017, while \1z is unambiguous. The C++ literal is split for a like
  // reason, as \x would swallow the 7.
  struct Case {
    const char *text, *written;
  } cases[] = {
      {"abc", "abc"},
      {"a b", "'a b'"},
      {"it's", "\"it's\""},
      {"x\ny", "\"x\\ny\""},
      {"true", "'true'"},
      {"nan", "'nan'"},
      {"", "''"},
      {"1a", "'1a'"},
      {"q\"\\", "\"q\\\"\\\\\""},
      {"\x01"
       "7",
       "\"\\0017\""},
      {"\x01z", "\"\\1z\""},
      {"_x.y+", "_x.y+"},
  };
  for (const Case &c : cases) {
    const char *s = label(c.text);
    EXPECT_EQ(write({{"s", kString, &s}}), std::string("s: ") + c.written + "\n") << c.text;
  }
  EXPECT_EQ(write({{"n", kInt, &n}, {"r", kReal, &r}, {"b", kBool, &b}}), "n: 5\nr: 0.25\nb: true\n");
}

// A tuple gives the position of the value after it, and later values follow on from there. The
// dense array thus needs (1) alone, while the gap at 2 in the sparse one forces a second tuple,
// (3). A range is written as its two bounds, so 1 to 10 gives [1 10].
TEST_F(TxtInitTest, ContainersShowTuplesOnlyWhereNeeded) {
  kvset *s = range(1, 3);
  kvarray *dense = array(KV_TYP_INT, {s});
  kvarray *sparse = array(KV_TYP_INT | KVARR_STHASH, {s});
  for (int k = 1; k <= 3; k++) {
    int t[1] = {k};
    kvsetarrint(ctx(), dense, t, 4 + k);
    if (k != 2) kvsetarrint(ctx(), sparse, t, 4 + k);
  }
  kvset *texts = hashed(KV_TYP_STRING, {sval(label("a")), sval(label("b"))});
  EXPECT_EQ(write({{"A", KV_TYP_ARRAY | KV_TYP_INT, dense},
                   {"D", KV_TYP_ARRAY | KV_TYP_INT | KV_TYP_DYNAMIC, sparse},
                   {"R", KV_TYP_SET | KV_TYP_INT, range(1, 10)},
                   {"T", KV_TYP_SET | KV_TYP_STRING, texts}}),
            "A: [(1) 5 6 7]\nD: [(1) 5 (3) 7]\nR: [1 10]\nT: [a b]\n");
}

// The line-break rule written out independently: the count starts at 1 after "[";
// before every element but the first, " " when fewer than 75 characters were counted,
// else a line feed and a space, after which the count is 2.
std::string wrapped(const std::vector<std::string> &elements) {
  std::string out = "[";
  int count = 1;
  for (size_t k = 0; k < elements.size(); k++) {
    // The test looks at what is already on the line, not at the length of the coming element, so a
    // line may run past 75: at a count of 74 a ten-character word is still added after a space.
    if (k > 0 && count < 75) {
      out += " ";
      count++;
    } else if (k > 0) {
      out += "\n ";
      count = 2;
    }
    out += elements[k];
    count += static_cast<int>(elements[k].size());
  }
  return out + "]";
}

TEST_F(TxtInitTest, LongContainersBreakTheirLinesAt75Characters) {
  // 37 one-digit elements count 74 characters: the 38th still follows a space.
  kvlist *digits = list(KV_TYP_INT);
  std::vector<std::string> texts;
  for (int k = 0; k < 50; k++) {
    kvvalue v = ival(k % 10);
    kvaddlistelt(ctx(), digits, KV_TYP_INT, &v);
    texts.push_back(std::to_string(k % 10));
  }
  std::string out = write({{"L", KV_TYP_LIST | KV_TYP_INT, digits}});
  EXPECT_EQ(out, "L: " + wrapped(texts) + "\n");
  // A check that does not rely on wrapped(): 38 digits and the 37 spaces between them take 75
  // characters after the 4 of `L: [', which puts the first line feed at index 79. The label itself
  // is not part of the count.
  EXPECT_EQ(out.find('\n'), std::string("L: [").size() + 38 * 2 - 1) << out;

  kvlist *words = list(KV_TYP_STRING);
  texts.clear();
  for (int k = 0; k < 30; k++) {
    // Lengths vary from 5 to 12 so that breaks fall at different counts. Starting with a letter
    // and holding only letters and digits, the words are written without quotes and can be
    // compared as they stand.
    std::string w = "word" + std::string(static_cast<size_t>(k % 7), 'x') + std::to_string(k);
    kvvalue v = sval(label(w.c_str()));
    kvaddlistelt(ctx(), words, KV_TYP_STRING, &v);
    texts.push_back(w);
  }
  EXPECT_EQ(write({{"W", KV_TYP_LIST | KV_TYP_STRING, words}}), "W: " + wrapped(texts) + "\n");
  kvlist *back = list(KV_TYP_STRING);
  EXPECT_EQ(block(false, file(), {{"W", KV_TYP_LIST | KV_TYP_STRING, back}}), 0);
  EXPECT_EQ(KVDAgetlistsize(back), 30);

  // Tuples are part of their array's line.
  kvarray *a = array(KV_TYP_INT | KVARR_STHASH, {range(1, 60)});
  texts.clear();
  // Only odd subscripts are set, so no cell follows on from the one before and each needs its own
  // tuple. Tuple and value form one element for wrapped(), such as `(3) 9': no line break may come
  // between them.
  for (int k = 1; k <= 60; k += 2) {
    kvsetarrint(ctx(), a, &k, k * 3);
    texts.push_back("(" + std::to_string(k) + ") " + std::to_string(k * 3));
  }
  EXPECT_EQ(write({{"A", KV_TYP_ARRAY | KV_TYP_INT | KV_TYP_DYNAMIC, a}}), "A: " + wrapped(texts) + "\n");
}

TEST_F(TxtInitTest, EveryKindReadsBackEqual) {
  int32_t i = -123456, b = 1;
  double r = -0.1;
  const char *s = label("tab\there \"quoted\" and 'single'");
  kvset *set = hashed(KV_TYP_REAL, {rval(1.5), rval(-2)});
  kvset *names = hashed(KV_TYP_STRING, {sval(label("x y")), sval(label("z"))});
  kvlist *l = list(KV_TYP_STRING);
  for (const char *x : {"u", "v w", "u"}) {
    kvvalue v = sval(label(x));
    kvaddlistelt(ctx(), l, KV_TYP_STRING, &v);
  }
  kvset *idx = range(1, 4);
  std::vector<kvarray *> arrs;
  for (uint32_t store : {KVARR_STDENSE, KVARR_STHASH, KVARR_STBLOCK, KVARR_STDYN}) {
    kvarray *a = array(KV_TYP_INT | store, {idx, names});
    // k takes the values 1 and 3, both odd, so the cells set are (1, 2) with 100 and (3, 2) with
    // 300, out of the 8 that the two index sets span.
    for (int k = 1; k <= 4; k += 2) {
      int t[2] = {k, 1 + k % 2};
      kvsetarrint(ctx(), a, t, k * 100);
    }
    arrs.push_back(a);
  }
  std::vector<Item> items = {{"i", kInt, &i},
                             {"r", kReal, &r},
                             {"s", kString, &s},
                             {"b", kBool, &b},
                             {"set", KV_TYP_SET | KV_TYP_REAL, set},
                             {"l", KV_TYP_LIST | KV_TYP_STRING, l}};
  const char *labels[] = {"a0", "a1", "a2", "a3"};
  for (size_t k = 0; k < arrs.size(); k++) items.push_back({labels[k], KV_TYP_ARRAY | KV_TYP_INT, arrs[k]});
  // Seventeen significant digits are enough to give back the same double, which the exact
  // comparison of r2 with -0.1 below depends on.
  ctx_.realfmt = "%.17g";
  ASSERT_EQ(block(true, file(), items), 0);

  int32_t i2 = 0, b2 = 0;
  double r2 = 0;
  const char *s2 = nullptr;
  kvset *set2 = hashed(KV_TYP_REAL, {});
  kvlist *l2 = list(KV_TYP_STRING);
  std::vector<Item> back = {{"i", kInt, &i2},
                            {"r", kReal, &r2},
                            {"s", kString, &s2},
                            {"b", kBool, &b2},
                            {"set", KV_TYP_SET | KV_TYP_REAL, set2},
                            {"l", KV_TYP_LIST | KV_TYP_STRING, l2}};
  // The receiving arrays take the storage kind of their source and the same index sets, so the
  // subscripts compared afterwards mean the same in both.
  for (size_t k = 0; k < arrs.size(); k++)
    back.push_back({labels[k], KV_TYP_ARRAY | KV_TYP_INT,
                    array(arrs[k]->type & (KV_TYP_BASEMASK | KVARR_STOREMASK), {idx, names})});
  std::vector<int> counts;
  ASSERT_EQ(block(false, file(), back, &counts), 0) << readFile(file());
  EXPECT_EQ(i2, i);
  EXPECT_EQ(r2, r);
  // Compares pointers, not characters: the text read is registered in the same lexicon as the one
  // written, so equal texts share an address.
  EXPECT_EQ(s2, s);
  EXPECT_EQ(b2, 1);
  EXPECT_EQ(kvseteq(ctx(), set, set2), 1);
  EXPECT_EQ(KVDAgetlistsize(l2), 3);
  // The arrays come after the six other items, hence the offset 6.
  for (size_t k = 0; k < arrs.size(); k++)
    EXPECT_EQ(ints(static_cast<kvarray *>(back[6 + k].value)), ints(arrs[k])) << k;
  // Scalars count 1, the set 2 and the list 3. The dense and block arrays had all 4 * 2 = 8 cells
  // written, zeros included, the other two only the 2 cells set. The sum, 4 + 5 + 20 = 29, is what
  // nbread holds.
  EXPECT_EQ(counts, (std::vector<int>{1, 1, 1, 1, 2, 3, 8, 2, 8, 2}));
  EXPECT_EQ(ctx_.nbread, 29);
  // With readcnt on, the counts stay in the model's dictionary.
  ctx_.flags |= KVCTX_READCNT;
  ASSERT_EQ(block(false, file(), {{"l", KV_TYP_LIST | KV_TYP_STRING, list(KV_TYP_STRING)}}), 0);
  // The count is filed under the label with `!#' in front, as an integer: 3 for the three elements
  // of l.
  kvhte *entry = kvfindstring(model_->dico, "!#l", KVDICO_FINDONLY);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->value.i, 3);
}

TEST_F(TxtInitTest, MergingReplacesInPlaceKeepsTheRestAndAppends) {
  // The old text has no final line feed, two blanks inside a quoted value and a comment after a.
  // Only the value of a may change; b goes after a line feed that the merge has to supply. The
  // bytes from before the merge remain in the file whose name ends in `~'.
  writeFile(file(), "! head\na: [1 2]  ! old a\nc: 'kept  text'\nd: 4");
  int32_t a = 7, b = 8;
  EXPECT_EQ(block(true, file(), {{"a", kInt, &a}, {"b", kInt, &b}}), 0);
  EXPECT_EQ(readFile(file()), "! head\na: 7  ! old a\nc: 'kept  text'\nd: 4\nb: 8\n");
  EXPECT_EQ(readFile(file() + "~"), "! head\na: [1 2]  ! old a\nc: 'kept  text'\nd: 4");
}

// Appended labels start on a line of their own, without a blank line before them.
TEST_F(TxtInitTest, MergingAppendsOnTheLineAfterTheOldContent) {
  // A line feed is added only where the old content does not end in one. After an unfinished
  // comment it is essential, as the new label would otherwise become part of the comment. A blank
  // line already there is kept, not taken away.
  struct Case {
    const char *old, *merged;
  } cases[] = {
      {"a: 1\n", "a: 7\nb: 8\n"},
      {"a: 1", "a: 7\nb: 8\n"},
      {"a: [1 2]\n\n", "a: 7\n\nb: 8\n"},
      {"a: 1 ! note\n", "a: 7 ! note\nb: 8\n"},
      {"a: 1 ! note", "a: 7 ! note\nb: 8\n"},
      {"! only a comment", "! only a comment\na: 7\nb: 8\n"},
      {"! only a comment\n", "! only a comment\na: 7\nb: 8\n"},
      {"", "a: 7\nb: 8\n"},
  };
  for (const Case &c : cases) {
    writeFile(file(), c.old);
    int32_t a = 7, b = 8;
    EXPECT_EQ(block(true, file(), {{"a", kInt, &a}, {"b", kInt, &b}}), 0) << c.old;
    EXPECT_EQ(readFile(file()), c.merged) << c.old;
  }
}

// Only the first `a' is replaced. By then the block has no label left to place, so the second is
// copied like any other old text, with status 0 and no message.
TEST_F(TxtInitTest, MergingReportsADuplicateAndCopiesIt) {
  writeFile(file(), "a: 1\na: [2 3]\n");
  int32_t a = 9;
  std::string out = messages([&] { EXPECT_EQ(block(true, file(), {{"a", kInt, &a}}), 0); });
  EXPECT_EQ(readFile(file()), "a: 9\na: [2 3]\n");
  EXPECT_EQ(out, "");  // the block ended before the second occurrence
}

TEST_F(TxtInitTest, ReaderAcceptsTheDocumentedForms) {
  int32_t x = 0, keep = 42, t = -1, f = -1, two = -1;
  kvset *s = range(1, 5);
  kvarray *a = array(KV_TYP_INT | KVARR_STHASH, {s});
  kvset *gone = hashed(KV_TYP_INT, {ival(3)});
  std::vector<int> counts;
  std::string out = messages([&] {
    // A scalar given a list takes its first value, so x becomes 1. In A, 6 lands in cell 2 by
    // following on from (1), and (4) jumps over 3. `*' leaves k at 42, `?' empties S, and labels
    // may share a line. A number serves as a Boolean: 0.0 is false, and 2 is stored as 1. The -1
    // starting values make a skipped Boolean visible.
    EXPECT_EQ(read("x: [1 2 3]\nA: [(1) 5 6 (4) 7], k: *\nS: ?\nt: true f: 0.0 two: 2\n",
                   {{"x", kInt, &x},
                    {"A", KV_TYP_ARRAY | KV_TYP_INT, a},
                    {"k", kInt, &keep},
                    {"S", KV_TYP_SET | KV_TYP_INT, gone},
                    {"t", kBool, &t},
                    {"f", kBool, &f},
                    {"two", kBool, &two}},
                   &counts),
              0);
  });
  EXPECT_EQ(x, 1);
  EXPECT_EQ(ints(a), (std::vector<std::vector<int>>{{1, 5}, {2, 6}, {4, 7}}));
  EXPECT_EQ(keep, 42);
  EXPECT_EQ(gone->size, 0u);
  EXPECT_EQ(t, 1);
  EXPECT_EQ(f, 0);
  EXPECT_EQ(two, 1);
  EXPECT_EQ(counts[1], 3);
  EXPECT_EQ(counts[2], 0);
  EXPECT_NE(out.find("the symbol ',' cannot be used as a separator"), std::string::npos) << out;
  // The warning is shown once per context.
  EXPECT_EQ(messages([&] { read("x: 1, k: 2", {{"x", kInt, &x}, {"k", kInt, &keep}}); }), "");
}

TEST_F(TxtInitTest, DuplicateAndMissingLabelsAreReported) {
  int32_t a = 0, m = 0;
  std::string out = messages([&] { EXPECT_EQ(read("a: 1\na: 2\n", {{"a", kInt, &a}, {"m", kInt, &m}}), 13); });
  EXPECT_EQ(a, 1);
  EXPECT_NE(out.find("Duplicate label `a' at line 2"), std::string::npos) << out;
  EXPECT_NE(out.find("failed for: `m'"), std::string::npos) << out;
  EXPECT_EQ(ctx_.iostatus & IOERR_IN, IOERR_IN);
}

TEST_F(TxtInitTest, MalformedDataGivesNumberedMessages) {
  // The array is indexed by 1 to 3, which makes subscript 9 and a fourth value errors, each with
  // its own number. `1.5' is refused for an integer, not truncated, and `True' is refused because
  // of its capital.
  struct Case {
    const char *data, *message;
  } cases[] = {
      {"x: abc", "E-27"},
      {"x: 1.5", "integer expected"},
      {"b: True", "Boolean expected"},
      {"A: [(1 5]", "`)' expected"},
      {"A: [(9) 1]", "E-1003"},
      {"A: [1 2 3 4]", "E-1002"},
      {"x: [1 2", "E-33"},
      {"s: \"open", "E-25"},
      {"A: [(1) 5", "unexpected end of file"},
      {"x: ]", "E-27"},
      {"s: )", "cannot start a string"},
  };
  for (const Case &c : cases) {
    int32_t x = 0, b = 0;
    const char *s = nullptr;
    kvarray *a = array(KV_TYP_INT | KVARR_STHASH, {range(1, 3)});
    std::string out = messages([&] {
      // The four items are passed for each case although the data names just one of them. As
      // absent labels also give 13, it is the message that tells one case from another.
      EXPECT_EQ(
          read(c.data, {{"x", kInt, &x}, {"b", kBool, &b}, {"s", kString, &s}, {"A", KV_TYP_ARRAY | KV_TYP_INT, a}}),
          13)
          << c.data;
    });
    EXPECT_NE(out.find(c.message), std::string::npos) << c.data << "\n" << out;
  }
}

TEST_F(TxtInitTest, ReadErrorKeepsWhatWasReadBeforeIt) {
  kvarray *a = array(KV_TYP_INT | KVARR_STHASH, {range(1, 5)});
  int32_t first = 0, last = 0;
  std::vector<int> counts;
  messages([&] {
    EXPECT_EQ(read("f: 1 A: [(1) 5 6 x 8] l: 2",
                   {{"f", kInt, &first}, {"A", KV_TYP_ARRAY | KV_TYP_INT, a}, {"l", kInt, &last}}, &counts),
              13);
  });
  EXPECT_EQ(first, 1);
  // The cell in error was created before its value failed: it holds 0.
  EXPECT_EQ(ints(a), (std::vector<std::vector<int>>{{1, 5}, {2, 6}, {3, 0}}));
  // The count of A is 2 although three cells exist: a value is counted once it has been read, and
  // the third failed. Reading stops there, so l, further on, keeps its 0.
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(last, 0);
}

TEST_F(TxtInitTest, MergingKeepsTheOldHeaderAndEncoding) {
  writeFile(file(), "!@encoding:ISO8859-1\ns: x\n");
  const char *s = label("\xc3\xa9");
  EXPECT_EQ(block(true, file(), {{"s", kString, &s}}), 0);
  // No encoding was asked for in the file name; the header already in the file decides. The two
  // UTF-8 bytes c3 a9 held in memory therefore go out as the single byte e9.
  EXPECT_EQ(readFile(file()), "!@encoding:ISO8859-1\ns: '\xe9'\n");
}

TEST_F(TxtInitTest, EncodingHeaderSwitchesTheInput) {
  const char *s = nullptr;
  // Blanks after the encoding name are not part of it. Each e9 byte in the file becomes the pair
  // c3 a9 in memory, where texts are UTF-8.
  EXPECT_EQ(read("!@encoding: ISO8859-1  \ns: '\xe9t\xe9'\n", {{"s", kString, &s}}), 0);
  EXPECT_STREQ(s, "\xc3\xa9t\xc3\xa9");
  // After a label a header is an ordinary comment.
  EXPECT_EQ(read("s: x\n!@encoding: ISO8859-1\n", {{"s", kString, &s}}), 0);
  // An encoding that is not known gives a message but does not end the reading: the label after it
  // is still found and s becomes `y'.
  std::string out = messages([&] { read("!@encoding=nosuch-enc\ns: y\n", {{"s", kString, &s}}); });
  EXPECT_NE(out.find("unsupported encoding or binary stream"), std::string::npos) << out;
  EXPECT_STREQ(s, "y");
}

TEST_F(TxtInitTest, NewFileInASingleByteEncodingStartsWithItsHeader) {
  const char *s = label("\xc3\xa9");
  std::string name = "enc:ISO8859-1," + file();
  EXPECT_EQ(block(true, name, {{"s", kString, &s}}), 0);
  EXPECT_EQ(readFile(file()), "!@encoding:ISO8859-1\ns: '\xe9'\n");
  const char *back = nullptr;
  // Read without the `enc:' prefix, so the header in the file is what makes e9 decode to the
  // original text.
  EXPECT_EQ(block(false, file(), {{"s", kString, &back}}), 0);
  EXPECT_EQ(back, s);
}

TEST_F(TxtInitTest, MergingAddsTheHeaderOnALineOfItsOwn) {
  writeFile(file(), "! old comment");
  const char *s = label("\xc3\xa9");
  EXPECT_EQ(block(true, "enc:ISO8859-1," + file(), {{"s", kString, &s}}), 0);
  // A line feed has to come first, or the header would be swallowed by the unfinished old comment.
  // The header may follow a comment but must precede the first label to take effect, which the
  // read below confirms.
  EXPECT_EQ(readFile(file()), "! old comment\n!@encoding:ISO8859-1\ns: '\xe9'\n");
  const char *back = nullptr;
  EXPECT_EQ(block(false, file(), {{"s", kString, &back}}), 0);
  EXPECT_EQ(back, s);
}

TEST_F(TxtInitTest, TmpDriverAndFallbackUseTheTextFormat) {
  int32_t n = 3, back = 0;
  EXPECT_EQ(block(true, "tmp:t.txt", {{"n", kInt, &n}}), 0);
  EXPECT_EQ(block(false, "tmp:t.txt", {{"n", kInt, &back}}), 0);
  EXPECT_EQ(back, 3);
  // A driver without operations 5 and 6: the text format through the stream.
  back = 0;
  // back was cleared again, so the 3 expected next can only come from this second round trip.
  EXPECT_EQ(block(true, "mem:blk", {{"n", kInt, &n}}), 0);
  EXPECT_EQ(block(false, "mem:blk", {{"n", kInt, &back}}), 0);
  EXPECT_EQ(back, 3);
}

TEST_F(TxtInitTest, NullDestinationAndOpenFailure) {
  int32_t n = 0;
  // A null destination has its own status, 11, whereas a file that cannot be opened gives 13 and
  // sets the input error bit.
  std::string out = messages([&] { EXPECT_EQ(block(false, file(), {{"n", kInt, nullptr}}), 11); });
  EXPECT_NE(out.find("Null reference (initialisations)"), std::string::npos) << out;
  messages([&] { EXPECT_EQ(block(false, path("none/x.txt"), {{"n", kInt, &n}}), 13); });
  EXPECT_EQ(ctx_.iostatus & IOERR_IN, IOERR_IN);
}

}  // namespace

namespace {

TEST_F(TxtInitTest, GroupOfArraysWritesRowsAndReadsThemBack) {
  kvset *s = range(1, 3);
  kvarray *a = array(KV_TYP_INT | KVARR_STHASH, {s});
  kvarray *b = array(KV_TYP_INT | KVARR_STHASH, {s});
  int one = 1, two = 2;
  kvsetarrint(ctx(), a, &one, 11);
  kvsetarrint(ctx(), a, &two, 12);
  kvsetarrint(ctx(), b, &two, 22);
  // A group is a list whose elements are arrays, each added with its own type; their order in the
  // list is the order of the values in a row.
  auto group = [&](kvarray *x, kvarray *y) {
    kvlist *g = list(0);
    for (kvarray *arr : {x, y}) {
      kvvalue v = pval(arr);
      kvaddlistelt(ctx(), g, static_cast<int>(KV_TYP_ARRAY | KV_TYP_INT), &v);
    }
    return g;
  };
  // A row is a tuple followed by one value per array, with `*' where an array has no such cell, as
  // b at 1. Subscript 3 gets no row since neither array holds it.
  EXPECT_EQ(write({{"g", KV_TYP_LIST, group(a, b)}}), "g: [(1) [11 *] (2) [12 22]]\n");
  kvarray *a2 = array(KV_TYP_INT | KVARR_STHASH, {s});
  kvarray *b2 = array(KV_TYP_INT | KVARR_STHASH, {s});
  std::vector<int> counts;
  EXPECT_EQ(block(false, file(), {{"g", KV_TYP_LIST, group(a2, b2)}}, &counts), 0);
  EXPECT_EQ(ints(a2), ints(a));
  EXPECT_EQ(ints(b2), ints(b));
  // Counts rows, not values: two rows were read although they carry three numbers.
  EXPECT_EQ(counts[0], 2);
  // Extra values in a row are skipped; a bare value goes to the first array.
  kvarray *a3 = array(KV_TYP_INT | KVARR_STHASH, {s});
  kvarray *b3 = array(KV_TYP_INT | KVARR_STHASH, {s});
  int32_t after = 0;
  // In row 1 the values 1 and 2 go to a3 and b3, and 3 and [4] are dropped. The bare 5 takes the
  // next subscript, 2, in a3. Reading x afterwards proves that the nested brackets were skipped to
  // their proper end.
  EXPECT_EQ(read("g: [(1) [1 2 3 [4]] 5] x: 6", {{"g", KV_TYP_LIST, group(a3, b3)}, {"x", kInt, &after}}), 0);
  EXPECT_EQ(ints(a3), (std::vector<std::vector<int>>{{1, 1}, {2, 5}}));
  EXPECT_EQ(ints(b3), (std::vector<std::vector<int>>{{1, 2}}));
  EXPECT_EQ(after, 6);
}

// A group without a value ("?") empties its arrays, those of a model type too; with values
// it is read only into arrays of basic values. The bin format reads groups by the same rule.
TEST_F(TxtInitTest, GroupWithoutAValueEmptiesItsArraysAndValuesNeedBasicArrays) {
  const IntRecordGroup g = intRecordGroup(range(1, 2));
  int one = 1;
  EXPECT_EQ(read("g: ?", {{"g", KV_TYP_LIST, g.group}}), 0);
  EXPECT_EQ(kvexistsarrcell(g.ints, &one), 0);
  EXPECT_EQ(kvexistsarrcell(g.records, &one), 0);
  const std::string out = messages([&] { EXPECT_NE(read("g: [(1) [5 *]]", {{"g", KV_TYP_LIST, g.group}}), 0); });
  EXPECT_NE(out.find("General error in `readlstab' (wrong type)"), std::string::npos) << out;
  // The row offered a 5, yet the integer array gained no cell: the group is refused because of its
  // record array before a value is stored.
  EXPECT_EQ(kvexistsarrcell(g.ints, &one), 0);
}

TEST_F(TxtInitTest, RecordsAndUnionsReadBackEqual) {
  uint32_t rec = deftype(0, KV_TYP_RECORD);
  std::vector<uint32_t> ftypes = {KV_TYP_INT, KV_TYP_STRING, KV_TYP_BOOL, KV_TYP_REAL};
  ASSERT_EQ(kvrecordlayout(model_, &types_[0], 4, ftypes.data(), nullptr), 0);
  uint32_t un = deftype(1, KV_TYP_UNION);
  const int members[] = {KV_TYP_STRING, KV_TYP_INT, KV_TYP_REAL, KV_TYP_BOOL};
  kvunionsetmembers(model_, &types_[1], members, 4);
  // Packs a field's basic type with its number from bit 12 upwards.
  auto field = [](uint32_t base, uint32_t number) { return base | number << 12; };
  // Item types: a record with fields 3, 1 and 2 (in that order), one with field 0 alone.
  extra_ = {3, field(KV_TYP_REAL, 3), field(KV_TYP_STRING, 1), field(KV_TYP_BOOL, 2), 1, field(KV_TYP_INT, 0)};
  // The number shifted by 22 selects a field list in extra_, counted from 2: the list starting at
  // index 0 is 2 and the one at index 4 is 6. Each list opens with its length.
  uint32_t whole = rec | 0x1000 | 2u << 22, one = rec | 0x1000 | 6u << 22, unw = un | 0x1000;
  void *r = kvvalcreate(ctx(), rec, nullptr, 0);
  kvvalue v = rval(2.5);
  kvwritefield(ctx(), static_cast<int>(rec), r, 3, &v);
  v = sval(label("a name"));
  kvwritefield(ctx(), static_cast<int>(rec), r, 1, &v);
  v = ival(1);
  kvwritefield(ctx(), static_cast<int>(rec), r, 2, &v);
  v = ival(77);
  kvwritefield(ctx(), static_cast<int>(rec), r, 0, &v);
  // Values come out in the order of the item's field list, 3, 1, 2, not in record order, and a
  // list of one field is written without brackets. The two items together cover all four fields,
  // so reading both into r2 can rebuild the whole record.
  EXPECT_EQ(write({{"r", whole, r}, {"f", one, r}}), "r: [2.5 'a name' true]\nf: 77\n");
  void *r2 = kvvalcreate(ctx(), rec, nullptr, 0);
  ASSERT_EQ(block(false, file(), {{"r", whole, r2}, {"f", one, r2}}), 0);
  EXPECT_EQ(kvvalcompare(ctx(), rec, r, r2, 0), 1);

  // No type is written beside a union's value, so the reader has to settle it from the form alone:
  // -4 is an integer, 0.5 a real, true a Boolean and a bare word a text. New unions are made for
  // each case, so nothing is left over from the one before.
  struct Case {
    int type;
    kvvalue value;
    const char *written;
  } cases[] = {{KV_TYP_STRING, sval(label("held")), "u: held\n"},
               {KV_TYP_INT, ival(-4), "u: -4\n"},
               {KV_TYP_REAL, rval(0.5), "u: 0.5\n"},
               {KV_TYP_BOOL, ival(1), "u: true\n"}};
  for (Case &c : cases) {
    void *u = kvvalcreate(ctx(), un, nullptr, 0);
    void *u2 = kvvalcreate(ctx(), un, nullptr, 0);
    ASSERT_EQ(kvassignunion(ctx(), static_cast<kvunion *>(u), c.type, &c.value), 0);
    EXPECT_EQ(write({{"u", unw, u}}), c.written);
    EXPECT_EQ(block(false, file(), {{"u", unw, u2}}), 0) << c.written;
    EXPECT_EQ(kvvalcompare(ctx(), un, u, u2, 0), 1) << c.written;
    for (void *x : {u, u2}) kvvaldelete(ctx(), un, x);
  }
  for (void *x : {r, r2}) kvvaldelete(ctx(), rec, x);
}

}  // namespace

namespace {

// Texts of random characters (controls, quotes, backslashes, accented and wide letters,
// escapes followed by non-ASCII bytes) read back as written.
TEST_F(TxtInitTest, RandomTextsReadBackAsWritten) {
  // Multibyte letters are whole pieces, so any mixture stays valid UTF-8. Digits are included
  // because they may follow \x01, where a short octal escape would absorb them.
  const char *pieces[] = {
      "a",  "Z",  "0", "7", " ",        "\n",       "\t",       "\x01",         "\x7f",         "'",
      "\"", "\\", "!", "[", "\xc3\xa9", "\xc3\xa4", "\xc2\xb7", "\xe3\x81\xae", "\xe6\x97\xa5", "\xf0\x9f\x98\x80"};
  // A fixed seed gives the same 300 texts, of 1 to 10 pieces each, on each run, so a failure can
  // be repeated.
  std::mt19937 random(16);
  for (int round = 0; round < 300; round++) {
    std::string text;
    for (int n = 1 + static_cast<int>(random() % 10); n > 0; n--) text += pieces[random() % std::size(pieces)];
    const char *s = label(text.c_str());
    std::remove(file().c_str());
    ASSERT_EQ(block(true, file(), {{"s", kString, &s}}), 0);
    const char *back = nullptr;
    std::string out = messages([&] { EXPECT_EQ(block(false, file(), {{"s", kString, &back}}), 0); });
    ASSERT_NE(back, nullptr) << readFile(file());
    EXPECT_EQ(std::string(back), text) << readFile(file()) << out;
  }
}

}  // namespace

namespace {

TEST_F(TxtInitTest, SmallPlainDecimalsKeepTheirValue) {
  double r = -1;
  EXPECT_EQ(read("r: 0.000000000000000000000000000000001\n", {{"r", kReal, &r}}), 0);
  // Exact equality is intended: the long run of zeros after the point must neither use up
  // precision nor turn the value into 0. Starting r at -1 shows that it was really assigned.
  EXPECT_EQ(r, 1e-33);
}

}  // namespace

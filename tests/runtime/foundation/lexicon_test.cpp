// Lexicons: interning, the stored hash, table growth, freezing and resetting,
// child lexicons, reference counts, concatenation helpers and concurrent interning.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kvda_rt.h"
#include "runtime/foundation/lexicon.h"

namespace {

// Owns one reference of a lexicon for the length of a test.
struct LexiconRef {
  // Starts with the one reference that kvnewlexicon gives and drops it in the destructor. Copying
  // is disabled because a copy would drop the same reference twice. A child has to be declared
  // after its parent, so that it is destroyed first.
  explicit LexiconRef(int size = 0, kvlexicon *parent = nullptr) : lex(kvnewlexicon(size, parent)) {}
  ~LexiconRef() { kvdellexicon(lex); }
  LexiconRef(const LexiconRef &) = delete;
  LexiconRef &operator=(const LexiconRef &) = delete;
  kvlexicon *lex;
};

std::string name(int i) { return "name" + std::to_string(i); }

// The upper bound is excluded: 0 to 129 interns name0 up to name128, which is 129 strings.
void intern_names(kvlexicon *lex, int from, int to) {
  for (int i = from; i < to; ++i) kvregstring(lex, name(i).c_str());
}

// The std::string holds the text at another address, so getting the same pointer back shows that
// contents are compared. A length of 3 cuts "abcd" down to "abc", which finds the existing string,
// and the count stays at two texts.
TEST(LexiconTest, EqualTextsInternToOnePointerWithTheHashInFront) {
  LexiconRef l;
  const char *abc = kvregstring(l.lex, "abc");
  ASSERT_NE(abc, nullptr);
  EXPECT_STREQ(abc, "abc");
  EXPECT_EQ(kvregstring(l.lex, std::string("abc").c_str()), abc);
  EXPECT_EQ(kvregstringl(l.lex, "abcd", 3), abc);
  EXPECT_EQ(kvteststringl(l.lex, "abcd", 3), abc);
  EXPECT_NE(kvregstring(l.lex, "abcd"), abc);
  EXPECT_EQ(kvinternedhash(abc), kvhashstr("abc", 3));
  EXPECT_EQ(l.lex->nstrings, 2);
}

// Null, an empty text and a length of 0 all give null and store nothing. Callers therefore cannot
// tell an empty text from a missing one by the result.
TEST(LexiconTest, NullAndEmptyTextsGiveNull) {
  LexiconRef l;
  EXPECT_EQ(kvregstring(l.lex, nullptr), nullptr);
  EXPECT_EQ(kvregstring(l.lex, ""), nullptr);
  EXPECT_EQ(kvregstringl(l.lex, "abc", 0), nullptr);
  EXPECT_EQ(kvteststringl(l.lex, "abc", 0), nullptr);
  EXPECT_EQ(l.lex->nstrings, 0);
}

TEST(LexiconTest, TestStringNeverInserts) {
  LexiconRef l;
  EXPECT_EQ(kvteststringl(l.lex, "zz", 2), nullptr);
  EXPECT_EQ(l.lex->nstrings, 0);
}

// The length decides where a text ends, not the first zero byte. If it were measured to the zero
// byte, both texts would shrink to "a" and share one pointer.
TEST(LexiconTest, EmbeddedZeroBytesAreText) {
  LexiconRef l;
  const char *a = kvregstringl(l.lex, "a\0b", 3);
  EXPECT_NE(a, kvregstringl(l.lex, "a\0c", 3));
  EXPECT_EQ(a, kvregstringl(l.lex, "a\0b", 3));
}

// Equal hashes do not mean equal texts: "abc" padded with one zero byte is the same input as "abc"
// plus an explicit zero. A zero byte beyond four characters does change the hash, and so does
// swapping two groups of four.
TEST(LexiconTest, HashPadsTheTailWithZeroBytes) {
  EXPECT_EQ(kvhashstr("", 0), 0u);
  EXPECT_EQ(kvhashstr("abc", 3), kvhashstr("abc\0", 4));
  EXPECT_NE(kvhashstr("abcd", 4), kvhashstr("abcd\0", 5));
  EXPECT_NE(kvhashstr("abcdefgh", 8), kvhashstr("efghabcd", 8));
}

// The 129th string still leaves 128 buckets, and the 130th doubles them. This fits a test made
// before the new string is counted: 128 is not more than 128, but 129 is.
TEST(LexiconTest, TableDoublesWhenItHoldsMoreStringsThanBuckets) {
  LexiconRef l;
  intern_names(l.lex, 0, 129);
  EXPECT_EQ(l.lex->nbuckets, 128);
  kvregstring(l.lex, name(129).c_str());
  EXPECT_EQ(l.lex->nbuckets, 256);
  // Growing must keep each earlier string reachable, so all 130 are looked up again.
  for (int i = 0; i < 130; ++i) EXPECT_STREQ(kvteststringl(l.lex, name(i).c_str(), name(i).size()), name(i).c_str());
}

// A request of 300 doubles 128 to 256 and then to 512. A child ignores the requested size, here
// 5000, and starts at 128.
TEST(LexiconTest, InitialSizeDoublesFrom128UnlessChild) {
  LexiconRef big(300);
  EXPECT_EQ(big.lex->nbuckets, 512);
  LexiconRef small(-0);
  EXPECT_EQ(small.lex->nbuckets, 128);
  // A lexicon has to be frozen before it can become a parent.
  kvlexsetpres(big.lex);
  LexiconRef child(5000, big.lex);
  EXPECT_EQ(child.lex->nbuckets, 128);
}

// Freezing sets the strings aside in a table of their own and starts an empty one with 128
// buckets, so the count falls to 0. Lookups see both tables, which is why "frozen" keeps its
// pointer, and a reset returns to the state at the freeze.
TEST(LexiconTest, FreezeKeepsStringsAndResetDropsLaterOnes) {
  LexiconRef l;
  const char *frozen = kvregstring(l.lex, "frozen");
  EXPECT_EQ(kvlexsetpres(l.lex), 0);
  EXPECT_EQ(l.lex->nstrings, 0);
  EXPECT_EQ(l.lex->nbuckets, 128);
  EXPECT_EQ(kvregstring(l.lex, "frozen"), frozen);
  EXPECT_EQ(l.lex->nstrings, 0);  // found in the frozen table
  kvregstring(l.lex, "later");
  // With "later" this makes 501 new strings, enough to grow the table, so the reset has both
  // buckets and memory to give back.
  intern_names(l.lex, 0, 500);
  const size_t grown = kvlexsize(l.lex);
  kvlexreset(l.lex);
  EXPECT_EQ(kvteststringl(l.lex, "later", 5), nullptr);
  EXPECT_EQ(kvteststringl(l.lex, "frozen", 6), frozen);
  EXPECT_EQ(l.lex->nbuckets, 128);
  EXPECT_LT(kvlexsize(l.lex), grown);
  // A second round shows that a reset leaves the freeze in place and can be repeated.
  kvregstring(l.lex, "again");
  kvlexreset(l.lex);
  EXPECT_EQ(kvteststringl(l.lex, "again", 5), nullptr);
  EXPECT_EQ(kvregstring(l.lex, "frozen"), frozen);
}

// Without a freeze there is no state to return to, so the lexicon becomes empty. It must remain
// usable, which the last line checks by interning a text again.
TEST(LexiconTest, ResetWithoutFreezeDropsEverything) {
  LexiconRef l;
  intern_names(l.lex, 0, 300);
  kvlexreset(l.lex);
  EXPECT_EQ(l.lex->nstrings, 0);
  EXPECT_EQ(l.lex->nbuckets, 128);
  EXPECT_EQ(kvteststringl(l.lex, "name1", 5), nullptr);
  EXPECT_NE(kvregstring(l.lex, "name1"), nullptr);
}

// Only strings added since the freeze forbid another one. Plain memory taken from the lexicon does
// not count.
TEST(LexiconTest, SecondFreezeWithoutNewStringsIsAccepted) {
  LexiconRef l;
  kvregstring(l.lex, "a");
  kvlexsetpres(l.lex);
  EXPECT_EQ(kvlexsetpres(l.lex), 0);
  kvlexalloc(l.lex, 64);  // memory but no string since the freeze
  EXPECT_EQ(kvlexsetpres(l.lex), 0);
  EXPECT_NE(kvteststringl(l.lex, "a", 1), nullptr);
}

// The statement runs in a child process, so the exit and the lexicon left behind do not touch the
// other tests. The backslashes make the parentheses literal in the pattern.
TEST(LexiconDeathTest, SecondFreezeWithNewStringsIsFatal) {
  EXPECT_EXIT(
      {
        kvlexicon *lex = kvnewlexicon(0, nullptr);
        kvlexsetpres(lex);
        kvregstring(lex, "new");
        kvlexsetpres(lex);
      },
      ::testing::ExitedWithCode(1), "Internal error in `lexsetpres' \\(multiple setpres\\)");
}

// A size of -1 is wrong only without a lexicon to go with it; together with one it asks for
// another reference. The second case fails because the parent was never frozen.
TEST(LexiconDeathTest, InvalidUsesAreFatal) {
  EXPECT_EXIT(kvnewlexicon(-1, nullptr), ::testing::ExitedWithCode(1), "`newlexicon' \\(invalid use\\)");
  EXPECT_EXIT(
      {
        kvlexicon *unfrozen = kvnewlexicon(0, nullptr);
        kvnewlexicon(0, unfrozen);
      },
      ::testing::ExitedWithCode(1), "`newlexicon' \\(invalid use\\)");
  EXPECT_EXIT(kvlexsetpres(nullptr), ::testing::ExitedWithCode(1), "`lexsetpres' \\(NULL\\)");
  EXPECT_EXIT(kvlexreset(nullptr), ::testing::ExitedWithCode(1), "`lexreset' \\(NULL\\)");
  EXPECT_EXIT(kvdellexicon(nullptr), ::testing::ExitedWithCode(1), "`dellexicon' \\(NULL\\)");
}

// A text known to the parent gives the parent's pointer, so names from both lexicons can be
// compared by address. A new text goes into the child alone, and the parent does not see it.
TEST(LexiconTest, ChildSeesParentsFrozenStrings) {
  LexiconRef parent;
  const char *shared = kvregstring(parent.lex, "shared");
  kvlexsetpres(parent.lex);
  LexiconRef child(0, parent.lex);
  EXPECT_EQ(kvregstring(child.lex, "shared"), shared);
  const char *own = kvregstring(child.lex, "own");
  EXPECT_EQ(kvteststringl(parent.lex, "own", 3), nullptr);
  EXPECT_EQ(kvregstring(child.lex, "own"), own);
}

// A child reset without a freeze of its own keeps seeing the parent's strings, so
// names interned again still compare equal to the parent's.
TEST(LexiconTest, ChildResetKeepsTheParentsStrings) {
  LexiconRef parent;
  const char *shared = kvregstring(parent.lex, "shared");
  kvlexsetpres(parent.lex);
  LexiconRef child(0, parent.lex);
  kvregstring(child.lex, "own");
  kvlexreset(child.lex);
  EXPECT_EQ(kvteststringl(child.lex, "own", 3), nullptr);
  EXPECT_EQ(kvregstring(child.lex, "shared"), shared);
}

TEST(LexiconTest, ReferencesKeepTheLexiconAndBlockFreezeAndReset) {
  kvlexicon *lex = kvnewlexicon(0, nullptr);
  const char *kept = kvregstring(lex, "kept");
  // The size -1 asks for one more reference to the given lexicon and does not make a child of it.
  EXPECT_EQ(kvnewlexicon(-1, lex), lex);
  EXPECT_EQ(lex->refcount, 2);
  kvlexreset(lex);    // ignored while shared
  kvlexsetpres(lex);  // ignored while shared
  // A null mark shows that the freeze really was skipped.
  EXPECT_EQ(lex->presmark, nullptr);
  EXPECT_EQ(kvteststringl(lex, "kept", 4), kept);
  // This drops one of the two references, so the strings must survive it.
  kvdellexicon(lex);
  EXPECT_EQ(kvteststringl(lex, "kept", 4), kept);
  kvdellexicon(lex);  // frees it: the sanitizer build checks nothing leaks
}

// With one side null the other pointer comes back as it is, without being interned: b is a plain
// literal and still compares equal. With both present the result is the interned joined text.
TEST(LexiconTest, ConcatenationInternsTheJoinedText) {
  LexiconRef l;
  const char *a = "left", *b = "right";
  EXPECT_EQ(kvstrcat(l.lex, nullptr, b), b);
  EXPECT_EQ(kvstrcat(l.lex, a, nullptr), a);
  EXPECT_EQ(kvstrcat(l.lex, a, b), kvregstring(l.lex, "leftright"));
  // Long texts are joined at different total lengths. An odd total splits unevenly: 4095 gives
  // 2047 and 2048 characters.
  for (size_t total : {4095u, 4096u, 10000u}) {
    const std::string x(total / 2, 'x'), y(total - total / 2, 'y');
    const char *joined = kvstrcat(l.lex, x.c_str(), y.c_str());
    EXPECT_EQ(joined, kvregstring(l.lex, (x + y).c_str())) << total;
    EXPECT_EQ(std::strlen(joined), total);
  }
}

// The same pointer on both sides gives null, since nothing would remain. An equal text at another
// address is not shorter than the whole and gives the text back unchanged. Only a shorter,
// matching ending is cut off, and the rest is interned.
TEST(LexiconTest, SuffixRemoval) {
  LexiconRef l;
  const char *text = kvregstring(l.lex, "model.bim");
  const char *suffix = kvregstring(l.lex, ".bim");
  EXPECT_EQ(kvstrdif(l.lex, nullptr, suffix), nullptr);
  EXPECT_EQ(kvstrdif(l.lex, text, text), nullptr);
  EXPECT_EQ(kvstrdif(l.lex, text, nullptr), text);
  EXPECT_EQ(kvstrdif(l.lex, suffix, "x.bim"), suffix);  // suffix longer
  EXPECT_EQ(kvstrdif(l.lex, text, "model.bim"), text);  // not shorter
  EXPECT_EQ(kvstrdif(l.lex, text, ".kav"), text);       // not its ending
  EXPECT_EQ(kvstrdif(l.lex, text, ".bim"), kvregstring(l.lex, "model"));
}

// The sizes fit 12 bytes plus the text and its zero byte, rounded up to a multiple of 8. Three
// characters make 16, four make 17 and so 24, eleven make exactly 24, and twelve make 25 and so
// 32.
TEST(LexiconTest, EntrySizeEstimate) {
  const struct {
    const char *text;
    int64_t size;
  } cases[] = {{nullptr, 0}, {"", 16}, {"abc", 16}, {"abcd", 24}, {"abcdefghijk", 24}, {"abcdefghijkl", 32}};
  for (const auto &c : cases)
    EXPECT_EQ(kvlexentsize(nullptr, nullptr, c.text, 0), c.size) << (c.text ? c.text : "null");
}

// The twelve-character text adds 32 bytes, the same figure as the entry size estimate gives for
// it.
TEST(LexiconTest, SizeCountsTheArena) {
  LexiconRef l;
  const size_t empty = kvlexsize(l.lex);
  EXPECT_GE(empty, sizeof(kvlexicon) + 128 * sizeof(void *));
  kvregstring(l.lex, "abcdefghijkl");
  EXPECT_EQ(kvlexsize(l.lex), empty + 32);
}

// All threads intern the same 3000 names into one child, whose frozen parent already knows the
// first 200. Each text must give one pointer to all threads, and the child must count only the
// other 2800.
TEST(LexiconTest, EightThreadsInternTheSameTexts) {
  LexiconRef parent;
  intern_names(parent.lex, 0, 200);
  kvlexsetpres(parent.lex);
  LexiconRef child(0, parent.lex);
  constexpr int kThreads = 8, kNames = 3000;
  std::vector<std::vector<const char *>> got(kThreads, std::vector<const char *>(kNames));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNames; ++i) {
        // Since 7 and 3000 share no factor, each thread meets each name exactly once. Thread 0
        // starts with 0, 7, 14 and thread 1 with 13, 20, 27. Each thread writes only its own row
        // of the results, so these need no lock.
        const int n = (i * 7 + t * 13) % kNames;  // each thread in its own order
        got[t][n] = kvregstring(child.lex, name(n).c_str());
      }
    });
  }
  // The results may be read only after all threads have ended.
  for (auto &th : threads) th.join();
  for (int i = 0; i < kNames; ++i) {
    EXPECT_STREQ(got[0][i], name(i).c_str());
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(got[t][i], got[0][i]) << i;
  }
  EXPECT_EQ(child.lex->nstrings, kNames - 200);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[0][i], kvteststringl(parent.lex, name(i).c_str(), name(i).size()));
}

}  // namespace

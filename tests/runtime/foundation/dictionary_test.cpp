// Scoped dictionaries: lookup by level, scopes, growth, level changes, moves
// between dictionaries, preserve and reset, iteration and deletion.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kvda_rt.h"

namespace {

// Each test builds its dictionaries on one lexicon, so a name is the same registered pointer in
// all of them and entries can move between dictionaries. The pointers that find and kvduphtentry
// return stay valid through growth, level changes and moves, but not once a clear, reset or delete
// has removed the entry.
class DictionaryTest : public ::testing::Test {
 protected:
  void SetUp() override { lex_ = kvnewlexicon(0, nullptr); }
  void TearDown() override { kvdellexicon(lex_); }

  // With the default level this only looks up and gives null for an absent name. A level of 0 or
  // more creates the missing entry at that level; an existing one comes back unchanged, whatever
  // level was asked.
  kvhte *find(kvdico *d, const std::string &text, int level = KVDICO_FINDONLY) {
    return kvfindstring(d, text.c_str(), level);
  }
  // Chains ordered by level, highest first; count and ids consistent.
  static void expect_well_formed(kvdico *d) {
    // Shadowed entries sit in the chains beside their duplicates, so they count towards nentries
    // as well.
    int total = 0;
    for (int b = 0; b < d->nbuckets; ++b) {
      for (kvhte *e = d->buckets[b]; e != nullptr; e = e->next, ++total) {
        EXPECT_EQ(e->did, d->did);
        // One chain can hold several names, and the order by level runs across all of them. Equal
        // neighbours are allowed, since a duplicate may share the level of the entry it shadows.
        if (e->next != nullptr) {
          EXPECT_GE(e->level, e->next->level) << e->name;
        }
      }
    }
    EXPECT_EQ(total, d->nentries);
  }
  static std::vector<kvhte *> all(kvdico *d) {
    // The spare slot gives kvgetallhtes room to report one entry more than nentries, so a wrong
    // count would show instead of being cut off. The resize then trims the list to the count
    // returned.
    std::vector<kvhte *> out(d->nentries + 1);
    out.resize(kvgetallhtes(d, out.data(), static_cast<int>(out.size())));
    return out;
  }

  kvlexicon *lex_;
};

TEST_F(DictionaryTest, InnermostLevelIsFoundAndClearLevelClosesScopes) {
  kvdico *d = kvnewdico(lex_, 0, 3);
  kvhte *outer = find(d, "x", 0);
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->level, 0);
  EXPECT_EQ(outer->did, 3);
  // This compares pointers, not text: the entry must hold the lexicon's registered copy of the
  // name.
  EXPECT_EQ(outer->name, kvregstring(lex_, "x"));
  kvhte *inner = kvduphtentry(d, outer, 2);
  EXPECT_EQ(inner->next_same, outer);
  EXPECT_EQ(find(d, "x"), inner);
  EXPECT_EQ(find(d, "x", 5), inner);  // found: no new entry
  EXPECT_EQ(d->nentries, 2);
  // Clearing to level 1 removes what lies above it, so the entry at 2 goes and the one at 0
  // becomes visible again.
  kvclearlevel(d, 1);
  EXPECT_EQ(find(d, "x"), outer);
  EXPECT_EQ(d->nentries, 1);
  expect_well_formed(d);
}

TEST_F(DictionaryTest, FindOnlyAddsNothing) {
  kvdico *d = kvnewdico(lex_, 0, 0);
  EXPECT_EQ(find(d, "absent"), nullptr);
  EXPECT_EQ(d->nentries, 0);
  kvhte *e = find(d, "absent", 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(d->nentries, 1);
  // Only the first 6 characters of "absentee" are looked up, which spell "absent", so the existing
  // entry is found.
  EXPECT_EQ(kvfindstringl(d, "absentee", 6, KVDICO_FINDONLY), e);
  EXPECT_EQ(kvfindrstring(d, e->name, KVDICO_FINDONLY), e);
}

TEST_F(DictionaryTest, NullNameGivesTheSharedZeroEntry) {
  kvdico *d = kvnewdico(lex_, 0, 1);
  // Level 0 would normally create an entry, but a null or empty name adds nothing: nentries stays
  // 0 below. Even a find-only lookup gives this entry instead of null.
  kvhte *zero = kvfindrstring(d, nullptr, 0);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->name, nullptr);
  EXPECT_EQ(zero->level, 0);
  EXPECT_EQ(zero->type, 0u);
  EXPECT_EQ(zero->value.i, 0);
  EXPECT_EQ(kvfindstring(d, "", 0), zero);
  EXPECT_EQ(kvfindstring(d, nullptr, KVDICO_FINDONLY), zero);
  EXPECT_EQ(d->nentries, 0);
}

TEST_F(DictionaryTest, SizeAndGrowth) {
  // Bucket counts are powers of two from 16 up: a size of 17 rounds up to 32, and 100 to 128.
  const struct { int size, buckets; } cases[] = {{0, 16}, {16, 16}, {17, 32}, {20, 32}, {100, 128}};
  for (const auto &c : cases) EXPECT_EQ(kvnewdico(lex_, c.size, 0)->nbuckets, c.buckets) << c.size;
  kvdico *d = kvnewdico(lex_, 20, 0);
  std::vector<kvhte *> entries;
  // Entries may exceed buckets by one, so 33 entries still fit in 32 buckets. The 34th, "n33",
  // doubles the table to 64, and growat becomes 64 + 1 = 65.
  for (int i = 0; i < 33; ++i) entries.push_back(find(d, "n" + std::to_string(i), i % 4));
  EXPECT_EQ(d->nbuckets, 32);
  find(d, "n33", 0);
  EXPECT_EQ(d->nbuckets, 64);
  EXPECT_EQ(d->growat, 65);
  // Growing relinks the same entries into new chains, so pointers handed out before it must still
  // be what a lookup finds.
  for (int i = 0; i < 33; ++i) EXPECT_EQ(find(d, "n" + std::to_string(i)), entries[i]);
  expect_well_formed(d);
}

TEST_F(DictionaryTest, GrowthKeepsTheOrderOfEqualLevels) {
  kvdico *d = kvnewdico(lex_, 0, 0);
  kvhte *a = find(d, "a", 1);
  // Both entries are at level 1, so the level alone can't tell which is innermost; only their
  // order in the chain does. A rehash that reversed equal levels would make the lookup below
  // return a instead of a2.
  kvhte *a2 = kvduphtentry(d, a, 1);
  for (int i = 0; i < 100; ++i) find(d, "fill" + std::to_string(i), 1);
  EXPECT_GT(d->nbuckets, 16);
  EXPECT_EQ(find(d, "a"), a2);
  EXPECT_EQ(a2->next_same, a);
  expect_well_formed(d);
}

// However entries arrive, the table keeps at most about one entry per bucket: a chain
// that only lookups grew would make every later lookup walk it.
TEST_F(DictionaryTest, DuplicatesAndMovesGrowTheTableToo) {
  kvdico *d = kvnewdico(lex_, 0, 0), *to = kvnewdico(lex_, 0, 1);
  std::vector<kvhte *> outer, moved;
  for (int i = 0; i < 16; ++i) outer.push_back(find(d, "o" + std::to_string(i), 1));
  // The 16 duplicates take the table from 16 to 32 entries. It doubles once, on passing 17, and 32
  // entries then stay within the bound of 33.
  for (kvhte *e : outer) {
    EXPECT_EQ(kvduphtentry(d, e, 2)->next_same, e);
    EXPECT_LE(d->nentries, d->nbuckets + 1);
  }
  EXPECT_EQ(d->nbuckets, 32);
  for (int i = 0; i < 100; ++i) moved.push_back(find(d, "m" + std::to_string(i), 0));
  for (kvhte *e : moved) {
    // The target grows while entries arrive: 100 entries pass 17, 33 and 65 in turn, taking it
    // from 16 buckets to 128. The entry itself moves, so its pointer is still the one found
    // afterwards.
    kvchdicohte(d, e, to, 1);
    EXPECT_LE(to->nentries, to->nbuckets + 1);
  }
  EXPECT_EQ(to->nbuckets, 128);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(find(to, "m" + std::to_string(i)), moved[i]);
  expect_well_formed(d);
  expect_well_formed(to);
}

// Closing a scope visits only the names its level saw; whatever moved in or out of the
// level on the way must still be right afterwards.
TEST_F(DictionaryTest, ClearingAScopeFollowsLevelChangesAndMoves) {
  kvdico *d = kvnewdico(lex_, 0, 0), *other = kvnewdico(lex_, 0, 1);
  std::vector<kvhte *> globals;
  // These sit below the scopes closed first, and they must survive until level 0 is cleared
  // further down.
  for (int i = 0; i < 200; ++i) globals.push_back(find(d, "g" + std::to_string(i), 1));
  kvhte *raised = find(d, "raised", 1);
  kvchlevhte(d, raised, 3);  // noted at 3 by the change alone
  kvhte *lowered = find(d, "lowered", 3);
  kvchlevhte(d, lowered, 2);  // survives closing level 3
  kvhte *arrived = find(other, "arrived", 0);
  kvchdicohte(other, arrived, d, 3);
  kvhte *left = find(d, "left", 3);
  kvchdicohte(d, left, other, 0);  // its note in d is stale: nothing to remove
  kvhte *shadow = kvduphtentry(d, globals[7], 4);
  ASSERT_EQ(shadow->next_same, globals[7]);
  // The count is 204 here: 200 globals plus raised, lowered, arrived and shadow. Clearing to 2
  // takes raised and arrived at 3 and shadow at 4, leaving 201; clearing to 1 then takes lowered,
  // leaving 200.
  const int before = d->nentries;
  kvclearlevel(d, 2);
  EXPECT_EQ(d->nentries, before - 3);
  EXPECT_EQ(find(d, "raised"), nullptr);
  EXPECT_EQ(find(d, "arrived"), nullptr);
  EXPECT_EQ(find(d, "lowered"), lowered);
  EXPECT_EQ(find(d, "g7"), globals[7]);
  EXPECT_EQ(find(other, "left"), left);
  kvclearlevel(d, 1);
  EXPECT_EQ(find(d, "lowered"), nullptr);
  EXPECT_EQ(d->nentries, 200);
  kvclearlevel(d, 0);  // the globals' level closes too
  EXPECT_EQ(d->nentries, 0);
  find(d, "zero", 0);
  kvclearlevel(d, -1);  // level 0 is not noted: the walk over every chain finds it
  EXPECT_EQ(find(d, "zero"), nullptr);
  EXPECT_EQ(d->nentries, 0);
  expect_well_formed(d);
  expect_well_formed(other);
}

TEST_F(DictionaryTest, IterationVisitsEveryEntryOnce) {
  kvdico *d = kvnewdico(lex_, 0, 0);
  std::set<kvhte *> expected;
  for (int i = 0; i < 50; ++i) expected.insert(find(d, "k" + std::to_string(i), i % 3));
  // The duplicate of k1 at level 7 makes 51 entries for 50 names, so iteration has to give
  // shadowed entries too.
  expected.insert(kvduphtentry(d, find(d, "k1"), 7));
  // A multiset keeps repeats, so an entry visited twice makes its size differ from the expected
  // set's.
  std::multiset<kvhte *> seen;
  int bucket = -1;
  // A bucket of -1 with a null entry starts the walk. Each call then takes the previous entry and
  // the same bucket variable, which holds the position between calls.
  for (kvhte *e = kvgetnexthte(d, &bucket, nullptr); e != nullptr; e = kvgetnexthte(d, &bucket, e)) seen.insert(e);
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_EQ(std::set<kvhte *>(seen.begin(), seen.end()), expected);
  EXPECT_EQ(kvgetnexthte(nullptr, &bucket, nullptr), nullptr);
  const std::vector<kvhte *> listed = all(d);
  EXPECT_EQ(std::set<kvhte *>(listed.begin(), listed.end()), expected);
  kvhte *two[2] = {};
  // The return value is the full count even when the array is smaller, so a null array of size 0
  // serves to ask how many entries there are.
  EXPECT_EQ(kvgetallhtes(d, two, 2), 51);
  EXPECT_NE(two[1], nullptr);
  EXPECT_EQ(kvgetallhtes(d, nullptr, 0), 51);
}

TEST_F(DictionaryTest, PreserveThenResetLeavesThePreservedEntriesAtLevelMinusOne) {
  for (int extra : {3, 200}) {  // without and with growth since the preserve
    kvdico *d = kvnewdico(lex_, 0, 0);
    std::set<kvhte *> kept;
    for (int i = 0; i < 10; ++i) kept.insert(find(d, "p" + std::to_string(i), i % 2));
    // Preserving lowers the kept entries, here at levels 0 and 1, to -1. Anything added later,
    // even at level 0, then lies above them and can be told apart by level.
    kvdicosetpres(d);
    for (kvhte *e : kept) EXPECT_EQ(e->level, -1);
    for (int i = 0; i < extra; ++i) find(d, "q" + std::to_string(i), 0);
    // This shadows a preserved entry; the reset must drop the duplicate and bring p3 itself back.
    kvduphtentry(d, find(d, "p3"), 2);
    kvdicoreset(d);
    const std::vector<kvhte *> left = all(d);
    EXPECT_EQ(std::set<kvhte *>(left.begin(), left.end()), kept) << extra;
    // The table returns to its size at the preserve, also when 200 additions had grown it in
    // between.
    EXPECT_EQ(d->nbuckets, 16);
    EXPECT_EQ(find(d, "q1"), nullptr);
    for (kvhte *e : left) EXPECT_EQ(e->level, -1);
    expect_well_formed(d);
    kvdicosetpres(d);  // again, after a reset
    find(d, "r", 0);
    // The second reset must drop r and keep the ten: 11 would mean that the second preserve or its
    // reset went wrong.
    kvdicoreset(d);
    EXPECT_EQ(d->nentries, 10);
  }
}

// A model's reset drops what its lexicon allocated since the preserve: the scope notes
// made during the run must go with it, not be written or read again afterwards.
TEST_F(DictionaryTest, ScopesOfARunGoWithTheReset) {
  kvdico *d = kvnewdico(lex_, 0, 0);
  kvhte *kept = find(d, "kept", 1);
  kvdicosetpres(d);
  kvlexsetpres(lex_);
  for (int run = 0; run < 3; ++run) {
    // Levels run from 2 to 4. Clearing to 3 removes the 13 names at level 4, so the reset meets
    // both a closed scope and scopes still open.
    for (int i = 0; i < 40; ++i) find(d, "local" + std::to_string(i), 2 + i % 3);
    kvclearlevel(d, 3);
    // The dictionary is reset before its lexicon, while the memory its run entries and notes use
    // is still there.
    kvdicoreset(d);
    kvlexreset(lex_);
    EXPECT_EQ(find(d, "kept"), kept) << run;
    EXPECT_EQ(d->nentries, 1) << run;
  }
  kvdeldico(d);
}

TEST_F(DictionaryTest, ResetWithoutPreserveEmptiesToTheCreationSize) {
  kvdico *d = kvnewdico(lex_, 20, 0);
  for (int i = 0; i < 100; ++i) find(d, "e" + std::to_string(i), 0);
  // A size of 20 was created with 32 buckets, and 100 entries had grown it to 128. With nothing
  // preserved the reset goes back to 32, and the dictionary stays usable.
  kvdicoreset(d);
  EXPECT_EQ(d->nentries, 0);
  EXPECT_EQ(d->nbuckets, 32);
  EXPECT_EQ(find(d, "e1"), nullptr);
  EXPECT_NE(find(d, "e1", 0), nullptr);
}

TEST_F(DictionaryTest, ChangingLevelsMovesEntriesInTheirChain) {
  kvdico *d = kvnewdico(lex_, 0, 0);
  kvhte *base = find(d, "v", 1);
  kvhte *top = kvduphtentry(d, base, 3);
  kvchlevhte(d, top, 6);
  EXPECT_EQ(top->level, 6);
  EXPECT_EQ(find(d, "v"), top);
  // Now both entries are at level 1, and top must stay ahead of base in the chain to remain the
  // one found.
  kvchlevhte(d, top, 1);  // down to the level it shadows
  EXPECT_EQ(top->level, 1);
  EXPECT_EQ(find(d, "v"), top);
  kvchlevhte(d, top, 1);  // same level: nothing
  kvhte *other = find(d, "w", 4);
  kvchlevhte(d, other, 0);
  EXPECT_EQ(other->level, 0);
  EXPECT_EQ(find(d, "w"), other);
  expect_well_formed(d);
}

TEST_F(DictionaryTest, MovingAnEntryBetweenDictionaries) {
  kvdico *from = kvnewdico(lex_, 0, 1), *to = kvnewdico(lex_, 0, 2);
  kvhte *low = find(from, "m", 0);
  kvhte *moved = kvduphtentry(from, low, 3);
  // The name now has three entries in from, at levels 5, 3 and 0. Moving the middle one out must
  // link the outer two together, which the next_same check after the move shows.
  kvhte *shadowing = kvduphtentry(from, moved, 5);
  ASSERT_EQ(shadowing->next_same, moved);
  kvhte *placeholder = find(to, "m", 2);  // empty: replaced by the moved entry
  kvchdicohte(from, moved, to, 2);
  EXPECT_EQ(shadowing->next_same, low);
  EXPECT_EQ(from->nentries, 2);
  EXPECT_EQ(find(to, "m"), moved);
  EXPECT_EQ(moved->did, 2);
  EXPECT_EQ(moved->level, 2);
  EXPECT_EQ(moved->next_same, nullptr);
  EXPECT_EQ(to->nentries, 1);
  (void)placeholder;

  kvhte *declared = find(from, "n", 0);
  // A non-zero type makes the entry non-empty. The untouched placeholder above was replaced, while
  // target_n, with type 9, is kept and shadowed.
  declared->type = 7;
  kvhte *target_n = find(to, "n", 1);
  target_n->type = 9;
  kvchdicohte(from, declared, to, 1);  // same level as a non-empty entry: shadows it
  EXPECT_EQ(find(to, "n"), declared);
  EXPECT_EQ(declared->next_same, target_n);
  EXPECT_EQ(find(from, "n"), nullptr);
  kvchdicohte(to, declared, to, 4);  // same dictionary: nothing
  EXPECT_EQ(declared->level, 1);
  expect_well_formed(from);
  expect_well_formed(to);
}

TEST_F(DictionaryTest, DeleteRecyclesIntoTheLexicon) {
  auto cycle = [this] {
    kvdico *d = kvnewdico(lex_, 0, 0);
    for (int i = 0; i < 40; ++i) find(d, "d" + std::to_string(i), i % 3);
    kvdeldico(d);
  };
  // The first round registers the names and allocates the entries and tables. Later rounds must
  // live on what kvdeldico gave back, so the lexicon's size may not grow again.
  cycle();
  const size_t used = kvlexsize(lex_);
  for (int i = 0; i < 4; ++i) cycle();
  EXPECT_EQ(kvlexsize(lex_), used);
}

TEST_F(DictionaryTest, RandomScopesAgreeWithAModel) {
  kvdico *d = kvnewdico(lex_, 0, 0);
  std::map<std::string, std::vector<kvhte *>> model;  // entries per name, innermost last
  // A fixed seed makes every run take the same steps, so a failure can be repeated.
  std::mt19937 rng(7);
  int level = 0;
  for (int step = 0; step < 3000; ++step) {
    const std::string key = "s" + std::to_string(rng() % 60);
    const int op = rng() % 10;
    if (op < 5) {
      // A name that has an entry gives its innermost one even if that lies below the current
      // level, so the model gains an entry only when its stack is empty.
      kvhte *e = find(d, key, level);
      auto &stack = model[key];
      if (stack.empty()) stack.push_back(e);
      EXPECT_EQ(e, stack.back());
    } else if (op < 7 && !model[key].empty() && model[key].back()->level <= level) {
      // The entry moves up only if it lies strictly below the current level; otherwise it is
      // duplicated, which is allowed at an equal level.
      if (model[key].back()->level < level && rng() % 3 == 0)
        kvchlevhte(d, model[key].back(), level);  // the innermost entry moves up
      else
        model[key].push_back(kvduphtentry(d, model[key].back(), level));
    } else if (op < 9) {
      // Ops 5 and 6 also land here when the name has no entry to duplicate.
      level = std::min(level + 1, 20);
    } else {
      level = std::max(level - 1, 0);
      // Forget the entries before the clear frees them.
      for (auto &[k, stack] : model)
        while (!stack.empty() && stack.back()->level > level) stack.pop_back();
      kvclearlevel(d, level);
    }
    if (step % 500 == 0) expect_well_formed(d);
  }
  // Testing model[key] above creates empty stacks for names never added, so this also checks that
  // those names are absent.
  for (auto &[k, stack] : model) EXPECT_EQ(find(d, k), stack.empty() ? nullptr : stack.back()) << k;
  expect_well_formed(d);
}

// The DeathTest suffix makes googletest run this suite before the others. Each EXPECT_EXIT
// statement runs in a child process, so the dictionaries here are unchanged by the failing calls.
class DictionaryDeathTest : public DictionaryTest {};

TEST_F(DictionaryDeathTest, InvalidOperationsAreInternalErrors) {
  kvdico *d = kvnewdico(lex_, 0, 1), *other = kvnewdico(lex_, 0, 2);
  kvhte *e = find(d, "x", 2);
  kvhte *foreign = find(other, "y", 0);
  const auto fatal = ::testing::ExitedWithCode(1);
  EXPECT_EXIT(kvduphtentry(d, e, 1), fatal, "`duphtentry' \\(HTE duplication not possible \\(level\\)\\)");
  EXPECT_EXIT(kvduphtentry(d, foreign, 3), fatal, "`duphtentry' \\(different did in operation\\)");
  EXPECT_EXIT(kvchlevhte(d, foreign, 3), fatal, "`chlevhte' \\(different did in operation\\)");
  kvhte *top = kvduphtentry(d, e, 4);
  // top at 4 shadows e at 2. Raising e to 9 or lowering top to 1 would carry one past the other
  // and reverse which is innermost, so both are refused.
  EXPECT_EXIT(kvchlevhte(d, e, 9), fatal, "`chlevhte' \\(Complex Change Hte Level not implemented\\)");
  EXPECT_EXIT(kvchlevhte(d, top, 1), fatal, "`chlevhte' \\(Complex Change Hte Level not implemented\\)");
  EXPECT_EXIT(kvchdicohte(d, foreign, other, 0), fatal, "`chdicohte' \\(different did in operation\\)");
  // The target has a non-empty x at level 5, so an entry arriving at 3 would have to go beneath
  // it.
  kvhte *higher = find(other, "x", 5);
  higher->type = 1;
  EXPECT_EXIT(kvchdicohte(d, top, other, 3), fatal, "`chdicohte' \\(htl->level>newlevel\\)");
  kvhte *z = find(other, "z", 0);
  // The innermost z in other is empty but shadows another entry, so it can't simply be replaced as
  // a lone placeholder is.
  kvhte *z_empty = kvduphtentry(other, z, 1);
  (void)z_empty;
  kvhte *mine = find(d, "z", 0);
  EXPECT_EXIT(kvchdicohte(d, mine, other, 1), fatal, "`chdicohte' \\(next_same<>NULL\\)");
  EXPECT_EXIT(kvdeldico(nullptr), fatal, "`deldico' \\(NULL\\)");
  EXPECT_EXIT(kvdicoreset(nullptr), fatal, "`dicoreset' \\(NULL\\)");
  EXPECT_EXIT(kvdicosetpres(nullptr), fatal, "`dicosetpres' \\(NULL\\)");
}

}  // namespace

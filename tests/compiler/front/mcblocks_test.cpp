// Blocks, scopes, locals and the symbol list: dissolving blocks, line markers, the
// limits on locals and levels, publishing rules, unused-symbol warnings, version records.
#include <gtest/gtest.h>

#include <string>

#include "compiler/front/mclist.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctree.h"
#include "tests/compiler/front/mcfixture.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Drives the block and symbol machinery directly through the global compiler state kvmcs: a test
// opens a block, declares names at the current level, appends statements, closes the block and
// then reads what is left. closeblock hands the block back when it has to be kept, and returns
// null when the block dissolved or was merged into the enclosing one, so tests check both its
// result and the enclosing block. Names live in kvmcs.maindict under a level and disappear with
// their scope. Tests that provoke a fatal error stand outside the fixture and start and end the
// compiler themselves.
class McBlocks : public McFixture {
 protected:
  // An integer scalar declared at the current level (a local record below level 2).
  kvhte *scalar(const std::string &name) {
    // Looking a name up with a level enters it when it is absent, which is how a new name gets its
    // entry here. Lookups that must not create anything pass KVDICO_FINDONLY.
    kvhte *e = kvfindstring(kvmcs.maindict, name.c_str(), kvmcs.curlevel);
    return declarename(e, STRUCT_REF | 1, mcnew<kvmcscalar>(), kvmcs.curlevel);
  }
  static int count(const kvmcblock *b) {
    int n = 0;
    for (const kvmcstat *c = b->first; c; c = c->next) ++n;
    return n;
  }
};

TEST_F(McBlocks, ABlockHoldingOnlyALineMarkerDissolvesAndNumbersTheNextStatement) {
  kvmcblock *root = kvmcs.curblock;
  openblock(1, 1, MCB_STMT);
  EXPECT_EQ(kvmcs.curlevel, 2);
  appendstat_blk(mksta_line(nullptr, 7));
  EXPECT_EQ(closeblock(), nullptr);
  EXPECT_EQ(kvmcs.curblock, root);
  EXPECT_EQ(kvmcs.curlevel, 1);
  statnode *s = mksta_nop();
  appendstat_blk(s);
  ASSERT_EQ(count(root), 1);
  EXPECT_EQ(root->first->stmt, s);
  EXPECT_EQ(root->first->line, 7);
}

TEST_F(McBlocks, AScopeBlockWithOneStatementIsReturnedAndItsNamesGo) {
  openblock(1, 1, MCB_STMT);
  kvhte *x = scalar("x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->level, 2);
  appendstat_blk(mksta_nop());
  kvmcblock *b = closeblock();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(count(b), 1);
  // KVDICO_FINDONLY matters here: a lookup with a level would create the name again and the check
  // could not succeed.
  EXPECT_EQ(kvfindstring(kvmcs.maindict, "x", KVDICO_FINDONLY), nullptr);
}

TEST_F(McBlocks, ABlockWithoutScopeMergesIntoItsEnclosingBlock) {
  kvmcblock *root = kvmcs.curblock;
  appendstat_blk(mksta_nop());
  openblock(1, 0, MCB_STMT);
  appendstat_blk(mksta_nop());
  appendstat_blk(mksta_nop());
  // Two locals are booked on the inner block so that the merge has something to carry: the
  // enclosing block starts with none and must end with 2. Its statement count goes from 1 to 3 in
  // the same way.
  reglocvar(2, kvmcs.curblock);
  statnode *release = mkstat(nullptr, STA_DELETE);
  pushonclose(kvmcs.curblock, release);
  EXPECT_EQ(closeblock(), nullptr);
  EXPECT_EQ(count(root), 3);
  EXPECT_EQ(root->nblocals, 2);
  ASSERT_NE(root->onclose, nullptr);  // its end statements are kept
  EXPECT_EQ(root->onclose->item, release);
}

TEST_F(McBlocks, LocationsTakeThePendingMarkerLine) {
  kvmcs.curfile = mcintern("m.kav");
  appendstat_blk(mksta_line(nullptr, 42));
  kvmcloc *loc = getcurloc(nullptr, 0);
  EXPECT_EQ(loc->line, 42);
  EXPECT_STREQ(loc->file, "m.kav");
  // With 1 as second argument the pending marker is passed over, while 0 takes its line, 42. After
  // dropmarker the two forms agree on 0.
  EXPECT_EQ(getcurloc(nullptr, 1)->line, 0);  // no source open: line 0
  dropmarker();
  EXPECT_EQ(getcurloc(nullptr, 0)->line, 0);
}

TEST_F(McBlocks, EmptyBlocksSkipMarkersAndEmptyEvaluations) {
  openblock(1, 1, MCB_STMT);
  appendstat_blk(mksta_nop());
  appendstat_blk(mksta_line(mcintern("a.kav"), 3));
  EXPECT_TRUE(isemptyblk(kvmcs.curblock));
  // An evaluation without an expression adds nothing to a block. The same statement kind with an
  // expression, inserted below, is enough to make the block count as filled.
  appendstat_blk(mkstat(nullptr, STA_EVAL));
  EXPECT_TRUE(isemptyblk(kvmcs.curblock));
  insertstat_blk(mkstat(mkexp_int(1), STA_EVAL));
  EXPECT_FALSE(isemptyblk(kvmcs.curblock));
  closeblock();
}

TEST_F(McBlocks, AFrameHolds4092Locals) {
  openblock(0, 1, MCB_PROCEDURE);
  // The names differ so that each declaration takes a slot of its own. This is the largest count
  // that passes; the fatal test further down goes one beyond it.
  for (int i = 0; i < 4092; ++i) scalar("v" + std::to_string(i));
  EXPECT_EQ(kvmcs.curblock->nblocals, 4092);
  kvmcblock *body = closeblock();
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->maxlocals, 4092);
}

TEST_F(McBlocks, LocalsAreReleasedAtTheEndOfTheirBlock) {
  openblock(0, 1, 0);
  kvhte *e = kvfindstring(kvmcs.maindict, "l", kvmcs.curlevel);
  // declarename returns the local record, while e stays the dictionary entry. The checks below
  // need both: scope and type are read from the entry, the release statement refers to the record.
  auto *local = reinterpret_cast<kvmclocal *>(declarename(e, STRUCT_LIST | 1, mcnew<kvmcsetrec>(), kvmcs.curlevel));
  kvhte *lst = e;
  EXPECT_EQ(symscope(lst), MCK_LOCAL);
  // Declaring a list is enough to queue its release on the block: a delete statement whose operand
  // is this very record. The record's count1 is already 1 at this point, before any code has used
  // the list.
  ASSERT_NE(kvmcs.curblock->onclose, nullptr);
  auto *del = static_cast<statnode *>(kvmcs.curblock->onclose->item);
  EXPECT_EQ(stakind(del), STA_DELETE);
  EXPECT_EQ(del->f[0].p, local);
  EXPECT_EQ(local->count1, 1);
  EXPECT_EQ(local->kind, lst->type);
  closeblock();
}

TEST(McBlocksFatal, The4093rdLocalOfARoutineIsFatal) {
  initcompiler(nullptr, 0x10);
  openblock(0, 1, MCB_PROCEDURE);
  auto declare = [] {
    // i runs from 0 to 4092, which is 4093 names. The first 4092 fit and the declaration of v4092
    // throws.
    for (int i = 0; i < 4093; ++i) {
      std::string name = "v" + std::to_string(i);
      kvhte *e = kvfindstring(kvmcs.maindict, name.c_str(), kvmcs.curlevel);
      declarename(e, STRUCT_REF | 1, mcnew<kvmcscalar>(), kvmcs.curlevel);
    }
  };
  CaptureStderr();
  EXPECT_THROW(declare(), mcfatal);
  EXPECT_EQ(GetCapturedStderr(),
            "Kavri: E-1: Internal error in `reglocvar' (Too many local variables).\nFatal error. Exiting.\n");
  endcompiler();
}

TEST_F(McBlocks, Level32700ReportsTooManyLevelsAndCompilationGoesOn) {
  CaptureStderr();
  int opened = 0;
  // Starting from level 1, this opens 32698 blocks and stops at 32699, the last level reached
  // without a message.
  while (kvmcs.curlevel < 32699) {
    openblock(1, 1, MCB_STMT);
    ++opened;
  }
  EXPECT_EQ(GetCapturedStderr(), "");
  exprnode *range = mkexp_node(EXP_ITER | 1, 7);
  CaptureStderr();
  // The index would be declared one level above the current one, at 32700, so it hits the limit
  // before another block does.
  EXPECT_EQ(new_index(nullptr, range), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-2: General error in `new_index' (Too many levels).\n");
  // The level is put back by hand so that the next openblock starts from 32699 whatever the
  // refused new_index did to it.
  kvmcs.curlevel = 32699;
  CaptureStderr();
  openblock(1, 1, MCB_STMT);
  // The block was opened in spite of the message, so it has to be counted: 32699 closes bring
  // level 32700 back to 1.
  ++opened;
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-2: General error in `openblock' (Too many levels).\n");
  EXPECT_EQ(kvmcs.curlevel, 32700);
  EXPECT_EQ(kvmcs.nberrors, 2);  // counted, so the compilation fails at its end
  while (opened--) closeblock();
  EXPECT_EQ(kvmcs.curlevel, 1);
}

// An index is a local: its local record (which the clause links back to and trees
// hold) is counted as a local, and outlives the dictionary entry
// that the loop's scope recycles when it closes.
TEST_F(McBlocks, IndicesAreDeclaredOneLevelUpAndCounted) {
  openblock(1, 0, MCB_LOOP);
  exprnode *range = mkexp_node(EXP_ITER | 1, 7);
  kvhte *entry = kvfindstring(kvmcs.maindict, "i", 2);
  kvhte *i = new_index(entry, range);
  ASSERT_NE(i, nullptr);
  EXPECT_NE(i, entry);
  EXPECT_TRUE(islocalrec(i));
  EXPECT_EQ(treesym(entry), i);  // what a name lookup finds leads to the record
  EXPECT_EQ(treesym(i), i);
  EXPECT_EQ(i->level, 2);
  EXPECT_EQ(i->type, MCK_INDEX | 1 | MCK_LOCAL);
  // The link runs both ways: the index holds its range as value, and the range names the index in
  // f[1].
  EXPECT_EQ(i->value.ptr, range);
  EXPECT_EQ(range->f[1].sym, i);
  EXPECT_EQ(kvmcs.curblock->nblocals, 1);  // a loop's hidden slot is iter_over's
  closeblock();
  EXPECT_EQ(kvmcs.curlevel, 1);
  EXPECT_EQ(kvfindstring(kvmcs.maindict, "i", KVDICO_FINDONLY), nullptr);
  // A later scope's names take the recycled entries; the record stays as it was.
  openblock(1, 0, MCB_LOOP);
  // The second loop uses another name and another element type, so an index that lived in the
  // recycled entry would show a changed name and type below.
  exprnode *other = mkexp_node(EXP_ITER | 2, 7);
  ASSERT_NE(new_index(kvfindstring(kvmcs.maindict, "j", 2), other), nullptr);
  closeblock();
  EXPECT_STREQ(i->name, "i");
  EXPECT_EQ(i->type, MCK_INDEX | 1 | MCK_LOCAL);
  EXPECT_EQ(i->value.ptr, range);
}

TEST_F(McBlocks, PublishingRules) {
  int own = nsregister(mcintern(""), 0);
  ASSERT_EQ(own, 1);
  // This symbol and the plain one below have the same type and the same flag 0; the name alone
  // makes this one public and the other private.
  kvhte *auto_ = kvfindstring(kvmcs.maindict, "@x", 1);
  auto_->type = STRUCT_REF | 1;
  regsymbol(auto_, 0);
  EXPECT_EQ(symscope(auto_), MCK_PUBLIC);

  kvhte *plain = kvfindstring(kvmcs.maindict, "p", 1);
  plain->type = STRUCT_REF | 1;
  regsymbol(plain, 0);
  EXPECT_EQ(symscope(plain), MCK_PRIVATE);
  EXPECT_EQ(plain->did, 1);  // moved into the model's own namespace
  EXPECT_EQ(kvfindstring(nsrecord(1)->dico, "p", KVDICO_FINDONLY), plain);
  // The list is still empty after both calls, so the public @x was not listed either.
  EXPECT_EQ(kvmcs.symlist, nullptr);  // private plain names are not listed without debug info

  kvhte *pub = kvfindstring(kvmcs.maindict, "q", 1);
  pub->type = STRUCT_REF | 1;
  regsymbol(pub, MCB_PUBLIC);
  EXPECT_EQ(symscope(pub), MCK_PUBLIC);
  ASSERT_NE(kvmcs.symlist, nullptr);
  EXPECT_EQ(kvmcs.symlist->item, pub);

  // A metalist goes to a list of its own, metasymlist, and not to symlist.
  kvhte *meta = kvfindstring(kvmcs.maindict, "!parlst", 1);
  meta->type = MCK_METALIST | 3;
  regsymbol(meta, 0);
  ASSERT_NE(kvmcs.metasymlist, nullptr);
  EXPECT_EQ(kvmcs.metasymlist->item, meta);
}

TEST(McBlocksFatal, AnUndefinedSymbolCannotBeListed) {
  initcompiler(nullptr, 0x10);
  CaptureStderr();
  // The lookup has just created the entry, so it has no type yet, and that is what regsymbol
  // refuses.
  EXPECT_THROW(regsymbol(kvfindstring(kvmcs.maindict, "u", 1), 0), mcfatal);
  EXPECT_NE(GetCapturedStderr().find("Adding an undefined symbol to the symbol list"), std::string::npos);
  endcompiler();
}

TEST_F(McBlocks, UnusedSymbolsAreReportedInReverseListOrder) {
  kvhte *a = scalar("a"), *b = scalar("b");
  // These locations are allocated by the test and released at its end. They have to live until
  // warnunused has read the line numbers from them.
  static_cast<kvmcscalar *>(a->value.ptr)->loc = new kvmcloc{mcintern("u.kav"), 3};
  static_cast<kvmcscalar *>(b->value.ptr)->loc = new kvmcloc{mcintern("u.kav"), 4};
  a->type |= MCK_PRIVATE;
  b->type |= MCK_PRIVATE;
  kvlstcell *list = lstcons(&kvmcs.pool, b, lstcons(&kvmcs.pool, a, nullptr));
  CaptureStderr();
  warnunused(list, "r");
  EXPECT_EQ(GetCapturedStderr(),
            "Kavri: W-226 at line 3 of `u.kav': Symbol `a' is never used (r).\n"
            "Kavri: W-226 at line 4 of `u.kav': Symbol `b' is never used (r).\n");
  EXPECT_EQ(kvmcs.nbwarnings, 2);
  delete static_cast<kvmcscalar *>(a->value.ptr)->loc;
  delete static_cast<kvmcscalar *>(b->value.ptr)->loc;
}

TEST_F(McBlocks, VersionRecordsRefuseASecondFromButTakeAnUntil) {
  kvmcproc r{};
  // The sign selects the bound: 3 sets from, and -5 further down sets until to 5. The number of
  // the new record is stored in r, so the later calls find the same record.
  EXPECT_EQ(regsbrver(&r, 3), 0);
  EXPECT_EQ(r.sbrver, 1);
  // A bound is set once. The refused 4 leaves from at 3, and the refused -6 leaves until at 5.
  EXPECT_EQ(regsbrver(&r, 4), 1);
  EXPECT_EQ(regsbrver(&r, -5), 0);
  EXPECT_EQ(regsbrver(&r, -6), 1);
  EXPECT_EQ(kvmcs.sbrversions->from, 3);
  EXPECT_EQ(kvmcs.sbrversions->until, 5);
  // A null routine has a version too, and a second one is refused in the same way.
  EXPECT_EQ(regsbrver(nullptr, 2), 0);
  EXPECT_EQ(regsbrver(nullptr, 2), 1);
}

}  // namespace

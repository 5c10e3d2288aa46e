// The symbol list before writing: declaring names, metadata lists, version lists, and
// which symbols are kept, given a slot or removed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/front/mcdatablk.h"
#include "compiler/front/mclist.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctree.h"
#include "compiler/front/mctypes.h"
#include "tests/compiler/front/mcfixture.h"

namespace {

// Kept outside the fixture because the hook below is a free function and cannot reach fixture
// members; SetUp empties it for each test.
std::vector<kvhte *> slotted;
// Stands in for the routine that hands out slots. It casts the record to a scalar without
// checking, so it suits only symbols whose value points to a kvmcscalar.
void recordslot(kvhte *sym, uint32_t) {
  slotted.push_back(sym);
  static_cast<kvmcscalar *>(sym->value.ptr)->storage = 100;
}

class McSymList : public McFixture {
 protected:
  // The base set-up comes first and the hook last; TearDown goes the other way, so the hook is
  // gone before the base class releases its state.
  void SetUp() override {
    McFixture::SetUp();
    slotted.clear();
    mcnextglobal = recordslot;
  }
  void TearDown() override {
    mcnextglobal = nullptr;
    McFixture::TearDown();
  }
  // A global of any kind with the given record, published as declarations publish.
  kvhte *declare(const char *name, uint32_t kind, void *rec, uint32_t flags) {
    // Kind and record are filled in before regsymbol, which receives only the entry and the flags.
    kvhte *s = kvfindstring(kvmcs.maindict, name, 1);
    s->type = kind;
    s->value.ptr = rec;
    regsymbol(s, flags);
    return s;
  }
  // Gives the names in list order, so that the tests can compare order as well as content.
  static std::vector<std::string> names(const kvlstcell *l) {
    std::vector<std::string> out;
    for (; l; l = l->next) out.push_back(static_cast<kvhte *>(l->item)->name);
    return out;
  }
};

TEST_F(McSymList, DeclaringShadowsOuterLevelsAndRefusesTheSameLevel) {
  kvhte *outer = declare("x", STRUCT_REF | 1, mcnew<kvmcscalar>(), 0);
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(symscope(outer), MCK_PRIVATE);  // a model's global without public flag
  testing::internal::CaptureStderr();
  // Level 1 is where x already lives, so the call yields null and E-109, and the entry stays as it
  // was.
  EXPECT_EQ(declarename(outer, STRUCT_REF | 2, mcnew<kvmcscalar>(), 1), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kavri: E-109: Trying to redefine `x'.\n");
  // Deeper than level 1 the declaration gives the local record of a new entry.
  ASSERT_NE(declarename(outer, STRUCT_REF | 2, mcnew<kvmcscalar>(), 3), nullptr);
  kvhte *inner = kvfindstring(kvmcs.maindict, "x", KVDICO_FINDONLY);
  // The new entry is chained in front of the old one through next_same. A lookup therefore finds
  // level 3 first, while the outer symbol remains reachable behind it.
  EXPECT_EQ(inner->next_same, outer);
  EXPECT_EQ(inner->level, 3);
  EXPECT_EQ(kvfindstring(kvmcs.maindict, "x", KVDICO_FINDONLY), inner);
  // Clearing down to level 1 removes the entry of level 3 and makes the outer x visible again.
  kvclearlevel(kvmcs.maindict, 1);
  EXPECT_EQ(kvfindstring(kvmcs.maindict, "x", KVDICO_FINDONLY), outer);
}

TEST_F(McSymList, KeptSymbolsComeInRegistrationOrderAfterTheMetadata) {
  kvmcs.compflags |= MCF_DEBUG;  // private names are listed too
  kvhte *pub = declare("pub", STRUCT_REF | 1, mcnew<kvmcscalar>(), MCB_PUBLIC);
  declare("priv", STRUCT_REF | 1, mcnew<kvmcscalar>(), 0);
  auto *arr = mcnew<kvmcarray>();
  // The array comes with its storage already set, and the hook is not expected to be called for
  // it.
  arr->storage = 12;
  declare("arr", STRUCT_ARRAY | 2, arr, MCB_PUBLIC);
  declare("dyn", STRUCT_CONST | MCK_DYNAMIC | 1, nullptr, MCB_PUBLIC);
  kvhte *c = declare("c", STRUCT_CONST | 3, const_cast<char *>(mcintern("text")), MCB_PUBLIC);
  // Two routines differ only in their number. The one left as mcnew made it is dropped from the
  // list; the one with number 3 is kept.
  auto *proc = mcnew<kvmcproc>();
  declare("unnumbered", STRUCT_ROUTINE, proc, MCB_PUBLIC);
  auto *numbered = mcnew<kvmcproc>();
  numbered->number = 3;
  declare("numbered", STRUCT_ROUTINE, numbered, MCB_PUBLIC);
  // Parameter names are no symbols of their own in the list: both end up inside the single entry
  // "!parlst".
  regparname("P1");
  regparname("P2");

  // Everything before this call only registers. The call builds the metadata symbols, sorts out
  // which entries stay, and asks for the slots.
  chksymblist();
  EXPECT_EQ(names(kvmcs.symlist), (std::vector<std::string>{"!parlst", "pub", "arr", "c", "numbered"}));
  // The metadata symbols were moved to the front of symlist, leaving their own list empty.
  EXPECT_EQ(kvmcs.metasymlist, nullptr);
  EXPECT_EQ(slotted, (std::vector<kvhte *>{pub}));  // the private scalar was removed instead
  EXPECT_EQ(c->type, STRUCT_CONST | 3u);
  kvhte *parlst = kvfindstring(kvmcs.maindict, "!parlst", KVDICO_FINDONLY);
  ASSERT_NE(parlst, nullptr);
  EXPECT_EQ(parlst->type & ~MCK_SCOPEMASK, MCK_METALIST | 3u);
}

TEST_F(McSymList, VersionListsStartWithTheBaseRecord) {
  // The records are locals whose addresses are registered, so they have to live until chksymblist
  // has run.
  kvmcproc a{}, b{};
  regsbrver(&a, 5);
  regsbrver(&b, -7);
  chksymblist();
  kvhte *ints = kvfindstring(kvmcs.maindict, "!sbrint", KVDICO_FINDONLY);
  kvhte *deps = kvfindstring(kvmcs.maindict, "!sbrdep", KVDICO_FINDONLY);
  ASSERT_NE(ints, nullptr);
  ASSERT_NE(deps, nullptr);
  // One leading integer for the base plus one for each of the two registrations, at four bytes
  // each.
  EXPECT_EQ(static_cast<kvmcmetarec *>(ints->value.ptr)->size, 12u);  // three integers
  EXPECT_EQ(names(kvmcs.symlist), (std::vector<std::string>{"!sbrint", "!sbrdep"}));
}

}  // namespace

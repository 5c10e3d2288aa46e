// Namespaces: registration, the search list, groups, qualified names and lookups.
#include "compiler/front/mcnamespace.h"

#include <gtest/gtest.h>

#include <string>

#include "compiler/front/mcmsg.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctree.h"
#include "tests/compiler/front/mcfixture.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class McNamespace : public McFixture {
 protected:
  const char *in(const char *s) { return mcintern(s); }
};

// Registering a known name returns its existing index and adds the new flags. New names take
// consecutive indexes, so the loop expects each index to equal its counter, with 0 and 1 already
// taken.
TEST_F(McNamespace, RegistrationFindsNamesAndGrowsTheTable) {
  int own = nsregister(nullptr, 0);  // the model's own namespace has the empty name
  EXPECT_EQ(own, 1);
  EXPECT_EQ(nsregister(nullptr, 0x2), 1);
  EXPECT_EQ(nsrecord(1)->flags, 0x2u);
  for (int i = 2; i < 20; ++i) EXPECT_EQ(nsregister(in(("ns" + std::to_string(i)).c_str()), 0), i);
  EXPECT_EQ(nsregister(in("ns7"), MCNS_PACKAGE), 7);
  EXPECT_EQ(nsrecord(7)->flags, MCNS_PACKAGE);
  EXPECT_EQ(nsrecord(7)->dico->did, 7);
  EXPECT_EQ(nsrecord(7)->group, mcnonegroup);
  // Twenty records are in use by now, so the table must have grown, and its unused tail must hold
  // null pointers.
  EXPECT_GT(kvmcs.nscap, 20);
  EXPECT_EQ(kvmcs.nstable[kvmcs.nscap - 1], nullptr);
}

// Both positions in the list matter: a is followed by b, but b is last and has nothing after it,
// and adding either again must still be caught. Index 0 is refused with a different message
// because it is not a valid namespace to add.
TEST_F(McNamespace, AddingTwiceToTheSearchListIsE184) {
  int a = nsregister(in("a"), 0), b = nsregister(in("b"), 0);
  EXPECT_EQ(addtonss(a), 0);
  EXPECT_EQ(addtonss(b), 0);
  CaptureStderr();
  EXPECT_EQ(addtonss(a), 1);
  EXPECT_EQ(addtonss(b), 1);
  EXPECT_EQ(addtonss(0), 1);
  EXPECT_EQ(GetCapturedStderr(),
            "Kavri: E-184: Trying to add several times namespace 'a' to the search list.\n"
            "Kavri: E-184: Trying to add several times namespace 'b' to the search list.\n"
            "Kavri: E-2: General error in `addtonss' (invalid nsid).\n");
  // The refused calls leave the list as it was, still starting at a, and record 0 links to that
  // same first entry.
  EXPECT_EQ(kvmcs.nssearch, nsrecord(a));
  EXPECT_EQ(nsrecord(0)->next, nsrecord(a));
}

TEST_F(McNamespace, LookupsGoThroughTheSearchListInOrder) {
  int a = nsregister(in("a"), 0), b = nsregister(in("b"), 0);
  // The symbol in b is created before the one in a, so finding a's later proves that the search
  // order counts and not the order of creation.
  kvfindstring(nsrecord(b)->dico, "x", 1)->type = STRUCT_REF | 2;
  kvhte *ax = kvfindstring(nsrecord(a)->dico, "x", 1);
  ax->type = STRUCT_REF | 1;
  // Both dictionaries hold x, but neither namespace is on the search list yet, so the lookup finds
  // nothing.
  EXPECT_EQ(nslookup(in("x"), KVDICO_FINDONLY), nullptr);
  addtonss(a);
  addtonss(b);
  EXPECT_EQ(nslookup(in("x"), KVDICO_FINDONLY), ax);
  // No listed namespace has y. With a level in place of KVDICO_FINDONLY the lookup creates the
  // symbol in dictionary 0, not in a or b, and gives it that level.
  kvhte *created = nslookup(in("y"), 3);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->did, 0);
  EXPECT_EQ(created->level, 3);
}

// Each component but the last becomes a namespace symbol in the dictionary of the one before it:
// `pk` in the main dictionary, `sub` inside `pk`, and x inside `sub`. A nested record stores its
// full name, `pk~sub`, while its symbol is only called `sub`.
TEST_F(McNamespace, QualifiedNamesCreateNamespacesAndRejectEmptyComponents) {
  kvhte *x = nsfindstring("pk~sub~x", 1);
  ASSERT_NE(x, nullptr);
  kvhte *pk = kvfindstring(kvmcs.maindict, "pk", KVDICO_FINDONLY);
  ASSERT_NE(pk, nullptr);
  EXPECT_EQ(pk->type, MCK_NAMESPACE);
  auto *ns = static_cast<kvmcns *>(pk->value.ptr);
  EXPECT_STREQ(ns->name, "pk");
  kvhte *sub = kvfindstring(ns->dico, "sub", KVDICO_FINDONLY);
  ASSERT_NE(sub, nullptr);
  EXPECT_STREQ(static_cast<kvmcns *>(sub->value.ptr)->name, "pk~sub");
  EXPECT_EQ(x->did, static_cast<kvmcns *>(sub->value.ptr)->index);
  EXPECT_EQ(nsfindstring("pk~sub~x", KVDICO_FINDONLY), x);
  EXPECT_EQ(nsfindstring("pk~sub~nothing", KVDICO_FINDONLY), nullptr);

  // Typing v as a variable makes `v~y` invalid, since v cannot serve as a namespace. The other two
  // names fail on an empty component, in the middle and at the front.
  kvfindstring(kvmcs.maindict, "v", 1)->type = STRUCT_REF | 1;
  CaptureStderr();
  EXPECT_EQ(nsfindstring("a~~b", 1), nullptr);
  EXPECT_EQ(nsfindstring("~a", 1), nullptr);
  EXPECT_EQ(nsfindstring("v~y", 1), nullptr);
  EXPECT_EQ(GetCapturedStderr(),
            "Kavri: E-180: Identifier 'a~~b' is not valid.\n"
            "Kavri: E-180: Identifier '~a' is not valid.\n"
            "Kavri: E-180: Identifier 'v~y' is not valid.\n");
}

// A symbol that already has a type keeps it and is refused. An untyped one is turned into a
// namespace and marked as in use by the same call.
TEST_F(McNamespace, UsingAVariableAsNamespaceIsRefused) {
  kvhte *v = kvfindstring(kvmcs.maindict, "v", 1);
  v->type = STRUCT_REF | 1;
  CaptureStderr();
  EXPECT_EQ(nsusesym(v), 1);
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-181: 'v' is not a namespace.\n");
  kvhte *n = kvfindstring(kvmcs.maindict, "n", 1);
  EXPECT_EQ(nsusesym(n), 0);
  EXPECT_EQ(n->type, MCK_NAMESPACE);
  EXPECT_EQ(static_cast<kvmcns *>(n->value.ptr)->flags & MCNS_INUSE, MCNS_INUSE);
}

TEST_F(McNamespace, GroupsInAModel) {
  int used = nsregister(in("used"), 0), free_ = nsregister(in("free"), 0);
  nsactivate(used);
  CaptureStderr();
  EXPECT_EQ(nsdefgroup(used, in("p1")), 1);  // a model cannot restrict a namespace it uses
  EXPECT_EQ(GetCapturedStderr(),
            "Kavri: E-183: Namespace 'used' cannot be accessed because of its group definition.\n");
  EXPECT_EQ(nsrecord(used)->flags, MCNS_INUSE);  // still usable
  EXPECT_EQ(nsactivate(used), 0);

  // Defining the group succeeds on a namespace not yet in use, but it marks the namespace as
  // excluded. From then on, both activating it and adding it to the search list fail with E-183.
  EXPECT_EQ(nsdefgroup(free_, in("p1,p2")), 0);
  EXPECT_EQ(nsrecord(free_)->flags & MCNS_EXCLUDED, MCNS_EXCLUDED);
  EXPECT_EQ(nsdefgroup(free_, in("p1,p2")), 0);  // the same text again
  CaptureStderr();
  EXPECT_EQ(nsdefgroup(free_, in("p3")), 1);
  EXPECT_EQ(nsactivate(free_), 1);
  EXPECT_EQ(addtonss(free_), 1);
  EXPECT_EQ(GetCapturedStderr(),
            "Kavri: E-186: Trying to redefine group for 'free' (from 'p1,p2' to 'p3').\n"
            "Kavri: E-183: Namespace 'free' cannot be accessed because of its group definition.\n"
            "Kavri: E-183: Namespace 'free' cannot be accessed because of its group definition.\n");

  // A null group still counts as a definition: it closes the question, so a later real group is a
  // redefinition, and the message shows the null one as `*`.
  int none = nsregister(in("none"), 0);
  EXPECT_EQ(nsdefgroup(none, nullptr), 0);
  CaptureStderr();
  EXPECT_EQ(nsdefgroup(none, in("g")), 1);
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-186: Trying to redefine group for 'none' (from '*' to 'g').\n");
}

// Both namespaces are activated first, the state in which a model is refused any group. The
// package gets through only because its own name is one of the comma-separated entries.
TEST_F(McNamespace, APackageMayOnlyNameItselfInAGroup) {
  kvmcs.compflags |= MCF_PACKAGE | MCF_QUALPRIV;
  kvmcs.modelname = in("pkg");
  int a = nsregister(in("a"), 0), b = nsregister(in("b"), 0);
  nsactivate(a);
  nsactivate(b);
  EXPECT_EQ(nsdefgroup(a, in("other,pkg")), 0);
  EXPECT_EQ(nsrecord(a)->flags & MCNS_EXCLUDED, 0u);
  CaptureStderr();
  EXPECT_EQ(nsdefgroup(b, in("pkgx")), 1);  // a longer name does not count
  EXPECT_NE(GetCapturedStderr().find("E-183"), std::string::npos);
}

// The input is z, b, z without the package's name m. The stored text is sorted, holds z once and
// has m added: `b,m,z`. A fixed order lets group texts written in different orders compare equal.
TEST_F(McNamespace, SetGroupSortsTheNamesWithThePackagesOwn) {
  kvmcs.compflags |= MCF_PACKAGE;
  kvmcs.modelname = in("m");
  kvhte *g = kvfindstring(kvmcs.maindict, "g", 1);
  kvlstcell *names = lstcons(
      &kvmcs.pool, const_cast<char *>(in("z")),
      lstcons(&kvmcs.pool, const_cast<char *>(in("b")), lstcons(&kvmcs.pool, const_cast<char *>(in("z")), nullptr)));
  EXPECT_EQ(setnsgroup(g, names), 0);
  EXPECT_STREQ(static_cast<kvmcns *>(g->value.ptr)->group, "b,m,z");
}

// The prefix of a private symbol depends on the compile flags and on the second argument. With
// MCF_PACKAGE and MCF_QUALPRIV set, passing 1 drops the prefix for the package's own namespace,
// but q in another namespace keeps it. A main dictionary symbol such as r never had one.
TEST_F(McNamespace, PrivateSymbolsOfTheOwnNamespacePrintUnqualifiedInModels) {
  int own = nsregister(in("pkg"), 0);
  kvhte *p = kvfindstring(nsrecord(own)->dico, "p", 1);
  p->type = MCK_PRIVATE | STRUCT_REF | 1;
  EXPECT_STREQ(nsqualname(p, 0), "p");
  kvmcs.compflags |= MCF_PACKAGE | MCF_QUALPRIV;
  EXPECT_STREQ(nsqualname(p, 0), "pkg~p");
  EXPECT_STREQ(nsqualname(p, 1), "p");
  int other = nsregister(in("o"), 0);
  kvhte *q = kvfindstring(nsrecord(other)->dico, "q", 1);
  EXPECT_STREQ(nsqualname(q, 1), "o~q");
  kvhte *r = kvfindstring(kvmcs.maindict, "r", 1);
  EXPECT_STREQ(nsqualname(r, 0), "r");
}

TEST_F(McNamespace, NspcsListsUsedNamespacesWithTheirGroups) {
  EXPECT_EQ(nswritelist(), nullptr);  // no namespace 1
  int own = nsregister(in("pkg"), MCNS_PACKAGE);
  nsactivate(own);
  nsregister(in("unused"), 0);
  int grouped = nsregister(in("g"), 0);
  nsdefgroup(grouped, nullptr);
  // The list is built back to front, so it is reversed before reading. `unused` is missing because
  // it was neither activated nor given a group, while g appears through its group alone. The null
  // group reads as an empty text, hence the two bars at the end.
  kvlstcell *l = lstrev(nswritelist());
  std::string texts;
  for (; l; l = l->next) {
    const char *s = static_cast<exprnode *>(l->item)->f[0].s;
    texts += std::string(s ? s : "") + "|";
  }
  EXPECT_EQ(texts, "pkg|pkg|g||");
}

}  // namespace

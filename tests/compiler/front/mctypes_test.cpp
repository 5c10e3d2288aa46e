// Type registry: one code per canonical name, the names of every constructor, aliases
// of private and special types, union membership, and the limit on type codes.
#include "compiler/front/mctypes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/front/mcdatablk.h"
#include "compiler/front/mckeywords.h"
#include "compiler/front/mclist.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcprogmodel.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctree.h"
#include "tests/compiler/front/mcfixture.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class McTypes : public McFixture {
 protected:
  kvhte *set(const char *name, uint32_t kind = STRUCT_SET | 1) {
    kvhte *e = kvfindstring(kvmcs.maindict, name, 1);
    auto *rec = mcnew<kvmcsetrec>();
    rec->storage = 8;
    // declarename is given no visibility of its own, so it is set through the block flags and then
    // put back; otherwise later declarations in the test would become public as well.
    uint32_t saved = kvmcs.blkflags;
    kvmcs.blkflags |= MCB_PUBLIC;  // a public set unless the test makes it private
    kvhte *s = declarename(e, kind, rec, 1);
    kvmcs.blkflags = saved;
    return s;
  }
  // References to the index sets as the grammar lists them: the last one first.
  kvlstcell *refs(std::initializer_list<kvhte *> sets) {
    kvlstcell *l = nullptr;
    // lstcons prepends, so refs({S, T}) lists T before S, while the type name built from it reads
    // S,T again.
    for (kvhte *s : sets) l = lstcons(&kvmcs.pool, mkexp_symref(s), l);
    return l;
  }
  // Drops the structure and scope bits before the lookup. A code without a record or name gives an
  // empty string, which makes the comparison fail instead of crashing.
  static std::string nameof(uint32_t kind) {
    kvmctype *r = typerecof(kind & MCK_TYPEMASK);
    return r && r->name ? r->name : "";
  }
  // The type codes travel in the key of each cell, and the items stay null.
  kvlstcell *codes(std::initializer_list<uint32_t> v) {
    kvlstcell *l = nullptr;
    for (uint32_t c : v) {
      l = lstappend(&kvmcs.pool, nullptr, l);
      // lstappend returns the head of the list, so the new cell has to be found by walking to the
      // end.
      kvlstcell *last = l;
      while (last->next) last = last->next;
      last->key = c;
    }
    return l;
  }
};

TEST_F(McTypes, TheSameArrayTypeInTwoRoutinesGetsOneCode) {
  kvhte *s = set("S");
  // The type is first made inside one routine and then asked for in another. It must survive
  // closeblock, since the code is shared by the whole compilation.
  openblock(0, 1, MCB_PROCEDURE);
  uint32_t first = newarrtype(1, refs({s}), 1, 0);
  closeblock();
  openblock(0, 1, MCB_FUNCTION);
  uint32_t second = newarrtype(1, refs({s}), 1, 0);
  closeblock();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first & MCK_TYPEMASK, MCT_FIRST);
  EXPECT_EQ(nameof(first), "&(sS)i");
  // The letter after the bracket tells the storage forms apart: s for a fixed array, d for dynamic
  // and hashed, h for dynamic alone. Each form is a type with its own code.
  uint32_t dyn = newarrtype(1 | MCK_DYNAMIC | MCK_HASHED, refs({s}), 1, 0);
  EXPECT_NE(dyn & MCK_TYPEMASK, first & MCK_TYPEMASK);
  EXPECT_EQ(nameof(dyn), "&(dS)i");
  EXPECT_EQ(nameof(newarrtype(2 | MCK_DYNAMIC, refs({s, set("T")}), 2, 0)), "&(hS,T)r");
  kvmctype *r = typerecof(first & MCK_TYPEMASK);
  EXPECT_EQ(r->structure, STRUCT_ARRAY | 1u);
  EXPECT_EQ(r->count, 1);
  EXPECT_EQ(r->flags, 0x45du);
  EXPECT_EQ(r->w2.ndxsets[0], s);
  // The fixed array, the dynamic hashed one and the array over S and T; the repeated request in
  // the second routine added none.
  EXPECT_EQ(kvmcs.ntypes, 3);
}

TEST_F(McTypes, ArrayTypesNeedNamedIndexSets) {
  kvlstcell *bad = lstcons(&kvmcs.pool, mkexp_int(3), nullptr);
  CaptureStderr();
  EXPECT_EQ(newarrtype(1, bad, 1, 0), 0u);
  // A non-zero last argument suppresses the message but not the failure, so a single line is
  // expected for the two calls.
  EXPECT_EQ(newarrtype(1, bad, 1, 1), 0u);  // quiet
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-175: Index sets of array types must be named.\n");
}

TEST_F(McTypes, FourSetKindsOfIntegers) {
  uint32_t hashed = newsettype(1 | MCK_HASHED, 0), range = newsettype(1, 0);
  uint32_t dhashed = newsettype(1 | MCK_HASHED, 1), drange = newsettype(1, 1);
  EXPECT_EQ(nameof(hashed), "&{i");
  EXPECT_EQ(nameof(range), "&{I");
  EXPECT_EQ(nameof(dhashed), "&{di");
  EXPECT_EQ(nameof(drange), "&{dI");
  EXPECT_EQ(kvmcs.ntypes, 4);
  EXPECT_EQ(newsettype(1, 0), range);
  EXPECT_EQ(typerecof(range & MCK_TYPEMASK)->structure, STRUCT_SET | MCK_DYNAMIC | 1);
  EXPECT_EQ(typerecof(dhashed & MCK_TYPEMASK)->structure, 0x80000u | STRUCT_SET | MCK_DYNAMIC | MCK_HASHED | 1);
  EXPECT_EQ(typerecof(range & MCK_TYPEMASK)->flags, 0x47du);
  EXPECT_EQ(nameof(newsettype(2, 1)), "&{dr");
  EXPECT_EQ(nameof(newlisttype(3)), "&[s");
  // An element type without a letter of its own is written as % and three hex digits of its code.
  // The range set was the second type registered, code 11, hence %00b; this list is the seventh,
  // code 16, hence %010 in the next name.
  uint32_t ofset = newlisttype(range & MCK_TYPEMASK);
  EXPECT_EQ(nameof(ofset), "&[%00b");
  EXPECT_EQ(nameof(newcsrtype(ofset & MCK_TYPEMASK)), "&V%010");
}

TEST_F(McTypes, UnionsKeepTheFirstMemberAndFlatten) {
  uint32_t irs = newuniontype(codes({1, 2, 3}));
  EXPECT_EQ(nameof(irs), "&Uirs");
  EXPECT_EQ(nameof(newuniontype(codes({2, 1}))), "&Uri");
  // The first member stays first, the others are sorted and duplicates removed: 1, 3, 2, 3 becomes
  // 1, 2, 3, the type made above. The order 2, 1 keeps 2 in front and so names another type.
  EXPECT_EQ(newuniontype(codes({1, 3, 2, 3})), irs);
  // A union used as a member is replaced by its own members, which gives four in all and no
  // nesting.
  uint32_t nested = newuniontype(codes({4, irs & MCK_TYPEMASK}));
  EXPECT_EQ(nameof(nested), "&Ubirs");
  // Code 0 stands for every type, written as *. It takes in the 1 listed beside it, while the
  // first member, string, is kept.
  EXPECT_EQ(nameof(newuniontype(codes({3, 0, 1}))), "&Us*");
  kvmctype *u = typerecof(nested & MCK_TYPEMASK);
  EXPECT_EQ(u->count, 4);
  EXPECT_TRUE(typeinunion(nested & MCK_TYPEMASK, 2));
  // A union also counts as a member when all of its members are contained, as i, r and s are here.
  EXPECT_TRUE(typeinunion(nested & MCK_TYPEMASK, irs & MCK_TYPEMASK));
  EXPECT_FALSE(typeinunion(irs & MCK_TYPEMASK, 4));
}

TEST_F(McTypes, RoutineReferenceNames) {
  // The arguments are the result type, the number of parameters and their signature. Result type 0
  // writes nothing between F and the bracket.
  EXPECT_EQ(nameof(getproctype(0, 0, "")), "&F()");
  EXPECT_EQ(nameof(getproctype(2, 2, "ri")), "&Fr(ri)");
  EXPECT_EQ(getproctype(2, 2, "ri"), getproctype(2, 2, "ri"));
  kvmctype *r = typerecof(getproctype(2, 2, "ri") & MCK_TYPEMASK);
  EXPECT_EQ(r->structure, 0x5002u);
  EXPECT_EQ(r->count, 2);
  EXPECT_STREQ(r->w1.signature, "ri");
}

TEST_F(McTypes, MpproblemGetsTheAliasAndProblemTypesListReachableCodes) {
  kvhte *mp = kvfindstring(kvmcs.maindict, "mpproblem", 1);
  // MCT_UNREG marks a type that has no code yet; findtypnum replaces it with the next free one,
  // here the first, 10.
  mp->type = STRUCT_USRTYPE | MCT_UNREG;
  auto *rec = mcnew<kvmctype>();
  rec->flags = 0x171;
  rec->structure = STRUCT_PROBLEM;
  mp->value.ptr = rec;
  int code = findtypnum(mp);
  EXPECT_EQ(code, 10);
  kvhte *alias = kvfindstring(kvmcs.maindict, "&P", KVDICO_FINDONLY);
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(symtype(alias), 10u);
  EXPECT_EQ(findtypnum(mp), 10);  // registered once

  kvhte *t = kvfindstring(kvmcs.maindict, "T", 1);
  t->type = STRUCT_USRTYPE | MCT_UNREG;
  auto *trec = mcnew<kvmctype>();
  trec->flags = 0x130;  // a module type: no Kavri flag, no 0x200
  t->value.ptr = trec;
  kvlstcell *comps = lstcons(&kvmcs.pool, mp, lstcons(&kvmcs.pool, t, nullptr));
  // Building the problem type also registers its components: T receives 11, written %00b, before
  // the problem type itself takes 12.
  uint32_t pt = newprobtype(comps);
  EXPECT_EQ(nameof(pt), "&P%00a%00b");
  kvmctype *pr = typerecof(pt & MCK_TYPEMASK);
  EXPECT_EQ(pr->flags, 0x131u);
  // This count is not final: bldtypeblks sets it anew, and the same record then shows 2.
  EXPECT_EQ(pr->count, 1);

  // Before writing, the component block: 0 for `mpproblem`, then the module types.
  kvhte *t2 = kvfindstring(kvmcs.maindict, "T2", 1);
  t2->type = STRUCT_USRTYPE | MCT_UNREG;
  auto *t2rec = mcnew<kvmctype>();
  t2rec->flags = 0x130;
  t2->value.ptr = t2rec;
  // T2 gets its code only now, after T took 11 and the first problem type 12, so it becomes 13.
  // That is the last word expected in the block below.
  uint32_t both = newprobtype(lstcons(&kvmcs.pool, mp, lstcons(&kvmcs.pool, t, lstcons(&kvmcs.pool, t2, nullptr))));
  uint32_t alone = newprobtype(lstcons(&kvmcs.pool, mp, nullptr));
  ASSERT_EQ(bldtypeblks(), 0);
  // The data block can be found only after bldtypeblks has run, since that call makes it and
  // stores its number in the record.
  kvmctype *br = typerecof(both & MCK_TYPEMASK);
  ASSERT_EQ(br->count, 3);
  pmblock *b = findblock(br->w2.datablock);
  ASSERT_NE(b, nullptr);
  const auto *words = static_cast<const uint32_t *>(b->data);
  EXPECT_EQ(std::vector<uint32_t>(words, words + b->count), (std::vector<uint32_t>{0, 11, 13}));
  EXPECT_EQ(pr->count, 2);                               // mpproblem and T
  EXPECT_EQ(typerecof(alone & MCK_TYPEMASK)->count, 0);  // no block: the loader's defaults
}

// `any` is the union of all types: members string and 0, "&Us*" once registered, and a
// member block {3, 0} for the file.
TEST_F(McTypes, AnyIsTheUnionOfAllTypes) {
  initdict();
  kvhte *any = mcany();
  const uint32_t code = static_cast<uint32_t>(findtypnum(any));
  kvhte *alias = kvfindstring(kvmcs.maindict, "&Us*", KVDICO_FINDONLY);
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(symtype(alias), code);
  // The set type in this list is registered after `any` got its code, so membership cannot depend
  // on a list of types fixed at that moment.
  for (uint32_t t : {MCT_INT, MCT_REAL, MCT_STRING, newsettype(MCT_INT, 0) & MCK_TYPEMASK})
    EXPECT_EQ(typeinunion(code, t), 1) << t;
  ASSERT_EQ(bldtypeblks(), 0);
  pmblock *b = findblock(typerecof(code)->w2.datablock);
  ASSERT_NE(b, nullptr);
  const auto *words = static_cast<const uint32_t *>(b->data);
  EXPECT_EQ(std::vector<uint32_t>(words, words + b->count), (std::vector<uint32_t>{3, 0}));
}

TEST_F(McTypes, PrivateCanonicalTypesGetAHexAlias) {
  kvhte *s = set("P");
  // The helper declares a public set, so it is made private here, before the array type that uses
  // it is built.
  s->type |= MCK_PRIVATE;
  uint32_t arr = newarrtype(1, refs({s}), 1, 0);
  EXPECT_EQ(arr >> 20, 0xffeu);
  EXPECT_EQ(nameof(arr), "&(sP)i");
  // The alias is % followed by the code in three hex digits, 10 giving "%00a". It shares the
  // record, whose name stays the canonical one.
  kvhte *alias = kvfindstring(kvmcs.maindict, "%00a", KVDICO_FINDONLY);
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(symtype(alias), 10u);
  EXPECT_EQ(alias->value.ptr, typerecof(10));
}

TEST_F(McTypes, UserTypeNamesShareTheRecord) {
  kvhte *s = set("S");
  uint32_t arr = newarrtype(1, refs({s}), 1, 0);
  // Declaring a name for a registered type adds no type: the name carries the same code and points
  // to the same record.
  kvhte *name = declaretype(kvfindstring(kvmcs.maindict, "A", 1), arr);
  EXPECT_EQ(symtype(name), arr & MCK_TYPEMASK);
  EXPECT_EQ(name->value.ptr, typerecof(arr & MCK_TYPEMASK));
  kvhte *alias = declaretype(kvfindstring(kvmcs.maindict, "I", 1), 1);
  EXPECT_EQ(alias->type & 0xffff, STRUCT_USRTYPE | 1);
  // A name for a basic type has a record of its own, whose structure is just the code of the basic
  // type.
  EXPECT_EQ(typerec(alias)->structure, 1u);
}

TEST_F(McTypes, TypeNamesForMessages) {
  char buf[128] = "";
  // With no type code the bare word for the structure is given; with one, the element type
  // follows.
  typenamebuf(buf, sizeof buf, EXS_SET);
  EXPECT_STREQ(buf, "set");
  buf[0] = '\0';
  typenamebuf(buf, sizeof buf, EXS_LIST | 2);
  EXPECT_STREQ(buf, "list of real");
  EXPECT_STREQ(typenamestr(EXS_ARRAY | 1), "array of integer");
  // A range is named without its element type, unlike lists and arrays.
  EXPECT_STREQ(typenamestr(EXS_RANGE | 1), "range");
  EXPECT_STREQ(typenamestr(4), "boolean");
}

TEST_F(McTypes, ModuleRoutineResultsComeFromTheirSignature) {
  kvhte *foo = kvfindstring(kvmcs.maindict, "foo", 1);
  foo->type = STRUCT_NATTYPE | MCT_UNREG;
  auto *frec = mcnew<kvmctype>();
  frec->flags = 0x2410;  // a module type: no Kavri flag
  foo->value.ptr = frec;
  // Declares a library routine whose result type is still open. The text before the colon of its
  // signature describes the result, the text after it the parameters.
  auto routine = [&](const char *sig) {
    auto *rec = mcnew<kvmclibproc>();
    rec->signature = mcintern(sig);
    kvhte *r = declarename(nullptr, MCK_LIBROUTINE | MCT_UNREG, rec, 1);
    return r;
  };
  // The result is a set whose element type is spelled out as n and the name foo. setfcttyp finds
  // foo in the dictionary, registers what is needed and replaces MCT_UNREG in the routine's kind.
  kvhte *dynset = routine("&{dnfoo:i");
  EXPECT_EQ(setfcttyp(dynset), 0);
  EXPECT_EQ(nameof(dynset->type), "&{dnfoo");
  EXPECT_EQ(typerecof(symtype(dynset))->structure, 0x80000u | STRUCT_SET | MCK_HASHED | symtype(foo));
  kvhte *plain = routine("foo:s");
  EXPECT_EQ(setfcttyp(plain), 0);
  EXPECT_EQ(symtype(plain), symtype(foo));
  kvhte *lst = routine("&[r:");
  EXPECT_EQ(setfcttyp(lst), 0);
  EXPECT_EQ(nameof(lst->type), "&[r");
  // The reference type joins the resolved result type with the parameters after the colon, so
  // "foo:s" becomes "&Ffoo(s)".
  EXPECT_EQ(nameof(getsymproctype(plain)), "&Ffoo(s)");
  CaptureStderr();
  // Three ways to fail: an element letter that lists do not accept, a signature without a colon,
  // and a result type that is not in the dictionary. Each gives 1 and the same message.
  EXPECT_EQ(setfcttyp(routine("&[I:i")), 1);
  EXPECT_EQ(setfcttyp(routine("nocolon")), 1);
  EXPECT_EQ(setfcttyp(routine("bar:i")), 1);
  EXPECT_EQ(GetCapturedStderr(),
            "Kavri: E-308: Parameter string of a native routine corrupted.\n"
            "Kavri: E-308: Parameter string of a native routine corrupted.\n"
            "Kavri: E-308: Parameter string of a native routine corrupted.\n");
  // Both types have a code by now, because setfcttyp registered them above. foo passes silently;
  // the list type is refused with its canonical name.
  EXPECT_TRUE(chkcsttype(symtype(foo)));
  CaptureStderr();
  EXPECT_FALSE(chkcsttype(symtype(lst)));
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-221: Type `&[r' cannot be a constant.\n");
}

TEST(McTypesFatal, Code4095IsTooManyTypes) {
  initcompiler(nullptr, 0x10);
  // Without index sets the requests are not merged, so every call adds a type. With named sets,
  // the second call would already return the first code.
  for (int i = 0; i < 4085; ++i) newarrtype(1, nullptr, 1, 0);
  EXPECT_EQ(kvmcs.ntypes, 4085);
  // Codes start at 10, so the entry at position 4084 has code 4094. The next type would need 4095,
  // which is refused.
  EXPECT_EQ(findtypnum(kvmcs.types[4084]), 4094);
  CaptureStderr();
  EXPECT_THROW(newarrtype(1, nullptr, 1, 0), mcfatal);
  EXPECT_EQ(GetCapturedStderr(),
            "Kavri: E-1: Internal error in `findtypnum' (Too many types!).\nFatal error. Exiting.\n");
  endcompiler();
}

TEST(McTypesFatal, ReferencesNeedARegisteredTarget) {
  initcompiler(nullptr, 0x10);
  CaptureStderr();
  // The name of such a type contains the code of its target, and MCT_UNREG is no real code yet.
  // The caller has to register the target first.
  EXPECT_THROW(newcsrtype(MCT_UNREG), mcfatal);
  EXPECT_NE(GetCapturedStderr().find("kvketypecsr' (non external type)"), std::string::npos);
  endcompiler();
}

}  // namespace

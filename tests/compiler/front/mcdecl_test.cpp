// Declarations, through the parser and directly: the symbols a declarations block
// makes, redefinitions and repeated constants, locals shadowing globals, routines with
// forward declarations, overloads, variable arguments and visibility warnings, array
// types shared between routines, index sets, record types with their field entries,
// completion and recursion, shared constant sets and lists, package symbols, routines
// and parameters, model parameter defaults, compile-time parameter names (control
// parameters, parser_line after a line directive), implicit arrays and `with` bindings;
// and the names of constant groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "compiler/front/mcdatablk.h"
#include "compiler/front/mcdecl.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcprogmodel.h"
#include "compiler/front/mctypes.h"
#include "runtime/exec/kvexec.h"
#include "tests/compiler/front/mcfixture.h"
#include "tests/compiler/front/parsefixture.h"

namespace {

// Base of the tests that compile a whole source text. A test sets a hook before it calls compile:
// `inspect` to look at the declared symbols, `during` to run code at each statement being parsed.
// Hooks copy what they need into locals of the test, because the compiler's data does not outlive
// the compilation.
class Decl : public mctest::ParseTest {
 protected:
  // The entry of a name in the main dictionary or in namespace 1 (private globals).
  static kvhte *find(const char *name) {
    // The main dictionary is tried first, so a public name wins over a private one. Namespace 1
    // may have no record, which is why it is tested before its dictionary is read; a name found in
    // neither gives null.
    kvhte *s = kvfindstring(kvmcs.maindict, name, KVDICO_FINDONLY);
    if (!s && nsrecord(1)) s = kvfindstring(nsrecord(1)->dico, name, KVDICO_FINDONLY);
    return s;
  }
};

TEST_F(Decl, ThinRoadBuildsSetArraysConstantAndScalar) {
  // A failed ASSERT inside the lambda only leaves the lambda, and a hook that is not called fails
  // nothing. Setting the flag on the last line of the hook shows that every check before it was
  // reached.
  bool checked = false;
  inspect = [&] {
    kvhte *S = find("S"), *x = find("x"), *c = find("c"), *N = find("N"), *a = find("a");
    ASSERT_TRUE(S && x && c && N && a);
    EXPECT_EQ(symstruct(S), STRUCT_SET);
    EXPECT_EQ(symtype(S), MCT_INT);
    // Only the scope bits are masked off, so the comparison also proves that no other flag, such
    // as the dynamic or hashed one, is set.
    EXPECT_EQ(x->type & ~MCK_SCOPEMASK, STRUCT_ARRAY | MCT_MPVAR);
    EXPECT_EQ(c->type & ~MCK_SCOPEMASK, STRUCT_ARRAY | MCT_LINCTR);
    auto *xr = static_cast<kvmcarray *>(x->value.ptr);
    ASSERT_EQ(xr->nbndx, 1);
    EXPECT_EQ(xr->ndxsets[0], S);
    EXPECT_EQ(N->type & ~MCK_SCOPEMASK, STRUCT_CONST | MCT_INT);
    // A constant keeps its value in the dictionary entry itself, whereas the array above is
    // reached through a record pointer.
    EXPECT_EQ(N->value.i, 10);
    EXPECT_EQ(a->type & ~MCK_SCOPEMASK, STRUCT_REF | MCT_INT);
    checked = true;
  };
  mctest::Result r = compile(
      "model m\npublic declarations\n S = 1..3\n x: array(S) of mpvar\n c: array(S) of linctr\n N = 10\n"
      " a: integer\nend-declarations\nend-model\n");
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(checked);
}

TEST_F(Decl, RedefinitionsAndRepeatedConstants) {
  mctest::Result r = compile("model m\ndeclarations\n x: integer\n x: integer\nend-declarations\nend-model\n");
  EXPECT_EQ(count(r.messages, "E-109"), 1) << r.messages;
  EXPECT_NE(r.messages.find("Trying to redefine `x'"), std::string::npos) << r.messages;
  EXPECT_EQ(r.status, 1);

  // Repeating a constant with the same value is accepted silently. In the next source the second N
  // = 10 passes and only N = 11 is reported, hence exactly one error.
  r = compile("model m\ndeclarations\n N = 10\n N = 10\nend-declarations\nend-model\n");
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(r.status, 0);
  r = compile("model m\ndeclarations\n N = 10\n N = 10\n N = 11\nend-declarations\nend-model\n");
  EXPECT_EQ(count(r.messages, "E-109"), 1) << r.messages;
  EXPECT_EQ(r.status, 1);
}

TEST_F(Decl, AnArrayTypeInTwoRoutinesHasOneCode) {
  int arrays = -1;
  inspect = [&] {
    arrays = 0;
    // Type names that begin with "&(" are counted as array types. The name may be null for other
    // types, so it is tested before the comparison. Both procedures spell the same array(S) of
    // integer, and the second must find the type made for the first, leaving a count of 1.
    for (int i = 0; i < kvmcs.ntypes; ++i) {
      const char *n = typerec(kvmcs.types[i])->name;
      if (n && std::strncmp(n, "&(", 2) == 0) ++arrays;
    }
  };
  mctest::Result r = compile(
      "model m\ndeclarations\n S = 1..3\nend-declarations\n"
      "procedure p1\ndeclarations\n l: list of array(S) of integer\nend-declarations\nend-procedure\n"
      "procedure p2\ndeclarations\n l: list of array(S) of integer\nend-declarations\nend-procedure\nend-model\n");
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(arrays, 1);
}

TEST_F(Decl, RecordFieldsAreEntriesOfFieldIndexAndCode) {
  int64_t entry = -1;
  uint32_t code = 0, kind = 0;
  inspect = [&] {
    kvhte *R = find("R");
    ASSERT_NE(R, nullptr);
    code = symtype(R);
    char name[32];
    // A field is filed in the main dictionary under a percent sign, the record's type code in
    // three hexadecimal digits, a dot and the field name. For a code of 0x00c, field b would be
    // "%00c.b".
    std::snprintf(name, sizeof name, "%%%03x.b", code);
    kvhte *f = kvfindstring(kvmcs.maindict, name, KVDICO_FINDONLY);
    ASSERT_NE(f, nullptr);
    entry = f->value.i;
    kind = f->type;
  };
  mctest::Result r = compile(
      "model m\ndeclarations\n R = record\n  a: integer\n  b: real\n end-record\nend-declarations\nend-model\n");
  EXPECT_EQ(r.messages, "");
  EXPECT_GE(code, MCT_FIRST);
  // The entry's value packs the field index above the 12 bits of the record's type code. Field b
  // is the second one, index 1, so a code of 0x00c would give 0x100c. The entry's type word holds
  // the type of the field, not that of the record.
  EXPECT_EQ(entry, (1 << 12) | code);
  EXPECT_EQ(kind, STRUCT_RECORD | MCT_REAL);
}

TEST_F(Decl, RecordsDeclaredAgain) {
  // Three sources follow. The same record written twice is accepted; a field that changes from
  // integer to real is a redefinition; and a second version with an array of R inside R is
  // reported as recursion.
  mctest::Result r = compile(
      "model m\ndeclarations\n R = record\n a: integer\n end-record\n R = record\n a: integer\n end-record\n"
      "end-declarations\nend-model\n");
  EXPECT_EQ(r.messages, "");
  r = compile(
      "model m\ndeclarations\n R = record\n a: integer\n end-record\n R = record\n a: real\n end-record\n"
      "end-declarations\nend-model\n");
  EXPECT_EQ(count(r.messages, "E-109"), 1) << r.messages;
  r = compile(
      "model m\ndeclarations\n R = record\n a: integer\n end-record\n R = record\n a: integer\n"
      " b: array(1..2) of R\n end-record\nend-declarations\nend-model\n");
  EXPECT_EQ(count(r.messages, "E-139"), 1) << r.messages;
  EXPECT_NE(r.messages.find("Recursive declaration of record type `R'"), std::string::npos) << r.messages;
}

TEST_F(Decl, DuplicatePackageParameter) {
  // Parameter names are compared without regard to case, so "a" and "A" clash even though they are
  // quoted and have different types. The message shows the name in lower case.
  mctest::Result r =
      compile("package p\nparameters\n \"a\": integer\n \"A\": real\nend-parameters\n1\nend-package\n", "p.kav");
  EXPECT_EQ(count(r.messages, "E-109"), 1) << r.messages;
  EXPECT_NE(r.messages.find("Trying to redefine `a'"), std::string::npos) << r.messages;
  EXPECT_EQ(r.status, 1);
}

class CstGroups : public McFixture {
 protected:
  // Keeps the elements in the order written. That matters here because the names of '[' groups
  // depend on element order.
  static kvlstcell *list(std::initializer_list<exprnode *> v) {
    kvlstcell *l = nullptr;
    for (exprnode *e : v) l = lstappend(&kvmcs.pool, e, l);
    return l;
  }
};

TEST_F(CstGroups, NamesEncodeTheElements) {
  // Integers are written as a sign and base-36 digits: 40 is 1 * 36 + 4, hence "+14". The opening
  // character tells a set from a list and the letter after it gives the element type.
  EXPECT_STREQ(name_intgrp('{', list({mkexp_int(1), mkexp_int(40)}), 2), "{i+1+14");
  EXPECT_STREQ(name_intgrp('[', list({mkexp_int(40), mkexp_int(1)}), 2), "[i+14+1");
  // The most negative integer has no positive counterpart in 32 bits, so its magnitude 2147483648,
  // "zik0zk" in base 36, is the case where a plain negation would overflow.
  EXPECT_STREQ(name_intgrp('[', list({mkexp_int(0), mkexp_int(INT32_MIN)}), 2), "[i+0-zik0zk");
  // After the space each string is preceded by its own length, so "ab" and "c" read 2ab1c and
  // cannot be confused with "a" and "bc". The number before the space is not the element count, as
  // two empty strings give 0. A null string and an empty one are encoded alike.
  EXPECT_STREQ(name_strgrp('[', list({mkexp_str(mcintern("ab")), mkexp_str(mcintern("c"))}), 2), "[s2 2ab1c");
  EXPECT_STREQ(name_strgrp('[', list({mkexp_str(nullptr), mkexp_str(mcintern(""))}), 2), "[s0 00");
  EXPECT_STREQ(name_dblgrp('{', list({mkexp_real(0.0)}), 1), "{r\xff\x03\xff\xff");
  // EXPECT_EQ on two char pointers compares addresses, so both calls must return the very same
  // stored name. The two zeros differ in their sign bit but are equal as numbers, and must not
  // make two groups.
  EXPECT_EQ(name_dblgrp('{', list({mkexp_real(-0.0)}), 1), name_dblgrp('{', list({mkexp_real(0.0)}), 1));
  // 1.0 is 3f f0 00 ...: its two most significant bytes.
  EXPECT_STREQ(name_dblgrp('{', list({mkexp_real(1.0)}), 1), "{r\xff\x03\x3f\xf0");
  // Six values are one more than a byte can hold, which forces a second byte. The first is 5 + 8 +
  // 32 + 64 = 0x6d: the count in the low three bits, then the first, third and fourth values. The
  // second is 1 + 8 = 0x09.
  kvlstcell *six = list({mkexp_true(), mkexp_false(), mkexp_true(), mkexp_true(), mkexp_false(), mkexp_true()});
  // First byte: count 5, values 1,0,1,1,0 in bits 3-7; second: count 1, value 1.
  EXPECT_STREQ(name_loggrp('[', six, 6), "[b\xff\x6d\x09");
}

TEST_F(CstGroups, EqualConstantListsShareOneSymbol) {
  // Every call of mk builds new nodes, so the shared symbol can only come from the equal contents.
  // Since the list is taken as newest first, 1, 40 here means 40 then 1 in source order, and the
  // name is "[i+14+1".
  auto mk = [] { return mkexp_constlist(EXT_INT, list({mkexp_int(1), mkexp_int(40)})); };  // stored newest first
  exprnode *a = cstlistgrp(mk()), *b = cstlistgrp(mk());
  // The constant list has been replaced by a reference to a symbol; this must hold before f[0].sym
  // can be read.
  ASSERT_EQ(expgroup(a), EXP_REF);
  EXPECT_STREQ(a->f[0].sym->name, "[i+14+1");
  EXPECT_EQ(a->f[0].sym, b->f[0].sym);
  EXPECT_EQ(symstruct(a->f[0].sym), STRUCT_LIST);
}

TEST_F(CstGroups, CaseValuesSortedWithoutDuplicates) {
  // The count is passed in and updated: 4 values go in, the repeated 3 is dropped, and 3 comes
  // back. The value of an integer constant is read from the node's aux.
  int n = 4;
  kvlstcell *s = sortcstlist(EXT_INT, list({mkexp_int(3), mkexp_int(1), mkexp_int(3), mkexp_int(2)}), &n, nullptr);
  std::string got;
  for (; s; s = s->next) got += std::to_string(static_cast<exprnode *>(s->item)->aux);
  EXPECT_EQ(got, "123");
  EXPECT_EQ(n, 3);
}

}  // namespace

namespace {

// The parameter index read by a call of the virtual machine's inline function 17, which
// reads control parameters, or -1.
int ctrlparindex(const exprnode *e) {
  // For a call node, aux packs the function number above four low bits that hold the kind of call.
  // The whole word is compared, so another function, or function 17 called in another way, is
  // rejected. The parameter index is then the aux of the first argument.
  if (!e || expgroup(e) != EXP_CALL || e->aux != (17u << 4 | CALL_INLINE)) return -1;
  const auto *args = e->f[0].l;
  return args ? static_cast<int>(static_cast<const exprnode *>(args->item)->aux) : -1;
}

TEST_F(Decl, CompileTimeParameterNames) {
  std::vector<int> lines;
  std::vector<int> zerotol;
  std::string file;
  // The hook runs once for each of the two statements `1` and `2`. That leaves two entries in
  // `lines` and, with two lookups a run, four in `zerotol`.
  during = [&] {
    exprnode *l = predefsym("parser_line", nullptr, nullptr);
    lines.push_back(l && exptype(l) == EXT_INT ? static_cast<int>(l->aux) : -1);
    // Both spellings must lead to the same index, as control parameter names ignore case.
    zerotol.push_back(ctrlparindex(predefsym("ZEROTOL", nullptr, nullptr)));
    zerotol.push_back(ctrlparindex(predefsym("zerotol", nullptr, nullptr)));
    exprnode *v = predefsym("model_version", nullptr, nullptr);
    file = v && v->f[0].s ? v->f[0].s : "";
  };
  mctest::Result r = compile("model m\n1\n#line 100\n\n2\nend-model\n");
  EXPECT_EQ(r.messages, "");
  int type = 0;
  // The expected index is looked up in the runtime's own table, so the test does not depend on the
  // position of the parameter there.
  int index = kvfindvimapar("zerotol", &type);
  ASSERT_GE(index, 0);
  EXPECT_EQ(zerotol, (std::vector<int>{index, index, index, index}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], 101);  // the line after the directive is line 100
  // The model declares no version, and the name still yields a string.
  EXPECT_EQ(file, "0.0.0");
}

TEST_F(Decl, UnknownParameterName) {
  // The lookup needs a running compilation for its message to be collected, so it is made while
  // the single statement is parsed.
  during = [] { predefsym("nosuchparam", nullptr, nullptr); };
  mctest::Result r = compile("model m\n1\nend-model\n");
  EXPECT_NE(r.messages.find("E-122"), std::string::npos) << r.messages;
  EXPECT_NE(r.messages.find("Control parameter `nosuchparam' unknown"), std::string::npos) << r.messages;
}

}  // namespace

namespace {

TEST_F(Decl, LocalsShadowGlobalsAndRoutinesAreDefinedOnce) {
  // A local x may shadow the global one, and a forward declaration followed by its body is one
  // definition, so nothing is reported.
  mctest::Result r = compile(
      "model m\npublic declarations\n x: integer\nend-declarations\n"
      "forward procedure p\nprocedure p\ndeclarations\n x: integer\nend-declarations\nend-procedure\nend-model\n");
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(r.status, 0);
  // Two bodies with the same parameter list are a redefinition. In the source after it the second
  // p takes an integer, which makes it an overload, so no error at all is expected.
  r = compile("model m\nprocedure p\n1\nend-procedure\nprocedure p\n1\nend-procedure\nend-model\n");
  EXPECT_EQ(count(r.messages, "E-109"), 1) << r.messages;
  r = compile("model m\nprocedure p\n1\nend-procedure\nprocedure p(a: integer)\n1\nend-procedure\nend-model\n");
  EXPECT_EQ(count(r.messages, "E-"), 0) << r.messages;
}

}  // namespace

namespace {

TEST_F(Decl, EqualConstantSetsAndListsShareOneRecord) {
  bool checked = false;
  inspect = [&] {
    kvhte *s1 = find("S1"), *s2 = find("S2"), *l1 = find("L1"), *l2 = find("L2"), *l3 = find("L3");
    ASSERT_TRUE(s1 && s2 && l1 && l2 && l3);
    // Also used on the lists below, whose records are read through the same type to reach the
    // owner.
    auto rec = [](kvhte *s) { return static_cast<kvmcsetrec *>(s->value.ptr); };
    EXPECT_EQ(s1->type & ~MCK_SCOPEMASK, STRUCT_SET | MCK_HASHED | MCT_INT);
    // S2 is written {40, 1, 40}. Sets are sorted and lose their duplicates before they are named,
    // so it gets the same name as {1, 40}. The two symbols are compared by the owner of their
    // records, the constant group's symbol.
    EXPECT_STREQ(rec(s1)->owner->name, "{i+1+14");
    EXPECT_EQ(rec(s1)->owner, rec(s2)->owner);
    EXPECT_EQ(l1->type & ~MCK_SCOPEMASK, STRUCT_LIST | MCT_STRING);
    EXPECT_EQ(l1->value.ptr, l2->value.ptr);  // the constant list's own record
    EXPECT_STREQ(rec(l1)->owner->name, "[s2 2ab1c");
    // Lists keep their order, so ["c", "ab"] is a different constant from ["ab", "c"] and needs a
    // record of its own.
    EXPECT_NE(l3->value.ptr, l1->value.ptr);
    checked = true;
  };
  mctest::Result r = compile(
      "model m\npublic declarations\n S1 = {1, 40}\n S2 = {40, 1, 40}\n L1 = [\"ab\", \"c\"]\n"
      " L2 = [\"ab\", \"c\"]\n L3 = [\"c\", \"ab\"]\nend-declarations\nend-model\n");
  EXPECT_EQ(r.messages, "");
  EXPECT_TRUE(checked);
}

}  // namespace

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Base of the tests that call the declaration functions directly, with no source text to parse.
// Errors go to stderr here, so a test captures that stream around the call and compares the text.
class DeclUnit : public McFixture {
 protected:
  // The last argument is a block level, not KVDICO_FINDONLY, so a name that nobody has declared
  // yet still yields an entry to pass to a declaration function.
  static kvhte *entry(const char *name) { return kvfindstring(kvmcs.maindict, name, 1); }
  static std::vector<kvhte *> required;
  // Static, like the vector it fills, because the compiler's hook is a plain function pointer and
  // cannot carry a fixture object.
  static void onreqmt(kvhte *s, const char *) { required.push_back(s); }
  void SetUp() override {
    McFixture::SetUp();
    // The vector is static and outlives each test, so symbols recorded by the previous one must be
    // dropped.
    required.clear();
    mcsetreqmt = onreqmt;
  }
  void TearDown() override {
    // The hook is global; left set, it would still be called in tests of other fixtures.
    mcsetreqmt = nullptr;
    McFixture::TearDown();
  }
  // A parameter as declarename gives it inside a routine: a local record.
  static kvhte *param(uint32_t kind) {
    // The parameter has no name and belongs to a block of its own that is closed at once. The
    // number of locals is put back to 0 first, so closeblock finds none to account for. The record
    // remains usable afterwards and goes into parameter lists.
    openblock(0, 1, MCB_PROCEDURE);
    auto *p = declarename(nullptr, kind, nullptr, 0);
    kvmcs.curblock->nblocals = 0;
    closeblock();
    return p;
  }
};
std::vector<kvhte *> DeclUnit::required;

TEST_F(DeclUnit, PackageSymbolsGetTheirStorageOrWait) {
  kvhte *x = entry("x");
  // The last argument says whether the package defines the symbol, and the number before the name
  // is its storage. A result of 0 means accepted. Defining x again with storage 44 returns 1 and
  // reports it.
  EXPECT_EQ(declpkgsym("pk", x, STRUCT_REF | MCT_INT, 40, nullptr, 1), 0);
  EXPECT_EQ(static_cast<kvmcscalar *>(x->value.ptr)->storage, 40);
  CaptureStderr();
  EXPECT_EQ(declpkgsym("pk", x, STRUCT_REF | MCT_INT, 44, nullptr, 1), 1);
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-302: The symbol `x' from `pk' cannot be defined (redefinition).\n");

  kvhte *w = entry("w");  // declared but not defined: waits with -2
  EXPECT_EQ(declpkgsym("pk", w, STRUCT_REF | MCT_REAL, 0, nullptr, 0), 0);
  EXPECT_EQ(static_cast<kvmcscalar *>(w->value.ptr)->storage, -2);
  EXPECT_TRUE(isreqmt(w));

  kvhte *r = entry("r");  // a requirement word: defined and required by the package
  // The high bit of the storage word marks the requirement. The hook has recorded r alone, so
  // neither the defined x nor the waiting w went through it.
  EXPECT_EQ(declpkgsym("pk", r, STRUCT_REF | MCT_INT, static_cast<int32_t>(0x80000012u), nullptr, 1), 0);
  EXPECT_EQ(required, std::vector<kvhte *>{r});

  kvhte *l = entry("l");  // an alias of a constant group
  // No type is given: it comes from the group's name, where "[s" means a list of strings. The
  // alias then shares the record that nameconstlist returns for that name.
  EXPECT_EQ(declpkgsym("pk", l, 0, 0, mcintern("[s2 2ab1c"), 1), 0);
  EXPECT_EQ(l->type & (MCK_TYPEMASK | MCK_STRUCTMASK), STRUCT_LIST | MCT_STRING);
  EXPECT_EQ(l->value.ptr, nameconstlist("[s2 2ab1c", 0, 0)->value.ptr);

  CaptureStderr();
  // The two results are added, and a sum of 1 means one refusal. Storage 0 is accepted for a
  // defined symbol, while "x" does not name a constant group and cannot be aliased.
  EXPECT_EQ(declpkgsym("pk", entry("bad"), STRUCT_REF | MCT_INT | 0, 0, nullptr, 1) +
                declpkgsym("pk", entry("bad2"), 0, 0, mcintern("x"), 1),
            1);
  EXPECT_NE(GetCapturedStderr().find("E-326: Invalid definition for symbol `bad2' from `pk'"), std::string::npos);
}

TEST_F(DeclUnit, PackageRoutinesAreImportedOrRequired) {
  kvhte *f = entry("f");
  kvhte *a = declextproc("pk", f, STRUCT_ROUTINE | MCT_INT, 1, mcintern("i"), 0, 1);
  ASSERT_EQ(a, f);
  EXPECT_EQ(procrec(a)->state, 3u);
  // Declared again with the same signature, this time without a definition, the routine gives back
  // the existing entry instead of an overload.
  EXPECT_EQ(declextproc("pk", f, STRUCT_ROUTINE | MCT_INT, 1, mcintern("i"), 0, 0), a);
  kvhte *b = declextproc("pk", f, STRUCT_ROUTINE | MCT_INT, 1, mcintern("r"), 1, 1);  // another overload
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  // The new overload is linked in front of the older one. Its sixth argument differs from that of
  // the first call, and only this routine has been passed to the requirement hook.
  EXPECT_EQ(b->next_same, a);
  EXPECT_EQ(required, std::vector<kvhte *>{b});
  CaptureStderr();
  // A name that already stands for functions cannot also take a procedure, so null comes back and
  // no overload is added.
  EXPECT_EQ(declextproc("pk", f, STRUCT_ROUTINE, 0, nullptr, 0, 1), nullptr);  // a procedure
  EXPECT_NE(GetCapturedStderr().find("E-302"), std::string::npos);
}

TEST_F(DeclUnit, SignaturesOfParameterLists) {
  kvlstcell *params = nullptr;
  params = lstappend(&kvmcs.pool, param(STRUCT_REF | MCT_INT), params);
  params = lstappend(&kvmcs.pool, param(STRUCT_SET | MCK_HASHED | MCT_STRING), params);
  params = lstappend(&kvmcs.pool, param(STRUCT_SET | MCK_DYNAMIC | MCT_INT), params);
  params = lstappend(&kvmcs.pool, param(STRUCT_LIST | MCK_MARK | MCT_REAL), params);  // not last: a list
  params = lstappend(&kvmcs.pool, param(STRUCT_LIST | MCK_MARK | MCT_INT), params);   // last: variable arguments
  int n = 0, flags = 0;
  EXPECT_STREQ(bldsignature(params, &n, &flags), "iEsILr*");
  // Five parameters are passed but the closing variable-argument list is not counted. Its presence
  // is returned in the flags instead, as MCK_DYNAMIC.
  EXPECT_EQ(n, 4);
  EXPECT_EQ(flags, static_cast<int>(MCK_DYNAMIC));
}

TEST_F(DeclUnit, ARoutineTakesAtMost254Parameters) {
  kvlstcell *params = nullptr;
  kvhte *p = param(STRUCT_REF | MCT_INT);
  // The same parameter is linked 255 times, one more than allowed. Only the length of the list
  // matters, as the routine is refused and never gets a signature.
  for (int i = 0; i < 255; ++i) params = lstcons(&kvmcs.pool, p, params);
  CaptureStderr();
  EXPECT_EQ(declareproc(entry("big"), MCT_INT, params, 0), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-2: General error in `declareproc' (too many parameters).\n");
}

TEST_F(DeclUnit, AutomaticSetNamesInOrderOfFirstUse) {
  // Set a is created first, but b is the first to be asked for its name and so gets number 0.
  // Asking again for b must not use up another number.
  kvhte *a = nameconstset("{i+1+2", 0, 5), *b = nameconstset("{s1 1a", 0, 6);
  EXPECT_STREQ(getsetname(b), "@0000");
  EXPECT_STREQ(getsetname(a), "@0001");
  EXPECT_STREQ(getsetname(b), "@0000");
  // The automatic name is a dictionary entry of its own that points to the same record as the set.
  kvhte *alias = kvfindstring(kvmcs.maindict, "@0001", KVDICO_FINDONLY);
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(alias->value.ptr, a->value.ptr);
  EXPECT_EQ(getcsttyp("{i+1+2"), STRUCT_SET | MCK_HASHED | MCT_INT);
  EXPECT_EQ(getcsttyp("{I+1+2"), STRUCT_SET | MCT_INT);
  EXPECT_EQ(getcsttyp("[r\xff"), STRUCT_LIST | MCT_REAL);
  EXPECT_EQ(getcsttyp("{A%00c"), STRUCT_SET | MCK_HASHED | 12u);
}

TEST_F(DeclUnit, RecordFieldCountAndNameLists) {
  std::vector<uint32_t> types(1024, MCT_INT);
  std::vector<const char *> names(1024);
  for (size_t i = 0; i < names.size(); ++i) names[i] = mcintern(("f" + std::to_string(i)).c_str());
  kvmcs.blkflags |= MCB_PUBLIC;
  // 1023 fields is the largest record accepted. With 1024 the result is type code 0, which stands
  // for failure throughout these tests.
  EXPECT_NE(mketyperecord(nullptr, 1023, types.data(), names.data(), 1), 0u);
  CaptureStderr();
  EXPECT_EQ(mketyperecord(nullptr, 1024, types.data(), names.data(), 1), 0u);
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-2: General error in `mketyperecord' (too many fields for a record).\n");

  // A package exports public fields; its private ones keep their place unnamed.
  uint32_t t3[] = {MCT_INT, MCT_REAL | MCK_PRIVATE, MCT_REAL | MCK_PRIVATE};
  const char *n3[] = {mcintern("a"), mcintern("b"), mcintern("c")};
  // The private fields b and c together leave a single "." after "a", so the list has two items
  // for three fields.
  uint32_t code = mketyperecord(nullptr, 3, t3, n3, 0);
  ASSERT_NE(code, 0u);
  kvlstcell *l = typerecof(code)->w1.fieldnames;
  ASSERT_EQ(lstlen(l), 2);
  EXPECT_STREQ(static_cast<exprnode *>(l->item)->f[0].s, "a");
  EXPECT_STREQ(static_cast<exprnode *>(l->next->item)->f[0].s, ".");
  // With no public field there is nothing to export and the list is null, not a lone ".". A
  // private field may also come without a name.
  uint32_t allpriv[] = {MCT_INT | MCK_PRIVATE};
  const char *none[] = {nullptr};
  uint32_t hidden = mketyperecord(nullptr, 1, allpriv, none, 0);
  EXPECT_EQ(typerecof(hidden)->w1.fieldnames, nullptr);
}

TEST_F(DeclUnit, ARecordKnownByItsPublicFieldsIsCompleted) {
  kvhte *R = entry("R");
  kvmcs.blkflags |= MCB_PUBLIC;
  uint32_t two[] = {MCT_INT, MCT_REAL};
  const char *n2[] = {mcintern("a"), mcintern("b")};
  // The first call declares R with its public fields only. The full definition then adds a private
  // c and must return the same code, since whatever already refers to R does so by that code.
  uint32_t code = chkrecdef(R, 2, two, n2, 0);
  ASSERT_NE(code, 0u);
  uint32_t three[] = {MCT_INT, MCT_REAL, MCT_STRING | MCK_PRIVATE};
  const char *n3[] = {mcintern("a"), mcintern("b"), mcintern("c")};
  EXPECT_EQ(chkrecdef(R, 3, three, n3, 1), code);
  // The number of fields is in the low 16 bits of this word, so the rest is masked off.
  EXPECT_EQ(typerecof(code)->count & 0xffff, 3);
  CaptureStderr();
  // A first field a of type real contradicts the integer one already known, so this is a
  // redefinition and not a completion.
  uint32_t other[] = {MCT_REAL};
  EXPECT_EQ(chkrecdef(R, 1, other, n2, 1), 0u);
  EXPECT_NE(GetCapturedStderr().find("E-109"), std::string::npos);
}

// Before writing: a record defined by the compilation (state 1) or elsewhere (2) is
// complete and carries its field-name block; one only declared (state 0) is incomplete.
TEST_F(DeclUnit, RecordBlocksAndTheIncompleteMark) {
  kvmcs.blkflags |= MCB_PUBLIC;
  uint32_t types[] = {MCT_INT, MCT_STRING};
  const char *names[] = {mcintern("a"), mcintern("b")};
  uint32_t defined = mketyperecord(entry("D"), 2, types, names, 1);
  uint32_t elsewhere = mketyperecord(entry("E"), 2, types, names, 2);
  uint32_t declared = mketyperecord(entry("F"), 2, types, names, 0);
  ASSERT_TRUE(defined && elsewhere && declared);
  // The blocks and the mark are read only after this step, which works through all the types at
  // once and returns 0 on success.
  ASSERT_EQ(bldtypeblks(), 0);
  for (uint32_t code : {defined, elsewhere}) {
    const kvmctype *t = typerecof(code);
    // Bit 0x80000 of the structure word is the mark for an incomplete type.
    EXPECT_EQ(t->structure & 0x80000u, 0u) << code;
    const pmblock *b = findblock(t->fieldnamesblk);
    ASSERT_NE(b, nullptr) << code;
    EXPECT_EQ(b->count, 2u);
    EXPECT_NE(findblock(t->w3.datablock), nullptr);
  }
  EXPECT_EQ(typerecof(declared)->structure & 0x80000u, 0x80000u);
}

TEST_F(DeclUnit, APackageArrayNeedsPublicSets) {
  kvmcs.compflags |= MCF_PACKAGE;
  // The order matters: S is declared before the public flag is set and stays private, while the
  // array declared after it is public. A package cannot export an array whose index set has no
  // public name.
  kvhte *s = declarename(entry("S"), STRUCT_SET | MCT_INT, nullptr, 1);  // private
  kvlstcell *ndx = lstcons(&kvmcs.pool, mkexp_symref(s), nullptr);
  kvmcs.blkflags |= MCB_PUBLIC;
  CaptureStderr();
  kvhte *a = declarename(entry("a"), STRUCT_ARRAY | MCT_REAL, ndx, 1);
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-2: General error in `makendxnames' (a set is not valid).\n");
  // The error does not stop the declaration. The array exists, but without its list of index set
  // names.
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(static_cast<kvmcarray *>(a->value.ptr)->ndxnames, nullptr);
}

}  // namespace

namespace {

TEST_F(DeclUnit, AnUndeclaredArrayTakesItsIndexSetsFromItsSubscripts) {
  kvhte *S = declarename(entry("S"), STRUCT_SET | MCK_HASHED | MCT_STRING, nullptr, 1);
  openblock(1, 0, MCB_LOOP);
  // Builds by hand what a loop `i in S` would give: an iterator clause over strings whose set is
  // S. The index declared from it is then the source of the array's first index set.
  exprnode *clause = mkexp_node(EXP_ITER | EXT_STRING, 7);
  clause->f[2].sym = S;
  kvhte *i = new_index(kvfindstring(kvmcs.maindict, "i", 2), clause);
  ASSERT_NE(i, nullptr);
  // The list holds 3 and then i. Subscripts are kept newest first, so this is the reference A(i,
  // 3), which is why S is expected at position 0.
  kvlstcell *subs = lstappend(&kvmcs.pool, mkexp_symref(i), lstcons(&kvmcs.pool, mkexp_int(3), nullptr));
  kvhte *A = autoarray(entry("A"), subs, MCT_REAL);
  ASSERT_NE(A, nullptr);
  auto *a = static_cast<kvmcarray *>(A->value.ptr);
  ASSERT_EQ(a->nbndx, 2);
  EXPECT_EQ(a->ndxsets[0], S);        // source order: the loop index last
  EXPECT_EQ(a->ndxsets[1], nullptr);  // the constant range 3..3
  EXPECT_EQ(A->type & (MCK_STRUCTMASK | MCK_TYPEMASK), STRUCT_ARRAY | MCT_REAL);
  closeblock();
  // The array is first used inside the loop, but the statement that creates its storage is in the
  // frame's block. Placed in the loop, it would be run on every pass.
  ASSERT_NE(kvmcs.frameblock->last, nullptr);  // storage from the start of the frame
  EXPECT_EQ(stakind(kvmcs.frameblock->last->stmt), STA_NEWSTG);
}

TEST_F(Decl, PackageParametersDeclareTheirAccessRoutines) {
  bool checked = false;
  inspect = [&] {
    kvmcns *own = nsrecord(1);
    ASSERT_NE(own, nullptr);
    // The package has one integer and one string parameter, so it gets a getter for each of these
    // types and a setter. There is no real parameter, hence no getrparam.
    for (const char *name : {"getiparam", "getsparam", "setparam"}) {
      kvhte *r = kvfindstring(own->dico, name, KVDICO_FINDONLY);
      ASSERT_NE(r, nullptr) << name;
      EXPECT_EQ(symstruct(r), STRUCT_ROUTINE) << name;
    }
    EXPECT_EQ(kvfindstring(own->dico, "getrparam", KVDICO_FINDONLY), nullptr);
    kvhte *set = kvfindstring(own->dico, "setparam", KVDICO_FINDONLY);
    std::vector<std::string> sigs;
    // The setter has one overload for each type of value: the parameter name as a string, then an
    // integer or a string. The signatures are sorted because the order of the chain is not part of
    // the test.
    for (kvhte *o = set; o; o = o->next_same) sigs.push_back(procrec(o)->signature);
    std::sort(sigs.begin(), sigs.end());
    EXPECT_EQ(sigs, (std::vector<std::string>{"si", "ss"}));
    EXPECT_EQ(kvmcs.options & 0x8, 0x8);
    kvhte *meta = kvfindstring(kvmcs.maindict, "!.p", KVDICO_FINDONLY);
    ASSERT_NE(meta, nullptr);
    // getparam of a package parameter calls the package's own getter.
    kvmcparowner owner{};
    exprnode *g = predefsym("Size", &owner, nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(owner.owner, kvfindstring(own->dico, "getiparam", KVDICO_FINDONLY));
    EXPECT_STREQ(owner.name, "size");
    checked = true;
  };
  mctest::Result r =
      compile("package p\nparameters\n \"Size\": integer\n \"tag\": string\nend-parameters\n1\nend-package\n", "p.kav");
  EXPECT_EQ(r.messages, "");
  EXPECT_TRUE(checked);
}

TEST_F(Decl, ModelParametersAndTheirDefaults) {
  // A comparison is not accepted as a default, even between two constants. No hook is set yet, so
  // the checks below apply to the second source only.
  mctest::Result r = compile("model m\nparameters\n P = 3\n Q = 1.0 < 1.5\nend-parameters\n1\nend-model\n");
  EXPECT_EQ(count(r.messages, "E-114"), 1) << r.messages;  // not a constant of a basic type
  bool checked = false;
  inspect = [&] {
    kvhte *p = find("P");
    ASSERT_NE(p, nullptr);
    // P itself is a reference, since its value can be given from outside the source. The default
    // is therefore kept apart, as a constant in an entry named "=P".
    EXPECT_EQ(p->type & (MCK_STRUCTMASK | MCK_TYPEMASK | MCK_MARK), STRUCT_REF | MCT_INT | MCK_MARK);
    kvhte *d = kvfindstring(kvmcs.maindict, "=P", KVDICO_FINDONLY);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->type & ~MCK_SCOPEMASK, STRUCT_CONST | MCT_INT);
    EXPECT_EQ(d->value.i, 3);
    checked = true;
  };
  r = compile("model m\noptions xbim\nparameters\n P = 3\nend-parameters\n1\nend-model\n");
  EXPECT_EQ(r.messages, "");
  EXPECT_TRUE(checked);
}

TEST_F(Decl, RoutinesKeepTheirFirstVisibilityAndLocalsMayNotHideParameters) {
  // The forward declaration does not say public, so p is private, and the later `public` only
  // draws a warning. In q, a local may hide a global but not a parameter of its own routine.
  mctest::Result r = compile(
      "model m\nforward procedure p\npublic procedure p\n1\nend-procedure\n"
      "procedure q(a: integer)\ndeclarations\n a: real\nend-declarations\nend-procedure\nend-model\n");
  EXPECT_EQ(count(r.messages, "W-227"), 1) << r.messages;
  EXPECT_NE(r.messages.find("Subroutine `p' was previously declared private at line 2 of"), std::string::npos)
      << r.messages;
  EXPECT_EQ(count(r.messages, "E-165"), 1) << r.messages;
  EXPECT_NE(r.messages.find("Declaration of `a' hides a parameter"), std::string::npos) << r.messages;
}

}  // namespace

namespace {

TEST_F(Decl, SetparamConvertsOrRefusesTheValue) {
  // A writable string control parameter, whichever comes first.
  const char *strpar = nullptr;
  // The iterator returns the next index, and 0 at the end. Each match replaces the one before, so
  // the last one found is used; any writable string parameter will do. The low 12 bits of the type
  // word are the value type.
  for (int i = 0, next; (next = kvnextctrlpar(i, nullptr, nullptr, nullptr)) != 0; i = next) {
    const char *name = nullptr;
    int type = 0;
    kvnextctrlpar(i, &name, nullptr, &type);
    if ((type & 0xfff) == MCT_STRING && (type & 0x2000)) strpar = name;
  }
  ASSERT_NE(strpar, nullptr);
  std::string par = strpar;
  statnode *text = nullptr;
  uint32_t kind = 0, valcode = 0;  // read before the compilation's pool is released
  during = [&] {
    // The two calls show both outcomes. An integer can be converted for a real parameter and gives
    // a statement, while for a string parameter there is no conversion and null is returned.
    statnode *zerotol = compsetparam("ZeroTol", mkexp_int(1));
    text = compsetparam(par.c_str(), mkexp_int(1));
    if (zerotol) kind = zerotol->kind, valcode = zerotol->f[0].e->code;
  };
  mctest::Result r = compile("model m\n1\nend-model\n");
  EXPECT_EQ(kind & STA_KINDMASK, STA_SETPAR);
  int type = 0;
  // The statement's kind word holds the parameter index above the bits of the statement kind.
  EXPECT_EQ(static_cast<int>(kind >> STA_NUMSHIFT), kvfindvimapar("zerotol", &type));
  EXPECT_EQ(valcode & EXP_VALMASK, EXT_REAL);  // the integer becomes a real
  // `text` is null from the start, so it is the message below that proves the call was made and
  // refused.
  EXPECT_EQ(text, nullptr);
  EXPECT_NE(r.messages.find("Incompatible types for parameters of `setparam'"), std::string::npos) << r.messages;
}

}  // namespace

namespace {

TEST_F(Decl, ParametersAreCountedOnceInTheirRoutine) {
  int locals = -1;
  during = [&] {
    // Statements outside a routine would also run the hook, so the count is read only while a
    // routine is current.
    if (kvmcs.curroutine) locals = kvmcs.frameblock->nblocals;
  };
  mctest::Result r = compile("model m\nprocedure p(a: integer, b: real)\n1\nend-procedure\nend-model\n");
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(locals, 0);  // the two parameters are the routine's, added when it closes
}

}  // namespace

namespace {

TEST_F(DeclUnit, WithBindingNamesTheIndexSetsOfAnArray) {
  kvhte *S = declarename(entry("S"), STRUCT_SET | MCK_HASHED | MCT_STRING, nullptr, 1);
  kvhte *A = declarename(entry("A"), STRUCT_ARRAY | MCT_REAL, lstcons(&kvmcs.pool, mkexp_symref(S), nullptr), 1);
  ASSERT_NE(A, nullptr);
  // The block is opened before the names s and B are looked up, since they are entered at the
  // current level and must belong to it and not hide anything outside.
  openblock(1, 1, MCB_STMT);
  kvlstcell *one = lstcons(&kvmcs.pool, kvfindstring(kvmcs.maindict, "s", kvmcs.curlevel), nullptr);
  // The result starts with a clause for the array itself, bound to B, followed by one for each
  // index set. A has one set, so there are two clauses, and s takes its type from S without the
  // scope bits.
  kvlstcell *clauses = bindarray(kvfindstring(kvmcs.maindict, "B", kvmcs.curlevel), one, mkexp_symref(A));
  ASSERT_EQ(lstlen(clauses), 2);
  auto *first = static_cast<exprnode *>(clauses->item);
  EXPECT_EQ(expgroup(first), EXP_ITER);
  EXPECT_STREQ(first->f[1].sym->name, "B");
  auto *second = static_cast<exprnode *>(clauses->next->item);
  EXPECT_STREQ(second->f[1].sym->name, "s");
  EXPECT_EQ(second->f[1].sym->type & (MCK_STRUCTMASK | MCK_TYPEMASK | MCK_HASHED), S->type & ~MCK_SCOPEMASK);
  EXPECT_EQ(kvmcs.blkflags & MCB_NORELEASE, 0u);

  kvlstcell *two = lstcons(&kvmcs.pool, kvfindstring(kvmcs.maindict, "u", kvmcs.curlevel),
                           lstcons(&kvmcs.pool, kvfindstring(kvmcs.maindict, "v", kvmcs.curlevel), nullptr));
  CaptureStderr();
  // Two names are given for an array with one index set. The message shows the number expected and
  // then the number given, and no clause list is returned.
  EXPECT_EQ(bindarray(kvfindstring(kvmcs.maindict, "C", kvmcs.curlevel), two, mkexp_symref(A)), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-103: Incorrect number of subscripts for `A'(1/2).\n");
  closeblock();
}

}  // namespace

namespace {

// R and r are different symbols, as identifiers keep their case. The value r is of a record type,
// so C cannot be stored as a constant: it becomes a marked reference whose type is a cursor on R.
TEST_F(Decl, AConstantOfAUserTypeIsAReference) {
  uint32_t kind = 0, reftarget = 0, rcode = 0;
  inspect = [&] {
    kvhte *C = find("C"), *R = find("R");
    ASSERT_TRUE(C && R);
    kind = C->type & (MCK_STRUCTMASK | MCK_MARK);
    rcode = symtype(R);
    kvmctype *ref = typerecof(symtype(C));
    ASSERT_NE(ref, nullptr);
    reftarget = ref->structure;
  };
  mctest::Result r = compile(
      "model m\npublic declarations\n R = record\n a: integer\n end-record\n r: R\n C = r\nend-declarations\n"
      "end-model\n");
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(kind, STRUCT_REF | MCK_MARK);
  EXPECT_EQ(reftarget, MCT_CURSOR | rcode);
}

}  // namespace

namespace {

TEST_F(DeclUnit, TypeTestsOfTheGrammar) {
  kvhte *S = declarename(entry("S"), STRUCT_SET | MCK_HASHED | MCT_STRING, nullptr, 1);
  kvmcs.blkflags |= MCB_PUBLIC;
  // newarrtype and newlisttype also return structure bits, and the tests below want the bare type
  // code, hence the mask.
  uint32_t arr =
      newarrtype(STRUCT_ARRAY | MCT_REAL, lstcons(&kvmcs.pool, mkexp_symref(S), nullptr), 1, 0) & MCK_TYPEMASK;
  uint32_t lst = newlisttype(MCT_INT) & MCK_TYPEMASK;
  EXPECT_EQ(notcollection(arr), 0);
  EXPECT_EQ(notcollection(lst), 0);
  EXPECT_EQ(notcollection(MCT_INT), 1);
  // No type has been made with this code, and it counts as not being a collection.
  EXPECT_EQ(notcollection(4000), 1);
  uint32_t f1[] = {arr};
  const char *n1[] = {mcintern("x")};
  uint32_t rec = mketyperecord(nullptr, 1, f1, n1, 1);
  // A type contains itself, and containment has a direction: rec has a field of type arr, but arr
  // does not contain rec.
  EXPECT_TRUE(typecontains(rec, rec));
  EXPECT_FALSE(typecontains(arr, rec));
  kvhte *alias = declaretype(entry("T"), MCT_REAL);
  // An alias resolves to the type it stands for, whereas an array type is its own base.
  EXPECT_EQ(basetypeof(symtype(alias)), MCT_REAL);
  EXPECT_EQ(basetypeof(arr), arr);

  kvmcfieldpair a{nullptr, mkexp_int(1)}, b{nullptr, mkexp_int(2)};
  // Pairs arrive newest first, b before a, and the values come out in source order, starting with
  // 1. Without field names the type is not looked at, so "R" need not exist.
  kvlstcell *vals = fieldvalues("R", lstcons(&kvmcs.pool, &b, lstcons(&kvmcs.pool, &a, nullptr)));
  ASSERT_EQ(lstlen(vals), 2);
  EXPECT_EQ(static_cast<exprnode *>(vals->item)->aux, 1u);
  // A pair with a name list, even one holding a null item, does need the record's fields, and "R"
  // has not been declared as a record.
  kvmcfieldpair named{lstcons(&kvmcs.pool, nullptr, nullptr), mkexp_int(3)};
  CaptureStderr();
  EXPECT_EQ(fieldvalues("R", lstcons(&kvmcs.pool, &named, nullptr)), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-129: Type `R' is not a record.\n");
}

}  // namespace

namespace {

TEST_F(Decl, IndexSetsWrittenAsRangesAndTypes) {
  bool checked = false;
  inspect = [&] {
    kvhte *x = find("x"), *y = find("y"), *z = find("z");
    ASSERT_TRUE(x && y && z);
    auto *xr = static_cast<kvmcarray *>(x->value.ptr);
    ASSERT_EQ(xr->nbndx, 1);
    EXPECT_EQ(xr->ndxsets[0], nullptr);  // a constant range
    auto *yr = static_cast<kvmcarray *>(y->value.ptr);
    ASSERT_EQ(yr->nbndx, 1);
    ASSERT_NE(yr->ndxsets[0], nullptr);  // the private index set of strings
    // An array indexed by a type rather than a set gets a hidden index set, named after that type:
    // A and s for strings.
    EXPECT_STREQ(yr->ndxsets[0]->name, "{As");
    EXPECT_EQ(yr->ndxflags, 2u);
    EXPECT_EQ(y->type & ~MCK_SCOPEMASK, STRUCT_ARRAY | MCK_DYNAMIC | MCK_HASHED | MCT_REAL);
    auto *zr = static_cast<kvmcarray *>(z->value.ptr);
    ASSERT_EQ(zr->nbndx, 2);
    EXPECT_STREQ(zr->ndxsets[1]->name, "I");  // named on the spot, in source order
    EXPECT_EQ(symstruct(find("I")), STRUCT_SET);
    checked = true;
  };
  mctest::Result r = compile(
      "model m\npublic declarations\n x: array(1..3) of real\n y: dynamic array(string) of real\n"
      " z: array(1..2, I: range) of integer\nend-declarations\nend-model\n");
  EXPECT_EQ(r.messages, "");
  EXPECT_TRUE(checked);
}

}  // namespace

namespace {

TEST_F(Decl, VariableArguments) {
  std::string sig;
  uint32_t kind = 0;
  inspect = [&] {
    kvhte *p = find("p");
    ASSERT_NE(p, nullptr);
    // The signature may be null, and a std::string must not be built from a null pointer.
    sig = procrec(p)->signature ? procrec(p)->signature : "";
    kind = p->type;
  };
  mctest::Result r = compile("model m\nprocedure p(a: integer, l: ...)\n1\nend-procedure\nend-model\n");
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(sig, "i*");
  EXPECT_EQ(kind & MCK_DYNAMIC, MCK_DYNAMIC);
  // The next source is refused, so the hook that asserts a valid p has to be removed before it is
  // compiled.
  inspect = nullptr;
  // The `...` type stands for one final parameter, so it cannot be shared by two names.
  r = compile("model m\nprocedure p(a, b: ...)\n1\nend-procedure\nend-model\n");
  EXPECT_NE(r.messages.find("Invalid variable arguments definition"), std::string::npos) << r.messages;
}

}  // namespace

namespace {

TEST_F(Decl, SharedPublicAndLocalTypeDeclarations) {
  mctest::Result r = compile(
      "model m\ndeclarations\n S = 1..3\n x: shared array(S) of mpvar\n n: shared integer\nend-declarations\n"
      "procedure p\npublic declarations\n y: shared integer\n T = record\n a: integer\n end-record\n"
      " U = integer\nend-declarations\nend-procedure\nend-model\n");
  // In the main block only x is refused; the shared integer n is fine. The procedure adds the
  // others: a warning for `public` inside a routine, an error for the shared local y, and one
  // error for each of the two types T and U, which cannot be declared locally.
  EXPECT_EQ(count(r.messages, "E-190"), 1) << r.messages;
  EXPECT_NE(r.messages.find("A variable of type `mpvar' cannot be shared"), std::string::npos) << r.messages;
  EXPECT_EQ(count(r.messages, "W-164"), 1) << r.messages;
  EXPECT_EQ(count(r.messages, "E-191"), 1) << r.messages;
  EXPECT_EQ(count(r.messages, "E-130"), 2) << r.messages;
}

}  // namespace

// References, subscripts, fields and type queries, built with symbols made directly:
// `->` on locals and globals, subscript counts and types on arrays, sets, lists and
// named constants, the array property `index`, positions in hashed sets, record
// fields through name references, union wrapping and the common type of values.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcbuiltins.h"
#include "compiler/front/mccall.h"
#include "compiler/front/mcref.h"
#include "compiler/front/mctypeq.h"
#include "compiler/front/mctypes.h"
#include "runtime/exec/kvifuncs.h"
#include "tests/compiler/front/mcfixture.h"

namespace {

// Builds dictionary symbols by hand instead of parsing a source, hands them to the expression
// builders, and compares the codes and fields of the nodes that come back. The helpers all write
// into the shared compiler state `kvmcs`. A refused construct shows twice, as a null result and as
// a message on stderr, so failing cases run inside `captured`.
class Refs : public McFixture {
 protected:
  // Overwrites the entry's type and value whatever they held before. For a named constant `rec` is
  // not a record: the number itself is stored in the pointer, as with `K`, whose value 7 is cast
  // to `void *`. Level 1 serves for globals; the tests pass 2 for locals and loop indexes.
  kvhte *sym(const char *name, uint32_t kind, void *rec, int level = 1) {
    kvhte *e = kvfindstring(kvmcs.maindict, name, level);
    e->type = kind;
    e->value.ptr = rec;
    return e;
  }
  // `type` may be a basic code such as EXT_INT, or the number of a record or union type, which is
  // how `r` and `u` are declared further down.
  kvhte *scalar(const char *name, uint32_t type) { return sym(name, STRUCT_REF | type, mcnew<kvmcscalar>()); }
  // The MCK_HASHED bit in the symbol's kind is what marks the set as hashed; the record is the
  // same either way.
  kvhte *set(const char *name, uint32_t type, bool hashed) {
    return sym(name, STRUCT_SET | type | (hashed ? MCK_HASHED : 0), mcnew<kvmcsetrec>());
  }
  // An array of `type` over the given index sets (null: an integer range).
  kvhte *array(const char *name, uint32_t type, std::initializer_list<kvhte *> sets) {
    auto *rec = mcnew<kvmcarray>();
    rec->nbndx = static_cast<int>(sets.size());
    // One slot per dimension, in declaration order, so `nbndx` and the length of this table must
    // agree.
    rec->ndxsets = static_cast<kvhte **>(mcalloc(sizeof(kvhte *) * sets.size()));
    int i = 0;
    for (kvhte *s : sets) rec->ndxsets[i++] = s;
    // A fresh location marks the array as not used yet; SubscriptCountsAndTypes expects it to be
    // null once a reference has been built.
    rec->loc = mcnew<kvmcloc>();
    return sym(name, STRUCT_ARRAY | type, rec);
  }
  // `lstcons` puts each item in front, so the list comes out last first: args({1, 2}) has 2 at its
  // head and 1 behind it. This is the order in which the builders take subscripts and parameters,
  // so the calls can be written in source order.
  static kvlstcell *args(std::initializer_list<exprnode *> source) {
    kvlstcell *l = nullptr;
    for (exprnode *e : source) l = lstcons(&kvmcs.pool, e, l);
    return l;
  }
  // gtest allows a single stderr capture at a time, so calls must not be nested. An EXPECT inside
  // `f` still counts for the running test, but an ASSERT there would leave only the lambda.
  std::string captured(const std::function<void()> &f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
  }
};

// `->` succeeds on a global integer, then fails for four operands with three different codes:
// E-224 for a local or an array element of a basic type, E-115 for a constant, and E-225 for
// something that is already a reference.
TEST_F(Refs, ArrowNeedsAGlobalOrAStructuredValue) {
  kvhte *g = scalar("g", EXT_INT);
  exprnode *r = mkexp_refof(mkexp_ref(g, nullptr));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, 0x100000u | EXP_REFOF | EXT_REF);
  // The operand is not kept as a plain reference: it is wrapped as an lvalue under the EXP_REFOF
  // node.
  EXPECT_EQ(expgroup(r->f[0].e), EXP_LVAL);
  // A local integer: its symbol designates a local record.
  auto *local = mcnew<kvmclocal>();
  local->name = mcintern("x");
  local->level = 2;
  // The local's record repeats the kind and the level given to its symbol two lines below, so both
  // have to be changed together.
  local->kind = MCK_LOCAL | STRUCT_REF | EXT_INT;
  local->count1 = local->count2 = 1;
  kvhte *x = sym("x", MCK_LOCAL | STRUCT_REF | EXT_INT, local, 2);
  std::string out = captured([&] { EXPECT_EQ(mkexp_refof(mkexp_ref(x, nullptr)), nullptr); });
  EXPECT_NE(out.find("E-224"), std::string::npos) << out;
  EXPECT_NE(out.find("A reference cannot be generated from a constant or local variable of a basic type"),
            std::string::npos);
  // An element of an array of integers, and a constant.
  kvhte *a = array("a", EXT_INT, {nullptr});
  // The array is global, yet its element is refused: the element's basic type decides here, not
  // the level of the array.
  out = captured([&] { EXPECT_EQ(mkexp_refof(mkexp_ref(a, args({mkexp_int(1)}))), nullptr); });
  EXPECT_NE(out.find("E-224"), std::string::npos) << out;
  out = captured([&] { EXPECT_EQ(mkexp_refof(mkexp_int(1)), nullptr); });
  EXPECT_NE(out.find("E-115"), std::string::npos) << out;
  // A value that is itself a reference (a call delivering one).
  out = captured([&] { EXPECT_EQ(mkexp_refof(mkexp_intcall(EXT_REF, KVIF_XNEW, nullptr, 0)), nullptr); });
  EXPECT_NE(out.find("E-225"), std::string::npos) << out;
  EXPECT_NE(out.find("A reference cannot be generated from a reference"), std::string::npos);
  // Objects: a new decision variable is referenced as it is.
  exprnode *v = mkexp_newobj(EXT_LINEXP);
  // The EXP_REFOF wrapper is absent for objects: `f[0].e` is directly the call that creates the
  // variable.
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->f[0].e->code, 0x168005u);
  EXPECT_TRUE(isintcall(v->f[0].e, KVIF_NEWVAR));
  // An internal call used as an expression keeps its call in a statement node under `f[0].st`,
  // flagged STA_EXPCALL; the union test reads the call's arguments through the same path.
  EXPECT_EQ(v->f[0].e->f[0].st->kind, STA_INTCALL | STA_EXPCALL);
}

// Wrong counts are refused with E-103, whose pair reads expected/given: `a1' has one dimension and
// gets two subscripts, hence (1/2). A hashed set takes one subscript and a named constant none,
// hence (0/1) for `N'.
TEST_F(Refs, SubscriptCountsAndTypes) {
  kvhte *a1 = array("a1", EXT_REAL, {nullptr}), *a2 = array("a2", EXT_REAL, {nullptr, nullptr});
  struct Case {
    kvhte *s;
    int nargs;
    const char *message;
  } cases[] = {
      {a1, 2, "Incorrect number of subscripts for `a1'(1/2)"},
      {a2, 1, "Incorrect number of subscripts for `a2'(2/1)"},
      {set("S", EXT_INT, true), 2, "Incorrect number of subscripts for `S'(1/2)"},
      {sym("N", EXT_INT, reinterpret_cast<void *>(5)), 1, "Incorrect number of subscripts for `N'(0/1)"},
  };
  for (const Case &c : cases) {
    kvlstcell *l = c.nargs == 1 ? args({mkexp_int(1)}) : args({mkexp_int(1), mkexp_int(2)});
    std::string out = captured([&] { EXPECT_EQ(mkexp_ref(c.s, l), nullptr) << c.message; });
    EXPECT_NE(out.find("E-103"), std::string::npos) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  // The count is right this time, so the check reaches the type: a string cannot index an integer
  // range. Subscripts are numbered from 1 in the message.
  std::string out = captured([&] { EXPECT_EQ(mkexp_ref(a1, args({mkexp_str(nullptr)})), nullptr); });
  EXPECT_NE(out.find("Incompatible type for subscript 1 of `a1'"), std::string::npos) << out;
  // Good references: the element's code, the level, the subscripts last first, the use.
  exprnode *e = mkexp_ref(a2, args({mkexp_int(1), mkexp_int(2)}));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x100000u | EXP_REF | EXT_REAL);
  // The subscripts were (1, 2), and the head of the stored list is the last one, 2.
  EXPECT_EQ(static_cast<exprnode *>(e->f[1].l->item)->aux, 2u);
  EXPECT_EQ(static_cast<kvmcarray *>(a2->value.ptr)->loc, nullptr);
  // Without subscripts the reference stands for the whole array and keeps its structure bits; this
  // is no count error, although `a2' has two dimensions.
  EXPECT_EQ(mkexp_ref(a2, nullptr)->code & EXP_VALMASK, EXS_ARRAY | EXT_REAL);
  kvhte *s = set("T", EXT_STRING, true);
  // An integer subscript on a hashed set is a position, and the result has the type of the set's
  // elements, here string.
  EXPECT_EQ(mkexp_ref(s, args({mkexp_int(1)}))->code & EXP_VALMASK, EXT_STRING);
  // A named constant is its value.
  EXPECT_EQ(mkexp_ref(sym("K", EXT_INT, reinterpret_cast<void *>(7)), nullptr)->aux, 7u);
}

// An array indexed by a hashed set is addressed by position in that set, so a subscript given as a
// value must be converted first. The three cases differ in the conversion: from value to position,
// none, and from a position in one set to a position in another.
TEST_F(Refs, HashedIndexSetsTakePositions) {
  kvhte *S = set("S", EXT_STRING, true);
  kvhte *a = array("b", EXT_INT, {S});
  exprnode *e = mkexp_ref(a, args({mkexp_str(mcintern("k"))}));
  ASSERT_NE(e, nullptr);
  exprnode *sub = static_cast<exprnode *>(e->f[1].l->item);
  EXPECT_EQ(expgroup(sub), EXP_V2REF);
  // The conversion node carries the set to search, which is the array's own index set.
  EXPECT_EQ(sub->f[1].sym, S);
  // A loop index over S is its position already; over another set of strings it is
  // moved from one set to the other; its value is the element of S.
  exprnode *clause = mkexp_node(EXP_ITER | EXT_STRING, 7);
  // Slot 2 of the iterator clause names the set being looped over. It decides whether the index
  // can serve as a subscript unchanged.
  clause->f[2].sym = S;
  kvhte *i = sym("i", MCK_INDEX | EXT_STRING, clause, 2);
  e = mkexp_ref(a, args({mkexp_ref(i, nullptr)}));
  ASSERT_NE(e, nullptr);
  // No wrapper is added: the subscript is the plain reference to `i`.
  EXPECT_EQ(static_cast<exprnode *>(e->f[1].l->item)->f[0].sym, i);
  kvhte *U = set("U", EXT_STRING, true);
  exprnode *other = mkexp_node(EXP_ITER | EXT_STRING, 7);
  other->f[2].sym = U;
  kvhte *j = sym("j", MCK_INDEX | EXT_STRING, other, 2);
  e = mkexp_ref(a, args({mkexp_ref(j, nullptr)}));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(expgroup(static_cast<exprnode *>(e->f[1].l->item)), EXP_REF2REF);
  exprnode *v = ref2val(mkexp_ref(i, nullptr));
  // As a value, the index becomes an element of the set it runs over, so the node refers to `S`
  // and no longer to `i`.
  EXPECT_EQ(v->f[0].sym, S);
  EXPECT_EQ(v->code, 0x200000u | EXP_REF | EXT_STRING);
}

TEST_F(Refs, IndexPropertyChecksTheDimension) {
  kvhte *S = set("S", EXT_STRING, true);
  kvhte *a = array("a", EXT_REAL, {nullptr, S});
  // The array has two dimensions and they are counted from 1, so 0 and 3 lie just outside either
  // end.
  for (int k : {0, 3}) {
    std::string out =
        captured([&] { EXPECT_EQ(mkexp_arrindex(mkexp_ref(a, nullptr), args({mkexp_int(k)}), 0), nullptr); });
    EXPECT_NE(out.find("E-1008"), std::string::npos) << k << out;
    EXPECT_NE(out.find("Wrong dimension reference"), std::string::npos) << out;
  }
  exprnode *r = mkexp_arrindex(mkexp_ref(a, nullptr), args({mkexp_int(1)}), 0);
  ASSERT_NE(r, nullptr);
  // Dimension 1 was declared with a null index set, which makes it an integer range; dimension 2
  // below is a set of strings.
  EXPECT_EQ(r->code & EXP_VALMASK, EXS_RANGE | EXT_INT);
  EXPECT_EQ(r->f[2].acc->kind, 0x83001u);
  // The accessor counts dimensions from 0, so dimension 1 of the source is stored as 0.
  EXPECT_EQ(static_cast<exprnode *>(r->f[2].acc->indices->item)->aux, 0u);
  r = mkexp_arrindex(mkexp_ref(a, nullptr), args({mkexp_int(2)}), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code & EXP_VALMASK, EXS_SET | EXT_STRING);
  std::string out =
      captured([&] { EXPECT_EQ(mkexp_arrindex(mkexp_ref(a, nullptr), args({mkexp_int(2)}), 0x43001), nullptr); });
  EXPECT_NE(out.find("Incompatible types for parameters of `index'"), std::string::npos) << out;
  out = captured(
      [&] { EXPECT_EQ(mkexp_arrindex(mkexp_ref(scalar("x", 1), nullptr), args({mkexp_int(1)}), 0), nullptr); });
  EXPECT_NE(out.find("E-223"), std::string::npos) << out;
}

// A field is found through a dictionary entry that joins the record's type number and the field's
// name. When there is none, reading falls back to a routine named `get` plus the property. The
// steps share `r` and `z`, and their order matters: `z` must fail before `getz` is declared.
TEST_F(Refs, RecordFieldsThroughNameReferences) {
  kvhte *R = sym("R", STRUCT_USRTYPE | MCT_UNREG, nullptr);
  auto *rec = mcnew<kvmctype>();
  rec->flags = MCTF_KAVRI;
  rec->structure = STRUCT_RECORD;
  rec->count = 2;
  // `count` gives the length of this table and a field's number is its place in it: field 0 is an
  // integer, field 1 a real.
  rec->w2.fieldtypes = static_cast<uint32_t *>(mcalloc(2 * sizeof(uint32_t)));
  rec->w2.fieldtypes[0] = EXT_INT;
  rec->w2.fieldtypes[1] = EXT_REAL;
  R->value.ptr = rec;
  uint32_t code = static_cast<uint32_t>(findtypnum(R));
  char key[16];
  // The key is a percent sign, the type number as at least three hex digits, a dot and the field
  // name; number 0x2a would give `%02a.w`. The entry's value packs the field number above the low
  // twelve bits and the type number into them, so field 1 of that type is 0x102a.
  std::snprintf(key, sizeof key, "%%%03x.w", code);
  sym(key, STRUCT_RECORD | EXT_REAL, reinterpret_cast<void *>(static_cast<uintptr_t>(1 << 12 | code)));
  kvhte *r = scalar("r", code);
  kvhte *w = kvfindstring(kvmcs.maindict, "w", 1), *z = kvfindstring(kvmcs.maindict, "z", 1);
  // `w` itself is only a name in the dictionary; the accessor gets its meaning from the type of
  // `r`.
  exprnode *e = gen_nameref(mknameref(r, nullptr, lstcons(&kvmcs.pool, mkaccessor(w, nullptr), nullptr)), 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x100000u | EXP_REF | EXT_REAL);
  ASSERT_NE(e->f[2].acc, nullptr);
  // The accessor holds the same packed number as the field's dictionary entry.
  EXPECT_EQ(e->f[2].acc->aux, code | 1u << 12);
  std::string out = captured([&] {
    EXPECT_EQ(gen_nameref(mknameref(r, nullptr, lstcons(&kvmcs.pool, mkaccessor(z, nullptr), nullptr)), 0), nullptr);
  });
  EXPECT_NE(out.find("E-128"), std::string::npos) << out;
  EXPECT_NE(out.find("has no field named `z'"), std::string::npos) << out;
  // A property of an integer: no getter, not a record.
  out = captured([&] {
    EXPECT_EQ(
        gen_nameref(mknameref(scalar("n", EXT_INT), nullptr, lstcons(&kvmcs.pool, mkaccessor(z, nullptr), nullptr)), 0),
        nullptr);
  });
  EXPECT_NE(out.find("Type `integer' is not a record"), std::string::npos) << out;
  // A property served by a getter when no field has its name.
  char sig[8];
  // The signature lists the parameter types, here the record type alone, written as in the field
  // key but without dot and name. It has to match for the routine to serve as this record's
  // getter.
  std::snprintf(sig, sizeof sig, "%%%03x", code);
  auto *getter = mcnew<kvmcproc>();
  getter->nbparams = 1;
  getter->signature = mcintern(sig);
  sym("getz", STRUCT_ROUTINE | EXT_INT, getter);
  // The same reference that gave E-128 above is now a call with the getter's integer type.
  e = gen_nameref(mknameref(r, nullptr, lstcons(&kvmcs.pool, mkaccessor(z, nullptr), nullptr)), 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x100000u | EXP_CALL | EXT_INT);
  // Assignment to a field, and to a property without a setter.
  kvmcblock *b = kvmcs.curblock;
  // `setnameref` returns 0 on success and 1 on error. Its product is not an expression but a
  // statement appended to the current block, which is why the block's last entry is examined.
  EXPECT_EQ(
      setnameref(mknameref(r, nullptr, lstcons(&kvmcs.pool, mkaccessor(w, nullptr), nullptr)), 0, mkexp_real(1.5)), 0);
  ASSERT_NE(b->last, nullptr);
  EXPECT_EQ(stakind(b->last->stmt), STA_ASGN);
  EXPECT_EQ(b->last->stmt->f[0].e->code & EXP_VALMASK, EXT_REAL);
  kvhte *q = kvfindstring(kvmcs.maindict, "q", 1);
  out = captured([&] {
    EXPECT_EQ(setnameref(mknameref(r, nullptr, lstcons(&kvmcs.pool, mkaccessor(q, nullptr), nullptr)), 0, mkexp_int(1)),
              1);
  });
  EXPECT_NE(out.find("has no field named `q'"), std::string::npos) << out;
  // The type property `id`.
  EXPECT_EQ(typeprop(code, kvfindstring(kvmcs.maindict, "id", 1))->aux, code);
  out = captured([&] { EXPECT_EQ(typeprop(code, z), nullptr); });
  EXPECT_NE(out.find("`z' is not a type property"), std::string::npos) << out;
}

TEST_F(Refs, WrappingAndTypeCodes) {
  // The members are given as type codes stored directly in the list's pointers. The mask keeps
  // only the type number, the form in which it is used to declare `u` and to compare results.
  uint32_t u = newuniontype(lstcons(&kvmcs.pool, reinterpret_cast<void *>(uintptr_t{1}),
                                    lstcons(&kvmcs.pool, reinterpret_cast<void *>(uintptr_t{3}), nullptr))) &
               MCK_TYPEMASK;
  exprnode *w = mkexp_wrap(u, mkexp_node(EXS_SET, 1));  // the empty untyped set
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(isintcall(w, KVIF_CREATEUNION));
  kvlstcell *l = w->f[0].st->f[0].l;
  // The arguments are stored last first, so the third cell holds the first argument, the union's
  // type, and the second cell the type code of the wrapped value.
  ASSERT_EQ(lstlen(l), 3);
  EXPECT_EQ(static_cast<exprnode *>(l->next->item)->aux, 0x3000u);
  EXPECT_EQ(static_cast<exprnode *>(l->next->next->item)->aux, u);
  EXPECT_EQ(w->code & EXP_VALMASK, u);
  // The second parameter is combined with the type code: EXT_INT is 1, so 0x2000 gives 0x2001.
  EXPECT_EQ(mkexp_typeid(EXT_INT, 0x2000)->aux, 0x2001u);
  // Member selection by a type keyword written as an accessor.
  kvhte *var = scalar("u", u);
  kvhte *integer = kvfindstring(kvmcs.maindict, "integer", 1), *boolean = kvfindstring(kvmcs.maindict, "boolean", 1);
  exprnode *m = gen_nameref(mknameref(var, nullptr, lstcons(&kvmcs.pool, mkaccessor(integer, nullptr), nullptr)), 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->code & EXP_VALMASK, EXT_INT);
  // The member selection sits above the low twelve bits, as a field number does, but those low
  // bits stay zero where a record field carries its record's type number.
  EXPECT_EQ(m->f[2].acc->aux, 1u << 12);
  // `boolean' is no member of the union, so the accessor is treated like a field name and ends in
  // the message for types that are not records.
  std::string out = captured([&] {
    EXPECT_EQ(gen_nameref(mknameref(var, nullptr, lstcons(&kvmcs.pool, mkaccessor(boolean, nullptr), nullptr)), 0),
              nullptr);
  });
  EXPECT_NE(out.find("is not a record"), std::string::npos) << out;
}

TEST_F(Refs, SetAndListConversions) {
  exprnode *down = mkexp_node(EXS_RANGE | EXT_INT, 1);
  down->f[0].l = args({mkexp_int(3), mkexp_int(1)});  // the range 3..1: hi first
  // The range 3..1 is empty, so the conversion folds to a constant list with no items but still
  // typed as integers.
  exprnode *l = mkexp_set2lst(down);
  EXPECT_EQ(l->code, EXS_LIST | EXT_INT);
  EXPECT_EQ(l->f[0].l, nullptr);
  kvhte *L = sym("L", STRUCT_LIST | EXT_INT, mcnew<kvmcsetrec>());
  exprnode *s = mkexp_lst2set(mkexp_ref(L, nullptr));
  // The contents of a list variable are unknown at compile time, so the conversion becomes a
  // runtime call; the constant list below is converted at once.
  EXPECT_TRUE(isintcall(s, KVIF_LST2SET));
  EXPECT_EQ(s->code & EXP_VALMASK, EXS_SET | EXT_INT);
  exprnode *cst = mkexp_constlist(EXT_STRING, args({mkexp_str(mcintern("b")), mkexp_str(mcintern("a"))}));
  s = mkexp_lst2set(cst);
  ASSERT_EQ(expgroup(s), EXP_REF);  // a constant set is named by its contents
  EXPECT_STREQ(s->f[0].sym->name, "{s1 1a1b");
  // The symbol's value is the constant set itself, an expression node holding the two elements.
  s = static_cast<exprnode *>(s->f[0].sym->value.ptr);
  EXPECT_EQ(expgroup(s), EXP_CONST);
  EXPECT_EQ(s->code & EXP_VALMASK, EXS_SET | EXT_STRING);
  EXPECT_EQ(lstlen(s->f[0].l), 2);
  // An empty set without an element type gives a list without one, so the code has no type bits
  // beside EXS_LIST.
  EXPECT_EQ(mkexp_set2lst(mkexp_node(EXS_SET, 1))->code, EXS_LIST);
}

// Two separate requests for a set of strings return the same symbol, so anonymous index sets are
// shared by kind and element type. An integer range has a symbol of its own, and an expression
// that is neither set nor range is refused.
TEST_F(Refs, AnonymousIndexSetsAreShared) {
  exprnode *a = mkexp_privndx(mkexp_node(EXS_SET | EXT_STRING, 1));
  exprnode *b = mkexp_privndx(mkexp_node(EXS_SET | EXT_STRING, 1));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->f[0].sym, b->f[0].sym);
  EXPECT_STREQ(a->f[0].sym->name, "{As");
  EXPECT_STREQ(mkexp_privndx(mkexp_node(EXS_RANGE | EXT_INT, 1))->f[0].sym->name, "{AI");
  std::string out = captured([&] { EXPECT_EQ(mkexp_privndx(mkexp_int(1)), nullptr); });
  EXPECT_NE(out.find("General error in `mkexp_privndx' (unexpected expression)"), std::string::npos) << out;
}

TEST_F(Refs, TextsTypeCodesAndIndexValues) {
  // Boolean and integer constants are turned into text at compile time. A real constant keeps its
  // conversion node, as a variable does, though without the 0x100000 bit seen on the variable's
  // node.
  EXPECT_STREQ(mkexp_tostr(mkexp_true())->f[0].s, "true");
  EXPECT_STREQ(mkexp_tostr(mkexp_int(-3))->f[0].s, "-3");
  exprnode *c = mkexp_tostr(mkexp_ref(scalar("x", EXT_REAL), nullptr));
  EXPECT_EQ(c->code, 0x100000u | EXP_CONV | EXT_STRING);
  EXPECT_EQ(mkexp_tostr(mkexp_real(1.5))->code, EXP_CONV | EXT_STRING);
  std::string out = captured([&] { EXPECT_EQ(mkexp_tostr(mkexp_ref(scalar("v", EXT_LINEXP), nullptr)), nullptr); });
  EXPECT_NE(out.find("Wrong type for conversion"), std::string::npos) << out;
  // Type codes: integers in a model, references to the type symbol in a package.
  uint32_t t = newlisttype(EXT_INT) & MCK_TYPEMASK;
  EXPECT_EQ(mkexp_typeid(t, 0)->code, EXT_INT);
  // In a package the type is named through its symbol instead of a fixed number. The flag belongs
  // to the shared compiler state and is cleared again after these checks, so that the rest of the
  // test runs as for a model.
  kvmcs.compflags |= MCF_PACKAGE;
  exprnode *id = mkexp_typeid(t, 0);
  EXPECT_EQ(expgroup(id), EXP_REF);
  EXPECT_EQ(id->f[0].sym, typesymof(t));
  EXPECT_EQ(id->code & EXP_VALMASK, EXT_INT);
  kvmcs.compflags &= ~MCF_PACKAGE;
  // A loop index over no set and of no integer type has no value.
  exprnode *clause = mkexp_node(EXP_ITER | EXT_STRING, 7);
  kvhte *i = sym("i", MCK_INDEX | EXT_STRING, clause, 2);
  out = captured([&] { EXPECT_EQ(ref2val(mkexp_ref(i, nullptr)), nullptr); });
  EXPECT_NE(out.find("E-116"), std::string::npos) << out;
  kvhte *k = sym("k", MCK_INDEX | EXT_INT, mkexp_node(EXP_ITER | EXT_INT, 7), 2);
  EXPECT_EQ(ref2val(mkexp_ref(k, nullptr))->f[0].sym, k);
  // A null operand is reported as a missing expression and the result is null again, so a failure
  // in a nested builder can be passed up.
  out = captured([&] { EXPECT_EQ(ref2val(nullptr), nullptr); });
  EXPECT_NE(out.find("Expression expected for operator `REF2V'"), std::string::npos) << out;
}

TEST_F(Refs, IndexingBuiltReferences) {
  kvhte *a = array("a", EXT_INT, {nullptr});
  exprnode *whole = mkexp_ref(a, nullptr);
  // The subscripts are applied to a reference that has already been built, and the result has the
  // element's type, as if both had been given to `mkexp_ref` together.
  exprnode *e = mkexp_expref(whole, args({mkexp_int(2)}));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code & EXP_VALMASK, EXT_INT);
  // In these cases the result follows the subscripts present: 0 for the whole array, 1 for one
  // subscript and 2 for two.
  EXPECT_EQ(idxrefkind(e), 1);
  EXPECT_EQ(idxrefkind(whole), 0);
  EXPECT_EQ(idxrefkind(mkexp_ref(array("b", EXT_INT, {nullptr, nullptr}), args({mkexp_int(1), mkexp_int(1)}))), 2);
  std::string out =
      captured([&] { EXPECT_EQ(mkexp_expref(mkexp_ref(scalar("x", 1), nullptr), args({mkexp_int(1)})), nullptr); });
  EXPECT_NE(out.find("Incorrect number of subscripts for `x'(0/1)"), std::string::npos) << out;
}

TEST_F(Refs, TypeQueries) {
  // Starts at neither 0 nor 1, so the checks show that `commontype` really writes it: 1 when the
  // types differ, 0 when they agree.
  int mixed = -1;
  EXPECT_EQ(commontype(args({mkexp_int(1), mkexp_real(2.5)}), &mixed), EXT_REAL);
  EXPECT_EQ(mixed, 1);
  EXPECT_EQ(commontype(args({mkexp_int(1), mkexp_str(nullptr)}), &mixed), EXT_STRING);
  // Zero means that no common type exists. Integers do widen to real and, next to a string, to
  // string.
  EXPECT_EQ(commontype(args({mkexp_true(), mkexp_int(1)}), &mixed), 0u);
  EXPECT_EQ(commontype(args({mkexp_int(1), mkexp_int(2)}), &mixed), EXT_INT);
  EXPECT_EQ(mixed, 0);
  exprnode *r1 = mkexp_const_rngset(mkexp_int(1), mkexp_int(3), 1),
           *r2 = mkexp_const_rngset(mkexp_int(5), mkexp_int(9), 1);
  // Ranges with different bounds share the integer set type; the bounds play no part. The last
  // line but one of this test maps that same type back to a range.
  EXPECT_EQ(commontype(args({r1, r2}), nullptr), newsettype(EXT_INT, 0) & MCK_TYPEMASK);
  exprnode *s1 = mkexp_node(EXS_SET | EXT_INT, 1), *s2 = mkexp_node(EXS_SET | EXT_STRING, 1);
  // Sets with different element types still have their structure in common, so the result is a set
  // with no element type.
  EXPECT_EQ(commontype(args({s1, s2}), nullptr), EXS_SET);

  EXPECT_EQ(exptosymkind(mkexp_int(3)), 1u);
  kvhte *x = scalar("x", EXT_REAL);
  EXPECT_EQ(exptosymkind(mkexp_ref(x, nullptr)), 2u);
  // An lvalue adds 0x1000 to the kind of the value it designates: real is 2, hence 0x1002.
  EXPECT_EQ(exptosymkind(mkexp_lval(mkexp_ref(x, nullptr))), 0x1002u);
  EXPECT_EQ(exptosymkind(mkexp_node(EXS_LIST | EXT_INT, 1)), STRUCT_LIST | EXT_INT);

  kvhte *a = array("a", EXT_INT, {nullptr});
  // The array's own type number is returned as it stands, and 0 means that it has none.
  static_cast<kvmcarray *>(a->value.ptr)->usertype = 0;
  EXPECT_EQ(getexptype(mkexp_ref(a, nullptr)), 0u);
  static_cast<kvmcarray *>(a->value.ptr)->usertype = 12;
  EXPECT_EQ(getexptype(mkexp_ref(a, nullptr)), 12u);
  int dims = 0;
  kvhte **sets = nullptr;
  // Returns 1 and fills in the dimensions for an array, 0 for anything else; outputs that are not
  // wanted may be null.
  EXPECT_EQ(getarrinfo(mkexp_ref(a, nullptr), &dims, &sets, nullptr, nullptr), 1);
  EXPECT_EQ(dims, 1);
  EXPECT_EQ(getarrinfo(mkexp_int(1), &dims, &sets, nullptr, nullptr), 0);
  uint32_t l = newlisttype(EXT_STRING) & MCK_TYPEMASK;
  EXPECT_EQ(typetoexpcode(l), EXS_LIST | EXT_STRING);
  EXPECT_EQ(typetoexpcode(newsettype(EXT_INT, 0)), EXS_RANGE | EXT_INT);
  EXPECT_EQ(typetoexpcode(EXT_BOOL), EXT_BOOL);
}

// Converting a concatenation converts both operands in place; an aggregate's operand
// follows a set conversion; trees deeper than the stack allows end in the general
// error "Stack overflow" instead of a crash.
TEST_F(Refs, ConversionsWalkConcatenationsAndAggregatesWithinTheStack) {
  kvhte *L = sym("L", STRUCT_LIST | EXT_INT, mcnew<kvmcsetrec>());
  // Links the operands directly, with no builder in between that could fold or check them, so the
  // shape of the tree is exactly the one written here.
  auto cat = [](exprnode *a, exprnode *b) {
    exprnode *e = mkexp_node(EXP_ADD | EXS_LIST | EXT_INT, 2);
    e->f[0].e = a;
    e->f[1].e = b;
    return e;
  };
  // The node stays a concatenation and takes the new element type, while each operand is wrapped
  // in a conversion call of its own.
  exprnode *two = mkexp_listconv(EXT_REAL, cat(mkexp_ref(L, nullptr), mkexp_ref(L, nullptr)));
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->code & EXP_VALMASK, EXS_LIST | EXT_REAL);
  EXPECT_TRUE(isintcall(two->f[0].e, KVIF_LISTCONV));
  EXPECT_TRUE(isintcall(two->f[1].e, KVIF_LISTCONV));

  kvhte *S = set("S", EXT_INT, true);
  exprnode *conv = mkexp_intcall(EXS_SET | EXT_REAL, KVIF_SETCONV, args({mkexp_int(1), mkexp_ref(S, nullptr)}), 0);
  exprnode *aggr = mkexp_node(EXP_AGGR | EXS_SET | EXT_REAL, 4);
  aggr->f[2].e = conv;
  // Going back to integers takes the set conversion off the operand instead of adding a second
  // one. The aggregate is changed in place, which is why the same pointer is returned.
  EXPECT_EQ(refconvexp(EXT_INT, aggr), aggr);
  EXPECT_EQ(expgroup(aggr->f[2].e), EXP_REF);  // the conversion undone
  EXPECT_EQ(aggr->code & EXP_VALMASK, EXS_SET | EXT_INT);

  constexpr int kDepth = 1000000;
  exprnode *deep = mkexp_ref(L, nullptr);
  // The tree grows only along its left operand, one level for each round, so a walk that descends
  // there recursively would need a million frames.
  for (int i = 0; i < kDepth; ++i) deep = cat(deep, mkexp_ref(L, nullptr));
  EXPECT_NE(captured([&] { EXPECT_EQ(mkexp_listconv(EXT_REAL, deep), nullptr); }).find("(Stack overflow)"),
            std::string::npos);
  exprnode *sets = mkexp_ref(S, nullptr);
  for (int i = 0; i < kDepth; ++i) {
    exprnode *e = mkexp_node(EXP_ADD | EXS_SET | EXT_REAL, 2);
    e->f[0].e = sets;
    // Every level gets its own conversion node on the right, since `refconvexp` changes operands
    // in place; the depth again lies on the left.
    e->f[1].e = mkexp_intcall(EXS_SET | EXT_REAL, KVIF_SETCONV, args({mkexp_int(1), mkexp_ref(S, nullptr)}), 0);
    sets = e;
  }
  EXPECT_NE(captured([&] { EXPECT_EQ(refconvexp(EXT_INT, sets), nullptr); }).find("(Stack overflow)"),
            std::string::npos);
}

}  // namespace

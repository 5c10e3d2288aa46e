// Unions: member types, assignment by copy and by reference, typed reads and writes,
// equality, text conversion, constants, hashing, and the union internal functions.
#include <string>

#include "listfixture.h"
#include "runtime/exec/niroutines.h"
#include "runtime/values/refs.h"
#include "runtime/values/sets.h"
#include "runtime/values/unions.h"

namespace {

// Exercises union values over types that each test defines in the fixture's type table, both
// through direct calls on the context and through kvif_ functions that take their arguments from
// the stack. A test first defines its type, then makes a union, fills and inspects it, and
// releases it under the same type code. Stack calls leave their result on top of ctx.sp, which the
// test reads and pops; after a reported error it resets ctx.sp to stack - 1, the empty stack,
// instead of popping.
class UnionTest : public StackTest {
 protected:
  // Union type code 10 + i accepting the codes (none: every type).
  int uniontype(int i, std::initializer_list<int> codes, bool any = false) {
    deftype(i, KV_TYP_UNION);
    std::vector<int> c(codes);
    // A null member list stands for "every type"; the callers that set any pass no codes, so the
    // count is then 0.
    kvunionsetmembers(&model, &types[static_cast<size_t>(i)], any ? nullptr : c.data(), static_cast<int>(c.size()));
    return KV_TYP_FIRSTUSER + i;
  }
  kvunion *make(int code) { return static_cast<kvunion *>(kvvalcreate(&ctx, static_cast<uint32_t>(code), nullptr, 0)); }
  void drop(int code, kvunion *u) { kvvaldelete(&ctx, static_cast<uint32_t>(code), u); }
  // The conversion takes the index in the type table, not the type code, hence the subtraction. A
  // negative result comes back as "<n>", so a failed conversion shows up in a comparison instead
  // of passing as text.
  std::string text(int code, kvunion *u) {
    char buf[64];
    int n = kvuniontostr(&ctx, nullptr, u, buf, sizeof buf, code - KV_TYP_FIRSTUSER);
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, static_cast<size_t>(n));
  }
};

TEST_F(UnionTest, AnIntegerIsKeptOrConvertedByTheMemberTypes) {
  // The same integer 3 meets three member lists: with INT present it stays an integer, with only
  // REAL it becomes 3.0, and with only STRING it is refused.
  int both = uniontype(0, {KV_TYP_INT, KV_TYP_REAL});
  int real = uniontype(1, {KV_TYP_REAL});
  int str = uniontype(2, {KV_TYP_STRING});
  kvvalue three = ival(3), out{};
  kvunion *a = make(both), *b = make(real), *c = make(str);
  ASSERT_EQ(kvassignunion(&ctx, a, KV_TYP_INT, &three), 0);
  ASSERT_EQ(kvassignunion(&ctx, b, KV_TYP_INT, &three), 0);
  EXPECT_EQ(kvgetunvalue(&ctx, a, &out), KV_TYP_INT);
  EXPECT_EQ(out.i, 3);
  EXPECT_EQ(kvgetunvalue(&ctx, b, &out), KV_TYP_REAL);
  EXPECT_EQ(out.r, 3.0);
  EXPECT_EQ(kvassignunion(&ctx, c, KV_TYP_INT, &three), 1);
  // The refused assignment leaves the union empty, which the type id reports as -1.
  EXPECT_EQ(KVDAgetuntypeid(c), -1);
  // This is the union's own type code, not the code of the value it holds.
  EXPECT_EQ(kvgetuntypeself(b), real);
  EXPECT_EQ(kvchkuncomptype(&ctx, both, KV_TYP_REAL), 1);
  EXPECT_EQ(kvchkuncomptype(&ctx, both, KV_TYP_STRING), 0);
  // The iterator starts at 0, and a returned 0 means the end, so t counts only while the result is
  // nonzero. A type that is not a union ends at once.
  int t, it = 0;
  std::vector<int> members;
  while ((it = kvgetnextuncomptype(&ctx, it, both, &t)) != 0) members.push_back(t);
  EXPECT_EQ(members, (std::vector<int>{KV_TYP_INT, KV_TYP_REAL}));
  EXPECT_EQ(KVDAgetnextuncomptype(&model, 0, KV_TYP_INT, &t), 0);
  drop(both, a);
  drop(real, b);
  drop(str, c);
}

TEST_F(UnionTest, AReferenceFollowsItsCell) {
  int any = uniontype(0, {}, true);
  kvunion *u = make(any);
  int32_t cell = 5;
  kvvalue ref = pval(&cell);
  // With 0x1000 in the type, the value passed is the address of the cell, and the union keeps
  // referring to that cell instead of copying the 5.
  ASSERT_EQ(kvsetunref(&ctx, u, KV_TYP_INT | 0x1000, &ref), u);
  EXPECT_EQ(KVDAgetuntype(u), 0x1001);
  cell = 42;
  EXPECT_EQ(text(any, u), "42");
  kvvalue seven = ival(7);
  ASSERT_EQ(kvassignunion(&ctx, u, KV_TYP_INT, &seven), 0);  // written through
  EXPECT_EQ(cell, 7);
  pushp(u);
  ASSERT_EQ(kvif_getstruct(&ctx), 0);
  // Only the structure part of 0x1001 is left; the integer code 1 is removed.
  EXPECT_EQ(ctx.sp->i, 0x1000);
  ctx.sp--;
  drop(any, u);
}

TEST_F(UnionTest, TypedReadsAndEquality) {
  int any = uniontype(0, {}, true);
  kvunion *u = make(any);
  kvvalue two = rval(2.0);
  ASSERT_EQ(kvassignunion(&ctx, u, KV_TYP_REAL, &two), 0);
  // Operands go on in the order value, type code, flag, union. Integer 2 equals the held real 2.0,
  // so equality works across numeric types.
  pushi(2);
  pushi(KV_TYP_INT);
  pushi(0);
  pushp(u);
  ASSERT_EQ(kvif_uneq(&ctx), 0);
  EXPECT_EQ(ctx.sp->i, 1);
  ctx.sp--;
  pushp(u);
  // A typed read does not convert: the union that just compared equal to integer 2 still refuses
  // to be read as an integer.
  pushi(KV_TYP_INT);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_unread(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1024: Incompatible type in union reference.\n");
  ctx.sp = stack - 1;
  pushp(u);
  pushi(KV_TYP_REAL);
  ASSERT_EQ(kvif_unread(&ctx), 0);
  EXPECT_EQ(ctx.sp->r, 2.0);
  ctx.sp--;
  // An empty union fails with a message of its own, distinct from the type mismatch above.
  kvunion *e = make(any);
  pushp(e);
  pushi(KV_TYP_REAL);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_unread(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1023: Trying to access an empty union entity.\n");
  ctx.sp = stack - 1;
  drop(any, e);
  drop(any, u);
}

TEST_F(UnionTest, TypedWriteGivesThePlaceOfTheValue) {
  int any = uniontype(0, {}, true);
  kvunion *u = make(any);
  // The union starts empty; asking for an integer place gives it that type and leaves the address
  // of its storage on the stack, so the store below changes the union itself.
  pushp(u);
  pushi(KV_TYP_INT);
  ASSERT_EQ(kvif_unwrite(&ctx), 0);
  *static_cast<int32_t *>(ctx.sp->p) = 9;
  ctx.sp--;
  EXPECT_EQ(text(any, u), "9");
  pushp(u);
  // Asking for another type replaces the held integer. For a list the stack receives the list
  // itself, not the address of a cell.
  pushi(KV_TYP_LIST | KV_TYP_STRING);
  ASSERT_EQ(kvif_unwrite(&ctx), 0);
  auto *l = static_cast<kvlist *>(ctx.sp->p);
  ctx.sp--;
  EXPECT_TRUE(kvlistismodifiable(l));
  EXPECT_EQ(KVDAgetuntype(u), 0x4000 + KV_TYP_STRING);
  pushp(u);
  ASSERT_EQ(kvif_geteltype(&ctx), 0);
  EXPECT_EQ(ctx.sp->i, KV_TYP_STRING);
  ctx.sp--;
  // The first operand selects what a mismatch does: with 0 the check only answers 1 or 0, with 1
  // it reports an error.
  pushi(0);
  pushi(KV_TYP_LIST | KV_TYP_STRING);
  pushp(u);
  ASSERT_EQ(kvif_unchktype(&ctx), 0);
  EXPECT_EQ(ctx.sp->i, 1);
  ctx.sp--;
  pushi(1);
  // The list code without its element type does not match a list of strings.
  pushi(KV_TYP_LIST);
  pushp(u);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_unchktype(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-2: General error in `unchktyp' (wrong type).\n");
  ctx.sp = stack - 1;
  drop(any, u);
}

TEST_F(UnionTest, BooleansReadFromTextAsTheFirstMemberSays) {
  int b = uniontype(0, {KV_TYP_BOOL, KV_TYP_INT});
  int i = uniontype(1, {KV_TYP_INT});
  // A refused text leaves the union empty, printed as "?". TRUE is accepted but True is not, and
  // true1 fails because the word runs on. Integers follow C prefixes: 0x1F gives 31 and 017 gives
  // 15, while 99999999999 exceeds 32 bits.
  const struct {
    int type;
    const char *text;
    int result;
    std::string printed;
    size_t used;
  } cases[] = {
      {b, "TRUE", 0, "true", 4}, {b, "True", 1, "?", 0}, {b, "true1", 1, "?", 0},       {b, "false x", 0, "false", 5},
      {i, "0x1F;", 0, "31", 4},  {i, "017", 0, "15", 3}, {i, "99999999999", 1, "?", 0},
  };
  for (const auto &c : cases) {
    kvunion *u = make(c.type);
    const char *end = nullptr;
    EXPECT_EQ(kvunionfromstr(&ctx, nullptr, u, c.text, c.type - KV_TYP_FIRSTUSER, &end), c.result) << c.text;
    EXPECT_EQ(text(c.type, u), c.printed) << c.text;
    // The end pointer is compared only after a successful read; the 0 in the failing rows is not
    // used.
    if (c.result == 0) {
      EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
    }
    drop(c.type, u);
  }
}

// Modules convert cells by type code (native-interface typetostr and typefromstr): a
// union's code reaches the union's own conversion, with or without the end cell.
TEST_F(UnionTest, ConversionsByTypeCodeServeUnions) {
  int num = uniontype(0, {KV_TYP_REAL, KV_TYP_STRING});
  int word = uniontype(1, {KV_TYP_STRING});
  kvunion *a = make(num), *b = make(word);
  char buf[32];
  const char *text = "2.5 rest", *end = nullptr;
  EXPECT_EQ(kvtypefromstr(&ctx, num, a, text, &end), 0);
  // The real member takes "2.5" and stops at the blank, three characters in, although a string
  // member could have taken the whole text.
  EXPECT_EQ(end, text + 3);
  EXPECT_EQ(kvtypetostr(&ctx, num, a, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "2.5");
  EXPECT_EQ(kvtypefromstr(&ctx, word, b, "two words", nullptr), 0);
  EXPECT_EQ(kvtypetostr(&ctx, word, b, buf, sizeof buf), 9);
  EXPECT_STREQ(buf, "two words");
  EXPECT_EQ(kvtypefromstr(&ctx, word, b, nullptr, nullptr), 0);  // no text reads as ""
  // A length of 0 is a success here: the nine characters read before have been replaced by the
  // empty text.
  EXPECT_EQ(kvtypetostr(&ctx, word, b, buf, sizeof buf), 0);
  drop(num, a);
  drop(word, b);
}

TEST_F(UnionTest, ConstantCopyAndHashing) {
  int s = uniontype(0, {KV_TYP_STRING});
  kvvalue ab = sval(str("ab"));
  kvunion *a = make(s), *b = make(s);
  kvassignunion(&ctx, a, KV_TYP_STRING, &ab);
  kvassignunion(&ctx, b, KV_TYP_STRING, &ab);
  // The two start values differ, so the hashes cannot compare equal merely because the calls wrote
  // nothing.
  int ha = 0, hb = 1;
  // In hash mode the copy service writes an int to its destination, not a union.
  ASSERT_EQ(kvvalcopy(&ctx, static_cast<uint32_t>(s), &ha, a, KVSVC_HASH), 0);
  ASSERT_EQ(kvvalcopy(&ctx, static_cast<uint32_t>(s), &hb, b, KVSVC_HASH), 0);
  EXPECT_EQ(ha, hb);
  EXPECT_EQ(kvvalcompare(&ctx, static_cast<uint32_t>(s), a, b, 0), 1);
  auto *c = static_cast<kvunion *>(kvvalcreate(&ctx, static_cast<uint32_t>(s), a, KVSVC_CONST));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(text(s, c), "ab");
  const std::string refused = "Kavri: E-1021: Trying to modify a constant.\n";
  // Copying over the constant, resetting it and reading text into it must each be refused with the
  // same message; dropping it afterwards is still allowed.
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvvalcopy(&ctx, static_cast<uint32_t>(s), c, b, 0), 1); }), refused);
  EXPECT_EQ(messages([&] { EXPECT_EQ(resetunion(&ctx, c), 1); }), refused);
  const char *end;
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvunionfromstr(&ctx, nullptr, c, "x", 0, &end), 1); }), refused);
  drop(s, c);
  drop(s, a);
  drop(s, b);
}

TEST_F(UnionTest, AssigningASetOverwritesTheHeldSetInPlace) {
  deftype(1, KV_TYP_SET | KV_TYP_INT | KV_TYP_HASHED | KV_TYP_DYNAMIC);
  // The entry needs its set services before a union can copy or delete a set by this type code.
  kvsetutypesvc(&types[1]);
  int settype = KV_TYP_FIRSTUSER + 1;
  int any = uniontype(0, {}, true);
  kvunion *u = make(any);
  kvset *s1 = kvnewset(&ctx, KV_TYP_INT | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  kvset *s2 = kvnewset(&ctx, KV_TYP_INT | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  int ndx;
  kvvalue v = ival(4);
  // Looking up the index of 4 also adds it, so s2 has one element while s1 stays empty.
  kvgetsetndx(&ctx, s2, &v, &ndx);
  kvvalue p1 = pval(s1), p2 = pval(s2), held{};
  ASSERT_EQ(kvassignunion(&ctx, u, settype, &p1), 0);
  ASSERT_EQ(kvgetunvalue(&ctx, u, &held), settype);
  void *first = held.p;
  EXPECT_NE(first, s1);  // a copy
  ASSERT_EQ(kvassignunion(&ctx, u, settype, &p2), 0);
  ASSERT_EQ(kvgetunvalue(&ctx, u, &held), settype);
  // The address is the same as after the first assignment, while the size goes from 0 to 1: the
  // held set was refilled, not replaced.
  EXPECT_EQ(held.p, first);
  EXPECT_EQ(static_cast<kvset *>(held.p)->size, 1u);
  // This releases the union's own copy only; s1 and s2 still belong to the test.
  drop(any, u);
  kvdelset(&ctx, s1);
  kvdelset(&ctx, s2);
}

TEST_F(UnionTest, CreateUnionNeedsAUnionType) {
  int any = uniontype(0, {}, true);
  pushi(5);
  pushi(KV_TYP_INT);
  // The last operand must be the code of a union type. Plain INT is refused even though it matches
  // the value's own type.
  pushi(KV_TYP_INT);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_createunion(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1024: Incompatible type in union reference.\n");
  ctx.sp = stack - 1;
  pushi(5);
  pushi(KV_TYP_INT);
  pushi(any);
  ASSERT_EQ(kvif_createunion(&ctx), 0);
  // The three operands have been replaced by one result, the new union, which the test must drop.
  EXPECT_EQ(depth(), 1);
  auto *u = static_cast<kvunion *>(ctx.sp->p);
  EXPECT_EQ(text(any, u), "5");
  pushp(u);
  ASSERT_EQ(kvif_untypeid(&ctx), 0);
  EXPECT_EQ(ctx.sp->i, KV_TYP_INT);
  drop(any, u);
}

TEST_F(UnionTest, ListConvertedToAUnionTypeHoldsNewUnions) {
  // Despite its name, this type accepts only integers and reals.
  int any = uniontype(0, {KV_TYP_INT, KV_TYP_REAL});
  kvlist *l = ints({1, 2});
  pushp(l);
  pushi(any);
  ASSERT_EQ(kvif_listconv(&ctx), 0);
  auto *r = static_cast<kvlist *>(ctx.sp->p);
  ASSERT_EQ(r->size, 2);
  auto *u1 = static_cast<kvunion *>(r->first->val.p);
  auto *u2 = static_cast<kvunion *>(r->last->val.p);
  // Each element gets a union of its own with a single reference, so changing one cannot affect
  // another.
  EXPECT_NE(u1, u2);
  EXPECT_EQ(u1->nref, 1);
  EXPECT_EQ(text(any, u2), "2");
  // Lists of unions compare the values the unions hold.
  kvlist *back = ints({1, 2});
  EXPECT_EQ(kvlisteq(&ctx, r, back), 1);
  kvdellist(&ctx, back);
  kvdellist(&ctx, r);
  kvdellist(&ctx, l);
}

TEST_F(UnionTest, ResolvedTypeOfAUnionIsItsHeldType) {
  int any = uniontype(0, {}, true);
  kvunion *u = make(any);
  kvvalue s = sval(str("x")), cell = pval(u);
  kvassignunion(&ctx, u, KV_TYP_STRING, &s);
  // The cell is rewritten as well: it goes in holding the union and comes out holding the string.
  // The next check compares addresses, so the text is not duplicated.
  EXPECT_EQ(kvresolvetype(&ctx, any, &cell, 0), KV_TYP_STRING);
  EXPECT_EQ(cell.s, s.s);
  kvvalue none = pval(nullptr);
  // A null union has no held type and gives -1, whereas a type that is not a union is returned
  // unchanged even for a null cell.
  EXPECT_EQ(kvresolvetype(&ctx, any, &none, 1), -1);
  EXPECT_EQ(kvresolvetype(&ctx, KV_TYP_REAL, &none, 1), KV_TYP_REAL);
  drop(any, u);
}

TEST_F(UnionTest, ProcedureReferencesAreHeldByReference) {
  deftype(1, KV_TYP_PROCREF | KV_TYP_REAL);
  kvprocrefutypesvc(&types[1], 1, str("i"));
  int proctype = KV_TYP_FIRSTUSER + 1;
  int any = uniontype(0, {}, true);
  auto *ref = static_cast<kvprocref *>(kvvalcreate(&ctx, static_cast<uint32_t>(proctype), nullptr, 0));
  kvunion *u = make(any);
  kvvalue p = pval(ref);
  ASSERT_EQ(kvsetunref(&ctx, u, proctype, &p), u);
  // The union shares the object and takes a second reference; dropping the union gives it back,
  // and the test's own reference is released last.
  EXPECT_EQ(ref->nref, 2);
  EXPECT_EQ(KVDAgetuntype(u), 0x5000 + KV_TYP_REAL);
  // The held reference returns a real. It matches its exact type, its user type code and the form
  // with 0xfff in place of the result type, but not another result type or structure.
  const struct {
    uint32_t w;
    int held;
  } tests[] = {{KV_TYP_PROCREF | 0xfff, 1},
               {KV_TYP_PROCREF | KV_TYP_REAL, 1},
               {KV_TYP_PROCREF | KV_TYP_INT, 0},
               {static_cast<uint32_t>(proctype), 1},
               {KV_TYP_LIST, 0}};
  for (const auto &t : tests) {
    pushi(0);
    pushi(t.w);
    pushp(u);
    ASSERT_EQ(kvif_unchktype(&ctx), 0);
    EXPECT_EQ((ctx.sp--)->i, t.held) << t.w;
  }
  pushp(u);
  ASSERT_EQ(kvif_geteltype(&ctx), 0);
  EXPECT_EQ((ctx.sp--)->i, KV_TYP_REAL);
  drop(any, u);
  EXPECT_EQ(ref->nref, 1);
  kvvaldelete(&ctx, static_cast<uint32_t>(proctype), ref);
}

}  // namespace

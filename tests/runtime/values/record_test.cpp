// Records: layout, field limits, services of plain records and of records with
// reference fields, constants, recursion, completion in a second round, field access.
#include <cstring>
#include <string>

#include "listfixture.h"
#include "runtime/values/mpvar.h"
#include "runtime/values/records.h"

namespace {

// Shared setup for the record tests. Each test lays out one or more types through layout, creates
// records with kvvalcreate, and inspects them through the field functions or the raw count word.
// The result of layout tells what may follow: 0 means the type is ready, 1 that a field type is
// still pending and complrecdat must run first, -1 that the field list is refused.
class RecordTest : public StackTest {
 protected:
  // Defines record type code 10 + i and lays it out.
  int layout(int i, std::vector<uint32_t> &ftypes, const char *const *names = nullptr, const char *name = nullptr) {
    deftype(i, KV_TYP_RECORD);
    // The name is kept in the type because messages about the type print it, as in E-139 below.
    types[static_cast<size_t>(i)].name = name;
    return kvrecordlayout(&model, &types[static_cast<size_t>(i)], static_cast<int>(ftypes.size()), ftypes.data(),
                          names);
  }
  uint32_t code(int i) const { return static_cast<uint32_t>(KV_TYP_FIRSTUSER + i); }
  // countslot is an index in 4-byte units, not a byte offset, hence the cast before indexing. A
  // countslot of 4 reads bytes 16 to 19 of the record.
  uint32_t countslot(int i, void *rec) {
    return static_cast<uint32_t *>(rec)[kvrecinfoof(&types[static_cast<size_t>(i)])->countslot];
  }
};

// The fields are declared in nearly the reverse of their layout order, so the positions show the
// sorting by kind. Each position counts in units of the field's own width: 8-byte slots for reals
// and strings, 4-byte positions for the count and integers, single bytes for booleans. Here the
// real takes bytes 0-7, the string 8-15, the count 16-19, the integer 20-23 and the boolean byte
// 24.
TEST_F(RecordTest, LayoutPutsRealsReferencesStringsCountIntegersBooleans) {
  std::vector<uint32_t> f = {KV_TYP_BOOL, KV_TYP_STRING, KV_TYP_INT, KV_TYP_REAL};
  ASSERT_EQ(layout(0, f), 0);
  const kvrecinfo *ri = kvrecinfoof(&types[0]);
  EXPECT_EQ(ri->pos[3], 0u);  // r: slot 0
  EXPECT_EQ(ri->pos[1], 1u);  // s: slot 1
  EXPECT_EQ(ri->countslot, 4u);
  EXPECT_EQ(ri->pos[2], 5u);   // i: 4-byte position 5
  EXPECT_EQ(ri->pos[0], 24u);  // b: byte 24
  // The 25 bytes in use are rounded up to a multiple of 8. By the same rule the record without
  // fields, which holds just its 4-byte count, takes 8.
  EXPECT_EQ(types[0].recsize, 32);
  std::vector<uint32_t> none;
  ASSERT_EQ(layout(1, none), 0);
  EXPECT_EQ(types[1].recsize, 8);
}

TEST_F(RecordTest, FieldLimitAndFieldTypes) {
  // 1024 fields are the largest accepted number; one more makes the layout return -1.
  std::vector<uint32_t> many(1024, KV_TYP_INT);
  EXPECT_EQ(layout(0, many), 0);
  many.push_back(KV_TYP_INT);
  EXPECT_EQ(layout(1, many), -1);
  // The bad type stands second, after a valid integer, so every field has to be checked and not
  // just the first. The last value, 18, lies in the user type range but is a type this test never
  // defines.
  for (uint32_t bad : {0u, 7u, 9u, 10u + 8u}) {
    std::vector<uint32_t> f = {KV_TYP_INT, bad};
    EXPECT_EQ(layout(2, f), -1) << bad;
  }
}

// The mode picks the question the comparison answers: 0 asks for equality, KVSVC_SHARE for
// difference, and KVSVC_CONST is refused with KVCMP_FAILED. The reals 1.0 and 1.0 + 1e-9 differ by
// less than the tolerance 1e-6, so the records count as equal.
TEST_F(RecordTest, CompareUsesTheToleranceOnRealsAndIgnoresCounts) {
  ctx.zerotol = 1e-6;
  std::vector<uint32_t> f = {KV_TYP_REAL, KV_TYP_INT, KV_TYP_BOOL};
  ASSERT_EQ(layout(0, f), 0);
  void *a = kvvalcreate(&ctx, code(0), nullptr, 0);
  void *b = kvvalcreate(&ctx, code(0), nullptr, 0);
  kvvalue v = rval(1.0);
  ASSERT_EQ(kvwritefield(&ctx, static_cast<int>(code(0)), a, 0, &v), 0);
  v = rval(1.0 + 1e-9);
  ASSERT_EQ(kvwritefield(&ctx, static_cast<int>(code(0)), b, 0, &v), 0);
  // Creating from an existing record in mode 0 adds a reference instead of making a copy. The two
  // records now hold counts 1 and 2, and the comparisons below must not notice.
  kvvalcreate(&ctx, code(0), b, 0);  // b now has two references
  EXPECT_EQ(kvvalcompare(&ctx, code(0), a, b, 0), 1);
  EXPECT_EQ(kvvalcompare(&ctx, code(0), a, b, KVSVC_SHARE), 0);
  EXPECT_EQ(kvvalcompare(&ctx, code(0), a, b, KVSVC_CONST), KVCMP_FAILED);
  v = ival(7);
  ASSERT_EQ(kvwritefield(&ctx, static_cast<int>(code(0)), b, 2, &v), 0);  // boolean: stored as 1
  EXPECT_EQ(static_cast<unsigned char *>(b)[kvrecinfoof(&types[0])->pos[2]], 1);
  // The boolean of b is now 1 while a still has the 0 it was created with, so one differing field
  // is enough.
  EXPECT_EQ(kvvalcompare(&ctx, code(0), a, b, 0), 0);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvvalcompare(&ctx, code(0), a, nullptr, 0), KVCMP_FAILED); }),
            "Kavri: E-1004: Trying to access an uninitialized object (record).\n");
  // Hash mode: counts do not take part.
  int ha = 0, hb = 1;
  // Both changed fields of b go back to exactly the values of a, so the hash check does not depend
  // on the tolerance. Only the counts still differ, and ha and hb start out unequal so that a copy
  // writing nothing would fail the check.
  v = ival(0);
  kvwritefield(&ctx, static_cast<int>(code(0)), b, 2, &v);
  v = rval(1.0);
  kvwritefield(&ctx, static_cast<int>(code(0)), b, 0, &v);
  ASSERT_EQ(kvvalcopy(&ctx, code(0), &ha, a, KVSVC_HASH), 0);
  ASSERT_EQ(kvvalcopy(&ctx, code(0), &hb, b, KVSVC_HASH), 0);
  EXPECT_EQ(ha, hb);
  // b is deleted twice because it holds two references.
  kvvaldelete(&ctx, code(0), b);
  kvvaldelete(&ctx, code(0), b);
  kvvaldelete(&ctx, code(0), a);
}

TEST_F(RecordTest, ConstantCopyRefusesWrites) {
  std::vector<uint32_t> f = {KV_TYP_INT};
  ASSERT_EQ(layout(0, f), 0);
  void *a = kvvalcreate(&ctx, code(0), nullptr, 0);
  kvvalue v = ival(5);
  kvwritefield(&ctx, static_cast<int>(code(0)), a, 0, &v);
  void *c = kvvalcreate(&ctx, code(0), a, KVSVC_CONST);
  // The top bit of the count word marks a constant and the remaining bits count references.
  // Further references raise the low part and leave the mark in place, so the next value is
  // 0x80000002.
  EXPECT_EQ(countslot(0, c), 0x80000001u);
  EXPECT_EQ(kvvalcreate(&ctx, code(0), c, 0), c);
  EXPECT_EQ(countslot(0, c), 0x80000002u);
  kvvaldelete(&ctx, code(0), c);
  kvvalue out{};
  // Reading a constant stays allowed. The write, the request for a field address and the copy into
  // it below are each refused with the same message, the address because a caller could write
  // through it.
  EXPECT_EQ(KVDAgetfieldval(&model, static_cast<int>(code(0)), c, 0, &out)->i, 5);
  const std::string refused = "Kavri: E-1021: Trying to modify a constant.\n";
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvwritefield(&ctx, static_cast<int>(code(0)), c, 0, &v), 1); }), refused);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvgetfieldaddr(&ctx, static_cast<int>(code(0)), c, 0), nullptr); }), refused);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvvalcopy(&ctx, code(0), c, a, 0), 1); }), refused);
  // A fresh record (mode 0x1000) is zero.
  void *z = kvvalcreate(&ctx, code(0), a, KVSVC_SHARE);
  // The source a holds 5, yet the new record reads 0: this mode takes no contents from the source.
  // The copy that follows brings the 5 over but leaves the target's own count at 1.
  EXPECT_EQ(KVDAgetfieldval(&model, static_cast<int>(code(0)), z, 0, &out)->i, 0);
  EXPECT_EQ(kvvalcopy(&ctx, code(0), z, a, 0), 0);
  EXPECT_EQ(KVDAgetfieldval(&model, static_cast<int>(code(0)), z, 0, &out)->i, 5);
  EXPECT_EQ(countslot(0, z), 1u);
  kvvaldelete(&ctx, code(0), z);
  kvvaldelete(&ctx, code(0), c);
  kvvaldelete(&ctx, code(0), a);
}

// Field 1 has type code 10, the record's own type. Layout returns 1 because that type is not
// complete at that moment, and completion then succeeds, so the endless nesting shows up only when
// a record is created.
TEST_F(RecordTest, SelfContainingRecordIsReportedAtCreation) {
  std::vector<uint32_t> f = {KV_TYP_INT, static_cast<uint32_t>(KV_TYP_FIRSTUSER)};
  ASSERT_EQ(layout(0, f, nullptr, "T"), 1);
  ASSERT_EQ(complrecdat(&ctx, &model, &types[0]), 0);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvvalcreate(&ctx, code(0), nullptr, 0), nullptr); }),
            "Kavri: E-139: Recursive declaration of record type `T'.\n");
  // The marker must be back at 0 after the refused creation, or it would still claim that a
  // creation is under way.
  EXPECT_EQ(kvrecinfoof(&types[0])->increation, 0);
}

TEST_F(RecordTest, EarlierTypeIsCompletedInTheSecondRound) {
  std::vector<uint32_t> plain = {KV_TYP_REAL};
  std::vector<uint32_t> outer = {static_cast<uint32_t>(KV_TYP_FIRSTUSER + 2), KV_TYP_INT};
  std::vector<uint32_t> inner = {KV_TYP_INT};
  ASSERT_EQ(layout(0, plain), 0);  // a complete type before
  ASSERT_EQ(layout(1, outer), 1);  // needs type 12, not laid out yet
  ASSERT_EQ(layout(2, inner), 0);
  ASSERT_EQ(complrecdat(&ctx, &model, &types[1]), 0);
  // Creating the outer record also creates the inner one, which starts with a count of 1 held by
  // the field. The size reported for the outer record therefore includes both.
  void *r = kvvalcreate(&ctx, code(1), nullptr, 0);
  ASSERT_NE(r, nullptr);
  kvvalue out{};
  void *field = KVDAgetfieldval(&model, static_cast<int>(code(1)), r, 0, &out)->p;
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(countslot(2, field), 1u);
  EXPECT_EQ(kvvalsize(&ctx, code(1), r), types[1].recsize + types[2].recsize);
  // Both outer records have inner records of their own, so a result of 1 means the inner contents
  // were compared and not the pointers. Writing 3 into one inner record turns the result to 0.
  void *r2 = kvvalcreate(&ctx, code(1), nullptr, 0);
  EXPECT_EQ(kvvalcompare(&ctx, code(1), r, r2, 0), 1);
  kvvalue v = ival(3);
  kvwritefield(&ctx, static_cast<int>(code(2)), field, 0, &v);
  EXPECT_EQ(kvvalcompare(&ctx, code(1), r, r2, 0), 0);
  ASSERT_EQ(kvvalcopy(&ctx, code(1), r2, r, 0), 0);
  void *field2 = KVDAgetfieldval(&model, static_cast<int>(code(1)), r2, 0, &out)->p;
  EXPECT_NE(field2, field);  // the field's value is copied, not shared
  EXPECT_EQ(kvvalcompare(&ctx, code(1), r, r2, 0), 1);
  int hash;
  // Hashing is refused with 1 for this record with a reference field, whereas the record of plain
  // fields above returned 0. The variable hash is not read afterwards.
  EXPECT_EQ(kvvalcopy(&ctx, code(1), &hash, r, KVSVC_HASH), 1);
  kvvaldelete(&ctx, code(1), r2);
  kvvaldelete(&ctx, code(1), r);
}

// complrecdat refuses a type whose layout already finished, and a type that still waits for
// another one. Type 12 is never laid out here, so type 11 cannot be completed.
TEST_F(RecordTest, CompletionRefusals) {
  std::vector<uint32_t> plain = {KV_TYP_INT};
  ASSERT_EQ(layout(0, plain), 0);
  EXPECT_EQ(messages([&] { EXPECT_EQ(complrecdat(&ctx, &model, &types[0]), 1); }),
            "Kavri: E-2: General error in `complrecdat' (not a record type).\n");
  std::vector<uint32_t> pending = {static_cast<uint32_t>(KV_TYP_FIRSTUSER + 2)};
  ASSERT_EQ(layout(1, pending), 1);
  EXPECT_EQ(messages([&] { EXPECT_EQ(complrecdat(&ctx, &model, &types[1]), 1); }),
            "Kavri: E-2: General error in `complrecdat' (type still incomplete in 2d round).\n");
}

TEST_F(RecordTest, VariableFieldsAreCreatedButNotCompared) {
  std::vector<uint32_t> f = {KV_TYP_MPVAR};
  ASSERT_EQ(layout(0, f), 0);
  void *a = kvvalcreate(&ctx, code(0), nullptr, 0);
  void *b = kvvalcreate(&ctx, code(0), nullptr, 0);
  kvvalue out{};
  auto *var = static_cast<kvmpvar *>(KVDAgetfieldval(&model, static_cast<int>(code(0)), a, 0, &out)->p);
  ASSERT_NE(var, nullptr);
  // The variable is created along with the record and referenced once by the field. It adds 16
  // bytes to the reported size.
  EXPECT_EQ(var->nref, 1);
  EXPECT_EQ(kvvalsize(&ctx, code(0), a), types[0].recsize + 16);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvvalcompare(&ctx, code(0), a, b, 0), KVCMP_FAILED); }),
            "Kavri: E-2: General error in `compare' (operation not supported).\n");
  kvvalue v = pval(var);
  EXPECT_EQ(kvwritefield(&ctx, static_cast<int>(code(0)), b, 0, &v), 1);  // reference field
  kvvaldelete(&ctx, code(0), a);
  kvvaldelete(&ctx, code(0), b);
}

TEST_F(RecordTest, FieldEnumeration) {
  std::vector<uint32_t> f = {KV_TYP_INT, KV_TYP_REAL, KV_TYP_STRING, KV_TYP_BOOL};
  const char *names[] = {"a", nullptr, "c", ".hidden"};
  ASSERT_EQ(layout(0, f, names), 0);
  std::vector<std::string> seen;
  const char *name;
  int type, index;
  // The walk starts with a null iterator and passes back what the last call returned until that is
  // null. Fields with a null name or a name starting with a dot are skipped, but the index stays
  // the declared position: "c" reports 2 although it is the second field seen.
  for (void *it = KVDAgetnextfield(&model, nullptr, static_cast<int>(code(0)), &name, &type, &index); it;
       it = KVDAgetnextfield(&model, it, static_cast<int>(code(0)), &name, &type, &index))
    seen.push_back(std::string(name) + ":" + std::to_string(type) + ":" + std::to_string(index));
  EXPECT_EQ(seen, (std::vector<std::string>{"a:1:0", "c:3:2"}));
  std::vector<uint32_t> g = {KV_TYP_INT};
  ASSERT_EQ(layout(1, g), 0);  // no names
  EXPECT_EQ(KVDAgetnextfield(&model, nullptr, static_cast<int>(code(1)), &name, &type, &index), nullptr);
  // Type code 3 is the string type and no record, so there is nothing to enumerate.
  EXPECT_EQ(KVDAgetnextfield(&model, nullptr, 3, &name, &type, &index), nullptr);
}

// The two records hold equal contents and compare as equal, but the lists holding them do not,
// since list comparison looks at the record pointers. Adding a record to a list takes a reference
// of its own, which raises the count to 2, and deleting the list gives it back.
TEST_F(RecordTest, ListsCompareRecordElementsByIdentity) {
  std::vector<uint32_t> f = {KV_TYP_INT};
  ASSERT_EQ(layout(0, f), 0);
  kvlist *la = kvalloclist(&ctx, code(0) | KV_TYP_DYNAMIC);
  kvlist *lb = kvalloclist(&ctx, code(0) | KV_TYP_DYNAMIC);
  void *ra = kvvalcreate(&ctx, code(0), nullptr, 0);
  void *rb = kvvalcreate(&ctx, code(0), nullptr, 0);
  kvvalue va = pval(ra), vb = pval(rb);
  kvaddlistelt(&ctx, la, static_cast<int>(code(0)), &va);
  kvaddlistelt(&ctx, lb, static_cast<int>(code(0)), &vb);
  EXPECT_EQ(kvvalcompare(&ctx, code(0), ra, rb, 0), 1);
  EXPECT_EQ(kvlisteq(&ctx, la, lb), 0);
  EXPECT_EQ(countslot(0, ra), 2u);
  kvdellist(&ctx, la);
  kvdellist(&ctx, lb);
  EXPECT_EQ(countslot(0, ra), 1u);
  kvvaldelete(&ctx, code(0), ra);
  kvvaldelete(&ctx, code(0), rb);
}

}  // namespace

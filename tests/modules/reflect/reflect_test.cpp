// kvreflect's frame, error values, type tests, the signature matcher and the layout of
// the arguments it hands to a routine, iterator memory and the statement forms: what
// no model reaches through the compiler (the error operators, `?` parameters of module
// routines, random signatures).
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "reflmod.h"
#include "runtime/values/refs.h"
#include "tests/modules/modfixture.h"

// The fixture passes this address to load. As with any C symbol, the linker does not compare
// parameter types, so a change in the module must be repeated here.
extern "C" int kvreflect_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

// Adds to the module fixture the means to build argument lists. Lists made by the helper are
// remembered and deleted in TearDown, so a test may pass them on without releasing them.
class ReflectTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    load(kvreflect_init);
  }
  template <class Fn>
  Fn svc(int code) {
    return reinterpret_cast<Fn>(service(code));
  }
  // Type codes start at 1 and the array at 0. The code is not checked, so it has to be from 1 to
  // the number of types.
  const kvdsotype &type(int code) const { return table->types[code - 1]; }
  reflcontext *rc() const { return static_cast<reflcontext *>(modctx); }
  // A new untyped list of the given values (integers, reals or strings by type).
  kvlist *list(const std::vector<std::pair<int, kvvalue>> &items) {
    auto *l = static_cast<kvlist *>(kvmod_ni()->newobj(&ctx, KV_TYP_LIST, nullptr));
    // The element is a copy made by the loop, so the address passed here is good only for this
    // call.
    for (auto item : items) kvmod_ni()->addlistelt(&ctx, l, item.first, &item.second);
    lists.push_back(l);
    return l;
  }
  static std::pair<int, kvvalue> integer(int i) {
    kvvalue v{};
    v.i = i;
    return {KV_TYP_INT, v};
  }
  static std::pair<int, kvvalue> real(double r) {
    kvvalue v{};
    v.r = r;
    return {KV_TYP_REAL, v};
  }
  std::pair<int, kvvalue> text(const char *s) {
    kvvalue v{};
    v.s = intern(s);
    return {KV_TYP_STRING, v};
  }
  void TearDown() override {
    // The lists go before the base fixture is torn down, because deleting them still needs the
    // runtime's table and context.
    for (kvlist *l : lists) kvmod_ni()->delobj(&ctx, KV_TYP_LIST, l);
    ModuleTest::TearDown();
  }
  // A list must be entered once only, since TearDown deletes one time for each entry.
  std::vector<kvlist *> lists;
};

TEST_F(ReflectTest, EntryGivesVersionsTableAndServices) {
  EXPECT_EQ(ifversion, 5022);
  EXPECT_EQ(version, 1004001);
  EXPECT_EQ(table->nconst, 16);
  EXPECT_EQ(table->nfct, 56);
  ASSERT_EQ(table->ntypes, 2);
  EXPECT_STREQ(type(1).name, "iterator");
  EXPECT_EQ(type(1).flags, 0x202);
  EXPECT_STREQ(type(2).name, "reflecterror");
  EXPECT_EQ(type(2).flags, 0x2);
  const int order[] = {1, 2, 3, 10, 12, 17, 19, 20, 22};
  ASSERT_EQ(table->nsvc, 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(table->svcs[i].code, order[i]);
  EXPECT_EQ(reinterpret_cast<intptr_t>(service(KVDSO_SVC_LOWVERSION)), 1);
  EXPECT_STREQ(rc()->anyfmt, "%000");
}

TEST_F(ReflectTest, VersionCheckAndMinimalVersions) {
  auto check = svc<kvdsochkversionfn>(KVDSO_SVC_CHKVERSION);
  EXPECT_EQ(check(1), 0);
  EXPECT_EQ(check(1004001), 0);
  EXPECT_NE(check(0), 0);
  EXPECT_NE(check(1004002), 0);
  struct Case {
    int kind, code, from, expected;
  };
  auto minversion = svc<kvdsominversionfn>(KVDSO_SVC_MINVERSION);
  // The minimum only rises: 1035 lifts 1001000 to 1003000, while 1034 leaves 1002000 as it is.
  // Code 1100 and kind 3 have no minimum here and leave the 5 alone.
  for (const Case k : {Case{0, 0, 0, 1000000}, Case{0, 0, 1002000, 1002000}, Case{1, 1029, 0, 1001000},
                       Case{1, 1034, 1002000, 1002000}, Case{1, 1035, 1001000, 1003000},
                       Case{1, 1038, 1004000, 1004000}, Case{1, 1100, 5, 5}, Case{3, 1035, 5, 5}}) {
    int v = k.from;
    minversion(k.kind, k.code, &v);
    EXPECT_EQ(v, k.expected) << k.kind << " " << k.code;
  }
}

TEST_F(ReflectTest, ErrorValuesTheirTextAndOperators) {
  char buf[64];
  // The result is the length without the closing null: 6 characters, a comma and 6 more make 13.
  // An unset value is printed with stat, a real one with code.
  EXPECT_EQ(type(2).tostring(&ctx, modctx, nullptr, buf, sizeof buf, 0), 13);
  EXPECT_STREQ(buf, "stat=0,msg=''");
  // @& (3, "x"): the code on top, the text below.
  pushText("x");
  pushInt(3);
  ASSERT_EQ(callRoutine(1201), 0);
  auto *e = static_cast<reflerror *>(top().p);
  ASSERT_NE(e, nullptr);
  type(2).tostring(&ctx, modctx, e, buf, sizeof buf, 0);
  EXPECT_STREQ(buf, "code=3,msg='x'");
  --ctx.sp;
  // getcode and getmsg of the unset value.
  pushPtr(nullptr);
  ASSERT_EQ(callRoutine(1203), 0);
  EXPECT_EQ(top().i, 0);
  // The first routine left its integer in this slot, so null is written over it to serve as the
  // argument of the second.
  ctx.sp->p = nullptr;
  ASSERT_EQ(callRoutine(1204), 0);
  EXPECT_EQ(topText(), "");
  --ctx.sp;
  // @: into an unset destination is refused; the source is released.
  pushPtr(type(2).create(&ctx, modctx, e, 0));
  // The destination is on top. The value e is read again further down, so this call may release
  // only what create returned.
  pushPtr(nullptr);
  EXPECT_EQ(messages([&] { EXPECT_EQ(callRoutine(1202), KV_ST_REPORTED); }),
            "REFLECT: Trying to access an uninitialized entity.\n");
  // @_ : code 0 is silent, another code prints the text and stops.
  auto *silent = reflnewerror(&ctx, 0, nullptr);
  pushPtr(silent);
  EXPECT_EQ(messages([&] { EXPECT_EQ(callRoutine(1200), 0); }), "");
  // This hands over the test's own reference, so e must not be used after the call.
  pushPtr(e);
  EXPECT_EQ(messages([&] { EXPECT_EQ(callRoutine(1200), KV_ST_REPORTED); }), "REFLECT: x.\n");
  EXPECT_EQ(depth(), 0);
}

TEST_F(ReflectTest, StatementFormByNameStopsOnAnUnknownRoutine) {
  pushText("nosuch");
  EXPECT_EQ(messages([&] { EXPECT_EQ(callRoutine(1005), KV_ST_REPORTED); }), "REFLECT: Routine not found.\n");
  EXPECT_EQ(depth(), 0);
  // An empty name has its own message and is not reported as a routine that was not found.
  pushText("");
  EXPECT_EQ(messages([&] { EXPECT_EQ(callRoutine(1005), KV_ST_REPORTED); }), "REFLECT: Empty routine name.\n");
}

TEST_F(ReflectTest, TypePropertyMasks) {
  struct Case {
    int type, mask;
    bool expected;
  };
  // Each row is type, mask and expected answer. Several rows come in pairs that differ in one bit:
  // 0x3001 passes mask 0x80000, but with 0x40000 added to the type it fails. Types 0 and -1 fail
  // even with an empty mask.
  const Case cases[] = {
      {0, 0, false},
      {-1, 0, false},
      {0x3001, 0x80000, true},
      {0x43001, 0x80000, false},
      {0x3001, 0x100000, false},
      {0x43003, 0x100000, true},
      {0x22001, 0x200000, true},
      {0x2001, 0x400000, true},
      {0x2001, 0x200000, false},
      {0x62001, 0x1000000, true},
      {0x1, 0x20000, true},
      {0x1, 0x40000, false},
      {0x1001, 0x20000, false},
      {0x81001, 0x20000, true},
      {0x23001, 0x40000, true},
      {0x3001, 0x40000, false},
      {0x3001, 0x2001, false},
      {0x3001, 0x3002, false},
      {0x3001, 0x3001, true},
      {0x100001, 0x4000000, true},
      {0x100001, 0x2000000, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(refltesttypemask(c.type, c.mask), c.expected) << std::hex << c.type << " " << c.mask;
}

TEST_F(ReflectTest, IteratorMemoryGrowsBeyondTwoDimensions) {
  auto memuse = svc<kvdsomemusefn>(KVDSO_SVC_MEMUSE);
  refliter it{};
  it.nref = 1;
  EXPECT_EQ(memuse(&ctx, modctx, 1, &it), 24);
  // Up to two dimensions the size stays at 24. Three add 16 and five add 24, which agrees with 4
  // bytes for each dimension, rounded up to a multiple of 8: 12 to 16 and 20 to 24.
  it.dims = 3;
  EXPECT_EQ(memuse(&ctx, modctx, 1, &it), 40);
  it.dims = 5;
  EXPECT_EQ(memuse(&ctx, modctx, 1, &it), 48);
  // The module reports no figure for its context, unlike for an iterator.
  EXPECT_EQ(memuse(&ctx, modctx, 0, nullptr), -1);
  char buf[16];
  EXPECT_EQ(refliterstr(&ctx, modctx, nullptr, buf, sizeof buf, 0), 3);
  it.dims = 0;
  EXPECT_EQ(refliterstr(&ctx, modctx, &it, buf, sizeof buf, 0), 5);
  EXPECT_STREQ(buf, "nil<>");
}

// ---- The signature matcher ----

struct Marshalled {
  // Nonzero when the arguments fit the signature. The tests read the slots only after checking
  // this.
  int match = 0;
  int used = 0;
  std::vector<kvslot> slots;
  kvlist *rest = nullptr;
};

class MarshalTest : public ReflectTest {
 protected:
  // Runs the matcher into an array of exactly n * 2 + 1 slots on the heap, so that a
  // write outside it is a sanitizer report.
  Marshalled marshal(const char *sig, kvlist *args) {
    // No list counts as a list without elements, so the array still has one slot.
    const int n = args ? kvmod_ni()->getlistsize(args) : 0;
    // An argument can take two slots, its value and a type code for a `?` parameter. The one slot
    // more is for the list of a rest parameter that finds no arguments left.
    std::vector<kvslot> dst(static_cast<size_t>(n) * 2 + 1);
    Marshalled m;
    m.match = reflmarshal(&ctx, rc(), n, sig, args, dst.data(), &m.used, &m.rest);
    m.slots = dst;
    // The list the matcher made is registered for deletion even when the match failed. The pointer
    // to it in the slots stays good until TearDown.
    if (m.rest) {
      lists.push_back(m.rest);
    }
    return m;
  }
};

TEST_F(MarshalTest, FirstArgumentHighestAndIntegersAreNoReals) {
  Marshalled m = marshal("ir", list({integer(1), real(2.5)}));
  ASSERT_EQ(m.match, 1);
  EXPECT_EQ(m.used, 2);
  // The slots are laid out like the stack, where the first argument is on top, so with two slots
  // in use it is in slot 1 and the last in slot 0.
  EXPECT_EQ(m.slots[1].i, 1);
  EXPECT_EQ(m.slots[0].r, 2.5);
  EXPECT_EQ(marshal("ir", list({integer(1), integer(2)})).match, 0);
  EXPECT_EQ(marshal("s", list({integer(1)})).match, 0);
  EXPECT_EQ(marshal("", nullptr).match, 1);
  EXPECT_EQ(marshal("", list({integer(1)})).match, 0);
  // Both counts must agree: an argument too few is refused just like one too many.
  EXPECT_EQ(marshal("i", nullptr).match, 0);
  EXPECT_EQ(marshal("is", list({integer(1)})).match, 0);
}

TEST_F(MarshalTest, RestParameterTakesTheRestOrAnEmptyList) {
  Marshalled m = marshal("i*", list({integer(4)}));
  ASSERT_EQ(m.match, 1);
  ASSERT_EQ(m.used, 2);
  EXPECT_EQ(m.slots[1].i, 4);
  ASSERT_NE(m.rest, nullptr);
  // The list is given twice, in the slot for the routine and separately for the caller, who has to
  // delete it.
  EXPECT_EQ(m.slots[0].p, m.rest);
  EXPECT_EQ(kvmod_ni()->getlistsize(m.rest), 0);
  Marshalled more = marshal("i*", list({integer(4), text("a"), real(1.5)}));
  ASSERT_EQ(more.match, 1);
  // Two arguments go into the one list, so three arguments still use two slots.
  EXPECT_EQ(more.used, 2);
  EXPECT_EQ(kvmod_ni()->getlistsize(more.rest), 2);
  // A rest parameter followed by another parameter is refused, even though the arguments could be
  // shared out.
  EXPECT_EQ(marshal("*i", list({integer(4), integer(5)})).match, 0);
}

TEST_F(MarshalTest, AnyValueParameterPutsItsTypeCodeOnTop) {
  Marshalled m = marshal("?s", list({integer(7), text("b")}));
  ASSERT_EQ(m.match, 1);
  ASSERT_EQ(m.used, 3);
  EXPECT_EQ(m.slots[2].i, KV_TYP_INT);  // the type code, read first by a module routine
  EXPECT_EQ(m.slots[1].i, 7);
  EXPECT_STREQ(static_cast<const char *>(m.slots[0].p), "b");
}

// What a module routine with a `?` parameter read when it was called through callproc.
int seentype = -1, seenvalue = -1;
// The pops mirror the layout the matcher makes: the type code is on top and the value below.
// Reading them the other way round would swap the two.
int readsanyvalue(kvexecctx *ctx, void *) {
  seentype = kvmod_popint(ctx);
  seenvalue = kvmod_popint(ctx);
  return 0;
}

TEST_F(MarshalTest, ModuleRoutineCalledThroughCallprocReadsTypeThenValue) {
  // A reference to a module routine of signature "?": its call window is its two slots.
  kvprocref ref{};
  ref.nref = 1;
  // The number of slots is stored in the upper bits of kind. It is 2 for a single `?` because the
  // type code needs a slot of its own.
  ref.kind = 2u << KVPROC_NPARSHIFT;
  ref.sig = intern("?");
  ref.target = reinterpret_cast<kvproctarget>(reinterpret_cast<void (*)()>(readsanyvalue));
  kvlist *args = list({integer(42)});
  // The argument list goes lowest, then the reference, and the type of that reference on top.
  pushPtr(args);
  pushPtr(&ref);
  pushInt(KV_TYP_PROCREF);
  ASSERT_EQ(callRoutine(1014), 0);
  EXPECT_EQ(top().p, nullptr);  // no error value: the call was made
  EXPECT_EQ(seentype, KV_TYP_INT);
  EXPECT_EQ(seenvalue, 42);
}

// Random signatures and argument lists: the matcher never writes outside its array, and
// a match uses no more slots than it has.
TEST_F(MarshalTest, RandomSignaturesStayInsideTheArray) {
  // The pieces are joined without regard to sense, and some are cut short, so many signatures are
  // malformed. A refusal is a proper outcome, and the result is looked at only for matches.
  static const char *const kItems[] = {"i",    "r",    "s",    "b",   "v",      "c",       "a",    "e",      "l",
                                       "u",    "?",    "*",    "S",   "I",      "%001",    "%00",  "%zzz",   "|any|",
                                       "|x",   "Ai.r", "AI.i", "A.s", "A!S!.i", "A!@S!.r", "Ei",   "L|any|", "Lu",
                                       "F(i)", "f",    "A",    "E",   "L",      "!x!",     "%fff", "?",      "??"};
  // The output of this generator is fixed by the standard and reduced with a plain remainder, so
  // each run tries the same signatures and a failure can be repeated.
  std::mt19937 random(20261218);
  for (int round = 0; round < 3000; ++round) {
    std::string sig;
    const int items = static_cast<int>(random() % 6);
    for (int k = 0; k < items; ++k) sig += kItems[random() % (sizeof kItems / sizeof kItems[0])];
    std::vector<std::pair<int, kvvalue>> values;
    const int n = static_cast<int>(random() % 6);
    for (int k = 0; k < n; ++k) {
      switch (random() % 3) {
        case 0:
          values.push_back(integer(k));
          break;
        case 1:
          values.push_back(real(k + 0.5));
          break;
        default:
          values.push_back(text("t"));
          break;
      }
    }
    // With no values a null list is passed, so an empty list object is never tried here.
    Marshalled m = marshal(sig.c_str(), n ? list(values) : nullptr);
    // This bounds the reported number only; a write past the array shows up through its exact size
    // on the heap. With no arguments the bound is 1, enough for an empty rest list.
    if (m.match) EXPECT_LE(m.used, n * 2 + 1) << sig;
  }
}

}  // namespace

// Reference cursors (interning, services, internal functions 206 and 207) and procedure
// references (routine codes, calls, text form, services).
#include <cstring>
#include <string>

#include "runtime/values/refs.h"
#include "valfixture.h"

namespace {

// Base type of the cursors: boxed integers, counted, hashed by value.
struct Box {
  int v;
  int nref;
};
// Counts the heap boxes made by boxcreate and not yet freed by boxdelete. Boxes declared as locals
// in a test are not included, so 0 at the end of a test means every interned copy was released.
int liveboxes = 0;
// In mode 0 an existing box gains a reference and is returned itself. Any other mode, or a null
// value, allocates a new box with one reference, holding the source's number or 0 as the default.
void *boxcreate(kvexecctx *, void *, void *value, int ndx) {
  auto *b = static_cast<Box *>(value);
  if (b && (ndx & KVSVC_MODEMASK) == 0) {
    b->nref++;
    return b;
  }
  liveboxes++;
  return new Box{b ? b->v : 0, 1};
}
void boxdelete(kvexecctx *, void *, void *value, int) {
  auto *b = static_cast<Box *>(value);
  if (--b->nref == 0) {
    liveboxes--;
    delete b;
  }
}
// Supports hash mode only and returns 1 for the rest. The remainder by 1000 makes collisions easy
// to arrange: 0, 1000 and 2000 all hash to 0.
int boxcopy(kvexecctx *, void *, void *target, void *source, int ndx) {
  if ((ndx & KVSVC_MODEMASK) != KVSVC_HASH) return 1;
  *static_cast<int *>(target) = static_cast<Box *>(source)->v % 1000;
  return 0;
}
// Mode 0 returns 1 for equal values; the other modes turn the question round and return 1 for
// different ones.
int boxcompare(kvexecctx *, void *, void *a, void *b, int ndx) {
  bool eq = static_cast<Box *>(a)->v == static_cast<Box *>(b)->v;
  return (ndx & KVSVC_MODEMASK) == 0 ? eq : !eq;
}

class RefCursorTest : public ValueTest {
 protected:
  uint32_t box = 0, cursor = 0;
  kvreftab tab{};
  // The box type comes first because the cursor type is bound to its code and to the table tab.
  // liveboxes is a global shared by all tests, so it is reset here.
  void SetUp() override {
    ValueTest::SetUp();
    box = deftype(0, KV_TYP_RECORD);
    types[0].create = boxcreate;
    types[0].del = boxdelete;
    types[0].copy = boxcopy;
    types[0].compare = boxcompare;
    cursor = deftype(1, KV_TYP_REFCURSOR);
    kvrefcsrutypesvc(&types[1], box, &tab);
    liveboxes = 0;
  }
};

// The second value is a different object with the same number, so finding the first entry again
// shows lookup by contents. Each interning adds one reference, and only the second delete removes
// the entry from the table and frees its box.
TEST_F(RefCursorTest, EqualValuesShareOneEntry) {
  Box a{7, 1}, b{7, 1};
  kvrefcsr *e = kvinternref(&ctx, static_cast<int>(cursor), &a);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(kvinternref(&ctx, static_cast<int>(cursor), &b), e);
  EXPECT_EQ(e->nref, 2);
  EXPECT_NE(e->value, &a);  // a constant copy
  EXPECT_EQ(liveboxes, 1);
  EXPECT_EQ(KVDAcsrtoref(&model, e), e->value);
  kvvaldelete(&ctx, cursor, e);
  EXPECT_EQ(tab.count, 1u);
  kvvaldelete(&ctx, cursor, e);
  EXPECT_EQ(tab.count, 0u);
  EXPECT_EQ(liveboxes, 0);
}

TEST_F(RefCursorTest, SeventeenthValueDoublesTheBuckets) {
  std::vector<Box> boxes;
  for (int k = 0; k < 40; k++) boxes.push_back({k * 1000, 1});  // one hash for all
  boxes.back().v = 5;                                           // and one other
  std::vector<kvrefcsr *> entries;
  // All 17 values hash to 0 and share one chain, so equal hashes alone must not merge them. The
  // table stays at 16 buckets up to 16 entries and doubles to 32 when the seventeenth arrives.
  for (int k = 0; k < 17; k++) {
    entries.push_back(kvinternref(&ctx, static_cast<int>(cursor), &boxes[k]));
    EXPECT_EQ(tab.nbuckets, k < 16 ? 16u : 32u) << k;
  }
  // Every entry must still be found after the doubling. These lookups add a second reference to
  // each entry, which is why the cleanup below deletes each one twice.
  for (int k = 0; k < 17; k++) {
    Box same{k * 1000, 1};
    EXPECT_EQ(kvinternref(&ctx, static_cast<int>(cursor), &same), entries[k]);
  }
  for (kvrefcsr *e : entries) {
    kvvaldelete(&ctx, cursor, e);
    kvvaldelete(&ctx, cursor, e);
  }
  EXPECT_EQ(tab.count, 0u);
  EXPECT_EQ(liveboxes, 0);
}

// A null value stands for the base type's default, which boxcreate makes with number 0. The entry
// keeps a copy of its own, so one box remains.
TEST_F(RefCursorTest, NullValueInternsTheDefaultValue) {
  kvrefcsr *e = kvinternref(&ctx, static_cast<int>(cursor), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(static_cast<Box *>(e->value)->v, 0);
  EXPECT_EQ(liveboxes, 1);  // the temporary default value is gone again
  kvvaldelete(&ctx, cursor, e);
  EXPECT_EQ(liveboxes, 0);
}

TEST_F(RefCursorTest, Services) {
  Box a{1, 1}, b{2, 1};
  kvrefcsr *x = kvinternref(&ctx, static_cast<int>(cursor), &a);
  kvrefcsr *y = kvinternref(&ctx, static_cast<int>(cursor), &b);
  // The same entry answers 1 to the equality question and 0 to the difference question.
  EXPECT_EQ(kvvalcompare(&ctx, cursor, x, x, 0), 1);
  EXPECT_EQ(kvvalcompare(&ctx, cursor, x, x, KVSVC_SHARE), 0);
  EXPECT_EQ(kvvalcompare(&ctx, cursor, x, x, 0x4000), 1);
  EXPECT_EQ(kvvalcompare(&ctx, cursor, x, y, KVSVC_SHARE), 1);
  EXPECT_EQ(kvvalcompare(&ctx, cursor, x, y, 0), 0);  // answered by the base type
  EXPECT_EQ(kvvalcreate(&ctx, cursor, x, 0), x);
  EXPECT_EQ(x->nref, 2);
  // A cursor has no default value of its own, so creating one from null is reported; a new entry
  // comes from kvinternref instead.
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvvalcreate(&ctx, cursor, nullptr, 0), nullptr); }),
            "Kavri: E-2: General error in `newrefcsr' (invalid use).\n");
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvvalcopy(&ctx, cursor, x, y, 0), 1); }),
            "Kavri: E-2: General error in `copy' (operation not supported).\n");
  EXPECT_EQ(kvvalsize(&ctx, cursor, x), 24);
  char buf[16];
  EXPECT_EQ(types[1].tostring(&ctx, nullptr, x, buf, 16, 1), -2);
  EXPECT_EQ(types[1].fromstring(&ctx, nullptr, x, "1", 1, nullptr), 2);
  // x appears twice because the mode 0 creation above gave it a second reference.
  for (kvrefcsr *e : {x, x, y}) kvvaldelete(&ctx, cursor, e);
  EXPECT_EQ(liveboxes, 0);
}

TEST_F(RefCursorTest, DeletingAnEntryMissingFromItsTableIsReported) {
  Box a{1, 1};
  kvrefcsr *x = kvinternref(&ctx, static_cast<int>(cursor), &a);
  // The stray entry borrows the value of x but was never put into the table. Deleting its last
  // reference searches the table, finds no such entry, reports it and leaves the count at 1.
  kvrefcsr stray{1, 3, x->value, nullptr};
  EXPECT_EQ(messages([&] { kvvaldelete(&ctx, cursor, &stray); }),
            "Kavri: E-2: General error in `delrefcsr' (invalid use).\n");
  EXPECT_EQ(tab.count, 1u);
  kvvaldelete(&ctx, cursor, x);
}

TEST_F(RefCursorTest, InternalFunctions) {
  kvslot stack[4] = {};
  Box a{9, 1};
  // The value lies below and the cursor type code on top, with sp on the top cell. kvif_internref
  // pops the type and replaces the value with its entry; kvif_csrtoref then works in place and
  // overwrites that entry, so e is saved for the final delete.
  stack[0].p = &a;
  stack[1].i = cursor;
  ctx.sp = &stack[1];
  ASSERT_EQ(kvif_internref(&ctx), KV_ST_OK);
  ASSERT_EQ(ctx.sp, &stack[0]);
  auto *e = static_cast<kvrefcsr *>(stack[0].p);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(kvif_csrtoref(&ctx), KV_ST_OK);
  EXPECT_EQ(stack[0].p, e->value);
  kvvaldelete(&ctx, cursor, e);
}

// ---- Procedure references ----

int lastmath = -1, lastifunc = -1;
const void *lastcode = nullptr;
const kvprocrunners runners = {
    [](kvexecctx *, const void *code) {
      lastcode = code;
      return 0;
    },
    [](kvexecctx *, int n) {
      lastmath = n;
      return 0;
    },
    [](kvexecctx *, int n) {
      lastifunc = n;
      return 0;
    },
};

// A module routine: adds its two integer arguments; the first argument is on top.
kvslot *seenbase = nullptr, *seenend = nullptr;
// Keeps the stack window it was called with, then replaces both arguments with one result and pops
// one cell. A non-null module context adds 100, so the sum also shows whether the context arrived.
int addroutine(kvexecctx *ctx, void *modctx) {
  seenbase = ctx->stackbase;
  seenend = ctx->stackend;
  ctx->sp[-1].i = ctx->sp[0].i + ctx->sp[-1].i + (modctx ? 100 : 0);
  ctx->sp--;
  return 0;
}

class ProcRefTest : public ValueTest {
 protected:
  uint32_t fnreal = 0;  // type "function(ir):real"
  char code[64] = {};
  int modulectx = 0;
  void *modulecell = &modulectx;
  // The bound routine table: entry 0 the default routine, entry 1 a module's routine
  // (routine code -1282).
  kvmodroutine routines[2] = {{nullptr, nullptr}, {reinterpret_cast<void *>(addroutine), &modulecell}};
  // The extra cell in front lets stack - 1, the sp of an empty stack, point inside the array. The
  // 8 cells from stack onwards form the usable stack.
  kvslot slots_[9] = {};  // slot 0: where an empty stack's sp points
  kvslot *const stack = slots_ + 1;

  void SetUp() override {
    ValueTest::SetUp();
    fnreal = deftype(2, KV_TYP_PROCREF | KV_TYP_REAL);
    kvprocrefutypesvc(&types[2], 2, "ir");
    model.codebase = code;
    model.codesize = sizeof code;
    model.routines = routines;
    // The default routine in entry 0 is not counted, so the count is 1 although the table has two
    // entries.
    model.nbroutines = 1;
    ctx.stackbase = stack;
    ctx.stackend = stack + 8;
    ctx.sp = stack - 1;
    kvsetprocrunners(&runners);
  }

  // Internal function 228 on routine code e: the new reference, or null.
  kvprocref *byCode(int32_t e, std::string *msg = nullptr) {
    // The two pushes are the routine code and, on top, the type word: the procedure type's code
    // shifted up, with KV_TYP_PROCREF in the low part. The result has to be read before sp is put
    // back, and putting it back leaves the stack unchanged whether the call succeeds or fails.
    kvslot *sp = ctx.sp;
    (++ctx.sp)->i = e;
    (++ctx.sp)->i = fnreal << KV_TYP_CODESHIFT | KV_TYP_PROCREF;
    int status = 0;
    std::string out = messages([&] { status = kvif_newprocref(&ctx); });
    if (msg) *msg = out;
    kvprocref *r = status == 0 ? static_cast<kvprocref *>(ctx.sp->p) : nullptr;
    ctx.sp = sp;
    return r;
  }
  std::string text(kvprocref *r) {
    char buf[300];
    int n = kvprocreftostr(&ctx, nullptr, r, buf, sizeof buf);
    // The returned length leaves out the terminating zero.
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
    return buf;
  }
};

// The sign and range of a code select the kind of routine. Codes from 0 up are positions in the
// model code in units of 4 bytes, so 3 means byte 12 and 16 is just past the 64 bytes. Codes -1 to
// -36 are functions 0 to 35. Code -300 gives system function 300 - 257 = 43. From -1281 down they
// index the bound table: -1281 is entry 0 and -1282 entry 1.
TEST_F(ProcRefTest, RoutineCodes) {
  std::string msg;
  EXPECT_EQ(byCode(-37, &msg), nullptr);
  EXPECT_EQ(msg, "Kavri: E-54: Unknown function code -37.\n");
  EXPECT_EQ(byCode(-1281 - 2, &msg), nullptr);  // beyond the bound routines
  EXPECT_EQ(byCode(-1281, &msg), nullptr);      // the default entry is no routine
  EXPECT_EQ(byCode(16, &msg), nullptr);         // beyond the code
  EXPECT_EQ(msg, "Kavri: E-54: Unknown function code 16.\n");
  EXPECT_EQ(text(byCode(-300)), "function sys#43(ir):real");
  EXPECT_EQ(text(byCode(-36)), "function fct#35(ir):real");
  EXPECT_EQ(text(byCode(-1)), "function fct#0(ir):real");
  kvprocref *p = byCode(3);
  char expect[64];
  std::snprintf(expect, sizeof expect, "function usr#%p(ir):real", static_cast<void *>(code + 12));
  EXPECT_EQ(text(p), expect);
  EXPECT_EQ(p->nref, 1);
  EXPECT_EQ(kvprocnparams(p), 2);
  EXPECT_EQ(kvprocrefproc(p), nullptr);  // counted: not a model constant
}

TEST_F(ProcRefTest, WrongTypeWordIsRefused) {
  kvslot *sp = ctx.sp;
  (++ctx.sp)->i = 0;
  (++ctx.sp)->i = KV_TYP_FIRSTUSER << KV_TYP_CODESHIFT | KV_TYP_PROCREF;  // not a procref type
  // Routine code 0 is valid in itself, so the refusal is due to the type word alone.
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvif_newprocref(&ctx), KV_ST_REPORTED); }),
            "Kavri: E-1005: Wrong type for ``procref''.\n");
  ctx.sp = sp;
}

TEST_F(ProcRefTest, NamedModelFunctionPrintsItsSignature) {
  kvhte sym{};
  sym.name = "f";
  sym.type = KV_TYP_REAL;
  kvprocref *r = kvnewprocref(&model, &sym, code + 8, 2, "ir");
  // Creating the reference also stores it in the dictionary entry, which is how the overload chain
  // later gets from a symbol to its reference. A count of 0 marks it as static: creating and
  // deleting references leave it alone.
  EXPECT_EQ(sym.value.ptr, r);
  EXPECT_EQ(r->nref, 0);
  EXPECT_EQ(text(r), "function f(ir):real");
  EXPECT_EQ(kvprocrefproc(r), code + 8);
  // The size is 40 bytes here, against 32 for the counted reference in NilReference.
  EXPECT_EQ(kvvalsize(&ctx, fnreal, r), 40);
  const char *sig = nullptr;
  int n = -1, type = -1;
  EXPECT_EQ(KVDAgetprocinfo(r, &sig, &n, &type), 0);
  EXPECT_STREQ(sig, "ir");
  EXPECT_EQ(n, 2);
  EXPECT_EQ(type, KV_TYP_REAL | 0x1000);
  EXPECT_EQ(callproc(&ctx, r, nullptr), 0);
  EXPECT_EQ(lastcode, code + 8);
  EXPECT_EQ(kvvalcreate(&ctx, fnreal, r, 0), r);  // static: not counted
  EXPECT_EQ(r->nref, 0);
  kvvaldelete(&ctx, fnreal, r);
  kvhte proc{};
  proc.name = "p";
  // The entry's type is 0, so no result type is printed and the word is "procedure"; without a
  // signature there are no parentheses.
  EXPECT_EQ(text(kvnewprocref(&model, &proc, code, 0, nullptr)), "procedure p");
}

// Overloads of one name: dictionary entries linked by next_same, each with its reference.
class OverloadTest : public ProcRefTest {
 protected:
  kvhte syms[3] = {};
  kvprocref *refs[3] = {};

  void SetUp() override {
    ProcRefTest::SetUp();
    // Two overloads share the signature "si" so that a search can show which of them it takes.
    const char *sigs[3] = {"ir", "si", "si"};
    for (int i = 0; i < 3; i++) {
      syms[i].name = "setparam";
      syms[i].type = 0x5000;  // a model routine
      if (i < 2) syms[i].next_same = &syms[i + 1];
      refs[i] = kvnewprocref(&model, &syms[i], code + 8 * i, 2, sigs[i]);
    }
  }
};

TEST_F(OverloadTest, NextProcFollowsTheChainOfRoutines) {
  EXPECT_EQ(KVDAgetnextproc(refs[0]), refs[1]);
  EXPECT_EQ(KVDAgetnextproc(refs[1]), refs[2]);
  EXPECT_EQ(KVDAgetnextproc(refs[2]), nullptr);
  EXPECT_EQ(KVDAgetnextproc(nullptr), nullptr);
  // A counted reference has no dictionary entry and so no chain to follow.
  EXPECT_EQ(KVDAgetnextproc(byCode(3)), nullptr);  // counted
  kvhte shadowed{};                                // a variable of the same name ends the overloads
  shadowed.type = KV_TYP_INT;
  // The variable's value points to a valid reference, so a null result can only come from its
  // type.
  shadowed.value.ptr = refs[0];
  syms[2].next_same = &shadowed;
  EXPECT_EQ(KVDAgetnextproc(refs[2]), nullptr);
}

// The search walks the chain from the given reference and keeps a hit in the caller's cache cell;
// a miss leaves the cell null. Once filled, the cell is returned without looking at the signature
// or the start: "ir" yields refs[1] although refs[0] has that signature. One cell must therefore
// serve one signature only.
TEST_F(OverloadTest, FindProcRefMatchesTwoParametersAndTheSignature) {
  kvprocref *cache = nullptr;
  EXPECT_EQ(kvfindprocref(refs[0], &cache, "sb"), nullptr);
  EXPECT_EQ(cache, nullptr);
  EXPECT_EQ(kvfindprocref(refs[0], &cache, "si"), refs[1]);  // the first that fits
  EXPECT_EQ(cache, refs[1]);
  EXPECT_EQ(kvfindprocref(refs[0], &cache, "ir"), refs[1]);  // cached
  kvprocref *empty = nullptr;
  EXPECT_EQ(kvfindprocref(nullptr, &empty, "si"), nullptr);
  EXPECT_EQ(kvfindprocref(nullptr, &cache, "si"), refs[1]);
  kvhte one{};  // one parameter: never matches
  one.type = 0x5000;
  // The signature text fits, but the parameter count is 1 and not 2, so the reference is passed
  // over.
  kvprocref *single = kvnewprocref(&model, &one, code, 1, "si");
  EXPECT_EQ(kvfindprocref(single, &empty, "si"), nullptr);
}

TEST_F(ProcRefTest, NilReference) {
  // Creating from null gives a real object without a target. It still prints the signature and
  // result of its type, whereas a null pointer prints just "nil". Calling either one reports the
  // same error and returns KV_ST_NULLREF.
  auto *nil = static_cast<kvprocref *>(kvvalcreate(&ctx, fnreal, nullptr, 0));
  EXPECT_EQ(text(nil), "function nil(ir):real");
  EXPECT_EQ(text(nullptr), "nil");
  int status = 0;
  EXPECT_EQ(messages([&] { status = callproc(&ctx, nil, nullptr); }), "Kavri: E-1006: Null reference (callproc).\n");
  EXPECT_EQ(status, KV_ST_NULLREF);
  EXPECT_EQ(messages([&] { status = callproc(&ctx, nullptr, stack); }), "Kavri: E-1006: Null reference (callproc).\n");
  EXPECT_EQ(status, KV_ST_NULLREF);
  EXPECT_EQ(kvvalsize(&ctx, fnreal, nil), 32);
  kvvaldelete(&ctx, fnreal, nil);
}

TEST_F(ProcRefTest, CallMovesTheStackWindowOntoTheArguments) {
  kvprocref *r = byCode(-1282);
  ASSERT_NE(r, nullptr);
  char expect[64];
  std::snprintf(expect, sizeof expect, "function dso#%p(ir):real", reinterpret_cast<void *>(addroutine));
  EXPECT_EQ(text(r), expect);
  kvslot args[2];
  args[1].i = 5;  // first argument: the top cell
  args[0].i = 7;
  kvslot *sp = ctx.sp;
  // During the call the stack window is exactly the two argument cells, with sp on args[1]. The
  // routine computes 5 + 7 + 100 = 112 into args[0], the lowest cell, where the caller finds the
  // result. Afterwards sp, stackbase and stackend must have their old values, or the caller would
  // go on working on the argument array.
  EXPECT_EQ(callproc(&ctx, r, args), 0);
  EXPECT_EQ(seenbase, args);
  EXPECT_EQ(seenend, args + 2);
  EXPECT_EQ(args[0].i, 112);  // the routine got its module context
  EXPECT_EQ(ctx.sp, sp);
  EXPECT_EQ(ctx.stackbase, stack);
  EXPECT_EQ(ctx.stackend, stack + 8);
  // Without parameters to pass, args may be null. Code -300 reaches the third runner as 43 and
  // code -5 the second as 4.
  EXPECT_EQ(callproc(&ctx, byCode(-300), nullptr), 0);
  EXPECT_EQ(lastifunc, 43);
  EXPECT_EQ(callproc(&ctx, byCode(-5), nullptr), 0);
  EXPECT_EQ(lastmath, 4);
}

TEST_F(ProcRefTest, CopyAndCompare) {
  kvprocref *t = byCode(-300);
  kvprocref *s = byCode(-36);
  EXPECT_EQ(kvvalcompare(&ctx, fnreal, t, s, 0), 0);
  EXPECT_EQ(kvvalcompare(&ctx, fnreal, t, s, KVSVC_SHARE), 1);
  // The copy changes what t refers to, not the pointer, so the comparison turns from different to
  // equal while t and s stay separate objects.
  EXPECT_EQ(kvvalcopy(&ctx, fnreal, t, s, 0), 0);
  EXPECT_EQ(kvvalcompare(&ctx, fnreal, t, s, 0), 1);
  EXPECT_EQ(kvvalcompare(&ctx, fnreal, t, s, KVSVC_SHARE), 0);
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvvalcompare(&ctx, fnreal, t, nullptr, 0), KVCMP_FAILED); }),
            "Kavri: E-1004: Trying to access an uninitialized object (procref).\n");

  // The target's type must match in both parts. This source first differs in the signature, "ii"
  // against "ir", then, with the signature put right, in the result type, integer against real.
  // Each copy returns -1 and leaves t as it was.
  kvprocref other{1, s->kind, "ii", s->target, s->datum, nullptr};  // counted: no symbol
  EXPECT_EQ(kvvalcopy(&ctx, fnreal, t, &other, 0), -1);
  other.sig = s->sig;
  other.kind = (s->kind & ~KV_TYP_BASEMASK) | KV_TYP_INT;
  EXPECT_EQ(kvvalcopy(&ctx, fnreal, t, &other, 0), -1);
  EXPECT_EQ(t->datum, s->datum);  // unchanged by the refused copies
  // Copying from null is allowed and turns t into a nil reference.
  EXPECT_EQ(kvvalcopy(&ctx, fnreal, t, nullptr, 0), 0);
  EXPECT_EQ(text(t), "function nil(ir):real");

  kvhte sym{};
  sym.name = "g";
  // A reference made for a dictionary entry is a model constant, so copying into it is refused
  // with 1 and a message, unlike the -1 for a type mismatch.
  kvprocref *fixed = kvnewprocref(&model, &sym, code, 2, "ir");
  EXPECT_EQ(messages([&] { EXPECT_EQ(kvvalcopy(&ctx, fnreal, fixed, s, 0), 1); }),
            "Kavri: E-1021: Trying to modify a constant.\n");
  kvvaldelete(&ctx, fnreal, s);
  kvvaldelete(&ctx, fnreal, t);
}

}  // namespace

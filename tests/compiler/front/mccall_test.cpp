// Routine calls through the parser: the call statement of writeln with its formatted
// output, write without an argument, the integer results of floor/ceil/round against
// sqrt, and the call trees the code generator receives. Then overload resolution with
// routines made directly: the integer overload over the real one in either order, the
// price of `?`, array specifications, corrupted signatures, procedures used as values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/front/mcbuiltins.h"
#include "compiler/front/mccall.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcsig.h"
#include "compiler/front/mctypes.h"
#include "runtime/exec/kvifuncs.h"
#include "tests/compiler/front/mcfixture.h"
#include "tests/compiler/front/parsefixture.h"

namespace {

// ---- Through the parser ----

class CallParse : public mctest::ParseTest {
 protected:
  // Compiles a model body; `check` runs on the expressions handed to the statement
  // builders and on the statements of the main block before the compilation ends.
  mctest::Result run(
      const std::string &body,
      const std::function<void(const std::vector<exprnode *> &, const std::vector<statnode *> &)> &check) {
    // The hook lambda captures nothing, so it reaches the vector of the current run through this
    // static pointer. The pointer is set again on each run and is used only while the hook is
    // installed.
    static std::vector<exprnode *> *exprs;
    std::vector<exprnode *> seen;
    exprs = &seen;
    write("m.kav", "model m\n" + body + "end-model\n");
    mctest::Result r;
    mcstmthook = [](const char *, exprnode *value) { exprs->push_back(value); };
    testing::internal::CaptureStderr();
    // The trees belong to the compiler state that parse leaves behind, so check has to run before
    // endcompiler. The status, error count and message text are copied into r for use afterwards.
    r.status = parse(&ctx_, 0x10, path("m.kav").c_str(), parsemodel, nullptr, nullptr);
    r.errors = kvmcs.nberrors;
    r.messages = testing::internal::GetCapturedStderr();
    // Removed before check runs, so expressions built there are not recorded, and before the
    // vector behind exprs goes out of scope.
    mcstmthook = nullptr;
    std::vector<statnode *> stmts;
    // curblock can be null when the parse gave up, and the list is then empty. Evaluation
    // statements are left out because the hook has already received their expressions.
    for (kvmcstat *c = kvmcs.curblock ? kvmcs.curblock->first : nullptr; c; c = c->next)
      if (stakind(c->stmt) != STA_LINE && stakind(c->stmt) != STA_EVAL &&
          stakind(c->stmt) != STA_SETPAR &&  // autofinal, set at the start of every model
          !(stakind(c->stmt) == STA_INTCALL && c->stmt->aux == KVIF_OPENPB))  // the main problem
        stmts.push_back(c->stmt);
    check(seen, stmts);
    endcompiler();
    return r;
  }
};

std::vector<exprnode *> items(kvlstcell *l) {
  // Keeps the order of the list, and argument lists are held last first, so element 0 is the last
  // argument of a call.
  std::vector<exprnode *> v;
  for (; l; l = l->next) v.push_back(static_cast<exprnode *>(l->item));
  return v;
}

TEST_F(CallParse, WritelnOfAStringIsOneFormattedOutputCall) {
  mctest::Result r = run("writeln(\"hi\")\nwriteln(\"a%b\", 3)\nwriteln\n",
                         [](const std::vector<exprnode *> &, const std::vector<statnode *> &st) {
                           ASSERT_EQ(st.size(), 3u);
                           EXPECT_EQ(st[0]->kind, STA_INTCALL | STA_STMTCALL);
                           EXPECT_EQ(st[0]->aux, static_cast<uint32_t>(KVIF_WRITEF));
                           std::vector<exprnode *> a = items(st[0]->f[0].l);
                           ASSERT_EQ(a.size(), 1u);
                           EXPECT_EQ(a[0]->code, EXT_STRING);
                           // The line end is part of the constant, so writeln needs no second call
                           // to write it.
                           EXPECT_STREQ(a[0]->f[0].s, "hi\n");
                           a = items(st[1]->f[0].l);
                           ASSERT_EQ(a.size(), 1u);
                           // The text serves as a format, so the percent sign is doubled to be
                           // printed as itself. The constant 3 is folded into it, which leaves a
                           // single argument: "a%b" and 3 become "a%%b3" and the line end.
                           EXPECT_STREQ(a[0]->f[0].s, "a%%b3\n");
                           // Without arguments the overload without parameters is taken.
                           EXPECT_EQ(stakind(st[2]), STA_INTCALL);
                           EXPECT_STREQ(items(st[2]->f[0].l)[0]->f[0].s, "\n");
                         });
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(CallParse, WriteNeedsAnArgument) {
  // write has no overload without parameters, unlike writeln. Parsing goes on after the error, so
  // write(1) still gives its statement, but the single error is enough to make the status 1.
  mctest::Result r = run("write\nwrite(1)\n", [](const std::vector<exprnode *> &, const std::vector<statnode *> &st) {
    EXPECT_EQ(st.size(), 1u);  // the failed call appends nothing
  });
  EXPECT_NE(r.messages.find("E-102"), std::string::npos) << r.messages;
  EXPECT_NE(r.messages.find("Incompatible types for parameters of `write'"), std::string::npos) << r.messages;
  EXPECT_EQ(r.errors, 1);
  EXPECT_EQ(r.status, 1);
}

TEST_F(CallParse, FloorGivesAnIntegerAndSqrtAReal) {
  mctest::Result r = run("floor(2.7)\nsqrt(4)\nround(2)\nabs(3)\nabs(2.5)\n",
                         [](const std::vector<exprnode *> &ex, const std::vector<statnode *> &) {
                           ASSERT_EQ(ex.size(), 5u);
                           // floor: a conversion to integer over the inline math call 6.
                           EXPECT_EQ(ex[0]->code & EXP_VALMASK, EXT_INT);
                           EXPECT_EQ(expgroup(ex[0]), EXP_CONV);
                           exprnode *call = ex[0]->f[0].e;
                           EXPECT_EQ(call->code, EXP_CALL | 0x100000 | EXT_REAL);
                           // aux packs the routine number above the low four bits and the class of
                           // the call in them, so the checks below get the number back with a
                           // shift by 4.
                           EXPECT_EQ(call->aux, 6u << 4 | CALL_INLINE);
                           // sqrt stays real; its integer argument became real.
                           EXPECT_EQ(ex[1]->code, EXP_CALL | 0x100000 | EXT_REAL);
                           EXPECT_EQ(ex[1]->aux, 4u << 4 | CALL_INLINE);
                           std::vector<exprnode *> a = items(ex[1]->f[0].l);
                           ASSERT_EQ(a.size(), 1u);
                           EXPECT_EQ(a[0]->code, EXT_REAL);
                           // The literal is converted on the spot: the argument is a real constant
                           // 4.0 and not a conversion node around the integer 4.
                           EXPECT_EQ(a[0]->f[0].r, 4.0);
                           EXPECT_EQ(ex[2]->code & EXP_VALMASK, EXT_INT);  // round
                           // abs: the integer overload for an integer, the real one for a real.
                           EXPECT_EQ(ex[3]->code & EXP_VALMASK, EXT_INT);
                           // The numbers are those of the built-in table: 0 is the integer abs and
                           // 1 the real one, so the shift shows which overload was chosen.
                           EXPECT_EQ(ex[3]->aux >> 4, 0u);
                           EXPECT_EQ(ex[4]->code & EXP_VALMASK, EXT_REAL);
                           EXPECT_EQ(ex[4]->aux >> 4, 1u);
                         });
  EXPECT_EQ(r.messages, "");
}

TEST_F(CallParse, InternalFunctionsAndWrongArguments) {
  mctest::Result r =
      run("getsize(\"abc\")\nsqrt(\"x\")\n", [](const std::vector<exprnode *> &ex, const std::vector<statnode *> &) {
        ASSERT_GE(ex.size(), 1u);
        EXPECT_EQ(ex[0]->code, EXP_CALL | 0x100000 | EXT_INT);
        EXPECT_EQ(ex[0]->aux, CALL_INT);
        // Unlike an inline math call, which keeps its arguments in f[0], an internal call keeps a
        // call statement there, and the routine number is in that statement's aux.
        ASSERT_NE(ex[0]->f[0].st, nullptr);
        EXPECT_EQ(ex[0]->f[0].st->kind, STA_INTCALL | STA_EXPCALL);
        EXPECT_EQ(ex[0]->f[0].st->aux, static_cast<uint32_t>(KVIF_STRSIZE));
      });
  EXPECT_EQ(mctest::ParseTest::count(r.messages, "Incompatible types for parameters of `sqrt'"), 1) << r.messages;
}

TEST_F(CallParse, ConversionsBetweenSetsRangesAndLists) {
  mctest::Result r =
      run("list(1..3)\nrange(1..4)\n1..2.5\n", [](const std::vector<exprnode *> &ex, const std::vector<statnode *> &) {
        ASSERT_EQ(ex.size(), 3u);  // the failed range is a null statement
        EXPECT_EQ(ex[2], nullptr);
        // Constant bounds let the range be expanded at once: 1..3 becomes a constant list of three
        // elements and not a conversion node.
        EXPECT_EQ(ex[0]->code, EXS_LIST | EXT_INT);
        std::vector<exprnode *> el = items(ex[0]->f[0].l);
        ASSERT_EQ(el.size(), 3u);
        EXPECT_EQ(el[0]->aux, 3u);  // the last element first
        EXPECT_EQ(el[2]->aux, 1u);
        EXPECT_EQ(ex[1]->code & EXP_VALMASK, EXS_RANGE | EXT_INT);
      });
  EXPECT_NE(r.messages.find("The upper bound of a range is not an integer expression"), std::string::npos)
      << r.messages;
}

// ---- Direct builder calls ----

class Calls : public McFixture {
 protected:
  // The built-in routines go into the dictionary created by the base SetUp, so that call comes
  // first. Tests here use both these and the routines they make themselves.
  void SetUp() override {
    McFixture::SetUp();
    mcenterbuiltins(1);
  }

  // A routine of the model: result type, signature, parameter count.
  kvhte *routine(const char *name, uint32_t result, const char *sig, int count, uint32_t flags = 0) {
    kvhte *e = kvfindstring(kvmcs.maindict, name, 1);
    // A type other than 0 means that the name is already defined, so a second entry with the same
    // name is added as an overload. The newest one stands first in the chain and is the one
    // returned.
    if (e->type != 0) e = kvduphtentry(kvmcs.maindict, e, 1);
    auto *rec = mcnew<kvmcproc>();
    rec->nbparams = static_cast<uint8_t>(count);
    rec->signature = sig ? mcintern(sig) : nullptr;
    e->type = STRUCT_ROUTINE | result | flags;
    e->value.ptr = rec;
    return e;
  }
  // An array of reals over `dims` integer ranges.
  kvhte *array(const char *name, int dims) {
    kvhte *e = kvfindstring(kvmcs.maindict, name, 1);
    auto *rec = mcnew<kvmcarray>();
    rec->nbndx = dims;
    // Holds one slot per index set. The signature checks that use these arrays depend on the
    // number in nbndx.
    rec->ndxsets = static_cast<kvhte **>(mcalloc(sizeof(kvhte *) * static_cast<size_t>(dims)));
    e->type = STRUCT_ARRAY | EXT_REAL;
    e->value.ptr = rec;
    return e;
  }
  static kvlstcell *args(std::initializer_list<exprnode *> source) {
    // Consing reverses the arguments, which gives the last-first order the call builders expect:
    // args({a, b}) holds b and then a.
    kvlstcell *l = nullptr;
    for (exprnode *e : source) l = lstcons(&kvmcs.pool, e, l);
    return l;
  }
  // Follows the call node to its statement and from there to the routine chosen, so a test can
  // tell which overload won. It fits calls of model routines, where f[0] of the statement is the
  // symbol.
  static const char *sigof(const exprnode *call) { return procrec(call->f[0].st->f[0].sym)->signature; }

  std::string captured(const std::function<void()> &f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(Calls, IntegerArgumentPicksTheIntegerOverloadInEitherOrder) {
  for (bool realfirst : {true, false}) {
    // The comma operator makes both overloads and yields the second, which is the head of the
    // chain. Resolution thus starts once from each of the two signatures.
    kvhte *f = realfirst ? (routine("f", 2, "r", 1), routine("f", 2, "i", 1))
                         : (routine("f", 2, "i", 1), routine("f", 2, "r", 1));
    exprnode *call = mkexp_fctcall(f, args({mkexp_int(2)}), 0);
    ASSERT_NE(call, nullptr);
    // An exact match costs nothing and the real overload needs a conversion, so the result must
    // not depend on the order of declaration.
    EXPECT_STREQ(sigof(call), "i") << realfirst;
    EXPECT_EQ(call->aux, CALL_USER);
    EXPECT_EQ(call->f[0].st->kind, STA_CALL | STA_EXPCALL);
    EXPECT_EQ(items(call->f[0].st->f[1].l)[0]->code, EXT_INT);
    EXPECT_EQ(call->code, EXP_CALL | 0x100000 | EXT_REAL);
    // The compiler is restarted so that the second pass declares f afresh. Otherwise routine()
    // would add two more overloads to the two already there.
    endcompiler();
    initcompiler(nullptr, 0x10);
    mcenterbuiltins(1);
  }
}

TEST_F(Calls, RealOverloadAloneConvertsTheInteger) {
  kvhte *f = routine("f", 2, "r", 1);
  exprnode *call = mkexp_fctcall(f, args({mkexp_int(2)}), 0);
  ASSERT_NE(call, nullptr);
  exprnode *a = items(call->f[0].st->f[1].l)[0];
  EXPECT_EQ(a->code, EXT_REAL);
  // With no exact match the conversion is made on the argument itself, so the routine receives the
  // constant 2.0.
  EXPECT_EQ(a->f[0].r, 2.0);
}

TEST_F(Calls, AnyCostsMoreThanAConversion) {
  // `?` takes the integer as it is, and `r` has to convert it. Choosing `r` in both orders shows
  // that the price of `?` is the higher one and that order does not decide.
  for (bool anyfirst : {true, false}) {
    kvhte *f = anyfirst ? (routine("g", 1, "?", 1), routine("g", 1, "r", 1))
                        : (routine("g", 1, "r", 1), routine("g", 1, "?", 1));
    exprnode *call = mkexp_fctcall(f, args({mkexp_int(1)}), 0);
    ASSERT_NE(call, nullptr);
    EXPECT_STREQ(sigof(call), "r") << anyfirst;
    endcompiler();
    initcompiler(nullptr, 0x10);
    mcenterbuiltins(1);
  }
  // Alone, `?` passes the type code before the value.
  kvhte *g = routine("g", 1, "?", 1);
  exprnode *call = mkexp_fctcall(g, args({mkexp_str(mcintern("s"))}), 0);
  ASSERT_NE(call, nullptr);
  std::vector<exprnode *> a = items(call->f[0].st->f[1].l);  // last first
  // One argument in the source gives two in the call: the value, and in front of it an integer
  // constant holding its type code. A routine with `?` in its signature has to read both.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]->code, EXT_STRING);
  EXPECT_EQ(a[1]->code, EXT_INT);
  EXPECT_EQ(a[1]->aux, EXT_STRING);
}

TEST_F(Calls, EqualCostsKeepTheCandidateMetFirst) {
  routine("h", 1, "rr", 2);
  // Both overloads convert the integer 1 to a real and take 1.0 as it is, so they cost the same.
  // The tie is no error: a later candidate has to be strictly cheaper to replace the first.
  kvhte *h = routine("h", 1, "rr", 2);  // the second one declared is met first
  procrec(h)->signature = mcintern("rr");
  exprnode *call = mkexp_fctcall(h, args({mkexp_int(1), mkexp_real(1.0)}), 0);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->f[0].st->f[0].sym, h);
}

TEST_F(Calls, OverloadsOfLaterNamespacesAreSearchedUnlessRestricted) {
  kvhte *f = routine("nf", 2, "s", 1);
  int index = nsregister(mcintern("pk"), MCNS_PACKAGE);
  // Puts the package on the search list. Without this step its dictionary would not be looked at,
  // and f, which takes a string, would be the only candidate.
  ASSERT_EQ(addtonss(index), 0);
  // The entry goes into the package's own dictionary, so it is not linked to f through next_same.
  // It can be found only by going on to the next namespace.
  kvhte *g = kvfindstring(nsrecord(index)->dico, "nf", 1);
  auto *rec = mcnew<kvmcproc>();
  rec->nbparams = 1;
  rec->signature = mcintern("i");
  g->type = STRUCT_ROUTINE | EXT_REAL;
  g->value.ptr = rec;
  exprnode *call = mkexp_fctcall(f, args({mkexp_int(1)}), 0);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->f[0].st->f[0].sym, g);
  // The last argument 1 confines the search to the overloads in f's own namespace. The integer
  // does not fit the string parameter there, so the call is refused.
  std::string out = captured([&] { EXPECT_EQ(mkexp_fctcall(f, args({mkexp_int(1)}), 1), nullptr); });
  EXPECT_NE(out.find("Incompatible types for parameters of `nf'"), std::string::npos) << out;
}

TEST_F(Calls, ProceduresAndFunctionsDoNotMix) {
  // A result type of 0 is what makes a routine a procedure.
  kvhte *p = routine("p", 0, "i", 1);
  std::string out = captured([&] { EXPECT_EQ(mkexp_fctcall(p, args({mkexp_int(1)}), 0), nullptr); });
  EXPECT_NE(out.find("E-120"), std::string::npos) << out;
  EXPECT_NE(out.find("`p' is not a function"), std::string::npos) << out;
  // A function overload of the name is not considered for a procedure's call.
  routine("p", 1, "r", 1);
  kvhte *first = kvfindstring(kvmcs.maindict, "p", KVDICO_FINDONLY);
  // The first entry of the chain decides which error is given: here it is the function, so the
  // call fails before the procedure p, which would take the integer, is tried.
  out = captured([&] { EXPECT_EQ(kvksta_call(first, args({mkexp_int(1)}), 0), nullptr); });
  EXPECT_NE(out.find("E-119"), std::string::npos) << out;  // the function is first in the chain
  kvhte *writeln = kvfindstring(kvmcs.maindict, "writeln", KVDICO_FINDONLY);
  out = captured([&] { EXPECT_EQ(mkexp_fctcall(writeln, args({mkexp_int(1)}), 0), nullptr); });
  EXPECT_NE(out.find("`writeln' is not a function"), std::string::npos) << out;
}

TEST_F(Calls, VariadicKavriRoutineGetsAnEmptyListForNoExtraArgument) {
  // For a routine of the model the count covers the fixed parameters alone, so "i*" goes with 1.
  // The built-in rows count the `*` as well.
  kvhte *v = routine("v", 0, "i*", 1, MCK_DYNAMIC);
  statnode *st = kvksta_call(v, args({mkexp_int(1)}), 0);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->kind, STA_CALL | STA_STMTCALL);
  std::vector<exprnode *> a = items(st->f[1].l);
  // The routine receives two arguments for the one given, so its code finds a list in the last
  // place even when nothing extra was passed.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(isemptylist(a[0]));
  EXPECT_EQ(a[1]->code, EXT_INT);
  // More arguments are packed into one list of their common type.
  st = kvksta_call(v, args({mkexp_int(1), mkexp_int(2), mkexp_real(3.5)}), 0);
  ASSERT_NE(st, nullptr);
  a = items(st->f[1].l);
  ASSERT_EQ(a.size(), 2u);
  // 2 and 3.5 have real as their common type, so both go into one list of reals. The first
  // argument fills the fixed parameter and stays outside it.
  EXPECT_EQ(a[0]->code & EXP_VALMASK, EXS_LIST | EXT_REAL);
  EXPECT_EQ(lstlen(a[0]->f[0].l), 2);
}

TEST_F(Calls, ArraySpecificationsCountIndexSets) {
  kvhte *two = array("a2", 2), *one = array("a1", 1);
  kvhte *fixed = routine("k", 1, "Ai.r", 1);
  kvhte *any = routine("k2", 1, "A.r", 1);
  for (auto [sym, arr, fits] :
       {std::tuple{fixed, two, 0}, std::tuple{fixed, one, 1}, std::tuple{any, two, 1}, std::tuple{any, one, 1}}) {
    // check_fctp receives the routine and the list by address, so these are copies, and sym can
    // still be printed if the check fails.
    kvhte *s = sym;
    kvlstcell *l = args({mkexp_symref(arr)});
    EXPECT_EQ(check_fctp(&s, &l, FCTP_TESTONLY), fits) << sym->name << " " << arr->name;
  }
}

TEST_F(Calls, CorruptedSignatureIsReportedAndSkipped) {
  routine("c", 1, "i", 1);
  // The corrupted overload is declared last and so is met first. The search has to report it and
  // still go on to the valid one behind it.
  kvhte *c = routine("c", 1, "%1", 1);
  exprnode *call = nullptr;
  std::string out = captured([&] { call = mkexp_fctcall(c, args({mkexp_int(1)}), 0); });
  EXPECT_NE(out.find("E-2"), std::string::npos) << out;
  EXPECT_NE(out.find("General error in `cmptyp_cod' (Corrupted param string)"), std::string::npos) << out;
  ASSERT_NE(call, nullptr);
  EXPECT_STREQ(sigof(call), "i");
  // "|date" opens a type name that is not closed, and "Ai" has no dot and no element type. In the
  // second round both bad overloads are in the chain, and neither may fit.
  for (const char *bad : {"|date", "Ai"}) {
    kvhte *d = routine("d", 1, bad, 1);
    kvhte *s = d;
    kvlstcell *l = args({mkexp_symref(array("ad", 1))});
    out = captured([&] { EXPECT_EQ(check_fctp(&s, &l, 0), 0) << bad; });
    EXPECT_NE(out.find("Corrupted param string"), std::string::npos) << bad << out;
  }
}

TEST_F(Calls, CallFormsOfTheBuiltInClasses) {
  // The last argument 1 adds CALL_PLACE to the class of the call. The node still wraps a statement
  // of the expression-call form.
  exprnode *e = mkexp_intcall(EXT_STRING, KVIF_STRSIZE, args({mkexp_int(1)}), 1);
  EXPECT_EQ(e->aux, CALL_INT | CALL_PLACE);
  EXPECT_EQ(e->f[0].st->kind, STA_INTCALL | STA_EXPCALL);
  e = mkexp_libcall(EXT_INT, 7, nullptr, 0);
  EXPECT_EQ(e->code, EXP_CALL | 0x100000 | EXT_INT);  // level 1 without arguments
  EXPECT_EQ(e->f[0].st->aux, 7u);
  EXPECT_EQ(e->f[1].i, 1);
  // The math routine number is shifted by 4 as in parsed calls: 19 gives 304, and the low bits add
  // 12.
  e = mkexp_mathcall(EXT_REAL, 19, nullptr, 1);
  EXPECT_EQ(e->aux, 19u << 4 | 12);
}

TEST_F(Calls, ReferenceCallThroughARoutineReferenceType) {
  // The mask leaves the bare type code, which can then be combined with STRUCT_REF to declare a
  // variable that holds a reference to a routine.
  uint32_t t = getproctype(EXT_REAL, 1, "i") & MCK_TYPEMASK;
  kvhte *var = kvfindstring(kvmcs.maindict, "fr", 1);
  var->type = STRUCT_REF | t;
  var->value.ptr = mcnew<kvmcscalar>();
  exprnode *call = fctcall_pr(nullptr, mkexp_symref(var), args({mkexp_int(3)}));
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->code, EXP_CALL | 0x100000 | EXT_REAL);
  // The routine is not known when the call is built, so the class is CALL_REF, and the arguments
  // are checked against the signature stored in the variable's type.
  EXPECT_EQ(call->aux, CALL_REF);
  EXPECT_EQ(stakind(call->f[0].st), STA_REFCALL);
  EXPECT_EQ(call->f[0].st->kind & 0x300, 0x300u);
  std::string out =
      captured([&] { EXPECT_EQ(fctcall_pr(nullptr, mkexp_symref(var), args({mkexp_str(nullptr)})), nullptr); });
  EXPECT_NE(out.find("Incompatible types for parameters of"), std::string::npos) << out;
  // A scalar of no routine-reference type: null, no message.
  kvhte *x = kvfindstring(kvmcs.maindict, "xi", 1);
  x->type = STRUCT_REF | EXT_INT;
  // Null comes back in both failing cases. The silent one tells the caller that this was no
  // reference call at all, while wrong arguments have already been reported.
  out = captured([&] { EXPECT_EQ(fctcall_pr(nullptr, mkexp_symref(x), nullptr), nullptr); });
  EXPECT_EQ(out, "");
}

TEST_F(Calls, RoutineNamesMatchRoutineReferenceSpecifications) {
  routine("cb", 2, "r", 1);
  kvhte *cb = routine("cb", 2, "s", 1);
  EXPECT_EQ(findprocovl(EXT_REAL, 1, mcintern("S"), cb, 0), cb);  // s and S match
  kvhte *wanted = cb->next_same;
  // cb was declared second, so next_same is the overload with "r". The search starts at cb and has
  // to move past it.
  EXPECT_EQ(findprocovl(EXT_REAL, 1, mcintern("r"), cb, 0), wanted);
  // The result type has to be equal and is not converted: the same parameters with an integer
  // result match neither overload.
  EXPECT_EQ(findprocovl(EXT_INT, 1, mcintern("r"), cb, 0), nullptr);
  const char *text = "Fr(is)";
  const char *cur = text;
  uint32_t result;
  int count;
  const char *sig;
  // For "Fr(is)" the letter after F gives the result, real, and the text in parentheses gives two
  // parameters. The cursor stops on the closing parenthesis and not behind it, so the caller steps
  // over it.
  EXPECT_EQ(parseprocsig(&cur, &result, &count, &sig), 0);
  EXPECT_EQ(result, EXT_REAL);
  EXPECT_EQ(count, 2);
  EXPECT_STREQ(sig, "is");
  EXPECT_EQ(*cur, ')');
  // These break one rule each: two result letters, a routine reference among the parameters, no
  // closing parenthesis, and an unknown result letter.
  for (const char *bad : {"Frr(i)", "Fi(iF(i))", "Fi(i", "Fx(i)"}) {
    cur = bad;
    EXPECT_EQ(parseprocsig(&cur, &result, &count, &sig), -1) << bad;
  }
}

TEST_F(Calls, SetListAndConstraintSpecifications) {
  struct Case {
    const char *sig;
    exprnode *arg;
    int fits;
  };
  // These nodes have a type and no content, which is enough because FCTP_TESTONLY asks whether
  // they fit and does not build a call.
  exprnode *strset = mkexp_node(EXS_SET | EXT_STRING, 1), *range = mkexp_node(EXS_RANGE | EXT_INT, 1);
  exprnode *empty = mkexp_node(EXS_SET, 1);
  exprnode *intlist = mkexp_constlist(EXT_INT, args({mkexp_int(1)}));
  // Some rows show conversions: a range of integers fits a set of integers (Ei), a list of
  // integers fits a list of reals (Lr), and a number fits a constraint (c) but not a variable (v).
  const Case cases[] = {
      {"Es", strset, 1},  {"Ei", strset, 0},  {"Ei", range, 1},   {"Er", empty, 1},        {"Es", range, 0},
      {"Lr", intlist, 1}, {"Ls", intlist, 0}, {"Li", intlist, 1}, {"I", range, 1},         {"I", empty, 1},
      {"e", range, 1},    {"l", strset, 0},   {"a", strset, 0},   {"c", mkexp_real(1), 1}, {"v", mkexp_real(1), 0},
  };
  int n = 0;
  for (const Case &c : cases) {
    // A new name for each case keeps the routine without overloads, so a misfit cannot be hidden
    // by an earlier case that fits.
    std::string name = "q" + std::to_string(n++);
    kvhte *q = routine(name.c_str(), 1, c.sig, 1);
    kvlstcell *l = args({c.arg});
    EXPECT_EQ(check_fctp(&q, &l, FCTP_TESTONLY), c.fits) << c.sig << " " << n;
  }
  // A number given for a constraint is made a constraint.
  kvhte *ctr = routine("ctr", 1, "c", 1);
  exprnode *call = mkexp_fctcall(ctr, args({mkexp_int(4)}), 0);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(items(call->f[0].st->f[1].l)[0]->code & EXP_VALMASK, EXT_LINCTR);
}

TEST_F(Calls, RoutineNamePassedForAReferenceParameter) {
  routine("cb", 2, "s", 1);
  // cb has two overloads, with "r" in front. The reference parameter of use asks for a real result
  // and one real parameter, which this one meets.
  kvhte *cb = routine("cb", 2, "r", 1);
  kvhte *use = routine("use", 1, "Fr(r)", 1);
  exprnode *p = mkexp_procref(cb);
  kvhte *s = use;
  kvlstcell *l = args({p});
  EXPECT_EQ(check_fctp(&s, &l, FCTP_TESTONLY), 1);
  kvhte *other = routine("use2", 1, "Fr(b)", 1);
  s = other;
  // Neither overload of cb takes a boolean, so the reference does not fit, although the result
  // type and the number of parameters agree.
  l = args({p});
  EXPECT_EQ(check_fctp(&s, &l, FCTP_TESTONLY), 0);
}

TEST_F(Calls, ModuleRoutinesResolveTheirResultFromTheSignature) {
  kvmclib *lib = mcfakelib(6);
  auto modroutine = [&](const char *name, const char *sig) {
    auto *rec = mcnew<kvmclibproc>();
    rec->src = reinterpret_cast<uintptr_t>(lib);
    // The number 5 goes above the low eight bits and the parameter count 1 into them, giving 1281.
    rec->numcount = 5 << 8 | 1;
    rec->signature = mcintern(sig);
    kvhte *e = kvfindstring(kvmcs.maindict, name, 1);
    // MCT_UNREG in place of a result type says that the result is still to be taken from the
    // signature.
    e->type = MCK_LIBROUTINE | MCT_UNREG;
    e->value.ptr = rec;
    return e;
  };
  // The part before the colon describes the result, a list of integers, and the part after it the
  // single integer parameter.
  kvhte *mr = modroutine("mr", "&[i:i");
  exprnode *call = mkexp_fctcall(mr, args({mkexp_int(1)}), 0);
  ASSERT_NE(call, nullptr);
  uint32_t list = newlisttype(EXT_INT) & MCK_TYPEMASK;
  // The call stores the resolved type in the symbol itself, replacing the unresolved mark it was
  // made with.
  EXPECT_EQ(symtype(mr), list);
  EXPECT_EQ(call->code, EXP_CALL | 0x100000 | EXS_LIST | EXT_INT);
  EXPECT_EQ(call->aux, CALL_LIB);
  EXPECT_EQ(stakind(call->f[0].st), STA_LIBCALL);
  // The node's code holds the list kind and the element type, and the full type code is kept in
  // f[1].
  EXPECT_EQ(call->f[1].i, list);
  // A result named nowhere in the signature never matches.
  kvhte *bad = modroutine("mb", "i");
  std::string out = captured([&] { EXPECT_EQ(mkexp_fctcall(bad, args({mkexp_int(1)}), 0), nullptr); });
  EXPECT_NE(out.find("Incompatible types for parameters of `mb'"), std::string::npos) << out;
}

TEST_F(Calls, OperatorNotDefinedMessage) {
  // The argument list is held last first, but the message names the types in source order, so
  // opnotdeferr has to turn them round.
  std::string out = captured([&] { opnotdeferr("T", args({mkexp_int(1), mkexp_node(EXS_SET | EXT_STRING, 1)})); });
  EXPECT_NE(out.find("E-101"), std::string::npos) << out;
  EXPECT_NE(out.find("Incompatible types for operator (T(`integer',`set of string') not defined)"), std::string::npos)
      << out;
}

TEST_F(Calls, SignatureLettersOfTypes) {
  char buf[32] = {};
  int pos = 0;
  // Each call returns the position after what it wrote, which is the start for the next. Codes 1
  // to 6 take one letter each.
  for (uint32_t c : {1u, 2u, 3u, 4u, 5u, 6u}) pos = makebastypsign(buf, pos, 31, c);
  EXPECT_STREQ(buf, "irsbvc");
  uint32_t t = newlisttype(EXT_INT) & MCK_TYPEMASK;
  pos = makebastypsign(buf, pos, 31, t);
  char want[16];
  // A type without a letter of its own is written as a percent sign and three hexadecimal digits,
  // so a code of 0x1a would appear as %01a.
  std::snprintf(want, sizeof want, "irsbvc%%%03x", t);
  EXPECT_STREQ(buf, want);
  // At the limit nothing is written and the position comes back unchanged. With 31 as the limit,
  // the last of the 32 bytes stays free for the terminator.
  EXPECT_EQ(makebastypsign(buf, 31, 31, 1), 31);
}

}  // namespace

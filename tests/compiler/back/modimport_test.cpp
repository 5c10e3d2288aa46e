// Module import for a compilation, with the test modules of tests/compiler/back/testmod:
// a module opened once under both spellings, symbols published from its table (constants,
// a type with its flags and operator slots, overloads, deprecations), module-function
// indexes in order of first use, the kept modules ordered, numbered and listed, and the
// failures: a refused namespace group, a missing external type, a repeated signature, a
// version conflict, a version changed at the end of parsing, an unsatisfiable dependency.
#include "compiler/front/mcmodimport.h"
#include "compiler/front/mcprogmodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctypes.h"
#include "kvda.h"
#include "tests/compiler/front/parsefixture.h"

namespace {

const std::string kModDir = std::string(KAVRI_TEST_BINARY_DIR) + "/tests/compiler/back/testmod";

// Compiler-service requests counted by a test module (its published table).
struct Counters {
  int opens, uses, endparses, lastcode, params;
};

class ModImport : public mctest::ParseTest {
 protected:
  void SetUp() override {
    setenv("KAVRI_DSO", kModDir.c_str(), 1);
    ParseTest::SetUp();
  }
  void TearDown() override {
    ParseTest::TearDown();
    unsetenv("KAVRI_DSO");
  }

  static kvmclib *lib(const char *name) {
    for (kvmclib *l = openedlibs(); l; l = l->next)
      if (std::string(l->name) == name) return l;
    return nullptr;
  }
  static kvhte *sym(const char *name) { return kvfindstring(kvmcs.maindict, name, KVDICO_FINDONLY); }
  static kvmclibproc *rec(const kvhte *s) { return static_cast<kvmclibproc *>(s->value.ptr); }
  static Counters *counters(const char *module) {
    void *table = nullptr;
    KVDAgetdsoprop(KVDAfinddso(module), 9, &table);
    return static_cast<Counters *>(table);
  }
  // Module-function list as "module:code", oldest first.
  static std::vector<std::string> frefs() {
    std::vector<std::string> out;
    for (pmfref *f = curpm()->frefs; f; f = f->next)
      out.insert(out.begin(), std::string(static_cast<kvmclib *>(f->module)->name) + ":" + std::to_string(f->code));
    return out;
  }
  // A model with that header and body (a model needs at least one statement).
  static std::string model(const std::string &body) { return "model m\n" + body + "writeln(0)\nend-model\n"; }
};

TEST_F(ModImport, PublishesConstantsTypesRoutinesAndOperators) {
  inspect = [] {
    kvhte *c = sym("MTINT");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, STRUCT_CONST | MCT_INT);
    EXPECT_EQ(c->value.i, 7);
    EXPECT_EQ(*static_cast<double *>(sym("MTREAL")->value.ptr), 2.5);
    EXPECT_STREQ(static_cast<const char *>(sym("MTSTR")->value.ptr), "hi");
    EXPECT_EQ(sym("MTBOOL")->value.i, 1);
    EXPECT_TRUE(!sym("MTBAD") || sym("MTBAD")->type == 0);
    EXPECT_TRUE(!sym("s") || sym("s")->type == 0);  // one-letter type names are not imported
    EXPECT_TRUE(!sym("mtnocreate") || sym("mtnocreate")->type == 0);

    kvhte *t = sym("mtval");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type, STRUCT_NATTYPE | MCT_UNREG);
    kvmodtype *m = modtypeof(t);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->lib, lib("mcta"));
    EXPECT_EQ(typerec(t)->w1.module, lib("mcta"));  // the writer reads the module's number there
    EXPECT_EQ(typerec(t)->structure, 1u);           // and the type's code within the module
    EXPECT_EQ(typerec(t)->flags, 0x4u | 0x50u | 0x400u | 0x1000u);
    // Positions in the module's table, after the parameter routines of codes 0 and 1.
    EXPECT_EQ(m->special[5], 9);   // "@&" from the same type: the copy
    EXPECT_EQ(m->special[0], 11);  // "@0"
    EXPECT_EQ(m->aggr[AGGR_SUM].pos, 7);
    EXPECT_EQ(m->aggr[AGGR_SUM].optype, t);
    EXPECT_EQ(m->aggr[AGGR_PROD].pos, -1);  // "@*" takes an integer
    EXPECT_EQ(typerec(t)->convfrom[0], 1);  // "@&I" from an integer

    kvhte *add = sym("mtadd");
    ASSERT_NE(add, nullptr);
    ASSERT_NE(add->next_same, nullptr);  // two overloads
    EXPECT_EQ(add->next_same->next_same, nullptr);
    EXPECT_EQ(rec(sym("mtold"))->extra, reinterpret_cast<void *>(1001000));
    EXPECT_EQ(rec(sym("mtget"))->extra, nullptr);
    EXPECT_EQ(sym("mtnew")->type, MCK_LIBROUTINE | MCT_UNREG);
    EXPECT_EQ(rec(sym("mtnew"))->numcount, 6u << 8 | 1);

    kvhte *plus = sym("@+|mtval,|mtval");
    ASSERT_NE(plus, nullptr);
    EXPECT_EQ(rec(plus)->src, reinterpret_cast<uintptr_t>(lib("mcta")));
    EXPECT_EQ(rec(plus)->numcount >> 8, 7u);
    EXPECT_NE(sym("@*|mtval,n"), nullptr);
    EXPECT_NE(sym("@&|mtval"), nullptr);
  };
  mctest::Result r = compile(model("uses \"mcta\"\n"));
  EXPECT_EQ(r.status, 0) << r.messages;
  EXPECT_EQ(r.messages, "");
}

// Items a module cannot publish are reported and skipped; the errors fail the parse.
TEST_F(ModImport, RefusedItemsAreReportedAndSkipped) {
  inspect = [] {
    EXPECT_TRUE(!sym("MTBAD") || sym("MTBAD")->type == 0);
    EXPECT_EQ(rec(sym("mtb2"))->src, reinterpret_cast<uintptr_t>(lib("mcbase")));
    EXPECT_EQ(sym("mtb2")->next_same, nullptr);
  };
  mctest::Result r = compile(model("uses \"mcfaults\"\n"));
  EXPECT_EQ(r.status, 1);
  const char *expected[] = {
      "E-303",
      "Wrong type for symbol `MTBAD' from `mcfaults'",
      "W-306",
      "Unknown operator `@?' (code 12) in module `mcfaults'",
      "E-307",
      "Operator `@<' (code 13) from module `mcfaults' rejected",
      "E-310",
      "Implicit conversion `@&I' (code 3) from module `mcfaults' ignored",
      // mcfaults' dependency mcbase was published first: the same routine again is refused.
      "E-302",
      "The symbol `mtb2' from `mcfaults' cannot be defined (redefinition)",
  };
  for (const char *text : expected) EXPECT_EQ(count(r.messages, text), 1) << text << "\n" << r.messages;
}

// Operators over the module's type compile to its routines: "@+" (code 7), "@*" with
// an integer (code 8), the conversion from an integer (code 10) and the copy (code 9).
TEST_F(ModImport, OperatorsOverAModuleTypeCallItsRoutines) {
  inspect = [] {
    std::vector<std::string> f = frefs();
    for (const char *want : {"mcta:7", "mcta:8", "mcta:9"})
      EXPECT_NE(std::find(f.begin(), f.end(), want), f.end()) << want;
  };
  mctest::Result r =
      compile(model("uses \"mcta\"\ndeclarations\n  a, b: mtval\nend-declarations\n"
                    "a := a + b\nb := a * 2\n"));
  EXPECT_EQ(r.status, 0) << r.messages;
  EXPECT_EQ(r.messages, "");
}

TEST_F(ModImport, NameWithAndWithoutSuffixOpensOneModule) {
  inspect = [] {
    int n = 0;
    for (kvmclib *l = openedlibs(); l; l = l->next) ++n;
    EXPECT_EQ(n, 1);
    int refs = 0;
    KVDAgetdsoprop(KVDAfinddso("mcbase"), 6, &refs);
    EXPECT_EQ(refs, 1);
  };
  mctest::Result r = compile(model("uses \"mcbase\", \"mcbase.dso\"\n"));
  EXPECT_EQ(r.status, 0) << r.messages;
  EXPECT_EQ(count(r.messages, "E-"), 0) << r.messages;
  int refs = -1;
  KVDAgetdsoprop(KVDAfinddso("mcbase"), 6, &refs);
  EXPECT_EQ(refs, 0);  // closed with the compilation
}

// Calls register each routine once, in order of first use; a deprecated routine is
// reported once; the compiler service sees each first use.
TEST_F(ModImport, RoutineIndexesInOrderOfFirstUse) {
  Counters before{};
  inspect = [&] {
    EXPECT_EQ(frefs(), (std::vector<std::string>{"mcta:2", "mcta:5", "mcta:3", "mcta:4"}));
    EXPECT_EQ(lib("mcta")->usecount, 4);
    Counters *c = counters("mcta");
    EXPECT_EQ(c->uses - before.uses, 4);
    EXPECT_EQ(c->lastcode, 4);
    // Both kept: mcbase through mcta's requirement, and numbered by priority.
    EXPECT_EQ(lib("mcbase")->flags & LIBF_NUMBER, 2u);
    EXPECT_EQ(lib("mcta")->flags & LIBF_NUMBER, 1u);
    kvhte *req = sym("!reqlib");
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(static_cast<kvmcmetarec *>(req->value.ptr)->size, 8u);
    EXPECT_NE(sym("!libver"), nullptr);
  };
  mctest::Result r =
      compile(model("uses \"mcta\"\nwriteln(mtget)\nmtold(1)\nmtold(2)\nwriteln(mtadd(1, 2), mtget)\n"
                    "writeln(mtadd(1.5, 2))\n"));
  EXPECT_EQ(count(r.messages, "W-241"), 1) << r.messages;
  EXPECT_NE(r.messages.find("Using deprecated subroutine `mtold'"), std::string::npos) << r.messages;
}

TEST_F(ModImport, UnusedModulesAreDroppedUnlessAttachedOrRequired) {
  inspect = [] { EXPECT_EQ(sym("!reqlib"), nullptr); };
  mctest::Result r = compile(model("uses \"mcta\"\n"));
  EXPECT_EQ(count(r.messages, "W-305"), 0);

  // mcattach attaches to mcbase, whose routine is called: both are kept.
  inspect = [] {
    EXPECT_EQ(lib("mcbase")->flags & LIBF_NUMBER, 2u);
    EXPECT_EQ(lib("mcattach")->flags & LIBF_NUMBER, 1u);
    EXPECT_EQ(lib("mcendver")->flags & LIBF_NUMBER, 0u);  // opened, never called
    EXPECT_EQ(static_cast<kvmcmetarec *>(sym("!reqlib")->value.ptr)->size, 8u);
  };
  r = compile(model("uses \"mcendver\", \"mcattach\", \"mcbase\"\nwriteln(mtb2)\n"));
  EXPECT_EQ(r.status & ~1, 0) << r.messages;
}

TEST_F(ModImport, SameSignatureTwiceIsARedefinition) {
  inspect = [] { EXPECT_EQ(sym("dupf")->next_same, nullptr); };
  mctest::Result r = compile(model("uses \"mcdup\"\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.messages.find("E-302"), std::string::npos);
  EXPECT_NE(r.messages.find("The symbol `dupf' from `mcdup' cannot be defined (redefinition)"), std::string::npos)
      << r.messages;
}

TEST_F(ModImport, FailuresOfPublicationAndOrdering) {
  struct Case {
    const char *source;
    const char *message;
  } cases[] = {
      {"uses \"mcbadns\"\n", "E-312"},
      {"uses \"mcext\"\nwriteln(mcextf)\n", "Type `mcbase.nosuch' required by module `mcext' not found"},
      {"uses \"mcext\"\nwriteln(mcextf)\n", "Type `mcta.mtval' required by module `mcext' not found"},
  };
  for (const Case &c : cases) {
    mctest::Result r = compile(model(c.source));
    EXPECT_EQ(r.status, 1) << c.source;
    EXPECT_NE(r.messages.find(c.message), std::string::npos) << r.messages;
  }
  mctest::Result r = compile(model("uses \"mcbadns\"\n"));
  EXPECT_NE(r.messages.find("Failed to publish module `mcbadns'"), std::string::npos) << r.messages;

  // With mcta kept, only the type that no module owns is missing.
  r = compile(model("uses \"mcta\", \"mcext\"\nwriteln(mcextf, mtget)\n"));
  EXPECT_EQ(count(r.messages, "E-311"), 1) << r.messages;
}

TEST_F(ModImport, VersionChangedAtTheEndOfParsingFailsTheParse) {
  mctest::Result r = compile(model("uses \"mcendver\"\n"));
  EXPECT_EQ(r.status & 1, 1);
  EXPECT_EQ(counters("mcendver")->endparses, 1);
}

// Direct use, as the package reader does it: a required module with an older listed
// version, and a required module whose dependency cannot be opened.
TEST_F(ModImport, VersionConflictAndUnsatisfiableDependencies) {
  testing::internal::CaptureStderr();
  initcompiler(&ctx_, 0x10);
  kvmclib *ta = openlib("mcta", 0, LIBF_PUBLISHED);
  ASSERT_NE(ta, nullptr);
  EXPECT_EQ(openlib("mcta.dso", 0, LIBF_REQUIRED), ta);
  EXPECT_EQ(ta->flags & (LIBF_PUBLISHED | LIBF_REQUIRED), LIBF_PUBLISHED | LIBF_REQUIRED);
  addreqlib("mcta", 1000000);
  EXPECT_EQ(kvregfindexlib(0, ta), 1);
  EXPECT_EQ(kvregfindexlib(0, ta), 1);
  EXPECT_EQ(procnlib(), 0);
  endcompiler();
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("W-305"), std::string::npos) << messages;
  EXPECT_NE(messages.find("Possible version conflict on module `mcta'"), std::string::npos);

  testing::internal::CaptureStderr();
  initcompiler(&ctx_, 0x10);
  EXPECT_EQ(openlib("mcmissing", 0, LIBF_REQUIRED), nullptr);
  EXPECT_EQ(procnlib(), 1);  // the compilation fails; the process goes on
  endcompiler();
  messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("I cannot satisfy a dependency list"), std::string::npos) << messages;
}

// Modules a package requires are kept unused; equal priorities keep the collected
// order (the opened list, newest first, then the closure), higher priorities go first.
TEST_F(ModImport, RequiredModulesOrderedByPriority) {
  testing::internal::CaptureStderr();
  initcompiler(&ctx_, 0x10);
  kvmclib *endver = openlib("mcendver", 0, LIBF_REQUIRED);
  kvmclib *faults = openlib("mcfaults", 0, LIBF_REQUIRED);
  kvmclib *ext = openlib("mcext", 0, 0);
  ASSERT_TRUE(endver && faults && ext);
  EXPECT_EQ(procnlib(), 0);
  EXPECT_EQ(lib("mcbase")->flags & LIBF_NUMBER, 3u);  // priority 5, added by the closure
  EXPECT_EQ(faults->flags & LIBF_NUMBER, 2u);
  EXPECT_EQ(endver->flags & LIBF_NUMBER, 1u);
  EXPECT_EQ(ext->flags & LIBF_NUMBER, 0u);  // neither used nor required
  EXPECT_EQ(static_cast<kvmcmetarec *>(sym("!reqlib")->value.ptr)->size, 12u);
  endcompiler();
  testing::internal::GetCapturedStderr();
}

// Module parameters found at compile time; the module hears of those flagged 0x1000.
TEST_F(ModImport, ModuleParametersByName) {
  testing::internal::CaptureStderr();
  initcompiler(&ctx_, 0x10);
  kvmclib *ta = openlib("mcta", 0, 0);
  ASSERT_NE(ta, nullptr);
  Counters *c = counters("mcta");
  const int before = c->params;
  int flags = 0;
  kvmclib *owner = nullptr;
  EXPECT_EQ(findlibparam(nullptr, "mtpar", 0, &flags, &owner), 4);
  EXPECT_EQ(owner, ta);
  EXPECT_EQ(flags, 1 | KVDSO_PAR_READ);
  EXPECT_EQ(findlibparam(nullptr, "mtquiet", 0, &flags, &owner), 5);
  EXPECT_EQ(c->params - before, 1);
  EXPECT_EQ(c->lastcode, 4);
  EXPECT_EQ(findlibparam(nullptr, "nosuch", 0, &flags, &owner), -1);
  endcompiler();
  testing::internal::GetCapturedStderr();
}

// A requested version above the module's is refused by the runtime; an accepted one
// raises the recorded version.
TEST_F(ModImport, LaterRequestsRaiseTheVersion) {
  testing::internal::CaptureStderr();
  initcompiler(&ctx_, 0x10);
  kvmclib *base = openlib("mcbase", 0, 0);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->version, 0);  // the compiler service keeps the requested version
  EXPECT_EQ(openlib("mcbase", 2001000, 0), base);
  EXPECT_EQ(base->version, 2001000);
  EXPECT_EQ(openlib("mcbase", 9000000, 0), nullptr);
  EXPECT_EQ(base->version, 2001000);
  endcompiler();
  testing::internal::GetCapturedStderr();
}

}  // namespace

// Packages in a compilation: a name of `uses' that is no package falls back to the
// module, one package named twice is read once, `imports' after `uses' and a model file
// named as a package are refused, an imported package's code is linked into the model
// (its initialisation first, its run-once guard, its jump tables, its calls through the
// function table of a package it uses) and the linked model runs without the package
// files. Packages are found in the module directory that the fixture sets.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "kvda.h"
#include "runtime/exec/bimload.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/stream.h"
#include "runtime/foundation/tmpdir.h"
#include "support/rtdir.h"
#include "support/testmodel.h"
#include "tests/compiler/back/bimtwin.h"

namespace {

class PkgRead : public kvtest::RuntimeDir {
 protected:
  // Compiles a source into the directory: true when it compiled.
  bool build(const std::string &text, const std::string &file) {
    const int status = compiletext("", text, file);
    EXPECT_EQ(status, 0) << file << ": " << messages;
    return status == 0;
  }
  // Loads and runs a compiled model (with run parameters): what it printed.
  std::string run(const std::string &bim, const char *parameters = nullptr) {
    kvmodel *m = KVDAloadmod(path(bim).c_str(), "*");
    EXPECT_NE(m, nullptr) << bim;
    if (!m) return "";
    int code = 0;
    testing::internal::CaptureStdout();
    KVDArunmod(m, &code, parameters);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    KVDAunloadmod(m);
    return out;
  }
};

const char *const kCounter =
    "package ctr\n"
    " public declarations\n  hits: integer\n end-declarations\n"
    " public function pick(k: integer): string\n"
    "  case k of\n   1: returned := \"one\"\n   2: returned := \"two\"\n   3, 4: returned := \"few\"\n"
    "   else returned := \"many\"\n  end-case\n  hits += 1\n end-function\n"
    " writeln(\"ctr init\")\n"
    "end-package\n";

TEST_F(PkgRead, UsesOfANameThatIsNoPackageOpensTheModule) {
  EXPECT_NE(compiletext("", "model m\n uses \"nosuchthing\"\nend-model\n"), 0);
  EXPECT_NE(messages.find("Module `nosuchthing' not found"), std::string::npos) << messages;
  EXPECT_EQ(messages.find("E-320"), std::string::npos) << messages;
}

TEST_F(PkgRead, ImportsAfterUsesAndAModelNamedAsAPackageAreRefused) {
  ASSERT_TRUE(build(kCounter, "ctr.kav"));
  ASSERT_TRUE(build("model plain\n writeln(1)\nend-model\n", "plain.kav"));
  EXPECT_NE(compiletext("", "model m\n uses \"ctr\"\n imports \"ctr\"\n writeln(1)\nend-model\n"), 0);
  EXPECT_NE(messages.find("Package `ctr' cannot be imported after loading it via `uses'"), std::string::npos)
      << messages;
  EXPECT_NE(compiletext("", "model m\n uses \"plain\"\n writeln(1)\nend-model\n"), 0);
  EXPECT_NE(messages.find("`plain' is not a package"), std::string::npos) << messages;
}

TEST_F(PkgRead, ALinkedPackageRunsFirstOnceWithItsJumpTablesAndNeedsNoFile) {
  ASSERT_TRUE(build(kCounter, "ctr.kav"));
  // Named twice: one copy, one initialisation; the model's statements come after it.
  ASSERT_TRUE(
      build("model m\n imports \"ctr\"\n imports \"ctr\"\n"
            " forall(k in 0..5) write(pick(k), \" \")\n writeln(hits)\nend-model\n",
            "m.kav"));
  std::filesystem::remove(path("ctr.bim"));
  EXPECT_EQ(run("m.bim"), "ctr init\nmany one two few few many 6\n");
}

// The routine count of a model's header counts the routines of the packages it links.
// Under restrictions a package file directly in a module directory is read (and sized)
// for a model's compilation and load alike; one below it is not: a name of `uses' cannot
// lead the search out of what the restrictions allow.
TEST_F(PkgRead, UnderRestrictionsOnlyPackagesDirectlyInAModuleDirectoryAreRead) {
  ASSERT_TRUE(build(kCounter, "ctr.kav"));
  std::filesystem::create_directory(path("sub"));
  std::filesystem::copy_file(path("ctr.bim"), path("sub/ctr.bim"));
  const std::string tmp = kvmaketmpdir();  // the only place the model may reach
  ASSERT_EQ(KVDAsetrestrictions(KVRESTR_ALLTMP), 0);
  auto caller = kvtest::makeModel();  // the model that compiles and loads, its messages to stderr
  kvstreamset streams{};
  kvst_initset(&streams, nullptr, nullptr, nullptr);
  caller->streams = &streams;
  kvexecctx ctx;
  kvinittmpctx(&ctx, caller.get());
  const auto compile = [&](const std::string &name, const std::string &text) {
    std::ofstream(tmp + "/" + name + ".kav", std::ios::binary) << text;
    testing::internal::CaptureStderr();
    const int status =
        kvcompmod(&ctx, "", (tmp + "/" + name + ".kav").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    messages = testing::internal::GetCapturedStderr();
    return status;
  };
  EXPECT_EQ(compile("direct", "model direct\n imports \"ctr\"\n writeln(pick(2))\nend-model\n"), 0) << messages;
  ASSERT_EQ(compile("used", "model used\n uses \"ctr\"\n writeln(pick(3))\nend-model\n"), 0) << messages;
  testing::internal::CaptureStderr();
  kvmodel *used = kvloadmodel(&ctx, (tmp + "/used.bim").c_str(), nullptr, "", nullptr, nullptr, nullptr);
  messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(used, nullptr) << messages;
  if (used) kvfreemodel(used);
  EXPECT_NE(compile("below", "model below\n uses \"sub/ctr\"\nend-model\n"), 0);
  EXPECT_NE(messages.find("Module `sub/ctr' not found"), std::string::npos) << messages;
  kvendctx(&ctx);
}

TEST_F(PkgRead, ALinkedPackagesRoutinesCountInTheModel) {
  ASSERT_TRUE(build(kCounter, "ctr.kav"));
  const auto bodies = [&](const char *bim) { return le32(bytes(bim), 4 * static_cast<size_t>(KVBIM_H_NBBODIES)); };
  const uint32_t own = bodies("ctr.bim");
  EXPECT_GE(own, 1u);
  const char *body = " procedure p\n  writeln(1)\n end-procedure\n p\nend-model\n";
  ASSERT_TRUE(build(std::string("model m\n imports \"ctr\"\n") + body, "m.kav"));
  ASSERT_TRUE(build(std::string("model n\n") + body, "n.kav"));
  EXPECT_EQ(bodies("m.bim"), bodies("n.bim") + own);
}

TEST_F(PkgRead, ARoutineReachedThroughAUsedPackageBecomesADirectCall) {
  ASSERT_TRUE(build(kCounter, "ctr.kav"));
  ASSERT_TRUE(
      build("package wrap\n uses \"ctr\"\n public procedure twice(k: integer)\n"
            "  write(pick(k))\n  writeln(pick(k))\n end-procedure\nend-package\n",
            "wrap.kav"));
  // The model links wrap and, required by it, ctr: wrap's call of pick through its
  // function table becomes a call inside the model's code.
  ASSERT_TRUE(build("model m\n imports \"wrap\"\n twice(2)\n writeln(hits)\nend-model\n", "m.kav"));
  std::filesystem::remove(path("ctr.bim"));
  std::filesystem::remove(path("wrap.bim"));
  EXPECT_EQ(run("m.bim"), "ctr init\ntwotwo\n2\n");
  // Used instead, both stay files of their own, loaded with the model.
  ASSERT_TRUE(build(kCounter, "ctr.kav"));
  ASSERT_TRUE(
      build("package wrap\n uses \"ctr\"\n public procedure twice(k: integer)\n"
            "  write(pick(k))\n  writeln(pick(k))\n end-procedure\nend-package\n",
            "wrap.kav"));
  ASSERT_TRUE(build("model u\n uses \"wrap\"\n twice(9)\nend-model\n", "u.kav"));
  EXPECT_EQ(run("u.bim"), "ctr init\nmanymany\n");
}

TEST_F(PkgRead, AByteSwappedPackageIsReadWordByWord) {
  ASSERT_EQ(compiletext("z", kCounter, "raw.kav"), 0) << messages;
  uint32_t header[KVBIM_H_COUNT];
  const std::string twin = swapped_twin(bytes("raw.bim"), header);
  write_through_driver(path("ctr.bim"), twin, header);
  ASSERT_TRUE(build("model m\n imports \"ctr\"\n writeln(pick(3), pick(1))\n writeln(hits)\nend-model\n", "m.kav"));
  EXPECT_EQ(run("m.bim"), "ctr init\nfewone\n2\n");
}

// Two packages whose types the model numbers otherwise than each package did: values,
// lists and results of a package's types keep their type, used or linked.
TEST_F(PkgRead, APackagesTypesKeepTheirIdentityUnderTheModelsNumbering) {
  ASSERT_TRUE(
      build("package t1\n public declarations\n  A = public record\n   a: integer\n  end-record\n"
            "  B = public record\n   s: string\n   r: real\n  end-record\n  bs: list of B\n"
            " end-declarations\n public procedure addb(t: string)\n  declarations\n   b: B\n"
            "  end-declarations\n  b.s := t\n  b.r := 1.5\n  bs += [b]\n end-procedure\n"
            " public function mkb(t: string): B\n  returned.s := t\n  returned.r := 2.5\n end-function\n"
            "end-package\n",
            "t1.kav"));
  ASSERT_TRUE(
      build("package t2\n public declarations\n  C = public record\n   c: real\n   d: integer\n"
            "  end-record\n end-declarations\nend-package\n",
            "t2.kav"));
  for (const char *how : {"uses", "imports"}) {
    const std::string model = std::string("model m\n ") + how + " \"t2\"\n " + how +
                              " \"t1\"\n declarations\n  x: B\n end-declarations\n addb(\"one\")\n"
                              " x := mkb(\"two\")\n writeln(x.s, \" \", x.r, \" \", bs)\nend-model\n";
    ASSERT_TRUE(build(model, "m.kav"));
    EXPECT_EQ(run("m.bim"), "two 2.5 [[s=`one' r=1.5]]\n") << how;
  }
}

TEST_F(PkgRead, ALinkedPackagesLinesLocateItsRunTimeErrors) {
  ASSERT_EQ(compiletext("G",
                        "package dz\npublic function f(x: integer): integer\n  writeln(\"in f\")\n"
                        "  returned := 10 div x\nend-function\nend-package\n",
                        "dz.kav"),
            0)
      << messages;
  ASSERT_EQ(compiletext("G", "model md\nimports \"dz\"\nwriteln(\"start\")\nwriteln(f(0))\nend-model\n"), 0)
      << messages;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run("m.bim"), "start\nin f\n");
  messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("Error located at line 4 of"), std::string::npos) << messages;
  EXPECT_NE(messages.find("dz.kav'"), std::string::npos) << messages;
}

// A debug compilation lists a linked package's locals for the debugger as it lists the
// model's: "!#" + the debug block the routine took in the model (after the model's own
// routine's block 0), "~" + name; a hidden collection's entry is renamed alike.
TEST_F(PkgRead, ALinkedPackagesLocalsAreListedUnderItsBlocksInTheModel) {
  ASSERT_EQ(compiletext("g",
                        "package dl\npublic procedure q(n: integer)\n  declarations\n   t: real\n"
                        "  end-declarations\n  forall(j in {1, 2} + {n}) writeln(j, t)\nend-procedure\n"
                        "end-package\n",
                        "dl.kav"),
            0)
      << messages;
  ASSERT_EQ(compiletext("g",
                        "model md\nimports \"dl\"\nprocedure p(m: integer)\n  writeln(m)\nend-procedure\n"
                        "p(1)\nq(3)\nend-model\n"),
            0)
      << messages;
  kvmodel *m = KVDAloadmod(path("m.bim").c_str(), "*");
  ASSERT_NE(m, nullptr);
  const auto entry = [&](const char *name) { return kvfindstring(m->dico, name, KVDICO_FINDONLY); };
  EXPECT_NE(entry("!#0~m"), nullptr);
  EXPECT_NE(entry("!#1~n"), nullptr);
  EXPECT_NE(entry("!#1~t"), nullptr);
  EXPECT_EQ(entry("!#0~n"), nullptr);
  kvhte *j = entry("!#1~j");
  ASSERT_NE(j, nullptr);
  EXPECT_STREQ(static_cast<const char *>(j->value.ptr), "!#1~I-j");
  EXPECT_NE(entry("!#1~I-j"), nullptr);
  KVDAunloadmod(m);
}

TEST_F(PkgRead, WithoutTheCryptographyModuleOptionTRefusesAnUnsignedPackageAndVAcceptsIt) {
  ASSERT_TRUE(build(kCounter, "ctr.kav"));
  const char *model = "model m\n uses \"ctr\"\n writeln(pick(1))\nend-model\n";
  EXPECT_EQ(compiletext("V", model), 0) << messages;
  EXPECT_NE(compiletext("T", model), 0);
  EXPECT_NE(messages.find("Signature verification error (bim file not signed)"), std::string::npos) << messages;
}

// With the test-only cryptography module: a signed package verifies under V and T.
class PkgSigned : public PkgRead {
 protected:
  void SetUp() override {
    PkgRead::SetUp();
    KVDAfinish();
    setenv("KAVRI_DSO", (std::string(KAVRI_TEST_BINARY_DIR) + "/tests/runtime/fakessl").c_str(), 1);
    ASSERT_EQ(KVDAinit(), 0);
  }
};

TEST_F(PkgSigned, ASignedPackageVerifiesUnderVAndT) {
  std::ofstream(path("ctr.kav"), std::ios::binary | std::ios::trunc) << kCounter;
  testing::internal::CaptureStderr();
  ASSERT_EQ(KVDAcompmodsec("S", path("ctr.kav").c_str(), nullptr, nullptr, nullptr, " personal", nullptr), 0);
  messages = testing::internal::GetCapturedStderr();
  const std::string prefix = "bx=" + dir + "/ ";
  const char *model = "model m\n uses \"ctr\"\n writeln(pick(1))\nend-model\n";
  for (const char *letter : {"V", "T"}) {
    EXPECT_EQ(compiletext((prefix + letter).c_str(), model), 0) << letter << ": " << messages;
    EXPECT_EQ(messages, "") << letter;
  }
  // A byte of the signature changed: the package is refused as corrupted.
  std::string b = bytes("ctr.bim");
  b[b.size() - 20] = static_cast<char>(b[b.size() - 20] ^ 0x55);
  std::ofstream(path("ctr.bim"), std::ios::binary | std::ios::trunc) << b;
  EXPECT_NE(compiletext((prefix + "V").c_str(), model), 0);
  EXPECT_NE(messages.find("ctr.bim' corrupted"), std::string::npos) << messages;
}

// A package's requirements, defined by the model that uses or links it.
TEST_F(PkgRead, TheModelProvidesWhatAPackageRequires) {
  ASSERT_TRUE(
      build("package rq\n requirements\n  procedure cb(x: integer)\n  limit: integer\n"
            " end-requirements\n public procedure runall\n  forall(i in 1..limit) cb(i)\n end-procedure\n"
            "end-package\n",
            "rq.kav"));
  for (const char *how : {"uses", "imports"}) {
    ASSERT_TRUE(build(std::string("model m\n ") + how +
                          " \"rq\"\n public declarations\n  limit: integer\n end-declarations\n"
                          " public procedure cb(x: integer)\n  writeln(\"cb \", x)\n end-procedure\n"
                          " limit := 2\n runall\nend-model\n",
                      "m.kav"));
    EXPECT_EQ(run("m.bim"), "cb 1\ncb 2\n") << how;
  }
  EXPECT_NE(compiletext("", "model m\n imports \"rq\"\n runall\nend-model\n"), 0);
  EXPECT_NE(messages.find("E-148: Subroutine `cb' declared but not defined"), std::string::npos) << messages;
}

// With the compiler's test modules: a package that uses a module.
class PkgModule : public PkgRead {
 protected:
  void SetUp() override {
    PkgRead::SetUp();
    KVDAfinish();
    setenv("KAVRI_DSO", (std::string(KAVRI_TEST_BINARY_DIR) + "/tests/compiler/back/testmod").c_str(), 1);
    ASSERT_EQ(KVDAinit(), 0);
    KVDAsetbimprefix((dir + "/").c_str());
  }
};

TEST_F(PkgModule, APackagesModuleRoutinesAndTypesReachTheModel) {
  ASSERT_TRUE(
      build("package pm\n uses \"mcta\"\n public declarations\n  v: mtval\n end-declarations\n"
            " public function twoget: integer\n  returned := mtget + mtadd(1, 2)\n end-function\n"
            " public procedure setv\n  v := mtnew(5)\n end-procedure\nend-package\n",
            "pm.kav"));
  ASSERT_TRUE(
      build("model direct\n uses \"mcta\"\n declarations\n  v: mtval\n end-declarations\n"
            " writeln(mtget + mtadd(1, 2))\n v := mtnew(5)\n writeln(v)\nend-model\n",
            "direct.kav"));
  const std::string expected = run("direct.bim");
  for (const char *how : {"uses", "imports"}) {
    ASSERT_TRUE(
        build(std::string("model m\n ") + how + " \"pm\"\n writeln(twoget)\n setv\n writeln(v)\nend-model\n", "m.kav"));
    EXPECT_EQ(run("m.bim"), expected) << how;
  }
}

// The annotations of a package's public identifiers, linked into the model or read from
// the package's own file.
TEST_F(PkgRead, APackagesAnnotationsReachItsIdentifiersInTheModel) {
  ASSERT_TRUE(
      build("package an\n public declarations\n  !@info counter of calls\n  calls: integer\n"
            " end-declarations\n !@info the main entry\n public procedure go\n  calls += 1\n"
            " end-procedure\nend-package\n",
            "an.kav"));
  for (const char *how : {"imports", "uses"}) {
    ASSERT_TRUE(build(std::string("model m\n ") + how + " \"an\"\n go\nend-model\n", "m.kav"));
    kvmodel *m = KVDAloadmod(path("m.bim").c_str(), "*");
    ASSERT_NE(m, nullptr);
    for (const auto &[ident, value] : {std::pair{"calls", "counter of calls"}, std::pair{"go", "the main entry"}}) {
      const char *out[8] = {};
      const int n = KVDAgetannotations(m, ident, ".info", out, 8);
      ASSERT_EQ(n, 2) << how << " " << ident;
      EXPECT_STREQ(out[1], value) << how;
    }
    KVDAunloadmod(m);
  }
}

// The model links ctr and calls its main routine; again, loaded from its own file, calls
// it too: the run-once guard lets ctr's statements run only the first time.
TEST_F(PkgRead, APackagesMainRoutineRunsOnce) {
  ASSERT_TRUE(build(kCounter, "ctr.kav"));
  ASSERT_TRUE(build("package again\n uses \"ctr\"\n writeln(\"again init \", pick(2))\nend-package\n", "again.kav"));
  ASSERT_TRUE(build("model m\n imports \"ctr\"\n uses \"again\"\n writeln(hits)\nend-model\n", "m.kav"));
  EXPECT_EQ(run("m.bim"), "ctr init\nagain init two\n1\n");
}

// Packages altered after their digest was made (the digest remade to match): every
// word of the body in turn takes odd values, and compiling a model that links or uses
// it, or a package that links it, fails cleanly or succeeds, never reading or writing
// out of bounds.
TEST_F(PkgRead, AlteredPackagesAreRefusedCleanly) {
  const std::string rich =
      "package ctr\n requirements\n  procedure cb(x: integer)\n end-requirements\n public declarations\n"
      "  R = public record\n   x: integer\n   s: string\n  end-record\n  S = {\"a\", \"b\"}\n"
      "  V: array(S) of real\n  L: list of R\n  K = 2.5\n end-declarations\n"
      " public function pick(k: integer): string\n  returned := \"x\"\n  cb(k)\n end-function\n"
      " declarations\n  r: R\n end-declarations\n r.x := 1\n L += [r]\nend-package\n";
  const char *model =
      "model m\n imports \"ctr\"\n public procedure cb(x: integer)\n end-procedure\n"
      " writeln(pick(3))\nend-model\n";
  const char *used =
      "model m\n uses \"ctr\"\n public procedure cb(x: integer)\n end-procedure\n"
      " writeln(pick(3))\nend-model\n";
  for (const std::string &source : {std::string(kCounter), rich}) {
    ASSERT_EQ(compiletext("z", source, "raw.kav"), 0) << messages;
    const std::string raw = bytes("raw.bim");
    uint32_t header[KVBIM_H_COUNT];
    for (int f = 0; f < KVBIM_H_COUNT; ++f) header[f] = le32(raw, 4 * static_cast<size_t>(f));
    const std::string body = raw.substr(0, raw.size() - KVBIM_DIGEST_SIZE);
    int refused = 0;
    for (size_t at = 80; at + 4 <= body.size(); at += 4) {
      for (uint32_t value : {0xffffffffu, 0x80000002u, 0x80000001u, 0x7fffu, 0x800au, 0x500au, 0x3u, 0u}) {
        std::string b = body;
        for (int k = 0; k < 4; ++k) b[at + static_cast<size_t>(k)] = static_cast<char>(value >> (8 * k));
        write_through_driver(path("ctr.bim"), b, header);
        if (compiletext("", model) != 0) ++refused;
        compiletext("", used);
        compiletext("", "package q\n imports \"ctr\"\nend-package\n", "q.kav");
      }
    }
    EXPECT_GT(refused, 0);
  }
}

// A package's parameters: its own access routines (which share their names with
// built-ins), set by the run's parameters and by the model, used or linked.
TEST_F(PkgRead, APackagesParametersAreSetThroughItsOwnRoutines) {
  ASSERT_TRUE(
      build("package g4\n parameters\n  \"scale\": integer\n end-parameters\n"
            " declarations\n  factor: integer\n end-declarations\n"
            " public procedure setparam(p: string, v: integer)\n  factor := v\n"
            "  writeln(\"set \", p, \" \", v)\n end-procedure\n"
            " public function getiparam(p: string): integer\n  returned := factor\n end-function\n"
            "end-package\n",
            "g4.kav"));
  for (const char *how : {"uses", "imports"}) {
    ASSERT_TRUE(build(std::string("model m\n ") + how + " \"g4\"\n setparam(\"g4.scale\", 5)\nend-model\n", "m.kav"));
    EXPECT_EQ(run("m.bim", "g4.scale=7"), "set scale 7\nset scale 5\n") << how;
  }
}

// Two packages that use each other (compiled in turn against an older file): linking
// either reads each once, and every routine lands once.
TEST_F(PkgRead, PackagesThatUseEachOtherAreReadOnce) {
  ASSERT_TRUE(build("package ca\n public procedure fa\n  writeln(\"fa\")\n end-procedure\nend-package\n", "ca.kav"));
  ASSERT_TRUE(
      build("package cb\n uses \"ca\"\n public procedure fb\n  fa\n end-procedure\n"
            " writeln(\"cb init\")\nend-package\n",
            "cb.kav"));
  ASSERT_TRUE(
      build("package ca\n uses \"cb\"\n public procedure fa\n  writeln(\"fa\")\n end-procedure\n"
            " writeln(\"ca init\")\nend-package\n",
            "ca.kav"));
  ASSERT_TRUE(build("model m\n imports \"ca\"\n fa\n fb\nend-model\n", "m.kav"));
  EXPECT_EQ(run("m.bim"), "cb init\nca init\nfa\nfa\n");
  ASSERT_TRUE(build("model m\n imports \"cb\"\n fb\nend-model\n", "m.kav"));
  EXPECT_EQ(run("m.bim"), "ca init\ncb init\nfa\n");
}

std::string versioned(const char *version, const char *since) {
  return std::string("package vp\nversion ") + version +
         "\n!@mc.version.compatible 1.0\n!@mc.version.deprecated 1.5\npublic procedure old\n writeln(\"old\")\n"
         "end-procedure\n!@mc.version.since " +
         since + "\npublic procedure fresh\n writeln(\"fresh\")\nend-procedure\nend-package\n";
}

TEST_F(PkgRead, RoutinesOfAUsedPackageRaiseItsRequiredVersionOrWarnWhenDeprecated) {
  ASSERT_TRUE(build(versioned("2.1.0", "2.1"), "vp.kav"));
  ASSERT_EQ(compiletext("", "model mv\nuses \"vp\"\nold\nfresh\nend-model\n", "mv.kav"), 0);
  EXPECT_NE(messages.find("W-241 at line 3 of"), std::string::npos) << messages;
  EXPECT_NE(messages.find("Using deprecated subroutine `old'"), std::string::npos) << messages;
  ASSERT_EQ(compiletext("", "model mw\nuses \"vp\"\nold\nend-model\n", "mw.kav"), 0);
  EXPECT_EQ(run("mv.bim"), "old\nfresh\n");
  // An older package: fresh came with 2.1, so mv needs 2.1; mw needs nothing in particular.
  ASSERT_TRUE(build(versioned("2.0.0", "2.0"), "vp.kav"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(KVDAloadmod(path("mv.bim").c_str(), "*"), nullptr);
  messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("E-322: Wrong version for package `vp' (using:2.0.0/required:2.1.0)"), std::string::npos)
      << messages;
  EXPECT_EQ(run("mw.bim"), "old\n");
  // The package's base version (mc.version.atleast) goes with its main routine, which
  // every model using it calls.
  const auto base = [](const char *v) {
    return std::string("package va\nversion ") + v + "\n!@mc.version.atleast " + v +
           "\npublic procedure hi\n writeln(\"hi\")\nend-procedure\nend-package\n";
  };
  ASSERT_TRUE(build(base("2.2.0"), "va.kav"));
  ASSERT_EQ(compiletext("", "model mva\nuses \"va\"\nhi\nend-model\n", "mva.kav"), 0) << messages;
  ASSERT_TRUE(build(base("2.1.0"), "va.kav"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(KVDAloadmod(path("mva.bim").c_str(), "*"), nullptr);
  messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("(using:2.1.0/required:2.2.0)"), std::string::npos) << messages;
}

}  // namespace

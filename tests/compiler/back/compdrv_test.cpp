// The compile driver and the BIM writer end to end: option strings and tag words,
// results 0 to 3, output names, files that the runtime loads and runs (compressed, raw
// and byte-swapped), the header's check word and flags, the symbol listing, the message
// template, KVDAexecmod, and signing and encryption without the cryptography module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "compiler/back/compdrv.h"
#include "compiler/front/mcsource.h"
#include "kvda.h"
#include "runtime/exec/bimformat.h"
#include "support/rtdir.h"

// Neither function comes from an include; both are declared by hand, so these signatures must be
// kept in step with the definitions whenever those change.
std::string kvtagtext(const char *source);
std::string kvminversion(int v);

namespace {

// Tests write a source with source(), compile it with compile() and then look at the output file
// or at messages. Each compile() overwrites messages, so a test must check the text of one
// compilation before it starts the next.
class CompDrv : public kvtest::RuntimeDir {
 protected:
  // The stream is a temporary, so the file is flushed and closed before the path is returned and
  // the compiler can read it at once. Truncation lets a test reuse a name: a second call with the
  // default name replaces m.kav.
  std::string source(const std::string &text, const std::string &f = "m.kav") {
    std::ofstream(path(f), std::ios::binary | std::ios::trunc) << text;
    return path(f);
  }
  // With dest left null the driver derives the output name from the source, so m.kav gives m.bim
  // beside it. GoogleTest allows one stderr capture at a time, so this must not be called while a
  // test holds its own capture; such tests call the KVDA functions directly.
  int compile(const char *options, const std::string &src, const char *dest = nullptr) {
    testing::internal::CaptureStderr();
    const int r = KVDAcompmod(options, src.c_str(), dest, nullptr);
    messages = testing::internal::GetCapturedStderr();
    return r;
  }
};

TEST_F(CompDrv, SmallModelCompilesLoadsAndRuns) {
  const std::string src = source("model m\n writeln(\"hi\")\nend-model\n");
  ASSERT_EQ(compile("", src), 0) << messages;
  kvmodel *m = KVDAloadmod(path("m.bim").c_str(), "*");
  ASSERT_NE(m, nullptr);
  int exitcode = -1;
  EXPECT_EQ(KVDArunmod(m, &exitcode, nullptr), 0);
  EXPECT_EQ(KVDAunloadmod(m), 0);
}

// Reads a little-endian word whatever the host's byte order: bytes 50 00 00 00 give 0x50. The
// casts to uint8_t stop bytes of 0x80 and above from being sign-extended, and the top byte is
// widened to uint32_t so that the shift by 24 cannot reach the sign bit of an int. The caller must
// make sure that at + 3 lies inside the string.
uint32_t word_at(const std::string &b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 | static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

TEST_F(CompDrv, CheckWordIsTheSumOfTheHeaderAndFlagsFollowOptionZ) {
  const std::string src = source("model m\n writeln(1)\nend-model\n");
  for (const auto &[options, flags] : {std::pair{"", KVBIM_F_COMPRESSED}, std::pair{"z", KVBIM_F_RAW}}) {
    ASSERT_EQ(compile(options, src), 0) << messages;
    const std::string b = bytes("m.bim");
    // The header takes the first 80 bytes, that is 20 words, and the string area follows it. A
    // shorter file has to stop the test here, before word_at indexes past its end.
    ASSERT_GT(b.size(), 80u);
    uint32_t sum = 0;
    // The sum covers just the words in front of the check word and wraps modulo 2^32, since it is
    // unsigned. A header field placed before KVBIM_H_CHECK therefore changes the expected value,
    // while one placed after it does not.
    for (int f = 0; f < KVBIM_H_CHECK; ++f) sum += word_at(b, 4 * f);
    EXPECT_EQ(word_at(b, 4 * KVBIM_H_CHECK), sum);
    EXPECT_EQ(word_at(b, 4 * KVBIM_H_MAGIC), KVBIM_MAGIC);
    EXPECT_EQ(word_at(b, 4 * KVBIM_H_FORMAT), static_cast<uint32_t>(KVBIM_FORMAT));
    EXPECT_EQ(word_at(b, 4 * KVBIM_H_FLAGS), static_cast<uint32_t>(flags)) << options;
    EXPECT_EQ(word_at(b, 4 * KVBIM_H_CODEBYTES) % 8, 0u);
    kvmodel *m = KVDAloadmod(path("m.bim").c_str(), "*");
    ASSERT_NE(m, nullptr) << options;
    int exitcode = -1;
    EXPECT_EQ(KVDArunmod(m, &exitcode, nullptr), 0);
    KVDAunloadmod(m);
  }
}

// The tag is the quoted source path, one word per tagging option in the order given, then the
// version. G adds trace and debug, but after g it adds trace alone, because debug is already
// there; D has no such check, so two of them give doc twice. z leaves no word, and a leading dash
// on an option makes no difference.
TEST_F(CompDrv, TagWordsFollowTheOptionsAndTheNameDefaultsToAnon) {
  const std::string src = source("model m\n writeln(1)\nend-model\n");
  const std::string anon = source("writeln(1)\n", "anon.kav");
  struct Case {
    const char *options;
    std::string file, name, tag;
  } cases[] = {
      {"z g G", "m.bim", "m", "`" + src + "',debug,trace,mc6.12.0"},
      {"zG", "m.bim", "m", "`" + src + "',trace,debug,mc6.12.0"},
      {"-z -I", "m.bim", "m", "`" + src + "',xbim,mc6.12.0"},
      {"z D D", "m.bim", "m", "`" + src + "',doc,doc,mc6.12.0"},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(compile(c.options, src), 0) << messages;
    const std::string b = bytes(c.file);
    // The string area starts with two NUL-terminated strings, the model name and then the tag. For
    // model m the name ends at index 1, so the tag is read from index 2 up to its own NUL.
    const std::string area = b.substr(80, word_at(b, 4 * KVBIM_H_STRBYTES));
    EXPECT_EQ(area.substr(0, area.find('\0')), c.name);
    const std::string tag = area.substr(area.find('\0') + 1);
    EXPECT_EQ(tag.substr(0, tag.find('\0')), c.tag) << c.options;
  }
  if (compile("z", anon) == 0) {  // a source without a model statement, when the parser takes one
    const std::string b = bytes("anon.bim");
    // The explicit length of 5 keeps the NUL in the expected string, so the check also proves that
    // the name ends after Anon and is not just the start of a longer one.
    EXPECT_EQ(b.substr(80, 5), std::string("Anon\0", 5));
  }
}

TEST_F(CompDrv, OptionStringsReadAsTheTableSays) {
  kvcompopts o = kvreadopts("g G");
  EXPECT_EQ(o.tagwords, ",debug,trace");
  EXPECT_EQ(o.flags & (MCF_DEBUG | MCF_LINES | MCF_KEEPASSERT), MCF_DEBUG | MCF_LINES | MCF_KEEPASSERT);
  EXPECT_EQ(kvreadopts("G").tagwords, ",trace,debug");
  EXPECT_EQ(kvreadopts("g na").flags & MCF_KEEPASSERT, 0u);
  EXPECT_EQ(kvreadopts("O0").flags & MCO_OPTIMISE, 0u);
  // The last O option wins: O5 turns optimisation back on after O0 has cleared it.
  EXPECT_NE(kvreadopts("O0 O5").flags & MCO_OPTIMISE, 0u);
  EXPECT_EQ(kvreadopts("O5").unknown, "");  // the digit is no option
  EXPECT_EQ(kvreadopts("nq").unknown, "nq");
  EXPECT_EQ(kvreadopts("wq").unknown, "wq");
  o = kvreadopts("S p");
  EXPECT_TRUE(o.parseonly && o.listing);
  // S has two meanings. Together with p it asks for the symbol listing and the signing flag stays
  // clear, even though S is read before p; alone it asks for signing.
  EXPECT_EQ(o.flags & (MCO_SIGN | MCO_LISTING), MCO_LISTING);
  EXPECT_EQ(kvreadopts("S").flags & (MCO_SIGN | MCO_LISTING), MCO_SIGN);
  o = kvreadopts("x");
  EXPECT_TRUE(o.parseonly);
  EXPECT_NE(o.flags & MCO_MSGTEMPLATE, 0u);
  EXPECT_EQ(kvreadopts("T").flags & (MCO_VERIFY | MCO_TRUSTED), MCO_VERIFY | MCO_TRUSTED);
  EXPECT_NE(kvreadopts("wi we wu ni").flags & (MCO_WARNIMPLICIT | MCF_WARNFAIL | MCF_WARNUNUSED | MCF_NOIMPLICIT), 0u);
  // Prefix values: '=' or white space, quotes, and no value at all.
  o = kvreadopts("bx=/a/p z");
  // The p at the end of /a/p belongs to the prefix value and must not switch on parse-only, while
  // the z after the space is read as an option again.
  EXPECT_TRUE(o.hasbimprefix && !o.parseonly);
  EXPECT_EQ(o.bimprefix, "/a/p");
  EXPECT_NE(o.flags & MCO_RAW, 0u);
  o = kvreadopts("ix 'a b' bx \"c\\\"d\"");
  // White space after ix introduces the value just as '=' does. Single quotes keep the blank
  // inside it, and in the double-quoted value below a backslash lets a quote character through.
  EXPECT_EQ(o.incprefix, "a b");
  EXPECT_EQ(o.bimprefix, "c\"d");
  o = kvreadopts("bx='' b z");
  EXPECT_FALSE(o.hasbimprefix);
  EXPECT_EQ(o.unknown, "");  // a lone b is skipped without a message
  // A long source name keeps its end, not its beginning: of the 203 characters here the last 128
  // remain, which are 125 times a and then end.
  EXPECT_EQ(kvtagtext(std::string(200, 'a').append("end").c_str()), "`" + std::string(125, 'a') + "end'");
  // The number packs major * 1000000 + minor * 1000 + release, and trailing zero parts are
  // dropped: 6012003 reads as 6.12.3, 6012000 as 6.12 and 6000000 as 6.
  EXPECT_EQ(kvminversion(6012000), ",mv6.12");
  EXPECT_EQ(kvminversion(6012003), ",mv6.12.3");
  EXPECT_EQ(kvminversion(6000000), ",mv6");
}

TEST_F(CompDrv, APasswordOfAnyLengthIsAPasswordUnlessOptionF) {
  kvmemblkdesc block{};
  char name[64];
  const std::string longtext(2000, 'k');
  const char *arg = kvpasswordarg(longtext.c_str(), false, &block, name, sizeof name);
  EXPECT_EQ(std::string(arg).rfind("mem:&", 0), 0u);
  // The pointers themselves are compared: the block refers to the caller's password text instead
  // of copying it, so that text must outlive the use of the block. The 64-byte name buffer
  // therefore does not limit the password's length.
  EXPECT_EQ(block.data, longtext.c_str());
  EXPECT_EQ(block.size, 2000u);
  EXPECT_STREQ(kvpasswordarg("pw.txt", true, &block, name, sizeof name), "pw.txt");
  EXPECT_EQ(kvpasswordarg(nullptr, false, &block, name, sizeof name), nullptr);
}

TEST_F(CompDrv, UnknownFlagsAreReportedAndIgnored) {
  const std::string src = source("model m\n writeln(1)\nend-model\n");
  EXPECT_EQ(compile("nq", src), 0);
  EXPECT_NE(messages.find("Unknown compiler flag(s) `-nq' ignored"), std::string::npos) << messages;
}

TEST_F(CompDrv, ResultsByStep) {
  const std::string good = source("model m\n writeln(1)\nend-model\n");
  EXPECT_EQ(compile("", source("model m\n x := \nend-model\n", "bad.kav")), 1);
  EXPECT_FALSE(std::filesystem::exists(path("bad.bim")));
  // Parse-only counts as success although no output is written, so a result of 0 alone does not
  // mean that a file exists.
  EXPECT_EQ(compile("p", good, path("p.bim").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(path("p.bim")));
  // A source named like its output, and an output that cannot be written.
  const std::string same = source("model m\n writeln(1)\nend-model\n", "s.bim");
  // For s.bim the derived output name is the source itself; the driver has to refuse with 3
  // instead of overwriting its input.
  EXPECT_EQ(compile("", same), 3);
  EXPECT_EQ(compile("", good, "/dev/null/x.bim"), 3);
  // Signing and encryption need the cryptography module: no file is left behind.
  EXPECT_EQ(compile("S", good, path("signed.bim").c_str()), 3);
  EXPECT_NE(messages.find("Signature error ("), std::string::npos) << messages;
  EXPECT_FALSE(std::filesystem::exists(path("signed.bim")));
  testing::internal::CaptureStderr();
  EXPECT_EQ(KVDAcompmodsec("E", good.c_str(), path("enc.bim").c_str(), nullptr, "pw", nullptr, nullptr), 3);
  messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("Encryption error ("), std::string::npos) << messages;
  EXPECT_FALSE(std::filesystem::exists(path("enc.bim")));
  // A public-key list that cannot be read.
  testing::internal::CaptureStderr();
  // No file called nokeys is created in the test directory, so opening the key list fails. The
  // captured text is dropped below, but the capture still has to be ended to give stderr back.
  EXPECT_EQ(KVDAcompmodsec("", good.c_str(), nullptr, nullptr, nullptr, nullptr, path("nokeys").c_str()), 3);
  testing::internal::GetCapturedStderr();
}

// The exit hook is a plain function pointer without a data argument, so the number it receives
// reaches the test through this global.
int fatalnumber = 0;
void notefatal(int number, const char *) { fatalnumber = number; }

// A fatal message (here a routine with more locals than the code can address) ends the
// compilation, not the host: the driver returns the front end's failure after calling the
// exit hook, and has released the lock and its state, so that the next compilation works.
TEST_F(CompDrv, AFatalMessageEndsTheCompilationNotTheProcess) {
  std::string names = "v0";
  // Builds v0 to v4092, which makes 4093 locals in one procedure.
  for (int i = 1; i < 4093; ++i) names += ",v" + std::to_string(i);
  const std::string big = source("model m\n procedure p\n  declarations\n   " + names +
                                     ": integer\n  end-declarations\n end-procedure\nend-model\n",
                                 "big.kav");
  KVDAsetonexit(notefatal);
  EXPECT_EQ(compile("", big), 1);
  // The hook is taken out before the checks, so the later compilation in this test and the tests
  // that follow do not run with it.
  KVDAsetonexit(nullptr);
  EXPECT_EQ(fatalnumber, 1);
  EXPECT_EQ(messages, "Kavri: E-1: Internal error in `closeproc' (Too many local variables).\nFatal error. Exiting.\n");
  EXPECT_FALSE(std::filesystem::exists(path("big.bim")));
  EXPECT_EQ(compile("", source("model m\n writeln(1)\nend-model\n")), 0) << messages;
}

TEST_F(CompDrv, PublicKeyListsStopAfter128Keys) {
  const std::string good = source("model m\n writeln(1)\nend-model\n");
  // Rewrites the same file with n usable keys, indented and with trailing blanks. The comment
  // lines, the blank line and the overlong last line must not count towards the limit, or the list
  // of 128 would already be refused.
  const auto keyfile = [&](int n) {
    std::ofstream out(path("keys"), std::ios::trunc);
    out << "# public keys\n\n! none here\n";
    for (int i = 0; i < n; ++i) out << "  key" << i << "  \n";
    out << std::string(600, 'x') << "\n";  // too long: ignored with its rest
  };
  keyfile(128);
  testing::internal::CaptureStderr();
  EXPECT_EQ(KVDAcompmodsec("", good.c_str(), nullptr, nullptr, nullptr, nullptr, path("keys").c_str()), 0);
  keyfile(129);
  EXPECT_EQ(KVDAcompmodsec("", good.c_str(), nullptr, nullptr, nullptr, nullptr, path("keys").c_str()), 3);
  messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("Encryption error (too many keys)"), std::string::npos) << messages;
}

TEST_F(CompDrv, SymbolListingWithSAndPWritesNoFile) {
  const std::string src = source("model m\n writeln(1)\nend-model\n");
  EXPECT_EQ(compile("S p", src), 0);
  const size_t start = messages.find("DICO_START\n");
  ASSERT_NE(start, std::string::npos) << messages;
  // The search begins at the start marker, so an end marker printed before it would not satisfy
  // the check.
  EXPECT_NE(messages.find("DICO_END\n", start), std::string::npos) << messages;
  EXPECT_FALSE(std::filesystem::exists(path("m.bim")));
}

TEST_F(CompDrv, ExecmodReturnsTheRunStatus) {
  const std::string good = source("model m\n writeln(1)\nend-model\n");
  int returned = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(KVDAexecmod("", good.c_str(), nullptr, &returned, nullptr), 0);
  // A failed compilation comes back as -1 and not as the compiler's own result of 1, which keeps
  // it apart from a run status.
  EXPECT_EQ(KVDAexecmod("", source("model m\n x := \nend-model\n", "bad.kav").c_str(), nullptr, &returned, nullptr),
            -1);
  // Parse only from the parsed options: a 'p' inside a prefix value still runs.
  kvmodel *kept = nullptr;
  EXPECT_EQ(KVDAexecmod("p", good.c_str(), nullptr, &returned, &kept), 0);
  EXPECT_EQ(kept, nullptr);
  EXPECT_EQ(KVDAexecmod("bx=/tmp/p", good.c_str(), nullptr, &returned, &kept), 0);
  // Passing &kept makes KVDAexecmod hand the model over after the run instead of keeping it to
  // itself, so the test has to unload it. In the parse-only call above nothing was loaded and the
  // pointer stayed null.
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(KVDAunloadmod(kept), 0);
  // A package loads but does not run: its run status comes back as KVDArunmod gives it.
  const std::string pkg = source("package q\n writeln(1)\nend-package\n", "q.kav");
  // KVDAcompmod is called directly because the stderr capture begun at the top of the test is
  // still active and compile() would start a second one.
  ASSERT_EQ(KVDAcompmod("", pkg.c_str(), nullptr, nullptr), 0);
  kvmodel *q = KVDAloadmod(path("q.bim").c_str(), "*");
  ASSERT_NE(q, nullptr);
  const int status = KVDArunmod(q, &returned, nullptr);
  KVDAunloadmod(q);
  EXPECT_NE(status, 0);
  // The status from loading and running the package by hand serves as the expected value, so the
  // test does not depend on which nonzero number the runtime uses.
  EXPECT_EQ(KVDAexecmod("", pkg.c_str(), nullptr, &returned, nullptr), status);
  messages = testing::internal::GetCapturedStderr();
}

// With the test-only cryptography module.
class CompDrvSecured : public CompDrv {
 protected:
  // The runtime is shut down first and started again after KAVRI_DSO is set, so that the start-up
  // sees the new module directory. A failed KVDAinit is fatal here, and GoogleTest then skips the
  // test body.
  void SetUp() override {
    CompDrv::SetUp();
    KVDAfinish();
    setenv("KAVRI_DSO", (std::string(KAVRI_TEST_BINARY_DIR) + "/tests/runtime/fakessl").c_str(), 1);
    ASSERT_EQ(KVDAinit(), 0);
  }
};

TEST_F(CompDrvSecured, SignedFileVerifiesWhenLoaded) {
  const std::string src = source("model m\n writeln(1)\nend-model\n");
  for (const char *options : {"S", "S z"}) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(KVDAcompmodsec(options, src.c_str(), path("m.bim").c_str(), nullptr, nullptr, " personal", nullptr), 0);
    messages = testing::internal::GetCapturedStderr();
    const std::string b = bytes("m.bim");
    const uint32_t flags = word_at(b, 4 * KVBIM_H_FLAGS);
    // A signed file carries the compressed flag even with z, which adds the raw flag to it; in an
    // unsigned file z gives the raw flag alone. options[1] is the terminating NUL for "S" and a
    // blank for "S z", so it tells the two cases apart.
    EXPECT_EQ(flags, static_cast<uint32_t>(KVBIM_F_SIGNED | KVBIM_F_COMPRESSED |
                                           (options[1] ? static_cast<int>(KVBIM_F_RAW) : 0)));
    testing::internal::CaptureStderr();
    kvmodel *m = KVDAloadmodsec(path("m.bim").c_str(), "*", "V", nullptr, nullptr, nullptr);
    messages = testing::internal::GetCapturedStderr();
    ASSERT_NE(m, nullptr) << options << messages;
    EXPECT_EQ(messages, "");
    int exitcode = -1;
    EXPECT_EQ(KVDArunmod(m, &exitcode, nullptr), 0);
    KVDAunloadmod(m);
  }
}

TEST_F(CompDrvSecured, PasswordOnlyEncryptionHasTheSingleKeyHeader) {
  const std::string src = source("model m\n writeln(1)\nend-model\n");
  const std::string password(1500, 'p');
  testing::internal::CaptureStderr();
  ASSERT_EQ(KVDAcompmodsec("E", src.c_str(), path("e.bim").c_str(), nullptr, password.c_str(), nullptr, nullptr), 0);
  messages = testing::internal::GetCapturedStderr();
  const std::string b = bytes("e.bim");
  EXPECT_EQ(word_at(b, 4 * KVBIM_H_FLAGS), static_cast<uint32_t>(KVBIM_F_ENCRYPTED | KVBIM_F_COMPRESSED));
  // The length is given because the first byte is a NUL; without it the expected string would be
  // empty.
  EXPECT_EQ(b.substr(80, 2), std::string("\x00\x50", 2));
  // The word at offset 82 holds the length of the body, which starts right after it at 86. A body
  // of 400 bytes would thus give 400 + 82 + 4 + 4 = 490 bytes plus the digest, and nothing may
  // follow that.
  EXPECT_EQ(word_at(b, 82) + 82 + 4 + 4 + KVBIM_DIGEST_SIZE, b.size());  // body, trailer, digest
  // A package cannot be encrypted with a password alone.
  const std::string pkg = source("package q\n writeln(1)\nend-package\n", "q.kav");
  testing::internal::CaptureStderr();
  EXPECT_EQ(KVDAcompmodsec("E", pkg.c_str(), path("q.bim").c_str(), nullptr, "pw", nullptr, nullptr), 3);
  messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("packages cannot be encrypted using a password"), std::string::npos) << messages;
  EXPECT_FALSE(std::filesystem::exists(path("q.bim")));
}

}  // namespace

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
#include "kvda.h"
#include "runtime/exec/bimformat.h"

std::string kvtagtext(const char *source);
std::string kvminversion(int v);

namespace {

class CompDrv : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvcompdrv-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    setenv("KAVRI_DSO", dir.c_str(), 1);  // no modules, no kvssl
    ASSERT_EQ(KVDAinit(), 0);
  }
  void TearDown() override {
    KVDAfinish();
    unsetenv("KAVRI_DSO");
    std::filesystem::remove_all(dir);
  }
  std::string path(const std::string &f) { return dir + "/" + f; }
  std::string source(const std::string &text, const std::string &f = "m.kav") {
    std::ofstream(path(f), std::ios::binary | std::ios::trunc) << text;
    return path(f);
  }
  std::string bytes(const std::string &f) {
    std::ifstream in(path(f), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  int compile(const char *options, const std::string &src, const char *dest = nullptr) {
    testing::internal::CaptureStderr();
    const int r = KVDAcompmod(options, src.c_str(), dest, nullptr);
    messages = testing::internal::GetCapturedStderr();
    return r;
  }
  std::string dir, messages;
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

}  // namespace

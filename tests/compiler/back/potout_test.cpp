// Message templates and the type names of the symbol listing: texts sorted and written
// once, escapes and multi-line entries, no file without texts.
#include "compiler/back/potout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "compiler/front/mcdecl.h"
#include "compiler/front/mcsource.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctypes.h"
#include "kvda.h"

namespace {

class PotOut : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KVDAinit(), 0);
    const std::string base = std::filesystem::temp_directory_path() / ("kvpot-" + std::to_string(getpid()));
    file = base + ".pot";
    source = base + ".kav";
    std::ofstream(source) << "model m\n writeln(1)\nend-model\n";
    // A model without translatable texts: no template, and the collected texts start empty.
    ASSERT_EQ(KVDAcompmod("x", source.c_str(), file.c_str(), nullptr), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    initcompiler(nullptr, MCO_MSGTEMPLATE);
  }
  void TearDown() override {
    endcompiler();
    std::filesystem::remove(file);
    std::filesystem::remove(source);
    KVDAfinish();
  }
  std::string content() {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string file, source;
};

TEST_F(PotOut, TextsAreSortedAndWrittenOnce) {
  for (const char *t : {"zeta", "alpha", "zeta", "two\nlines", "ends\n", "q\"\\\t"}) addpotstr(mcintern(t));
  setmsgdomainname(mcintern("dom"));
  ASSERT_EQ(writepot(nullptr, file.c_str(), "src.kav"), 0);
  const std::string expected = std::string("# Created by Kavri v") + KVDAgetversion() +
                               " from 'src.kav'\n# Domain name: dom\n"
                               "\nmsgid \"alpha\"\nmsgstr \"\"\n"
                               "\nmsgid \"ends\\n\"\nmsgstr \"\"\n"
                               "\nmsgid \"q\\\"\\\\\\t\"\nmsgstr \"\"\n"
                               "\nmsgid \"\"\n\"two\\n\"\n\"lines\"\nmsgstr \"\"\n"
                               "\nmsgid \"zeta\"\nmsgstr \"\"\n";
  EXPECT_EQ(content(), expected);
}

TEST_F(PotOut, UnwritableTemplateIsResultThree) {
  addpotstr(mcintern("x"));
  EXPECT_EQ(writepot(nullptr, "/dev/null/no.pot", "src.kav"), 3);
}

TEST_F(PotOut, EscapesOfControlCharacters) {
  EXPECT_EQ(potentry("\a\b\f\v\r"), "\nmsgid \"\\a\\b\\f\\v\\r\"\n");
  EXPECT_EQ(potentry("a\nb"), "\nmsgid \"\"\n\"a\\n\"\n\"b\"\n");
}

TEST_F(PotOut, TypeNames) {
  EXPECT_STREQ(typename_of(0), "");
  EXPECT_STREQ(typename_of(1), "integer");
  EXPECT_STREQ(typename_of(0x1000 | 6), "linctr");
  EXPECT_STREQ(typename_of(8), "");
  EXPECT_STREQ(typename_of(10), "%00a");  // a type without a name
}

}  // namespace

namespace {

TEST_F(PotOut, ListingShowsConstantsAndVariablesBetweenItsFrames) {
  kvmcs.blkflags |= MCB_PUBLIC;
  defconst(kvfindstring(kvmcs.maindict, mcintern("N"), 1), mkexp_int(3), 0);
  declarename(kvfindstring(kvmcs.maindict, mcintern("g"), 1), STRUCT_REF | MCT_REAL, mcnew<kvmcscalar>(), 1);
  declarename(kvfindstring(kvmcs.maindict, mcintern("!hidden"), 1), STRUCT_CONST | MCT_INT, nullptr, 1);
  testing::internal::CaptureStderr();
  dumpdico();
  const std::string listing = testing::internal::GetCapturedStderr();
  EXPECT_EQ(listing.rfind("DICO_START\n", 0), 0u) << listing;
  EXPECT_NE(listing.find("CN:integer\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Rg:real\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("hidden"), std::string::npos) << listing;
  EXPECT_EQ(listing.substr(listing.size() - 9), "DICO_END\n");
}

}  // namespace

// Package data carried into the program model: a block referenced twice is copied once
// with its references converted (strings re-registered, blocks, globals moved by the
// package's bases, requirements through the requirement map), references that cannot be
// converted are refused, and type codes in names are renumbered for the model. Linked
// code: jump-table entries move with the code, a call through the package's function
// table to a routine of the model becomes a direct call, a walk that does not end on the
// code's end is refused.
#include <gtest/gtest.h>

#include <cstring>

#include "compiler/back/pkgread.h"
#include "compiler/front/mctypes.h"
#include "runtime/exec/kvinstr.h"
#include "tests/compiler/back/cgfixture.h"

namespace {

class PkgImport : public CgFixture {
 protected:
  void SetUp() override {
    CgFixture::SetUp();
    pkg = mcnew<pkgrec>();
    pkg->name = mcintern("pk");
    pkg->file = "pk.bim";
    pkg->strings = strings;
    pkg->nstrings = 2;
    pkg->blocks = blocks;
    pkg->nblocks = 2;
    // Block 0: two integers at constant offset 0; block 1: reference items at pointer
    // offset 0 naming block 0 twice, a string, a scalar and a pointer global, a requirement.
    blocks[0] = pkgblk{KVBIM_BLK_INTS, 2, 0, 0, false, ints};
    blocks[1] = pkgblk{KVBIM_BLK_REFS, 6, 0, 0, true, refs};
    pkg->gscalar = 0x10 | 3;
    pkg->gptr = 0x80000000u | 0x8 | 3;
    pkg->reqmap = reqmap;
    pkg->nreq = 1;
    pkg->typemap = typemap;
    pkg->ntypes = 2;
  }
  const char *strings[2] = {"alpha", "beta"};
  uint32_t ints[2] = {7, 8};
  uint32_t refs[6] = {0x1, 0x1, 0x8, 0x4 | 3, 0x80000000u | 0x4 | 3, 0x80000002u};
  pkgblk blocks[2];
  kvhte *reqmap[1] = {nullptr};
  uint32_t typemap[2] = {0x1c, 0};
  pkgrec *pkg = nullptr;
};

TEST_F(PkgImport, ABlockReferencedTwiceIsCopiedOnce) {
  kvhte *req = kvfindstring(kvmcs.maindict, mcintern("needed"), 1);
  req->type = STRUCT_REF | MCT_INT;
  auto *rec = mcnew<kvmcscalar>();
  rec->storage = static_cast<int32_t>(0x80000000u | 0x4 | 2);  // the model's own requirement 1
  req->value.ptr = rec;
  reqmap[0] = req;
  const int before = getbinsizes(7);
  uint32_t ref = 0;
  ASSERT_EQ(pkgcopyblk(pkg, &blocks[1], &ref), 0);
  EXPECT_EQ(getbinsizes(7) - before, 2);  // the reference block and block 0, once
  pmblock *copy = findblock(ref);
  ASSERT_NE(copy, nullptr);
  const auto *w = static_cast<const uint32_t *>(copy->data);
  EXPECT_EQ(w[0], blocks[0].conv);
  EXPECT_EQ(w[1], blocks[0].conv);
  EXPECT_EQ(w[2], regbinstr(mcintern("beta")));
  EXPECT_EQ(w[3], (0x4u + 0x10u) | 3u);
  EXPECT_EQ(w[4], 0x80000000u | (0x4u + 0x8u) | 3u);
  EXPECT_EQ(w[5], 0x80000000u | 0x4u | 2u);
  // Asked again, the cached reference.
  uint32_t again = 0;
  ASSERT_EQ(pkgcopyblk(pkg, &blocks[1], &again), 0);
  EXPECT_EQ(again, ref);
  EXPECT_EQ(getbinsizes(7) - before, 2);
}

TEST_F(PkgImport, ReferencesThatCannotBeConvertedAreRefused) {
  for (uint32_t bad : {uint32_t{0xc}, uint32_t{0x80000002u}, uint32_t{0x20 | 1}, uint32_t{0x10 | 2}}) {
    uint32_t ref = bad;  // a string beyond the table, an empty requirement, no block there, code
    EXPECT_EQ(convpkgref(pkg, &ref), -1) << std::hex << bad;
  }
  uint32_t ok = 0x4;
  EXPECT_EQ(convpkgref(pkg, &ok), 2);
  EXPECT_EQ(ok, regbinstr(mcintern("alpha")));
}

TEST_F(PkgImport, TypeCodesInNamesAreRenumbered) {
  EXPECT_STREQ(maptypnames(pkg, "%00ai%005"), "%01ci%005");
  EXPECT_STREQ(maptypnames(pkg, "plain"), "plain");
  testing::internal::CaptureStderr();
  EXPECT_EQ(maptypnames(pkg, "r%00b"), nullptr);  // package type 11 has no model type
  EXPECT_NE(testing::internal::GetCapturedStderr().find("BIM file `pk.bim' cannot be loaded"), std::string::npos);
}

// "@" and four hexadecimal digits: the package's automatic set name, replaced by the
// model's; an unknown one, or a digit run of another length, is a broken package.
TEST_F(PkgImport, AutomaticNamesInNamesAreReplaced) {
  const char *autonames[2] = {"@0003", nullptr};
  pkg->autonames = autonames;
  pkg->nautonames = 2;
  EXPECT_STREQ(maptypnames(pkg, "A!@0000!.i"), "A!@0003!.i");
  EXPECT_STREQ(maptypnames(pkg, "@0000,%00a"), "@0003,%01c");
  for (const char *bad : {"@0001", "@0002", "@000", "@00001", "x@1"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(maptypnames(pkg, bad), nullptr) << bad;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be loaded"), std::string::npos) << bad;
  }
  EXPECT_STREQ(maptypnames(pkg, "a@z"), "a@z");  // no digits: no automatic name
}

// A package of one routine: a jump table over two targets and a call through its
// function table, whose only entry is the requirement the model provides.
class PkgLink : public PkgImport {
 protected:
  void SetUp() override {
    PkgImport::SetUp();
    frefs[0] = 0;  // module 0, forward index 0
    blocks[0] = pkgblk{KVBIM_BLK_INTS, 1, 0, 0, false, frefs};
    pkg->nblocks = 1;
    meta[0] = pkgsymrec{mcintern("!frefs"), MCK_METALIST | 1, {0x1, 4, 0}, nullptr};
    pkg->syms = meta;
    pkg->nsyms = pkg->nmeta = 1;
    const uint32_t words[] = {kvi_make(KVOP_HEADER, 0, 3),
                              0,
                              0,
                              0,  // routine header
                              kvi_make(KVOP_JMPTAB, 2, 0, -1),
                              6,  // the table's header word
                              kvi_make(KVOP_SKIPI, 0, 2),
                              9,
                              11,  // two targets
                              kvi_make(KVOP_MODCALL, 1),
                              1,  // function-table entry 1
                              kvi_make(KVOP_RET),
                              kvi_make(KVOP_RET)};
    std::memcpy(code, words, sizeof words);
    pkg->code = code;
    pkg->ncode = sizeof words / 4;
    // The model's routine that the package requires, already at code offset 8 (word 2).
    provider = kvfindstring(kvmcs.maindict, mcintern("cb"), 1);
    provider->type = STRUCT_ROUTINE;
    auto *rec = mcnew<kvmcproc>();
    rec->number = static_cast<int32_t>(newlabel());
    rec->body = mcnew<kvmcblock>();  // defined by the model
    provider->value.ptr = rec;
    reglabel(static_cast<uint32_t>(rec->number), 8);
    reqmap[0] = provider;
    emit(kvi_make(KVOP_RET), 0);  // the model's own code before the package's
    emit(kvi_make(KVOP_RET), 0);
    emit(kvi_make(KVOP_RET), 0);
    emit(kvi_make(KVOP_RET), 0);
  }
  uint32_t frefs[1];
  pkgsymrec meta[1];
  uint32_t code[16];
  kvhte *provider = nullptr;
};

TEST_F(PkgLink, JumpTablesMoveAndCallsThroughTheFunctionTableBecomeDirect) {
  ASSERT_EQ(linkpkg(pkg), 0);
  const std::vector<uint32_t> w = CgFixture::code();
  const uint32_t base = 4;
  ASSERT_GE(w.size(), base + pkg->ncode);
  EXPECT_EQ(w[base + 5], 6 + base);  // the jump's own operand
  EXPECT_EQ(w[base + 7], 9 + base);  // and every entry of its table
  EXPECT_EQ(w[base + 8], 11 + base);
  EXPECT_EQ(kvi_code(w[base + 9]), static_cast<uint32_t>(KVOP_CALL));
  EXPECT_EQ(kvi_ptype(w[base + 9]), 2u);
  EXPECT_EQ(w[base + 10], 2u);  // the provider's entry, in words
}

TEST_F(PkgLink, AWalkThatMissesTheCodesEndIsRefused) {
  code[6] = kvi_make(KVOP_SKIPI, 0, 9);  // a data block running past the end
  testing::internal::CaptureStderr();
  EXPECT_EQ(linkpkg(pkg), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("BIM file `pk.bim' cannot be loaded"), std::string::npos);
}

}  // namespace

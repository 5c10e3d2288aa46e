// The BIM writer over a program model built directly (constants, a global scalar, a
// metadata table of reals, the main routine): the runtime loads what it writes, raw,
// compressed and as a byte-swapped twin, and runs it; data blocks and strings keep
// their values and the areas their sizes.
#include "compiler/back/bimwrite.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "compiler/back/codegen.h"
#include "compiler/front/mcdecl.h"
#include "compiler/back/compdrv.h"
#include "compiler/front/mcdatablk.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctree.h"
#include "compiler/front/mctypes.h"
#include "kvda.h"
#include "runtime/exec/bimdefs.h"
#include "runtime/exec/bimformat.h"
#include "runtime/exec/bimload.h"
#include "runtime/exec/kvexec.h"
#include "tests/runtime/support/rtdir.h"

namespace {

class BimWrite : public kvtest::RuntimeDir {
 protected:

  // A model with constants N = 42, R = 2.5, S = "text", a global integer g, the reals
  // table "!rvals" and an empty main routine, written with the compile flags given.
  int write(uint32_t flags, const std::string &file) {
    initcompiler(nullptr, flags);
    kvmcs.modelname = mcintern("m");
    kvmcs.blkflags |= MCB_PUBLIC;
    const auto declare = [](const char *name, uint32_t kind, void *value) {
      return declarename(kvfindstring(kvmcs.maindict, mcintern(name), 1), kind, value, 1);
    };
    const auto constant = [](const char *name, exprnode *value) {
      EXPECT_EQ(defconst(kvfindstring(kvmcs.maindict, mcintern(name), 1), value, 1), 0);
    };
    constant("N", mkexp_int(42));
    constant("R", mkexp_real(2.5));
    constant("S", mkexp_str(mcintern("text")));
    declare("g", STRUCT_REF | MCT_INT, mcnew<kvmcscalar>());
    kvlstcell *reals = nullptr;
    for (double r : {1.5, 3.0}) reals = lstcons(&kvmcs.pool, mkexp_real(r), reals);
    defmetasym("!rvals", reals);
    EXPECT_EQ(comp_model(), 0);
    const int r = bimout(path(file).c_str(), kvmcs.modelname, "`m.kav',mc6.12.0", "comment", nullptr, nullptr, nullptr);
    endcompiler();
    return r;
  }


  // Loads, checks the values and runs the model.
  void check(const std::string &file) {
    testing::internal::CaptureStderr();
    kvmodel *m = KVDAloadmod(path(file).c_str(), "*");
    const std::string messages = testing::internal::GetCapturedStderr();
    ASSERT_NE(m, nullptr) << messages;
    EXPECT_EQ(messages, "");
    kvhte *n = kvfindstring(m->dico, "N", KVDICO_FINDONLY);
    kvhte *r = kvfindstring(m->dico, "R", KVDICO_FINDONLY);
    kvhte *s = kvfindstring(m->dico, "S", KVDICO_FINDONLY);
    kvhte *g = kvfindstring(m->dico, "g", KVDICO_FINDONLY);
    ASSERT_TRUE(n && r && s && g);
    EXPECT_EQ(n->value.i & 0xffffffff, 42);
    EXPECT_EQ(r->value.r, 2.5);
    EXPECT_STREQ(static_cast<const char *>(s->value.ptr), "text");
    EXPECT_NE(g->value.ptr, nullptr);
    kvhte *rv = kvfindstring(m->blocks[0].dico, "!rvals", KVDICO_FINDONLY);
    ASSERT_NE(rv, nullptr);
    const auto *meta = static_cast<const kvbimmeta *>(rv->value.ptr);
    ASSERT_EQ(meta->length, 16u);
    EXPECT_EQ(static_cast<const double *>(meta->data)[0], 3.0);
    EXPECT_EQ(static_cast<const double *>(meta->data)[1], 1.5);
    int exitcode = -1;
    EXPECT_EQ(KVDArunmod(m, &exitcode, nullptr), 0);
    EXPECT_EQ(KVDAunloadmod(m), 0);
  }
};

uint32_t le32(const std::string &b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 | static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

// The byte-swapped twin of a raw file without its digest: every word, every real and
// every integer payload reversed, strings and bytes as they are.
std::string swapped_twin(const std::string &b, uint32_t header[KVBIM_H_COUNT]) {
  std::string out;
  size_t at = 0;
  const auto swap4 = [&](size_t n) {
    for (size_t i = 0; i < n; ++i, at += 4) out += std::string{b[at + 3], b[at + 2], b[at + 1], b[at]};
  };
  const auto swap8 = [&](size_t n) {
    for (size_t i = 0; i < n; ++i, at += 8)
      for (int k = 7; k >= 0; --k) out += b[at + static_cast<size_t>(k)];
  };
  const auto copy = [&](size_t n) {
    out += b.substr(at, n);
    at += n;
  };
  for (int f = 0; f < KVBIM_H_COUNT; ++f) header[f] = le32(b, 4 * static_cast<size_t>(f));
  swap4(KVBIM_H_COUNT);
  copy(header[KVBIM_H_STRBYTES]);
  for (uint32_t i = 0; i < header[KVBIM_H_NBDATABLKS]; ++i) {
    const uint32_t kind = le32(b, at), count = le32(b, at + 4);
    swap4(2);
    if (kind == KVBIM_BLK_BYTES) copy(count);
    else if (kind == KVBIM_BLK_REALS) swap8(count);
    else swap4(count);
  }
  swap4(header[KVBIM_H_CODEBYTES] / 4);
  for (uint32_t i = 0; i < header[KVBIM_H_NBSYMBOLS]; ++i) {
    const uint32_t kind = le32(b, at + 4);
    swap4(2);
    switch (kind & KVBIM_STRUCT_MASK) {
      case KVBIM_S_CONST:
        if ((kind & KVBIM_BASE_MASK) == 2) swap8(1);
        else swap4((kind & KVBIM_BASE_MASK) == 0 ? 2 : 1);
        break;
      case KVBIM_S_ARRAY: swap4((kind & KVBIM_T_NOINDEX) ? 1 : 2); break;
      case KVBIM_S_ROUTINE: swap4(3); break;
      case KVBIM_S_META: swap4(2); break;
      default: swap4(1); break;
    }
  }
  swap4(1);  // the trailer
  EXPECT_EQ(at + KVBIM_DIGEST_SIZE, b.size());
  return out;
}

// Writes bytes through the "!bim" driver, which appends the digest a reader expects.
void write_through_driver(const std::string &file, const std::string &body, const uint32_t header[KVBIM_H_COUNT]) {
  kvbimfile bf{};
  std::string name = file;
  bf.filename = name.data();
  const uint32_t sum = header[KVBIM_H_CHECK];
  kvbim_makemask(kvbim_maskvalue(sum, header[KVBIM_H_DATE], header[KVBIM_H_TIME]), bf.mask, &bf.maskstart);
  bf.masklen = (header[KVBIM_H_FLAGS] & KVBIM_F_COMPRESSED) ? KV_BIM_MASK_SIZE : 0;
  bf.digestsaltsel = kvbim_digestsaltsel(sum);
  bf.ciphersaltofs = kvbim_ciphersaltofs(sum);
  char stream[40];
  ASSERT_EQ(kvbim_register(&bf, stream, sizeof stream), 0);
  ASSERT_GE(kvopenfile(nullptr, F_OUTPUT | F_BINARY, stream), 0);
  kvwrite_bytes(nullptr, body.data(), static_cast<int>(body.size()));
  ASSERT_EQ(kvclosefile(nullptr, F_OUTPUT), 0);
}

TEST_F(BimWrite, CompressedFileLoadsAndRuns) {
  ASSERT_EQ(write(MCO_OPTIMISE, "c.bim"), 0);
  EXPECT_EQ(le32(bytes("c.bim"), 4 * KVBIM_H_FLAGS), static_cast<uint32_t>(KVBIM_F_COMPRESSED));
  check("c.bim");
}

TEST_F(BimWrite, RawFileLoadsAndRunsAndItsAreasHaveTheirSizes) {
  ASSERT_EQ(write(MCO_OPTIMISE | MCO_RAW, "r.bim"), 0);
  const std::string b = bytes("r.bim");
  EXPECT_EQ(le32(b, 4 * KVBIM_H_FLAGS), static_cast<uint32_t>(KVBIM_F_RAW));
  const std::string area = b.substr(80, le32(b, 4 * KVBIM_H_STRBYTES));
  EXPECT_EQ(area.substr(0, 2), std::string("m\0", 2));
  EXPECT_NE(area.find(std::string("comment\0", 8)), std::string::npos);
  EXPECT_EQ(area.back(), '\0');
  EXPECT_EQ(le32(b, 4 * KVBIM_H_CODEBYTES), 24u);  // header and return padded to 8 bytes
  check("r.bim");
}

TEST_F(BimWrite, ByteSwappedTwinLoadsAlike) {
  ASSERT_EQ(write(MCO_OPTIMISE | MCO_RAW, "r.bim"), 0);
  uint32_t header[KVBIM_H_COUNT];
  const std::string twin = swapped_twin(bytes("r.bim"), header);
  write_through_driver(path("s.bim"), twin, header);
  EXPECT_EQ(bytes("s.bim").substr(0, 4), "\x65\x5b\xc5\x1f");
  check("s.bim");
}

TEST_F(BimWrite, XbimAndDynamicFlags) {
  ASSERT_EQ(write(MCO_OPTIMISE | MCF_KEEPNAMES | MCF_DYNONLY, "x.bim"), 0);
  EXPECT_EQ(le32(bytes("x.bim"), 4 * KVBIM_H_FLAGS),
            static_cast<uint32_t>(KVBIM_F_COMPRESSED | KVBIM_F_XBIM | KVBIM_F_DYN));
}

}  // namespace

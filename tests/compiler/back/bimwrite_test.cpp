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
#include "compiler/back/compdrv.h"
#include "compiler/front/mcdatablk.h"
#include "compiler/front/mcdecl.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctree.h"
#include "compiler/front/mctypes.h"
#include "kvda.h"
#include "runtime/exec/bimdefs.h"
#include "runtime/exec/bimformat.h"
#include "runtime/exec/bimload.h"
#include "runtime/exec/kvexec.h"
#include "support/rtdir.h"
#include "tests/compiler/back/bimtwin.h"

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

// Files of older BIM formats: the loader's rewrite of their code (calls and jumps to code
// offsets, global accesses through one global address table, internal functions
// renumbered with the alternative numbers after function 15, type-word arguments,
// routine tables and module-routine calls through them), its refusals, and the old
// module type table !libtyp; on fixtures made by the test BIM builder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kvda.h"
#include "runtime/exec/bimload.h"
#include "runtime/exec/kvinterp.h"
#include "support/bimbuilder.h"
#include "support/rtdir.h"

namespace {

using kvtest::BimBuilder;

constexpr uint32_t kOldFormat = 6500;

uint32_t op(uint32_t number, uint32_t type, uint32_t ptype = 0, uint32_t param = 0) {
  return BimBuilder::oldop(number, type, ptype, param);
}
uint32_t ifn(uint32_t old) { return op(6, 0, 0, old); }
uint32_t ret() { return op(2, 0); }  // code 8: return
std::vector<uint32_t> header(uint32_t type, uint32_t locals = 0) {
  return {BimBuilder::oldheader(type), kvhdr_word1(locals, 8), kvhdr_word2(0), 0};
}

class BimOld : public kvtest::RuntimeDir {
 protected:
  kvmodel *load(BimBuilder &b) {
    const std::string file = dir + "/old.bim";
    EXPECT_EQ(b.write(file), 0);
    testing::internal::CaptureStderr();
    kvmodel *m = KVDAloadmod(file.c_str(), "*");
    messages = testing::internal::GetCapturedStderr();
    if (m) models.push_back(m);
    return m;
  }

  // An old model file: globals G (offset 0) and H (offset 4), the code given.
  BimBuilder oldfile(std::vector<uint32_t> code) {
    BimBuilder b;
    b.format = kOldFormat;
    b.globbytes = 8;
    b.code = std::move(code);
    b.sym(KVBIM_M_MAIN, KVBIM_S_ROUTINE, {kvbim_ref(KVBIM_TAG_CODE, 0), 0, b.str("")});
    return b;
  }
};

TEST_F(BimOld, OldModelLoadsAndRunsWithItsCodeRewritten) {
  const uint32_t G = BimBuilder::globalref(0), H = BimBuilder::globalref(4);
  std::vector<uint32_t> code = header(1);  // a routine header with type bits, as old files wrote them
  const std::vector<uint32_t> main = {op(1, 0, 1),  BimBuilder::coderef(34),  //  4: call sub
                                      op(3, 0, 1),  BimBuilder::coderef(22),  //  6: jump over the dead code to 23
                                      ifn(16),      ifn(22),
                                      ifn(22),      ifn(0),  //  8: 15, then 21 after it, 251 after 21, 249
                                      op(13, 2, 2), 3,
                                      ifn(124),  // 12: type word 3 of xinit: 13
                                      op(11, 2, 1), G,
                                      op(13, 2, 2), 25,
                                      op(25, 2),    ifn(159),  // 15: computed type of xcmp: 25 - 10
                                      op(0, 0),     op(0, 0),  // 21: nops
                                      op(13, 1, 1), G,
                                      op(13, 1, 1), G,          // 23: two pushes of G's address
                                      op(21, 0),    op(21, 0),  // 27: popped
                                      op(11, 2, 1), G,
                                      op(16, 2, 1), H,  // 29: H := G
                                      ret()};           // 33
  code.insert(code.end(), main.begin(), main.end());
  ASSERT_EQ(code.size(), 34u);
  const std::vector<uint32_t> sub = header(2);
  code.insert(code.end(), sub.begin(), sub.end());
  code.insert(code.end(), {op(13, 2, 2), 5, op(16, 2, 1), G, ret()});  // 38: G := 5
  BimBuilder b = oldfile(code);
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  EXPECT_EQ(messages, "");
  const uint32_t *c = m->blocks[0].code;
  EXPECT_EQ(c[0], kvhdr_word0());  // type bits cleared
  EXPECT_EQ(c[4], kvi_make(KVOP_CALL, KVI_PTYPE_IMM));
  EXPECT_EQ(c[5], 34u);
  EXPECT_EQ(c[6], kvi_make(KVOP_JMP, KVI_PTYPE_IMM));
  EXPECT_EQ(c[7], 22u);
  EXPECT_EQ(kvi_param(c[8]), 15u);
  EXPECT_EQ(kvi_param(c[9]), 21u);
  EXPECT_EQ(kvi_param(c[10]), 251u);
  EXPECT_EQ(kvi_param(c[11]), 249u);
  EXPECT_EQ(c[13], 13u);
  EXPECT_EQ(kvi_param(c[14]), 248u);
  EXPECT_EQ(c[18], 15u);
  EXPECT_EQ(kvi_param(c[20]), 143u);
  // One global address table: G once, H once, index 0 empty.
  ASSERT_EQ(m->blocks[0].nbglobals, 3);
  EXPECT_EQ(c[24], c[26]);
  EXPECT_EQ(c[30], c[24]);
  EXPECT_NE(c[32], c[24]);
  EXPECT_EQ(m->blocks[0].globals[c[24]], m->blocks[0].globregion);

  kvexecctx ctx;
  kvinitctx(&ctx, m);
  kvslot stack[64] = {};
  ctx.stackbase = stack + 1;
  ctx.stackend = stack + 64;
  ctx.sp = stack;
  EXPECT_EQ(kvexecproc(&ctx, m->blocks[0].code), 0);
  kvendctx(&ctx);
  int32_t g = 0, h = 0;
  std::memcpy(&g, m->blocks[0].globregion, 4);
  std::memcpy(&h, m->blocks[0].globregion + 4, 4);
  EXPECT_EQ(g, 5);
  EXPECT_EQ(h, 5);
}

TEST_F(BimOld, RoutineTablesBecomeTheBoundRoutineTable) {
  // Two tables: T1 (one entry, offset 0) and T2 (two entries, offset 16), each bound by
  // old function 0 with {count, table, module name, codes}.
  BimBuilder b;
  b.format = kOldFormat;
  b.globbytes = 48;
  const uint32_t codes = b.ints({1, 2});
  const uint32_t name = b.str("mod");
  const auto bind = [&](uint32_t count, uint32_t table) {
    return std::vector<uint32_t>{op(13, 2, 2), count, op(13, 1, 1), BimBuilder::globalref(table), op(13, 1, 1), name,
                                 op(13, 1, 1), codes, ifn(0)};
  };
  std::vector<uint32_t> code = header(0);
  for (const auto &part : {bind(1, 0), bind(2, 16)}) code.insert(code.end(), part.begin(), part.end());
  code.insert(code.end(), {op(7, 0, 1), BimBuilder::globalref(32), ret()});  // the second entry of T2
  b.code = code;
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  const kvcodeblock &cb = m->blocks[0];
  EXPECT_EQ(cb.nbroutines, 3);
  EXPECT_EQ(cb.code[6], kvi_make(KVOP_PUSHINT, KVI_PTYPE_IMM));  // the table became its base index
  EXPECT_EQ(cb.code[7], 0u);
  EXPECT_EQ(cb.code[16], 1u);
  EXPECT_EQ(cb.code[22], kvi_make(KVOP_MODCALL, KVI_PTYPE_REF));
  EXPECT_EQ(cb.code[23], 3u);  // base 1, entry 1, after the default entry
}

TEST_F(BimOld, RefusedCode) {
  const uint32_t G = BimBuilder::globalref(0);
  struct Case {
    const char *what;
    std::vector<uint32_t> body;
    const char *text;
    bool withfrefs = false;
  };
  const uint32_t constant = kvbim_ref(KVBIM_TAG_CONST, 0);
  const Case cases[] = {
      {"jump into data", {op(3, 0, 1), constant}, "coderef in data"},
      {"global access to code", {op(11, 2, 1), BimBuilder::coderef(4), op(21, 0)}, "coderef in data"},
      {"internal function 180", {ifn(180)}, "unexpected instruction"},
      {"reference on a pop", {op(21, 0, 1), G}, "unexpected instruction"},
      {"type word of unknown shape", {op(13, 1, 1), G, op(21, 0), ifn(124)}, "unexpected instruction"},
      {"module call outside a table", {op(7, 0, 1), G}, "invalid ICAL"},
      {"store into a text", {op(13, 2, 2), 1, op(16, 2, 1), kvbim_strref(0)}, "unexpected instruction"},
      {"routine table beside !frefs",
       {op(13, 2, 2), 1, op(13, 1, 1), G, op(13, 2, 2), 0, op(13, 2, 2), 0, ifn(0)},
       "mixed function references",
       true},
      {"code running off its end", {op(13, 3, 3)}, "unexpected instruction"},
  };
  for (const Case &c : cases) {
    std::vector<uint32_t> code = header(0);
    code.insert(code.end(), c.body.begin(), c.body.end());
    if (std::string(c.what) != "code running off its end") code.push_back(ret());
    BimBuilder b = oldfile(code);
    b.str("text");
    b.ints({7});
    if (c.withfrefs) b.metaints(KVBIM_M_FREFS, {});
    EXPECT_EQ(load(b), nullptr) << c.what;
    EXPECT_NE(messages.find(std::string("General error in `initbimfile' (") + c.text + ")"), std::string::npos)
        << c.what << ": " << messages;
    EXPECT_NE(messages.find("E-83"), std::string::npos) << c.what;
  }
}

TEST_F(BimOld, ModuleTypeTable) {
  struct Case {
    const char *what;
    uint32_t nbutypes;
    std::vector<int32_t> libtyp;
    const char *message;  // null: loads
  };
  const Case cases[] = {
      {"no module type", 1, {-65536}, nullptr},
      {"more entries than types", 1, {-65536, -65536}, "User type data corrupted"},
      {"module not required", 1, {3}, "No module for type 3"},
  };
  for (const Case &c : cases) {
    BimBuilder b = oldfile({BimBuilder::oldheader(), kvhdr_word1(0, 8), kvhdr_word2(0), 0, ret()});
    b.nbutypes = c.nbutypes;
    b.metaints(KVBIM_M_LIBTYP, c.libtyp);
    kvmodel *m = load(b);
    if (!c.message) {
      EXPECT_NE(m, nullptr) << c.what << ": " << messages;
      continue;
    }
    EXPECT_EQ(m, nullptr) << c.what;
    EXPECT_NE(messages.find(c.message), std::string::npos) << c.what << ": " << messages;
  }
}

TEST(BimOldCode, FixDataInstClearsTheTypeOfEverySkip) {
  std::vector<uint32_t> code = {BimBuilder::oldheader(3),
                                0x12345677u,
                                0,
                                0,
                                kvi_make(KVOP_SKIPI, 0, 1),
                                0xf0afu,
                                kvi_make(KVOP_PUSHINT, KVI_PTYPE_IMM),
                                0xf0adu};
  EXPECT_EQ(kvfixdatainst(code.data(), 4 * code.size()), 0);
  EXPECT_EQ(code[0], kvhdr_word0());
  EXPECT_EQ(code[4], kvi_make(KVOP_HEADER, 0, 1));
  EXPECT_EQ(code[5], 0xf0afu);  // data words are skipped
  EXPECT_EQ(code[7], 0xf0adu);  // and operands
}

}  // namespace

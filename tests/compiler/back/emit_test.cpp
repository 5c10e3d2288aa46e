// Tests of the instruction emitters: words and operands appended, stack-change fields
// with their filler words for large pops, the depth and maximum depth, rotations, line
// markers and inline data blocks.
#include "compiler/back/emit.h"

#include <string>
#include <tuple>

#include "compiler/front/mcmsg.h"
#include "runtime/exec/kvinstr.h"
#include "tests/compiler/back/cgfixture.h"

namespace {

using Emit = CgFixture;

TEST_F(Emit, OperandsFollowTheirWordAndTheDepthIsTracked) {
  emitimm(KVOP_PUSHINT, 7, 1);
  emitreal(KVOP_PUSHREAL, 2.5, 1);
  emitdref(KVOP_PUSHGADDR, 0x13, 1);
  emit(KVOP_POP, -1);
  auto w = code();
  // Two words each for the integer and the address, three for the real with its two-word operand,
  // one for the pop: 8 words, hence the 32 bytes of codesize below.
  ASSERT_EQ(w.size(), 8u);
  EXPECT_EQ(w[0], kvi_make(KVOP_PUSHINT, KVI_PTYPE_IMM, 0, 1));
  EXPECT_EQ(w[1], 7u);
  EXPECT_EQ(w[2], kvi_make(KVOP_PUSHREAL, KVI_PTYPE_REAL, 0, 1));
  EXPECT_EQ(kvi_real(&w[3]), 2.5);
  EXPECT_EQ(w[5], kvi_make(KVOP_PUSHGADDR, KVI_PTYPE_REF, 0, 1));
  EXPECT_EQ(w[6], 1u);  // index in the data-reference list
  EXPECT_EQ(kvi_stack(w[7]), -1);
  EXPECT_EQ(pmg.depth, 2);
  // The three pushes reach 3; the pop lowers only the current depth.
  EXPECT_EQ(pmg.maxdepth, 3);
  EXPECT_EQ(curpm()->codesize, 32u);
}

// One instruction word takes at most 30 off the stack. A filler takes up to 30 more in its stack
// field and the rest in its operand field: -100 splits into 30, 30 and 40.
TEST_F(Emit, LargePopsSpillIntoFillerWords) {
  struct Case {
    int change;
    std::vector<uint32_t> tail;  // filler words after the instruction
  } cases[] = {
      {-30, {}},
      {-45, {kvi_make(KVOP_NOP, 0, 0, -15)}},
      {-60, {kvi_make(KVOP_NOP, 0, 0, -30)}},
      {-100, {kvi_make(KVOP_NOP, 0, 40, -30)}},
  };
  for (const Case &c : cases) {
    // Each case needs an empty program, since code() and codesize are checked from their start.
    TearDown();
    SetUp();
    // Deep enough for the largest pop, which ends exactly at 0; going below is the underflow error
    // tested at the end.
    pmg.depth = 100;
    emit(KVOP_IFN | 5u << 16, c.change);
    auto w = code();
    ASSERT_EQ(w.size(), 1 + c.tail.size()) << c.change;
    EXPECT_EQ(kvi_stack(w[0]), c.change < -30 ? -30 : c.change);
    for (size_t i = 0; i < c.tail.size(); ++i) EXPECT_EQ(w[1 + i], c.tail[i]) << c.change;
    EXPECT_EQ(pmg.depth, 100 + c.change) << c.change;
    EXPECT_EQ(curpm()->codesize, 4 * w.size());
  }
}

TEST_F(Emit, CallsReserveRoomForTheCallee) {
  emitimm(KVOP_PUSHINT, 1, 1);
  emit(KVOP_IFN | 3u << 16, 0);
  // The call's own change is 0 and the depth stays 1, so the rest of this maximum is the reserve.
  EXPECT_EQ(pmg.maxdepth, 5);
  emitlibcall(2, -1);
  auto w = code();
  EXPECT_EQ(w[3], kvi_make(KVOP_MODCALL, KVI_PTYPE_REF, 0, -1));
  EXPECT_EQ(w[4], 2u);
}

TEST_F(Emit, RotationsAndRawWords) {
  emitrot(2);
  emitrot(3);
  emitraw(58, 0x1200b);
  auto w = code();
  EXPECT_EQ(w[0], 0x4cu | 30u << 11);
  EXPECT_EQ(w[1], 0x30050u | 30u << 11);
  // The value sits above the low opcode byte: 0x1200b << 8 | 58 (0x3a).
  EXPECT_EQ(w[2], 0x1200b3au);
}

TEST_F(Emit, JumpsReturnTheirOperandWord) {
  // The caller fills the operand in place through the returned pointer. Nothing was pushed, so the
  // change passed is 0.
  uint32_t *op = emitjump(KVOP_JF, -1 + 1);
  *op = 9;
  auto w = code();
  EXPECT_EQ(w[0], kvi_make(KVOP_JF, KVI_PTYPE_IMM));
  EXPECT_EQ(w[1], 9u);
}

TEST_F(Emit, InlineDataBlocks) {
  emit(KVOP_NOP, 0);
  uint32_t *data = nullptr;
  // The result is the byte offset of the first datum, past the block's header word: the NOP and
  // the header take 4 bytes each.
  EXPECT_EQ(vimiput_dat(&data, 3, 2, 1.5, -2.0), 8u);
  // A negative count passes no values and reserves that many zeroed items. The header is word 6,
  // so the data start at byte 28.
  EXPECT_EQ(vimiput_dat(nullptr, 2, -3), 28u);
  auto w = code();
  ASSERT_EQ(w.size(), 1u + 5u + 4u);
  EXPECT_EQ(w[1], kvdata_word(KVDATA_REAL, 4) | 30u << 11);
  EXPECT_EQ(kvi_real(&w[2]), 1.5);
  EXPECT_EQ(kvi_real(&w[4]), -2.0);
  EXPECT_EQ(w[6], kvdata_word(KVDATA_INT, 3) | 30u << 11);
  EXPECT_EQ(w[7], 0u);
  EXPECT_EQ(pmg.depth, 0);
}

TEST_F(Emit, LineMarkersOnlyInTraceCompilations) {
  regdbgfileline(0, "m.kav");
  emitlinemark(12);
  EXPECT_EQ(curpm()->codesize, 0u);
  kvmcs.compflags |= MCF_LINES;
  emitlinemark(13);
  auto w = code();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], KVLINE_WORD);
  EXPECT_EQ(w[1], 2u);  // third line entry
  EXPECT_EQ(curpm()->dbglines->key, 13u);
}

using EmitFatal = CgFixture;

TEST_F(EmitFatal, ChangesAboveOneAreInternalErrors) {
  // The second case underflows only because the depth is still 0 after the first one throws.
  for (const auto &[op, change, why] : {std::tuple{KVOP_DUPN | 2u << 16, 2, "stupd>1"}, {KVOP_POP, -1, "underflow"}}) {
    testing::internal::CaptureStderr();
    EXPECT_THROW(emit(op, change), mcfatal) << why;
    EXPECT_NE(testing::internal::GetCapturedStderr().find(why), std::string::npos) << why;
  }
}

}  // namespace

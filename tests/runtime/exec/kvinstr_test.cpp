// Tests of the instruction-word helpers shared by the code generator and the interpreter:
// the words they build are the ones the file format fixes, and decoding gives the fields back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "runtime/exec/kvinstr.h"

// Pins the bit layout of instruction words by building them, comparing some with literals and
// reading the fields back. The low byte holds the code, bits 8-9 the operand kind, bits 11-15 the
// stack change plus 30, and the upper 16 bits the parameter. Headers and data words put their own
// counts in the parameter, and symbolic field words give some bits another meaning.
TEST(KvInstr, WordsHaveTheFixedEncodings) {
  EXPECT_EQ(KVLINE_WORD, kvi_make(KVOP_LINE, KVI_PTYPE_IMM));
  EXPECT_EQ(kvhdr_word0(), 0x3f0acu);
  EXPECT_EQ(kvi_code(kvhdr_word0()), KVOP_HEADER);
  EXPECT_EQ(kvi_make(KVOP_PUSHINT, KVI_PTYPE_IMM, 0, 1), 0xfa36u);  // stack field 31: +1
  // Count 5 in the upper half, 0xf000 for no stack change (30 << 11) and code 0xae.
  EXPECT_EQ(kvdata_word(KVDATA_INT, 5), 0x5f0aeu);
  EXPECT_EQ(kvi_code(kvdata_word(KVDATA_REAL, 4)), KVOP_SKIPR);
  EXPECT_TRUE(kvdata_is(kvdata_word(KVDATA_INT, 0)));
  EXPECT_FALSE(kvdata_is(kvhdr_word0()));
}

TEST(KvInstr, FieldsDecode) {
  // Gives 0x3f250: parameter 3, stack field 30 for a change of 0, operand kind 2 from the added
  // 0x200, and code 0x50, which is number 20 * 4 + type 0.
  uint32_t w = kvi_make(KVOP_ROT, 0, 3, 0) | 0x200;
  EXPECT_EQ(kvi_code(w), 80u);
  EXPECT_EQ(kvi_number(w), 20u);
  EXPECT_EQ(kvi_type(w), 0u);
  EXPECT_EQ(kvi_ptype(w), 2u);
  EXPECT_EQ(kvi_param(w), 3u);
  EXPECT_EQ(kvi_stack(w), 0);
  EXPECT_EQ(kvi_stack(kvi_make(KVOP_NOP, 0, 0, -30)), -30);
  EXPECT_EQ((kvi_make(KVOP_NOP, 0, 0, -30) >> 11) & 0x1f, 0u);
  EXPECT_EQ(kvi_stack(kvi_setstack(w, -15)), -15);
  EXPECT_EQ(kvi_param(kvi_setparam(w, 65535)), 65535u);
}

TEST(KvInstr, OperandWordCounts) {
  EXPECT_EQ(kvi_operands(kvi_make(KVOP_PUSHREAL, KVI_PTYPE_REAL)), 2);
  EXPECT_EQ(kvi_operands(kvi_make(KVOP_JMP, KVI_PTYPE_IMM)), 1);
  EXPECT_EQ(kvi_operands(kvi_make(KVOP_SWAP)), 0);
  // A compiled field-access word carries a type code in bits 8-19: never operands.
  EXPECT_EQ(kvi_operands(kvfield_symbolic(KVOP_LOADI, 0x3ff, 2)), 0);
  EXPECT_EQ(kvi_operands(kvfield_symbolic(KVOP_ADDOFFR, 0x301, 1)), 0);
}

TEST(KvInstr, RoutineHeaders) {
  EXPECT_TRUE(kvhdr_valid(0x2f4ac));  // flag bit ignored, 3-word header
  EXPECT_EQ(kvhdr_start(0x2f4ac), 3u);
  // A parameter of 1 leaves too few words for a header; the next word has a wrong code byte
  // instead.
  EXPECT_FALSE(kvhdr_valid(0x1f0ac));
  EXPECT_FALSE(kvhdr_valid(0x3f0ad));
  // 300 does not fit in a byte, so a stack field cut to 8 bits would show up here.
  uint32_t w1 = kvhdr_word1(7, 300), w2 = kvhdr_word2(2, 5);
  EXPECT_EQ(kvhdr_locals(w1), 7u);
  EXPECT_EQ(kvhdr_maxstack(w1), 300u);
  EXPECT_EQ(kvhdr_args(w2), 2u);
  EXPECT_EQ(kvhdr_block(kvhdr_setblock(w2, 9)), 9u);
  EXPECT_EQ(kvhdr_args(kvhdr_setblock(w2, 9)), 2u);
}

TEST(KvInstr, RealOperandsRoundTrip) {
  for (double r : {0.0, -0.0, 1.5, -1e300, std::nan("")}) {
    uint32_t op[2];
    kvi_realwords(r, op);
    double back = kvi_real(op);
    // Bytes are compared because NaN is unequal to itself and -0.0 equals 0.0.
    EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);
  }
  uint32_t one[2];
  kvi_realwords(1.0, one);
  EXPECT_EQ(one[0], 0u);  // low word first
  EXPECT_EQ(one[1], 0x3ff00000u);
}

TEST(KvInstr, FieldWords) {
  uint32_t w = kvfield_resolved(KVOP_LOADR, 6);
  EXPECT_EQ(kvi_code(w), KVOP_LOADR);
  EXPECT_EQ(kvi_param(w), 6u);
  EXPECT_EQ(kvi_stack(w), 0);
  uint32_t s = kvfield_symbolic(KVOP_LOADI, 12, 3);
  EXPECT_EQ(kvfield_typecode(s), 12u);
  EXPECT_EQ(kvfield_number(s), 3u);
  uint32_t p = kvfieldaddr_param(2047, 1);
  EXPECT_EQ(kvfieldaddr_type(p), 2047u);
  EXPECT_EQ(kvfieldaddr_field(p), 1u);
}

TEST(KvInstr, LargeStackChangesTakeAFillerWord) {
  struct Case {
    int change, nfiller, first, second, param;
  };
  // One word reaches down to -30, the filler takes up to 30 more, and its parameter takes the
  // rest: -70 splits into -30, -30 and 10.
  const Case cases[] = {{1, 0, 1, 0, 0},       {-30, 0, -30, 0, 0},   {-31, 1, -30, -1, 0},
                        {-45, 1, -30, -15, 0}, {-60, 1, -30, -30, 0}, {-70, 1, -30, -30, 10}};
  for (const Case &c : cases) {
    // The junk filler would read as a stack change of -7, which no row expects, so a filler left
    // unwritten is noticed.
    uint32_t w = kvi_make(KVOP_CALL, KVI_PTYPE_IMM), filler = 0xdeadbeef;
    EXPECT_EQ(kvi_stackchange(&w, c.change, &filler), c.nfiller) << c.change;
    EXPECT_EQ(kvi_code(w), KVOP_CALL);
    EXPECT_EQ(kvi_stack(w), c.first) << c.change;
    if (c.nfiller) {
      EXPECT_EQ(kvi_code(filler), KVOP_NOP);
      EXPECT_EQ(kvi_stack(filler), c.second) << c.change;
      EXPECT_EQ(kvi_param(filler), static_cast<uint32_t>(c.param)) << c.change;
    }
    EXPECT_EQ(kvi_recordedchange(w, c.nfiller ? &filler : nullptr), c.change);
  }
}

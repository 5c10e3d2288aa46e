// The loader's fusion of common instruction sequences (codefuse.h): which sequences are
// recognised, and the conditions under which the interpreter may run one in a single
// dispatch. Runs on code already checked and bound (updcb), so that every operand the
// fused instruction reads was checked for the instruction it belongs to.
// Not for: running the fused instructions (interp.cpp).
#include "runtime/exec/codefuse.h"

#include <utility>
#include <vector>

#include "runtime/exec/kvinstr.h"
#include "runtime/foundation/kvstate.h"

namespace {

bool is_header(uint32_t w) { return (w & KVHDR_MASK) == KVHDR_MAGIC; }
bool is_skip(uint32_t w) { return kvi_code(w) >= KVOP_SKIP && kvi_code(w) <= KVOP_SKIPR; }

// The instructions of a block in order: start word and routine of each. Inline data and
// routine headers are no instructions.
class Walk {
 public:
  Walk(const uint32_t *code, uint32_t nwords) : code_(code), routine_(nwords, -1) {
    int routine = -1;
    for (uint64_t i = 0; i < nwords;) {
      const uint32_t w = code[i];
      const uint64_t span = kvi_span(w);
      if (span == 0 || span > nwords - i) break;  // the checks before refused it
      if (is_header(w))
        ++routine;
      else if (!is_skip(w))
        routine_[i] = routine;
      i += span;
    }
  }
  // Whether word i starts an instruction of routine r (any routine when r is -1).
  bool starts(uint64_t i, int r = -1) const {
    return i < routine_.size() && routine_[i] >= 0 && (r < 0 || routine_[i] == r);
  }
  int routine(uint64_t i) const { return routine_[i]; }
  // Whether word i is the instruction `code` with exactly `span` words, in routine r.
  bool is(uint64_t i, uint32_t code, uint64_t span, int r) const {
    return starts(i, r) && kvi_code(code_[i]) == code && kvi_span(code_[i]) == span;
  }

 private:
  const uint32_t *code_;
  std::vector<int> routine_;  // per word: routine of the instruction starting there, else -1
};

bool uses_fused_codes(const uint32_t *code, const Walk &walk, uint32_t nwords) {
  for (uint32_t i = 0; i < nwords; ++i)
    if (walk.starts(i) && kvi_code(code[i]) >= KVFUSE_FIRST && kvi_code(code[i]) <= KVFUSE_LAST) return true;
  return false;
}

// The fused code byte for an integer comparison followed by a conditional jump, else 0.
uint32_t compare_jump(uint32_t compare, uint32_t jump) {
  if (jump != KVOP_JT && jump != KVOP_JF) return 0;
  static constexpr uint32_t kCompares[] = {KVOP_LTI, KVOP_LEI, KVOP_GEI, KVOP_GTI, KVOP_EQI, KVOP_NEI};
  for (uint32_t k = 0; k < 6; ++k)
    if (kCompares[k] == compare) return (jump == KVOP_JT ? KVFUSE_LTJT : KVFUSE_LTJF) + k;
  return 0;
}

uint32_t fused_at(const uint32_t *code, const Walk &walk, uint32_t i);

// Whether word i is "incl; jmp" to the test of the counted loop over that local,
// "pushli i; pushli bound; gti; jt exit", in routine r.
bool steps_to_test(const uint32_t *code, const Walk &walk, uint64_t i, int r) {
  if (!walk.is(i, KVOP_INCL, 1, r) || !walk.is(i + 1, KVOP_JMP, 2, r)) return false;
  const uint64_t t = uint64_t{code[i + 2]} + 1;
  return walk.is(t, KVOP_PUSHLI, 1, r) && kvi_param(code[t]) == kvi_param(code[i]) &&
         walk.is(t + 1, KVOP_PUSHLI, 1, r) && walk.is(t + 2, KVOP_GTI, 1, r) && walk.is(t + 3, KVOP_JT, 2, r);
}

// Whether word i is a step that ends the loop at its bound: "pushli i; pushli bound; gei;
// jt exit", then the step of the loop over i whose bound is the same local.
bool bounded_step(const uint32_t *code, const Walk &walk, uint64_t i, int r) {
  if (!walk.is(i, KVOP_PUSHLI, 1, r) || !walk.is(i + 1, KVOP_PUSHLI, 1, r) || !walk.is(i + 2, KVOP_GEI, 1, r) ||
      !walk.is(i + 3, KVOP_JT, 2, r) || !steps_to_test(code, walk, i + 5, r))
    return false;
  const uint64_t t = uint64_t{code[i + 7]} + 1;
  return kvi_param(code[i + 5]) == kvi_param(code[i]) && kvi_param(code[t + 1]) == kvi_param(code[i + 1]) &&
         code[t + 4] == code[i + 4];  // both leave for the same exit
}

// Whether the words from `body` on, after the coefficient's push ending at `at`, are the
// rest of a summing loop's body: v's cell at two locals, the term added, and the step
// (bounded or not) of the loop whose test falls through to `body`.
bool sums_a_loop(const uint32_t *code, const Walk &walk, uint32_t body, uint32_t at) {
  const int r = walk.routine(body);
  if (!walk.starts(at, r) || fused_at(code, walk, at) != KVFUSE_CELL2VAL) return false;
  if (!walk.starts(at + 5, r) || fused_at(code, walk, at + 5) != KVFUSE_ADDVARTERM) return false;
  const uint32_t step = at + 7;
  const bool bounded = bounded_step(code, walk, step, r);
  if (!bounded && !steps_to_test(code, walk, step, r)) return false;
  const uint64_t test = uint64_t{code[step + (bounded ? 7 : 2)]} + 1;
  return test + 5 == body;
}

// The fused code byte of the sequence starting at instruction i, 0 when none.
uint32_t fused_at(const uint32_t *code, const Walk &walk, uint32_t i) {
  const uint32_t w = code[i], op = kvi_code(w);
  const int r = walk.routine(i);
  switch (op) {
    case KVOP_PUSHLI: {  // the element of a set at a loop's index, and maybe the cell it names
      if (kvi_span(w) != 1) return 0;
      if (bounded_step(code, walk, i, r)) return KVFUSE_BOUNDSTEP;
      if (walk.is(i + 1, KVOP_PUSHLI, 1, r) && walk.starts(i + 2, r)) {  // a cell at two locals
        const uint32_t cell = fused_at(code, walk, i + 2);
        if (cell == KVFUSE_CELLVAL) return sums_a_loop(code, walk, i, i + 5) ? KVFUSE_SUMLOOPC : KVFUSE_CELL2VAL;
        if (cell == KVFUSE_CELLREF)
          return walk.is(i + 5, KVOP_STOREINDP, 1, r) || walk.is(i + 5, KVOP_STOREINDR, 1, r) ? KVFUSE_CELL2STORE
                                                                                              : KVFUSE_CELL2REF;
      }
      if (!walk.is(i + 1, KVOP_PUSHGP, 2, r) || !walk.is(i + 3, KVOP_IFN, 1, r) ||
          kvi_param(code[i + 3]) != KVIF_SETELT)
        return 0;
      const uint32_t cell = walk.starts(i + 4, r) ? fused_at(code, walk, i + 4) : 0;
      if (cell == KVFUSE_CELLVAL) return KVFUSE_ELEMCELLVAL;
      if (cell == KVFUSE_CELLREF) return KVFUSE_ELEMCELLREF;
      return KVFUSE_ELEMENT;
    }
    case KVOP_PUSHGI:
    case KVOP_PUSHGR: {  // a cell of an array at a loop's index added to a global
      const bool integer = op == KVOP_PUSHGI;
      if (kvi_span(w) == 2 && walk.starts(i + 2, r) && fused_at(code, walk, i + 2) == KVFUSE_ELEMCELLVAL &&
          walk.is(i + 9, integer ? KVOP_ADDI : KVOP_ADDR, 1, r) &&
          walk.is(i + 10, integer ? KVOP_STOREGI : KVOP_STOREGR, 2, r) && code[i + 11] == code[i + 1])
        return integer ? KVFUSE_SUMCELLI : KVFUSE_SUMCELLR;
      return 0;
    }
    case KVOP_PUSHGP:  // a cell of a global array
      if (kvi_span(w) == 2 && walk.is(i + 2, KVOP_IFN, 1, r)) {
        const uint32_t fn = kvi_param(code[i + 2]);
        if (fn == KVIF_ARRCELLVAL) return KVFUSE_CELLVAL;
        if (fn == KVIF_ARRCELLREF) return KVFUSE_CELLREF;
      }
      return 0;
    case KVOP_PUSHINT: {  // integer arithmetic with a constant
      if (kvi_span(w) != 2 || !walk.starts(i + 2, r) || kvi_span(code[i + 2]) != 1) return 0;
      const uint32_t next = code[i + 2];
      const auto k = static_cast<int32_t>(code[i + 1]);
      switch (kvi_code(next)) {
        case KVOP_ADDI:
          return KVFUSE_ADDK;
        case KVOP_SUBI:
          return KVFUSE_SUBK;
        case KVOP_MULI:
          return KVFUSE_MULK;
        case KVOP_MATH:
        case KVOP_MATH + 1:
        case KVOP_MATHI:
        case KVOP_MATHR:  // only a divisor that can give no math error
          if (kvi_param(next) == KVMF_IMOD && k != 0 && k != -1) return KVFUSE_MODK;
          return 0;
        default:
          return 0;
      }
    }
    case KVOP_ADDI:
    case KVOP_ADDR:  // a sum stored into a global
      if (kvi_span(w) == 1 && walk.is(i + 1, op == KVOP_ADDI ? KVOP_STOREGI : KVOP_STOREGR, 2, r))
        return op == KVOP_ADDI ? KVFUSE_ADDSTOREGI : KVFUSE_ADDSTOREGR;
      return 0;
    case KVOP_PUSHREAL: {  // a constant coefficient starting a summing loop's body, or real arithmetic
      if (kvi_span(w) != 3) return 0;
      if (sums_a_loop(code, walk, i, i + 3)) return KVFUSE_SUMLOOPK;
      if (!walk.starts(i + 3, r) || kvi_span(code[i + 3]) != 1) return 0;
      switch (kvi_code(code[i + 3])) {
        case KVOP_ADDR:
          return KVFUSE_ADDRK;
        case KVOP_SUBR:
          return KVFUSE_SUBRK;
        case KVOP_MULR:
          return KVFUSE_MULRK;
        case KVOP_DIVR:
          return kvi_real(code + i + 1) != 0 ? uint32_t{KVFUSE_DIVRK} : 0;
        default:
          return 0;
      }
    }
    case KVOP_IFN:  // a term added to an expression as it is made: the body of a sum
      if (kvi_span(w) == 1 && kvi_param(w) == KVIF_VARTERM && walk.is(i + 1, KVOP_IFN, 1, r) &&
          kvi_param(code[i + 1]) == KVIF_ADDTERM)
        return KVFUSE_ADDVARTERM;
      return 0;
    case KVOP_INCL:  // the step of a counted loop and its test, in the same routine
      return steps_to_test(code, walk, i, r) ? uint32_t{KVFUSE_STEP} : 0;
    default:  // an integer comparison deciding a jump
      if (kvi_span(w) != 1 || !walk.starts(i + 1, r) || kvi_span(code[i + 1]) != 2) return 0;
      return compare_jump(op, kvi_code(code[i + 1]));
  }
}

}  // namespace

void kvfuse_block(kvcodeblock *cb) {
  uint32_t *code = cb->code;
  const uint32_t nwords = cb->codewords;
  const Walk walk(code, nwords);
  if (uses_fused_codes(code, walk, nwords)) return;
  // Every sequence is recognised on the code as compiled, then the first words change.
  std::vector<std::pair<uint32_t, uint32_t>> rewrites;
  for (uint32_t i = 0; i < nwords; ++i)
    if (walk.starts(i))
      if (const uint32_t fused = fused_at(code, walk, i)) rewrites.emplace_back(i, fused);
  for (const auto &[at, fused] : rewrites) code[at] = (code[at] & ~0xffu) | fused;
  cb->fused = 1;
}

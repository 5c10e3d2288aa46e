// Test-only assembler of virtual-machine code over the shared instruction-set header:
// routine headers, instructions with their operand words, labels with the machine's
// jump addressing (a jump operand designates the word before its target), jump tables,
// inline data blocks and line markers with their line tables. Interpreter tests run
// hand-written code with it; code-generator tests can compare emitted code against it.
// Header-only; no BIM file involved.
#ifndef KAVRI_TESTS_SUPPORT_KVASM_H
#define KAVRI_TESTS_SUPPORT_KVASM_H

#include <cassert>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/exec/kvinstr.h"

namespace kvtest {

class Asm {
 public:
  std::vector<uint32_t> code;
  std::vector<uint32_t> lines;    // per line index: source line | file << 24
  std::vector<uint32_t> lineofs;  // per line index: offset of its marker
  std::vector<std::string> files;

  uint32_t here() const { return static_cast<uint32_t>(code.size()); }

  // ---- Labels ----
  int label() {
    labels_.push_back(kUnbound);
    return static_cast<int>(labels_.size()) - 1;
  }
  // Binds the label to the next instruction (its value is the word before it).
  void bind(int l) {
    assert(labels_[l] == kUnbound);
    labels_[l] = here() - 1;
  }
  // A label bound here, for backward jumps.
  int mark() {
    int l = label();
    bind(l);
    return l;
  }

  // ---- Routines ----
  // Emits a 4-word routine header and returns the address of its word 0 (the call
  // operand). Binds `entry` to it when given.
  uint32_t routine(uint32_t nargs, uint32_t nlocals, uint32_t maxstack, uint32_t block = 0) {
    uint32_t at = here();
    code.push_back(kvhdr_word0());
    code.push_back(kvhdr_word1(nlocals, maxstack));
    code.push_back(kvhdr_word2(nargs, block));
    code.push_back(0);
    return at;
  }

  // ---- Instructions ----
  void op(uint32_t c, uint32_t param = 0, int stack = 0) { code.push_back(kvi_make(c, 0, param, stack)); }
  // An instruction with one immediate (or code address) operand word.
  void imm(uint32_t c, uint32_t value, uint32_t param = 0, int stack = 0) {
    code.push_back(kvi_make(c, KVI_PTYPE_IMM, param, stack));
    code.push_back(value);
  }
  // An instruction with a data-reference (or module-routine index) operand word.
  void ref(uint32_t c, uint32_t index, int stack = 0) {
    code.push_back(kvi_make(c, KVI_PTYPE_REF, 0, stack));
    code.push_back(index);
  }
  void pushi(int32_t v) { imm(KVOP_PUSHINT, static_cast<uint32_t>(v), 0, 1); }
  void pushr(double r) {
    code.push_back(kvi_make(KVOP_PUSHREAL, KVI_PTYPE_REAL, 0, 1));
    uint32_t w[2];
    kvi_realwords(r, w);
    code.push_back(w[0]);
    code.push_back(w[1]);
  }
  // Jumps (jmp, jt, jf) to a label, patched when the label is bound.
  void jump(uint32_t c, int l) {
    code.push_back(kvi_make(c, KVI_PTYPE_IMM, 0, c == KVOP_JMP ? 0 : -1));
    fixups_.emplace_back(here(), l);
    code.push_back(0);
  }
  // Call of the routine whose header is at `header`.
  void call(uint32_t header) { imm(KVOP_CALL, header); }
  // Call of a routine emitted later: bind the label with routineAt().
  void callLabel(int l) {
    code.push_back(kvi_make(KVOP_CALL, KVI_PTYPE_IMM));
    fixups_.emplace_back(here(), l);
    code.push_back(0);
  }
  // Emits a header as routine() does and binds `l` to its word 0 (call operands name the
  // header itself, not the word before).
  uint32_t routineAt(int l, uint32_t nargs, uint32_t nlocals, uint32_t maxstack) {
    uint32_t at = routine(nargs, nlocals, maxstack);
    labels_[l] = at;
    return at;
  }
  // Jump table: targets[0] the default, targets[s] for selector s. The operand is the
  // table block's header word, as the code generator's label convention gives it.
  void jmptab(const std::vector<int> &targets) {
    int table = label();
    code.push_back(kvi_make(KVOP_JMPTAB, KVI_PTYPE_IMM, 0, -1));
    fixups_.emplace_back(here(), table);
    code.push_back(0);
    labels_[table] = here();  // the block's header word
    code.push_back(kvdata_word(KVDATA_INT, static_cast<uint32_t>(targets.size())));
    for (int t : targets) {
      fixups_.emplace_back(here(), t);
      code.push_back(0);
    }
  }
  // Inline data block of integers.
  void data(const std::vector<int32_t> &words) {
    code.push_back(kvdata_word(KVDATA_INT, static_cast<uint32_t>(words.size())));
    for (int32_t v : words) code.push_back(static_cast<uint32_t>(v));
  }
  // Line marker for a source line of a file (registered on first use).
  void line(uint32_t srcline, const std::string &file = "test.kav", bool breakpoint = false) {
    uint32_t f = 0;
    while (f < files.size() && files[f] != file) ++f;
    if (f == files.size()) files.push_back(file);
    lines.push_back(srcline | f << 24);
    lineofs.push_back(here());
    code.push_back(KVLINE_WORD | (breakpoint ? KVLINE_BREAK : 0));
    code.push_back(static_cast<uint32_t>(lines.size() - 1));
  }

  // Patches every jump; call once the code is complete.
  std::vector<uint32_t> &finish() {
    for (auto [at, l] : fixups_) {
      assert(labels_[l] != kUnbound);
      code[at] = labels_[l];
    }
    fixups_.clear();
    return code;
  }

 private:
  static constexpr uint32_t kUnbound = 0xffffffffu;
  std::vector<uint32_t> labels_;
  std::vector<std::pair<uint32_t, int>> fixups_;
};

}  // namespace kvtest

#endif

// Instruction emitters over the compilation's code arena (a bump allocator whose blocks
// follow one another in allocation order) with the stack-change encoding: changes below
// -30 spill into filler words of operation 0 that follow their instruction.
#include "compiler/back/emit.h"

#include <cassert>
#include <cstdarg>
#include <cstring>

#include "compiler/front/mcmsg.h"
#include "compiler/front/mcprogmodel.h"
#include "compiler/front/mcstate.h"
#include "runtime/exec/kvinstr.h"

namespace {

// Words appended to the code; codesize grows with them.
uint32_t *grow(uint32_t nwords) {
  // Callers rely on zeroed words: the operand of emitjump until it is patched, the padding after
  // emitbytes data and the empty slots of vimiput_dat are not cleared anywhere else.
  auto *p = static_cast<uint32_t *>(kvallocmem(&kvmcs.codemem, 4ull * nwords, KVALLOC_ZERO));
  curpm()->codesize += 4 * nwords;
  return p;
}

// Records change d (-30..1) in the word and tracks the depth.
void track(uint32_t *w, int d) {
  assert(d >= KVI_STACK_MIN && d <= KVI_STACK_MAX);  // setstupd spills larger drops into fillers
  uint32_t code = kvi_code(*w) & 0xfc;
  // These three operations raise the maximum to four slots above the depth before the change, even
  // when they pop: at depth 6 with d = -1 the maximum becomes at least 10 while the depth falls to
  // 5.
  if (code == KVOP_IFN || code == KVOP_MODCALL || code == KVOP_MATH)
    if (pmg.maxdepth < pmg.depth + 4) pmg.maxdepth = pmg.depth + 4;
  *w = kvi_setstack(*w, d);
  pmg.depth += d;
  if (pmg.depth > pmg.maxdepth) pmg.maxdepth = pmg.depth;
  if (pmg.depth < 0) compinterr(MCMSG_1_INTERNAL_ERROR, "setstupd", "underflow");
}

}  // namespace

// Call it before any other words are appended, because fillers go at the end of the code. Each
// call adds d to the depth, so encoding the same word twice counts the change twice.
void setstupd(uint32_t *w, int d) {
  if (d > KVI_STACK_MAX) {
    compinterr(MCMSG_1_INTERNAL_ERROR, "setstupd", "stupd>1");
    return;
  }
  if (d >= KVI_STACK_MIN) {
    track(w, d);
    return;
  }
  track(w, KVI_STACK_MIN);
  // r is what the instruction could not hold: for -40 the instruction takes -30 and one filler
  // takes -10. For -100, r is -70, so the filler gets param 40 and stack change -30, and the depth
  // falls by 30 + 40 + 30.
  int r = d - KVI_STACK_MIN;
  uint32_t *filler = grow(1);
  if (r >= KVI_STACK_MIN) {
    track(filler, r);
  } else {
    pmg.depth += r - KVI_STACK_MIN;  // the part the param carries
    if (pmg.depth < 0) compinterr(MCMSG_1_INTERNAL_ERROR, "setstupd", "underflow");
    *filler = kvi_make(KVOP_NOP, 0, static_cast<uint32_t>(KVI_STACK_MIN - r));
    track(filler, KVI_STACK_MIN);
  }
}

uint32_t *emit(uint32_t w, int d) {
  uint32_t *p = grow(1);
  *p = w;
  setstupd(p, d);
  return p;
}

void emitimm(uint32_t w, uint32_t v, int d) {
  uint32_t *p = grow(2);
  p[0] = w | 0x202;
  p[1] = v;
  setstupd(p, d);
}

void emitdref(uint32_t w, uint32_t v, int d) {
  uint32_t *p = grow(2);
  p[0] = w | 0x100;
  p[1] = regdref(v);
  setstupd(p, d);
}

void emitreal(uint32_t w, double v, int d) {
  uint32_t *p = grow(3);
  p[0] = w | 0x303;
  kvi_realwords(v, p + 1);
  setstupd(p, d);
}

uint32_t *emitjump(uint32_t w, int d) {
  uint32_t *p = grow(2);
  p[0] = w | 0x200;
  setstupd(p, d);
  // Fillers land after the operand, so this address is right for any d.
  return p + 1;
}

void emitlibcall(uint32_t index, int d) {
  uint32_t *p = grow(2);
  p[0] = 0x11c;
  p[1] = index;
  setstupd(p, d);
}

void emitrot(int n) { emit(n == 2 ? uint32_t{KVOP_SWAP} : (static_cast<uint32_t>(n) << 16 | KVOP_ROT), 0); }

void emitraw(uint32_t b, uint32_t p) { *grow(1) = p << 8 | b; }

uint32_t emitbytes(const void *src, uint32_t len, void **block) {
  uint32_t offset = curpm()->codesize / 4;
  uint32_t *p = grow((len + 3) / 4);
  if (len) std::memcpy(p, src, len);
  if (block) *block = p;
  return offset;
}

void emitlinemark(uint32_t line) {
  progmodel *pm = curpm();
  regdbgline(pm->curfileidx | (line & 0xffffff), pm->codesize / 4);
  if (!(kvmcs.compflags & MCF_LINES) || line >= 0xffffff) return;
  uint32_t *p = grow(2);
  p[0] = 0x202;
  p[1] = pmg.nblines - 1;
  setstupd(p, 0);
}

uint32_t vimiput_dat(uint32_t **data, int type, int n, ...) {
  if (type == 1) {
    compinterr(MCMSG_2_GENERAL_ERROR_WRONG_TYPE, "vimiput_dat");
    return 0;
  }
  uint32_t count = static_cast<uint32_t>(n < 0 ? -n : n);
  uint32_t size = (type == 3 ? 8 : 4) * count;
  uint32_t offset = curpm()->codesize + 4;
  uint32_t *p = grow(1 + size / 4);
  // size is a multiple of 4, so the shift by 14 puts the number of data words at bit 16: two reals
  // are 16 bytes, which gives 4 there.
  p[0] = (size << 14) | static_cast<uint32_t>(type) | 0xf0ac;
  if (data) *data = p + 1;
  if (n > 0) {
    va_list args;
    va_start(args, n);
    for (uint32_t i = 0; i < count; ++i) {
      if (type == 3)
        kvi_realwords(va_arg(args, double), p + 1 + 2 * i);
      else
        p[1 + i] = va_arg(args, uint32_t);
    }
    va_end(args);
  }
  return offset;
}

// The result is the full count even when max cuts the copy short, so a call with null words tells
// how much room is needed.
uint32_t codewords(uint32_t *words, uint32_t max) {
  uint32_t n = curpm()->codesize / 4;
  if (words) kvcopymeman(kvmcs.ctx, &kvmcs.codemem, words, 4ull * (n < max ? n : max));
  return n;
}

// Instruction emitters: each appends one instruction (one to three words) to the code
// arena of the compilation, adds its size to the program model's code size and encodes
// its operand-stack change, keeping the current and maximum depth of the routine being
// compiled (pmg.depth, pmg.maxdepth). Words never move once emitted, so the addresses
// returned here may be patched later (jump operands, inline data).
// The meaning of the words is the shared instruction-set header's (kvinstr.h).
#ifndef KAVRI_COMPILER_BACK_EMIT_H
#define KAVRI_COMPILER_BACK_EMIT_H

#include <cstdint>

// First words as the caller builds them: code byte (number * 4 + type) in the low byte,
// param in bits 16-31 (kvi_make with the default ptype and stack). d is the stack change.
uint32_t *emit(uint32_t w, int d);
void emitimm(uint32_t w, uint32_t v, int d);
void emitdref(uint32_t w, uint32_t v, int d);
void emitreal(uint32_t w, double v, int d);
// Returns the operand word, for reflabel or the caller.
uint32_t *emitjump(uint32_t w, int d);
void emitlibcall(uint32_t index, int d);
void emitrot(int n);
void emitraw(uint32_t b, uint32_t p);
uint32_t emitbytes(const void *src, uint32_t len, void **block);
void emitlinemark(uint32_t line);
// Inline data block: type 0 (routine header), 2 integers, 3 reals; n > 0 values follow
// (32-bit for 0 and 2, doubles for 3), n <= 0 leaves |n| zero slots. *data receives the
// data part; the result is its byte offset in the code.
uint32_t vimiput_dat(uint32_t **data, int type, int n, ...);
// Encodes d into *w (and filler words after it) and tracks the depth.
void setstupd(uint32_t *w, int d);

// The code words emitted so far, in order (the arena's blocks concatenated); words
// receives up to max words. Returns the number of code words.
uint32_t codewords(uint32_t *words, uint32_t max);

#endif

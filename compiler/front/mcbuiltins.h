// Built-in routines and predefined constants of the language: two static tables that
// the initial dictionary enters at the start of every compilation. Rows of one name
// become one chain of overloads; the row entered last is found first.
#ifndef KAVRI_COMPILER_FRONT_MCBUILTINS_H
#define KAVRI_COMPILER_FRONT_MCBUILTINS_H

#include <cstdint>

#include "compiler/front/mcsymbols.h"

constexpr uint32_t MCBI_INTFN = 1;           // runtime internal function (number: internal-function number)
constexpr uint32_t MCBI_INTRINSIC = 2;       // intrinsic: math code below 36, compiler intrinsic code from 36
constexpr uint32_t MCBI_VARIADIC = 0x20000;  // result word: variable number of arguments, signature ends "*"

// One row: name, result type word, then the routine record the symbol points to.
struct kvmcbuiltin {
  const char *name;
  uint32_t result;
  kvmclibproc rec;
};

inline int bi_class(const kvmcbuiltin &b) { return static_cast<int>(b.rec.src & 3); }
inline int bi_number(const kvmcbuiltin &b) { return static_cast<int>(b.rec.numcount >> 8); }
inline int bi_count(const kvmcbuiltin &b) { return static_cast<int>(b.rec.numcount & 0xff); }

constexpr int MC_NBUILTINS = 163;
constexpr int MC_NINTCONSTS = 44;
constexpr int MC_NREALCONSTS = 5;

extern const kvmcbuiltin mcbuiltins[MC_NBUILTINS];

struct kvmcintconst {
  const char *name;
  int32_t value;
};
struct kvmcrealconst {
  const char *name;
  double value;  // NAN and INFINITY are filled when the dictionary is
};
extern const kvmcintconst mcintconsts[MC_NINTCONSTS];
extern const kvmcrealconst mcrealconsts[MC_NREALCONSTS];

// Enters every built-in routine (kind 0xf000 | result, record the row's tail) and every
// constant into the main dictionary at `level`.
void mcenterbuiltins(int level);

#endif

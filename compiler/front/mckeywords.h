// Keywords of the language and the initial dictionary of every compilation.
#ifndef KAVRI_COMPILER_FRONT_MCKEYWORDS_H
#define KAVRI_COMPILER_FRONT_MCKEYWORDS_H

#include "kvda_rt.h"

// Scope levels of the predefined names.
constexpr int MC_KEYWORD_LEVEL = -256;
constexpr int MC_BUILTIN_LEVEL = -257;

struct kvmckeyword {
  const char *spelling;  // lowercase; the all-uppercase form has the same code
  int code;
};
constexpr int MC_NKEYWORDS = 81;  // lowercase spellings: 161 with the uppercase forms
extern const kvmckeyword mckeywords[MC_NKEYWORDS];

// Fills the main dictionary: keywords, built-in routines and constants, the types
// `mpproblem` and `any`; resets the lexer, the options word and the error count.
void initdict();
// The predefined type symbols of the compilation (after initdict).
kvhte *mcmpproblem();
kvhte *mcany();

#endif

// The per-thread growable text buffer that token readers use for long tokens.
#ifndef KVDA_RUNTIME_FOUNDATION_DYNTEXT_H
#define KVDA_RUNTIME_FOUNDATION_DYNTEXT_H

#include <cstddef>

#include "kvda_rt.h"

extern "C" {
// Makes the calling thread's text buffer hold `need` characters, moves the caller's
// text (*cap bytes at *buf) into it and points *buf at it. Returns the new capacity
// in characters, also stored in *cap.
KAVRI_EXPORT size_t kvgetdyntext(size_t need, char **buf, size_t *cap);
// Frees the calling thread's text buffer; 0 when it had none.
KAVRI_EXPORT int kvresetdyntext(void);
}

#endif

/* Host interface of libkvda_rt: start-up, shut-down and settings (KVDA*).
 * Plain C. Runtime internals used by the compiler and modules are in kvda_rt.h. */
#ifndef KVDA_H
#define KVDA_H

#include "kvda_const.h"
#include "kvda_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reference counted: the first call starts the runtime, the last KVDAfinish ends it.
 * 0 success, -1 no thread-local slot, -2 the default streams failed to open. */
KAVRI_EXPORT int KVDAinit(void);
/* 0 success, 1 a model could not be unloaded. */
KAVRI_EXPORT int KVDAfinish(void);
/* Sets the restriction flags once: 0 accepted, 1 refused. */
KAVRI_EXPORT int KVDAsetrestrictions(int flags);
/* Host function called with the message number and text before a fatal message ends
 * the process; null removes it. */
KAVRI_EXPORT void KVDAsetonexit(void (*hook)(int number, const char *text));

/* ---- Values (rtvalues) ---- */

#include <stdint.h>

struct kvmodel;
struct kvset;

/* Value cell: one 8-byte value as a model holds it. Integers and booleans in `i` (low
 * 4 bytes); reals in `r`; strings in `s` (interned in the model's lexicon, null is the
 * empty string); every other value in `p` (its record, null when not initialised). */
typedef union kvvalue {
  int32_t i;
  double r;
  const char *s;
  void *p;
} kvvalue;

/* Index of a value in a set, or -1; never adds. A string is looked up in the model's
 * lexicon first. Integers of a range set are their own index. */
KAVRI_EXPORT int KVDAgetelsetndx(struct kvmodel *model, struct kvset *set, kvvalue *value);
/* Element at an index into *value: value, or null after a message. */
KAVRI_EXPORT kvvalue *KVDAgetelsetval(struct kvset *set, int ndx, kvvalue *value);
KAVRI_EXPORT int KVDAgetfirstsetndx(struct kvset *set);
/* First index + size - 1. */
KAVRI_EXPORT int KVDAgetlastsetndx(struct kvset *set);
KAVRI_EXPORT int KVDAgetsetsize(struct kvset *set);
/* The set's type word: element type, flags, type code. */
KAVRI_EXPORT int KVDAgetsettype(struct kvset *set);

/* ---- End of values (rtvalues) ---- */

#ifdef __cplusplus
}
#endif

#endif

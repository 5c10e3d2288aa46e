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

/* ---- Dates and files (rtfiles) ---- */

/* Day number (days since 1 January 1970, proleptic Gregorian) of a date. Days run over
 * into the neighbouring months (day 0 is the last day of the previous month); months
 * outside 1 to 12 run over into the neighbouring years. */
KAVRI_EXPORT int KVDAdate2jdn(int year, int month, int day);
/* Date of a day number; returns the day of the month. Null out-pointers are skipped. */
KAVRI_EXPORT int KVDAjdn2date(int jdn, int *year, int *month, int *day);
/* Current day number and milliseconds since midnight: local time when local is 1,
 * else UTC. */
KAVRI_EXPORT void KVDAtime(int *jdn, int *ms, int local);
/* Directory of the runtime library, "" when unknown. */
KAVRI_EXPORT const char *KVDAgetlibpath(void);
/* Default working directory, or null. The text stays valid. */
KAVRI_EXPORT const char *KVDAgetdefworkdir(void);
/* Sets (null or blank: clears) the default working directory: 0 done, 1 refused. */
KAVRI_EXPORT int KVDAsetdefworkdir(const char *dir);
/* Expands a file name ("tmp:" and a leading ":" understood) into buf and checks it for
 * reading (mode 0) or writing (mode 2); mode 1 only expands. 0 allowed, 1 forbidden,
 * -1 invalid name, -2 too long or no working directory, -3 unknown prefix. */
KAVRI_EXPORT int KVDApathcheck(const char *name, char *buf, int len, int mode);
/* Removes the temporary directory: 0 done or none, 1 failed or kept because the
 * default working directory lies inside it. */
KAVRI_EXPORT int KVDAremovetmpdir(void);

/* ---- End of dates and files (rtfiles) ---- */

#ifdef __cplusplus
}
#endif

#endif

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

#ifdef __cplusplus
}
#endif

#endif

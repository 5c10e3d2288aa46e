// kvsystem's view of the runtime: the typed native-interface table and operand stack of
// modules/common, its messages in the "kvsystem" domain, and the runtime's mark of a
// "raw" record. The module holds no runtime record.
#ifndef KVSYSTEM_SYSNI_H
#define KVSYSTEM_SYSNI_H

#include <cstddef>
#include <cstdint>

#include "kvda_const.h"
#include "kvmod_msg.h"
#include "kvmod_ni.h"

// The module's messages: prefix "SYSTEM", domain "kvsystem".
extern kvmod_messages sys_messages;

// Prints a message of the module (translated) on the run's error stream.
void sysmsg(kvexecctx *ctx, const char *msgid);
// Prints a message and gives the status that stops the run.
int sysfail(kvexecctx *ctx, const char *msgid);

// True when a fromstring call hands the runtime's "raw" record (a source object after
// "raw\0") rather than a text. Only the runtime's mark says so, never the bytes: a data
// file may well hold the three letters "raw".
inline bool sysisrawrecord(int mode) { return (mode & KVDSO_MODE_RAWRECORD) != 0; }

// Status of a routine that printed its message: the run stops.
inline constexpr int kSysStop = KV_ST_REPORTED;

#endif

// kvsystem's view of the runtime: the native-interface slots it calls, the operand stack
// of a running routine, and its messages in the "kvsystem" domain. Everything the module
// asks of the runtime goes through here, so the module holds no runtime record.
#ifndef KVSYSTEM_SYSNI_H
#define KVSYSTEM_SYSNI_H

#include <cstddef>
#include <cstdint>

#include "kvda_ni.h"
#include "kvnls.h"

// One 8-byte slot of the runtime stack: integers and booleans in the low 32 bits.
union sysslot {
  int64_t i;
  double r;
  void *p;
};

// The first fields of an execution context: the running model, then the top slot.
struct sysctxhead {
  void *model;
  sysslot *sp;
};

inline sysslot *&systop(kvexecctx *ctx) { return reinterpret_cast<sysctxhead *>(ctx)->sp; }

// The table handed to kvsystem_init; set once at load.
extern const void *const *sys_ni;
// The "kvsystem" message domain, open while the module is loaded.
extern QNLSdomain *sys_domain;

template <class Fn>
inline Fn sysslotfn(int slot) {
  return reinterpret_cast<Fn>(const_cast<void *>(sys_ni[slot]));
}

// Prints a message of the module (translated) on the run's error stream.
void sysmsg(kvexecctx *ctx, const char *msgid);
// Prints a message and gives the status that stops the run.
int sysfail(kvexecctx *ctx, const char *msgid);

// Typed calls of the slots the module uses.
const char *sys_regstring(kvexecctx *ctx, const char *s);
const char *sys_getlocaledir();
int sys_findtypecode(kvexecctx *ctx, const char *name);
int sys_hashbytes(const void *data, size_t len);
int sys_pathcheck(kvexecctx *ctx, const char *name, char *buf, int len, int flags);
int sys_gettypeprop(kvexecctx *ctx, int typecode, int prop, void *out);
int sys_typetostr(kvexecctx *ctx, int typecode, void *value, char *buf, int size);
int sys_fmtreal(kvexecctx *ctx, char *buf, int len, double x);
int sys_openfile(kvexecctx *ctx, int mode, const char *name);
int sys_closefile(kvexecctx *ctx, int which);
int sys_write_bytes(kvexecctx *ctx, const void *src, int len);
int sys_fremove(kvexecctx *ctx, const char *name);
int sys_printval(kvexecctx *ctx, const char *fmt, uint64_t value);
void sys_setupmemblk(void *desc);
void *sys_getnextlistelt(void *list, void *elt, int *type, void *value);
int sys_getlistsize(void *list);

// True when a fromstring call hands the runtime's "raw" record (a source object after
// "raw\0") rather than a text. Only the runtime's mark says so, never the bytes: a data
// file may well hold the three letters "raw".
inline bool sysisrawrecord(int) { return false; }

// Status of a routine that printed its message: the run stops.
inline constexpr int kSysStop = 11;

#endif

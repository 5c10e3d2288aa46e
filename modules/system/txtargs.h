// The stack side of kvsystem's text routines: reading arguments, replacing them by the
// result, and the check every routine that changes a text makes first.
#ifndef KVSYSTEM_TXTARGS_H
#define KVSYSTEM_TXTARGS_H

#include <cstring>

#include "sysmod.h"

inline syscontext *sysc(void *cv) { return static_cast<syscontext *>(cv); }
inline systext *argtext(kvexecctx *ctx, int k) { return static_cast<systext *>(kvmod_top(ctx)[-k].p); }
inline const char *argstr(kvexecctx *ctx, int k) { return static_cast<const char *>(kvmod_top(ctx)[-k].p); }
inline int argint(kvexecctx *ctx, int k) { return static_cast<int32_t>(kvmod_top(ctx)[-k].i); }

// A function's result replaces its nargs arguments; a procedure's arguments go.
inline int result(kvexecctx *ctx, int nargs, void *value) { return kvmod_ptrresult(ctx, nargs, value); }
inline int intresult(kvexecctx *ctx, int nargs, int value) { return kvmod_intresult(ctx, nargs, value); }
inline int boolresult(kvexecctx *ctx, int nargs, bool value) { return intresult(ctx, nargs, value ? 1 : 0); }
inline int done(kvexecctx *ctx, int nargs) { return kvmod_done(ctx, nargs); }

// A new text or a stop after the memory message: status kSysStop when t is null.
inline int made(kvexecctx *ctx, int nargs, systext *t) { return t ? result(ctx, nargs, t) : kSysStop; }

// The text a routine may change: refuses null and constant texts with their message.
inline bool writable(kvexecctx *ctx, const systext *t) {
  if (!t) {
    sysmsg(ctx, "SYSTEM: Text not initialised.\n");
    return false;
  }
  if (txtisconst(t)) {
    sysmsg(ctx, "SYSTEM: Trying to modify a constant.\n");
    return false;
  }
  return true;
}

// The bytes of a model string or text argument, NULL as empty.
struct bytesview {
  const char *p;
  int n;
};
inline bytesview textview(syscontext *c, systext *t) { return {txtread(c, t), txtlen(t)}; }
inline bytesview strview(const char *s) { return {s ? s : "", s ? static_cast<int>(std::strlen(s)) : 0}; }

#endif

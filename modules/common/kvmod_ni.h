// What every module needs first: the native-interface table its entry point received,
// for typed slot calls (kvmod_ni()->getsetsize(set)), and the operand stack of a routine
// (arguments popped first to last, the first on top; the result pushed in their place).
// Built on the public headers only.
#ifndef KVMOD_NI_H
#define KVMOD_NI_H

#include <cstdint>

#include "kvda_ni.h"

// Keeps the table a module's entry point receives; call it first in NAME_init.
void kvmod_setni(const void *const *nitable);
// The table kept by kvmod_setni, null before.
const kvnitable *kvmod_ni();

// The top slot of a context's operand stack.
inline kvslot *&kvmod_top(kvexecctx *ctx) { return kvctx_head(ctx)->stacktop; }
// Argument k of a routine without popping it (0: the first, on top).
inline kvslot &kvmod_arg(kvexecctx *ctx, int k) { return kvmod_top(ctx)[-k]; }
// Whether n more slots fit on the stack. A routine that popped n arguments may push n
// results without asking.
inline bool kvmod_canpush(kvexecctx *ctx, int n) {
  const kvctxhead *h = kvctx_head(ctx);
  return h->stacktop + n < h->stacklimit;
}

inline int kvmod_popint(kvexecctx *ctx) { return static_cast<int32_t>((kvmod_top(ctx)--)->i); }
inline bool kvmod_popbool(kvexecctx *ctx) { return kvmod_popint(ctx) != 0; }
inline double kvmod_popreal(kvexecctx *ctx) { return (kvmod_top(ctx)--)->r; }
inline void *kvmod_popptr(kvexecctx *ctx) { return (kvmod_top(ctx)--)->p; }
// A string argument; the null string is "".
inline const char *kvmod_popstr(kvexecctx *ctx) {
  const char *s = static_cast<const char *>(kvmod_popptr(ctx));
  return s ? s : "";
}

// REQUIRES: room for the slot (kvmod_canpush).
inline void kvmod_pushint(kvexecctx *ctx, int v) { (++kvmod_top(ctx))->i = v; }
inline void kvmod_pushbool(kvexecctx *ctx, bool v) { kvmod_pushint(ctx, v ? 1 : 0); }
inline void kvmod_pushreal(kvexecctx *ctx, double v) { (++kvmod_top(ctx))->r = v; }
inline void kvmod_pushptr(kvexecctx *ctx, void *v) { (++kvmod_top(ctx))->p = v; }
// A function's result replaces its `nargs` arguments; a procedure's arguments go. Both
// end the routine with `status`: 0, or the status after its message.
inline int kvmod_intresult(kvexecctx *ctx, int nargs, int value, int status = 0) {
  kvslot *&sp = kvmod_top(ctx);
  sp -= nargs - 1;
  sp->i = value;
  return status;
}
inline int kvmod_realresult(kvexecctx *ctx, int nargs, double value, int status = 0) {
  kvslot *&sp = kvmod_top(ctx);
  sp -= nargs - 1;
  sp->r = value;
  return status;
}
inline int kvmod_ptrresult(kvexecctx *ctx, int nargs, void *value, int status = 0) {
  kvslot *&sp = kvmod_top(ctx);
  sp -= nargs - 1;
  sp->p = value;
  return status;
}
inline int kvmod_done(kvexecctx *ctx, int nargs, int status = 0) {
  kvmod_top(ctx) -= nargs;
  return status;
}
// Strings on the stack are interned in the model's lexicon (slot regstring).
inline void kvmod_pushstr(kvexecctx *ctx, const char *s) {
  kvmod_pushptr(ctx, const_cast<char *>(kvmod_ni()->regstring(ctx, s ? s : "")));
}

#endif

// Arguments of kvsystem's file, walk and environment routines: a name given either as a
// model string or as a text, the expanded name buffer, and the status word they set.
#ifndef KVSYSTEM_SYSFILEARGS_H
#define KVSYSTEM_SYSFILEARGS_H

#include "txtargs.h"

// Argument k as a name: the text's bytes or the string; null when empty. Text bytes stay
// valid only until text memory is allocated again.
inline const char *namearg(kvexecctx *ctx, syscontext *c, int k, bool istext) {
  const char *s = istext ? (txtlen(argtext(ctx, k)) > 0 ? txtread(c, argtext(ctx, k)) : nullptr) : argstr(ctx, k);
  return s && *s ? s : nullptr;
}

// Expanded names: absolute, at most 1023 bytes.
inline constexpr int kNameMax = 1024;
struct expandedname {
  char path[kNameMax];
};

// pathcheck flags: a name read, a name written (both "tmp:" and leading blanks allowed),
// and the write check of a name already absolute.
inline constexpr int kCheckRead = KVPATH_READ | KVPATH_PREFIX;
inline constexpr int kCheckWrite = KVPATH_WRITE | KVPATH_PREFIX;
inline constexpr int kCheckAbsWrite = KVPATH_WRITE;

// Expands and checks a name into e; false when it is refused (or absent).
inline bool checkname(kvexecctx *ctx, const char *name, expandedname &e, int flags) {
  return name && kvmod_ni()->pathcheck(ctx, name, e.path, kNameMax, flags) == 0;
}

// A procedure's outcome in the status word.
inline int setstatus(kvexecctx *ctx, syscontext *c, int nargs, int status) {
  c->status = status;
  return done(ctx, nargs);
}

#endif

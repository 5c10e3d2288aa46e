// kvsystem's regular expressions (regmatch, regreplace) and sorting (qsort): the routines
// as the routine table names them, and the per-run pattern cache that the parameter
// sys_regcache and the context's release clear.
#ifndef KVSYSTEM_SYSREGEX_H
#define KVSYSTEM_SYSREGEX_H

#include "sysmod.h"

// Frees every compiled pattern of c's cache and empties its entries; with freearray the
// entry array goes too (it is allocated again, at the cache's size, on the next use).
void sysregclear(syscontext *c, bool freearray);
// Patterns compiled by this thread so far: lets tests see that the cache is used.
long sysregcompilecount();

namespace sysregex {
int matchplain(kvexecctx *ctx, void *cv);    // regmatch(t, pattern)
int matchfrom(kvexecctx *ctx, void *cv);     // regmatch(t, pattern, start, flags)
int matchareas(kvexecctx *ctx, void *cv);    // regmatch(t, pattern, start, flags, areas)
int replacefrom(kvexecctx *ctx, void *cv);   // regreplace(t, pattern, replacement, start, flags)
int replaceplain(kvexecctx *ctx, void *cv);  // regreplace(t, pattern, replacement)
}  // namespace sysregex

namespace syssort {
int sortarray(kvexecctx *ctx, void *cv);
int sortlist(kvexecctx *ctx, void *cv);
int indexarray(kvexecctx *ctx, void *cv);
int indexarrayset(kvexecctx *ctx, void *cv);
int indexlist(kvexecctx *ctx, void *cv);
int indexlistset(kvexecctx *ctx, void *cv);
int keysarray(kvexecctx *ctx, void *cv);
int keysarrayset(kvexecctx *ctx, void *cv);
int keyslist(kvexecctx *ctx, void *cv);
int keyslistset(kvexecctx *ctx, void *cv);
int namedarray(kvexecctx *ctx, void *cv);
int namedarrayset(kvexecctx *ctx, void *cv);
int namedlist(kvexecctx *ctx, void *cv);
int namedlistset(kvexecctx *ctx, void *cv);
int refarray(kvexecctx *ctx, void *cv);
int refarrayset(kvexecctx *ctx, void *cv);
int reflist(kvexecctx *ctx, void *cv);
int reflistset(kvexecctx *ctx, void *cv);
int namedinplace(kvexecctx *ctx, void *cv);
int refinplace(kvexecctx *ctx, void *cv);
}  // namespace syssort

#endif

/* Internal functions on decision variables and constraints (operands on the runtime
 * stack, the first argument on top; status 0, 4, 11). Not for linear arithmetic
 * (linexpr.h) nor problems (problem.h). */
#ifndef KAVRI_CTRFUNCS_H
#define KAVRI_CTRFUNCS_H

#include <cstdint>

#include "runtime/values/problem.h"

/* Posts "e relation 0" as an anonymous constraint (e consumed): a bound when it has a
 * single variable, nothing when it has none and holds, message 1013 when it cannot. */
int kvpostanonctr(kvexecctx *ctx, int64_t typeword, kvlinexp *e);
/* After a change of type or expression: a detached typed constraint is posted, a
 * detached untyped one that is the current objective marks it changed (when
 * objective_case), an attached visible one marks its problem modified. */
void kvctrpostrule(kvexecctx *ctx, kvlinctr *c, bool objective_case);
/* settype with an already popped constraint and type. */
int kvsetctrtypeop(kvexecctx *ctx, kvlinctr *c, int64_t type);

int kvifnewvar(kvexecctx *ctx);       /* 59 */
int kvifnewctr(kvexecctx *ctx);       /* 60 */
int kvifdelctr(kvexecctx *ctx);       /* 61 */
int kvifanonctr(kvexecctx *ctx);      /* 62 */
int kvifctrvalue(kvexecctx *ctx);     /* 63 */
int kvifctrassign(kvexecctx *ctx);    /* 64 */
int kvifctraddto(kvexecctx *ctx);     /* 65 */
int kvifctrexpcopy(kvexecctx *ctx);   /* 66 */
int kvifishidden(kvexecctx *ctx);     /* 67 */
int kvifsethidden(kvexecctx *ctx);    /* 68 */
int kvifgettype(kvexecctx *ctx);      /* 69 */
int kvifsettype(kvexecctx *ctx);      /* 70 */
int kvifgetcoefvar(kvexecctx *ctx);   /* 71 */
int kvifgetconst(kvexecctx *ctx);     /* 72 */
int kvifsetcoefvar(kvexecctx *ctx);   /* 73 */
int kvifsetconst(kvexecctx *ctx);     /* 74 */
int kvifgetvars(kvexecctx *ctx);      /* 75 */
int kvifgetsize(kvexecctx *ctx);      /* 76 */
int kvifmakesos(kvexecctx *ctx);      /* 77 */
int kvifdelvar(kvexecctx *ctx);       /* 78 */
int kvifctrassignctr(kvexecctx *ctx); /* 79 */
int kvifpostctr(kvexecctx *ctx);      /* 80 */
int kvifctr2exp(kvexecctx *ctx);      /* 81 */
int kvifgetcoeffs(kvexecctx *ctx);    /* 82 */
int kvifctrattr(kvexecctx *ctx);      /* 83 */
int kvifvarattr(kvexecctx *ctx);      /* 84 */
int kvifsetrange(kvexecctx *ctx);     /* 190 */
int kvifgetcoefndx(kvexecctx *ctx);   /* 195 */

#endif

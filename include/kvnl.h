/* kvnl's published table for solver modules: the slot numbers of the entries and the
 * forms of those a solver calls to read single facts and install its functions. A solver
 * finds the table as service 5 of the loaded module "kvnl" and the module's per-run
 * context with getdsoctx. Plain C. */
#ifndef KVNL_H
#define KVNL_H

#include <stdint.h>

#include "kvda_ni.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KVNL_NENTRIES 37

/* Slots of the entries. */
#define KVNL_CONSTVALUE 15
#define KVNL_LINPART 16
#define KVNL_ADDCOEF 17
#define KVNL_SETUSERDATA 28
#define KVNL_SETINITVAL 29
#define KVNL_GETNAME 30
#define KVNL_SETHOOK1 31
#define KVNL_SETHOOK2 32
#define KVNL_EXPRKIND 35
#define KVNL_SETHIDDEN 36

/* The value of a decision variable, for evaluation at the solution. */
typedef double (*kvnl_valfn)(void *data, kvmpvar *var);

/* The constant term of a canonical sum (0 when there is none). */
typedef double (*kvnl_constvalue_fn)(const void *node);
/* Adds value to vec[col] and keeps col in the ascending list idx of *n entries. */
typedef void (*kvnl_addcoef_fn)(double *vec, int *idx, int *n, double value, int col);
/* Installs the variable-value function (null: the runtime's solution values). */
typedef void (*kvnl_setuserdata_fn)(kvexecctx *ctx, void *nlctx, kvnl_valfn fn, void *data);
/* The name of a row: "(number,file,line)" where the constraint was attached when known,
 * else prefix and number; the length, or -1 when the name does not fit. */
typedef int (*kvnl_getname_fn)(kvexecctx *ctx, void *nlctx, const char *prefix, int number, const void *obj, char *buf,
                               int size);
/* Installs a hook (null removes it); 0. */
typedef int (*kvnl_sethook_fn)(kvexecctx *ctx, void *nlctx, void *fn, void *data);
/* The first 32-bit word of a value or node. */
typedef uint32_t (*kvnl_exprkind_fn)(const void *record);
/* Hides (hide nonzero) or shows a constraint; a status. */
typedef int (*kvnl_sethidden_fn)(kvexecctx *ctx, void *nlctx, void *ctr, int hide);

#ifdef __cplusplus
}
#endif

#endif /* KVNL_H */

/* kvnl's published table for solver modules: the slot numbers of the entries and the
 * forms of those a solver calls to read single facts and install its functions. A solver
 * finds the table as service 5 of the loaded module "kvnl" and the module's per-run
 * context with getdsoctx. Plain C. */
#ifndef KVNL_H
#define KVNL_H

#include <stddef.h>
#include <stdint.h>

#include "kvda_ni.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KVNL_NENTRIES 37

/* Slots of the entries. */
#define KVNL_PREPARE 13
#define KVNL_FREEPREP 14
#define KVNL_CONSTVALUE 15
#define KVNL_LINPART 16
#define KVNL_ADDCOEF 17
#define KVNL_COUNTVARS 26
#define KVNL_REGVAR 27
#define KVNL_SETUSERDATA 28
#define KVNL_SETINITVAL 29
#define KVNL_GETNAME 30
#define KVNL_SETHOOK1 31
#define KVNL_SETHOOK2 32
#define KVNL_CHKQUAD 34
#define KVNL_EXPRKIND 35
#define KVNL_SETHIDDEN 36

/* A preparation of the current problem for a solver: row counts and classes, the largest
 * number of derivative slots of one expression, and the variables its expressions use.
 * A solver may allocate it itself; kvnl fills it. */
typedef struct nlprep {
  uint32_t tokenmode; /* 1: slots counted for second derivatives */
  uint32_t nnl;       /* quadratic and nonlinear rows */
  uint32_t nquad;     /* quadratic rows */
  uint32_t objclass;  /* 0 linear or none, 1 nonlinear, 2 quadratic */
  uint32_t nrows;     /* rows kept in the constraint list */
  uint32_t reserved1;
  void *vartab; /* the variable registry while the preparation runs */
  uint32_t nobjvars;
  int32_t nvars; /* -1 after a failure */
  uint32_t ntok; /* the largest number of derivative slots of one expression */
  uint32_t reserved2;
  kvmpvar **vars;     /* null-terminated, in the order of the variables' numbers */
  uint32_t *varflags; /* per variable: the contexts it occurs in (KVNL_VF_*) */
  uint32_t *varrows;  /* per variable: constraint rows it occurs in */
  uint32_t tokflags;  /* bit 0: objective, bit 1: a constraint holds external tokens */
  uint32_t reserved3;
} nlprep;

/* Contexts in which a variable occurs (varflags). */
#define KVNL_VF_OBJ 0x20
#define KVNL_VF_CTR 0x40
#define KVNL_VF_NLOBJ 0x80
#define KVNL_VF_NLCTR 0x100
#define KVNL_VF_TOKOBJ 0x200
#define KVNL_VF_TOKCTR 0x400

/* One monomial: coef alone, coef * b, or coef * a * b with a numbered before b. */
typedef struct qtermentry {
  double coef;
  kvmpvar *a;
  kvmpvar *b;
} qtermentry;

#ifdef __cplusplus
static_assert(sizeof(nlprep) == 80, "nlprep is 80 bytes");
static_assert(offsetof(nlprep, nrows) == 16 && offsetof(nlprep, vartab) == 24 && offsetof(nlprep, nobjvars) == 32 &&
                  offsetof(nlprep, nvars) == 36 && offsetof(nlprep, ntok) == 40 && offsetof(nlprep, vars) == 48 &&
                  offsetof(nlprep, varflags) == 56 && offsetof(nlprep, varrows) == 64 &&
                  offsetof(nlprep, tokflags) == 72,
              "nlprep layout");
static_assert(sizeof(qtermentry) == 24 && offsetof(qtermentry, a) == 8 && offsetof(qtermentry, b) == 16,
              "qtermentry layout");
#else
_Static_assert(sizeof(nlprep) == 80, "nlprep is 80 bytes");
_Static_assert(sizeof(qtermentry) == 24, "qtermentry is 24 bytes");
#endif

/* Prepares the current problem (objectives: one nlctr, or with mode bit 0x20 a
 * null-terminated array); the vars array, null on failure (nvars -1) or without variables. */
typedef kvmpvar **(*kvnl_prepare_fn)(kvexecctx *ctx, void *nlctx, void *objectives, nlprep *prep, int mode,
                                     kvmpvar **extra);
/* Frees the arrays of a preparation and clears the record. */
typedef void (*kvnl_freeprep_fn)(kvexecctx *ctx, nlprep *prep);
/* The linear coefficients by column, marks (2 linear only, 3 also elsewhere) and the list
 * of columns of a tree; the number of columns listed. */
typedef int (*kvnl_linpart_fn)(kvexecctx *ctx, const void *root, double *coef, unsigned char *marks, int *cols, int n);
/* The class of a tree (0 constant, 1 linear, 2 quadratic, 3 both, 4 and above nonlinear,
 * 31 failure), registering its variables in a running preparation. */
typedef int (*kvnl_countvars_fn)(kvexecctx *ctx, nlprep *prep, void *node, uint32_t flags, int row);
/* Registers a variable in a running preparation: 0, or 1 when memory ran out. */
typedef int (*kvnl_regvar_fn)(kvexecctx *ctx, nlprep *prep, kvmpvar *var, uint32_t flags, int row);
/* Takes (mode 1) or checks (0: when changed, 2: always) the changed bit of an expression:
 * the bit, -1 a variable without column, -2 failure, -3 not at most quadratic. */
typedef int (*kvnl_chkquad_fn)(kvexecctx *ctx, void *nlctx, void *ctr, int mode);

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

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
#define KVNL_SETPROBSTAT 6
#define KVNL_NEXTROW 9
#define KVNL_NEXTINIT 10
#define KVNL_CELLVALUE 11
#define KVNL_PREPARE 13
#define KVNL_FREEPREP 14
#define KVNL_CONSTVALUE 15
#define KVNL_LINPART 16
#define KVNL_ADDCOEF 17
#define KVNL_GETQTERMS 18
#define KVNL_FREEBLOCK 19
#define KVNL_TAKEFLAG 20
#define KVNL_TESTFLAG 21
#define KVNL_REGTOKEN 22
#define KVNL_TOKENEXPR 23
#define KVNL_DUPCTR 24
#define KVNL_FROMLINCTR 25
#define KVNL_COUNTVARS 26
#define KVNL_REGVAR 27
#define KVNL_SETUSERDATA 28
#define KVNL_SETINITVAL 29
#define KVNL_GETNAME 30
#define KVNL_SETHOOK1 31
#define KVNL_SETHOOK2 32
#define KVNL_PROBCHANGED 33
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

/* An external token type: what a solver gives regtoken. kvnl copies, releases, evaluates
 * and classifies the token leaves of this type only through these functions, passing back
 * the owner given at registration and the type number. The descriptor must live for the
 * run. */
typedef struct kvnl_tokdesc {
  uint32_t type;
  /* A copy of the token's data, or null on failure. */
  void *(*copy)(kvexecctx *ctx, void *owner, uint32_t type, void *data);
  void (*release)(kvexecctx *ctx, void *owner, uint32_t type, void *data);
  /* The token's value; sets *error when it has none. user: the evaluation's user data. */
  double (*eval)(void *user, void *owner, uint32_t type, void *data, int *error);
  /* Classifies the token as countvars does and registers its variables (entries 26, 27). */
  int (*prepare)(kvexecctx *ctx, void *owner, nlprep *prep, uint32_t type, void *data, uint32_t flags, int row);
} kvnl_tokdesc;
#ifdef __cplusplus
static_assert(sizeof(kvnl_tokdesc) == 40 && offsetof(kvnl_tokdesc, copy) == 8 &&
                  offsetof(kvnl_tokdesc, release) == 16 && offsetof(kvnl_tokdesc, eval) == 24 &&
                  offsetof(kvnl_tokdesc, prepare) == 32,
              "token descriptor layout");
#else
_Static_assert(sizeof(kvnl_tokdesc) == 40, "the token descriptor is 40 bytes");
#endif

/* Registers a token type (only before the run's first expression): its index from 0, -2
 * when rejected, -1 when memory ran out. */
typedef int (*kvnl_regtoken_fn)(kvexecctx *ctx, void *nlctx, void *owner, const kvnl_tokdesc *desc);
/* An expression made of one token of type index holding data; null on failure. */
typedef void *(*kvnl_tokenexpr_fn)(kvexecctx *ctx, void *nlctx, int index, void *data);
/* A deep copy of an expression as a new value (reference count 1), or null. */
typedef void *(*kvnl_dupctr_fn)(kvexecctx *ctx, void *nlctx, void *ctr);
/* A linear constraint as an untyped expression (reference count 1), or null. */
typedef void *(*kvnl_fromlinctr_fn)(kvexecctx *ctx, void *nlctx, kvlinctr *ctr);
/* The changed bit (0x100 or 0): takeflag also clears it (1 for null), testflag reads it
 * (0 for null). */
typedef int (*kvnl_flag_fn)(void *ctr);
/* 1 when the current problem's nonlinear part changed since its last preparation. */
typedef int (*kvnl_probchanged_fn)(kvexecctx *ctx, void *nlctx);
/* The next constraint of the current problem: *iter null starts, then holds the cell of
 * the constraint returned; null (and *iter null) at the end. */
typedef void *(*kvnl_nextrow_fn)(kvexecctx *ctx, void *nlctx, void **iter);
/* The initial value after cell (null: the first) with its variable and value; null at
 * the end. */
typedef void *(*kvnl_nextinit_fn)(kvexecctx *ctx, void *nlctx, void *cell, kvmpvar **var, double *value);
/* The third word of a cell as a bit pattern (an initial value's value); 0 for null. */
typedef uint64_t (*kvnl_cellvalue_fn)(const void *cell);
/* Records the solver's status and objective value; the runtime's problem. */
typedef void *(*kvnl_setprobstat_fn)(kvexecctx *ctx, void *nlctx, int status, double objval);
/* The quadratic terms of an expression, sorted and merged, in a block freed with
 * freeblock; the constant apart; with droplinear without linear terms. The degree (0, 1,
 * 2), 4 when the expression is not quadratic, -1 when memory ran out. With count, terms
 * and constant all null only the degree is computed. */
typedef int (*kvnl_getqterms_fn)(kvexecctx *ctx, void *nlctx, void *ctr, int droplinear, int *count,
                                 qtermentry **terms, double *constant);
/* Frees a block kvnl handed out. */
typedef void (*kvnl_freeblock_fn)(kvexecctx *ctx, void *nlctx, void *block);

#ifdef __cplusplus
}
#endif

#endif /* KVNL_H */

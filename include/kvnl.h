/* kvnl's published table for solver modules (kvnl_table): the slot numbers of the entries
 * and the form of each. A solver finds the table as service 5 of the loaded module "kvnl"
 * and the module's per-run context with getdsoctx. Plain C. */
#ifndef KVNL_H
#define KVNL_H

#include <stddef.h>
#include <stdint.h>

#include "kvda_ni.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The slots of the published table, in slot order; KVNL_NENTRIES is its size. */
enum kvnl_slot {
  KVNL_GETPROB = 0,
  KVNL_FREEPROBPARTS = 1,
  KVNL_EVALROWS = 2,
  KVNL_EVALGRAD = 3,
  KVNL_EVALHESS = 4,
  KVNL_HESSVEC = 5,
  KVNL_SETPROBSTAT = 6,
  KVNL_ROWNUMBER = 7,
  KVNL_CTRROW = 8,
  KVNL_NEXTROW = 9,
  KVNL_NEXTINIT = 10,
  KVNL_CELLVALUE = 11,
  KVNL_EVALSOL = 12,
  KVNL_PREPARE = 13,
  KVNL_FREEPREP = 14,
  KVNL_CONSTVALUE = 15,
  KVNL_LINPART = 16,
  KVNL_ADDCOEF = 17,
  KVNL_GETQTERMS = 18,
  KVNL_FREEBLOCK = 19,
  KVNL_TAKEFLAG = 20,
  KVNL_TESTFLAG = 21,
  KVNL_REGTOKEN = 22,
  KVNL_TOKENEXPR = 23,
  KVNL_DUPCTR = 24,
  KVNL_FROMLINCTR = 25,
  KVNL_COUNTVARS = 26,
  KVNL_REGVAR = 27,
  KVNL_SETUSERDATA = 28,
  KVNL_SETINITVAL = 29,
  KVNL_GETNAME = 30,
  KVNL_SETHOOK1 = 31,
  KVNL_SETHOOK2 = 32,
  KVNL_PROBCHANGED = 33,
  KVNL_CHKQUAD = 34,
  KVNL_EXPRKIND = 35,
  KVNL_SETHIDDEN = 36,
  KVNL_NENTRIES = 37
};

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
/* The routine setinitval itself: its arguments on the runtime stack, the variable on top
 * and the real below it, both removed; a routine status. */
typedef kvdsofctfn kvnl_setinitval_fn;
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
typedef int (*kvnl_getqterms_fn)(kvexecctx *ctx, void *nlctx, void *ctr, int droplinear, int *count, qtermentry **terms,
                                 double *constant);
/* Frees a block kvnl handed out. */
typedef void (*kvnl_freeblock_fn)(kvexecctx *ctx, void *nlctx, void *block);

/* ---- Extraction and evaluation for solver modules ---- */

/* Extraction flags. */
#define KVNL_XF_NAMEINFEAS 0x1  /* name the entity that makes the matrix infeasible */
#define KVNL_XF_OBJLIST 0x2     /* objective coefficients as a list beside its columns */
#define KVNL_XF_ALLJACVALS 0x4  /* keep the constant Jacobian values of every row */
#define KVNL_XF_COLJAC 0x8      /* column-wise Jacobian */
#define KVNL_XF_HESSUPPER 0x10  /* dense Hessian, upper triangle (with 0x20: full square) */
#define KVNL_XF_HESSLOWER 0x20  /* dense Hessian, lower triangle */
#define KVNL_XF_HESSSPARSE 0x40 /* sparse Hessian structure */
#define KVNL_XF_HESS 0x70
#define KVNL_XF_BOUNDS 0x80     /* rows as lower and upper bounds */
#define KVNL_XF_RAWLB 0x100     /* column lower bounds as the runtime gives them */
#define KVNL_XF_QUADCONST 0x200 /* quadratic rows and objective without their constants */
#define KVNL_XF_NAMES 0x400     /* row names */
#define KVNL_XF_NOSLOTS 0x800   /* no derivative slots */
#define KVNL_XF_OWNPREP 0x1000  /* extra is the caller's finished nlprep */

/* Parts of an extracted problem that nlfreeprobparts frees. */
#define KVNL_PART_BOUNDS 1
#define KVNL_PART_ROWS 2
#define KVNL_PART_COLJAC 4
#define KVNL_PART_HESS 8
#define KVNL_PART_MAIN 16
#define KVNL_PART_WORK 32
#define KVNL_PART_NAMES 64

typedef struct nlsolvprob nlsolvprob;
/* Called by the load callback with the runtime's matrix (kvmatdesc *) and the problem's
 * slot; nonzero refuses the matrix. */
typedef int (*kvnl_valuehook_fn)(kvexecctx *ctx, void *data, void *matdesc, int probslot);
typedef double (*kvnl_solvalue_fn)(kvexecctx *ctx, void *data, int kind, int index);
typedef void (*kvnl_releasehook_fn)(kvexecctx *ctx, void *data);

/* A problem extracted for a solver module: read directly by solvers, 416 bytes. */
struct nlsolvprob {
  void *nlctx;
  uint32_t flags;
  int32_t ncols;
  int32_t nrows;
  int32_t nlist; /* rows 0 .. nlist-1 come from the constraint list */
  int32_t nnl;   /* rows 0 .. nnl-1 are quadratic or nonlinear */
  int32_t nquad; /* rows nnl-nquad .. nnl-1 are quadratic */
  void *hookdata;
  /* Two uses, one after the other. The load calls the hook given to getprob once, with
   * the runtime's matrix, and clears it. Afterwards the runtime's reads of column values
   * (getsol of a variable) come here as a kvnl_solvalue_fn (kind 0 value, 1 reduced cost,
   * the column): a solver stores its column-value function here, cast to this type, once
   * it has a solution, and hookdata as its data. */
  kvnl_valuehook_fn valuehook;
  /* The runtime's reads of row values (kind 0 slack, 1 dual) of list rows; may be null. */
  kvnl_solvalue_fn rowvaluehook;
  kvnl_releasehook_fn releasehook;
  int32_t objclass;
  int32_t reserved1;
  void *objective; /* the nlctr objective, or null */
  int32_t nobjcoef;
  int32_t reserved2;
  int32_t *objcols;
  double *objcoef;
  double objconst;
  void **rows; /* the nlctr of each list row */
  int32_t njac;
  int32_t nlin;
  int32_t *rowstart;
  int32_t *jaccol;
  int32_t *colstart;
  int32_t *jacrow;
  double *jacval;
  unsigned char *rowtype;
  double *rhs;
  double *range;
  double *rowlb;
  double *rowub;
  double *collb;
  double *colub;
  int32_t nent;
  int32_t reserved3;
  unsigned char *enttype;
  int32_t *entcol;
  double *entlimit;
  int32_t nsets;
  int32_t nsetmem;
  unsigned char *settype;
  int32_t *setstart;
  int32_t *setcol;
  double *setweight;
  int32_t maxtok;
  int32_t reserved4;
  double *workvals;
  void *workarea;
  int32_t *workcols;
  double *hessblock; /* ncols doubles of direction, then the nonlinear-column runs */
  int32_t *nlcolstart;
  int32_t *nlcols;
  int32_t nhess;
  int32_t reserved5;
  int32_t *hesscolstart;
  int32_t *hessrow;
  nlprep *prep;
  void *mainblock;
  void *rowblock;
  double *jacbase; /* what row starts index for the list rows */
  char **rownames;
};

#ifdef __cplusplus
static_assert(sizeof(nlsolvprob) == 416, "nlsolvprob is 416 bytes");
static_assert(offsetof(nlsolvprob, flags) == 8 && offsetof(nlsolvprob, ncols) == 12 &&
                  offsetof(nlsolvprob, nrows) == 16 && offsetof(nlsolvprob, nlist) == 20 &&
                  offsetof(nlsolvprob, nnl) == 24 && offsetof(nlsolvprob, nquad) == 28 &&
                  offsetof(nlsolvprob, hookdata) == 32 && offsetof(nlsolvprob, valuehook) == 40 &&
                  offsetof(nlsolvprob, rowvaluehook) == 48 && offsetof(nlsolvprob, releasehook) == 56 &&
                  offsetof(nlsolvprob, objclass) == 64 && offsetof(nlsolvprob, objective) == 72 &&
                  offsetof(nlsolvprob, nobjcoef) == 80 && offsetof(nlsolvprob, objcols) == 88 &&
                  offsetof(nlsolvprob, objcoef) == 96 && offsetof(nlsolvprob, objconst) == 104 &&
                  offsetof(nlsolvprob, rows) == 112 && offsetof(nlsolvprob, njac) == 120 &&
                  offsetof(nlsolvprob, nlin) == 124 && offsetof(nlsolvprob, rowstart) == 128 &&
                  offsetof(nlsolvprob, jaccol) == 136 && offsetof(nlsolvprob, colstart) == 144 &&
                  offsetof(nlsolvprob, jacrow) == 152 && offsetof(nlsolvprob, jacval) == 160 &&
                  offsetof(nlsolvprob, rowtype) == 168 && offsetof(nlsolvprob, rhs) == 176 &&
                  offsetof(nlsolvprob, range) == 184 && offsetof(nlsolvprob, rowlb) == 192 &&
                  offsetof(nlsolvprob, rowub) == 200 && offsetof(nlsolvprob, collb) == 208 &&
                  offsetof(nlsolvprob, colub) == 216 && offsetof(nlsolvprob, nent) == 224 &&
                  offsetof(nlsolvprob, enttype) == 232 && offsetof(nlsolvprob, entcol) == 240 &&
                  offsetof(nlsolvprob, entlimit) == 248 && offsetof(nlsolvprob, nsets) == 256 &&
                  offsetof(nlsolvprob, nsetmem) == 260 && offsetof(nlsolvprob, settype) == 264 &&
                  offsetof(nlsolvprob, setstart) == 272 && offsetof(nlsolvprob, setcol) == 280 &&
                  offsetof(nlsolvprob, setweight) == 288 && offsetof(nlsolvprob, maxtok) == 296 &&
                  offsetof(nlsolvprob, workvals) == 304 && offsetof(nlsolvprob, workarea) == 312 &&
                  offsetof(nlsolvprob, workcols) == 320 && offsetof(nlsolvprob, hessblock) == 328 &&
                  offsetof(nlsolvprob, nlcolstart) == 336 && offsetof(nlsolvprob, nlcols) == 344 &&
                  offsetof(nlsolvprob, nhess) == 352 && offsetof(nlsolvprob, hesscolstart) == 360 &&
                  offsetof(nlsolvprob, hessrow) == 368 && offsetof(nlsolvprob, prep) == 376 &&
                  offsetof(nlsolvprob, mainblock) == 384 && offsetof(nlsolvprob, rowblock) == 392 &&
                  offsetof(nlsolvprob, jacbase) == 400 && offsetof(nlsolvprob, rownames) == 408,
              "nlsolvprob layout");
#else
_Static_assert(sizeof(nlsolvprob) == 416, "nlsolvprob is 416 bytes");
#endif

/* Extracts (or reuses) the current problem: 0, -1 after a message, or loadmat's status. */
typedef int (*kvnl_getprob_fn)(kvexecctx *ctx, void *nlctx, nlsolvprob **cell, int flags, kvlinctr *linobj, void *nlobj,
                               void *extra, kvnl_valuehook_fn valuehook, void *hookdata);
typedef void (*kvnl_freeprobparts_fn)(kvexecctx *ctx, nlsolvprob *r, int parts);
typedef int (*kvnl_evalrows_fn)(kvexecctx *ctx, nlsolvprob *r, int row, const double *x, double *out);
typedef int (*kvnl_evalgrad_fn)(kvexecctx *ctx, nlsolvprob *r, int row, double *grad, const double *x, double *value,
                                int dense);
typedef int (*kvnl_evalhess_fn)(kvexecctx *ctx, nlsolvprob *r, double *hess, double objfactor, const double *rowfactors,
                                const double *x);
typedef int (*kvnl_hessvec_fn)(kvexecctx *ctx, nlsolvprob *r, double *out, const double *dir, double objfactor,
                               const double *rowfactors, const double *x);
/* The value of a tree at the current solution; *err 1 division by zero, 2 math error (the
 * operation in *errname), 3 unsupported node. */
typedef double (*kvnl_evalsol_fn)(kvexecctx *ctx, const void *root, int *err, const char **errname);
/* The row of a linear constraint in an extraction, or -1. */
typedef int (*kvnl_rownumber_fn)(kvexecctx *ctx, nlsolvprob *r, kvlinctr *ctr);
/* The row of a list constraint in the current extraction, or -1 (the second argument is
 * not read). */
typedef int (*kvnl_ctrrow_fn)(kvexecctx *ctx, void *unused, void *ctr);

/* The published table: one member per slot, in slot order (the struct, each member one
 * pointer, is the table's binary layout). */
typedef struct kvnl_table {
  kvnl_getprob_fn getprob;
  kvnl_freeprobparts_fn freeprobparts;
  kvnl_evalrows_fn evalrows;
  kvnl_evalgrad_fn evalgrad;
  kvnl_evalhess_fn evalhess;
  kvnl_hessvec_fn hessvec;
  kvnl_setprobstat_fn setprobstat;
  kvnl_rownumber_fn rownumber;
  kvnl_ctrrow_fn ctrrow;
  kvnl_nextrow_fn nextrow;
  kvnl_nextinit_fn nextinit;
  kvnl_cellvalue_fn cellvalue;
  kvnl_evalsol_fn evalsol;
  kvnl_prepare_fn prepare;
  kvnl_freeprep_fn freeprep;
  kvnl_constvalue_fn constvalue;
  kvnl_linpart_fn linpart;
  kvnl_addcoef_fn addcoef;
  kvnl_getqterms_fn getqterms;
  kvnl_freeblock_fn freeblock;
  kvnl_flag_fn takeflag;
  kvnl_flag_fn testflag;
  kvnl_regtoken_fn regtoken;
  kvnl_tokenexpr_fn tokenexpr;
  kvnl_dupctr_fn dupctr;
  kvnl_fromlinctr_fn fromlinctr;
  kvnl_countvars_fn countvars;
  kvnl_regvar_fn regvar;
  kvnl_setuserdata_fn setuserdata;
  kvnl_setinitval_fn setinitval;
  kvnl_getname_fn getname;
  kvnl_sethook_fn sethook1;
  kvnl_sethook_fn sethook2;
  kvnl_probchanged_fn probchanged;
  kvnl_chkquad_fn chkquad;
  kvnl_exprkind_fn exprkind;
  kvnl_sethidden_fn sethidden;
} kvnl_table;

#ifdef __cplusplus
}
#endif

KVNI_TABLE_AT(kvnl_table, getprob, KVNL_GETPROB)
KVNI_TABLE_AT(kvnl_table, freeprobparts, KVNL_FREEPROBPARTS)
KVNI_TABLE_AT(kvnl_table, evalrows, KVNL_EVALROWS)
KVNI_TABLE_AT(kvnl_table, evalgrad, KVNL_EVALGRAD)
KVNI_TABLE_AT(kvnl_table, evalhess, KVNL_EVALHESS)
KVNI_TABLE_AT(kvnl_table, hessvec, KVNL_HESSVEC)
KVNI_TABLE_AT(kvnl_table, setprobstat, KVNL_SETPROBSTAT)
KVNI_TABLE_AT(kvnl_table, rownumber, KVNL_ROWNUMBER)
KVNI_TABLE_AT(kvnl_table, ctrrow, KVNL_CTRROW)
KVNI_TABLE_AT(kvnl_table, nextrow, KVNL_NEXTROW)
KVNI_TABLE_AT(kvnl_table, nextinit, KVNL_NEXTINIT)
KVNI_TABLE_AT(kvnl_table, cellvalue, KVNL_CELLVALUE)
KVNI_TABLE_AT(kvnl_table, evalsol, KVNL_EVALSOL)
KVNI_TABLE_AT(kvnl_table, prepare, KVNL_PREPARE)
KVNI_TABLE_AT(kvnl_table, freeprep, KVNL_FREEPREP)
KVNI_TABLE_AT(kvnl_table, constvalue, KVNL_CONSTVALUE)
KVNI_TABLE_AT(kvnl_table, linpart, KVNL_LINPART)
KVNI_TABLE_AT(kvnl_table, addcoef, KVNL_ADDCOEF)
KVNI_TABLE_AT(kvnl_table, getqterms, KVNL_GETQTERMS)
KVNI_TABLE_AT(kvnl_table, freeblock, KVNL_FREEBLOCK)
KVNI_TABLE_AT(kvnl_table, takeflag, KVNL_TAKEFLAG)
KVNI_TABLE_AT(kvnl_table, testflag, KVNL_TESTFLAG)
KVNI_TABLE_AT(kvnl_table, regtoken, KVNL_REGTOKEN)
KVNI_TABLE_AT(kvnl_table, tokenexpr, KVNL_TOKENEXPR)
KVNI_TABLE_AT(kvnl_table, dupctr, KVNL_DUPCTR)
KVNI_TABLE_AT(kvnl_table, fromlinctr, KVNL_FROMLINCTR)
KVNI_TABLE_AT(kvnl_table, countvars, KVNL_COUNTVARS)
KVNI_TABLE_AT(kvnl_table, regvar, KVNL_REGVAR)
KVNI_TABLE_AT(kvnl_table, setuserdata, KVNL_SETUSERDATA)
KVNI_TABLE_AT(kvnl_table, setinitval, KVNL_SETINITVAL)
KVNI_TABLE_AT(kvnl_table, getname, KVNL_GETNAME)
KVNI_TABLE_AT(kvnl_table, sethook1, KVNL_SETHOOK1)
KVNI_TABLE_AT(kvnl_table, sethook2, KVNL_SETHOOK2)
KVNI_TABLE_AT(kvnl_table, probchanged, KVNL_PROBCHANGED)
KVNI_TABLE_AT(kvnl_table, chkquad, KVNL_CHKQUAD)
KVNI_TABLE_AT(kvnl_table, exprkind, KVNL_EXPRKIND)
KVNI_TABLE_AT(kvnl_table, sethidden, KVNL_SETHIDDEN)
KVNI_TABLE_SIZE(kvnl_table, KVNL_NENTRIES)

#endif /* KVNL_H */

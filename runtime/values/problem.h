/* Problems: the record with its own arena, the model's problem table, problem types
 * (base, module extensions, composites) and their services, the current problems of an
 * execution context and `with` frames, posting of constraints, objectives, problem copy
 * and solution values. Matrix generation fills the matrix part of the record.
 * Not for constraints themselves (linctr.h) nor for sizing and loading matrices. */
#ifndef KAVRI_PROBLEM_H
#define KAVRI_PROBLEM_H

#include <cstdint>

#include "kvda_ni.h"
#include "runtime/values/linctr.h"

/* Last generated matrix; every table lives in the problem's arena. */
struct kvpbmatrix {
  int64_t ncoefs;    /* row coefficients */
  int64_t nsetcoefs; /* members of all sets */
  int32_t nrows;
  int32_t ncols;
  int32_t nentities;
  int32_t nsets;
  int32_t nranges;
  kvmpvar **coltab; /* per column its variable, or &placeholder once deleted */
  uint8_t *entmarks;
  int32_t *colcounts;
  int32_t *termcols; /* column of each row coefficient in row order, kept by sizing until a load */
  int32_t lownum;    /* number range of num2col */
  int32_t highnum;
  int32_t *num2col; /* kept while another problem's numbering is active */
  const char **colnames;
  const char **rownames;
  const char **setnames;
  union {
    void *errentity; /* after a failed load */
    double objval;   /* after solving */
  };
  kvmpvar placeholder;
};

struct kvproblem {
  kvmeman mm; /* the record and its matrix tables live here */
  int32_t nref;
  int32_t index;       /* slot in the problem table, 0 for the main problem */
  uint32_t status;     /* KVPB_* */
  kvlinctr *ctrs;      /* chain, most recently attached first */
  kvlinctr *objective; /* holds one reference */
  const kvsolveriface *solver;
  void *solverctx;
  void *coefcb;
  void *coefcbdata;
  kvpbmatrix mat;
  /* Main problem only: the problem table and the pseudo-variables. */
  int32_t tabsize;
  int32_t tabmoved;
  int32_t freehead; /* 0: no free slot */
  uintptr_t *table; /* a problem, or the next free slot when <= tabsize */
  kvmpvar unitvar;
  kvmpvar rangevar;
};

#define KVPB_STATUSMASK 0xfu
#define KVPB_SOLVED 0x1u /* a solution is available */
#define KVPB_MODIFIED 0x10u
#define KVPB_OBJCHANGED 0x20u
#define KVPB_SIZED 0x200u
#define KVPB_OBJONLY 0x400u

inline constexpr int kvpbtablestep = 8;
inline constexpr int kvpbtablemax = 65534;

/* Entry of the model's problem-type table. */
struct kvprobtype {
  int32_t typendx; /* index in the model's type table */
  int32_t ext;     /* 1: component type of a module, with its own context slot */
  kvsvccopy copy;
  kvsvcsize size;
  int32_t ncomps;     /* 0 for a simple type */
  uint32_t *comps;    /* component type codes; 0 is the base component, first */
  int32_t *compslots; /* per component its entry in this table, -1 for the base */
};

/* ---- Records and table ---- */

/* Create service with a null value: a new problem; the model's first is the main one. */
kvproblem *kvnewproblem(kvexecctx *ctx);
/* Gives back one reference; the last one releases the problem. */
void kvdelproblem(kvexecctx *ctx, kvproblem *p);
/* New size of a problem table of `size` slots, or -1 past the limit. */
int kvpbtablegrowth(int size);
/* Releases every problem of the model at unload, the main problem last. With
 * `memorygoes` (the caller clears the model's memory as a whole right after) the
 * constraints and variables the problems hold are left to that clearing rather than
 * released term by term; solvers and problem arenas are released either way. */
void kvfreepbtable(kvmodel *m, bool memorygoes = false);
/* Memory of all problems' arenas. */
uint64_t kvpbmemsize(const kvmodel *m);

kvproblem *kvcurpb(kvexecctx *ctx);
kvproblem *kvpbbyindex(kvexecctx *ctx, int index);
kvmpvar *kvpseudovar(kvexecctx *ctx, int number);

/* ---- Constraints of a problem ---- */

/* Posts the constraint to the current problem. */
void kvpbattach(kvexecctx *ctx, kvlinctr *c);
/* Unlinks and recycles dead records at the head of the current problem's chain. */
void kvpbdropdead(kvexecctx *ctx);
void kvpbsetobjective(kvexecctx *ctx, kvproblem *p, kvlinctr *c);
/* Clears the matrix and detaches the solver (null ctx at unload). */
void kvpbclearmatrix(kvexecctx *ctx, kvproblem *p);
/* Copies the visible typed constraints of s to d, in order. */
int kvpbcopy(kvexecctx *ctx, kvproblem *d, kvproblem *s, int mode);
uint32_t kvpbreportedstatus(const kvproblem *p);

/* ---- Problem types ---- */

/* Adds an entry for the model's type `typendx`; returns its index. */
int kvdefprobtype(kvmodel *m, int typendx, int ext, kvsvccopy copy, kvsvcsize size);
/* Component list of a composite type (flattened, duplicates dropped, base first):
 * 0, or 1 after message 87 when the type has one already. */
int kvdefpbcomps(kvexecctx *ctx, int entry, int n, const uint32_t *codes);
/* Entry of a problem type (type word or code), or null. */
kvprobtype *kvprobtypeof(kvexecctx *ctx, uint32_t tw);
kvprobtype *kvmodelprobtype(const kvmodel *m, uint32_t tw);

/* Services of the problem kinds (installed in the type entries by the loader). */
void *kvcreatepbsvc(kvexecctx *ctx, void *modctx, void *value, int ndx);
void kvdelpbsvc(kvexecctx *ctx, void *modctx, void *value, int ndx);
int kvcopypbsvc(kvexecctx *ctx, void *modctx, void *target, void *source, int ndx);
int64_t kvsizepbsvc(kvexecctx *ctx, void *modctx, void *value, int ndx);
void *kvcreatecpbsvc(kvexecctx *ctx, void *modctx, void *value, int ndx);
void kvdelcpbsvc(kvexecctx *ctx, void *modctx, void *value, int ndx);
int kvcopycpbsvc(kvexecctx *ctx, void *modctx, void *target, void *source, int ndx);
int64_t kvsizecpbsvc(kvexecctx *ctx, void *modctx, void *value, int ndx);

/* Copies the model's saved slots into the context's current problems: 0, or 10 when
 * the model never started a run. */
int kvloadsavedpb(kvexecctx *ctx);

/* ---- Internal functions (operands on the runtime stack) ---- */

int kvifopenpb(kvexecctx *ctx);   /* 85 */
int kvifclosepb(kvexecctx *ctx);  /* 86 */
int kvifcopypb(kvexecctx *ctx);   /* 87 */
int kvifobjval(kvexecctx *ctx);   /* 93 */
int kvifvarsol(kvexecctx *ctx);   /* 94 */
int kvifrcost(kvexecctx *ctx);    /* 95 */
int kvifdual(kvexecctx *ctx);     /* 96 */
int kvifslack(kvexecctx *ctx);    /* 97 */
int kvifactivity(kvexecctx *ctx); /* 98 */
int kvifctrval(kvexecctx *ctx);   /* 99 */

/* ---- Native interface ---- */

uint32_t kvgetpbstatus(kvexecctx *ctx);
void kvhidectr(kvexecctx *ctx, kvlinctr *c, int hide);
int kvgetvarcol(kvexecctx *ctx, kvmpvar *v);
int kvgetctrrow(kvexecctx *ctx, kvlinctr *c);
int kvgetnextpbcomp(kvexecctx *ctx, int iter, int type, int *comp);
kvlinctr *kvgetobjective(kvexecctx *ctx);
kvlinctr *kvgetnextctr(kvexecctx *ctx, kvlinctr **iter);
kvproblem *kvsetobjective(kvexecctx *ctx, kvlinctr *c);

#endif

/* Module interface of libkvda_rt: the records a module hands to the runtime and the
 * runtime hands back (I/O driver definitions and operation codes, the open information
 * record of a driver's open operation). Plain C; layouts are fixed.
 * Not for: the runtime's own exports (kvda_rt.h) or the host interface (kvda.h). */
#ifndef KVDA_NI_H
#define KVDA_NI_H

#include <stddef.h>
#include <stdint.h>

#include "kvda.h"
#include "kvda_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvexecctx kvexecctx;
typedef struct kvstream kvstream;
typedef struct kvstreamset kvstreamset;

/* Records of the runtime that modules hold only by address. */
typedef struct kvmodel kvmodel;
typedef struct kvdsorec kvdsorec;
typedef struct kvset kvset;
typedef struct kvarray kvarray;
typedef struct kvlist kvlist;
typedef struct kvunion kvunion;
typedef struct kvmpvar kvmpvar;
typedef struct kvlinctr kvlinctr;
typedef struct kvlinterm kvlinterm;
typedef struct kvproblem kvproblem;
typedef struct kvprocref kvprocref;
typedef struct kvrefcsr kvrefcsr;
typedef struct kvattrdesc kvattrdesc;
typedef struct kvhashmap kvhashmap;

/* ---- Operand stack and the head of the execution context ---- */

/* One 8-byte slot of the operand stack: an integer or a boolean in the low 4 bytes of `i`
 * (a signed 32-bit value), a real in `r`, a string (interned, null is "") or any other
 * value in `p`. */
typedef union kvslot {
  int64_t i;
  double r;
  void *p;
} kvslot;

/* The first fields of every execution context, in this order: all that a module reads of
 * a context directly. A module routine finds its first argument at stacktop, the last one
 * deepest; an empty stack has stacktop one slot below stackbase. stacklimit is one past
 * the last usable slot of the current area, so a push needs stacktop + 1 < stacklimit.
 * pbcomps is null until the run's first problem exists; then pbcomps[0] is the current
 * problem and pbcomps[1 + i] its component of entry i of the model's component table. */
typedef struct kvctxhead {
  kvslot *stacktop;
  kvslot *stackbase;
  kvslot *stacklimit;
  kvmodel *model;
  void **pbcomps;
} kvctxhead;

/* The head of a context. */
static inline kvctxhead *kvctx_head(kvexecctx *ctx) { return (kvctxhead *)(void *)ctx; }

/* Callbacks that modules hand to the runtime through the table. */
/* foreachent: nonzero visits the object. */
typedef int (*kventfilter)(kvexecctx *ctx, void *data, int typecode, void *obj);
/* foreachent: nonzero stops the walk. */
typedef int (*kventcallback)(kvexecctx *ctx, void *data, int typecode, void *obj, const char *name);
/* setcoeffcb: told of a coefficient change in a loaded row. */
typedef int (*kvcoefcb)(kvexecctx *ctx, void *data, int row, int column, double value);
/* hmenum: 0 goes on, -1 removes this entry, other values stop. */
typedef int (*kvhmenumfn)(void *data, int index, uint64_t key, void *value);

/* ---- I/O drivers ---- */

/* Operation codes of a driver's operation list. */
#define KVIODRV_END 0
#define KVIODRV_OPEN 1
#define KVIODRV_CLOSE 2
#define KVIODRV_READ 3
#define KVIODRV_WRITE 4
#define KVIODRV_INITFROM 5 /* initialisations from */
#define KVIODRV_INITTO 6   /* initialisations to */
#define KVIODRV_INFO 7     /* value: file-name syntax text */
#define KVIODRV_SIZE 8
#define KVIODRV_DELETE 9
#define KVIODRV_MOVE 10
#define KVIODRV_INHERIT 11 /* first entry only; value: "module.driver" */
#define KVIODRV_SKIP 12
#define KVIODRV_SHOWNAME 13 /* value: kviodrv_shownamefn, for drivers that take secrets */

/* Largest buffer a driver may ask for, and the smallest, in kilobytes. */
#define KVIODRV_MINBUFKB 2
#define KVIODRV_MAXBUFKB 64

/* Information given to a driver's open operation. */
typedef struct kvopeninfo {
  int mode;          /* open mode; the driver may change all but the kind */
  int kind;          /* direction bits as the caller gave them */
  kvstream *curin;   /* current input of the set before the open */
  void *transfer;    /* driver's read (input) or write (output); replaceable */
  const char *fname; /* the name after the driver prefix */
  kvstreamset *set;  /* the stream set */
  kvstream *curout;  /* current output of the set before the open */
  char *drvmsg;      /* the set's driver message buffer (256 bytes) */
  kvstream *below;   /* stream under which the new stream is chained */
} kvopeninfo;

/* Operations, as the stream layer calls them. */
typedef void *(*kviodrv_openfn)(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *enc, int *bufkb);
typedef int (*kviodrv_closefn)(kvexecctx *ctx, void *handle, int flags);
typedef int (*kviodrv_readfn)(kvexecctx *ctx, void *handle, char *buffer, int size);
typedef int (*kviodrv_writefn)(kvexecctx *ctx, void *handle, const char *data, int length);
typedef int64_t (*kviodrv_sizefn)(kvexecctx *ctx, const char *fname);
typedef int (*kviodrv_deletefn)(kvexecctx *ctx, const char *fname);
typedef int (*kviodrv_movefn)(kvexecctx *ctx, const char *from, const char *to);
typedef int (*kviodrv_skipfn)(kvexecctx *ctx, void *handle, int n, void *value);
/* Writes into shown (size bytes) the form of the name after the driver prefix that
 * messages and the stream's record may show: without the passwords or keys it holds. */
typedef void (*kviodrv_shownamefn)(const char *fname, char *shown, int size);
/* "initialisations from" (counts: how many values were read for each label) and
 * "initialisations to" of n labelled values through a driver's stream. */
typedef int (*kviodrv_initfromfn)(kvexecctx *ctx, void *handle, int n, const char **labels, uint32_t *types,
                                  void **values, int *counts);
typedef int (*kviodrv_inittofn)(kvexecctx *ctx, void *handle, int n, const char **labels, uint32_t *types,
                                void **values);

/* One operation of a driver: its code and its function (or text, codes 7 and 11). */
typedef struct kviodrvop {
  int code; /* in an 8-byte slot */
  void *value;
} kviodrvop;

/* A driver definition; an array of them ends with a null name (or a null list). */
typedef struct kviodrvdef {
  const char *name;
  kviodrvop *ops; /* ends with code 0; updated in place by inheritance */
} kviodrvdef;

/* A registered driver. */
typedef struct kviodrv {
  const char *name; /* the definition's name, not copied */
  const char *info; /* value of operation 7, or null */
  void *module;     /* owning module record, null for a built-in driver */
  kviodrvop *ops;   /* the definition's list */
  kviodrv_openfn open;
  kviodrv_closefn close;
  kviodrv_readfn read;
  kviodrv_writefn write;
  struct kviodrv *next;
} kviodrv;

/* ---- Solver modules: interface record and matrix descriptor ---- */

/* Given by a solver module when it asks for the matrix. types[t] is the solver's code
 * for constraint type t (1-4 rows, 5-6 sets, 8-12 entities); types[7] '+' asks for
 * default lower bounds of 0. load receives a kvmatdesc*. */
typedef struct kvsolveriface {
  unsigned char types[13];
  unsigned char pad[3];
  int (*load)(kvexecctx *ctx, void *solverctx, void *matdesc); /* 0 accepted */
  void (*release)(kvexecctx *ctx, void *solverctx);
  double (*colvalue)(kvexecctx *ctx, void *solverctx, int kind, int column); /* 0 value, 1 reduced cost */
  double (*rowvalue)(kvexecctx *ctx, void *solverctx, int kind, int row);    /* 0 slack, 1 dual; may be null */
} kvsolveriface;

/* Column-wise matrix handed to a solver's load function. Exactly one start array of
 * each kind is set: 32-bit (counts valid) or 64-bit (32-bit counts -1). */
typedef struct kvmatdesc {
  int32_t ncols;
  int32_t nrows;
  int32_t ncoefs32;
  int32_t pad0;
  double objconst; /* minus the objective's constant term */
  double *obj;
  unsigned char *rowtype;
  double *rhs;
  double *range; /* null without range rows */
  int32_t *colstart32;
  int32_t *colcount;
  int32_t *rowind;
  double *coef;
  double *lb;
  double *ub;
  int32_t nentities;
  int32_t pad1;
  unsigned char *enttype;
  int32_t *entcol;
  double *entlimit;
  int32_t nsets;
  int32_t nsetmembers32;
  unsigned char *settype;
  int32_t *setstart32;
  int32_t *setcol;
  double *setweight;
  int64_t ncoefs;
  int64_t *colstart64;
  int64_t nsetmembers;
  int64_t *setstart64;
} kvmatdesc;

/* ---- Module description tables and entry point ---- */

/* Interface versions the runtime accepts from a module's entry point; the native-interface
 * table of this runtime is that of KVDSO_IFVER_MAX. */
#define KVDSO_IFVER_MIN 5000
#define KVDSO_IFVER_MAX 5024

/* The native-interface table: KVNI_NBSLOTS routine addresses that the runtime hands to a
 * module's entry point. KVNI_SLOTS lists every slot once, as X(number, ENUMNAME, name,
 * result, (parameters)); the slot enum, the typed table below, the runtime's initializer
 * and the slot names all expand from it, so a routine of the wrong form does not compile
 * on either side. Slots 5, 15, 37 and 83 share one routine (the type word that opens a
 * set, array, constraint or list record), as do 6 and 82 (the int after it). Parameters
 * typed void * where the runtime ignores them take the caller's context. */
#define KVNI_SLOTS(X)                                                                                             \
  X(0, GETCTRLPAR, getctrlpar, int, (kvexecctx *, int, void *))                                                   \
  X(1, CALLPROC, callproc, int, (kvexecctx *, kvprocref *, kvslot *))                                             \
  X(2, CALLDSOFCT, calldsofct, int, (kvexecctx *, kvdsorec *, int))                                               \
  X(3, INTERRUPTRUN, interruptrun, void, (kvexecctx *))                                                           \
  X(4, GETSETSIZE, getsetsize, int, (kvset *))                                                                    \
  X(5, GETSETTYPE, getsettype, int, (const void *))                                                               \
  X(6, GETFIRSTSETNDX, getfirstsetndx, int, (const void *))                                                       \
  X(7, GETLASTSETNDX, getlastsetndx, int, (kvset *))                                                              \
  X(8, RESETSET, resetset, int, (kvexecctx *, kvset *))                                                           \
  X(9, GETELSETNDX, getelsetndx, int, (kvexecctx *, kvset *, kvvalue *))                                          \
  X(10, CHKELSET, chkelset, int, (kvexecctx *, const kvset *, const kvvalue *))                                   \
  X(11, GETSETNDX, getsetndx, int, (kvexecctx *, kvset *, kvvalue *, int *))                                      \
  X(12, GETARRVAL, getarrval, int, (kvarray *, const int *, kvvalue *))                                           \
  X(13, GETARRSETS, getarrsets, void, (kvarray *, kvset **))                                                      \
  X(14, GETARRDIM, getarrdim, int, (kvarray *))                                                                   \
  X(15, GETARRTYPE, getarrtype, int, (const void *))                                                              \
  X(16, GETARRSIZE, getarrsize, int, (kvarray *))                                                                 \
  X(17, GETFIRSTARRENTRY, getfirstarrentry, int, (kvarray *, int *))                                              \
  X(18, GETFIRSTARRTRUENTRY, getfirstarrtruentry, int, (kvarray *, int *))                                        \
  X(19, GETLASTARRENTRY, getlastarrentry, int, (kvarray *, int *))                                                \
  X(20, GETNEXTARRENTRY, getnextarrentry, int, (kvarray *, int *))                                                \
  X(21, GETNEXTARRTRUENTRY, getnextarrtruentry, int, (kvarray *, int *))                                          \
  X(22, CHKARRIND, chkarrind, int, (kvarray *, const int *))                                                      \
  X(23, CMPINDICES, cmpindices, int, (int, const int *, const int *))                                             \
  X(24, SETARRCELL, setarrcell, int, (kvexecctx *, kvarray *, const int *, kvvalue *))                            \
  X(25, SETARRINT, setarrint, int, (kvexecctx *, kvarray *, const int *, int))                                    \
  X(26, SETARRREAL, setarrreal, int, (kvexecctx *, kvarray *, const int *, double))                               \
  X(27, SETARRSTR, setarrstr, int, (kvexecctx *, kvarray *, const int *, const char *))                           \
  X(28, SETARRBOOL, setarrbool, int, (kvexecctx *, kvarray *, const int *, int))                                  \
  X(29, GETPROBSTAT, getprobstat, int, (kvexecctx *))                                                             \
  X(30, GETOBJVAL, getobjval, double, (kvexecctx *))                                                              \
  X(31, GETVSOL, getvsol, double, (kvexecctx *, kvmpvar *))                                                       \
  X(32, GETCSOL, getcsol, double, (kvexecctx *, kvlinctr *))                                                      \
  X(33, GETRCOST, getrcost, double, (kvexecctx *, kvmpvar *))                                                     \
  X(34, GETDUAL, getdual, double, (kvexecctx *, kvlinctr *))                                                      \
  X(35, GETSLACK, getslack, double, (kvexecctx *, kvlinctr *))                                                    \
  X(36, GETACT, getact, double, (kvexecctx *, kvlinctr *))                                                        \
  X(37, GETCTRTYPE, getctrtype, int, (const void *))                                                              \
  X(38, GETNEXTTERM, getnextterm, kvlinterm *, (kvexecctx *, kvlinctr *, kvlinterm *, kvmpvar **, double *))      \
  X(39, SETCTRHIDDEN, setctrhidden, void, (kvexecctx *, kvlinctr *, int))                                         \
  X(40, SETUPMEMBLK, setupmemblk, void, (kvmemblkdesc *))                                                         \
  X(41, SETPARAMSTR, setparamstr, int, (kvexecctx *, kvdsorec *, const char *, int, const void *))                \
  X(42, EXPORTPROB, exportprob, int, (kvexecctx *, const char *, const char *, kvlinctr *))                       \
  X(43, GETTYPEPROP, gettypeprop, int, (kvexecctx *, int, int, void *))                                           \
  X(44, OPENFILE, openfile, int, (kvexecctx *, int, const char *))                                                \
  X(45, CLOSEFILE, closefile, int, (kvexecctx *, int))                                                            \
  X(46, SELECT_FILE, select_file, int, (kvexecctx *, int))                                                        \
  X(47, GETCURSTREAM, getcurstream, int, (kvexecctx *, int))                                                      \
  X(48, FEOF, feof, int, (kvexecctx *))                                                                           \
  X(49, PRINTF, printf, int, (kvexecctx *, const char *, ...))                                                    \
  X(50, FGETS, fgets, char *, (kvexecctx *, char *, int))                                                         \
  X(51, WRITE_FLUSH, write_flush, int, (kvexecctx *))                                                             \
  X(52, FINDIDENT, findident, int, (kvexecctx *, const char *, kvvalue *))                                        \
  X(53, GETNEXTIDENT, getnextident, const char *, (kvexecctx *, void **))                                         \
  X(54, OPENDSO, opendso, kvdsorec *, (kvexecctx *, const char *, void **))                                       \
  X(55, GETPROCINFO, getprocinfo, int, (kvprocref *, const char **, int *, int *))                                \
  X(56, GETNEXTPROC, getnextproc, kvprocref *, (kvprocref *))                                                     \
  X(57, REGSTRING, regstring, const char *, (kvexecctx *, const char *))                                          \
  X(58, GETLOCALEDIR, getlocaledir, const char *, (void))                                                         \
  X(59, NORMFNAME, normfname, char *, (char *, const char *, int))                                                \
  X(60, SETMODELPARAM, setmodelparam, int, (kvexecctx *, const char *, kvvalue *))                                \
  X(61, FINDDSO, finddso, kvdsorec *, (const char *))                                                             \
  X(62, CLOSEDSO, closedso, void, (void *, const char *))                                                         \
  X(63, GETDSOCTX, getdsoctx, void **, (kvexecctx *, kvdsorec *, void **))                                        \
  X(64, GETPARAMVAL, getparamval, int, (kvexecctx *, kvdsorec *, const char *, int *, kvvalue *))                 \
  X(65, GETRANDOM, getrandom, double, (kvexecctx *))                                                              \
  X(66, GETVERSIONS, getversions, int, (int))                                                                     \
  X(67, DISPMSG, dispmsg, int, (kvexecctx *, const char *, ...))                                                  \
  X(68, GETELSETVAL, getelsetval, kvvalue *, (kvexecctx *, kvset *, int, kvvalue *))                              \
  X(69, GETSTREAMINFO, getstreaminfo, int, (kvexecctx *, int *, unsigned *, int *, const char **, const char **)) \
  X(70, READ_BYTES, read_bytes, int, (kvexecctx *, void *, unsigned))                                             \
  X(71, WRITE_BYTES, write_bytes, int, (kvexecctx *, const void *, int))                                          \
  X(72, FREMOVE, fremove, int, (kvexecctx *, const char *))                                                       \
  X(73, FCOPY, fcopy, int, (kvexecctx *, const char *, const char *))                                             \
  X(74, MOVEFILE, movefile, int, (kvexecctx *, const char *, const char *))                                       \
  X(75, CHKINTERRUPT, chkinterrupt, int, (kvexecctx *))                                                           \
  X(76, GETRUNCTX, getrunctx, kvexecctx *, (kvmodel *))                                                           \
  X(77, GETSETNDXTAB, getsetndxtab, void **, (kvexecctx *, kvset *))                                              \
  X(78, RELSETNDXTAB, relsetndxtab, void, (kvexecctx *, kvset *))                                                 \
  X(79, NEWOBJ, newobj, void *, (kvexecctx *, int, void *))                                                       \
  X(80, DELOBJ, delobj, void, (kvexecctx *, int, void *))                                                         \
  X(81, GETDSOPROP, getdsoprop, int, (kvdsorec *, int, void *))                                                   \
  X(82, GETLISTSIZE, getlistsize, int, (const void *))                                                            \
  X(83, GETLISTTYPE, getlisttype, int, (const void *))                                                            \
  X(84, GETNEXTLISTELT, getnextlistelt, void *, (kvlist *, void *, int *, kvvalue *))                             \
  X(85, GETPREVLISTELT, getprevlistelt, void *, (kvlist *, void *, int *, kvvalue *))                             \
  X(86, ADDLISTELT, addlistelt, int, (kvexecctx *, kvlist *, int, kvvalue *))                                     \
  X(87, PREPENDLISTELT, prependlistelt, int, (kvexecctx *, kvlist *, int, kvvalue *))                             \
  X(88, RESETLIST, resetlist, int, (kvexecctx *, kvlist *))                                                       \
  X(89, GETNEXTFIELD, getnextfield, void *, (kvexecctx *, void *, int, const char **, int *, int *))              \
  X(90, GETFIELDVAL, getfieldval, void, (kvexecctx *, int, void *, int, kvvalue *))                               \
  X(91, SETFIELD, setfield, int, (kvexecctx *, int, void *, int, kvvalue *))                                      \
  X(92, DATE2JDN, date2jdn, int, (int, int, int))                                                                 \
  X(93, JDN2DATE, jdn2date, int, (int, int *, int *, int *))                                                      \
  X(94, CURTIME, curtime, int, (void *, int *, int *, int))                                                       \
  X(95, TYPETOSTR, typetostr, int, (kvexecctx *, int, void *, char *, int))                                       \
  X(96, FINDIDENTOPT, findidentopt, int, (kvexecctx *, const char *, kvvalue *, int))                             \
  X(97, COPYOBJ, copyobj, int, (kvexecctx *, int, void *, void *))                                                \
  X(98, FINDTYPECODE, findtypecode, int, (kvexecctx *, const char *))                                             \
  X(99, TYPEFROMSTR, typefromstr, int, (kvexecctx *, int, void *, const char *, const char **))                   \
  X(100, GETVARNUM, getvarnum, int, (kvexecctx *, kvmpvar *))                                                     \
  X(101, GETCTRNUM, getctrnum, int, (kvexecctx *, kvlinctr *))                                                    \
  X(102, GETNEXTPBCOMP, getnextpbcomp, int, (kvexecctx *, int, int, int *))                                       \
  X(103, FINALSET, finalset, int, (kvexecctx *, kvset *))                                                         \
  X(104, BEGINARRINIT, beginarrinit, int, (kvexecctx *, kvarray *))                                               \
  X(105, ENDARRINIT, endarrinit, int, (kvexecctx *, kvarray *, int))                                              \
  X(106, PATHCHECK, pathcheck, int, (kvexecctx *, const char *, char *, int, int))                                \
  X(107, GETNEXTPARAM, getnextparam, const char *, (kvexecctx *, void **))                                        \
  X(108, SKIP_BYTES, skip_bytes, int, (kvexecctx *, int, int, void *))                                            \
  X(109, NEWARRAY, newarray, kvarray *, (kvexecctx *, int, int, kvset **))                                        \
  X(110, SETIOERR, setioerr, void, (kvexecctx *, const char *))                                                   \
  X(111, GETLINELOC, getlineloc, int, (kvexecctx *, int, int *, const char **))                                   \
  X(112, FOREACHENT, foreachent, int, (kvexecctx *, int, const int *, kventfilter *, kventcallback *, void **))   \
  X(113, HMNEW, hmnew, kvhashmap *, (kvexecctx *, unsigned))                                                      \
  X(114, HMDEL, hmdel, int, (void *, kvhashmap *))                                                                \
  X(115, HMSET, hmset, void *, (void *, kvhashmap *, uint64_t, void *, int))                                      \
  X(116, HMGET, hmget, void *, (void *, kvhashmap *, uint64_t))                                                   \
  X(117, HMDUMP, hmdump, int, (void *, kvhashmap *, uint64_t *, void **, int))                                    \
  X(118, PARSENC, parsenc, int, (const char *, int *, const char **, char *, int))                                \
  X(119, SETENC, setenc, int, (kvexecctx *, int, const char *))                                                   \
  X(120, FGETSL, fgetsl, int, (kvexecctx *, char *, int))                                                         \
  X(121, REGSTRINGL, regstringl, const char *, (kvexecctx *, const char *, size_t))                               \
  X(122, GETMODPROP, getmodprop, int, (kvexecctx *, int, void *))                                                 \
  X(123, GETENC, getenc, int, (kvexecctx *, int))                                                                 \
  X(124, FINDDSOFCT, finddsofct, int, (kvdsorec *, const char *, const char *, int))                              \
  X(125, PRINTVAL, printval, int, (kvexecctx *, const char *, uint64_t))                                          \
  X(126, FMTREAL, fmtreal, int, (kvexecctx *, char *, int, const char *, double))                                 \
  X(127, HMFIND, hmfind, void **, (void *, kvhashmap *, uint64_t, int))                                           \
  X(128, FINDATTRDESC, findattrdesc, kvattrdesc *, (kvexecctx *, int, const char *))                              \
  X(129, GETATTRVAL, getattrval, int, (kvexecctx *, kvattrdesc *, void *, kvvalue *))                             \
  X(130, NEWMUID, newmuid, const char *, (kvexecctx *))                                                           \
  X(131, LOADMAT, loadmat, int, (kvexecctx *, kvlinctr *, kvmpvar **, int, const kvsolveriface *, void *))        \
  X(132, REORDERMAT, reordermat, int, (kvexecctx *, kvmatdesc *, const int *))                                    \
  X(133, GETVARNDX, getvarndx, int, (kvexecctx *, kvmpvar *))                                                     \
  X(134, GETPBSOLVER, getpbsolver, int, (kvexecctx *, void **, void **))                                          \
  X(135, GETMATSIZE, getmatsize, void, (kvexecctx *, int *, int *, int *, int *))                                 \
  X(136, GETNEXTMATCOL, getnextmatcol, int, (kvexecctx *, int, kvmpvar **, int *))                                \
  X(137, GETNEXTMATROW, getnextmatrow, kvlinctr *, (kvexecctx *, kvlinctr *, kvlinctr **, int *))                 \
  X(138, MKMATNAMES, mkmatnames, void, (kvexecctx *, kvlinctr *, kvmpvar **, int))                                \
  X(139, GETMATNAME, getmatname, const char *, (kvexecctx *, int, int))                                           \
  X(140, GETOBJECTIVE, getobjective, kvlinctr *, (kvexecctx *))                                                   \
  X(141, SETPROBSTAT, setprobstat, kvproblem *, (kvexecctx *, unsigned, double))                                  \
  X(142, GETNEXTCTR, getnextctr, kvlinctr *, (kvexecctx *, kvlinctr **))                                          \
  X(143, GETMATERRVAR, getmaterrvar, kvmpvar *, (kvexecctx *))                                                    \
  X(144, UNLOADMAT, unloadmat, void, (kvexecctx *))                                                               \
  X(145, SETPBSOLVER, setpbsolver, int, (kvexecctx *, const kvsolveriface *, void *))                             \
  X(146, GETNEXTMATSOS, getnextmatsos, kvlinctr *, (kvexecctx *, kvlinctr *, kvlinctr **, int *))                 \
  X(147, GETNEXTMODDSO, getnextmoddso, int, (kvexecctx *, int, kvdsorec **))                                      \
  X(148, GETANNOTATIONS, getannotations, int, (kvexecctx *, const char *, const char *, const char **, int))      \
  X(149, GETNEXTANIDENT, getnextanident, const char *, (kvexecctx *, void **))                                    \
  X(150, DELARRCELL, delarrcell, int, (kvexecctx *, kvarray *, const int *))                                      \
  X(151, ISVARLESS, isvarless, int, (void *, const kvmpvar *, const kvmpvar *))                                   \
  X(152, GETMATERR, getmaterr, void *, (kvexecctx *, int *))                                                      \
  X(153, DROPARRHASH, droparrhash, int, (kvexecctx *, kvarray *))                                                 \
  X(154, FSIZE, fsize, int64_t, (kvexecctx *, const char *))                                                      \
  X(155, GETMEMSIZE, getmemsize, int64_t, (kvexecctx *, int, void *))                                             \
  X(156, CTXALLOC, ctxalloc, void *, (kvexecctx *, size_t, int))                                                  \
  X(157, CTXFREE, ctxfree, void, (kvexecctx *, void *))                                                           \
  X(158, LOADMODSEC, loadmodsec, kvmodel *,                                                                       \
    (kvexecctx *, const char *, const char *, const char *, const char *, const char *, const char *))            \
  X(159, UNLOADMOD, unloadmod, int, (kvexecctx *, kvmodel *))                                                     \
  X(160, STARTSHARING, startsharing, int, (kvexecctx *, kvmodel *))                                               \
  X(161, CMPOBJ, cmpobj, int, (kvexecctx *, int, void *, void *))                                                 \
  X(162, HASHBYTES, hashbytes, int, (void *, int, const void *, size_t))                                          \
  X(163, CSRTOREF, csrtoref, void *, (kvexecctx *, kvrefcsr *))                                                   \
  X(164, INTERNREF, internref, kvrefcsr *, (kvexecctx *, int, void *))                                            \
  X(165, EXISTSARRCELL, existsarrcell, int, (kvarray *, const int *))                                             \
  X(166, CHKOBJECTIVE, chkobjective, int, (kvexecctx *, kvlinctr *, int))                                         \
  X(167, SETOBJECTIVE, setobjective, kvproblem *, (kvexecctx *, kvlinctr *))                                      \
  X(168, SETCOEFFCB, setcoeffcb, int, (kvexecctx *, kvcoefcb, void *))                                            \
  X(169, GETNEXTUNCOMPTYPE, getnextuncomptype, int, (kvexecctx *, int, int, int *))                               \
  X(170, GETUNTYPE, getuntype, int, (kvunion *))                                                                  \
  X(171, GETUNTYPEID, getuntypeid, int, (kvunion *))                                                              \
  X(172, GETUNTYPESELF, getuntypeself, int, (kvunion *))                                                          \
  X(173, GETUNVALUE, getunvalue, int, (kvexecctx *, kvunion *, kvvalue *))                                        \
  X(174, SETUNVALUE, setunvalue, int, (kvexecctx *, kvunion *, int, kvvalue *))                                   \
  X(175, SETUNREF, setunref, kvunion *, (kvexecctx *, kvunion *, int, kvvalue *))                                 \
  X(176, CHKUNCOMPTYPE, chkuncomptype, int, (kvexecctx *, int, int))                                              \
  X(177, RESETUNION, resetunion, int, (kvexecctx *, kvunion *))                                                   \
  X(178, ALLOCMEM, allocmem, void *, (kvexecctx *, size_t, int))                                                  \
  X(179, RECYCLEMEM, recyclemem, void, (kvexecctx *, void *, size_t))                                             \
  X(180, VALISSET, valisset, int, (kvexecctx *, int, void *))                                                     \
  X(181, RESOLVETYPE, resolvetype, int, (kvexecctx *, int, kvvalue *, int))                                       \
  X(182, ARRIND, arrind, int, (kvexecctx *, int, void *, kvarray *, int *, int))                                  \
  X(183, GETSELFTYPE, getselftype, int, (void *, int, void *))                                                    \
  X(184, HMENUM, hmenum, int, (kvhashmap *, void *, kvhmenumfn))                                                  \
  X(185, SETOBJATTR, setobjattr, int, (kvexecctx *, int, void *, void *))                                         \
  X(186, GETSTREAMBUF, getstreambuf, int, (kvexecctx *, int, int *, char **))                                     \
  X(187, NOROUTINE, noroutine, void, (void))

/* Slot numbers: KVNI_GETCTRLPAR, ... KVNI_NOROUTINE. */
enum {
#define KVNI_SLOT_ENUM(num, NAME, name, ret, params) KVNI_##NAME = num,
  KVNI_SLOTS(KVNI_SLOT_ENUM)
#undef KVNI_SLOT_ENUM
      KVNI_NBSLOTS = 188
};

/* One function-pointer type per slot: kvni_getctrlpar_fn, ... */
#define KVNI_SLOT_TYPE(num, NAME, name, ret, params) typedef ret(*kvni_##name##_fn) params;
KVNI_SLOTS(KVNI_SLOT_TYPE)
#undef KVNI_SLOT_TYPE

/* The table as a module sees it: the same layout as the array of addresses that its entry
 * point receives (see kvni_table). */
typedef struct kvnitable {
#define KVNI_SLOT_MEMBER(num, NAME, name, ret, params) kvni_##name##_fn name;
  KVNI_SLOTS(KVNI_SLOT_MEMBER)
#undef KVNI_SLOT_MEMBER
} kvnitable;

/* The typed view of the table an entry point receives. */
static inline const kvnitable *kvni_table(const void *const *nitable) {
  return (const kvnitable *)(const void *)nitable;
}

/* Service codes of a description table. */
#define KVDSO_SVC_FINDPARAM 0    /* function kvdsofindparamfn */
#define KVDSO_SVC_RESET 1        /* function kvdsoresetfn: creates or frees the per-run context */
#define KVDSO_SVC_CHKVERSION 2   /* function (int required version) -> nonzero: refused */
#define KVDSO_SVC_UNLOAD 3       /* function () before the library is released */
#define KVDSO_SVC_NEXTPARAM 4    /* function kvdsonextparamfn */
#define KVDSO_SVC_INTERFACE 5    /* table of functions published for other modules */
#define KVDSO_SVC_DEPLIST 6      /* null-terminated list of names of modules needed */
#define KVDSO_SVC_UNLOADMODE 7   /* number: 1 never unloaded when idle, 2 library never released */
#define KVDSO_SVC_IODRIVERS 8    /* list of I/O driver definitions */
#define KVDSO_SVC_ENDRUN 9       /* function kvdsoendrunfn */
#define KVDSO_SVC_RESTRICT 10    /* function (int flags) -> 0 accepts loading */
#define KVDSO_SVC_PRIORITY 11    /* number: order of context creation and settings */
#define KVDSO_SVC_MINVERSION 12  /* function (int kind, int code, int *version) */
#define KVDSO_SVC_ATTACHTO 13    /* null-terminated list of module names */
#define KVDSO_SVC_ANNOTATIONS 14 /* null-terminated list of {name, value} pairs */
#define KVDSO_SVC_VALUE15 15     /* a value reported by module property 14 */
#define KVDSO_SVC_EXTTYPES 16    /* null-terminated list of "module.type" names */
#define KVDSO_SVC_INFO 17        /* a text reported by module property 3 */
#define KVDSO_SVC_NSGROUPS 18    /* null-terminated list of {group, namespaces} pairs */
#define KVDSO_SVC_MEMUSE 19      /* function kvdsomemusefn */
#define KVDSO_SVC_ARRINDEX 20    /* index tuple of an object used as an array index */
#define KVDSO_SVC_VALUE21 21     /* a value read by the compiler */
#define KVDSO_SVC_LOWVERSION 22  /* number: lowest compatible version */
#define KVDSO_NBSVC 23           /* service codes run from 0 to 22 */

/* Typeflags of a parameter (service 0 and 4): base type in bits 0-11 and these. */
#define KVDSO_PAR_READ 0x1000
#define KVDSO_PAR_WRITE 0x2000

/* Routine result-type flags (besides the base type in bits 0-11). */
#define KVDSO_FCT_PASSFLAG 0x40000  /* passed through to the compiler and to hosts */
#define KVDSO_FCT_NOATTR 0x20000000 /* never taken as an attribute reader */

/* Type flags of a kvdsotype. */
#define KVDSO_TF_NOCTX 0x1  /* tostring works without an execution context */
#define KVDSO_TF_REFCNT 0x2 /* create with an object adds a reference */
#define KVDSO_TF_COPYCST 0x4
#define KVDSO_TF_COPYAPPEND 0x8
#define KVDSO_TF_PROBEXT 0x10 /* "mpproblem.SUFFIX" extends the problem type */
#define KVDSO_TF_0x20 0x20
#define KVDSO_TF_0x40 0x40
#define KVDSO_TF_ORDERED 0x80 /* compare gives an order */
#define KVDSO_TF_0x100 0x100
#define KVDSO_TF_ARRINDEX 0x200 /* objects usable as array index (service 20) */
#define KVDSO_TF_NAMED 0x400    /* objects may be named (setobjattr) */

/* Type modes of the create function, in bits 12-16 of its typeinfo argument (and of the
 * mode word of copy and compare): test a mode with KVDSO_MODE_MASK. */
#define KVDSO_MODE_MASK 0x1f000
#define KVDSO_MODE_NEW 0x0000
#define KVDSO_MODE_COPY 0x1000
#define KVDSO_MODE_CONSTCOPY 0x2000
#define KVDSO_MODE_NAMED 0x3000
/* Mode of fromstring: report the end of the data used in *end. */
#define KVDSO_MODE_REPORTEND 0x1000
/* Flag of fromstring: the text is a raw record of the runtime's raw data driver, not a
 * text: "raw", five zero bytes, then the address of a source object of the same type (or
 * null) to copy. Only this flag marks a raw record; a text "raw" read from anywhere else
 * is three letters. */
#define KVDSO_MODE_RAWRECORD 0x10000

/* Property word of a module type, as hosts read it. */
#define KVDSO_TP_CREATE 0x1
#define KVDSO_TP_DELETE 0x2
#define KVDSO_TP_TOSTRING 0x4
#define KVDSO_TP_FROMSTRING 0x8
#define KVDSO_TP_TOSTRNOCTX 0x10
#define KVDSO_TP_REFCNT 0x20
#define KVDSO_TP_COPY 0x40
#define KVDSO_TP_COPYCST 0x80
#define KVDSO_TP_COPYAPPEND 0x100
#define KVDSO_TP_PROBEXT 0x200
#define KVDSO_TP_COMPARE 0x400
#define KVDSO_TP_0x20 0x800
#define KVDSO_TP_0x40 0x1000
#define KVDSO_TP_ORDERED 0x2000
#define KVDSO_TP_0x100 0x4000
#define KVDSO_TP_ARRINDEX 0x8000
#define KVDSO_TP_NAMED 0x10000

/* Services as functions. */
typedef int (*kvdsofindparamfn)(const char *name, int *typeflags, int mode, kvexecctx *ctx, void *modctx);
typedef void *(*kvdsoresetfn)(kvexecctx *ctx, void *modctx, int version);
typedef int (*kvdsochkversionfn)(int version);
typedef void (*kvdsounloadfn)(void);
typedef int (*kvdsonextparamfn)(int index, const char **name, const char **descr, int *typeflags);
typedef void (*kvdsoendrunfn)(kvexecctx *ctx, void *modctx, int status);
typedef int (*kvdsorestrictfn)(int flags);
typedef void (*kvdsominversionfn)(int kind, int code, int *version);
typedef int64_t (*kvdsomemusefn)(kvexecctx *ctx, void *modctx, int typecode, void *obj);
/* Service 20: the index tuple of obj, an object of a type with KVDSO_TF_ARRINDEX, as an
 * index of array (mode as the runtime gives it); 0 when it has one. */
typedef int (*kvdsoarrindexfn)(kvexecctx *ctx, void *modctx, void *obj, int type, kvarray *array, int *ndx, int mode);

/* Functions of a module type; typeinfo: type index in bits 0-11, mode in bits 12-16. */
typedef void *(*kvdsocreatefn)(kvexecctx *ctx, void *modctx, void *obj, int typeinfo);
typedef void (*kvdsodeletefn)(kvexecctx *ctx, void *modctx, void *obj, int typeinfo);
typedef int (*kvdsotostringfn)(kvexecctx *ctx, void *modctx, void *obj, char *buf, int size, int typeinfo);
/* fromstring: fills obj from the text (never null), 0 on success. Two descriptions of this
 * form exist (a cell and a flag word, or the object and an end cell); this is the chosen
 * one, because a reader of dates and other values embedded in longer text needs to say
 * where the value ended. With KVDSO_MODE_REPORTEND in typeinfo the function stores in *end the end
 * of the data it used; otherwise it reads the whole text. end may be null. */
typedef int (*kvdsofromstringfn)(kvexecctx *ctx, void *modctx, void *obj, const char *text, int typeinfo,
                                 const char **end);
typedef int (*kvdsocopyfn)(kvexecctx *ctx, void *modctx, void *dst, void *src, int typeinfo);
typedef int (*kvdsocomparefn)(kvexecctx *ctx, void *modctx, void *a, void *b, int typeinfo);

/* A module routine: arguments in 8-byte slots on the runtime stack, the first on top;
 * the result replaces them; returns a status of the virtual machine. */
typedef int (*kvdsofctfn)(kvexecctx *ctx, void *modctx);

/* A constant: the integer or boolean in the low 32 bits of value, a pointer to the double
 * of a real, to the text of a string. */
typedef struct kvdsoconst {
  const char *name;
  int type; /* 1 integer, 2 real, 3 string, 4 boolean */
  void *value;
} kvdsoconst;

typedef struct kvdsofct {
  const char *name; /* null or empty: reached by code only */
  int code;
  int type;
  int nparams;
  const char *signature;
  kvdsofctfn fct;
} kvdsofct;

/* A type: code 1 to ntypes within the module; any function may be null. */
typedef struct kvdsotype {
  const char *name;
  int code;
  int flags; /* KVDSO_TF_* */
  kvdsocreatefn create;
  kvdsodeletefn del;
  kvdsotostringfn tostring;
  kvdsofromstringfn fromstring;
  kvdsocopyfn copy;
  kvdsocomparefn compare;
} kvdsotype;

typedef struct kvdsosvc {
  int code;
  void *value; /* a function, a table, a list or a number */
} kvdsosvc;

/* Description table returned by a module's entry point. */
typedef struct kvdsointer {
  int nconst;
  kvdsoconst *consts;
  int nfct;
  kvdsofct *fcts; /* sorted by ascending code */
  int ntypes;
  kvdsotype *types;
  int nsvc;
  kvdsosvc *svcs;
} kvdsointer;

/* Entry point NAME_init of module NAME: 0 success. */
typedef int (*kvdsoinitfn)(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

#ifdef __cplusplus
#define KVNI_STATIC_ASSERT static_assert
#else
#define KVNI_STATIC_ASSERT _Static_assert
#endif
/* The layout checks of a module's published table (a struct of one pointer per entry, in
 * the module's public header): entry `member` at `position` pointers from the start, and
 * `count` entries in all. */
#define KVNI_TABLE_AT(table, member, position) \
  KVNI_STATIC_ASSERT(offsetof(table, member) == (position) * sizeof(void *), #member " at " #position);
#define KVNI_TABLE_SIZE(table, count) \
  KVNI_STATIC_ASSERT(sizeof(table) == (count) * sizeof(void *), "every entry, none added");
/* Every slot at its number, none added or left out: the binary interface of version 5024. */
#define KVNI_SLOT_AT(num, NAME, name, ret, params) \
  KVNI_STATIC_ASSERT(offsetof(kvnitable, name) == (num) * sizeof(void *), "slot " #num " " #name);
KVNI_SLOTS(KVNI_SLOT_AT)
#undef KVNI_SLOT_AT
KVNI_STATIC_ASSERT(sizeof(kvnitable) == KVNI_NBSLOTS * sizeof(void *), "188 slots");
KVNI_STATIC_ASSERT(sizeof(kvslot) == 8, "operand-stack slot");
KVNI_STATIC_ASSERT(sizeof(kvctxhead) == 40 && offsetof(kvctxhead, stackbase) == 8 &&
                       offsetof(kvctxhead, stacklimit) == 16 && offsetof(kvctxhead, model) == 24 &&
                       offsetof(kvctxhead, pbcomps) == 32,
                   "context head");

#ifdef __cplusplus
static_assert(sizeof(kviodrvop) == 16, "operation entry: code in an 8-byte slot, then the value");
static_assert(sizeof(kviodrvdef) == 16, "driver definition: name, list");
static_assert(sizeof(kvopeninfo) == 64, "open information record");
static_assert(offsetof(kvopeninfo, curin) == 8 && offsetof(kvopeninfo, below) == 56, "open information field order");
static_assert(sizeof(kvsolveriface) == 48 && offsetof(kvsolveriface, load) == 16 &&
                  offsetof(kvsolveriface, rowvalue) == 40,
              "solver interface record");
static_assert(sizeof(kvmatdesc) == 208 && offsetof(kvmatdesc, objconst) == 16 &&
                  offsetof(kvmatdesc, colstart32) == 56 && offsetof(kvmatdesc, nentities) == 104 &&
                  offsetof(kvmatdesc, enttype) == 112 && offsetof(kvmatdesc, nsets) == 136 &&
                  offsetof(kvmatdesc, nsetmembers32) == 140 && offsetof(kvmatdesc, settype) == 144 &&
                  offsetof(kvmatdesc, ncoefs) == 176 && offsetof(kvmatdesc, setstart64) == 200,
              "matrix descriptor");
static_assert(sizeof(kviodrv) == 72, "registered driver record");
static_assert(sizeof(kvdsoconst) == 24 && offsetof(kvdsoconst, type) == 8 && offsetof(kvdsoconst, value) == 16,
              "constant entry");
static_assert(sizeof(kvdsofct) == 40 && offsetof(kvdsofct, code) == 8 && offsetof(kvdsofct, type) == 12 &&
                  offsetof(kvdsofct, nparams) == 16 && offsetof(kvdsofct, signature) == 24 &&
                  offsetof(kvdsofct, fct) == 32,
              "routine entry");
static_assert(sizeof(kvdsotype) == 64 && offsetof(kvdsotype, code) == 8 && offsetof(kvdsotype, flags) == 12 &&
                  offsetof(kvdsotype, create) == 16 && offsetof(kvdsotype, del) == 24 &&
                  offsetof(kvdsotype, tostring) == 32 && offsetof(kvdsotype, fromstring) == 40 &&
                  offsetof(kvdsotype, copy) == 48 && offsetof(kvdsotype, compare) == 56,
              "type entry");
static_assert(sizeof(kvdsosvc) == 16 && offsetof(kvdsosvc, value) == 8, "service entry");
static_assert(sizeof(kvdsointer) == 64 && offsetof(kvdsointer, consts) == 8 && offsetof(kvdsointer, nfct) == 16 &&
                  offsetof(kvdsointer, fcts) == 24 && offsetof(kvdsointer, ntypes) == 32 &&
                  offsetof(kvdsointer, types) == 40 && offsetof(kvdsointer, nsvc) == 48 &&
                  offsetof(kvdsointer, svcs) == 56,
              "description table");
#else
_Static_assert(sizeof(kviodrvop) == 16, "operation entry");
_Static_assert(sizeof(kvopeninfo) == 64, "open information record");
_Static_assert(sizeof(kvsolveriface) == 48 && sizeof(kvmatdesc) == 208, "solver records");
_Static_assert(sizeof(kvdsoconst) == 24 && sizeof(kvdsofct) == 40 && sizeof(kvdsotype) == 64 &&
                   sizeof(kvdsosvc) == 16 && sizeof(kvdsointer) == 64,
               "description-table records");
#endif

#ifdef __cplusplus
}
#endif

#endif

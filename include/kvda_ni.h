/* Module interface of libkvda_rt: the records a module hands to the runtime and the
 * runtime hands back (I/O driver definitions and operation codes, the open information
 * record of a driver's open operation). Plain C; layouts are fixed.
 * Not for: the runtime's own exports (kvda_rt.h) or the host interface (kvda.h). */
#ifndef KVDA_NI_H
#define KVDA_NI_H

#include <stddef.h>
#include <stdint.h>

#include "kvda_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvexecctx kvexecctx;
typedef struct kvstream kvstream;
typedef struct kvstreamset kvstreamset;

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

/* Largest buffer a driver may ask for, and the smallest, in kilobytes. */
#define KVIODRV_MINBUFKB 2
#define KVIODRV_MAXBUFKB 64

/* Information given to a driver's open operation. */
typedef struct kvopeninfo {
  int mode;            /* open mode; the driver may change all but the kind */
  int kind;            /* direction bits as the caller gave them */
  kvstream *curin;     /* current input of the set before the open */
  void *transfer;      /* driver's read (input) or write (output); replaceable */
  const char *fname;   /* the name after the driver prefix */
  kvstreamset *set;    /* the stream set */
  kvstream *curout;    /* current output of the set before the open */
  char *drvmsg;        /* the set's driver message buffer (256 bytes) */
  kvstream *below;     /* stream under which the new stream is chained */
} kvopeninfo;

/* Operations, as the stream layer calls them. */
typedef void *(*kviodrv_openfn)(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *enc,
                                int *bufkb);
typedef int (*kviodrv_closefn)(kvexecctx *ctx, void *handle, int flags);
typedef int (*kviodrv_readfn)(kvexecctx *ctx, void *handle, char *buffer, int size);
typedef int (*kviodrv_writefn)(kvexecctx *ctx, void *handle, const char *data, int length);
typedef int64_t (*kviodrv_sizefn)(kvexecctx *ctx, const char *fname);
typedef int (*kviodrv_deletefn)(kvexecctx *ctx, const char *fname);
typedef int (*kviodrv_movefn)(kvexecctx *ctx, const char *from, const char *to);
typedef int (*kviodrv_skipfn)(kvexecctx *ctx, void *handle, int n, void *value);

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
  const char *name;    /* the definition's name, not copied */
  const char *info;    /* value of operation 7, or null */
  void *module;        /* owning module record, null for a built-in driver */
  kviodrvop *ops;      /* the definition's list */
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
  double objconst;       /* minus the objective's constant term */
  double *obj;
  unsigned char *rowtype;
  double *rhs;
  double *range;         /* null without range rows */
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

/* Interface versions the runtime accepts from a module's entry point. */
#define KVDSO_IFVER_MIN 5000
#define KVDSO_IFVER_MAX 5024

/* Service codes of a description table (the ones the runtime reads so far). */
#define KVDSO_SVC_CHKVERSION 2  /* function (int required version) -> nonzero: refused */
#define KVDSO_SVC_UNLOAD 3      /* function () before the library is released */
#define KVDSO_SVC_INTERFACE 5   /* table of functions published for other modules */
#define KVDSO_SVC_IODRIVERS 8   /* list of I/O driver definitions */
#define KVDSO_SVC_RESTRICT 10   /* function (int flags) -> 0 accepts loading */
#define KVDSO_SVC_PRIORITY 11   /* number: modules of a model are ranked by it, ascending */
#define KVDSO_SVC_MEMUSE 19     /* function: memory used by a value or a context */
#define KVDSO_SVC_INDEXTUPLE 20 /* function: index tuples of a module type's values */
#define KVDSO_SVC_LOWVERSION 22 /* number: lowest compatible version */
#define KVDSO_NBSVC 23          /* service codes run from 0 to 22 */

typedef struct kvdsoconst {
  const char *name;
  int type; /* 1 integer, 2 real (value points to a double), 3 string, 4 boolean */
  void *value;
} kvdsoconst;

typedef struct kvdsofct {
  const char *name; /* null or empty: reached by code only */
  int code;
  int type;
  int nparams;
  const char *signature;
  int (*fct)(kvexecctx *ctx, void *modctx);
} kvdsofct;

typedef struct kvdsotype {
  const char *name;
  int code;
  int flags;
  void *create, *del, *tostring, *fromstring, *copy, *compare;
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
typedef int (*kvdsoinitfn)(const void *const *nitable, int *ifversion, int *version,
                           kvdsointer **table);

/* ---- Cryptography module's published table, entries used for BIM files ---- */

/* Entry numbers in the table of service 5 of kvssl. Every failure stores a message
 * text in *err. */
#define KVSSL_SIGNSTART 10
#define KVSSL_SIGNADD 11
#define KVSSL_SIGNEND 12
#define KVSSL_CRYPTSTART 13
#define KVSSL_CRYPTWRAPKEY 14
#define KVSSL_CRYPTRUN 15
#define KVSSL_CRYPTLOADKEY 16
#define KVSSL_CRYPTUNWRAP 17
#define KVSSL_CRYPTPWDKEY 18
#define KVSSL_CRYPTEND 19

/* mode 0 sign, 1 verify: a signature context or null. */
typedef void *(*kvssl_signstartfn)(kvexecctx *ctx, int mode, const char *keyfile, int saltofs,
                                   char **err);
typedef int (*kvssl_signaddfn)(kvexecctx *ctx, void *sctx, const void *bytes, int length);
/* Signing: signature length + 16, or -1. Verifying: 1 valid, 0 invalid, -1 error.
 * Without a buffer -1. Frees the context in every case. */
typedef int (*kvssl_signendfn)(kvexecctx *ctx, void *sctx, void *buffer, int length,
                               const char *keyname, char **err);
/* mode 0 encrypt, 1 decrypt; cipher nonzero AES-256-CFB8, 0 AES-128-CFB8. */
typedef void *(*kvssl_cryptstartfn)(kvexecctx *ctx, int mode, const char *key, int cipher,
                                    int saltofs, char **err);
/* Block length (16-byte key identifier included), or -1. */
typedef int (*kvssl_cryptwrapkeyfn)(kvexecctx *ctx, void *cctx, const char *keyfile, int ownkey,
                                    void *buffer, int length, char **err);
/* Enciphers or deciphers in place: 0 ok, -1 failure. */
typedef int (*kvssl_cryptrunfn)(kvexecctx *ctx, void *cctx, void *bytes, int length);
/* Writes the 16-byte key identifier into buffer: 0 ok, 1 failure. */
typedef int (*kvssl_cryptloadkeyfn)(kvexecctx *ctx, void *cctx, const char *keyname,
                                    void *buffer, char **err);
typedef int (*kvssl_cryptunwrapfn)(kvexecctx *ctx, void *cctx, const void *block, int length,
                                   int saltofs, char **err);
typedef int (*kvssl_cryptpwdkeyfn)(kvexecctx *ctx, void *cctx, const char *password,
                                   int saltofs, char **err);
/* 0 ok, 1 failure; frees the key and the context in every case. */
typedef int (*kvssl_cryptendfn)(kvexecctx *ctx, void *cctx, int finish, char **err);

#ifdef __cplusplus
static_assert(sizeof(kviodrvop) == 16, "operation entry: code in an 8-byte slot, then the value");
static_assert(sizeof(kviodrvdef) == 16, "driver definition: name, list");
static_assert(sizeof(kvopeninfo) == 64, "open information record");
static_assert(offsetof(kvopeninfo, curin) == 8 && offsetof(kvopeninfo, below) == 56,
              "open information field order");
static_assert(sizeof(kvsolveriface) == 48 && offsetof(kvsolveriface, load) == 16 &&
                  offsetof(kvsolveriface, rowvalue) == 40, "solver interface record");
static_assert(sizeof(kvmatdesc) == 208 && offsetof(kvmatdesc, objconst) == 16 &&
                  offsetof(kvmatdesc, colstart32) == 56 && offsetof(kvmatdesc, nentities) == 104 &&
                  offsetof(kvmatdesc, enttype) == 112 && offsetof(kvmatdesc, nsets) == 136 &&
                  offsetof(kvmatdesc, nsetmembers32) == 140 && offsetof(kvmatdesc, settype) == 144 &&
                  offsetof(kvmatdesc, ncoefs) == 176 && offsetof(kvmatdesc, setstart64) == 200,
              "matrix descriptor");
static_assert(sizeof(kviodrv) == 72, "registered driver record");
static_assert(sizeof(kvdsoconst) == 24 && sizeof(kvdsofct) == 40, "constant and routine entries");
static_assert(sizeof(kvdsotype) == 64 && sizeof(kvdsosvc) == 16, "type and service entries");
static_assert(sizeof(kvdsointer) == 64 && offsetof(kvdsointer, svcs) == 56, "description table");
#else
_Static_assert(sizeof(kviodrvop) == 16, "operation entry");
_Static_assert(sizeof(kvopeninfo) == 64, "open information record");
_Static_assert(sizeof(kvsolveriface) == 48 && sizeof(kvmatdesc) == 208, "solver records");
#endif

#ifdef __cplusplus
}
#endif

#endif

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

/* Slots of the native-interface table (KVNI_NBSLOTS function addresses) handed to a
 * module's entry point. Slots 5, 15, 37 and 83 share one routine, as do 6 and 82. */
enum {
  KVNI_GETCTRLPAR = 0,
  KVNI_CALLPROC = 1,
  KVNI_CALLDSOFCT = 2,
  KVNI_INTERRUPTRUN = 3,
  KVNI_GETSETSIZE = 4,
  KVNI_GETSETTYPE = 5,
  KVNI_GETFIRSTSETNDX = 6,
  KVNI_GETLASTSETNDX = 7,
  KVNI_RESETSET = 8,
  KVNI_GETELSETNDX = 9,
  KVNI_CHKELSET = 10,
  KVNI_GETSETNDX = 11,
  KVNI_GETARRVAL = 12,
  KVNI_GETARRSETS = 13,
  KVNI_GETARRDIM = 14,
  KVNI_GETARRTYPE = 15,
  KVNI_GETARRSIZE = 16,
  KVNI_GETFIRSTARRENTRY = 17,
  KVNI_GETFIRSTARRTRUENTRY = 18,
  KVNI_GETLASTARRENTRY = 19,
  KVNI_GETNEXTARRENTRY = 20,
  KVNI_GETNEXTARRTRUENTRY = 21,
  KVNI_CHKARRIND = 22,
  KVNI_CMPINDICES = 23,
  KVNI_SETARRCELL = 24,
  KVNI_SETARRINT = 25,
  KVNI_SETARRREAL = 26,
  KVNI_SETARRSTR = 27,
  KVNI_SETARRBOOL = 28,
  KVNI_GETPROBSTAT = 29,
  KVNI_GETOBJVAL = 30,
  KVNI_GETVSOL = 31,
  KVNI_GETCSOL = 32,
  KVNI_GETRCOST = 33,
  KVNI_GETDUAL = 34,
  KVNI_GETSLACK = 35,
  KVNI_GETACT = 36,
  KVNI_GETCTRTYPE = 37,
  KVNI_GETNEXTTERM = 38,
  KVNI_SETCTRHIDDEN = 39,
  KVNI_SETUPMEMBLK = 40,
  KVNI_SETPARAMSTR = 41,
  KVNI_EXPORTPROB = 42,
  KVNI_GETTYPEPROP = 43,
  KVNI_OPENFILE = 44,
  KVNI_CLOSEFILE = 45,
  KVNI_SELECT_FILE = 46,
  KVNI_GETCURSTREAM = 47,
  KVNI_FEOF = 48,
  KVNI_PRINTF = 49,
  KVNI_FGETS = 50,
  KVNI_WRITE_FLUSH = 51,
  KVNI_FINDIDENT = 52,
  KVNI_GETNEXTIDENT = 53,
  KVNI_OPENDSO = 54,
  KVNI_GETPROCINFO = 55,
  KVNI_GETNEXTPROC = 56,
  KVNI_REGSTRING = 57,
  KVNI_GETLOCALEDIR = 58,
  KVNI_NORMFNAME = 59,
  KVNI_SETMODELPARAM = 60,
  KVNI_FINDDSO = 61,
  KVNI_CLOSEDSO = 62,
  KVNI_GETDSOCTX = 63,
  KVNI_GETPARAMVAL = 64,
  KVNI_GETRANDOM = 65,
  KVNI_GETVERSIONS = 66,
  KVNI_DISPMSG = 67,
  KVNI_GETELSETVAL = 68,
  KVNI_GETSTREAMINFO = 69,
  KVNI_READ_BYTES = 70,
  KVNI_WRITE_BYTES = 71,
  KVNI_FREMOVE = 72,
  KVNI_FCOPY = 73,
  KVNI_MOVEFILE = 74,
  KVNI_CHKINTERRUPT = 75,
  KVNI_GETRUNCTX = 76,
  KVNI_GETSETNDXTAB = 77,
  KVNI_RELSETNDXTAB = 78,
  KVNI_NEWOBJ = 79,
  KVNI_DELOBJ = 80,
  KVNI_GETDSOPROP = 81,
  KVNI_GETLISTSIZE = 82,
  KVNI_GETLISTTYPE = 83,
  KVNI_GETNEXTLISTELT = 84,
  KVNI_GETPREVLISTELT = 85,
  KVNI_ADDLISTELT = 86,
  KVNI_PREPENDLISTELT = 87,
  KVNI_RESETLIST = 88,
  KVNI_GETNEXTFIELD = 89,
  KVNI_GETFIELDVAL = 90,
  KVNI_SETFIELD = 91,
  KVNI_DATE2JDN = 92,
  KVNI_JDN2DATE = 93,
  KVNI_CURTIME = 94,
  KVNI_TYPETOSTR = 95,
  KVNI_FINDIDENTOPT = 96,
  KVNI_COPYOBJ = 97,
  KVNI_FINDTYPECODE = 98,
  KVNI_TYPEFROMSTR = 99,
  KVNI_GETVARNUM = 100,
  KVNI_GETCTRNUM = 101,
  KVNI_GETNEXTPBCOMP = 102,
  KVNI_FINALSET = 103,
  KVNI_BEGINARRINIT = 104,
  KVNI_ENDARRINIT = 105,
  KVNI_PATHCHECK = 106,
  KVNI_GETNEXTPARAM = 107,
  KVNI_SKIP_BYTES = 108,
  KVNI_NEWARRAY = 109,
  KVNI_SETIOERR = 110,
  KVNI_GETLINELOC = 111,
  KVNI_FOREACHENT = 112,
  KVNI_HMNEW = 113,
  KVNI_HMDEL = 114,
  KVNI_HMSET = 115,
  KVNI_HMGET = 116,
  KVNI_HMDUMP = 117,
  KVNI_PARSENC = 118,
  KVNI_SETENC = 119,
  KVNI_FGETSL = 120,
  KVNI_REGSTRINGL = 121,
  KVNI_GETMODPROP = 122,
  KVNI_GETENC = 123,
  KVNI_FINDDSOFCT = 124,
  KVNI_PRINTVAL = 125,
  KVNI_FMTREAL = 126,
  KVNI_HMFIND = 127,
  KVNI_FINDATTRDESC = 128,
  KVNI_GETATTRVAL = 129,
  KVNI_NEWMUID = 130,
  KVNI_LOADMAT = 131,
  KVNI_REORDERMAT = 132,
  KVNI_GETVARNDX = 133,
  KVNI_GETPBSOLVER = 134,
  KVNI_GETMATSIZE = 135,
  KVNI_GETNEXTMATCOL = 136,
  KVNI_GETNEXTMATROW = 137,
  KVNI_MKMATNAMES = 138,
  KVNI_GETMATNAME = 139,
  KVNI_GETOBJECTIVE = 140,
  KVNI_SETPROBSTAT = 141,
  KVNI_GETNEXTCTR = 142,
  KVNI_GETMATERRVAR = 143,
  KVNI_UNLOADMAT = 144,
  KVNI_SETPBSOLVER = 145,
  KVNI_GETNEXTMATSOS = 146,
  KVNI_GETNEXTMODDSO = 147,
  KVNI_GETANNOTATIONS = 148,
  KVNI_GETNEXTANIDENT = 149,
  KVNI_DELARRCELL = 150,
  KVNI_ISVARLESS = 151,
  KVNI_GETMATERR = 152,
  KVNI_DROPARRHASH = 153,
  KVNI_FSIZE = 154,
  KVNI_GETMEMSIZE = 155,
  KVNI_CTXALLOC = 156,
  KVNI_CTXFREE = 157,
  KVNI_LOADMODSEC = 158,
  KVNI_UNLOADMOD = 159,
  KVNI_STARTSHARING = 160,
  KVNI_CMPOBJ = 161,
  KVNI_HASHBYTES = 162,
  KVNI_CSRTOREF = 163,
  KVNI_INTERNREF = 164,
  KVNI_EXISTSARRCELL = 165,
  KVNI_CHKOBJECTIVE = 166,
  KVNI_SETOBJECTIVE = 167,
  KVNI_SETCOEFFCB = 168,
  KVNI_GETNEXTUNCOMPTYPE = 169,
  KVNI_GETUNTYPE = 170,
  KVNI_GETUNTYPEID = 171,
  KVNI_GETUNTYPESELF = 172,
  KVNI_GETUNVALUE = 173,
  KVNI_SETUNVALUE = 174,
  KVNI_SETUNREF = 175,
  KVNI_CHKUNCOMPTYPE = 176,
  KVNI_RESETUNION = 177,
  KVNI_ALLOCMEM = 178,
  KVNI_RECYCLEMEM = 179,
  KVNI_VALISSET = 180,
  KVNI_RESOLVETYPE = 181,
  KVNI_ARRIND = 182,
  KVNI_GETSELFTYPE = 183,
  KVNI_HMENUM = 184,
  KVNI_SETOBJATTR = 185,
  KVNI_GETSTREAMBUF = 186,
  KVNI_NOROUTINE = 187,
  KVNI_NBSLOTS = 188
};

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

/* Type modes of the create function, in bits 12-16 of its typeinfo argument. */
#define KVDSO_MODE_NEW 0x0000
#define KVDSO_MODE_COPY 0x1000
#define KVDSO_MODE_CONSTCOPY 0x2000
#define KVDSO_MODE_NAMED 0x3000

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

/* Functions of a module type; typeinfo: type index in bits 0-11, mode in bits 12-16. */
typedef void *(*kvdsocreatefn)(kvexecctx *ctx, void *modctx, void *obj, int typeinfo);
typedef void (*kvdsodeletefn)(kvexecctx *ctx, void *modctx, void *obj, int typeinfo);
typedef int (*kvdsotostringfn)(kvexecctx *ctx, void *modctx, void *obj, char *buf, int size, int typeinfo);
/* fromstring: `cell` holds the object to fill from the text; no flags are defined (0). */
typedef int (*kvdsofromstringfn)(kvexecctx *ctx, void *modctx, void **cell, const char *text, int typeinfo, int flags);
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
typedef void *(*kvssl_signstartfn)(kvexecctx *ctx, int mode, const char *keyfile, int saltofs, char **err);
typedef int (*kvssl_signaddfn)(kvexecctx *ctx, void *sctx, const void *bytes, int length);
/* Signing: signature length + 16, or -1. Verifying: 1 valid, 0 invalid, -1 error.
 * Without a buffer -1. Frees the context in every case. */
typedef int (*kvssl_signendfn)(kvexecctx *ctx, void *sctx, void *buffer, int length, const char *keyname, char **err);
/* mode 0 encrypt, 1 decrypt; cipher nonzero AES-256-CFB8, 0 AES-128-CFB8. */
typedef void *(*kvssl_cryptstartfn)(kvexecctx *ctx, int mode, const char *key, int cipher, int saltofs, char **err);
/* Block length (16-byte key identifier included), or -1. */
typedef int (*kvssl_cryptwrapkeyfn)(kvexecctx *ctx, void *cctx, const char *keyfile, int ownkey, void *buffer,
                                    int length, char **err);
/* Enciphers or deciphers in place: 0 ok, -1 failure. */
typedef int (*kvssl_cryptrunfn)(kvexecctx *ctx, void *cctx, void *bytes, int length);
/* Writes the 16-byte key identifier into buffer: 0 ok, 1 failure. */
typedef int (*kvssl_cryptloadkeyfn)(kvexecctx *ctx, void *cctx, const char *keyname, void *buffer, char **err);
typedef int (*kvssl_cryptunwrapfn)(kvexecctx *ctx, void *cctx, const void *block, int length, int saltofs, char **err);
typedef int (*kvssl_cryptpwdkeyfn)(kvexecctx *ctx, void *cctx, const char *password, int saltofs, char **err);
/* 0 ok, 1 failure; frees the key and the context in every case. */
typedef int (*kvssl_cryptendfn)(kvexecctx *ctx, void *cctx, int finish, char **err);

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

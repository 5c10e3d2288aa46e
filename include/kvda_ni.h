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

#ifdef __cplusplus
static_assert(sizeof(kviodrvop) == 16, "operation entry: code in an 8-byte slot, then the value");
static_assert(sizeof(kviodrvdef) == 16, "driver definition: name, list");
static_assert(sizeof(kvopeninfo) == 64, "open information record");
static_assert(offsetof(kvopeninfo, curin) == 8 && offsetof(kvopeninfo, below) == 56,
              "open information field order");
static_assert(sizeof(kviodrv) == 72, "registered driver record");
#else
_Static_assert(sizeof(kviodrvop) == 16, "operation entry");
_Static_assert(sizeof(kvopeninfo) == 64, "open information record");
#endif

#ifdef __cplusplus
}
#endif

#endif

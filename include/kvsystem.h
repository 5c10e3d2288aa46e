/* kvsystem's published table (service 5): what other modules may call to read and write
 * texts, dates and times, the private environment and started programs. Entries keep
 * their positions (the struct below, each member one pointer, is the table's binary
 * layout). Modules bind it through modules/common's kvmod_bindsystext; a caller outside the
 * modules uses the runtime's finddso("kvsystem") and getdsoctx. Each entry is called with
 * the execution context and the content of the context cell.
 * Texts, dates and times are opaque here: only these entries touch them. */
#ifndef KVSYSTEM_H
#define KVSYSTEM_H

#include <stddef.h>

#include "kvda_ni.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvsystext kvsystext;

/* Positions of the entries, in pointers from the start of the table. */
#define KVSYS_SETENVPRIV 0
#define KVSYS_GETENVREG 1
#define KVSYS_RUNCMD 2
#define KVSYS_TEXTLEN 3
#define KVSYS_TEXTCHARS 4
#define KVSYS_TEXTBUF 5
#define KVSYS_ENVBLOCKOP 6
#define KVSYS_TIMEFIELDS 7
#define KVSYS_TIMESET 8
#define KVSYS_DATEFIELDS 9
#define KVSYS_DATESET 10
#define KVSYS_DATETIMEFIELDS 11
#define KVSYS_DATETIMESET 12
#define KVSYS_TEXTCHARSANY 13
#define KVSYS_RUNARGV 14
#define KVSYS_NBENTRIES 15

/* Result of the program entries when no program ran. */
#define KVSYS_NOTRUN 2147483647

typedef int (*kvsys_setenvprivfn)(kvexecctx *ctx, void *c, const char *name, const char *value);
typedef const char *(*kvsys_getenvregfn)(kvexecctx *ctx, void *c, const char *name);
/* Runs a command line (split into arguments as kvplat::split_command_line does, never by a
 * shell; an optional "enc:" prefix names the encoding of its output) and waits for it:
 * its exit code, 255 when it could not be started, KVSYS_NOTRUN when nothing was tried.
 * The allow-list of restricted hosts is the caller's to apply. */
typedef int (*kvsys_runcmdfn)(kvexecctx *ctx, void *c, const char *cmdline);
typedef int (*kvsys_textlenfn)(kvexecctx *ctx, void *c, kvsystext *t);
typedef char *(*kvsys_textcharsfn)(kvexecctx *ctx, void *c, kvsystext *t);
typedef char *(*kvsys_textbuffn)(kvexecctx *ctx, void *c, kvsystext *t, int n);
/* With a null block: the environment for a started program, one free()-able block holding
 * a null-ended array of "NAME=VALUE" pointers followed by the strings (a posix_spawn
 * envp), or null when the run sets no variable of its own; with a block: frees it. */
typedef void *(*kvsys_envblockopfn)(kvexecctx *ctx, void *c, void *block);
typedef int (*kvsys_timefieldsfn)(kvexecctx *ctx, void *c, void *t, int *h, int *m, int *s, int *ms);
typedef int (*kvsys_timesetfn)(kvexecctx *ctx, void *c, void *t, int h, int m, int s, int ms);
typedef int (*kvsys_datefieldsfn)(kvexecctx *ctx, void *c, void *d, int *y, int *m, int *day);
typedef int (*kvsys_datesetfn)(kvexecctx *ctx, void *c, void *d, int y, int m, int day);
typedef int (*kvsys_datetimefieldsfn)(kvexecctx *ctx, void *c, void *dt, int *y, int *m, int *day, int *h, int *min,
                                      int *s, int *ms);
typedef int (*kvsys_datetimesetfn)(kvexecctx *ctx, void *c, void *dt, int y, int m, int day, int h, int min, int s,
                                   int ms);
typedef const char *(*kvsys_textcharsanyfn)(kvexecctx *ctx, void *c, kvsystext *t);
/* Runs an argument vector (argv[0] the program, null-ended) as kvsys_runcmdfn does. */
typedef int (*kvsys_runargvfn)(kvexecctx *ctx, void *c, const char **argv);

typedef struct kvsys_table {
  kvsys_setenvprivfn setenvpriv;
  kvsys_getenvregfn getenvreg;
  kvsys_runcmdfn runcmd;
  kvsys_textlenfn textlen;
  kvsys_textcharsfn textchars;
  kvsys_textbuffn textbuf;
  kvsys_envblockopfn envblockop;
  kvsys_timefieldsfn timefields;
  kvsys_timesetfn timeset;
  kvsys_datefieldsfn datefields;
  kvsys_datesetfn dateset;
  kvsys_datetimefieldsfn datetimefields;
  kvsys_datetimesetfn datetimeset;
  kvsys_textcharsanyfn textcharsany;
  kvsys_runargvfn runargv;
} kvsys_table;

#ifdef __cplusplus
}
#endif

KVNI_TABLE_AT(kvsys_table, setenvpriv, KVSYS_SETENVPRIV)
KVNI_TABLE_AT(kvsys_table, getenvreg, KVSYS_GETENVREG)
KVNI_TABLE_AT(kvsys_table, runcmd, KVSYS_RUNCMD)
KVNI_TABLE_AT(kvsys_table, textlen, KVSYS_TEXTLEN)
KVNI_TABLE_AT(kvsys_table, textchars, KVSYS_TEXTCHARS)
KVNI_TABLE_AT(kvsys_table, textbuf, KVSYS_TEXTBUF)
KVNI_TABLE_AT(kvsys_table, envblockop, KVSYS_ENVBLOCKOP)
KVNI_TABLE_AT(kvsys_table, timefields, KVSYS_TIMEFIELDS)
KVNI_TABLE_AT(kvsys_table, timeset, KVSYS_TIMESET)
KVNI_TABLE_AT(kvsys_table, datefields, KVSYS_DATEFIELDS)
KVNI_TABLE_AT(kvsys_table, dateset, KVSYS_DATESET)
KVNI_TABLE_AT(kvsys_table, datetimefields, KVSYS_DATETIMEFIELDS)
KVNI_TABLE_AT(kvsys_table, datetimeset, KVSYS_DATETIMESET)
KVNI_TABLE_AT(kvsys_table, textcharsany, KVSYS_TEXTCHARSANY)
KVNI_TABLE_AT(kvsys_table, runargv, KVSYS_RUNARGV)
KVNI_TABLE_SIZE(kvsys_table, KVSYS_NBENTRIES)

#endif

// The module manager: module records, the module search path, loading a module file
// by name (NAME.dso, entry NAME_init), references, and the published tables of
// modules. Not for: module routines, per-run contexts or idle clean-up (yet).
#ifndef KVDA_RUNTIME_EXEC_DSOMGR_H
#define KVDA_RUNTIME_EXEC_DSOMGR_H

#include "kvda_ni.h"
#include "runtime/exec/kvexec.h"

// A loaded module. The kvdsorec comes first: a kvdsorec* of a loaded module points to
// its entry. Allocated in the global memory manager.
struct kvdsoentry {
  kvdsorec rec;           // name, services (indexed by service code)
  char *dir;              // directory the library was loaded from
  int version;            // low 30 bits of what the entry point returned
  int ifversion;
  int refcount;
  int keep;               // service 7 is 1 or 2: never unloaded when idle
  void *handle;           // null when the library is never released (service 7 is 2)
  kvdsointer *table;
  kvdsoentry *next;       // list of kvintdefs.modules
  void *services[KVDSO_NBSVC];
};

inline kvdsoentry *kvdsoentryof(kvdsorec *m) { return reinterpret_cast<kvdsoentry *>(m); }

// Rebuilds the module search path from `dirs` (';'-separated, may be null or point
// into the old path text) followed by the default module directory (<root>/dso64 when
// it exists, else <root>/dso, else the runtime library's own directory). Trailing
// slashes are stripped, never a directory's first character; empty pieces are
// skipped. REQUIRES: main lock held.
void kvsetdsopathlist(const char *dirs);
// Builds the module search path from KAVRI_DSO when it is empty. REQUIRES: main lock held.
void kvbuilddsopath(void);
// With restriction bit 0x4, marks every module directory that a restricted model
// could write into as skipped by the module search. REQUIRES: main lock held.
void kvrestrictdsopath(void);
// Appends the expanded directories of KAVRI_RWPATH and KAVRI_ROPATH to the read-write
// and read-only lists and rewrites the variables with them. REQUIRES: main lock held.
void kvreadpathlists(void);

// The module of that exact name among the loaded ones, or null. REQUIRES: main lock held.
kvdsorec *kvfinddsorec(const char *name);

// Version check of an opened module against *version (0: any, and *version receives
// the module's version): 0 accepted, 1 refused (message 355).
int kvchkdsover(kvexecctx *ctx, kvdsorec *m, int *version);

// With a table cell given, stores there the module's published table (service 5).
// Returns the cell of the running model holding the module's per-run context; there
// are no per-run contexts yet, so always null.
void **kvgetdsoctxcell(kvexecctx *ctx, kvdsorec *m, void **table);

// Unloads every module: drivers removed, service 3 called, library released.
// REQUIRES: main lock held; no module in use.
void kvunloaddsos(void);

#endif

// The module manager: module records, the module search path, loading a module file
// by name (NAME.dso, entry NAME_init), registration, references, version checks, idle
// clean-up, static modules, and what binds a model to its modules (routine references,
// per-run contexts, pending parameter settings, end of run, reset).
// Not for: the routines modules call back (nitable.cpp, niroutines.cpp).
#ifndef KVDA_RUNTIME_EXEC_DSOMGR_H
#define KVDA_RUNTIME_EXEC_DSOMGR_H

#include <cstdint>

#include "kvda_ni.h"
#include "runtime/exec/kvexec.h"

// A loaded module. The kvdsorec comes first: a kvdsorec* of a loaded module points to
// its entry. Allocated in the global memory manager.
struct kvdsoentry {
  kvdsorec rec;  // name, services (indexed by service code)
  char *dir;     // directory the library was loaded from; null for a static module
  int number;    // unique among loaded modules
  int version;   // low 30 bits of what the entry point returned
  int ifversion;
  int refcount;
  int expiry;                  // 0 idle and not yet timed, -1 never unloaded when idle, else the
                               // clean-up second after which an idle module is unloaded
  const char *info;            // value of service 17
  void *handle;                // null for static modules and when service 7 is 2
  kvdsofindparamfn findparam;  // service 0
  kvdsoresetfn reset;          // service 1
  kvdsoendrunfn endrun;        // service 9
  kvdsotype *types;
  kvdsointer *table;
  kvdsoentry *next;  // list of kvintdefs.modules, newest first
  void *services[KVDSO_NBSVC];
};

inline kvdsoentry *kvdsoentryof(kvdsorec *m) { return reinterpret_cast<kvdsoentry *>(m); }
inline const kvdsoentry *kvdsoentryof(const kvdsorec *m) { return reinterpret_cast<const kvdsoentry *>(m); }

// A pending parameter setting of a module {parameter name, value text}, in the list
// model->dsopars[module number of the model].
struct kvdsoparset {
  const char *name;
  const char *value;
  kvdsoparset *next;
};

// Seconds an idle module stays loaded.
inline constexpr int kvdsoidledelay = 30;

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

// Result codes of kvloaddso.
enum : int {
  KVLD_OK = 0,
  KVLD_NOTFOUND = 1,
  KVLD_NOTDSO = 2,
  KVLD_RESTRICTED = 3,
  KVLD_IFVERSION = 4,
  KVLD_INITFAILED = 5
};
// Finds NAME.dso in the search path, loads it and runs its entry point; checks the
// interface version and the restrictions. Registers nothing; on failure the library
// is released after its message. *dir receives the directory (text of the search path).
// REQUIRES: main lock held.
int kvloaddso(kvexecctx *ctx, const char *name, const char **dir, int *version, kvdsointer **table, int *ifversion,
              void **lib);
// Creates the record of a loaded module and puts it at the head of the module list
// (number, services 0, 1, 9 and 17, I/O drivers). REQUIRES: main lock held.
kvdsorec *kvregdso(kvexecctx *ctx, const char *name, const char *dir, int version, kvdsointer *table, int ifversion,
                   void *lib);

// Version check of an opened module against *version (0: any, and *version receives
// the module's version): 0 accepted, 1 refused (message 355).
int kvchkdsover(kvexecctx *ctx, kvdsorec *m, int *version);

// Service of a module: code 0 the recorded service-0 function, others the value of the
// first service entry of that code; null when absent.
void *kvfindsvc(kvdsorec *m, int code);
// The module's type of that code, or null.
kvdsotype *kvfindtype(kvdsorec *m, int code);
// The module's description table; *types (when given) receives its type table.
kvdsointer *kvgetdsointer(kvdsorec *m, kvdsotype **types);
// Routine entry of that code in a description table (binary search), or null.
const kvdsofct *kvfindfctent(const kvdsointer *t, int code);
// Its function, or null when absent or without a function.
kvdsofctfn kvfindfct(const kvdsointer *t, int code);
kvdsofctfn kvdsofctbycode(kvdsorec *m, int code);

// Unloads one module already taken out of the list.
void kvunloaddso(kvdsorec *m);
// Unloads every module: drivers removed, service 3 called, library released.
// REQUIRES: main lock held; no module in use.
void kvunloaddsos(void);

// Source of the clean-up clock in whole seconds (a monotonic tick); null restores the
// system's. The clean-up time base restarts with it. For tests.
void kvsetdsoclock(int64_t (*seconds)(void));

// ---- A model and its modules (dsobind.cpp) ----

// Position of the module among the model's modules, or -1.
int kvmoddsoindex(const kvmodel *model, const kvdsorec *m);
// Cell of the model holding the module's per-run context, or null when the model does
// not use the module.
void **kvmoddsocell(kvmodel *model, const kvdsorec *m);
// Cell of the running model holding the module's per-run context: null without context
// or model, without reset service or when the model does not use the module. With a
// table cell given, stores there the module's published table (service 5).
void **kvgetdsoctxcell(kvexecctx *ctx, kvdsorec *m, void **table);
// Calls the module's routine of that code with its per-run context: its status, 9 when
// the model has no context for the module or the code is absent.
int kvcalldsofct(kvexecctx *ctx, kvdsorec *m, int code);
// Internal function initlib: binds routine references of the current code block.
int kvopinitlib(kvexecctx *ctx);
// Run start: per-run contexts and pending settings: 0, 1 when a step failed.
int initlibs(kvexecctx *ctx);
// End of run: service 9 of every module with a context, in reverse priority order.
void kvendrundsos(kvexecctx *ctx, int status);
// Model reset: frees the per-run contexts.
void kvresetdsos(kvexecctx *ctx);
// A value text converted to base type 1 to 4: 0, 1 when it does not convert.
int kvparseval(kvexecctx *ctx, int basetype, const char *text, kvvalue *out);

// ---- Module queries (dsoquery.cpp) ----

// Property word of a module type as hosts read it (KVDSO_TP_* bits).
int kvdsotypeprops(const kvdsotype *t);

// ---- Native-interface table (nitable.cpp) ----

// Binds the routine of a slot (kBound_NAME, which the table's initializer expands to):
// the slot's own type checks the routine's form, so a routine of another form does not
// compile.
#define KVNI_BIND(name, routine) constexpr kvni_##name##_fn kBound_##name = routine

// The table of KVNI_NBSLOTS routine addresses handed to every module's entry point.
const void *const *kvgetnitable(void);
// Whether slot `slot` holds its routine (false for a slot outside the table).
bool kvnislotbound(int slot);
// Name of a slot as the slot list gives it, or null outside the table.
const char *kvnislotname(int slot);

#endif

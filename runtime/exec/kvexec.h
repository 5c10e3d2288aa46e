// The execution layer's own services over the core records (runtime/foundation/kvstate.h):
// control parameters, installation directories, models, runs, copies and shared data.
// Not for: the records themselves or the context services that need no interpreter.
#ifndef KVDA_RUNTIME_EXEC_KVEXEC_H
#define KVDA_RUNTIME_EXEC_KVEXEC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kvda.h"
#include "kvda_ni.h"
#include "kvda_rt.h"
#include "runtime/foundation/kvstate.h"

// Checks a real format ("%", up to three flags, a width of up to three digits not
// starting with 0, "." and up to two digits, one conversion among j y e E f g G a A):
// 0 valid with its real-format flags in *flags, 1 invalid.
int kvchkrealfmt(const char *format, int *flags);
// Sets control parameter `number` from the value on top of the context's stack, which
// stays there: 0 accepted, 1 refused (read-only, unknown or an invalid value).
int kvsetctrlpar(kvexecctx *ctx, int number);
// kvsetctrlpar, then pops the value: 1 whenever the setting was refused.
int kvsetctrlparpop(kvexecctx *ctx, int number);
// Value of control parameter `number` into *result (an int for integers and booleans, 8
// bytes for reals and texts; texts interned in the context's model): 0, or 1 for an
// unknown number. Reading iostatus clears it.
int kvgetctrlpar(kvexecctx *ctx, int number, void *result);
// Replaces the parameter number on top of the stack by the parameter's value: 0, or 1
// for an unknown number.
int kvopgetctrlpar(kvexecctx *ctx);
// kvfindvimapar (exported, kvda_rt.h): a parameter's number and type word by name.
// Enumeration: name, default text (always empty) and type word of parameter `index`;
// returns index + 1, or 0 past the last one.
int kvnextctrlpar(int index, const char **name, const char **deftext, int *type);
// The control parameters a host set for a model (KVDAsetctrlpar) given to a run's
// context as it starts, and their release with the model.
void kvapplyhostctrls(kvexecctx *ctx);
void kvfreehostctrls(kvmodel *model);
// -1 no shareable data, 2 using another model's data, 1 data used by others, else 0.
int kvsharingstatus(const kvmodel *model);

// The installation root of a library directory: without a last component lib64 or lib.
std::string kvinstallroot(std::string_view libdir);
// Heap copy (the caller frees it) of directory `name` under the installation root of
// libdir. With exact 0: name64 when it exists, else name when it exists, else libdir
// itself. Null when libdir is unknown or memory is short.
char *kvsubdirof(const char *libdir, const char *name, int exact);
// The same under the runtime library's own installation root.
char *kvlibsubdir(const char *name, int exact);

// A new model with its memory (and a zeroed data area of `length` bytes in *data), a
// lexicon on the parent's, a dictionary, its streams, a number and the empty name.
kvmodel *kvnewmodel(void **data, uint64_t length, int lexsize, int dicosize, kvmodel *parent);
// The memory-use service of type `code` in the model: decision variables and linear
// constraints have fixed ones, user types their entry's, called with the owner's
// context and the type's index. 0, or 1 when the type has none.
int kvgetsizesvc(kvmodel *model, int code, kvsvcsize *fn, void **owner, int *index);
// Unlinks and frees a model without reference counting (failed loads).
void kvfreemodel(kvmodel *model);
// Bytes held by the model's own memory managers (values, records, linked terms).
uint64_t kvmodelmemsize(const kvmodel *model);
// Names a model ("*": a generated name "model_N"). An idle model of that name is
// unloaded and the new one takes its number and place: 0, or 1 (no message: the
// caller names the file) when that model runs or copies keep it.
int kvsetmodname(kvexecctx *ctx, kvmodel *model, const char *name);
// Frees the model's attribute descriptors (hostattr.cpp).
void kvfreeattrs(kvmodel *model);
// Model by exact name (when given), else by number (when not negative); null after
// message 70 or 71 through the context.
kvmodel *kvfindmodel(kvexecctx *ctx, const char *name, int number);
// Drops a reference of the model; the last one resets, unlinks and frees it (event 2
// to the monitor of the context's model): 0, or 1 while the model runs.
int kvunloadmod(kvexecctx *ctx, kvmodel *model);

// ---- Runs (runctl.cpp, runparams.cpp) ----

// Creates the execution context and runs the model's main routine: the status.
int kvrunmain(kvmodel *model, int *exitcode, kvdbgcbfn dbgcb, void *dbgdata);
// Reads a run-parameter string into the model's settings: the value given for
// `workdir`, or null. Warnings 73 and 360 for what it cannot use.
const char *kvsetrunparams(kvmodel *model, const char *params);
// For modules (native-interface slot 75): 0 without a stop request; 128 with one when
// there is no debugger or a hard stop; otherwise the debugger is asked (event 15) and
// the hard stop is the answer.
int kvchkinterrupt(kvexecctx *ctx);
// Internal function 189: passes the popped value to the run monitor (event 5).
int kvmonitorevent(kvexecctx *ctx);

// ---- Copies (modcopy.cpp) and shared data (modshare.cpp) ----

// Copy of model `number`, made from its source (origin links followed): null after a
// message, or for a model that cannot run.
kvmodel *kvclonemodel(kvexecctx *ctx, int number);
// A load by a running model: a copy of loaded model N for the options "!CLONE!" with
// the name "*", the file name N in decimal and no keys; otherwise the BIM file. Event 1
// to the running model's monitor, whose negative answer unloads the new model.
kvmodel *kvloadmodsec(kvexecctx *ctx, const char *fname, const char *name, const char *options, const char *keyarg,
                      const char *keydata, const char *extra);

// The copy starts using its owner's shareable globals: 0, or 1 after message 2.
int startsharing(kvexecctx *ctx, kvmodel *model);
// The model stops using another's data: 0, or 1 when others use its own.
int stopsharing(kvmodel *model);

// Value of an environment variable, null when unset or empty. The text belongs to the
// environment: copy it before the environment changes.
const char *kvgetenv(const char *name);

// Version number of something a model names, for the language's version functions:
// the runtime (null or empty name), "dunvar", a module NAME or NAME.dso, a package
// NAME.bim; -1 when unknown. REQUIRES: main lock held or the model used by one thread.
int kvpkgversion(kvmodel *model, const char *name);

#endif

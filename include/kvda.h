/* Host interface of libkvda_rt: start-up, shut-down and settings (KVDA*).
 * Plain C. Runtime internals used by the compiler and modules are in kvda_rt.h. */
#ifndef KVDA_H
#define KVDA_H

#include <stddef.h>
#include <stdint.h>

#include "kvda_const.h"
#include "kvda_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reference counted: the first call starts the runtime, the last KVDAfinish ends it.
 * 0 success, -1 no thread-local slot, -2 the default streams failed to open. */
KAVRI_EXPORT int KVDAinit(void);
/* 0 success, 1 a model could not be unloaded. */
KAVRI_EXPORT int KVDAfinish(void);
/* Sets the restriction flags once: 0 accepted, 1 refused. */
KAVRI_EXPORT int KVDAsetrestrictions(int flags);
/* Host function called with the message number and text before a fatal message ends
 * the process; null removes it. */
KAVRI_EXPORT void KVDAsetonexit(void (*hook)(int number, const char *text));

/* Module search path: the ';'-separated directories (null: none) followed by the
 * default module directory. */
KAVRI_EXPORT void KVDAsetdsopath(const char *dirs);
/* The module directories separated by ';': 0 done, 1 cut short at the last directory
 * that fitted, -1 when buf is null or len below 2. */
KAVRI_EXPORT int KVDAgetdsopath(char *buf, int len);
/* Default BIM prefix: prefixes separated by "||" (null clears it). */
KAVRI_EXPORT void KVDAsetbimprefix(const char *prefix);
KAVRI_EXPORT const char *KVDAgetbimprefix(void);
/* Locale directory of the message catalogs (null clears it); "" when unset. */
KAVRI_EXPORT void KVDAsetlocaledir(const char *dir);
KAVRI_EXPORT const char *KVDAgetlocaledir(void);
/* Call-stack levels printed after a run-time error: stores max(n, 0) and returns it. */
KAVRI_EXPORT int KVDAsetsdmax(int n);
KAVRI_EXPORT int KVDAgetsdmax(void);
/* Automatic-unloading setting of idle modules. */
KAVRI_EXPORT void KVDAautounloaddso(int on);
/* The runtime's version text. */
KAVRI_EXPORT const char *KVDAgetversion(void);
/* Version numbers (major*1000000 + minor*1000 + release): 0 the runtime, 1 the BIM
 * format, 2 the native interface, 3 the product family; 0 for any other kind. */
KAVRI_EXPORT int KVDAgetversions(int kind);

/* ---- Models ---- */

struct kvmodel;

/* Loads the BIM file `fname` (with the packages it imports) as a model named `name`
 * (null: the name the file gives, "*": a generated name "model_N"): the model, or null
 * after the messages that say why. An idle model already holding that name is unloaded
 * and the new one takes its number: a host pointer to the old model dangles then. */
KAVRI_EXPORT struct kvmodel *KVDAloadmod(const char *fname, const char *name);
/* The same with loader options (letters c, V, T, l, h, F; others give a warning), the key
 * argument (a key text, or a key file name with F), key data and an extra argument. */
KAVRI_EXPORT struct kvmodel *KVDAloadmodsec(const char *fname, const char *name, const char *options,
                                            const char *keyarg, const char *keydata, const char *extra);

/* Debugger callback: (debugger data, event or status, model-wide line index) -> answer. */
typedef int (*kvdbgcb)(void *data, int event, int line);
/* Run monitor: (monitor data, event, event record, record size) -> answer. Events: 1 a
 * running model loaded or copied a model (record: that model), 2 a running model released
 * a model (record: that model), 3 a run starts (record: kvrunevent; a positive answer
 * takes the debugger back from the record, a negative one cancels the run and becomes
 * its result), 4 a run ended (record: kvrunevent with the result), 5 the model sent a
 * value (record: {model, 8-byte value}). */
typedef int (*kvmonitor)(void *data, int event, void *record, int size);
typedef struct kvrunevent {
  struct kvmodel *model;
  kvdbgcb dbgcb;
  void *dbgdata;
  int status;
} kvrunevent;

/* Runs the model's main routine after a reset; the parameter string gives values to
 * model, module and package parameters (name=value items separated by commas). Result:
 * 0 normal end or exit (the exit code in *exitcode), -1 not runnable, 10 already running,
 * 11 error, 13 default streams, 128 stopped, a negative answer of the monitor, or
 * another status of the machine. */
KAVRI_EXPORT int KVDArunmod(struct kvmodel *model, int *exitcode, const char *params);
KAVRI_EXPORT int KVDAdbg_runmod(struct kvmodel *model, int *exitcode, const char *params, kvdbgcb dbgcb, void *dbgdata);
/* From any thread: asks the running model to stop (status 128); the hard form also
 * skips the debugger. */
KAVRI_EXPORT void KVDAstoprunmod(struct kvmodel *model);
KAVRI_EXPORT void KVDAtermrunmod(struct kvmodel *model);
/* 1 while the model runs and no stop is pending. */
KAVRI_EXPORT int KVDAisrunmod(struct kvmodel *model);
KAVRI_EXPORT void KVDAsetmonitor(struct kvmodel *model, kvmonitor monitor, void *data);
/* Sets a runtime control parameter (zerotol, realfmt, ioctrl, ...) for the model's runs
 * from its text: 0, or 1 while it runs, for a name that is unknown or read-only, or a
 * value the parameter does not take. */
KAVRI_EXPORT int KVDAsetctrlpar(struct kvmodel *model, const char *name, const char *value);
/* Drops the data of the last run: 0, or 1 while it runs or when its shared data is in use. */
KAVRI_EXPORT int KVDAresetmod(struct kvmodel *model);

/* Model by exact name (when given), else by number (when not negative); null after a
 * message. */
KAVRI_EXPORT struct kvmodel *KVDAfindmod(const char *name, int number);
/* Next model in the list (decreasing numbers), the first for null. */
KAVRI_EXPORT struct kvmodel *KVDAgetnextmod(struct kvmodel *model);
/* Property code | code block index << 16: 0 block name, 1 number, 2 version, 3 and 4
 * the block's second and third texts, 5 memory (8 bytes), 6 number of blocks, 7 time
 * stamp (8 bytes), 11 security bits, 12 signer identifier, 13 type codes in use, 15 the
 * model's name, 16 lowest runtime version. 0, or 1 for another code or block. */
KAVRI_EXPORT int KVDAgetmodprop(struct kvmodel *model, int code, void *value);
/* Drops one reference of the model; the last one unloads it: 0, or 1 while it runs.
 * Loading a model under the name of an idle model unloads that model the same way:
 * a host pointer to it dangles afterwards. */
KAVRI_EXPORT int KVDAunloadmod(struct kvmodel *model);

/* Appends name=value to a run-parameter string in a heap block (*buf of *size bytes, may
 * be null and 0), quoting the value when needed: 0, or 1 out of memory (buffer kept). */
KAVRI_EXPORT int KVDAaddparamstr(char **buf, size_t *size, const char *item);

/* ---- Identifiers and types ---- */

union kvvalue;
/* Kind word of a model identifier (0 unknown) and its value into *out (may be null).
 * While the model runs, the locals of the inspected routine (compiled with debug
 * information) come before the globals. */
KAVRI_EXPORT int KVDAfindident(struct kvmodel *model, const char *name, union kvvalue *out);
/* Names of the model's identifiers, hidden ones skipped; start with *iter 0. */
KAVRI_EXPORT const char *KVDAgetnextident(struct kvmodel *model, uint64_t *iter);
/* Type code of a type name ("any" too), -1 when unknown. */
KAVRI_EXPORT int KVDAfindtypecode(struct kvmodel *model, const char *name);
/* The model's parameter names; start with *iter 0. */
KAVRI_EXPORT const char *KVDAgetnextparam(struct kvmodel *model, uint64_t *iter);
/* Parameters of a package: the next index, 0 at the end. */
KAVRI_EXPORT uint64_t KVDAgetnextpkgparam(struct kvmodel *model, uint64_t index, const char **name,
                                          const char **defvalue, int *type);
/* Declared but undefined symbols of a package: the next iterator, 0 at the end. */
KAVRI_EXPORT uint64_t KVDAgetnextreq(struct kvmodel *model, uint64_t iter, const char **name, int *type, void **info);
/* Modules and packages the model depends on (kind 0 module, 1 or 2 package): the next
 * iterator, null at the end; start with null. */
KAVRI_EXPORT void *KVDAgetnextdep(struct kvmodel *model, void *iter, const char **name, int *version, int *kind);
/* Text of a value of type typecode into buf: a module type's own text when it gives one
 * here, a routine reference's routine, a union's basic content, else the address. The
 * length. */
KAVRI_EXPORT int KVDAdsotyptostr(struct kvmodel *model, int typecode, void *value, char *buf, int size);
/* Property of a user type: 0 ok, 1 not available, -1 unknown type. */
KAVRI_EXPORT int KVDAgettypeprop(struct kvmodel *model, int typecode, int prop, void *out);

/* Attributes of objects: readers of the model's modules ("getNAME" routines of one
 * object) and the built-in ones (sol, rcost, dual, slack, act, type, struct, eltype,
 * typeid). Descriptor of type code typecode (0: any value) and name, or null. */
struct kvattrdesc;
KAVRI_EXPORT struct kvattrdesc *KVDAfindattrdesc(struct kvmodel *model, int typecode, const char *attr);
/* In name order; start with null: the next descriptor with its type code, name and
 * result type, null at the end. */
KAVRI_EXPORT struct kvattrdesc *KVDAgetnextattrdesc(struct kvmodel *model, struct kvattrdesc *prev, int *typecode,
                                                    const char **name, int *type);
/* Reads an attribute of obj into *out: its result type, 0 failed, -1 no stack room. */
KAVRI_EXPORT int KVDAgetattr(struct kvmodel *model, struct kvattrdesc *desc, void *obj, union kvvalue *out);

/* ---- Solutions of the model's current problem ---- */

struct kvmpvar;
struct kvlinctr;
KAVRI_EXPORT double KVDAgetobjval(struct kvmodel *model);
KAVRI_EXPORT double KVDAgetvsol(struct kvmodel *model, struct kvmpvar *var);
KAVRI_EXPORT double KVDAgetrcost(struct kvmodel *model, struct kvmpvar *var);
KAVRI_EXPORT double KVDAgetcsol(struct kvmodel *model, struct kvlinctr *ctr);
KAVRI_EXPORT double KVDAgetdual(struct kvmodel *model, struct kvlinctr *ctr);
KAVRI_EXPORT double KVDAgetslack(struct kvmodel *model, struct kvlinctr *ctr);
KAVRI_EXPORT double KVDAgetact(struct kvmodel *model, struct kvlinctr *ctr);
/* The problem's status, -1 without model or problem. */
KAVRI_EXPORT int KVDAgetprobstat(struct kvmodel *model);
/* Row of a constraint of the current problem, column of a variable; -1 when it has none
 * there or there is no problem. */
KAVRI_EXPORT int KVDAgetctrnum(struct kvmodel *model, struct kvlinctr *ctr);
KAVRI_EXPORT int KVDAgetvarnum(struct kvmodel *model, struct kvmpvar *var);
/* Formats a real with a real format (null: the default) into buf: the length. */
KAVRI_EXPORT int KVDArealtostr(char *buf, unsigned len, const char *fmt, double x);

/* ---- Values ---- */

#include <stdint.h>

struct kvmodel;
struct kvset;

/* Value cell: one 8-byte value as a model holds it. Integers and booleans in `i` (low
 * 4 bytes); reals in `r`; strings in `s` (interned in the model's lexicon, null is the
 * empty string); every other value in `p` (its record, null when not initialised). */
typedef union kvvalue {
  int32_t i;
  double r;
  const char *s;
  void *p;
} kvvalue;

/* Index of a value in a set, or -1; never adds. A string is looked up in the model's
 * lexicon first. Integers of a range set are their own index. */
KAVRI_EXPORT int KVDAgetelsetndx(struct kvmodel *model, struct kvset *set, kvvalue *value);
/* Element at an index into *value: value, or null after a message. */
KAVRI_EXPORT kvvalue *KVDAgetelsetval(struct kvset *set, int ndx, kvvalue *value);
KAVRI_EXPORT int KVDAgetfirstsetndx(struct kvset *set);
/* First index + size - 1. */
KAVRI_EXPORT int KVDAgetlastsetndx(struct kvset *set);
KAVRI_EXPORT int KVDAgetsetsize(struct kvset *set);
/* The set's type word: element type, flags, type code. */
KAVRI_EXPORT int KVDAgetsettype(struct kvset *set);

struct kvrefcsr;
struct kvprocref;

/* Base value of a reference cursor. */
KAVRI_EXPORT void *KVDAcsrtoref(struct kvmodel *model, struct kvrefcsr *entry);
/* Signature text, parameter count and type (result type, constant bit, signature
 * flags) of a procedure reference; null out-pointers are skipped. Returns 0. */
KAVRI_EXPORT int KVDAgetprocinfo(struct kvprocref *ref, const char **sig, int *nparams, int *type);
/* Next overload of a static reference to a named model routine, or null (at the end,
 * for counted references and for null). */
KAVRI_EXPORT struct kvprocref *KVDAgetnextproc(struct kvprocref *ref);

/* ---- End of values ---- */

/* ---- Modules ---- */

struct kvdsorec;
struct kvdsointer;

/* The loaded module of that exact name, or null. */
KAVRI_EXPORT struct kvdsorec *KVDAfinddso(const char *name);
/* The module after m in the module list, the first for null; null at the end. */
KAVRI_EXPORT struct kvdsorec *KVDAgetnextdso(struct kvdsorec *m);
/* Loads a module (any version) without keeping a reference: it stays loaded until an
 * idle clean-up unloads it. Null when it cannot be loaded (reported). */
KAVRI_EXPORT struct kvdsorec *KVDApreloaddso(const char *name);
/* Unloads at once every module without references that may be unloaded when idle. */
KAVRI_EXPORT void KVDAflushdso(void);
/* Registers a module linked into the host (init: its entry point) or, without one, loads
 * it from the search path; such a module is never unloaded while the library runs.
 * 0 ok, 1 re-registration refused, 2 initialisation failed or refused by restrictions,
 * 3 unsupported interface version, 4 not found or not a module. */
KAVRI_EXPORT int KVDAregstatdso(const char *name, int (*init)(const void *const *nitable, int *ifversion, int *version,
                                                              struct kvdsointer **table));
/* Module property prop into *out: 0 ok, 1 unknown property or null module. */
KAVRI_EXPORT int KVDAgetdsoprop(struct kvdsorec *m, int prop, void *out);
/* Constants of a module from index 0: the next index, 0 past the end. Index 0 with a
 * null name gives the number of constants in *v (type 1) and returns 0. */
KAVRI_EXPORT uint64_t KVDAgetnextdsoconst(struct kvdsorec *m, uint64_t index, const char **name, int *type, kvvalue *v);
/* Named routines of a module: the next index, 0 past the end. */
KAVRI_EXPORT uint64_t KVDAgetnextdsoproc(struct kvdsorec *m, uint64_t index, const char **name, const char **sig,
                                         int *nparams, int *type);
/* Types of a module with their property words: the next index, 0 past the end. */
KAVRI_EXPORT uint64_t KVDAgetnextdsotype(struct kvdsorec *m, uint64_t index, const char **name, int *props);
/* Parameters of a module (null: the runtime's control parameters): the next index, 0
 * at the end. */
KAVRI_EXPORT uint64_t KVDAgetnextdsoparam(struct kvdsorec *m, uint64_t index, const char **name, const char **descr,
                                          int *typeflags);
/* Modules a module needs: null starts; the next iterator, null at the end. */
KAVRI_EXPORT void *KVDAgetnextdsodep(struct kvdsorec *m, void *iter, const char **name);
/* Annotations of a module whose name starts with prefix, sorted by name, as name/value
 * pairs in out (at most n texts): twice the number of matching pairs. */
KAVRI_EXPORT int KVDAgetdsoannotations(struct kvdsorec *m, const char *prefix, const char **out, int n);
/* The modules a model uses, from index 0: the next index, 0 (and *out null) at the end. */
KAVRI_EXPORT int KVDAgetnextmoddso(struct kvmodel *model, int index, struct kvdsorec **out);
/* Value of a parameter of a module (null: a runtime control parameter) for a model:
 * 0 ok, 1 failed. */
KAVRI_EXPORT int KVDAgetdsoparam(struct kvmodel *model, struct kvdsorec *m, const char *name, int *typeflags,
                                 kvvalue *out);

/* ---- End of modules ---- */

/* ---- Problems ---- */

/* Components of a problem type: stores the next component code (0 the base problem)
 * and returns the next iterator, 0 at the end or for a type that is not a problem type.
 * Start with 0. */
KAVRI_EXPORT int KVDAgetnextpbcomp(struct kvmodel *model, int iterator, int type, int *component);
/* Problem that later solution queries read (type 0: the main problem): 0, or 1 when the
 * model runs, never ran, or the type or value does not fit. */
KAVRI_EXPORT int KVDAselectprob(struct kvmodel *model, int type, void *value);

/* ---- End of problems ---- */

/* ---- Arrays ---- */

struct kvarray;

/* Value of a cell (index tuple: one index per dimension); the find status: 0, 11 after
 * a message, 1 refused. A cell never written reads as 0, 0.0 or null. */
KAVRI_EXPORT int KVDAgetarrval(struct kvarray *array, const int *tuple, kvvalue *value);
/* Copies one set pointer per dimension into sets. */
KAVRI_EXPORT void KVDAgetarrsets(struct kvarray *array, struct kvset **sets);
KAVRI_EXPORT int KVDAgetarrdim(struct kvarray *array);
KAVRI_EXPORT int KVDAgetarrtype(struct kvarray *array);
/* Cells held; sparse block storage: the product of the set sizes, -1 beyond 32 bits. */
KAVRI_EXPORT int KVDAgetarrsize(struct kvarray *array);
/* 0 when every index lies in its set's range (dynamic sets always pass), else 1. */
KAVRI_EXPORT int KVDAchkarrind(struct kvarray *array, const int *tuple);
/* -1, 0 or 1: decided at the first difference among the first n - 1 positions, else
 * at position n - 1. */
KAVRI_EXPORT int KVDAcmpindices(int n, const int *a, const int *b);
/* Tuples of the sets' ranges: 0, or 1 when a set is empty or after the last tuple. */
KAVRI_EXPORT int KVDAgetfirstarrentry(struct kvarray *array, int *tuple);
KAVRI_EXPORT int KVDAgetlastarrentry(struct kvarray *array, int *tuple);
KAVRI_EXPORT int KVDAgetnextarrentry(struct kvarray *array, int *tuple);
/* Existing cells in ascending order: 0, or 1 when there is none or after the last. */
KAVRI_EXPORT int KVDAgetfirstarrtruentry(struct kvarray *array, int *tuple);
KAVRI_EXPORT int KVDAgetnextarrtruentry(struct kvarray *array, int *tuple);

/* ---- End of arrays ---- */

/* ---- Lists, records and unions ---- */

struct kvlist;
struct kvunion;

/* Node after elt (the first for null), null at the end; stores the element's type word
 * and value (4 bytes for integers and booleans, else 8). */
KAVRI_EXPORT void *KVDAgetnextlistelt(struct kvlist *list, void *elt, int *type, kvvalue *value);
/* The same towards the front, starting from the last node. */
KAVRI_EXPORT void *KVDAgetprevlistelt(struct kvlist *list, void *elt, int *type, kvvalue *value);
KAVRI_EXPORT int KVDAgetlistsize(struct kvlist *list);
/* The list's type word: element type (0 untyped), flags, type code. */
KAVRI_EXPORT int KVDAgetlisttype(struct kvlist *list);

/* Field number field (0-based, declaration order) of a record of type code rectype into
 * *out: integers and booleans as 32 bits, others as 8 bytes (no reference added). */
KAVRI_EXPORT kvvalue *KVDAgetfieldval(struct kvmodel *model, int rectype, void *record, int field, kvvalue *out);
/* Field enumeration: start with a null iterator; stores the field's name, type word and
 * index and returns the next iterator, null at the end or for a type without fields. */
KAVRI_EXPORT void *KVDAgetnextfield(struct kvmodel *model, void *iterator, int rectype, const char **name, int *type,
                                    int *index);

/* The held value's type as a standard type word (-1 empty, -2 not expressible). */
KAVRI_EXPORT int KVDAgetuntype(struct kvunion *u);
/* The held type code, -1 when empty. */
KAVRI_EXPORT int KVDAgetuntypeid(struct kvunion *u);
/* The union's own type code. */
KAVRI_EXPORT int kvgetuntypeself(struct kvunion *u);
/* Copies the held value into *out and returns its type (0 empty). */
KAVRI_EXPORT int KVDAgetunvalue(struct kvmodel *model, struct kvunion *u, kvvalue *out);
/* Accepted member types: start with 0; stores the next code and returns the next
 * iterator, 0 at the end or for a type that is not a union type. */
KAVRI_EXPORT int KVDAgetnextuncomptype(struct kvmodel *model, int iterator, int utype, int *type);

/* ---- End of lists, records and unions ---- */

/* ---- Annotations of models ---- */

/* Annotations of an identifier (null or empty: of the model) whose name starts with
 * prefix (all for null or empty), sorted by name, as name/value pairs in out while they
 * fit in the largest even count not above n: twice the number of matching pairs. */
KAVRI_EXPORT int KVDAgetannotations(struct kvmodel *model, const char *ident, const char *prefix, const char **out,
                                    int n);
/* Names of the annotated identifiers; start with *iter 0; null at the end. */
KAVRI_EXPORT const char *KVDAgetnextanident(struct kvmodel *model, uint64_t *iter);

/* ---- End of annotations of models ---- */

/* ---- Streams ---- */

struct kviodrv;

/* Enumeration of the registered drivers (hidden ones excluded): the next record after
 * drv (null: the first), null at the end. Null out-pointers are skipped. */
KAVRI_EXPORT struct kviodrv *KVDAgetnextiodrv(struct kviodrv *drv, const char **name, const char **modname,
                                              const char **info);

/* ---- End of streams ---- */

/* ---- Dates and files ---- */

/* Day number (days since 1 January 1970, proleptic Gregorian) of a date. Days run over
 * into the neighbouring months (day 0 is the last day of the previous month); months
 * outside 1 to 12 run over into the neighbouring years. */
KAVRI_EXPORT int KVDAdate2jdn(int year, int month, int day);
/* Date of a day number; returns the day of the month. Null out-pointers are skipped. */
KAVRI_EXPORT int KVDAjdn2date(int jdn, int *year, int *month, int *day);
/* Current day number and milliseconds since midnight: local time when local is 1,
 * else UTC. */
KAVRI_EXPORT void KVDAtime(int *jdn, int *ms, int local);
/* Directory of the runtime library, "" when unknown. */
KAVRI_EXPORT const char *KVDAgetlibpath(void);
/* Default working directory, or null. The text stays valid. */
KAVRI_EXPORT const char *KVDAgetdefworkdir(void);
/* Sets (null or blank: clears) the default working directory: 0 done, 1 refused. */
KAVRI_EXPORT int KVDAsetdefworkdir(const char *dir);
/* Expands a file name ("tmp:" and a leading ":" understood) into buf and checks it for
 * reading (KVPATH_READ) or writing (KVPATH_WRITE); KVPATH_EXPAND only expands. 0 allowed,
 * 1 forbidden, -1 invalid name, -2 too long or no working directory, -3 unknown prefix. */
KAVRI_EXPORT int KVDApathcheck(const char *name, char *buf, int len, int mode);
/* Removes the temporary directory: 0 done or none, 1 failed or kept because the
 * default working directory lies inside it. */
KAVRI_EXPORT int KVDAremovetmpdir(void);

/* ---- End of dates and files ---- */

/* ---- Default streams and memory blocks ---- */

#include <stdint.h>

/* A block of bytes handed between the runtime and its host or modules ("mem:&ADDR"
 * names it). Valid when empty (all 0) or when the token matches the descriptor's
 * address, data and size; a model may name an empty one only after kvsetupmemblk
 * registered it. Data lives on the C heap (malloc): the runtime grows and frees it. */
typedef struct kvmemblkdesc {
  void *data;
  uint64_t size;
  uint64_t token;
} kvmemblkdesc;

/* Changes a default stream name of a model (null: the runtime's): which 0 input, 2
 * output (+F_LINBUF line-buffered), 8 error. 0 done, 1 refused (model running, or for
 * the runtime's names any model loaded) or the error stream failed to open. */
KAVRI_EXPORT int KVDAsetdefstream(struct kvmodel *model, int which, const char *name);
/* Frees a descriptor's data, empties it and ends its registration: 0, or 1 for null or
 * an invalid token. */
KAVRI_EXPORT int KVDAfreememblk(kvmemblkdesc *desc);

/* ---- End of default streams and memory blocks ---- */

/* ---- Problem export ---- */

struct kvlinctr;
/* Writes the model's last problem as LP or MPS: letters p (maximise), m (MPS), s
 * (generated names), x (hexadecimal MPS numbers); obj a constraint, (void *)1 for the
 * problem's own objective, or null. 11 when the model never started a run or runs now;
 * 13 when the file cannot be written. */
KAVRI_EXPORT int KVDAexportprob(struct kvmodel *model, const char *letters, const char *file, struct kvlinctr *obj);

/* ---- Callback streams ---- */

/* Writes the stream name "cb:FN/VALUE" of a host function and its value into buffer
 * (size bytes, cut as snprintf does) and hands them to the host's models: a model may
 * open a cb name only when the host built it here or opened it itself. Returns the
 * length of the whole name, -1 for a null function. */
KAVRI_EXPORT int KVDAcb_makename(char *buffer, int size, void *fn, void *value);

/* The stream on which a host function answers an initialisations from of the cb driver.
 * Each send returns 0 buffered, 1 value complete, 2 no value awaited (or tokens left
 * over), -1 the read failed. A control code above 120 only processes what is buffered. */
struct kvcbstream;
KAVRI_EXPORT int KVDAcb_sendctrl(struct kvcbstream *cbs, int code, int flush);
KAVRI_EXPORT int KVDAcb_sendint(struct kvcbstream *cbs, int value, int flush);
KAVRI_EXPORT int KVDAcb_sendreal(struct kvcbstream *cbs, double value, int flush);
/* A negative length: up to the terminating zero. */
KAVRI_EXPORT int KVDAcb_sendstring(struct kvcbstream *cbs, const char *text, int length, int flush);

/* ---- End of callback streams ---- */

/* ---- Debugger interface ----
 * Line indexes number the line-table entries of all code blocks of a model in order.
 * Breakpoints and the end-of-run flag (-1) are set and cleared between callbacks or
 * while the model does not run. */
KAVRI_EXPORT int KVDAdbg_setbrkp(struct kvmodel *model, int lndx);
KAVRI_EXPORT int KVDAdbg_clearbrkp(struct kvmodel *model, int lndx);
/* -1: the current line, -2: the last line of the model's own code. With `file` the
 * source line and file, without it the line's number within its code block. */
KAVRI_EXPORT int KVDAdbg_getlocation(struct kvmodel *model, int lndx, int *line, const char **file);
KAVRI_EXPORT int KVDAdbg_getnblndx(struct kvmodel *model);
KAVRI_EXPORT int KVDAdbg_getlndx(struct kvmodel *model, int *count, int *lines, int *fcount, const char **files);
KAVRI_EXPORT int KVDAdbg_findproclndx(struct kvmodel *model, struct kvprocref *ref);
KAVRI_EXPORT int KVDAdbg_findprocblklndx(struct kvmodel *model, struct kvprocref *ref, int *blockline);
/* Selects the frame `level` calls up as the inspected one: its line index (2147483647
 * without one) or -1. */
KAVRI_EXPORT int KVDAdbg_setstacklev(struct kvmodel *model, int level);
/* Local names of the inspected frame's position, innermost block first; start and end
 * with *cursor 0. */
KAVRI_EXPORT const char *KVDAdbg_getnextlocal(struct kvmodel *model, int *cursor);

/* ---- Compilation (libkvda_mc) ---- */

struct kvexecctx;

/* Compiles a model or package source into a BIM file. options: letters of the compile
 * options (null: none); destination null: the source name with the extension "bim";
 * comment: text stored in the file (null: empty); password: the password text, or with
 * option F the file that holds it; privkey: signing key; pubkeys: file of public keys.
 * ctx: the calling model's context or null. 0 success, 1 the source has errors, 2 code
 * generation failed (or warnings under option we), 3 an output or security step failed. */
KAVRI_EXPORT int kvcompmod(struct kvexecctx *ctx, const char *options, const char *source, const char *destination,
                           const char *comment, const char *password, const char *privkey, const char *pubkeys);
KAVRI_EXPORT int KVDAcompmod(const char *options, const char *source, const char *destination, const char *comment);
KAVRI_EXPORT int KVDAcompmodsec(const char *options, const char *source, const char *destination, const char *comment,
                                const char *password, const char *privkey, const char *pubkeys);
/* Compiles into memory, loads, runs and (unless out is given) unloads: the run status;
 * the negated compile result when compiling fails; 0 for a parse-only option string;
 * -5 when the load fails. */
KAVRI_EXPORT int KVDAexecmod(const char *options, const char *source, const char *parameters, int *returned,
                             struct kvmodel **out);

/* ---- End of compilation ---- */

#ifdef __cplusplus
}
#endif

#endif

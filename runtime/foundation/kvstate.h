// The runtime's core records: operand-stack slot, type entry, execution context,
// routine frame, code block, loaded model and module record. Every layer of the
// runtime reads them, so they sit at the bottom and include nothing of the layers
// above; the loader, interpreter and module manager fill them in place (add fields
// here, never a parallel copy). Not for: the services that build or run them
// (runtime/exec/kvexec.h).
#ifndef KVDA_RUNTIME_FOUNDATION_KVSTATE_H
#define KVDA_RUNTIME_FOUNDATION_KVSTATE_H

#include <cstddef>
#include <cstdint>

#include "kvda.h"
#include "kvda_ni.h"
#include "kvda_rt.h"
#include "runtime/foundation/cfmtreal.h"

struct kvlexicon;
struct kvdico;
struct kvstreamset;
struct kvhashmap;

// The 32-bit integer (or boolean) that a slot holds.
inline int kvint(const kvslot *slot) { return static_cast<int32_t>(slot->i); }

// Type services of a type entry; runtime/values/valmodel.h states their contract.
// `ndx` holds the type's table index in bits 0-11 and a mode in bits 12-16.
typedef void *(*kvsvccreate)(kvexecctx *ctx, void *modctx, void *value, int ndx);
typedef void (*kvsvcdelete)(kvexecctx *ctx, void *modctx, void *value, int ndx);
typedef int (*kvsvccopy)(kvexecctx *ctx, void *modctx, void *target, void *source, int ndx);
typedef int (*kvsvccompare)(kvexecctx *ctx, void *modctx, void *a, void *b, int ndx);
typedef int64_t (*kvsvcsize)(kvexecctx *ctx, void *modctx, void *value, int ndx);
typedef int (*kvsvctostring)(kvexecctx *ctx, void *modctx, void *value, char *buf, int len, int ndx);
typedef int (*kvsvcfromstring)(kvexecctx *ctx, void *modctx, void *value, const char *text, int ndx, const char **end);

// Type entry: one per type of a loaded model (128 bytes, 16 slots of 8 bytes).
struct kvutype {
  void **owner;          // 0: cell holding the defining module's context (null cell: runtime)
  kvsvccreate create;    // 1
  kvsvcdelete del;       // 2
  kvsvccopy copy;        // 3
  kvsvccompare compare;  // 4
  kvsvcsize size;        // 5
  uint32_t type;         // 6 low: definition's type word with the code in bits 20-31
  int32_t index;         // 6 high: problem-component position, -1 when none
  const void *name;      // 7: interned name, or the module's type record (kvdsotype)
  union {                // 8
    kvsvctostring tostring;
    int64_t nbdim;    // arrays: number of index sets
    int64_t recsize;  // records: value size
  };
  union {  // 9
    kvsvcfromstring fromstring;
    void *ndxsets;  // arrays: the index sets once resolved
  };
  union {  // 10: a module type's create, else kind data
    kvsvccreate modcreate;
    void *data10;
  };
  union {  // 11: a module type's delete, else kind data
    kvsvcdelete moddelete;
    void *data11;
  };
  void *data[4];  // 12-15: kind data
};
static_assert(sizeof(kvutype) == 128);
static_assert(offsetof(kvutype, type) == 48 && offsetof(kvutype, name) == 56);
static_assert(offsetof(kvutype, data) == 96);

// Control-parameter flag word bits of an execution context.
enum : int {
  KVCTX_IOCTRL = 0x1,
  KVCTX_READCNT = 0x2,
  KVCTX_UTC = 0x4,
  KVCTX_AUTOFINAL = 0x8,
  KVCTX_RECLOC = 0x10,
  KVCTX_COMMAWARNED = 0x20,  // the text data reader's comma warning was shown
  KVCTX_MATHCTRL = 0x40,
  KVCTX_DYNIDXSORT = 0x80,
  KVCTX_TXTZTOL = 0x100,
};

inline constexpr double kvdefzerotol = 1e-13;
inline constexpr const char *kvdefrealfmt = "%.10g";
inline constexpr int kvtmpstackslots = 8;

struct kvcodeblock;
struct kvframe;

// Debugger callback: (debugger data, event or status, model-wide line index) -> answer.
typedef int (*kvdbgcbfn)(void *data, int event, int line);

// Execution context: one per run of a model on one thread, or a temporary one. It lives
// on the running thread's stack; nothing in it is shared with other threads.
struct kvexecctx {
  // The first five fields are the head that modules read (kvctxhead in kvda_ni.h: stack,
  // model, problem components): their order is fixed.
  kvslot *sp;  // top slot: operands are popped and results pushed here
  kvslot *stackbase;
  kvslot *stackend;  // one past the last usable slot
  struct kvmodel *model;
  void **probslots;  // current base problem, then one slot per problem-type entry
  kvmeman mm;        // stack discipline: kvctxalloc / kvctxfree
  double zerotol;
  const char *realfmt;
  int realfmtflags;             // 0 for an ordinary printf format
  kvrealfmtcache realfmtcache;  // realfmt parsed, as it was set
  int flags;                    // KVCTX_* bits
  int nbread;                   // values read by the last initialisations from
  int iostatus;                 // IOERR_IN / IOERR_OUT
  int maxunsorted;              // 0 until the main problem is created
  int curline;                  // current source position (line index), above 0 while known
  void *probframetop;
  void *probframefirst;
  void *probframeanchor;
  const char *localedir;  // interned, null until computed
  const char *bimprefix;  // control parameter bimprefix as set by the run, else null
  // Interpreter state.
  kvframe *frame;         // current routine frame, null outside kvexecproc
  int status;             // final status once the run ended, else 0
  int exitcode;           // value given to exit
  const char *nativelow;  // lowest native stack address a routine may reach (0: not known yet)
  // Debugger hooks (kept by the debugger interface; the interpreter reads them).
  void *dbgdata;
  kvdbgcbfn dbgcb;
  kvframe *stepframe;                // frame of a step-over or step-out request
  kvframe *dbgframe;                 // frame inspected while a callback runs
  const uint32_t *runto;             // line marker at which to stop, or null
  int stepmode;                      // 0 run, 1 step into, 2 step over, 3 step out
  kvslot tmpstack[kvtmpstackslots];  // the stack of a temporary context
};
static_assert(offsetof(kvexecctx, sp) == 0 && offsetof(kvexecctx, stackbase) == 8 &&
              offsetof(kvexecctx, stackend) == 16 && offsetof(kvexecctx, model) == 24 &&
              offsetof(kvexecctx, probslots) == 32);
static_assert(offsetof(kvexecctx, sp) == offsetof(kvctxhead, stacktop));
static_assert(offsetof(kvexecctx, stackbase) == offsetof(kvctxhead, stackbase));
static_assert(offsetof(kvexecctx, stackend) == offsetof(kvctxhead, stacklimit));
static_assert(offsetof(kvexecctx, model) == offsetof(kvctxhead, model));
static_assert(offsetof(kvexecctx, probslots) == offsetof(kvctxhead, pbcomps));

// Frame of one active routine, on the native stack of kvexecproc and linked through the
// context's `frame`. Slot k (from 1) of the routine is locals[k]: arguments first.
struct kvframe {
  kvslot *locals;
  int nslots;          // the routine's slots, 1 to nslots: arguments, then locals
  const uint32_t *ip;  // instruction being executed (kept at calls and stops)
  int line;            // line index within the code block, -1 before the first marker
  const kvcodeblock *block;
  void *memmark;    // position of the context memory at entry (null: it was empty)
  kvframe *caller;  // null for the outermost routine of a run or native call
};

// Code block: the code of one BIM file of a load, with the tables the interpreter reads.
// Built by the loader; the debugger reads it too.
struct kvcodeblock {
  // Instruction words (the debugger sets breakpoint bits). The word after the last,
  // code[codewords], must be readable and hold an unrecognised instruction (code byte
  // 172): a jump to the last word or code running off the end then stops with status 1
  // instead of reading past the block.
  uint32_t *code;
  uint32_t codewords;
  struct kvmodroutine *routines;  // bound routine table, indexed by modcall operands
  int nbroutines;                 // entries after the default entry 0
  void **globals;                 // global address table, indexed by global reference
  int nbglobals;
  const int32_t *typemap;  // file type code - 10 -> model-wide type code (-1 unknown)
  int nbtypemap;
  const char **files;  // source file names of the line table
  int nbfiles;
  const uint32_t *lines;    // per line index: source line (bits 0-23), file (bits 24-31)
  const uint32_t *lineofs;  // per line index: code offset of its marker, ascending
  int nblines;
  int baseline;      // first line index of the block in the model-wide numbering
  int haslines;      // the word at the first marker offset is a line marker
  int fused;         // the loader fused instruction sequences (runtime/exec/codefuse.h)
  const char *name;  // model or package name ("(none)" when the file gives none)
  // What the loader keeps beside (model properties, copies, the debugger).
  char *constdata;   // constant region (start of the file's data area)
  char *globregion;  // global region
  uint64_t codebytes;
  uint64_t globbytes;
  struct kvdefblk {
    uint32_t offset;  // in the constant region
    uint32_t count;   // reference words
  } * defblocks;      // deferred reference blocks (kind 9)
  int nbdefblocks;
  int defwords;
  const char *text2;  // may carry ",mv" and a minimum runtime version
  const char *text3;
  unsigned char signer[16];
  struct kvhte **symbols;  // one entry per symbol record read
  int nbsymbols;
  int version;   // own version (header, bits 0-29)
  int security;  // KVCB_* bits
  int nbshared;  // words of `shared`: pairs {type word, offset in globregion}
  uint32_t *shared;
  int64_t timestamp;        // seconds
  kvdico *dico;             // the model's dictionary (block 0) or the package's own
  int *lineblks;            // per line: number of the first debug block covering it (0: none)
  const uint32_t *dbgblks;  // three words per debug block
  int nbdbgblks;
};

// Bound routine: function(context, content of the cell). For a module routine the cell
// holds the module's per-run context; for a model routine bound through a function
// reference the function is kvexecbound and the cell holds the routine header.
typedef int (*kvboundfn)(kvexecctx *ctx, void *cell);
struct kvmodroutine {
  void *fn;  // a kvboundfn
  void **ctxcell;
};

// Security bits of a code block.
enum : int { KVCB_ENCRYPTED = 1, KVCB_SIGNED = 2, KVCB_VERIFIED = 4, KVCB_UNVERIFIED = 8 };

// Model flags.
enum : int { KVMOD_FORWARD = 0x1, KVMOD_NORUN = 0x2, KVMOD_RESET = 0x4, KVMOD_SHARED = 0x8 };

// A run-parameter setting {name, value text}; the newest setting of a name first.
struct kvparsetting {
  const char *name;  // interned
  const char *value;
  kvparsetting *next;
};

struct kvprocref;

// Parameter settings of one package, applied once by the package's start
// (internal function kvoppkgparams).
struct kvpkgparams {
  const char *pkgname;  // interned
  const char **table;   // the package's parameter codes, sorted: name + one letter
  int tablelen;
  kvprocref *setter;     // first overload of the package's "setparam"
  kvprocref *byType[4];  // overload for "si", "sr", "ss", "sb", found on first use
  kvparsetting *settings;
  kvpkgparams *next;
};

struct kvreftab;

// A loaded model. The record lives in its own general memory manager (`mem`), followed
// there by the data area of code block 0. The fields the model record defines come in
// its order and under its names. The run-time words the record leaves to the
// implementation sit at its run-time slots (after `pkgnames`, before `nbmsgdom` and
// after `dbgflags`).
struct kvmodel {
  const char *name;            // the model's name (interned, or in `mem`)
  struct kvmodel *origin;      // the model this one is a copy of, or null
  struct kvmodel *shareowner;  // model whose shareable globals this one uses, or null
  int sharecount;              // copies using this model's globals; -1 while it uses another's
  int refcount;
  int number;
  int nblocks;            // code blocks of the load (block 0 the model's own file)
  int64_t flags;          // KVMOD_*
  uint64_t runnumber;     // the library's run counter at the last run start
  const char *workdir;    // working directory during a run
  const char *bimprefix;  // BIM prefix recorded at load
  kvmonitor monitor;      // run monitor, or null
  void *monitordata;
  kvlexicon *lexicon;
  kvdico *dico;
  const char **pkgnames;  // imported packages, null-terminated
  kvhashmap *objattrs;    // run-time word: object attributes, keyed by address (first use)
  kvmeman mem;            // general memory (kind 2); holds this record
  kvmeman mem2;           // linear memory: terms, variables, constraints
  kvmeman mem3;           // tables (kind 2): bucket arrays, bookkeeping tables
  // Module bindings, in load order.
  int maxdsonum;  // highest module number + 1
  int nbdsos;
  kvdsorec **dsos;
  int *dsonums;
  int *dsovers;
  int *dsoranks;
  void **dsoctx;                 // per-run module context cells, by module number
  int nbtypes;                   // user types (type table entries)
  int nbpbcomps;                 // problem-component table entries
  int nbrefcsr;                  // reference-cursor types
  kvutype *types;                // the type table, indexed by type code - 10
  void *pbcomps;                 // the problem-component table (kvprobtype entries)
  struct kvreftab *refcsrcells;  // one intern table per reference-cursor type
  void *randstate;               // run-time word: the run's random generator
  int nbmsgdom;
  void **msgdoms;  // kvnls domains of the model's modules
  kvstreamset *streams;
  void *modobjrefs;         // run-time word: reference counts of module objects (first use)
  const char *runparams;    // run-parameter string of the current run
  void **dsopars;           // parameter setting list per module
  kvparsetting *modelpars;  // run-parameter settings of the model's own parameters
  kvpkgparams *pkgpars;     // run-parameter settings of package parameters
  kvcodeblock *blocks;
  int dbgflags;  // bit 0: the debugger wants the end-of-run event
  // Run-time words.
  int32_t running;  // nonzero while kvrunmain runs the model (temporary contexts do not count)
  int haslineinfo;  // the main code block carries line markers (recloc can be set)
  int shareable;    // the model declares shareable data
  int sigchecks;    // the signature checks its own load asked for (KVBIM_O_CHECK..TRUSTED); its loads ask them too
  struct kvhostctrl *hostctrls;  // control parameters a host set for the model's runs (heap, KVDAsetctrlpar)
  int nbroutines;
  kvmodroutine *routines;
  const char *codebase;
  size_t codesize;
  uint64_t datablkkey;
  struct {
    uint32_t ntuples;
    uint32_t nbuckets;
    void **buckets;
  } idxtuples;  // index tuples of hashmap keys with three or more indices
  struct {
    int next;
    int nfree;
    void *freehead;
  } varnum;  // numbering of decision variables
  struct {
    kvmeman mem;   // linked terms of expressions (kind 1), back to `first` whenever none is left
    int64_t live;  // terms now in it
    void *first;   // the first term cut from it since it was last empty, or null
  } terms;
  void *colprob;      // problem whose column numbering is active
  void **savedprobs;  // base problem then one instance per problem-type entry
  // Host queries (hostquery.cpp): kept once built.
  struct kvdeprec *deps;  // dependency record, built on first use
  const char **parlist;   // the model's parameter names ("!parlst"), read by index 0
  int nbparlist;
  int attrssorted;
  struct kvattrdesc *attrs;  // attribute descriptors, built on first use (heap, kept until unloaded)
  // Written by any thread without a lock, read by the interpreter: see kvstopreq.
  int32_t stopreq;       // nonzero: the run is to stop at the next check
  int32_t hardstop;      // nonzero: stop without consulting the debugger
  kvexecctx *runctx;     // null while the model does not run
  void *pbtable;         // the main problem, holder of the problem table
  void **pbdefcomps;     // default problem components: one instance per extension type
  struct kvmodel *next;  // list of loaded models
  union {
    void *basemark;  // end of the part of `mem` kept across resets (kvmarkmodelbase)
    void *persistmark;
  };
};
// The record's own fields come in its order.
static_assert(
    offsetof(kvmodel, origin) < offsetof(kvmodel, shareowner) &&
    offsetof(kvmodel, shareowner) < offsetof(kvmodel, sharecount) &&
    offsetof(kvmodel, sharecount) < offsetof(kvmodel, refcount) &&
    offsetof(kvmodel, refcount) < offsetof(kvmodel, number) && offsetof(kvmodel, number) < offsetof(kvmodel, nblocks) &&
    offsetof(kvmodel, nblocks) < offsetof(kvmodel, flags) && offsetof(kvmodel, flags) < offsetof(kvmodel, runnumber) &&
    offsetof(kvmodel, runnumber) < offsetof(kvmodel, workdir) &&
    offsetof(kvmodel, workdir) < offsetof(kvmodel, bimprefix) &&
    offsetof(kvmodel, bimprefix) < offsetof(kvmodel, monitor) &&
    offsetof(kvmodel, monitordata) < offsetof(kvmodel, lexicon) &&
    offsetof(kvmodel, dico) < offsetof(kvmodel, pkgnames) && offsetof(kvmodel, pkgnames) < offsetof(kvmodel, mem) &&
    offsetof(kvmodel, mem) < offsetof(kvmodel, mem2) && offsetof(kvmodel, mem2) < offsetof(kvmodel, mem3) &&
    offsetof(kvmodel, mem3) < offsetof(kvmodel, maxdsonum) && offsetof(kvmodel, dsoctx) < offsetof(kvmodel, nbtypes) &&
    offsetof(kvmodel, nbtypes) < offsetof(kvmodel, nbpbcomps) &&
    offsetof(kvmodel, nbpbcomps) < offsetof(kvmodel, nbrefcsr) &&
    offsetof(kvmodel, nbrefcsr) < offsetof(kvmodel, types) && offsetof(kvmodel, types) < offsetof(kvmodel, pbcomps) &&
    offsetof(kvmodel, pbcomps) < offsetof(kvmodel, refcsrcells) &&
    offsetof(kvmodel, refcsrcells) < offsetof(kvmodel, nbmsgdom) &&
    offsetof(kvmodel, nbmsgdom) < offsetof(kvmodel, msgdoms) &&
    offsetof(kvmodel, msgdoms) < offsetof(kvmodel, streams) &&
    offsetof(kvmodel, streams) < offsetof(kvmodel, runparams) &&
    offsetof(kvmodel, runparams) < offsetof(kvmodel, dsopars) &&
    offsetof(kvmodel, dsopars) < offsetof(kvmodel, modelpars) &&
    offsetof(kvmodel, modelpars) < offsetof(kvmodel, pkgpars) &&
    offsetof(kvmodel, pkgpars) < offsetof(kvmodel, blocks) && offsetof(kvmodel, blocks) < offsetof(kvmodel, dbgflags) &&
    offsetof(kvmodel, dbgflags) < offsetof(kvmodel, stopreq) &&
    offsetof(kvmodel, stopreq) < offsetof(kvmodel, hardstop) &&
    offsetof(kvmodel, hardstop) < offsetof(kvmodel, runctx) && offsetof(kvmodel, runctx) < offsetof(kvmodel, pbtable) &&
    offsetof(kvmodel, pbtable) < offsetof(kvmodel, pbdefcomps) &&
    offsetof(kvmodel, pbdefcomps) < offsetof(kvmodel, next) && offsetof(kvmodel, next) < offsetof(kvmodel, basemark));

// The stop words are plain 32-bit words shared between threads: relaxed atomic access
// keeps their reads and writes whole without ordering cost.
inline int32_t kvstopreq(const kvmodel *m) { return __atomic_load_n(&m->stopreq, __ATOMIC_RELAXED); }
inline int32_t kvhardstop(const kvmodel *m) { return __atomic_load_n(&m->hardstop, __ATOMIC_RELAXED); }
inline void kvsetstopreq(kvmodel *m, int32_t v) { __atomic_store_n(&m->stopreq, v, __ATOMIC_RELAXED); }
inline void kvsethardstop(kvmodel *m, int32_t v) { __atomic_store_n(&m->hardstop, v, __ATOMIC_RELAXED); }
inline bool kvisrunning(const kvmodel *m) { return __atomic_load_n(&m->running, __ATOMIC_ACQUIRE) != 0; }

// Module record.
struct kvdsorec {
  char *name;
  void **services;  // description table's services (service 8: driver definitions)
};

// ---- Services of the records that need no interpreter (kvstate.cpp) ----

// Memory of the context's stack-discipline manager; flags as kvallocmem.
void *kvctxalloc(kvexecctx *ctx, size_t size, int flags);
// Releases the block and everything allocated after it.
void kvctxfree(kvexecctx *ctx, void *block);

// Clears the context and sets its defaults; with a model, makes it the model's running
// context and clears the model's stop request and hard stop. Returns the chunk size of
// the context memory. The context has no stack area yet.
uint64_t kvinitctx(kvexecctx *ctx, kvmodel *model);
// Temporary context for work on a model outside a run (open or close its streams).
void kvinittmpctx(kvexecctx *ctx, kvmodel *model);
// Clears the context's memory and leaves the model without a running context.
void kvendctx(kvexecctx *ctx);

// Records the model's current memory position as the end of its persistent part,
// kept by later resets; with keep 0 also freezes its dictionary and lexicon.
void kvmarkmodelbase(kvmodel *model, int keep);

// Address of the same global in the model whose data this one uses, or null.
void *kvgetsharedaddr(kvexecctx *ctx, void *address);

#endif

// Records of the execution layer shared by the whole runtime: execution context,
// loaded model, module record, type entry and BIM file state, with the small
// services around them (context memory, temporary contexts, per-thread text).
// The loader, interpreter and module manager complete these records in place:
// add fields, never a parallel copy.
#ifndef KVDA_RUNTIME_EXEC_KVEXEC_H
#define KVDA_RUNTIME_EXEC_KVEXEC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kvda.h"
#include "kvda_rt.h"
#include "runtime/exec/kvinstr.h"

struct kvlexicon;
struct kvdico;
struct kvstreamset;
struct kvhashmap;

// One 8-byte slot of the runtime stack.
union kvslot {
  int64_t i;
  double r;
  void *p;
};

// The 32-bit integer (or boolean) that a slot holds.
inline int kvint(const kvslot *slot) { return static_cast<int32_t>(slot->i); }

// Type services of a type entry; runtime/values/valmodel.h states their contract.
// `ndx` holds the type's table index in bits 0-11 and a mode in bits 12-16.
typedef void *(*kvsvccreate)(kvexecctx *ctx, void *modctx, void *value, int ndx);
typedef void (*kvsvcdelete)(kvexecctx *ctx, void *modctx, void *value, int ndx);
typedef int (*kvsvccopy)(kvexecctx *ctx, void *modctx, void *target, void *source, int ndx);
typedef int (*kvsvccompare)(kvexecctx *ctx, void *modctx, void *a, void *b, int ndx);
typedef int64_t (*kvsvcsize)(kvexecctx *ctx, void *modctx, void *value, int ndx);
typedef int (*kvsvctostring)(kvexecctx *ctx, void *modctx, void *value, char *buf, int len,
                             int ndx);
typedef int (*kvsvcfromstring)(kvexecctx *ctx, void *modctx, void *value, const char *text,
                               int ndx, const char **end);

// Type entry: one per type of a loaded model (128 bytes, 16 slots of 8 bytes).
struct kvutype {
  void **owner;           // 0: cell holding the defining module's context (null cell: runtime)
  kvsvccreate create;     // 1
  kvsvcdelete del;        // 2
  kvsvccopy copy;         // 3
  kvsvccompare compare;   // 4
  kvsvcsize size;         // 5
  uint32_t type;          // 6 low: definition's type word with the code in bits 20-31
  int32_t index;          // 6 high: problem-component position, -1 when none
  const void *name;       // 7: interned name, or the module's type record (kvdsotype)
  union {                 // 8
    kvsvctostring tostring;
    int64_t nbdim;        // arrays: number of index sets
    int64_t recsize;      // records: value size
  };
  union {                 // 9
    kvsvcfromstring fromstring;
    void *ndxsets;        // arrays: the index sets once resolved
  };
  union {                 // 10: a module type's create, else kind data
    kvsvccreate modcreate;
    void *data10;
  };
  union {                 // 11: a module type's delete, else kind data
    kvsvcdelete moddelete;
    void *data11;
  };
  void *data[4];          // 12-15: kind data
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

// Execution context: one per run of a model on one thread, or a temporary one.
struct kvexecctx {
  struct kvmodel *model;
  kvslot *sp;        // top slot: operands are popped and results pushed here
  kvslot *stackbase;
  kvslot *stackend;  // one past the last usable slot
  kvmeman mm;        // stack discipline: kvctxalloc / kvctxfree
  double zerotol;
  const char *realfmt;
  int realfmtflags;  // 0 for an ordinary printf format
  int flags;         // KVCTX_* bits
  int nbread;        // values read by the last initialisations from
  int iostatus;      // IOERR_IN / IOERR_OUT
  int maxunsorted;   // 0 until the main problem is created
  int curline;       // current source position (line index), above 0 while known
  void **probslots;  // current base problem, then one slot per problem-type entry
  void *probframetop;
  void *probframefirst;
  void *probframeanchor;
  const char *localedir;  // interned, null until computed
  kvslot tmpstack[kvtmpstackslots];  // the stack of a temporary context
};

// Bound module routine: its function and the cell holding its module's context.
struct kvmodroutine {
  void *fn;
  void **ctxcell;
};

// Code block: what the loader builds from one BIM file of a model (the model's own
// file is block 0, then one block per package file) and the interpreter runs.
struct kvcodeblock {
  kvmodroutine *routines;  // bound routine table, nbroutines + 1 entries (0: default)
  void **globrefs;         // global address table (!drefs), nbglobrefs entries
  char *constdata;         // constant region (start of the file's data area)
  uint32_t *code;
  char *globals;           // global region
  struct kvdefblk {
    uint32_t offset;       // in the constant region
    uint32_t count;        // reference words
  } *defblocks;            // deferred reference blocks (kind 9)
  int nbdefblocks;
  int defwords;
  const char *name;        // first text of the string area ("(none)" when empty)
  const char *text2;       // may carry ",mv" and a minimum runtime version
  const char *text3;
  unsigned char signer[16];
  kvhte **symbols;         // one entry per symbol record read
  int nbsymbols;
  int version;             // own version (header, bits 0-29)
  int security;            // KVCB_* bits
  int nbshared;            // words of `shared`: pairs {type word, offset in globals}
  uint32_t *shared;
  int64_t timestamp;       // seconds
  kvdico *dico;            // model's dictionary (block 0) or the package's own
  int *typemap;            // file type code - 10 -> model type code, -1 while unknown
  int nbtypemap;
  const char **dbgfiles;   // debug tables
  uint32_t *lines;         // source line bits 0-23, file index bits 24-31
  uint32_t *lineaddrs;     // code word offset of each line marker, ascending
  int *lineblks;           // per line: number of the first debug block covering it (0: none)
  uint32_t *dbgblks;       // three words per debug block
  int nblines;
  int nbfiles;
  int nbdbgblks;
  int haslinemarkers;
  int baseline;            // first line index of the block in the model-wide numbering
  uint64_t codebytes;
  uint64_t globbytes;
  int nbroutines;
  int nbglobrefs;
};

// Security bits of a code block.
enum : int { KVCB_ENCRYPTED = 1, KVCB_SIGNED = 2, KVCB_VERIFIED = 4, KVCB_UNVERIFIED = 8 };

// Model flags.
enum : int { KVMOD_FORWARD = 0x1, KVMOD_NORUN = 0x2, KVMOD_RESET = 0x4, KVMOD_SHARED = 0x8 };

// A loaded model. The record lives in its own general memory manager.
struct kvmodel {
  kvmeman gmm;  // general memory (kind 2); holds this record
  kvmeman lmm;  // linear memory: terms, variables, constraints
  kvmeman tmm;  // tables (kind 2): bucket arrays, bookkeeping tables
  struct kvmodel *next;  // list of loaded models
  void *persistmark;     // end of the part kept across resets (kvmarkmodelbase)
  kvlexicon *lexicon;
  kvdico *dico;
  kvstreamset *streams;
  kvexecctx *runctx;  // null while the model does not run
  kvutype *utypes;    // indexed by type code - 10
  int nbutypes;
  int nbprobtypes;
  void *probtypes;
  kvhashmap *objattrs;  // object attributes, keyed by address; created on first use
  struct kvmodel *sharedowner;  // model whose data this one uses
  uint64_t runnumber;
  int nbmsgdoms;
  void **msgdoms;  // kvnls domains of the model's modules
  void *randstate;
  uint64_t datablkkey;
  const char *workdir;
  int haslineinfo;  // the main code block carries line markers (recloc can be set)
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
  void *colprob;     // problem whose column numbering is active
  void *mainprob;
  void **extcomps;   // extension-component instances of the main problem
  void **savedprobs; // base problem then one instance per problem-type entry
  const char *codebase;
  size_t codesize;
  int nbroutines;
  kvmodroutine *routines;
  void *modobjrefs;  // reference counts of module objects (values layer), made on first use
  // Identity and code, as the loader sets them.
  const char *name;
  int number;
  int refcount;
  int flags;         // KVMOD_*
  int nblocks;
  kvcodeblock *blocks;
  const char *bimprefix;
  const char **pkgnames;  // null-terminated
  // Module bindings, in load order.
  int nbdsos;
  int maxdsonum;     // highest module number + 1
  kvdsorec **dsos;
  int *dsonums;
  int *dsovers;
  int *dsoranks;
  void **dsoctx;     // per-run module context cells, by module number
  void **dsopars;    // parameter setting list per module
};

// Module record.
struct kvdsorec {
  char *name;
  void **services;  // description table's services (service 8: driver definitions)
};

// MD5 state of a BIM file's digest.
struct kvmd5ctx {
  uint32_t state[4];
  uint64_t bits;
  unsigned char block[64];
};

// State of one BIM file read or written, valid until its "!bim:" stream closes.
struct kvbimfile {
  char *filename;
  int digestend;
  int signstart;
  int signend;
  int cipherstart;
  int cipherend;
  int bytesread;
  int ciphersaltofs;
  int digestsaltsel;
  unsigned char expdigest[16];
  unsigned char *lastblock;
  int lastlen;
  unsigned char savedbyte;
  kvmd5ctx digest;
  int maskstart;
  int masklen;  // 17 when the mask takes part in the digest, else 0
  unsigned char mask[17];
  char *verifkey;
  void *signctx;
  void *cipherctx;
};

// Memory of the context's stack-discipline manager; flags as kvallocmem.
void *kvctxalloc(kvexecctx *ctx, size_t size, int flags);
// Releases the block and everything allocated after it.
void kvctxfree(kvexecctx *ctx, void *block);

// Temporary context for work on a model outside a run (open or close its streams).
void kvinittmpctx(kvexecctx *ctx, kvmodel *model);
// Clears the context's memory and leaves the model without a running context.
void kvendctx(kvexecctx *ctx);

// Checks a real format ("%", up to three flags, a width of up to three digits not
// starting with 0, "." and up to two digits, one conversion among j y e E f g G a A):
// 0 valid with its real-format flags in *flags, 1 invalid.
int kvchkrealfmt(const char *format, int *flags);
// Sets control parameter `number` from the value on top of the context's stack, which
// stays there: 0 accepted, 1 refused (read-only, unknown or an invalid value).
int kvsetctrlpar(kvexecctx *ctx, int number);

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
// Unlinks and frees a model without reference counting (failed loads).
void kvfreemodel(kvmodel *model);
// Names a model ("*": a generated name "model_N"): 0, or 1 after message 84.
int kvsetmodname(kvexecctx *ctx, kvmodel *model, const char *name);

// Records the model's current memory position as the end of its persistent part,
// kept by later resets; with keep 0 also freezes its dictionary and lexicon.
void kvmarkmodelbase(kvmodel *model, int keep);

extern "C" {
// Makes the calling thread's text buffer hold `need` characters, moves the caller's
// text (*cap bytes at *buf) into it and points *buf at it. Returns the new capacity
// in characters, also stored in *cap.
KAVRI_EXPORT size_t kvgetdyntext(size_t need, char **buf, size_t *cap);
// Frees the calling thread's text buffer; 0 when it had none.
KAVRI_EXPORT int kvresetdyntext(void);
}

#endif

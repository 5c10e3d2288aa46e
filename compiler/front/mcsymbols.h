// Compiler symbols, blocks, scopes and local variables. A symbol is a runtime dictionary
// entry (kvhte) whose kind word (its type field) says what the name denotes; scopes are
// levels of those dictionaries. Statements are collected into blocks; a block records
// the scope it opened, its statements, its locals and what runs when it closes.
#ifndef KAVRI_COMPILER_FRONT_MCSYMBOLS_H
#define KAVRI_COMPILER_FRONT_MCSYMBOLS_H

#include <cstddef>
#include <cstdint>

#include "compiler/front/mcstate.h"
#include "kvda_rt.h"

struct kvlstcell;
struct statnode;

// ---- Kind word of a symbol (kvhte::type) ----
// Bits 0-11 type code; bits 12-16 structure; bits 17-19 marks; bits 20-31 scope state.
constexpr uint32_t MCK_TYPEMASK = 0xfff;
constexpr uint32_t MCK_STRUCTMASK = 0x1f000;
constexpr uint32_t MCK_SCOPEMASK = 0xfff00000;

constexpr uint32_t STRUCT_CONST = 0x0000;  // named constant: value holds it
constexpr uint32_t STRUCT_REF = 0x1000;    // scalar variable
constexpr uint32_t STRUCT_ARRAY = 0x2000;
constexpr uint32_t STRUCT_SET = 0x3000;
constexpr uint32_t STRUCT_LIST = 0x4000;
constexpr uint32_t STRUCT_ROUTINE = 0x5000;  // routine of the model or of a package
constexpr uint32_t STRUCT_UNION = 0x6000;
constexpr uint32_t MCK_METALIST = 0x7000;    // hidden list-valued symbol ("!parlst", ...)
constexpr uint32_t STRUCT_USRTYPE = 0x8000;  // user type name
constexpr uint32_t STRUCT_NATTYPE = 0x9000;  // module type name
constexpr uint32_t STRUCT_RECORD = 0xa000;
constexpr uint32_t STRUCT_PROBLEM = 0xb000;
constexpr uint32_t MCK_INDEX = 0xc000;       // loop or aggregate index; its record is the range expression
constexpr uint32_t MCK_CURSOR = 0xd000;      // reference cursor
constexpr uint32_t MCK_LIBROUTINE = 0xf000;  // routine of a module or built-in routine
constexpr uint32_t MCK_NAMESPACE = 0x11000;  // namespace name; value is the namespace record
constexpr uint32_t MCK_UNDEFINED = 0x1f000;  // reserved while its declaration is processed

constexpr uint32_t MCK_DYNAMIC = 0x20000;  // dynamic object; constant left out of the symbol list; variadic routine
constexpr uint32_t MCK_HASHED = 0x40000;   // hashed set or sparse array
constexpr uint32_t MCK_MARK = 0x80000;     // grammar mark (model parameters)

constexpr uint32_t MCK_PUBLIC = 0x00000000;  // scope states
constexpr uint32_t MCK_PRIVATE = 0xffe00000;
constexpr uint32_t MCK_LOCAL = 0xfff00000;

inline uint32_t symtype(const kvhte *s) { return s->type & MCK_TYPEMASK; }
inline uint32_t symstruct(const kvhte *s) { return s->type & MCK_STRUCTMASK; }
inline uint32_t symscope(const kvhte *s) { return s->type & MCK_SCOPEMASK; }
// Global: public (state 0) or private (0xffe).
inline bool isglobal(const kvhte *s) { return symscope(s) == MCK_PUBLIC || symscope(s) == MCK_PRIVATE; }
inline bool isprivate(const kvhte *s) { return symscope(s) == MCK_PRIVATE; }
inline bool islocalsym(const kvhte *s) { return !isglobal(s); }

// ---- Records reached through a symbol's value ----

// Scalar variable.
struct kvmcscalar {
  int32_t storage;    // global slot: 0 none yet, -2 waiting as a requirement
  uint32_t usertype;  // type code of the declaration's user type, 0 none
  kvmcloc *loc;       // declaration location while unused, then null
};

// Array.
struct kvmcarray {
  int32_t storage;
  uint32_t usertype;
  kvmcloc *loc;
  int nbndx;             // index sets
  uint32_t ndxflags;     // bit 1 / bit 2 as in the array type record
  kvhte **ndxsets;       // source order; null for a constant range
  kvlstcell *ndxlist;    // index expressions of the declaration
  const char *ndxnames;  // index-names text
};

// Set or list.
struct kvmcsetrec {
  int32_t storage;
  uint32_t usertype;
  kvhte *owner;  // named constant set or list owning the record, or the aliased symbol
  kvmcloc *loc;
  const char *autoname;       // automatic name (sets)
  uint32_t privndx;           // 1 for a set whose name begins with "{A"
  struct exprnode *cstvalue;  // named constant set or list: its constant, null until known
};

// Metadata list (0x7000).
struct kvmcmetarec {
  uint32_t dataref;
  uint32_t size;
};

// Routine of the model or of a package.
struct kvmcproc {
  uint32_t state;  // 0 new, 1/2 declared without body, 3 imported; low 2 bits the kind
  int32_t number;  // routine number given by the back end, 0 until then
  uint8_t nbparams;
  const char *signature;  // parameter signature (interned)
  kvmcloc *loc;           // declaration location
  kvmcblock *body;        // null until defined
  kvlstcell *params;      // parameter local records
  kvhte *returned;        // result symbol of a function
  kvlstcell *pending;     // pending items released when the routine closes
  int used;
  int deprecated;   // deprecation version, 0 none
  uint16_t sbrver;  // subroutine version record index, 0 none
  void *extra;      // further words of the routine-call Parts
};

// Routine of a module or built-in: the tail of a built-in table row.
struct kvmclibproc {
  uintptr_t src;          // low 2 bits: 0 module routine (then the module entry), 1 internal function, 2 intrinsic
  uint32_t numcount;      // routine number << 8 | parameter count
  const char *signature;  // null for no parameter
  void *extra;            // deprecation version of module routines; null for built-ins
};

// Local variable: what a symbol's value becomes when it is made local.
// Its first words mirror a symbol's (name, level, kind, value), so lists of symbols and
// of local records are read alike.
struct kvmclocal {
  const char *name;
  int16_t level;
  int16_t unused;
  uint32_t kind;
  void *prevrec;  // the record the symbol had before
  int count1;     // both start at 1; read by the code generator
  int count2;
};
static_assert(offsetof(kvmclocal, level) == offsetof(kvhte, level) &&
                  offsetof(kvmclocal, kind) == offsetof(kvhte, type) &&
                  offsetof(kvmclocal, prevrec) == offsetof(kvhte, value),
              "a local record reads like a symbol");
// A local variable record read as a symbol: its second counter holds 1 (where a symbol
// keeps the upper half of a pointer).
inline bool islocalrec(const kvhte *s) { return reinterpret_cast<const kvmclocal *>(s)->count2 == 1; }

// What a tree holds for a symbol. The dictionary entry of a local (a loop index
// included) is recycled when its scope closes, long before the code generator reads
// the tree; its local record lives in the pool to the end of the compilation, carries
// the same name, level and kind, and takes the slot the code generator gives it.
// Any other symbol stands for itself.
inline kvhte *treesym(kvhte *s) {
  if (symscope(s) == MCK_LOCAL && !islocalrec(s) && s->value.ptr) return static_cast<kvhte *>(s->value.ptr);
  return s;
}

// ---- Blocks and statements ----

// Block flags (blkflags, saved in each block).
constexpr uint32_t MCB_LOOP = 0x1;              // inside a loop construct
constexpr uint32_t MCB_STMT = 0x2;              // other statement block
constexpr uint32_t MCB_NORELEASE = 0x2000000;   // structured locals get no release statement
constexpr uint32_t MCB_IMPORT = 0x4000000;      // symbols being imported from a package
constexpr uint32_t MCB_PUBLIC = 0x8000000;      // public declarations
constexpr uint32_t MCB_LABELLOOP = 0x10000000;  // counts as a loop level for labels (not inherited)
constexpr uint32_t MCB_FUNCTION = 0x20000000;
constexpr uint32_t MCB_PROCEDURE = 0x40000000;
constexpr uint32_t MCB_ROUTINE = 0x60000000;

// Statement cell.
struct kvmcstat {
  statnode *stmt;
  int line;  // 0 when unknown
  kvmcstat *next;
};
using statcell = kvmcstat;

// Block record (pool, zeroed).
struct kvmcblock {
  uint32_t kind;  // 0 frame (main program or routine body), 1 statement block
  int level;      // current level when the block was completed
  int prevlevel;  // level before it was opened
  uint32_t savedflags;
  int savedpbopen;
  int nblocals;
  int maxlocals;  // high-water mark of this block and everything inside
  kvmcstat *first;
  kvmcstat *last;
  kvlstcell *onclose;  // statements run when the block ends
  const char *label;   // label of a loop block
  kvmcblock *up;
};

// Subroutine version record.
struct kvmcsbrver {
  int from;   // version from which the routine version exists, 0 unknown
  int until;  // version from which it is withdrawn, 0 none
  uint16_t index;
  kvmcsbrver *next;  // older record
};

// Frames hold at most this many locals minus one (indices included).
constexpr int MC_MAXLOCALS = 4093;
// Scope levels stop here.
constexpr int MC_MAXLEVEL = 32700;

void openblock(uint32_t kind, int newlevel, uint32_t flags);
kvmcblock *closeblock();
void appendstat_blk(statnode *stmt);
void appendstat_blk(statnode *stmt, kvmcblock *block);
void insertstat_blk(statnode *stmt);
void insertstat_blk(statnode *stmt, kvmcblock *block);
void addonclose(kvmcblock *block, statnode *stmt);
void pushonclose(kvmcblock *block, statnode *stmt);
kvmcloc *getcurloc(kvmcloc *record, int usemarker);
void dropmarker();
int isemptyblk(const kvmcblock *block);

// Routine scopes (openproc's declaration step is the declarations' declareproc).
kvhte *openproc(uint32_t type, kvhte *sym, kvlstcell *params, uint32_t flags);
void closeproc(int mode);
void endroutine();

// Locals and indices.
kvhte *new_index(kvhte *sym, struct exprnode *range);
// The local record, or for a set or list sharing an owner's record, the owner symbol.
void *newlocvar(kvhte *sym);
void reglocvar(int n, kvmcblock *block);
void unreglocvar(int n, kvmcblock *block);

// Symbol list.
void regsymbol(kvhte *sym, uint32_t flags);
inline void regsymbol2(kvhte *sym, uint32_t flags) { regsymbol(sym, flags); }
void regsymbolarr(kvhte *array);
void addsymlist(kvhte *sym);
void regprivsym(kvhte *sym);
void warnunused(kvlstcell *list, const char *routine);
void regdbglocal(kvhte *sym);
void regparname(const char *name);
int regsbrver(kvmcproc *routine, int version);
// Completes the symbol list once before writing: the metadata lists ("!parlst",
// "!pkglst", "!pkgver", "!pkgmiv", "!sbrint", "!sbrdep"), then kvmcs.symlist holds the
// metadata symbols and the symbols in registration order, each prepared, the ones
// without use removed.
void chksymblist();

inline kvmcproc *procrec(const kvhte *routine) { return static_cast<kvmcproc *>(routine->value.ptr); }

// Declares a name: entry null makes an anonymous symbol (from the pool, in no
// dictionary); a named entry is declared at `level` (0: the current frame's level),
// shadowing an entry of a lower level. The kind word and value are stored as given;
// globals (level below 2) are published with the block flags (regsymbol). Null when the
// name is already declared at that level. The declarations build on it.
kvhte *declarename(kvhte *entry, uint32_t kind, void *value, int level);

// Routine declaration used by openproc (installed by the declarations; null until then).
extern kvhte *(*mcdeclareproc)(uint32_t type, kvhte *entry, kvlstcell *params, uint32_t flags);
// Records a symbol as a requirement of the model (installed by the back end).
extern void (*mcsetreqmt)(kvhte *sym, const char *modelname);

#endif

// Code generator: turns the front end's statement and expression trees into virtual-
// machine code in the program model. Shared declarations of its files: the driver and
// routines with their registers and error exit (codegen.cpp), statements, loops and
// blocks (codegen_stmt.cpp), references, assignments and argument lists
// (codegen_ref.cpp), expressions (codegen_expr.cpp).
// Every code-generation error leaves through codegenerr, which unwinds to the driver.
#ifndef KAVRI_COMPILER_BACK_CODEGEN_H
#define KAVRI_COMPILER_BACK_CODEGEN_H

#include <cassert>
#include <cstdint>

#include "compiler/front/mclist.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctree.h"
#include "runtime/exec/kvinstr.h"

// ---- Driver (exported to the compile driver) ----
// 0 success, 1 failure (after its messages).
int comp_model();
// 0 success, 1 a routine declared but not defined (or an error in its body).
int comp_proc(kvhte *routine);

// Loop specification: an EXP_ITER node. aux low half 1: sparse; high half (the list
// value of a list clause) 1: backward; fields: pre-statements (statement list cells as
// kvlstcell items), index symbol (the back link new_index sets), set, list, filter or
// existence node, start, end.
constexpr uint32_t ITER_SPARSE = 0x1;
constexpr uint32_t ITER_BACKWARD = 0x10000;
enum { ITF_PRE, ITF_INDEX, ITF_SET, ITF_LIST, ITF_FILTER, ITF_START, ITF_END, ITF_COUNT };

// Loop record of the loop stack.
struct cgloop {
  int64_t nextlabel;  // -1 none yet
  int64_t exitlabel;
  kvlstcell *cleanup;  // statements run when control leaves the loop early
  kvmcblock *block;    // the loop's body block
  cgloop *outer;
};

// Code generator state of the compilation in progress.
struct cgstate {
  int nbreg;     // local slots in use in the current routine
  int reglimit;  // slots the front end counted for it
  kvmcblock *curblock;
  kvmcblock *body;  // the current routine's body block, where its return label lies
  cgloop *loops;
  int64_t retlabel;  // -1 none
  int nbroutines;
  int depthguard;  // nesting of comp_exp and comp_stat, for the stack check
  const char *stacklow;
};
extern cgstate cgs;

// ---- Errors (codegen.cpp) ----
struct cgabort {};  // thrown to the driver's error exit
[[noreturn]] void codegenerr(int index, ...);
[[noreturn]] void cgfail(const char *op, const char *why);   // "General error in `%s' (%s)"
[[noreturn]] void cgwrongtype(const char *op);               // "General error in `%s' (wrong type)"
[[noreturn]] void cgfatal(const char *op, const char *why);  // internal error, ends the process
// Reports "Stack overflow" for op when less than 4 KB of native stack remain.
void cgstackguard(const char *op);

// ---- Labels and jumps ----
uint32_t cglabel();
// Jump (or conditional jump, or call) to a label, patched when it is defined.
void cgjump(uint32_t code, uint32_t label, int d);
// Defines a jump label for the next instruction (its value is the word before it).
void cglabelhere(uint32_t label);
// Label of a loop record, created on demand.
uint32_t looplabel(int64_t *slot);

// ---- Registers and blocks (codegen.cpp) ----
// The word holding a symbol's register field (bits 20-31).
uint32_t *regword(kvhte *sym);
inline uint32_t symreg(kvhte *sym) { return *regword(sym) >> 20; }
// The record whose kind word regword gives (the local record, or the symbol itself): it
// reads like a symbol, as deletion statements expect.
kvhte *regrecord(kvhte *sym);
int nextreg(kvhte *sym);
int nextreg();  // a slot without a symbol
// Slot of a local, given on first use.
int localslot(kvhte *sym);
void comp_blockend(kvmcblock *saved);

// ---- Statements (codegen_stmt.cpp) ----
void comp_stat(statnode *s);
void comp_statlist(kvmcstat *list);
void comp_onclose(kvmcblock *b);
void comp_stmtlist(kvlstcell *stmts);  // statements held by list cells
// Nested loops over index sets; instr 0 compiles a statement body (a block), any other
// value is the accumulating instruction of an aggregate whose node is `aggr`.
void comp_bloop(kvlstcell *specs, uint32_t instr, kvmcblock *body, kvlstcell *perlevel, exprnode *aggr);

// ---- References and assignments (codegen_ref.cpp) ----
void comp_getval(kvhte *sym, kvlstcell *subs, accstep *steps);
uint32_t getref(kvhte *sym, kvlstcell *subs, accstep *steps);
void comp_getlval(kvhte *sym, kvlstcell *subs, accstep *steps);
void comp_getgladr(kvhte *sym);
void comp_setval(kvhte *sym, kvlstcell *subs, accstep *steps);
void comp_incdec(kvhte *sym, int step);
void comp_delcmd(uint32_t kind);
// Deletes temporaries listed (kind words as keys); keeptop rotates the value on top
// below them first.
void comp_deltemps(kvlstcell *temps, bool keeptop);
// Argument flags.
constexpr uint32_t LSP_TYPED = 0x100;
constexpr uint32_t LSP_RESULT = 0x200;
constexpr uint32_t LSP_PLAIN = 0x400;
constexpr uint32_t LSP_KINDS = 0x1000;
kvlstcell *comp_lspar(kvlstcell *args, uint32_t flags, int *change);
void comp_asgn(statnode *s);
void comp_delcel(exprnode *ref);
void pushtypecode(uint32_t code);
// Kind word of an expression's value: 0x2000 array, 0x3000 set, 0x4000 list, else
// 0x1000 | type.
uint32_t expkind(const exprnode *e);

// ---- Expressions (codegen_expr.cpp) ----
void comp_exp(exprnode *e);
void comp_cond(exprnode *e);
void comp_explin(exprnode *e);
void comp_expset(exprnode *e, bool integerform);
void comp_explist(exprnode *e, bool referenced);
int isaterm(const exprnode *e);
// Whether a node is a plain constant (no group bits and no call mark).
inline bool isplaincst(const exprnode *e) { return (e->code & 0xff000) == 0; }
// The constant elements as a data block (null list when they do not qualify): pushes
// the reference and returns 1, or 0 when the caller must push the values.
int comp_cstdata(exprnode *cst, const char *op);
// Pushes the elements of a constant set or list for creation or filling: a data block,
// or the values as a typed argument list (a set's in its own order) followed by null.
// Returns the temporaries; *slots gets the stack slots used.
kvlstcell *pushcstvalues(exprnode *cst, const char *opname, int *slots);
void comp_aggrbody(exprnode *aggr, uint32_t instr, uint32_t nextl, uint32_t exitl, bool single);
// The elements of a list (last first) in source order.
int cgrevlist(kvlstcell *list, exprnode **out, int max);

// Instruction word helpers.
// An instruction word; the code byte and the 16-bit parameter must fit their fields.
inline uint32_t op(uint32_t code, uint32_t param = 0) {
  assert(code <= 0xffu && param <= 0xffffu);
  return kvi_make(code, 0, param);
}
uint32_t ifn(uint32_t number);  // internal-function call word
void callifn(uint32_t number, int d);
void pushint(int32_t v);
void pushreal(double v);
void pushnull();

#endif

// Expression and statement trees: the node format shared by the grammar actions, the
// expression builders and the code generator. Nodes come zero-filled from the
// compilation pool and live until the compilation ends; builders share subtrees and
// rewrite nodes in place. Argument lists hold the last argument in their first cell.
#ifndef KAVRI_COMPILER_FRONT_MCTREE_H
#define KAVRI_COMPILER_FRONT_MCTREE_H

#include <cstdint>

#include "compiler/front/mclist.h"
#include "compiler/front/mcsymbols.h"
#include "kvda_rt.h"

struct exprnode;
struct statnode;
struct accstep;

// A 64-bit field of a node.
union mcfield {
  void *p;
  exprnode *e;
  statnode *st;
  kvhte *sym;
  kvlstcell *l;
  kvmcblock *blk;
  accstep *acc;
  const char *s;
  double r;
  int64_t i;
};
static_assert(sizeof(mcfield) == 8, "node field: one word");

// ---- Expression nodes ----
// Code word: bits 0-11 type, 12-14 structure, 15-19 group, 20-31 level.
constexpr uint32_t EXP_TYPEMASK = 0xfff;
constexpr uint32_t EXP_STRUCTMASK = 0x7000;
constexpr uint32_t EXP_VALMASK = 0x7fff;  // type and structure: the value type builders compare
constexpr uint32_t EXP_GROUPMASK = 0xf8000;
constexpr uint32_t EXP_LEVELMASK = 0xfff00000;
constexpr uint32_t EXP_LEVELSHIFT = 20;

constexpr uint32_t EXS_SCALAR = 0;  // structures
constexpr uint32_t EXS_SET = 0x1000;
constexpr uint32_t EXS_RANGE = 0x2000;
constexpr uint32_t EXS_ARRAY = 0x3000;
constexpr uint32_t EXS_LIST = 0x4000;

constexpr uint32_t EXT_NONE = 0;  // types
constexpr uint32_t EXT_INT = 1;
constexpr uint32_t EXT_REAL = 2;
constexpr uint32_t EXT_STRING = 3;
constexpr uint32_t EXT_BOOL = 4;
constexpr uint32_t EXT_LINEXP = 5;
constexpr uint32_t EXT_LINCTR = 6;
constexpr uint32_t EXT_REF = 9;

constexpr uint32_t EXP_CONST = 0x00000;    // groups; n = fields
constexpr uint32_t EXP_REF = 0x08000;      // 3: symbol, index list, accessor chain
constexpr uint32_t EXP_V2REF = 0x10000;    // 2: value, set symbol
constexpr uint32_t EXP_REF2REF = 0x18000;  // 3: expression, two symbols
constexpr uint32_t EXP_CONV = 0x20000;     // 1
constexpr uint32_t EXP_NEG = 0x28000;      // 1
constexpr uint32_t EXP_ADD = 0x30000;      // 2
constexpr uint32_t EXP_MUL = 0x38000;      // 2
constexpr uint32_t EXP_SUB = 0x40000;      // 2
constexpr uint32_t EXP_DIV = 0x48000;      // 2
constexpr uint32_t EXP_CMP = 0x50000;      // 2
constexpr uint32_t EXP_AGGR = 0x58000;     // 4
constexpr uint32_t EXP_IF = 0x60000;       // 3
constexpr uint32_t EXP_CALL = 0x68000;     // 2
constexpr uint32_t EXP_LIN = 0x70000;      // 1
constexpr uint32_t EXP_ITER = 0x78000;     // 7
constexpr uint32_t EXP_LVAL = 0x80000;     // 3
constexpr uint32_t EXP_CTR2LIN = 0x88000;  // 1
constexpr uint32_t EXP_BLOCK = 0x90000;    // 2
constexpr uint32_t EXP_DATABLK = 0x98000;  // 1
constexpr uint32_t EXP_STRCAT = 0xa0000;   // 1
constexpr uint32_t EXP_PROCREF = 0xa8000;  // 2
constexpr uint32_t EXP_REFOF = 0xb0000;    // 1
constexpr uint32_t EXP_POW = 0xb8000;      // 2

// Comparators of EXP_CMP (virtual-machine comparison opcode bases) and constraint types.
constexpr uint32_t CMP_LT = 128;
constexpr uint32_t CMP_LE = 132;
constexpr uint32_t CMP_GE = 136;
constexpr uint32_t CMP_GT = 140;
constexpr uint32_t CMP_EQ = 144;
constexpr uint32_t CMP_NE = 148;
constexpr uint32_t CTR_GE = 0x10000;
constexpr uint32_t CTR_LE = 0x20000;
constexpr uint32_t CTR_EQ = 0x30000;

// Call forms of EXP_CALL (aux bits 0-2) and the place bit.
constexpr uint32_t CALL_LIB = 0;
constexpr uint32_t CALL_INT = 1;
constexpr uint32_t CALL_USER = 2;
constexpr uint32_t CALL_REF = 3;
constexpr uint32_t CALL_INLINE = 4;
constexpr uint32_t CALL_FORMMASK = 7;
constexpr uint32_t CALL_PLACE = 8;

// Expression node: code, aux, then exactly as many fields as the group has.
struct exprnode {
  uint32_t code;
  uint32_t aux;
  mcfield f[7];  // only the group's fields are allocated
};

inline uint32_t expgroup(const exprnode *e) { return e->code & EXP_GROUPMASK; }
inline uint32_t exptype(const exprnode *e) { return e->code & EXP_TYPEMASK; }
inline uint32_t expstruct(const exprnode *e) { return e->code & EXP_STRUCTMASK; }
inline uint32_t explevelof(const exprnode *e) { return e->code & EXP_LEVELMASK; }

// Accessor record chained from f[2] of EXP_REF.
struct accstep {
  uint32_t kind;  // bits 12-16 step kind, 0-11 value type, 20-31 array type index
  uint32_t aux;   // field number, or kind-and-type word of array steps
  kvlstcell *indices;
  accstep *next;
};

// ---- Statement nodes ----
constexpr uint32_t STA_NOP = 0;
constexpr uint32_t STA_LINE = 1;
constexpr uint32_t STA_NEWSTG = 2;
constexpr uint32_t STA_CREATE = 3;
constexpr uint32_t STA_DELETE = 4;
constexpr uint32_t STA_ASGN = 5;
constexpr uint32_t STA_IF = 6;
constexpr uint32_t STA_THEN = 7;
constexpr uint32_t STA_ELSE = 8;
constexpr uint32_t STA_FORALL = 9;
constexpr uint32_t STA_WHILE = 10;
constexpr uint32_t STA_INTCALL = 11;
constexpr uint32_t STA_LIBCALL = 12;
constexpr uint32_t STA_CALL = 13;
constexpr uint32_t STA_COND = 14;
constexpr uint32_t STA_CTR = 15;
constexpr uint32_t STA_SETPAR = 16;
constexpr uint32_t STA_READ = 17;
constexpr uint32_t STA_BREAK = 18;
constexpr uint32_t STA_NEXT = 19;
constexpr uint32_t STA_EVAL = 20;
constexpr uint32_t STA_TABNDX = 21;
constexpr uint32_t STA_DBGLOCAL = 22;
constexpr uint32_t STA_DELCELL = 23;
constexpr uint32_t STA_BLOCK = 24;
constexpr uint32_t STA_WITHPB = 25;
constexpr uint32_t STA_PUBLISH = 26;
constexpr uint32_t STA_RETURN = 27;
constexpr uint32_t STA_DROP = 28;
constexpr uint32_t STA_CSTGRP = 29;
constexpr uint32_t STA_REFCALL = 30;
constexpr uint32_t STA_CASE = 31;

constexpr uint32_t STA_KINDMASK = 0xff;
constexpr uint32_t STA_VARMASK = 0x700;   // variant bits
constexpr uint32_t STA_NUMSHIFT = 12;     // kind-specific number
constexpr uint32_t STA_STMTCALL = 0x100;  // call used as a statement
constexpr uint32_t STA_EXPCALL = 0x300;   // call used inside an expression

constexpr uint32_t ASGN_SET = 0x000;
constexpr uint32_t ASGN_ADD = 0x100;
constexpr uint32_t ASGN_SUB = 0x200;
constexpr uint32_t ASGN_INITLIST = 0x300;
constexpr uint32_t ASGN_COPYREF = 0x400;
constexpr uint32_t ASGN_CURSOR = 0x500;

struct statnode {
  uint32_t kind;  // bits 0-7 kind, 8-10 variant, 12 and up a number
  uint32_t aux;
  mcfield f[3];  // only the kind's fields are allocated
};

inline uint32_t stakind(const statnode *s) { return s->kind & STA_KINDMASK; }

// ---- Constructors ----
// Node of a group with n fields (zeroed).
exprnode *mkexp_node(uint32_t code, int nfields);
exprnode *mkexp_int(int32_t value);
exprnode *mkexp_real(double value);
exprnode *mkexp_str(const char *interned);
exprnode *mkexp_true();
exprnode *mkexp_false();
// The list with a new reference constant {9, value} in front.
kvlstcell *consrefcst(kvlstcell *list, uint32_t value);
exprnode *mkexp_constlist(uint32_t eltype, kvlstcell *elements);
exprnode *mkexp_constset(uint32_t code, kvlstcell *elements, int nonaming);
exprnode *mkexp_const_rngset(exprnode *lo, exprnode *hi, int nonaming);

// Value code (type and structure) of a symbol's kind word: what a reference to it reads.
uint32_t symvalcode(uint32_t kind);
// Plain reference to a whole symbol: EXP_REF {symbol, no indices, no accessors}.
exprnode *mkexp_symref(kvhte *sym);

statnode *mkstat_node(uint32_t kind, int nfields);
statnode *mkstat(void *child, uint32_t kind);
statnode *mkstatopt(void *child, uint32_t kind);
statnode *mksta_nop();
statnode *mksta_line(const char *file, int line);
statnode *mksta_asgn(uint32_t variant, exprnode *target, exprnode *value);
statnode *mksta_newstg(kvhte *sym, kvlstcell *values, uint32_t variant);
statnode *mksta_forall(kvlstcell *iterators, kvmcblock *body, kvlstcell *periter);
statnode *mksta_while(uint32_t variant, int line, exprnode *cond, kvmcblock *body);
statnode *mksta_case(int number, void *first, void *second);
statnode *mksta_dbglocal(kvmclocal *local, exprnode *value);
statnode *mksta_intcallls(int number, kvlstcell *args);
statnode *mksta_intcall(int number, int count, ...);
statnode *mksta_libcall(int index, kvlstcell *args);
statnode *mksta_libcallv(int index, int count, ...);
statnode *mksta_usercall(kvhte *routine, kvlstcell *args);
statnode *mksta_refcall(exprnode *ref, kvlstcell *args);

// ---- Predicates and queries ----
int istruecst(const exprnode *e);
int isfalsecst(const exprnode *e);
int isemptylist(const exprnode *e);
int isemptyset(const exprnode *e);
int isfctcall(const exprnode *e);
int isintcall(const exprnode *e, int number);
int iscsrref(const exprnode *e);
int isplaceexp(const exprnode *e);
int isownindex(const exprnode *e);
int isopenarrstep(const exprnode *e);
uint32_t explevel(int level, kvlstcell *list);
exprnode *cstvalueof(exprnode *e);
exprnode *dropcsrstep(exprnode *e);
kvlstcell *detachidx(exprnode *r);
int sameexp(const exprnode *a, const exprnode *b);
// Base-36 text of a value into buf (8 bytes at least), signed with '+' when sign is set.
char *fmtbase36(char *buf, int32_t value, int sign);

// ---- Message helpers ----
// Appends the type name of a value code to buf (size bytes, kept NUL-terminated).
void typenamebuf(char *buf, int size, uint32_t code);
const char *typenamestr(uint32_t code);
const char *aggrname(int op, int isset);
const char *cmpopname(int token);
void errincompat(int variant, const char *op, uint32_t t1, uint32_t t2);

#endif

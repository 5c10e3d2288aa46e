// References to named objects and the moves between the ways the compiler designates
// values (a value, an index reference into a hashed set, a reference value), union
// wrapping, type-code constants; subscripts, record fields and the array property
// `index`; name references with their accessor chains.
#ifndef KAVRI_COMPILER_FRONT_MCREF_H
#define KAVRI_COMPILER_FRONT_MCREF_H

#include <cstdint>

#include "compiler/front/mclist.h"
#include "compiler/front/mctree.h"

// ---- References, dereferencing and wrapping (mcref.cpp) ----
exprnode *mkexp_ref(kvhte *sym, kvlstcell *indices);
// Marks a symbol used (no "never used" warning for it).
void markused(kvhte *sym);
exprnode *ref2val(exprnode *e);
exprnode *ref2validx(exprnode *e);
void ref2vallist(kvlstcell *list);
exprnode *mkexp_refvof(exprnode *e);
exprnode *mkexp_v2ref(exprnode *value, kvhte *set);
exprnode *mkexp_ref2ref(exprnode *e, kvhte *from, kvhte *to);
exprnode *mkexp_lval(exprnode *e);
exprnode *mkexp_wrap(uint32_t uniontype, exprnode *e);
exprnode *refconv(uint32_t type, exprnode *e);
exprnode *refconvexp(uint32_t type, exprnode *e);
exprnode *mkexp_lst2set(exprnode *e);
// The hidden index set that arrays declared over a set type share ("{AI", "{As" ...).
exprnode *mkexp_privndx(exprnode *settype);
exprnode *mkexp_set2lst(exprnode *e);
exprnode *mkexp_tostr(exprnode *e);
exprnode *mkexp_cstmodtype(exprnode *e);
exprnode *mkexp_refcst(exprnode *e);
exprnode *mkexp_typeid(uint32_t type, uint32_t structure);
exprnode *mkexp_ctr2lin(exprnode *e);
exprnode *mkexp_scratch();
int iscmptype(uint32_t type);

// ---- Subscripts and record fields (mcsubscript.cpp) ----
constexpr int FIELD_NONE = -9999;  // subscripts or arguments applied to the value itself
uint32_t chksymndx(kvhte *sym, kvlstcell **indices, accstep **chain);
uint32_t chkndxlist(const char *name, uint32_t typeword, int n, int mode, kvhte **sets, kvlstcell **cell,
                    accstep **acc);
int ndxconv1(kvlstcell *cell, kvhte *set);
int ndxconvn(kvlstcell *cell, kvhte *set);
uint32_t check_fieldref(const char *name, int typeindex, int field, kvlstcell **indices, accstep **acc, int *call);
exprnode *mkexp_field(const char *name, exprnode *ref, int field, kvlstcell *indices, int nocall);
exprnode *mkexp_arrindex(exprnode *ref, kvlstcell *indices, uint32_t settype);
// Array element references: indexing a reference that was already built.
exprnode *mkexp_expref(exprnode *ref, kvlstcell *indices);
int idxrefkind(const exprnode *ref);
void fixarrstep(exprnode *ref);

// ---- Name references and property accessors (mcnameref.cpp) ----
struct kvmcaccessor {
  kvhte *sym;  // the accessor's name; null for a bare argument list
  int final;   // 1: sym is final; 0: its name is looked up again
  kvlstcell *args;
  kvmcaccessor *next;
};
struct kvmcnameref {
  kvhte *sym;
  kvlstcell *args;  // subscripts or arguments of the base (last first)
  kvmcaccessor *first;
};
// Assignment (op 0 ":=", 256 "+=", 512 "-=") to the place a name reference denotes,
// or a property setter call: 0 built, 1 error.
int setnameref(void *ref, long op, exprnode *value);
void propnotfound(uint32_t code, const char *name);

#endif

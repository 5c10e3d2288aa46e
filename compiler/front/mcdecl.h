// Declarations: where a declared name lives, whether it may be declared again, the
// record its value points to; named constants, routines and their overloads, constant
// groups, record types, implicit declarations and the parameters of models and
// packages. The grammar's declaration builders (mcdeclgram.cpp) and the back end call
// these.
#ifndef KAVRI_COMPILER_FRONT_MCDECL_H
#define KAVRI_COMPILER_FRONT_MCDECL_H

#include <cstdint>

#include "compiler/front/mclist.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctree.h"
#include "kvda_rt.h"

// ---- Declarations (mcdecl.cpp) ----
// declarename (mcsymbols.h): for arrays `value` is the index-expression list (newest
// first), for sets and lists a shared record or null, for indices the range.
int samedecl(kvhte *existing, uint32_t kind, kvlstcell *ndxlist, const char *signature);
kvhte *declareproc(kvhte *sym, uint32_t result, kvlstcell *params, int reuse);
// Mode 0 unpublished, 1 with the current public flag, 2 published and left out of the
// symbol list, 3 public. 0 ok, 1 error (reported).
int defconst(kvhte *sym, exprnode *value, int mode);
kvhte *nameconstset(const char *name, uint32_t kind, uint32_t storage);
kvhte *nameconstlist(const char *name, uint32_t kind, uint32_t storage);
uint32_t getcsttyp(const char *name);
// A constant group of a set or range (a "{" name holding its constant node).
bool iscstgroup(const kvhte *s);
// The group made the set symbol of its name where a stored set is needed (index sets):
// its record keeps the constant, it gets a global slot and is made at the start of the
// run (constant-group statement). Any other symbol is returned unchanged.
kvhte *groupset(kvhte *group);
const char *getsetname(kvhte *set);
void makendxnames(kvmcarray *array);
void defndxnamecst(kvhte *array);
const char *bldsignature(kvlstcell *params, int *count, int *flags);
void warnprevdecl(const char *name, const kvmcloc *loc, int index);
// Symbols of an imported package (mcpkgsym.cpp): 0 ok, 1 error (reported); the routine
// or null.
int declpkgsym(const char *package, kvhte *sym, uint32_t kind, int32_t storage, const char *text, int defined);
kvhte *declextproc(const char *package, kvhte *sym, uint32_t kind, uint8_t flags, const char *signature,
                   int requirement, int ispublic);
// A global still waiting for its definition as a requirement of the package.
int isreqmt(const kvhte *sym);
// Whether a name with a kind was declared in the current frame (or is predefined), so
// that declaring it again without a level is refused.
bool declaredinframe(const kvhte *sym);
// The storage word of a variable, array, set or list record (null for other kinds).
int32_t *storageof(kvhte *sym);

// ---- Constant groups (mccstgrp.cpp) ----
const char *name_intgrp(char kind, kvlstcell *elements, int count);
const char *name_dblgrp(char kind, kvlstcell *elements, int count);
const char *name_loggrp(char kind, kvlstcell *elements, int count);
const char *name_strgrp(char kind, kvlstcell *elements, int count);
// Group name of a constant set or list of basic elements in source order (null when the
// element type is not 1 to 4).
const char *name_cstgrp(char kind, uint32_t eltype, kvlstcell *elements);
exprnode *cstlistgrp(exprnode *e);
kvlstcell *sortcstlist(uint32_t type, kvlstcell *values, int *count, kvlstcell **parallel);

// ---- Record types (mcrecord.cpp) ----
uint32_t chkrecdef(kvhte *sym, int count, const uint32_t *types, const char *const *names, int state);
uint32_t mketyperecord(kvhte *sym, int count, const uint32_t *types, const char *const *names, int state);
uint32_t regrecfields(uint32_t code, int count, kvlstcell **list, const uint32_t *types, const char *const *names,
                      int state);
int samefieldnames(int count, const kvlstcell *list, const char *const *names);
// A record field of the grammar: name (null for an unnamed private field) and type word.
struct kvmcfield {
  const char *name;
  uint32_t type;
};
uint32_t defrecord(kvhte *sym, kvlstcell *fields);
int typecontains(uint32_t type, uint32_t target);

// ---- Implicit declarations (mcimplicit.cpp) ----
exprnode *ndxset(kvhte *sym, exprnode *expr);
// An array declared by its first assignment: index sets from the subscripts (in list
// order), storage from the start of the frame.
kvhte *autoarray(kvhte *sym, kvlstcell *indices, uint32_t type);
void initvarargs(kvhte *routine);
// A `with` binding of an array with named indices: the iterator clauses, or null.
kvlstcell *bindarray(kvhte *sym, kvlstcell *names, exprnode *expr);
int ndxsets(kvlstcell *list);
uint32_t basetypeof(uint32_t code);
// A constructor argument: the field path (null for a positional value) and the value.
struct kvmcfieldpair {
  kvlstcell *path;
  exprnode *value;
};
// The values of positional constructor arguments (pairs newest first) in source order.
kvlstcell *fieldvalues(const char *type, kvlstcell *pairs);
int notcollection(uint32_t type);
int sharedindices(kvlstcell *list);

// ---- Parameters (mcparams.cpp) ----
// Package parameter cell of the grammar.
struct kvmcparcell {
  const char *name;  // interned, lower case
  uint32_t type;     // type code | 0x1000 readable | 0x2000 writable
};
int pkgparams(kvlstcell *cells);
void pardefault(const char *name, exprnode *value);
void regpkgparams(int nsindex, int count, const char **names, uint32_t *types);
struct kvmcparowner {
  void *owner;
  const char *name;
};
exprnode *predefsym(const char *name, kvmcparowner *owner, uint32_t *type);

#endif

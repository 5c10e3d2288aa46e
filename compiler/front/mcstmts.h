// Statement builders that the grammar actions of mcbuild.h reach through: assignment
// and case, loops and labels, aggregates, special procedures and write formatting.
// They report their own errors once and return null (or 1); the grammar action counts.
#ifndef KAVRI_COMPILER_FRONT_MCSTMTS_H
#define KAVRI_COMPILER_FRONT_MCSTMTS_H

#include <cstdint>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mclist.h"
#include "compiler/front/mctree.h"

// Assignment operator codes (the grammar's): ":=", "+=", "-=".
constexpr long ASGOP_SET = 0;
constexpr long ASGOP_ADD = 256;
constexpr long ASGOP_SUB = 512;
const char *asgnoptext(long op);
int iscopyable(uint32_t type);
int isemptycst(const exprnode *e);

// Case statement from the selector and the grammar's item list: 0 built, 1 error.
int makecaseof(exprnode *selector, kvlstcell **items);
int mkoptimcaseof(exprnode *selector, kvlstcell **items);
kvlstcell *checkcaselabels(kvlstcell *alts, kvlstcell *item);
int rngoverlap(const exprnode *a, const exprnode *b);

// Loops and labels.
const char *checklabel(const char *label);
int loopdepth();
void closepbs(int levels);

// Iterator clauses (EXP_ITER): lists hold the innermost clause first.
exprnode *mkexp_subrng(kvhte *index, kvhte *set, kvhte *list, exprnode *cond, exprnode *lo, exprnode *hi,
                       uint32_t listval);
void setitercond(exprnode *clause, exprnode *cond);
uint32_t subexp_clv(int v, const exprnode *e);
uint32_t iterclv(int v, kvlstcell *clauses);
exprnode *placeiterconds(kvlstcell **list, kvlstcell **counter);
int checkiters(kvlstcell *list);
kvhte *setiter(exprnode **set, kvlstcell **init);
kvhte *listiter(exprnode **list, kvlstcell **init, bool *reversed);
exprnode *mkexp_counter(exprnode *first, statnode *increment);

// Sparse iteration over the existing cells of an array (clauses in source order).
void existsrewrite(exprnode **clauses, int n);
int matchexists1(exprnode *cond, exprnode **clauses, int first, int last);
int matchexistsn(exprnode *cond, exprnode **clauses, int first, int last, uint32_t *mask, uint32_t *fixed);
void rewriteexists(exprnode **clauses, exprnode *cond, int first, int last);
void andchainadd(exprnode **chain, exprnode *c);

// Aggregates: the node with its neutral value, or null; *cond receives a condition
// independent of the indices (null when none).
exprnode *mkexp_aggr(int op, kvlstcell *clauses, exprnode *operand, exprnode **cond);
exprnode *aggrneutral(int op, uint32_t code);

// Special procedures and write formatting (makespprocall and buildassign are declared
// with the builders in mcbuild.h).
statnode *makewrite(kvlstcell *args, int newline, int translate, int stream);
statnode *makeassert(kvlstcell *args);

// Initialisation blocks: the block call, value checks and implicit labels.
statnode *mkinit(int direction, exprnode *file, kvlstcell *items);
int notinitable(const exprnode *e);
int notextconv(uint32_t type);
exprnode *initlabel(const char *name, const char *prefix);

// Data blocks of `datablock' (the intrinsic functions are declared in mcbuild.h).
exprnode *makedatablk(const char *file, const char *prefix);
// The message domain of translated texts: the package's domain variable, else 0.
exprnode *msgdomainarg();

// Inline initialisation of an array, set or list target: 0 built, 1 error.
int makeilinit(exprnode *target, kvlstcell *indices, kvlstcell *values);

#endif

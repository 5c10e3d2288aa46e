// Type queries on expression trees: the value type of an expression, how a type shows
// in expression codes, the symbol kind a variable made from an expression gets, the
// shape of array values and the common type of a list of values.
#ifndef KAVRI_COMPILER_FRONT_MCTYPEQ_H
#define KAVRI_COMPILER_FRONT_MCTYPEQ_H

#include <cstdint>

#include "compiler/front/mclist.h"
#include "compiler/front/mctree.h"

uint32_t getexptype(const exprnode *e);
uint32_t typetoexpcode(uint32_t typeword);
uint32_t exptosymkind(const exprnode *e);
int isarrndxobj(const kvlstcell *indices);
int getcstlist(const exprnode *e, kvlstcell **elements);
// 0 not an array, 1 an array variable or element, 2 a call's array result.
int getarrinfo(const exprnode *e, int *dims, kvhte ***ndxsets, uint32_t *ndxflags, uint32_t *typecode);
uint32_t commontype(kvlstcell *list, int *mixed);
// commontype of the elements of a list constant (held last first) taken in source order,
// which the combination depends on: "x", 2.5, true give string; 2.5, true nothing.
uint32_t listcommontype(kvlstcell *lastfirst, int *mixed);

// The expression code of a routine's result type code: arrays, sets and lists of types
// defined in Kavri show their element with the structure.
inline uint32_t resultcode(uint32_t type) { return typetoexpcode(type); }

#endif

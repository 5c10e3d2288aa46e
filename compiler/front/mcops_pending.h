// Services of the call, reference and type-query builders that the operator builders
// use, declared here until those builders join this tree (mcops_pending.cpp stands in
// for them with the least the operators need).
#ifndef KAVRI_COMPILER_FRONT_MCOPS_PENDING_H
#define KAVRI_COMPILER_FRONT_MCOPS_PENDING_H

#include <cstdint>

#include "compiler/front/mclist.h"
#include "compiler/front/mctree.h"

exprnode *mkexp_intcall(uint32_t code, int number, kvlstcell *args, int place);
exprnode *mkexp_mathcall(uint32_t code, int number, kvlstcell *args, int place);
exprnode *mkexp_fctcall(kvhte *routine, kvlstcell *args, int restricted);
statnode *kvksta_call(kvhte *routine, kvlstcell *args, int flag);
exprnode *mkexp_tostr(exprnode *e);
exprnode *mkexp_typeid(uint32_t type, uint32_t structure);
exprnode *refconv(uint32_t type, exprnode *e);
exprnode *mkexp_refvof(exprnode *e);
uint32_t getexptype(const exprnode *e);
int getcstlist(const exprnode *e, kvlstcell **elements);
uint32_t commontype(kvlstcell *l, int *mixed);
kvhte *matchprocref(uint32_t reftype, kvhte *routine, int flags);
int iscmptype(uint32_t type);
void opnotdeferr(const char *name, kvlstcell *args);

#endif

// Routine calls: call nodes of every form (module routines, runtime internal functions,
// routines written in Kavri, routine-reference values, inline math functions) and the
// call statement of procedures, all chosen through overload resolution (mcsig.h).
#ifndef KAVRI_COMPILER_FRONT_MCCALL_H
#define KAVRI_COMPILER_FRONT_MCCALL_H

#include <cstdint>

#include "compiler/front/mclist.h"
#include "compiler/front/mctree.h"

// A function call; restricted asks for the entry's own overloads only.
exprnode *mkexp_fctcall(kvhte *routine, kvlstcell *args, int restricted);
// A call through a routine-reference value; name for messages or null.
exprnode *fctcall_pr(const char *name, exprnode *ref, kvlstcell *args);
exprnode *mkexp_libcall(uint32_t type, int index, kvlstcell *args, int place);
exprnode *mkexp_mathcall(uint32_t code, int number, kvlstcell *args, int place);
// The call statement of a procedure; flag > 0 restricts the search to the entry's chain.
statnode *kvksta_call(kvhte *routine, kvlstcell *args, int flag);

#endif

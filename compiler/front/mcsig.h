// Parameter signatures and overload resolution: the text that describes a routine's
// parameters one specification after the other, the tests that decide whether an
// argument fits a specification, the search through every overload of a name with its
// cost model, and the argument conversions applied to the overload chosen.
#ifndef KAVRI_COMPILER_FRONT_MCSIG_H
#define KAVRI_COMPILER_FRONT_MCSIG_H

#include <cstdint>

#include "compiler/front/mclist.h"
#include "compiler/front/mctree.h"

// Flags of check_fctp.
constexpr int FCTP_TESTONLY = 1;    // choose and test only: no conversion applied
constexpr int FCTP_RESTRICTED = 2;  // only the entry's own chain of overloads

// Chooses the overload of *sym that fits the arguments (parser order: last first) and
// converts them; nonzero when one fits (0 also when its result type cannot be resolved).
int check_fctp(kvhte **sym, kvlstcell **args, int flags);
// The same against the signature of a routine-reference type.
int check_refcall(uint32_t reftype, kvlstcell **args, int flags);

// Parses "F" result "(" signature ")" at *cursor, leaving it on the ")": 0 parsed,
// 1 result names no known type (result 0xfff), -1 syntax error.
int parseprocsig(const char **cursor, uint32_t *result, int *count, const char **signature);
// The overload of a routine name that fits a routine-reference specification.
kvhte *findprocovl(uint32_t result, int count, const char *signature, kvhte *routine, int flags);
kvhte *matchprocref(uint32_t reftype, kvhte *routine, int flags);
// 1 when a list expression can be passed or assigned as a list of that element type.
int check_listcompat(uint32_t eltype, const exprnode *list);

// Writes the signature specification of a type code into buf at pos (nothing at or
// beyond end); returns the new position.
int makebastypsign(char *buf, int pos, int end, uint32_t code);
// "Incompatible types for operator (name(`t1',`t2') not defined)".
void opnotdeferr(const char *name, kvlstcell *args);

#endif

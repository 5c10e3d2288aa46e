// The internal-function table: routine number n (kvifuncs.h) of the internal-function
// instruction and of routine references to internal functions. Entries 0 to 262 all
// hold a routine; entry 263 is null.
#ifndef KAVRI_IFUNCTABLE_H
#define KAVRI_IFUNCTABLE_H

#include <array>
#include <cstdint>

#include "runtime/exec/kvexec.h"

typedef int (*kvifuncfn)(kvexecctx *ctx);

extern const std::array<kvifuncfn, KV_NBIFUNCS + 1> kvifunctable;

// The routine of internal function `number`, or null outside the table.
inline kvifuncfn kvgetifunc(uint32_t number) { return number < KV_NBIFUNCS ? kvifunctable[number] : nullptr; }

// The name of internal function `number` as messages show it; "" outside the table.
const char *kvifuncname(uint32_t number);

#endif

// Internal view of memory managers: the contents sequence shared by the operations
// that copy or write a manager's contents. The public operations are in kvda_rt.h.
#ifndef KVDA_RUNTIME_FOUNDATION_MEMAN_H
#define KVDA_RUNTIME_FOUNDATION_MEMAN_H

#include <cstddef>

#include "kvda_rt.h"

// Calls visit(data, length) for each stretch of the manager's contents, oldest chunk
// first (the first chunk without its free-list table); stops when visit returns false.
// Returns false when a visit stopped the walk.
bool kvmemforeachseg(const kvmeman *mm, bool (*visit)(void *cookie, const char *data, size_t length), void *cookie);

#endif

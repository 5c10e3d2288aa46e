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

// The block of `length` bytes (allocated with that length) made `newlength` bytes long
// (not shorter), its contents kept; returns its new address. A block alone in its chunk
// grows with the chunk, where it lies when the heap can; any other is copied into a new
// block and recycled. Ends the process as kvallocmem does when memory is exhausted.
void *kvgrowmem(kvmeman *mm, void *block, uint64_t length, uint64_t newlength);

#endif

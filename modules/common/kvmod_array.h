// Growable arrays of plain records for the modules: a large array lives in a mapping of
// its own, which grows by moving page tables, where a realloc in the heap copies the
// whole array whenever other allocations took the room after it, and holds both copies
// at that moment. Which of the two an array is follows from its size alone, so the
// caller keeps only the size it asked for.
#ifndef KVMOD_ARRAY_H
#define KVMOD_ARRAY_H

#include <cstddef>

// The array of `to` bytes holding the first bytes of the one of `from` bytes at p (null
// for none), which is released: null on failure (p then stays as it was) and for 0
// bytes. The bytes beyond `from` are undefined.
void *kvmod_resizearray(void *p, std::size_t from, std::size_t to);
// Releases the array of this many bytes at p (null for none).
void kvmod_freearray(void *p, std::size_t bytes);

#endif

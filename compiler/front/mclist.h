// Compiler lists: singly linked lists of two-word cells from the compilation pool.
// Almost every collection of the compiler (symbols, parameters, arguments, statements
// of initialisation blocks, metadata values, packages) is one of these. Builders push
// with lstcons and reverse once with lstrev; appending walks the whole list.
#ifndef KAVRI_COMPILER_FRONT_MCLIST_H
#define KAVRI_COMPILER_FRONT_MCLIST_H

#include <cstdint>

#include "kvda_rt.h"

// One cell: the item (a pointer, or an unsigned 64-bit key for sorted lists) and the
// next cell (null at the end). The empty list is null.
struct kvlstcell {
  union {
    void *item;
    uint64_t key;
  };
  kvlstcell *next;
};
static_assert(sizeof(kvlstcell) == 16, "list cell: two words");

// New cell {item, list} in front; returns it.
kvlstcell *lstcons(kvmeman *pool, void *item, kvlstcell *list);
// New cell {item, null} at the end; returns the head (the new cell for an empty list).
kvlstcell *lstappend(kvmeman *pool, void *item, kvlstcell *list);
// Links b behind the last cell of a (no copy); b when a is empty, a when b is empty.
kvlstcell *lstconcat(kvlstcell *a, kvlstcell *b);
// New cells with the same items in the same order.
kvlstcell *lstcopy(kvmeman *pool, kvlstcell *list);
// Reverses in place; returns the new head.
kvlstcell *lstrev(kvlstcell *list);
int lstlen(const kvlstcell *list);
// Gives every cell back to the pool, and every item too when itemsize > 0.
void lstfree(kvmeman *pool, kvlstcell *list, int itemsize);
// Frees the first cell holding item (and the item when itemsize >= 1); returns the cell
// after it, or null when no cell holds the item. The predecessor is not relinked: use it
// on the head of a list.
kvlstcell *lstdelitem(kvmeman *pool, void *item, kvlstcell *list, int itemsize);
// Keeps *head sorted by ascending key without duplicates: 0 inserted, 1 already there.
int lstinsert(kvmeman *pool, uint64_t key, kvlstcell **head);

// The item of a cell as a typed pointer.
template <class T>
inline T *lstitem(const kvlstcell *cell) {
  return static_cast<T *>(cell->item);
}

#endif

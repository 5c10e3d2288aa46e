// Compiler lists: the cell operations. Cells come from and go back to the compilation
// pool with their size; no list operation touches the general heap.
#include "compiler/front/mclist.h"

kvlstcell *lstcons(kvmeman *pool, void *item, kvlstcell *list) {
  auto *cell = static_cast<kvlstcell *>(kvallocmem(pool, sizeof(kvlstcell), 0));
  cell->item = item;
  cell->next = list;
  return cell;
}

static kvlstcell *lastcell(kvlstcell *list) {
  while (list->next) list = list->next;
  return list;
}

kvlstcell *lstappend(kvmeman *pool, void *item, kvlstcell *list) {
  kvlstcell *cell = lstcons(pool, item, nullptr);
  if (!list) return cell;
  lastcell(list)->next = cell;
  return list;
}

// The cells of b become part of a, so freeing the result also frees b's cells; b must not be a
// list that already ends in a's last cell, or the links form a ring.
kvlstcell *lstconcat(kvlstcell *a, kvlstcell *b) {
  if (!a) return b;
  if (b) lastcell(a)->next = b;
  return a;
}

// The items are shared with the source list, so only one of the two lists may be freed with an
// itemsize above 0.
kvlstcell *lstcopy(kvmeman *pool, kvlstcell *list) {
  kvlstcell *head = nullptr;
  // tail holds the address of the link to fill next, so the first cell needs no special case and
  // no step walks the copy.
  kvlstcell **tail = &head;
  for (; list; list = list->next) {
    *tail = lstcons(pool, list->item, nullptr);
    tail = &(*tail)->next;
  }
  return head;
}

kvlstcell *lstrev(kvlstcell *list) {
  kvlstcell *prev = nullptr;
  while (list) {
    kvlstcell *next = list->next;
    list->next = prev;
    prev = list;
    list = next;
  }
  return prev;
}

int lstlen(const kvlstcell *list) {
  int n = 0;
  for (; list; list = list->next) ++n;
  return n;
}

void lstfree(kvmeman *pool, kvlstcell *list, int itemsize) {
  while (list) {
    // Read before the cell goes back to the pool, since its link may not be used afterwards.
    kvlstcell *next = list->next;
    if (itemsize > 0 && list->item) kvrecyclemem(pool, list->item, static_cast<uint64_t>(itemsize));
    kvrecyclemem(pool, list, sizeof(kvlstcell));
    list = next;
  }
}

kvlstcell *lstdelitem(kvmeman *pool, void *item, kvlstcell *list, int itemsize) {
  for (; list; list = list->next) {
    if (list->item != item) continue;
    kvlstcell *next = list->next;
    if (itemsize >= 1 && item) kvrecyclemem(pool, item, static_cast<uint64_t>(itemsize));
    kvrecyclemem(pool, list, sizeof(kvlstcell));
    return next;
  }
  return nullptr;
}

int lstinsert(kvmeman *pool, uint64_t key, kvlstcell **head) {
  kvlstcell *cell = *head;
  if (!cell || key < cell->key) {
    *head = lstcons(pool, nullptr, cell);
    (*head)->key = key;
    return 0;
  }
  // From here the head's key is below key, so the walk can start at the head and look one cell
  // ahead: inserting 5 into 3, 7 stops at 3 and links 5 before 7.
  if (cell->key == key) return 1;
  while (cell->next && cell->next->key < key) cell = cell->next;
  if (cell->next && cell->next->key == key) return 1;
  cell->next = lstcons(pool, nullptr, cell->next);
  // The key shares its storage with the null item that lstcons stored, so it is set afterwards.
  cell->next->key = key;
  return 0;
}

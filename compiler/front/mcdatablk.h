// Data blocks and metadata symbols: constant tables that the BIM file carries (numbers,
// texts, references, raw bytes), the hidden "!" symbols whose value is such a block,
// and the blocks that complete the type records before the file is written.
#ifndef KAVRI_COMPILER_FRONT_MCDATABLK_H
#define KAVRI_COMPILER_FRONT_MCDATABLK_H

#include <cstddef>
#include <cstdint>

#include "compiler/front/mclist.h"
#include "compiler/front/mctree.h"

// Kinds of data blocks.
enum : int { DBK_RAW = 0, DBK_INT = 1, DBK_REAL = 2, DBK_STRING = 3, DBK_REF = 9 };

// Block of a non-empty list of constant nodes of one kind (booleans count as integers):
// its data reference; kind and payload size in bytes through the optional outputs.
uint32_t new_datablk(kvlstcell *list, int *kind, uint32_t *size);
// Raw block of n bytes, preceded by n in 4 big-endian bytes when prefixed is set.
uint32_t new_rawblk(const void *bytes, size_t n, int prefixed);
// The data block `datablock` makes of a file read through a stream prefix: cached per
// file and prefix for the compilation, and what an EXP_DATABLK node refers to.
struct mcdatablk {
  uint32_t ref;        // the block: its length in 4 big-endian bytes, then the bytes
  const char *file;    // interned, as the source gives it
  const char *prefix;  // interned; the run reads the block through it
};
inline const mcdatablk *datablkof(const exprnode *e) { return static_cast<const mcdatablk *>(e->f[0].p); }
// Defines the hidden symbol `name` (level 1) whose value is the block of the list.
void defmetasym(const char *name, kvlstcell *list);
// Index blocks of the private array types (before the types are written): 0.
int bldarrtypndx();
// Member, field and component blocks of unions, records and problem types: 0.
int bldtypeblks();

#endif

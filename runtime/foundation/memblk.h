// Memory blocks of the mem driver: the stream handle, named blocks of a model (symbols
// of its dictionary chained from "!memblst"), and the tokens that protect descriptors.
// Not for: the driver's name grammar and operations (drv_mem.cpp).
#ifndef KV_MEMBLK_H
#define KV_MEMBLK_H

#include <cstdint>

#include "kvda.h"
#include "kvda_rt.h"

struct kvmodel;
struct kvstream;

// Kind bits of a dictionary entry that names a memory block.
inline constexpr uint32_t kvmemblkkind = 0x7000;
// The model symbol that chains the named blocks, newest first.
inline constexpr const char *kvmemblklist = "!memblst";
// Largest embedded data block.
inline constexpr uint64_t kvmemembedmax = 104857600;
// Default growth step for writing.
inline constexpr uint64_t kvmemdefstep = 4096;

// Handle of a memory stream.
struct kvmemblk {
  char *data;        // C heap (named, descriptor), the caller's (raw) or the model's (embedded)
  uint64_t size;     // readable bytes (input), capacity (output)
  kvhte *entry;      // named block's symbol, else null
  void *next;        // named: symbol of the next named block; descriptor: the descriptor
  int64_t pos;       // read or write position; -1: a named block that is not open
  uint64_t *actual;  // raw address: the caller's actual-size variable, or null
  uint64_t step;     // growth step (0: doubling)
};

// True for an empty descriptor or one whose token matches.
bool kvmemdescvalid(const kvmemblkdesc *desc);
// The descriptor at an address named in text, copied safely: false when nothing
// readable is there or it is not valid. A name from a model (`bymodel`) may give an
// empty descriptor only when it was registered (kvsetupmemblk): any 24 zero bytes look
// like one, and closing an output stream writes a pointer, a size and a token there.
bool kvmemdescat(uint64_t address, bool bymodel, kvmemblkdesc *copy);
// Hands a block to a descriptor: its data and size and a new token. A filled
// descriptor no longer needs its registration; an empty one keeps it.
void kvmemdescstore(kvmemblkdesc *desc, void *data, uint64_t size);
// Frees a descriptor's data, empties it and ends its registration.
void kvmemdescclear(kvmemblkdesc *desc);

// True when `s` is a binary mem stream over a block a host handed over (a descriptor
// whose token matched): the only data whose process addresses may be trusted.
bool kvmemhostblock(const kvstream *s);

// Named blocks of a model: the handle of a named symbol, or null.
kvmemblk *kvmemnamed(kvhte *entry);
// Makes `entry` a new named block with a handle in the model's memory.
kvmemblk *kvmemnewnamed(kvmodel *model, kvhte *entry);
// Deletes a closed named block: 0, or 4 while it is open.
int kvmemdelnamed(kvmodel *model, kvhte *entry);

// Total bytes of the model's named blocks that hold data.
uint64_t kvmemblkstotal(kvmodel *model);
// Frees the data of every named block of the model, keeping names and handles.
void kvfreememblks(kvmodel *model);

#endif

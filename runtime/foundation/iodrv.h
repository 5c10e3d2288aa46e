// The process-wide registry of I/O drivers: registration of built-in and module drivers,
// lookup by the driver part of a stream name, operations by code, enumeration.
// Not for: opening streams (stream.cpp) or the drivers themselves.
#ifndef KV_IODRV_H
#define KV_IODRV_H

#include "kvda_ni.h"
#include "kvda_rt.h"

struct kvdsorec;

// Registers the drivers of a module (its service 8), or the built-in array for null.
// REQUIRES: main lock held.
void kvregiodrivers(kvexecctx *ctx, kvdsorec *module);
// Registers an array of definitions owned by `module` (null: built-in, names unchecked).
void kvregiodrvdefs(kvexecctx *ctx, kvdsorec *module, kviodrvdef *defs);
// Registers the built-in array when the list is empty (start-up).
void kvregbuiltindrv(void);
// The driver named by the driver part of a stream name, or null.
kviodrv *kvfinddriver(kvexecctx *ctx, const char *name);
// Gives back what kvfinddriver took.
void kvreleasedrv(kviodrv *drv);
// Operation `code` (1-4 cached, 0 name, -1 module, -2 list, else searched), or null.
void *kvgetdrvop(kviodrv *drv, int code);
// Removes the records owned by `module` (null: the built-in ones).
void kvremovedsodrv(kvdsorec *module);
void kvfreebuiltindrv(void);

// The built-in driver definitions, ended by a null name.
extern kviodrvdef kvbuiltindrivers[];

#endif

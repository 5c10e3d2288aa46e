// The hidden "!bim" driver that BIM files are read and written through (digest
// trailer, signature and cipher ranges) and the BIM extension bridge to the
// cryptography module. Not for: the BIM format itself (reader and writer).
#ifndef KV_BIMDRV_H
#define KV_BIMDRV_H

#include "kvda_ni.h"
#include "kvda_rt.h"

// The driver's definition (one driver, then the end).
extern kviodrvdef kvbimdrivers[];

// 1 when `path` names a file directly inside a directory of the module search path
// (a '/' after the directory, no further '/' and no ".." in the rest), else 0.
int kvbim_inmoddir(const char *path);

#endif

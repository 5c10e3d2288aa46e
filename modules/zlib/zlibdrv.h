// The I/O drivers of the zlib module (service 8 of its description table).
#ifndef ZLIB_ZLIBDRV_H
#define ZLIB_ZLIBDRV_H

#include "kvda_ni.h"

// `deflate`: a stream compressed in the zlib format (zlibdeflate.cpp).
extern kviodrvdef zlib_drivers[];

#endif

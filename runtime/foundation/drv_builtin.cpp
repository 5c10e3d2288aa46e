// The array of built-in I/O drivers that start-up registers, in the runtime's order.
// Not for: the drivers themselves (drv_*.cpp) or registration (iodrv.cpp).
#include "runtime/foundation/drv_file.h"
#include "runtime/foundation/iodrv.h"
#include "runtime/values/drv_bin.h"  // upward: the built-in list names the value layer's data drivers

kviodrvdef kvbuiltindrivers[] = {
    {"tmp", kvdrv_tmpops}, {"tee", kvdrv_teeops}, {"sysfd", kvdrv_sysfdops}, {"null", kvdrv_nullops},
    {"mem", kvdrv_memops}, {"bin", kvdrv_binops}, {"raw", kvdrv_rawops},     {"cb", kvdrv_cbops},
    {"", kvdrv_fileops},   {nullptr, nullptr},
};

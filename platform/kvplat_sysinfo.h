// Facts about the machine and the running system, and the one text that describes
// them field by field (kvsystem's getsysinfo and kvjobs' system query show the same).
// Not for: the environment or the locale (kvplat_env.h).
#ifndef KVPLAT_SYSINFO_H
#define KVPLAT_SYSINFO_H

#include <string>

namespace kvplat {

// Fields of the description, by bit.
enum SystemInfoField : int {
  kInfoName = 0x1,       // "Linux"
  kInfoRelease = 0x2,    // "%d.%d": the kernel's major and minor numbers
  kInfoBuild = 0x4,      // "Build %d": the kernel's third number
  kInfoProcessor = 0x8,  // "x64" for x86_64, else the machine name
  kInfoArch = 0x10,      // "64bit"
  kInfoNode = 0x20,      // the host name
  kInfoMemory = 0x40,    // "%dMB": total physical memory
  kInfoEndian = 0x80,    // "little-endian"
  kInfoPid = 0x8000,     // the process id
};

// The selected fields in the order of their bits, joined by ", "; "" for none.
std::string system_info_text(int fields);

}  // namespace kvplat

#endif

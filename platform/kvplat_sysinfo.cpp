// Facts about the machine from uname, gethostname and sysinfo.
#include "platform/kvplat_sysinfo.h"

#include <limits.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kvplat {

namespace {

// The first three numbers of a kernel release such as "6.1.0-18-amd64"; 0 where absent.
void release_numbers(const char *release, int numbers[3]) {
  const char *at = release;
  for (int i = 0; i < 3; ++i) {
    char *end = nullptr;
    const long n = std::strtol(at, &end, 10);
    numbers[i] = end == at ? 0 : static_cast<int>(n);
    // Parsing ends at the first number without a dot after it, and the rest become 0:
    // "6.1.0-18-amd64" gives 6, 1, 0, while "5.10-rc1" gives 5, 10, 0.
    if (end == at || *end != '.') {
      for (int j = i + 1; j < 3; ++j) numbers[j] = 0;
      return;
    }
    at = end + 1;
  }
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // gethostname need not terminate a name it cuts short; the zeroed last byte, kept out of the
  // size passed, does so.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

long long total_memory_mb() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes, so the product is taken in 64 bits; the shift then
  // rounds down to whole MB, 8589934592 bytes giving 8192.
  const unsigned long long bytes = static_cast<unsigned long long>(info.totalram) * info.mem_unit;
  return static_cast<long long>(bytes >> 20);
}

std::string field_text(int field, const utsname &uts) {
  char buf[64];
  int numbers[3];
  release_numbers(uts.release, numbers);
  switch (field) {
    case kInfoName:
      return "Linux";
    case kInfoRelease:
      std::snprintf(buf, sizeof buf, "%d.%d", numbers[0], numbers[1]);
      return buf;
    case kInfoBuild:
      std::snprintf(buf, sizeof buf, "Build %d", numbers[2]);
      return buf;
    case kInfoProcessor:
      return std::string(uts.machine) == "x86_64" ? "x64" : uts.machine;
    case kInfoArch:
      return "64bit";
    case kInfoNode:
      return host_name();
    case kInfoMemory:
      std::snprintf(buf, sizeof buf, "%lldMB", total_memory_mb());
      return buf;
    case kInfoEndian:
      return "little-endian";
    // Only kInfoPid gets here, since the caller passes single bits from its own table.
    default:
      std::snprintf(buf, sizeof buf, "%d", static_cast<int>(getpid()));
      return buf;
  }
}

}  // namespace

std::string system_info_text(int fields) {
  static constexpr int kOrder[] = {kInfoName, kInfoRelease, kInfoBuild,  kInfoProcessor, kInfoArch,
                                   kInfoNode, kInfoMemory,  kInfoEndian, kInfoPid};
  utsname uts{};
  // After a failure the zeroed struct still holds valid, empty strings, so the release reads "0.0"
  // and the build "Build 0".
  if (uname(&uts) != 0) uts = utsname{};
  std::string text;
  bool first = true;
  for (const int field : kOrder) {
    // Bits outside the table are ignored; 0x3 gives "Linux, 6.1" on a 6.1 kernel.
    if (!(fields & field)) continue;
    // The flag counts fields, not text, so an empty host name still gets its separator.
    if (!first) text += ", ";
    first = false;
    text += field_text(field, uts);
  }
  return text;
}

}  // namespace kvplat

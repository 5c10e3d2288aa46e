// The running process on Linux: /proc/self/exe and isatty.
#include "platform/kvplat_process.h"

#include <unistd.h>

#include <climits>

namespace kvplat {

bool program_path(std::string &path) {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return false;
    if (static_cast<size_t>(length) < buffer.size()) {  // not truncated
      buffer.resize(static_cast<size_t>(length));
      path = std::move(buffer);
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool is_terminal(int fd) { return isatty(fd) == 1; }

}  // namespace kvplat

// Directories under the installation root: the runtime library's directory without a
// trailing lib64 or lib component. Not the module search itself.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "kvda.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/paths.h"

namespace {

// `dir` without a last component `name` that follows a slash, else `dir` itself.
bool dropLast(std::string_view &dir, std::string_view name) {
  if (dir.size() <= name.size() || !dir.ends_with(name) || dir[dir.size() - name.size() - 1] != '/') return false;
  dir.remove_suffix(name.size() + 1);
  return true;
}

char *heapCopy(const std::string &text) {
  char *copy = static_cast<char *>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

std::string kvinstallroot(std::string_view libdir) {
  if (!dropLast(libdir, "lib64")) dropLast(libdir, "lib");
  return std::string(libdir);
}

char *kvsubdirof(const char *libdir, const char *name, int exact) {
  if (!libdir || !*libdir) return nullptr;
  try {
    std::string dir = kvinstallroot(libdir) + "/" + name;
    if (exact) return heapCopy(dir);
    if (kvisdir((dir + "64").c_str()) == 1) return heapCopy(dir + "64");
    return heapCopy(kvisdir(dir.c_str()) == 1 ? dir : std::string(libdir));
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

char *kvlibsubdir(const char *name, int exact) { return kvsubdirof(KVDAgetlibpath(), name, exact); }

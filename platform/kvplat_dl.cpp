// Shared libraries through dlopen/dlsym/dlclose. Not for: module search or versions.
#include "platform/kvplat_dl.h"

#include <dlfcn.h>
#include <sys/stat.h>

namespace kvplat {

void *lib_open(const char *path, std::string *error) {
  void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib && error) {
    const char *text = dlerror();
    *error = text ? text : "";
  }
  return lib;
}

void *lib_symbol(void *lib, const char *name) { return lib ? dlsym(lib, name) : nullptr; }

void lib_close(void *lib) {
  if (lib) dlclose(lib);
}

bool is_regular_file(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace kvplat

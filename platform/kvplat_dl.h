// Loading shared libraries at run time: open by path, look up a symbol, release.
// Not for: finding a module on the search path (the runtime's module manager).
#ifndef KVPLAT_DL_H
#define KVPLAT_DL_H

#include <string>

namespace kvplat {

// Opens the library with every symbol bound now and kept local; null on failure,
// with the system's explanation in *error (when given).
void *lib_open(const char *path, std::string *error);

// Address of an exported symbol of an open library, or null.
void *lib_symbol(void *lib, const char *name);

// Releases one opening of the library.
void lib_close(void *lib);

// True when the path names an existing regular file (links followed).
bool is_regular_file(const char *path);

}  // namespace kvplat

#endif

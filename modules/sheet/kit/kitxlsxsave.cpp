// Saves the kit's book as an xlsx workbook: the package is built in memory (a loaded
// book's own parts, the changed sheets rewritten) and written through the modules' safe
// save, so a failed write (a full disk, a file size limit) leaves the old file as it was.
#include <cstring>
#include <string>

#include "kitpackage.h"
#include "kvmod_save.h"

int kit_savexlsx(kitbook *book, const char *path) {
  std::string zip;
  if (!kit_buildxlsx(book, &zip)) return 0;
  if (const int err = kvmod_savefile(path, zip.data(), zip.size()))
    return kit_fail(book, std::string("cannot write the workbook (") + std::strerror(err) + ")");
  return 1;
}

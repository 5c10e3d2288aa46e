// Stand-ins for the `zlib` module, built as zlib.dso in folders of the test tree: one too
// old for kvsystem (ZLIB_DOUBLE_OLD: version 1006999) and one whose every entry fails
// (ZLIB_DOUBLE_FAILING): opening (but for one name), reading data, adding, closing, so
// that the zip routines' failures can be shown.
#include <cstdint>
#include <cstring>

#include "kvda_ni.h"
#include "kvmod_table.h"
#include "kvzlib.h"

namespace {

#ifdef ZLIB_DOUBLE_OLD
constexpr int kVersion = 1006999;
#else
constexpr int kVersion = 1007000;
#endif

// An open archive. Only an archive whose name holds "members" opens for reading: it
// gives one file member, whose data cannot be read.
struct archive {
  bool given = false;
};

bool holdsmembers(const char *name) { return name && std::strstr(name, "members"); }

void *openarchive(kvexecctx *, const char *name, int mode) {
  return mode == KVZLIB_CREATE || holdsmembers(name) ? new archive : nullptr;
}
int closearchive(kvexecctx *, void *a) {
  delete static_cast<archive *>(a);
  return 1;
}
int nextmember(kvexecctx *, void *a, const char **name, int64_t *mtime, int *mode, int) {
  archive *open = static_cast<archive *>(a);
  if (open->given) return -1;
  open->given = true;
  *name = "f";
  *mtime = 0;
  *mode = KVZLIB_FILEMODE;
  return 0;
}
int extractmember(kvexecctx *, void *, const char *) { return -1; }
int addmember(kvexecctx *, void *, const char *, int64_t, int, const char *, int, int) { return 1; }
int acceptrestrictions(int) { return 0; }

const kvzlib_table kPublished = {
    .empty0to4 = {},
    .open = openarchive,
    .close = closearchive,
    .empty7 = nullptr,
    .next = nextmember,
    .extract = extractmember,
    .empty10 = nullptr,
    .add = addmember,
};

const kvdsosvc kServices[] = {
    kvmod_svc_interface(&kPublished),
    kvmod_svc_restrict(acceptrestrictions),
};

kvdsointer kTable = {0, nullptr, 0, nullptr, 0, nullptr, 2, const_cast<kvdsosvc *>(kServices)};

}  // namespace

extern "C" __attribute__((visibility("default"))) int zlib_init(const void *const *, int *ifversion, int *version,
                                                                kvdsointer **table) {
  *ifversion = 5020;
  *version = kVersion;
  *table = &kTable;
  return 0;
}

// File names inside the runtime: expansion into absolute normalised paths, the
// check of a path against the host's restrictions, containment of one path in a
// directory, default extensions, and the environment values used for paths.
// Every plain file name the runtime opens, sizes, deletes or moves goes through
// kvexpandfname first. Not for: the temporary and working directories themselves
// (tmpdir.h).
#ifndef KVDA_RUNTIME_FOUNDATION_PATHS_H
#define KVDA_RUNTIME_FOUNDATION_PATHS_H

#include "kvda_const.h"
#include "kvda_rt.h"

// Flags of kvexpandfname.
enum : int {
  KVEXP_CHECKONLY = 1,  // the whole flag value: expansion only, no restriction check
  KVEXP_WRITE = 0x2,    // the access writes (0: the access reads)
  KVEXP_PREFIX = 0x4,   // skip leading blanks and interpret a "prefix:" (tmp: only)
};

static_assert(KVEXP_CHECKONLY == KVPATH_EXPAND && KVEXP_WRITE == KVPATH_WRITE && KVEXP_PREFIX == KVPATH_PREFIX,
              "the public path-check modes are the runtime's own flags");

// Results of kvexpandfname.
enum : int {
  KVEXP_ALLOWED = 0,
  KVEXP_FORBIDDEN = 1,
  KVEXP_INVALID = -1,  // null or empty name
  KVEXP_TOOLONG = -2,  // does not fit, or no working directory
  KVEXP_BADPREFIX = -3,
};

// Size of the path buffers the runtime uses for expanded names.
inline constexpr int kvpathmax = 1024;

// The null device: the temporary directory when none can be made or is allowed.
inline constexpr const char *kvnulldevice = "/dev/null";

// Expands `name` into an absolute normalised path in `out` (`len` bytes) and checks
// it for the access `flags` describe. ctx may be null.
int kvexpandfname(kvexecctx *ctx, const char *name, char *out, int len, int flags);

// Normalises an absolute path in place: no "." or ".." components (".." at the root
// stays at the root), no doubled or trailing "/". Returns the new length.
int kvnormpath(char *path);

// 0 when `path` is `dir` itself, 1 when it lies below it (also 0 or 1 when some of
// its last components do not exist yet), -1 when it lies elsewhere, -2 when `dir`
// does not exist or a path cannot be resolved. Symbolic links are resolved first.
int kvpathunder(kvexecctx *ctx, const char *dir, const char *path);

// 1 when the path lies in the working directory (the default one, never the model's
// own) or in a directory of the read-write list, or, for a read (`readonly` 1), of
// the read-only list; else 0.
int kvpathallowed(kvexecctx *ctx, const char *path, int readonly);

// The text after its leading white space (the white-space class of kvctype).
const char *kvskipblanks(const char *text);

// 1 when the path names an existing directory.
int kvisdir(const char *path);

// Value of an environment variable; null when missing, empty, or 1024 bytes or longer.
const char *kvenvvalue(const char *name);

#endif

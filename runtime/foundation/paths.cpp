// File names inside the runtime: expansion into absolute normalised POSIX paths, the
// restriction check, containment, default extensions, the library's own directory.
// Paths are UTF-8 bytes and "/" is the only separator ("\" is an ordinary character).
// Not for: the temporary and working directories (tmpdir.cpp).
#include "runtime/foundation/paths.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kvda.h"
#include "platform/kvplat_fs.h"
#include "runtime/foundation/tmpdir.h"

namespace {

// The prefix of a host-given name: a leading colon is dropped, "tmp:" becomes the
// temporary directory; no other prefix is known (there are no drive letters).
int apply_prefix(std::string &name) {
  const std::size_t colon = name.find(':');
  if (colon == std::string::npos) return KVEXP_ALLOWED;
  if (colon == 0) {
    name.erase(0, 1);
    return KVEXP_ALLOWED;
  }
  if (colon == 3 && name.compare(0, 3, "tmp") == 0) {
    name.replace(0, 4, std::string(kvmaketmpdir()) + "/");
    return KVEXP_ALLOWED;
  }
  return KVEXP_BADPREFIX;
}

void drop_trailing_slashes(std::string &path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
}

// Puts the working directory in force in front of a relative name.
int make_absolute(kvexecctx *ctx, std::string &name) {
  if (!name.empty() && name.front() == '/') return KVEXP_ALLOWED;
  char buffer[kvpathmax];
  const char *workdir = kvgetworkdir(ctx, buffer, sizeof buffer);
  // Only an absolute directory can anchor a name.
  if (workdir == nullptr || workdir[0] != '/') return KVEXP_TOOLONG;
  std::string full(workdir);
  if (full.back() != '/') full += '/';
  name.insert(0, full);
  return KVEXP_ALLOWED;
}

bool inside_tmpdir(kvexecctx *ctx, const char *path) { return kvpathunder(ctx, kvmaketmpdir(), path) >= 0; }

// The host's restrictions applied to an expanded path.
int check_access(kvexecctx *ctx, const char *path, int flags) {
  const int restrictions = kvintdefs.restrictions;
  if (flags == KVEXP_CHECKONLY || restrictions == 0) return KVEXP_ALLOWED;
  if (flags == 0 && ctx != nullptr && ctx == kvintdefs.trustedctx) return KVEXP_ALLOWED;
  const bool writes = (flags & KVEXP_WRITE) != 0;
  const bool tmp_only = (restrictions & KVRESTR_ALLTMP) || ((restrictions & KVRESTR_WRITETMP) && writes);
  const bool paths_only = (restrictions & KVRESTR_PATHS) != 0;
  bool allowed;
  if (restrictions & KVRESTR_NOTMP) {
    allowed = !tmp_only && (!paths_only || kvpathallowed(ctx, path, !writes));
  } else if (tmp_only) {
    allowed = inside_tmpdir(ctx, path);
  } else {
    allowed = !paths_only || kvpathallowed(ctx, path, !writes) || inside_tmpdir(ctx, path);
  }
  return allowed ? KVEXP_ALLOWED : KVEXP_FORBIDDEN;
}

int expand(kvexecctx *ctx, const char *name, char *out, int len, int flags) {
  const bool prefixed = (flags & KVEXP_PREFIX) != 0;
  if (prefixed) {
    name = kvskipblanks(name);
    flags &= ~KVEXP_PREFIX;
  }
  if (*name == '\0') return KVEXP_INVALID;
  const std::size_t limit = static_cast<std::size_t>(len);
  if (std::strlen(name) >= limit) return KVEXP_TOOLONG;
  std::string path(name);
  if (prefixed) {
    if (const int status = apply_prefix(path); status != KVEXP_ALLOWED) return status;
    if (path.size() >= limit) return KVEXP_TOOLONG;
  }
  drop_trailing_slashes(path);
  if (const int status = make_absolute(ctx, path); status != KVEXP_ALLOWED) return status;
  if (path.size() >= limit) return KVEXP_TOOLONG;
  path.resize(static_cast<std::size_t>(kvnormpath(path.data())));
  if (path.empty()) return KVEXP_INVALID;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return check_access(ctx, out, flags);
}

bool inside_any(kvexecctx *ctx, const kvpathnode *list, const char *path) {
  for (const kvpathnode *node = list; node != nullptr; node = node->next) {
    if (kvpathunder(ctx, node->dir, path) >= 0) return true;
  }
  return false;
}

// Components cut off a path that does not exist yet may not climb back up.
bool climbs(std::string_view cut) { return cut == ".." || cut == "."; }

}  // namespace

int kvexpandfname(kvexecctx *ctx, const char *name, char *out, int len, int flags) {
  if (out == nullptr || len <= 0) return KVEXP_TOOLONG;
  out[0] = '\0';
  if (name == nullptr) return KVEXP_INVALID;
  try {
    const int status = expand(ctx, name, out, len, flags);
    if (status < 0) out[0] = '\0';
    return status;
  } catch (const std::bad_alloc &) {
    out[0] = '\0';
    return KVEXP_TOOLONG;
  }
}

int kvnormpath(char *path) {
  const std::string_view text(path);
  const bool absolute = !text.empty() && text.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();  // at the root it simply goes away
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  // The result is never longer than the input, so it is written over it.
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += '/';
    result += parts[i];
  }
  std::memcpy(path, result.c_str(), result.size() + 1);
  return static_cast<int>(result.size());
}

int kvpathunder(kvexecctx *, const char *dir, const char *path) {
  if (dir == nullptr || path == nullptr) return -2;
  const kvplat::Resolved base = kvplat::resolve_path(dir);
  if (base.status != kvplat::ResolveStatus::resolved || base.path.size() >= kvpathmax) return -2;
  std::string rest(path);
  int cuts = 0;
  kvplat::Resolved found = kvplat::resolve_path(rest.c_str());
  while (found.status == kvplat::ResolveStatus::missing) {
    const std::size_t slash = rest.rfind('/');
    if (slash == std::string::npos || climbs(std::string_view(rest).substr(slash + 1))) return -2;
    rest.resize(slash == 0 ? 1 : slash);
    ++cuts;
    found = kvplat::resolve_path(rest.c_str());
  }
  if (found.status != kvplat::ResolveStatus::resolved) return -2;
  const std::string &inner = found.path;
  const std::string &outer = base.path;
  if (inner == outer) return cuts > 0 ? 1 : 0;
  if (outer == "/") return 1;
  if (inner.compare(0, outer.size(), outer) == 0 && inner.size() > outer.size() && inner[outer.size()] == '/') {
    return 1;
  }
  return -1;
}

int kvpathallowed(kvexecctx *ctx, const char *path, int readonly) {
  char buffer[kvpathmax];
  // The model's own working directory does not widen what the host allows.
  const char *workdir = kvgetworkdir(nullptr, buffer, sizeof buffer);
  if (workdir != nullptr && kvpathunder(ctx, workdir, path) >= 0) return 1;
  return inside_any(ctx, kvintdefs.rwpath, path) || (readonly && inside_any(ctx, kvintdefs.ropath, path)) ? 1 : 0;
}

const char *kvskipblanks(const char *text) {
  while (*text != '\0' && (KVCTYPE(*text) & KVCT_SPACE)) ++text;
  return text;
}

int kvisdir(const char *path) { return path != nullptr && kvplat::is_directory(path) ? 1 : 0; }

const char *kvenvvalue(const char *name) {
  if (name == nullptr) return nullptr;
  const char *value = std::getenv(name);
  if (value == nullptr || value[0] == '\0' || std::strlen(value) >= kvpathmax) return nullptr;
  return value;
}

extern "C" {

KAVRI_EXPORT int KVDApathcheck(const char *name, char *out, int len, int mode) {
  return kvexpandfname(nullptr, name, out, len, mode | KVEXP_PREFIX);
}

KAVRI_EXPORT char *kvnormfname(char *name, const char *extension, int replace) {
  if (name == nullptr || name[0] == '\0') return name;
  // A stream name with a driver is not a file name.
  const std::size_t length = std::strlen(name);
  const bool has_driver = length > 2 && std::memchr(name + 2, ':', length - 2) != nullptr;
  if (has_driver && name[0] != ':' && std::strncmp(name, "tmp:", 4) != 0) return name;
  if (extension == nullptr) return name;
  char *last = std::strrchr(name, '/');
  last = last != nullptr ? last + 1 : name;
  char *dot = std::strrchr(last, '.');
  if (dot == nullptr) {
    std::strcat(name, ".");
    std::strcat(name, extension);
  } else if (replace != 0) {
    if (extension[0] == '\0') {
      *dot = '\0';
    } else {
      std::strcpy(dot + 1, extension);
    }
  }
  return name;
}

KAVRI_EXPORT const char *KVDAgetlibpath(void) {
  try {
    // Never destroyed: hosts may ask while the process ends.
    static const std::string *directory =
        new std::string(kvplat::module_dir_of(reinterpret_cast<const void *>(&KVDAgetlibpath)));
    return directory->c_str();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

}  // extern "C"

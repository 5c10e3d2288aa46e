// The directory lists of the library state: the module search path (the host's or
// KAVRI_DSO's directories, then the default module directory) and the read-write and
// read-only path lists read from KAVRI_RWPATH and KAVRI_ROPATH at start-up.
// Not for: searching a module in the path (dsomgr.cpp) or checking a file name
// against the path lists (paths.cpp).
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvda.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/foundation/paths.h"
#include "runtime/foundation/stream.h"

namespace {

// The global memory manager, made usable also while the library is stopped (the
// settings functions work in both states; the last shut-down frees it all).
kvmeman *globalMem() {
  if (kvintdefs.mm.chunksize == 0) kvinitmeman(&kvintdefs.mm, 0, KVMEM_KIND_RECYCLE2);
  return &kvintdefs.mm;
}

void dropDsoNodes() {
  while (kvpathnode *node = kvintdefs.dsopath) {
    kvintdefs.dsopath = node->next;
    kvrecyclemem(&kvintdefs.mm, node, sizeof *node);
  }
  std::free(kvintdefs.dsopathtext);
  kvintdefs.dsopathtext = nullptr;
  kvintdefs.dsopathmax = 0;
  kvintdefs.dsopathcount = 0;
}

// The text of the new path: the directories given, then the default directory.
std::string joinWithDefault(const std::string &dirs, const char *defdir) {
  if (!defdir) return dirs;
  if (dirs.empty()) return defdir;
  return dirs + ";" + defdir;
}

// A path-list node with its text stored right behind it, appended at *tail.
kvpathnode **appendListNode(kvpathnode **tail, const char *dir) {
  size_t n = std::strlen(dir) + 1;
  auto *node = static_cast<kvpathnode *>(kvallocmem(globalMem(), sizeof(kvpathnode) + n, KVALLOC_ZERO));
  node->dir = reinterpret_cast<char *>(node + 1);
  std::memcpy(node->dir, dir, n);
  *tail = node;
  return &node->next;
}

// Appends the expanded directories of one environment variable to a path list and
// rewrites the variable with them.
void readPathList(const char *variable, kvpathnode **list) {
  const char *value = kvgetenv(variable);
  if (!value) return;
  const std::string text = value;  // the environment changes below
  kvpathnode **tail = list;
  while (*tail) tail = &(*tail)->next;
  std::string expanded;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    start = end + 1;
    char buf[kvpathmax];
    if (piece.empty() || kvexpandfname(nullptr, piece.c_str(), buf, kvpathmax - 1, KVEXP_PREFIX | KVEXP_CHECKONLY) != 0)
      continue;
    tail = appendListNode(tail, buf);
    if (!expanded.empty()) expanded += ';';
    expanded += buf;
  }
  if (!expanded.empty()) setenv(variable, expanded.c_str(), 1);
}

}  // namespace

const char *kvgetenv(const char *name) {
  const char *value = name ? std::getenv(name) : nullptr;
  return value && *value ? value : nullptr;
}

void kvsetdsopathlist(const char *dirs) {
  const std::string given = dirs ? dirs : "";  // dirs may point into the text freed next
  dropDsoNodes();
  char *defdir = kvlibsubdir("dso", 0);
  const std::string joined = joinWithDefault(given, defdir);
  std::free(defdir);
  if (joined.empty()) return;
  char *text = static_cast<char *>(std::malloc(joined.size() + 1));
  if (!text) return;
  std::memcpy(text, joined.c_str(), joined.size() + 1);
  kvintdefs.dsopathtext = text;
  kvpathnode **tail = &kvintdefs.dsopath;
  for (char *piece = text; piece;) {
    char *next = std::strchr(piece, ';');
    if (next) *next++ = '\0';
    size_t n = std::strlen(piece);
    while (n > 1 && piece[n - 1] == '/') piece[--n] = '\0';  // never the first character
    if (n > 0) {
      auto *node = static_cast<kvpathnode *>(kvallocmem(globalMem(), sizeof(kvpathnode), KVALLOC_ZERO));
      node->dir = piece;
      *tail = node;
      tail = &node->next;
      ++kvintdefs.dsopathcount;
      if (n > kvintdefs.dsopathmax) kvintdefs.dsopathmax = n;
    }
    piece = next;
  }
}

void kvbuilddsopath(void) {
  if (!kvintdefs.dsopath) kvsetdsopathlist(kvgetenv("KAVRI_DSO"));
}

void kvrestrictdsopath(void) {
  if (!(kvintdefs.restrictions & KVRESTR_NOWRITEDSO)) return;
  // Only directories into which a restricted model could not write stay searchable.
  for (kvpathnode *node = kvintdefs.dsopath; node; node = node->next) {
    char buf[kvpathmax];
    if (kvexpandfname(nullptr, node->dir, buf, sizeof buf, KVEXP_WRITE) != KVEXP_FORBIDDEN) node->flags |= 1;
  }
}

void kvreadpathlists(void) {
  readPathList("KAVRI_RWPATH", &kvintdefs.rwpath);
  readPathList("KAVRI_ROPATH", &kvintdefs.ropath);
}

extern "C" {

KAVRI_EXPORT void KVDAsetdsopath(const char *dirs) {
  kvst_mainlock lock(true);
  kvsetdsopathlist(dirs);
  kvrestrictdsopath();
}

KAVRI_EXPORT int KVDAgetdsopath(char *buf, int len) {
  if (!buf || len < 2) return -1;
  kvst_mainlock lock(true);
  size_t used = 0;
  buf[0] = '\0';
  for (kvpathnode *node = kvintdefs.dsopath; node; node = node->next) {
    size_t n = std::strlen(node->dir) + (used ? 1 : 0);
    if (used + n >= static_cast<size_t>(len)) return 1;
    if (used) buf[used++] = ';';
    std::strcpy(buf + used, node->dir);
    used += std::strlen(node->dir);
  }
  return 0;
}

}  // extern "C"

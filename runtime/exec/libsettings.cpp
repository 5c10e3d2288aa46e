// Host settings of the library kept in kvintdefs (BIM prefix, locale directory,
// call-stack dump depth, automatic unloading), the version numbers, and the BIM
// prefix in force for a context with its splitting into single prefixes.
// Not for: start-up, shut-down and restrictions (kvinit.cpp) or the directory lists
// (dsopath.cpp).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kvda.h"
#include "kvnls.h"
#include "runtime/exec/bimload.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/foundation/paths.h"
#include "runtime/foundation/stream.h"

namespace {

constexpr const char *kVersionText = "6.12.0";
constexpr int kBimFormat = 7008;
constexpr int kInterfaceVersion = 5024;
constexpr int kFamilyVersion = 9009001;
constexpr size_t kMaxVersionName = 1024;

// Replaces a heap text of kvintdefs by a copy of `text` (null clears it).
void replaceText(char **field, const char *text) {
  char *copy = text ? strdup(text) : nullptr;
  std::free(*field);
  *field = copy;
}

// major*1000000 + minor*1000 + release of a "major.minor.release" text.
int versionNumber(const char *text) {
  int parts[3] = {0, 0, 0};
  for (int k = 0; k < 3 && *text; ++k) {
    parts[k] = static_cast<int>(std::strtol(text, const_cast<char **>(&text), 10));
    if (*text == '.') ++text;
  }
  return parts[0] * 1000000 + parts[1] * 1000 + parts[2];
}

// A package of the model: its own code block, else a package linked into a block, as
// that block's "!pkglst" and "!pkgver" list it (bits 30 and 31 clear: linked there).
int packageVersion(const kvmodel *model, const char *name) {
  for (int b = 0; b < model->nblocks; ++b)
    if (model->blocks[b].name && std::strcmp(model->blocks[b].name, name) == 0) return model->blocks[b].version;
  for (int b = 0; b < model->nblocks; ++b) {
    kvdico *dico = model->blocks[b].dico;
    kvhte *names = dico ? kvfindstring(dico, KVBIM_M_PKGLST, KVDICO_FINDONLY) : nullptr;
    kvhte *versions = dico ? kvfindstring(dico, KVBIM_M_PKGVER, KVDICO_FINDONLY) : nullptr;
    if (!names || !versions || !names->value.ptr || !versions->value.ptr) continue;
    const auto *n = static_cast<const kvbimmeta *>(names->value.ptr);
    const auto *v = static_cast<const kvbimmeta *>(versions->value.ptr);
    const uint64_t count = std::min(n->length / 8, v->length / 4);
    for (uint64_t i = 0; i < count; ++i) {
      const char *listed = static_cast<const char *const *>(n->data)[i];
      const auto word = static_cast<const uint32_t *>(v->data)[i];
      if (listed && std::strcmp(listed, name) == 0 && (word >> 30) == 0) return static_cast<int>(word);
    }
  }
  return -1;
}

}  // namespace

int kvpkgversion(kvmodel *model, const char *name) {
  if (!name || !*name) return versionNumber(kVersionText);
  std::string_view text(name);
  if (text.size() > kMaxVersionName) return -1;
  if (text == "dunvar") return kFamilyVersion;
  bool package = false;
  if (text.find('.') != std::string_view::npos) {
    if (text.size() < 5 || !(text.ends_with(".dso") || text.ends_with(".bim"))) return -1;
    package = text.ends_with(".bim");
    text.remove_suffix(4);
  }
  const std::string base(text);
  if (!model || !kvteststringl(model->lexicon, base.c_str(), base.size())) return -1;
  if (package) return packageVersion(model, base.c_str());
  for (int i = 0; i < model->nbdsos; ++i)  // a module the model uses
    if (model->dsos[i] && model->dsos[i]->name && base == model->dsos[i]->name)
      return kvdsoentryof(model->dsos[i])->version;
  return -1;
}

extern "C" {

KAVRI_EXPORT void KVDAsetbimprefix(const char *prefix) {
  kvst_mainlock lock(true);
  replaceText(&kvintdefs.bimprefix, prefix);
}

KAVRI_EXPORT const char *KVDAgetbimprefix(void) { return kvintdefs.bimprefix; }

KAVRI_EXPORT void KVDAsetlocaledir(const char *dir) {
  kvst_mainlock lock(true);
  replaceText(&kvintdefs.localedir, dir);
  if (kvintdefs.msgdomain) QNLSsetlocaledir(kvintdefs.msgdomain, kvintdefs.localedir);
  if (kvintdefs.mcdomain) QNLSsetlocaledir(kvintdefs.mcdomain, kvintdefs.localedir);
}

KAVRI_EXPORT const char *KVDAgetlocaledir(void) { return kvintdefs.localedir ? kvintdefs.localedir : ""; }

KAVRI_EXPORT int KVDAsetsdmax(int n) { return kvintdefs.sdmax = n > 0 ? n : 0; }

KAVRI_EXPORT int KVDAgetsdmax(void) { return kvintdefs.sdmax; }

KAVRI_EXPORT void KVDAautounloaddso(int on) {
  kvst_mainlock lock(true);
  kvintdefs.autounload = on;
}

KAVRI_EXPORT const char *KVDAgetversion(void) { return kVersionText; }

KAVRI_EXPORT int KVDAgetversions(int kind) {
  switch (kind) {
    case 0:
      return versionNumber(kVersionText);
    case 1:
      return kBimFormat;
    case 2:
      return kInterfaceVersion;
    case 3:
      return kFamilyVersion;
    default:
      return 0;
  }
}

KAVRI_EXPORT const char *kvgetbimprefix_ctx(kvexecctx *ctx) {
  if (ctx && ctx->bimprefix) return ctx->bimprefix;
  if (ctx && ctx->model && ctx->model->bimprefix) return ctx->model->bimprefix;
  return kvintdefs.bimprefix;
}

KAVRI_EXPORT int kvsplitbimpfx(const char *text, kvmeman *mem, char **pieces, size_t *maxlen) {
  *pieces = nullptr;
  *maxlen = 0;
  if (!text || !*text) return 0;
  // The pieces take at most the text's own bytes plus one terminator each, fewer than
  // the text's length plus one in all.
  const size_t size = (std::strlen(text) + 1 + 7) & ~size_t{7};
  char *out = nullptr;
  int count = 0;
  size_t used = 0;
  for (const char *p = text;;) {
    p = kvskipblanks(p);
    const char *end = std::strstr(p, "||");
    const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (n > 0) {
      if (!out) out = static_cast<char *>(kvallocmem(mem, size, 0));
      std::memcpy(out + used, p, n);
      out[used + n] = '\0';
      used += n + 1;
      ++count;
      if (n > *maxlen) *maxlen = n;
    }
    if (!end) break;
    p = end + 2;
  }
  *pieces = out;
  return count;
}

KAVRI_EXPORT int kvfindpackage(const char *prefixtext, const char *name, kvpkgopenfn open, void *data) {
  std::vector<char> file(std::strlen(name) + sizeof ".bim");
  std::strcpy(file.data(), name);
  kvnormfname(file.data(), "bim", 0);
  std::vector<std::string> candidates;
  kvmeman mem;
  kvinitmeman(&mem, 0, KVMEM_KIND_PLAIN);
  char *pieces = nullptr;
  size_t maxlen = 0;
  const int n = kvsplitbimpfx(prefixtext, &mem, &pieces, &maxlen);
  for (int i = 0; i < n; ++i, pieces += std::strlen(pieces) + 1)
    candidates.push_back(std::string(pieces) + file.data());
  kvclearmeman(&mem);
  {
    kvst_mainlock lock(true);
    kvbuilddsopath();
    for (kvpathnode *node = kvintdefs.dsopath; node; node = node->next)
      if (!(node->flags & 1)) candidates.push_back(std::string(node->dir) + "/" + file.data());
  }
  // A file directly in a module directory is opened as trusted by the "!bim" driver
  // itself; nothing here widens what the restrictions allow.
  for (const std::string &path : candidates)
    if (open(path.c_str(), data)) return 0;
  return -1;
}

}  // extern "C"

// Annotations of a loaded model: the name/value pairs of the model ("!@") and of its
// identifiers ("!@" + name), which the compiler stores sorted by name, and the names
// of the annotated identifiers. Not for: annotations of modules (dsoquery.cpp).
#include <cstring>
#include <string>

#include "kvda.h"
#include "runtime/exec/bimformat.h"
#include "runtime/exec/bimload.h"
#include "runtime/exec/kvexec.h"
#include "runtime/exec/symwalk.h"

namespace {

// The pair list of the annotation symbol `key`: its first text and the pair count,
// 0 when absent, of another kind or shorter than one pair.
size_t pairsof(kvmodel *model, const std::string &key, const char *const **texts) {
  kvhte *e = model && model->dico ? kvfindstring(model->dico, key.c_str(), KVDICO_FINDONLY) : nullptr;
  if (!e && model && model->nblocks > 0 && model->blocks[0].dico != model->dico)
    e = kvfindstring(model->blocks[0].dico, key.c_str(), KVDICO_FINDONLY);
  if (!e || (e->type & 0x1ffff) != (KVBIM_S_META | 3) || !e->value.ptr) return 0;
  auto *meta = static_cast<const kvbimmeta *>(e->value.ptr);
  if (!meta->data || meta->length < 16) return 0;
  *texts = static_cast<const char *const *>(meta->data);
  return meta->length / 16;
}

}  // namespace

extern "C" {

KAVRI_EXPORT int KVDAgetannotations(kvmodel *model, const char *ident, const char *prefix, const char **out, int n) {
  const char *const *texts = nullptr;
  size_t npairs = pairsof(model, std::string(KVBIM_M_ANNOT) + (ident ? ident : ""), &texts);
  if (npairs == 0) {
    if (n > 1 && out) out[0] = out[1] = nullptr;
    return 0;
  }
  size_t first = 0, last = npairs;
  if (prefix && *prefix) {
    const size_t plen = std::strlen(prefix);
    auto cmp = [&](size_t i) { return std::strncmp(texts[2 * i] ? texts[2 * i] : "", prefix, plen); };
    while (first < npairs && cmp(first) < 0) ++first;
    last = first;
    while (last < npairs && cmp(last) == 0) ++last;
  }
  const size_t room = out && n > 0 ? static_cast<size_t>(n) / 2 : 0;
  for (size_t k = 0; k < room && first + k < last; ++k) {
    out[2 * k] = texts[2 * (first + k)];
    out[2 * k + 1] = texts[2 * (first + k) + 1];
  }
  return static_cast<int>(2 * (last - first));
}

KAVRI_EXPORT const char *KVDAgetnextanident(kvmodel *model, uint64_t *iter) {
  const kvhte *e = kvsym_next(model, iter, [](const kvhte *s) {
    return s && s->name && std::strncmp(s->name, KVBIM_M_ANNOT, 2) == 0 && s->name[2] && !s->next_same;
  });
  return e ? e->name + 2 : nullptr;
}

}  // extern "C"

// Annotations of a local sub-model (or of the calling model, through the hidden entries
// without a Model): the annotated identifiers into a set of strings, and the annotations
// of an identifier into a set and an array indexed by names, or into a list.
#include <vector>

#include "jobsforms.h"
#include "jobsmod.h"

namespace {

constexpr int kFirstBuffer = 256;

bool dynamicset(kvset *set) { return set && (kvmod_ni()->getsettype(set) & KV_TYP_DYNAMIC); }

// The model of the form: m's local model (with the usual checks), or the caller's.
kvmodel *modelof(kvexecctx *ctx, jobsmodel *m, bool self, int *status) {
  *status = kStOk;
  if (self) return kvctx_head(ctx)->model;
  if (!m)
    *status = jobsnotinit(ctx, "Model");
  else if (m->instance)
    *status = jobserror(ctx, "JOBS: Operation not supported by a remote model.\n");
  else if (!m->local)
    *status = jobserror(ctx, "JOBS: No model loaded.\n");
  return *status ? nullptr : m->local;
}

kvvalue interned(kvexecctx *ctx, const char *s) {
  kvvalue v{};
  v.s = kvmod_ni()->regstring(ctx, s);
  return v;
}

// The annotation strings (name, value, ...) of an identifier with a prefix; false when
// the buffer for them could not be had.
bool annotations(kvmodel *model, const char *ident, const char *prefix, std::vector<const char *> *out) {
  try {
    out->assign(kFirstBuffer, nullptr);
    int n = KVDAgetannotations(model, ident, prefix, out->data(), kFirstBuffer);
    if (n > kFirstBuffer) {
      out->assign(static_cast<size_t>(n), nullptr);
      n = KVDAgetannotations(model, ident, prefix, out->data(), n);
    }
    out->resize(static_cast<size_t>(n < 0 ? 0 : n));
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

int annidents(kvexecctx *ctx, jobsmodel *m, bool self, int nargs) {
  int status;
  kvmodel *model = modelof(ctx, m, self, &status);
  if (!model) return status;
  auto *set = static_cast<kvset *>(kvmod_arg(ctx, nargs - 1).p);
  if (!dynamicset(set)) return jobserror(ctx, "JOBS: Set not valid.\n");
  kvmod_ni()->resetset(ctx, set);
  uint64_t iter = 0;
  while (const char *ident = KVDAgetnextanident(model, &iter)) {
    kvvalue v = interned(ctx, ident);
    int ndx = -1;
    kvmod_ni()->getsetndx(ctx, set, &v, &ndx);
    if (ndx < 0) break;  // the set refuses: stop at the first refusal
  }
  return kvmod_done(ctx, nargs);
}

// Into an optional set of names and an array of values indexed by names.
int annarray(kvexecctx *ctx, jobsmodel *m, bool self, int nargs) {
  int status;
  kvmodel *model = modelof(ctx, m, self, &status);
  if (!model) return status;
  const int first = nargs - 4;  // identifier, prefix, set, array follow the Model
  auto *set = static_cast<kvset *>(kvmod_arg(ctx, first + 2).p);
  auto *array = static_cast<kvarray *>(kvmod_arg(ctx, first + 3).p);
  if (!array || (set && !dynamicset(set))) return jobserror(ctx, "JOBS: Invalid set or array.\n");
  std::vector<const char *> pairs;
  if (!annotations(model, jobsargstr(ctx, first), jobsargstr(ctx, first + 1), &pairs)) return jobsnomemory(ctx);
  if (set) kvmod_ni()->resetset(ctx, set);
  kvset *index = nullptr;
  kvmod_ni()->getarrsets(array, &index);
  for (size_t k = 0; k + 1 < pairs.size(); k += 2) {
    kvvalue name = interned(ctx, pairs[k]);
    const char *value = kvmod_ni()->regstring(ctx, pairs[k + 1]);
    int ndx = -1;
    if (set) kvmod_ni()->getsetndx(ctx, set, &name, &ndx);
    ndx = -1;
    if (index) kvmod_ni()->getsetndx(ctx, index, &name, &ndx);
    if (ndx >= 0) kvmod_ni()->setarrstr(ctx, array, &ndx, value);
  }
  return kvmod_done(ctx, nargs);
}

int annlist(kvexecctx *ctx, jobsmodel *m, bool self, int nargs) {
  int status;
  kvmodel *model = modelof(ctx, m, self, &status);
  if (!model) return status;
  const int first = nargs - 3;
  auto *list = static_cast<kvlist *>(kvmod_arg(ctx, first + 2).p);
  if (!list || kvmod_ni()->resetlist(ctx, list) != 0) return jobserror(ctx, "JOBS: List not valid.\n");
  std::vector<const char *> pairs;
  if (!annotations(model, jobsargstr(ctx, first), jobsargstr(ctx, first + 1), &pairs)) return jobsnomemory(ctx);
  for (const char *s : pairs) {
    kvvalue v = interned(ctx, s);
    kvmod_ni()->addlistelt(ctx, list, KV_TYP_STRING, &v);
  }
  return kvmod_done(ctx, nargs);
}

}  // namespace

int jobsgetannidents(kvexecctx *ctx, void *) { return annidents(ctx, jobsargmodel(ctx, 0), false, 2); }
int jobsgetannidentsself(kvexecctx *ctx, void *) { return annidents(ctx, nullptr, true, 1); }
int jobsgetannotations(kvexecctx *ctx, void *) { return annarray(ctx, jobsargmodel(ctx, 0), false, 5); }
int jobsgetannotationsself(kvexecctx *ctx, void *) { return annarray(ctx, nullptr, true, 4); }
int jobsgetannotationslist(kvexecctx *ctx, void *) { return annlist(ctx, jobsargmodel(ctx, 0), false, 4); }
int jobsgetannotationslistself(kvexecctx *ctx, void *) { return annlist(ctx, nullptr, true, 3); }

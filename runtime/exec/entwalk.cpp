// The model's named global entities, one by one with their names: scalar globals by
// their identifier, arrays cell by cell as "name(i,j)". Problem naming (the LP and MPS
// names of columns and rows) and modules (foreachent) walk them.
// Not for: named objects of the object-attribute map (niroutines.cpp) or locals.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kvda.h"
#include "runtime/exec/niroutines.h"

namespace {

// Appends the text of index ndx of a set: an element of a set with values, else the
// index itself.
void append_index(std::string &out, kvset *set, int ndx) {
  const int type = KVDAgetsettype(set);
  char buf[64];
  if (!(type & KV_TYP_HASHED)) {
    std::snprintf(buf, sizeof buf, "%d", ndx);
    out += buf;
    return;
  }
  kvvalue v{};
  if (!KVDAgetelsetval(set, ndx, &v)) return;
  switch (type & 0xfff) {
    case KV_TYP_INT: std::snprintf(buf, sizeof buf, "%d", v.i); break;
    case KV_TYP_REAL: std::snprintf(buf, sizeof buf, "%g", v.r); break;
    case KV_TYP_STRING:
      if (v.s) out += v.s;
      return;
    case KV_TYP_BOOL: std::snprintf(buf, sizeof buf, "%s", v.i ? "true" : "false"); break;
    default: return;
  }
  out += buf;
}

// Visits every existing cell of an array: 1 when the callback stopped the walk.
int walk_array(const char *name, int base, kvarray *array, kvidentvisit visit, void *data) {
  const int n = KVDAgetarrdim(array);
  if (n <= 0) return 0;
  std::vector<int> tuple(static_cast<size_t>(n));
  std::vector<kvset *> sets(static_cast<size_t>(n));
  KVDAgetarrsets(array, sets.data());
  std::string cell;
  for (int r = KVDAgetfirstarrtruentry(array, tuple.data()); r == 0; r = KVDAgetnextarrtruentry(array, tuple.data())) {
    kvvalue v{};
    if (KVDAgetarrval(array, tuple.data(), &v) != 0 || !v.p) continue;
    cell = name;
    cell += '(';
    for (int d = 0; d < n; ++d) {
      if (d) cell += ',';
      append_index(cell, sets[static_cast<size_t>(d)], tuple[static_cast<size_t>(d)]);
    }
    cell += ')';
    if (visit(data, base, v.p, cell.c_str())) return 1;
  }
  return 0;
}

}  // namespace

int kvwalkidents(kvexecctx *ctx, int n, const int *bases, kvidentvisit visit, void *data) {
  kvmodel *model = ctx->model;
  for (int b = 0; b < model->nbblocks; ++b) {
    const kvcodeblock &cb = model->blocks[b];
    for (int i = 0; i < cb.nbsymbols; ++i) {
      const kvhte *e = cb.symbols[i];
      if (!e || !e->name || e->name[0] == '!' || !e->value.ptr) continue;
      const int base = static_cast<int>(e->type & 0xfff), kind = static_cast<int>(e->type & KV_TYP_KINDMASK);
      if (kind != 0x1000 && kind != KV_TYP_ARRAY) continue;
      bool wanted = false;
      for (int k = 0; k < n; ++k) wanted = wanted || bases[k] == base;
      void *obj = *static_cast<void *const *>(e->value.ptr);
      if (!wanted || !obj) continue;
      const int stop = kind == KV_TYP_ARRAY ? walk_array(e->name, base, static_cast<kvarray *>(obj), visit, data)
                                            : visit(data, base, obj, e->name);
      if (stop) return 1;
    }
  }
  return 0;
}

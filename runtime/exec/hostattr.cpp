// Attributes of objects for hosts: the descriptors of the attribute readers of the
// model's modules (routines "getNAME" of one object) and of the built-in attributes of
// variables, constraints and any value, found by type code and name, enumerated in name
// order, and read on the running context or a temporary one. The descriptors stay
// until the model goes.
// Not for: the object-attribute map of named objects (objattr.cpp).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvda.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvexec.h"
#include "runtime/exec/kvinterp.h"
#include "runtime/values/problem.h"
#include "runtime/values/valmodel.h"

// Attribute descriptor (32 bytes, in the model's memory).
struct kvattrdesc {
  const char *symbol;  // "!.TTT.name": TTT the type code in three hex digits
  kvdsorec *module;    // null for a built-in attribute
  int code;            // the module routine's code, or the internal-function number
  int type;            // base type of the result
  kvattrdesc *next;
};
static_assert(sizeof(kvattrdesc) == 32);

namespace {

struct Builtin {
  const char *name;
  int ifn;
  int objtype;
  int result;
};
constexpr Builtin kBuiltins[] = {
    {"rcost", 95, KV_TYP_MPVAR, KV_TYP_REAL},
    {"dual", 96, KV_TYP_LINCTR, KV_TYP_REAL},
    {"sol", 99, KV_TYP_LINCTR, KV_TYP_REAL},
    {"sol", 94, KV_TYP_MPVAR, KV_TYP_REAL},
    {"slack", 97, KV_TYP_LINCTR, KV_TYP_REAL},
    {"act", 98, KV_TYP_LINCTR, KV_TYP_REAL},
    {"struct", 214, 0, KV_TYP_INT},
    {"eltype", 215, 0, KV_TYP_INT},
    {"typeid", 213, 0, KV_TYP_INT},
    {"type", 69, KV_TYP_LINCTR, KV_TYP_INT},
};

// The symbol of an attribute: "!." + type code in three hex digits + "." + name.
std::string attr_symbol(int typecode, const char *name) {
  char head[16];
  std::snprintf(head, sizeof head, "!.%03x.", static_cast<unsigned>(typecode) & 0xfff);
  return head + std::string(name);
}

kvattrdesc *find(const kvmodel *model, const std::string &symbol) {
  for (kvattrdesc *d = model->attrs; d; d = d->next)
    if (symbol == d->symbol) return d;
  return nullptr;
}

// Adds a descriptor unless its symbol exists. Descriptors and their texts live on the
// heap, not in the run's memory: a host keeps them across runs and resets.
void add(kvmodel *model, int typecode, const char *name, kvdsorec *module, int code, int type) {
  const std::string symbol = attr_symbol(typecode, name);
  if (find(model, symbol)) return;
  auto *d = static_cast<kvattrdesc *>(std::malloc(sizeof(kvattrdesc) + symbol.size() + 1));
  if (!d) return;
  char *text = reinterpret_cast<char *>(d + 1);
  std::memcpy(text, symbol.c_str(), symbol.size() + 1);
  *d = {text, module, code, type, model->attrs};
  model->attrs = d;
}

// Object type of an attribute reader's signature: -1 when it reads no attribute.
int object_type(kvmodel *model, const char *sig) {
  if (!sig || !*sig) return -1;
  if (sig[0] == 'c') return KV_TYP_LINCTR;
  if (sig[0] == 'v') return KV_TYP_MPVAR;
  if (sig[0] == 'u') return 0;
  if (sig[0] != '|') return -1;
  const char *end = std::strchr(sig + 1, '|');
  if (!end) return -1;
  const size_t n = static_cast<size_t>(end - sig - 1);
  for (int i = 0; i < model->nbtypes; ++i) {
    const kvutype *ut = &model->types[i];
    if (!kvismodtype(ut) || !ut->name) continue;
    const char *tname = *static_cast<const char *const *>(ut->name);
    if (tname && std::strlen(tname) == n && std::strncmp(tname, sig + 1, n) == 0) return KV_TYP_FIRSTUSER + i;
  }
  return -1;
}

void build(kvmodel *model) {
  if (model->attrs) return;
  for (int m = 0; m < model->nbdsos; ++m) {
    kvdsorec *module = model->dsos[m];
    const kvdsointer *table = kvdsoentryof(module)->table;
    for (int f = 0; table && f < table->nfct; ++f) {
      const kvdsofct &fct = table->fcts[f];
      const int result = fct.type & 0xfff;
      if (fct.nparams != 1 || !fct.name || std::strncmp(fct.name, "get", 3) != 0 || !fct.name[3]) continue;
      if (result < KV_TYP_INT || result > KV_TYP_BOOL || (fct.type & KVDSO_FCT_NOATTR)) continue;
      const int objtype = object_type(model, fct.signature);
      if (objtype >= 0) add(model, objtype, fct.name + 3, module, fct.code, result);
    }
  }
  for (const Builtin &b : kBuiltins) add(model, b.objtype, b.name, nullptr, b.ifn, b.result);
  model->attrssorted = 0;
}

// Sorts the list by symbol name, once.
void sort(kvmodel *model) {
  if (model->attrssorted) return;
  std::vector<kvattrdesc *> all;
  for (kvattrdesc *d = model->attrs; d; d = d->next) all.push_back(d);
  std::stable_sort(all.begin(), all.end(),
                   [](const kvattrdesc *a, const kvattrdesc *b) { return std::strcmp(a->symbol, b->symbol) < 0; });
  for (size_t i = 0; i < all.size(); ++i) all[i]->next = i + 1 < all.size() ? all[i + 1] : nullptr;
  model->attrs = all.empty() ? nullptr : all[0];
  model->attrssorted = 1;
}

// Reads the attribute on ctx: the result type, 0 on failure, -1 without stack room.
int read_attr(kvexecctx *ctx, const kvattrdesc *d, void *obj, kvvalue *out) {
  if (ctx->sp && ctx->sp + 1 >= ctx->stackend) return -1;
  kvslot *saved = ctx->sp;
  kvslot *slot = ctx->sp ? ctx->sp + 1 : ctx->stackbase;
  slot->p = obj;
  ctx->sp = slot;
  const int status = d->module ? kvcalldsofct(ctx, d->module, d->code) : kvcallifunc(ctx, d->code);
  const kvslot result = *slot;
  ctx->sp = saved;
  if (status != KV_ST_OK) return 0;
  kvvalue v{};
  if (d->type == KV_TYP_REAL)
    v.r = result.r;
  else if (d->type == KV_TYP_STRING)
    v.s = static_cast<const char *>(result.p);
  else
    v.i = static_cast<int32_t>(result.i);
  if (out) *out = v;
  return d->type;
}

}  // namespace

extern "C" {

KAVRI_EXPORT kvattrdesc *KVDAfindattrdesc(kvmodel *model, int typecode, const char *attr) {
  if (!model || !attr) return nullptr;
  build(model);
  if (typecode >= KV_TYP_FIRSTUSER && typecode < KV_TYP_FIRSTUSER + model->nbtypes &&
      (model->types[typecode - KV_TYP_FIRSTUSER].type & KV_TYP_KINDMASK) == KV_TYP_UNION)
    typecode = 0;
  return find(model, attr_symbol(typecode, attr));
}

KAVRI_EXPORT kvattrdesc *KVDAgetnextattrdesc(kvmodel *model, kvattrdesc *prev, int *typecode, const char **name,
                                             int *type) {
  if (!model) return nullptr;
  build(model);
  sort(model);
  kvattrdesc *d = prev ? prev->next : model->attrs;
  if (!d) return nullptr;
  if (typecode) *typecode = static_cast<int>(std::strtol(d->symbol + 2, nullptr, 16));
  if (name) *name = d->symbol + 6;
  if (type) *type = d->type;
  return d;
}

KAVRI_EXPORT int KVDAgetattr(kvmodel *model, kvattrdesc *desc, void *obj, kvvalue *out) {
  if (!model || !desc) return 0;
  if (model->runctx) return read_attr(model->runctx, desc, obj, out);
  kvexecctx tmp;
  kvinittmpctx(&tmp, model);
  if (model->savedprobs) kvloadsavedpb(&tmp);
  const int result = read_attr(&tmp, desc, obj, out);
  kvendctx(&tmp);
  return result;
}

}  // extern "C"

void kvfreeattrs(kvmodel *model) {
  while (kvattrdesc *d = model->attrs) {
    model->attrs = d->next;
    std::free(d);
  }
}

// Parameter tables of modules: lookup, enumeration, and reads and writes by number on
// the operand stack.
#include "kvmod_param.h"

#include <cstring>

#include "kvda_const.h"

namespace {

bool known(const kvmod_params &params, int number) { return number >= 0 && number < params.count; }

}  // namespace

int kvmod_findparam(const kvmod_params &params, const char *name, int *typeflags) {
  for (int i = 0; name && i < params.count; ++i)
    if (std::strcmp(params.entries[i].name, name) == 0) {
      if (typeflags) *typeflags = params.entries[i].typeflags;
      return i;
    }
  return -1;
}

int kvmod_nextparam(const kvmod_params &params, int index, const char **name, const char **description,
                    int *typeflags) {
  if (index < 0 || index >= params.count) return 0;
  const kvmod_param &p = params.entries[index];
  if (name) *name = p.name;
  if (description) *description = p.description;
  if (typeflags) *typeflags = p.typeflags;
  return index + 1;
}

int kvmod_readparam(kvexecctx *ctx, void *modctx, const kvmod_params &params, kvmod_paramget get) {
  kvslot &top = kvmod_arg(ctx, 0);
  const int number = static_cast<int32_t>(top.i);
  if (!known(params, number) || !(params.entries[number].typeflags & KVDSO_PAR_READ)) return KV_ST_UNKNOWN;
  kvslot value{};
  const int st = get(ctx, modctx, number, &value);
  if (st == 0) top = value;
  return st;
}

int kvmod_writeparam(kvexecctx *ctx, void *modctx, const kvmod_params &params, kvmod_paramset set) {
  const int number = kvmod_popint(ctx);
  const kvslot value = *kvmod_top(ctx)--;
  if (!known(params, number) || !(params.entries[number].typeflags & KVDSO_PAR_WRITE)) return KV_ST_UNKNOWN;
  return set(ctx, modctx, number, value);
}

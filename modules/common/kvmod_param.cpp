// Parameter tables of modules: lookup, enumeration, and reads and writes by number on
// the operand stack.
#include "kvmod_param.h"

#include <cstring>

#include "kvda_const.h"

namespace {

// Whether `number` names a parameter of the table that allows `access`.
bool allows(const kvmod_params &params, int64_t number, int access) {
  return number >= 0 && number < params.count && (params.entries[number].typeflags & access);
}

// Printed as data: a catalog's '%' never becomes a directive.
int wrongnumber(kvexecctx *ctx, const kvmod_params &params) {
  kvmod_ni()->dispmsg(ctx, "%s", kvmod_gettext(*params.messages, params.wrongnumber));
  return KV_ST_REPORTED;
}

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

int kvmod_readparam(kvexecctx *ctx, void *modctx, const kvmod_params &params) {
  kvslot &top = kvmod_arg(ctx, 0);
  const int64_t number = top.i;
  if (!allows(params, number, KVDSO_PAR_READ)) return wrongnumber(ctx, params);
  kvslot value{};
  const int st = params.get(ctx, modctx, static_cast<int>(number), &value);
  if (st == 0) top = value;
  return st;
}

int kvmod_writeparam(kvexecctx *ctx, void *modctx, const kvmod_params &params) {
  const int64_t number = kvmod_arg(ctx, 0).i;
  if (!allows(params, number, KVDSO_PAR_WRITE)) return wrongnumber(ctx, params);
  const int st = params.set(ctx, modctx, static_cast<int>(number), kvmod_arg(ctx, 1));
  if (st == 0) kvmod_done(ctx, 2);
  return st;
}

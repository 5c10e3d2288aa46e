// Reading one element of a set or list, shared by the bin and text data readers: basic
// values go straight into a kvvalue, model types through a temporary object. Not for
// the readers' token handling (drv_binread.cpp, txtinit_read.cpp).
#ifndef KAVRI_DRV_BINELEM_H
#define KAVRI_DRV_BINELEM_H

#include <cstdint>

#include "kvda_const.h"
#include "runtime/values/valmodel.h"

// read(target) fills a kvvalue for basic types, or a temporary object for model types
// that lives until add has taken it. Returns read's or add's status (KV_ST_REPORTED when
// no object could be made).
template <typename Read, typename Add>
int kvbin_readelement(kvexecctx *ctx, uint32_t et, Read read, Add add) {
  kvvalue v{};
  if (kvtwbase(et) < KV_TYP_FIRSTUSER) {
    if (int st = read(static_cast<void *>(&v))) return st;
    return add(&v);
  }
  void *obj = kvvalcreate(ctx, et, nullptr, 0);
  if (!obj) return KV_ST_REPORTED;
  int st = read(obj);
  v.p = obj;
  if (st == 0) st = add(&v);
  kvvaldelete(ctx, et, obj);
  return st;
}

#endif

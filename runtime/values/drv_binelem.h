// Reading one element of a set or list, and a group of arrays, shared by the bin and
// text data readers: basic values go straight into a kvvalue, model types through a
// temporary object. Not for the readers' token handling (drv_binread.cpp,
// txtinit_read.cpp).
#ifndef KAVRI_DRV_BINELEM_H
#define KAVRI_DRV_BINELEM_H

#include <cstdint>
#include <vector>

#include "kvda.h"
#include "kvda_const.h"
#include "runtime/values/arrays.h"
#include "runtime/values/drv_bin.h"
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

// Reads a group: the arrays of list g, which share their index sets, filled from one
// table. undefined: the data gives no value, and each array is emptied; skipempty() skips
// the data of a group without arrays; rows(arrays) reads every row into the arrays, whose
// bulk initialisation brackets it. An array of a model type can only be emptied (message
// 2 "readlstab" otherwise). Returns 0 or the failing status (KV_ST_REPORTED after a
// message).
template <typename SkipEmpty, typename Rows>
int kvbin_readgroup(kvexecctx *ctx, kvlist *g, bool undefined, SkipEmpty skipempty, Rows rows) {
  std::vector<kvarray *> arrays;
  int type;
  kvvalue v;
  for (void *e = KVDAgetnextlistelt(g, nullptr, &type, &v); e; e = KVDAgetnextlistelt(g, e, &type, &v)) {
    auto *a = static_cast<kvarray *>(v.p);
    const kvutype *ut = a && kvarrbase(a) >= KV_TYP_FIRSTUSER ? kvtypeentry(ctx, a->type) : nullptr;
    const bool modeltyped = !undefined && ut && ut->type != 0;
    if (kvbin_kind(static_cast<uint32_t>(type)) != KV_TYP_ARRAY || !a || modeltyped) {
      kverror(ctx, KVMSG_2_GENERAL_ERROR_WRONG_TYPE, "readlstab");
      return KV_ST_REPORTED;
    }
    arrays.push_back(a);
  }
  if (undefined) {
    for (kvarray *a : arrays)
      if (kvcopyarr(ctx, nullptr, a, nullptr, 0)) return KV_ST_REPORTED;
    return 0;
  }
  if (arrays.empty()) return skipempty();
  // Begun in order, ended in reverse; one that cannot begin ends those before it.
  size_t begun = 0;
  int status = 0;
  while (begun < arrays.size() && status == 0)
    if (kvbeginarrinit(ctx, arrays[begun]) != 0)
      status = KV_ST_REPORTED;
    else
      ++begun;
  if (status == 0) status = rows(static_cast<const std::vector<kvarray *> &>(arrays));
  while (begun-- > 0) status = kvendarrinit(ctx, arrays[begun], status);
  return status;
}

#endif

// Services on a loaded model's record that need no interpreter: creating and freeing
// the record with its memory, lexicon, dictionary and streams, model numbers and names
// in the library's model list, look-ups, properties, unloading with reference counts,
// and marking the end of its persistent memory.
// Not for: reading BIM files (bimread.cpp), runs (runctl.cpp) or copies (modcopy.cpp).
#include <cstdio>
#include <cstring>

#include "kvda.h"
#include "runtime/exec/bimload.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/defstreams.h"
#include "runtime/foundation/memblk.h"
#include "runtime/foundation/stream.h"
#include "runtime/values/problem.h"

namespace {

// Gives the model a number and links it into the list, ordered by decreasing number:
// n + 1 when 1..n are in use, else the smallest free number. REQUIRES: main lock held.
void assign_number(kvmodel *model) {
  kvmodel **link = &kvintdefs.models;
  int count = 0;
  for (kvmodel *m = kvintdefs.models; m; m = m->next) ++count;
  int number = count + 1;
  if (kvintdefs.models && kvintdefs.models->number != count) {
    // A gap: the list is decreasing, so walk from the end looking for the first hole.
    number = 1;
    for (;;) {
      bool used = false;
      for (kvmodel *m = kvintdefs.models; m; m = m->next) used = used || m->number == number;
      if (!used) break;
      ++number;
    }
    while (*link && (*link)->number > number) link = &(*link)->next;
  }
  model->number = number;
  model->next = *link;
  *link = model;
}

kvmodel *find_number(int number) {
  for (kvmodel *m = kvintdefs.models; m; m = m->next)
    if (m->number == number) return m;
  return nullptr;
}

void unlink_model(kvmodel *model) {
  for (kvmodel **link = &kvintdefs.models; *link; link = &(*link)->next)
    if (*link == model) {
      *link = model->next;
      return;
    }
}

kvmodel *find_named(const char *name, const kvmodel *except) {
  for (kvmodel *m = kvintdefs.models; m; m = m->next)
    if (m != except && m->name && std::strcmp(m->name, name) == 0) return m;
  return nullptr;
}

}  // namespace

kvmodel *kvnewmodel(void **data, uint64_t length, int lexsize, int dicosize, kvmodel *parent) {
  kvmeman general;
  kvinitmeman(&general, 4096, KVMEM_KIND_RECYCLE2);
  auto *model = static_cast<kvmodel *>(kvallocmem(&general, sizeof(kvmodel), KVALLOC_ZERO));
  void *area = length ? kvallocmem(&general, (length + 7) & ~uint64_t{7}, KVALLOC_ZERO) : nullptr;
  model->mem = general;
  if (data) *data = area;
  kvinitmeman(&model->mem2, 0, KVMEM_KIND_RECYCLE);
  kvinitmeman(&model->mem3, 0, KVMEM_KIND_RECYCLE2);
  kvinitmeman(&model->terms.mem, 65536, KVMEM_KIND_RECYCLE);
  model->lexicon = kvnewlexicon(lexsize, parent ? parent->lexicon : nullptr);
  model->dico = kvnewdico(model->lexicon, dicosize, 0);
  model->name = "";
  model->refcount = 1;
  {
    kvst_mainlock lock(true);
    assign_number(model);
  }
  kvinitstreams(model);
  return model;
}

void kvfreemodel(kvmodel *model) {
  if (!model) return;
  {
    kvst_mainlock lock(true);
    unlink_model(model);
  }
  kvfreepbtable(model, true);
  kvfreeattrs(model);
  kvfreehostctrls(model);
  if (model->streams) kvendstreams(model);
  kvdeldico(model->dico);
  kvdellexicon(model->lexicon);
  kvclearmeman(&model->mem3);
  kvclearmeman(&model->mem2);
  kvclearmeman(&model->terms.mem);
  kvmeman general = model->mem;  // the record goes with it
  kvclearmeman(&general);
}

int kvsetmodname(kvexecctx *ctx, kvmodel *model, const char *name) {
  kvst_mainlock lock(true);
  char generated[32];
  if (std::strcmp(name, "*") == 0) {
    for (unsigned n = static_cast<unsigned>(model->number);; ++n) {
      std::snprintf(generated, sizeof generated, "model_%x", n);
      if (!find_named(generated, model)) break;
    }
    name = generated;
  } else if (kvmodel *other = find_named(name, model)) {
    // The idle model of that name is unloaded, as the host asked by naming it (its
    // pointer dangles then); the new one takes its number and place. A model that
    // runs, or that copies keep alive, stays (the caller reports it).
    const int number = other->number;
    if (other->runctx || other->refcount > 1 || kvunloadmod(ctx, other) != 0) return 1;
    unlink_model(model);
    kvmodel **link = &kvintdefs.models;
    while (*link && (*link)->number > number) link = &(*link)->next;
    model->number = number;
    model->next = *link;
    *link = model;
  }
  model->name = kvregstring(model->lexicon, name);
  return 0;
}

kvmodel *kvfindmodel(kvexecctx *ctx, const char *name, int number) {
  kvst_mainlock lock(true);
  if (name) {
    if (kvmodel *m = find_named(name, nullptr)) return m;
  }
  if (number >= 0) {
    if (kvmodel *m = find_number(number)) return m;
  }
  if (name)
    kverror(ctx, KVMSG_70_MODEL_NOT_EXIST, name);
  else
    kverror(ctx, KVMSG_71_MODEL_NUMBER_NOT_EXIST, number);
  return nullptr;
}

int kvunloadmod(kvexecctx *ctx, kvmodel *model) {
  kvst_mainlock lock(true);
  if (model->runctx) return 1;
  if (--model->refcount > 0) return 0;
  if (ctx && ctx->model && ctx->model->monitor)
    ctx->model->monitor(ctx->model->monitordata, 2, model, static_cast<int>(sizeof(kvmodel)));
  // A model that others still use through shared data stays until they stop.
  if (stopsharing(model) != 0 || KVDAresetmod(model) != 0) {
    ++model->refcount;
    return 1;
  }
  if (kvmodel *origin = model->origin) {
    if (origin->refcount < 2)
      kvunloadmod(nullptr, origin);
    else
      --origin->refcount;
  } else {
    for (int i = 0; i < model->nbdsos; ++i) kvclosedso(model->dsos[i]->name);
  }
  kvfreemodel(model);
  kvcleanupdso();
  return 0;
}

uint64_t kvmodelmemsize(const kvmodel *model) {
  return kvsizememan(&model->mem) + kvsizememan(&model->mem2) + kvsizememan(&model->mem3) +
         kvsizememan(&model->terms.mem);
}

namespace {

// Memory of the model as property 5 counts it.
uint64_t memory_in_use(kvmodel *model) {
  uint64_t total = kvmodelmemsize(model);
  if (!model->shareowner) total += kvlexsize(model->lexicon);
  if (model->runctx) total += kvsizememan(&model->runctx->mm);
  total += kvpbmemsize(model) + kvmemblkstotal(model);
  for (int i = 0; i < model->nbdsos; ++i) {
    auto usage = reinterpret_cast<kvdsomemusefn>(kvdsoentryof(model->dsos[i])->services[KVDSO_SVC_MEMUSE]);
    void *modctx = model->dsoctx ? model->dsoctx[model->dsonums[i]] : nullptr;
    if (!usage || !modctx) continue;
    kvexecctx tmp;
    kvexecctx *ctx = model->runctx;
    if (!ctx) kvinittmpctx(ctx = &tmp, model);
    const int64_t n = usage(ctx, modctx, 0, nullptr);
    if (ctx == &tmp) kvendctx(&tmp);
    if (n > 0) total += static_cast<uint64_t>(n);
  }
  return total;
}

}  // namespace

extern "C" {

KAVRI_EXPORT kvmodel *KVDAfindmod(const char *name, int number) { return kvfindmodel(nullptr, name, number); }

KAVRI_EXPORT kvmodel *KVDAgetnextmod(kvmodel *model) {
  kvst_mainlock lock(true);
  return model ? model->next : kvintdefs.models;
}

KAVRI_EXPORT int KVDAunloadmod(kvmodel *model) { return model ? kvunloadmod(nullptr, model) : 1; }

KAVRI_EXPORT int KVDAgetmodprop(kvmodel *model, int code, void *value) {
  if (!model || !value) return 1;
  const int which = code & 0xffff, index = (code >> 16) & 0xffff;
  if (index >= model->nblocks) return 1;
  const kvcodeblock &cb = model->blocks[index];
  auto put_int = [value](int v) { std::memcpy(value, &v, sizeof v); };
  auto put_ptr = [value](const void *p) { std::memcpy(value, &p, sizeof p); };
  switch (which) {
    case 0:
      put_ptr(cb.name);
      return 0;
    case 1:
      put_int(model->number);
      return 0;
    case 2:
      put_int(cb.version);
      return 0;
    case 3:
      put_ptr(cb.text2);
      return 0;
    case 4:
      put_ptr(cb.text3);
      return 0;
    case 5: {
      const uint64_t n = memory_in_use(model);
      std::memcpy(value, &n, sizeof n);
      return 0;
    }
    case 6:
      put_int(model->nblocks);
      return 0;
    case 7:
      std::memcpy(value, &cb.timestamp, sizeof cb.timestamp);
      return 0;
    case 11:
      put_int(cb.security);
      return 0;
    case 12:
      put_ptr(cb.signer);
      return 0;
    case 13:
      put_int(model->nbtypes ? model->nbtypes + 9 : 6);
      return 0;
    case 15:
      put_ptr(model->name);
      return 0;
    case 16: {
      int version = 0;
      kvgetminvers(0, cb.text2, &version);
      put_int(version);
      return 0;
    }
    default:
      return 1;
  }
}

}  // extern "C"

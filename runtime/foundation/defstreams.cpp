// Default streams: the names a set opens for an empty name, the error stream numbered 2,
// closing the streams of a run or of a whole set, and the host call that changes the
// default names, and initialisations through the current streams.
// Not for: the stream layer's open and close (stream.cpp).
#include "runtime/foundation/defstreams.h"

#include <cstring>

#include "kvda.h"
#include "runtime/exec/txtinit.h"  // upward: a driver without its own initialisations uses the text data format
#include "runtime/foundation/hostnamed.h"
#include "runtime/foundation/iodrv.h"
#include "runtime/foundation/kvstate.h"
#include "runtime/foundation/stream.h"

namespace {

const char kvdefin[] = "sysfd:0";
const char kvdefout[] = "sysfd:1";
const char kvdeferr[] = "sysfd:2";

// A context for work on a model's set outside a run (null for the runtime's set).
class SetContext {
 public:
  explicit SetContext(kvmodel *model) : model_(model) {
    if (model_) kvinittmpctx(&ctx_, model_);
  }
  ~SetContext() {
    if (model_) kvendctx(&ctx_);
  }
  SetContext(const SetContext &) = delete;
  SetContext &operator=(const SetContext &) = delete;
  kvexecctx *get() { return model_ ? &ctx_ : nullptr; }

 private:
  kvmodel *model_;
  kvexecctx ctx_;
};

bool is_empty(const char *name) { return !name || !*name; }

size_t name_size(const char *name) { return (std::strlen(name) + 8) & ~size_t(7); }

char *copy_name(kvmeman *mm, const char *name) {
  auto *copy = static_cast<char *>(kvallocmem(mm, name_size(name), 0));
  std::strcpy(copy, name);
  return copy;
}

// Writes out and closes an output stream of the set, keeping the current output.
int close_output(kvexecctx *ctx, kvstreamset *set, kvstream *s) {
  kvstream *saved = set->curout;
  set->curout = s;
  int status = kvst_closecurrent(ctx, set, true, kvst_pendingstatus(ctx, set, s));
  if (saved != s) set->curout = saved;
  return status;
}

void close_input(kvexecctx *ctx, kvstreamset *set, kvstream *s) {
  kvstream *saved = set->curin;
  set->curin = s;
  kvst_closecurrent(ctx, set, false, 0);
  if (saved != s) set->curin = saved;
}

// Closes the newest stream of the set unless it is the error stream: false when none.
bool close_newest(kvexecctx *ctx, kvstreamset *set) {
  kvstream *s = set->open;
  if (!s || s->number == 2) return false;
  if (s->is_output())
    close_output(ctx, set, s);
  else
    close_input(ctx, set, s);
  return true;
}

// Closes the error stream; the set's error stream becomes what replaced it.
void close_error(kvexecctx *ctx, kvstreamset *set) {
  kvstream *err = set->err;
  if (!err) return;
  close_output(ctx, set, err);
}

int set_model_default(kvmodel *model, int which, const char *name) {
  // The last run's data goes first: the new name then lies in the persistent part.
  if (model->runctx || KVDAresetmod(model) != 0) return 1;
  if (which == F_ERROR) {
    const int status = kvseterrstream(model, is_empty(name) ? kvst_setof(nullptr)->deferror : name);
    kvmarkmodelbase(model, 1);  // the new error stream survives later resets, as a name does
    return status;
  }
  const bool output = which != 0;
  kvstreamset *set = model->streams;
  const kvstreamset *rt = kvst_setof(nullptr);
  const char *rtname = output ? rt->defoutput : rt->definput;
  const char *&current = output ? set->defoutput : set->definput;
  const char *builtin = output ? kvdefout : kvdefin;
  if (is_empty(name) || std::strcmp(name, rtname) == 0)
    current = rtname;
  else if (std::strcmp(name, builtin) == 0)
    current = builtin;
  else if (std::strcmp(name, current) != 0)
    current = copy_name(&model->mem, name);
  if (output) set->defoutflags = is_empty(name) ? rt->defoutflags : (which & F_LINBUF);
  kvmarkmodelbase(model, 1);  // the copied name survives later resets
  return 0;
}

int set_runtime_default(int which, const char *name) {
  kvst_mainlock lock(true);
  if (kvintdefs.models) return 1;
  if (which == F_ERROR) return kvseterrstream(nullptr, is_empty(name) ? kvdeferr : name);
  const bool output = which != 0;
  kvstreamset *set = kvst_setof(nullptr);
  const char *&current = output ? set->defoutput : set->definput;
  const char *builtin = output ? kvdefout : kvdefin;
  // Names other than the built-in texts are copies in the global memory.
  if (std::strcmp(current, kvdefin) != 0 && std::strcmp(current, kvdefout) != 0)
    kvrecyclemem(&kvintdefs.mm, const_cast<char *>(current), name_size(current));
  current = is_empty(name) || std::strcmp(name, builtin) == 0 ? builtin : copy_name(&kvintdefs.mm, name);
  if (output) set->defoutflags = is_empty(name) ? 0 : (which & F_LINBUF);
  return 0;
}

}  // namespace

int kvseterrstream(kvmodel *model, const char *name) {
  kvst_mainlock lock(model == nullptr);
  SetContext sc(model);
  kvexecctx *ctx = sc.get();
  kvstreamset *set = kvst_setof(ctx);
  kvstream *old = set->err;
  if (old && std::strcmp(old->name, name) == 0) return 0;
  kvhostopenscope byhost;  // the host chose this name, also for a model's set
  if (kvopenfile(ctx, F_OUTPUT | F_APPEND | F_ERROR | F_LINBUF, name) < 0) {
    set->err = old;
    return 1;
  }
  kvstream *opened = set->err;
  if (old) close_output(ctx, set, old);
  set->err = opened;
  opened->number = 2;
  set->deferror = opened->name;
  return 0;
}

int kvinitstreams(kvmodel *model) {
  if (!model) {
    kvst_mainlock lock(true);
    kvst_initset(kvst_setof(nullptr), kvdefin, kvdefout, kvdeferr);
    return kvseterrstream(nullptr, kvdeferr);
  }
  const kvstreamset *rt = kvst_setof(nullptr);
  auto *set = static_cast<kvstreamset *>(kvallocmem(&model->mem, sizeof(kvstreamset), KVALLOC_ZERO));
  kvst_initset(set, rt->definput, rt->defoutput, rt->deferror);
  set->defoutflags = rt->defoutflags;
  model->streams = set;
  if (kvseterrstream(model, rt->deferror) == 0) return 0;
  return kvseterrstream(model, kvdeferr);
}

kvstream *kvcloseuserstreams(kvexecctx *ctx) {
  kvstreamset *set = kvst_setof(ctx);
  kvst_mainlock lock(ctx == nullptr);
  while (close_newest(ctx, set)) {
  }
  set->err = set->open;
  set->curout = nullptr;
  return set->err;
}

void kvendstreams(kvmodel *model) {
  SetContext sc(model);
  kvexecctx *ctx = sc.get();
  kvstreamset *set = kvst_setof(ctx);
  while (true) {
    kvst_mainlock lock(ctx == nullptr);
    if (!close_newest(ctx, set)) break;
  }
  kvst_mainlock lock(ctx == nullptr);
  close_error(ctx, set);
}

extern "C" KAVRI_EXPORT int KVDAsetdefstream(kvmodel *model, int which, const char *name) {
  if (which != 0 && which != F_OUTPUT && which != (F_OUTPUT | F_LINBUF) && which != F_ERROR) return 1;
  return model ? set_model_default(model, which, name) : set_runtime_default(which, name);
}

namespace {

// The stream's own operation `code` once its open is complete, or null.
void *initop(kvstream *s, int code) {
  if (!s || (s->flags & F_INITBLOCK)) return nullptr;
  return kvgetdrvop(s->driver, code);
}

}  // namespace

int kvinitfrom(kvexecctx *ctx, int count, const char **labels, uint32_t *types, void **values, int *counts) {
  kvstreamset *set = kvst_setof(ctx);
  kvstream *s = set->curin;
  auto op = reinterpret_cast<kviodrv_initfromfn>(initop(s, KVIODRV_INITFROM));
  if (!op) return kvtxtinitfrom(ctx, nullptr, count, labels, types, values, counts);
  kvst_drvscope scope(set, s);
  return op(ctx, s->handle, count, labels, types, values, counts);
}

int kvinitto(kvexecctx *ctx, int count, const char **labels, uint32_t *types, void **values) {
  kvstreamset *set = kvst_setof(ctx);
  kvstream *s = set->curout;
  if (s && s->pos > 0 && kvst_writeout(ctx, set, s) != 0) return -1;
  auto op = reinterpret_cast<kviodrv_inittofn>(initop(s, KVIODRV_INITTO));
  if (!op) return kvtxtinitto(ctx, nullptr, count, labels, types, values);
  kvst_drvscope scope(set, s);
  return op(ctx, s->handle, count, labels, types, values);
}

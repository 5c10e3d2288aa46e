// The `tee` driver: one output stream copied into up to six named outputs and, when
// asked, the default output (or error) stream. Its parts are ordinary streams of the
// same set. Not for: input (the stream layer refuses it: no read operation).
#include <cstring>
#include <string>

#include "kvda_const.h"
#include "runtime/foundation/drv_file.h"
#include "runtime/foundation/kvstate.h"
#include "runtime/foundation/stream.h"

namespace {

constexpr int kvteemaxnamed = 6;

// Up to seven parts, null-terminated when fewer are used.
struct TeeHandle {
  kvstream *parts[kvteemaxnamed + 1];
};

kvstream *open_number(const kvstreamset *set, int number) {
  for (kvstream *s = set->open; s; s = s->next)
    if (s->number == number) return s;
  return nullptr;
}

// The default stream a part stands for: the open standard stream during a run, else one
// opened by name.
kvstream *open_default(kvexecctx *ctx, kvstreamset *set, int mode, bool error) {
  const int number = error ? 2 : 1;
  kvstream *standard = open_number(set, number);
  if (standard && open_number(set, 0)) return standard;
  const char *builtin = error ? "sysfd:2" : "sysfd:1";
  const char *name = builtin;
  if (ctx) {
    const kvstreamset *rt = kvst_setof(nullptr);
    const char *mine = error ? set->deferror : set->defoutput;
    const char *runtime = error ? rt->deferror : rt->defoutput;
    if (std::strcmp(mine, runtime) != 0) name = runtime;
  }
  return kvopenfile(ctx, mode, name) >= 0 ? set->curout : nullptr;
}

// Writes out and closes the parts from the last to the first; standard streams stay.
int close_parts(kvexecctx *ctx, TeeHandle *tee) {
  kvstreamset *set = kvst_setof(ctx);
  int result = 0;
  int n = 0;
  while (n < kvteemaxnamed + 1 && tee->parts[n]) ++n;
  kvstream *saved = set->curout;
  for (int i = n - 1; i >= 0; --i) {
    kvstream *part = tee->parts[i];
    if (part->number <= 2) continue;
    set->curout = part;
    result |= kvclosefile(ctx, F_OUTPUT);
    if (saved == part) saved = set->curout;
  }
  set->curout = saved;
  return result;
}

void free_tee(kvexecctx *ctx, TeeHandle *tee) { kvrecyclemem(kvst_meman(ctx), tee, sizeof(TeeHandle)); }

void *tee_open(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  if (!*fname || *fname == '&') {
    kvsetioerr(ctx, kvst_tr("invalid file name"));
    return nullptr;
  }
  const bool error = (info->mode & F_ERROR) != 0;
  int mode = info->mode & (F_BINARY | F_OUTPUT | F_APPEND | F_SILENT);
  if (error) mode |= F_SILENT;
  kvstreamset *set = info->set;
  auto *tee = static_cast<TeeHandle *>(kvallocmem(kvst_meman(ctx), sizeof(TeeHandle), KVALLOC_ZERO));
  info->mode |= F_SILENT;  // each part reports its own failures
  std::string name(fname);
  size_t start = 0;
  int count = 0;
  bool add_default = false;
  while (true) {
    size_t amp = name.find('&', start);
    std::string part = name.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (kvopenfile(ctx, mode, part.c_str()) < 0) {
      close_parts(ctx, tee);
      free_tee(ctx, tee);
      return nullptr;
    }
    tee->parts[count++] = set->curout;
    if (amp == std::string::npos) {
      add_default = count == 1;
      break;
    }
    start = amp + 1;
    if (start == name.size() || count == kvteemaxnamed) {
      add_default = true;
      break;
    }
  }
  if (add_default) {
    kvstream *def = open_default(ctx, set, mode, error);
    if (!def) {
      close_parts(ctx, tee);
      free_tee(ctx, tee);
      return nullptr;
    }
    tee->parts[count] = def;
  }
  return tee;
}

int tee_write(kvexecctx *ctx, void *handle, const char *data, int length) {
  auto *tee = static_cast<TeeHandle *>(handle);
  kvstreamset *set = kvst_setof(ctx);
  kvstream *saved = set->curout;
  int result = 1;
  for (int i = 0; i < kvteemaxnamed + 1 && tee->parts[i]; ++i) {
    set->curout = tee->parts[i];
    if (kvwrite_bytes(ctx, data, length) != 0 || kvwrite_flush(ctx) != 0) result = 0;
  }
  set->curout = saved;
  return result;
}

int tee_close(kvexecctx *ctx, void *handle, int) {
  auto *tee = static_cast<TeeHandle *>(handle);
  int result = close_parts(ctx, tee);
  free_tee(ctx, tee);
  return result;
}

}  // namespace

kviodrvop kvdrv_teeops[] = {
    {KVIODRV_OPEN, kvdrv_op(tee_open)},
    {KVIODRV_CLOSE, kvdrv_op(tee_close)},
    {KVIODRV_WRITE, kvdrv_op(tee_write)},
    {KVIODRV_INFO, const_cast<char *>("fname[&fname...][&]")},
    {KVIODRV_END, nullptr},
};

// The `cb` driver: streams whose data a function of the host program supplies or
// receives, named by the function's address. Plain streams call it for bytes;
// initialisations blocks call it once per item, and for reading the host answers with
// tokens (KVDAcb_send*) that are buffered until the item's value is complete and then
// read by the bin driver's value reader. Not for the tagged file format (drv_bin).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "kvda.h"
#include "runtime/foundation/drv_file.h"
#include "runtime/foundation/hostnamed.h"
#include "runtime/foundation/kvstate.h"
#include "runtime/values/drv_bin.h"
#include "runtime/values/valmodel.h"

namespace {

struct cbhandle {
  void *fn;
  void *value;
};

using cbreadfn = int (*)(kvmodel *, void *, char *, int);
using cbwritefn = int (*)(kvmodel *, void *, char *, int);
using cbtofn = int (*)(void *, void *, const char *, int, void *);
using cbfromfn = int (*)(kvcbstream *, void *, const char *, int, void *);

const char *const cb_badname = "callback name must be: fct_ptr/info_ptr";
constexpr int cb_bufcap = 128;
constexpr int cb_maxcode = 120;

kvmeman *handle_mem(kvexecctx *ctx) { return ctx ? &ctx->model->mem : &kvintdefs.mm; }

// The function and value of a name "fct/info" in hexadecimal: false when malformed.
bool parse_name(const char *name, cbhandle *h) {
  if (!name || !*name) return false;
  char *end;
  unsigned long long fn = std::strtoull(name, &end, 16);
  if (end == name || fn == 0 || fn == ~0ull) return false;
  unsigned long long value = *end == '/' ? std::strtoull(end + 1, nullptr, 16) : 0;
  h->fn = reinterpret_cast<void *>(static_cast<uintptr_t>(fn));
  h->value = reinterpret_cast<void *>(static_cast<uintptr_t>(value));
  return true;
}

// True when the current stream of a direction is this same callback stream.
bool current_is(kvexecctx *ctx, bool output, const char *fname) {
  int which = output ? F_OUTPUT : F_INPUT;
  unsigned line = 0;
  int column = 0;
  const char *drv = nullptr, *name = nullptr;
  if (kvgetstreaminfo(ctx, &which, &line, &column, &drv, &name) < 0 || !drv || !name) return false;
  return std::strcmp(drv, "cb") == 0 && std::strlen(name) >= 3 && std::strcmp(name + 3, fname) == 0;
}

uint64_t address_of(void *p) { return reinterpret_cast<uintptr_t>(p); }

// A host's open hands the callback over; a model may name only callbacks handed over,
// or it would choose the code the runtime calls and its argument.
bool callback_allowed(kvexecctx *ctx, const cbhandle &h) {
  if (kvhostopen(ctx)) {
    kvhostnamed_add(kvhostkind::callback, address_of(h.fn), address_of(h.value));
    return true;
  }
  return kvhostnamed_has(kvhostkind::callback, address_of(h.fn), address_of(h.value));
}

void *cb_open(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  cbhandle h{};
  // Function addresses in names are the host's; a restricted host accepts none.
  if ((kvintdefs.restrictions & KVRESTR_NOMEMADDR) || !parse_name(fname, &h) || !callback_allowed(ctx, h)) {
    kvsetioerr(ctx, cb_badname);
    return nullptr;
  }
  if (!(info->mode & F_INITBLOCK)) {
    info->mode |= F_LINBUF;
  } else if (ctx && current_is(ctx, info->mode & F_OUTPUT, fname)) {
    info->mode |= F_LINBUF;  // the block runs in the text format over this stream
  } else {
    info->mode = (info->mode & ~F_INITBLOCK) | F_BINARY;
  }
  auto *handle = static_cast<cbhandle *>(kvallocmem(handle_mem(ctx), sizeof h, 0));
  *handle = h;
  return handle;
}

int cb_close(kvexecctx *ctx, void *handle, int) {
  kvrecyclemem(handle_mem(ctx), handle, sizeof(cbhandle));
  return 0;
}

int cb_read(kvexecctx *ctx, void *handle, char *buffer, int size) {
  auto *h = static_cast<cbhandle *>(handle);
  return reinterpret_cast<cbreadfn>(h->fn)(ctx ? ctx->model : nullptr, h->value, buffer, size);
}

int cb_write(kvexecctx *ctx, void *handle, const char *data, int length) {
  auto *h = static_cast<cbhandle *>(handle);
  std::string copy(data, static_cast<size_t>(length));  // followed by its zero byte
  reinterpret_cast<cbwritefn>(h->fn)(ctx ? ctx->model : nullptr, h->value, copy.data(), length);
  return length;
}

// Items of the token protocol have no label streams.
int cb_nolabelopen(kvexecctx *, unsigned *, const char *) { return 1; }
int cb_nolabelclose(kvexecctx *, unsigned) { return 0; }

int cb_initto(kvexecctx *ctx, void *handle, int count, const char **labels, uint32_t *types, void **values) {
  auto *h = static_cast<cbhandle *>(handle);
  return kvbin_eachlabel(ctx, 0, cb_nolabelopen, cb_nolabelclose, count, labels, values, nullptr, [&](int i, unsigned) {
    uint32_t t = types[i];
    kvvalue cell;
    void *arg = values[i];
    bool object = kvbin_kind(t) >= KV_TYP_ARRAY && kvbin_kind(t) <= KV_TYP_LIST;
    if (object || (kvbin_kind(t) <= 0x1000 && kvtwbase(t) >= KV_TYP_FIRSTUSER)) {
      cell.p = values[i];
      arg = &cell;
    }
    int host = reinterpret_cast<cbtofn>(h->fn)(nullptr, h->value, labels[i], static_cast<int>(t), arg);
    return host ? KVBIN_STOP : KVBIN_DONE;
  });
}

}  // namespace

// State of one initialisations from over a callback: the tokens of the current item's
// value, kept until the value is complete (its groups closed), then read at once.
struct kvcbstream {
  kvexecctx *ctx;
  std::vector<kvbintok> toks;
  std::deque<std::string> texts;  // string copies the tokens point into
  int depth = 0;
  bool awaiting = false;  // an item's value is expected
  bool failed = false;
  bool complete = false;
  uint32_t type = 0;
  void *target = nullptr;
  const uint32_t *types = nullptr;
  unsigned long total = 0;

  void start(uint32_t t, void *v, const uint32_t *d) {
    toks.clear();
    texts.clear();
    depth = 0;
    awaiting = true;
    failed = complete = false;
    type = t;
    target = v;
    types = d;
  }
  // Tracks the groups: a value is one token, or a group up to its closing control.
  void track(const kvbintok &k) {
    bool open = k.kind == KVBINTOK_CTRL && k.i == 1;
    bool close = k.kind == KVBINTOK_CTRL && k.i == 2;
    if (toks.size() == 1) {
      depth = open ? 1 : 0;
    } else {
      depth += open ? 1 : close ? -1 : 0;
    }
    complete = depth == 0;
  }
  int send(const kvbintok &k, bool flush) {
    if (failed) return -1;
    if (!awaiting) return 2;
    if (!complete) {
      toks.push_back(k);
      track(toks.back());
    } else {
      toks.push_back(k);  // left over: dropped at processing
    }
    if (flush || toks.size() % cb_bufcap == 0) return process();
    return 0;
  }
  int process() {
    if (failed) return -1;
    if (!awaiting) return 2;
    if (!complete) return 0;
    awaiting = false;
    size_t used = 1;
    int st = 0;
    bool nil = toks[0].kind == KVBINTOK_CTRL && toks[0].i == 0;
    if (!nil) st = kvbin_readtokens(ctx, toks.data(), toks.size(), &used, type, target, types);
    total += used;
    if (st) {
      failed = true;
      return -1;
    }
    return used < toks.size() ? 2 : 1;
  }
};

namespace {

int cb_initfrom(kvexecctx *ctx, void *handle, int count, const char **labels, uint32_t *types, void **values,
                int *counts) {
  auto *h = static_cast<cbhandle *>(handle);
  kvcbstream cbs{};
  cbs.ctx = ctx;
  return kvbin_eachlabel(ctx, 0, cb_nolabelopen, cb_nolabelclose, count, labels, values, counts, [&](int i, unsigned) {
    ctx->nbread = 0;
    cbs.start(types[i], values[i], types);
    int host = reinterpret_cast<cbfromfn>(h->fn)(&cbs, h->value, labels[i], static_cast<int>(types[i]), values[i]);
    int res = cbs.process();
    if (!host && (res == 1 || res == 2)) return KVBIN_DONE;
    if (!cbs.failed) kverror(ctx, KVMSG_36_READ_ERROR, "unexpected end of file");
    kvlabelreaderr(ctx, labels[i], static_cast<unsigned>(cbs.total));
    return KVBIN_STOP;
  });
}

kvbintok token(int kind, int32_t i, double r = 0, const char *text = nullptr) { return {kind, i, r, text}; }

}  // namespace

kviodrvop kvdrv_cbops[] = {
    {KVIODRV_OPEN, kvdrv_op(cb_open)},
    {KVIODRV_CLOSE, kvdrv_op(cb_close)},
    {KVIODRV_READ, kvdrv_op(cb_read)},
    {KVIODRV_WRITE, kvdrv_op(cb_write)},
    {KVIODRV_INITFROM, kvdrv_op(cb_initfrom)},
    {KVIODRV_INITTO, kvdrv_op(cb_initto)},
    {KVIODRV_INFO, const_cast<char *>("callback_ptr[/ptr]")},
    {KVIODRV_END, nullptr},
};

KAVRI_EXPORT int KVDAcb_makename(char *buffer, int size, void *fn, void *value) {
  if (!fn) return -1;
  kvhostnamed_add(kvhostkind::callback, address_of(fn), address_of(value));
  return std::snprintf(buffer, buffer && size > 0 ? static_cast<size_t>(size) : 0, "cb:%llx/%llx",
                       static_cast<unsigned long long>(address_of(fn)),
                       static_cast<unsigned long long>(address_of(value)));
}

KAVRI_EXPORT int KVDAcb_sendctrl(kvcbstream *cbs, int code, int flush) {
  if (code > cb_maxcode) return cbs->process();
  return cbs->send(token(KVBINTOK_CTRL, code & 0xff), flush != 0);
}

KAVRI_EXPORT int KVDAcb_sendint(kvcbstream *cbs, int value, int flush) {
  return cbs->send(token(KVBINTOK_INT, value), flush != 0);
}

KAVRI_EXPORT int KVDAcb_sendreal(kvcbstream *cbs, double value, int flush) {
  return cbs->send(token(KVBINTOK_REAL, 0, value), flush != 0);
}

KAVRI_EXPORT int KVDAcb_sendstring(kvcbstream *cbs, const char *text, int length, int flush) {
  if (cbs->failed) return -1;
  if (!cbs->awaiting) return 2;
  size_t n = !text ? 0 : length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  cbs->texts.emplace_back(text ? text : "", n);
  const std::string &copy = cbs->texts.back();
  return cbs->send(token(KVBINTOK_STRING, static_cast<int32_t>(copy.size()), 0, copy.data()), flush != 0);
}

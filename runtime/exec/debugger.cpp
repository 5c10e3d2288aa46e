// The debugger interface: model-wide line indexes over the code blocks' line tables,
// breakpoints (a bit of the line-marker words), the callback protocol at a stop with its
// stepping answers, the frame a host inspects and the local names visible there.
// The host calls these while the model is stopped in a callback or not running; only
// breakpoint bits may change while the interpreter runs, so they are written atomically.
// Not for: the stop checks of the interpreter loop (interp.cpp) or error locations
// (location.cpp).
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kvda.h"
#include "runtime/exec/bimformat.h"
#include "runtime/exec/kvinterp.h"
#include "runtime/values/refs.h"

namespace {

constexpr uint32_t kMarkerMask = ~0x1f800u;  // a line marker ignoring its stack bits and breakpoint
constexpr uint32_t kMarker = 0x202u;
constexpr int kNoLine = INT_MAX;

uint32_t load_word(const uint32_t *w) { return std::atomic_ref<const uint32_t>(*w).load(std::memory_order_relaxed); }

void set_break(uint32_t *w, bool on) {
  std::atomic_ref<uint32_t> word(*w);
  if (on)
    word.fetch_or(KVLINE_BREAK, std::memory_order_relaxed);
  else
    word.fetch_and(~KVLINE_BREAK, std::memory_order_relaxed);
}

// Lines of a block: its table without the end marker.
int lines_of(const kvcodeblock *cb) { return std::max(cb->nblines - 1, 0); }

// The code block holding a model-wide line index and the local number there; null when
// the index is not a line.
kvcodeblock *locate(kvmodel *model, int index, int *local) {
  if (!model || index < 0) return nullptr;
  for (int b = model->nblocks - 1; b >= 0; --b) {
    kvcodeblock *cb = &model->blocks[b];
    if (cb->baseline > index) continue;
    const int k = index - cb->baseline;
    if (k >= lines_of(cb)) return nullptr;
    *local = k;
    return cb;
  }
  return nullptr;
}

// The line-marker word of local line k that can carry a breakpoint, else null.
uint32_t *marker(kvcodeblock *cb, int k) {
  if (!cb->haslines || !cb->lineofs || cb->lineofs[k] >= cb->codewords) return nullptr;
  uint32_t *w = cb->code + cb->lineofs[k];
  return (load_word(w) & kMarkerMask) == kMarker ? w : nullptr;
}

// Model-wide line index of a frame's position, -1 when it has none.
int frame_index(const kvframe *frame) {
  const int line = frame ? kvframeline(frame) : -1;
  return line < 0 ? -1 : frame->block->baseline + line;
}

kvcodeblock *block_of(kvmodel *model, const void *at) {
  const auto *p = static_cast<const uint32_t *>(at);
  for (int b = 0; model && b < model->nblocks; ++b) {
    kvcodeblock *cb = &model->blocks[b];
    if (p >= cb->code && p < cb->code + cb->codewords) return cb;
  }
  return nullptr;
}

// ---- Local names ----

// Local-name table of a code block: per debug block its names, then a link entry (no
// name) to the first entry of the enclosing block (-1: none).
struct kvlocsyms {
  int nentries;
  struct entry {
    const char *name;
    int link;
  } * entries;
  int *first;  // per debug block (table position)
};

// Number of the debug block of local line k (table position), -1 when none.
int debug_block(const kvcodeblock *cb, int k) {
  if (!cb->lineblks || k < 0 || k >= cb->nblines) return -1;
  return cb->lineblks[k] - 1;
}

// The enclosing block of table position b: the block of the line its first word names.
int enclosing(const kvcodeblock *cb, int b) {
  const uint32_t parent = cb->dbgblks[3 * b];
  const int e = parent ? debug_block(cb, static_cast<int>(parent) - 1) : -1;
  return e == b ? -1 : e;
}

// Built on first use in the model's memory, found again through a hidden model symbol
// (a reset of the model drops both).
kvlocsyms *locsyms(kvmodel *model, kvcodeblock *cb) {
  char key[32];
  std::snprintf(key, sizeof key, "!kvlocsyms%d", static_cast<int>(cb - model->blocks));
  kvhte *e = kvfindstring(model->dico, key, 0);
  if (e->value.ptr) return static_cast<kvlocsyms *>(e->value.ptr);
  const int nb = cb->nbdbgblks;
  std::vector<std::vector<const char *>> names(static_cast<size_t>(nb));
  int bucket = 0;
  for (kvhte *h = cb->dico ? kvgetnexthte(cb->dico, &bucket, nullptr) : nullptr; h;
       h = kvgetnexthte(cb->dico, &bucket, h)) {
    const int number = kvlocalscope(h);
    if (number < 0) continue;
    const char *local = std::strchr(h->name, '~') + 1;
    if (number < nb && std::strncmp(local, "I-", 2) != 0) names[static_cast<size_t>(number)].push_back(local);
  }
  size_t count = static_cast<size_t>(nb);
  for (auto &list : names) {
    std::sort(list.begin(), list.end(), [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
    count += list.size();
  }
  model->flags &= ~KVMOD_RESET;  // the model now holds run data
  auto *t = static_cast<kvlocsyms *>(kvallocmem(&model->mem, sizeof(kvlocsyms), KVALLOC_ZERO));
  t->entries =
      static_cast<kvlocsyms::entry *>(kvallocmem(&model->mem, sizeof(kvlocsyms::entry) * (count + 1), KVALLOC_ZERO));
  t->first = static_cast<int *>(kvallocmem(&model->mem, sizeof(int) * (static_cast<size_t>(nb) + 1), KVALLOC_ZERO));
  int at = 0;
  for (int b = 0; b < nb; ++b) {
    t->first[b] = at;
    for (const char *n : names[static_cast<size_t>(b)]) t->entries[at++] = {n, 0};
    t->entries[at++] = {nullptr, -1};
  }
  for (int b = 0; b < nb; ++b) {
    const int outer = enclosing(cb, b);
    const int link = t->first[b] + static_cast<int>(names[static_cast<size_t>(b)].size());
    t->entries[link].link = outer >= 0 ? t->first[outer] : -1;
  }
  t->nentries = at;
  e->value.ptr = t;
  return t;
}

// The frame a host inspects: the one it selected, else the current one.
kvframe *inspected(kvmodel *model) {
  kvexecctx *ctx = model ? model->runctx : nullptr;
  if (!ctx) return nullptr;
  return ctx->dbgframe ? ctx->dbgframe : ctx->frame;
}

}  // namespace

int kvdbgstop(kvexecctx *ctx, int status, const uint32_t *ip) {
  kvframe *frame = ctx->frame;
  kvmodel *model = ctx->model;
  int event = status;
  if (status == KV_ST_DBGSTOP && !(ip && kvline_is(load_word(ip)) && (load_word(ip) & KVLINE_BREAK))) event = 0;
  ctx->dbgframe = frame;
  const int answer = ctx->dbgcb(ctx->dbgdata, event, frame_index(frame));
  ctx->dbgframe = nullptr;
  const bool stop = event == 0 || event == KV_ST_DBGSTOP || event == 15 || event == KV_ST_STOPPED;
  if (answer == -3 || answer < -4) {
    if (model) kvsethardstop(model, KV_ST_STOPPED);
    return 0;
  }
  if (!stop) return 0;
  ctx->runto = nullptr;
  ctx->stepframe = nullptr;
  ctx->stepmode = 0;
  if (answer == -1) {
    ctx->stepmode = 1;
  } else if (answer == -2 || answer == -4) {
    ctx->stepmode = answer == -2 ? 2 : 3;
    ctx->stepframe = frame;
  } else if (answer > 0) {  // run to line `answer` (0 runs freely)
    int k = 0;
    kvcodeblock *cb = locate(model, answer, &k);
    uint32_t *w = cb ? marker(cb, k) : nullptr;
    if (w)
      ctx->runto = w;
    else
      ctx->stepmode = 1;  // not a line: step into
  }
  if (model) kvsetstopreq(model, kvhardstop(model));
  return 1;
}

extern "C" {

KAVRI_EXPORT int KVDAdbg_setbrkp(kvmodel *model, int lndx) {
  if (!model) return 1;
  if (lndx == -1) {
    model->dbgflags = 1;
    return 0;
  }
  int k = 0;
  kvcodeblock *cb = locate(model, lndx, &k);
  uint32_t *w = cb ? marker(cb, k) : nullptr;
  if (!w) return 1;
  set_break(w, true);
  return 0;
}

KAVRI_EXPORT int KVDAdbg_clearbrkp(kvmodel *model, int lndx) {
  if (!model) return 1;
  if (lndx == -1) {
    model->dbgflags = 0;
    for (int b = 0; b < model->nblocks; ++b) {
      kvcodeblock *cb = &model->blocks[b];
      for (int k = 0; k < lines_of(cb); ++k)
        if (uint32_t *w = marker(cb, k)) set_break(w, false);
    }
    return model->nblocks > 0 && model->blocks[0].haslines ? 0 : 1;
  }
  int k = 0;
  kvcodeblock *cb = locate(model, lndx, &k);
  uint32_t *w = cb ? marker(cb, k) : nullptr;
  if (!w) return 1;
  set_break(w, false);
  return 0;
}

KAVRI_EXPORT int KVDAdbg_getlocation(kvmodel *model, int lndx, int *line, const char **file) {
  if (!model) return 1;
  if (lndx == -1)
    lndx = frame_index(model->runctx ? model->runctx->frame : nullptr);
  else if (lndx == -2)
    lndx = model->nblocks > 0 ? lines_of(&model->blocks[0]) - 1 : -1;
  int k = 0;
  kvcodeblock *cb = locate(model, lndx, &k);
  if (!cb || !cb->lines) return 1;
  if (!file) {
    if (line) *line = k;
    return 0;
  }
  const uint32_t entry = cb->lines[k];
  const uint32_t f = entry >> KVBIM_LINE_FILESHIFT;
  if (line) *line = static_cast<int>(entry & KVBIM_LINE_MASK);
  *file = cb->files && f < static_cast<uint32_t>(cb->nbfiles) ? cb->files[f] : cb->name;
  return 0;
}

KAVRI_EXPORT int KVDAdbg_getnblndx(kvmodel *model) {
  int n = 0;
  for (int b = 0; model && b < model->nblocks; ++b) n += lines_of(&model->blocks[b]);
  return n;
}

KAVRI_EXPORT int KVDAdbg_getlndx(kvmodel *model, int *count, int *lines, int *fcount, const char **files) {
  int nl = 0, nf = 0;
  for (int b = 0; model && b < model->nblocks; ++b) {
    const kvcodeblock *cb = &model->blocks[b];
    for (int k = 0; k < lines_of(cb); ++k, ++nl)
      if (lines) lines[nl] = static_cast<int>(cb->lines[k] + (static_cast<uint32_t>(nf) << KVBIM_LINE_FILESHIFT));
    for (int f = 0; f < cb->nbfiles; ++f, ++nf)
      if (files) files[nf] = cb->files[f];
  }
  if (count) *count = nl;
  if (fcount) *fcount = nf;
  return 0;
}

KAVRI_EXPORT int KVDAdbg_findprocblklndx(kvmodel *model, kvprocref *ref, int *blockline) {
  if (blockline) *blockline = -1;
  if (!ref) return 0;
  if (!model || !model->haslineinfo) return -1;
  const auto *header = static_cast<const uint32_t *>(kvprocrefheader(ref));
  kvcodeblock *cb = header ? block_of(model, header) : nullptr;
  if (!cb || !cb->lineofs) return -1;
  const uint32_t *end = cb->lineofs + lines_of(cb);
  const int k =
      static_cast<int>(std::lower_bound(cb->lineofs, end, static_cast<uint32_t>(header - cb->code)) - cb->lineofs);
  if (k >= lines_of(cb)) return -1;
  const int b = debug_block(cb, k);
  if (blockline && b >= 0) *blockline = cb->baseline + static_cast<int>(cb->dbgblks[3 * b + 2]);
  return cb->baseline + k;
}

KAVRI_EXPORT int KVDAdbg_findproclndx(kvmodel *model, kvprocref *ref) {
  return KVDAdbg_findprocblklndx(model, ref, nullptr);
}

KAVRI_EXPORT int KVDAdbg_setstacklev(kvmodel *model, int level) {
  kvexecctx *ctx = model ? model->runctx : nullptr;
  if (!ctx || !ctx->frame || !model->haslineinfo || level < 0) return -1;
  kvframe *f = ctx->frame;
  for (int i = 0; i < level && f; ++i) f = f->caller;
  if (!f) return -1;
  ctx->dbgframe = f;
  const int index = frame_index(f);
  return index < 0 ? kNoLine : index;
}

KAVRI_EXPORT const char *KVDAdbg_getnextlocal(kvmodel *model, int *cursor) {
  kvframe *frame = inspected(model);
  auto *cb = frame ? const_cast<kvcodeblock *>(frame->block) : nullptr;
  int at = -1;
  if (cb && cb->dbgblks && cb->nbdbgblks > 0) {
    kvlocsyms *t = locsyms(model, cb);
    if (*cursor > 0) {
      at = *cursor - 1;
    } else {
      const int b = debug_block(cb, kvframeline(frame));
      at = b >= 0 ? t->first[b] : -1;
    }
    for (int steps = 0; at >= 0 && at < t->nentries && steps <= t->nentries; ++steps) {
      const kvlocsyms::entry &e = t->entries[at];
      if (e.name) {
        *cursor = at + 2;
        return e.name;
      }
      at = e.link;
    }
  }
  *cursor = 0;
  return nullptr;
}

}  // extern "C"

bool kvlocalinscope(const kvframe *frame, int scope) {
  const kvcodeblock *cb = frame ? frame->block : nullptr;
  if (!cb || !cb->dbgblks || scope < 0) return false;
  for (int b = debug_block(cb, kvframeline(frame)), steps = 0; b >= 0 && steps <= cb->nbdbgblks;
       b = enclosing(cb, b), ++steps)
    if (b == scope) return true;
  return false;
}

int kvlocalscope(const kvhte *e) {
  unsigned number = 0;
  int used = 0;
  if (!e || !e->name || std::strncmp(e->name, "!#", 2) != 0 || std::sscanf(e->name + 2, "%x~%n", &number, &used) != 1 ||
      used == 0)
    return -1;
  return number > INT_MAX ? -1 : static_cast<int>(number);
}

kvhte *kvfindlocal(const kvframe *frame, const char *name) {
  const kvcodeblock *cb = frame ? frame->block : nullptr;
  if (!cb || !cb->dbgblks || !cb->dico || !name) return nullptr;
  std::string key;
  for (int b = debug_block(cb, kvframeline(frame)), steps = 0; b >= 0 && steps <= cb->nbdbgblks;
       b = enclosing(cb, b), ++steps) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "!#%x~", static_cast<unsigned>(b));
    key.assign(prefix).append(name);
    if (kvhte *e = kvfindstring(cb->dico, key.c_str(), KVDICO_FINDONLY)) return e;
  }
  return nullptr;
}

kvslot *kvlocalcell(const kvframe *frame, const kvhte *local) {
  // The debug entry names the slot: one the frame lacks (a damaged file) gives nothing.
  const uint32_t slot = local->type >> 20;
  if (!frame || !frame->locals || slot == 0 || slot > static_cast<uint32_t>(frame->nslots)) return nullptr;
  return &frame->locals[slot];
}

int kvgetlineloc(kvexecctx *ctx, int lndx, int *line, const char **file) {
  kvmodel *model = ctx ? ctx->model : nullptr;
  if (!model) return 1;
  if (lndx == -1) lndx = frame_index(ctx->frame);
  return KVDAdbg_getlocation(model, lndx < 0 ? -3 : lndx, line, file);
}

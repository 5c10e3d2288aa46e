// Initialisations blocks: the stream part (see scfinit.h) and internal functions 124,
// 125 and 197, which take a block's label entries off the runtime stack.
#include "runtime/exec/scfinit.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "kvda_const.h"
#include "runtime/exec/kvexec.h"
#include "runtime/exec/kvioif.h"
#include "runtime/foundation/defstreams.h"
#include "runtime/foundation/stream.h"
#include "runtime/values/lists.h"

namespace {

constexpr int kvstreported = 11;
constexpr int kvstioerr = 13;

// Message 33 with the labels whose destinations are still set; the stream is named as
// its driver shows it, never with the secrets it may carry.
void report_left(kvexecctx *ctx, const char *fname, bool write, int count, const char **labels, void **values) {
  std::string list;
  for (int i = 0; i < count; i++) {
    if (!values[i]) continue;
    if (!list.empty()) list += ",";
    list += std::string("`") + (labels[i] ? labels[i] : "") + "'";
  }
  const std::string shown = *fname ? kvst_shownname(ctx, fname) : std::string();
  kverror(ctx, write ? KVMSG_33_INITIALIZATION_TO_FILE_FAILED : KVMSG_33_INITIALIZATION_FROM_FILE_FAILED, shown.c_str(),
          list.c_str());
}

// Each label's count as the integer entry "!#" + label of the model's dictionary.
void store_counts(kvexecctx *ctx, int count, const char **labels, const int *counts) {
  kvdico *dico = ctx->model ? ctx->model->dico : nullptr;
  if (!dico) return;
  for (int i = 0; i < count; i++) {
    if (!labels[i] || !*labels[i]) continue;
    std::string key = std::string("!#") + labels[i];
    kvhte *entry = kvfindstringl(dico, key.data(), key.size(), 0);
    if (!entry) continue;
    entry->type = KV_TYP_INT;
    entry->value.i = counts[i];
  }
}

}  // namespace

int kvinitblock(kvexecctx *ctx, const char *fname, bool write, int count, const char **labels, uint32_t *types,
                void **values, int *counts) {
  ctx->nbread = 0;
  for (int i = 0; i < count; i++) {
    if (values[i]) continue;
    kverror(ctx, KVMSG_1006_NULL_REFERENCE, "initialisations");
    return kvstreported;
  }
  const bool named = fname && *fname;
  const int direction = write ? F_OUTPUT : F_INPUT;
  if (named && kvopenfile(ctx, F_INITBLOCK | direction, fname) < 0) {
    ctx->iostatus |= write ? IOERR_OUT : IOERR_IN;
    return kvstioerr;
  }
  for (int i = 0; !write && i < count; i++) counts[i] = 0;
  int r = write ? kvinitto(ctx, count, labels, types, values) : kvinitfrom(ctx, count, labels, types, values, counts);
  if (named && kvclosefile(ctx, direction) != 0 && r == 0) {
    if (write) return kvstioerr;
    r = -1;
  }
  if (!write) ctx->nbread = 0;
  for (int i = 0; !write && i < count; i++) ctx->nbread += counts[i];
  if (!write && (ctx->flags & KVCTX_READCNT)) store_counts(ctx, count, labels, counts);
  if (r == 0) return 0;
  if (r < 0) return kvstioerr;
  report_left(ctx, named ? fname : "", write, count, labels, values);
  ctx->iostatus |= IOERR_IN;
  return kvstioerr;
}

namespace {

// File names of module values go through a buffer of this size first.
constexpr int kvnamebuf = 64;

// The block word of internal function 124.
struct kvblockword {
  int nlabels;       // bits 0-11
  bool write;        // bits 12-16 nonzero: initialisations to
  int ndescriptors;  // bits 17-31
  explicit kvblockword(int64_t w)
      : nlabels(static_cast<int>(w & 0xfff)),
        write(((w >> 12) & 0x1f) != 0),
        ndescriptors(static_cast<int>((static_cast<uint32_t>(w) >> 17) & 0x7fff)) {}
};

// The label table of a block, as the drivers receive it.
struct kvlabeltable {
  std::vector<const char *> labels;
  std::vector<uint32_t> types;  // one per label, then the record descriptor words
  std::vector<void *> values;
  std::vector<int> counts;

  void resize(int n, int d) {
    labels.assign(static_cast<size_t>(n), nullptr);
    types.assign(static_cast<size_t>(n + d), 0);
    values.assign(static_cast<size_t>(n), nullptr);
    counts.assign(static_cast<size_t>(n), 0);
  }
  // Label i from its entry; labels are interned so that the readers compare identities.
  void set(kvexecctx *ctx, int i, int64_t type, const char *label, void *dest) {
    labels[static_cast<size_t>(i)] = kvregstring(ctx->model->lexicon, label ? label : "");
    types[static_cast<size_t>(i)] = static_cast<uint32_t>(type);
    values[static_cast<size_t>(i)] = dest;
  }
};

[[noreturn]] void corrupted_parameters(kvexecctx *ctx) {
  kverror(ctx, KVMSG_1_INTERNAL_ERROR_FATAL, "scfinit", "corrupted parameters");
  std::abort();  // the fatal message ends the process; this only marks the path
}

// Entries on the stack: n triples from `top` downwards (the last label on top), then the
// d descriptor words, the first nearest the triples. Returns the deepest slot used.
kvslot *entries_from_stack(kvexecctx *ctx, kvslot *top, const kvblockword &b, kvlabeltable *t) {
  t->resize(b.nlabels, b.ndescriptors);
  kvslot *slot = top;
  for (int i = b.nlabels - 1; i >= 0; i--, slot -= 3)
    t->set(ctx, i, slot[0].i, static_cast<const char *>(slot[-1].p), slot[-2].p);
  for (int k = 0; k < b.ndescriptors; k++, slot--)
    t->types[static_cast<size_t>(b.nlabels + k)] = static_cast<uint32_t>(slot->i);
  return slot + 1;
}

// Entries in a list: triples {type word, label, destination} (the first triple is the
// last label), then the descriptor words. Any mismatch is fatal.
void entries_from_list(kvexecctx *ctx, kvlist *l, const kvblockword &b, kvlabeltable *t) {
  const int d = b.ndescriptors;
  const int len = l ? l->size : 0;
  if (len < 1 || len <= d || (len - d) % 3 != 0) corrupted_parameters(ctx);
  const int n = (len - d) / 3;
  t->resize(n, d);
  std::vector<kvvalue> v(static_cast<size_t>(len));
  std::vector<int> types(static_cast<size_t>(len));
  void *e = nullptr;
  for (size_t k = 0; k < v.size(); k++) {
    e = KVDAgetnextlistelt(l, e, &types[k], &v[k]);
    if (!e) corrupted_parameters(ctx);
  }
  auto is = [&](int at, int type) { return types[static_cast<size_t>(at)] == type; };
  for (int j = 0; j < n; j++) {
    int at = 3 * j;
    int dtype = static_cast<int>(kvtwbase(static_cast<uint32_t>(types[static_cast<size_t>(at + 2)])));
    bool structured =
        kvtwkind(static_cast<uint32_t>(types[static_cast<size_t>(at + 2)])) != 0 || dtype >= KV_TYP_FIRSTUSER;
    if (!is(at, KV_TYP_INT) || !is(at + 1, KV_TYP_STRING) || !structured) corrupted_parameters(ctx);
    t->set(ctx, n - 1 - j, static_cast<int32_t>(v[static_cast<size_t>(at)].i), v[static_cast<size_t>(at + 1)].s,
           v[static_cast<size_t>(at + 2)].p);
  }
  for (int j = 0; j < d; j++) {
    int at = 3 * n + j;
    if (!is(at, KV_TYP_INT)) corrupted_parameters(ctx);
    t->types[static_cast<size_t>(n + j)] = static_cast<uint32_t>(static_cast<int32_t>(v[static_cast<size_t>(at)].i));
  }
}

// Runs the block whose entries begin at `top` (the slot below the file name); pops them.
int runblock(kvexecctx *ctx, kvslot *top, int64_t word, const char *fname) {
  kvblockword b(word);
  kvlabeltable t;
  kvslot *deepest = top;
  // The entries take the slots from top down to top - 3n - d + 1; the stack base is the
  // lowest slot a routine's stack holds.
  if (b.nlabels > 0 && top - 3 * b.nlabels - b.ndescriptors + 1 < ctx->stackbase) corrupted_parameters(ctx);
  if (b.nlabels > 0)
    deepest = entries_from_stack(ctx, top, b, &t);
  else
    entries_from_list(ctx, static_cast<kvlist *>(top->p), b, &t);
  ctx->sp = deepest - 1;
  return kvinitblock(ctx, fname, b.write, static_cast<int>(t.labels.size()), t.labels.data(), t.types.data(),
                     t.values.data(), t.counts.data());
}

}  // namespace

int kvif_scfinit(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  return runblock(ctx, sp - 2, sp[0].i, static_cast<const char *>(sp[-1].p));
}

int kvif_xinit(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  std::string name;
  if (kvvaltext(ctx, static_cast<uint32_t>(sp[0].i), sp[-2].p, kvnamebuf, &name) < 0) return KV_ST_REPORTED;
  return runblock(ctx, sp - 3, sp[-1].i, name.c_str());
}

int kvif_getreadcnt(kvexecctx *ctx) {
  const char *label = static_cast<const char *>(ctx->sp->p);
  int count = 0;
  kvdico *dico = ctx->model ? ctx->model->dico : nullptr;
  if (label && *label && dico) {
    std::string key = std::string("!#") + label;
    kvhte *entry = kvfindstringl(dico, key.data(), key.size(), KVDICO_FINDONLY);
    if (entry && entry->type == KV_TYP_INT) count = static_cast<int>(entry->value.i);
  }
  ctx->sp->i = count;
  return 0;
}

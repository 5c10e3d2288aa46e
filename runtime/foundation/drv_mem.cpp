// The `mem` driver: streams over named blocks of a model, memory-block descriptors,
// embedded data blocks of a model and (for hosts only) raw addresses. Parses the names
// and moves the bytes. Not for: tokens and named-block bookkeeping (memblk.cpp).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kvda_const.h"
#include "platform/kvplat_mem.h"
#include "runtime/foundation/drv_file.h"
#include "runtime/foundation/iodrv.h"
#include "runtime/foundation/kvstate.h"
#include "runtime/foundation/memblk.h"
#include "runtime/foundation/stream.h"

namespace {

const char kverrname[] = "name must be an identifier or address/size";
const char kverrbase[] = "base address is NULL or no size given";
const char kverrsize[] = "invalid size or name";
const char kverrctx[] = "named blocks require an execution context";
const char kverrfound[] = "file not found or name already used";
const char kverropen[] = "file already open";
const char kverrmem[] = "out of memory";

void *fail(kvexecctx *ctx, const char *text) {
  kvsetioerr(ctx, kvst_tr(text));
  return nullptr;
}

bool is_alpha(char c) { return (KVCTYPE(c) & KVCT_ALPHA) != 0; }
bool is_digit(char c) { return (KVCTYPE(c) & KVCT_DIGIT) != 0; }
bool is_xdigit(char c) { return (KVCTYPE(c) & KVCT_XDIGIT) != 0; }

uint64_t round8(uint64_t n) { return (n + 7) & ~uint64_t(7); }

// A hexadecimal number at *p (advanced); no digits gives 0.
uint64_t parse_hex(const char **p) {
  char *end;
  uint64_t v = is_xdigit(**p) ? std::strtoull(*p, &end, 16) : 0;
  if (is_xdigit(**p)) *p = end;
  return v;
}

// A C unsigned number (base 0) with an optional k/K/m/M suffix at *p (advanced);
// without a suffix rounded up to 8 when `round`. False on no digits or overflow.
bool parse_size(const char **p, bool round, uint64_t *value) {
  if (!is_digit(**p)) return false;
  char *end;
  errno = 0;
  uint64_t v = std::strtoull(*p, &end, 0);
  if (errno == ERANGE) return false;
  *p = end;
  uint64_t factor = 1;
  if (**p == 'k' || **p == 'K') factor = 1024;
  if (**p == 'm' || **p == 'M') factor = 1048576;
  if (factor > 1) {
    ++*p;
    if (v > UINT64_MAX / factor) return false;
    v *= factor;
  } else if (round) {
    if (v > UINT64_MAX - 7) return false;
    v = round8(v);
  }
  *value = v;
  return true;
}

// "/minsize[/step]" after a block name or reference, then the end of the name.
bool parse_growth(const char *p, uint64_t *minsize, uint64_t *step) {
  *minsize = 0;
  *step = kvmemdefstep;
  if (*p == '/') {
    ++p;
    if (!parse_size(&p, true, minsize)) return false;
    if (*p == '/') {
      ++p;
      if (!parse_size(&p, true, step)) return false;
    }
  }
  return *p == 0;
}

// A raw address starts with a digit, or with 4 to 16 hexadecimal digits the first of
// which is a letter, then "/" and a digit.
bool is_raw_address(const char *p) {
  if (is_digit(*p)) return true;
  size_t n = 0;
  while (n < 17 && is_xdigit(p[n])) ++n;
  return n >= 4 && n <= 16 && is_alpha(p[0]) && p[n] == '/' && is_digit(p[n + 1]);
}

kvmemblk *new_handle(kvexecctx *ctx) {
  return static_cast<kvmemblk *>(kvallocmem(kvst_meman(ctx), sizeof(kvmemblk), KVALLOC_ZERO));
}

void free_handle(kvexecctx *ctx, kvmemblk *h) { kvrecyclemem(kvst_meman(ctx), h, sizeof(kvmemblk)); }

// Enlarges a heap block to `capacity` bytes: false when memory runs out.
bool resize(kvmemblk *h, uint64_t capacity) {
  if (capacity == 0) {
    std::free(h->data);
    h->data = nullptr;
    h->size = 0;
    return true;
  }
  void *data = std::realloc(h->data, capacity);
  if (!data) return false;
  h->data = static_cast<char *>(data);
  h->size = capacity;
  return true;
}

bool is_fixed(const kvmemblk *h) { return !h->entry && !h->next; }

// Raw memory of the caller: only for callers without a model's context (hosts), and
// never under restriction 0x40.
void *open_raw(kvexecctx *ctx, kvopeninfo *info, const char *p) {
  uint64_t address = parse_hex(&p);
  if (!address || *p != '/' || ctx || (kvintdefs.restrictions & KVRESTR_NOMEMADDR)) return fail(ctx, kverrbase);
  ++p;
  uint64_t size = 0;
  uint64_t *actual = nullptr;
  if (!parse_size(&p, false, &size)) return fail(ctx, kverrsize);
  if (*p == '/') {
    ++p;
    actual = reinterpret_cast<uint64_t *>(static_cast<uintptr_t>(parse_hex(&p)));
    if (!actual) return fail(ctx, kverrsize);
  }
  if (*p) return fail(ctx, kverrsize);
  kvmemblk *h = new_handle(ctx);
  h->data = reinterpret_cast<char *>(static_cast<uintptr_t>(address));
  h->size = size;
  h->actual = actual;
  if (actual && !info->kind && *actual < size) h->size = *actual;
  if (actual && (info->mode & F_APPEND) && *actual < size) h->pos = static_cast<int64_t>(*actual);
  return h;
}

// An embedded data block: the number XOR the model's key is the address of a 32-bit
// big-endian length that must equal the size given.
bool embedded_block(kvexecctx *ctx, uint64_t number, const char **p, kvmemblkdesc *out) {
  if (!ctx || !ctx->model->datablkkey || **p != '/') return false;
  ++*p;
  if (!is_digit(**p)) return false;
  char *end;
  uint64_t size = std::strtoull(*p, &end, 10);
  *p = end;
  if (**p || size > kvmemembedmax) return false;
  const char *at = reinterpret_cast<const char *>(static_cast<uintptr_t>(number ^ ctx->model->datablkkey));
  unsigned char length[4];
  if (!kvplat::copy_if_readable(at, length, sizeof length)) return false;
  uint64_t stored = uint64_t{length[0]} << 24 | uint64_t{length[1]} << 16 | uint64_t{length[2]} << 8 | length[3];
  if (stored != size) return false;
  *out = kvmemblkdesc{const_cast<char *>(at + 4), size, 0};
  return true;
}

// The block after "&": an embedded copy (when `copy_ok`) or the address of a valid
// descriptor; an empty one named by a model must have been registered. False when
// there is none.
bool block_reference(kvexecctx *ctx, const char **p, bool copy_ok, kvmemblkdesc *block, kvmemblkdesc **desc) {
  uint64_t number = parse_hex(p);
  *desc = nullptr;
  if (!number) return false;
  if (number & 1) return copy_ok && embedded_block(ctx, number, p, block);
  if (!kvmemdescat(number, ctx != nullptr, block)) return false;
  *desc = reinterpret_cast<kvmemblkdesc *>(static_cast<uintptr_t>(number));
  return true;
}

void *open_reference(kvexecctx *ctx, kvopeninfo *info, const char *p) {
  const bool output = info->kind != 0;
  kvmemblkdesc block;
  kvmemblkdesc *desc;
  if (!block_reference(ctx, &p, !output, &block, &desc) || (output && !desc)) return fail(ctx, kverrbase);
  uint64_t minsize, step;
  if (!parse_growth(p, &minsize, &step)) return fail(ctx, kverrsize);
  kvmemblk *h = new_handle(ctx);
  h->data = static_cast<char *>(block.data);
  h->size = block.size;
  h->next = desc;
  h->step = step;
  if (output && (info->mode & F_APPEND)) h->pos = static_cast<int64_t>(h->size);
  if (output && h->size < minsize && !resize(h, minsize)) {
    free_handle(ctx, h);
    return fail(ctx, kverrmem);
  }
  return h;
}

void *open_named(kvexecctx *ctx, kvopeninfo *info, const char *p) {
  if (!ctx) return fail(ctx, kverrctx);
  const bool output = info->kind != 0;
  size_t len = std::strcspn(p, "/");
  uint64_t minsize, step;
  if (!parse_growth(p + len, &minsize, &step)) return fail(ctx, kverrsize);
  kvmodel *model = ctx->model;
  kvhte *entry = kvfindstringl(model->dico, p, len, output ? 1 : KVDICO_FINDONLY);
  kvmemblk *h = kvmemnamed(entry);
  if (!h && (!output || entry->type != 0)) return fail(ctx, kverrfound);
  if (h && h->pos != -1) return fail(ctx, kverropen);
  if (!h) h = kvmemnewnamed(model, entry);
  h->step = step;
  h->pos = output && (info->mode & F_APPEND) ? static_cast<int64_t>(h->size) : 0;
  if (output && h->size < minsize && !resize(h, minsize)) {
    h->pos = -1;
    return fail(ctx, kverrmem);
  }
  return h;
}

void *mem_open(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  const char *p = fname;
  const bool reference = p[0] == '&' && is_xdigit(p[1]);
  if (!is_alpha(p[0]) && !is_digit(p[0]) && !reference) return fail(ctx, kverrname);
  if (is_raw_address(p)) return open_raw(ctx, info, p);
  if (reference) return open_reference(ctx, info, p + 1);
  return open_named(ctx, info, p);
}

int mem_read(kvexecctx *, void *handle, char *buffer, int size) {
  auto *h = static_cast<kvmemblk *>(handle);
  uint64_t pos = static_cast<uint64_t>(h->pos);
  if (pos >= h->size) return 0;
  uint64_t n = std::min<uint64_t>(h->size - pos, static_cast<uint64_t>(size));
  std::memcpy(buffer, h->data + pos, n);
  h->pos += static_cast<int64_t>(n);
  return static_cast<int>(n);
}

int mem_skip(kvexecctx *, void *handle, int n, void *) {
  auto *h = static_cast<kvmemblk *>(handle);
  h->pos = static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(h->pos) + static_cast<uint64_t>(n), h->size));
  return 0;
}

// The capacity a growable block needs to hold `need` bytes.
uint64_t grown_capacity(const kvmemblk *h, uint64_t need) {
  if (h->step) return (need + h->step - 1) / h->step * h->step;
  if (h->size == 0) return round8(need);
  uint64_t capacity = round8(h->size);
  while (capacity < need) capacity *= 2;
  return capacity;
}

int mem_write(kvexecctx *ctx, void *handle, const char *data, int length) {
  auto *h = static_cast<kvmemblk *>(handle);
  uint64_t pos = static_cast<uint64_t>(h->pos);
  uint64_t need = pos + static_cast<uint64_t>(length);
  bool complete = true;
  if (need > h->size && (is_fixed(h) || !resize(h, grown_capacity(h, need)))) {
    if (!is_fixed(h)) kvsetioerr(ctx, kvst_tr(kverrmem));
    complete = false;
  }
  uint64_t n = complete ? static_cast<uint64_t>(length) : (h->size > pos ? h->size - pos : 0);
  if (n) std::memcpy(h->data + pos, data, n);
  h->pos += static_cast<int64_t>(n);
  return complete ? length : 0;
}

int mem_close(kvexecctx *ctx, void *handle, int flags) {
  auto *h = static_cast<kvmemblk *>(handle);
  if (is_fixed(h)) {
    if (h->actual) *h->actual = static_cast<uint64_t>(h->pos);
    free_handle(ctx, h);
    return 0;
  }
  if (flags & kvst_outkinds) resize(h, static_cast<uint64_t>(h->pos));  // shrinking cannot fail
  if (h->entry) {
    h->pos = -1;
    if (flags & F_DELCLOSE) kvmemdelnamed(ctx->model, h->entry);
    return 0;
  }
  auto *desc = static_cast<kvmemblkdesc *>(h->next);
  if (flags & F_DELCLOSE) {
    desc->data = h->data;
    kvmemdescclear(desc);
  } else {
    kvmemdescstore(desc, h->data, h->size);
  }
  free_handle(ctx, h);
  return 0;
}

// A named block of the context's model, or null.
kvhte *named_entry(kvexecctx *ctx, const char *fname) {
  if (!ctx || !is_alpha(fname[0])) return nullptr;
  kvhte *e = kvfindstring(ctx->model->dico, fname, KVDICO_FINDONLY);
  return kvmemnamed(e) ? e : nullptr;
}

int64_t mem_size(kvexecctx *ctx, const char *fname) {
  if (fname[0] == '&') {
    const char *p = fname + 1;
    kvmemblkdesc block;
    kvmemblkdesc *desc;
    if (!block_reference(ctx, &p, true, &block, &desc) || *p) return -1;
    return static_cast<int64_t>(block.size);
  }
  kvhte *e = named_entry(ctx, fname);
  return e ? static_cast<int64_t>(kvmemnamed(e)->size) : -1;
}

int mem_delete(kvexecctx *ctx, const char *fname) {
  if (fname[0] == '&') {
    const char *p = fname + 1;
    kvmemblkdesc block;
    kvmemblkdesc *desc;
    if (!block_reference(ctx, &p, false, &block, &desc) || *p || !desc) return 1;
    kvmemdescclear(desc);
    return 0;
  }
  kvhte *e = named_entry(ctx, fname);
  return e ? kvmemdelnamed(ctx->model, e) : 1;
}

}  // namespace

bool kvmemhostblock(const kvstream *s) {
  if (!s || s->is_text() || kvgetdrvop(s->driver, KVIODRV_READ) != kvdrv_op(mem_read)) return false;
  const auto *h = static_cast<const kvmemblk *>(s->handle);
  return !h->entry && h->next;  // a descriptor: its token or registration was checked at the open
}

kviodrvop kvdrv_memops[] = {
    {KVIODRV_OPEN, kvdrv_op(mem_open)},
    {KVIODRV_CLOSE, kvdrv_op(mem_close)},
    {KVIODRV_READ, kvdrv_op(mem_read)},
    {KVIODRV_SKIP, kvdrv_op(mem_skip)},
    {KVIODRV_WRITE, kvdrv_op(mem_write)},
    {KVIODRV_SIZE, kvdrv_op(mem_size)},
    {KVIODRV_DELETE, kvdrv_op(mem_delete)},
    {KVIODRV_INFO, const_cast<char *>("addr/size[/&actualsize]|name[/minsize[/incstep]]")},
    {KVIODRV_END, nullptr},
};

// The `text` I/O driver: "kvsystem.text:NAME" reads the bytes of a string or text
// identifier of the running model and writes or appends to a text identifier. The
// driver buffers nothing: an inner stream on the runtime's memory-block driver does the
// work, and a written text changes only at close, in one step, so a failed write leaves
// it as it was.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvda_const.h"
#include "kvmod_table.h"
#include "sysmod.h"

namespace {

constexpr int kModeOutput = 0x2;
constexpr int kModeAppend = 0x4;
constexpr int kModeDriverBit = 0x100;

// A stream's handle: the block the inner stream reads or fills, and for writing the
// target text (one reference held). A read snapshot of a text follows the record.
struct txthandle {
  kvmemblkdesc block;
  systext *target;
  syscontext *c;
};

void ioerr(kvexecctx *ctx, const char *text) { kvmod_ni()->setioerr(ctx, kvmod_gettext(sys_messages, text)); }

// The identifier's kind for the driver.
enum class identkind { none, string, text, other };

struct ident {
  identkind kind = identkind::none;
  kvvalue value{};
  syscontext *c = nullptr;
};

// A named constant text is a reference to a constant copy of its value: the type it
// refers to is the run's text type.
bool isconstanttext(kvexecctx *ctx, const syscontext *c, int type) {
  if (!c || (type & ~(KV_TYP_BASEMASK | 0x1000)) != 0) return false;
  void *referred = nullptr;
  if (kvmod_ni()->gettypeprop(ctx, type & KV_TYP_BASEMASK, 4, &referred) != 0) return false;
  return (reinterpret_cast<uintptr_t>(referred) & KV_TYP_BASEMASK) == static_cast<uintptr_t>(c->texttype);
}

ident lookup(kvexecctx *ctx, const char *name) {
  ident id;
  if (!ctx || !name || !*name) return id;
  const int type = kvmod_ni()->findidentopt(ctx, name, &id.value, 1) & 0xffff;
  if (type == 0) return id;
  id.c = sysgetctx(ctx);
  if ((type & KV_TYP_BASEMASK) == KV_TYP_STRING && (type & ~(KV_TYP_BASEMASK | 0x1000)) == 0) {
    id.kind = identkind::string;
  } else if (id.c && type == (id.c->texttype | 0x1000)) {
    id.kind = identkind::text;
  } else if (isconstanttext(ctx, id.c, type)) {
    id.kind = identkind::text;
    if (id.value.p) id.value.p = kvmod_ni()->csrtoref(ctx, static_cast<kvrefcsr *>(id.value.p));
  } else {
    id.kind = identkind::other;
  }
  return id;
}

void blockname(char *name, size_t size, const kvmemblkdesc *block, bool sizes) {
  std::snprintf(name, size, sizes ? "mem:&%p/0/0" : "mem:&%p", static_cast<const void *>(block));
}

// The block's memory stream removed (the runtime frees the written bytes with it).
void removeblock(kvexecctx *ctx, kvmemblkdesc *block) {
  char name[64];
  kvmod_ni()->setupmemblk(block);
  blockname(name, sizeof name, block, false);
  kvmod_ni()->fremove(ctx, name);
}

// A read handle over bytes: the string's own (copy false) or a snapshot of a text's.
txthandle *openread(kvexecctx *ctx, int mode, const char *bytes, int len, bool copy) {
  auto *h = static_cast<txthandle *>(std::calloc(1, sizeof(txthandle) + (copy ? static_cast<size_t>(len) + 1 : 0)));
  if (!h) {
    ioerr(ctx, "out of memory");
    return nullptr;
  }
  char *data = copy ? reinterpret_cast<char *>(h + 1) : const_cast<char *>(bytes);
  if (copy && len > 0) std::memcpy(data, bytes, static_cast<size_t>(len));
  h->block.data = len > 0 ? data : nullptr;
  h->block.size = static_cast<uint64_t>(len);
  kvmod_ni()->setupmemblk(&h->block);
  char name[64];
  blockname(name, sizeof name, &h->block, !copy);
  if (kvmod_ni()->openfile(ctx, mode | 0x1, name) < 0) {
    std::free(h);
    return nullptr;
  }
  return h;
}

txthandle *openwrite(kvexecctx *ctx, syscontext *c, int mode, systext *t) {
  if (txtisconst(t)) {
    ioerr(ctx, "access denied");
    return nullptr;
  }
  auto *h = static_cast<txthandle *>(std::calloc(1, sizeof(txthandle)));
  if (!h) {
    ioerr(ctx, "out of memory");
    return nullptr;
  }
  kvmod_ni()->setupmemblk(&h->block);
  char name[64];
  blockname(name, sizeof name, &h->block, true);
  if (kvmod_ni()->openfile(ctx, mode, name) < 0) {
    std::free(h);
    return nullptr;
  }
  if ((mode & kModeAppend) && t->len > 0 && kvmod_ni()->write_bytes(ctx, txtread(c, t), t->len) != 0) {
    kvmod_ni()->closefile(ctx, kModeOutput);
    removeblock(ctx, &h->block);
    std::free(h);
    return nullptr;
  }
  ++t->refs;
  h->target = t;
  h->c = c;
  return h;
}

// The written bytes become the text's, in one step; false when memory fails.
bool filltext(kvexecctx *ctx, txthandle *h) {
  const auto n = static_cast<int64_t>(h->block.size);
  if (n == 0) {
    txterase(h->c, h->target);
    return true;
  }
  char *p = txtsetlen(ctx, h->c, h->target, n);
  if (!p) return false;
  std::memcpy(p, h->block.data, static_cast<size_t>(n));
  p[n] = 0;
  return true;
}

}  // namespace

void *txtdrvopen(kvexecctx *ctx, kvopeninfo *info, const char *name, int *, int *) {
  const ident id = lookup(ctx, name);
  info->mode &= ~kModeDriverBit;
  const int mode = info->mode;
  const bool writing = (mode & (kModeOutput | kModeAppend)) != 0;
  switch (id.kind) {
    case identkind::none:
      ioerr(ctx, "identifier not found");
      return nullptr;
    case identkind::string: {
      if (writing) {
        ioerr(ctx, "access denied");
        return nullptr;
      }
      const char *s = static_cast<const char *>(id.value.p);
      return openread(ctx, mode, s, s ? static_cast<int>(std::strlen(s)) : 0, false);
    }
    case identkind::text: {
      auto *t = static_cast<systext *>(id.value.p);
      if (!t) {
        ioerr(ctx, "text not initialised");
        return nullptr;
      }
      if (writing) return openwrite(ctx, id.c, mode, t);
      return openread(ctx, mode, txtread(id.c, t), t->len, true);
    }
    default:
      ioerr(ctx, "invalid type");
      return nullptr;
  }
}

int txtdrvclose(kvexecctx *ctx, void *handle, int mode) {
  int result = kvmod_ni()->closefile(ctx, mode & kModeOutput);
  if (handle == reinterpret_cast<void *>(1)) return result;
  auto *h = static_cast<txthandle *>(handle);
  if (h->target) {
    // A failed inner close leaves the text as it was before the open.
    if (result == 0 && !filltext(ctx, h)) result = -1;
    removeblock(ctx, &h->block);
    txtrelease(h->c, h->target);
  }
  std::free(h);
  return result;
}

int txtdrvread(kvexecctx *ctx, void *, char *buf, int n) {
  return kvmod_ni()->read_bytes(ctx, buf, static_cast<unsigned>(n));
}

int txtdrvwrite(kvexecctx *ctx, void *, const char *buf, int n) {
  if (n > 0 && std::memchr(buf, 0, static_cast<size_t>(n))) {
    ioerr(ctx, "invalid character");
    return 0;
  }
  return kvmod_ni()->write_bytes(ctx, buf, n) == 0 ? n : 0;
}

int64_t txtdrvsize(kvexecctx *ctx, const char *name) {
  const ident id = lookup(ctx, name);
  switch (id.kind) {
    case identkind::none:
      ioerr(ctx, "identifier not found");
      return -1;
    case identkind::string:
      return id.value.p ? static_cast<int64_t>(std::strlen(static_cast<const char *>(id.value.p))) : 0;
    case identkind::text:
      if (!id.value.p) {
        ioerr(ctx, "text not initialised");
        return -1;
      }
      return static_cast<systext *>(id.value.p)->len;
    default:
      ioerr(ctx, "invalid type");
      return -1;
  }
}

kviodrvop kTextDriverOps[] = {
    kvmod_op_open(txtdrvopen),
    kvmod_op_close(txtdrvclose),
    kvmod_op_read(txtdrvread),
    kvmod_op_write(txtdrvwrite),
    kvmod_op_size(txtdrvsize),
    kvmod_op_info("identifier"),
    kvmod_op_end(),
};

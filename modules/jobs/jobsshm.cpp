// The `shmem` driver: named memory blocks of the process used as files. One writer owns a
// block at a time, any number of readers share it; a handle takes its block at its first
// read or write and gives it back at its close. Blocks outlive the runs that wrote them
// until they are deleted or the module is unloaded.
// Every field of every block is guarded by the registry lock; the bytes themselves are
// copied outside it by the handle that holds the block (readers only read them, and no
// writer holds the block while anyone reads).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "jobsdrv.h"

namespace {

constexpr uint64_t kDefaultStep = 4096;
constexpr uint64_t kMaxBlock = INT64_MAX;  // sizes stay within what the size operation reports
constexpr size_t kWaitingStep = 8;

enum class blockstate { free, read, owned };

}  // namespace

// One open stream on a block.
struct jobsshmhandle {
  struct shmblock *block;
  uint64_t pos;      // read or write position
  uint64_t minsize;  // a writer's requested minimum size
  uint64_t step;     // a writer's growth step; 0 doubles
  bool writer;
  bool append;
  bool reading;  // a reader that has taken part in the block
  bool owns;     // the writer that holds the block
  bool waiting;  // the handle has an entry in the block's waiting array
  int reqlen;    // length of a forwarded request
};

namespace {

// A forwarded request of another node waiting for the block (queued by the node link's
// stream handlers; it never blocks their thread).
struct shmwaiting {
  jobsshmhandle *handle;
  std::vector<char> message;  // the request as it came
  std::vector<char> data;     // the bytes to write (none for a read)
};

}  // namespace

struct shmblock {
  std::string name;
  char *data = nullptr;
  uint64_t size = 0;
  int writers = 0;
  int readers = 0;
  int reading = 0;  // read handles that take part now
  bool delonclose = false;
  std::vector<shmwaiting> waiting;
  blockstate state = blockstate::free;
  kvplat::AutoResetEvent released;  // set when the block becomes free for a waiting thread
  shmblock *next = nullptr;
};

void (*jobs_shmforwarded)(jobsshmhandle *, const char *, size_t, const char *, size_t) = nullptr;

namespace {

std::mutex registrylock;
shmblock *registry = nullptr;  // newest first

// REQUIRES: registry lock.
shmblock *findblock(const std::string &name) {
  for (shmblock *b = registry; b; b = b->next)
    if (b->name == name) return b;
  return nullptr;
}

// REQUIRES: registry lock.
shmblock *createblock(const std::string &name) {
  auto *b = new (std::nothrow) shmblock;
  if (!b) return nullptr;
  b->name = name;
  b->next = registry;
  registry = b;
  return b;
}

bool inuse(const shmblock *b) { return b->readers + b->writers > 0; }

void freeblock(shmblock *b) {
  std::free(b->data);
  delete b;
}

// REQUIRES: registry lock. Unlinks and frees block b.
void deleteblock(shmblock *b) {
  for (shmblock **link = &registry; *link; link = &(*link)->next)
    if (*link == b) {
      *link = b->next;
      break;
    }
  freeblock(b);
}

// REQUIRES: registry lock. Reallocates the block to `size` bytes, the new part cleared:
// false when memory fails (the block is unchanged).
bool resize(shmblock *b, uint64_t size) {
  if (size > kMaxBlock) return false;
  if (size == 0) {
    std::free(b->data);
    b->data = nullptr;
    b->size = 0;
    return true;
  }
  char *data = static_cast<char *>(std::realloc(b->data, size));
  if (!data) return false;
  if (size > b->size) std::memset(data + b->size, 0, size - b->size);
  b->data = data;
  b->size = size;
  return true;
}

// REQUIRES: registry lock, the block free (writer) or not owned (reader).
void take(jobsshmhandle *h) {
  shmblock *b = h->block;
  if (!h->writer) {
    h->reading = true;
    b->state = blockstate::read;
    ++b->reading;
    return;
  }
  // An appending writer goes on after the data, not after the room its minimum size adds.
  const uint64_t end = b->size;
  if (b->size < h->minsize) resize(b, h->minsize);  // a failure leaves it to the writes
  h->pos = h->append ? end : 0;
  h->owns = true;
  b->state = blockstate::owned;
}

bool maytake(const jobsshmhandle *h) {
  return h->writer ? h->block->state == blockstate::free : h->block->state != blockstate::owned;
}

// Takes the block for h, waiting while others hold it: false when the run was
// interrupted first.
bool acquire(kvexecctx *ctx, jobsshmhandle *h) {
  shmblock *b = h->block;
  bool waited = false;
  const bool taken = jobswaitsteps(ctx, b->released, [&] {
    std::lock_guard<std::mutex> guard(registrylock);
    if (!maytake(h)) {
      waited = true;
      return false;
    }
    take(h);
    return true;
  });
  // One release wakes one waiter: a reader that got in lets the next waiter look too.
  if (taken && waited && !h->writer) b->released.set();
  return taken;
}

// REQUIRES: registry lock. Removes the waiting entry of h.
void dropwaiting(shmblock *b, jobsshmhandle *h) {
  auto at = std::find_if(b->waiting.begin(), b->waiting.end(), [h](const shmwaiting &w) { return w.handle == h; });
  if (at != b->waiting.end()) b->waiting.erase(at);
  h->waiting = false;
}

// REQUIRES: registry lock. Frees the block for the next one: a waiting forwarded request
// drawn among the open handles, else one waiting thread.
void release(shmblock *b) {
  b->state = blockstate::free;
  const int open = b->readers + b->writers;
  if (open > 0 && !b->waiting.empty() && jobs_shmforwarded) {
    const size_t r = static_cast<size_t>(jobsdraw(open));
    if (r < b->waiting.size()) {
      shmwaiting entry = std::move(b->waiting[r]);
      b->waiting.erase(b->waiting.begin() + static_cast<std::ptrdiff_t>(r));
      entry.handle->waiting = false;
      take(entry.handle);
      jobs_shmforwarded(entry.handle, entry.message.data(), entry.message.size(), entry.data.data(), entry.data.size());
      return;
    }
  }
  b->released.set();
}

// The sizes after the block name: "minsize[/step]" and nothing else.
bool parsesizes(const char *p, uint64_t *minsize, uint64_t *step) {
  if (!jobsparsesize(&p, UINT64_MAX, minsize)) return false;
  *step = kDefaultStep;
  if (*p == '/') {
    ++p;
    if (!jobsparsesize(&p, UINT64_MAX, step)) return false;
  }
  return *p == 0;
}

void *shmopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  const int mode = info->mode;
  if (!fname || !*fname || (!(mode & kOpenInternal) && !jobsvalidname(fname)))
    return jobsopenfail(ctx, "invalid file name");
  const bool writer = (mode & F_OUTPUT) != 0;
  const char *slash = std::strchr(fname, '/');
  const std::string name = slash ? std::string(fname, slash) : std::string(fname);
  std::lock_guard<std::mutex> guard(registrylock);
  shmblock *b = findblock(name);
  if (!b && writer && !(b = createblock(name))) return jobsopenfail(ctx, "out of memory");
  uint64_t minsize = 0, step = kDefaultStep;
  if (!b || (slash && !parsesizes(slash + 1, &minsize, &step))) return jobsopenfail(ctx, "file not found");
  auto *h =
      new (std::nothrow) jobsshmhandle{b, 0, minsize, step, writer, (mode & F_APPEND) != 0, false, false, false, 0};
  if (!h) return jobsopenfail(ctx, "out of memory");
  ++(writer ? b->writers : b->readers);
  if (mode & F_DELCLOSE) b->delonclose = true;
  return h;
}

int shmread(kvexecctx *ctx, void *handle, char *buffer, int length) {
  auto *h = static_cast<jobsshmhandle *>(handle);
  // An interrupted wait gives no bytes; the stop request it saw ends the run as the
  // read returns.
  if (!h->reading && !acquire(ctx, h)) return 0;
  const shmblock *b = h->block;
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(std::max(length, 0)), b->size - h->pos);
  if (n > 0) std::memcpy(buffer, b->data + h->pos, n);
  h->pos += n;
  return static_cast<int>(n);
}

int shmskip(kvexecctx *ctx, void *handle, int count, void *) {
  auto *h = static_cast<jobsshmhandle *>(handle);
  if (count <= 0) return 0;
  if (!h->reading) {
    char byte;
    if (shmread(ctx, h, &byte, 1) == 0) return 0;
    --count;
  }
  h->pos += std::min<uint64_t>(static_cast<uint64_t>(count), h->block->size - h->pos);
  return 0;
}

// REQUIRES: registry lock, h owns its block. Grows the block for `length` more bytes at
// the position by the handle's rule, never beyond kMaxBlock: false when it cannot grow.
bool grow(jobsshmhandle *h, uint64_t length) {
  shmblock *b = h->block;
  uint64_t target;
  if (h->step == 0) {
    target = b->size == 0 ? jobsround8(length) : jobsround8(b->size);
    while (target - h->pos < length && target < kMaxBlock) target = target > kMaxBlock / 2 ? kMaxBlock : target * 2;
  } else {
    const uint64_t need = h->pos + length;  // h->pos <= kMaxBlock, length < 2^31: no wrap
    const uint64_t add = need % h->step == 0 ? 0 : h->step - need % h->step;
    target = need <= kMaxBlock && add <= kMaxBlock - need ? need + add : kMaxBlock;
  }
  target = std::min(target, kMaxBlock);
  return target > b->size && resize(b, target);
}

int shmwrite(kvexecctx *ctx, void *handle, const char *data, int length) {
  auto *h = static_cast<jobsshmhandle *>(handle);
  if (length <= 0) return 0;
  if (!h->owns && !acquire(ctx, h)) return 0;
  shmblock *b = h->block;
  const uint64_t want = static_cast<uint64_t>(length);
  if (b->size - h->pos < want) {
    std::lock_guard<std::mutex> guard(registrylock);
    grow(h, want);
  }
  // What fits is written; a block that could not grow enough makes the write fail.
  const uint64_t n = std::min(want, b->size - h->pos);
  if (n > 0) std::memcpy(b->data + h->pos, data, n);
  h->pos += n;
  return n == want ? length : 0;
}

int shmclose(kvexecctx *, void *handle, int) {
  auto *h = static_cast<jobsshmhandle *>(handle);
  shmblock *b = h->block;
  std::lock_guard<std::mutex> guard(registrylock);
  if (h->writer) {
    --b->writers;
  } else {
    --b->readers;
    if (h->reading) --b->reading;
  }
  if (h->waiting) dropwaiting(b, h);
  if (h->owns) {
    // The data ends where the writer stopped; a shrink that fails keeps the larger buffer.
    if (b->size > h->pos && !resize(b, h->pos)) b->size = h->pos;
    release(b);
  } else if (b->state == blockstate::free) {
    // A writer that replaces the data and never wrote leaves the block empty.
    if (h->writer && !h->append && b->writers == 0 && b->size > 0) resize(b, 0);
  } else if (h->reading && b->state == blockstate::read && b->reading == 0) {
    release(b);
  }
  if (b->delonclose && !inuse(b)) deleteblock(b);
  delete h;
  return 0;
}

int64_t shmsize(kvexecctx *, const char *fname) {
  std::lock_guard<std::mutex> guard(registrylock);
  if (fname && std::strcmp(fname, "*") == 0) {
    uint64_t total = 0;
    for (const shmblock *b = registry; b; b = b->next) total = std::min(total + b->size, kMaxBlock);
    return static_cast<int64_t>(total);
  }
  const shmblock *b = fname ? findblock(fname) : nullptr;
  return b ? static_cast<int64_t>(b->size) : -1;
}

int shmdelete(kvexecctx *, const char *fname) {
  if (!fname) return 1;
  std::lock_guard<std::mutex> guard(registrylock);
  if (std::strcmp(fname, "*") == 0) {
    while (registry) {
      if (inuse(registry)) return 4;
      deleteblock(registry);
    }
    return 0;
  }
  shmblock *b = findblock(fname);
  if (!b) return 1;
  if (inuse(b)) return 4;
  deleteblock(b);
  return 0;
}

int shmmove(kvexecctx *, const char *from, const char *to) {
  std::lock_guard<std::mutex> guard(registrylock);
  shmblock *b = from ? findblock(from) : nullptr;
  if (!b || inuse(b)) return 1;
  if (!jobsvalidname(to)) return 2;
  if (b->name == to) return 0;
  if (shmblock *old = findblock(to)) {
    if (inuse(old)) return 2;
    deleteblock(old);
  }
  b->name = to;
  return 0;
}

}  // namespace

bool shmaddwaiting(jobsshmhandle *h, const char *message, size_t msglen, const char *data, size_t datalen) {
  std::lock_guard<std::mutex> guard(registrylock);
  shmblock *b = h->block;
  if (h->waiting) return false;
  try {
    if (b->waiting.size() == b->waiting.capacity()) b->waiting.reserve(b->waiting.size() + kWaitingStep);
    b->waiting.push_back({h, std::vector<char>(message, message + msglen), std::vector<char>(data, data + datalen)});
  } catch (const std::bad_alloc &) {
    return false;
  }
  h->waiting = true;
  return true;
}

jobsshmhandle *shmserveopen(const char *fname, int mode) {
  if (!fname || !*fname || (!(mode & kOpenInternal) && !jobsvalidname(fname))) return nullptr;
  const bool writer = (mode & F_OUTPUT) != 0;
  const char *slash = std::strchr(fname, '/');
  const std::string name = slash ? std::string(fname, slash) : std::string(fname);
  std::lock_guard<std::mutex> guard(registrylock);
  shmblock *b = findblock(name);
  if (!b && writer && !(b = createblock(name))) return nullptr;
  uint64_t minsize = 0, step = kDefaultStep;
  if (!b || (slash && !parsesizes(slash + 1, &minsize, &step))) return nullptr;
  auto *h =
      new (std::nothrow) jobsshmhandle{b, 0, minsize, step, writer, (mode & F_APPEND) != 0, false, false, false, 0};
  if (!h) return nullptr;
  ++(writer ? b->writers : b->readers);
  return h;
}

int shmservetransfer(jobsshmhandle *h, char *data, int length) {
  {
    // A node's request never waits in the link's thread: a busy block refuses it.
    std::lock_guard<std::mutex> guard(registrylock);
    const bool holds = h->writer ? h->owns : h->reading;
    if (!holds) {
      if (!maytake(h)) return -1;
      take(h);
    }
  }
  if (!h->writer) return shmread(nullptr, h, data, length);
  return length == 0 || shmwrite(nullptr, h, data, length) == length ? length : -1;
}

void shmserveclose(jobsshmhandle *h) { shmclose(nullptr, h, 0); }

bool shmtakeblock(const char *name, uint64_t length, std::string *text) {
  std::lock_guard<std::mutex> guard(registrylock);
  shmblock *b = name ? findblock(name) : nullptr;
  if (!b || inuse(b)) return false;
  // The length the sender gave counts the NUL: the block must hold exactly that text.
  const bool fits = length >= 1 && length <= b->size && b->data && b->data[length - 1] == '\0' &&
                    std::memchr(b->data, '\0', length - 1) == nullptr;
  if (fits) text->assign(b->data, length - 1);
  deleteblock(b);
  return fits;
}

void shmunload() {
  std::lock_guard<std::mutex> guard(registrylock);
  while (shmblock *b = registry) {
    registry = b->next;
    if (inuse(b))
      kvmod_error(nullptr, jobs_messages, "JOBS: memory block`%s' still open when unloading!\n", b->name.c_str());
    freeblock(b);
  }
}

kviodrvop jobs_shmops[] = {
    {KVIODRV_OPEN, reinterpret_cast<void *>(shmopen)},   {KVIODRV_CLOSE, reinterpret_cast<void *>(shmclose)},
    {KVIODRV_READ, reinterpret_cast<void *>(shmread)},   {KVIODRV_SKIP, reinterpret_cast<void *>(shmskip)},
    {KVIODRV_WRITE, reinterpret_cast<void *>(shmwrite)}, {KVIODRV_INFO, const_cast<char *>("name[/minsize[/incstep]]")},
    {KVIODRV_SIZE, reinterpret_cast<void *>(shmsize)},   {KVIODRV_DELETE, reinterpret_cast<void *>(shmdelete)},
    {KVIODRV_MOVE, reinterpret_cast<void *>(shmmove)},   {KVIODRV_END, nullptr}};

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
#include "kvmod_table.h"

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
  int sleepers = 0;  // threads of this process waiting for the block
  blockstate state = blockstate::free;
  kvplat::AutoResetEvent released;  // set when the block becomes free for a waiting thread
  shmblock *next = nullptr;
};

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

void offer(shmblock *b);

// Takes the block for h, waiting while others hold it: false when the run was
// interrupted first.
bool acquire(kvexecctx *ctx, jobsshmhandle *h) {
  shmblock *b = h->block;
  bool waited = false, sleeping = false;
  const bool taken = jobswaitsteps(ctx, b->released, [&] {
    std::lock_guard<std::mutex> guard(registrylock);
    if (!maytake(h)) {
      waited = true;
      if (!sleeping) ++b->sleepers;
      sleeping = true;
      return false;
    }
    if (sleeping) --b->sleepers;
    sleeping = false;
    take(h);
    return true;
  });
  if (sleeping) {
    // Interrupted: a release meant for this thread goes to another one.
    std::lock_guard<std::mutex> guard(registrylock);
    --b->sleepers;
    if (b->state == blockstate::free) offer(b);
  }
  // One release wakes one waiter: a reader that got in lets the next waiter look too.
  if (taken && waited && !h->writer) b->released.set();
  return taken;
}

void answer(const shmwaiting &w, int status, const char *data, size_t length) {
  if (jobs_forwardanswer) jobs_forwardanswer(w.message.data(), w.message.size(), status, data, length);
}

// REQUIRES: registry lock. Removes the waiting entry of h, unanswered.
void dropwaiting(shmblock *b, jobsshmhandle *h) {
  auto at = std::find_if(b->waiting.begin(), b->waiting.end(), [h](const shmwaiting &w) { return w.handle == h; });
  if (at != b->waiting.end()) {
    answer(*at, kForwardDropped, nullptr, 0);
    b->waiting.erase(at);
  }
  h->waiting = false;
}

bool grow(jobsshmhandle *h, uint64_t length);

// REQUIRES: h owns its block (grown before, under the registry lock, as needed). Copies
// what fits of `want` bytes at the position: the bytes copied.
uint64_t copyin(jobsshmhandle *h, const char *data, uint64_t want) {
  shmblock *b = h->block;
  const uint64_t n = std::min(want, b->size - h->pos);
  if (n > 0) std::memcpy(b->data + h->pos, data, n);
  h->pos += n;
  return n;
}

// REQUIRES: registry lock. The waiting request of an entry whose handle has just taken
// the block, moved and answered by the thread that released it.
void complete(const shmwaiting &w) {
  jobsshmhandle *h = w.handle;
  shmblock *b = h->block;
  if (!h->writer) {
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(std::max(h->reqlen, 0)), b->size - h->pos);
    const char *from = n > 0 ? b->data + h->pos : nullptr;
    h->pos += n;
    return answer(w, 3, from, n);
  }
  const uint64_t want = w.data.size();
  if (b->size - h->pos < want) grow(h, want);
  static const char kFailed[] = "Write failed (syncstream).";
  if (copyin(h, w.data.data(), want) == want) return answer(w, 3, nullptr, 0);
  answer(w, -1, kFailed, sizeof kFailed - 1);
}

// REQUIRES: registry lock. Gives the waiting entry at `at` the block and completes it.
void serveentry(shmblock *b, size_t at) {
  shmwaiting entry = std::move(b->waiting[at]);
  b->waiting.erase(b->waiting.begin() + static_cast<std::ptrdiff_t>(at));
  entry.handle->waiting = false;
  take(entry.handle);
  complete(entry);
}

// REQUIRES: registry lock, the block free. The next one to have it: a waiting forwarded
// request drawn among the requests and the threads that wait (a request is never left
// waiting on a free block that no thread wants), else one waiting thread. Readers share
// the block: a request that reads brings in every other one that reads.
void offer(shmblock *b) {
  if (b->waiting.empty()) return b->released.set();
  const size_t r = static_cast<size_t>(jobsdraw(static_cast<int>(b->waiting.size()) + b->sleepers));
  if (r >= b->waiting.size()) return b->released.set();
  const bool reader = !b->waiting[r].handle->writer;
  serveentry(b, r);
  for (size_t k = 0; reader && k < b->waiting.size();) {
    if (b->waiting[k].handle->writer)
      ++k;
    else
      serveentry(b, k);
  }
  // Readers leave room for waiting threads that read too.
  if (reader && b->sleepers > 0) b->released.set();
}

// REQUIRES: registry lock. Frees the block for the next one.
void release(shmblock *b) {
  b->state = blockstate::free;
  offer(b);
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
  return copyin(h, data, want) == want ? length : 0;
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

namespace {

// REQUIRES: registry lock. A waiting entry of h with copies of the request and its data:
// false when h has one or memory fails.
bool addwaiting(jobsshmhandle *h, const char *message, size_t msglen, const char *data, size_t datalen) {
  shmblock *b = h->block;
  if (h->waiting) return false;
  try {
    if (b->waiting.size() == b->waiting.capacity()) b->waiting.reserve(b->waiting.size() + kWaitingStep);
    b->waiting.push_back({h, std::vector<char>(message, message + msglen),
                          data ? std::vector<char>(data, data + datalen) : std::vector<char>()});
  } catch (const std::bad_alloc &) {
    return false;
  }
  h->waiting = true;
  return true;
}

}  // namespace

bool shmaddwaiting(jobsshmhandle *h, const char *message, size_t msglen, const char *data, size_t datalen) {
  std::lock_guard<std::mutex> guard(registrylock);
  return addwaiting(h, message, msglen, data, datalen);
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

jobsserved shmservetransfer(jobsshmhandle *h, char *data, int length, const char *message, size_t msglen, int *moved) {
  *moved = 0;
  {
    // A node's request never waits in the link's thread: on a busy block it waits as an
    // entry of the block, answered by the thread that releases it.
    std::lock_guard<std::mutex> guard(registrylock);
    if (h->waiting) return jobsserved::failed;  // one request at a time
    const bool holds = h->writer ? h->owns : h->reading;
    if (!holds && !maytake(h)) {
      h->reqlen = length;
      const bool queued = addwaiting(h, message, msglen, h->writer ? data : nullptr,
                                     h->writer ? static_cast<size_t>(std::max(length, 0)) : 0);
      return queued ? jobsserved::queued : jobsserved::failed;
    }
    if (!holds) take(h);
  }
  if (!h->writer) {
    *moved = shmread(nullptr, h, data, length);
    return jobsserved::done;
  }
  *moved = length;
  return length <= 0 || shmwrite(nullptr, h, data, length) == length ? jobsserved::done : jobsserved::failed;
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

kviodrvop jobs_shmops[] = {kvmod_op_open(shmopen),   kvmod_op_close(shmclose),
                           kvmod_op_read(shmread),   kvmod_op_skip(shmskip),
                           kvmod_op_write(shmwrite), kvmod_op_info("name[/minsize[/incstep]]"),
                           kvmod_op_size(shmsize),   kvmod_op_delete(shmdelete),
                           kvmod_op_move(shmmove),   kvmod_op_end()};

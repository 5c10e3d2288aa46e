// The `mempipe` driver: named in-memory pipes between the models of the process, any
// number of writers and one reader that waits for data. Writers take turns: in the
// default mode a writer keeps the turn from its first write to its close, and its
// bytes form one message that the reader never gets mixed with another's (an end
// marker follows each message in the buffer); a "nonblock," reader gets a plain byte
// stream, the turn passing on after every write. Also `pipenotify` and `pipeflush`.
// Locks: the registry lock, then a pipe's lock, then (a notification) a context's queue
// lock. Every wait releases the pipe lock and looks at the run's interrupt every second.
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

constexpr uint64_t kSizeLimit = 1073741823;  // sizes given in a name stay below 2^30
constexpr uint64_t kMarker = 4;              // bytes of an end marker
constexpr uint64_t kSmallBuffer = 2048;
constexpr uint64_t kGrowStep = 4096;
constexpr int32_t kLastMarker = -1;
const char kNonblock[] = "nonblock,";
const char kPrefix[] = "mempipe:";

}  // namespace

// A forwarded write of another node waiting for its turn (queued by the node link).
struct jobspipeforward {
  std::vector<char> message;  // the request as it came
  std::vector<char> data;     // the bytes to write
  const void *writer;         // its identity (the node link's stream record)
  jobspipeforward *next;
};

namespace {

struct mempipe {
  std::string name;
  char *buffer = nullptr;
  uint64_t capacity = 0;
  uint64_t count = 0;       // queued bytes, markers included
  int32_t firstlen = -1;    // bytes left of the first message; below 1: no boundary queued
  int64_t lastmarker = -1;  // offset of the last end marker, -1 none
  uint64_t markers = 0;     // end markers queued
  int writers = 0;
  jobsctx *notify = nullptr;  // the context to tell when data arrives
  int notifyclass = 0;
  double notifyvalue = 0;
  bool nonblock = false;         // the reader's mode
  const void *reader = nullptr;  // identities: the opener's execution context
  const void *turn = nullptr;    // the writer that holds the turn
  bool turnwrote = false;        // the holder queued bytes of its message
  std::mutex lock;
  kvplat::AutoResetEvent dataready, spacefree, turnfree;
  jobspipeforward *inprogress = nullptr;
  jobspipeforward *waiting = nullptr;  // newest first
  mempipe *next = nullptr;

  mempipe() {
    dataready.set();
    spacefree.set();
    turnfree.set();
  }
  bool inuse() const { return writers > 0 || reader != nullptr; }
  bool boundary() const { return firstlen >= 1; }
  uint64_t messagestart() const { return lastmarker >= 0 ? static_cast<uint64_t>(lastmarker) + kMarker : 0; }
};

}  // namespace

// One open stream on a pipe.
struct jobspipehandle {
  mempipe *pipe;
  const void *who;
  bool writer;
};

namespace {

std::mutex registrylock;
mempipe *registry = nullptr;  // newest first

// REQUIRES: registry lock.
mempipe *findpipe(const char *name) {
  for (mempipe *p = registry; p; p = p->next)
    if (p->name == name) return p;
  return nullptr;
}

// REQUIRES: registry lock.
mempipe *findorcreate(const char *name) {
  if (mempipe *p = findpipe(name)) return p;
  auto *p = new (std::nothrow) mempipe;
  if (!p) return nullptr;
  p->name = name;
  p->next = registry;
  registry = p;
  return p;
}

void freeforwards(jobspipeforward *f) {
  while (f) {
    jobspipeforward *next = f->next;
    delete f;
    f = next;
  }
}

void freepipe(mempipe *p) {
  std::free(p->buffer);
  delete p->inprogress;
  freeforwards(p->waiting);
  delete p;
}

// REQUIRES: pipe lock. Grows the buffer to `size` bytes: false when memory fails.
bool growbuffer(mempipe *p, uint64_t size) {
  if (size <= p->capacity) return true;
  char *b = static_cast<char *>(std::realloc(p->buffer, size));
  if (!b) return false;
  p->buffer = b;
  p->capacity = size;
  return true;
}

int32_t readmarker(const mempipe *p, uint64_t at) {
  int32_t v;
  std::memcpy(&v, p->buffer + at, sizeof v);
  return v;
}

void writemarker(mempipe *p, uint64_t at, int32_t v) { std::memcpy(p->buffer + at, &v, sizeof v); }

// REQUIRES: pipe lock, room for the marker. Ends the turn holder's message.
void endmessage(mempipe *p) {
  const uint64_t start = p->messagestart();
  if (p->count <= start || !growbuffer(p, p->count + kMarker)) return;
  writemarker(p, p->count, kLastMarker);
  if (p->lastmarker >= 0)
    writemarker(p, static_cast<uint64_t>(p->lastmarker), static_cast<int32_t>(p->count - p->lastmarker));
  else
    p->firstlen = static_cast<int32_t>(p->count);
  p->lastmarker = static_cast<int64_t>(p->count);
  p->count += kMarker;
  ++p->markers;
}

// REQUIRES: pipe lock. Drops the first n queued bytes.
void consume(mempipe *p, uint64_t n) {
  std::memmove(p->buffer, p->buffer + n, p->count - n);
  p->count -= n;
  if (p->lastmarker >= 0) p->lastmarker -= static_cast<int64_t>(n);
}

void discard(mempipe *p) {
  p->count = 0;
  p->firstlen = -1;
  p->lastmarker = -1;
  p->markers = 0;
}

// REQUIRES: pipe lock. The first event of data into an empty pipe: the registered
// notification (once) and the reader's wake-up.
void dataarrived(mempipe *p) {
  if (jobsctx *c = p->notify) {
    c->queue.postlocked({c->jobid, static_cast<uint32_t>(p->notifyclass), 0, 0, p->notifyvalue});
    p->notify = nullptr;
  }
  p->dataready.set();
}

// REQUIRES: pipe lock, the free space holds length + 4 (or the pipe is empty and the
// buffer large enough). Queues the bytes of the turn holder.
void queuebytes(mempipe *p, const char *data, uint64_t length) {
  const bool wasempty = p->count == 0;
  std::memcpy(p->buffer + p->count, data, length);
  p->count += length;
  p->turnwrote = true;
  if (wasempty) dataarrived(p);
}

const char kWriteFailed[] = "Write failed (syncstream).";

// Answers a forwarded write and frees it: status 3, or -1 with the failure text.
void answerforward(jobspipeforward *f, bool written) {
  if (jobs_forwardanswer)
    jobs_forwardanswer(f->message.data(), f->message.size(), written ? 3 : -1, written ? nullptr : kWriteFailed,
                       written ? 0 : sizeof kWriteFailed - 1);
  delete f;
}

void passturn(mempipe *p);

// REQUIRES: pipe lock. Writes a forwarded write that holds the turn when it fits, and
// answers it: false when it still waits for room.
bool completeforward(mempipe *p) {
  jobspipeforward *f = p->inprogress;
  if (!f) return false;
  const uint64_t length = f->data.size();
  if (p->count > 0 && p->capacity - p->count < length + kMarker) return false;
  p->inprogress = nullptr;
  const bool written = growbuffer(p, p->count + length + kMarker);
  if (written && length > 0) queuebytes(p, f->data.data(), length);
  // A no-block reader takes bytes, not messages: the turn goes on after every write.
  const bool passon = p->nonblock && p->turn == f->writer;
  answerforward(f, written);
  if (passon) {
    p->turn = nullptr;
    passturn(p);
  }
  return true;
}

// REQUIRES: pipe lock. A forwarded write of the writer `f->writer`: written when it holds
// the turn (taken when nobody does) and the pipe has room, else kept until it has both.
// False when that writer has a write in progress already (it waits for its answer).
bool queueforward(mempipe *p, jobspipeforward *f) {
  if (!p->turn) {
    p->turn = f->writer;
    p->turnwrote = false;
  }
  if (p->turn != f->writer) {
    f->next = p->waiting;
    p->waiting = f;
    return true;
  }
  if (p->inprogress) return false;
  p->inprogress = f;
  completeforward(p);
  return true;
}

// REQUIRES: pipe lock. The writes of a forwarded writer that leaves go unanswered.
void dropforwards(mempipe *p, const void *writer) {
  for (jobspipeforward **link = &p->waiting; *link;) {
    jobspipeforward *f = *link;
    if (f->writer != writer) {
      link = &f->next;
      continue;
    }
    *link = f->next;
    if (jobs_forwardanswer) jobs_forwardanswer(f->message.data(), f->message.size(), kForwardDropped, nullptr, 0);
    delete f;
  }
}

// REQUIRES: pipe lock, nobody holds the turn. A waiting forwarded write drawn among the
// writers gets it, else one local writer is woken.
void passturn(mempipe *p) {
  if (p->waiting && p->writers > 0) {
    const int r = jobsdraw(p->writers);
    jobspipeforward **link = &p->waiting;
    for (int k = 0; *link && k < r; ++k) link = &(*link)->next;
    if (jobspipeforward *f = *link) {
      *link = f->next;
      f->next = nullptr;
      p->turn = f->writer;
      p->turnwrote = false;
      p->inprogress = f;
      completeforward(p);
      return;
    }
  }
  p->turnfree.set();
}

// REQUIRES: pipe lock. The reader emptied the pipe: room for the waiting writer.
void emptied(mempipe *p) {
  if (!completeforward(p)) p->spacefree.set();
}

// ---- Names ----

// "[nonblock,]name[/minsize]": the name, the size and the reader's mode; false with the
// open failure's text in *error.
bool parsename(const char *fname, std::string *name, uint64_t *size, bool *nonblock, const char **error) {
  *nonblock = std::strncmp(fname, kNonblock, sizeof kNonblock - 1) == 0;
  if (*nonblock) fname += sizeof kNonblock - 1;
  if (!jobsvalidname(fname)) {
    *error = "invalid file name";
    return false;
  }
  const char *slash = std::strchr(fname, '/');
  *name = slash ? std::string(fname, slash) : std::string(fname);
  *size = 0;
  const char *p = slash ? slash + 1 : nullptr;
  if (p && !jobsparsesize(&p, kSizeLimit, size)) {
    *error = "invalid size specification";
    return false;
  }
  return true;
}

// ---- Driver operations ----

void *pipeopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  std::string name;
  uint64_t size;
  bool nonblock;
  const char *error = nullptr;
  if (!parsename(fname ? fname : "", &name, &size, &nonblock, &error)) return jobsopenfail(ctx, error);
  const bool writer = (info->mode & F_OUTPUT) != 0;
  auto *h = new (std::nothrow) jobspipehandle{nullptr, ctx, writer};
  if (!h) return jobsopenfail(ctx, "out of memory");
  std::lock_guard<std::mutex> guard(registrylock);
  mempipe *p = findorcreate(name.c_str());
  if (!p) error = "file not found";
  if (p) {
    std::lock_guard<std::mutex> pipeguard(p->lock);
    if (!growbuffer(p, size))
      error = "out of memory";
    else if (writer)
      ++p->writers;
    else if (p->reader)
      error = "pipe already open for reading";
    else {
      p->reader = ctx;
      p->nonblock = nonblock;
    }
  }
  if (error) {
    delete h;
    return jobsopenfail(ctx, error);
  }
  h->pipe = p;
  return h;
}

// Waits until the writer holds the turn: false when interrupted first.
bool taketurn(kvexecctx *ctx, mempipe *p, const void *who) {
  return jobswaitsteps(ctx, p->turnfree, [&] {
    std::lock_guard<std::mutex> guard(p->lock);
    if (!p->turn) {
      p->turn = who;
      p->turnwrote = false;
    }
    return p->turn == who;
  });
}

int pipewrite(kvexecctx *ctx, void *handle, const char *data, int length) {
  auto *h = static_cast<jobspipehandle *>(handle);
  mempipe *p = h->pipe;
  if (length < 0) return -1;
  if (!taketurn(ctx, p, h->who)) return 0;
  const uint64_t need = static_cast<uint64_t>(length) + kMarker;
  std::unique_lock<std::mutex> guard(p->lock);
  if (p->capacity - p->count < need) {
    if (p->count > 0) {
      guard.unlock();
      const bool empty = jobswaitsteps(ctx, p->spacefree, [&] {
        std::lock_guard<std::mutex> g(p->lock);
        return p->count == 0;
      });
      guard.lock();
      if (!empty) return 0;
    }
    if (p->capacity < need) {
      const uint64_t size = p->capacity < kSmallBuffer && need < kSmallBuffer
                                ? kSmallBuffer
                                : (need + kGrowStep - 1) / kGrowStep * kGrowStep;
      if (!growbuffer(p, size)) return -1;
    }
  }
  if (length > 0) queuebytes(p, data, static_cast<uint64_t>(length));
  if (p->nonblock && !p->inprogress && p->turn == h->who) {
    p->turn = nullptr;
    passturn(p);
  }
  return length;
}

int piperead(kvexecctx *ctx, void *handle, char *buffer, int length) {
  auto *h = static_cast<jobspipehandle *>(handle);
  mempipe *p = h->pipe;
  // An interrupted wait gives no bytes; the stop request it saw ends the run as the
  // read returns.
  const bool ready = jobswaitsteps(ctx, p->dataready, [&] {
    std::lock_guard<std::mutex> guard(p->lock);
    return p->count > 0;
  });
  if (!ready || length <= 0) return 0;
  std::lock_guard<std::mutex> guard(p->lock);
  const uint64_t want = static_cast<uint64_t>(length);
  uint64_t n;
  if (!p->boundary()) {
    n = std::min(want, p->count);
    std::memcpy(buffer, p->buffer, n);
    consume(p, n);
  } else if (want < static_cast<uint64_t>(p->firstlen)) {
    n = want;
    std::memcpy(buffer, p->buffer, n);
    consume(p, n);
    p->firstlen -= static_cast<int32_t>(n);
  } else {
    // The rest of the first message and its marker, never a byte of the next one.
    n = static_cast<uint64_t>(p->firstlen);
    std::memcpy(buffer, p->buffer, n);
    const int32_t marker = readmarker(p, n);
    consume(p, n + kMarker);
    --p->markers;
    if (marker == kLastMarker) p->lastmarker = -1;
    p->firstlen = marker == kLastMarker ? -1 : marker - static_cast<int32_t>(kMarker);
  }
  if (p->count == 0) emptied(p);
  return static_cast<int>(n);
}

int pipeclose(kvexecctx *, void *handle, int) {
  auto *h = static_cast<jobspipehandle *>(handle);
  mempipe *p = h->pipe;
  {
    std::lock_guard<std::mutex> guard(p->lock);
    if (!h->writer) {
      p->reader = nullptr;
      p->nonblock = false;
    } else {
      --p->writers;
      dropforwards(p, h->who);
      if (p->turn == h->who) {
        if (jobspipeforward *f = p->inprogress) {
          p->inprogress = nullptr;
          answerforward(f, false);
        }
        p->turn = nullptr;
        if (p->turnwrote && !p->nonblock) endmessage(p);
        passturn(p);
      }
    }
  }
  delete h;
  return 0;
}

int64_t pipesize(kvexecctx *, const char *fname) {
  std::lock_guard<std::mutex> guard(registrylock);
  mempipe *p = fname ? findpipe(fname) : nullptr;
  if (!p) return -1;
  std::lock_guard<std::mutex> pipeguard(p->lock);
  return static_cast<int64_t>(p->count - kMarker * p->markers);
}

bool pipeinuse(mempipe *p) {
  std::lock_guard<std::mutex> guard(p->lock);
  return p->inuse();
}

// REQUIRES: registry lock.
void unlinkpipe(mempipe *p) {
  for (mempipe **link = &registry; *link; link = &(*link)->next)
    if (*link == p) {
      *link = p->next;
      break;
    }
  freepipe(p);
}

int pipedelete(kvexecctx *, const char *fname) {
  if (!fname) return 1;
  std::lock_guard<std::mutex> guard(registrylock);
  if (std::strcmp(fname, "*") == 0) {
    while (registry) {
      if (pipeinuse(registry)) return 4;
      unlinkpipe(registry);
    }
    return 0;
  }
  mempipe *p = findpipe(fname);
  if (!p) return 1;
  if (pipeinuse(p)) return 4;
  unlinkpipe(p);
  return 0;
}

// ---- Routines ----

// The name argument of pipenotify and pipeflush without its driver prefix: null after
// the message when it is no valid pipe name.
const char *routinename(kvexecctx *ctx, const char *name) {
  if (name && std::strncmp(name, kPrefix, sizeof kPrefix - 1) == 0) name += sizeof kPrefix - 1;
  if (jobsvalidname(name)) return name;
  jobserror(ctx, "JOBS: Invalid mempipe name.\n");
  return nullptr;
}

}  // namespace

int jobspipenotify(kvexecctx *ctx, void *cv) {
  jobsctx *c = jctx(cv);
  const int cls = jobsargint(ctx, 1);
  const double value = kvmod_arg(ctx, 2).r;
  if (cls != 0 && (cls < 2 || cls > 65535)) return jobserror(ctx, "JOBS: Event class must be in range 2..65535.\n");
  const char *name = routinename(ctx, jobsargstr(ctx, 0));
  if (!name) return kStFailed;
  bool result = false;
  std::lock_guard<std::mutex> guard(registrylock);
  if (mempipe *p = findorcreate(name)) {
    std::lock_guard<std::mutex> pipeguard(p->lock);
    if (cls == 0) {
      result = p->notify == c;
      if (result) p->notify = nullptr;
    } else if (!p->notify) {
      result = true;
      if (p->count == 0) {
        p->notify = c;
        p->notifyclass = cls;
        p->notifyvalue = value;
      } else {
        c->queue.postlocked({c->jobid, static_cast<uint32_t>(cls), 0, 0, value});
      }
    }
  }
  return kvmod_intresult(ctx, 3, result ? 1 : 0);
}

int jobspipeflush(kvexecctx *ctx, void *) {
  const char *name = routinename(ctx, jobsargstr(ctx, 0));
  if (!name) return kStFailed;
  bool result = false;
  std::lock_guard<std::mutex> guard(registrylock);
  if (mempipe *p = findpipe(name)) {
    std::lock_guard<std::mutex> pipeguard(p->lock);
    if (!p->reader || p->reader == ctx) {
      discard(p);
      emptied(p);
      result = true;
    }
  }
  return kvmod_intresult(ctx, 1, result ? 1 : 0);
}

namespace {

// A forwarded write with copies of its request and data, or null when memory fails.
jobspipeforward *newforward(const void *writer, const char *message, size_t msglen, const char *data, size_t datalen) {
  auto *f = new (std::nothrow) jobspipeforward;
  if (!f) return nullptr;
  try {
    f->message.assign(message, message + msglen);
    f->data.assign(data, data + datalen);
  } catch (const std::bad_alloc &) {
    delete f;
    return nullptr;
  }
  f->writer = writer;
  f->next = nullptr;
  return f;
}

// Queues f on p (REQUIRES: p stays registered): false, f freed, when its writer has a
// write in progress already.
bool addforward(mempipe *p, jobspipeforward *f) {
  std::lock_guard<std::mutex> pipeguard(p->lock);
  if (queueforward(p, f)) return true;
  kvmod_ni()->dispmsg(nullptr, "Internal error in addpipewaiting\n");
  delete f;
  return false;
}

}  // namespace

bool addpipewaiting(const char *name, const void *writer, const char *message, size_t msglen, const char *data,
                    size_t datalen) {
  std::lock_guard<std::mutex> guard(registrylock);
  mempipe *p = findpipe(name);
  jobspipeforward *f = p ? newforward(writer, message, msglen, data, datalen) : nullptr;
  return f && addforward(p, f);
}

jobspipehandle *pipeserveopen(const char *fname, const void *who, const char **error) {
  std::string name;
  uint64_t size;
  bool nonblock;
  *error = nullptr;
  if (!parsename(fname ? fname : "", &name, &size, &nonblock, error)) return nullptr;
  auto *h = new (std::nothrow) jobspipehandle{nullptr, who, true};
  if (!h) {
    *error = "out of memory";
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(registrylock);
  mempipe *p = findorcreate(name.c_str());
  if (!p) *error = "file not found";
  if (p) {
    std::lock_guard<std::mutex> pipeguard(p->lock);
    if (growbuffer(p, size))
      ++p->writers;
    else
      *error = "out of memory";
  }
  if (*error) {
    delete h;
    return nullptr;
  }
  h->pipe = p;
  return h;
}

bool pipeservewrite(jobspipehandle *h, const char *message, size_t msglen, const char *data, size_t length) {
  // The pipe stays registered while this writer has it open (delete refuses a used pipe).
  mempipe *p = h->pipe;
  jobspipeforward *f = newforward(h->who, message, msglen, data, length);
  if (!f) return false;
  std::lock_guard<std::mutex> pipeguard(p->lock);
  // A writer of another node waits for each answer: one that sends on before it has one
  // is refused rather than queued without bound.
  bool pending = p->inprogress && p->inprogress->writer == h->who;
  for (const jobspipeforward *w = p->waiting; w && !pending; w = w->next) pending = w->writer == h->who;
  if (!pending && queueforward(p, f)) return true;
  delete f;
  return false;
}

void pipeserveclose(jobspipehandle *h) { pipeclose(nullptr, h, F_OUTPUT); }

void pipeendrun(jobsctx *c) {
  std::lock_guard<std::mutex> guard(registrylock);
  for (mempipe *p = registry; p; p = p->next) {
    std::lock_guard<std::mutex> pipeguard(p->lock);
    if (p->notify == c) p->notify = nullptr;
  }
}

void pipeunload() {
  std::lock_guard<std::mutex> guard(registrylock);
  while (mempipe *p = registry) {
    registry = p->next;
    if (p->inuse())
      kvmod_error(nullptr, jobs_messages, "JOBS: mempipe block`%s' still open when unloading!\n", p->name.c_str());
    freepipe(p);
  }
}

kviodrvop jobs_pipeops[] = {kvmod_op_open(pipeopen),
                            kvmod_op_close(pipeclose),
                            kvmod_op_read(piperead),
                            kvmod_op_write(pipewrite),
                            kvmod_op_info("[nonblock,]name[/minsize]"),
                            kvmod_op_size(pipesize),
                            kvmod_op_delete(pipedelete),
                            kvmod_op_end()};

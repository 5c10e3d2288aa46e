// The `rmt` driver: a file of another node of the tree used as a local stream. The node
// that holds the file opens it for us (remote command 2) as a stream of its own; every
// read, write, skip and close is one query to that stream, moving at most one block. A
// plain file of the far node keeps several blocks on the way (reads ahead, writes
// behind), since the far node serves a stream's queries in order; the blocks written go
// from frames of the stream's own that a pipe channel takes by reference. A name on this
// very node opens the local stream underneath instead.
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>

#include "distlink.h"
#include "jobsdrv.h"
#include "jobslink.h"
#include "jobsrmt.h"
#include "kvmod_table.h"

namespace {

constexpr int kMinBlockKb = 2;
constexpr int kMaxBlockKb = 63;
constexpr int kDefaultBlockKb = 8;
constexpr int kShortReply = 128;
constexpr int kLocalBufferKb = 2;

enum streamrequest : uint16_t { kRequestTransfer = 0, kRequestClose = 1, kRequestSkip = 2 };

// Queries a stream keeps on the way to a plain file: eight blocks of at most 63 KB stay
// far below what a channel queues for a slow peer before it counts as lost.
constexpr std::size_t kInFlight = 8;

std::atomic<int> openfiles{0};

// The frames of a stream's writes to a plain far file, kInFlight of them in one mapping:
// each block is laid out behind room for its header, so that a pipe channel takes the
// frame's pages by reference rather than a copy. A frame is used again only once the far
// node has answered its block (it answers only what it has read); one never answered
// stays out of use, and the pages a pipe may still hold outlive the mapping.
class framepool {
 public:
  framepool() = default;
  framepool(const framepool &) = delete;
  framepool &operator=(const framepool &) = delete;
  ~framepool() {
    if (base_) ::munmap(base_, kStride * kInFlight);
  }
  // A free frame (header room, then kMaxBlockKb KB of body), or null.
  char *take() {
    if (!mapped_) map();  // once: without a mapping every block is copied as before
    return free_ > 0 ? frames_[--free_] : nullptr;
  }
  void give(char *frame) { frames_[free_++] = frame; }

 private:
  // The body starts a page: a block of 63 KB spans 16 pages behind the header's.
  static constexpr std::size_t kPage = 4096;
  static constexpr std::size_t kStride = kPage + (std::size_t{kMaxBlockKb} * 1024 + kPage - 1) / kPage * kPage;
  void map() {
    mapped_ = true;
    void *p = ::mmap(nullptr, kStride * kInFlight, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<char *>(p);
    for (std::size_t i = kInFlight; i-- > 0;) give(base_ + i * kStride + kPage - kFrameHeaderSize);
  }
  bool mapped_ = false;
  char *base_ = nullptr;
  std::array<char *, kInFlight> frames_{};  // those before free_ are free
  std::size_t free_ = 0;
};

// One query on the way: its slot and the buffer its reply lands in (the reply text of a
// write; a read's block lands in a buffer of the slot's own, taken over once answered),
// and the pooled frame a write went out from.
struct inflight {
  distslot *slot = nullptr;
  std::unique_ptr<char[]> buffer;
  char *frame = nullptr;
};

struct rmtclient {
  int node = 0;
  int stream = 0;
  int blocksize = 0;
  int pos = 0, count = 0;  // the local read buffer's unread part
  char *buffer = nullptr;
  int bufferroom = 0;  // bytes the local read buffer holds
  bool output = false;
  bool local = false;  // a stream of this very node: the local stream below does the work
  // A plain file of the far node (no driver prefix there): its queries may be on the way
  // together. Other far streams (pipes, memory blocks, callbacks) go one query at a time.
  bool bulk = false;
  std::string file;              // the name on the far node
  long long farsize = -1;        // reads: the far file's size once asked (-1 not yet)
  long long requested = 0;       // reads: the far position once every query on the way is served
  std::deque<inflight> pending;  // oldest first
  std::string failure;           // writes: the text of a block that failed (fails the rest)
  framepool frames;              // writes of a plain far file: the frames on the way
};

bool parsenumber(const char *&p, const char *end, int *value) {
  bool negative = p < end && *p == '-';
  const char *q = p + (negative ? 1 : 0);
  if (q >= end || *q < '0' || *q > '9') return false;
  long v = 0;
  while (q < end && *q >= '0' && *q <= '9') {
    v = v * 10 + (*q++ - '0');
    if (v > 65535) return false;
  }
  *value = static_cast<int>(negative ? -v : v);
  p = q;
  return true;
}

}  // namespace

rmtname rmtparsename(const char *name, int defaultnode) {
  rmtname n;
  n.node = defaultnode;
  const char *p = name ? name : "";
  for (;;) {
    if (std::strncmp(p, "rmt:", 4) == 0) {
      p += 4;
      continue;
    }
    if (*p != '[') break;
    const char *close = std::strchr(p, ']');
    if (!close) break;  // a group without its end is no group
    const char *q = p + 1;
    int node = n.node, kb = 0;
    bool good = true;
    if (q < close && *q != ',') good = parsenumber(q, close, &node);
    if (good && q < close && *q == ',') {
      ++q;
      good = parsenumber(q, close, &kb);
    }
    if (good && q == close) {
      n.node = node;
      n.blockkb = kb;
    }
    p = close + 1;
  }
  while (*p == ' ' || *p == ':') ++p;
  n.file = p;
  return n;
}

bool rmtparseblockanswer(const std::string &reply, int requestedkb, int *stream, int *kb) {
  const size_t slash = reply.find('/');
  *stream = 0;
  *kb = kMinBlockKb;
  if (!rmtparseint(reply.substr(0, slash).c_str(), stream) || *stream <= 0 || *stream > kCodeLastStream) {
    *stream = 0;
    return false;
  }
  if (slash != std::string::npos && !rmtparseint(reply.c_str() + slash + 1, kb)) return false;
  return *kb >= kMinBlockKb && *kb <= requestedkb;
}

namespace {

rmtname parsename(const char *name) { return rmtparsename(name, jobs_state.defaultnode); }

// A driver prefix and the rest, as the serving node splits names ("tmp:" stays).
std::string splitprefix(const std::string &name, std::string *rest) {
  const size_t colon = name.size() > 2 ? name.find(':', 2) : std::string::npos;
  if (name.empty() || name[0] == ':' || colon == std::string::npos || name.compare(0, 4, "tmp:") == 0) {
    *rest = name;
    return {};
  }
  *rest = name.substr(colon + 1);
  return name.substr(0, colon);
}

int clampkb(int kb) { return kb < kMinBlockKb ? kMinBlockKb : kb > kMaxBlockKb ? kMaxBlockKb : kb; }

// The node of a name resolved: -1 the parent. -2 when it cannot be resolved.
int resolvenode(distmgr *mgr, int node) {
  if (node >= 0) return node;
  if (node == -1 && mgr && distparentnum(mgr) >= 0) return distparentnum(mgr);
  return -2;
}

bool islocal(distmgr *mgr, int node) { return mgr ? node == distownnum(mgr) : node == 0; }

// One query to the remote stream: the reply's status; the reply's bytes land in `into`.
int request(distmgr *mgr, rmtclient *c, uint16_t what, const void *data, int length, char *into, int capacity,
            int *replylength) {
  char small[kShortReply + 1];
  char *buffer = into ? into : small;
  const int size = into ? capacity : kShortReply;
  distslot *slot = slotalloc(mgr, c->node, size, buffer);
  if (!slot) return kSlotLost;
  sendquery(mgr, slot, static_cast<uint16_t>(c->stream), what, length, data);
  const int state = slotwait(mgr, slot, 0);
  int n = slotresult(mgr, slot, nullptr, nullptr);  // 0 when no reply came
  if (n > size) n = size;
  slotfree(mgr, slot);
  if (replylength) *replylength = n;
  if (!into) small[n] = '\0';
  return state;
}

// The reply text of a failed request recorded as the stream's error.
void failed(kvexecctx *ctx, const char *text, int length) {
  std::string t(text, static_cast<size_t>(length > 0 ? length : 0));
  t.resize(strnlen(t.c_str(), t.size()));
  kvmod_ni()->setioerr(ctx, t.empty() ? "node disconnected" : t.c_str());
}

void *openlocal(kvexecctx *ctx, kvopeninfo *info, const rmtname &n, int *bufkb) {
  if (kvmod_ni()->openfile(ctx, info->mode, n.file.c_str()) < 0) {
    info->mode |= F_SILENT;  // the runtime has reported it
    return nullptr;
  }
  *bufkb = kLocalBufferKb;
  auto *l = new (std::nothrow) rmtclient;
  if (!l) {
    kvmod_ni()->closefile(ctx, info->mode & F_OUTPUT);
    return jobsopenfail(ctx, "out of memory");
  }
  l->output = (info->mode & F_OUTPUT) != 0;
  l->local = true;
  return l;
}

// Sends command 2 and reads the answer "stream[/kb]": the client, or null after recording why.
rmtclient *openremote(kvexecctx *ctx, distmgr *mgr, int mode, const rmtname &n, int blockkb) {
  const int capacity = std::max<int>(kShortReply, static_cast<int>(n.file.size()) + 64);
  std::string reply(static_cast<size_t>(capacity) + 1, '\0');
  distslot *slot = slotalloc(mgr, n.node, capacity, reply.data());
  if (!slot) return static_cast<rmtclient *>(jobsopenfail(ctx, "out of memory or invalid node"));
  std::string payload = std::to_string(mode) + '\0' + n.file + '\0' + std::to_string(blockkb) + '\0';
  sendquery(mgr, slot, kCodeCommand, kRmtOpen, static_cast<int>(payload.size()), payload.data());
  const int state = slotwait(mgr, slot, 0);
  const int length = slotresult(mgr, slot, nullptr, nullptr);  // 0 when no reply came
  slotfree(mgr, slot);
  reply.resize(strnlen(reply.c_str(), static_cast<size_t>(std::min(length, capacity))));
  if (state != kReplyOk) {
    failed(ctx, reply.c_str(), static_cast<int>(reply.size()));
    return nullptr;
  }
  auto *c = new (std::nothrow) rmtclient;
  if (!c) return static_cast<rmtclient *>(jobsopenfail(ctx, "out of memory"));
  c->node = n.node;
  c->output = (mode & F_OUTPUT) != 0;
  int stream = 0, kb = kMinBlockKb;
  const bool good = rmtparseblockanswer(reply, blockkb, &stream, &kb);
  c->stream = stream;
  if (!good) {
    // A block the peer chose beyond what was asked: its stream is closed again.
    if (stream > 0) request(mgr, c, kRequestClose, nullptr, 0, nullptr, 0, nullptr);
    delete c;
    return static_cast<rmtclient *>(jobsopenfail(ctx, "invalid buffer size"));
  }
  c->blocksize = kb * 1024;
  c->file = n.file;
  std::string rest;
  c->bulk = splitprefix(n.file, &rest).empty();
  return c;
}

void *rmtopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *bufkb) {
  const int mode = info->mode;
  int blockkb = *bufkb;
  const bool linebuffered = (mode & F_OUTPUT) && (mode & 0x10);
  if (blockkb < kDefaultBlockKb && !linebuffered) blockkb = kDefaultBlockKb;
  const rmtname parsed = parsename(fname);
  rmtname n = parsed;
  if (n.blockkb != 0) blockkb = n.blockkb;
  blockkb = clampkb(blockkb);
  distmgr *mgr = jobslinkmgr();
  if (!mgr && n.node != 0) return jobsopenfail(ctx, "instance manager not running");
  const int node = resolvenode(mgr, n.node);
  if (node == -2) {
    char text[48];
    std::snprintf(text, sizeof text, "invalid node number %d", n.node);
    return jobsopenfail(ctx, text);
  }
  n.node = node;
  if (islocal(mgr, node)) return openlocal(ctx, info, n, bufkb);
  rmtclient *c = openremote(ctx, mgr, mode, n, blockkb);
  if (!c) return nullptr;
  *bufkb = c->blocksize / 1024;
  ++openfiles;
  return c;
}

// The size of a file of another node (command 13), -1 when unknown.
long long remotesize(distmgr *mgr, int node, const std::string &file) {
  char reply[kShortReply + 1] = {};
  distslot *slot = slotalloc(mgr, node, kShortReply, reply);
  if (!slot) return -1;
  sendquery(mgr, slot, kCodeCommand, kRmtSize, static_cast<int>(file.size() + 1), file.c_str());
  const int state = slotwait(mgr, slot, 0);
  slotfree(mgr, slot);
  if (state != kReplyOk) return -1;
  if (!*reply) return 0;
  if (*reply == '-') return -1;
  return std::strtoll(reply, nullptr, 10);
}

// ---- Queries on the way ----

// Sends one transfer query of the stream without waiting for its answer: false when it
// could not go. A read's block stays in the buffer the link received it in.
bool sendahead(distmgr *mgr, rmtclient *c, const char *data, int length, int replysize) {
  try {
    c->pending.emplace_back();
  } catch (const std::bad_alloc &) {
    return false;
  }
  inflight &q = c->pending.back();
  if (c->output) {
    q.buffer.reset(new (std::nothrow) char[static_cast<size_t>(replysize) + 1]);
    q.slot = q.buffer ? slotalloc(mgr, c->node, replysize, q.buffer.get()) : nullptr;
  } else {
    q.slot = slotalloc(mgr, c->node, -replysize, nullptr);
  }
  if (q.slot && c->output && c->bulk && slotpins(q.slot, length)) q.frame = c->frames.take();
  int sent = 1;
  if (q.frame) {
    std::memcpy(q.frame + kFrameHeaderSize, data, static_cast<size_t>(length));
    sent = sendquerypinned(mgr, q.slot, static_cast<uint16_t>(c->stream), kRequestTransfer, length, q.frame);
  } else if (q.slot) {
    sent = sendquery(mgr, q.slot, static_cast<uint16_t>(c->stream), kRequestTransfer, length, data);
  }
  if (sent == 0) return true;
  if (q.slot) slotfree(mgr, q.slot);
  // A frame that did not go may have gone in part: it stays out of use.
  c->pending.pop_back();
  return false;
}

// The oldest query on the way, answered: its status, the length of its reply (at most
// `capacity`) and the buffer holding it.
struct answer {
  int state = kSlotLost;
  int length = 0;
  std::unique_ptr<char[]> buffer;
  int room = 0;  // bytes the buffer holds
};

answer collect(distmgr *mgr, rmtclient *c, int capacity) {
  inflight q = std::move(c->pending.front());
  c->pending.pop_front();
  answer a;
  a.state = slotwait(mgr, q.slot, 0);
  if (q.frame && a.state == kReplyOk) c->frames.give(q.frame);
  int room = 0;
  a.length = std::min(slotresult(mgr, q.slot, nullptr, &room), capacity);  // 0 when no reply came
  a.room = room;
  a.buffer = q.buffer ? std::move(q.buffer) : std::unique_ptr<char[]>(slottakebuffer(mgr, q.slot));
  if (!a.buffer) a.length = 0;  // a reply without bytes
  slotfree(mgr, q.slot);
  return a;
}

// Every query on the way answered and forgotten.
void drain(distmgr *mgr, rmtclient *c) {
  while (!c->pending.empty()) collect(mgr, c, 0);
}

// A failed query fails the stream from here on: what follows its block is never handed
// out or written as if the block had been there.
void failstream(kvexecctx *ctx, distmgr *mgr, rmtclient *c, const answer &a) {
  std::string text(a.buffer ? a.buffer.get() : "", static_cast<size_t>(a.buffer && a.length > 0 ? a.length : 0));
  text.resize(strnlen(text.c_str(), text.size()));
  c->failure = text.empty() ? "node disconnected" : text;
  kvmod_ni()->setioerr(ctx, c->failure.c_str());
  drain(mgr, c);
}

// Keeps the reads of a plain far file ahead of the reader, up to the size the file had
// when asked: never a query for bytes that are not there. The queries go in batches, half
// the blocks on the way at a time, one after the other: the far node wakes once for them
// rather than for each, and SIGPIPE is blocked once for the batch.
void readahead(distmgr *mgr, rmtclient *c) {
  if (c->pending.size() > kInFlight / 2) return;
  const distpipehold hold;
  while (c->pending.size() < kInFlight && c->requested < c->farsize) {
    if (!sendahead(mgr, c, nullptr, 0, c->blocksize)) return;
    c->requested += c->blocksize;
  }
}

int rmtread(kvexecctx *ctx, void *handle, char *buffer, int size);

// An answer's buffer becomes the local read buffer.
void keepbuffer(rmtclient *c, answer &a) {
  delete[] c->buffer;
  c->bufferroom = a.buffer ? a.room : 0;
  c->buffer = a.buffer.release();
}

// The next block read ahead: handed out as a read of the caller.
int takeahead(kvexecctx *ctx, distmgr *mgr, rmtclient *c, char *buffer, int size) {
  answer a = collect(mgr, c, c->blocksize);
  if (a.state != kReplyOk) {
    failstream(ctx, mgr, c, a);
    return -1;
  }
  if (a.length < c->blocksize) c->farsize = 0;  // the end of the file: nothing more to ask
  readahead(mgr, c);                            // the far node reads on meanwhile
  if (a.length <= size) {
    if (a.length > 0) std::memcpy(buffer, a.buffer.get(), static_cast<size_t>(a.length));
    return a.length;
  }
  keepbuffer(c, a);
  c->pos = 0;
  c->count = a.length;
  return rmtread(ctx, c, buffer, size);
}

// The oldest write on the way answered: false when it failed (the stream then fails).
bool collectwrite(kvexecctx *ctx, distmgr *mgr, rmtclient *c) {
  answer a = collect(mgr, c, kShortReply);
  if (a.state == kReplyOk) return true;
  failstream(ctx, mgr, c, a);
  return false;
}

int rmtread(kvexecctx *ctx, void *handle, char *buffer, int size) {
  auto *c = static_cast<rmtclient *>(handle);
  if (c->local) return kvmod_ni()->read_bytes(ctx, buffer, static_cast<unsigned>(size));
  if (c->count > 0) {
    const int n = std::min(size, c->count);
    std::memcpy(buffer, c->buffer + c->pos, static_cast<size_t>(n));
    c->pos += n;
    c->count -= n;
    return n;
  }
  if (!c->failure.empty()) return kvmod_ni()->setioerr(ctx, c->failure.c_str()), -1;
  distmgr *mgr = jobslinkmgr();
  if (!mgr) return jobsopenfail(ctx, "node disconnected"), -1;
  if (!c->pending.empty()) return takeahead(ctx, mgr, c, buffer, size);
  const bool direct = size >= c->blocksize;
  if (!direct && c->bufferroom < c->blocksize) {
    delete[] c->buffer;
    c->buffer = new (std::nothrow) char[static_cast<size_t>(c->blocksize)];
    c->bufferroom = c->buffer ? c->blocksize : 0;
    if (!c->buffer) {
      jobsopenfail(ctx, "out of memory");
      return -1;
    }
  }
  char *into = direct ? buffer : c->buffer;
  int length = 0;
  const int state = request(mgr, c, kRequestTransfer, nullptr, 0, into, c->blocksize, &length);
  if (state != kReplyOk) {
    failed(ctx, into, length);
    return -1;
  }
  c->requested += length;
  // A whole block of a plain file: more are likely to follow, as far as the file reaches.
  if (length == c->blocksize && c->bulk && c->farsize < 0) {
    c->farsize = std::max(remotesize(mgr, c->node, c->file), 0LL);
    readahead(mgr, c);
  }
  if (direct || length == 0) return length;
  c->pos = 0;
  c->count = length;
  return rmtread(ctx, c, buffer, size);
}

int rmtwrite(kvexecctx *ctx, void *handle, const char *data, int length) {
  auto *c = static_cast<rmtclient *>(handle);
  if (c->local) {
    if (kvmod_ni()->write_bytes(ctx, data, length) != 0 || kvmod_ni()->write_flush(ctx) != 0) return 0;
    return length > 0 ? length : 1;
  }
  if (!c->failure.empty()) return kvmod_ni()->setioerr(ctx, c->failure.c_str()), 0;
  distmgr *mgr = jobslinkmgr();
  if (!mgr) return jobsopenfail(ctx, "node disconnected"), 0;
  // Writes to a plain file stay on the way while the next ones go; any other far stream
  // has each write answered before the call returns.
  const std::size_t behind = c->bulk ? kInFlight : 0;
  for (int done = 0; done < length;) {
    const int n = std::min(length - done, c->blocksize);  // one request moves one block at most
    while (c->pending.size() >= std::max<std::size_t>(behind, 1))
      if (!collectwrite(ctx, mgr, c)) return 0;
    if (!sendahead(mgr, c, data + done, n, kShortReply)) {
      failstream(ctx, mgr, c, answer{});
      return 0;
    }
    done += n;
  }
  while (c->pending.size() > behind)
    if (!collectwrite(ctx, mgr, c)) return 0;
  return length > 0 ? length : 1;
}

int rmtskip(kvexecctx *ctx, void *handle, int count, void *value) {
  auto *c = static_cast<rmtclient *>(handle);
  if (c->local) return kvmod_ni()->skip_bytes(ctx, count, 0, value);
  distmgr *mgr = jobslinkmgr();
  for (;;) {
    const int fromlocal = std::min(count, c->count);
    c->pos += fromlocal;
    c->count -= fromlocal;
    count -= fromlocal;
    if (count <= 0) return 0;
    if (!c->failure.empty()) return kvmod_ni()->setioerr(ctx, c->failure.c_str()), -1;
    if (!mgr) return -1;
    if (c->pending.empty()) break;
    // Blocks read ahead come first: the far position is behind them.
    answer a = collect(mgr, c, c->blocksize);
    if (a.state != kReplyOk) return failstream(ctx, mgr, c, a), -1;
    if (a.length < c->blocksize) c->farsize = 0;
    keepbuffer(c, a);
    c->pos = 0;
    c->count = a.length;
    if (a.length == 0) break;
  }
  const unsigned char bytes[4] = {static_cast<unsigned char>(count >> 24), static_cast<unsigned char>(count >> 16),
                                  static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count)};
  char reply[kShortReply + 1];
  int got = 0;
  if (request(mgr, c, kRequestSkip, bytes, 4, reply, kShortReply, &got) == kReplyOk) {
    c->requested += count;
    return 0;
  }
  reply[std::min(got, kShortReply)] = '\0';
  // The runtime reads and discards instead where the far side cannot skip.
  if (std::strncmp(reply, "Incorrect option", 16) == 0) return -2;
  failed(ctx, reply, got);
  return -1;
}

int rmtclose(kvexecctx *ctx, void *handle, int mode) {
  auto *c = static_cast<rmtclient *>(handle);
  if (c->local) {
    delete c;
    return kvmod_ni()->closefile(ctx, mode & F_OUTPUT) == 0 ? 0 : -1;
  }
  --openfiles;
  distmgr *mgr = jobslinkmgr();
  // Writes still on the way must all have been done for the close to succeed.
  while (mgr && !c->pending.empty()) {
    if (c->output)
      collectwrite(ctx, mgr, c);
    else
      drain(mgr, c);
  }
  int result = -1;
  if (mgr && chnclosed(mgr, c->node) == 0) {
    result = request(mgr, c, kRequestClose, nullptr, 0, nullptr, 0, nullptr) == kReplyOk ? 0 : -1;
  } else {
    kvmod_ni()->setioerr(ctx, "node disconnected");
  }
  if (c->output && !c->failure.empty()) {
    kvmod_ni()->setioerr(ctx, c->failure.c_str());
    result = -1;
  }
  delete[] c->buffer;
  delete c;
  return result;
}

// The node and file of a name for the size, delete and move operations: false when the
// node cannot be used (mgr null and node local: the runtime's own operation).
bool namednode(const char *name, distmgr *mgr, rmtname *n) {
  *n = parsename(name);
  if (!mgr) return n->node == 0;
  const int node = resolvenode(mgr, n->node);
  if (node == -2) return false;
  n->node = node;
  return true;
}

int64_t rmtsize(kvexecctx *ctx, const char *fname) {
  distmgr *mgr = jobslinkmgr();
  rmtname n;
  if (!namednode(fname, mgr, &n)) return -1;
  if (islocal(mgr, n.node)) return kvmod_ni()->fsize(ctx, n.file.c_str());
  return remotesize(mgr, n.node, n.file);
}

// A file command that answers with a code: 0 on status 3, else the reply's code (or
// `none` when it has no text).
int codecommand(distmgr *mgr, int node, int command, const std::string &payload, int none) {
  char reply[kShortReply + 1] = {};
  distslot *slot = slotalloc(mgr, node, kShortReply, reply);
  if (!slot) return 1;
  sendquery(mgr, slot, kCodeCommand, static_cast<uint16_t>(command), static_cast<int>(payload.size()), payload.data());
  const int state = slotwait(mgr, slot, 0);
  const int length = slotresult(mgr, slot, nullptr, nullptr);  // 0 when no reply came
  slotfree(mgr, slot);
  if (state == kReplyOk) return 0;
  reply[std::min(length, kShortReply)] = '\0';
  return *reply ? std::atoi(reply) : none;
}

int rmtdelete(kvexecctx *ctx, const char *fname) {
  distmgr *mgr = jobslinkmgr();
  rmtname n;
  if (!namednode(fname, mgr, &n)) return 1;
  if (islocal(mgr, n.node)) return kvmod_ni()->fremove(ctx, n.file.c_str());
  return codecommand(mgr, n.node, kRmtDelete, n.file + '\0', 4);
}

int rmtmove(kvexecctx *ctx, const char *from, const char *to) {
  distmgr *mgr = jobslinkmgr();
  rmtname a, b;
  if (!namednode(from, mgr, &a)) return 1;
  if (!namednode(to, mgr, &b)) return 2;
  if (a.node != b.node) return -1;
  if (islocal(mgr, a.node)) return kvmod_ni()->movefile(ctx, a.file.c_str(), b.file.c_str());
  std::string resta, restb;
  const std::string prefix = splitprefix(a.file, &resta);
  if (splitprefix(b.file, &restb) != prefix) return -1;
  return codecommand(mgr, a.node, kRmtMove, prefix + '\0' + resta + '\0' + restb + '\0', 1);
}

}  // namespace

int rmtopenfiles() { return openfiles.load(); }

kviodrvop jobs_rmtops[] = {kvmod_op_open(rmtopen), kvmod_op_close(rmtclose),   kvmod_op_read(rmtread),
                           kvmod_op_skip(rmtskip), kvmod_op_write(rmtwrite),   kvmod_op_info("[node,bs]filename"),
                           kvmod_op_size(rmtsize), kvmod_op_delete(rmtdelete), kvmod_op_move(rmtmove),
                           kvmod_op_end()};

// Frames of the node link on the wire, channel writes, the strict number readers of
// system message payloads, and the node link's log.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cassert>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "distlink.h"
#include "kvplat_fd.h"
#include "kvplat_spawn.h"

void distencode(const distheader &h, unsigned char out[kFrameHeaderSize]) {
  const uint16_t fields[6] = {h.source, h.destination, h.slot, h.code, h.argument, h.length};
  for (int i = 0; i < 6; ++i) {
    out[2 * i] = static_cast<unsigned char>(fields[i] >> 8);
    out[2 * i + 1] = static_cast<unsigned char>(fields[i] & 0xff);
  }
}

distheader distdecode(const unsigned char in[kFrameHeaderSize]) {
  uint16_t f[6];
  for (int i = 0; i < 6; ++i) f[i] = static_cast<uint16_t>(in[2 * i] << 8 | in[2 * i + 1]);
  return {f[0], f[1], f[2], f[3], f[4], f[5]};
}

namespace {

// A socket send of every byte of header and payload together; never SIGPIPE.
bool sendall(int fd, const unsigned char *header, const char *payload, std::size_t length) {
  iovec parts[2] = {{const_cast<unsigned char *>(header), kFrameHeaderSize}, {const_cast<char *>(payload), length}};
  msghdr m{};
  m.msg_iov = parts;
  m.msg_iovlen = length > 0 ? 2 : 1;
  while (m.msg_iovlen > 0) {
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto done = static_cast<std::size_t>(n);
    while (m.msg_iovlen > 0 && done >= m.msg_iov[0].iov_len) {
      done -= m.msg_iov[0].iov_len;
      ++m.msg_iov;
      --m.msg_iovlen;
    }
    if (m.msg_iovlen > 0) {
      m.msg_iov[0].iov_base = static_cast<char *>(m.msg_iov[0].iov_base) + done;
      m.msg_iov[0].iov_len -= done;
    }
  }
  return true;
}

// A channel outside a manager: the whole frame before returning.
int writewhole(distchannel *chn, const unsigned char *wire, const char *bytes, std::size_t n) {
  bool ok;
  if (chn->flags & kChannelSocket) {
    ok = sendall(chn->writefd, wire, bytes, n);
  } else {
    int err = 0;  // a pipe whose reader has gone gives EPIPE, never SIGPIPE
    ok = kvplat::fd_write_all(chn->writefd, wire, kFrameHeaderSize, &err) &&
         (n == 0 || kvplat::fd_write_all(chn->writefd, bytes, n, &err));
  }
  return ok ? static_cast<int>(kFrameHeaderSize + n) : -1;
}

thread_local distpipehold *pipehold = nullptr;  // the innermost hold of this thread

// One write of a pipe, `write` a call giving bytes written or -1, that never raises
// SIGPIPE (a pipe whose reader has gone gives EPIPE): retried on EINTR; -1 with *err.
template <typename Write>
ssize_t nosigpipe(Write write, int *err) {
  for (;;) {
    ssize_t n;
    if (pipehold) {
      pipehold->block();
      n = write();
      if (n < 0) *err = errno;
    } else {
      kvplat::SigpipeGuard guard;
      n = write();
      if (n < 0) *err = errno;
    }
    if (n >= 0 || *err != EINTR) return n;
  }
}

ssize_t pipewrite(int fd, const iovec *parts, int count, int *err) {
  return nosigpipe([&] { return ::writev(fd, parts, count); }, err);
}

// Queue memory kept between bursts; more is given back once the queue is empty.
constexpr std::size_t kKeptQueueCapacity = 256 * 1024;

uint32_t ownertick(const distchannel *chn) { return chn->owner ? chn->owner->tick.load() : 0; }

// Makes the owner's dispatcher look at its channels: queued bytes to watch, or a channel
// marked closed to take down. Its own writes need no wake (it looks every round), and one
// wake in the command pipe is enough until the dispatcher has seen it.
void wakeowner(distchannel *chn) {
  distmgr *mgr = chn->owner;
  if (!mgr || indispatcher(mgr) || mgr->flushwake.exchange(true)) return;
  uint64_t wake = kCmdPipeWake;
  ssize_t n;
  do n = ::write(mgr->cmdwrite, &wake, sizeof wake);
  while (n < 0 && errno == EINTR);
}

// The connection can take no more frames: the dispatcher closes it as lost.
void markfailed(distchannel *chn) {
  std::vector<char>().swap(chn->outq);
  chn->outhead = 0;
  chn->queued = 0;  // before the flag: whoever sees the channel closed sees nothing queued
  chn->closed = 1;
  wakeowner(chn);
}

// One send of queued bytes without waiting: bytes sent, or -1 with the error.
ssize_t sendsome(distchannel *chn, const char *data, std::size_t length, int *err) {
  if (!(chn->flags & kChannelSocket)) {
    const iovec part{const_cast<char *>(data), length};
    return pipewrite(chn->writefd, &part, 1, err);
  }
  for (;;) {
    ssize_t n = ::send(chn->writefd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) {
      if (n < 0) *err = errno;
      return n;
    }
  }
}

// A frame sent at once, as far as the peer takes it without waiting: the bytes sent (the
// rest is for the queue), or -1 with the error.
ssize_t sendframe(distchannel *chn, const unsigned char *wire, const char *bytes, std::size_t n, int *err) {
  iovec parts[2] = {{const_cast<unsigned char *>(wire), kFrameHeaderSize}, {const_cast<char *>(bytes), n}};
  const int count = n > 0 ? 2 : 1;
  for (;;) {
    ssize_t sent;
    int failure = 0;
    if (chn->flags & kChannelSocket) {
      msghdr m{};
      m.msg_iov = parts;
      m.msg_iovlen = static_cast<std::size_t>(count);
      sent = ::sendmsg(chn->writefd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) failure = errno;
    } else {
      sent = pipewrite(chn->writefd, parts, count, &failure);
    }
    if (sent >= 0) return sent;
    if (failure == EINTR) continue;
    if (failure == EAGAIN || failure == EWOULDBLOCK) return 0;
    *err = failure;
    return -1;
  }
}

// The part of a frame that did not go out at once (`skip` bytes of it did), queued behind
// the `waiting` bytes before it: the frame's size, or -1 (the channel then marked closed).
int queueframe(distchannel *chn, const unsigned char *wire, const char *bytes, std::size_t n, std::size_t skip,
               std::size_t waiting, bool hold = false) {
  if (waiting + kFrameHeaderSize + n - skip > kMaxQueuedBytes) {
    distlog(2, chn->owner, "Channel %p does not take its frames: closing connection.\n", static_cast<void *>(chn));
    markfailed(chn);
    return -1;
  }
  try {
    if (chn->outhead > 0 && chn->outhead >= waiting) {  // sent bytes outweigh waiting ones
      chn->outq.erase(chn->outq.begin(), chn->outq.begin() + static_cast<std::ptrdiff_t>(chn->outhead));
      chn->outhead = 0;
    }
    chn->outq.reserve(chn->outq.size() + kFrameHeaderSize + n);
  } catch (const std::bad_alloc &) {
    distlog(0, chn->owner, "Out of memory error\n");
    if (skip > 0) markfailed(chn);  // the peer has part of the frame: nothing can follow it
    return -1;
  }
  if (skip < kFrameHeaderSize) chn->outq.insert(chn->outq.end(), wire + skip, wire + kFrameHeaderSize);
  const std::size_t frombody = skip > kFrameHeaderSize ? skip - kFrameHeaderSize : 0;
  chn->outq.insert(chn->outq.end(), bytes + frombody, bytes + n);
  if (waiting == 0) chn->stalledsince = ownertick(chn);
  if (hold && ++chn->heldframes < kHeldFrames) {
    chn->queued = chn->outq.size() - chn->outhead;
    return static_cast<int>(kFrameHeaderSize + n);
  }
  chn->heldframes = 0;
  if (!chnflush(chn)) return -1;
  if (chn->queued > 0) wakeowner(chn);
  return static_cast<int>(kFrameHeaderSize + n);
}

}  // namespace

distpipehold::distpipehold() : outer_(pipehold) { pipehold = this; }

// The hold is forgotten before the guard gives the old mask back.
distpipehold::~distpipehold() { pipehold = outer_; }

void distpipehold::block() {
  if (!guard_) guard_.emplace();
}

bool chnflush(distchannel *chn) {
  assert(chn->lock.heldhere());
  if (chn->closed) return false;
  while (chn->outhead < chn->outq.size()) {
    int err = 0;
    ssize_t n = sendsome(chn, chn->outq.data() + chn->outhead, chn->outq.size() - chn->outhead, &err);
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) break;
    if (n <= 0) {
      if (n < 0 && err != EPIPE && err != ECONNRESET)
        distlog(2, chn->owner, "Write error on a channel: closing connection.\n");
      markfailed(chn);
      return false;
    }
    chn->outhead += static_cast<std::size_t>(n);
    chn->stalledsince = ownertick(chn);
  }
  if (chn->outhead == chn->outq.size()) {
    chn->outq.clear();
    chn->outhead = 0;
    if (chn->outq.capacity() > kKeptQueueCapacity) std::vector<char>().swap(chn->outq);
  }
  chn->queued = chn->outq.size() - chn->outhead;
  return true;
}

bool chnstalled(const distchannel *chn, uint32_t now, uint32_t limit) {
  return chn->queued > 0 && now - chn->stalledsince > limit;
}

int chnwrite(distchannel *chn, const distheader &h, const void *payload, int length) {
  assert(chn->lock.heldhere());
  if (length < 0 || length > kMaxPayload || length != h.length) return -1;
  unsigned char wire[kFrameHeaderSize];
  distencode(h, wire);
  auto *bytes = static_cast<const char *>(payload);
  auto n = static_cast<std::size_t>(length);
  if (!chn->owner) return writewhole(chn, wire, bytes, n);
  if (chn->closed) return -1;
  std::size_t waiting = chn->outq.size() - chn->outhead;
  std::size_t skip = 0;  // bytes of the frame that went out at once
  // Only the dispatcher's own short frames wait for the end of its round: another
  // thread's query never waits on a round it has no part in.
  const bool hold = chn->holding && length <= kHeldFrameBytes && indispatcher(chn->owner);
  if (waiting == 0 && !hold) {
    // Nothing queued before it: the frame goes straight from the caller's bytes, and
    // only what the peer does not take yet is copied into the queue.
    int err = 0;
    const ssize_t sent = sendframe(chn, wire, bytes, n, &err);
    if (sent < 0) {
      if (err != EPIPE && err != ECONNRESET) distlog(2, chn->owner, "Write error on a channel: closing connection.\n");
      markfailed(chn);
      return -1;
    }
    skip = static_cast<std::size_t>(sent);
    if (skip == kFrameHeaderSize + n) {
      chn->stalledsince = ownertick(chn);
      return static_cast<int>(kFrameHeaderSize + n);
    }
  }
  return queueframe(chn, wire, bytes, n, skip, waiting, hold);
}

int chnwritepinned(distchannel *chn, const distheader &h, char *frame, int length) {
  assert(chn->lock.heldhere());
  if (length < 0 || length > kMaxPayload || length != h.length) return -1;
  const bool queued = chn->outq.size() != chn->outhead;
  if (!chn->owner || chn->closed || queued || !chnpinnable(chn, length))
    return chnwrite(chn, h, frame + kFrameHeaderSize, length);
  auto *wire = reinterpret_cast<unsigned char *>(frame);
  distencode(h, wire);
  const std::size_t total = kFrameHeaderSize + static_cast<std::size_t>(length);
  std::size_t sent = 0;
  while (sent < total) {
    int err = 0;
    iovec part{frame + sent, total - sent};
    const ssize_t n = nosigpipe([&] { return ::vmsplice(chn->writefd, &part, 1, SPLICE_F_NONBLOCK); }, &err);
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) break;  // the rest is queued
    if (n <= 0) {
      if (n == 0 || (err != EPIPE && err != ECONNRESET))
        distlog(2, chn->owner, "Write error on a channel: closing connection.\n");
      markfailed(chn);
      return -1;
    }
    sent += static_cast<std::size_t>(n);
  }
  chn->stalledsince = ownertick(chn);
  if (sent == total) return static_cast<int>(total);
  return queueframe(chn, wire, frame + kFrameHeaderSize, static_cast<std::size_t>(length), sent, 0);
}

void chnrelease(distchannel *chn) {
  assert(chn->lock.heldhere());
  chn->holding = false;
  if (chn->heldframes == 0) return;
  chn->heldframes = 0;
  if (chnflush(chn) && chn->queued > 0) wakeowner(chn);
}

namespace {

// Reads exactly n bytes that the non-blocking relay pipe holds: false when it did not.
bool takerelay(int relay, char *into, std::size_t n) {
  int err = 0;
  while (n > 0) {
    const long got = kvplat::fd_read(relay, into, n, &err);
    if (got <= 0) return false;
    into += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Closes the relay, whose contents are unknown, to be made anew: the next frame must
// never start with this one's bytes.
void resetrelay(int relay[2]) {
  ::close(relay[0]);
  ::close(relay[1]);
  relay[0] = relay[1] = -1;
}

// Empties the relay of the `left` bytes still in it, or resets it when they cannot be read.
void clearrelay(int relay[2], char *spare, std::size_t left) {
  if (!takerelay(relay[0], spare, left)) resetrelay(relay);
}

// One read of the disk file as the body, sent as any frame: its length or -1/-2. A read
// that fails after the relay took some bytes fails the block too: a short block would
// read as the end of the file.
int readandwrite(distchannel *chn, distheader h, int fd, int most, char *spare, int already) {
  int err = 0;
  const long n = kvplat::fd_read(fd, spare + already, static_cast<std::size_t>(most - already), &err);
  if (n < 0) return -1;
  const int length = already + static_cast<int>(n);
  h.length = static_cast<uint16_t>(length);
  return chnwrite(chn, h, spare, length) >= 0 ? length : -2;
}

// Up to `most` bytes of the file's pages into the relay: the count, and *whole when the
// count is what one read would give (all asked for, or the end of the file came first).
int filltorelay(int fd, int relay, int most, bool *whole) {
  int got = 0;
  *whole = true;
  while (got < most) {
    const ssize_t n =
        ::splice(fd, nullptr, relay, nullptr, static_cast<std::size_t>(most - got), SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
    if (n > 0) {
      got += static_cast<int>(n);
    } else if (n == 0) {
      return got;  // the end of the file
    } else if (errno != EINTR) {
      *whole = false;  // the relay is full, or the file cannot be spliced
      return got;
    }
  }
  return got;
}

}  // namespace

int chnwritefile(distchannel *chn, distheader h, int fd, int most, char *spare, int relay[2]) {
  assert(chn->lock.heldhere());
  if (most < 0 || most > kMaxPayload) return -1;
  const bool queued = chn->outq.size() != chn->outhead;
  if (!chn->owner || !chn->splicewrite || chn->closed || queued || relay[0] < 0)
    return readandwrite(chn, h, fd, most, spare, 0);
  bool whole = false;
  const int got = filltorelay(fd, relay[1], most, &whole);
  if (!whole || got == 0) {
    // What the relay took is read back; one read of the file brings the rest.
    if (!takerelay(relay[0], spare, static_cast<std::size_t>(got))) {
      resetrelay(relay);
      return -1;
    }
    if (!whole) return readandwrite(chn, h, fd, most, spare, got);
    h.length = 0;
    return chnwrite(chn, h, spare, 0) >= 0 ? 0 : -2;
  }
  h.length = static_cast<uint16_t>(got);
  unsigned char wire[kFrameHeaderSize];
  distencode(h, wire);
  int err = 0;
  const ssize_t sent = sendframe(chn, wire, nullptr, 0, &err);  // a pipe takes the header whole or not at all
  std::size_t moved = 0;
  while (sent == static_cast<ssize_t>(kFrameHeaderSize) && moved < static_cast<std::size_t>(got)) {
    const ssize_t n = nosigpipe(
        [&] {
          return ::splice(relay[0], nullptr, chn->writefd, nullptr, static_cast<std::size_t>(got) - moved,
                          SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
        },
        &err);
    if (n < 0 && err == EAGAIN) break;  // the peer takes no more now: the rest is queued
    if (n <= 0) {
      clearrelay(relay, spare, static_cast<std::size_t>(got) - moved);
      if (n == 0 || (err != EPIPE && err != ECONNRESET))
        distlog(2, chn->owner, "Write error on a channel: closing connection.\n");
      markfailed(chn);
      return -2;
    }
    moved += static_cast<std::size_t>(n);
  }
  const std::size_t left = static_cast<std::size_t>(got) - moved;
  if (sent < 0) {
    clearrelay(relay, spare, left);
    if (err != EPIPE && err != ECONNRESET) distlog(2, chn->owner, "Write error on a channel: closing connection.\n");
    markfailed(chn);
    return -2;
  }
  chn->stalledsince = ownertick(chn);
  if (left == 0) return got;
  // The body's unsent end goes where chnwrite would have put it: read out of the relay
  // into the spare at its own place, then queued behind what went.
  if (!takerelay(relay[0], spare + moved, left)) {
    resetrelay(relay);
    distlog(2, chn->owner, "Write error on a channel: closing connection.\n");
    markfailed(chn);
    return -2;
  }
  const std::size_t skip = static_cast<std::size_t>(sent) + moved;
  return queueframe(chn, wire, spare, static_cast<std::size_t>(got), skip, 0) >= 0 ? got : -2;
}

// ---- Bodies parked in the relay -------------------------------------------------------

namespace {

// Room for a block of 63 KB at any offset of a file (17 pages), where the system gives it.
constexpr int kRelayPipeBytes = 128 * 1024;

// Every byte of `length` at `data` into the disk file fd: false when it takes no more.
bool writefile(int fd, const char *data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool distrelay(distmgr *mgr) {
  if (mgr->relay[0] >= 0) return true;
  if (::pipe2(mgr->relay, O_CLOEXEC | O_NONBLOCK) != 0) {
    mgr->relay[0] = mgr->relay[1] = -1;
    return false;
  }
  ::fcntl(mgr->relay[1], F_SETPIPE_SZ, kRelayPipeBytes);
  return true;
}

int distpark(distmgr *mgr, int fd, int length, char *into) {
  assert(indispatcher(mgr));
  if (mgr->parkedbody != 0 || length <= 0 || !distrelay(mgr)) return 0;
  int moved = 0;
  while (moved < length) {
    const ssize_t n = ::splice(fd, nullptr, mgr->relay[1], nullptr, static_cast<std::size_t>(length - moved),
                               SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the relay is full, or the channel cannot be spliced
    moved += static_cast<int>(n);
  }
  if (moved == length) {
    mgr->parkedbody = length;
    return length;
  }
  if (takerelay(mgr->relay[0], into, static_cast<std::size_t>(moved))) return moved;
  // Bytes of the frame are lost between the two pipes: the channel cannot go on.
  resetrelay(mgr->relay);
  return -1;
}

int distsinkbody(distmgr *mgr, distmsg *msg, int fd) {
  assert(indispatcher(mgr));
  const int length = msg->length;
  if (mgr->parkedbody == 0 || msg != mgr->current || mgr->parkedbody != length)
    return writefile(fd, msg->payload, static_cast<std::size_t>(length)) ? length : -1;
  mgr->parkedbody = 0;
  int written = 0;
  while (written < length) {
    const ssize_t n = ::splice(mgr->relay[0], nullptr, fd, nullptr, static_cast<std::size_t>(length - written), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      written += static_cast<int>(n);
      continue;
    }
    // A file that cannot be spliced into takes the body written; one that takes no more
    // fails it, and the relay is emptied for the next frame.
    if (written == 0 && takerelay(mgr->relay[0], msg->payload, static_cast<std::size_t>(length)))
      return writefile(fd, msg->payload, static_cast<std::size_t>(length)) ? length : -1;
    clearrelay(mgr->relay, msg->payload, static_cast<std::size_t>(length - written));
    return -1;
  }
  return length;
}

void distunpark(distmgr *mgr) {
  if (mgr->parkedbody == 0) return;
  clearrelay(mgr->relay, mgr->current->payload, static_cast<std::size_t>(mgr->parkedbody));
  mgr->parkedbody = 0;
}

long distparsenum(const char *text, std::size_t length, long max) {
  if (length == 0 || text[0] < '0' || text[0] > '9') return -1;
  long value = -1;
  auto [end, ec] = std::from_chars(text, text + length, value);
  if (ec != std::errc() || end != text + length || value > max) return -1;
  return value;
}

bool distparsekeepalive(const char *text, std::size_t length, int *tolerance, int *period) {
  const char *slash = static_cast<const char *>(std::memchr(text, '/', length));
  if (!slash) return false;
  std::size_t left = static_cast<std::size_t>(slash - text);
  long t = distparsenum(text, left, 0x7fffffff);
  long p = distparsenum(slash + 1, length - left - 1, 0x7fffffff);
  if (t < 0 || p < 0) return false;
  *tolerance = static_cast<int>(t);
  *period = static_cast<int>(p);
  return true;
}

// ---- Log ---------------------------------------------------------------------------

namespace {

std::atomic<int> log_level{1};
std::mutex log_lock;  // the callback and its data
distlogcb log_callback = nullptr;
void *log_data = nullptr;

}  // namespace

void distsetloglevel(int level) { log_level = level; }
int distloglevel() { return log_level; }

void distsetlogcb(void *data, distlogcb callback) {
  std::lock_guard<std::mutex> guard(log_lock);
  log_callback = callback;
  log_data = data;
}

int distformat(char *line, const distmgr *mgr, const char *format, va_list args) {
  int node = -3;
  if (mgr) {
    int own = mgr->ownnum;
    node = own == kNodeUnnumbered ? -1 : own == kNodeReserved ? -2 : own;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char when[64];
  std::strftime(when, sizeof when, "%d/%m/%y %H:%M:%S ", &local);
  int used = std::snprintf(line, kLogLineSize, "M%d %s[%d] ", static_cast<int>(::getpid()), when, node);
  int text = std::vsnprintf(line + used, static_cast<std::size_t>(kLogLineSize - used), format, args);
  if (text < 0) text = 0;
  if (used + text < kLogLineSize) return used + text;
  // Cut: the line ends in two full stops and a newline within the buffer.
  std::memcpy(line + kLogLineSize - 4, "..\n", 4);
  return kLogLineSize - 1;
}

void distlog(int level, const distmgr *mgr, const char *format, ...) {
  if (level >= log_level) return;
  char line[kLogLineSize];
  va_list args;
  va_start(args, format);
  int length = distformat(line, mgr, format, args);
  va_end(args);
  std::lock_guard<std::mutex> guard(log_lock);
  if (log_callback) {
    log_callback(0, log_data, line, length);
  } else {
    int err = 0;
    kvplat::fd_write_all(2, line, static_cast<std::size_t>(length), &err);
  }
}

void distlogerror(const distmgr *mgr, int err) {
  char text[256];
  const char *message = kvplat::error_text(err, text, sizeof text);
  std::string clean(message);
  while (!clean.empty() &&
         (clean.back() == ' ' || clean.back() == '\n' || clean.back() == '\r' || clean.back() == '\t'))
    clean.pop_back();
  for (char &c : clean)
    if (static_cast<unsigned char>(c) > 127) c = '?';
  distlog(0, mgr, "%s\n", clean.c_str());
}

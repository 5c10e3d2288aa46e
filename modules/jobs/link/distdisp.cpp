// The node-link dispatcher: one poll over the command pipe, the keepalive timer and
// every channel; frame routing, system messages, internal commands, keepalive, and the
// attach, detach and kill procedures that change the tree.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <cassert>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <new>

#include "distlink.h"

namespace {

constexpr int kBufferStep = 2048;

// An internal command: posted by another thread, run by the dispatcher. The record
// lives on the poster's stack and goes as soon as the poster sees the result: the result
// travels through a promise, whose shared state outlives the record.
struct distcmdrec {
  uint32_t command;
  std::promise<int32_t> done;
  uint64_t argument;
};

struct timerpair {
  int tolerance, period;
};

int roundup(int n) { return (n + kBufferStep - 1) / kBufferStep * kBufferStep; }

// A system message or command frame from this node on a channel (caller holds neither
// the channel lock nor needs the manager lock). 0 written, 1 failed; 0 when closed.
int sendframe(distmgr *mgr, distchannel *chn, uint16_t dest, uint16_t code, uint16_t arg, int length,
              const void *payload) {
  std::lock_guard<distmutex> guard(chn->lock);
  if (chn->closed) return 0;
  distheader h{mgr->ownnum, dest, kNoSlot, code, arg, static_cast<uint16_t>(length)};
  return chnwrite(chn, h, payload, length) >= 0 ? 0 : 1;
}

int numbertext(char *out, int value) {
  auto [end, ec] = std::to_chars(out, out + 16, value);
  return ec == std::errc() ? static_cast<int>(end - out) : 0;
}

// ---- Closing channels ------------------------------------------------------------------

// The connection of wait entry i ended (or was closed on purpose): waiting queries fail,
// routes through it go, the entry leaves the set. REQUIRES: the manager lock.
void chnbroken(distmgr *mgr, std::size_t i) {
  assert(mgr->lock.heldhere());
  auto &waits = *mgr->waits;
  distchannel *chn = waits[i].channel;
  waits.erase(waits.begin() + static_cast<std::ptrdiff_t>(i));
  if (!chn) return;
  ++chn->use;
  failchannelslots(mgr, chn);
  chn->closed = 1;
  --chn->use;
  bool parentlost = chn == mgr->parentchn && mgr->ownnum != 0;
  if (chn->use > 0) {
    distlog(3, mgr, "Channel %p waiting for deletion (%d).\n", static_cast<void *>(chn), chn->use);
    for (std::size_t n = 0; n < mgr->nodes.size(); ++n) {
      distnode &entry = mgr->nodes[n];
      if (entry.channel == chn && entry.route && entry.number == n && static_cast<int>(n) != mgr->parentnum)
        delroute(mgr, static_cast<int>(n));
    }
  } else {
    delchannel(mgr, chn);
  }
  if (parentlost) {
    // An instance without its parent has nothing left to do.
    mgr->waits->resize(1);
    mgr->stop = true;
  }
}

// ---- Keepalive -----------------------------------------------------------------------

// The keepalive marker: silent channels are lost, a silent parent is pinged.
void onmarker(distmgr *mgr) {
  uint32_t now = mgr->tick;
  uint32_t limit, perperiod;
  {
    std::lock_guard<std::mutex> guard(mgr->kalock);
    limit = mgr->silencelimit;
    perperiod = mgr->ticksperperiod;
  }
  distlog(5, mgr, "Timer signal - time %d\n", static_cast<int>(now));
  auto &waits = *mgr->waits;
  for (std::size_t i = 1; i < waits.size(); ++i) {
    distwait &w = waits[i];
    // Silent for too long, or not taking the frames sent to it for as long.
    if (limit > 0 && w.keepalive && w.channel && (now - w.lastactivity > limit || chnstalled(w.channel, now, limit))) {
      distlog(3, mgr, "Lost connection to channel %d\n", static_cast<int>(i));
      w.lost = true;
    }
  }
  if (mgr->ownnum == 0 || mgr->ownnum == kNodeUnnumbered || !mgr->parentchn || perperiod == 0) return;
  for (std::size_t i = 1; i < waits.size(); ++i) {
    distwait &w = waits[i];
    if (w.channel != mgr->parentchn || w.lost || now - w.lastactivity < perperiod) continue;
    distnode *parent = distfindnode(mgr, mgr->parentnum);
    if (!parent || !parent->channel ||
        sendframe(mgr, parent->channel, mgr->parentnum, kCodeSystem, kSysPing, 0, nullptr) != 0)
      w.lost = true;
  }
}

void stoptimer(distmgr *mgr) {
  if (mgr->timerfd < 0) return;
  ::close(mgr->timerfd);
  mgr->timerfd = -1;
  distlog(3, mgr, "KeepAlive timer stopped\n");
}

// ---- System messages -----------------------------------------------------------------

void reply(distmgr *mgr, const distmsg *msg, int status, const char *text) { sendreply(mgr, msg, status, -1, text); }

void grantnumber(distmgr *mgr, distmsg *msg, distchannel *arrival) {
  if (mgr->ownnum != 0) return reply(mgr, msg, kReplyError, "not root node");
  int number = newnodenum(mgr);  // takes the lock itself
  if (number < 0) return reply(mgr, msg, kReplyError, "too many nodes");
  {
    std::lock_guard<distmutex> guard(mgr->lock);
    if (addroute(mgr, number, arrival) != 0) {
      freenodenum(mgr, number);
      return reply(mgr, msg, kReplyError, "too many nodes");
    }
  }
  char text[16];
  sendreply(mgr, msg, kReplyNumber, numbertext(text, number), text);
}

// A number given back: released only when it was routed through the channel it came on.
void releasenumber(distmgr *mgr, const distmsg *msg, distchannel *arrival) {
  if (mgr->ownnum != 0) return;
  std::lock_guard<distmutex> guard(mgr->lock);
  long number = distparsenum(msg->payload, msg->length, static_cast<long>(mgr->nodes.size()) - 1);
  distnode *entry = number >= 1 ? distfindnode(mgr, static_cast<int>(number)) : nullptr;
  if (!entry || entry->channel != arrival) {
    distlog(2, mgr, "Number release ignored (%d).\n", static_cast<int>(number));
    return;
  }
  delroute(mgr, static_cast<int>(number));
}

void setnumber(distmgr *mgr, distmsg *msg, distchannel *arrival) {
  if (mgr->ownnum != kNodeUnnumbered) return reply(mgr, msg, kReplyError, "node number already set");
  if (msg->destination == 0 || msg->destination >= kNodeReserved || msg->source >= kNodeReserved ||
      msg->source == msg->destination || arrival != mgr->parentchn)
    return reply(mgr, msg, kReplyError, "operation not allowed");
  {
    std::lock_guard<distmutex> guard(mgr->lock);
    mgr->ownnum = msg->destination;
    mgr->parentnum = msg->source;
    if (mgr->parentnum != 0) {
      distnode *root = distfindnode(mgr, 0);
      if (root && root->channel) addroute(mgr, mgr->parentnum, root->channel);
    }
  }
  reply(mgr, msg, kReplyOk, nullptr);
}

void takekeepalive(distmgr *mgr, distmsg *msg) {
  int channels;
  {
    std::lock_guard<distmutex> guard(mgr->lock);
    channels = mgr->channelcount;
  }
  if (mgr->ownnum == 0 || mgr->ownnum == kNodeUnnumbered || channels != 1)
    return reply(mgr, msg, kReplyError, "operation not allowed");
  int tolerance, period;
  if (!distparsekeepalive(msg->payload, msg->length, &tolerance, &period))
    return reply(mgr, msg, kReplyError, "invalid KA timing");
  if (changetimer(mgr, period, tolerance) != 0) return reply(mgr, msg, kReplyError, "changetimer failed");
  reply(mgr, msg, kReplyOk, nullptr);
}

void systemmessage(distmgr *mgr, distmsg *msg, distchannel *arrival) {
  switch (static_cast<uint16_t>(msg->argument)) {
    case kSysNumberRequest:
      return grantnumber(mgr, msg, arrival);
    case kSysNumberRelease:
      return releasenumber(mgr, msg, arrival);
    case kSysSetNumber:
      return setnumber(mgr, msg, arrival);
    case kSysKeepalive:
      return takekeepalive(mgr, msg);
    case kSysPing:
      return reply(mgr, msg, kReplyOk, nullptr);
    default:
      return reply(mgr, msg, kReplyError, "unknown message flag");
  }
}

// ---- Frames ----------------------------------------------------------------------------

// A frame for this node.
void takeframe(distmgr *mgr, distmsg *msg, distchannel *arrival) {
  uint16_t code = msg->code;
  if (code == kCodeSystem) return systemmessage(mgr, msg, arrival);
  if (code == kCodeCommand) {
    if (!queuecommand(mgr, msg)) reply(mgr, msg, kReplyError, "Out of memory error");
    return;
  }
  if (code == kCodeReply) {
    distslot *slot;
    {
      std::lock_guard<distmutex> guard(mgr->lock);
      slot = findreplyslot(mgr, msg->slot, msg->source);
    }
    if (slot) deliverreply(mgr, slot, msg);
    return;
  }
  diststream stream;
  if (code <= kCodeLastStream && code < mgr->streams.size()) stream = mgr->streams[code];
  if (stream.node == kNodeUnnumbered || !stream.handler) return reply(mgr, msg, kReplyError, "unknown message flag");
  stream.handler(mgr, stream.data, msg);
}

// A frame for another node: written on, or answered as unreachable.
void forward(distmgr *mgr, distmsg *msg) {
  distchannel *out = nullptr;
  {
    std::lock_guard<distmutex> guard(mgr->lock);
    distnode *dest = distfindnode(mgr, msg->destination);
    if (dest && dest->channel && !dest->channel->closed) out = dest->channel;
    if (out && msg->code == kCodeSystem && static_cast<uint16_t>(msg->argument) == kSysNumberRelease) {
      long number = distparsenum(msg->payload, msg->length, static_cast<long>(mgr->nodes.size()) - 1);
      if (number >= 1 && number != mgr->ownnum && distfindnode(mgr, static_cast<int>(number)))
        delroute(mgr, static_cast<int>(number));
    }
    if (out && msg->code == kCodeReply && msg->argument == kReplyNumber) {
      long number = distparsenum(msg->payload, msg->length, kNodeReserved - 1);
      if (number >= 1 && number != mgr->ownnum) {
        distnode *old = distfindnode(mgr, static_cast<int>(number));
        if (!old || old->channel != out) {
          if (old) {
            distlog(2, mgr, "Redefining route to %d.\n", static_cast<int>(number));
            delnode(mgr, static_cast<int>(number));
          }
          addroute(mgr, static_cast<int>(number), out);
        }
      }
    }
  }
  if (!out) {
    if (msg->code != kCodeReply) reply(mgr, msg, kReplyUnreachable, "destination unreachable");
    return;
  }
  bool written;
  {
    std::lock_guard<distmutex> guard(out->lock);
    distheader h{msg->source, msg->destination, msg->slot, msg->code, static_cast<uint16_t>(msg->argument),
                 msg->length};
    written = !out->closed && chnwrite(out, h, msg->payload, msg->length) >= 0;
  }
  // The way on was lost with this frame: its sender waits for no answer in vain.
  if (!written && msg->code != kCodeReply) reply(mgr, msg, kReplyUnreachable, "destination unreachable");
}

// A whole frame read from wait entry i. False when the entry went away.
bool onframe(distmgr *mgr, std::size_t i) {
  distwait &w = (*mgr->waits)[i];
  distchannel *arrival = w.channel;
  distheader h = distdecode(w.header);
  distmsg *msg = mgr->current;
  if (h.length > 0) {
    // The entry's buffer holds the body: it becomes the message's, and the message's
    // old one takes the entry's next body.
    char *filled = w.body.release();
    const auto filledcapacity = static_cast<int32_t>(w.bodycapacity);
    w.body.reset(msg->payload);
    w.bodycapacity = static_cast<std::size_t>(msg->capacity);
    msg->payload = filled;
    msg->capacity = filledcapacity;
  }
  msg->payload[h.length] = '\0';
  msg->source = h.source;
  msg->destination = h.destination;
  msg->slot = h.slot;
  msg->code = h.code;
  msg->argument = static_cast<int16_t>(h.argument);
  msg->length = h.length;
  msg->channel = arrival;

  bool isparent = arrival == mgr->parentchn && mgr->ownnum != 0;
  if (h.code == kCodeSystem && (h.argument == kSysDetach || (h.argument == kSysKill && isparent))) {
    if (h.argument == kSysKill) distlog(2, mgr, "Killed!\n");
    std::lock_guard<distmutex> guard(mgr->lock);
    chnbroken(mgr, i);
    return false;
  }
  w.lastactivity = mgr->tick;
  {
    // On a child's channel only a source routed through it is believed. The parent's
    // channel brings frames of the whole rest of the tree, known here or not.
    std::lock_guard<distmutex> guard(mgr->lock);
    distnode *source = distfindnode(mgr, h.source);
    bool believed = isparent || (mgr->ownnum != kNodeUnnumbered && source && source->channel == arrival);
    if (!believed) {
      distlog(0, mgr, "Frame from %d dropped: not routed through channel %p.\n", h.source,
              static_cast<void *>(arrival));
      return true;
    }
  }
  if (h.destination == mgr->ownnum || mgr->ownnum == kNodeUnnumbered)
    takeframe(mgr, msg, arrival);
  else
    forward(mgr, msg);
  return true;
}

enum class readresult { pending, frame, ended };

// A frame whose body may stay in the kernel until its handler writes it to a disk file:
// a large one of this node's stream that sinks its owner's bodies so.
bool sinkable(const distmgr *mgr, const distheader &h) {
  if (h.length <= kHeldFrameBytes || mgr->ownnum == kNodeUnnumbered || h.destination != mgr->ownnum) return false;
  if (h.code < 1 || h.code > kCodeLastStream || h.code >= mgr->streams.size()) return false;
  const diststream &stream = mgr->streams[h.code];
  return stream.sinkfd >= 0 && stream.node == h.source && stream.handler;
}

// Room in the entry's body buffer for `length` bytes and a NUL: false when out of memory.
// Never less than the message's first buffer, which handlers may count on.
bool makeroom(distwait &w, std::size_t length) {
  if (length + 1 <= w.bodycapacity) return true;
  const auto capacity = static_cast<std::size_t>(std::max(kMessageBufferBytes, roundup(static_cast<int>(length) + 1)));
  char *bigger = new (std::nothrow) char[capacity];
  if (!bigger) return false;
  w.body.reset(bigger);
  w.bodycapacity = capacity;
  return true;
}

// Reads what the entry's descriptor holds, without blocking, towards the next frame.
// `first`: poll reported the descriptor ready (so a read of nothing is the end).
// A frame's header and body are read in one call as far as the descriptor holds them,
// and bytes known to be there from an earlier call are not asked for again.
readresult readsome(distmgr *mgr, distwait &w, bool first) {
  int available = w.known;
  w.known = 0;
  if (available <= 0 && ::ioctl(w.fd, FIONREAD, &available) != 0) available = 0;
  if (available <= 0 && !first) return readresult::pending;
  for (;;) {
    char *into;
    std::size_t need;
    if (!w.inbody) {
      into = reinterpret_cast<char *>(w.header) + w.headerfill;
      need = kFrameHeaderSize - w.headerfill;
    } else {
      into = w.body.get() + w.bodyfill;
      need = w.bodylength - w.bodyfill;
    }
    if (available > 0) need = std::min(need, static_cast<std::size_t>(available));
    ssize_t n = ::read(w.fd, into, need);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return readresult::pending;
    if (n <= 0) {
      if (n < 0 && errno != EPIPE && errno != ECONNRESET)
        distlog(2, mgr, "Read error on a pipe: closing connection.\n");
      return readresult::ended;  // end of file, also inside a frame
    }
    if (available > 0) available -= static_cast<int>(n);
    if (!w.inbody) {
      w.headerfill += static_cast<std::size_t>(n);
      if (w.headerfill < kFrameHeaderSize) {
        if (available > 0) continue;
        return readresult::pending;
      }
      distheader h = distdecode(w.header);
      if (!makeroom(w, h.length)) {
        distlog(0, mgr, "Out of memory error.\n");
        return readresult::ended;
      }
      w.bodylength = h.length;
      w.bodyfill = 0;
      w.inbody = h.length > 0;
      if (w.inbody && available >= static_cast<int>(h.length) && sinkable(mgr, h)) {
        const int parked = distpark(mgr, w.fd, h.length, w.body.get());
        if (parked < 0) {
          distlog(2, mgr, "Read error on a pipe: closing connection.\n");
          return readresult::ended;
        }
        available -= parked;
        w.bodyfill = static_cast<std::size_t>(parked);
      }
    } else {
      w.bodyfill += static_cast<std::size_t>(n);
    }
    if (w.inbody && w.bodyfill < w.bodylength) {
      if (available > 0) continue;  // the rest of the frame may be there already
      return readresult::pending;
    }
    w.inbody = false;
    w.headerfill = 0;
    w.known = available;
    return readresult::frame;
  }
}

// ---- Internal commands -----------------------------------------------------------------

int detachparent(distmgr *mgr);

// Runs one internal command. REQUIRES: the manager lock.
int runcommand(distmgr *mgr, uint32_t command, uint64_t argument) {
  assert(mgr->lock.heldhere());
  auto &waits = *mgr->waits;
  switch (command) {
    case kCmdAddChannel: {
      auto *chn = reinterpret_cast<distchannel *>(argument);
      try {
        distwait w;
        w.fd = chn->readfd;
        w.channel = chn;
        w.lastactivity = mgr->tick;
        waits.push_back(std::move(w));
      } catch (const std::bad_alloc &) {
        return -1;
      }
      return 0;
    }
    case kCmdRemoveChannel:
      for (std::size_t i = 1; i < waits.size(); ++i)
        if (waits[i].channel && waits[i].channel->readfd == static_cast<int>(argument)) {
          waits.erase(waits.begin() + static_cast<std::ptrdiff_t>(i));
          return 0;
        }
      return 1;
    case kCmdAddStream:
      return addstream(mgr, *reinterpret_cast<const diststream *>(argument));
    case kCmdDelStream:
      return delstream(mgr, static_cast<int>(argument));
    case kCmdDelNodeStreams:
      delnodestreams(mgr, static_cast<int>(argument));
      return 0;
    case kCmdStop:
      waits.resize(1);
      mgr->stop = true;
      return 0;
    case kCmdChangeTimer: {
      auto *pair = reinterpret_cast<const timerpair *>(argument);
      if (mgr->ownnum != 0 || waits.size() != 1) return -1;
      return changetimer(mgr, pair->period, pair->tolerance);
    }
    case kCmdNoKeepalive:
      for (std::size_t i = 1; i < waits.size(); ++i)
        if (waits[i].channel == reinterpret_cast<distchannel *>(argument)) {
          waits[i].keepalive = 0;
          return 0;
        }
      return -1;
    case kCmdDetachParent:
      return detachparent(mgr);
    case kCmdCountUse: {
      auto *r = reinterpret_cast<distcount *>(argument);
      return countuse(mgr, r->node, &r->streams, &r->slots);
    }
    case kCmdEnsureRoute: {
      int node = static_cast<int>(static_cast<int64_t>(argument));
      if (node < 1 || node >= static_cast<int>(mgr->nodes.size())) return -1;
      return ensureroute(mgr, node) < 0 ? -1 : 0;
    }
    default:
      distlog(0, mgr, "Dispatcher has received an invalid command (%d/%p/%p)\n", static_cast<int>(command), nullptr,
              reinterpret_cast<void *>(argument));
      return -1;
  }
}

// The command pipe is readable: false on an internal error (logged).
bool oncommandpipe(distmgr *mgr) {
  uint64_t value = 0;
  ssize_t n;
  do n = ::read(mgr->cmdread, &value, sizeof value);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof value) || value == 0) {
    if (n < 0) distlogerror(mgr, errno);
    distlog(0, mgr, "Internal error (dispatch)\n");
    return false;
  }
  if (value == kCmdPipeTick) {
    std::lock_guard<distmutex> guard(mgr->lock);
    onmarker(mgr);
    return true;
  }
  if (value == kCmdPipeWake) return true;  // retired channels are dropped every round
  auto *rec = reinterpret_cast<distcmdrec *>(value);
  int result;
  {
    std::lock_guard<distmutex> guard(mgr->lock);
    result = runcommand(mgr, rec->command, rec->argument);
  }
  rec->done.set_value(result);
  return true;
}

// Frees channels that other threads unlinked. REQUIRES: the manager lock.
void dropretired(distmgr *mgr) {
  assert(mgr->lock.heldhere());
  for (int node : mgr->closingnodes) delnodestreams(mgr, node);
  mgr->closingnodes.clear();
  for (distchannel *chn : mgr->retired) {
    auto &waits = *mgr->waits;
    for (std::size_t i = 1; i < waits.size(); ++i)
      if (waits[i].channel == chn) waits[i].channel = nullptr;
    ::close(chn->readfd);
    if (chn->writefd != chn->readfd) ::close(chn->writefd);
    delete chn;
  }
  mgr->retired.clear();
}

// Channels whose peer takes more of their queued frames now. A channel retired since the
// poll set was made has left the wait set and is skipped.
void onflush(distmgr *mgr, const std::vector<pollfd> &fds, std::size_t first,
             const std::vector<distchannel *> &flushing) {
  for (std::size_t k = 0; k < flushing.size(); ++k) {
    if (!fds[first + k].revents) continue;
    distchannel *chn = flushing[k];
    const auto &waits = *mgr->waits;
    bool listed = std::any_of(waits.begin() + 1, waits.end(), [chn](const distwait &w) { return w.channel == chn; });
    if (!listed) continue;
    std::lock_guard<distmutex> guard(chn->lock);
    chnflush(chn);
  }
}

void ontimer(distmgr *mgr) {
  uint64_t expirations = 0;
  if (::read(mgr->timerfd, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations)) return;
  for (uint64_t k = 0; k < std::min<uint64_t>(expirations, 64); ++k) katick(mgr);
}

// The channel pass: every entry with news, in order; entries that ended are closed.
void onchannels(distmgr *mgr, const std::vector<pollfd> &fds, std::size_t firstchannel) {
  auto &waits = *mgr->waits;
  std::size_t polled = fds.size() - firstchannel;
  std::vector<int> ready(polled);
  std::vector<distwait *> entries(polled);
  for (std::size_t k = 0; k < polled; ++k) {
    ready[k] = fds[firstchannel + k].revents;
    entries[k] = &waits[k + 1];
  }
  // Entries move when others are removed: walk by identity of the channel.
  std::vector<distchannel *> order;
  for (std::size_t k = 0; k < polled; ++k) order.push_back(ready[k] ? entries[k]->channel : nullptr);
  for (std::size_t k = 0; k < polled; ++k) {
    distchannel *chn = order[k];
    if (!chn) continue;
    bool first = true;
    {
      std::lock_guard<distmutex> guard(chn->lock);
      chn->holding = true;
    }
    for (;;) {
      std::size_t i = 1;
      while (i < mgr->waits->size() && (*mgr->waits)[i].channel != chn) ++i;
      if (i >= mgr->waits->size() || mgr->stop) break;
      distwait &w = (*mgr->waits)[i];
      if (w.lost || chn->closed) break;
      readresult r = readsome(mgr, w, first);
      first = false;
      if (r == readresult::pending) break;
      if (r == readresult::ended) {
        std::lock_guard<distmutex> guard(mgr->lock);
        chnbroken(mgr, i);
        break;
      }
      const bool kept = onframe(mgr, i);
      distunpark(mgr);  // a body its handler did not take
      if (!kept) break;
    }
    // The replies held for the round go out, unless the channel has gone with it.
    if (std::any_of(waits.begin() + 1, waits.end(), [chn](const distwait &w) { return w.channel == chn; })) {
      std::lock_guard<distmutex> guard(chn->lock);
      chnrelease(chn);
    }
  }
  // Entries marked lost, closed elsewhere, or whose channel went away.
  std::lock_guard<distmutex> guard(mgr->lock);
  for (std::size_t i = mgr->waits->size(); i-- > 1;) {
    distwait &w = (*mgr->waits)[i];
    if (!w.channel)
      mgr->waits->erase(mgr->waits->begin() + static_cast<std::ptrdiff_t>(i));
    else if (w.lost || w.channel->closed)
      chnbroken(mgr, i);
  }
}

// Answers commands still in the pipe once the dispatcher has stopped taking them.
void drainpipe(distmgr *mgr) {
  pollfd p{mgr->cmdread, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    uint64_t value = 0;
    if (::read(mgr->cmdread, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) break;
    if (value == kCmdPipeTick || value == kCmdPipeWake || value == 0) continue;
    auto *rec = reinterpret_cast<distcmdrec *>(value);
    rec->done.set_value(-1);
  }
}

void dispatchend(distmgr *mgr) {
  distlog(3, mgr, "Dispatcher %p leaving\n", static_cast<void *>(mgr));
  {
    std::lock_guard<std::mutex> guard(mgr->kalock);
    stoptimer(mgr);
  }
  stopqueuemgr(mgr);
  for (int n = static_cast<int>(mgr->streams.size()) - 1; n >= 0; --n) {
    diststream s = mgr->streams[static_cast<std::size_t>(n)];
    if (!s.handler) continue;
    s.handler(mgr, s.data, distmsgclosed());
    if (n > 0) mgr->streams[static_cast<std::size_t>(n)] = diststream{};
  }
  // The streams closed, none of their requests waits any more: every later reply is in.
  sendlatereplies(mgr);
  {
    std::lock_guard<distmutex> guard(mgr->lock);
    // No reply can come any more: nobody waits for one forever.
    for (distchannel *chn = mgr->channels; chn; chn = chn->next) failchannelslots(mgr, chn);
    dropretired(mgr);
    mgr->running = false;
    delete mgr->waits;
    mgr->waits = nullptr;
    delete[] mgr->current->payload;
    delete mgr->current;
    mgr->current = nullptr;
  }
  drainpipe(mgr);
}

// Sets up the dispatcher's data: false when it cannot run (logged).
bool dispatchstart(distmgr *mgr) {
  distlog(3, mgr, "Starting dispatcher %p...\n", static_cast<void *>(mgr));
  try {
    mgr->waits = new std::vector<distwait>(1);
    mgr->current = new distmsg{};
    mgr->current->payload = new char[kMessageBufferBytes];
    mgr->current->capacity = kMessageBufferBytes;
  } catch (const std::bad_alloc &) {
    distlog(0, mgr, "Out of memory error\n");
    if (mgr->current) delete mgr->current;
    delete mgr->waits;
    mgr->waits = nullptr;
    mgr->current = nullptr;
    return false;
  }
  (*mgr->waits)[0].fd = mgr->cmdread;
  if (mgr->parentchn) {
    distwait &w = mgr->waits->emplace_back();
    w.fd = mgr->parentchn->readfd;
    w.channel = mgr->parentchn;
  }
  mgr->dispatcherid = std::this_thread::get_id();
  mgr->running = true;
  if (changetimer(mgr, 60, 2) != 0) {
    distlog(0, mgr, "Cannot start timer\n");
    return false;
  }
  mgr->cmdhandler = mgr->streams[0].handler;
  mgr->cmddata = mgr->streams[0].data;
  if (!startqueuemgr(mgr)) {
    distlog(0, mgr, "Cannot start queue manager\n");
    std::lock_guard<std::mutex> guard(mgr->kalock);
    stoptimer(mgr);
    return false;
  }
  if (mgr->streams[0].handler) mgr->streams[0].handler(mgr, mgr->streams[0].data, distmsgstart());
  distlog(3, mgr, "Dispatcher %p running.\n", static_cast<void *>(mgr));
  return true;
}

int detachparent(distmgr *mgr) {
  if (mgr->ownnum == 0) return 0;
  int streams = 0, slots = 0;
  countuse(mgr, -1, &streams, &slots);
  if (mgr->channelcount > 1 || streams > 0 || slots > 0) {
    distlog(0, mgr, "Detach rejected (chns=%d slots=%d streams=%d)\n", mgr->channelcount, slots, streams);
    return -1;
  }
  for (std::size_t n = 0; n < mgr->nodes.size(); ++n) {
    distnode &entry = mgr->nodes[n];
    if (entry.number != n || static_cast<int>(n) == mgr->ownnum) continue;
    if (entry.route) entry.refs = 0;
    if (entry.route)
      delroute(mgr, static_cast<int>(n));
    else
      delnode(mgr, static_cast<int>(n));
  }
  distlog(0, mgr, "Detached from %d. Becoming root node.\n", static_cast<int>(mgr->parentnum));
  if (mgr->channels) {
    distlog(0, mgr, "Internal error (detachparent)\n");
    mgr->failed = true;
    mgr->waits->resize(1);
    mgr->stop = true;
    return -1;
  }
  if (mgr->ownnum < mgr->nodes.size()) mgr->nodes[mgr->ownnum] = distnode{};
  mgr->parentchn = nullptr;
  mgr->detached = 1;
  mgr->ownnum = 0;
  mgr->parentnum = kNodeUnnumbered;
  regnode(mgr, 0, nullptr);
  return 0;
}

}  // namespace

int dispatch(distmgr *mgr) {
  if (!dispatchstart(mgr)) {
    mgr->running = false;
    mgr->started.set();
    return 2;
  }
  mgr->started.set();
  std::vector<pollfd> fds;
  std::vector<distchannel *> flushing;  // channels with queued frames, behind the reads
  while (!mgr->waits->empty() && !mgr->stop) {
    fds.clear();
    fds.push_back({mgr->cmdread, POLLIN, 0});
    int timerfd = mgr->timerfd;
    fds.push_back({timerfd, POLLIN, 0});  // a negative descriptor is skipped by poll
    for (std::size_t i = 1; i < mgr->waits->size(); ++i) fds.push_back({(*mgr->waits)[i].fd, POLLIN, 0});
    std::size_t firstflush = fds.size();
    flushing.clear();
    mgr->flushwake = false;  // before the queues are looked at: a later write wakes again
    for (std::size_t i = 1; i < mgr->waits->size(); ++i) {
      distchannel *chn = (*mgr->waits)[i].channel;
      if (!chn || chn->closed || chn->queued == 0) continue;
      fds.push_back({chn->writefd, POLLOUT, 0});
      flushing.push_back(chn);
    }
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      distlogerror(mgr, errno);
      break;
    }
    const distpipehold hold;  // until the next poll: replies and forwards go in one call
    if (timerfd >= 0 && (fds[1].revents & POLLIN)) ontimer(mgr);
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!oncommandpipe(mgr)) {
        mgr->failed = true;
        break;
      }
    }
    {
      std::lock_guard<distmutex> guard(mgr->lock);
      dropretired(mgr);
    }
    sendlatereplies(mgr);
    if (!mgr->stop) onflush(mgr, fds, firstflush, flushing);
    fds.resize(firstflush);
    if (!mgr->stop) onchannels(mgr, fds, 2);
    sendlatereplies(mgr);  // those of the frames just taken
  }
  dispatchend(mgr);
  return mgr->failed ? 2 : 0;
}

int sendcmd(distmgr *mgr, std::unique_lock<distmutex> &held, uint32_t command, uint64_t argument) {
  assert(held.owns_lock() && held.mutex() == &mgr->lock);
  distcmdrec rec;
  rec.command = command;
  rec.argument = argument;
  distlog(5, mgr, "SENDCMD: %d %p [%p]\n", static_cast<int>(command), static_cast<void *>(&rec),
          reinterpret_cast<void *>(argument));
  if (!mgr->running) return -1;
  std::future<int32_t> answer = rec.done.get_future();
  auto address = reinterpret_cast<uint64_t>(&rec);
  // Written under the lock: a dispatcher that ends later still finds and answers it.
  ssize_t n;
  do n = ::write(mgr->cmdwrite, &address, sizeof address);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof address)) return -1;
  held.unlock();
  int result = answer.get();
  held.lock();
  return result;
}

// ---- Keepalive -------------------------------------------------------------------------

constexpr int kMinTolerance = 2;  // periods of silence before a channel counts as lost

int changetimer(distmgr *mgr, int period, int tolerance) {
  std::lock_guard<std::mutex> guard(mgr->kalock);
  if (tolerance < 1) {
    distlog(3, mgr, "KeepAlive disabled\n");
    stoptimer(mgr);
    mgr->period = mgr->tolerance = 0;
    mgr->ticksperperiod = mgr->silencelimit = 0;
    return 0;
  }
  uint32_t p = static_cast<uint32_t>(std::max(period, 4));
  // An instance pings only at its own markers, one period apart and out of step with
  // ours: a channel may stay silent for up to two periods while its instance is alive.
  tolerance = std::max(tolerance, kMinTolerance);
  // Only a running timer can be updated: the first setting starts it, defaults included.
  if (mgr->timerfd >= 0 && mgr->tolerance > 0 && p == mgr->period) {
    mgr->tolerance = static_cast<uint32_t>(tolerance);
    mgr->silencelimit = mgr->ticksperperiod * mgr->tolerance;
    distlog(3, mgr, "KeepAlive timer (%d/%d) updated\n", tolerance, static_cast<int>(p));
    return 0;
  }
  stoptimer(mgr);
  int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) return 1;
  itimerspec spec{};
  spec.it_interval.tv_sec = p / 4;
  spec.it_value.tv_sec = p / 4;
  if (::timerfd_settime(fd, 0, &spec, nullptr) != 0) {
    ::close(fd);
    return 1;
  }
  mgr->timerfd = fd;
  mgr->period = p;
  mgr->tolerance = static_cast<uint32_t>(tolerance);
  mgr->ticksperperiod = p / (p / 4);
  mgr->silencelimit = mgr->ticksperperiod * mgr->tolerance;
  mgr->nextmarker = mgr->tick + mgr->ticksperperiod;
  distlog(3, mgr, "KeepAlive timer (%d/%d) started\n", tolerance, static_cast<int>(p));
  return 0;
}

bool katick(distmgr *mgr) {
  std::lock_guard<std::mutex> guard(mgr->kalock);
  uint32_t now = ++mgr->tick;
  if (mgr->ticksperperiod == 0 || now < mgr->nextmarker) return false;
  mgr->nextmarker += mgr->ticksperperiod;
  uint64_t marker = kCmdPipeTick;
  return ::write(mgr->cmdwrite, &marker, sizeof marker) == static_cast<ssize_t>(sizeof marker);
}

int katickseconds(distmgr *mgr) {
  std::lock_guard<std::mutex> guard(mgr->kalock);
  return mgr->tolerance > 0 ? static_cast<int>(mgr->period / 4) : 0;
}

int setkeepalive(distmgr *mgr, int tolerance, int period) {
  assert(mgr->lock.notheldhere());
  timerpair pair{tolerance, period};
  std::unique_lock<distmutex> held(mgr->lock);
  if (indispatcher(mgr)) return runcommand(mgr, kCmdChangeTimer, reinterpret_cast<uint64_t>(&pair));
  return sendcmd(mgr, held, kCmdChangeTimer, reinterpret_cast<uint64_t>(&pair));
}

void getkeepalive(distmgr *mgr, int *tolerance, int *period) {
  if (!mgr) {
    *tolerance = 2;
    *period = 60;
    return;
  }
  std::lock_guard<std::mutex> guard(mgr->kalock);
  *tolerance = static_cast<int>(mgr->tolerance);
  *period = static_cast<int>(mgr->period);
}

// ---- Managers --------------------------------------------------------------------------

distmgr *startroot(disthandler handler, void *data) {
  distmgr *mgr = distnew(handler, data);
  if (!mgr) return nullptr;
  mgr->ownnum = 0;
  bool registered;
  {
    // No other thread sees it yet; its tables are kept under their lock all the same.
    std::lock_guard<distmutex> guard(mgr->lock);
    registered = regnode(mgr, 0, nullptr) == 0;
  }
  if (!registered) {
    distfree(mgr);
    return nullptr;
  }
  try {
    mgr->dispatcher = std::thread(dispatch, mgr);
  } catch (const std::system_error &) {
    distlog(0, mgr, "Cannot start dispatcher\n");
    distfree(mgr);
    return nullptr;
  }
  mgr->started.wait();
  if (!mgr->running) {
    mgr->dispatcher.join();
    distfree(mgr);
    return nullptr;
  }
  return mgr;
}

void stopmgr(distmgr *mgr) {
  if (!mgr) return;
  {
    std::unique_lock<distmutex> held(mgr->lock);
    if (mgr->running) sendcmd(mgr, held, kCmdStop, 0);
  }
  if (mgr->dispatcher.joinable()) mgr->dispatcher.join();
  distfree(mgr);
}

distmgr *newchild(int readfd, int writefd, uint32_t flags, disthandler handler, void *data) {
  distmgr *mgr = distnew(handler, data);
  if (!mgr) return nullptr;
  distchannel *chn;
  {
    // No other thread sees it yet; its tables are kept under their lock all the same.
    std::lock_guard<distmutex> guard(mgr->lock);
    chn = addchannel(mgr, readfd, writefd, flags);
    if (chn && regnode(mgr, 0, chn) != 0) {
      delchannel(mgr, chn);
      chn = nullptr;
    }
  }
  if (!chn) {
    distfree(mgr);
    return nullptr;
  }
  mgr->parentchn = chn;
  return mgr;
}

int runchildmgr(distmgr *mgr) {
  int status = dispatch(mgr);
  {
    std::lock_guard<distmutex> guard(mgr->lock);
    if (!mgr->detached && distfindnode(mgr, 0)) delnode(mgr, 0);
  }
  distfree(mgr);
  return status == 0 ? 0 : -1;
}

int runchild(int readfd, int writefd, uint32_t flags, disthandler handler, void *data) {
  distmgr *mgr = newchild(readfd, writefd, flags, handler, data);
  return mgr ? runchildmgr(mgr) : -1;
}

// ---- Attach, detach, kill ----------------------------------------------------------------

namespace {

// Asks the root for a number: the number, or -1.
int asknumber(distmgr *mgr) {
  char buffer[129];
  distslot *slot = slotalloc(mgr, 0, 128, buffer);
  if (!slot) return -1;
  int number = -1;
  if (sendquery(mgr, slot, kCodeSystem, kSysNumberRequest, 0, nullptr) == 0 && slotwait(mgr, slot, 0) == kReplyNumber) {
    int length = std::min(slotresult(mgr, slot, nullptr, nullptr), 128);
    number = static_cast<int>(distparsenum(buffer, static_cast<std::size_t>(length), kNodeReserved - 1));
  }
  slotfree(mgr, slot);
  return number;
}

// System messages 2 and 3 to the new node: false when it did not take its number.
bool introduce(distmgr *mgr, int number, distchannel *chn) {
  char buffer[129];
  distslot *slot = slotalloc(mgr, number, 128, buffer);
  if (!slot) return false;
  bool numbered =
      sendquery(mgr, slot, kCodeSystem, kSysSetNumber, 0, nullptr) == 0 && slotwait(mgr, slot, 0) == kReplyOk;
  if (numbered) {
    int tolerance, period;
    getkeepalive(mgr, &tolerance, &period);
    char text[32];
    int length = numbertext(text, tolerance);
    text[length++] = '/';
    length += numbertext(text + length, period);
    if (sendquery(mgr, slot, kCodeSystem, kSysKeepalive, length, text) != 0 || slotwait(mgr, slot, 0) != kReplyOk) {
      distlog(3, mgr, "Disabling keepalive on node %d\n", number);
      std::unique_lock<distmutex> held(mgr->lock);
      sendcmd(mgr, held, kCmdNoKeepalive, reinterpret_cast<uint64_t>(chn));
    }
  }
  slotfree(mgr, slot);
  return numbered;
}

void givebacknumber(distmgr *mgr, int number) {
  if (mgr->ownnum == 0) {
    std::lock_guard<distmutex> guard(mgr->lock);
    freenodenum(mgr, number);
    return;
  }
  char text[16];
  sendrmtcmd(mgr, 0, kSysNumberRelease, numbertext(text, number), text);
}

}  // namespace

int attachnode(distmgr *mgr, int readfd, int writefd, uint32_t flags) {
  if (indispatcher(mgr) || !mgr->running) return -1;
  int number = mgr->ownnum == 0 ? newnodenum(mgr) : asknumber(mgr);
  if (number <= 0) return -1;
  distchannel *chn;
  {
    std::unique_lock<distmutex> held(mgr->lock);
    chn = addchannel(mgr, readfd, writefd, flags);
    if (!chn) {
      held.unlock();
      givebacknumber(mgr, number);
      return -1;
    }
    if (regnode(mgr, number, chn) != 0 || sendcmd(mgr, held, kCmdAddChannel, reinterpret_cast<uint64_t>(chn)) != 0) {
      if (distfindnode(mgr, number)) {
        delnode(mgr, number);
      } else {
        delchannel(mgr, chn);
      }
      held.unlock();
      givebacknumber(mgr, number);
      return -1;
    }
  }
  distlog(3, mgr, "Attaching node %d\n", number);
  if (!introduce(mgr, number, chn)) {
    {
      std::lock_guard<distmutex> guard(mgr->lock);
      if (distfindnode(mgr, number)) delnode(mgr, number);
    }
    if (mgr->ownnum != 0) givebacknumber(mgr, number);
    return -1;
  }
  return number;
}

int detachbranch(distmgr *mgr, int node) {
  std::lock_guard<distmutex> guard(mgr->lock);
  distnode *entry = node == mgr->ownnum ? nullptr : distfindnode(mgr, node);
  if (!entry || entry->route) {
    distlog(0, mgr, "Invalid node number %d (detachbranch)\n", node);
    return -1;
  }
  distlog(3, mgr, "Detaching node %d\n", node);
  if (entry->channel) sendframe(mgr, entry->channel, static_cast<uint16_t>(node), kCodeSystem, kSysDetach, 0, nullptr);
  if (--entry->refs <= 0) delnode(mgr, node);
  if (mgr->ownnum != 0) {
    distnode *root = distfindnode(mgr, 0);
    char text[16];
    if (root && root->channel)
      sendframe(mgr, root->channel, 0, kCodeSystem, kSysNumberRelease, numbertext(text, node), text);
  }
  return 0;
}

int killbranch(distmgr *mgr, int node) {
  std::lock_guard<distmutex> guard(mgr->lock);
  distnode *entry = node == mgr->ownnum ? nullptr : distfindnode(mgr, node);
  if (!entry || entry->route || !entry->channel) {
    distlog(0, mgr, "Invalid node number %d (killbranch)\n", node);
    return -1;
  }
  distlog(3, mgr, "Killing node %d\n", node);
  return sendframe(mgr, entry->channel, static_cast<uint16_t>(node), kCodeSystem, kSysKill, 0, nullptr);
}

int distdetachparent(distmgr *mgr) {
  std::unique_lock<distmutex> held(mgr->lock);
  if (indispatcher(mgr)) return detachparent(mgr);
  return sendcmd(mgr, held, kCmdDetachParent, 0);
}

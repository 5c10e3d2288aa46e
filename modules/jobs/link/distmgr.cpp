// The node-link manager and its tables: channels, nodes (numbers, routes) and streams.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cassert>

#include <algorithm>
#include <cerrno>
#include <new>

#include "distlink.h"

namespace {

// Both tables grow by this many entries at a time. Growing a vector may move its elements, so a
// pointer or reference into either table is good only until the next growth.
constexpr int kGrowStep = 8;
constexpr int kMaxNodes = 65536;  // the node table stays below this many entries

// The channel owns its descriptors once listed.
void closechannel(distchannel *chn) {
  ::close(chn->readfd);
  // A channel may use one descriptor for both directions. Closing it twice could hit an unrelated
  // file that had been given the same number in between.
  if (chn->writefd != chn->readfd) ::close(chn->writefd);
  delete chn;
}

}  // namespace

// False whenever the dispatcher is not running, whichever thread asks. Callers that may touch the
// tables directly in that state therefore test running as well.
bool indispatcher(const distmgr *mgr) { return mgr->running && mgr->dispatcherid == std::this_thread::get_id(); }

// An entry counts as present only when its number equals its own index, so free and reserved
// entries give null, as do negative or too large numbers. The pointer is good only under the lock
// and until the node table grows.
distnode *distfindnode(distmgr *mgr, int node) {
  assert(mgr->lock.heldhere());
  if (node < 0 || node >= static_cast<int>(mgr->nodes.size())) return nullptr;
  distnode &entry = mgr->nodes[static_cast<std::size_t>(node)];
  return entry.number == node ? &entry : nullptr;
}

// Names gather in the node's entry without duplicates. They last only as long as that entry:
// regnode starts it with an empty list and delnode wipes it. An unknown node is silently ignored.
void distnotehanded(distmgr *mgr, int node, const std::string &name) {
  assert(mgr->lock.notheldhere());
  std::lock_guard<distmutex> guard(mgr->lock);
  distnode *entry = distfindnode(mgr, node);
  if (!entry || std::find(entry->handed.begin(), entry->handed.end(), name) != entry->handed.end()) return;
  try {
    entry->handed.push_back(name);
  } catch (const std::bad_alloc &) {
    distlog(0, mgr, "Out of memory error\n");  // the node then cannot open it: refused, never wrong
  }
}

bool distwashanded(distmgr *mgr, int node, const std::string &name) {
  assert(mgr->lock.notheldhere());
  std::lock_guard<distmutex> guard(mgr->lock);
  const distnode *entry = distfindnode(mgr, node);
  return entry && std::find(entry->handed.begin(), entry->handed.end(), name) != entry->handed.end();
}

distmgr *distnew(disthandler handler, void *data) {
  auto *mgr = new (std::nothrow) distmgr;
  if (!mgr) {
    distlog(0, nullptr, "Out of memory error\n");
    return nullptr;
  }
  int fds[2];
  // Other threads write commands and wake words into this pipe for the dispatcher. The descriptors
  // are closed on exec, so a started program does not inherit them.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    distlogerror(nullptr, errno);
    distlog(0, nullptr, "Cannot create communication pipe\n");
    delete mgr;
    return nullptr;
  }
  mgr->cmdread = fds[0];
  mgr->cmdwrite = fds[1];
  mgr->streams.resize(kGrowStep);
  // Entry 0 holds the manager's own handler. Its node reads as unnumbered, like a free entry, so
  // the searches, counts and removals of streams all start at 1 to leave it alone.
  mgr->streams[0] = {kNodeUnnumbered, handler, data};
  return mgr;
}

// No lock is taken for the slots, channels and nodes, so no other thread may still be using the
// manager.
void distfree(distmgr *mgr) {
  if (!mgr) return;
  for (distslot *slot : mgr->slots) {
    // A negative bufsize marks a buffer the slot owns; a positive one is the size of a caller's
    // buffer, which must not be deleted here.
    if (slot && slot->bufsize < 0) delete[] slot->buffer;
    delete slot;
  }
  while (mgr->channels) {
    distchannel *next = mgr->channels->next;
    closechannel(mgr->channels);
    mgr->channels = next;
  }
  // These channels were unlinked by a thread other than the dispatcher and are no longer in the
  // list above, so they need their own pass.
  for (distchannel *chn : mgr->retired) closechannel(chn);
  // Only the records are freed; the channel pointers inside them are not followed, so it does no
  // harm that the channels are already gone.
  freequeue(mgr);
  ::close(mgr->cmdread);
  ::close(mgr->cmdwrite);
  if (mgr->timerfd >= 0) ::close(mgr->timerfd);
  for (int fd : mgr->relay)
    if (fd >= 0) ::close(fd);
  delete mgr;
}

distchannel *addchannel(distmgr *mgr, int readfd, int writefd, uint32_t flags) {
  assert(mgr->lock.heldhere());
  for (distchannel *c = mgr->channels; c; c = c->next) {
    // A match on either descriptor is enough to refuse, since two channels sharing one would both
    // close it. On refusal the descriptors stay with the caller.
    if (c->readfd == readfd || c->writefd == writefd) {
      distlog(0, mgr, "Adding the same channel twice (addchannel)\n");
      return nullptr;
    }
  }
  auto *chn = new (std::nothrow) distchannel;
  if (!chn) {
    distlog(0, mgr, "Out of memory error\n");
    return nullptr;
  }
  chn->readfd = readfd;
  chn->writefd = writefd;
  chn->flags = flags;
  chn->owner = mgr;
  // Writes never wait for the peer (a socket send says so itself): a pipe's write end
  // becomes non-blocking (fcntl fails only for a descriptor that no write could use).
  if (!(flags & kChannelSocket)) {
    int status = ::fcntl(writefd, F_GETFL);
    const bool nonblocking = status >= 0 && ::fcntl(writefd, F_SETFL, status | O_NONBLOCK) == 0;
    struct stat st {};
    // Splicing is allowed only when the write end is really a pipe and could be made non-blocking;
    // otherwise a splice could fail or wait for the peer.
    chn->splicewrite = nonblocking && ::fstat(writefd, &st) == 0 && S_ISFIFO(st.st_mode);
    // Room for the frames of several blocks on the way, where the system gives it: a
    // pipe of one block makes each frame wait for the peer's read.
    for (int fd : {readfd, writefd}) ::fcntl(fd, F_SETPIPE_SZ, kChannelPipeBytes);
  }
  chn->next = mgr->channels;
  mgr->channels = chn;
  ++mgr->channelcount;
  distlog(3, mgr, "Adding channel %p (%d)\n", static_cast<void *>(chn), mgr->channelcount);
  return chn;
}

// Asks the dispatcher to look at the retired channels and closing nodes.
static void wakedispatcher(distmgr *mgr) {
  uint64_t wake = kCmdPipeWake;
  [[maybe_unused]] ssize_t n = ::write(mgr->cmdwrite, &wake, sizeof wake);
}

// Frees an unlinked channel. The dispatcher may be polling its descriptor: in its own
// thread the entry is dropped at once; from another thread the dispatcher is woken to
// drop it, so that no descriptor is closed (and its number reused) under its poll.
static void retirechannel(distmgr *mgr, distchannel *chn) {
  // With no dispatcher running nobody polls the descriptors, so they can be closed at once.
  if (!mgr->running) {
    closechannel(chn);
  } else if (indispatcher(mgr)) {
    for (distwait &w : *mgr->waits)
      if (w.channel == chn) w.channel = nullptr;  // removed in the channel pass
    closechannel(chn);
  } else {
    // The channel is already out of the list, so this entry is the only way left to reach it. If
    // the dispatcher does not get to it, distfree closes it.
    mgr->retired.push_back(chn);
    wakedispatcher(mgr);
  }
}

int delchannel(distmgr *mgr, distchannel *chn) {
  assert(mgr->lock.heldhere());
  // The use count covers the nodes reached through the channel and the holds of queued commands
  // and later replies. Removal is for whoever drops the last one, as delnode and releasechannel
  // do.
  if (chn->use >= 1) {
    distlog(0, mgr, "Trying to remove channel in use!!!!\n");
    return -1;
  }
  // The walk keeps the address of the pointer that leads to the channel, so removing the first
  // element needs no special case.
  distchannel **link = &mgr->channels;
  while (*link && *link != chn) link = &(*link)->next;
  if (!*link) {
    distlog(0, mgr, "Trying to remove an inexistant channel!!!!\n");
    return -1;
  }
  *link = chn->next;
  --mgr->channelcount;
  distlog(3, mgr, "Removing channel %p (%d)\n", static_cast<void *>(chn), mgr->channelcount);
  retirechannel(mgr, chn);
  return 0;
}

int regnode(distmgr *mgr, int node, distchannel *chn) {
  assert(mgr->lock.heldhere());
  // A node without a channel is accepted only while the own number is 0.
  if (node < 0 || node >= kMaxNodes - 1 || (!chn && mgr->ownnum != 0)) {
    distlog(0, mgr, "Internal error (regnode)\n");
    return -1;
  }
  distlog(3, mgr, "Adding node %d\n", node);
  if (node >= static_cast<int>(mgr->nodes.size())) {
    try {
      // Rounds up to the next multiple of 8 that still contains the index: node 7 gives 15 / 8 * 8
      // = 8 entries, node 8 gives 16 / 8 * 8 = 16.
      mgr->nodes.resize(static_cast<std::size_t>(node + kGrowStep) / kGrowStep * kGrowStep);
    } catch (const std::bad_alloc &) {
      distlog(0, mgr, "Out of memory error\n");
      return -1;
    }
  }
  distnode &entry = mgr->nodes[static_cast<std::size_t>(node)];
  // Whatever the entry held is overwritten, including a reservation made by newnodenum, which is
  // how a reserved number becomes a real node.
  entry = distnode{1, static_cast<uint16_t>(node), 0, chn, {}};
  // Each node counts as one use of its channel. The node that takes the count from 0 to 1 is
  // remembered as the channel's first.
  if (chn && chn->use++ == 0) chn->firstnode = static_cast<uint32_t>(node);
  return 0;
}

// Unlike a plain regnode, the entry is kept by its route flag with no references. Slots then add
// and drop references without removing the node while the route stands. Failure is 1 here, not -1.
int addroute(distmgr *mgr, int node, distchannel *chn) {
  if (regnode(mgr, node, chn) != 0) return 1;
  distnode &entry = mgr->nodes[static_cast<std::size_t>(node)];
  entry.route = 1;
  entry.refs = 0;
  distlog(3, mgr, "New route -> %d/%d.\n", node, entry.refs);
  return 0;
}

// Removes a node whatever its reference count; the callers decide when that is due. The own number
// is refused. Its streams are dealt with first, then the entry is wiped, and the channel goes last
// if this was its final use.
int delnode(distmgr *mgr, int node) {
  assert(mgr->lock.heldhere());
  distnode *entry = node == mgr->ownnum ? nullptr : distfindnode(mgr, node);
  if (!entry) {
    distlog(0, mgr, "Internal error (delnode)\n");
    return -1;
  }
  distlog(3, mgr, "Removing node %d\n", node);
  if (indispatcher(mgr)) {
    delnodestreams(mgr, node);
  } else if (mgr->running) {
    // The stream table is the dispatcher's: it closes them before the next command.
    mgr->closingnodes.push_back(node);
    wakedispatcher(mgr);
  }
  // Saved because the next line wipes the entry. With two nodes on one channel, the first removal
  // lowers use from 2 to 1 and the channel stays; the second reaches 0 and removes it.
  distchannel *chn = entry->channel;
  *entry = distnode{};
  if (chn && --chn->use < 1) delchannel(mgr, chn);
  return 0;
}

int delroute(distmgr *mgr, int node) {
  assert(mgr->lock.heldhere());
  distnode *entry = node == mgr->ownnum ? nullptr : distfindnode(mgr, node);
  if (!entry) {
    distlog(0, mgr, "Internal error (delroute)\n");
    return -1;
  }
  // 1 means the node exists but has no route, which changes nothing.
  if (!entry->route) return 1;
  distlog(3, mgr, "Del route -> %d.\n", node);
  entry->route = 0;
  // While slots still refer to the node it outlives its route; releaseslot removes it when the
  // last reference goes.
  if (entry->refs <= 0) return delnode(mgr, node);
  return 0;
}

// Finds a free number from 1 up and marks it reserved before the lock is released, so two callers
// cannot get the same one. The number must later be registered with regnode or given back with
// freenodenum.
int newnodenum(distmgr *mgr) {
  assert(mgr->lock.notheldhere());
  std::lock_guard<distmutex> guard(mgr->lock);
  if (mgr->nodes.empty()) {
    distlog(0, mgr, "Internal error (newnodenum)\n");
    return -1;
  }
  for (std::size_t n = 1; n < mgr->nodes.size(); ++n) {
    if (mgr->nodes[n].number == kNodeUnnumbered) {
      mgr->nodes[n].number = kNodeReserved;
      return static_cast<int>(n);
    }
  }
  std::size_t first = mgr->nodes.size();
  // Growth stops before the limit: 65520 entries may become 65528, but 65528 + 8 reaches 65536 and
  // is refused.
  if (first + kGrowStep >= static_cast<std::size_t>(kMaxNodes)) {
    distlog(0, mgr, "Too many nodes\n");
    return -1;
  }
  try {
    mgr->nodes.resize(first + kGrowStep);
  } catch (const std::bad_alloc &) {
    distlog(0, mgr, "Out of memory error\n");
    return -1;
  }
  mgr->nodes[first].number = kNodeReserved;
  return static_cast<int>(first);
}

// Gives back a number only while it is still reserved, so a node registered in the meantime is
// left untouched.
void freenodenum(distmgr *mgr, int node) {
  assert(mgr->lock.heldhere());
  if (node > 0 && node < static_cast<int>(mgr->nodes.size()) &&
      mgr->nodes[static_cast<std::size_t>(node)].number == kNodeReserved)
    mgr->nodes[static_cast<std::size_t>(node)] = distnode{};
}

// Takes the lowest free entry and returns its index as the stream number. With entries 1 to 7
// taken in a table of 8, n ends at 8, the table grows to 16 and the stream becomes number 8. While
// the dispatcher runs, only its thread may call this; others go through distaddstream.
int addstream(distmgr *mgr, const diststream &desc) {
  std::size_t n = 1;
  while (n < mgr->streams.size() && mgr->streams[n].node != kNodeUnnumbered) ++n;
  if (n > kCodeLastStream) {
    distlog(0, mgr, "Out of memory error\n");
    return -1;
  }
  if (n == mgr->streams.size()) {
    try {
      mgr->streams.resize(n + kGrowStep);
    } catch (const std::bad_alloc &) {
      distlog(0, mgr, "Out of memory error\n");
      return -1;
    }
  }
  mgr->streams[n] = desc;
  distlog(4, mgr, "Adding stream %d (%d-%p/%p).\n", static_cast<int>(n), static_cast<int>(desc.node),
          reinterpret_cast<void *>(desc.handler), desc.data);
  return static_cast<int>(n);
}

int delstream(distmgr *mgr, int number) {
  if (number < 1 || number >= static_cast<int>(mgr->streams.size())) return -1;
  diststream &s = mgr->streams[static_cast<std::size_t>(number)];
  distlog(4, mgr, "Removing stream %d (%d).\n", number, static_cast<int>(s.node));
  s = diststream{};
  return 0;
}

// Each handler hears that its node is gone before its entry is cleared.
void delnodestreams(distmgr *mgr, int node) {
  for (int n = static_cast<int>(mgr->streams.size()) - 1; n >= 1; --n) {
    // A copy, so that the call below does not depend on a reference into a table that can move
    // when it grows.
    diststream s = mgr->streams[static_cast<std::size_t>(n)];
    if (s.node != static_cast<uint32_t>(node) || s.node == kNodeUnnumbered) continue;
    if (s.handler) s.handler(mgr, s.data, distmsgclosed());
    delstream(mgr, n);
  }
}

int distaddstream(distmgr *mgr, const diststream &desc) {
  assert(mgr->lock.notheldhere());
  std::unique_lock<distmutex> held(mgr->lock);
  if (indispatcher(mgr) || !mgr->running) return addstream(mgr, desc);
  // The dispatcher is handed the address of the caller's description, not a copy, so desc must
  // stay alive until the dispatcher has read it.
  return sendcmd(mgr, held, kCmdAddStream, reinterpret_cast<uint64_t>(&desc));
}

int distdelstream(distmgr *mgr, int number) {
  assert(mgr->lock.notheldhere());
  std::unique_lock<distmutex> held(mgr->lock);
  if (indispatcher(mgr) || !mgr->running) return delstream(mgr, number);
  return sendcmd(mgr, held, kCmdDelStream, static_cast<uint64_t>(number));
}

int distownnum(distmgr *mgr) { return mgr->ownnum; }
int distparentnum(distmgr *mgr) { return mgr->ownnum == 0 ? -1 : static_cast<int>(mgr->parentnum); }
// The size of the table, free and reserved entries included, not the number of known nodes.
int distnodecount(distmgr *mgr) { return static_cast<int>(mgr->nodes.size()); }
int distdetached(distmgr *mgr) { return static_cast<int>(mgr->detached); }

// 1 when the node's channel is closed, 0 when open, and -1 when the question has no answer: the
// own node, an unknown one or one without a channel.
int chnclosed(distmgr *mgr, int node) {
  assert(mgr->lock.notheldhere());
  std::lock_guard<distmutex> guard(mgr->lock);
  distnode *entry = node == mgr->ownnum ? nullptr : distfindnode(mgr, node);
  if (!entry || !entry->channel) return -1;
  return entry->channel->closed ? 1 : 0;
}

// A negative node counts the streams and slots of all nodes but the own one. For the own number it
// returns -1 and leaves both results unset.
int countuse(distmgr *mgr, int node, int *streams, int *slots) {
  assert(mgr->lock.heldhere());
  if (node == mgr->ownnum) return -1;
  int s = 0, q = 0;
  for (std::size_t n = 1; n < mgr->streams.size(); ++n) {
    uint32_t owner = mgr->streams[n].node;
    if (owner == kNodeUnnumbered) continue;
    if (node < 0 ? owner != mgr->ownnum : owner == static_cast<uint32_t>(node)) ++s;
  }
  for (distslot *slot : mgr->slots) {
    if (!slot || slot->state == kSlotFree) continue;
    if (node < 0 ? slot->destination != mgr->ownnum : slot->destination == node) ++q;
  }
  *streams = s;
  *slots = q;
  return 0;
}

// 0 means nothing stands in the way of using the number, 1 that it lies beyond the table, and -1
// that it is negative or no route could be made. An unknown number within the table gets a route
// through the parent's channel.
int ensureroute(distmgr *mgr, int node) {
  assert(mgr->lock.heldhere());
  if (node < 0) return -1;
  if (node == 0 || node == mgr->ownnum || node == mgr->parentnum) return 0;
  if (node >= static_cast<int>(mgr->nodes.size())) return 1;
  if (distfindnode(mgr, node)) return 0;
  // A reserved number is not found by distfindnode, but it must not be routed to the parent: that
  // would overwrite the reservation.
  if (mgr->nodes[static_cast<std::size_t>(node)].number == kNodeReserved) return 0;
  distnode *parent = distfindnode(mgr, mgr->parentnum);
  if (!parent || !parent->channel) return -1;
  return addroute(mgr, node, parent->channel) == 0 ? 0 : -1;
}

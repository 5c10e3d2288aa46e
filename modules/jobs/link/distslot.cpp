// Query slots (a thread's question to another node and the reply it waits for),
// replies, system messages without reply, and the command queue with its manager thread.
#include <unistd.h>
#include <cassert>

#include <cstdlib>
#include <cstring>
#include <new>

#include "distlink.h"

namespace {

// Holds of a channel for a reply that goes after its handler returned (defined with the
// command queue, which holds them for its commands).
void holdchannel(distmgr *mgr, distchannel *chn);
void releasechannel(distmgr *mgr, distchannel *chn);

constexpr int kSlotStep = 8;
constexpr int kMaxSlots = 65535;
constexpr int kBufferStep = 2048;

int roundup(int n) { return (n + kBufferStep - 1) / kBufferStep * kBufferStep; }

// A new slot record at the end of the array, or null (logged).
distslot *growslots(distmgr *mgr) {
  std::size_t index = mgr->slots.size();
  if (index + kSlotStep >= static_cast<std::size_t>(kMaxSlots)) {
    distlog(0, mgr, "Too many slots\n");
    return nullptr;
  }
  try {
    mgr->slots.reserve(index + kSlotStep);
    auto *slot = new distslot;
    slot->index = static_cast<uint16_t>(index);
    mgr->slots.push_back(slot);
    return slot;
  } catch (const std::bad_alloc &) {
    distlog(0, mgr, "Out of memory error\n");
    return nullptr;
  }
}

}  // namespace

distslot *slotalloc(distmgr *mgr, int node, int bufsize, char *buffer) {
  assert(mgr->lock.notheldhere());
  std::lock_guard<distmutex> guard(mgr->lock);
  distnode *entry = node == mgr->ownnum ? nullptr : distfindnode(mgr, node);
  if (!entry || !entry->channel || entry->channel->closed) {
    distlog(0, mgr, "Invalid node number for slotalloc (%d)\n", node);
    return nullptr;
  }
  distslot *slot = nullptr;
  if (mgr->slotsfree == 0) {
    slot = growslots(mgr);
    if (!slot) return nullptr;
  } else {
    for (distslot *s : mgr->slots)
      if (s->state == kSlotFree) {
        slot = s;
        break;
      }
    if (!slot) {  // the free count lied: report it, never end the process
      distlog(0, mgr, "Internal error (slotalloc)\n");
      return nullptr;
    }
    --mgr->slotsfree;
  }
  ++mgr->slotsused;
  slot->destination = static_cast<uint16_t>(node);
  slot->channel = entry->channel;
  slot->bufsize = bufsize;
  slot->buffer = bufsize > 0 ? buffer : nullptr;
  slot->replylength = 0;
  slot->callback = nullptr;
  slot->cbdata = nullptr;
  slot->state = kSlotReady;
  ++entry->refs;
  return slot;
}

void slotsetcb(distmgr *, distslot *slot, distslotcb callback, void *data) {
  slot->callback = callback;
  slot->cbdata = data;
}

namespace {

// A query's frame for the slot, written by `write` (the channel lock held; true when
// written) once the slot waits for its answer: 0 sent, 1 the channel failed, -1 misused.
template <typename Write>
int sendslotframe(distmgr *mgr, distslot *slot, uint16_t code, uint16_t argument, int length, Write write) {
  if (!slot) {
    distlog(0, mgr, "No slot provided (sendquery)\n");
    return -1;
  }
  if (length < 0 || length > kMaxPayload) {
    distlog(0, mgr, "Message too big (sendquery)\n");
    return -1;
  }
  int state = slot->state;
  if (state != kSlotReady && state >= 0) {
    distlog(0, mgr, "Slot in an invalid state (%d)\n", state);
    return -1;
  }
  std::lock_guard<distmutex> guard(slot->channel->lock);
  if (slot->channel->closed) {
    slot->state = kSlotLost;
    return 1;
  }
  // Waiting before the frame goes: its answer, or the loss of the channel, may come at
  // once, and nothing after the write may put the slot back to waiting over it.
  slot->event.reset();
  slot->state = kSlotWaiting;
  distlog(5, mgr, "SENDQUERY (%d->%d): %d %d %d\n", static_cast<int>(mgr->ownnum), slot->destination, code, argument,
          slot->index);
  distheader h{mgr->ownnum, slot->destination, slot->index, code, argument, static_cast<uint16_t>(length)};
  const bool written = write(h);
  int32_t waiting = kSlotWaiting;
  if (!written) slot->state.compare_exchange_strong(waiting, kSlotWriteFailed);
  return written ? 0 : 1;
}

}  // namespace

int sendquery(distmgr *mgr, distslot *slot, uint16_t code, uint16_t argument, int length, const void *payload) {
  return sendslotframe(mgr, slot, code, argument, length,
                       [&](const distheader &h) { return chnwrite(slot->channel, h, payload, length) >= 0; });
}

int sendquerypinned(distmgr *mgr, distslot *slot, uint16_t code, uint16_t argument, int length, char *frame) {
  return sendslotframe(mgr, slot, code, argument, length,
                       [&](const distheader &h) { return chnwritepinned(slot->channel, h, frame, length) >= 0; });
}

bool slotpins(const distslot *slot, int length) { return slot && slot->channel && chnpinnable(slot->channel, length); }

int slotwait(distmgr *, distslot *slot, int seconds) {
  if (seconds < 1) {
    while (slot->state == kSlotWaiting || slot->state == kSlotSending) slot->event.wait_for(1000);
  } else if (slot->state == kSlotWaiting) {
    slot->event.wait_for(seconds * 1000);
  }
  return slot->state;
}

int slotresult(distmgr *, distslot *slot, char **buffer, int *capacity) {
  if (buffer) *buffer = slot->buffer;
  if (capacity) *capacity = slot->bufsize < 0 ? -slot->bufsize : slot->bufsize;
  return slot->replylength;
}

void releaseslot(distmgr *mgr, distslot *slot) {
  assert(mgr->lock.heldhere());
  if (slot->bufsize < 0) delete[] slot->buffer;
  distnode *entry = distfindnode(mgr, slot->destination);
  if (entry && --entry->refs <= 0 && !entry->route && entry->number != mgr->ownnum) delnode(mgr, entry->number);
  slot->destination = kNodeUnnumbered;
  slot->channel = nullptr;
  slot->callback = nullptr;
  slot->cbdata = nullptr;
  slot->replylength = 0;
  slot->bufsize = 0;
  slot->buffer = nullptr;
  slot->state = kSlotFree;
  --mgr->slotsused;
  ++mgr->slotsfree;
}

int slotfree(distmgr *mgr, distslot *slot) {
  int state = slot->state;
  if (state == kSlotInCallback) {
    slot->state = kSlotReleaseAfterCallback;
    return 0;
  }
  if (state != kSlotReady && state != kReplyNumber && state >= 0) {
    distlog(0, mgr, "Slot in an invalid state (%d)\n", state);
    return -1;
  }
  std::lock_guard<distmutex> guard(mgr->lock);
  releaseslot(mgr, slot);
  return 0;
}

distslot *findreplyslot(distmgr *mgr, int index, int source) {
  if (index < 0 || index >= static_cast<int>(mgr->slots.size())) return nullptr;
  distslot *slot = mgr->slots[static_cast<std::size_t>(index)];
  if (slot->state == kSlotFree || slot->destination != source) return nullptr;
  return slot;
}

// A reply status that would read as one of the slot's own states (free, sending,
// waiting, in a callback) would leave the slot stuck or reused while in use: an error.
static int believablestatus(distmgr *mgr, int status) {
  switch (status) {
    case kSlotFree:
    case kSlotSending:
    case kSlotWaiting:
    case kSlotInCallback:
    case kSlotReleaseAfterCallback:
      distlog(2, mgr, "Reply status %d taken as an error.\n", status);
      return kReplyError;
    default:
      return status;
  }
}

static void wakeslot(distmgr *mgr, distslot *slot, int status);

// A large reply for a slot that owns its buffer: the slot takes the message's buffer and
// the message the slot's old one (or a new one), so that the block is not copied on its
// way to the waiting thread. False when it was not done (the reply is then copied).
static bool adoptpayload(distmgr *mgr, distslot *slot, distmsg *msg) {
  if (slot->bufsize >= 0 || msg->length < kMessageBufferBytes || msg != mgr->current) return false;
  char *spare = slot->buffer;
  int sparesize = -slot->bufsize;
  if (!spare || sparesize < kMessageBufferBytes) {
    spare = new (std::nothrow) char[kMessageBufferBytes];
    if (!spare) return false;
    delete[] slot->buffer;
    sparesize = kMessageBufferBytes;
  }
  slot->buffer = msg->payload;
  slot->bufsize = -msg->capacity;
  msg->payload = spare;
  msg->capacity = sparesize;
  return true;
}

char *slottakebuffer(distmgr *, distslot *slot) {
  if (slot->bufsize >= 0) return nullptr;
  char *taken = slot->buffer;
  slot->buffer = nullptr;
  slot->bufsize = 0;
  return taken;
}

void deliverreply(distmgr *mgr, distslot *slot, distmsg *msg) {
  int status = believablestatus(mgr, msg->argument);
  slot->replylength = msg->length;
  if (adoptpayload(mgr, slot, msg)) return wakeslot(mgr, slot, status);
  // An owned buffer is made on the first reply that brings bytes, and grown for larger ones.
  if (msg->length > 0 && slot->bufsize < 0 && (!slot->buffer || -slot->bufsize < msg->length)) {
    int size = roundup(msg->length > -slot->bufsize ? msg->length : -slot->bufsize);
    char *bigger = new (std::nothrow) char[static_cast<std::size_t>(size)];
    if (bigger) {
      delete[] slot->buffer;
      slot->buffer = bigger;
      slot->bufsize = -size;
    } else {
      distlog(2, mgr, "Message truncated due to lack of memory.\n");
    }
  }
  if (slot->buffer && slot->bufsize != 0 && msg->length > 0) {
    int room = slot->bufsize < 0 ? -slot->bufsize : slot->bufsize;
    std::memcpy(slot->buffer, msg->payload, static_cast<std::size_t>(msg->length < room ? msg->length : room));
  }
  wakeslot(mgr, slot, status);
}

// The reply is in the slot: its callback, or its waiter, learns the status.
static void wakeslot(distmgr *mgr, distslot *slot, int status) {
  {
    std::lock_guard<distmutex> guard(slot->channel->lock);
    if (slot->callback) {
      slot->state = kSlotInCallback;
      slot->callback(mgr, slot, slot->cbdata, status);
    }
    if (slot->state != kSlotReleaseAfterCallback) {
      slot->state = status;
      slot->event.set();
    }
  }
  if (slot->state == kSlotReleaseAfterCallback) {
    std::lock_guard<distmutex> guard(mgr->lock);
    releaseslot(mgr, slot);
  }
}

void failchannelslots(distmgr *mgr, distchannel *chn) {
  for (distslot *slot : mgr->slots) {
    if (slot->channel != chn) continue;
    int state = slot->state;
    if (state != kSlotWaiting && state != kSlotSending) continue;
    if (slot->callback) {
      slot->state = kSlotInCallback;
      slot->callback(mgr, slot, slot->cbdata, kSlotLost);
    }
    if (slot->state == kSlotReleaseAfterCallback) {
      releaseslot(mgr, slot);
    } else {
      slot->state = kSlotLost;
      slot->event.set();
    }
  }
}

int sendreply(distmgr *mgr, const distmsg *msg, int status, int length, const void *payload) {
  if (length < 0) length = payload ? static_cast<int>(std::strlen(static_cast<const char *>(payload))) : 0;
  if (length > kMaxPayload) return -1;
  distlog(5, mgr, "SENDREPLY (%d->%d): %d %d %d\n", static_cast<int>(mgr->ownnum), msg->source, -1, status, msg->slot);
  if (!msg->channel) {
    distlog(0, mgr, "cannot find destination %d for a reply. Message lost:%d <%.*s>.\n", msg->source, status,
            payload ? length : 0, payload ? static_cast<const char *>(payload) : "");
    return 1;
  }
  std::lock_guard<distmutex> guard(msg->channel->lock);
  if (msg->channel->closed) return -1;
  distheader h{
      mgr->ownnum, msg->source, msg->slot, kCodeReply, static_cast<uint16_t>(status), static_cast<uint16_t>(length)};
  return chnwrite(msg->channel, h, payload, length) >= 0 ? 0 : -1;
}

int sendreplyfile(distmgr *mgr, distmsg *msg, int fd, int most) {
  assert(indispatcher(mgr) && msg == mgr->current && most < msg->capacity);
  if (!msg->channel) return sendreply(mgr, msg, kReplyOk, 0, nullptr), 0;  // no way back: logged there
  distlog(5, mgr, "SENDREPLY (%d->%d): %d %d %d\n", static_cast<int>(mgr->ownnum), msg->source, -1, kReplyOk,
          msg->slot);
  distheader h{mgr->ownnum, msg->source, msg->slot, kCodeReply, static_cast<uint16_t>(kReplyOk), 0};
  int none[2] = {-1, -1};
  std::lock_guard<distmutex> guard(msg->channel->lock);
  const int n = chnwritefile(msg->channel, h, fd, most, msg->payload, distrelay(mgr) ? mgr->relay : none);
  return n == -1 ? -1 : n < 0 ? 0 : n;
}

int sendrmtcmd(distmgr *mgr, int node, uint16_t number, int length, const void *payload) {
  distchannel *chn;
  {
    std::lock_guard<distmutex> guard(mgr->lock);
    distnode *entry = distfindnode(mgr, node);
    chn = entry ? entry->channel : nullptr;
  }
  if (!chn || length < 0 || length > kMaxPayload) return 1;
  distlog(5, mgr, "SENDRMTCMD (%d->%d): %d\n", static_cast<int>(mgr->ownnum), node, number);
  std::lock_guard<distmutex> guard(chn->lock);
  if (chn->closed) return 0;
  distheader h{mgr->ownnum, static_cast<uint16_t>(node), kNoSlot, kCodeSystem, number, static_cast<uint16_t>(length)};
  return chnwrite(chn, h, payload, length) >= 0 ? 0 : 1;
}

// ---- Later replies ---------------------------------------------------------------------

namespace {

void queuelater(const distlater &later, bool send, int status, const void *payload, int length) {
  distmgr *mgr = later.mgr;
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(mgr->laterlock);
    try {
      distlaterrec rec{later, send, status, {}};
      if (send && length > 0) {
        const char *bytes = static_cast<const char *>(payload);
        rec.payload.assign(bytes, bytes + length);
      }
      mgr->later.push_back(std::move(rec));
    } catch (const std::bad_alloc &) {
      // The hold cannot be queued either: the channel then stays until the manager goes.
      distlog(0, mgr, "Out of memory error.\n");
      return;
    }
    wake = mgr->later.size() == 1;
  }
  // The dispatcher sends them after the frame it is on; from elsewhere it is woken.
  if (wake && !indispatcher(mgr)) {
    uint64_t value = kCmdPipeWake;
    [[maybe_unused]] ssize_t n = ::write(mgr->cmdwrite, &value, sizeof value);
  }
}

}  // namespace

bool distkeepreply(distmgr *mgr, const distmsg *msg, distlater *later) {
  if (!msg->channel) return false;
  holdchannel(mgr, msg->channel);
  later->mgr = mgr;
  later->msg = *msg;
  later->msg.payload = nullptr;
  later->msg.length = 0;
  later->msg.capacity = 0;
  return true;
}

void distlatereply(const distlater &later, int status, const void *payload, int length) {
  if (length < 0 || length > kMaxPayload) {
    status = kReplyError;
    payload = nullptr;
    length = 0;
  }
  queuelater(later, true, status, payload, length);
}

void distlaterdrop(const distlater &later) { queuelater(later, false, 0, nullptr, 0); }

void sendlatereplies(distmgr *mgr) {
  std::vector<distlaterrec> taken;
  {
    std::lock_guard<std::mutex> guard(mgr->laterlock);
    if (mgr->later.empty()) return;
    taken.swap(mgr->later);
  }
  for (distlaterrec &rec : taken) {
    if (rec.send)
      sendreply(mgr, &rec.to.msg, rec.status, static_cast<int>(rec.payload.size()),
                rec.payload.empty() ? nullptr : rec.payload.data());
    releasechannel(mgr, rec.to.msg.channel);
  }
}

int msgreserve(distmgr *mgr, distmsg *msg, int size) {
  if (!indispatcher(mgr) || msg != mgr->current || size > kMaxPayload + 1 || size < 0) return -1;
  if (size + 1 <= msg->capacity) return 0;
  int capacity = roundup(size + 1);
  char *bigger = new (std::nothrow) char[static_cast<std::size_t>(capacity)];
  if (!bigger) {
    distlog(0, mgr, "Out of memory error.\n");
    return -1;
  }
  std::memcpy(bigger, msg->payload, static_cast<std::size_t>(msg->capacity));
  delete[] msg->payload;
  msg->payload = bigger;
  msg->capacity = capacity;
  return 0;
}

// ---- The command queue ---------------------------------------------------------------

int queuecapacity(int length) { return length <= kQueueRecordBytes ? kQueueRecordBytes : roundup(length); }

namespace {

distqrec *newqrec(int capacity) {
  void *memory = std::malloc(sizeof(distqrec) + static_cast<std::size_t>(capacity) + 1);
  if (!memory) return nullptr;
  auto *rec = static_cast<distqrec *>(memory);
  std::memset(rec, 0, sizeof *rec);
  rec->msg.payload = reinterpret_cast<char *>(rec + 1);
  rec->msg.capacity = capacity;
  rec->standard = capacity == kQueueRecordBytes;
  return rec;
}

void freechain(distqrec *rec) {
  while (rec) {
    distqrec *next = rec->next;
    std::free(rec);
    rec = next;
  }
}

// A queued command holds the channel back to its sender, so that the handler's reply
// never writes to a freed channel; the last hold of a channel no node uses frees it.
void holdchannel(distmgr *mgr, distchannel *chn) {
  if (!chn) return;
  std::lock_guard<distmutex> guard(mgr->lock);
  ++chn->use;
}

void releasechannel(distmgr *mgr, distchannel *chn) {
  if (!chn) return;
  std::lock_guard<distmutex> guard(mgr->lock);
  if (--chn->use < 1) delchannel(mgr, chn);
}

// Commands left behind by the stop record: dropped, their holds released.
void dropchain(distmgr *mgr, distqrec *rec) {
  for (distqrec *r = rec; r; r = r->next) releasechannel(mgr, r->msg.channel);
  freechain(rec);
}

void enqueue(distmgr *mgr, distqrec *rec) {
  std::lock_guard<std::mutex> guard(mgr->queuelock);
  rec->next = nullptr;
  if (mgr->queuetail)
    mgr->queuetail->next = rec;
  else
    mgr->queuehead = rec;
  mgr->queuetail = rec;
  mgr->queueevent.set();
}

// Runs queued commands in order until the stop record.
void queuemgr(distmgr *mgr) {
  for (;;) {
    distqrec *taken;
    {
      std::unique_lock<std::mutex> held(mgr->queuelock);
      while (!mgr->queuehead) {
        held.unlock();
        mgr->queueevent.wait();
        held.lock();
      }
      taken = mgr->queuehead;
      mgr->queuehead = mgr->queuetail = nullptr;
    }
    while (taken) {
      distqrec *rec = taken;
      taken = rec->next;
      if (rec->msg.code != kCodeCommand) {
        std::free(rec);
        dropchain(mgr, taken);
        return;
      }
      if (mgr->cmdhandler) mgr->cmdhandler(mgr, mgr->cmddata, &rec->msg);
      releasechannel(mgr, rec->msg.channel);
      if (rec->standard) {
        std::lock_guard<std::mutex> guard(mgr->queuelock);
        rec->next = mgr->queuefree;
        mgr->queuefree = rec;
      } else {
        std::free(rec);
      }
    }
  }
}

}  // namespace

bool queuecommand(distmgr *mgr, const distmsg *msg) {
  int capacity = queuecapacity(msg->length);
  distqrec *rec = nullptr;
  if (capacity == kQueueRecordBytes) {
    std::lock_guard<std::mutex> guard(mgr->queuelock);
    rec = mgr->queuefree;
    if (rec) mgr->queuefree = rec->next;
  }
  if (!rec) rec = newqrec(capacity);
  if (!rec) return false;
  char *payload = rec->msg.payload;
  rec->msg = *msg;
  rec->msg.payload = payload;
  rec->msg.capacity = capacity;
  std::memcpy(payload, msg->payload, msg->length);
  payload[msg->length] = '\0';
  holdchannel(mgr, rec->msg.channel);
  enqueue(mgr, rec);
  return true;
}

bool startqueuemgr(distmgr *mgr) {
  try {
    mgr->queuemgr = std::thread(queuemgr, mgr);
    return true;
  } catch (const std::system_error &) {
    return false;
  }
}

void stopqueuemgr(distmgr *mgr) {
  if (!mgr->queuemgr.joinable()) return;
  distqrec *stop = newqrec(0);
  if (stop) {
    stop->msg.code = kCodeReply;
    enqueue(mgr, stop);
  }
  mgr->queuemgr.join();
}

void freequeue(distmgr *mgr) {
  std::lock_guard<std::mutex> guard(mgr->queuelock);
  freechain(mgr->queuefree);
  freechain(mgr->queuehead);
  mgr->queuefree = mgr->queuehead = mgr->queuetail = nullptr;
}

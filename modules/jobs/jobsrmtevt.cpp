// Events between a launcher and its remote runs. An event travels as a query frame to a
// stream of the receiving node: the frame's code names the stream, its argument is the
// class and its payload the value, an IEEE double most significant byte first. Class 1
// on a launcher's result stream is a note that tells where the remote run takes events.
#include <cstring>
#include <mutex>

#include "distlink.h"
#include "jobslink.h"
#include "jobsrmt.h"

namespace {

constexpr int kValueBytes = 8;

bool readvalue(const distmsg *msg, double *value) {
  if (msg->length != kValueBytes) return false;
  *value = rmtdecodevalue(reinterpret_cast<const unsigned char *>(msg->payload));
  return true;
}

// A remote run's stream for its launcher's events.
void receivehandler(distmgr *mgr, void *data, distmsg *msg) {
  if (msg == distmsgstart() || msg == distmsgclosed()) return;
  double value;
  if (!readvalue(msg, &value)) {
    sendreply(mgr, msg, kReplyError, -1, "Incorrect option (syncstream).");
    return;
  }
  auto *c = static_cast<jobsctx *>(data);
  c->queue.postlocked({0, static_cast<uint16_t>(msg->argument), 0, 0, value});
  sendreply(mgr, msg, kReplyOk, 0, nullptr);
}

// A launcher's stream for the events and notes of one remote run.
void resulthandler(distmgr *mgr, void *data, distmsg *msg) {
  if (msg == distmsgstart() || msg == distmsgclosed()) return;
  double value;
  if (!readvalue(msg, &value)) {
    sendreply(mgr, msg, kReplyError, -1, "Incorrect option (syncstream).");
    return;
  }
  auto *m = static_cast<jobsmodel *>(data);
  const auto cls = static_cast<uint16_t>(msg->argument);
  if (cls == kEventEnd) {
    m->rmtevtstream.store(static_cast<int>(value));
  } else {
    m->owner->queue.postlocked({m->number, cls, m->uid, m->gid, value});
  }
  sendreply(mgr, msg, kReplyOk, 0, nullptr);
}

}  // namespace

void rmtencodevalue(double value, unsigned char out[8]) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int k = 7; k >= 0; --k) {
    out[k] = static_cast<unsigned char>(bits & 0xff);
    bits >>= 8;
  }
}

double rmtdecodevalue(const unsigned char in[8]) {
  uint64_t bits = 0;
  for (int k = 0; k < 8; ++k) bits = bits << 8 | in[k];
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

int jobspostnode(int node, int stream, int cls, double value) {
  distmgr *mgr = jobslinkmgr();
  // A node that is gone (or going) takes no event: nothing to ask for a slot.
  if (!mgr || stream < 1 || stream > kCodeLastStream || chnclosed(mgr, node) != 0) return kStFailed;
  distslot *slot = slotalloc(mgr, node, 0, nullptr);
  if (!slot) return kStFailed;
  unsigned char payload[kValueBytes];
  rmtencodevalue(value, payload);
  sendquery(mgr, slot, static_cast<uint16_t>(stream), static_cast<uint16_t>(cls), kValueBytes, payload);
  const int state = slotwait(mgr, slot, 0);
  slotfree(mgr, slot);
  return state == kReplyOk ? kStOk : kStFailed;
}

void rmtlinkcontext(jobsctx *c) {
  distmgr *mgr = jobslinkmgr();
  if (!mgr || c->parentstream <= 0) return;
  diststream desc;
  desc.node = static_cast<uint32_t>(c->parentnode);
  desc.handler = receivehandler;
  desc.data = c;
  const int stream = distaddstream(mgr, desc);
  if (stream <= 0) return;
  c->recvstream = stream;
  jobspostnode(c->parentnode, c->parentstream, kEventEnd, stream);
}

void rmtunlinkcontext(jobsctx *c) {
  distmgr *mgr = jobslinkmgr();
  if (!mgr || c->recvstream <= 0) return;
  if (c->parentstream > 0) jobspostnode(c->parentnode, c->parentstream, kEventEnd, 0);
  distdelstream(mgr, c->recvstream);
  c->recvstream = 0;
}

int rmtresultstream(jobsmodel *m) {
  distmgr *mgr = jobslinkmgr();
  if (!mgr || !m->instance) return 0;
  diststream desc;
  desc.node = m->instance->node;
  desc.handler = resulthandler;
  desc.data = m;
  const int stream = distaddstream(mgr, desc);
  return stream > 0 ? stream : 0;
}

void rmtdelstream(int stream) {
  distmgr *mgr = jobslinkmgr();
  if (mgr && stream > 0) distdelstream(mgr, stream);
}

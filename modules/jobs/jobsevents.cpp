// Events between models: the `Event` type and its operators, `send` to a sub-model and
// to the launcher, the queue routines and the waits with their selection rules, and the
// post of published entry 3.
#include <cmath>
#include <cstdio>
#include <mutex>

#include "jobsforms.h"
#include "jobsmod.h"
#include "jobsrmt.h"
#include "kvplat_time.h"

namespace {

constexpr uint32_t kEventTimer = 32769;
constexpr int kWaitInfinite = -2147483647;
constexpr int kWaitExact = 1;
constexpr int kWaitKeep = 2;
constexpr int kWaitId = 4;
constexpr int kWaitUid = 8;
constexpr int kSenderMask = 12;
constexpr int kStepMs = 1000;

// ---- Event values: pool nodes in the context's list ----

evtnode *newvalue(jobsctx *c, const evtfields &f) {
  evtnode *n = evtpool_take();
  if (!n) return nullptr;
  evtsetfields(n, f);
  std::lock_guard<jobslock> guard(c->queue.lock);
  n->next = c->values;
  c->values = n;
  return n;
}

void dropvalue(jobsctx *c, evtnode *n) {
  {
    std::lock_guard<jobslock> guard(c->queue.lock);
    for (evtnode **link = &c->values; *link; link = &(*link)->next)
      if (*link == n) {
        *link = n->next;
        break;
      }
  }
  evtpool_give(n);
}

evtnode *argevent(kvexecctx *ctx, int k) { return static_cast<evtnode *>(kvmod_arg(ctx, k).p); }

int pushevent(kvexecctx *ctx, evtnode *n) {
  kvmod_pushptr(ctx, n);
  return kStOk;
}

bool validclass(int cls) { return cls >= 2 && cls <= 65535; }
int classerror(kvexecctx *ctx) { return jobserror(ctx, "JOBS: Event class must be in range 2..65535.\n"); }

// ---- Deadlines in whole seconds of the monotonic clock ----

int64_t nowseconds() { return kvplat::monotonic_ms() / 1000; }

// The deadline of a delay of d seconds: one second more when the current second is
// more than 600 ms old, so that a wait never ends early.
int64_t deadlineof(int d) {
  const int64_t ms = kvplat::monotonic_ms();
  return ms / 1000 + d + (ms % 1000 > 600 ? 1 : 0);
}

bool interrupted(kvexecctx *ctx) { return kvmod_ni()->chkinterrupt(ctx) != 0; }

// ---- Selection ----

struct selector {
  uint32_t cls;
  int id;
  int flags;
  int timer;  // a timer number whose events are selected whatever their class; 0 none
};

bool selected(const evtnode *n, const selector &s) {
  if (s.timer > 0 && n->cls == kEventTimer && n->value == static_cast<double>(s.timer)) return true;
  if ((s.flags & kWaitExact) ? n->cls != s.cls : (n->cls & s.cls) == 0) return false;
  switch (s.flags & kSenderMask) {
    case kWaitId:
      return n->fromid == s.id;
    case kWaitUid:
      return n->fromuid == s.id;
    case kSenderMask:
      return n->fromgid == s.id;
    default:
      return true;
  }
}

selector selectorof(int k, int id, int d, int flags) {
  return {static_cast<uint32_t>(k), id, flags, d < 0 ? static_cast<int>(-static_cast<int64_t>(d) & 0x7fffffff) : 0};
}

// Drops unselected events from the head until a selected one leads: true when one does.
bool dropuntil(jobsctx *c, const selector &s) {
  std::lock_guard<jobslock> guard(c->queue.lock);
  while (c->queue.head && !selected(c->queue.head, s)) c->queue.drophead();
  return c->queue.head != nullptr;
}

// Moves the first selected event to the head: true when there is one.
bool bringforward(jobsctx *c, const selector &s) {
  evtnode *prev = nullptr;
  for (evtnode *n = c->queue.head; n; prev = n, n = n->next)
    if (selected(n, s)) {
      c->queue.movetohead(prev);
      return true;
    }
  return false;
}

// The dropping wait: true when a selected event is at the head.
bool dropwait(kvexecctx *ctx, jobsctx *c, const selector &s, int d) {
  const bool bounded = d >= 1;
  const int64_t deadline = bounded ? deadlineof(d) : 0;
  c->waitexpired.store(0);
  while (true) {
    if ((bounded && nowseconds() >= deadline) || interrupted(ctx)) break;
    if (d != 0) c->queue.waitstep(kStepMs);
    if (dropuntil(c, s)) return true;
    if (d == 0) break;
  }
  c->waitexpired.store(1);
  return false;
}

// The keeping wait: nothing is removed; true when a selected event was moved to the head.
bool keepwait(kvexecctx *ctx, jobsctx *c, const selector &s, int d) {
  const bool bounded = d >= 1;
  const int64_t deadline = bounded ? deadlineof(d) : 0;
  c->waitexpired.store(0);
  while (true) {
    if ((bounded && nowseconds() >= deadline) || interrupted(ctx)) break;
    {
      std::lock_guard<jobslock> guard(c->queue.lock);
      if (bringforward(c, s)) return true;
      if (d != 0) c->queue.posted.reset();
    }
    if (d == 0) break;
    c->queue.posted.wait_for(kStepMs);
  }
  c->waitexpired.store(1);
  return false;
}

int waitforform(kvexecctx *ctx, void *cv, int nargs, int k, int id, int d, int flags) {
  jobsctx *c = jctx(cv);
  const selector s = selectorof(k, id, d, flags & ~kWaitKeep);
  if (flags & kWaitKeep)
    keepwait(ctx, c, s, d);
  else
    dropwait(ctx, c, s, d);
  return kvmod_done(ctx, nargs);
}

// Removes every queued event sent by Model number `id` (class not 0).
void dropfrom(kvexecctx *ctx, jobsctx *c, int id) {
  const selector s{0xffffffffu, id, kWaitId, 0};
  while (!interrupted(ctx)) {
    std::lock_guard<jobslock> guard(c->queue.lock);
    if (!bringforward(c, s)) return;
    c->queue.drophead();
  }
}

// Takes the queued EVENT_END of Model number `id`: false when it is not queued.
bool takeend(jobsctx *c, int id) {
  const selector s{kEventEnd, id, kWaitExact | kWaitId, 0};
  std::lock_guard<jobslock> guard(c->queue.lock);
  if (!bringforward(c, s)) return false;
  c->queue.drophead();
  return true;
}

void waitforend(kvexecctx *ctx, jobsctx *c, jobsmodel *m, int d) {
  c->waitexpired.store(0);
  // Loaded here or on an instance: a remote run is waited for until its end arrives too.
  if ((!m->local && !m->instance) || m->status.load() != kRtRunning) {
    dropfrom(ctx, c, m->number);
    c->waitexpired.store(0);
    return;
  }
  if (d == 0) {
    if (interrupted(ctx) || !takeend(c, m->number)) {
      c->waitexpired.store(1);
      return;
    }
    dropfrom(ctx, c, m->number);
    return;
  }
  const bool bounded = d >= 0;
  const int64_t deadline = bounded ? deadlineof(d) : 0;
  const selector s{0xffffffffu, m->number, kWaitId, 0};
  int delay = bounded ? d : kWaitInfinite;
  while (keepwait(ctx, c, s, delay)) {
    evtfields taken{};
    c->queue.take(&taken);
    if (taken.cls == kEventEnd) return;
    if (bounded) {
      const int64_t left = deadline - nowseconds();
      if (left <= 0) {
        c->waitexpired.store(1);
        return;
      }
      delay = static_cast<int>(left);
    }
  }
}

}  // namespace

// ---- The Event type ----

void *eventcreate(kvexecctx *, void *cv, void *, int) { return newvalue(jctx(cv), evtfields{0, 0, 0, 0, 0.0}); }

void eventdelete(kvexecctx *, void *cv, void *obj, int) {
  if (obj) dropvalue(jctx(cv), static_cast<evtnode *>(obj));
}

int eventtostring(kvexecctx *ctx, void *, void *obj, char *buf, int size, int) {
  const evtfields f = evtfieldsof(static_cast<evtnode *>(obj));
  char value[80] = "0";
  if (obj) kvmod_ni()->fmtreal(ctx, value, sizeof value, nullptr, f.value);
  return std::snprintf(buf, static_cast<size_t>(size), "from:%d/%d/%d class:%3d value:%s", f.fromid, f.fromuid,
                       f.fromgid, static_cast<int>(f.cls), value);
}

int eventcopy(kvexecctx *, void *, void *dst, void *src, int) {
  if (dst) evtsetfields(static_cast<evtnode *>(dst), evtfieldsof(static_cast<evtnode *>(src)));
  return 0;
}

void releaseeventvalues(jobsctx *c) {
  evtnode *chain;
  {
    std::lock_guard<jobslock> guard(c->queue.lock);
    chain = c->values;
    c->values = nullptr;
  }
  evtpool_givechain(chain);
}

int jobsevtclone(kvexecctx *ctx, void *cv) {
  evtnode *source = argevent(ctx, 0);
  if (!source) {
    kvmod_arg(ctx, 0).p = nullptr;
    return kStOk;
  }
  evtnode *copy = newvalue(jctx(cv), evtfieldsof(source));
  if (!copy) return jobsnomemory(ctx);
  kvmod_arg(ctx, 0).p = copy;
  return kStOk;
}

int jobsevtassign(kvexecctx *ctx, void *cv) {
  evtnode *target = argevent(ctx, 0);
  evtnode *source = argevent(ctx, 1);
  if (!target) return jobsnotinit(ctx, "Event");
  evtsetfields(target, evtfieldsof(source));
  // The source is the expression's temporary value: it goes with the assignment.
  if (source && source != target) dropvalue(jctx(cv), source);
  return kvmod_done(ctx, 2);
}

int jobsevtequal(kvexecctx *ctx, void *) {
  const evtfields a = evtfieldsof(argevent(ctx, 0));
  const evtfields b = evtfieldsof(argevent(ctx, 1));
  const bool equal = a.fromid == b.fromid && a.fromuid == b.fromuid && a.fromgid == b.fromgid && a.cls == b.cls &&
                     a.value == b.value;  // a NaN value is never equal
  return kvmod_intresult(ctx, 2, equal ? 1 : 0);
}

// ---- Sending ----

int jobssendto(kvexecctx *ctx, void *cv) {
  jobsmodel *m = jobsargmodel(ctx, 0);
  const int cls = jobsargint(ctx, 1);
  const double value = kvmod_arg(ctx, 2).r;
  if (!validclass(cls)) return classerror(ctx);
  if (m && m->instance) {
    // A remote run takes events once it told its stream; the answer is awaited.
    const int stream = m->rmtevtstream.load();
    if (stream > 0) jobspostnode(m->instance->node, stream, cls, value);
  } else if (m) {
    // The start lock keeps the sub-model's context from going while the event is posted.
    std::lock_guard<jobslock> guard(jctx(cv)->startlock);
    if (m->running) m->running->queue.postlocked({0, static_cast<uint32_t>(cls), 0, 0, value});
  }
  return kvmod_done(ctx, 3);
}

int jobssendup(kvexecctx *ctx, void *cv) {
  jobsctx *c = jctx(cv);
  const int cls = jobsargint(ctx, 0);
  const double value = kvmod_arg(ctx, 1).r;
  if (!validclass(cls)) return classerror(ctx);
  if (jobsmodel *own = c->ownmodel) {
    // The launcher's context outlives this run: its running count holds it.
    if (!own->owner->queue.postlocked({own->number, static_cast<uint32_t>(cls), own->uid, own->gid, value}))
      return jobsnomemory(nullptr);
  } else if (c->parentstream > 0) {
    // A run started by a remote launcher: its result stream takes the event.
    if (jobspostnode(c->parentnode, c->parentstream, cls, value) != kStOk) return kStFailed;
  }
  return kvmod_done(ctx, 2);
}

int jobspostmodel(void *cv, int cls, double value) {
  if (!cv || cls < 2) return kStFailed;
  jobsctx *c = jctx(cv);
  return c->queue.postlocked({c->jobid, static_cast<uint32_t>(cls), 0, 0, value}) ? kStOk : kStFailed;
}

// ---- Waits ----

int jobswait0(kvexecctx *ctx, void *cv) {
  jobsctx *c = jctx(cv);
  c->waitexpired.store(0);
  while (c->queue.waitstep(kStepMs))
    if (interrupted(ctx)) break;
  return kStOk;
}

int jobswait1(kvexecctx *ctx, void *cv) {
  const int delay = jobsargint(ctx, 0);
  if (delay == kWaitInfinite) {
    kvmod_done(ctx, 1);
    return jobswait0(ctx, cv);
  }
  jobsctx *c = jctx(cv);
  const int64_t deadline = delay >= 2 ? deadlineof(delay) : nowseconds() + 1;
  c->waitexpired.store(0);
  bool empty = c->queue.waitstep(kStepMs);
  while (empty && nowseconds() < deadline && !interrupted(ctx)) empty = c->queue.waitstep(kStepMs);
  if (empty) c->waitexpired.store(1);
  return kvmod_done(ctx, 1);
}

int jobswaitfor1(kvexecctx *ctx, void *cv) { return waitforform(ctx, cv, 1, jobsargint(ctx, 0), 0, kWaitInfinite, 0); }

int jobswaitfor2(kvexecctx *ctx, void *cv) {
  return waitforform(ctx, cv, 2, jobsargint(ctx, 0), 0, jobsargint(ctx, 1), 0);
}

int jobswaitfor3(kvexecctx *ctx, void *cv) {
  // Without an id only the exactness and the keeping of the flags apply.
  const int flags = jobsargint(ctx, 2) & (kWaitExact | kWaitKeep);
  return waitforform(ctx, cv, 3, jobsargint(ctx, 0), 0, jobsargint(ctx, 1), flags);
}

int jobswaitfor4(kvexecctx *ctx, void *cv) {
  int flags = jobsargint(ctx, 3);
  if ((flags & (kWaitId | kWaitUid)) == 0) flags |= kWaitId;
  return waitforform(ctx, cv, 4, jobsargint(ctx, 0), jobsargint(ctx, 1), jobsargint(ctx, 2), flags);
}

int jobswaitforend1(kvexecctx *ctx, void *cv) {
  jobsmodel *m = jobsargmodel(ctx, 0);
  if (!m) return jobsnotinit(ctx, "Model");
  waitforend(ctx, jctx(cv), m, kWaitInfinite);
  return kvmod_done(ctx, 1);
}

int jobswaitforend2(kvexecctx *ctx, void *cv) {
  jobsmodel *m = jobsargmodel(ctx, 0);
  if (!m) return jobsnotinit(ctx, "Model");
  waitforend(ctx, jctx(cv), m, jobsargint(ctx, 1));
  return kvmod_done(ctx, 2);
}

int jobswaitexpired(kvexecctx *ctx, void *cv) {
  if (!kvmod_canpush(ctx, 1)) return kStStack;
  kvmod_pushbool(ctx, jctx(cv)->waitexpired.load() != 0);
  return kStOk;
}

// ---- The queue ----

int jobsisqueueempty(kvexecctx *ctx, void *cv) {
  if (!kvmod_canpush(ctx, 1)) return kStStack;
  jobsctx *c = jctx(cv);
  std::lock_guard<jobslock> guard(c->queue.lock);
  kvmod_pushbool(ctx, c->queue.head == nullptr);
  return kStOk;
}

int jobsnullevent(kvexecctx *ctx, void *) {
  if (!kvmod_canpush(ctx, 1)) return kStStack;
  return pushevent(ctx, nullptr);
}

int jobsgetnextevent(kvexecctx *ctx, void *cv) {
  if (!kvmod_canpush(ctx, 1)) return kStStack;
  jobsctx *c = jctx(cv);
  evtfields taken{};
  if (!c->queue.take(&taken)) return pushevent(ctx, nullptr);
  evtnode *value = newvalue(c, taken);  // the node just returned: no allocation
  if (!value) return jobsnomemory(ctx);
  return pushevent(ctx, value);
}

int jobspeeknextevent(kvexecctx *ctx, void *cv) {
  if (!kvmod_canpush(ctx, 1)) return kStStack;
  jobsctx *c = jctx(cv);
  evtfields head{};
  bool queued;
  {
    std::lock_guard<jobslock> guard(c->queue.lock);
    queued = c->queue.head != nullptr;
    if (queued) head = evtfieldsof(c->queue.head);
  }
  return pushevent(ctx, queued ? newvalue(c, head) : nullptr);
}

int jobsdropnextevent(kvexecctx *, void *cv) {
  jobsctx *c = jctx(cv);
  std::lock_guard<jobslock> guard(c->queue.lock);
  c->queue.drophead();
  return kStOk;
}

int jobsgetfromid(kvexecctx *ctx, void *) { return kvmod_intresult(ctx, 1, evtfieldsof(argevent(ctx, 0)).fromid); }

int jobsgetclass(kvexecctx *ctx, void *) {
  return kvmod_intresult(ctx, 1, static_cast<int>(evtfieldsof(argevent(ctx, 0)).cls));
}

int jobsgetvalue(kvexecctx *ctx, void *) { return kvmod_realresult(ctx, 1, evtfieldsof(argevent(ctx, 0)).value); }

int jobsgetfromuid(kvexecctx *ctx, void *) { return kvmod_intresult(ctx, 1, evtfieldsof(argevent(ctx, 0)).fromuid); }

int jobsgetfromgid(kvexecctx *ctx, void *) { return kvmod_intresult(ctx, 1, evtfieldsof(argevent(ctx, 0)).fromgid); }

// Timers: the process-wide list of every context's timers, ordered by deadline and served
// by one timer thread that posts EVENT_TIMER events into the owners' queues; the routines
// settimer, canceltimer and gettimer; the removal at the end of a run and the stop at
// unload. Deadlines are on the monotonic clock, so a change of the system time neither
// fires a timer early nor holds it back.
// Lock order: the timer lock, then a context's queue lock (the thread posts while it
// holds the timer lock, which is what keeps it from posting into a context that the end
// of its run has already released); the routines never scan a queue under the timer lock.
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "jobsmod.h"
#include "kvplat_time.h"

namespace {

constexpr uint32_t kEventTimer = 32769;
constexpr int kMaxNumbered = 128;        // numbers chosen for settimer without one
constexpr int64_t kIdleWaitMs = 600000;  // the thread's wait while no timer is set

struct jobstimer {
  jobsctx *owner;
  int number;
  int interval;      // repeat interval in ms, 0 for a one-shot timer
  int64_t deadline;  // monotonic ms
  jobstimer *next;
};

// The list, its thread and the thread's wake-up flag (an auto-reset event), all under
// `lock`.
struct timerlist {
  std::mutex lock;
  std::condition_variable wake;
  bool woken = false;
  bool stopping = false;  // the stop marker: the thread ends
  jobstimer *head = nullptr;
  std::thread thread;

  ~timerlist() { stopthread(); }  // a host that never unloads the module still joins it
  void stopthread();
};
timerlist timers;

// REQUIRES: timer lock. Inserts in deadline order: before a head of the same deadline,
// elsewhere after every record due no later.
void insert(jobstimer *t) {
  if (!timers.head || t->deadline <= timers.head->deadline) {
    t->next = timers.head;
    timers.head = t;
    return;
  }
  jobstimer *at = timers.head;
  while (at->next && at->next->deadline <= t->deadline) at = at->next;
  t->next = at->next;
  at->next = t;
}

// REQUIRES: timer lock. Unlinks the timer `number` of context c: null when there is none.
jobstimer *unlink(jobsctx *c, int number) {
  for (jobstimer **link = &timers.head; *link; link = &(*link)->next)
    if ((*link)->owner == c && (*link)->number == number) {
      jobstimer *t = *link;
      *link = t->next;
      return t;
    }
  return nullptr;
}

bool istimerevent(const evtnode *n, int number) {
  return n->cls == kEventTimer && n->value == static_cast<double>(number);
}

// REQUIRES: c's queue lock.
bool queuedtimerevent(jobsctx *c, int number) {
  for (const evtnode *n = c->queue.head; n; n = n->next)
    if (istimerevent(n, number)) return true;
  return false;
}

// Removes the first queued timer event `number` of c (all timer events for a number
// below 1).
void dropevents(jobsctx *c, int number) {
  std::lock_guard<jobslock> guard(c->queue.lock);
  evtnode *prev = nullptr;
  evtnode *n = c->queue.head;
  while (n) {
    const bool match = number < 1 ? n->cls == kEventTimer : istimerevent(n, number);
    if (!match) {
      prev = n;
      n = n->next;
      continue;
    }
    c->queue.movetohead(prev);
    c->queue.drophead();
    if (number >= 1) return;
    n = prev ? prev->next : c->queue.head;
  }
}

bool hasqueued(jobsctx *c, int number) {
  std::lock_guard<jobslock> guard(c->queue.lock);
  return queuedtimerevent(c, number);
}

evtfields timerevent(const jobstimer *t) {
  return {t->owner->jobid, kEventTimer, 0, 0, static_cast<double>(t->number)};
}

// REQUIRES: timer lock. Posts the events of every due timer and re-arms the repeating
// ones; an event the pool cannot hold is lost.
void fireduetimers(int64_t now) {
  while (timers.head && timers.head->deadline <= now) {
    jobstimer *t = timers.head;
    timers.head = t->next;
    if (t->interval == 0) {
      t->owner->queue.postlocked(timerevent(t));
      delete t;
      continue;
    }
    {
      // A repeating timer keeps at most one event waiting: a model that does not take
      // them is not flooded.
      std::lock_guard<jobslock> guard(t->owner->queue.lock);
      if (!queuedtimerevent(t->owner, t->number)) t->owner->queue.post(timerevent(t));
    }
    t->deadline += t->interval;
    insert(t);
  }
}

void timerloop() {
  std::unique_lock<std::mutex> guard(timers.lock);
  int64_t waitms = 0;
  while (true) {
    if (waitms > 0) {
      timers.woken = false;
      timers.wake.wait_for(guard, std::chrono::milliseconds(waitms), [] { return timers.woken || timers.stopping; });
      timers.woken = false;
    }
    if (timers.stopping) return;
    const int64_t now = kvplat::monotonic_ms();
    fireduetimers(now);
    waitms = timers.head ? std::max<int64_t>(1, timers.head->deadline - now) : kIdleWaitMs;
  }
}

// Starts the thread on the first timer: false when it cannot be made.
bool ensurethread() {
  std::lock_guard<std::mutex> guard(timers.lock);
  if (timers.thread.joinable()) return true;
  timers.stopping = false;
  try {
    timers.thread = std::thread(timerloop);
  } catch (...) {
    return false;
  }
  return true;
}

// The smallest number from 1 to 128 that no timer of c has and no queued timer event of
// c carries; 0 when all are taken. A one-shot timer that fires between the two scans is
// seen by the second.
int freenumber(jobsctx *c) {
  bool taken[kMaxNumbered + 1] = {};
  {
    std::lock_guard<std::mutex> guard(timers.lock);
    for (const jobstimer *t = timers.head; t; t = t->next)
      if (t->owner == c && t->number <= kMaxNumbered) taken[t->number] = true;
  }
  {
    std::lock_guard<jobslock> guard(c->queue.lock);
    for (const evtnode *n = c->queue.head; n; n = n->next)
      if (n->cls == kEventTimer && n->value >= 1 && n->value <= kMaxNumbered) taken[static_cast<int>(n->value)] = true;
  }
  for (int k = 1; k <= kMaxNumbered; ++k)
    if (!taken[k]) return k;
  return 0;
}

// Takes timer `number` of c out of the list (null when there is none); its queued event
// goes too when it had no timer or repeats.
jobstimer *takeforreuse(jobsctx *c, int number) {
  jobstimer *t;
  {
    std::lock_guard<std::mutex> guard(timers.lock);
    t = unlink(c, number);
  }
  if (!t || t->interval > 0) dropevents(c, number);
  return t;
}

int settimer(kvexecctx *ctx, jobsctx *c, int nargs, int number, int delay, bool repeat) {
  if (delay < 10 || (repeat && delay < 100)) return jobserror(ctx, "JOBS: Invalid timer interval.\n");
  if (!ensurethread()) return jobserror(ctx, "JOBS: I cannot create a new thread.\n");
  jobstimer *t = number > 0 ? takeforreuse(c, number) : nullptr;
  if (number == INT_MAX || (number < 1 && (number = freenumber(c)) < 1)) {
    delete t;
    return jobserror(ctx, "JOBS: Failed to generate a timer ID.\n");
  }
  if (!t && !(t = new (std::nothrow) jobstimer{})) return jobsnomemory(ctx);
  t->owner = c;
  t->number = number;
  t->interval = repeat ? delay : 0;
  t->deadline = kvplat::monotonic_ms() + delay;
  {
    std::lock_guard<std::mutex> guard(timers.lock);
    insert(t);
    if (timers.head == t) {
      timers.woken = true;
      timers.wake.notify_one();
    }
  }
  return kvmod_intresult(ctx, nargs, number);
}

// Frees every timer of c, then drops its queued timer events.
void cancelall(jobsctx *c) {
  {
    std::lock_guard<std::mutex> guard(timers.lock);
    for (jobstimer **link = &timers.head; *link;) {
      jobstimer *t = *link;
      if (t->owner != c) {
        link = &t->next;
        continue;
      }
      *link = t->next;
      delete t;
    }
  }
  dropevents(c, 0);
}

void timerlist::stopthread() {
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!thread.joinable()) return;
    stopping = true;
    wake.notify_one();
  }
  thread.join();
}

}  // namespace

int jobssettimer3(kvexecctx *ctx, void *cv) {
  return settimer(ctx, jctx(cv), 3, jobsargint(ctx, 0), jobsargint(ctx, 1), jobsargint(ctx, 2) != 0);
}

int jobssettimer2(kvexecctx *ctx, void *cv) {
  return settimer(ctx, jctx(cv), 2, 0, jobsargint(ctx, 0), jobsargint(ctx, 1) != 0);
}

int jobscanceltimer(kvexecctx *ctx, void *cv) {
  jobsctx *c = jctx(cv);
  const int number = jobsargint(ctx, 0);
  if (number < 1)
    cancelall(c);
  else
    delete takeforreuse(c, number);
  return kvmod_done(ctx, 1);
}

int jobsgettimer(kvexecctx *ctx, void *cv) {
  jobsctx *c = jctx(cv);
  const int number = jobsargint(ctx, 0);
  if (number < 1) return kvmod_intresult(ctx, 1, -1);
  int result = -1;
  bool repeats = false;
  {
    std::lock_guard<std::mutex> guard(timers.lock);
    for (const jobstimer *t = timers.head; t; t = t->next)
      if (t->owner == c && t->number == number) {
        result = static_cast<int>(std::max<int64_t>(0, t->deadline - kvplat::monotonic_ms()));
        repeats = t->interval > 0;
        break;
      }
  }
  // A fired timer counts as due while its event waits to be taken.
  if ((result < 0 || repeats) && hasqueued(c, number)) result = 0;
  return kvmod_intresult(ctx, 1, result);
}

void timersendrun(jobsctx *c) { cancelall(c); }

int timerscount(const jobsctx *c) {
  std::lock_guard<std::mutex> guard(timers.lock);
  int n = 0;
  for (const jobstimer *t = timers.head; t; t = t->next) n += t->owner == c;
  return n;
}

void timersunload() {
  {
    std::lock_guard<std::mutex> guard(timers.lock);
    while (jobstimer *t = timers.head) {
      timers.head = t->next;
      kvmod_error(nullptr, jobs_messages, "JOBS: Timer %d for job %p still active when unloading!\n", t->number,
                  static_cast<void *>(t->owner));
      delete t;
    }
  }
  timers.stopthread();
}

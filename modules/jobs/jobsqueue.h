// Events of kvjobs without the runtime: the event node, the process-wide pool that
// recycles nodes in blocks, and one context's queue (FIFO under its lock, with the
// auto-reset event that wakes its waiter). Posting and taking never allocate in the
// steady state. The lock ranks below are checked in debug builds.
// Not for: the routines and the selection rules of the waits (jobsevents.cpp).
#ifndef KVJOBS_JOBSQUEUE_H
#define KVJOBS_JOBSQUEUE_H

#include <cstdint>
#include <mutex>

#include "kvplat_thread.h"

// A lock of kvjobs with its place in the lock order: a thread takes locks only in
// increasing rank (a context's start lock, then a queue lock, then the pool lock).
// Debug builds assert the order; release builds are a plain mutex.
enum class jobsrank { start = 1, queue = 2, pool = 3 };

// The per-thread record of held locks that the lock-order check of debug builds reads:
// made when the module loads, dropped when it unloads.
void jobslockorder_init();
void jobslockorder_end();

class jobslock {
 public:
  explicit jobslock(jobsrank rank) : rank_(rank) {}
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  jobsrank rank_;
};

// The event record of queues, Event values and the pool's free list.
struct evtnode {
  int32_t fromid;  // sender id
  uint32_t cls;    // event class
  int32_t fromuid;
  int32_t fromgid;
  double value;
  evtnode *next;
};

// The five fields an event carries.
struct evtfields {
  int32_t fromid;
  uint32_t cls;
  int32_t fromuid;
  int32_t fromgid;
  double value;
};

// The pool: a cleared node, or null when no block could be allocated (the caller
// reports it). Any thread.
evtnode *evtpool_take();
// Returns one node, or a whole chain linked by next.
void evtpool_give(evtnode *node);
void evtpool_givechain(evtnode *head);
// Frees every block (module unload: no node may be in use any more).
void evtpool_release();
// Nodes handed out and not yet returned (for tests).
int evtpool_inuse();

inline evtfields evtfieldsof(const evtnode *n) {
  return n ? evtfields{n->fromid, n->cls, n->fromuid, n->fromgid, n->value} : evtfields{0, 0, 0, 0, 0.0};
}
inline void evtsetfields(evtnode *n, const evtfields &f) {
  n->fromid = f.fromid;
  n->cls = f.cls;
  n->fromuid = f.fromuid;
  n->fromgid = f.fromgid;
  n->value = f.value;
}

// One context's event queue. Every change and every scan is made under `lock`.
struct evtqueue {
  jobslock lock{jobsrank::queue};
  kvplat::AutoResetEvent posted;  // set whenever an event is queued
  evtnode *head = nullptr;
  evtnode *tail = nullptr;

  // REQUIRES: lock held. Appends an event and wakes the waiter: false when the pool
  // had no node (the event is lost).
  bool post(const evtfields &f);
  // Takes the lock itself (posts from other threads).
  bool postlocked(const evtfields &f);
  // Removes the head into *out: false when the queue is empty. Takes the lock.
  bool take(evtfields *out);
  // REQUIRES: lock held. Unlinks the head and returns it to the pool.
  void drophead();
  // REQUIRES: lock held. Moves the node after `prev` (null: already the head) to the head.
  void movetohead(evtnode *prev);
  // REQUIRES: lock held. Number of queued events.
  int count() const;
  // Returns every queued node to the pool. Takes the lock.
  void clear();
  // One wait step of at most `ms` milliseconds: when the queue is empty, waits for a
  // post. True when the queue was empty and nothing was posted in time.
  bool waitstep(int ms = 1000);
};

#endif

// The event pool and the event queues of kvjobs (see jobsqueue.h), with the lock-order
// check of debug builds.
#include "jobsqueue.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// The locks this thread holds, one bit per rank, in a thread slot rather than a
// thread_local: a module's own TLS block outlives its dlclose in the threads' vectors,
// where leak checkers trip on it. Without the slot the order is not checked.
kvplat::ThreadSlot heldslot;

unsigned heldranks() {
  return heldslot.exists() ? static_cast<unsigned>(reinterpret_cast<uintptr_t>(heldslot.get())) : 0;
}
void setheldranks(unsigned ranks) {
  if (heldslot.exists()) heldslot.set(reinterpret_cast<void *>(static_cast<uintptr_t>(ranks)));
}

constexpr int kBlockSlots = 50;  // the first slot links the block, 49 are nodes

jobslock poollock{jobsrank::pool};
evtnode *freelist = nullptr;
evtnode *blocks = nullptr;
int inuse = 0;

// REQUIRES: pool lock held. Links a new block's nodes into the free list.
bool growpool() {
  auto *block = static_cast<evtnode *>(std::calloc(kBlockSlots, sizeof(evtnode)));
  if (!block) return false;
  block->next = blocks;
  blocks = block;
  for (int i = 1; i < kBlockSlots; ++i) {
    block[i].next = freelist;
    freelist = &block[i];
  }
  return true;
}

}  // namespace

void jobslockorder_init() { heldslot.create(nullptr); }
void jobslockorder_end() { heldslot.destroy(); }

void jobslock::lock() {
  const unsigned bit = 1u << static_cast<int>(rank_);
  // Nothing of this rank or above may be held: the order is start, queue, pool.
  assert((heldranks() & ~(bit - 1)) == 0 && "kvjobs lock order");
  mutex_.lock();
  setheldranks(heldranks() | bit);
}

void jobslock::unlock() {
  setheldranks(heldranks() & ~(1u << static_cast<int>(rank_)));
  mutex_.unlock();
}

evtnode *evtpool_take() {
  std::lock_guard<jobslock> guard(poollock);
  if (!freelist && !growpool()) return nullptr;
  evtnode *n = freelist;
  freelist = n->next;
  *n = evtnode{};
  ++inuse;
  return n;
}

void evtpool_give(evtnode *node) {
  if (!node) return;
  std::lock_guard<jobslock> guard(poollock);
  node->next = freelist;
  freelist = node;
  --inuse;
}

void evtpool_givechain(evtnode *head) {
  while (head) {
    evtnode *next = head->next;
    evtpool_give(head);
    head = next;
  }
}

void evtpool_release() {
  std::lock_guard<jobslock> guard(poollock);
  while (blocks) {
    evtnode *next = blocks->next;
    std::free(blocks);
    blocks = next;
  }
  freelist = nullptr;
  inuse = 0;
}

int evtpool_inuse() {
  std::lock_guard<jobslock> guard(poollock);
  return inuse;
}

bool evtqueue::post(const evtfields &f) {
  evtnode *n = evtpool_take();
  if (!n) return false;
  evtsetfields(n, f);
  if (tail)
    tail->next = n;
  else
    head = n;
  tail = n;
  posted.set();
  return true;
}

bool evtqueue::postlocked(const evtfields &f) {
  std::lock_guard<jobslock> guard(lock);
  return post(f);
}

bool evtqueue::take(evtfields *out) {
  std::lock_guard<jobslock> guard(lock);
  if (!head) return false;
  *out = evtfieldsof(head);
  drophead();
  return true;
}

void evtqueue::drophead() {
  evtnode *n = head;
  if (!n) return;
  head = n->next;
  if (!head) tail = nullptr;
  evtpool_give(n);
}

void evtqueue::movetohead(evtnode *prev) {
  if (!prev || !prev->next) return;
  evtnode *n = prev->next;
  prev->next = n->next;
  if (tail == n) tail = prev;
  n->next = head;
  head = n;
}

int evtqueue::count() const {
  int n = 0;
  for (const evtnode *e = head; e; e = e->next) ++n;
  return n;
}

void evtqueue::clear() {
  evtnode *chain;
  {
    std::lock_guard<jobslock> guard(lock);
    chain = head;
    head = tail = nullptr;
  }
  evtpool_givechain(chain);
}

bool evtqueue::waitstep(int ms) {
  bool empty;
  {
    std::lock_guard<jobslock> guard(lock);
    empty = head == nullptr;
    if (empty) posted.reset();
  }
  return empty && !posted.wait_for(ms);
}

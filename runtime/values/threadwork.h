/* Writing a file made of numbered pieces that worker threads format a few ahead of the
 * one being written: the writers of very large matrices spend most of their time making
 * text, not writing it. Not for what a piece holds (export.cpp). */
#ifndef KAVRI_THREADWORK_H
#define KAVRI_THREADWORK_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

/* Most threads a writer formats on besides the caller's: by default the machine's cores
 * less one, at most kvmaxpieceworkers; a negative n restores the default. Tests set 0 to
 * compare with the text made on the caller's thread alone. */
inline constexpr int kvmaxpieceworkers = 8;
void kvsetpieceworkers(int n);
/* The workers a writer of `npieces` pieces starts: none when there are too few to share. */
size_t kvpieceworkers(size_t npieces);

/* Runs work(piece, worker) once for each of pieces 0 to n - 1, in no set order, on
 * `workers` threads besides the caller's (worker 0; the others 1 to workers); returns
 * when all are done. What a piece throws stops the others from taking more and is
 * thrown again on the caller's thread. */
void kvsharepieces(size_t n, size_t workers, const std::function<void(size_t piece, size_t worker)> &work);

/* Formats pieces 0 to n - 1 into buffers of type Buffer (made by the caller's thread,
 * so that no worker allocates their first room) and hands each to `write` in order on
 * the caller's thread, the only one that touches the output. format(piece, buffer,
 * worker) runs on worker `worker` (0 to workers - 1), or on the caller's thread as
 * worker 0 when there are none. A piece is taken only once the one `window` before it
 * is written, so the memory held is that of `window` buffers. A worker that finds no
 * piece to take sleeps until the writer runs short of pieces taken ahead: when writing
 * is slower than formatting, the workers not needed stay asleep instead of each waking
 * for every piece written. What a format throws ends the run (the other workers stop
 * after their current piece) and is thrown again on the caller's thread. Buffer has
 * clear(). */
template <class Buffer>
class kvpiecewriter {
 public:
  using Format = std::function<void(size_t piece, Buffer &buffer, size_t worker)>;
  using Write = std::function<void(const Buffer &buffer)>;

  kvpiecewriter(size_t workers, std::function<Buffer()> make) : window_(workers ? 2 * workers : 1) {
    slots_.reserve(window_);
    for (size_t k = 0; k < window_; k++) slots_.emplace_back(make());
    workers_ = workers;
  }

  void run(size_t n, const Format &format, const Write &write) {
    if (workers_ == 0) {
      Buffer &buffer = slots_[0].buffer;
      for (size_t i = 0; i < n; i++) {
        buffer.clear();
        format(i, buffer, 0);
        write(buffer);
      }
      return;
    }
    Run run(n, format);
    Threads threads(*this, run);
    if (threads.started() == 0) {  // no thread could be had: the caller formats alone
      workers_ = 0;
      return this->run(n, format, write);
    }
    for (size_t i = 0; i < n; i++) {
      Slot &slot = slots_[i % window_];
      const auto ready = [&] { return slot.piece.load(std::memory_order_acquire) == i || failed_.load(); };
      if (!ready()) wake_if_short(run, i);
      if (!spin_until(ready)) {
        std::unique_lock lock(mutex_);
        slot.formatted.wait(lock, ready);
      }
      if (failed_.load()) break;
      write(slot.buffer);
      written_.store(i + 1);  // seq_cst, against a worker going to sleep: see take()
      wake_if_short(run, i + 1);
    }
    threads.join();
    if (run.failure) std::rethrow_exception(run.failure);
  }

 private:
  static constexpr size_t kNone = ~size_t{0};
  // A cache line of its own: each worker writes its buffer's position at every step. The
  // wait is a slot's own, so that a piece formatted wakes only the writer waiting for it.
  struct alignas(64) Slot {
    Slot(Buffer b) : buffer(std::move(b)) {}
    Slot(Slot &&o) noexcept : buffer(std::move(o.buffer)) {}
    Buffer buffer;
    std::atomic<size_t> piece{kNone};   // the piece the buffer holds, kNone while it is being formatted
    std::condition_variable formatted;  // under mutex_
  };
  // The writer waiting for the next piece: about half a millisecond here (a pause: 28 ns).
  static constexpr int kSpins = 20000;
  struct Run {
    Run(size_t count, const Format &f) : n(count), format(f) {}
    size_t n;
    const Format &format;
    std::atomic<size_t> next{0};
    std::exception_ptr failure;  // under the mutex
  };

  // The workers of one run, joined however the run ends (the caller's write may throw).
  class Threads {
   public:
    Threads(kvpiecewriter &w, Run &run) : w_(w), run_(run) {
      w.written_.store(0);
      w.failed_.store(false);
      w.stopped_.store(false);
      for (Slot &slot : w.slots_) slot.piece.store(kNone);
      for (size_t k = 0; k < w.workers_; k++) try {
          threads_.emplace_back([this, k] { w_.work(run_, k); });
        } catch (const std::system_error &) {
          break;
        }
      // Pieces were promised to workers that did not start: those that did take them all.
    }
    ~Threads() { join(); }
    size_t started() const { return threads_.size(); }
    void join() {
      if (threads_.empty()) return;
      w_.stopped_.store(true);  // a run that ends early takes no more pieces
      w_.notify_every_slot();
      for (std::thread &t : threads_) t.join();
      threads_.clear();
    }

   private:
    kvpiecewriter &w_;
    Run &run_;
    std::vector<std::thread> threads_;
  };

  // Takes the next piece once its slot is free (the piece a window before it written) into
  // *piece; false when none is left or the run stopped. A worker that finds the slot taken
  // is a window ahead of the writer: it sleeps at once (its spin would take a core that
  // the writer and the other workers need on a loaded machine) until the writer wakes it.
  bool take(Run &run, size_t *piece) {
    for (;;) {
      size_t next = run.next.load();
      if (next >= run.n || stopped_.load()) return false;
      if (next < written_.load() + window_) {
        if (run.next.compare_exchange_weak(next, next + 1)) {
          *piece = next;
          return true;
        }
        continue;
      }
      std::unique_lock lock(mutex_);
      // Counted before the check, both seq_cst: a writer that then writes a piece either
      // sees the sleeper or is seen by the check.
      sleepers_.fetch_add(1);
      next = run.next.load();
      if (next < run.n && !stopped_.load() && next >= written_.load() + window_) idle_.wait(lock);
      sleepers_.fetch_sub(1);
    }
  }

  // Wakes a sleeping worker when fewer than half a window of pieces after the `written`
  // first are taken: the writer would soon wait for them.
  void wake_if_short(Run &run, size_t written) {
    if (sleepers_.load() == 0 || run.next.load() >= written + window_ / 2) return;
    std::lock_guard lock(mutex_);
    idle_.notify_one();
  }

  void work(Run &run, size_t worker) {
    for (size_t i; take(run, &i);) {
      Slot &slot = slots_[i % window_];
      try {
        slot.buffer.clear();
        run.format(i, slot.buffer, worker);
      } catch (...) {
        {
          std::lock_guard lock(mutex_);
          if (!run.failure) run.failure = std::current_exception();
        }
        failed_.store(true);
        stopped_.store(true);
        notify_every_slot();
        return;
      }
      slot.piece.store(i, std::memory_order_release);
      notify(slot.formatted);
    }
  }

  // Waits kSpins pauses for `done` without sleeping: on a virtual machine a sleeping
  // thread takes tens of microseconds to wake, longer than a piece takes to make. Pauses are
  // counted rather than the time looked at: a spinning thread that the system stops
  // under load would find its time gone and sleep (tried: twice the sleeps, slower).
  template <class Done>
  static bool spin_until(const Done &done) {
    for (int k = 0; k < kSpins; k++) {
      if (done()) return true;
      __builtin_ia32_pause();
    }
    return done();
  }
  // Wakes the sleepers of cv; the mutex orders the change they wait for before their check.
  void notify(std::condition_variable &cv) {
    { std::lock_guard lock(mutex_); }
    cv.notify_all();
  }
  // Wakes every sleeper: the run stops or failed.
  void notify_every_slot() {
    { std::lock_guard lock(mutex_); }
    idle_.notify_all();
    for (Slot &slot : slots_) slot.formatted.notify_all();
  }

  size_t window_;
  size_t workers_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable idle_;    // workers with no piece to take, under mutex_
  std::atomic<int> sleepers_{0};    // workers waiting on idle_
  std::atomic<size_t> written_{0};  // pieces handed to write
  std::atomic<bool> failed_{false}, stopped_{false};
};

#endif

/* Writing a file made of numbered pieces that worker threads format a few ahead of the
 * one being written: the writers of very large matrices spend most of their time making
 * text, not writing it. Not for what a piece holds (export.cpp). */
#ifndef KAVRI_PIECES_H
#define KAVRI_PIECES_H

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
inline constexpr int kvmaxpieceworkers = 4;
void kvsetpieceworkers(int n);
/* The workers a writer of `npieces` pieces starts: none when there are too few to share. */
size_t kvpieceworkers(size_t npieces);

/* Formats pieces 0 to n - 1 into buffers of type Buffer (made by the caller's thread,
 * so that no worker allocates their first room) and hands each to `write` in order on
 * the caller's thread, the only one that touches the output. format(piece, buffer,
 * worker) runs on worker `worker` (0 to workers - 1), or on the caller's thread as
 * worker 0 when there are none. A piece is formatted only once the one `window` before
 * it is written, so the memory held is that of `window` buffers. What a format throws
 * ends the run (the other workers stop after their current piece) and is thrown again
 * on the caller's thread. Buffer has clear(). */
template <class Buffer>
class kvpiecewriter {
 public:
  using Format = std::function<void(size_t piece, Buffer &buffer, size_t worker)>;
  using Write = std::function<void(const Buffer &buffer)>;

  kvpiecewriter(size_t workers, std::function<Buffer()> make) : window_(workers ? 2 * workers : 1) {
    slots_.reserve(window_);
    for (size_t k = 0; k < window_; k++) slots_.push_back(Slot{make(), kNone});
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
      {
        std::unique_lock lock(mutex_);
        formatted_.wait(lock, [&] { return slot.piece == i || run.failure; });
        if (run.failure) break;
      }
      write(slot.buffer);
      {
        std::lock_guard lock(mutex_);
        written_ = i + 1;
      }
      freed_.notify_all();
    }
    threads.join();
    if (run.failure) std::rethrow_exception(run.failure);
  }

 private:
  static constexpr size_t kNone = ~size_t{0};
  // A cache line of its own: each worker writes its buffer's position at every step.
  struct alignas(64) Slot {
    Buffer buffer;
    size_t piece;  // the piece the buffer holds, kNone while it is being formatted
  };
  struct Run {
    Run(size_t count, const Format &f) : n(count), format(f) {}
    size_t n;
    const Format &format;
    size_t next = 0;
    std::exception_ptr failure;
  };

  // The workers of one run, joined however the run ends (the caller's write may throw).
  class Threads {
   public:
    Threads(kvpiecewriter &w, Run &run) : w_(w), run_(run) {
      w.written_ = 0;
      for (Slot &slot : w.slots_) slot.piece = kNone;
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
      {
        std::lock_guard lock(w_.mutex_);
        if (!run_.failure && run_.next < run_.n) run_.next = run_.n;  // stopped early: nothing more is taken
      }
      w_.freed_.notify_all();
      for (std::thread &t : threads_) t.join();
      threads_.clear();
    }

   private:
    kvpiecewriter &w_;
    Run &run_;
    std::vector<std::thread> threads_;
  };

  void work(Run &run, size_t worker) {
    for (;;) {
      size_t i;
      {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return run.next >= run.n || run.next < written_ + window_; });
        if (run.next >= run.n) return;
        i = run.next++;
      }
      Slot &slot = slots_[i % window_];
      try {
        slot.buffer.clear();
        run.format(i, slot.buffer, worker);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!run.failure) run.failure = std::current_exception();
        run.next = run.n;
        formatted_.notify_all();
        freed_.notify_all();
        return;
      }
      {
        std::lock_guard lock(mutex_);
        slot.piece = i;
      }
      formatted_.notify_all();
    }
  }

  size_t window_;
  size_t workers_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable formatted_, freed_;
  size_t written_ = 0;  // pieces handed to write
};

#endif

// Interruption of a run from the terminal. The first SIGINT or SIGTERM asks the runtime
// to stop the running model at its next line marker (status 128), so that the run ends
// as any run ends: the model's streams are flushed and closed, modules end their run,
// and the host reports the interruption with a status of its own. A second signal ends
// the process at once with the signal's default action.
//
// A signal handler may call only async-signal-safe functions, which KVDAstoprunmod is
// not promised to be: the handler notes the signal and writes one byte into a pipe; a
// watcher thread reads it and makes the call.
#include "kavri_interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <thread>

#include "kvda.h"

namespace {

// The byte the handler writes, and the one that ends the watcher.
constexpr char kSignalByte = 's';
constexpr char kQuitByte = 'q';
// How often the watcher repeats the stop request while a signal is pending: a request
// made just before the run's context exists is ignored by the runtime.
constexpr int kRetryMilliseconds = 100;

// Written by the handler on whichever thread takes the signal, read by the others: a
// lock-free atomic, which a handler may use.
std::atomic<int> firstSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
int wakeup[2] = {-1, -1};  // [0] read by the watcher, [1] written by the handler
// On the heap and never destroyed by the exit: a process that ends while it runs (a
// fatal message of the runtime) must not meet a joinable thread's destructor.
std::thread *watcher = nullptr;
std::mutex modelLock;  // guards watchedModel against an unload during a stop
struct kvmodel *watchedModel = nullptr;

void onSignal(int sig) {
  int none = 0;
  if (!firstSignal.compare_exchange_strong(none, sig)) {
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  const int saved = errno;
  ssize_t written = write(wakeup[1], &kSignalByte, 1);
  (void)written;  // a full pipe already holds a wake-up
  errno = saved;
}

void requestStop() {
  std::lock_guard<std::mutex> lock(modelLock);
  if (watchedModel) KVDAstoprunmod(watchedModel);
}

// True when the watcher is to end.
bool drainWakeups() {
  char bytes[16];
  ssize_t n = read(wakeup[0], bytes, sizeof bytes);
  for (ssize_t i = 0; i < n; ++i)
    if (bytes[i] == kQuitByte) return true;
  return false;
}

void watch() {
  pollfd fd{wakeup[0], POLLIN, 0};
  while (true) {
    int ready = poll(&fd, 1, firstSignal ? kRetryMilliseconds : -1);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && drainWakeups()) return;
    if (firstSignal) requestStop();
  }
}

bool installHandler(int sig) {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(sig, &action, nullptr) == 0;
}

}  // namespace

bool startInterruptWatch() {
  if (pipe2(wakeup, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  try {
    watcher = new std::thread(watch);
  } catch (const std::exception &) {  // no thread to be had: the signals keep their action
    return false;
  }
  return installHandler(SIGINT) && installHandler(SIGTERM);
}

void stopInterruptWatch() {
  if (!watcher) return;
  watchModel(nullptr);
  // The pipe is non-blocking for the handler's sake; the watcher drains it, so a quit
  // byte always finds room after a short wait.
  while (write(wakeup[1], &kQuitByte, 1) != 1 && (errno == EAGAIN || errno == EINTR)) usleep(1000);
  watcher->join();
  delete watcher;
  watcher = nullptr;
}

void watchModel(struct kvmodel *model) {
  std::lock_guard<std::mutex> lock(modelLock);
  watchedModel = model;
}

int caughtSignal() { return firstSignal; }

// Interruption of a run from the terminal. The first SIGINT or SIGTERM asks the runtime
// to stop the running model at its next line marker (status 128), so that the run ends
// as any run ends: the model's streams are flushed and closed, modules end their run,
// and the host reports the interruption with a status of its own. A second signal ends
// the process at once with the signal's default action.
//
// The handler itself makes the request: KVDAstoprunmod is a pair of lock-free atomic
// loads and a store, so it is as safe in a handler as the atomics here. No thread
// watches for the signal: a thread that lives through the run meets the modules that
// the run loads later (their thread-local storage), which the leak checker of the
// sanitizer build cannot walk. A signal that comes before the run has begun is kept
// and cancels the run when it starts (the run monitor's start event).
#include "kavri_interrupt.h"

#include <sched.h>
#include <signal.h>

#include <atomic>

#include "kvda.h"

namespace {

// Written by the handler on whichever thread takes the signal, read by the others.
std::atomic<int> firstSignal{0};
std::atomic<struct kvmodel *> watchedModel{nullptr};
// Handlers between their read of watchedModel and their stop request: the model is not
// released while one is.
std::atomic<int> handlersInside{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<struct kvmodel *>::is_always_lock_free);

// The run monitor's start event: a run that begins after the signal does not run.
constexpr int kRunStarts = 3;

void stopWatchedModel() {
  handlersInside.fetch_add(1);
  if (struct kvmodel *model = watchedModel.load()) KVDAstoprunmod(model);
  handlersInside.fetch_sub(1);
}

void onSignal(int sig) {
  int none = 0;
  if (!firstSignal.compare_exchange_strong(none, sig)) {
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  stopWatchedModel();
}

int onRunEvent(void *, int event, void *, int) { return event == kRunStarts && firstSignal ? -1 : 0; }

bool installHandler(int sig) {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(sig, &action, nullptr) == 0;
}

}  // namespace

bool startInterruptWatch() {
  // The first call binds the library function, which a handler should not be the one to do.
  KVDAstoprunmod(nullptr);
  return installHandler(SIGINT) && installHandler(SIGTERM);
}

void stopInterruptWatch() { watchModel(nullptr); }

void watchModel(struct kvmodel *model) {
  if (model) KVDAsetmonitor(model, onRunEvent, nullptr);
  watchedModel.store(model);
  if (!model)
    while (handlersInside.load() != 0) sched_yield();
}

int caughtSignal() { return firstSignal; }

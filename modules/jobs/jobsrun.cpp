// The run thread of a local sub-model: it runs the model with its record in the
// thread-local slot and reports the end of the run to the launcher as exactly one
// EVENT_END event. And the stop of such a run.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "jobsmod.h"

namespace {

constexpr auto kStopPoll = std::chrono::milliseconds(1);

// `run` has made the Model running (status, exit code, running count) before the
// thread exists, so the launcher never waits for this thread to be scheduled.
void runlocal(jobsmodel *m, char *params) {
  jobsctx *launcher = m->owner;
  const std::vector<int> openbefore = jobsopenfds();
  jobsrunrecord record{m, m->number, 0, 0, &openbefore};
  jobs_state.runslot.set(&record);
  int exitcode = 0;
  int status = KVDArunmod(m->local, &exitcode, params);
  jobs_state.runslot.set(nullptr);
  std::free(params);
  if (status < 0) status = kStFailed;
  // The event, the final status and the count change together: a launcher that took
  // the event reads the exit code of this run.
  std::lock_guard<jobslock> guard(launcher->queue.lock);
  launcher->queue.post({m->number, kEventEnd, m->uid, m->gid, static_cast<double>(status)});
  m->exitcode.store(exitcode);
  m->status.store(status);
  --launcher->runningcount;
}

}  // namespace

bool startrunthread(jobsmodel *m, char *params) {
  try {
    m->thread = std::thread(runlocal, m, params);
    return true;
  } catch (const std::system_error &) {
    return false;
  }
}

void stoplocalrun(jobsmodel *m) {
  if (m->stopsent.load()) return;  // the run ends at its next check
  // The runtime drops a stop request made before its run has begun, and a thread that
  // `run` has only just started may not be there yet: wait until it is, or has ended.
  while (m->status.load() == kRtRunning && !KVDAisrunmod(m->local)) std::this_thread::sleep_for(kStopPoll);
  if (m->status.load() != kRtRunning) return;
  KVDAtermrunmod(m->local);
  m->stopsent.store(true);
}

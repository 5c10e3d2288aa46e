// The run thread of a local sub-model: it takes the start over from the launcher's
// `run`, runs the model with its record in the thread-local slot, and reports the end
// of the run to the launcher as exactly one EVENT_END event.
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "jobsmod.h"

namespace {

void runlocal(jobsmodel *m) {
  jobsctx *launcher = m->owner;
  jobsrunrecord record{m, m->number, 0, 0};
  {
    std::lock_guard<jobslock> guard(launcher->queue.lock);
    ++launcher->runningcount;
  }
  char *params;
  bool owned;
  {
    std::lock_guard<jobslock> guard(launcher->startlock);
    params = m->pendingparams;
    owned = m->ownsparams;
    m->pendingparams = nullptr;
    m->ownsparams = false;
    m->exitcode.store(0);
    m->status.store(kRtRunning);
    launcher->startevent.set();
  }
  jobs_state.runslot.set(&record);
  int exitcode = 0;
  int status = KVDArunmod(m->local, &exitcode, params);
  jobs_state.runslot.set(nullptr);
  if (owned) std::free(params);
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

bool startrunthread(jobsmodel *m) {
  try {
    m->thread = std::thread(runlocal, m);
    return true;
  } catch (const std::system_error &) {
    return false;
  }
}

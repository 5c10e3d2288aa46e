// kvjobs' per-run context: its creation (with the launcher's streams, kvsystem's texts
// and, on a run thread, the link to the launcher's Model record), the end of run that
// stops and releases the sub-models, the release of the context, and the memory-use
// service.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "jobsdrv.h"
#include "jobsmod.h"
#include "jobsrmt.h"

namespace {

constexpr int kEndRunRounds = 60;

// The full name of the current stream of a direction (0 input, 2 output, 8 error) as a
// heap copy, its flags in *flags.
const char *currentstream(kvexecctx *ctx, int which, int *flags) {
  int word = which;
  const char *driver = nullptr, *name = nullptr;
  if (kvmod_ni()->getstreaminfo(ctx, &word, nullptr, nullptr, &driver, &name) == -2) {
    *flags = 0;
    return nullptr;
  }
  *flags = word;
  std::string full = name ? name : "";
  // A name that does not carry its driver gets it, so that the sub-model opens the same.
  if (driver && *driver && full.compare(0, std::strlen(driver) + 1, std::string(driver) + ":") != 0)
    full = std::string(driver) + ":" + full;
  return strdup(full.c_str());
}

void recordstreams(kvexecctx *ctx, jobsctx *c) {
  c->defin = currentstream(ctx, F_INPUT, &c->inflags);
  c->inflags &= ~(F_IOERR | F_ERROR);
  c->defout = currentstream(ctx, F_OUTPUT, &c->outflags);
  c->outflags &= ~(F_IOERR | F_ERROR);
  c->deferr = currentstream(ctx, F_ERROR, &c->errflags);
  c->errflags |= F_ERROR;
  c->outenc = kvmod_ni()->getenc(ctx, F_OUTPUT);
  c->errenc = kvmod_ni()->getenc(ctx, F_ERROR);
}

// The open files of this run's default output and error, found among the descriptors
// opened since its thread began (the runtime opened them for it): a sub-model loaded
// later shares these very files, not another open of the same name.
void keepownfiles(kvexecctx *ctx, jobsctx *c) {
  const auto *record = static_cast<jobsrunrecord *>(jobs_state.runslot.get());
  if (!record || !record->openbefore) return;
  const char *names[2] = {c->defout, c->deferr};
  for (int i = 0; i < 2; ++i) {
    const int copy = jobswriterof(jobsdiskpath(ctx, names[i]), record->openbefore);
    c->ownfiles[i] = copy >= 0 ? copy : -1;
  }
}

// A run thread's context takes its identity from the thread's record and links itself
// to the launcher's Model record, so that the launcher's sends reach it.
void linktolauncher(jobsctx *c) {
  auto *record = static_cast<jobsrunrecord *>(jobs_state.runslot.get());
  if (!record) return;
  c->jobid = record->jobid;
  c->parentnode = record->parentnode;
  c->parentstream = record->parentstream;
  c->ownmodel = record->model;
  if (jobsmodel *m = c->ownmodel) {
    std::lock_guard<jobslock> guard(m->owner->startlock);
    m->running = c;
  } else {
    rmtlinkcontext(c);  // a run started by a remote launcher
  }
}

int runningcount(jobsctx *c) {
  std::lock_guard<jobslock> guard(c->queue.lock);
  return c->runningcount;
}

const char *modelname(jobsmodel *m) {
  const char *name = nullptr;
  if (m->local) KVDAgetmodprop(m->local, 15, &name);
  return name ? name : "";
}

// Asks every running sub-model to stop, and empties the queue, until none runs or the
// rounds are used up: false when some still run.
bool stopsubmodels(kvexecctx *ctx, jobsctx *c) {
  for (int round = 0; round < kEndRunRounds; ++round) {
    if (runningcount(c) < 1) return true;
    for (jobsmodel *m = c->models; m; m = m->next) {
      if (m->status.load() != kRtRunning) continue;
      if (m->instance)
        rmtstop(ctx, m);
      else
        stoplocalrun(m);
    }
    c->queue.waitstep();
    c->queue.clear();
  }
  return runningcount(c) < 1;
}

void freecontext(jobsctx *c) {
  // Normally the end of run did this already; a context freed without one must not stay
  // in reach of the timer thread or of a pipe's notification either.
  timersendrun(c);
  pipeendrun(c);
  releaseeventvalues(c);
  c->queue.clear();
  std::free(const_cast<char *>(c->defin));
  std::free(const_cast<char *>(c->defout));
  std::free(const_cast<char *>(c->deferr));
  for (const int fd : c->ownfiles)
    if (fd >= 0) ::close(fd);
  delete c;
}

}  // namespace

void *jobsreset(kvexecctx *ctx, void *cv, int) {
  if (cv) {
    jobsctx *c = jctx(cv);
    // A sub-model that still runs posts into this context: it stays allocated.
    if (runningcount(c) >= 1) {
      jobserror(ctx, "JOBS: Submodel(s) still running (exiting)!\n");
      return nullptr;
    }
    while (jobsmodel *m = c->models) {
      c->models = m->next;
      modeljointhread(m);
      m->instance = nullptr;  // its instance was disconnected at the end of the run
      if (m->local) {
        jobserror(ctx, "JOBS: Model `%s' cannot be unloaded!\n", modelname(m));
        m->local = nullptr;  // the runtime keeps it: it refused to release it
      }
      modelrelease(ctx, m);
      std::free(m->workdir);
      delete m;
    }
    while (jobskavri *k = c->instances) {  // disconnected at the end of the run
      c->instances = k->next;
      delete k;
    }
    kavrifreealiases(c);
    freecontext(c);
    return nullptr;
  }
  auto *c = new (std::nothrow) jobsctx;
  if (!c) {
    jobsnomemory(ctx);
    return nullptr;
  }
  recordstreams(ctx, c);
  keepownfiles(ctx, c);
  kvmod_bindsystext(ctx, &c->systext);
  linktolauncher(c);
  return c;
}

jobsctx *jobsruncontext(kvexecctx *ctx) {
  kvdsorec *self = kvmod_ni()->finddso("kvjobs");
  void *table = nullptr;
  void **cell = self ? kvmod_ni()->getdsoctx(ctx, self, &table) : nullptr;
  return cell ? static_cast<jobsctx *>(*cell) : nullptr;
}

kvmod_systext jobsrunsystext(kvexecctx *ctx) {
  if (const jobsctx *c = jobsruncontext(ctx)) return c->systext;
  kvmod_systext bound{};
  kvmod_bindsystext(ctx, &bound);
  return bound;
}

void jobsendrun(kvexecctx *ctx, void *cv, int) {
  jobsctx *c = jctx(cv);
  timersendrun(c);
  pipeendrun(c);
  const bool allstopped = stopsubmodels(ctx, c);
  if (!allstopped) jobserror(ctx, "JOBS: Could not interrupt some submodels!\n");
  kavriendrun(ctx, c);  // unloads the remote models first
  for (jobsmodel *m = c->models; m; m = m->next) {
    if (!m->local || m->status.load() == kRtRunning) continue;  // a model still running stays loaded
    modeljointhread(m);
    if (kvmod_ni()->unloadmod(ctx, m->local) != 0)
      jobserror(ctx, "JOBS: Model `%s' cannot be unloaded (exiting)!\n", modelname(m));
    else
      m->local = nullptr;
  }
  rmtunlinkcontext(c);
  // From now on the launcher's sends no longer reach this context.
  if (jobsmodel *own = c->ownmodel) {
    std::lock_guard<jobslock> guard(own->owner->startlock);
    own->running = nullptr;
  }
}

int64_t jobsmemuse(kvexecctx *, void *cv, int typecode, void *) {
  switch (typecode & 0xfff) {
    case 0: {
      jobsctx *c = jctx(cv);
      // Counted before the queue lock: the timer lock is never taken under it.
      int64_t total = 280 + 40 * timerscount(c);
      for (jobsmodel *m = c->models; m; m = m->next) total += 96;
      std::lock_guard<jobslock> guard(c->queue.lock);
      total += 32 * c->queue.count();
      for (evtnode *n = c->values; n; n = n->next) total += 32;
      return total;
    }
    case 1:
      return 96;
    case 2:
    case 3:
      return 32;
    default:
      return -1;
  }
}

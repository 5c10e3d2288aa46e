// The `Model` type of kvjobs and the routines on local sub-models: compile, load (also
// clones), run with a working directory, stop, unload, the queries and settings, and
// the default streams of a loaded model.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "jobsforms.h"
#include "jobsmod.h"
#include "jobsrmt.h"

namespace {

constexpr int kPathBuffer = 1024;

int noload(kvexecctx *ctx) { return jobserror(ctx, "JOBS: No model loaded.\n"); }
int isrunning(kvexecctx *ctx) { return jobserror(ctx, "JOBS: Operation failed because model is running.\n"); }

bool loaded(const jobsmodel *m) { return m->local != nullptr || m->instance != nullptr; }
bool running(const jobsmodel *m) { return m->status.load() == kRtRunning; }

// The checks most routines make on their Model: 0, or the status after the message.
int checkmodel(kvexecctx *ctx, const jobsmodel *m, bool mustbeidle) {
  if (!m) return jobsnotinit(ctx, "Model");
  if (!loaded(m)) return noload(ctx);
  if (mustbeidle && running(m)) return isrunning(ctx);
  return kStOk;
}

// The number the runtime gives a loaded model, -1 without one.
int runtimenumber(kvmodel *model) {
  int number = -1;
  if (model) KVDAgetmodprop(model, 1, &number);
  return number;
}

// ---- Output files shared with the launcher ----

// The name under which a sub-model writes to the launcher's output file `name` (its
// default output, which=0, or error, 1). The open file the launcher's stream writes is
// shared through a copy of its descriptor (kept in *shared until the model goes), so
// both write on at one position: opened again by name it would be cut to nothing, and
// each would overwrite the other's lines. Under restrictions, which admit no such
// descriptor, or where the launcher's own open file is not known among several, the
// file is at least appended to.
std::string sharedname(kvexecctx *ctx, const jobsctx *c, int which, const char *name, int *flags, int *shared) {
  const std::string path = jobsdiskpath(ctx, name);
  if (path.empty()) return name ? name : "";
  int copy = jobscopyifwrites(c->ownfiles[which], path);
  if (copy == kNoWriter) copy = jobswriterof(path, nullptr);
  if (copy == kNoWriter) return name;
  int restrictions = 0;
  kvmod_ni()->getctrlpar(ctx, kRestrictParameter, &restrictions);
  if (copy >= 0 && restrictions == 0) {
    *shared = copy;
    return "sysfd:" + std::to_string(copy);
  }
  if (copy >= 0) ::close(copy);
  *flags |= F_APPEND;
  return name;
}

void closeshared(jobsmodel *m) {
  for (int &fd : m->sharedfds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// The launcher's recorded streams become the loaded model's defaults.
void givedefaultstreams(kvexecctx *ctx, jobsctx *c, jobsmodel *m) {
  kvmodel *model = m->local;
  KVDAsetdefstream(model, F_INPUT, c->defin);
  int outflags = F_OUTPUT | (c->outflags & F_LINBUF), errflags = F_ERROR;
  const std::string out = sharedname(ctx, c, 0, c->defout, &outflags, &m->sharedfds[0]);
  KVDAsetdefstream(model, outflags, c->defout ? out.c_str() : nullptr);
  const std::string err = sharedname(ctx, c, 1, c->deferr, &errflags, &m->sharedfds[1]);
  KVDAsetdefstream(model, errflags, c->deferr ? err.c_str() : nullptr);
}

int loadlocal(kvexecctx *ctx, jobsctx *c, jobsmodel *m, const char *file, const char *const extra[4]) {
  if (!m) return jobsnotinit(ctx, "Model");
  if (!file || !*file) return jobserror(ctx, "JOBS: Empty file name.\n");
  if (loaded(m)) {
    if (running(m)) return jobserror(ctx, "JOBS: Trying to replace a running model.\n");
    if (m->instance ? rmtunload(ctx, m) != 0 : !modelrelease(ctx, m)) return kStFailed;
  }
  m->exitcode.store(0);
  kvmodel *model = kvmod_ni()->loadmodsec(ctx, file, "*", extra[0], extra[1], extra[2], extra[3]);
  if (!model) {
    m->status.store(kRtNotInit);
    return kStRemote;
  }
  m->local = model;
  givedefaultstreams(ctx, c, m);
  m->status.store(0);
  return kStOk;
}

// Loads a copy of the runtime's model `number` into m.
int loadclone(kvexecctx *ctx, jobsctx *c, jobsmodel *m, int number) {
  char name[16];
  std::snprintf(name, sizeof name, "%d", number);
  const char *extra[4] = {"!CLONE!", nullptr, nullptr, nullptr};
  return loadlocal(ctx, c, m, name, extra);
}

int compilewith(kvexecctx *ctx, int nargs, const char *options, const char *source, const char *destination,
                const char *const secure[4]) {
  const int result = kvcompmod(ctx, options, source && *source ? source : ":", destination, secure[0], secure[1],
                               secure[2], secure[3]);
  return kvmod_intresult(ctx, nargs, result);
}

constexpr const char *kNoSecure[4] = {nullptr, nullptr, nullptr, nullptr};

// The working directory in front of the run parameters (a new heap text), or null
// when the parameters stay as they are.
char *withworkdir(kvexecctx *ctx, const char *workdir, const char *params) {
  while (workdir && (*workdir == ' ' || *workdir == '\t' || *workdir == '\n' || *workdir == '\r')) ++workdir;
  if (!workdir || !*workdir) return nullptr;
  char absolute[kPathBuffer];
  if (kvmod_ni()->pathcheck(ctx, workdir, absolute, sizeof absolute, KVPATH_PREFIX | KVPATH_EXPAND) != 0)
    return nullptr;
  std::string text;
  if (!std::strchr(absolute, '\'')) {
    text = std::string("workdir='") + absolute + "'";
  } else {
    text = "workdir=\"";
    for (const char *p = absolute; *p; ++p) {
      if (*p == '\\' || *p == '"') text += '\\';
      text += *p;
    }
    text += '"';
  }
  if (params) {
    text += ',';
    text += params;
  }
  return strdup(text.c_str());
}

int runlocal(kvexecctx *ctx, void *cv, jobsmodel *m, const char *params) {
  jobsctx *c = jctx(cv);
  if (const int st = checkmodel(ctx, m, true)) return st;
  if (m->instance) return rmtrun(ctx, c, m, params);
  char *built = withworkdir(ctx, m->workdir, params);
  if (kvmod_ni()->startsharing(ctx, m->local) != 0) {
    std::free(built);
    return jobserror(ctx, "JOBS: Failed to initialize sharing mode.\n");
  }
  // The run thread owns its parameters: the caller's text is copied.
  char *owned = built ? built : strdup(params ? params : "");
  if (!owned) return jobsnomemory(ctx);
  modeljointhread(m);  // the thread of the last run has ended: its status is final
  // The Model runs from here for every routine of the launcher (status, stop, waits,
  // the end of its run), so `run` returns without waiting for the thread to be
  // scheduled: a launcher starting many runs never waits for them one by one.
  {
    std::lock_guard<jobslock> guard(c->queue.lock);
    ++c->runningcount;
  }
  {
    std::lock_guard<jobslock> guard(c->startlock);
    m->stopsent.store(false);
    m->exitcode.store(0);
    m->status.store(kRtRunning);
  }
  if (startrunthread(m, owned)) return kStOk;
  m->status.store(0);
  {
    std::lock_guard<jobslock> guard(c->queue.lock);
    --c->runningcount;
  }
  std::free(owned);
  return jobserror(ctx, "JOBS: I cannot create a new thread.\n");
}

}  // namespace

// ---- The Model type ----

void *modelcreate(kvexecctx *ctx, void *cv, void *, int) {
  jobsctx *c = jctx(cv);
  auto *m = new (std::nothrow) jobsmodel;
  if (!m) {
    jobsnomemory(ctx);
    return nullptr;
  }
  // No sub-model shares the job id of its launcher's run.
  m->number = c->nextmodel++;
  if (m->number == c->jobid) m->number = c->nextmodel++;
  m->owner = c;
  m->next = c->models;
  c->models = m;
  return m;
}

void modeldelete(kvexecctx *ctx, void *, void *obj, int) {
  auto *m = static_cast<jobsmodel *>(obj);
  if (!m) return;
  while (running(m)) {
    if (m->instance)
      rmtstop(ctx, m);
    else
      stoplocalrun(m);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  modeljointhread(m);
  if (m->instance)
    rmtunload(ctx, m);
  else
    modelrelease(ctx, m);  // a model the runtime keeps stays with it
  std::free(m->workdir);
  for (jobsmodel **link = &m->owner->models; *link; link = &(*link)->next)
    if (*link == m) {
      *link = m->next;
      break;
    }
  delete m;
}

int modeltostring(kvexecctx *, void *, void *obj, char *buf, int size, int) {
  auto *m = static_cast<jobsmodel *>(obj);
  if (!m)
    return std::snprintf(buf, static_cast<size_t>(size), "id:%3d status:%3d exit:%3d model: %p/%d", 0, 0, 0,
                         static_cast<void *>(nullptr), -1);
  return std::snprintf(buf, static_cast<size_t>(size), "id:%3d status:%3d exit:%3d model: %p/%d", m->number,
                       m->status.load(), m->exitcode.load(), static_cast<void *>(m->local), runtimenumber(m->local));
}

int modelcopy(kvexecctx *ctx, void *, void *dst, void *src, int typeinfo) {
  auto *m = static_cast<jobsmodel *>(dst);
  // Only the reset request (no source, copy mode) is a copy of a Model.
  if (src || (typeinfo & KVDSO_MODE_MASK) != KVDSO_MODE_COPY) {
    jobserror(ctx, "JOBS: Operation not supported.\n");
    return 1;
  }
  if (!m || !loaded(m)) return 0;
  if (running(m)) {
    isrunning(ctx);
    return 1;
  }
  if (m->instance) return rmtreset(ctx, m);
  KVDAresetmod(m->local);
  return 0;
}

bool modelrelease(kvexecctx *ctx, jobsmodel *m) {
  if (m->local) {
    if (kvmod_ni()->unloadmod(ctx, m->local) != 0) return false;
    m->local = nullptr;
  }
  closeshared(m);
  m->status.store(kRtNotInit);
  m->exitcode.store(0);
  return true;
}

void modeljointhread(jobsmodel *m) {
  if (m->thread.joinable()) m->thread.join();
}

// ---- Compile ----

int jobscompile1(kvexecctx *ctx, void *) {
  return compilewith(ctx, 1, nullptr, jobsargstr(ctx, 0), nullptr, kNoSecure);
}

int jobscompile2(kvexecctx *ctx, void *) {
  return compilewith(ctx, 2, jobsargstr(ctx, 0), jobsargstr(ctx, 1), nullptr, kNoSecure);
}

int jobscompile3(kvexecctx *ctx, void *) {
  return compilewith(ctx, 3, jobsargstr(ctx, 0), jobsargstr(ctx, 1), jobsargstr(ctx, 2), kNoSecure);
}

int jobscompile7(kvexecctx *ctx, void *) {
  const char *secure[4] = {jobsargstr(ctx, 3), jobsargstr(ctx, 4), jobsargstr(ctx, 5), jobsargstr(ctx, 6)};
  return compilewith(ctx, 7, jobsargstr(ctx, 0), jobsargstr(ctx, 1), jobsargstr(ctx, 2), secure);
}

// ---- Load ----

int jobsload2(kvexecctx *ctx, void *cv) {
  const char *extra[4] = {nullptr, nullptr, nullptr, nullptr};
  const int st = loadlocal(ctx, jctx(cv), jobsargmodel(ctx, 0), jobsargstr(ctx, 1), extra);
  return st ? st : kvmod_done(ctx, 2);
}

int jobsload6(kvexecctx *ctx, void *cv) {
  const char *extra[4] = {jobsargstr(ctx, 2), jobsargstr(ctx, 3), jobsargstr(ctx, 4), jobsargstr(ctx, 5)};
  const int st = loadlocal(ctx, jctx(cv), jobsargmodel(ctx, 0), jobsargstr(ctx, 1), extra);
  return st ? st : kvmod_done(ctx, 6);
}

int jobsloadclone(kvexecctx *ctx, void *cv) {
  jobsmodel *m = jobsargmodel(ctx, 0);
  jobsmodel *source = jobsargmodel(ctx, 1);
  if (!m || !source) return jobsnotinit(ctx, "Model");
  if (!loaded(source)) return noload(ctx);
  if (source->instance) {
    const char *extra[4] = {"!CLONE!", nullptr, nullptr, nullptr};
    const int st = rmtload(ctx, source->instance, m, std::to_string(source->rmtnumber).c_str(), extra);
    return st ? st : kvmod_done(ctx, 2);
  }
  const int st = loadclone(ctx, jctx(cv), m, runtimenumber(source->local));
  return st ? st : kvmod_done(ctx, 2);
}

int jobsloadself(kvexecctx *ctx, void *cv) {
  int number = -1;
  kvmod_ni()->getmodprop(ctx, 1, &number);
  const int st = loadclone(ctx, jctx(cv), jobsargmodel(ctx, 0), number);
  return st ? st : kvmod_done(ctx, 1);
}

// ---- Run, stop, unload ----

int jobsrun1(kvexecctx *ctx, void *cv) {
  const int st = runlocal(ctx, cv, jobsargmodel(ctx, 0), nullptr);
  return st ? st : kvmod_done(ctx, 1);
}

int jobsrun2(kvexecctx *ctx, void *cv) {
  const int st = runlocal(ctx, cv, jobsargmodel(ctx, 0), jobsargstr(ctx, 1));
  return st ? st : kvmod_done(ctx, 2);
}

int jobsrun2text(kvexecctx *ctx, void *cv) {
  if (!kvmod_hassystext(jctx(cv)->systext)) return jobserror(ctx, "JOBS: Invalid text type!\n");
  return jobstextform<jobsrun2, 2, 0x2>(ctx, cv);
}

int jobsstop(kvexecctx *ctx, void *) {
  jobsmodel *m = jobsargmodel(ctx, 0);
  if (m && loaded(m) && running(m)) {
    if (m->instance)
      rmtstop(ctx, m);
    else
      stoplocalrun(m);
  }
  return kvmod_done(ctx, 1);
}

int jobsunload(kvexecctx *ctx, void *) {
  jobsmodel *m = jobsargmodel(ctx, 0);
  if (m && loaded(m)) {
    if (running(m)) return isrunning(ctx);
    if (m->instance) {
      if (rmtunload(ctx, m) != 0) return kStRemote;
      return kvmod_done(ctx, 1);
    }
    modeljointhread(m);
    if (!modelrelease(ctx, m)) return isrunning(ctx);
  }
  return kvmod_done(ctx, 1);
}

// ---- Queries and settings ----

int jobsgetstatus(kvexecctx *ctx, void *) {
  jobsmodel *m = jobsargmodel(ctx, 0);
  return kvmod_intresult(ctx, 1, m ? m->status.load() : kRtNotInit);
}

int jobsgetid(kvexecctx *ctx, void *) {
  jobsmodel *m = jobsargmodel(ctx, 0);
  return kvmod_intresult(ctx, 1, m ? m->number : -1);
}

int jobsgetexitcode(kvexecctx *ctx, void *) {
  jobsmodel *m = jobsargmodel(ctx, 0);
  return kvmod_intresult(ctx, 1, m && loaded(m) ? m->exitcode.load() : 0);
}

int jobsgetrmtid(kvexecctx *ctx, void *) {
  jobsmodel *m = jobsargmodel(ctx, 0);
  return kvmod_intresult(ctx, 1, !m || m->local ? -1 : m->rmtnumber);
}

int jobsgetuid(kvexecctx *ctx, void *) {
  jobsmodel *m = jobsargmodel(ctx, 0);
  return kvmod_intresult(ctx, 1, m ? m->uid : -1);
}

int jobsgetgid(kvexecctx *ctx, void *) {
  jobsmodel *m = jobsargmodel(ctx, 0);
  return kvmod_intresult(ctx, 1, m ? m->gid : -1);
}

namespace {

int setidentity(kvexecctx *ctx, int jobsmodel::*field) {
  jobsmodel *m = jobsargmodel(ctx, 0);
  if (!m) return jobsnotinit(ctx, "Model");
  if (loaded(m) && running(m)) return isrunning(ctx);
  m->*field = jobsargint(ctx, 1);
  return kvmod_done(ctx, 2);
}

}  // namespace

int jobssetuid(kvexecctx *ctx, void *) { return setidentity(ctx, &jobsmodel::uid); }

int jobssetgid(kvexecctx *ctx, void *) { return setidentity(ctx, &jobsmodel::gid); }

int jobssetworkdir(kvexecctx *ctx, void *) {
  jobsmodel *m = jobsargmodel(ctx, 0);
  if (!m) return jobsnotinit(ctx, "Model");
  const char *dir = jobsargstr(ctx, 1);
  char *copy = dir && *dir ? strdup(dir) : nullptr;
  if (dir && *dir && !copy) return jobsnomemory(ctx);
  std::free(m->workdir);
  m->workdir = copy;
  return kvmod_done(ctx, 2);
}

int jobssetcontrol(kvexecctx *ctx, void *) {
  jobsmodel *m = jobsargmodel(ctx, 0);
  if (!m) return jobsnotinit(ctx, "Model");
  if (!loaded(m)) return noload(ctx);
  if (!m->instance) return jobserror(ctx, "JOBS: Model not running on a remote instance.\n");
  const int r =
      jobsrmtcall(ctx, kRmtSetControl, m->instance->node, "iss", m->rmtnumber, jobsargstr(ctx, 1), jobsargstr(ctx, 2));
  return r < 0 ? kStRemote : kvmod_done(ctx, 3);
}

int jobssetdefstream(kvexecctx *ctx, void *cv) {
  jobsmodel *m = jobsargmodel(ctx, 0);
  if (const int st = checkmodel(ctx, m, true)) return st;
  if (m->instance) {
    const int r = rmtsetstreams(ctx, jctx(cv), m->instance->node, m->rmtnumber, jobsargstr(ctx, 1), jobsargstr(ctx, 2),
                                jobsargstr(ctx, 3));
    return r < 0 ? kStRemote : kvmod_done(ctx, 4);
  }
  const int kinds[3] = {F_INPUT, F_OUTPUT, F_ERROR};
  for (int k = 0; k < 3; ++k)
    if (KVDAsetdefstream(m->local, kinds[k], jobsargstr(ctx, 1 + k)) != 0) return kStRemote;
  return kvmod_done(ctx, 4);
}

int jobssetdefstreamkind(kvexecctx *ctx, void *cv) {
  jobsmodel *m = jobsargmodel(ctx, 0);
  if (const int st = checkmodel(ctx, m, true)) return st;
  if (m->instance)
    return rmtsetstreamkindof(ctx, jctx(cv), m, jobsargint(ctx, 1), jobsargstr(ctx, 2)) < 0 ? kStRemote
                                                                                            : kvmod_done(ctx, 3);
  if (KVDAsetdefstream(m->local, jobsargint(ctx, 1), jobsargstr(ctx, 2)) != 0) return kStRemote;
  return kvmod_done(ctx, 3);
}

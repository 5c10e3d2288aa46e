// kvjobs' shared declarations: the process-wide state, the per-run context `jobsctx`,
// the Model record, the run-thread record, and the routines and services of each file.
#ifndef KVJOBS_JOBSMOD_H
#define KVJOBS_JOBSMOD_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jobsqueue.h"
#include "kvda_const.h"
#include "kvjobs.h"
#include "kvmod_msg.h"
#include "kvmod_ni.h"
#include "kvmod_param.h"
#include "kvmod_systext.h"
#include "kvplat_thread.h"

struct jobsctx;
struct jobskavri;
struct distslot;

// Statuses of a Model (besides the run statuses, 0 and above).
inline constexpr int kRtNotInit = -2;
inline constexpr int kRtRunning = -1;
inline constexpr int kEventEnd = 1;
inline constexpr int kRestrictParameter = 10;  // the runtime's control parameter `restrict'

// Routine statuses.
inline constexpr int kStOk = 0;
inline constexpr int kStStack = 4;
inline constexpr int kStFailed = 11;
inline constexpr int kStRemote = 13;

// One Model value. Status and exit code are read without a lock by the launcher's
// routines while the run thread writes them: atomics.
struct jobsmodel {
  kvmodel *local = nullptr;  // the runtime's model handle, or null
  int number = 0;            // identity inside the owning context (getid)
  int uid = 0, gid = 0;
  char *workdir = nullptr;  // setworkdir (heap), or null
  std::atomic<int> status{kRtNotInit};
  std::atomic<int> exitcode{0};
  jobsctx *owner = nullptr;
  jobsctx *running = nullptr;         // the sub-model's context while it runs; owner's start lock
  std::thread thread;                 // the run thread of the last start, joined before reuse
  std::atomic<bool> stopsent{false};  // the runtime has taken a stop request of this run
  // A model loaded on a remote instance: the instance and the model's number there.
  jobskavri *instance = nullptr;
  int rmtnumber = 0;
  std::atomic<int> rmtevtstream{0};          // where the remote run takes events (0 none, -1 detached)
  int resultstream = 0;                      // where its events and notes arrive here
  std::atomic<distslot *> runslot{nullptr};  // the run command's slot while the run lasts
  int sharedfds[2] = {-1, -1};               // the launcher's output and error files, shared
  jobsmodel *next = nullptr;
};

// Stored in the thread-local slot by a run thread for the length of its run.
struct jobsrunrecord {
  jobsmodel *model;  // the launcher's Model record (null for a remote parent)
  int jobid;
  int parentnode;
  int parentstream;
  // The descriptors open before the runtime opened this run's default streams (sorted),
  // or null: those opened after them are the run's own.
  const std::vector<int> *openbefore = nullptr;
};

// Per-run context: one for each run of a model that uses kvjobs.
struct jobsctx {
  const char *defin = nullptr, *defout = nullptr, *deferr = nullptr;  // heap copies
  int inflags = 0, outflags = 0, errflags = 0;
  int outenc = 0, errenc = 0;
  // Copies of the open files this run's default output and error streams write, when
  // they are disk files opened for this run (else -1): what its sub-models share.
  int ownfiles[2] = {-1, -1};
  std::atomic<int> waitexpired{0};
  std::string conntmpl = "ksrv:%h";
  kvmod_systext systext{};  // kvsystem's texts in this run, bound by the reset service
  jobslock startlock{jobsrank::start};
  evtqueue queue;     // with the queue lock, which also guards `runningcount`
  int nextmodel = 1;  // next model number
  int runningcount = 0;
  evtnode *values = nullptr;  // Event values of this context (under the queue lock)
  jobsmodel *ownmodel = nullptr;
  jobsmodel *models = nullptr;  // newest first
  int fsrvport = 2514, fsrvnbiter = 1, fsrvdelay = 1000;
  std::string sshcmd;  // empty: the module default
  bool sshcmdset = false;
  int jobid = 0, parentnode = 0, parentstream = 0, recvstream = 0;
  jobskavri *instances = nullptr;                            // newest first
  std::vector<std::pair<std::string, std::string>> aliases;  // sorted by name
};

// Process-wide state.
struct jobsstate {
  kvplat::ThreadSlot runslot;  // holds a jobsrunrecord on run threads
  int defaultnode = 0;
  std::string sshdefault;  // the default `sshcmd`
  int restrictions = 0;    // flags 0x40 and 0x4 of service 10
};
extern jobsstate jobs_state;
extern kvmod_messages jobs_messages;

inline jobsctx *jctx(void *cv) { return static_cast<jobsctx *>(cv); }

// A routine's arguments: argument k (0: the first, on top).
inline const char *jobsargstr(kvexecctx *ctx, int k) { return static_cast<const char *>(kvmod_arg(ctx, k).p); }
inline int jobsargint(kvexecctx *ctx, int k) { return static_cast<int32_t>(kvmod_arg(ctx, k).i); }
inline jobsmodel *jobsargmodel(kvexecctx *ctx, int k) { return static_cast<jobsmodel *>(kvmod_arg(ctx, k).p); }

// Prints a message and returns the failure status.
template <class... Args>
int jobserror(kvexecctx *ctx, const char *format, Args... args) {
  return kvmod_error(ctx, jobs_messages, format, args...);
}
int jobsnotinit(kvexecctx *ctx, const char *what);  // "`%s' not initialised."
int jobsnomemory(kvexecctx *ctx);

// Routines the later work builds: their message and status 11.
int jobsnotsupported(kvexecctx *ctx, void *cv);

// Parameters (jobsparams.cpp): the table of the common parameter services and routines.
extern const kvmod_params jobs_params;
// The ssh helper's command template of a context: its own `sshcmd`, or the default.
const char *sshcmdof(const jobsctx *c);

// Context services (jobsctx.cpp).
void *jobsreset(kvexecctx *ctx, void *cv, int version);
// The running model's kvjobs context, or null.
jobsctx *jobsruncontext(kvexecctx *ctx);
// kvsystem's texts in the running model: its kvjobs context's binding, or (a run without
// one) a binding made now.
kvmod_systext jobsrunsystext(kvexecctx *ctx);
void jobsendrun(kvexecctx *ctx, void *cv, int status);
int64_t jobsmemuse(kvexecctx *ctx, void *cv, int typecode, void *obj);

// The Model type and its routines (jobsmodel.cpp, jobsrun.cpp).
void *modelcreate(kvexecctx *ctx, void *cv, void *obj, int typeinfo);
void modeldelete(kvexecctx *ctx, void *cv, void *obj, int typeinfo);
int modeltostring(kvexecctx *ctx, void *cv, void *obj, char *buf, int size, int typeinfo);
int modelcopy(kvexecctx *ctx, void *cv, void *dst, void *src, int typeinfo);
// Frees a record that no longer runs: releases its local model (false when the runtime
// refuses) and its texts. The caller unlinks it.
bool modelrelease(kvexecctx *ctx, jobsmodel *m);
void modeljointhread(jobsmodel *m);

// ---- Descriptors writing a file (jobsfds.cpp) ----
inline constexpr int kNoWriter = -1;
inline constexpr int kSeveralWriters = -2;
std::vector<int> jobsopenfds();  // this process's descriptors from 3 on, sorted
// The expanded path of a name that is a disk file of this process, else "".
std::string jobsdiskpath(kvexecctx *ctx, const char *name);
// A copy (close-on-exec, owned by the caller) of the one open file of this process that
// writes `path`, looking past the descriptors in `skip` (sorted) when given; kNoWriter, or
// kSeveralWriters when more than one open file writes it.
int jobswriterof(const std::string &path, const std::vector<int> *skip);
// A copy of fd when it writes `path`, else kNoWriter.
int jobscopyifwrites(int fd, const std::string &path);
// Starts the run thread of a local model that `run` has made running, handing it the
// parameters (heap, freed by the thread): false when no thread could be made.
bool startrunthread(jobsmodel *m, char *params);
// Asks a local run to stop; a run that has not reached the runtime yet is waited for.
void stoplocalrun(jobsmodel *m);

// Compile, load, run and queries.
int jobscompile(kvexecctx *ctx, void *cv);
int jobsload(kvexecctx *ctx, void *cv);
int jobsrun(kvexecctx *ctx, void *cv);
int jobsstop(kvexecctx *ctx, void *cv);
int jobsunload(kvexecctx *ctx, void *cv);
int jobsgetstatus(kvexecctx *ctx, void *cv);
int jobsgetid(kvexecctx *ctx, void *cv);
int jobsgetexitcode(kvexecctx *ctx, void *cv);
int jobsgetrmtid(kvexecctx *ctx, void *cv);
int jobsgetuid(kvexecctx *ctx, void *cv);
int jobsgetgid(kvexecctx *ctx, void *cv);
int jobssetuid(kvexecctx *ctx, void *cv);
int jobssetgid(kvexecctx *ctx, void *cv);
int jobssetworkdir(kvexecctx *ctx, void *cv);
int jobsfindksrvs(kvexecctx *ctx, void *cv);
int jobssetcontrol(kvexecctx *ctx, void *cv);
int jobssetdefstream(kvexecctx *ctx, void *cv);
int jobssetdefstreamkind(kvexecctx *ctx, void *cv);

// Parameter texts and annotations.
int jobssetmodpar(kvexecctx *ctx, void *cv);
int jobsresetmodpar(kvexecctx *ctx, void *cv);
int jobsgetannidents(kvexecctx *ctx, void *cv);
int jobsgetannotations(kvexecctx *ctx, void *cv);
int jobsgetannotationslist(kvexecctx *ctx, void *cv);
// The parameter text without the item of `name`, blanks around it dropped.
std::string jobswithoutitem(std::string text, const std::string &name);
// The value of a string as setmodpar writes it (quoted); empty when too long.
std::string jobsquotedvalue(const char *s);

// Events (jobsevents.cpp).
void *eventcreate(kvexecctx *ctx, void *cv, void *obj, int typeinfo);
void eventdelete(kvexecctx *ctx, void *cv, void *obj, int typeinfo);
int eventtostring(kvexecctx *ctx, void *cv, void *obj, char *buf, int size, int typeinfo);
int eventcopy(kvexecctx *ctx, void *cv, void *dst, void *src, int typeinfo);
int jobsevtclone(kvexecctx *ctx, void *cv);
int jobsevtassign(kvexecctx *ctx, void *cv);
int jobsevtequal(kvexecctx *ctx, void *cv);
int jobssendto(kvexecctx *ctx, void *cv);
int jobssendup(kvexecctx *ctx, void *cv);
int jobswait(kvexecctx *ctx, void *cv);
int jobswaitfor(kvexecctx *ctx, void *cv);
int jobswaitforend(kvexecctx *ctx, void *cv);
int jobsnullevent(kvexecctx *ctx, void *cv);
int jobsgetnextevent(kvexecctx *ctx, void *cv);
int jobspeeknextevent(kvexecctx *ctx, void *cv);
int jobsdropnextevent(kvexecctx *ctx, void *cv);
int jobsevtfield(kvexecctx *ctx, void *cv);
int jobsisqueueempty(kvexecctx *ctx, void *cv);
int jobswaitexpired(kvexecctx *ctx, void *cv);
// Releases the Event values of a context to the pool.
void releaseeventvalues(jobsctx *c);
// Published entry 3: posts an event with the context's job id as sender.
int jobspostmodel(void *cv, int cls, double value);

// Timers (jobstimer.cpp).
int jobssettimer3(kvexecctx *ctx, void *cv);
int jobssettimer2(kvexecctx *ctx, void *cv);
int jobscanceltimer(kvexecctx *ctx, void *cv);
int jobsgettimer(kvexecctx *ctx, void *cv);
// End of run: frees the context's timers, then drops its queued timer events; after it
// the timer thread no longer reaches the context.
void timersendrun(jobsctx *c);
int timerscount(const jobsctx *c);
// Unload: reports and frees the remaining timers and joins the timer thread.
void timersunload();

// Memory-pipe routines (jobspipe.cpp).
int jobspipenotify(kvexecctx *ctx, void *cv);
int jobspipeflush(kvexecctx *ctx, void *cv);

// Published table (jobspub.cpp) and I/O drivers (jobsdrv.cpp).
extern const kvjobs_table jobs_published;
extern kviodrvdef jobs_drivers[];

// Text arguments (jobstext.cpp): a text argument as a zero-terminated copy in the
// execution context's memory, released by the holder on every path.
class jobstextargs {
 public:
  jobstextargs(kvexecctx *ctx, jobsctx *c) : ctx_(ctx), c_(c) {}
  ~jobstextargs();
  jobstextargs(const jobstextargs &) = delete;
  jobstextargs &operator=(const jobstextargs &) = delete;
  // The copy of text t (null for an empty or null text).
  const char *copy(kvsystext *t);

 private:
  kvexecctx *ctx_;
  jobsctx *c_;
  void *first_ = nullptr;  // the first allocation: freeing it frees all after it
};

#endif

// The instance side of a remote run (published entry 4): the run command's block is
// read and checked, the model runs in a thread of its own with the launcher's identity
// in the thread-local slot, and the end of the run is the answer to the command.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "distlink.h"
#include "jobsdrv.h"
#include "jobslink.h"
#include "jobsrmt.h"
#include "ksrvfields.h"

namespace {

constexpr const char *kParmsPrefix = "!parms-";

std::atomic<int> liveruns{0};
std::mutex runslock;
std::vector<kvmodel *> runningmodels;  // the models of the live remote runs (runslock)

// What a run thread needs of its command: copied before the thread starts, so the
// command's message may be reused at once.
struct remoterun {
  uint16_t source = 0, slot = 0;
  kvmodel *model = nullptr;
  int number = 0, jobid = 0, parentstream = 0;
  std::string params;
};

kvmodel *modelnumbered(int number) {
  for (kvmodel *m = KVDAgetnextmod(nullptr); m; m = KVDAgetnextmod(m)) {
    int n = -1;
    if (KVDAgetmodprop(m, 1, &n) == 0 && n == number) return m;
  }
  return nullptr;
}

// "!parms-NAME/LENGTH": the text of the block NAME, which is then deleted; the length
// counts the NUL and must match what the block holds.
bool takeparams(const std::string &ref, std::string *text) {
  const size_t slash = ref.rfind('/');
  if (slash == std::string::npos) return false;
  // A length that cannot be right still takes the block away: nothing is left behind.
  int length = 0;
  if (!rmtparseint(ref.c_str() + slash + 1, &length) || length < 1) length = 0;
  return shmtakeblock(ref.substr(0, slash).c_str(), static_cast<uint64_t>(length), text);
}

// Reads the run block: an empty text when it is fine, else the error answer.
std::string readblock(const distmsg *msg, remoterun *run) {
  const std::vector<std::string> f = ksrvfields(msg->payload, msg->length);
  if (f.size() < 3 || !rmtparseint(f[0].c_str(), &run->number) || !rmtparseint(f[1].c_str(), &run->jobid) ||
      !rmtparseint(f[2].c_str(), &run->parentstream))
    return "Invalid run block.";
  run->model = modelnumbered(run->number);
  if (!run->model) return "Invalid model number.";
  if (f.size() > 3 && !f[3].empty()) {
    if (f[3].compare(0, std::strlen(kParmsPrefix), kParmsPrefix) != 0)
      run->params = f[3];
    else if (!takeparams(f[3], &run->params))
      return "Cannot read the run parameters.";
  }
  run->source = msg->source;
  run->slot = msg->slot;
  return {};
}

// The answer to a command whose message is gone: the channel is looked up again, since
// the source's node may have left meanwhile.
void replylater(distmgr *mgr, const remoterun &run, int status, const std::string &text) {
  distmsg msg{};
  msg.source = run.source;
  msg.slot = run.slot;
  {
    std::lock_guard<distmutex> guard(mgr->lock);
    distnode *entry = distfindnode(mgr, run.source);
    msg.channel = entry ? entry->channel : nullptr;
  }
  if (!msg.channel) return;  // the launcher's node is gone: nobody waits for the answer
  sendreply(mgr, &msg, status, static_cast<int>(text.size() + 1), text.c_str());
}

void runthread(remoterun run) {
  distmgr *mgr = jobslinkmgr();
  jobsrunrecord record{nullptr, run.jobid, run.source, run.parentstream};
  distlog(4, mgr, "Start model %p(%d) %d/%d <%s>\n", static_cast<void *>(run.model), run.number, run.jobid,
          run.parentstream, run.params.c_str());
  jobs_state.runslot.set(&record);
  int exitcode = 0;
  const int status = KVDArunmod(run.model, &exitcode, run.params.c_str());
  jobs_state.runslot.set(nullptr);
  {
    std::lock_guard<std::mutex> guard(runslock);
    runningmodels.erase(std::find(runningmodels.begin(), runningmodels.end(), run.model));
  }
  distlog(4, mgr, "End model %p=>%d/%d\n", static_cast<void *>(run.model), status, exitcode);
  if (mgr && mgr->detached) {
    // The run left its launcher: nothing answers, and its instance's link ends with it
    // (the program that runs the link frees it).
    KVDAunloadmod(run.model);
    std::unique_lock<distmutex> held(mgr->lock);
    if (mgr->running) sendcmd(mgr, held, kCmdStop, 0);
  } else if (mgr) {
    if (status != 0)
      replylater(mgr, run, kReplyError, std::to_string(status));
    else
      replylater(mgr, run, kReplyOk, std::to_string(exitcode));
  }
  --liveruns;
}

}  // namespace

void jobsrunremote(void *message) {
  auto *msg = static_cast<distmsg *>(message);
  distmgr *mgr = jobslinkmgr();
  if (!msg || !mgr) return;
  remoterun run;
  const std::string refusal = readblock(msg, &run);
  if (!refusal.empty()) {
    sendreply(mgr, msg, kReplyError, -1, refusal.c_str());
    return;
  }
  ++liveruns;
  try {
    std::lock_guard<std::mutex> guard(runslock);
    runningmodels.push_back(run.model);
    std::thread(runthread, std::move(run)).detach();
  } catch (const std::exception &) {
    std::lock_guard<std::mutex> guard(runslock);
    if (!runningmodels.empty() && runningmodels.back() == run.model) runningmodels.pop_back();
    --liveruns;
    sendreply(mgr, msg, kReplyError, -1, "Cannot start a new thread to run model.");
  }
}

bool rmtrunning(const distmsg *msg) {
  const std::vector<std::string> f = ksrvfields(msg->payload, msg->length);
  int number = 0;
  if (f.empty() || !rmtparseint(f[0].c_str(), &number)) return false;
  std::lock_guard<std::mutex> guard(runslock);
  if (number == 0) return !runningmodels.empty();  // the instance itself: any of its runs
  kvmodel *model = modelnumbered(number);
  return model && std::find(runningmodels.begin(), runningmodels.end(), model) != runningmodels.end();
}

bool rmtrunsstop() {
  for (int i = 0; i < 1200 && liveruns.load() > 0; ++i) {
    {
      std::lock_guard<std::mutex> guard(runslock);
      for (kvmodel *m : runningmodels) KVDAtermrunmod(m);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return liveruns.load() == 0;
}

void rmtrunsunload() {
  // The runs were asked to stop by their host; their threads only answer and leave.
  for (int i = 0; i < 600 && liveruns.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

bool rmtparseint(const char *text, int *value) {
  if (!text) return false;
  bool negative = *text == '-';
  const char *p = text + (negative ? 1 : 0);
  if (!*p) return false;
  long long v = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > 2147483647LL) return false;
  }
  *value = static_cast<int>(negative ? -v : v);
  return true;
}

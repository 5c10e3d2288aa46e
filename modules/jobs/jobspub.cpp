// kvjobs' published table (service 5): eleven entries in a fixed order for the instance
// program and other modules.
#include <cstddef>
#include <mutex>

#include "distlink.h"
#include "jobslink.h"
#include "jobsmod.h"
#include "jobsrmt.h"
#include "kvjobs.h"

namespace {

int jobsnodeinfo(int *jobid, int *parentnode, int *parentstream) {
  auto *record = static_cast<jobsrunrecord *>(jobs_state.runslot.exists() ? jobs_state.runslot.get() : nullptr);
  if (!record || record->model) return 1;
  if (jobid) *jobid = record->jobid;
  if (parentnode) *parentnode = record->parentnode;
  if (parentstream) *parentstream = record->parentstream;
  return 0;
}

int jobssetdefnode(int node) {
  distmgr *mgr = jobslinkmgr();
  if (node < 0 || !mgr) return -1;
  if (node > 0 && node != distownnum(mgr) && node != distparentnum(mgr)) {
    std::unique_lock<std::mutex> held(mgr->lock);
    if (sendcmd(mgr, held, kCmdEnsureRoute, static_cast<uint64_t>(node)) != 0) return -1;
  }
  jobs_state.defaultnode = node;
  return 0;
}

}  // namespace

void *jobs_published[] = {
    reinterpret_cast<void *>(jobssetloglevel),   reinterpret_cast<void *>(jobssetlogcb),
    reinterpret_cast<void *>(jobsstartdispatch), reinterpret_cast<void *>(jobspostmodel),
    reinterpret_cast<void *>(jobsrunremote),     reinterpret_cast<void *>(jobslog),
    reinterpret_cast<void *>(jobsreply),         reinterpret_cast<void *>(jobspostnode),
    reinterpret_cast<void *>(jobsnodeinfo),      reinterpret_cast<void *>(jobssetdefnode),
    reinterpret_cast<void *>(jobsopenstream),
};
static_assert(sizeof jobs_published / sizeof jobs_published[0] == KVJOBS_NBENTRIES, "jobsiface holds eleven entries");

// The program sees a command through kvjobsmsg: the same record as the link's message.
static_assert(sizeof(kvjobsmsg) == sizeof(distmsg), "kvjobsmsg mirrors distmsg");
static_assert(offsetof(kvjobsmsg, argument) == offsetof(distmsg, argument), "command number");
static_assert(offsetof(kvjobsmsg, length) == offsetof(distmsg, length), "payload length");
static_assert(offsetof(kvjobsmsg, payload) == offsetof(distmsg, payload), "payload");
static_assert(offsetof(kvjobsmsg, channel) == offsetof(distmsg, channel), "channel");

// kvjobs' published table (service 5): its eleven entries by name, for the instance
// program and other modules (kvjobs.h pins their positions).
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
    std::unique_lock<distmutex> held(mgr->lock);
    if (sendcmd(mgr, held, kCmdEnsureRoute, static_cast<uint64_t>(node)) != 0) return -1;
  }
  jobs_state.defaultnode = node;
  return 0;
}

}  // namespace

const kvjobs_table jobs_published = {
    .setloglevel = jobssetloglevel,
    .setlogcb = jobssetlogcb,
    .startdispatch = jobsstartdispatch,
    .postmodel = jobspostmodel,
    .runthread = jobsrunremote,
    .log = jobslog,
    .reply = jobsreply,
    .postnode = jobspostnode,
    .nodeinfo = jobsnodeinfo,
    .setdefnode = jobssetdefnode,
    .openstream = jobsopenstream,
};

// The program sees a command through kvjobsmsg: the same record as the link's message.
static_assert(sizeof(kvjobsmsg) == sizeof(distmsg), "kvjobsmsg mirrors distmsg");
static_assert(offsetof(kvjobsmsg, argument) == offsetof(distmsg, argument), "command number");
static_assert(offsetof(kvjobsmsg, length) == offsetof(distmsg, length), "payload length");
static_assert(offsetof(kvjobsmsg, payload) == offsetof(distmsg, payload), "payload");
static_assert(offsetof(kvjobsmsg, channel) == offsetof(distmsg, channel), "channel");

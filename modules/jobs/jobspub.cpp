// kvjobs' published table (service 5) and the `Kavri` type. Remote instances and the
// remote-instance side come with their own work: until then their entries refuse, and a
// `Kavri` value is an unconnected record.
#include <cstdlib>

#include "jobsforms.h"
#include "jobslink.h"
#include "jobsmod.h"

namespace {

struct kavrirecord {
  int connected;  // always 0 without the node link
};

void jobsrunthread(void *) {}
// No query slot for a node can be had without the node link.
int jobspostnode(int, int, int, double) { return kStFailed; }

int jobsnodeinfo(int *jobid, int *parentnode, int *parentstream) {
  auto *record = static_cast<jobsrunrecord *>(jobs_state.runslot.exists() ? jobs_state.runslot.get() : nullptr);
  if (!record || record->model) return 1;
  if (jobid) *jobid = record->jobid;
  if (parentnode) *parentnode = record->parentnode;
  if (parentstream) *parentstream = record->parentstream;
  return 0;
}

// A default node needs the node-link manager, which does not exist yet.
int jobssetdefnode(int) { return -1; }
void jobsopenstream(void *, void *, int, void *, const char *, int) {}

}  // namespace

void *jobs_published[] = {
    reinterpret_cast<void *>(jobssetloglevel),   reinterpret_cast<void *>(jobssetlogcb),
    reinterpret_cast<void *>(jobsstartdispatch), reinterpret_cast<void *>(jobspostmodel),
    reinterpret_cast<void *>(jobsrunthread),     reinterpret_cast<void *>(jobslog),
    reinterpret_cast<void *>(jobsreply),         reinterpret_cast<void *>(jobspostnode),
    reinterpret_cast<void *>(jobsnodeinfo),      reinterpret_cast<void *>(jobssetdefnode),
    reinterpret_cast<void *>(jobsopenstream),
};
static_assert(sizeof jobs_published / sizeof jobs_published[0] == 11, "jobsiface holds eleven entries");

void *kavricreate(kvexecctx *ctx, void *, void *, int) {
  auto *k = static_cast<kavrirecord *>(std::calloc(1, sizeof(kavrirecord)));
  if (!k) jobsnomemory(ctx);
  return k;
}

void kavridelete(kvexecctx *, void *, void *obj, int) { std::free(obj); }

int kavritostring(kvexecctx *ctx, void *, void *, char *, int, int) {
  jobserror(ctx, "JOBS: Operation not supported.\n");
  return -1;
}

// kvjobs' six I/O drivers. Shared memory blocks, memory pipes, the connection drivers
// and forwarded streams come with their own work: until then every open refuses with
// its message, so no stream ever seems to open.
#include "jobsmod.h"

namespace {

void *refuseopen(kvexecctx *ctx, kvopeninfo *, const char *, int *, int *) {
  jobserror(ctx, "JOBS: Operation not supported.\n");
  return nullptr;
}

int closenothing(kvexecctx *, void *, int) { return 0; }
int readnothing(kvexecctx *, void *, char *, int) { return -1; }
int writenothing(kvexecctx *, void *, const char *, int) { return -1; }

kviodrvop kRefusingOps[] = {{KVIODRV_OPEN, reinterpret_cast<void *>(refuseopen)},
                            {KVIODRV_CLOSE, reinterpret_cast<void *>(closenothing)},
                            {KVIODRV_READ, reinterpret_cast<void *>(readnothing)},
                            {KVIODRV_WRITE, reinterpret_cast<void *>(writenothing)},
                            {KVIODRV_END, nullptr}};

}  // namespace

kviodrvdef jobs_drivers[] = {{"shmem", kRefusingOps}, {"mempipe", kRefusingOps}, {"rcmd", kRefusingOps},
                             {"ksrv", kRefusingOps},  {"kssh", kRefusingOps},    {"rmt", kRefusingOps},
                             {nullptr, nullptr}};

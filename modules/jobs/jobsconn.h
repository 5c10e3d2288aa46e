// kvjobs' connection drivers: the record of one connection to an instance, the registry
// of the open ones, and the steps the rcmd, ksrv and kssh drivers share (starting a
// program on pipes, the ready wait, close and the answer line).
// Not for: the node link over the connection (distlink.h), the login (ksrvlogin.h).
#ifndef KVJOBS_JOBSCONN_H
#define KVJOBS_JOBSCONN_H

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kvda_ni.h"
#include "kvplat_spawn.h"

struct jobsconn {
  std::unique_ptr<kvplat::Child> child;  // the started program (null for a socket)
  pid_t pid = 0;
  int readfd = -1, writefd = -1;
  std::string banner;               // what the instance printed before its ready mark
  std::atomic<bool> nowait{false};  // close does not wait for the program
};

// The open connection whose identity (the "pfd=" of its answer line) is given, or null.
jobsconn *jobsfindconn(unsigned long identity);

// Starts the program of the argument list (no shell) with pipes on its standard input and
// output: the record, or null after recording why.
jobsconn *jobsconnstart(kvexecctx *ctx, const std::vector<std::string> &args);
// Waits for the instance's ready mark: the stream handle (the record, now registered),
// or null after recording why and discarding the record.
void *jobsconnready(kvexecctx *ctx, kvopeninfo *info, jobsconn *conn);
// Closes what the record holds, waits for its program and frees it.
void jobsconndiscard(jobsconn *conn);
// Records the system's text for errno value err as the I/O error.
void jobsconnoserror(kvexecctx *ctx, int err);
// The drivers' close and read (the answer line naming the descriptors).
int jobsconnclose(kvexecctx *ctx, void *handle, int flags);
int jobsconnread(kvexecctx *ctx, void *handle, char *buffer, int size);

extern kviodrvop jobs_rcmdops[];
extern kviodrvop jobs_ksrvops[];
extern kviodrvop jobs_ksshops[];

#endif

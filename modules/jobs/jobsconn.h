// kvjobs' connection drivers: the record of one connection to an instance and the
// registry of the open ones. Not for: the node link over the connection (distlink.h).
#ifndef KVJOBS_JOBSCONN_H
#define KVJOBS_JOBSCONN_H

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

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

extern kviodrvop jobs_rcmdops[];

#endif

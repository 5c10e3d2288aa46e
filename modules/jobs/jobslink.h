// The module's side of the node link: its one manager and the published entries that
// reach it. Not for: the link itself (distlink.h).
#ifndef KVJOBS_JOBSLINK_H
#define KVJOBS_JOBSLINK_H

#include <cstring>

#include "kvjobs.h"

struct distmgr;

// The module's manager, or null when the process has no node link.
distmgr *jobslinkmgr();
// The `keepalive` parameter: starts the root's link when none exists, then applies the
// "tolerance/period" text. 0, or -1 when malformed or refused.
int jobslinksetkeepalive(const char *text);
void jobslinkgetkeepalive(int *tolerance, int *period);
int jobslinknodenumber();
int jobslinkparentnumber();
// Unload: stops the root's link.
void jobslinkstop();

// Published entries 0, 1, 2, 5 and 6.
void jobssetloglevel(int level);
void jobssetlogcb(void *data, kvjobs_logcbfn callback);
int jobsstartdispatch(int readfd, int writefd, int flags, kvjobs_programfn program);
void jobslog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
int jobsreply(void *message, int status, int length, const void *payload);

#endif

// Remote instances of kvjobs: the `Kavri` record, the remote command sender, remote runs
// and events on both sides of the node link, the connection drivers and the node's
// command handler. Not for: the link itself (distlink.h).
#ifndef KVJOBS_JOBSRMT_H
#define KVJOBS_JOBSRMT_H

#include <cstdint>
#include <string>
#include <vector>

#include "jobsmod.h"

struct distmgr;
struct distmsg;

// Remote command numbers.
enum jobsrmtcmd : int {
  kRmtSetStreams = 1,
  kRmtOpen = 2,
  kRmtCompile = 3,
  kRmtLoad = 4,
  kRmtUnload = 5,
  kRmtRun = 6,
  kRmtStop = 7,
  kRmtReset = 8,
  kRmtSysInfo = 9,
  kRmtDelete = 10,
  kRmtMove = 11,
  kRmtSetControl = 12,
  kRmtSize = 13,
};

inline constexpr uint16_t kNoNode = 65535;

// The value of a `Kavri` variable.
struct jobskavri {
  int stream = 0;  // the connection stream, 0 while not connected
  int nbmods = 0;  // models loaded on the instance through this record
  uint16_t node = kNoNode;
  int16_t status = -1;
  jobsctx *owner = nullptr;
  jobskavri *next = nullptr;
};

inline bool kavriconnected(const jobskavri *k) { return k && k->node != kNoNode; }

// The module's manager, created for the root when there is none yet (connect); null when
// it cannot be made.
distmgr *jobsrootmgr();

// Sends remote command `command` to `node` and waits for the answer: the answer's number
// (0 for an empty one), or -1 after "JOBS: [%d] %s\n" (unless the format begins with "!").
// Format letters: i an int, s a string (null as empty), p a pointer.
int jobsrmtcall(kvexecctx *ctx, int command, int node, const char *format, ...);

// Notes for node the callbacks of this run's own streams (those its host opened for the
// run) that a stream name sent to the node hands on, so that the node may open them
// here: a callback address a model writes into a name is never noted.
void rmtnotecallbacks(const jobsctx *c, int node, const char *name);

// The commands kvjobs answers itself (2, 9, 10, 11, 13): false for any other.
bool rmtnodecommand(distmgr *mgr, distmsg *msg);
// The file commands (2, 10, 11, 13): false for any other.
bool rmtfilecommand(distmgr *mgr, distmsg *msg);
// Published entry 10.
void jobsopenstream(void *message, void *context, int mode, void *extra, const char *name, int blocksize);

// What an rmt name says: the node, the block size in KB (0: not given) and the file there.
// Groups [node], [node,bs] or [,bs] and "rmt:" prefixes may lead; the last complete group
// counts.
struct rmtname {
  int node = 0;
  int blockkb = 0;
  std::string file;
};
rmtname rmtparsename(const char *name, int defaultnode);
// The serving node's answer to an open, "stream[/kb]": false when it is no such answer or
// its block size lies outside 2..requestedkb (*stream is set when the number was good).
bool rmtparseblockanswer(const std::string &reply, int requestedkb, int *stream, int *kb);

// The rmt driver and the number of its streams open on other nodes.
extern kviodrvop jobs_rmtops[];
int rmtopenfiles();

// ---- Kavri (jobskavri.cpp) ----
// A connection driver's answer line "filedesc:R W S ... pfd=I" read (descriptors in
// hexadecimal, S the socket flag): false when it is no such line. Nothing in it is
// believed until I names an open connection of this process with those descriptors.
struct driveranswer {
  unsigned long readfd = 0, writefd = 0, identity = 0;
  int socket = 0;
};
bool kavriparseanswer(const std::string &line, driveranswer *d);
void *kavricreate(kvexecctx *ctx, void *cv, void *obj, int typeinfo);
void kavridelete(kvexecctx *ctx, void *cv, void *obj, int typeinfo);
int kavritostring(kvexecctx *ctx, void *cv, void *obj, char *buf, int size, int typeinfo);
// Disconnects: 0, or 1 when a model could not be unloaded (after the message).
int kavridisconnect(kvexecctx *ctx, jobsctx *c, jobskavri *k);
int jobsconnect(kvexecctx *ctx, void *cv);
int jobsconnecttext(kvexecctx *ctx, void *cv);
int jobsdisconnect(kvexecctx *ctx, void *cv);
int jobskill(kvexecctx *ctx, void *cv);
int jobskgetstatus(kvexecctx *ctx, void *cv);
int jobskgetid(kvexecctx *ctx, void *cv);
int jobsgetbanner(kvexecctx *ctx, void *cv);
int jobsgetsysinfo1(kvexecctx *ctx, void *cv);
int jobsgetsysinfo2(kvexecctx *ctx, void *cv);
int jobssethostalias(kvexecctx *ctx, void *cv);
int jobsgethostalias(kvexecctx *ctx, void *cv);
int jobsclearaliases(kvexecctx *ctx, void *cv);
int jobsgetaliases(kvexecctx *ctx, void *cv);
int jobsdetach(kvexecctx *ctx, void *cv);
// End of run: every instance of the context disconnected (killed when that fails).
void kavriendrun(kvexecctx *ctx, jobsctx *c);
void kavrifreealiases(jobsctx *c);

// ---- Remote models (jobsrmtmodel.cpp) ----
int jobskcompile3(kvexecctx *ctx, void *cv);
int jobskcompile7(kvexecctx *ctx, void *cv);
int jobskload2(kvexecctx *ctx, void *cv);
int jobskload6(kvexecctx *ctx, void *cv);
int jobsksetcontrol(kvexecctx *ctx, void *cv);
int jobsksetdefstream(kvexecctx *ctx, void *cv);
int jobsksetdefstreamkind(kvexecctx *ctx, void *cv);
int jobsmgetnode(kvexecctx *ctx, void *cv);
// A remote load of `file` into m on instance k: 0, or the routine status.
int rmtload(kvexecctx *ctx, jobskavri *k, jobsmodel *m, const char *file, const char *const extra[4]);
// Unloads the remote model of m: 0, or -1.
int rmtunload(kvexecctx *ctx, jobsmodel *m);
// Starts the remote run of m with the parameter text: always 0 (a failed start ends in
// EVENT_END -3).
int rmtrun(kvexecctx *ctx, jobsctx *c, jobsmodel *m, const char *params);
void rmtstop(kvexecctx *ctx, jobsmodel *m);
int rmtreset(kvexecctx *ctx, jobsmodel *m);
// Remote default streams of the model number on node (0: the instance's own).
int rmtsetstreams(kvexecctx *ctx, const jobsctx *c, int node, int number, const char *in, const char *out,
                  const char *err);
// One default stream of a remote model by kind.
int rmtsetstreamkindof(kvexecctx *ctx, const jobsctx *c, jobsmodel *m, int kind, const char *name);

// ---- Properties (jobsprop.cpp) ----
int jobsgetmodprop1(kvexecctx *ctx, void *cv);
int jobsgetmodprop2(kvexecctx *ctx, void *cv);
int jobsgetmodpropnum1(kvexecctx *ctx, void *cv);
int jobsgetmodpropnum2(kvexecctx *ctx, void *cv);
int jobsgetdsoprop(kvexecctx *ctx, void *cv);
int jobsgetdsopropnum(kvexecctx *ctx, void *cv);

// ---- Remote events (jobsrmtevt.cpp) ----
// Sends an event to a stream of a node and waits for its answer: 0, or 11.
int jobspostnode(int node, int stream, int cls, double value);
// A remote run's context: its receive stream and the note to the launcher.
void rmtlinkcontext(jobsctx *c);
void rmtunlinkcontext(jobsctx *c);
// The stream on which a remote run's events reach its launcher's Model m: its number or 0.
int rmtresultstream(jobsmodel *m);
void rmtdelstream(int stream);
void rmtencodevalue(double value, unsigned char out[8]);
double rmtdecodevalue(const unsigned char in[8]);

// ---- The instance side (jobsrmtrun.cpp) ----
// Published entry 4.
void jobsrunremote(void *message);
// True when the model a command names (its first field) is in a remote run here; for
// the number 0 (the instance itself), when any model is.
bool rmtrunning(const distmsg *msg);
// The link of this instance ended: its remote runs are stopped and their threads waited
// for (at most a minute): false when some still run.
bool rmtrunsstop();
// Module unload: waits for the remote run threads to end.
void rmtrunsunload();

// Strict decimal of a whole field: false when it is not one.
bool rmtparseint(const char *text, int *value);

#endif

// What kvjobs' memory drivers share: the name rule of blocks and pipes, the size texts
// of their names, the draw that picks a waiting forwarded request, the open failures
// handed to the runtime, and the waits on an auto-reset event that look at the run's
// interrupt every second.
#ifndef KVJOBS_JOBSDRV_H
#define KVJOBS_JOBSDRV_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "jobsmod.h"

// Open-mode bits the memory drivers read.
inline constexpr int kOpenInternal = 0x40000000;  // run-parameter blocks, names beginning with "!"

// A block or pipe name: non-empty, beginning with a letter.
bool jobsvalidname(const char *name);

// The size part of a name: an unsigned number (decimal, octal after a leading 0,
// hexadecimal after 0x) that begins with a digit, with an optional k/K (x1024) or m/M
// (x1048576) suffix; without one a non-zero value is rounded up to a multiple of 8.
// *p is advanced past what was read. False when the text is no such number, or when the
// value would exceed `limit` (the limits of the suffixes scale with it).
bool jobsparsesize(const char **p, uint64_t limit, uint64_t *value);

// A number in 0 .. bound-1 from the process's own generator (bound >= 1).
int jobsdraw(int bound);

// An open failure: the text becomes the stream's I/O error; the result is null.
void *jobsopenfail(kvexecctx *ctx, const char *text);

// Waits for `event` in steps of one second until `done` holds, looking at the run's
// interrupt after each step that timed out: false when the run was interrupted first.
template <class Event, class Done>
bool jobswaitsteps(kvexecctx *ctx, Event &event, Done done) {
  while (!done()) {
    if (!event.wait_for(1000) && kvmod_ni()->chkinterrupt(ctx) != 0) return done();
  }
  return true;
}

// The operation lists of the two memory drivers.
extern kviodrvop jobs_shmops[];
extern kviodrvop jobs_pipeops[];

// Forwarded requests of other nodes: the node link's stream handlers hand them to the
// drivers, which never block its thread. A request that cannot be served at once is
// queued (a block's waiting entry, a pipe's waiting write) with a copy of `message`, the
// handler's token for its answer, and answered exactly once through jobs_forwardanswer
// by whichever thread frees the block, the turn or the room: status 3 with the bytes
// read (none for a write), -1 with a text, or kForwardDropped when the request goes
// unanswered (its stream closed). The answer is called under the drivers' locks: it must
// take none of them and never wait.
inline constexpr int kForwardDropped = 0;
extern void (*jobs_forwardanswer)(const char *message, size_t msglen, int status, const char *data, size_t length);
void rmtforwardanswer(const char *message, size_t msglen, int status, const char *data, size_t length);

// What a forwarded request came to.
enum class jobsserved { done, queued, failed };

struct jobsshmhandle;
// A block served to another node: opened without waiting (null when it cannot be), one
// request of at most `length` bytes moved (done: *moved the bytes; failed: a write that
// could not grow the block, or no memory for the waiting entry), and closed.
jobsshmhandle *shmserveopen(const char *fname, int mode);
jobsserved shmservetransfer(jobsshmhandle *h, char *data, int length, const char *message, size_t msglen, int *moved);
void shmserveclose(jobsshmhandle *h);
// Queues a waiting entry of h (a copy of the data for a writer): false when h has one.
bool shmaddwaiting(jobsshmhandle *h, const char *message, size_t msglen, const char *data, size_t datalen);

// A pipe written for another node: `who` is the writer's identity (its stream record).
// Open: null with the open failure's text in *error. A write is answered through
// jobs_forwardanswer, at once or once it had the turn and the room: false when it could
// not be taken (no memory, or the writer's previous write still waits), and then it is
// not answered.
struct jobspipehandle;
jobspipehandle *pipeserveopen(const char *fname, const void *who, const char **error);
bool pipeservewrite(jobspipehandle *h, const char *message, size_t msglen, const char *data, size_t length);
void pipeserveclose(jobspipehandle *h);
bool addpipewaiting(const char *name, const void *writer, const char *message, size_t msglen, const char *data,
                    size_t datalen);

// Takes the text of block `name` (length bytes with its NUL) and deletes the block:
// false when there is no such free block or it does not hold such a text (the block is
// deleted then too).
bool shmtakeblock(const char *name, uint64_t length, std::string *text);

// Module unload: every block and every pipe is freed, the ones still open reported.
void shmunload();
void pipeunload();
// End of run: the context's pending data notifications on pipes are cancelled.
void pipeendrun(jobsctx *c);

// The growth rules of the memory drivers.
inline uint64_t jobsround8(uint64_t n) {
  return n > UINT64_MAX - 7 ? UINT64_MAX & ~uint64_t(7) : (n + 7) & ~uint64_t(7);
}

#endif

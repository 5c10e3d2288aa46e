// Models on remote instances: compile, load, run, stop, reset and unload through remote
// commands, the settings of remote models and instances, and the completion of a remote
// run, which reaches the launcher as exactly one EVENT_END event.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "distlink.h"
#include "jobsconn.h"
#include "jobsforms.h"
#include "jobslink.h"
#include "jobsrmt.h"

namespace {

constexpr int kInlineParams = 2048;  // a run block with its parameters stays below this
constexpr int kMaxWorkdir = 1024;
constexpr int kRunReply = 128;
constexpr int kParmsOpenMode = 0x40000043;

jobskavri *argkavri(kvexecctx *ctx, int k) { return static_cast<jobskavri *>(kvmod_arg(ctx, k).p); }

// The checks on an instance argument: 0, or the status after the message.
int checkinstance(kvexecctx *ctx, const jobskavri *k) {
  if (!k) return jobsnotinit(ctx, "Kavri");
  if (!kavriconnected(k)) return jobserror(ctx, "JOBS: Instance not connected.\n");
  return kStOk;
}

// The end of a remote run posted to the launcher, with the status it leaves.
void postend(jobsmodel *m, int status, bool counted) {
  // The event, the status and the count change under one hold of the queue lock, so a thread
  // holding that lock sees all three or none of them. Pass counted as false when the run is not in
  // runningcount, or has already been taken out of it.
  jobsctx *c = m->owner;
  std::lock_guard<jobslock> guard(c->queue.lock);
  c->queue.post({m->number, kEventEnd, m->uid, m->gid, static_cast<double>(status)});
  m->status.store(status);
  if (counted) --c->runningcount;
}

// The run command's answer (in the dispatcher thread, under the channel's lock: it
// takes no other lock of the link; the result stream is deleted by the model's thread).
void completion(distmgr *mgr, distslot *slot, void *data, int state) {
  auto *m = static_cast<jobsmodel *>(data);
  char *reply = nullptr;
  int capacity = 0;
  const int length = slotresult(mgr, slot, &reply, &capacity);
  std::string text;
  // The length is bounded by the buffer's capacity and by the first NUL, and the text is copied
  // because the reply is not to be used once the slot is freed below.
  if (reply && length > 0) text.assign(reply, strnlen(reply, static_cast<size_t>(std::min(length, capacity))));
  int status;
  int exitcode = 0;
  if (state == kReplyOk) {
    exitcode = static_cast<int>(std::strtol(text.c_str(), nullptr, 0));
    status = 0;
  } else if (state == kSlotLost) {
    // A note of -1 on the result stream before the channel was lost gives -4, which rmtunload
    // later treats as a detached run; any other loss gives -3.
    status = m->rmtevtstream.load() == -1 ? -4 : -3;
  } else {
    // runthread answers a failed run with its status as digits, so "5" becomes 5, while a refusal
    // in words such as "Invalid model number." becomes kStFailed.
    status = !text.empty() && text[0] >= '0' && text[0] <= '9' ? std::atoi(text.c_str()) : kStFailed;
  }
  m->exitcode.store(exitcode);
  // A run that unlinks normally posts a note of 0 first, so a positive number here is a stream
  // nobody took back; it is cleared so that it does not outlive the run.
  if (m->rmtevtstream.load() > 0) {
    distlog(2, mgr, "JOBS: evtout not 0 (server killed?)\n");
    m->rmtevtstream.store(0);
  }
  // This comes before the end event: clearrun keeps the result stream while runslot is set, and
  // the model's thread may call it as soon as it sees the event.
  m->runslot = nullptr;
  postend(m, status, true);
  slotfree(mgr, slot);
}

// The result stream of the last run is no longer needed.
void clearrun(jobsmodel *m) {
  if (m->resultstream > 0 && !m->runslot) {
    rmtdelstream(m->resultstream);
    m->resultstream = 0;
  }
}

// The working directory of a remote model in front of its parameters.
std::string withremoteworkdir(const char *workdir, const char *params) {
  while (workdir && (*workdir == ' ' || *workdir == '\t' || *workdir == '\n' || *workdir == '\r')) ++workdir;
  // A null or all-blank directory counts as none, and the parameters then travel unchanged.
  if (!workdir || !*workdir) return params ? params : "";
  const std::string dir(workdir, strnlen(workdir, kMaxWorkdir));
  std::string text;
  if (dir.find('\'') == std::string::npos) {
    // With directory /tmp/a and parameters x=1 the text becomes workdir='/tmp/a',x=1.
    text = "workdir='" + dir + "'";
  } else {
    // A directory that holds a single quote goes in double quotes instead, with backslashes and
    // double quotes escaped: a'b"c becomes workdir="a'b\"c".
    text = "workdir=\"";
    for (char ch : dir) {
      if (ch == '\\' || ch == '"') text += '\\';
      text += ch;
    }
    text += '"';
  }
  if (params) text += std::string(",") + params;
  return text;
}

// Writes a long parameter text into a block of the instance: its reference, or "".
std::string parmsblock(kvexecctx *ctx, const jobsmodel *m, int ownnode, const std::string &params) {
  char name[96], ref[96];
  std::snprintf(name, sizeof name, "rmt:[%d]shmem:!parms-%d-%d-%d", m->instance->node, ownnode, m->rmtnumber,
                m->number);
  // The length counts the NUL, as takeparams on the other side expects: ten characters from node 1
  // for remote model 5 and local model 2 give !parms-1-5-2/11. Both names must keep the same three
  // numbers, or the instance looks for another block.
  std::snprintf(ref, sizeof ref, "!parms-%d-%d-%d/%zu", ownnode, m->rmtnumber, m->number, params.size() + 1);
  if (kvmod_ni()->openfile(ctx, kParmsOpenMode, name) < 0) return {};
  const bool written = kvmod_ni()->write_bytes(ctx, params.c_str(), static_cast<int>(params.size() + 1)) == 0;
  // The close is tried even after a failed write, so the current output does not stay open on the
  // block.
  const bool closed = kvmod_ni()->closefile(ctx, F_OUTPUT) == 0;
  return written && closed ? std::string(ref) : std::string();
}

// A run that detached from its launcher goes on in its instance: the connection is
// marked so that closing it does not wait for (or end) the instance's process. The
// connection is found by the "pfd=" of its answer line among the open ones.
void keepinstance(kvexecctx *ctx, jobskavri *k) {
  // Reading the answer line changes the current input, so the caller's stream is remembered here
  // and selected again at the end.
  const int previous = kvmod_ni()->getcurstream(ctx, F_INPUT);
  if (kvmod_ni()->select_file(ctx, k->stream) >= 0) {
    for (int i = 0; i < 100; ++i) {
      char line[129];
      const int n = kvmod_ni()->fgetsl(ctx, line, sizeof line);
      if (n <= 0) break;
      const char *pfd = std::strstr(line, "pfd=");
      if (!pfd) continue;
      // The value is hexadecimal, so pfd=1f looks for connection 31; when no open connection
      // matches, nothing is marked.
      if (jobsconn *conn = jobsfindconn(std::strtoul(pfd + 4, nullptr, 16))) conn->nowait = true;
      break;
    }
  }
  if (previous >= 0) kvmod_ni()->select_file(ctx, previous);
}

// Undoes a start that got as far as its result stream. It returns kStOk because the failure
// reaches the launcher as an end event with status -3 and exit code 1; the run must not be in
// runningcount at this point.
int failedstart(kvexecctx *ctx, jobsmodel *m, distmgr *mgr, distslot *slot) {
  jobserror(ctx, "JOBS: Failed to start remote model.\n");
  rmtdelstream(m->resultstream);
  m->resultstream = 0;
  m->runslot = nullptr;
  if (slot) slotfree(mgr, slot);
  m->exitcode.store(1);
  postend(m, -3, false);
  return kStOk;
}

}  // namespace

// On kStOk the end event is already posted or will come from completion; on kStFailed no event was
// posted and the caller has to report the failure itself.
int rmtrun(kvexecctx *ctx, jobsctx *c, jobsmodel *m, const char *params) {
  clearrun(m);
  const int gone = m->status.load();
  // The instance was lost in an earlier run, so nothing is sent: the same status is posted again
  // as the end of this run.
  if (gone == -3 || gone == -4) {
    m->exitcode.store(1);
    std::lock_guard<jobslock> guard(c->queue.lock);
    return c->queue.post({m->number, kEventEnd, m->uid, m->gid, static_cast<double>(gone)}) ? kStOk : kStFailed;
  }
  distmgr *mgr = jobslinkmgr();
  const int node = m->instance->node;
  distslot *slot = mgr ? slotalloc(mgr, node, -kRunReply, nullptr) : nullptr;
  if (!slot) {
    // No slot on an open channel is a plain failure that leaves the model's status alone; without
    // a link or with a closed channel the instance counts as lost.
    if (mgr && chnclosed(mgr, node) == 0) return kStFailed;
    m->exitcode.store(1);
    postend(m, -3, false);
    return kStOk;
  }
  // The stream must exist before the block is built, since its number travels in it as the place
  // for the run's events and notes.
  m->resultstream = rmtresultstream(m);
  if (m->resultstream <= 0) {
    m->resultstream = 0;
    slotfree(mgr, slot);
    return kStFailed;
  }
  slotsetcb(mgr, slot, completion, m);
  const std::string text = withremoteworkdir(m->workdir, params);
  std::string block =
      std::to_string(m->rmtnumber) + '\0' + std::to_string(m->number) + '\0' + std::to_string(m->resultstream) + '\0';
  // The fields for models 12 and 3 and stream 7 take 3 + 2 + 2 = 7 bytes, so a text of up to 2039
  // bytes goes inline (7 + 2039 + 1 = 2047); from 2040 on it goes through a memory block.
  if (block.size() + text.size() + 1 < static_cast<size_t>(kInlineParams)) {
    block += text;
  } else {
    const std::string ref = parmsblock(ctx, m, distownnum(mgr), text);
    if (ref.empty()) return failedstart(ctx, m, mgr, slot);
    block += ref;
  }
  block += '\0';
  // The whole running state is set before the query goes out, because a note or the answer may
  // arrive in the dispatcher thread at once and would otherwise be overwritten here.
  m->rmtevtstream.store(0);
  m->exitcode.store(0);
  m->status.store(kRtRunning);
  m->runslot = slot;
  {
    std::lock_guard<jobslock> guard(c->queue.lock);
    // Counted before sending, since completion takes the run out again and may do so before
    // sendquery returns.
    ++c->runningcount;
  }
  if (sendquery(mgr, slot, kCodeCommand, kRmtRun, static_cast<int>(block.size()), block.data()) != 0) {
    {
      std::lock_guard<jobslock> guard(c->queue.lock);
      --c->runningcount;
    }
    return failedstart(ctx, m, mgr, slot);  // not sent: no answer will come
  }
  return kStOk;
}

void rmtstop(kvexecctx *ctx, jobsmodel *m) {
  // The result is not looked at: a run that stops still ends through completion, which posts its
  // end event.
  if (m->instance) jobsrmtcall(ctx, kRmtStop, m->instance->node, "!i", m->rmtnumber);
}

int rmtreset(kvexecctx *ctx, jobsmodel *m) {
  const int st = m->status.load();
  // A lost instance cannot be asked, so this reports failure (1) without a remote call.
  if (st == -3 || st == -4) return 1;
  return jobsrmtcall(ctx, kRmtReset, m->instance->node, "i", m->rmtnumber) < 0 ? 1 : 0;
}

// Returns 0 when the model is free again and -1 when it is left as it was, still tied to its
// instance.
int rmtunload(kvexecctx *ctx, jobsmodel *m) {
  if (!m->instance) return 0;
  const int st = m->status.load();
  if (st == kRtRunning) return -1;  // its instance may be starting it: nothing goes under a run
  clearrun(m);
  distmgr *mgr = jobslinkmgr();
  // A lost instance or closed channel skips the remote call and only the local side is cleaned up;
  // a live instance that refuses keeps the model loaded.
  if (st != -3 && st != -4 && mgr && chnclosed(mgr, m->instance->node) == 0 &&
      jobsrmtcall(ctx, kRmtUnload, m->instance->node, "i", m->rmtnumber) != 0)
    return -1;
  // This needs the instance pointer, so it comes before the fields are cleared.
  if (st == -4) keepinstance(ctx, m->instance);
  m->status.store(kRtNotInit);
  m->exitcode.store(0);
  --m->instance->nbmods;
  m->instance = nullptr;
  m->rmtnumber = 0;
  return 0;
}

int rmtload(kvexecctx *ctx, jobskavri *k, jobsmodel *m, const char *file, const char *const extra[4]) {
  if (const int st = checkinstance(ctx, k)) return st;
  if (!m) return jobsnotinit(ctx, "Model");
  if (!file || !*file) return jobserror(ctx, "JOBS: Empty file name.\n");
  // The old model is given up before the new one is asked for, so a load that fails afterwards
  // leaves the model empty, not with its former contents.
  if (m->local || m->instance) {
    if (m->status.load() == kRtRunning) return jobserror(ctx, "JOBS: Trying to replace a running model.\n");
    if (m->local) {
      modeljointhread(m);
      if (!modelrelease(ctx, m)) return kStFailed;
    } else if (rmtunload(ctx, m) != 0) {
      return kStFailed;
    }
  }
  m->exitcode.store(0);
  const int number = jobsrmtcall(ctx, kRmtLoad, k->node, "sssss", file, extra[0], extra[1], extra[2], extra[3]);
  if (number < 0) {
    m->status.store(kRtNotInit);
    return kStRemote;
  }
  // Balanced by the decrement in rmtunload; the count changes only once the instance has returned
  // a model number.
  ++k->nbmods;
  m->instance = k;
  m->rmtnumber = number;
  m->status.store(0);
  return kStOk;
}

int rmtsetstreams(kvexecctx *ctx, const jobsctx *c, int node, int number, const char *in, const char *out,
                  const char *err) {
  // The names are noted for the node before the command goes out, because openforsender opens a
  // cb: name only for a node it was handed to.
  for (const char *name : {in, out, err}) rmtnotecallbacks(c, node, name);
  return jobsrmtcall(ctx, kRmtSetStreams, node, "isss", number, in, out, err);
}

// ---- Routines on an instance ----

int jobskcompile3(kvexecctx *ctx, void *) {
  jobskavri *k = argkavri(ctx, 0);
  if (const int st = checkinstance(ctx, k)) return st;
  const char *source = jobsargstr(ctx, 2);
  const int r = jobsrmtcall(ctx, kRmtCompile, k->node, "sss", jobsargstr(ctx, 1), source && *source ? source : ":",
                            jobsargstr(ctx, 3));
  // A negative result means the remote call failed; any other is handed to the caller as the
  // compile's own result.
  if (r < 0) return kStRemote;
  return kvmod_intresult(ctx, 4, r);
}

int jobskcompile7(kvexecctx *ctx, void *) {
  jobskavri *k = argkavri(ctx, 0);
  if (const int st = checkinstance(ctx, k)) return st;
  const char *source = jobsargstr(ctx, 2);
  const int r =
      jobsrmtcall(ctx, kRmtCompile, k->node, "sssssss", jobsargstr(ctx, 1), source && *source ? source : ":",
                  jobsargstr(ctx, 3), jobsargstr(ctx, 4), jobsargstr(ctx, 5), jobsargstr(ctx, 6), jobsargstr(ctx, 7));
  if (r < 0) return kStRemote;
  return kvmod_intresult(ctx, 8, r);
}

int jobskload2(kvexecctx *ctx, void *) {
  // The short form sends four null extras through the same rmtload that jobskload6 gives its
  // arguments 3 to 6.
  const char *extra[4] = {nullptr, nullptr, nullptr, nullptr};
  const int st = rmtload(ctx, argkavri(ctx, 0), jobsargmodel(ctx, 1), jobsargstr(ctx, 2), extra);
  return st ? st : kvmod_done(ctx, 3);
}

int jobskload6(kvexecctx *ctx, void *) {
  const char *extra[4] = {jobsargstr(ctx, 3), jobsargstr(ctx, 4), jobsargstr(ctx, 5), jobsargstr(ctx, 6)};
  const int st = rmtload(ctx, argkavri(ctx, 0), jobsargmodel(ctx, 1), jobsargstr(ctx, 2), extra);
  return st ? st : kvmod_done(ctx, 7);
}

int jobsksetcontrol(kvexecctx *ctx, void *) {
  jobskavri *k = argkavri(ctx, 0);
  if (const int st = checkinstance(ctx, k)) return st;
  // Model number 0 addresses the instance itself instead of one of its models, here and in the
  // default stream routines.
  const int r = jobsrmtcall(ctx, kRmtSetControl, k->node, "iss", 0, jobsargstr(ctx, 1), jobsargstr(ctx, 2));
  return r < 0 ? kStRemote : kvmod_done(ctx, 3);
}

int jobsksetdefstream(kvexecctx *ctx, void *cv) {
  jobskavri *k = argkavri(ctx, 0);
  if (const int st = checkinstance(ctx, k)) return st;
  const int r = rmtsetstreams(ctx, jctx(cv), k->node, 0, jobsargstr(ctx, 1), jobsargstr(ctx, 2), jobsargstr(ctx, 3));
  return r < 0 ? kStRemote : kvmod_done(ctx, 4);
}

// One stream by kind, in the place the kind names; the others stay ("*").
int rmtsetstreamkind(kvexecctx *ctx, const jobsctx *c, int node, int number, int kind, const char *name) {
  std::string given = name ? name : "";
  // Bits other than 2 and 8 travel in front of the name: kind 66 with name log gives 66/log, while
  // kind 2 sends log alone.
  if (!given.empty() && (kind & ~(2 | 8)) != 0) given = std::to_string(kind) + "/" + given;
  const char *places[3] = {"*", "*", "*"};
  // Neither bit selects the first place, 2 alone the second, and 8, with or without 2, the third;
  // kind 66 thus sends "*", "66/log", "*".
  const int place = !(kind & (2 | 8)) ? 0 : (kind & 10) == 2 ? 1 : 2;
  places[place] = given.c_str();
  return rmtsetstreams(ctx, c, node, number, places[0], places[1], places[2]);
}

int jobsksetdefstreamkind(kvexecctx *ctx, void *cv) {
  jobskavri *k = argkavri(ctx, 0);
  if (const int st = checkinstance(ctx, k)) return st;
  const int r = rmtsetstreamkind(ctx, jctx(cv), k->node, 0, jobsargint(ctx, 1), jobsargstr(ctx, 2));
  return r < 0 ? kStRemote : kvmod_done(ctx, 3);
}

int rmtsetstreamkindof(kvexecctx *ctx, const jobsctx *c, jobsmodel *m, int kind, const char *name) {
  // The model must be a remote one: its instance is read here without a check.
  return rmtsetstreamkind(ctx, c, m->instance->node, m->rmtnumber, kind, name);
}

int jobsmgetnode(kvexecctx *ctx, void *) {
  jobsmodel *m = jobsargmodel(ctx, 0);
  // Stays -1 for a null model or one that is not loaded; a local model gives this process's own
  // node number, or 0 when there is no link.
  int node = -1;
  if (m && m->local) {
    distmgr *mgr = jobslinkmgr();
    node = mgr ? distownnum(mgr) : 0;
  } else if (m && m->instance) {
    node = m->instance->node;
  }
  return kvmod_intresult(ctx, 1, node);
}

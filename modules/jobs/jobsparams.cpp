// The eleven module parameters of kvjobs: their table and the get and set switch that the
// common parameter services and routines (lookup, enumeration, codes 0 and 1) call.
#include <cstdio>

#include "distlink.h"
#include "jobslink.h"
#include "jobsmod.h"
#include "kvmod_param.h"

namespace {

enum {
  kNodeNumber,
  kParentNumber,
  kJobId,
  kConnTmpl,
  kDistVerb,
  kKeepAlive,
  kFsrvPort,
  kFsrvNbIter,
  kFsrvDelay,
  kSshCmd,
  kDefaultNode,
  kNbParams
};

constexpr int kIntRead = 1 | KVDSO_PAR_READ;
constexpr int kIntRW = 1 | KVDSO_PAR_READ | KVDSO_PAR_WRITE;
constexpr int kStrRW = 3 | KVDSO_PAR_READ | KVDSO_PAR_WRITE;
const kvmod_param kParamList[kNbParams] = {
    {"nodenumber", kIntRead, ""},
    {"parentnumber", kIntRead, ""},
    {"jobid", kIntRead, ""},
    {"conntmpl", kStrRW, ""},
    {"distverb", 1 | KVDSO_PAR_WRITE, ""},
    {"keepalive", kStrRW, ""},
    {"fsrvport", kIntRW, ""},
    {"fsrvnbiter", kIntRW, ""},
    {"fsrvdelay", kIntRW, ""},
    {"sshcmd", kStrRW, ""},
    {"defaultnode", kIntRead, ""},
};
void *interned(kvexecctx *ctx, const char *s) {
  return s && *s ? const_cast<char *>(kvmod_ni()->regstring(ctx, s)) : nullptr;
}

int getparam(kvexecctx *ctx, void *cv, int number, kvslot *value) {
  jobsctx *c = jctx(cv);
  switch (number) {
    case kNodeNumber:
      value->i = jobslinknodenumber();
      break;
    case kParentNumber:
      value->i = jobslinkparentnumber();
      break;
    case kJobId:
      value->i = c->jobid;
      break;
    case kConnTmpl:
      value->p = interned(ctx, c->conntmpl.c_str());
      break;
    case kKeepAlive: {
      int tolerance, period;
      jobslinkgetkeepalive(&tolerance, &period);
      char text[32];
      std::snprintf(text, sizeof text, "%d/%d", tolerance, period);
      value->p = interned(ctx, text);
      break;
    }
    case kFsrvPort:
      value->i = c->fsrvport;
      break;
    case kFsrvNbIter:
      value->i = c->fsrvnbiter;
      break;
    case kFsrvDelay:
      value->i = c->fsrvdelay;
      break;
    case kSshCmd:
      value->p = interned(ctx, sshcmdof(c));
      break;
    case kDefaultNode:
      value->i = jobs_state.defaultnode;
      break;
  }
  return kStOk;
}

int setparam(kvexecctx *ctx, void *cv, int number, kvslot value) {
  jobsctx *c = jctx(cv);
  const auto *s = static_cast<const char *>(value.p);
  const int i = static_cast<int32_t>(value.i);
  switch (number) {
    case kConnTmpl:
      c->conntmpl = !s || !*s || std::string_view(s) == "%h" ? "ksrv:%h" : s;
      break;
    case kDistVerb:
      distsetloglevel(i);
      break;
    case kKeepAlive:
      if (jobslinksetkeepalive(s) != 0) return jobserror(ctx, "JOBS: Invalid keepalive settings.\n");
      break;
    case kFsrvPort:
      c->fsrvport = static_cast<uint16_t>(i);
      break;
    case kFsrvNbIter:
      c->fsrvnbiter = i;
      break;
    case kFsrvDelay:
      c->fsrvdelay = i;
      break;
    case kSshCmd:
      if (jobs_state.restrictions & 0x4) return jobserror(ctx, "JOBS: Operation disabled by restrictions.\n");
      c->sshcmd = s ? s : "";
      c->sshcmdset = s && *s;
      break;
  }
  return kStOk;
}

}  // namespace

const kvmod_params jobs_params = {kParamList, kNbParams,      getparam,
                                  setparam,   &jobs_messages, "JOBS: Wrong control parameter number.\n"};

const char *sshcmdof(const jobsctx *c) { return c->sshcmdset ? c->sshcmd.c_str() : jobs_state.sshdefault.c_str(); }

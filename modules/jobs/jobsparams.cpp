// The eleven module parameters of kvjobs: the table the runtime searches by name, and the
// hidden getter and setter routines (codes 0 and 1) that read and write them by number.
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
const kvmod_params kParams = {kParamList, kNbParams};

int wrongnumber(kvexecctx *ctx) { return jobserror(ctx, "JOBS: Wrong control parameter number.\n"); }

void *interned(kvexecctx *ctx, const char *s) {
  return s && *s ? const_cast<char *>(kvmod_ni()->regstring(ctx, s)) : nullptr;
}

}  // namespace

const char *sshcmdof(const jobsctx *c) { return c->sshcmdset ? c->sshcmd.c_str() : jobs_state.sshdefault.c_str(); }

int jobsfindparam(const char *name, int *typeword, int, kvexecctx *, void *) {
  return kvmod_findparam(kParams, name, typeword);
}

int jobsnextparam(int index, const char **name, const char **descr, int *typeword) {
  return kvmod_nextparam(kParams, index, name, descr, typeword);
}

int jobsparamget(kvexecctx *ctx, void *cv) {
  jobsctx *c = jctx(cv);
  kvslot *top = kvmod_top(ctx);
  switch (top->i) {
    case kNodeNumber:
      top->i = jobslinknodenumber();
      break;
    case kParentNumber:
      top->i = jobslinkparentnumber();
      break;
    case kJobId:
      top->i = c->jobid;
      break;
    case kConnTmpl:
      top->p = interned(ctx, c->conntmpl.c_str());
      break;
    case kKeepAlive: {
      int tolerance, period;
      jobslinkgetkeepalive(&tolerance, &period);
      char text[32];
      std::snprintf(text, sizeof text, "%d/%d", tolerance, period);
      top->p = interned(ctx, text);
      break;
    }
    case kFsrvPort:
      top->i = c->fsrvport;
      break;
    case kFsrvNbIter:
      top->i = c->fsrvnbiter;
      break;
    case kFsrvDelay:
      top->i = c->fsrvdelay;
      break;
    case kSshCmd:
      top->p = interned(ctx, sshcmdof(c));
      break;
    case kDefaultNode:
      top->i = jobs_state.defaultnode;
      break;
    default:
      return wrongnumber(ctx);
  }
  return kStOk;
}

int jobsparamset(kvexecctx *ctx, void *cv) {
  jobsctx *c = jctx(cv);
  kvslot *top = kvmod_top(ctx);
  const int64_t number = top->i;
  const kvslot value = top[-1];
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
    default:
      return wrongnumber(ctx);
  }
  kvmod_top(ctx) -= 2;
  return kStOk;
}

// findksrvs: the addresses of the remote-instance servers of a group that answer on the
// local network, added to a dynamic set of strings. The context's fsrvport, fsrvnbiter and
// fsrvdelay say where to ask, how often and how long to listen.
#include <arpa/inet.h>

#include <algorithm>

#include "jobsmod.h"
#include "ksrvfind.h"

namespace {

constexpr int kMaxServers = 128;

// A stop request for the run ends the search.
bool runstopped(void *ctx) { return kvmod_ni()->chkinterrupt(static_cast<kvexecctx *>(ctx)) != 0; }

}  // namespace

int jobsfindksrvs(kvexecctx *ctx, void *cv) {
  const jobsctx *c = jctx(cv);
  const int group = jobsargint(ctx, 0);
  const int count = std::clamp(jobsargint(ctx, 1), 0, kMaxServers);
  auto *set = static_cast<kvset *>(kvmod_arg(ctx, 2).p);
  const kvnitable *ni = kvmod_ni();
  if (!set || !(ni->getsettype(set) & KV_TYP_DYNAMIC) || ni->getsetsize(set) >= count) return kvmod_done(ctx, 3);
  uint32_t found[kMaxServers];
  const int n = udpdiscover(group, c->fsrvport, c->fsrvnbiter, c->fsrvdelay, found, kMaxServers, runstopped, ctx);
  for (int i = 0; i < n && ni->getsetsize(set) < count; ++i) {
    char text[INET_ADDRSTRLEN];
    in_addr address{found[i]};
    kvvalue v{};
    v.s = ni->regstring(ctx, ::inet_ntop(AF_INET, &address, text, sizeof text));
    int index = -1;
    if (ni->getsetndx(ctx, set, &v, &index) != 0 || index < 0) break;  // the set refuses
  }
  return kvmod_done(ctx, 3);
}

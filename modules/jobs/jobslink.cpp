// kvjobs and its node link: the module's one manager (the root's, started by the
// `keepalive` parameter, or an instance's, run by published entry 2), the node's command
// handler, and the published entries of the link's log.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "distlink.h"
#include "jobslink.h"
#include "jobsrmt.h"

namespace {

// Creation and hand-over of the module's manager.
std::mutex handshake;
std::atomic<distmgr *> module_mgr{nullptr};

// Stream entry 0 of every manager of this module: the instance program sees the link
// start and end and is offered each command first.
void nodecmdhandler(distmgr *mgr, void *data, distmsg *msg) {
  auto program = reinterpret_cast<kvjobs_programfn>(data);
  if (msg == distmsgstart()) {
    if (program) {
      module_mgr = mgr;
      program(nullptr, 0);
    }
    return;
  }
  if (msg == distmsgclosed()) {
    if (program) {
      program(reinterpret_cast<void *>(1), static_cast<int>(mgr->detached));
      module_mgr = nullptr;
    }
    return;
  }
  distlog(4, mgr, "Received command %d from %d\n", msg->argument, msg->source);
  // A run is handed to its thread before the runtime counts it as running: until the
  // thread is done, the model is neither unloaded, reset nor given control parameters
  // under it (those of the instance go to all of its models).
  const int c = msg->argument;
  if ((c == kRmtUnload || c == kRmtReset || c == kRmtSetControl) && rmtrunning(msg))
    return (void)sendreply(mgr, msg, kReplyError, -1, "Model is running.");
  if (program && !mgr->detached && program(msg, 0) == 0) return;
  if (rmtnodecommand(mgr, msg)) return;
  sendreply(mgr, msg, kReplyError, -1, "Unknown command.");
}

}  // namespace

distmgr *jobslinkmgr() { return module_mgr; }

distmgr *jobsrootmgr() {
  std::lock_guard<std::mutex> guard(handshake);
  if (!module_mgr) module_mgr = startroot(nodecmdhandler, nullptr);
  return module_mgr;
}

int jobslinksetkeepalive(const char *text) {
  std::lock_guard<std::mutex> guard(handshake);
  if (!module_mgr) {
    distmgr *mgr = startroot(nodecmdhandler, nullptr);
    if (!mgr) return -1;
    module_mgr = mgr;
  }
  int tolerance, period;
  if (!text || !distparsekeepalive(text, std::strlen(text), &tolerance, &period)) return -1;
  return setkeepalive(module_mgr, tolerance, period) == 0 ? 0 : -1;
}

void jobslinkgetkeepalive(int *tolerance, int *period) { getkeepalive(module_mgr, tolerance, period); }

int jobslinknodenumber() {
  distmgr *mgr = module_mgr;
  return mgr ? distownnum(mgr) : 0;
}

int jobslinkparentnumber() {
  distmgr *mgr = module_mgr;
  return mgr ? distparentnum(mgr) : -1;
}

void jobslinkstop() {
  std::lock_guard<std::mutex> guard(handshake);
  distmgr *mgr = module_mgr;
  // Only the root's manager belongs to the module; an instance's ends with its program.
  if (!mgr || !mgr->dispatcher.joinable()) return;
  module_mgr = nullptr;
  stopmgr(mgr);
}

void jobssetloglevel(int level) { distsetloglevel(level); }

void jobssetlogcb(void *data, kvjobs_logcbfn callback) { distsetlogcb(data, callback); }

int jobsstartdispatch(int readfd, int writefd, int flags, kvjobs_programfn program) {
  distmgr *mgr;
  {
    std::lock_guard<std::mutex> guard(handshake);
    if (module_mgr) return 1;
    mgr = newchild(readfd, writefd, static_cast<uint32_t>(flags) & kChannelSocket, nodecmdhandler,
                   reinterpret_cast<void *>(program));
    if (!mgr) return 2;
    module_mgr = mgr;  // also set by the handler at start; held from here so a second call sees it
  }
  // The link runs here; its remote runs use the manager until they end, so it is freed
  // only after them (one that cannot be stopped keeps it: never freed under a thread).
  const int status = dispatch(mgr);
  module_mgr = nullptr;
  {
    std::lock_guard<distmutex> guard(mgr->lock);
    if (!mgr->detached && distfindnode(mgr, 0)) delnode(mgr, 0);
  }
  if (rmtrunsstop()) distfree(mgr);
  return status == 0 ? 0 : 2;
}

void jobslog(int level, const char *format, ...) {
  if (level >= distloglevel()) return;
  char text[kLogLineSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  distlog(level, module_mgr, "%s", text);
}

int jobsreply(void *message, int status, int length, const void *payload) {
  distmgr *mgr = module_mgr;
  if (!mgr || !message) return -1;
  return sendreply(mgr, static_cast<distmsg *>(message), status, length, payload);
}

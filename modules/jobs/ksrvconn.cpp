// The `ksrv` and `kssh` connection drivers: a TCP connection to a remote-instance server
// (ksrv) or the ssh helper's pipes (kssh), the login dialogue on it, then the instance's
// ready mark as for rcmd. The password only ever travels inside the login digest and is
// left out of every name shown (logs, messages, the stream's record).
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "distlink.h"
#include "jobsconn.h"
#include "jobsdrv.h"
#include "jobslink.h"
#include "jobsmod.h"
#include "ksrvlogin.h"
#include "kvmod_table.h"

namespace {

constexpr int kPathSize = 1024;

// What both drivers refuse before they look at the name.
bool refused(kvexecctx *ctx, const kvopeninfo *info) {
  if (info->mode & F_OUTPUT) return jobsopenfail(ctx, "file mode not supported"), true;
  if (jobs_state.restrictions & 0x40) return jobsopenfail(ctx, "access denied"), true;
  return false;
}

bool parsed(kvexecctx *ctx, const char *fname, bool ssh, ksrvname *name) {
  std::string error;
  if (ksrvparsename(fname ? fname : "", ssh, name, &error)) return true;
  jobsopenfail(ctx, error.c_str());
  return false;
}

void logconnecting(const char *prefix, const char *fname) {
  distlog(3, jobslinkmgr(), "Connecting to <%s:%s>...\n", prefix, ksrvshownname(fname).c_str());
}

// A connected TCP socket to the host and port (IPv4), or -1 after recording why.
int connectto(kvexecctx *ctx, const ksrvname &name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  const std::string port = std::to_string(name.port);
  const int status = ::getaddrinfo(name.host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) {
    if (status == EAI_SYSTEM) {
      jobsconnoserror(ctx, errno);
    } else {
      kvmod_ni()->setioerr(ctx, ::gai_strerror(status));
    }
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    jobsconnoserror(ctx, err);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// The login on the record's descriptors, then the ready wait: the stream handle or null
// (the record discarded). `lost` is recorded when the connection fails during the login.
void *loginandwait(kvexecctx *ctx, kvopeninfo *info, jobsconn *conn, const ksrvname &name, const char *lost) {
  std::string error;
  const int login = ksrvlogin(conn->readfd, conn->writefd, name, &error);
  if (login != 0) {
    jobsopenfail(ctx, login == 1 ? error.c_str() : login == 3 ? "timeout" : lost);
    jobsconndiscard(conn);
    return nullptr;
  }
  return jobsconnready(ctx, info, conn);
}

void *ksrvopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  ksrvname name;
  if (refused(ctx, info) || !parsed(ctx, fname, false, &name)) return nullptr;
  logconnecting("ksrv", fname);
  auto *conn = new (std::nothrow) jobsconn;
  if (!conn) return jobsopenfail(ctx, "memory error");
  conn->readfd = conn->writefd = connectto(ctx, name);
  if (conn->readfd < 0) {
    delete conn;
    return nullptr;
  }
  return loginandwait(ctx, info, conn, name, "connection lost");
}

void *ksshopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  if (refused(ctx, info)) return nullptr;
  // The ssh helper and ssh itself are programs: under 0x4 none starts (as for rcmd).
  if (jobs_state.restrictions & 0x4) return jobsopenfail(ctx, "access denied");
  const jobsctx *c = jobsruncontext(ctx);
  const std::string format = c ? sshcmdof(c) : jobs_state.sshdefault;
  if (format.find_first_not_of(' ') == std::string::npos) return jobsopenfail(ctx, "kvdasrv could not be located");
  ksrvname name;
  if (!parsed(ctx, fname, true, &name)) return nullptr;
  if (name.knownhosts != "-") {
    char path[kPathSize];
    if (kvmod_ni()->pathcheck(ctx, name.knownhosts.c_str(), path, sizeof path, KVPATH_READ) != 0) {
      char text[kPathSize + 32];
      std::snprintf(text, sizeof text, kvmod_gettext(jobs_messages, "access to `%s' denied"), name.knownhosts.c_str());
      kvmod_ni()->setioerr(ctx, text);
      return nullptr;
    }
    name.knownhosts = path;
  }
  logconnecting("kssh", fname);
  jobsconn *conn = jobsconnstart(ctx, ksrvhelperargv(format, name));
  return conn ? loginandwait(ctx, info, conn, name, "execution error") : nullptr;
}

// The name as messages and the stream's record show it: without its password.
void shownwithoutpassword(const char *fname, char *shown, int size) {
  if (size <= 0) return;
  std::snprintf(shown, static_cast<std::size_t>(size), "%s", ksrvshownname(fname ? fname : "").c_str());
}

}  // namespace

kviodrvop jobs_ksrvops[] = {kvmod_op_open(ksrvopen),
                            kvmod_op_close(jobsconnclose),
                            kvmod_op_read(jobsconnread),
                            kvmod_op_showname(shownwithoutpassword),
                            kvmod_op_info("hostname[(port)][/ctx[/pass]][|var=val...]"),
                            kvmod_op_end()};

kviodrvop jobs_ksshops[] = {kvmod_op_open(ksshopen),
                            kvmod_op_close(jobsconnclose),
                            kvmod_op_read(jobsconnread),
                            kvmod_op_showname(shownwithoutpassword),
                            kvmod_op_info("hostname[(port[,khfile])][/ctx[/pass]][|var=val...]"),
                            kvmod_op_end()};

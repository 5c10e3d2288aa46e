// kvdasrv: the remote-instance server. It listens on 127.0.0.1:2513 (or the configured
// address and port), leads each client through the login dialogue and starts the
// instance program ("kavri -ra [-sr N]") on the client's socket; with server groups
// configured it answers their discovery requests. With -sshclt it is instead the helper
// that reaches a server through ssh (the system's ssh client, never a shell).
// Not for: the instance itself (kavri -ra) or the client side (kvjobs).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "ksrvproto.h"
#include "srvconf.h"
#include "srvdialog.h"

extern char **environ;

namespace {

constexpr std::size_t kMaxLine = kKsrvAnswerLimit;  // a line and its newline
constexpr std::size_t kMaxClients = 64;
constexpr std::size_t kMaxDatagram = 128;

volatile sig_atomic_t stopping = 0;

void onstop(int) { stopping = 1; }

void complain(const std::string &text) { std::fprintf(stderr, "kvdasrv: %s\n", text.c_str()); }

bool randombytes(uint8_t *bytes, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::getrandom(bytes + done, length - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool isport(const char *text, int *port) {
  char *end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (!*text || *end || errno || value < 0 || value > 65535 || text[0] < '0' || text[0] > '9') return false;
  *port = static_cast<int>(value);
  return true;
}

// ---- The ssh client helper -------------------------------------------------------------

int sshclient(const char *host, const char *port, const char *knownhosts) {
  int number = 0;
  if (!host || !port || !knownhosts || !*host || host[0] == '-' || !isport(port, &number) || number == 0) {
    complain("usage: kvdasrv -sshclt HOST -p PORT -kh FILE (a host may not begin with -)");
    return 2;
  }
  std::string knownfile = std::string("UserKnownHostsFile=") + knownhosts;
  std::string target = "127.0.0.1:" + std::to_string(kKsrvDefaultPort);
  std::vector<const char *> argv = {"ssh", "-p", port};
  if (std::strcmp(knownhosts, "-") != 0) {
    argv.insert(argv.end(), {"-o", knownfile.c_str(), "-o", "StrictHostKeyChecking=yes"});
  }
  argv.insert(argv.end(), {"-W", target.c_str(), host, nullptr});
  ::execvp("ssh", const_cast<char *const *>(argv.data()));
  complain(std::string("cannot run ssh: ") + std::strerror(errno));
  return 127;
}

// ---- Sockets -----------------------------------------------------------------------------

// A socket bound to address:port (IPv4), or -1 (reported).
int boundsocket(int type, const std::string &address, int port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    complain("not an IPv4 address: " + address);
    return -1;
  }
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int on = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
    complain(address + ":" + std::to_string(port) + ": " + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

int boundport(int fd) {
  sockaddr_in where{};
  socklen_t length = sizeof where;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&where), &length);
  return ntohs(where.sin_port);
}

// ---- Discovery ---------------------------------------------------------------------------

// One request: answered when it names a configured group, never with more bytes than
// it has, never to a port 0.
void ondiscovery(int fd, const srvconfig &config) {
  char datagram[kMaxDatagram];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  ssize_t n = ::recvfrom(fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr *>(&from), &length);
  unsigned group = 0;
  if (n <= 0 || from.sin_family != AF_INET || from.sin_port == 0 ||
      !ksrvreadrequest(datagram, static_cast<std::size_t>(n), &group))
    return;
  if (std::find(config.groups.begin(), config.groups.end(), group) == config.groups.end()) return;
  if (kKsrvAnswerDatagram.size() > static_cast<std::size_t>(n)) return;
  ::sendto(fd, kKsrvAnswerDatagram.data(), kKsrvAnswerDatagram.size(), MSG_NOSIGNAL,
           reinterpret_cast<sockaddr *>(&from), length);
}

// ---- Clients -----------------------------------------------------------------------------

struct client {
  int fd = -1;
  std::string input;
  srvsession session;
  std::chrono::steady_clock::time_point deadline;
};

std::string instanceprogram(const srvconfig &config) {
  if (!config.program.empty()) return config.program;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "kavri";
  std::string path(self, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + "kavri";
}

// The instance on the client's socket as its standard input and output; the accepted
// settings join the server's environment (replacing variables of the same name).
bool startinstance(const client &c, const srvconfig &config) {
  const srvcontext &ctx = *c.session.context;
  int flags = ::fcntl(c.fd, F_GETFL);
  if (flags < 0 || ::fcntl(c.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  std::string program = instanceprogram(config);
  std::string restrictions = std::to_string(ctx.restrictions);
  std::vector<char *> argv = {program.data(), const_cast<char *>("-ra")};
  if (ctx.restrictions != 0) argv.insert(argv.end(), {const_cast<char *>("-sr"), restrictions.data()});
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char **e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(c.session.environment.begin(), c.session.environment.end(),
                                [name](const std::string &s) { return s.compare(0, s.find('='), name) == 0; });
    if (!replaced) environment.emplace_back(entry);
  }
  environment.insert(environment.end(), c.session.environment.begin(), c.session.environment.end());
  std::vector<char *> envp;
  for (std::string &e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, c.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, c.fd, 1);
  if (!ctx.workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, ctx.workdir.c_str());
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) complain("cannot start " + program + ": " + std::strerror(err));
  return err == 0;
}

bool sendanswer(int fd, const std::string &answer) {
  if (answer.empty()) return true;
  ssize_t n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n == static_cast<ssize_t>(answer.size());
}

// Reads what the client sent and answers its complete lines: false when the client is
// done with (closed, failed, or handed to its instance).
bool onclient(client &c, const srvconfig &config) {
  char buffer[kMaxLine];
  ssize_t n = ::recv(c.fd, buffer, kMaxLine - c.input.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) return false;
  c.input.append(buffer, static_cast<std::size_t>(n));
  std::size_t end;
  while ((end = c.input.find('\n')) != std::string::npos) {
    std::string line = c.input.substr(0, end);
    c.input.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string answer = srvanswer(c.session, line);
    if (!sendanswer(c.fd, answer) || c.session.close) return false;
    if (c.session.start) {
      // The client reads what comes before the instance's ready mark as its error.
      if (!startinstance(c, config)) sendanswer(c.fd, "cannot start the instance\n");
      return false;
    }
  }
  if (c.input.size() >= kMaxLine) {  // a line without end within the bound
    sendanswer(c.fd, "ERROR\n");
    return false;
  }
  return true;
}

// Makes room for one more client: the oldest that has not logged in goes, so that idle
// connections that never log in cannot shut everybody else out. False when all have.
bool makeroom(std::list<client> &clients) {
  if (clients.size() < kMaxClients) return true;
  auto oldest = std::find_if(clients.begin(), clients.end(), [](const client &c) { return !c.session.authenticated; });
  if (oldest == clients.end()) return false;
  ::close(oldest->fd);
  clients.erase(oldest);
  return true;
}

void acceptclient(int listener, std::list<client> &clients, const srvconfig &config) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  if (!makeroom(clients)) {
    ::close(fd);
    return;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  client &c = clients.emplace_back();
  c.fd = fd;
  c.session.config = &config;
  c.session.random = randombytes;
  c.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config.timeout);
}

int serve(const srvconfig &config) {
  int listener = boundsocket(SOCK_STREAM, config.address, config.port);
  if (listener < 0) return 1;
  int responder = -1;
  if (!config.groups.empty()) {
    responder = boundsocket(SOCK_DGRAM, config.address, config.discovery);
    if (responder < 0) return 1;
  }
  std::printf("%d\n", boundport(listener));
  if (responder >= 0) std::printf("discovery %d\n", boundport(responder));
  std::fflush(stdout);
  std::list<client> clients;
  std::vector<pollfd> fds;
  while (!stopping) {
    fds.assign({{listener, POLLIN, 0}, {responder, POLLIN, 0}});
    for (const client &c : clients) fds.push_back({c.fd, POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), 1000);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (ready < 0) continue;  // a signal: stopping, or a child ended
    auto now = std::chrono::steady_clock::now();
    std::size_t k = 2;
    for (auto it = clients.begin(); it != clients.end(); ++k) {
      bool keep = now < it->deadline && (!fds[k].revents || onclient(*it, config));
      if (keep) {
        ++it;
      } else {
        ::close(it->fd);
        it = clients.erase(it);
      }
    }
    if (fds[0].revents & POLLIN) acceptclient(listener, clients, config);
    if (responder >= 0 && (fds[1].revents & POLLIN)) ondiscovery(responder, config);
  }
  for (const client &c : clients) ::close(c.fd);
  ::close(listener);
  if (responder >= 0) ::close(responder);
  return 0;
}

void usage() {
  complain(
      "usage: kvdasrv -c FILE [-l ADDRESS] [-p PORT] [-dp PORT]\n"
      "       kvdasrv -sshclt HOST -p PORT -kh FILE");
}

}  // namespace

int main(int argc, char **argv) {
  const char *configfile = nullptr, *address = nullptr, *port = nullptr, *discovery = nullptr;
  const char *sshhost = nullptr, *knownhosts = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    const char **into = option == "-c"        ? &configfile
                        : option == "-l"      ? &address
                        : option == "-p"      ? &port
                        : option == "-dp"     ? &discovery
                        : option == "-sshclt" ? &sshhost
                        : option == "-kh"     ? &knownhosts
                                              : nullptr;
    if (!into || !value) {
      usage();
      return 2;
    }
    *into = value;
    ++i;
  }
  if (sshhost) return sshclient(sshhost, port, knownhosts);
  if (!configfile) {
    usage();
    return 2;
  }
  srvconfig config;
  std::string error;
  if (!srvloadconfig(configfile, &config, &error)) {
    complain(error);
    return 1;
  }
  if (address) config.address = address;
  if ((port && !isport(port, &config.port)) || (discovery && !isport(discovery, &config.discovery))) {
    usage();
    return 2;
  }
  struct sigaction stop {};
  stop.sa_handler = onstop;
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // the server's own process: answers to gone clients fail quietly
  return serve(config);
}

// libFuzzer target of kvjobs' node link: the input is the byte stream a peer sends on a
// channel, given once to a root (as its attached node 1) and once to an unnumbered
// instance (as its parent). Whatever the bytes, the dispatcher answers or drops frames,
// closes the channel at the end of the input, and ends cleanly; nothing crashes, hangs
// or leaks. Built only with clang (KAVRI_FUZZ); not a unit test.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "modules/jobs/link/distlink.h"

namespace {

// Feeds the input to fd and reads whatever comes back until the far side closes or
// `done` says so; every wait is bounded.
template <class Done>
void feed(int fd, const uint8_t *data, size_t size, Done done) {
  size_t sent = 0;
  char sink[4096];
  for (int rounds = 0; rounds < 20000; ++rounds) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < size ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 10) < 0) return;
    if (p.revents & POLLIN) {
      ssize_t n = ::read(fd, sink, sizeof sink);
      if (n <= 0) return;
    }
    if (sent < size && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if (sent == size) ::shutdown(fd, SHUT_WR);
    }
    if (size == 0 && sent == 0) {
      ::shutdown(fd, SHUT_WR);
      sent = 1;
    }
    if (sent >= size && done()) return;
  }
  std::abort();  // the dispatcher never closed the channel: a hang
}

void asroot(const uint8_t *data, size_t size) {
  distmgr *root = startroot(nullptr, nullptr);
  if (!root) std::abort();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  if (newnodenum(root) != 1) std::abort();  // reserved, then registered
  {
    std::unique_lock<distmutex> held(root->lock);
    distchannel *chn = addchannel(root, sv[0], sv[0], kChannelSocket);
    if (!chn || regnode(root, 1, chn) != 0 || sendcmd(root, held, kCmdAddChannel, reinterpret_cast<uint64_t>(chn)) != 0)
      std::abort();
  }
  feed(sv[1], data, size, [&] { return chnclosed(root, 1) != 0; });
  stopmgr(root);
  ::close(sv[1]);
}

void asinstance(const uint8_t *data, size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  distmgr *child = newchild(sv[0], sv[0], kChannelSocket, nullptr, nullptr);
  if (!child) std::abort();
  std::thread run([child] { runchildmgr(child); });
  feed(sv[1], data, size, [] { return false; });  // ends when the instance closes its side
  run.join();
  ::close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    distsetloglevel(-1);
    return true;
  }();
  (void)quiet;
  asroot(data, size);
  asinstance(data, size);
  return 0;
}

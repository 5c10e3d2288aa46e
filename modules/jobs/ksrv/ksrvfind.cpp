// Discovery of remote-instance servers: one datagram socket, the request sent once per
// round, answers collected until the round's time is used up (monotonic clock).
#include "ksrvfind.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "ksrvproto.h"

namespace {

using Clock = std::chrono::steady_clock;

// The order of found addresses: the four bytes read as a little-endian number.
uint32_t sortkey(uint32_t address) {
  const auto *b = reinterpret_cast<const unsigned char *>(&address);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

// Adds an address unless known: the new count.
int remember(uint32_t address, uint32_t *addresses, int count) {
  // Needs the array already in sortkey order with room for one more address; collect keeps to this
  // by calling only while count is below maximum.
  uint32_t *end = addresses + count;
  uint32_t *at =
      std::lower_bound(addresses, end, address, [](uint32_t a, uint32_t b) { return sortkey(a) < sortkey(b); });
  // A server that answers again, in this round or a later one, leaves the count unchanged.
  if (at != end && *at == address) return count;
  std::move_backward(at, end, end + 1);
  *at = address;
  return count + 1;
}

struct stopcheck {
  ksrvstopfn stopped;
  void *data;
  bool asked() const { return stopped && stopped(data); }
};

// Answers to one request until `deadline` or `maximum` addresses.
int collect(int fd, Clock::time_point deadline, uint32_t *addresses, int count, int maximum, const stopcheck &stop) {
  while (count < maximum) {
    // Taken anew on each pass, so datagrams that are turned down do not lengthen the round.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || stop.asked()) break;
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of at most a second so that the caller's stop is asked in between: 2500 ms
    // left become waits of 1000, 1000 and 500.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char datagram[kKsrvDatagramLimit];
    sockaddr_in from{};
    socklen_t fromlength = sizeof from;
    // A datagram reported by poll can still be dropped before it is read; a blocking read would
    // then hold the loop past its deadline.
    ssize_t n =
        ::recvfrom(fd, datagram, sizeof datagram, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromlength);
    if (n < 0 || from.sin_family != AF_INET || !ksrvisanswer(datagram, static_cast<std::size_t>(n))) continue;
    count = remember(from.sin_addr.s_addr, addresses, count);
  }
  return count;
}

}  // namespace

int udpdiscoverto(const sockaddr_in &destination, bool broadcast, int group, int rounds, int delay, uint32_t *addresses,
                  int maximum, ksrvstopfn stopped, void *data) {
  if (group == 0 || destination.sin_port == 0 || rounds < 1 || delay < 1 || !addresses || maximum < 1) return -1;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  // Without this option the system refuses to send to a broadcast address.
  if (broadcast && ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string request = ksrvrequest(static_cast<unsigned>(group));
  const stopcheck stop{stopped, data};
  int count = 0;
  // The rounds share one socket, so a late answer to one request is still collected in the next
  // round.
  for (int round = 0; round < rounds && count < maximum && !stop.asked(); ++round) {
    ssize_t sent = ::sendto(fd, request.data(), request.size(), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr *>(&destination), sizeof destination);
    // A failed send ends the search but keeps what earlier rounds found; in the first round the
    // result is 0, not -1.
    if (sent != static_cast<ssize_t>(request.size())) break;
    count = collect(fd, Clock::now() + std::chrono::milliseconds(delay), addresses, count, maximum, stop);
  }
  ::close(fd);
  return count;
}

int udpdiscover(int group, int port, int rounds, int delay, uint32_t *addresses, int maximum, ksrvstopfn stopped,
                void *data) {
  // Must come before the cast to 16 bits, where 68050 would turn into port 2514.
  if (port <= 0 || port > 65535) return -1;
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(static_cast<uint16_t>(port));
  destination.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  return udpdiscoverto(destination, true, group, rounds, delay, addresses, maximum, stopped, data);
}

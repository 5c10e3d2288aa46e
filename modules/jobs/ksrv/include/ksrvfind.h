// Discovery of remote-instance servers on the local network: a UDP request for a server
// group, and the IPv4 addresses of the servers that answer. Not for: the connection to a
// server (the ksrv driver) or the server's side (kvdasrv).
#ifndef KVJOBS_KSRVFIND_H
#define KVJOBS_KSRVFIND_H

#include <netinet/in.h>

#include <cstdint>

// Sends the request for `group` to `destination` once per round and collects answers
// for `delay` milliseconds after each send, stopping at `maximum` addresses. Addresses
// (in network order, as in sin_addr) are kept unique and in ascending order of their
// four bytes read as a little-endian number. The number found, or -1 when the group or
// the destination's port is 0, rounds or delay are below 1, there is no array or the
// maximum is below 1, or the socket cannot be made. `broadcast` allows a broadcast
// destination. `stopped`, when given, is asked at least once a second whether the caller
// wants to give up (the addresses found so far are kept).
using ksrvstopfn = bool (*)(void *data);
int udpdiscoverto(const sockaddr_in &destination, bool broadcast, int group, int rounds, int delay, uint32_t *addresses,
                  int maximum, ksrvstopfn stopped = nullptr, void *data = nullptr);
// udpdiscoverto with the broadcast address 255.255.255.255 at `port`.
int udpdiscover(int group, int port, int rounds, int delay, uint32_t *addresses, int maximum,
                ksrvstopfn stopped = nullptr, void *data = nullptr);

#endif

// The client side of the remote-instance server login, for the ksrv and kssh drivers:
// their connection names (host, port, known-hosts file, context, password, settings),
// the name as shown (without the password), the ssh helper's argument list, and the
// login dialogue over a connected socket or a helper's pipes.
// Not for: connecting, starting the helper or waiting for the instance (the drivers).
#ifndef KVJOBS_KSRVLOGIN_H
#define KVJOBS_KSRVLOGIN_H

#include <string>
#include <string_view>
#include <vector>

inline constexpr int kKsshDefaultPort = 2515;

struct ksrvname {
  std::string host;
  int port = 0;
  std::string knownhosts = "-";  // kssh only; "-" when none is given
  std::string context;
  std::string password;
  std::vector<std::string> settings;
};

// Splits a ksrv (ssh false) or kssh (ssh true) name: false with the error text ("host
// not found", "wrong port number") otherwise. A host that begins with "-" is refused: it
// would read as an option of the programs that get it.
bool ksrvparsename(std::string_view name, bool ssh, ksrvname *out, std::string *error);
// The name without its password, for messages and logs.
std::string ksrvshownname(std::string_view name);
// The ssh helper's arguments: the template split at blanks first, then in each argument
// the first "%h", "%p" and "%f" replaced by host, port and known-hosts file, so that no
// value can add or split an argument. Empty when the template holds no program.
std::vector<std::string> ksrvhelperargv(std::string_view format, const ksrvname &name);

// The login dialogue on a connection (readfd and writefd are one socket or two pipes):
// 0 logged in (START sent), 1 refused with the text in *error, 2 the connection failed,
// 3 the server gave no answer in time.
int ksrvlogin(int readfd, int writefd, const ksrvname &name, std::string *error);

#endif

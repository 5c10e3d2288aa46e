// The configuration of the kvdasrv remote-instance server: where it listens, the server
// groups its discovery responder answers for, the instance program it starts, and its
// contexts (each with an optional password, restriction flags, a working directory and
// the setting names it accepts). Read from a file that only its owner may read or write,
// since it holds the passwords. Not for: the dialogue or the sockets.
#ifndef KVDASRV_SRVCONF_H
#define KVDASRV_SRVCONF_H

#include <string>
#include <vector>

struct srvcontext {
  std::string name;
  std::string password;               // empty: no password asked
  int restrictions = 0;               // given to the instance as -sr N when not 0
  std::string workdir;                // empty: the server's own
  std::vector<std::string> settings;  // names a client may set
};

struct srvconfig {
  std::string address = "127.0.0.1";
  int port = 2513;       // 0: any free port
  int discovery = 2514;  // 0: any free port; the responder runs only with groups
  std::vector<unsigned> groups;
  int timeout = 30;     // seconds a client has for its dialogue, up to START
  std::string program;  // the instance program; empty: kavri beside the server
  std::vector<srvcontext> contexts;
};

// The named context, or null.
const srvcontext *srvfindcontext(const srvconfig &config, const std::string &name);
// Reads the configuration text; false with a message naming the line otherwise.
bool srvparseconfig(const std::string &text, srvconfig *config, std::string *error);
// Reads the file: refused unless it is a regular file owned by the user that nobody else
// may read or write (mode 0600 or stricter).
bool srvloadconfig(const char *path, srvconfig *config, std::string *error);

#endif

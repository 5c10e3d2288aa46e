// Reading kvdasrv's configuration file: one keyword and its value per line, "#" starts a
// comment; "context NAME" starts a context, and the lines after it up to the next
// context describe it.
#include "srvconf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

namespace {

constexpr std::size_t kMaxConfigBytes = 1 << 20;

bool parseint(const std::string &text, long low, long high, long *value) {
  int base = 10;
  std::string_view digits(text);
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  }
  long v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || v < low || v > high) return false;
  *value = v;
  return true;
}

std::string trim(const std::string &text) {
  std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// A setting name becomes an environment variable: letters, digits and "_", not a digit
// first.
bool validname(const std::string &name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// A line about the server: null, or the reason it is refused; "" when the keyword is
// not one of the server's.
const char *serverline(const std::string &key, const std::string &value, srvconfig *config) {
  long number = 0;
  if (key == "listen" || key == "program") {
    if (value.empty()) return "no value";
    (key == "listen" ? config->address : config->program) = value;
  } else if (key == "port" || key == "discovery") {
    if (!parseint(value, 0, 65535, &number)) return "bad port";
    (key == "port" ? config->port : config->discovery) = static_cast<int>(number);
  } else if (key == "timeout") {
    if (!parseint(value, 1, 3600, &number)) return "bad timeout";
    config->timeout = static_cast<int>(number);
  } else if (key == "group") {
    if (!parseint(value, 1, 0xffffffffL, &number)) return "bad group";
    config->groups.push_back(static_cast<unsigned>(number));
  } else {
    return "";
  }
  return nullptr;
}

// A line about the context being described: null, or the reason it is refused.
const char *contextline(const std::string &key, const std::string &value, srvcontext *ctx) {
  long number = 0;
  if (key == "password") {
    // An empty password would read as none asked: a context without one has no line.
    if (value.empty()) return "empty password (a context without a password has no password line)";
    ctx->password = value;
  } else if (key == "restrict") {
    if (!parseint(value, 0, 0x7fffffff, &number)) return "bad restriction flags";
    ctx->restrictions = static_cast<int>(number);
  } else if (key == "workdir") {
    ctx->workdir = value;
  } else {  // accept
    std::istringstream names(value);
    std::string name;
    while (names >> name) {
      if (!validname(name)) return "bad setting name";
      ctx->settings.push_back(name);
    }
  }
  return nullptr;
}

// One keyword line: null, or the reason it is refused.
const char *takeline(const std::string &key, const std::string &value, srvconfig *config) {
  if (key == "context") {
    if (value.empty() || value.find_first_of(" \t/|") != std::string::npos) return "bad context name";
    if (srvfindcontext(*config, value)) return "context defined twice";
    config->contexts.push_back(srvcontext{value, "", 0, "", {}});
    return nullptr;
  }
  const char *server = serverline(key, value, config);
  if (!server || *server) return server;
  if (key != "password" && key != "restrict" && key != "workdir" && key != "accept") return "unknown keyword";
  if (config->contexts.empty()) return "outside a context";
  return contextline(key, value, &config->contexts.back());
}

}  // namespace

const srvcontext *srvfindcontext(const srvconfig &config, const std::string &name) {
  for (const srvcontext &ctx : config.contexts)
    if (ctx.name == name) return &ctx;
  return nullptr;
}

bool srvparseconfig(const std::string &text, srvconfig *config, std::string *error) {
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = trim(line);
    if (line.empty()) continue;
    std::size_t space = line.find_first_of(" \t");
    std::string key = line.substr(0, space);
    std::string value = space == std::string::npos ? "" : trim(line.substr(space));
    if (const char *why = takeline(key, value, config)) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    }
  }
  return true;
}

bool srvloadconfig(const char *path, srvconfig *config, std::string *error) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = std::string(path) + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size > static_cast<off_t>(kMaxConfigBytes)) {
    ::close(fd);
    *error = std::string(path) + ": must be a regular file of yours that only you may read (mode 0600)";
    return false;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(done);
  if (!srvparseconfig(text, config, error)) {
    *error = std::string(path) + ": " + *error;
    return false;
  }
  return true;
}

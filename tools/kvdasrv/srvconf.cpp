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

// One keyword line; false with the reason.
bool takeline(const std::string &key, const std::string &value, srvconfig *config, std::string *why) {
  long number = 0;
  srvcontext *ctx = config->contexts.empty() ? nullptr : &config->contexts.back();
  if (key == "context") {
    if (value.empty() || value.find_first_of(" \t/|") != std::string::npos) return *why = "bad context name", false;
    if (srvfindcontext(*config, value)) return *why = "context defined twice", false;
    config->contexts.push_back(srvcontext{value, "", 0, "", {}});
    return true;
  }
  if (key == "listen") return config->address = value, !value.empty() || (*why = "no address", false);
  if (key == "port" || key == "discovery") {
    if (!parseint(value, 0, 65535, &number)) return *why = "bad port", false;
    (key == "port" ? config->port : config->discovery) = static_cast<int>(number);
    return true;
  }
  if (key == "timeout") {
    if (!parseint(value, 1, 3600, &number)) return *why = "bad timeout", false;
    config->timeout = static_cast<int>(number);
    return true;
  }
  if (key == "group") {
    if (!parseint(value, 1, 0xffffffffL, &number)) return *why = "bad group", false;
    config->groups.push_back(static_cast<unsigned>(number));
    return true;
  }
  if (key == "program") return config->program = value, !value.empty() || (*why = "no program", false);
  bool contextkey = key == "password" || key == "restrict" || key == "workdir" || key == "accept";
  if (!contextkey) return *why = "unknown keyword", false;
  if (!ctx) return *why = "outside a context", false;
  if (key == "password") return ctx->password = value, true;
  if (key == "restrict") {
    if (!parseint(value, 0, 0x7fffffff, &number)) return *why = "bad restriction flags", false;
    ctx->restrictions = static_cast<int>(number);
    return true;
  }
  if (key == "workdir") return ctx->workdir = value, true;
  if (key == "accept") {
    std::istringstream names(value);
    std::string name;
    while (names >> name) {
      if (!validname(name)) return *why = "bad setting name", false;
      ctx->settings.push_back(name);
    }
  }
  return true;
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
    std::string why;
    if (!takeline(key, value, config, &why)) {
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

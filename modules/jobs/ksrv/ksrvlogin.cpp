// The client side of the remote-instance server login: connection names, the ssh
// helper's arguments and the login dialogue.
#include "ksrvlogin.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>

#include "distlink.h"
#include "ksrvproto.h"
#include "kvplat_fd.h"

namespace {

// Counts for each answer separately, not for the login as a whole.
constexpr int kAnswerWaitMs = 10000;  // a server that says nothing for this long is lost

bool startsdigit(std::string_view text) { return !text.empty() && text[0] >= '0' && text[0] <= '9'; }

// Blanks are allowed before the number but not after it: " 2600" is read, "2600 " and "26x" are
// refused. *port is written only on success, so a refused text leaves the default in place.
bool parseport(std::string_view text, int *port) {
  while (!text.empty() && text[0] == ' ') text.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

// kssh's parentheses: a port, a known-hosts file, or both separated by a comma in either
// order; the part that begins with a digit is the port.
bool parsesshparens(std::string_view inside, ksrvname *out) {
  std::size_t comma = inside.find(',');
  std::string_view first = inside.substr(0, comma);
  if (comma == std::string_view::npos) {
    // The blanks are skipped only to tell a port from a file name; the file name itself is stored
    // with them. For a text of blanks alone the search gives npos, which substr would throw on,
    // hence the limit to the size.
    std::string_view trimmed = first.substr(std::min(first.find_first_not_of(' '), first.size()));
    if (startsdigit(trimmed)) return parseport(first, &out->port);
    if (trimmed.empty()) return false;
    out->knownhosts = std::string(first);
    return true;
  }
  std::string_view second = inside.substr(comma + 1);
  // With a comma the digit is looked for without skipping blanks: "2600,hosts" and "hosts,2600"
  // are both read, while "hosts, 2600" is refused.
  if (startsdigit(first)) {
    out->knownhosts = std::string(second);
    return !second.empty() && parseport(first, &out->port);
  }
  out->knownhosts = std::string(first);
  return startsdigit(second) && parseport(second, &out->port);
}

// One answer: a single read of up to `limit` bytes within the wait (-1 when none came,
// *timedout set when the wait ran out).
long readanswer(int fd, char *buffer, std::size_t limit, bool *timedout) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  do ready = ::poll(&p, 1, kAnswerWaitMs);
  while (ready < 0 && errno == EINTR);
  // Set only when the wait ran out, not when poll or the read fails; ksrvlogin later tells result
  // 3 from result 2 by it.
  if (ready == 0) *timedout = true;
  if (ready <= 0) return -1;
  int err = 0;
  return kvplat::fd_read(fd, buffer, limit, &err);
}

// The state of one login: both ends of the connection, the last OK answer and whether a wait ran
// out. Each step goes through ask, which sends one line and reads one answer before the next line
// may go out.
struct dialogue {
  int readfd, writefd;
  std::string *error;
  // Sends a line and reads its answer: the kind, with the error text in *text.
  ksrvanswer ask(const std::string &line, std::size_t limit, std::string *text) {
    distlog(5, nullptr, "ksrv send <%s>\n", line.c_str());
    std::string bytes = line + "\n";
    int err = 0;
    if (!kvplat::fd_write_all(writefd, bytes.data(), bytes.size(), &err)) return ksrvanswer::lost;
    char answer[kKsrvAnswerLimit];
    long n = readanswer(readfd, answer, limit, &timedout);
    // A failed or timed-out read arrives here as -1 and comes back as lost, so it needs no test of
    // its own.
    ksrvanswer kind = ksrvreadanswer(answer, n, text);
    if (kind == ksrvanswer::error) distlog(5, nullptr, "ksrv error <%s>\n", text->c_str());
    // Kept because the OK answer to HASH carries the challenge, which provepassword reads from
    // here. OK implies that bytes were read, so n is positive at the cast.
    if (kind == ksrvanswer::ok) lastanswer.assign(answer, static_cast<std::size_t>(n));
    return kind;
  }
  std::string lastanswer;
  bool timedout = false;  // the server said nothing within the wait
};

int refuse(std::string *error, const std::string &text) {
  *error = text;
  // The login's code for a refusal, so that callers can return this call directly.
  return 1;
}

// The password proven with the server's challenge: 0, 1 refused, 2 lost.
int provepassword(dialogue &d, const ksrvname &name) {
  // Reached only when the server has asked for a password; a name without one is refused before
  // HASH is sent.
  if (name.password.empty()) return refuse(d.error, "password required");
  std::string text;
  ksrvanswer kind = d.ask("HASH", kKsrvPasswordAnswerLimit, &text);
  if (kind == ksrvanswer::lost) return 2;
  uint8_t challenge[kKsrvChallengeSize];
  if (kind != ksrvanswer::ok ||
      !ksrvreadchallenge(d.lastanswer.data(), static_cast<long>(d.lastanswer.size()), challenge))
    return refuse(d.error, "incorrect password");
  // Only the digest made with this challenge is sent, not the password, so the HASH exchange has
  // to come first.
  kind = d.ask("PASS " + ksrvlogindigest(name.context, challenge, name.password), kKsrvPasswordAnswerLimit, &text);
  if (kind == ksrvanswer::lost) return 2;
  return kind == ksrvanswer::ok ? 0 : refuse(d.error, "incorrect password");
}

}  // namespace

// Cuts at the first "|" before reading anything else, so the host, context and password cannot
// hold one. "box(2600)/main/pw|A=1|B=2" gives host box, port 2600, context main, password pw and
// the settings A=1 and B=2.
bool ksrvparsename(std::string_view name, bool ssh, ksrvname *out, std::string *error) {
  *out = ksrvname{};
  out->port = ssh ? kKsshDefaultPort : kKsrvDefaultPort;
  std::size_t bar = name.find('|');
  std::string_view head = name.substr(0, bar);
  if (bar != std::string_view::npos) {
    std::string_view list = name.substr(bar + 1);
    for (;;) {
      std::size_t next = list.find('|');
      std::string_view item = list.substr(0, next);
      if (item.empty()) break;  // an empty item ends the list
      out->settings.emplace_back(item);
      if (next == std::string_view::npos) break;
      list.remove_prefix(next + 1);
    }
  }
  // Whichever mark comes first ends the host, so a "(" after the "/" belongs to the context or the
  // password.
  std::size_t hostend = head.find_first_of("(/");
  out->host = std::string(head.substr(0, hostend));
  if (out->host.empty() || out->host[0] == '-') {
    *error = "host not found";
    return false;
  }
  std::string_view rest = hostend == std::string_view::npos ? std::string_view() : head.substr(hostend);
  if (!rest.empty() && rest[0] == '(') {
    std::size_t close = rest.find(')');
    bool ok = close != std::string_view::npos &&
              (ssh ? parsesshparens(rest.substr(1, close - 1), out) : parseport(rest.substr(1, close - 1), &out->port));
    if (!ok) {
      *error = "wrong port number";
      return false;
    }
    rest.remove_prefix(close + 1);
  }
  if (!rest.empty() && rest[0] == '/') {
    rest.remove_prefix(1);
    std::size_t slash = rest.find('/');
    out->context = std::string(rest.substr(0, slash));
    // Only the first slash after the context divides: "/main/a/b" gives the password "a/b".
    if (slash != std::string_view::npos) out->password = std::string(rest.substr(slash + 1));
  }
  // Covers both a name without a context, "box", and one with an empty context before a password,
  // "box//pw".
  if (out->context.empty()) out->context = kKsrvDefaultContext;
  return true;
}

std::string ksrvshownname(std::string_view name) {
  // The same steps as ksrvparsename: the host, its parentheses, "/" and the context.
  std::size_t bar = name.find('|');
  std::string_view head = name.substr(0, bar);
  std::size_t at = head.find_first_of("(/");
  if (at != std::string_view::npos && head[at] == '(') {
    std::size_t close = head.find(')', at);
    at = close == std::string_view::npos ? close : close + 1;
  }
  // npos is never below head.size(), so this test also covers a head without marks and parentheses
  // that are not closed.
  if (at >= head.size() || head[at] != '/') return std::string(name);
  std::size_t second = head.find('/', at + 1);
  if (second == std::string_view::npos) return std::string(name);
  // Takes out only the part from the second slash to the bar: "box/main/pw|A=1" is shown as
  // "box/main|A=1".
  std::string shown(head.substr(0, second));
  if (bar != std::string_view::npos) shown += name.substr(bar);
  return shown;
}

std::vector<std::string> ksrvhelperargv(std::string_view format, const ksrvname &name) {
  std::vector<std::string> argv;
  std::istringstream words{std::string(format)};
  std::string word;
  while (words >> word) argv.push_back(word);
  const std::pair<const char *, std::string> fields[] = {
      {"%h", name.host}, {"%p", std::to_string(name.port)}, {"%f", name.knownhosts}};
  // The values go in after the split, so "ssh -p %p %h" with port 2515 and host box gives the four
  // arguments ssh, -p, 2515 and box.
  for (const auto &[mark, value] : fields) {
    for (std::string &arg : argv) {
      std::size_t at = arg.find(mark);
      if (at == std::string::npos) continue;
      arg.replace(at, 2, value);
      break;  // only the first
    }
  }
  return argv;
}

namespace {

// The order is USE, the password exchange if the server asks for it, the settings, then START. The
// first step that fails ends the dialogue, and a lost connection gives 2 whether or not the wait
// ran out.
int logindialogue(dialogue &d, const ksrvname &name, std::string *error) {
  std::string text;
  ksrvanswer kind = d.ask("USE " + name.context, kKsrvAnswerLimit, &text);
  if (kind == ksrvanswer::lost) return 2;
  if (kind == ksrvanswer::error) return refuse(error, text.empty() ? "context not found" : text);
  if (kind == ksrvanswer::password) {
    int proven = provepassword(d, name);
    if (proven != 0) return proven;
  }
  for (const std::string &setting : name.settings) {
    // The line end counts too, so the longest setting that is sent has 4094 bytes.
    if (setting.size() + 1 >= kKsrvAnswerLimit) return refuse(error, "command too long");
    kind = d.ask(setting, kKsrvAnswerLimit, &text);
    if (kind == ksrvanswer::lost) return 2;
    if (kind == ksrvanswer::ok) continue;
    // An empty text or a bare "ERROR" does not tell the user which setting failed, so the message
    // names it; any other text from the server is passed on as it came.
    if (kind == ksrvanswer::password || text.empty() || text == "ERROR")
      return refuse(error, "error with `" + setting + "'");
    return refuse(error, text);
  }
  distlog(5, nullptr, "ksrv send <%s>\n", "START");
  int err = 0;
  // No answer to START is read here: what the server sends next stays in the connection for the
  // caller.
  return kvplat::fd_write_all(d.writefd, "START\n", 6, &err) ? 0 : 2;
}

}  // namespace

int ksrvlogin(int readfd, int writefd, const ksrvname &name, std::string *error) {
  dialogue d{readfd, writefd, error, {}};
  const int result = logindialogue(d, name, error);
  // A wait that runs out ends the dialogue at once, so the flag can only belong to the step that
  // failed. Failed writes and closed connections leave it unset and stay 2.
  return result == 2 && d.timedout ? 3 : result;
}

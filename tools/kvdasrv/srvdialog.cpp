// The login dialogue of kvdasrv, line by line.
#include "srvdialog.h"

#include <algorithm>

namespace {

const std::string kOk = "OK\n";
const std::string kError = "ERROR\n";

// A refusal that ends the dialogue.
std::string refuse(srvsession &s) {
  s.close = true;
  return kError;
}

std::string use(srvsession &s, std::string_view name) {
  if (s.context) return refuse(s);
  s.context = srvfindcontext(*s.config, std::string(name));
  if (!s.context) return "\n";  // the client reads an empty answer as an unknown context
  if (!s.context->password.empty()) return "PASS?\n";
  s.authenticated = true;
  return kOk;
}

std::string hash(srvsession &s) {
  if (!s.context || s.authenticated || !s.random || !s.random(s.challenge, sizeof s.challenge)) return refuse(s);
  s.haschallenge = true;
  return "OK " + ksrvhex(s.challenge, sizeof s.challenge) + "\n";
}

// A wrong answer ends the dialogue: every guess costs a connection and a new challenge.
std::string pass(srvsession &s, std::string_view digest) {
  if (!s.haschallenge) return refuse(s);
  s.haschallenge = false;
  std::string expected = ksrvlogindigest(s.context->name, s.challenge, s.context->password);
  if (!ksrvsame(digest, expected)) return refuse(s);
  s.authenticated = true;
  return kOk;
}

std::string setting(srvsession &s, std::string_view line, std::size_t equals) {
  if (!s.authenticated) return kError;
  std::string name(line.substr(0, equals));
  const auto &accepted = s.context->settings;
  if (std::find(accepted.begin(), accepted.end(), name) == accepted.end()) return kError;
  s.environment.emplace_back(line);
  return kOk;
}

}  // namespace

std::string srvanswer(srvsession &session, std::string_view line) {
  if (line.starts_with("USE ")) return use(session, line.substr(4));
  if (line == "HASH") return hash(session);
  if (line.starts_with("PASS ")) return pass(session, line.substr(5));
  if (line == "START") {
    if (!session.authenticated) return refuse(session);
    session.start = true;
    return "";
  }
  std::size_t equals = line.find('=');
  if (equals != std::string_view::npos && equals > 0) return setting(session, line, equals);
  return kError;
}

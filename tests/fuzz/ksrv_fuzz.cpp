// libFuzzer target of the remote-instance server texts: the first byte chooses what the
// rest is read as: a server answer line as the client reads it ('a'), the answer to HASH
// ('c'), a discovery request as the server reads it ('r'), a discovery answer as the
// client reads it ('d'), client lines through kvdasrv's login dialogue ('s'), a kvdasrv
// configuration text ('f'), or a ksrv ('n') or kssh ('k') connection name. An error
// text is never longer than the answer and holds no line end or NUL; a challenge read is
// the hexadecimal text it came from; a group read is written and read back the same; the
// dialogue never starts an instance without the context's password; a name read has a
// host that is no option, a port in range, and is shown without its password; a
// configuration read names the line of its mistake (an empty password line is one), or
// has named contexts.
// Built only with clang (KAVRI_FUZZ); not a unit test.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ksrvlogin.h"
#include "ksrvproto.h"
#include "srvconf.h"
#include "srvdialog.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool norandom(uint8_t *bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return true;
}

void dialogue(std::string_view input) {
  static srvconfig config = [] {
    srvconfig c;
    std::string error;
    srvparseconfig("context open\naccept a\ncontext locked\npassword pw\naccept a b\n", &c, &error);
    return c;
  }();
  srvsession session;
  session.config = &config;
  session.random = norandom;
  while (!input.empty() && !session.close && !session.start) {
    std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    std::string answer = srvanswer(session, line);
    check(answer.empty() || answer.back() == '\n');
    check(answer.size() <= kKsrvAnswerLimit);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  if (session.start) check(session.context && (session.context->password.empty() || session.authenticated));
  for (const std::string &setting : session.environment) check(setting.find('=') != std::string::npos);
}

void configuration(std::string_view text) {
  srvconfig config;
  std::string error;
  if (!srvparseconfig(std::string(text), &config, &error)) {
    check(error.compare(0, 5, "line ") == 0);
    return;
  }
  for (const srvcontext &ctx : config.contexts) check(!ctx.name.empty());
}

void connectionname(std::string_view name, bool ssh) {
  ksrvname got;
  std::string error;
  if (!ksrvparsename(name, ssh, &got, &error)) {
    check(error == "host not found" || error == "wrong port number");
    return;
  }
  check(!got.host.empty() && got.host[0] != '-');
  check(got.port >= 1 && got.port <= 65535);
  check(!got.context.empty());
  for (const std::string &setting : got.settings) check(!setting.empty() && setting.find('|') == std::string::npos);
  std::string shown = ksrvshownname(name);
  if (!got.password.empty()) check(shown.size() < name.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const char *text = reinterpret_cast<const char *>(data) + 1;
  const std::size_t length = size - 1;
  switch (data[0]) {
    case 'a': {
      std::string error;
      ksrvanswer kind = ksrvreadanswer(text, static_cast<long>(length), &error);
      check(error.size() <= length);
      check(error.find('\0') == std::string::npos);
      if (kind != ksrvanswer::error) check(error.empty());
      break;
    }
    case 'c': {
      uint8_t challenge[kKsrvChallengeSize];
      if (ksrvreadchallenge(text, static_cast<long>(length), challenge)) {
        std::string digits = ksrvhex(challenge, sizeof challenge);
        for (std::size_t i = 0; i < digits.size(); ++i) check((text[3 + i] | 0x20) == digits[i]);
      }
      break;
    }
    case 'r': {
      unsigned group = 0, again = 0;
      if (ksrvreadrequest(text, length, &group)) {
        check(group != 0);
        std::string request = ksrvrequest(group);
        check(ksrvreadrequest(request.data(), request.size(), &again) && again == group);
      }
      break;
    }
    case 'd':
      if (ksrvisanswer(text, length)) check(length > 8);
      break;
    case 's':
      dialogue(std::string_view(text, length));
      break;
    case 'f':
      configuration(std::string_view(text, length));
      break;
    case 'n':
    case 'k':
      connectionname(std::string_view(text, length), data[0] == 'k');
      break;
    default:
      break;
  }
  return 0;
}

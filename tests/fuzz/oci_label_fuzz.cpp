// libFuzzer target of kvoci's `oci` driver texts: any stream name through the options and
// the shown form of its connection string (also through the driver's operation, into a
// buffer as large as the runtime gives it), and any label through the label check and the
// statement builder. Built statements hold only accepted names; a shown name never holds
// the password. Built only with clang (KAVRI_FUZZ); not a unit test.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ocilabel.h"

namespace {

bool namechar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '$' ||
         ch == '#';
}

// Outside double quotes a built statement holds only names, blanks, commas, parentheses,
// one schema dot, ':' and digits of the bind variables, and its fixed words.
void checkstatement(const std::string &sql) {
  bool quoted = false;
  for (char ch : sql) {
    if (ch == '"') quoted = !quoted;
    if (quoted || ch == '"') continue;
    if (!(namechar(ch) || ch == ' ' || ch == '\t' || ch == ',' || ch == '(' || ch == ')' || ch == '.' || ch == ':' ||
          ch == '*'))
      std::abort();
  }
  if (quoted) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const std::string cstr(text.c_str());  // the driver sees texts up to their first NUL
  ociopts opts;
  const char *rest = ociparseopts(cstr.c_str(), &opts);
  if (rest < cstr.c_str() || rest > cstr.c_str() + cstr.size()) std::abort();
  // The shown name is the name with exactly the password's characters (from the first
  // '/' before any '@' to the next '@') replaced by "****".
  const ocilogonparts parts = ocisplitconn(rest);
  const std::string_view conn(rest);
  const size_t head = static_cast<size_t>(rest - cstr.c_str());
  const size_t at = conn.find('@'), slash = conn.find('/');
  std::string expected = cstr;
  if (slash != std::string_view::npos && slash < at) {
    const size_t end = conn.find('@', slash + 1);
    const size_t from = head + slash + 1, to = end == std::string_view::npos ? cstr.size() : head + end;
    if (parts.password != cstr.substr(from, to - from)) std::abort();
    expected.replace(from, to - from, "****");
  } else if (!parts.password.empty()) {
    std::abort();
  }
  if (ocishownconn(cstr) != expected) std::abort();
  // The runtime's buffer for the shown part: the name's length and 8 bytes more.
  std::vector<char> shown(cstr.size() + 8, '\x7f');
  ocishowname(cstr.c_str(), shown.data(), static_cast<int>(shown.size()));
  if (std::memchr(shown.data(), '\0', shown.size()) == nullptr || expected != shown.data()) std::abort();
  const char *label = cstr.c_str();
  ocilabelprefix(&label);
  ocilabel parsed;
  if (ociparselabel(label, &parsed)) {
    checkstatement(ociselect(parsed));
    checkstatement(ociinsert(parsed, parsed.hascolumns ? parsed.ncolumns : 3));
  }
  return 0;
}

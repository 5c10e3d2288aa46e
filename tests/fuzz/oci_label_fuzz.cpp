// libFuzzer target of kvoci's `oci` driver texts: any stream name through the options and
// the shown form of its connection string (also through the driver's operation, into a
// buffer as large as the runtime gives it), and any label through the label check and the
// statement builder. Built statements hold only accepted names; a shown name never holds
// the password, nor a password keyword's value in the database text. Built only with
// clang (KAVRI_FUZZ); not a unit test.
#include <cctype>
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

// In a database text as shown, every value after a word `password` and '=' is the mask.
void checkhidden(std::string_view db) {
  const std::string hidden = ocihidesecrets(db);
  for (size_t k = hidden.find("password"); k != std::string::npos; k = hidden.find("password", k + 1)) {
    size_t p = k + 8;
    while (p < hidden.size() && std::isspace(static_cast<unsigned char>(hidden[p]))) ++p;
    if (p >= hidden.size() || hidden[p] != '=') continue;
    ++p;
    while (p < hidden.size() && std::isspace(static_cast<unsigned char>(hidden[p]))) ++p;
    if (hidden.compare(p, 4, "****") != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const std::string cstr(text.c_str());  // the driver sees texts up to their first NUL
  ociopts opts;
  const char *rest = ociparseopts(cstr.c_str(), &opts);
  if (rest < cstr.c_str() || rest > cstr.c_str() + cstr.size()) std::abort();
  // The shown name is the name with exactly the password's characters (from the first
  // '/' before any '@' to the next '@') replaced by "****", and the database after the
  // '@' that ends the user (or the password) shown with its own secrets hidden.
  const ocilogonparts parts = ocisplitconn(rest);
  const std::string_view conn(rest);
  const size_t head = static_cast<size_t>(rest - cstr.c_str());
  const size_t at = conn.find('@'), slash = conn.find('/');
  std::string expected = cstr.substr(0, head);
  if (slash != std::string_view::npos && slash < at) {
    const size_t end = conn.find('@', slash + 1);
    if (parts.password != conn.substr(slash + 1, end == std::string_view::npos ? end : end - slash - 1)) std::abort();
    expected += std::string(conn.substr(0, slash + 1)) + "****";
    if (end != std::string_view::npos) expected += "@" + ocihidesecrets(conn.substr(end + 1));
  } else if (!parts.password.empty()) {
    std::abort();
  } else {
    expected += at == std::string_view::npos
                    ? std::string(conn)
                    : std::string(conn.substr(0, at + 1)) + ocihidesecrets(conn.substr(at + 1));
  }
  if (ocishownconn(cstr) != expected) std::abort();
  checkhidden(conn);
  // The runtime's buffer for the shown part: the name's length and 8 bytes more; a
  // shown name cut to it is a beginning of the whole one.
  std::vector<char> shown(cstr.size() + 8, '\x7f');
  ocishowname(cstr.c_str(), shown.data(), static_cast<int>(shown.size()));
  if (std::memchr(shown.data(), '\0', shown.size()) == nullptr || expected.rfind(shown.data(), 0) != 0) std::abort();
  const char *label = cstr.c_str();
  ocilabelprefix(&label);
  ocilabel parsed;
  if (ociparselabel(label, &parsed)) {
    checkstatement(ociselect(parsed));
    checkstatement(ociinsert(parsed, parsed.hascolumns ? parsed.ncolumns : 3));
  }
  return 0;
}

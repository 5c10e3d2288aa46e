// Options, connection strings and labels of the `oci` driver.
#include "ocilabel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr int64_t kNumberMax = INT64_C(1) << 40;  // sizes beyond any buffer stop growing here

char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

// Whether text starts with word (ASCII case ignored).
bool startswith(const char *text, const char *word) {
  for (; *word; ++text, ++word)
    if (lower(*text) != *word) return false;
  return true;
}

bool isdigit(char ch) { return ch >= '0' && ch <= '9'; }

int digitvalue(char ch, int base) {
  int v = 99;
  if (isdigit(ch)) v = ch - '0';
  if (lower(ch) >= 'a' && lower(ch) <= 'f') v = lower(ch) - 'a' + 10;
  return v < base ? v : -1;
}

// A number in C notation (0x hexadecimal, 0 octal); *text moves past it.
int64_t number(const char **text) {
  const char *p = *text;
  int base = 10;
  if (p[0] == '0' && lower(p[1]) == 'x' && digitvalue(p[2], 16) >= 0) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  int64_t value = 0;
  for (int d; (d = digitvalue(*p, base)) >= 0; ++p) value = value >= kNumberMax ? kNumberMax : value * base + d;
  *text = p;
  return value;
}

// "name=" followed by a digit: the number; false (text unchanged) otherwise. *more tells
// whether a ';' followed it (consumed), which lets the options go on.
bool sizeoption(const char **text, const char *name, int64_t *value, bool *more) {
  const size_t n = std::strlen(name);
  if (!startswith(*text, name) || !isdigit((*text)[n])) return false;
  const char *p = *text + n;
  *value = number(&p);
  *more = *p == ';';
  *text = *more ? p + 1 : p;
  return true;
}

bool blank(char ch) { return ch == ' ' || ch == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool namechar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || isdigit(ch) || ch == '_' || ch == '$' || ch == '#';
}

// A plain identifier, or a double-quoted name with no quote inside.
bool simplename(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    const std::string_view inner = s.substr(1, s.size() - 2);
    return !inner.empty() && inner.find('"') == std::string_view::npos && inner.find('\0') == std::string_view::npos;
  }
  if (s.empty()) return false;
  for (char ch : s)
    if (!namechar(ch)) return false;
  return true;
}

// A name with at most one schema dot outside quotes, each part a simple name.
bool qualifiedname(std::string_view s) {
  size_t dot = std::string_view::npos;
  bool quoted = false;
  for (size_t k = 0; k < s.size(); ++k) {
    if (s[k] == '"') quoted = !quoted;
    if (s[k] == '.' && !quoted) {
      if (dot != std::string_view::npos) return false;
      dot = k;
    }
  }
  if (dot == std::string_view::npos) return simplename(s);
  return simplename(s.substr(0, dot)) && simplename(s.substr(dot + 1));
}

constexpr std::string_view kMask = "****";

// White space as connection strings separate their items with it.
bool space(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

// At "://" with a user and password before the host ("scheme://user:secret@host"): the
// range of the password, else false.
bool uripassword(std::string_view db, size_t k, size_t *from, size_t *to) {
  if (db.compare(k, 3, "://") != 0) return false;
  const size_t start = k + 3;
  const size_t end = std::min(db.find_first_of("/?#", start), db.size());
  const size_t at = end > start ? db.rfind('@', end - 1) : std::string_view::npos;
  const size_t colon = db.find(':', start);
  if (at == std::string_view::npos || at < start || colon >= at) return false;
  *from = colon + 1;
  *to = at;
  return true;
}

// At the word `password` (alone or ending a keyword such as sslpassword) followed by '='
// (white space around it): the word copied into out with its value hidden, and where the
// scan goes on after the value; else 0. A value is quoted ('...') or runs to white space
// or an '&', backslashes escaping a character.
size_t passwordvalue(std::string_view db, size_t k, std::string *out) {
  constexpr std::string_view kKeyword = "password";
  if (db.compare(k, kKeyword.size(), kKeyword) != 0) return 0;
  size_t p = k + kKeyword.size();
  while (p < db.size() && space(db[p])) ++p;
  if (p >= db.size() || db[p] != '=') return 0;
  ++p;
  while (p < db.size() && space(db[p])) ++p;
  *out += db.substr(k, p - k);
  *out += kMask;
  if (p < db.size() && db[p] == '\'') {
    for (++p; p < db.size() && db[p] != '\''; ++p)
      if (db[p] == '\\') ++p;
    return std::min(p + 1, db.size());
  }
  for (; p < db.size() && !space(db[p]) && db[p] != '&'; ++p)
    if (db[p] == '\\') ++p;
  return std::min(p, db.size());
}

}  // namespace

const char *ociparseopts(const char *text, ociopts *opts) {
  for (bool more = true; more && text && *text;) {
    if (startswith(text, "debug;")) {
      opts->debug = true;
      text += 6;
    } else if (startswith(text, "noindex;") || startswith(text, "partndx;")) {
      opts->noindex = true;
      text += 8;
    } else if (!sizeoption(&text, "colsize=", &opts->colsize, &more) &&
               !sizeoption(&text, "bufsize=", &opts->bufsize, &more)) {
      more = false;
    }
  }
  return text;
}

ocilogonparts ocisplitconn(std::string_view text) {
  ocilogonparts parts;
  const size_t at = text.find('@');
  const size_t slash = text.find('/');
  if (slash != std::string_view::npos && slash < at) {
    parts.user = text.substr(0, slash);
    const size_t at2 = text.find('@', slash + 1);
    parts.password = text.substr(slash + 1, at2 == std::string_view::npos ? std::string_view::npos : at2 - slash - 1);
    if (at2 != std::string_view::npos) parts.db = text.substr(at2 + 1);
  } else {
    parts.user = text.substr(0, at);
    if (at != std::string_view::npos) parts.db = text.substr(at + 1);
  }
  return parts;
}

std::string ocishownconn(std::string_view fname) {
  const std::string copy(fname);
  ociopts opts;
  const char *rest = ociparseopts(copy.c_str(), &opts);
  const std::string_view conn(rest);
  std::string shown = copy.substr(0, static_cast<size_t>(rest - copy.c_str()));  // the options
  const size_t slash = conn.find('/'), at = conn.find('@');
  size_t db = std::string_view::npos;  // where the database begins, after its '@'
  if (slash == std::string_view::npos || slash > at) {
    shown += conn.substr(0, at == std::string_view::npos ? at : at + 1);
    if (at != std::string_view::npos) db = at + 1;
  } else {
    shown += conn.substr(0, slash + 1);
    shown += "****";
    const size_t at2 = conn.find('@', slash + 1);
    if (at2 != std::string_view::npos) {
      shown += '@';
      db = at2 + 1;
    }
  }
  if (db != std::string_view::npos) shown += ocihidesecrets(conn.substr(db));
  return shown;
}

std::string ocihidesecrets(std::string_view db) {
  std::string out;
  size_t hidefrom = std::string_view::npos, hideto = 0;  // a URI's password
  for (size_t k = 0; k < db.size();) {
    if (hidefrom != std::string_view::npos && k >= hideto) hidefrom = std::string_view::npos;
    if (k >= hidefrom) {
      out += kMask;
      k = hideto;
    } else if (const size_t next = passwordvalue(db, k, &out)) {
      k = next;
    } else {
      if (hidefrom == std::string_view::npos) uripassword(db, k, &hidefrom, &hideto);
      out += db[k++];
    }
  }
  return out;
}

void ocishowname(const char *fname, char *shown, int size) {
  if (size <= 0) return;
  std::string text;
  try {
    text = ocishownconn(fname ? fname : "");
  } catch (const std::bad_alloc &) {
    text = "****";
  }
  std::snprintf(shown, static_cast<size_t>(size), "%s", text.c_str());
}

bool ocilabelprefix(const char **label) {
  if (!startswith(*label, "noindex;") && !startswith(*label, "partndx;")) return false;
  *label += 8;
  return true;
}

bool ociparselabel(std::string_view label, ocilabel *out) {
  *out = ocilabel();
  const size_t open = label.find('(');
  const std::string_view table = trim(label.substr(0, open));
  if (!qualifiedname(table)) return false;
  out->table = table;
  if (open == std::string_view::npos) return true;
  const size_t close = label.rfind(')');
  if (close == std::string_view::npos || close < open || !trim(label.substr(close + 1)).empty()) return false;
  const std::string_view list = label.substr(open + 1, close - open - 1);
  size_t from = 0;
  int count = 0;
  for (;;) {
    const size_t comma = list.find(',', from);
    if (!simplename(trim(list.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from))))
      return false;
    ++count;
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  out->hascolumns = true;
  out->columns = list;
  out->ncolumns = count;
  return true;
}

std::string ociselect(const ocilabel &label) {
  return "select " + (label.hascolumns ? label.columns : std::string("*")) + " from " + label.table;
}

std::string ociinsert(const ocilabel &label, int n) {
  std::string sql = "insert into " + label.table;
  if (label.hascolumns) sql += "(" + label.columns + ")";
  sql += " values(";
  for (int k = 1; k <= n; ++k) sql += (k > 1 ? ",:" : ":") + std::to_string(k);
  return sql + ")";
}

// Finding a statement's parameters: PostgreSQL numbers them "$k", models write ":k" or
// ":name", so the text is scanned the way the server reads it, skipping what is not code.
#include <cctype>

#include "ociback.h"

namespace kvoci_client {

namespace {

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k]))) return false;
  return true;
}

// End of a quoted run opened at `at` by `quote`; a doubled quote stays inside, and so
// does a quote after a backslash when `backslash` (E'...' strings).
size_t skip_quoted(std::string_view s, size_t at, char quote, bool backslash) {
  size_t k = at + 1;
  while (k < s.size()) {
    if (backslash && s[k] == '\\') {
      k += 2;
    } else if (s[k] == quote) {
      if (k + 1 < s.size() && s[k + 1] == quote) {
        k += 2;
      } else {
        return k + 1;
      }
    } else {
      ++k;
    }
  }
  return s.size();
}

// A dollar quote "$tag$" at `at` (tag: letters, digits, '_', not starting with a digit),
// or npos when there is none there.
size_t dollar_tag_end(std::string_view s, size_t at) {
  size_t k = at + 1;
  if (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) return std::string_view::npos;
  while (k < s.size() && is_name_char(s[k])) ++k;
  return k < s.size() && s[k] == '$' ? k + 1 : std::string_view::npos;
}

// End of a run that the scan copies unchanged, starting at `at`; `at` when none starts there.
size_t skip_noncode(std::string_view s, size_t at, bool after_name_char) {
  const char c = s[at];
  if (c == '\'') {
    const bool escapes = at > 0 && (s[at - 1] == 'E' || s[at - 1] == 'e') && (at < 2 || !is_name_char(s[at - 2]));
    return skip_quoted(s, at, '\'', escapes);
  }
  if (c == '"') return skip_quoted(s, at, '"', false);
  if (c == '-' && at + 1 < s.size() && s[at + 1] == '-') {
    const size_t eol = s.find('\n', at);
    return eol == std::string_view::npos ? s.size() : eol + 1;
  }
  if (c == '/' && at + 1 < s.size() && s[at + 1] == '*') {
    // PostgreSQL nests block comments.
    int depth = 0;
    size_t k = at;
    while (k < s.size()) {
      if (s.compare(k, 2, "/*") == 0) {
        ++depth;
        k += 2;
      } else if (s.compare(k, 2, "*/") == 0) {
        k += 2;
        if (--depth == 0) return k;
      } else {
        ++k;
      }
    }
    return s.size();
  }
  if (c == '$' && !after_name_char) {
    const size_t tag_end = dollar_tag_end(s, at);
    if (tag_end == std::string_view::npos) return at;
    const std::string_view tag = s.substr(at, tag_end - at);
    const size_t close = s.find(tag, tag_end);
    return close == std::string_view::npos ? s.size() : close + tag.size();
  }
  return at;
}

}  // namespace

int find_placeholder(const std::vector<std::string> &names, std::string_view name) {
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  for (size_t k = 0; k < names.size(); ++k)
    if (same_name(std::string_view(names[k]).substr(1), name)) return static_cast<int>(k);
  return -1;
}

Placeholders scan_placeholders(std::string_view sql) {
  Placeholders out;
  out.numbered.reserve(sql.size());
  size_t k = 0;
  while (k < sql.size()) {
    const bool after_name_char = k > 0 && is_name_char(sql[k - 1]);
    const size_t skipped = skip_noncode(sql, k, after_name_char);
    if (skipped > k) {
      out.numbered.append(sql.substr(k, skipped - k));
      k = skipped;
      continue;
    }
    if (sql[k] == ':' && k + 1 < sql.size() && sql[k + 1] == ':') {
      out.numbered.append("::");
      k += 2;
      continue;
    }
    if (sql[k] == ':' && k + 1 < sql.size() && is_name_char(sql[k + 1])) {
      size_t end = k + 1;
      while (end < sql.size() && is_name_char(sql[end])) ++end;
      const std::string_view name = sql.substr(k, end - k);
      int position = find_placeholder(out.names, name);
      if (position < 0) {
        position = static_cast<int>(out.names.size());
        out.names.emplace_back(name);
      }
      out.numbered += '$';
      out.numbered += std::to_string(position + 1);
      k = end;
      continue;
    }
    out.numbered += sql[k++];
  }
  return out;
}

}  // namespace kvoci_client

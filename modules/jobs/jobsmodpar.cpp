// Run-parameter texts of kvjobs: `setmodpar` writes an item "name=value" into a `text`,
// quoting the value so that the runtime reads it back whole, and `resetmodpar` removes
// the item of a name, whatever quotes and commas its value holds.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "jobsforms.h"
#include "jobsmod.h"

namespace {

constexpr size_t kMaxName = 511;
constexpr size_t kMaxQuoted = 2040;   // a value between apostrophes
constexpr size_t kMaxEscaped = 2038;  // a value between double quotes, after escaping

bool blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }
bool wordchar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

bool validname(const char *name) {
  if (!name || !*name) return false;
  const size_t n = std::strlen(name);
  return n <= kMaxName && !blank(name[0]) && !blank(name[n - 1]);
}

// Where the item `name` starts in the parameter text: at its start or after a comma.
size_t finditem(const std::string &text, const std::string &name) {
  const std::string key = name + "=";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
    if (at == 0 || text[at - 1] == ',') return at;
  return std::string::npos;
}

// The end of the value that starts at `from`: the position of its terminator (closing
// quote or comma), npos when it runs to the end.
size_t valueend(const std::string &text, size_t from) {
  if (from >= text.size()) return std::string::npos;
  if (text[from] == '\'') return text.find('\'', from + 1);
  if (text[from] == '"') {
    for (size_t i = from + 1; i < text.size(); ++i)
      if (text[i] == '"' && text[i - 1] != '\\') return i;
    return std::string::npos;
  }
  return text.find(',', from);
}

}  // namespace

// The parameter text without the item of `name` (blanks around the text dropped).
std::string jobswithoutitem(std::string text, const std::string &name) {
  const size_t first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return {};
  text = text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
  const size_t item = finditem(text, name);
  if (item == std::string::npos) return text;
  size_t value = item + name.size() + 1;
  while (value < text.size() && blank(text[value])) ++value;
  const size_t end = valueend(text, value);
  if (end != std::string::npos && end + 1 < text.size()) {
    // Through the comma: the one after a closing quote, or the value's terminator.
    const bool quoted = text[value] == '\'' || text[value] == '"';
    return text.erase(item, (quoted ? end + 2 : end + 1) - item);
  }
  return item == 0 ? std::string() : text.substr(0, item - 1);
}

// The value of a string as setmodpar writes it: empty when it is too long.
std::string jobsquotedvalue(const char *s) {
  if (!s || !*s) return "''";
  const std::string_view v(s);
  if (v.find('=') == std::string_view::npos && v.find('\'') == std::string_view::npos)
    return v.size() <= kMaxQuoted ? "'" + std::string(v) + "'" : std::string();
  std::string escaped;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '"' || (v[i] == '=' && i > 0 && wordchar(v[i - 1]))) escaped += '\\';
    escaped += v[i];
  }
  return escaped.size() <= kMaxEscaped ? "\"" + escaped + "\"" : std::string();
}

namespace {

// Removes the item of `name` from t and gives the text that remains, or the status
// after the message in *status.
bool removeitem(kvexecctx *ctx, jobsctx *c, kvsystext *t, const char *name, std::string *rest, int *status) {
  if (!kvmod_hassystext(c->systext)) {
    *status = jobserror(ctx, "JOBS: Invalid text type!\n");
    return false;
  }
  if (!validname(name)) {
    *status = jobserror(ctx, "JOBS: Invalid parameter name.\n");
    return false;
  }
  if (!t) {
    *status = jobsnotinit(ctx, "text");
    return false;
  }
  const int n = kvmod_textlen(ctx, c->systext, t);
  // kvsystem gives no writable characters for a constant text.
  if (n > 0 && !c->systext.table->textchars(ctx, *c->systext.ctxcell, t)) {
    *status = jobserror(ctx, "JOBS: Trying to modify a constant.\n");
    return false;
  }
  *rest = jobswithoutitem(std::string(kvmod_textchars(ctx, c->systext, t), static_cast<size_t>(n > 0 ? n : 0)), name);
  return true;
}

int storetext(kvexecctx *ctx, jobsctx *c, kvsystext *t, const std::string &text, int nargs) {
  char *buf = kvmod_textbuffer(ctx, c->systext, t, static_cast<int>(text.size()));
  if (!buf) return kStFailed;
  if (!text.empty()) std::memcpy(buf, text.data(), text.size());
  return kvmod_done(ctx, nargs);
}

int setmodpar(kvexecctx *ctx, void *cv, const std::string &value) {
  jobsctx *c = jctx(cv);
  auto *t = static_cast<kvsystext *>(kvmod_arg(ctx, 0).p);
  const char *name = jobsargstr(ctx, 1);
  std::string text;
  int status = kStOk;
  if (!removeitem(ctx, c, t, name, &text, &status)) return status;
  if (value.empty()) return jobserror(ctx, "JOBS: Parameter value too long.\n");
  if (!text.empty()) text += ',';
  text += std::string(name) + "=" + value;
  return storetext(ctx, c, t, text, 3);
}

}  // namespace

int jobssetmodparint(kvexecctx *ctx, void *cv) { return setmodpar(ctx, cv, std::to_string(jobsargint(ctx, 2))); }

int jobssetmodparreal(kvexecctx *ctx, void *cv) {
  char buf[80];
  const int n = kvmod_ni()->fmtreal(ctx, buf, sizeof buf, nullptr, kvmod_arg(ctx, 2).r);
  return setmodpar(ctx, cv, std::string(buf, n > 0 && n < static_cast<int>(sizeof buf) ? static_cast<size_t>(n) : 0));
}

int jobssetmodparbool(kvexecctx *ctx, void *cv) { return setmodpar(ctx, cv, jobsargint(ctx, 2) ? "true" : "false"); }

int jobssetmodparstr(kvexecctx *ctx, void *cv) { return setmodpar(ctx, cv, jobsquotedvalue(jobsargstr(ctx, 2))); }

int jobssetmodpartext(kvexecctx *ctx, void *cv) { return jobstextform<jobssetmodparstr, 3, 0x4>(ctx, cv); }
int jobssetmodparint_t(kvexecctx *ctx, void *cv) { return jobstextform<jobssetmodparint, 3, 0x2>(ctx, cv); }
int jobssetmodparreal_t(kvexecctx *ctx, void *cv) { return jobstextform<jobssetmodparreal, 3, 0x2>(ctx, cv); }
int jobssetmodparbool_t(kvexecctx *ctx, void *cv) { return jobstextform<jobssetmodparbool, 3, 0x2>(ctx, cv); }
int jobssetmodparstr_t(kvexecctx *ctx, void *cv) { return jobstextform<jobssetmodparstr, 3, 0x2>(ctx, cv); }
int jobssetmodpartext_t(kvexecctx *ctx, void *cv) { return jobstextform<jobssetmodparstr, 3, 0x6>(ctx, cv); }

int jobsresetmodpar(kvexecctx *ctx, void *cv) {
  jobsctx *c = jctx(cv);
  auto *t = static_cast<kvsystext *>(kvmod_arg(ctx, 0).p);
  std::string text;
  int status = kStOk;
  if (!removeitem(ctx, c, t, jobsargstr(ctx, 1), &text, &status)) return status;
  return storetext(ctx, c, t, text, 2);
}

int jobsresetmodpartext(kvexecctx *ctx, void *cv) { return jobstextform<jobsresetmodpar, 2, 0x2>(ctx, cv); }

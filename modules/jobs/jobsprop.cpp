// Properties of models and modules as texts and numbers: of the running model, of the
// model a `Model` holds (on an instance: asked through the instance's mcmd driver), and
// of a loaded module.
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "jobsrmt.h"
#include "kvda.h"

namespace {

// Answers property queries as text or as a number. Each routine wraps its source (running model,
// local model or loaded module) in a propgetter, and proptext or propnumber picks the type of the
// value from the property number. A model on an instance bypasses the getters: remoteprop opens a
// stream there and reads one line. A property that cannot be read becomes empty text or -1, not an
// error status.
constexpr int kPropSize = 5;
constexpr int kLineSize = 128;
constexpr int kReadSilent = F_BINARY | F_SILENT;

// Reads one property into the bytes it needs: 0 ok.
using propgetter = std::function<int(int prop, void *value)>;

// These sets fix what the getter writes through its void pointer: a string pointer, an int or a
// 64-bit value. A number placed in the wrong set would make it write the wrong size. Numbers in no
// set, such as 9, yield empty text or -1.
bool istextprop(int p) { return p == 0 || p == 3 || p == 4 || p == 8 || p == 12 || p == 15; }
bool isintprop(int p) { return p == 1 || p == 6 || p == 10 || p == 11 || p == 13; }
bool isversionprop(int p) { return p == 2 || p == 16; }
bool iswideprop(int p) { return p == 5 || p == 7; }

std::string proptext(const propgetter &get, int prop) {
  char text[64];
  if (istextprop(prop)) {
    const char *s = nullptr;
    return get(prop, &s) == 0 && s ? std::string(s) : std::string();
  }
  if (isintprop(prop) || isversionprop(prop)) {
    int v = 0;
    if (get(prop, &v) != 0) return {};
    if (isintprop(prop)) return std::to_string(v);
    // Versions are packed in thousands: 12004007 becomes "12.4.7".
    std::snprintf(text, sizeof text, "%d.%d.%d", v / 1000000, v % 1000000 / 1000, v % 1000);
    return text;
  }
  if (iswideprop(prop)) {
    uint64_t v = 0;
    if (get(prop, &v) != 0) return {};
    // The size stays a plain count; the other wide property is a time in seconds, written as local
    // time without a zone.
    if (prop == kPropSize) return std::to_string(v);
    const time_t t = static_cast<time_t>(v);
    struct tm local {};
    if (!localtime_r(&t, &local) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 0) return {};
    return text;
  }
  return {};
}

double propnumber(const propgetter &get, int prop) {
  if (isintprop(prop) || isversionprop(prop)) {
    int v = 0;
    return get(prop, &v) == 0 ? v : -1;
  }
  if (iswideprop(prop)) {
    uint64_t v = 0;
    return get(prop, &v) == 0 ? static_cast<double>(v) : -1;
  }
  return -1;
}

// The answer line of the instance: trailing white space cut, then one pair of single
// quotes, or double quotes with their backslash escapes, taken off.
std::string unquoted(std::string line) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (line.size() >= 2 && line.front() == '\'' && line.back() == '\'') return line.substr(1, line.size() - 2);
  if (line.size() >= 2 && line.front() == '"' && line.back() == '"') {
    std::string out;
    for (size_t i = 1; i + 1 < line.size(); ++i) {
      // The escaped character is taken literally, so a\"b gives a"b. A backslash right before the
      // closing quote has nothing to escape and is kept.
      if (line[i] == '\\' && i + 2 < line.size()) ++i;
      out += line[i];
    }
    return out;
  }
  return line;
}

// A property of a model on an instance, read through its mcmd driver: the line, or "".
std::string remoteprop(kvexecctx *ctx, const jobsmodel *m, int prop, bool number) {
  char name[96];
  std::snprintf(name, sizeof name, "rmt:[%d]mcmd:eval-t@%d .:getmodprop%s(%d)", m->instance->node, m->rmtnumber,
                number ? "n" : "", prop);
  // The opened stream becomes the current input, which closefile then closes, so the caller's
  // stream is noted first and selected again afterwards.
  const int previous = kvmod_ni()->getcurstream(ctx, F_INPUT);
  if (kvmod_ni()->openfile(ctx, kReadSilent, name) < 0) return {};
  char line[kLineSize + 1];
  const int n = kvmod_ni()->fgetsl(ctx, line, sizeof line);
  kvmod_ni()->closefile(ctx, F_INPUT);
  if (previous >= 0) kvmod_ni()->select_file(ctx, previous);
  return unquoted(std::string(line, n > 0 ? static_cast<size_t>(n) : 0));
}

bool remotenumberprop(int p) { return p == 1 || p == 2 || p == 5 || p == 6 || p == 7 || p == 10 || p == 11 || p == 13; }

int pushtext(kvexecctx *ctx, int nargs, const std::string &text) {
  // The arguments come off before the result goes on, so callers must have read them already.
  kvmod_top(ctx) -= nargs;
  kvmod_pushstr(ctx, text.c_str());
  return kStOk;
}

// The checks of the Model forms: 0, or the status after the message.
int checkmodel(kvexecctx *ctx, const jobsmodel *m) {
  if (!m) return jobsnotinit(ctx, "Model");
  if (!m->local && !m->instance) return jobserror(ctx, "JOBS: No model loaded.\n");
  return kStOk;
}

propgetter ofrunning(kvexecctx *ctx) {
  return [ctx](int p, void *v) { return kvmod_ni()->getmodprop(ctx, p, v); };
}

propgetter ofmodel(kvmodel *model) {
  return [model](int p, void *v) { return KVDAgetmodprop(model, p, v); };
}

propgetter ofmodule(const char *name) {
  // An empty or unknown name leaves rec null, and the getter then reports failure with 1.
  kvdsorec *rec = name && *name ? kvmod_ni()->finddso(name) : nullptr;
  return [rec](int p, void *v) { return rec ? kvmod_ni()->getdsoprop(rec, p, v) : 1; };
}

}  // namespace

int jobsgetmodprop1(kvexecctx *ctx, void *) { return pushtext(ctx, 1, proptext(ofrunning(ctx), jobsargint(ctx, 0))); }

int jobsgetmodpropnum1(kvexecctx *ctx, void *) {
  return kvmod_realresult(ctx, 1, propnumber(ofrunning(ctx), jobsargint(ctx, 0)));
}

int jobsgetmodprop2(kvexecctx *ctx, void *) {
  jobsmodel *m = jobsargmodel(ctx, 0);
  const int prop = jobsargint(ctx, 1);
  if (const int st = checkmodel(ctx, m)) return st;
  // Tested before the instance branch, so a running remote model is not asked for its size either.
  if (prop == kPropSize && m->status.load() == kRtRunning) return pushtext(ctx, 2, "");
  if (m->instance) return pushtext(ctx, 2, remoteprop(ctx, m, prop, false));
  return pushtext(ctx, 2, proptext(ofmodel(m->local), prop));
}

int jobsgetmodpropnum2(kvexecctx *ctx, void *) {
  jobsmodel *m = jobsargmodel(ctx, 0);
  const int prop = jobsargint(ctx, 1);
  if (const int st = checkmodel(ctx, m)) return st;
  if (prop == kPropSize && m->status.load() == kRtRunning) return kvmod_realresult(ctx, 2, -1);
  if (m->instance) {
    // Other properties get -1 without opening a stream to the instance.
    if (!remotenumberprop(prop)) return kvmod_realresult(ctx, 2, -1);
    const std::string text = remoteprop(ctx, m, prop, true);
    // from_chars leaves value untouched when nothing parses, so an empty answer yields -1.
    double value = -1;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return kvmod_realresult(ctx, 2, value);
  }
  return kvmod_realresult(ctx, 2, propnumber(ofmodel(m->local), prop));
}

int jobsgetdsoprop(kvexecctx *ctx, void *) {
  return pushtext(ctx, 2, proptext(ofmodule(jobsargstr(ctx, 0)), jobsargint(ctx, 1)));
}

int jobsgetdsopropnum(kvexecctx *ctx, void *) {
  return kvmod_realresult(ctx, 2, propnumber(ofmodule(jobsargstr(ctx, 0)), jobsargint(ctx, 1)));
}

// "E-350: Module `NAME' not found." says nothing of where the runtime looked: a typo, a
// missing KAVRI_DSO and restrictions that removed every module directory read the same.
// The host adds a line naming the directories searched, or saying that the restrictions
// removed them all.
//
// To see the message the host reads the runtime's error stream through a callback
// stream (KVDAcb_makename). It does so only while no model is loaded: a loaded model
// takes the runtime's stream name for its own error stream and hands it on to the
// sub-models and remote instances it starts, where a callback of this process cannot be
// opened. A compilation loads no model; a load that failed is repeated with the
// messages kept back, to learn whether a module was missing. Under restriction 0x40,
// which refuses callback streams, there is no note.
#include "kavri_errstream.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kvda.h"

namespace {

constexpr std::string_view kNotFoundMark = "E-350: ";
// The mark follows the "Kavri: " prefix; a few more characters allow another prefix.
constexpr size_t kLineStartKept = 64;

std::mutex streamLock;          // the compiler's worker threads may write messages
std::string lineStart;          // the start of the line being written
std::string searchNote;         // the line added after a module not found
bool callbacksRefused = false;  // restriction 0x40 refuses the host's callback streams too
bool passMessages = true;
bool moduleMissing = false;

void writeAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::vector<std::string> splitPath(const std::string &list) {
  std::vector<std::string> dirs;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) dirs.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return dirs;
}

// Under restriction 0x4 the runtime skips every module directory a restricted model
// could write into; the host asks the same question of each.
bool removedByRestrictions(const std::string &dir, int restrictions) {
  if (!(restrictions & KVRESTR_NOWRITEDSO)) return false;
  std::vector<char> expanded(dir.size() + 4096);
  return KVDApathcheck(dir.c_str(), expanded.data(), static_cast<int>(expanded.size()), KVPATH_WRITE) == 0;
}

std::string buildSearchNote(int restrictions) {
  std::vector<char> buf(1 << 16);
  if (KVDAgetdsopath(buf.data(), static_cast<int>(buf.size())) < 0) return {};
  std::string searched;
  int removed = 0;
  for (const std::string &dir : splitPath(buf.data())) {
    if (removedByRestrictions(dir, restrictions)) {
      ++removed;
      continue;
    }
    searched += (searched.empty() ? "" : ";") + dir;
  }
  if (searched.empty() && removed > 0)
    return "kavri: no module directory is searched: the restrictions (-sr) removed every one a model could write "
           "into\n";
  if (searched.empty()) return "kavri: no module directory is searched\n";
  std::string note = "kavri: modules are searched in " + searched + " (KAVRI_DSO adds directories before these)";
  if (removed > 0) note += "; the restrictions (-sr) removed " + std::to_string(removed) + " more";
  return note + "\n";
}

// Passes the text on as it comes (unless messages are kept back) and notes the end of
// each line that reports a module not found. Only the start of the current line is
// kept, to look for the message's number in it.
int onErrorText(struct kvmodel *, void *, char *data, int length) {
  std::lock_guard<std::mutex> lock(streamLock);
  if (passMessages) writeAll(std::string_view(data, static_cast<size_t>(length)));
  for (int i = 0; i < length; ++i) {
    if (data[i] != '\n') {
      if (lineStart.size() < kLineStartKept) lineStart += data[i];
      continue;
    }
    if (lineStart.find(kNotFoundMark) != std::string::npos) {
      moduleMissing = true;
      if (passMessages) writeAll(searchNote);
    }
    lineStart.clear();
  }
  return length;
}

// Runs the step with the runtime's error stream read here; without the stream (the
// runtime refused it) the step runs as it would anyway.
int throughHost(bool pass, const std::function<int()> &step) {
  if (callbacksRefused) return pass ? step() : 0;
  char name[64];
  int length = KVDAcb_makename(name, sizeof name, reinterpret_cast<void *>(onErrorText), nullptr);
  if (length <= 0 || length >= static_cast<int>(sizeof name)) return step();
  passMessages = pass;
  moduleMissing = false;
  lineStart.clear();
  const bool routed = KVDAsetdefstream(nullptr, F_ERROR, name) == 0;
  int result = step();
  if (routed) KVDAsetdefstream(nullptr, F_ERROR, nullptr);
  passMessages = true;
  return result;
}

}  // namespace

void prepareModuleNote(int restrictions) {
  searchNote = buildSearchNote(restrictions);
  callbacksRefused = restrictions & KVRESTR_NOMEMADDR;
}

int withModuleNote(const std::function<int()> &step) { return throughHost(true, step); }

void noteIfModuleMissing(const std::function<void()> &repeatLoad) {
  throughHost(false, [&] {
    repeatLoad();
    return 0;
  });
  if (moduleMissing) writeAll(searchNote);
}

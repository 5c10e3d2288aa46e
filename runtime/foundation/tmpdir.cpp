// The per-process temporary directory and the working directories, under their own
// lock. Texts handed out here stay valid for the life of the process, so callers may
// keep them without the lock while another thread replaces or removes a directory.
// Not for: expanding or checking file names (paths.cpp).
#include "runtime/foundation/tmpdir.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvda.h"
#include "platform/kvplat_fs.h"
#include "runtime/foundation/kvstate.h"
#include "runtime/foundation/paths.h"

namespace {

std::mutex &dir_lock() {
  static std::mutex lock;
  return lock;
}

// Every directory text ever handed out, kept once per distinct text. Never destroyed,
// so that shut-down code running after static destructors still finds its texts.
// REQUIRES: dir_lock held for every call.
const char *keep_text(std::string_view text) {
  static auto *texts = new std::vector<std::unique_ptr<char[]>>;
  for (const auto &kept : *texts) {
    if (text == kept.get()) return kept.get();
  }
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.data(), text.size());
  copy[text.size()] = '\0';
  texts->push_back(std::move(copy));
  return texts->back().get();
}

std::atomic<const char *> tmp_dir{nullptr};
std::atomic<const char *> default_workdir{nullptr};

// Longest expanded base that still leaves room for the directory's own name.
constexpr std::size_t kMaxTmpBase = 992;
// Removal leaves alone entries whose full name reaches this length.
constexpr std::size_t kMaxRemoveName = 1024;
constexpr std::size_t kMaxRemoveRoot = 1016;
constexpr unsigned kMaxTmpSuffix = 0xffff;

const char *tmpdir_base() {
  for (const char *variable : {"KAVRI_TMP", "TMPDIR", "TMP", "TEMP"}) {
    if (const char *value = kvenvvalue(variable)) return value;
  }
  return "/tmp";
}

// The expanded base directory, or nothing when no temporary directory may be made.
std::optional<std::string> expanded_tmpdir_base() {
  if (kvintdefs.restrictions & KVRESTR_NOTMP) return std::nullopt;
  char buffer[kvpathmax];
  if (kvexpandfname(nullptr, tmpdir_base(), buffer, kvpathmax, KVEXP_CHECKONLY) != KVEXP_ALLOWED) {
    return std::nullopt;
  }
  if (std::strlen(buffer) >= kMaxTmpBase) return std::nullopt;
  return std::string(buffer);
}

// Makes base/kvda_<pid in hex>, adding "_<counter in hex>" while the name is taken.
// REQUIRES: dir_lock held.
std::string create_tmpdir(const std::string &base) {
  char name[32];
  std::snprintf(name, sizeof name, "kvda_%x", kvplat::process_id());
  const std::string stem = base + (base.back() == '/' ? "" : "/") + name;
  std::string path = stem;
  for (unsigned counter = 1;; ++counter) {
    switch (kvplat::make_private_dir(path.c_str())) {
      case kvplat::MkdirResult::created:
        return path;
      case kvplat::MkdirResult::failed:
        return kvnulldevice;
      case kvplat::MkdirResult::exists:
        break;
    }
    if (counter > kMaxTmpSuffix) return kvnulldevice;
    std::snprintf(name, sizeof name, "_%x", counter);
    path = stem + name;
  }
}

bool is_null_device(const char *path) { return std::strcmp(path, kvnulldevice) == 0; }

const char *copy_if_fits(const char *text, std::size_t length, char *buf, int len) {
  if (length >= static_cast<std::size_t>(len)) return nullptr;
  std::memcpy(buf, text, length + 1);
  return buf;
}

}  // namespace

const char *kvmaketmpdir(void) {
  if (const char *known = tmp_dir.load(std::memory_order_acquire)) return known;
  // Expansion may read the default working directory under the lock: do it first.
  const std::optional<std::string> base = expanded_tmpdir_base();
  std::lock_guard guard(dir_lock());
  if (const char *known = tmp_dir.load(std::memory_order_acquire)) return known;
  const char *path = keep_text(base ? create_tmpdir(*base) : std::string(kvnulldevice));
  tmp_dir.store(path, std::memory_order_release);
  return path;
}

int kvhastmpdir(void) {
  std::lock_guard guard(dir_lock());
  const char *path = tmp_dir.load(std::memory_order_acquire);
  return path != nullptr && !is_null_device(path) ? 1 : 0;
}

void kvtmpdirlock(int create) {
  if (create != 0) return;
  std::lock_guard guard(dir_lock());
  tmp_dir.store(nullptr, std::memory_order_release);
  default_workdir.store(nullptr, std::memory_order_release);
}

const char *kvgetworkdir(kvexecctx *ctx, char *buf, int len) {
  if (ctx != nullptr && ctx->model != nullptr && ctx->model->workdir != nullptr) return ctx->model->workdir;
  if (buf == nullptr || len <= 0) return nullptr;
  {
    std::lock_guard guard(dir_lock());
    if (const char *workdir = default_workdir.load(std::memory_order_acquire)) {
      return copy_if_fits(workdir, std::strlen(workdir), buf, len);
    }
  }
  const std::optional<std::string> current = kvplat::current_dir();
  return current ? copy_if_fits(current->c_str(), current->size(), buf, len) : nullptr;
}

int kvremovedir(const char *path) {
  if (path == nullptr || std::strpbrk(path, "*?") != nullptr) return 1;
  if (std::strlen(path) > kMaxRemoveRoot) return 1;
  return kvplat::remove_tree(path, kMaxRemoveName) ? 0 : 1;
}

extern "C" {

KAVRI_EXPORT int KVDAremovetmpdir(void) {
  std::lock_guard guard(dir_lock());
  const char *path = tmp_dir.exchange(nullptr, std::memory_order_acq_rel);
  if (path == nullptr || is_null_device(path)) return 0;
  const char *workdir = default_workdir.load(std::memory_order_acquire);
  if (kvintdefs.restrictions & KVRESTR_ALLTMP) {
    // The host cannot set a default under this restriction: the one in force is the
    // temporary directory the runtime installed, and must not keep it on disk.
    default_workdir.store(nullptr, std::memory_order_release);
  } else if (workdir != nullptr && kvpathunder(nullptr, path, workdir) >= 0) {
    return 1;  // never pull the host's working directory from under it
  }
  return kvremovedir(path);
}

KAVRI_EXPORT const char *KVDAgetdefworkdir(void) { return default_workdir.load(std::memory_order_acquire); }

KAVRI_EXPORT int KVDAsetdefworkdir(const char *dir) {
  if (kvintdefs.restrictions & KVRESTR_ALLTMP) return 1;
  if (dir != nullptr) dir = kvskipblanks(dir);
  if (dir == nullptr || *dir == '\0') {
    std::lock_guard guard(dir_lock());
    default_workdir.store(nullptr, std::memory_order_release);
    return 0;
  }
  char expanded[kvpathmax];
  if (kvexpandfname(nullptr, dir, expanded, kvpathmax, KVEXP_CHECKONLY) != KVEXP_ALLOWED) return 1;
  try {
    std::lock_guard guard(dir_lock());
    default_workdir.store(keep_text(expanded), std::memory_order_release);
    return 0;
  } catch (const std::bad_alloc &) {
    return 1;
  }
}

}  // extern "C"

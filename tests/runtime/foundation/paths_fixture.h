// Test fixture of the path and temporary-directory tests: fresh directories that
// are removed afterwards, and a runtime left as it was found (no restrictions, no
// default working directory, no temporary directory, environment restored).
#ifndef KAVRI_TESTS_PATHS_FIXTURE_H
#define KAVRI_TESTS_PATHS_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "kvda.h"
#include "kvda_rt.h"
#include "runtime/foundation/paths.h"
#include "runtime/foundation/tmpdir.h"

namespace fs = std::filesystem;

// A new empty directory (its canonical name), removed with its contents at the end.
class FreshDir {
 public:
  FreshDir() {
    std::string pattern = (fs::temp_directory_path() / "kvrtfiles-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = fs::canonical(pattern).string();
  }
  ~FreshDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);  // does not follow links
  }
  FreshDir(const FreshDir &) = delete;
  FreshDir &operator=(const FreshDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class RuntimeFiles : public ::testing::Test {
 protected:
  static constexpr std::array<const char *, 4> kTmpVariables = {"KAVRI_TMP", "TMPDIR", "TMP", "TEMP"};

  void SetUp() override {
    for (std::size_t i = 0; i < kTmpVariables.size(); ++i) {
      const char *value = getenv(kTmpVariables[i]);
      saved_env_[i] = value ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(kTmpVariables[i]);
    }
    ASSERT_FALSE(tmp_base_.path().empty());
    ASSERT_FALSE(work_.path().empty());
    setenv("KAVRI_TMP", tmp_base_.path().c_str(), 1);
    saved_trusted_ = kvintdefs.trustedctx;
    kvintdefs.restrictions = 0;
    ASSERT_EQ(KVDAsetdefworkdir(work_.path().c_str()), 0);
  }

  void TearDown() override {
    kvintdefs.restrictions = 0;
    kvintdefs.rwpath = nullptr;
    kvintdefs.ropath = nullptr;
    kvintdefs.trustedctx = saved_trusted_;
    KVDAsetdefworkdir(nullptr);
    KVDAremovetmpdir();
    for (std::size_t i = 0; i < kTmpVariables.size(); ++i) {
      if (saved_env_[i]) {
        setenv(kTmpVariables[i], saved_env_[i]->c_str(), 1);
      } else {
        unsetenv(kTmpVariables[i]);
      }
    }
  }

  // Expansion result and text of one name.
  struct Expanded {
    int status;
    std::string path;
  };
  static Expanded expand(const char *name, int flags, kvexecctx *ctx = nullptr, int len = kvpathmax) {
    std::string buffer(static_cast<std::size_t>(len), '\x7f');
    const int status = kvexpandfname(ctx, name, buffer.data(), len, flags);
    return {status, buffer.c_str()};
  }

  FreshDir tmp_base_;  // KAVRI_TMP: the temporary directory is made below it
  FreshDir work_;      // the default working directory
  std::array<std::optional<std::string>, 4> saved_env_;
  kvexecctx *saved_trusted_ = nullptr;
};

#endif

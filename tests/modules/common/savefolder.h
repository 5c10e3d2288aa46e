// modules/common's save tests: a scratch folder of each test's own with the file saved in
// it, and a save run in a child process under a file size limit.
#ifndef KAVRI_TESTS_SAVEFOLDER_H
#define KAVRI_TESTS_SAVEFOLDER_H

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

class SaveFolderTest : public ::testing::Test {
 public:
  // The whole content of a file.
  static std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kvmod_save_" + std::to_string(getpid()));
  std::string file = (dir / "data.txt").string();

  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  void write(const std::string &text) { std::ofstream(file, std::ios::binary) << text; }
  int entries() const {
    return static_cast<int>(
        std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
  }
  static mode_t mode(const std::string &path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  // Whether save, run in a child whose files may grow to limit bytes, fails with EFBIG
  // (a write past the limit fails rather than ending the process). In a child, as the
  // limit is the process's.
  static bool stoppedbyfilelimit(rlim_t limit, const std::function<int()> &save) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limits{limit, limit};
      if (::setrlimit(RLIMIT_FSIZE, &limits) != 0) ::_exit(2);
      ::_exit(save() == EFBIG ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

#endif

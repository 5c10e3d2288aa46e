// kvxml's numbers in values, paths and the streaming parsers' real arguments are read in
// the C locale: a host that sets a locale with a decimal comma must not change what
// "2.5" is. The comma locale is compiled for the test with localedef from a definition
// of its numeric category alone; without localedef and its character maps the test skips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "xmlmod.h"

extern char **environ;

namespace {

const char kCommaNumeric[] =
    "LC_NUMERIC\n"
    "decimal_point \",\"\n"
    "thousands_sep \".\"\n"
    "grouping 3;3\n"
    "END LC_NUMERIC\n";

// Runs a program found on PATH with its output thrown away: its exit status, -1 when it
// could not run.
int runquiet(const std::string &program, const std::vector<std::string> &args) {
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (failed || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class XmlNumberTest : public ::testing::Test {
 protected:
  std::filesystem::path dir;

  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("kvxml_locale_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "comma.def") << kCommaNumeric;
    // -c: the other categories are missing on purpose (exit 1 with the locale written).
    const int status = runquiet("localedef", {"-c", "-i", (dir / "comma.def").string(), (dir / "comma").string()});
    setenv("LOCPATH", dir.c_str(), 1);
    if (status < 0 || status > 1 || !setlocale(LC_NUMERIC, "comma")) GTEST_SKIP() << "no comma locale could be made";
  }
  void TearDown() override {
    setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

TEST_F(XmlNumberTest, DecimalPointWhateverTheLocale) {
  // The process's own reading has changed...
  ASSERT_EQ(strtod("2,5", nullptr), 2.5);
  // ...kvxml's has not.
  const struct {
    const char *text;
    double value;
    size_t used;
  } cases[] = {
      {"2.5", 2.5, 3},
      {"-0.5e+3", -500, 7},
      {"2,5", 2, 1},
      {"1.", 1, 2},
  };
  for (const auto &c : cases) {
    char *end = nullptr;
    EXPECT_EQ(xmlstrtod(c.text, &end), c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
  }
  EXPECT_EQ(xmlstrtoint(" 1.234"), 1);
  EXPECT_EQ(xmlstrtoint("0x10"), 16);
}

}  // namespace

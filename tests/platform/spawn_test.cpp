// Started programs: command lines quoted and split back, children started without a
// shell with their standard descriptors, their exit codes, kills and reaping, and
// writes to a reader that has gone.
#include "platform/kvplat_fd.h"
#include "platform/kvplat_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// An empty argument is written as two quotes, so after the first argument the line is never empty
// and the blank between arguments is never left out.
std::string joined(const Args &args) {
  std::string line;
  for (const std::string &a : args) {
    if (!line.empty()) line += ' ';
    line += kvplat::quoted_argument(a);
  }
  return line;
}

TEST(QuoteArgument, WritesTheConventionsForms) {
  const struct {
    const char *arg, *quoted;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"dir\\", "dir\\"},  // a trailing backslash of a plain word stays one
      {"a b", "\"a b\""},
      {"x\"y", "\"x\\\"y\""},                  // x\"y in quotes
      {"c:\\my dir\\", "\"c:\\my dir\\\\\""},  // the final backslash doubled before the quote
      {"a\\\"b", "\"a\\\\\\\"b\""},            // a backslash before a quote: doubled, then \"
      {"tab\there", "\"tab\there\""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(kvplat::quoted_argument(c.arg), c.quoted) << c.arg;
    // With a null target the call only measures: it returns the length of the quoted form, without
    // a terminator.
    EXPECT_EQ(kvplat::quote_argument(nullptr, c.arg), std::string(c.quoted).size());
  }
}

// Quoting and splitting must be exact inverses. The sets mix blanks, line feeds, empty arguments
// and runs of backslashes before quotes, where an error in doubling would change or merge
// arguments.
TEST(SplitCommandLine, ReturnsEveryQuotedArgument) {
  const Args sets[] = {
      {"prog", "a b", "", "x\"y", "dir\\"},
      {"prog", "\\\\", "\\\"", "\"\"", "a\\\\\"b\\"},
      {"with\ttab", "line\nfeed", " lead", "trail "},
      {"only"},
  };
  for (const Args &args : sets) EXPECT_EQ(kvplat::split_command_line(joined(args)), args) << joined(args);
}

// first_end is the offset in the raw line just behind the first argument, its closing quote
// included: two blanks and the nine characters of the quoted name give 11. A semicolon is an
// ordinary argument, as no shell is involved.
TEST(SplitCommandLine, ReadsHandWrittenLines) {
  const struct {
    const char *line;
    Args args;
    size_t first_end;
  } cases[] = {
      {"", {}, 0},
      {" \t\r\n", {}, 0},
      {"tool ; rm -rf x", {"tool", ";", "rm", "-rf", "x"}, 4},
      {"  \"my tool\" arg", {"my tool", "arg"}, 11},
      {"a\\\\\\\"b", {"a\\\"b"}, 6},         // 3 backslashes and a quote: one and a quote
      {"a\\\\\"b c\"", {"a\\b c"}, 8},       // 2 backslashes and a quote: one and a group
      {"\"\" x", {"", "x"}, 2},              // an empty argument
      {"\"open ended", {"open ended"}, 11},  // an unclosed quote runs to the end
      {"back\\slash", {"back\\slash"}, 10},
  };
  for (const auto &c : cases) {
    // The preset 99 shows that the offset is written even when the line has no argument.
    size_t end = 99;
    EXPECT_EQ(kvplat::split_command_line(c.line, &end), c.args) << c.line;
    EXPECT_EQ(end, c.first_end) << c.line;
  }
}

// ---- Children ----

std::string readall(int fd) {
  std::string all;
  char buf[512];
  // The loop ends when read returns 0, which on a pipe happens only once every write end is
  // closed, or on an error.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  return all;
}

struct ProgRun {
  int code = -1;
  std::string out;
};

// Runs kvsys_prog with the options, its output on a pipe.
ProgRun runprog(const Args &options, const char *const *envp = nullptr, const char *workdir = nullptr) {
  // The array borrows the text of the options, which outlive the call, and must end with a null
  // pointer.
  std::vector<const char *> argv{KVSYS_PROG};
  for (const std::string &o : options) argv.push_back(o.c_str());
  argv.push_back(nullptr);
  int out[2];
  EXPECT_EQ(kvplat::make_pipe(out), 0);
  kvplat::SpawnRequest r;
  r.argv = argv.data();
  r.envp = envp;
  r.workdir = workdir;
  r.stdout_fd = out[1];
  pid_t pid = 0;
  ProgRun result;
  // EXPECT is used because a fatal ASSERT needs a function that returns void.
  EXPECT_EQ(kvplat::spawn(r, &pid), 0);
  // The parent's own write end has to go first, or readall would wait for ever for the end of the
  // output.
  close(out[1]);
  kvplat::Child child(pid, false);
  // The output is read before waiting: a child that filled the pipe would otherwise block while
  // the parent waited for its exit.
  result.out = readall(out[0]);
  close(out[0]);
  // wait_for returns false when its time runs out, so a slow child just takes more rounds.
  while (!child.wait_for(1000)) {
  }
  result.code = child.exit_code();
  return result;
}

// The brackets make the empty argument visible. ";", "$HOME" and "*" would be changed by a shell
// and must come through as they are.
TEST(Spawn, HandsTheArgumentsOverUnchanged) {
  const ProgRun r = runprog({"-a", "a b", "", "x\"y", "dir\\", ";", "$HOME", "*"});
  EXPECT_EQ(r.out, "[a b]\n[]\n[x\"y]\n[dir\\]\n[;]\n[$HOME]\n[*]\n");
  EXPECT_EQ(r.code, 0);
}

// Death by a signal is reported as 128 plus its number, so SIGTERM, 15, gives 143.
TEST(Spawn, ReportsExitCodesAndSignals) {
  EXPECT_EQ(runprog({"-x", "3"}).code, 3);
  EXPECT_EQ(runprog({"-x", "0"}).code, 0);
  EXPECT_EQ(runprog({"-k", std::to_string(SIGTERM)}).code, 128 + SIGTERM);
  EXPECT_EQ(runprog({"-k", std::to_string(SIGPIPE)}).code, 128 + SIGPIPE);
}

// A descriptor without close-on-exec would normally survive into the new program, so spawn has to
// keep it out. It must be above 2, since the standard three are meant to be there.
TEST(Spawn, InputIsEmptyAndNoDescriptorLeaks) {
  const int leaked = open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GT(leaked, 2);
  const ProgRun r = runprog({"-r", "-f"});
  close(leaked);
  EXPECT_EQ(r.out, "input: 0 bytes\ndescriptors:\n");
}

// The given environment replaces the inherited one as a whole, which is why HOME is unset in the
// child.
TEST(Spawn, GivesTheEnvironmentAndDirectory) {
  const char *const env[] = {"KVTEST_ONE=1", nullptr};
  EXPECT_EQ(runprog({"-v", "KVTEST_ONE", "-v", "HOME"}, env).out, "KVTEST_ONE=1\nHOME unset\n");
  EXPECT_EQ(runprog({"-d"}, nullptr, "/").out, "/\n");
}

// A failed start is returned by spawn itself, not as a child's exit code, both for a path and for
// a name looked up in the search path. An empty name is refused with a different code.
TEST(Spawn, AMissingProgramIsReported) {
  const char *const argv[] = {"/nonexistent/kvsys_none", nullptr};
  pid_t pid = 0;
  kvplat::SpawnRequest r;
  r.argv = argv;
  EXPECT_EQ(kvplat::spawn(r, &pid), ENOENT);
  const char *const bare[] = {"kvsys_not_in_any_path", nullptr};
  r.argv = bare;
  r.search_path = true;
  EXPECT_EQ(kvplat::spawn(r, &pid), ENOENT);
  const char *const empty[] = {"", nullptr};
  r.argv = empty;
  EXPECT_EQ(kvplat::spawn(r, &pid), EINVAL);
}

// The program exists here, so ENOENT can come only from the directory. A caller gets the same
// number for either cause.
TEST(Spawn, AMissingWorkingDirectoryIsReported) {
  const char *const argv[] = {KVSYS_PROG, nullptr};
  pid_t pid = 0;
  kvplat::SpawnRequest r;
  r.argv = argv;
  r.workdir = "/nonexistent/dir";
  EXPECT_EQ(kvplat::spawn(r, &pid), ENOENT);
}

TEST(Child, AKillEndsTheGroupWithCodeOne) {
  const char *const argv[] = {KVSYS_PROG, "-s", "30000", nullptr};
  kvplat::SpawnRequest r;
  r.argv = argv;
  // The child leads a group of its own, so its group id equals its pid. The true passed to Child
  // below has to agree with this.
  r.new_group = true;
  pid_t pid = 0;
  ASSERT_EQ(kvplat::spawn(r, &pid), 0);
  EXPECT_EQ(getpgid(pid), pid);
  kvplat::Child child(pid, true);
  EXPECT_FALSE(child.wait_for(50));
  const auto start = std::chrono::steady_clock::now();
  child.kill();
  EXPECT_TRUE(child.wait_for(5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // A child ended by kill() reports 1, not the 128 plus signal form of a child that died by a
  // signal on its own.
  EXPECT_EQ(child.exit_code(), 1);
  child.kill();  // after the reaping: nothing
}

TEST(Child, ItsEndReapsARunningChild) {
  const char *const argv[] = {KVSYS_PROG, "-s", "30000", nullptr};
  kvplat::SpawnRequest r;
  r.argv = argv;
  pid_t pid = 0;
  ASSERT_EQ(kvplat::spawn(r, &pid), 0);
  { kvplat::Child child(pid, false); }
  // Signal 0 only tests whether the process exists. It would still succeed for a zombie, so -1
  // shows that the destructor also collected the child.
  EXPECT_EQ(kill(pid, 0), -1);  // gone, not a zombie
}

// A write to a pipe without a reader raises SIGPIPE, which by default ends the process; here it
// must become an ordinary error.
TEST(WriteNoSigpipe, AGoneReaderGivesEpipe) {
  int fds[2];
  ASSERT_EQ(kvplat::make_pipe(fds), 0);
  close(fds[0]);
  int err = 0;
  EXPECT_EQ(kvplat::write_nosigpipe(fds[1], "x", 1, &err), -1);
  EXPECT_EQ(err, EPIPE);
  // Blocking the signal during the write is not enough, as it would stay pending and strike once
  // unblocked.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  sigset_t mask;
  // With a null new set the call only reads the mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));  // the thread's mask as it was
  close(fds[1]);
}

// The helper that writes whole buffers needs the same guard: it returns false and passes the error
// on through err.
TEST(WriteNoSigpipe, EveryWholeWriteIsGuarded) {
  int fds[2];
  ASSERT_EQ(kvplat::make_pipe(fds), 0);
  close(fds[0]);
  int err = 0;
  EXPECT_FALSE(kvplat::fd_write_all(fds[1], "data", 4, &err));  // the process lives on
  EXPECT_EQ(err, EPIPE);
  close(fds[1]);
}

}  // namespace

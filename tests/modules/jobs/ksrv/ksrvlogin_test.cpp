// Tests of the client side of the remote-instance server login: connection names, the
// name as shown, the ssh helper's arguments, and the login dialogue against the kvdasrv
// server, started by the test on 127.0.0.1 with an ephemeral port and stopped by it.
#include "ksrvlogin.h"
#include "distlink.h"
#include "jobsconn.h"
#include "jobsdrv.h"
#include "jobsfixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace jobsfixture;

// The table fixes how a connection name splits: host, an optional part in parentheses, `/context`,
// `/password`, then settings after `|`. What is left out takes a default: port 2513, or 2515 for
// ssh, and context `dunvar`. The password runs up to the first `|`, so `host/ctx/p/w` gives `p/w`.
// An empty setting ends the list: `host|a=1||b=2` keeps `a=1` alone.
TEST(KsrvName, Split) {
  struct Case {
    const char *name;
    bool ssh;
    std::string host;
    int port;
    // A known hosts value of `-` means that the name gave no file. In ssh names the file and the
    // port may stand in either order, and a single numeric item such as `(2600)` is taken as the
    // port.
    std::string knownhosts, context, password;
    std::vector<std::string> settings;
  } cases[] = {
      {"host", false, "host", 2513, "-", "dunvar", "", {}},
      {"host(3000)/ctx|a=1|b=2", false, "host", 3000, "-", "ctx", "", {"a=1", "b=2"}},
      {"127.0.0.1( 3000)/ctx/pass|a=1", false, "127.0.0.1", 3000, "-", "ctx", "pass", {"a=1"}},
      {"host//pw", false, "host", 2513, "-", "dunvar", "pw", {}},
      {"host/ctx/p/w", false, "host", 2513, "-", "ctx", "p/w", {}},
      {"host|a=1||b=2", false, "host", 2513, "-", "dunvar", "", {"a=1"}},
      {"host", true, "host", 2515, "-", "dunvar", "", {}},
      {"host(kh.txt,2600)", true, "host", 2600, "kh.txt", "dunvar", "", {}},
      {"host(2600,kh.txt)/c/p", true, "host", 2600, "kh.txt", "c", "p", {}},
      {"host(kh.txt)", true, "host", 2515, "kh.txt", "dunvar", "", {}},
      {"host(2600)", true, "host", 2600, "-", "dunvar", "", {}},
  };
  for (const Case &c : cases) {
    ksrvname got;
    std::string error;
    ASSERT_TRUE(ksrvparsename(c.name, c.ssh, &got, &error)) << c.name << ": " << error;
    EXPECT_EQ(got.host, c.host) << c.name;
    EXPECT_EQ(got.port, c.port) << c.name;
    EXPECT_EQ(got.knownhosts, c.knownhosts) << c.name;
    EXPECT_EQ(got.context, c.context) << c.name;
    EXPECT_EQ(got.password, c.password) << c.name;
    EXPECT_EQ(got.settings, c.settings) << c.name;
  }
}

// A parenthesis that is opened must hold a complete, valid port: empty, unclosed, non-numeric and
// too large (70000) all give the same text. For ssh, one of two items must be a number, and an
// empty second item is refused. A host beginning with `-` is rejected in both modes; put in place
// of `%h` in a helper command, it could be read as an option.
TEST(KsrvName, Mistakes) {
  struct Case {
    const char *name;
    bool ssh;
    const char *error;
  } cases[] = {
      {"host(3000", false, "wrong port number"},
      {"host()", false, "wrong port number"},
      {"host(30x0)", false, "wrong port number"},
      {"host(70000)", false, "wrong port number"},
      {"host(kh.txt,x)", true, "wrong port number"},
      {"host(2600,)", true, "wrong port number"},
      {"", false, "host not found"},
      {"/ctx", false, "host not found"},
      {"-oProxyCommand=x", false, "host not found"},
      {"-p(22)", true, "host not found"},
  };
  for (const Case &c : cases) {
    ksrvname got;
    std::string error;
    EXPECT_FALSE(ksrvparsename(c.name, c.ssh, &got, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// Just the password goes; context and settings stay. A slash counts as a separator only outside
// the parentheses and before the first `|`, so `kh/file` and `a=1/2` are left whole.
TEST(KsrvName, ShownWithoutPassword) {
  EXPECT_EQ(ksrvshownname("host(3000)/ctx/secret|a=1"), "host(3000)/ctx|a=1");
  EXPECT_EQ(ksrvshownname("host/ctx/secret"), "host/ctx");
  EXPECT_EQ(ksrvshownname("host(kh/file,22)/ctx/secret"), "host(kh/file,22)/ctx");
  EXPECT_EQ(ksrvshownname("host/ctx|a=1/2"), "host/ctx|a=1/2");
  EXPECT_EQ(ksrvshownname("host"), "host");
  EXPECT_EQ(ksrvshownname("host/30)/ctx/pw"), "host/30)");  // context "30)", password "ctx/pw"
}

TEST(KsrvName, HelperArgumentsAreSplitBeforeSubstitution) {
  ksrvname name;
  name.host = "a b;rm -rf x";
  name.port = 2600;
  name.knownhosts = "my hosts";
  // The template is split at blanks first and the marks are replaced afterwards, so a host or file
  // name that contains blanks or a semicolon stays one argument.
  std::vector<std::string> argv = ksrvhelperargv("/opt/bin/kvdasrv -sshclt %h -p %p -kh %f", name);
  EXPECT_EQ(argv,
            (std::vector<std::string>{"/opt/bin/kvdasrv", "-sshclt", "a b;rm -rf x", "-p", "2600", "-kh", "my hosts"}));
  // Only the first of each mark is replaced.
  argv = ksrvhelperargv("ssh %h %h %p%f", name);
  // Each kind of mark is replaced once, even where two share a word: `%p%f` becomes `2600my
  // hosts`, while the second `%h` stays as written.
  EXPECT_EQ(argv, (std::vector<std::string>{"ssh", "a b;rm -rf x", "%h", "2600my hosts"}));
  EXPECT_TRUE(ksrvhelperargv("  ", name).empty());
}

// ---- The dialogue against kvdasrv --------------------------------------------------------

std::string readline(int fd) {
  std::string line;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Reading one byte at a time leaves everything after the newline in the descriptor for the
    // next reader. Ten seconds of silence, end of file and an error also return what has been
    // collected, which is how `*READY*`, sent without a line end, can be read; a caller can't tell
    // these endings apart.
    if (::poll(&p, 1, 10000) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

class KsrvLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    // This must be a writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/ksrvlogin_testXXXXXX";
    dir = ::mkdtemp(pattern);
    std::string script = dir + "/instance.sh";
    // As kavri -ra: a banner line, then the ready mark without a line end.
    std::ofstream(script) << "#!/bin/sh\necho \"a=$a b=$b\"\nprintf '*READY*'\n";
    ::chmod(script.c_str(), 0700);
    std::string config = dir + "/srv.conf";
    // Context `c1` needs a password and accepts both settings; `open` has no password and accepts
    // only `a`. The refusal cases depend on these differences.
    std::ofstream(config) << "program " << script << "\ncontext c1\npassword pw\naccept a b\ncontext open\naccept a\n";
    ::chmod(config.c_str(), 0600);
    int out[2];
    // Close-on-exec keeps both pipe ends out of the server. The copy that adddup2 puts on
    // descriptor 1 doesn't inherit the flag, so the server's standard output stays open.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args = {KVDASRV, "-c", config, "-p", "0"};
    std::vector<char *> argv;
    // The pointers lead into the strings of `args`, which must stay unchanged until the spawn has
    // returned.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ASSERT_EQ(::posix_spawn(&server, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // With `-p 0` the server picks a port and prints it as its first line. The write end is closed
    // here beforehand, so a server that dies early gives end of file instead of a ten-second wait;
    // atoi then yields 0, which the check below catches.
    port = std::atoi(readline(out[0]).c_str());
    ::close(out[0]);
    ASSERT_GT(port, 0);
    log.emplace(6);
  }
  void TearDown() override {
    log.reset();
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  // Logs in with the name: the result, the error in *error, the socket in *fd.
  int login(const std::string &text, std::string *error, int *fd = nullptr) {
    ksrvname name;
    EXPECT_TRUE(ksrvparsename(text, false, &name, error)) << text;
    // The parsed port is replaced by the one the server is listening on, so names in these tests
    // needn't carry it.
    name.port = port;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr *>(&where), sizeof where), 0);
    // One socket serves as both descriptors. The results seen in these tests are 0 for logged in,
    // 1 for refused by the server, 2 for a lost connection and 3 for a timeout.
    int result = ksrvlogin(s, s, name, error);
    // A caller that passes `fd` owns the socket afterwards, whatever the result, and must close
    // it.
    if (fd)
      *fd = s;
    else
      ::close(s);
    return result;
  }
  std::string dir;
  std::optional<LogCapture> log;  // from the server's start to its end
  pid_t server = -1;
  int port = 0;
};

TEST_F(KsrvLogin, PasswordAndBothSettingsReachTheInstance) {
  std::string error;
  int fd = -1;
  ASSERT_EQ(login("127.0.0.1/c1/pw|a=1|b=2", &error, &fd), 0) << error;
  // The script echoes its shell variables `a` and `b`, so this line shows that the settings
  // arrived in the instance's environment.
  EXPECT_EQ(readline(fd), "a=1 b=2");
  EXPECT_EQ(readline(fd), "*READY*");
  ::close(fd);
  std::lock_guard<std::mutex> guard(log_mutex);
  EXPECT_NE(log_text.find("ksrv send <USE c1>"), std::string::npos);
  EXPECT_NE(log_text.find("ksrv send <PASS "), std::string::npos);
  EXPECT_EQ(log_text.find("pw"), std::string::npos);  // the password only inside the digest
}

// Each case logs in over a new connection, and the text must match exactly. In the last one `a=1`
// is accepted and the error names the setting that was refused.
TEST_F(KsrvLogin, RefusalsGiveTheirTexts) {
  struct Case {
    const char *name, *error;
  } cases[] = {
      {"127.0.0.1/nothing", "context not found"},
      {"127.0.0.1/c1", "password required"},
      {"127.0.0.1/c1/wrong", "incorrect password"},
      {"127.0.0.1/open|a=1|b=2", "error with `b=2'"},
  };
  for (const Case &c : cases) {
    std::string error;
    EXPECT_EQ(login(c.name, &error), 1) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// ---- The ksrv driver, as the stream layer calls it -----------------------------------

template <class Fn>
Fn ksrvop(int code) {
  // `Fn` has to be the function type that belongs to `code`, as the callers below pair them.
  return driverop<Fn>(jobs_ksrvops, code);
}

TEST_F(KsrvLogin, DriverConnectsLogsInAndNeverShowsThePassword) {
  installni(quietni());
  kvctxhead head{};
  // Only a zeroed head exists behind this pointer, so the driver entries called here may touch
  // nothing of the context beyond it.
  kvexecctx *ctx = reinterpret_cast<kvexecctx *>(&head);
  // Unlike `login`, the driver makes the connection itself, so the port has to be part of the
  // name.
  const std::string at = "127.0.0.1(" + std::to_string(port) + ")";
  kvopeninfo info{};
  void *conn = ksrvop<kviodrv_openfn>(KVIODRV_OPEN)(ctx, &info, (at + "/c1/pw|a=1|b=2").c_str(), nullptr, nullptr);
  ASSERT_NE(conn, nullptr) << lastioerr;
  EXPECT_TRUE(info.mode & F_BINARY);
  char line[256] = {};
  const int n = ksrvop<kviodrv_readfn>(KVIODRV_READ)(ctx, conn, line, sizeof line - 1);
  ASSERT_GT(n, 0);
  const std::string answer(line, static_cast<std::size_t>(n));
  EXPECT_NE(answer.find(" 1 pid=0 msg=8 pfd="), std::string::npos) << answer;  // one socket, no program
  // The last eight characters are the script's banner. The ready mark printed after it doesn't
  // reach the reader.
  EXPECT_EQ(answer.substr(answer.size() - 8), "a=1 b=2\n");
  EXPECT_EQ(ksrvop<kviodrv_closefn>(KVIODRV_CLOSE)(ctx, conn, 0), 0);

  kvopeninfo again{};
  // The wrong password is a distinctive word, so that finding it anywhere in the log below can
  // only mean that it was shown.
  EXPECT_EQ(ksrvop<kviodrv_openfn>(KVIODRV_OPEN)(ctx, &again, (at + "/c1/secretword").c_str(), nullptr, nullptr),
            nullptr);
  EXPECT_EQ(lastioerr, "incorrect password");
  char shown[128];
  ksrvop<kviodrv_shownamefn>(KVIODRV_SHOWNAME)((at + "/c1/secretword|a=1").c_str(), shown, sizeof shown);
  EXPECT_EQ(std::string(shown), at + "/c1|a=1");
  std::lock_guard<std::mutex> guard(log_mutex);
  EXPECT_NE(log_text.find("Connecting to <ksrv:" + at + "/c1>...\n"), std::string::npos) << log_text;
  EXPECT_EQ(log_text.find("secretword"), std::string::npos);
  EXPECT_EQ(log_text.find("/pw"), std::string::npos);
}

kvdsorec *nomodule(const char *) { return nullptr; }
// A nonzero result refuses the path, whichever file is asked for.
int refusepath(kvexecctx *, const char *, char *, int, int) { return 1; }

// Each case must fail inside open with its own text: an empty helper template, a known hosts file
// refused by the path check, and two names that don't parse.
TEST(KsshDriver, RefusesBeforeStartingAnyHelper) {
  kvnitable &ni = quietni();
  ni.finddso = nomodule;  // no run context: the module default template
  ni.pathcheck = refusepath;
  installni(ni);
  const auto open = driverop<kviodrv_openfn>(jobs_ksshops, KVIODRV_OPEN);
  ASSERT_NE(open, nullptr);
  // The template is process-wide state; it is saved here and put back after the loop, so that
  // other tests find it unchanged.
  const std::string saved = jobs_state.sshdefault;
  const struct {
    const char *tmpl, *name, *error;
  } cases[] = {
      {"", "host", "kvdasrv could not be located"},
      {"/bin/false %h", "host(kh.txt,22)", "access to `kh.txt' denied"},
      {"/bin/false %h", "-oProxyCommand=x", "host not found"},
      {"/bin/false %h", "host(22", "wrong port number"},
  };
  for (const auto &c : cases) {
    jobs_state.sshdefault = c.tmpl;
    kvopeninfo info{};
    // Clearing the text keeps a message left by the previous case from satisfying the comparison.
    lastioerr.clear();
    EXPECT_EQ(open(nullptr, &info, c.name, nullptr, nullptr), nullptr) << c.name;
    EXPECT_EQ(lastioerr, c.error) << c.name;
  }
  jobs_state.sshdefault = saved;
}

TEST(KsrvLoginLost, ServerGoneIsAConnectionFailure) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::shutdown(sv[1], SHUT_WR);  // reads end at once
  ksrvname name;
  std::string error;
  ASSERT_TRUE(ksrvparsename("host", false, &name, &error));
  // The other end has stopped sending but is still open, so the client can write and notices the
  // loss when it reads. That is result 2, apart from a refusal (1).
  EXPECT_EQ(ksrvlogin(sv[0], sv[0], name, &error), 2);
  ::close(sv[0]);
  ::close(sv[1]);
}

// A server that takes the connection but never answers: the login ends after its wait
// and says it timed out, not that the connection was lost.
TEST(KsrvLoginLost, SilentServerIsATimeout) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ksrvname name;
  std::string error;
  ASSERT_TRUE(ksrvparsename("host", false, &name, &error));
  // The other end stays open and unread, so the client sees neither data nor end of file, and the
  // test lasts as long as the login's own wait.
  EXPECT_EQ(ksrvlogin(sv[0], sv[0], name, &error), 3);
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace

// Tests of kvdasrv, the remote-instance server: its configuration rules and login
// dialogue as functions, then the server program itself, started by the test on
// 127.0.0.1 with ephemeral ports and stopped by it. The instance program is a small
// script of the test that shows its arguments, settings and directory; the ssh client
// mode runs a stand-in "ssh" from a PATH of the test that records its arguments.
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
#include <sstream>
#include <string>
#include <vector>

#include "ksrvproto.h"
#include "srvconf.h"
#include "srvdialog.h"

namespace {

// ---- Configuration -------------------------------------------------------------------

TEST(SrvConfig, ContextsAndServerSettings) {
  srvconfig config;
  std::string error;
  ASSERT_TRUE(
      srvparseconfig("# server\nport 0\ndiscovery 2600\ngroup 0x10\ngroup 3\n"
                     "context dunvar\n  accept a b\ncontext secret  # with password\n"
                     "  password pw\n  restrict 0x40\n  workdir /tmp\n",
                     &config, &error))
      << error;
  // The text has no address line, so this is the default the parser leaves in place.
  EXPECT_EQ(config.address, "127.0.0.1");
  EXPECT_EQ(config.port, 0);
  EXPECT_EQ(config.discovery, 2600);
  // Both number forms are read, and the groups keep the order of the text: 0x10 gives 16, then 3.
  EXPECT_EQ(config.groups, (std::vector<unsigned>{16, 3}));
  const srvcontext *ctx = srvfindcontext(config, "secret");
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->password, "pw");
  EXPECT_EQ(ctx->restrictions, 0x40);
  EXPECT_EQ(ctx->workdir, "/tmp");
  EXPECT_EQ(srvfindcontext(config, "dunvar")->settings, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(srvfindcontext(config, "other"), nullptr);
}

TEST(SrvConfig, MistakesNameTheirLine) {
  struct Case {
    const char *text, *error;
  } cases[] = {
      {"password x\n", "line 1: outside a context"},
      {"context a\ncontext a\n", "line 2: context defined twice"},
      {"port 70000\n", "line 1: bad port"},
      {"group 0\n", "line 1: bad group"},
      {"context a\naccept 1x\n", "line 2: bad setting name"},
      {"context a\naccept A=B\n", "line 2: bad setting name"},
      {"context a/b\n", "line 1: bad context name"},
      {"colour red\n", "line 1: unknown keyword"},
      {"context a\npassword\n", "line 2: empty password (a context without a password has no password line)"},
  };
  for (const Case &c : cases) {
    srvconfig config;
    std::string error;
    EXPECT_FALSE(srvparseconfig(c.text, &config, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// A temporary directory of the test, removed with it.
struct TempDir {
  TempDir() {
    // mkdtemp writes the chosen name into its argument, so the pattern has to be a writable array;
    // path then takes a copy that outlives it.
    char pattern[] = "/tmp/kvdasrv_testXXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string write(const std::string &name, const std::string &text, mode_t mode) {
    std::string file = path + "/" + name;
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // mode is set, and a script is no longer open for writing when it is executed. The chmod then
    // gives the exact mode whatever the umask.
    std::ofstream(file) << text;
    ::chmod(file.c_str(), mode);
    return file;
  }
  std::string path;
};

TEST(SrvConfig, FileMustBePrivate) {
  TempDir dir;
  srvconfig config;
  std::string error;
  EXPECT_TRUE(srvloadconfig(dir.write("ok.conf", "context a\n", 0600).c_str(), &config, &error)) << error;
  // Each mode adds something to 0600: 0640 lets only the group read, 0604 only the others, 0660
  // also lets the group write. The owner keeps write access in all of them, so the same file can
  // be rewritten on each round.
  for (mode_t mode : {0644, 0640, 0604, 0660}) {
    EXPECT_FALSE(srvloadconfig(dir.write("open.conf", "context a\n", mode).c_str(), &config, &error)) << mode;
    EXPECT_NE(error.find("mode 0600"), std::string::npos);
  }
  ::symlink((dir.path + "/ok.conf").c_str(), (dir.path + "/link.conf").c_str());
  // The link leads to the file accepted above, so it is refused for being a link and not for its
  // content or mode.
  EXPECT_FALSE(srvloadconfig((dir.path + "/link.conf").c_str(), &config, &error));
}

// ---- Dialogue --------------------------------------------------------------------------

bool fixedrandom(uint8_t *bytes, std::size_t length) {
  // Makes the challenge predictable: byte i is 0xa0 + i, so 16 bytes read a0a1 up to af in
  // hexadecimal.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(0xa0 + i);
  return true;
}

struct Dialogue : ::testing::Test {
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(srvparseconfig("context open\naccept a\ncontext locked\npassword s3cret\naccept a\n", &config, &error));
    // The session keeps a pointer to the fixture's config, which therefore has to stay in place as
    // long as the session is used.
    session.config = &config;
    session.random = fixedrandom;
  }
  // The challenge of a HASH answer.
  std::string login(const std::string &password) {
    // Runs the HASH and PASS steps and returns the answer to PASS. The context "locked" must have
    // been chosen with USE before, because the digest is computed from that name, the challenge
    // and the password.
    std::string answer = srvanswer(session, "HASH");
    uint8_t challenge[kKsrvChallengeSize];
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
    // returning a string does not allow.
    EXPECT_TRUE(ksrvreadchallenge(answer.data(), static_cast<long>(answer.size()), challenge)) << answer;
    return srvanswer(session, "PASS " + ksrvlogindigest("locked", challenge, password));
  }
  srvconfig config;
  srvsession session;
};

TEST_F(Dialogue, UnknownContextGetsAnEmptyAnswer) {
  EXPECT_EQ(srvanswer(session, "USE nothing"), "\n");
  EXPECT_EQ(srvanswer(session, "START"), "ERROR\n");
  EXPECT_TRUE(session.close);
  EXPECT_FALSE(session.start);
}

TEST_F(Dialogue, OpenContextTakesAcceptedSettingsOnly) {
  EXPECT_EQ(srvanswer(session, "USE open"), "OK\n");
  EXPECT_EQ(srvanswer(session, "a=1"), "OK\n");
  // The name ends at the first equals sign. "b" is not on the accept list and "=2" has an empty
  // name, while "a=x=y" sets a to "x=y".
  EXPECT_EQ(srvanswer(session, "b=2"), "ERROR\n");
  EXPECT_EQ(srvanswer(session, "=2"), "ERROR\n");
  EXPECT_EQ(srvanswer(session, "a=x=y"), "OK\n");
  // A repeated setting is appended and does not replace the earlier one; refused settings leave no
  // trace.
  EXPECT_EQ(session.environment, (std::vector<std::string>{"a=1", "a=x=y"}));
  EXPECT_EQ(srvanswer(session, "START"), "");
  EXPECT_TRUE(session.start);
}

TEST_F(Dialogue, PasswordIsProvenByTheDigest) {
  EXPECT_EQ(srvanswer(session, "USE locked"), "PASS?\n");
  // The context does accept a, so only the missing password can be the reason. This error leaves
  // the dialogue open, as the login that follows succeeds.
  EXPECT_EQ(srvanswer(session, "a=1"), "ERROR\n");  // nothing before the password
  EXPECT_EQ(login("s3cret"), "OK\n");
  EXPECT_EQ(srvanswer(session, "a=1"), "OK\n");
  EXPECT_FALSE(session.close);
}

TEST_F(Dialogue, WrongPasswordEndsTheDialogue) {
  EXPECT_EQ(srvanswer(session, "USE locked"), "PASS?\n");
  EXPECT_EQ(login("guess"), "ERROR\n");
  EXPECT_TRUE(session.close);
  EXPECT_FALSE(session.authenticated);
}

TEST_F(Dialogue, ChallengeServesOneAnswerOnly) {
  srvanswer(session, "USE locked");
  std::string hash = srvanswer(session, "HASH");
  uint8_t challenge[kKsrvChallengeSize];
  ASSERT_TRUE(ksrvreadchallenge(hash.data(), static_cast<long>(hash.size()), challenge));
  EXPECT_EQ(hash, "OK a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n");
  // A wrong answer uses up the challenge and also sets close. The flag is cleared by hand below,
  // so that the next refusal can only come from the spent challenge.
  EXPECT_EQ(srvanswer(session, "PASS 00"), "ERROR\n");
  session.close = false;
  // This is the right digest for that challenge and would have been accepted as the first answer.
  EXPECT_EQ(srvanswer(session, "PASS " + ksrvlogindigest("locked", challenge, "s3cret")), "ERROR\n");
}

TEST_F(Dialogue, PassWithoutChallengeAndSecondUseAreRefused) {
  EXPECT_EQ(srvanswer(session, "PASS 0123"), "ERROR\n");
  srvsession again;
  again.config = &config;
  EXPECT_EQ(srvanswer(again, "USE open"), "OK\n");
  // The context exists and would ask for its password in a fresh session; it is refused here
  // because one was already chosen.
  EXPECT_EQ(srvanswer(again, "USE locked"), "ERROR\n");
  EXPECT_TRUE(again.close);
}

// ---- The server program ------------------------------------------------------------------

// Reads a line of the child's output (within 10 s).
std::string readline(int fd) {
  // Reads one byte at a time, so that nothing after the newline is taken from the descriptor and
  // the next call continues there. The 10 s wait starts anew for each byte. On a timeout, an error
  // or end of file the text read so far is returned, so an empty result can mean an empty line or
  // no data.
  std::string line;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0 || ::read(fd, &c, 1) != 1) return line;
    if (c == '\n') return line;
    line += c;
  }
}

// kvdasrv running with a configuration of the test.
struct Server {
  // Starts the program with port 0, so the system picks free ports, and waits for its first output
  // line, which begins with the chosen port. A server that does not start leaves port at 0, which
  // the tests check before they connect.
  Server(const std::string &config, std::vector<std::string> extra = {}, const char *path = nullptr) {
    std::string file = dir.write("srv.conf", config, 0600);
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child except for the copy made as its standard
    // output. The parent closes its own write end after the spawn; otherwise a server that dies
    // early would not give end of file.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args = {KVDASRV, "-c", file, "-p", "0", "-dp", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid = spawn(args, out[1], path);
    ::close(out[1]);
    output = out[0];
    std::string first = readline(output);
    port = first.empty() ? 0 : std::atoi(first.c_str());
  }
  ~Server() {
    // A failed spawn leaves pid at -1, and kill with -1 would signal every process the user may
    // signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(output);
  }
  static pid_t spawn(const std::vector<std::string> &args, int out, const char *path) {
    std::vector<char *> argv;
    // The pointers lead into the strings of args and env, which have to live until posix_spawn
    // returns.
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // The child gets just these two variables, so settings in the tester's environment cannot
    // change the result.
    std::vector<std::string> env = {"HOME=/tmp", std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A negative descriptor leaves the child with the test's own standard output.
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    pid_t pid = 0;
    // posix_spawn does not search PATH: argv[0] must be a path, and the PATH given above matters
    // only to what the child runs.
    int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return err == 0 ? pid : -1;
  }
  int connect() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where), 0);
    return fd;
  }
  // Members are destroyed after the destructor's body, so the server has ended before its
  // directory is removed.
  TempDir dir;
  pid_t pid = -1;
  int output = -1;
  int port = 0;
};

// Sends a line and reads the answer line.
std::string ask(int fd, const std::string &line) {
  std::string bytes = line + "\n";
  // MSG_NOSIGNAL turns a send to a closed connection into an error the test reports, where SIGPIPE
  // would end the test program.
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  return readline(fd);
}

// End of file (or a reset, when unread bytes were left) from the server within 10 s.
bool closedbyserver(int fd) {
  char c;
  pollfd p{fd, POLLIN, 0};
  // A byte still waiting counts as not closed, so pending answers have to be read first.
  return ::poll(&p, 1, 10000) == 1 && ::read(fd, &c, 1) <= 0;
}

TEST(KvdasrvProgram, LoginSettingsAndStartOnTheSocket) {
  TempDir work;
  // The script prints four lines: its arguments, the two settings, its working directory and a
  // ready mark. Mode 0700 makes it executable.
  std::string script =
      work.write("instance.sh", "#!/bin/sh\necho \"args $*\"\necho \"a=$a b=$b\"\npwd\necho '*READY*'\n", 0700);
  Server server("program " + script + "\ncontext c1\npassword pw\nrestrict 0x40\nworkdir " + work.path +
                "\naccept a\n");
  ASSERT_GT(server.port, 0);
  int fd = server.connect();
  EXPECT_EQ(ask(fd, "USE c1"), "PASS?");
  std::string hash = ask(fd, "HASH");
  uint8_t challenge[kKsrvChallengeSize];
  ASSERT_TRUE(ksrvreadchallenge(hash.data(), static_cast<long>(hash.size()), challenge)) << hash;
  EXPECT_EQ(ask(fd, "PASS " + ksrvlogindigest("c1", challenge, "pw")), "OK");
  EXPECT_EQ(ask(fd, "a=1"), "OK");
  EXPECT_EQ(ask(fd, "b=2"), "ERROR");
  // START has no answer line of its own; what follows on the socket is the output of the script.
  ASSERT_EQ(::send(fd, "START\n", 6, MSG_NOSIGNAL), 6);
  // The restriction 0x40 reaches the instance as the decimal number 64.
  EXPECT_EQ(readline(fd), "args -ra -sr 64");
  // The refused b is empty in the instance's environment.
  EXPECT_EQ(readline(fd), "a=1 b=");
  EXPECT_EQ(readline(fd), work.path);
  EXPECT_EQ(readline(fd), "*READY*");
  ::close(fd);
}

TEST(KvdasrvProgram, AnInstanceThatCannotStartIsReported) {
  // /dev/null is no directory, so the program cannot exist. The server still starts with this
  // configuration, and the failure shows only at START.
  Server server("program /dev/null/kavri\ncontext c1\n");
  ASSERT_GT(server.port, 0);
  int fd = server.connect();
  EXPECT_EQ(ask(fd, "USE c1"), "OK");
  ASSERT_EQ(::send(fd, "START\n", 6, MSG_NOSIGNAL), 6);
  EXPECT_EQ(readline(fd), "cannot start the instance");
  EXPECT_TRUE(closedbyserver(fd));
  ::close(fd);
}

TEST(KvdasrvProgram, RefusalsCloseTheConnection) {
  Server server("context c1\npassword pw\n");
  ASSERT_GT(server.port, 0);
  int fd = server.connect();
  EXPECT_EQ(ask(fd, "USE elsewhere"), "");  // unknown: an empty answer
  ::close(fd);
  fd = server.connect();
  EXPECT_EQ(ask(fd, "USE c1"), "PASS?");
  // "OK " and 32 hexadecimal digits make 35 characters; the newline is already removed.
  EXPECT_EQ(ask(fd, "HASH").size(), 35u);
  // The digest has the right length and digits but does not match the challenge.
  EXPECT_EQ(ask(fd, "PASS 0123456789abcdef0123456789abcdef"), "ERROR");
  EXPECT_TRUE(closedbyserver(fd));
  ::close(fd);
  // A line longer than the bound.
  fd = server.connect();
  // There is no newline in these bytes, so the server has to refuse by length without waiting for
  // the line to end.
  std::string endless(5000, 'x');
  ::send(fd, endless.data(), endless.size(), MSG_NOSIGNAL);
  EXPECT_EQ(readline(fd), "ERROR");
  EXPECT_TRUE(closedbyserver(fd));
  ::close(fd);
}

TEST(KvdasrvProgram, SilentClientsTimeOutWithoutHoldingUpOthers) {
  Server server("timeout 1\ncontext c1\n");
  ASSERT_GT(server.port, 0);
  int silent = server.connect();
  int fd = server.connect();
  // The silent client connected first and is still open, yet this one is answered.
  EXPECT_EQ(ask(fd, "USE c1"), "OK");
  EXPECT_TRUE(closedbyserver(silent));
  ::close(fd);
  ::close(silent);
}

// Connections that never log in fill the table; the next client still gets its turn
// (the oldest idle one goes), and a client that logged in meanwhile stays.
TEST(KvdasrvProgram, IdleConnectionsDoNotShutOthersOut) {
  // The timeout is far longer than the 10 s wait of closedbyserver, so a connection seen closed
  // below was dropped to make room and did not time out.
  Server server("timeout 60\ncontext c1\n");
  ASSERT_GT(server.port, 0);
  int loggedin = server.connect();
  EXPECT_EQ(ask(loggedin, "USE c1"), "OK");
  std::vector<int> idle;
  for (int i = 0; i < 70; ++i) idle.push_back(server.connect());
  int late = server.connect();
  EXPECT_EQ(ask(late, "USE c1"), "OK");
  EXPECT_TRUE(closedbyserver(idle.front()));
  // The context accepts no settings, so ERROR is the proper answer; a dropped connection would
  // give an empty string.
  EXPECT_EQ(ask(loggedin, "a=1"), "ERROR");  // still answered: not dropped
  for (int fd : idle) ::close(fd);
  ::close(late);
  ::close(loggedin);
}

TEST(KvdasrvProgram, RefusesAConfigurationOthersMayRead) {
  TempDir dir;
  std::string file = dir.write("srv.conf", "context c1\n", 0644);
  // Spawned without the Server fixture, which would wait for a port line; here the program is
  // expected to exit with status 1 by itself.
  pid_t pid = Server::spawn({KVDASRV, "-c", file, "-p", "0"}, -1, nullptr);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

TEST(KvdasrvProgram, AnswersDiscoveryOfItsGroupsOnly) {
  Server server("group 0x5\ncontext c1\n");
  ASSERT_GT(server.port, 0);
  // The constructor already took the port line; the next one is "discovery " and a port number,
  // which starts after those 10 characters.
  std::string second = readline(server.output);
  ASSERT_EQ(second.rfind("discovery ", 0), 0u) << second;
  int discovery = std::atoi(second.c_str() + 10);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(discovery));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto request = [&](const std::string &datagram) {
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&where), sizeof where);
    pollfd p{fd, POLLIN, 0};
    // Half a second of silence counts as no answer and gives an empty string, as a failed receive
    // does.
    if (::poll(&p, 1, 500) <= 0) return std::string();
    char answer[256];
    ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    return std::string(answer, n > 0 ? static_cast<std::size_t>(n) : 0);
  };
  EXPECT_EQ(request(ksrvrequest(5)), "KSRVACK:1");
  EXPECT_EQ(request("KSRVGRP:0x6"), "");
  // Without the trailing x this would name the served group 5; a malformed number gets silence and
  // no error message.
  EXPECT_EQ(request("KSRVGRP:0x05x"), "");
  EXPECT_EQ(request("KSRVGRP:"), "");
  ::close(fd);
}

TEST(KvdasrvProgram, SshClientModeRunsSshWithFixedArguments) {
  TempDir bin;
  std::string record = bin.path + "/argv.txt";
  // Writes each argument on a line of its own. The child's PATH holds just this directory, so no
  // installed ssh can be run instead.
  bin.write("ssh", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + record + "\n", 0700);
  // A known-hosts file adds the two -o options, and "-" leaves them out. The last two cases, a
  // host that begins with a dash and a port that is no number, must end with status 2 before ssh
  // is run.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string argv;
  } cases[] = {
      {{"-sshclt", "host1", "-p", "2600", "-kh", "kh.txt"},
       0,
       "-p\n2600\n-o\nUserKnownHostsFile=kh.txt\n-o\nStrictHostKeyChecking=yes\n-W\n127.0.0.1:2513\nhost1\n"},
      {{"-sshclt", "host2", "-p", "2515", "-kh", "-"}, 0, "-p\n2515\n-W\n127.0.0.1:2513\nhost2\n"},
      {{"-sshclt", "-oProxyCommand=x", "-p", "22", "-kh", "-"}, 2, ""},
      {{"-sshclt", "host3", "-p", "22x", "-kh", "-"}, 2, ""},
  };
  for (const Case &c : cases) {
    ::unlink(record.c_str());
    std::vector<std::string> args = {KVDASRV};
    args.insert(args.end(), c.args.begin(), c.args.end());
    pid_t pid = Server::spawn(args, -1, bin.path.c_str());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.args[1];
    // The record is deleted before each case, so if ssh did not run there is no file, the stream
    // yields nothing and the text compares equal to "".
    std::ifstream in(record);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), c.argv) << c.args[1];
  }
}

}  // namespace

// Node-link tests with an instance in a process of its own, joined to the root by the
// two pipes of its standard input and output: a kill ends it, so does the loss of its
// parent, and either way it exits normally.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "distlink.h"

extern char **environ;

namespace {

struct Child {
  pid_t pid = -1;
  int fromchild = -1, tochild = -1;
};

Child spawninstance() {
  int in[2], out[2];
  Child c;
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return c;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char program[] = KVJOBS_NODEINST;
  char *argv[] = {program, nullptr};
  if (posix_spawn(&c.pid, program, &actions, nullptr, argv, environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  c.tochild = in[1];
  c.fromchild = out[0];
  return c;
}

// The exit status within 10 s, or -1 (the child is then killed).
int exitstatus(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

TEST(DistProcess, KilledInstanceExitsNormally) {
  distmgr *root = startroot(nullptr, nullptr);
  ASSERT_NE(root, nullptr);
  Child c = spawninstance();
  ASSERT_GT(c.pid, 0);
  ASSERT_EQ(attachnode(root, c.fromchild, c.tochild, 0), 1);
  EXPECT_EQ(killbranch(root, 1), 0);
  EXPECT_EQ(exitstatus(c.pid), 0);
  // The end of its pipes reaches the root as a lost channel; the root keeps running.
  for (int i = 0; i < 500 && chnclosed(root, 1) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(chnclosed(root, 1), 1);
  stopmgr(root);
}

TEST(DistProcess, InstanceThatLosesItsParentExitsNormally) {
  distmgr *root = startroot(nullptr, nullptr);
  ASSERT_NE(root, nullptr);
  Child c = spawninstance();
  ASSERT_GT(c.pid, 0);
  ASSERT_EQ(attachnode(root, c.fromchild, c.tochild, 0), 1);
  stopmgr(root);  // closes the pipes: the parent is gone
  EXPECT_EQ(exitstatus(c.pid), 0);
}

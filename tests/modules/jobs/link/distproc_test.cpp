// Node-link tests with an instance in a process of its own, joined to the root by the
// two pipes of its standard input and output: a kill ends it, so does the loss of its
// parent, and either way it exits normally.
#include <gtest/gtest.h>

#include "distlink.h"
#include "jobsfixture.h"

namespace {

using namespace jobsfixture;

// A root with a node-link instance of its own process attached as node 1 on its pipes.
class DistProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    root = startroot(nullptr, nullptr);
    ASSERT_NE(root, nullptr);
    char program[] = KVJOBS_NODEINST;
    char *argv[] = {program, nullptr};
    child = spawnpiped(argv);
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(attachnode(root, child.fromchild, child.tochild, 0), 1);
  }
  void TearDown() override {
    if (root) stopmgr(root);
  }
  distmgr *root = nullptr;
  PipedChild child;
};

}  // namespace

TEST_F(DistProcess, KilledInstanceExitsNormally) {
  EXPECT_EQ(killbranch(root, 1), 0);
  EXPECT_EQ(exitstatus(child.pid), 0);
  // The end of its pipes reaches the root as a lost channel; the root keeps running.
  EXPECT_TRUE(eventually([&] { return chnclosed(root, 1) == 1; }));
}

TEST_F(DistProcess, InstanceThatLosesItsParentExitsNormally) {
  stopmgr(root);  // closes the pipes: the parent is gone
  root = nullptr;
  EXPECT_EQ(exitstatus(child.pid), 0);
}

// The running process and per-thread slots of the platform layer.
#include "platform/kvplat_process.h"
#include "platform/kvplat_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <thread>

namespace {

TEST(PlatformProcess, ProgramPathIsTheExecutable) {
  std::string path;
  ASSERT_TRUE(kvplat::program_path(path));
  char expected[PATH_MAX];
  // readlink adds no terminating zero, so the expected string is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", expected, sizeof expected);
  ASSERT_GT(length, 0);
  EXPECT_EQ(path, std::string(expected, static_cast<std::size_t>(length)));
}

TEST(PlatformProcess, PipeIsNoTerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(kvplat::is_terminal(fds[0]));
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(kvplat::is_terminal(-1));
}

// Holds the sum of the values seen, not a count: 5 proves one run with the right pointer, as two
// would give 10.
int destroyed = 0;

// The destructor runs as the thread ends, so the total may be read only after join. The main
// thread never set a value and still sees null.
TEST(PlatformThread, SlotDestructorRunsWhenAThreadEnds) {
  kvplat::ThreadSlot slot;
  ASSERT_TRUE(slot.create([](void *value) { destroyed += *static_cast<int *>(value); }));
  int value = 5;
  std::thread([&] {
    EXPECT_EQ(slot.get(), nullptr);
    EXPECT_TRUE(slot.set(&value));
    EXPECT_EQ(slot.get(), &value);
  }).join();
  EXPECT_EQ(destroyed, 5);
  EXPECT_EQ(slot.get(), nullptr);  // each thread has its own value
  slot.destroy();
  EXPECT_FALSE(slot.exists());
}

}  // namespace

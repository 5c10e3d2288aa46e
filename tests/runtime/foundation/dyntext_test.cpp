// The per-thread growable text buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "runtime/foundation/dyntext.h"

namespace {

// Resets the calling thread's buffer when the test ends.
struct ThreadBuffer {
  // Tests share the main thread, so a buffer left behind would change the capacities the next test
  // sees. The destructor also runs when an ASSERT ends the test early.
  ~ThreadBuffer() { kvresetdyntext(); }
};

TEST(DynText, GrowsIn2KBStepsWith9BytesOfOverhead) {
  struct Case {
    size_t need;
    size_t capacity;
  };
  // Blocks are multiples of 2048 less 9 bytes: 2048 - 9 = 2039, 4096 - 9 = 4087, 6144 - 9 = 6135.
  // A need of 2036 is the last to fit the first step.
  const Case cases[] = {{0, 2039}, {2036, 2039}, {2037, 4087}, {5000, 6135}};
  for (const Case &c : cases) {
    ThreadBuffer reset;
    char *buf = nullptr;
    size_t cap = 0;
    EXPECT_EQ(kvgetdyntext(c.need, &buf, &cap), c.capacity) << c.need;
    EXPECT_EQ(cap, c.capacity) << c.need;
    std::memset(buf, 'x', cap + 1);  // the whole area is usable
  }
}

TEST(DynText, MovesTheCallersTextAndKeepsItWhenGrowing) {
  ThreadBuffer reset;
  char stack[512] = "start of a long token";
  char *buf = stack;
  // Capacities leave out the terminator, so 511 is too small for 600 and the text moves to the
  // thread's buffer.
  size_t cap = sizeof stack - 1;
  kvgetdyntext(600, &buf, &cap);
  ASSERT_NE(buf, stack);
  EXPECT_STREQ(buf, "start of a long token");
  char *first = buf;
  EXPECT_EQ(kvgetdyntext(100, &buf, &cap), 2039u);  // fits: same block
  EXPECT_EQ(buf, first);
  kvgetdyntext(10000, &buf, &cap);
  EXPECT_EQ(cap, 10231u);
  EXPECT_STREQ(buf, "start of a long token");
}

TEST(DynText, ACallerBufferLargerThanTheThreadBufferIsMovedWhole) {
  ThreadBuffer reset;
  char *buf = nullptr;
  size_t cap = 0;
  kvgetdyntext(0, &buf, &cap);  // a 2 KB thread buffer
  std::string big(3000, 'q');
  buf = big.data();
  cap = big.size();
  // Only 10 is needed, but the caller's 3000 characters exceed the thread's 2039, so it must grow
  // before they are copied.
  kvgetdyntext(10, &buf, &cap);
  ASSERT_GE(cap, big.size());
  EXPECT_EQ(std::string(buf, big.size()), big);
}

TEST(DynText, ATextInsideTheThreadBufferIsNeverCopiedOntoItself) {
  ThreadBuffer reset;
  char *buf = nullptr;
  size_t cap = 0;
  kvgetdyntext(0, &buf, &cap);
  std::strcpy(buf, "0123456789");
  char *whole = buf;
  kvgetdyntext(3000, &buf, &cap);  // the thread's own text grows in place
  EXPECT_STREQ(buf, "0123456789");
  buf += 4;  // a text further inside the block moves to its start
  // Six digits and their terminator.
  cap = 7;
  kvgetdyntext(5000, &buf, &cap);
  EXPECT_STREQ(buf, "456789");
  (void)whole;
}

TEST(DynText, EachThreadHasItsOwnBuffer) {
  ThreadBuffer reset;
  char *mine = nullptr;
  size_t cap = 0;
  kvgetdyntext(0, &mine, &cap);
  char *theirs = nullptr;
  std::thread([&] {
    size_t c = 0;
    kvgetdyntext(0, &theirs, &c);  // freed when the thread ends
  }).join();
  // The main thread's buffer is still held, so the other address can't be a reuse of it.
  EXPECT_NE(mine, theirs);
}

TEST(DynText, ResetFreesTheBufferOnce) {
  char *buf = nullptr;
  size_t cap = 0;
  kvgetdyntext(0, &buf, &cap);
  // Gives 1 when there was a buffer to free and 0 when there was none.
  EXPECT_EQ(kvresetdyntext(), 1);
  EXPECT_EQ(kvresetdyntext(), 0);
}

}  // namespace

namespace {

TEST(DynTextDeathTest, ASizeThatWouldOverflowIsMemoryExhaustion) {
  char *buf = nullptr;
  size_t cap = 0;
  // Adding the 9 bytes of overhead would wrap round to 4 and allocate far too little.
  EXPECT_EXIT(kvgetdyntext(SIZE_MAX - 4, &buf, &cap), testing::ExitedWithCode(4), "Not enough memory");
}

}  // namespace

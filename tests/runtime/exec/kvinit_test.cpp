// Library state: reference-counted start-up and shut-down, restrictions, exit hook
// and the main lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>

#include "kvda.h"
#include "kvda_rt.h"
#include "runtime/exec/kvexec.h"

namespace {

bool globalsAreZero() {
  static const kvintdefsrec zero{};
  return std::memcmp(&kvintdefs, &zero, sizeof zero) == 0;
}

TEST(Startup, InitAndFinishAreReferenceCounted) {
  ASSERT_TRUE(globalsAreZero());
  EXPECT_EQ(KVDAfinish(), 1);  // without a matching start
  EXPECT_EQ(KVDAinit(), 0);
  EXPECT_EQ(kvintdefs.initcount, 1);
  EXPECT_EQ(kvintdefs.mm.chunksize, 4096u);
  EXPECT_EQ(kvintdefs.mm.flags, uint64_t{KVMEM_ROUND | KVMEM_RECYCLE});
  EXPECT_EQ(kvintdefs.autounload, 1);
  EXPECT_EQ(kvintdefs.trustedctx, reinterpret_cast<kvexecctx *>(1));
  EXPECT_EQ(KVDAinit(), 0);
  EXPECT_EQ(kvintdefs.initcount, 2);
  kvallocmem(&kvintdefs.mm, 100, 0);
  EXPECT_EQ(KVDAfinish(), 0);
  EXPECT_EQ(kvintdefs.initcount, 1);
  EXPECT_NE(kvintdefs.mm.first, nullptr);
  EXPECT_EQ(KVDAfinish(), 0);
  EXPECT_TRUE(globalsAreZero());
  EXPECT_EQ(KVDAfinish(), 1);
}

TEST(Startup, TheLastFinishForgetsTheSettings) {
  KVDAinit();
  KVDAsetonexit([](int, const char *) {});
  ASSERT_EQ(KVDAsetrestrictions(KVRESTR_PATHS), 0);
  KVDAfinish();
  EXPECT_EQ(kvintdefs.onexit, nullptr);
  EXPECT_EQ(kvintdefs.restrictions, 0);
}

TEST(Restrictions, AreSetOnceAndOnlyBeforeModelsOrModules) {
  struct Case {
    int flags;
    int result;
    int stored;
  };
  const Case cases[] = {
      {0, 1, 0},
      {KVRESTR_PATHS, 0, KVRESTR_PATHS},
      {KVRESTR_ALLTMP, 0, KVRESTR_ALLTMP | KVRESTR_WRITETMP},  // 0x2 alone also sets 0x1
      {KVRESTR_ALLTMP | KVRESTR_WRITETMP, 0, KVRESTR_ALLTMP | KVRESTR_WRITETMP},
      {KVRESTR_WRITETMP | KVRESTR_NOMEMADDR, 0, KVRESTR_WRITETMP | KVRESTR_NOMEMADDR},
  };
  for (const Case &c : cases) {
    kvintdefs.restrictions = 0;
    EXPECT_EQ(KVDAsetrestrictions(c.flags), c.result) << c.flags;
    EXPECT_EQ(kvintdefs.restrictions, c.stored) << c.flags;
  }
  EXPECT_EQ(KVDAsetrestrictions(KVRESTR_NOTMP), 1);  // set before
  kvintdefs.restrictions = 0;
  kvmodel model{};
  kvintdefs.models = &model;
  EXPECT_EQ(KVDAsetrestrictions(KVRESTR_PATHS), 1);
  kvintdefs.models = nullptr;
  kvdsorec module{};
  kvintdefs.modules = &module;
  EXPECT_EQ(KVDAsetrestrictions(KVRESTR_PATHS), 1);
  kvintdefs = kvintdefsrec{};
}

TEST(MainLock, IsReentrantAndExcludesOtherThreads) {
  kv_dblock();
  kv_dblock();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    kv_dblock();
    entered = true;
    kv_dbunlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);
  kv_dbunlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);  // still held once
  kv_dbunlock();
  other.join();
  EXPECT_TRUE(entered);
}

}  // namespace

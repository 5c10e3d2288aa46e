// Library state: reference-counted start-up and shut-down, restrictions, exit hook
// and the main lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "kvda.h"
#include "kvda_rt.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/stream.h"
#include "runtime/foundation/tmpdir.h"
#include "tests/runtime/foundation/paths_fixture.h"

namespace {

// Exercises start-up counting, restriction flags and the main lock, reading and sometimes writing
// the library's one global record directly. That record outlives a test, so whatever changes it
// must leave it zeroed: the counting tests balance their start and finish calls, and the
// restrictions fixture overwrites it on tear-down. This helper compares raw bytes with a zeroed
// static, so a single leftover field makes it false.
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
  // The value 1 is a marker, not an address: compare this pointer, but do not dereference it.
  EXPECT_EQ(kvintdefs.trustedctx, reinterpret_cast<kvexecctx *>(1));
  EXPECT_NE(kvintdefs.drivers, nullptr);
  EXPECT_NE(kvst_setof(nullptr)->err, nullptr);  // "sysfd:2" is open
  EXPECT_NE(kvintdefs.drivers, nullptr);
  EXPECT_EQ(KVDAinit(), 0);
  EXPECT_EQ(kvintdefs.initcount, 2);
  // Puts a block in the pool, so the next finish can show that going from 2 to 1 keeps the pool,
  // while the last finish clears it.
  kvallocmem(&kvintdefs.mm, 100, 0);
  EXPECT_EQ(KVDAfinish(), 0);
  EXPECT_EQ(kvintdefs.initcount, 1);
  EXPECT_NE(kvintdefs.mm.first, nullptr);
  EXPECT_EQ(KVDAfinish(), 0);
  EXPECT_TRUE(globalsAreZero());
  EXPECT_EQ(kvst_setof(nullptr)->err, nullptr);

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

// Restrictions start unset; the temporary directory goes to a fresh KAVRI_TMP.
class Restrictions : public testing::Test {
 protected:
  void SetUp() override { setenv("KAVRI_TMP", base_.path().c_str(), 1); }
  // The directory is removed while KAVRI_TMP is still set and before the record is zeroed; base_
  // goes later still, with the fixture object.
  void TearDown() override {
    KVDAsetdefworkdir(nullptr);
    KVDAremovetmpdir();
    kvintdefs = kvintdefsrec{};
    unsetenv("KAVRI_TMP");
  }
  FreshDir base_;
};

TEST_F(Restrictions, StoreTheFlagsOnce) {
  struct Case {
    int flags;
    int result;
    int stored;
  };
  const Case cases[] = {
      {0, 1, 0},
      {KVRESTR_PATHS, 0, KVRESTR_PATHS},
      {KVRESTR_WRITETMP | KVRESTR_NOMEMADDR, 0, KVRESTR_WRITETMP | KVRESTR_NOMEMADDR},
      {KVRESTR_ALLTMP, 0, KVRESTR_ALLTMP | KVRESTR_WRITETMP},  // 0x2 alone also sets 0x1
      {KVRESTR_ALLTMP | KVRESTR_WRITETMP, 0, KVRESTR_ALLTMP | KVRESTR_WRITETMP},
  };
  for (const Case &c : cases) {
    // Stored flags make a further call fail, so each row starts from 0. The directory left by the
    // first KVRESTR_ALLTMP row does not block the next row.
    kvintdefs.restrictions = 0;
    EXPECT_EQ(KVDAsetrestrictions(c.flags), c.result) << c.flags;
    EXPECT_EQ(kvintdefs.restrictions, c.stored) << c.flags;
  }
  EXPECT_EQ(KVDAsetrestrictions(KVRESTR_PATHS), 1);  // set before
}

TEST_F(Restrictions, AllFilesInTheTemporaryDirectoryMakesItTheWorkingDirectory) {
  ASSERT_EQ(KVDAsetrestrictions(KVRESTR_ALLTMP), 0);
  ASSERT_NE(KVDAgetdefworkdir(), nullptr);
  // Searching backwards from position 0 can match at 0 or not at all, so this is a prefix test.
  EXPECT_EQ(std::string(KVDAgetdefworkdir()).rfind(base_.path(), 0), 0u) << KVDAgetdefworkdir();
  EXPECT_EQ(kvhastmpdir(), 1);
}

TEST_F(Restrictions, AreRefusedOnceModelsModulesOrATemporaryDirectoryExist) {
  kvmodel model{};
  kvintdefs.models = &model;
  EXPECT_EQ(KVDAsetrestrictions(KVRESTR_PATHS), 1);
  // Unlinked so that the next refusal can come from the module alone; both records are locals and
  // must not stay reachable from the globals.
  kvintdefs.models = nullptr;
  kvdsorec module{};
  kvintdefs.modules = &module;
  EXPECT_EQ(KVDAsetrestrictions(KVRESTR_PATHS), 1);
  kvintdefs.modules = nullptr;
  kvmaketmpdir();
  // An existing directory rules out KVRESTR_NOTMP but not KVRESTR_PATHS, which is accepted below.
  EXPECT_EQ(KVDAsetrestrictions(KVRESTR_NOTMP), 1);
  EXPECT_EQ(kvintdefs.restrictions, 0);
  EXPECT_EQ(KVDAsetrestrictions(KVRESTR_PATHS), 0);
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
  // Gives the other thread time to reach the lock. A slow start cannot fail the test, since
  // entered then stays false; the check after join() does not depend on timing.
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

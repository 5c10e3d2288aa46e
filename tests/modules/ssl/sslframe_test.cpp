// The frame of kvssl: the OpenSSL version rule, the module directory from KAVRI_SSL or the
// home directory (made for its owner alone, never under restrictions), the description
// table and the version services.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "modules/ssl/sslmod.h"
#include "runtime/exec/kvinterp.h"
#include "tests/modules/modfixture.h"

// Checks what the module settles when it is loaded: which OpenSSL it accepts, where its directory
// lies and what it publishes to the runtime. The version rule and the path rule are plain
// functions run over tables. The other tests prepare HOME, KAVRI_SSL and the restrictions first
// and only then load the module, since loading is what reads them and may create the directory;
// the result is seen through the parameter routine, the service table and the file system.
extern "C" int kvssl_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

class SslFrameTest : public ModuleTest {
 protected:
  std::filesystem::path home;

  void SetUp() override {
    ModuleTest::SetUp();
    home = std::filesystem::temp_directory_path() / ("kvssl_home_" + std::to_string(getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    // HOME points to a new directory, so a profile directory made by the module never lands in the
    // real home.
    setenv("HOME", home.c_str(), 1);
    unsetenv("KAVRI_SSL");
  }
  void TearDown() override {
    ModuleTest::TearDown();
    if (table) reinterpret_cast<kvdsounloadfn>(service(KVDSO_SVC_UNLOAD))();
    // A global of the runtime, put back so that the restrictions of one test do not reach the
    // next.
    kvintdefs.restrictions = 0;
    std::filesystem::remove_all(home);
  }
  // Routine 0 takes the parameter number from the stack and leaves the value in the same slot, so
  // one pop balances the push. A null string is returned as empty.
  std::string readparam(int number) {
    (++ctx.sp)->i = number;
    EXPECT_EQ(callRoutine(0), 0);
    const char *s = static_cast<const char *>((ctx.sp--)->p);
    return s ? s : "";
  }
};

TEST(SslVersionRule, AcceptsWarnsOrRefuses) {
  struct Case {
    unsigned long number;
    sslversionverdict verdict;
  };
  // The top hex digit is the major version and the next two are the minor. 3.0 passes at any patch
  // level (0x300000d0 is 3.0.13), and 3.1 to 3.15 give a warning, as does 0x30001120 with a digit
  // set between minor and patch. Other majors are refused, and so is 0x3f000000, whose minor is
  // 0xf0.
  const Case cases[] = {
      {0x30000000UL, sslversionverdict::accept},        {0x300000d0UL, sslversionverdict::accept},
      {0x30000ff0UL, sslversionverdict::accept},        {0x30100000UL, sslversionverdict::warn},
      {0x30500010UL, sslversionverdict::warn},          {0x30f00000UL, sslversionverdict::warn},
      {0x30000120UL + 0x1000, sslversionverdict::warn}, {0x20000000UL, sslversionverdict::refuse},
      {0x1010117fUL, sslversionverdict::refuse},        {0x40000000UL, sslversionverdict::refuse},
      {0x3f000000UL, sslversionverdict::refuse},
  };
  for (const Case &k : cases) EXPECT_EQ(sslversionrule(k.number), k.verdict) << std::hex << k.number;
}

TEST(SslModuleDir, FromKavriSslOrHome) {
  struct Case {
    const char *kavrissl, *home, *dir;
    bool fromhome;
  };
  // Trailing slashes shrink to one, and a backslash stays as it is. A value of one character is
  // passed over in favour of the home directory, and with neither usable the result is empty.
  const Case cases[] = {
      {"keys//", "/h", "keys/", false}, {"keys", "/h", "keys/", false},  {"/a/b///", "/h", "/a/b/", false},
      {"a\\b", "/h", "a\\b/", false},   {"k", "/h", "/h/.kvssl/", true}, {nullptr, "/h/", "/h/.kvssl/", true},
      {"", nullptr, "", false},         {nullptr, "", "", false},
  };
  for (const Case &k : cases) {
    // Starts as the opposite of the expected value, so a call that never sets it fails.
    bool fromhome = !k.fromhome;
    EXPECT_EQ(sslmoduledir(k.kavrissl, k.home, &fromhome), k.dir) << (k.kavrissl ? k.kavrissl : "(none)");
    EXPECT_EQ(fromhome, k.fromhome);
  }
  bool fromhome = false;
  // A value of 1024 characters is not used either; the home directory takes over.
  EXPECT_EQ(sslmoduledir(std::string(1024, 'x').c_str(), "/h", &fromhome), "/h/.kvssl/");
}

TEST_F(SslFrameTest, ProfileDirectoryIsMadeForItsOwner) {
  load(kvssl_init);
  struct stat st {};
  ASSERT_EQ(stat((home / ".kvssl").c_str(), &st), 0);
  // The mask drops the file type and leaves the permissions: everything for the owner, nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(readparam(0), home.string() + "/.kvssl/");
  EXPECT_EQ(ssl_state.pubkeys, home.string() + "/.kvssl/pubkeys/");
}

TEST_F(SslFrameTest, RestrictionsKeepAMissingProfileDirectoryMissing) {
  // Has to be set before load, which is when the directory would be made.
  kvintdefs.restrictions = 1;
  load(kvssl_init);
  EXPECT_FALSE(std::filesystem::exists(home / ".kvssl"));
  // The path is still reported although nothing exists there.
  EXPECT_EQ(readparam(0), home.string() + "/.kvssl/");
}

TEST_F(SslFrameTest, KavriSslIsNeverCreated) {
  setenv("KAVRI_SSL", (home / "keys//").c_str(), 1);
  load(kvssl_init);
  EXPECT_EQ(readparam(0), (home / "keys/").string());
  // A directory named by the user is taken as given: it is not made, and no profile directory is
  // made in its stead.
  EXPECT_FALSE(std::filesystem::exists(home / "keys"));
  EXPECT_FALSE(std::filesystem::exists(home / ".kvssl"));
}

TEST_F(SslFrameTest, DescriptionAndVersionServices) {
  setenv("KAVRI_SSL", (home / "keys").c_str(), 1);
  load(kvssl_init);
  EXPECT_EQ(ifversion, 5018);
  EXPECT_EQ(version, 1008001);
  ASSERT_EQ(table->nconst, 1);
  EXPECT_STREQ(table->consts[0].name, "SSL_OK");
  // The services are not in numerical order, and the table has to keep exactly this sequence.
  const int order[] = {0, 1, 3, 4, 5, 6, 8, 10, 2, 12, 19, 17, 22};
  ASSERT_EQ(table->nsvc, 13);
  for (int i = 0; i < 13; ++i) EXPECT_EQ(table->svcs[i].code, order[i]);
  auto chk = reinterpret_cast<kvdsochkversionfn>(service(KVDSO_SVC_CHKVERSION));
  // 1 refuses and 0 accepts: 1008002 is newer than the module's own 1008001 and 999999 lies below
  // 1000000, while both ends of the range between pass.
  for (const int v : {999999, 1008002}) EXPECT_EQ(chk(v), 1) << v;
  for (const int v : {1000000, 1008001}) EXPECT_EQ(chk(v), 0) << v;
  auto minversion = reinterpret_cast<kvdsominversionfn>(service(KVDSO_SVC_MINVERSION));
  int v = 0;
  minversion(0, 0, &v);
  EXPECT_EQ(v, 1001000);
  minversion(1, 2014, &v);
  EXPECT_EQ(v, 1005000);
  // Reset so that the next call can be seen to leave the variable alone when it has no minimum to
  // report.
  v = 0;
  minversion(1, 1000, &v);
  EXPECT_EQ(v, 0);
  // Every entry of the published table is there: the runtime calls 10 to 19 by number.
  auto published = static_cast<void **>(service(KVDSO_SVC_INTERFACE));
  for (int n = 0; n <= 23; ++n) EXPECT_NE(published[n], nullptr) << n;
}

TEST_F(SslFrameTest, WrongParameterNumberStopsTheRoutine) {
  setenv("KAVRI_SSL", (home / "keys").c_str(), 1);
  load(kvssl_init);
  (++ctx.sp)->i = 11;
  EXPECT_EQ(callRoutine(0), KV_ST_REPORTED);
  // The slot of the first call now holds the value to be set, and the parameter number goes on top
  // of it.
  ctx.sp->p = nullptr;
  (++ctx.sp)->i = 0;  // ssl_dir is read only
  EXPECT_EQ(callRoutine(1), KV_ST_REPORTED);
}

}  // namespace

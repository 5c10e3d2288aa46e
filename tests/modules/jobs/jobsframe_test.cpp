// Tests of kvjobs' frame as the runtime sees it through the entry point: the table's
// routines, types, services and drivers, the version rules, the parameter table, the
// memory use of the types and the published entries that need no node link. Linked to
// the shared runtime, the only one in the process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "jobsfixture.h"
#include "jobsmod.h"

// Returns 0 on success and hands back the interface version, the module version and the table
// through its last three arguments. The tests below reach the module's services through that
// table.
extern "C" int kvjobs_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

// Each test gets a new fixture object, so the entry point runs again for every test in the same
// process and has to give a full table each time.
class JobsFrame : public ::testing::Test {
 protected:
  kvdsointer *table = nullptr;
  int ifversion = 0, version = 0;

  void SetUp() override {
    // Static, so the address handed over stays valid after SetUp returns. Its other members are
    // null, so an entry point that came to call one of them would crash here until it is filled
    // in.
    static kvnitable ni{};  // only what the entry point calls
    ni.getlocaledir = jobsfixture::nolocaledir;
    ASSERT_EQ(kvjobs_init(reinterpret_cast<const void *const *>(&ni), &ifversion, &version, &table), 0);
  }
  // Searches by code, not by position, so the order of the services is free. Tests use the result
  // without a null check, so the code asked for must be in the table.
  void *service(int code) const {
    for (int i = 0; i < table->nsvc; ++i)
      if (table->svcs[i].code == code) return table->svcs[i].value;
    return nullptr;
  }
  // The cast is unchecked: Fn must be the exact function type stored under that code.
  template <class Fn>
  Fn function(int code) const {
    return reinterpret_cast<Fn>(service(code));
  }
};

}  // namespace

TEST_F(JobsFrame, EntryPointReportsItsVersionsAndWholeTable) {
  EXPECT_EQ(ifversion, 5018);
  EXPECT_EQ(version, 2022009);
  EXPECT_EQ(table->nconst, 29);
  EXPECT_EQ(table->nfct, 115);
  EXPECT_EQ(table->nsvc, 13);
  // Asserted, not expected, because the next lines index three types.
  ASSERT_EQ(table->ntypes, 3);
  EXPECT_STREQ(table->types[0].name, "Model");
  EXPECT_STREQ(table->types[1].name, "Event");
  EXPECT_STREQ(table->types[2].name, "Kavri");
  auto *drivers = static_cast<kviodrvdef *>(service(KVDSO_SVC_IODRIVERS));
  const char *names[] = {"shmem", "mempipe", "rcmd", "ksrv", "kssh", "rmt"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(drivers[i].name, names[i]);
  // A null name ends the driver list, right after the six names in order.
  EXPECT_EQ(drivers[6].name, nullptr);
  // The number is carried in the pointer value itself, so it is converted and not dereferenced.
  EXPECT_EQ(reinterpret_cast<intptr_t>(service(KVDSO_SVC_LOWVERSION)), 2000000);
}

TEST_F(JobsFrame, VersionCheckAcceptsTheModulesRangeOnly) {
  auto check = function<kvdsochkversionfn>(KVDSO_SVC_CHKVERSION);
  // Both ends are inclusive: 2000000, the low version, and 2022009, the module's own, pass, while
  // one below and one above are refused.
  const struct {
    int version;
    int refused;
  } cases[] = {{1999999, 1}, {2000000, 0}, {2022009, 0}, {2022010, 1}};
  for (const auto &c : cases) EXPECT_EQ(check(c.version) != 0, c.refused != 0) << c.version;
}

TEST_F(JobsFrame, MinimalVersionRisesOnlyToTheFirstVersionKnowingTheCode) {
  auto minversion = function<kvdsominversionfn>(KVDSO_SVC_MINVERSION);
  // The version is changed in place and never lowered: code 1217 needs 2011000, so 2000000 rises
  // to it but 2012000 stays. Code 1050 and kind 2 leave even tiny values alone.
  const struct {
    int kind, code, before, after;
  } cases[] = {
      {0, 0, 0, 2009000},
      {0, 0, 2020000, 2020000},
      {1, 1369, 2016000, 2017000},
      {1, 1217, 2012000, 2012000},
      {1, 1217, 2000000, 2011000},
      {1, 1340, 0, 2010001},
      {1, 1346, 0, 2013000},
      {1, 1368, 0, 2015001},
      {1, 1371, 0, 2019000},
      {1, 1050, 5, 5},
      {2, 1371, 7, 7},
  };
  for (const auto &c : cases) {
    int v = c.before;
    minversion(c.kind, c.code, &v);
    EXPECT_EQ(v, c.after) << c.kind << "/" << c.code;
  }
}

TEST_F(JobsFrame, ParametersAreFoundByExactNameAndEnumerated) {
  auto find = function<kvdsofindparamfn>(KVDSO_SVC_FINDPARAM);
  auto next = function<kvdsonextparamfn>(KVDSO_SVC_NEXTPARAM);
  int type = 0;
  EXPECT_EQ(find("keepalive", &type, 0, nullptr, nullptr), 5);
  EXPECT_EQ(type, 3 | KVDSO_PAR_READ | KVDSO_PAR_WRITE);
  EXPECT_EQ(find("distverb", &type, 0, nullptr, nullptr), 4);
  EXPECT_EQ(type, 1 | KVDSO_PAR_WRITE);
  EXPECT_EQ(find("KeepAlive", &type, 0, nullptr, nullptr), -1);
  const char *name = nullptr, *descr = nullptr;
  // Takes a position and returns the following one; 0 means the end, so 11 is the last parameter.
  EXPECT_EQ(next(10, &name, &descr, &type), 11);
  EXPECT_STREQ(name, "defaultnode");
  EXPECT_EQ(next(11, &name, &descr, &type), 0);
}

TEST_F(JobsFrame, MemoryUseOfTheTypes) {
  auto memuse = function<kvdsomemusefn>(KVDSO_SVC_MEMUSE);
  EXPECT_EQ(memuse(nullptr, nullptr, 1, nullptr), 96);
  EXPECT_EQ(memuse(nullptr, nullptr, 2, nullptr), 32);
  EXPECT_EQ(memuse(nullptr, nullptr, 3, nullptr), 32);
  // One past the table's three types gives -1, not a size.
  EXPECT_EQ(memuse(nullptr, nullptr, 4, nullptr), -1);
}

TEST_F(JobsFrame, PublishedEntriesWithoutNodeLink) {
  // Published entries are known only by position, so moving one breaks callers; each cast must
  // repeat the entry's real signature.
  auto **published = static_cast<void **>(service(KVDSO_SVC_INTERFACE));
  auto post = reinterpret_cast<int (*)(void *, int, double)>(published[3]);
  auto nodeinfo = reinterpret_cast<int (*)(int *, int *, int *)>(published[8]);
  auto setdefnode = reinterpret_cast<int (*)(int)>(published[9]);
  auto postnode = reinterpret_cast<int (*)(int, int, int, double)>(published[7]);
  jobsctx c;
  c.jobid = 9;
  EXPECT_EQ(post(&c, 1, 0.5), 11);     // below 2
  // 70000 does not fit in 16 bits, so the check on cls below also shows that the class is not cut
  // short. The sender comes from the context's jobid.
  EXPECT_EQ(post(&c, 70000, 0.5), 0);  // no upper bound
  evtfields f{};
  ASSERT_TRUE(c.queue.take(&f));
  EXPECT_EQ(f.fromid, 9);
  EXPECT_EQ(f.cls, 70000u);
  int job = -1;
  EXPECT_EQ(nodeinfo(&job, nullptr, nullptr), 1);  // not a run thread
  EXPECT_EQ(setdefnode(0), -1);
  EXPECT_EQ(postnode(1, 1, 5, 0.0), 11);
}

TEST(JobsModPar, ItemsAreRemovedWhateverTheirValuesHold) {
  // The item goes together with one neighbouring comma. A comma inside quotes does not separate
  // items, and a backslash keeps a double quote from closing the value. A quote left open runs to
  // the end, so removing B there takes C=3 too. Names match whole, so N leaves XN alone, and outer
  // blanks go even when nothing is found.
  const struct {
    const char *text, *name, *rest;
  } cases[] = {
      {"A=1,N=2,B=3", "N", "A=1,B=3"},
      {"N=2", "N", ""},
      {"A=1,N=2", "N", "A=1"},
      {"A='x,y',N=2", "A", "N=2"},
      {"A=1,N='p,q'", "N", "A=1"},
      {"A=1,B=\"q\\\",r\",C=3", "B", "A=1,C=3"},
      {"A=1,B=\"open,C=3", "B", "A=1"},
      {"  A=1  ", "Z", "A=1"},
      {"   ", "A", ""},
      {"XN=1,N=2", "N", "XN=1"},
      {"N= 'a,b',M=1", "N", "M=1"},
  };
  for (const auto &c : cases) EXPECT_EQ(jobswithoutitem(c.text, c.name), c.rest) << c.text << " - " << c.name;
}

TEST(JobsModPar, StringValuesAreQuotedToReadBackWhole) {
  EXPECT_EQ(jobsquotedvalue(nullptr), "''");
  EXPECT_EQ(jobsquotedvalue(""), "''");
  EXPECT_EQ(jobsquotedvalue("plain"), "'plain'");
  // An equals sign or a quote in the value switches it to double quotes; the equals sign gets a
  // backslash only after a word character.
  EXPECT_EQ(jobsquotedvalue("a=b"), "\"a\\=b\"");
  EXPECT_EQ(jobsquotedvalue("=a"), "\"=a\"");  // not after a word character
  EXPECT_EQ(jobsquotedvalue("it's \"x\""), "\"it's \\\"x\\\"\"");
  EXPECT_EQ(jobsquotedvalue(std::string(2040, 'v').c_str()).size(), 2042u);
  // An empty result means too long, which cannot be confused with an empty value, given as two
  // quotes.
  EXPECT_EQ(jobsquotedvalue(std::string(2041, 'v').c_str()), "");
  // The double-quoted form has the lower limit: 2037 letters, the apostrophe and two quotes make
  // 2040, and one letter more is refused, though a plain value may reach 2042.
  EXPECT_EQ(jobsquotedvalue((std::string(2037, 'v') + "'").c_str()).size(), 2040u);
  EXPECT_EQ(jobsquotedvalue((std::string(2038, 'v') + "'").c_str()), "");
}

// The frame of kvsystem: entry point, description table, version services, the memory
// service, the published table and the execution allow-list.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "kvsystem.h"
#include "sysfixture.h"

using SysFrameTest = SysTest;

// Pins the counts, some positions and the order of the description table. Other tests rely on
// these positions: they fetch the published table as svcs[4], which is the entry with code 5,
// since 5 comes before 4 in the order below.
TEST_F(SysFrameTest, EntryPointGivesVersionsAndTable) {
  EXPECT_EQ(ifversion, 5022);
  EXPECT_EQ(version, 2018002);
  EXPECT_EQ(table->nconst, 42);
  EXPECT_STREQ(table->consts[0].name, "SYS_TYP");
  EXPECT_STREQ(table->consts[15].name, "SYS_NOW");
  EXPECT_STREQ(table->consts[24].name, "SYS_PID");
  EXPECT_STREQ(table->consts[41].name, "REG_ONCE");
  EXPECT_EQ(table->consts[9].type, 4);  // SYS_UP is a boolean
  EXPECT_EQ(table->nfct, 369);
  EXPECT_EQ(table->ntypes, 6);
  EXPECT_STREQ(table->types[0].name, "text");
  EXPECT_EQ(table->types[0].flags, 0x183);
  const int order[] = {0, 1, 2, 3, 5, 4, 8, 10, 12, 19, 17, 22};
  ASSERT_EQ(table->nsvc, 12);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(table->svcs[i].code, order[i]);
  // Codes may repeat but must not decrease, so a new routine has to be inserted at its place by
  // code.
  for (int i = 1; i < table->nfct; ++i) EXPECT_LE(table->fcts[i - 1].code, table->fcts[i].code);
}

TEST_F(SysFrameTest, VersionCheckAcceptsFrom1008000To2018002) {
  struct Case {
    int version, refused;
  };
  // Both limits are inclusive, and each is tested with its nearest refused neighbour. The function
  // returns 1 for a refused version and 0 for an accepted one.
  for (const Case k : {Case{1007999, 1}, Case{1008000, 0}, Case{2018002, 0}, Case{2018003, 1}})
    EXPECT_EQ(syschkversion(k.version), k.refused) << k.version;
}

TEST_F(SysFrameTest, LowestVersionPerRoutineCode) {
  struct Case {
    int kind, code, before, after;
  };
  // The version is only ever raised here: code 1593 lifts 2005001 to 2009000 but leaves 2010000
  // alone. Code 1300 sets no minimum, and under kind 2 the code 1593 has no effect.
  for (const Case k :
       {Case{1, 1593, 2005001, 2009000}, Case{1, 1593, 2010000, 2010000}, Case{0, 0, 1, 2000000}, Case{1, 1300, 5, 5},
        Case{1, 1561, 0, 2001000}, Case{1, 1357, 0, 2007000}, Case{1, 1705, 0, 2015000}, Case{2, 1593, 7, 7}}) {
    int v = k.before;
    sysversionof(k.kind, k.code, &v);
    EXPECT_EQ(v, k.after) << k.kind << " " << k.code;
  }
}

TEST_F(SysFrameTest, MemoryUseByKind) {
  systext *shorttext = text("1234567"), *longtext = text("12345678");
  struct Case {
    int kind;
    void *obj;
    int64_t bytes;
  };
  // The size jumps from 24 to 49 between seven and eight bytes of text, which pins the length at
  // which storage changes. The other kinds need no object, and the unknown kind 7 gives -1.
  for (const Case k : {Case{1, shorttext, 24}, Case{1, longtext, 49}, Case{2, nullptr, 8}, Case{3, nullptr, 8},
                       Case{4, nullptr, 16}, Case{6, nullptr, 16}, Case{7, nullptr, -1}})
    EXPECT_EQ(sysmemuse(&ctx, c, k.kind, k.obj), k.bytes) << k.kind;
  ASSERT_EQ(syssetenvpriv(&ctx, c, "NAME", "value"), 0);
  // The sum follows the table's capacity at 8 bytes a slot and has no term for the two texts still
  // alive. The private variable adds 4 + 5 bytes for its name and value, and 2 more.
  const int64_t expected = static_cast<int64_t>(sizeof(syscontext)) + 8 + 8 * c->tm.capacity + 2048 + 4 + 5 + 2;
  EXPECT_EQ(sysmemuse(&ctx, c, 0, nullptr), expected);
  txtrelease(c, shorttext);
  txtrelease(c, longtext);
}

TEST_F(SysFrameTest, PublishedTableAnswersFailureValuesWithoutWhatTheyNeed) {
  auto *const *entries = static_cast<void *const *>(table->svcs[4].value);
  // The table is read as a plain array of pointers, so a new entry that is not pointer-sized would
  // break this loop.
  for (int i = 0; i < KVSYS_NBENTRIES; ++i) EXPECT_NE(entries[i], nullptr) << i;
  auto *pub = static_cast<const kvsys_table *>(table->svcs[4].value);
  // No per-run context, no command: nothing runs.
  EXPECT_EQ(pub->runcmd(&ctx, nullptr, "true"), KVSYS_NOTRUN);
  EXPECT_EQ(pub->runcmd(&ctx, c, nullptr), KVSYS_NOTRUN);
  // No private variable: the process environment as it is.
  EXPECT_EQ(pub->envblockop(&ctx, c, nullptr), nullptr);
  int y, m, d;
  // y, m and d are left unset because the call must fail before they matter.
  EXPECT_EQ(pub->datefields(&ctx, c, nullptr, &y, &m, &d), -1);
  EXPECT_EQ(pub->dateset(&ctx, c, nullptr, 2020, 1, 1), -1);
  const char *argv[] = {"true", nullptr};
  EXPECT_EQ(pub->runargv(&ctx, nullptr, argv), KVSYS_NOTRUN);
  EXPECT_EQ(pub->runargv(&ctx, c, nullptr), KVSYS_NOTRUN);
}

TEST_F(SysFrameTest, PublishedTextEntries) {
  auto *pub = static_cast<const kvsys_table *>(table->svcs[4].value);
  auto textbuf = pub->textbuf;
  auto textlen = pub->textlen;
  auto textchars = pub->textchars;
  auto textcharsany = pub->textcharsany;
  systext *t = text("abcde");
  auto *pt = reinterpret_cast<kvsystext *>(t);
  // A visible fill character shows the padding that lengthening from 5 to 9 adds.
  c->fillchar = '-';
  char *p = textbuf(&ctx, c, pt, 9);
  ASSERT_NE(p, nullptr);
  // Ten bytes are compared so that the terminating zero after the nine characters is checked too.
  EXPECT_EQ(std::string(p, 10), std::string("abcde----\0", 10));
  EXPECT_EQ(textlen(&ctx, c, pt), 9);
  p = textbuf(&ctx, c, pt, 2);  // truncates
  EXPECT_STREQ(p, "ab");
  EXPECT_EQ(textlen(&ctx, c, nullptr), 0);
  EXPECT_EQ(textbuf(&ctx, c, nullptr, 3), nullptr);
  // The constant is made after the truncation, so it holds "ab". textchars refuses constants with
  // a null pointer, textcharsany reads them, and textbuf refuses them with a message.
  auto *k = static_cast<systext *>(txtcreate(&ctx, c, t, 0x2000));
  EXPECT_EQ(textchars(&ctx, c, reinterpret_cast<kvsystext *>(k)), nullptr);
  EXPECT_STREQ(textcharsany(&ctx, c, reinterpret_cast<kvsystext *>(k)), "ab");
  const std::string shown =
      messages([&] { EXPECT_EQ(textbuf(&ctx, c, reinterpret_cast<kvsystext *>(k), 4), nullptr); });
  EXPECT_EQ(shown, "SYSTEM: Trying to modify a constant.\n");
  txtrelease(c, k);
  txtrelease(c, t);
}

// The allow-list is read from the process environment and is reached without a run context, so it
// could carry over between tests. TearDown therefore unloads the module state and clears the
// variable. The process id in the directory name keeps parallel test processes apart.
class AllowListTest : public SysTest {
 protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kvsys_allow_" + std::to_string(getpid()));
  void SetUp() override {
    SysTest::SetUp();
    std::filesystem::create_directories(dir / "bin");
    // Both files have the same content, so only the modes set below can make the list treat them
    // differently.
    for (const char *name : {"prog", "data"}) std::ofstream(dir / name) << "#!/bin/sh\n";
    chmod((dir / "prog").c_str(), 0755);
    chmod((dir / "data").c_str(), 0644);
  }
  void TearDown() override {
    sysunload();
    unsetenv("KAVRI_EXECPATH");
    std::filesystem::remove_all(dir);
    SysTest::TearDown();
  }
};

TEST_F(AllowListTest, EmptyItemsGiveAnEmptyList) {
  // Two separators enclose three empty items, and none of them becomes an entry.
  setenv("KAVRI_EXECPATH", ";;", 1);
  EXPECT_EQ(sysrestrict(0x4), 0);
  EXPECT_EQ(sysallowcount(), 0);
}

TEST_F(AllowListTest, DirectoriesEndInASlashProgramsNeedAnExecuteBit) {
  // Of the four items two remain: the directory, which gains a slash, and the executable file. The
  // file without an execute bit and the missing path are dropped without an error.
  const std::string value = (dir / "bin").string() + ";" + (dir / "prog").string() + ";" + (dir / "data").string() +
                            ";" + (dir / "nosuch").string();
  setenv("KAVRI_EXECPATH", value.c_str(), 1);
  EXPECT_EQ(sysrestrict(0x44), 0);
  ASSERT_EQ(sysallowcount(), 2);
  EXPECT_EQ(std::string(sysallowentry(0)), (dir / "bin").string() + "/");
  EXPECT_EQ(std::string(sysallowentry(1)), (dir / "prog").string());
}

TEST_F(AllowListTest, WithoutTheExecutionRestrictionNothingIsRead) {
  setenv("KAVRI_EXECPATH", dir.c_str(), 1);
  // 0x40 lacks the 0x4 bit used in the tests above. The variable names an existing directory, so a
  // count of 0 shows that it was not read.
  EXPECT_EQ(sysrestrict(0x40), 0);
  EXPECT_EQ(sysallowcount(), 0);
}

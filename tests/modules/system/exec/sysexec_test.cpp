// kvsystem's started programs where no model reaches: the allow-list check by itself, the
// environment block of entry 6, the program entries 2 and 14 as other modules call them,
// a run stopped from another thread, and the pipe driver's table of write ends. Runs
// under ThreadSanitizer with the other threaded tests.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kvsystem.h"
#include "modules/system/sysexec.h"
#include "tests/modules/system/sysfixture.h"

namespace {

namespace fs = std::filesystem;

class ExecTest : public SysTest {
 protected:
  void TearDown() override {
    sysrestrict(0);
    unsetenv("KAVRI_EXECPATH");
    SysTest::TearDown();
  }
  const fs::path outfile = fs::temp_directory_path() / ("kvsys_execout_" + std::to_string(getpid()));
  std::string outsofar() const {
    std::ifstream in(outfile, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // What a run printed on the model's output stream (a file here) and as messages.
  template <class F>
  std::pair<std::string, std::string> captured(F fn) {
    const fs::path &file = outfile;
    EXPECT_GE(kvmod_ni()->openfile(&ctx, F_OUTPUT, file.c_str()), 0);
    ::testing::internal::CaptureStderr();
    fn();
    std::string err = ::testing::internal::GetCapturedStderr();
    kvmod_ni()->closefile(&ctx, F_OUTPUT);
    std::string out = outsofar();
    fs::remove(file);
    return {out, err};
  }
};

// ---- The allow-list ----

class AllowListCheckTest : public ExecTest {
 protected:
  fs::path dir = fs::temp_directory_path() / ("kvsys_exec_" + std::to_string(getpid()));

  void SetUp() override {
    ExecTest::SetUp();
    fs::create_directories(dir / "bin" / "sub");
    fs::create_directories(dir / "my dir");
    fs::create_directories(dir / "other");
    for (const fs::path &p : {dir / "bin" / "tool", dir / "my dir" / "tool", dir / "other" / "tool"}) {
      std::ofstream(p) << "x";
      chmod(p.c_str(), 0755);
    }
    std::ofstream(dir / "bin" / "data") << "x";
    chmod((dir / "bin" / "data").c_str(), 0644);
  }
  void TearDown() override {
    fs::remove_all(dir);
    ExecTest::TearDown();
  }
  // The command sysexeccheck gives under the list, or "refused".
  std::string check(const std::string &execpath, const char *command, int whole) {
    setenv("KAVRI_EXECPATH", execpath.c_str(), 1);
    sysrestrict(0x4);
    char *run = sysexeccheck(&ctx, command, whole);
    std::string result = run ? run : "refused";
    if (run && run != command) std::free(run);
    return result;
  }
};

TEST_F(AllowListCheckTest, AFileEntryMatchesItsTrailingComponentsExactly) {
  const std::string tool = (dir / "bin" / "tool").string();
  const struct {
    std::string name;
    bool runs;
  } cases[] = {
      {"tool", true}, {"bin/tool", true}, {tool, true},           {"xtool", false},    {"TOOL", false},
      {"ol", false},  {"/tool", false},   {"../bin/tool", false}, {"tool.exe", false}, {"bin//tool", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(check(tool, c.name.c_str(), 1), c.runs ? tool : "refused") << c.name;
    EXPECT_EQ(check(tool, (c.name + " -x 3").c_str(), 0), c.runs ? tool + " -x 3" : "refused") << c.name;
  }
}

TEST_F(AllowListCheckTest, ADirectoryEntryOffersProgramFilesInsideIt) {
  const std::string bin = (dir / "bin").string();
  const struct {
    const char *name;
    std::string runs;  // empty: refused
  } cases[] = {
      {"tool", bin + "/tool"},
      {"./tool", bin + "/tool"},
      {"sub/../tool", bin + "/tool"},
      {"../bin/tool", ""},  // climbs out of the entry on the way
      {"../other/tool", ""},
      {"sub", ""},   // a directory
      {"data", ""},  // no execute bit
      {"missing", ""},
      {"TOOL", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(check(bin, c.name, 1), c.runs.empty() ? "refused" : c.runs) << c.name;
}

TEST_F(AllowListCheckTest, EntriesAreTriedInOrderAndPathsWithSpacesAreQuoted) {
  const std::string list = (dir / "my dir").string() + ";" + (dir / "bin").string();
  const std::string spaced = (dir / "my dir" / "tool").string();
  EXPECT_EQ(check(list, "tool a\"b c", 0), "\"" + spaced + "\" a\"b c");
  EXPECT_EQ(check(list, "tool", 1), spaced);
  EXPECT_EQ(check(list, "\"tool\"  x", 0), "\"" + spaced + "\"  x");  // the name as the splitter reads it
  EXPECT_EQ(check(list, "enc:utf8,tool x", 0), "enc:utf8,\"" + spaced + "\" x");
}

TEST_F(AllowListCheckTest, AnEmptyListOrCommandRefusesAndNoRestrictionPassesAll) {
  EXPECT_EQ(check("", "tool", 0), "refused");
  EXPECT_EQ(check((dir / "bin").string(), "", 0), "refused");
  EXPECT_EQ(check((dir / "bin").string(), "   ", 0), "refused");
  sysrestrict(0);
  const char *command = "anything at all";
  EXPECT_EQ(sysexeccheck(&ctx, command, 0), command);
}

TEST_F(AllowListCheckTest, ABadEncodingPrefixIsReportedAndRefused) {
  std::string result;
  const std::string shown = messages([&] { result = check((dir / "bin").string(), "enc:nosuchenc,tool", 0); });
  EXPECT_EQ(result, "refused");
  EXPECT_EQ(shown, "SYSTEM: encoding `nosuchenc' not supported\n");
}

// ---- The environment block ----

TEST_F(ExecTest, TheEnvironmentBlockMergesTheRunsVariables) {
  setenv("KVTEST_KEEP", "1", 1);
  setenv("KVTEST_HIDE", "2", 1);
  setenv("KVTEST_OVER", "3", 1);
  auto op = kSysPublished.envblockop;
  EXPECT_EQ(op(&ctx, c, nullptr), nullptr);  // nothing private: the process environment
  ASSERT_EQ(syssetenvpriv(&ctx, c, "KVTEST_HIDE", ""), 0);
  ASSERT_EQ(syssetenvpriv(&ctx, c, "KVTEST_OVER", "new"), 0);
  ASSERT_EQ(syssetenvpriv(&ctx, c, "KVTEST_ADD", "a=b"), 0);
  ASSERT_EQ(syssetenvpriv(&ctx, c, "kvtest_keep", "other case"), 0);
  auto **block = static_cast<char **>(op(&ctx, c, nullptr));
  ASSERT_NE(block, nullptr);
  std::vector<std::string> entries;
  for (char **e = block; *e; ++e) entries.emplace_back(*e);
  auto has = [&](const std::string &e) { return std::find(entries.begin(), entries.end(), e) != entries.end(); };
  EXPECT_TRUE(has("KVTEST_KEEP=1"));
  EXPECT_TRUE(has("kvtest_keep=other case"));
  EXPECT_TRUE(has("KVTEST_OVER=new"));
  EXPECT_TRUE(has("KVTEST_ADD=a=b"));
  EXPECT_FALSE(has("KVTEST_OVER=3"));
  for (const std::string &e : entries) EXPECT_NE(e.rfind("KVTEST_HIDE=", 0), 0u) << e;
  EXPECT_EQ(op(&ctx, c, block), nullptr);  // freed
  unsetenv("KVTEST_KEEP");
  unsetenv("KVTEST_HIDE");
  unsetenv("KVTEST_OVER");
}

// ---- Programs through the published entries ----

TEST_F(ExecTest, EntryTwoRunsACommandLineAndGivesItsExitCode) {
  auto run = kSysPublished.runcmd;
  int code = -1;
  const std::string command = std::string(KVSYS_PROG) + " -o out -e err -x 3";
  const auto [out, err] = captured([&] { code = run(&ctx, c, command.c_str()); });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");
  EXPECT_EQ(run(&ctx, c, nullptr), KVSYS_NOTRUN);
  EXPECT_EQ(run(&ctx, c, ""), KVSYS_NOTRUN);
  EXPECT_EQ(run(&ctx, nullptr, command.c_str()), KVSYS_NOTRUN);
}

TEST_F(ExecTest, EntryFourteenHandsTheVectorOverWithoutAShell) {
  auto run = kSysPublished.runargv;
  const char *argv[] = {KVSYS_PROG, "-a", "a b", "", "x\"y", "dir\\", "$HOME;", nullptr};
  int code = -1;
  const auto [out, err] = captured([&] { code = run(&ctx, c, argv); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "[a b]\n[]\n[x\"y]\n[dir\\]\n[$HOME;]\n");
  const char *quoted[] = {"kvsys\"prog", nullptr};
  EXPECT_EQ(run(&ctx, c, quoted), KVSYS_NOTRUN);
  const char *empty[] = {"", nullptr};
  EXPECT_EQ(run(&ctx, c, empty), KVSYS_NOTRUN);
  EXPECT_EQ(run(&ctx, c, nullptr), KVSYS_NOTRUN);
}

TEST_F(ExecTest, OutputLeftInThePipeIsReadToTheEnd) {
  auto run = kSysPublished.runcmd;
  const std::string command = std::string(KVSYS_PROG) + " -b 3000";  // far more than a pipe holds
  const auto [out, err] = captured([&] { EXPECT_EQ(run(&ctx, c, command.c_str()), 0); });
  EXPECT_EQ(out.size(), 3000u * 64 + 4);
  EXPECT_EQ(out.substr(out.size() - 4), "end\n");
}

TEST_F(ExecTest, OutputIsFlushedWhileTheProgramRuns) {
  auto run = kSysPublished.runcmd;
  const std::string command = std::string(KVSYS_PROG) + " -o first -s 4000 -o second";
  bool seenmidway = false;
  const auto [out, err] = captured([&] {
    std::thread reader([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
      while (!seenmidway && std::chrono::steady_clock::now() < until) {
        seenmidway = outsofar() == "first\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    EXPECT_EQ(run(&ctx, c, command.c_str()), 0);
    reader.join();
  });
  EXPECT_TRUE(seenmidway);
  EXPECT_EQ(out, "first\nsecond\n");
}

TEST_F(ExecTest, OutputIsDecodedFromTheEncodingThePrefixNames) {
  auto run = kSysPublished.runcmd;
  const std::string latin1 = "enc:iso-8859-1," + std::string(KVSYS_PROG) + " -o \xe9t\xe9 -e \xe0";
  auto [out, err] = captured([&] { EXPECT_EQ(run(&ctx, c, latin1.c_str()), 0); });
  EXPECT_EQ(out, "\xc3\xa9t\xc3\xa9\n");
  EXPECT_EQ(err, "\xc3\xa0\n");
  // A character cut by the end of a 512-byte read is completed by the next one.
  const std::string cut(511, 'a');
  const std::string utf8 = "enc:utf8," + std::string(KVSYS_PROG) + " -o " + cut + "\xc3\xa9";
  std::tie(out, err) = captured([&] { EXPECT_EQ(run(&ctx, c, utf8.c_str()), 0); });
  EXPECT_EQ(out, cut + "\xc3\xa9\n");
}

TEST_F(ExecTest, AMissingProgramGives255AndTheSystemsText) {
  auto run = kSysPublished.runcmd;
  int code = 0;
  const auto [out, err] = captured([&] { code = run(&ctx, c, "/nonexistent/kvsys_none -x 1"); });
  EXPECT_EQ(code, 255);
  EXPECT_EQ(err, "SYSTEM: The operating system failed to execute the command: No such file or directory\n");
}

// The time a call took while another thread asked the run to stop after 300 ms.
template <class F>
std::chrono::steady_clock::duration stoppedafter(kvmodel *model, F call) {
  __atomic_store_n(&model->running, 1, __ATOMIC_RELEASE);
  std::thread stopper([model] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    KVDAstoprunmod(model);
  });
  const auto start = std::chrono::steady_clock::now();
  call();
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  __atomic_store_n(&model->running, 0, __ATOMIC_RELEASE);
  return took;
}

TEST_F(ExecTest, AStopRequestKillsTheProgramWithinASecond) {
  auto run = kSysPublished.runcmd;
  const std::string command = std::string(KVSYS_PROG) + " -s 30000";
  int code = 0;
  EXPECT_LT(stoppedafter(model.get(), [&] { code = run(&ctx, c, command.c_str()); }), std::chrono::milliseconds(2500));
  EXPECT_EQ(code, 1);
}

TEST_F(ExecTest, SystemStoppedLeavesOneInTheStatusWord) {
  const std::string command = std::string(KVSYS_PROG) + " -s 30000";
  pushText(command.c_str());
  EXPECT_LT(stoppedafter(model.get(), [&] { EXPECT_EQ(run(1003), 0); }), std::chrono::milliseconds(2500));
  EXPECT_EQ(c->status, 1);
  EXPECT_EQ(depth(), 0);
}

TEST_F(ExecTest, APipeCloseWaitingForItsProgramIsStoppedToo) {
  const std::string command = std::string(KVSYS_PROG) + " -s 30000";
  kvopeninfo info{};
  int enc = 0, bufkb = 2;
  void *h = reinterpret_cast<kviodrv_openfn>(kPipeDriverOps[0].value)(&ctx, &info, command.c_str(), &enc, &bufkb);
  ASSERT_NE(h, nullptr);
  int code = 0;
  auto close = reinterpret_cast<kviodrv_closefn>(kPipeDriverOps[1].value);
  EXPECT_LT(stoppedafter(model.get(), [&] { code = close(&ctx, h, info.mode); }), std::chrono::milliseconds(2500));
  EXPECT_EQ(code, 1);
}

TEST_F(ExecTest, APipeReadWaitingForOutputIsStoppedToo) {
  const std::string command = std::string(KVSYS_PROG) + " -s 30000";
  kvopeninfo info{};
  int enc = 0, bufkb = 2;
  void *h = reinterpret_cast<kviodrv_openfn>(kPipeDriverOps[0].value)(&ctx, &info, command.c_str(), &enc, &bufkb);
  ASSERT_NE(h, nullptr);
  char buf[16];
  int got = 0;
  auto read = reinterpret_cast<kviodrv_readfn>(kPipeDriverOps[2].value);
  EXPECT_LT(stoppedafter(model.get(), [&] { got = read(&ctx, h, buf, sizeof buf); }), std::chrono::milliseconds(2500));
  EXPECT_EQ(got, -1);
  EXPECT_EQ(reinterpret_cast<kviodrv_closefn>(kPipeDriverOps[1].value)(&ctx, h, info.mode), 1);  // killed
}

// ---- The pipe driver's table ----

kviodrv_openfn pipeopenop() { return reinterpret_cast<kviodrv_openfn>(kPipeDriverOps[0].value); }
kviodrv_closefn pipecloseop() { return reinterpret_cast<kviodrv_closefn>(kPipeDriverOps[1].value); }
kviodrv_readfn pipereadop() { return reinterpret_cast<kviodrv_readfn>(kPipeDriverOps[2].value); }
kviodrv_writefn pipewriteop() { return reinterpret_cast<kviodrv_writefn>(kPipeDriverOps[3].value); }

TEST_F(ExecTest, SixteenWriteEndsFillTheTableAndCloseGivesThemBack) {
  const std::string command = std::string(KVSYS_PROG) + " -c";
  std::vector<std::pair<void *, int>> open;
  for (int k = 0; k < 17; ++k) {
    kvopeninfo info{};
    info.mode = 0x10000;
    int enc = 0, bufkb = 2;
    void *h = pipeopenop()(&ctx, &info, command.c_str(), &enc, &bufkb);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(info.mode >> 16, k < 16 ? k + 1 : 0) << k;  // the slot number in place of the request
    open.emplace_back(h, info.mode);
  }
  // Each close takes its own write end back from the table: the echo ends, code 0.
  for (auto &[h, mode] : open) EXPECT_EQ(pipecloseop()(&ctx, h, mode), 0);
  kvopeninfo info{};
  info.mode = 0x10000;
  int enc = 0, bufkb = 2;
  void *h = pipeopenop()(&ctx, &info, command.c_str(), &enc, &bufkb);
  EXPECT_EQ(info.mode >> 16, 1);  // free again
  EXPECT_EQ(pipecloseop()(&ctx, h, info.mode), 0);
}

TEST_F(ExecTest, OpenpipeWithEveryWriteEndTakenReportsTooManyPipes) {
  // openpipe reaches the driver by its name, as a model's open does.
  ASSERT_LE(KVDAregstatdso("kvsystem", kvsystem_init), 1);
  const std::string command = std::string(KVSYS_PROG) + " -c";
  std::vector<std::pair<void *, int>> open;
  for (int k = 0; k < 16; ++k) {
    kvopeninfo info{};
    info.mode = 0x10000;
    int enc = 0, bufkb = 2;
    void *h = pipeopenop()(&ctx, &info, command.c_str(), &enc, &bufkb);
    ASSERT_NE(h, nullptr);
    open.emplace_back(h, info.mode);
  }
  int flags = F_INPUT;
  const int before = kvmod_ni()->getstreaminfo(&ctx, &flags, nullptr, nullptr, nullptr, nullptr);
  pushText(command.c_str());
  int status = 0;
  const std::string shown = messages([&] { status = run(1016); });
  EXPECT_EQ(status, 13);
  EXPECT_EQ(shown, "SYSTEM: Too many pipes.\n");
  flags = F_INPUT;
  EXPECT_EQ(kvmod_ni()->getstreaminfo(&ctx, &flags, nullptr, nullptr, nullptr, nullptr), before);  // closed again
  for (auto &[h, mode] : open) EXPECT_EQ(pipecloseop()(&ctx, h, mode), 0);
}

TEST_F(ExecTest, WritingToAProgramThatHasEndedGivesEpipe) {
  const std::string command = std::string(KVSYS_PROG) + " -x 4";
  kvopeninfo info{};
  info.mode = F_OUTPUT;
  int enc = 0, bufkb = 2;
  void *h = pipeopenop()(&ctx, &info, command.c_str(), &enc, &bufkb);
  ASSERT_NE(h, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int result = 0;
  for (int k = 0; k < 5 && result >= 0; ++k) result = pipewriteop()(&ctx, h, "data\n", 5);
  EXPECT_EQ(result, -1);
  char buf[8];
  EXPECT_EQ(pipereadop()(&ctx, h, buf, sizeof buf), 0);  // it wrote nothing
  EXPECT_EQ(pipecloseop()(&ctx, h, info.mode), 4);
}

TEST_F(ExecTest, ARefusedOrEmptyCommandOpensNothing) {
  kvopeninfo info{};
  int enc = 0, bufkb = 2;
  EXPECT_EQ(pipeopenop()(&ctx, &info, "", &enc, &bufkb), nullptr);
  EXPECT_EQ(pipeopenop()(&ctx, &info, "   ", &enc, &bufkb), nullptr);
  EXPECT_EQ(pipeopenop()(&ctx, &info, "/nonexistent/kvsys_none", &enc, &bufkb), nullptr);
  setenv("KAVRI_EXECPATH", "", 1);
  sysrestrict(0x4);
  EXPECT_EQ(pipeopenop()(&ctx, &info, KVSYS_PROG, &enc, &bufkb), nullptr);
}

}  // namespace

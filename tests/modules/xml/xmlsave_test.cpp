// kvxml's saves as outside programs see them: every XML and JSON file the model cases
// expect the writers to produce is read by python3's own readers (both XML ones take
// namespaces), and a save that fails part way (the file size limit of the process
// reached) leaves the old file as it was and no other file beside it.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string kCases = std::string(KAVRI_TEST_SOURCE_DIR) + "/models/xml/";

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = ::opendir(dir.c_str())) {
    while (const dirent *e = ::readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

std::string contents(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool endswith(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Runs a program with its arguments (no shell) in dir, with an optional file size limit:
// its exit status, -1 when it did not end normally.
int run(const std::vector<std::string> &argv, const std::string &dir = ".", rlim_t sizelimit = RLIM_INFINITY) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (sizelimit != RLIM_INFINITY) {
      ::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit then fails with EFBIG
      const rlimit limit{sizelimit, sizelimit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(XmlSave, OutsideReadersReadWhatTheWritersProduce) {
  if (run({"python3", "-c", ""}) != 0) GTEST_SKIP() << "no python3";
  int checked = 0;
  for (const std::string &folder : entries(kCases)) {
    if (!endswith(folder, ".files")) continue;
    for (const std::string &file : entries(kCases + folder)) {
      const std::string path = kCases + folder + "/" + file;
      const std::string text = contents(path);
      std::string reader;
      if (endswith(file, ".json"))
        reader = "import json,sys; json.load(open(sys.argv[1], encoding='utf-8'))";
      else if (endswith(file, ".xml") && !text.empty() && text[0] == '<')  // not a file kept as it was
        reader =
            "import xml.dom.minidom,xml.etree.ElementTree,sys; xml.dom.minidom.parse(sys.argv[1]); "
            "xml.etree.ElementTree.parse(sys.argv[1])";
      else
        continue;
      EXPECT_EQ(run({"python3", "-c", reader, path}), 0) << path;
      ++checked;
    }
  }
  EXPECT_GE(checked, 10);
}

class XmlSaveFailure : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    char pattern[] = "/tmp/kvxml_save_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { run({"rm", "-rf", dir}); }
  void write(const std::string &name, const std::string &text) { std::ofstream(dir + "/" + name) << text; }
};

// A document of some MB saved by both writers under a limit of 64 KB per file.
TEST_F(XmlSaveFailure, OldFileStaysAndNothingIsLeftBeside) {
  write("big.kav",
        "model big\n"
        "uses \"kvxml\"\n"
        "declarations\n"
        "  d: xmldoc\n"
        "  r, n: integer\n"
        "end-declarations\n"
        "r := addnode(d, 0, XML_LASTCHILD, XML_ELT, \"r\")\n"
        "forall(i in 1..100000) n := addnode(d, r, \"v\", \"value \" + i)\n"
        "setparam(\"ioctrl\", true)\n"
        "save(d, \"out.xml\")\n"
        "writeln(getparam(\"iostatus\") <> 0)\n"
        "jsonsave(d, \"out.json\")\n"
        "writeln(getparam(\"iostatus\") <> 0)\n"
        "end-model\n");
  write("out.xml", "old xml\n");
  write("out.json", "old json\n");
  const std::string kavri = std::string(KAVRI_TEST_BINARY_DIR) + "/bin/kavri";
  EXPECT_EQ(run({kavri, "big.kav"}, dir, 64 * 1024), 0);
  EXPECT_EQ(contents(dir + "/out.xml"), "old xml\n");
  EXPECT_EQ(contents(dir + "/out.json"), "old json\n");
  const std::vector<std::string> names = entries(dir);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"big.kav", "out.xml", "out.json"}));
}

}  // namespace

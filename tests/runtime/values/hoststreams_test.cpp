// Names of what a host hands to its models (callbacks, descriptors), end to end through
// the host interface: a model compiled and run by a host names them, or makes some up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kvda.h"
#include "support/rtdir.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// What the host function saw.
struct Calls {
  int count = 0;
  std::string written;
};

int hostwrite(kvmodel *, void *value, char *data, int length) {
  auto *calls = static_cast<Calls *>(value);
  ++calls->count;
  calls->written.append(data, static_cast<size_t>(length));
  return 0;
}

int hostfrom(kvcbstream *cbs, void *value, const char *, int, void *) {
  ++static_cast<Calls *>(value)->count;
  return KVDAcb_sendint(cbs, 42, 1) == 1 ? 0 : 1;
}

class HostStreams : public kvtest::RuntimeDir {
 protected:
  // Compiles and loads a model; false with the messages on failure.
  bool load(const std::string &text) {
    if (compiletext("", text) == 0) model = loadfile("m.bim");
    return model != nullptr;
  }
  // Runs the loaded model with NAME=VALUE; its status, messages in `messages`.
  int run(const std::string &name, const std::string &value) {
    char *params = nullptr;
    size_t size = 0;
    EXPECT_EQ(KVDAaddparamstr(&params, &size, (name + "=" + value).c_str()), 0);
    int exitcode = 0;
    CaptureStderr();
    int status = KVDArunmod(model, &exitcode, params);
    messages = GetCapturedStderr();
    std::free(params);
    return status;
  }
  static std::string cbname(void *fn, void *value) {
    char buf[64];
    KVDAcb_makename(buf, sizeof buf, fn, value);
    return buf;
  }
  kvmodel *model = nullptr;
};

const char kReadsA[] =
    "model m\n"
    "parameters\n  NAME = \"\"\nend-parameters\n"
    "declarations\n  a: integer\nend-declarations\n"
    "initialisations from NAME\n  a\nend-initialisations\n"
    "writeln(\"a=\", a)\n"
    "end-model\n";

TEST_F(HostStreams, AModelReadsThroughACallbackItsHostMade) {
  ASSERT_TRUE(load(kReadsA)) << messages;
  Calls calls;
  EXPECT_EQ(run("NAME", cbname(reinterpret_cast<void *>(hostfrom), &calls)), 0) << messages;
  EXPECT_EQ(calls.count, 1);
}

TEST_F(HostStreams, AMadeUpCallbackIsRefusedAndNeverCalled) {
  ASSERT_TRUE(load(kReadsA)) << messages;
  static Calls calls;  // never handed over, in no earlier test either
  char name[64];
  std::snprintf(name, sizeof name, "cb:%llx/%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&hostfrom)),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&calls)));
  for (const char *made : {"cb:41414141/1234", "cb:foo", static_cast<const char *>(name)}) {
    EXPECT_NE(run("NAME", made), 0) << made;
    EXPECT_NE(messages.find("(callback name must be: fct_ptr/info_ptr)"), std::string::npos) << messages;
  }
  EXPECT_EQ(calls.count, 0);
}

TEST_F(HostStreams, TheDefaultOutputAHostNamedMayBeNamedByItsModel) {
  ASSERT_TRUE(
      load("model m\n"
           "parameters\n  NAME = \"\"\nend-parameters\n"
           "writeln(\"default\")\n"
           "fopen(NAME, F_OUTPUT)\nwriteln(\"named\")\nfclose(F_OUTPUT)\n"
           "end-model\n"))
      << messages;
  Calls calls;
  char name[64];
  std::snprintf(name, sizeof name, "cb:%llx/%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&hostwrite)),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&calls)));
  ASSERT_EQ(KVDAsetdefstream(model, F_OUTPUT, name), 0);
  EXPECT_EQ(run("NAME", name), 0) << messages;
  // Two streams over one callback: each hands its own text over, whichever first.
  EXPECT_NE(calls.written.find("default\n"), std::string::npos) << calls.written;
  EXPECT_NE(calls.written.find("named\n"), std::string::npos) << calls.written;
  EXPECT_EQ(calls.written.size(), std::string("default\nnamed\n").size());
}

// A log the host holds open outside every allowed place, at a descriptor above 2.
TEST_F(HostStreams, ARestrictedModelCannotWriteToTheHostsOtherDescriptors) {
  char logdir[] = "/tmp/kvhostlog-XXXXXX";
  ASSERT_NE(mkdtemp(logdir), nullptr);
  const std::string log = std::string(logdir) + "/host.log";
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GT(fd, 2);
  ASSERT_EQ(KVDAsetdefworkdir(dir.c_str()), 0);  // the model's own files are allowed there
  ASSERT_EQ(KVDAsetrestrictions(KVRESTR_PATHS), 0);
  ASSERT_TRUE(
      load("model m\n"
           "parameters\n  NAME = \"\"\nend-parameters\n"
           "fopen(NAME, F_OUTPUT + F_APPEND)\nwriteln(\"forged\")\nfclose(F_OUTPUT)\n"
           "end-model\n"))
      << messages;
  EXPECT_NE(run("NAME", log), 0);  // the path itself is refused
  EXPECT_NE(run("NAME", "sysfd:" + std::to_string(fd)), 0);
  EXPECT_NE(messages.find("(Permission denied)"), std::string::npos) << messages;
  EXPECT_EQ(run("NAME", "sysfd:2"), 0) << messages;
  close(fd);
  std::ifstream in(log, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
  std::filesystem::remove_all(logdir);
}

}  // namespace

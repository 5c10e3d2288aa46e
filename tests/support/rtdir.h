// Fixture of the tests that compile, write or load BIM files: a started runtime that
// looks for modules only in a fresh directory of its own (so no module and no kvssl
// is found) and for model files in no default place, the files of the test written
// there, and the directory removed at the end.
#ifndef KAVRI_TESTS_SUPPORT_RTDIR_H
#define KAVRI_TESTS_SUPPORT_RTDIR_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kvda.h"
#include "runtime/exec/kvexec.h"

namespace kvtest {

class RuntimeDir : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvrtdir-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    unsetenv("KAVRI_BIM");
    setenv("KAVRI_DSO", dir.c_str(), 1);
    ASSERT_EQ(KVDAinit(), 0);
  }
  void TearDown() override {
    for (kvmodel *m : models) kvfreemodel(m);
    KVDAfinish();
    unsetenv("KAVRI_DSO");
    std::filesystem::remove_all(dir);
  }

  std::string path(const std::string &file) const { return dir + "/" + file; }
  std::string bytes(const std::string &file) const {  // the whole file
    std::ifstream in(path(file), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Writes `text` as the source file `file` of the directory and compiles it with
  // `options`: the compiler's result, the messages it printed in `messages`.
  int compiletext(const char *options, const std::string &text, const std::string &file = "m.kav") {
    std::ofstream(path(file), std::ios::binary | std::ios::trunc) << text;
    testing::internal::CaptureStderr();
    const int status = KVDAcompmod(options, path(file).c_str(), nullptr, nullptr);
    messages = testing::internal::GetCapturedStderr();
    return status;
  }

  // Loads the model file `file` of the directory under `name`, the loader's messages in
  // `messages`; the model is freed at the end of the test.
  kvmodel *loadfile(const std::string &file, const char *name = nullptr) {
    testing::internal::CaptureStderr();
    kvmodel *m = KVDAloadmod(path(file).c_str(), name);
    messages = testing::internal::GetCapturedStderr();
    if (m) models.push_back(m);
    return m;
  }

  std::string dir, messages;
  std::vector<kvmodel *> models;  // loaded by the test, freed before the runtime ends
};

}  // namespace kvtest

#endif

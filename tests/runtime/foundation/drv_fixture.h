// Fixture of the built-in driver tests: a started runtime with the built-in drivers, a
// test model with its stream set and a temporary context, a fresh working directory and
// a private temporary-directory base; helpers to write and read files and streams.
#ifndef KAVRI_TESTS_DRV_FIXTURE_H
#define KAVRI_TESTS_DRV_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kvda.h"
#include "kvda_rt.h"
#include "paths_fixture.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/defstreams.h"
#include "runtime/foundation/iodrv.h"
#include "runtime/foundation/memblk.h"
#include "runtime/foundation/stream.h"
#include "runtime/foundation/tmpdir.h"
#include "support/testmodel.h"

namespace kvtest {

class DrvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(work_.path().empty());
    setenv("KAVRI_TMP", tmpbase_.path().c_str(), 1);
    ASSERT_EQ(KVDAinit(), 0);
    kvregbuiltindrv();
    ASSERT_EQ(KVDAsetdefworkdir(work_.path().c_str()), 0);
    model_ = newModel();
    ASSERT_EQ(kvinitstreams(model_), 0);
    kvinittmpctx(&ctx_, model_);
    model_->runctx = nullptr;  // a context for its streams, not a run
  }
  void TearDown() override {
    kvendctx(&ctx_);
    kvendstreams(model_);
    kvfreememblks(model_);  // as deleting a model does
    deleteModel(model_);
    KVDAfinish();
    unsetenv("KAVRI_TMP");
  }

  kvexecctx *ctx() { return &ctx_; }
  kvstreamset *set() { return model_->streams; }
  std::string path(const std::string &name) const { return work_ / name; }

  static void writeFile(const std::string &file, const std::string &text) {
    std::ofstream(file, std::ios::binary) << text;
  }
  static std::string readFile(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static bool exists(const std::string &file) { return std::filesystem::exists(file); }

  // Writes `text` to a new stream of the model and closes it: the close status, or -1
  // when the open failed.
  int writeStream(const std::string &name, const std::string &text, int mode = F_OUTPUT) {
    if (kvopenfile(ctx(), mode, name.c_str()) < 0) return -1;
    kvwrite_bytes(ctx(), text.data(), static_cast<int>(text.size()));
    return kvclosefile(ctx(), F_OUTPUT);
  }
  // Everything a stream of the model gives, or "<failed>" when the open failed.
  std::string readStream(const std::string &name, int mode = F_BINARY) {
    if (kvopenfile(ctx(), mode, name.c_str()) < 0) return "<failed>";
    std::string text;
    char buf[256];
    int n;
    while ((n = kvread_bytes(ctx(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    kvclosefile(ctx(), F_INPUT);
    return text;
  }

  FreshDir work_;
  FreshDir tmpbase_;
  kvmodel *model_ = nullptr;
  kvexecctx ctx_{};
};

}  // namespace kvtest

#endif

// Default streams of models and of the runtime, the error stream, and closing the streams
// of a run.
#include "drv_fixture.h"

namespace kvtest {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A new model already has an error stream, numbered 2, while its default output and input are
// checked only as names.
TEST_F(DrvTest, AModelStartsWithTheRuntimeErrorStream) {
  ASSERT_NE(set()->err, nullptr);
  EXPECT_EQ(set()->err->number, 2);
  EXPECT_STREQ(set()->err->name, "sysfd:2");
  EXPECT_STREQ(set()->defoutput, "sysfd:1");
  EXPECT_STREQ(set()->definput, "sysfd:0");
}

TEST_F(DrvTest, ErrorStreamIsReplacedOnlyWhenTheNewOneOpens) {
  kvstream *old = set()->err;
  EXPECT_EQ(kvseterrstream(model_, "sysfd:2"), 0);
  EXPECT_EQ(set()->err, old);  // same name: nothing happens
  CaptureStderr();
  // /dev/null is not a directory, so nothing can be opened beneath it. The call returns 1 and the
  // old stream stays in place; stderr is captured to keep any message out of the test's output.
  EXPECT_EQ(kvseterrstream(model_, "/dev/null/x"), 1);
  GetCapturedStderr();
  EXPECT_EQ(set()->err, old);
  const std::string log = path("err.log");
  EXPECT_EQ(kvseterrstream(model_, log.c_str()), 0);
  // The log file takes over number 2, so the error stream keeps its number whatever it writes to.
  EXPECT_EQ(set()->err->number, 2);
  EXPECT_STREQ(set()->deferror, log.c_str());
  EXPECT_EQ(set()->open, set()->err);  // the old one is closed
  kverror(ctx(), KVMSG_36_READ_ERROR, "oops");
  EXPECT_NE(readFile(log).find("Read error (oops)"), std::string::npos);
}

TEST_F(DrvTest, ModelDefaultOutputGoesToItsFileLineBuffered) {
  ASSERT_EQ(KVDAsetdefstream(model_, F_OUTPUT | F_LINBUF, "out.txt"), 0);
  EXPECT_STREQ(set()->defoutput, "out.txt");
  EXPECT_EQ(set()->defoutflags, F_LINBUF);
  // An empty name opens the default output, here out.txt, as stream 1. The F_LINBUF given with the
  // default reaches the opened stream although this call does not pass it.
  ASSERT_EQ(kvopenfile(ctx(), F_OUTPUT | F_APPEND, ""), 1);
  EXPECT_TRUE(set()->curout->flags & F_LINBUF);
  kvwrite_bytes(ctx(), "run\n", 4);
  kvcloseuserstreams(ctx());
  EXPECT_EQ(readFile(path("out.txt")), "run\n");
  // An empty name restores sysfd:1 and drops the line buffering kept with the old default.
  ASSERT_EQ(KVDAsetdefstream(model_, F_OUTPUT, ""), 0);
  EXPECT_STREQ(set()->defoutput, "sysfd:1");
  EXPECT_EQ(set()->defoutflags, 0);
}

TEST_F(DrvTest, DefaultStreamsCannotChangeWhileTheModelRuns) {
  // A non-null runctx marks the model as running, which makes both calls below return 1 and change
  // nothing.
  model_->runctx = ctx();
  EXPECT_EQ(KVDAsetdefstream(model_, F_OUTPUT, "out.txt"), 1);
  EXPECT_EQ(KVDAsetdefstream(model_, F_ERROR, "err.txt"), 1);
  model_->runctx = nullptr;
  EXPECT_STREQ(set()->defoutput, "sysfd:1");
  // Checked after runctx is cleared, so the refusal comes from the kind and not from a running
  // model.
  EXPECT_EQ(KVDAsetdefstream(model_, 4, "out.txt"), 1);  // not a stream kind
}

TEST_F(DrvTest, RuntimeDefaultsChangeOnlyWithoutModels) {
  // A null model stands for the runtime's own stream set. Its defaults are refused while
  // kvintdefs.models is set, so the test sets and clears that pointer itself.
  kvstreamset *rt = kvst_setof(nullptr);
  kvintdefs.models = model_;
  EXPECT_EQ(KVDAsetdefstream(nullptr, F_INPUT, "in.txt"), 1);
  kvintdefs.models = nullptr;
  EXPECT_EQ(KVDAsetdefstream(nullptr, F_INPUT, "in.txt"), 0);
  EXPECT_STREQ(rt->definput, "in.txt");
  EXPECT_EQ(KVDAsetdefstream(nullptr, F_OUTPUT | F_LINBUF, "o.txt"), 0);
  EXPECT_EQ(rt->defoutflags, F_LINBUF);
  EXPECT_EQ(KVDAsetdefstream(nullptr, F_INPUT, ""), 0);
  EXPECT_STREQ(rt->definput, "sysfd:0");
  // Naming sysfd:1 outright keeps F_LINBUF, whereas the null name further down resets the flags to
  // 0 as well.
  EXPECT_EQ(KVDAsetdefstream(nullptr, F_OUTPUT | F_LINBUF, "sysfd:1"), 0);
  EXPECT_STREQ(rt->defoutput, "sysfd:1");
  EXPECT_EQ(rt->defoutflags, F_LINBUF);
  EXPECT_EQ(KVDAsetdefstream(nullptr, F_OUTPUT, nullptr), 0);
  EXPECT_EQ(rt->defoutflags, 0);
}

TEST_F(DrvTest, EndOfRunClosesEverythingButTheErrorStream) {
  writeFile(path("in.txt"), "x");
  ASSERT_GE(kvopenfile(ctx(), F_OUTPUT, "a.txt"), 3);
  // Nothing here flushes these bytes, so finding them in a.txt at the end shows that closing
  // writes out what is still buffered.
  kvwrite_bytes(ctx(), "pending", 7);
  ASSERT_GE(kvopenfile(ctx(), F_INPUT, "in.txt"), 3);
  ASSERT_GE(kvopenfile(ctx(), F_OUTPUT, "mem:m"), 3);
  kvstream *err = set()->err;
  // The result is the stream left open, the error stream, which now also heads the set's open
  // list.
  EXPECT_EQ(kvcloseuserstreams(ctx()), err);
  EXPECT_EQ(set()->open, err);
  EXPECT_EQ(set()->curout, nullptr);
  EXPECT_EQ(readFile(path("a.txt")), "pending");
}

TEST_F(DrvTest, EndOfSetClosesTheErrorStreamToo) {
  const std::string log = path("err.log");
  ASSERT_EQ(kvseterrstream(model_, log.c_str()), 0);
  ASSERT_GE(kvopenfile(ctx(), F_OUTPUT, "a.txt"), 3);
  // The context is ended before the model's streams. Unlike kvcloseuserstreams, kvendstreams
  // closes the error stream too, leaving both open and err null.
  kvendctx(&ctx_);
  kvendstreams(model_);
  EXPECT_EQ(set()->open, nullptr);
  EXPECT_EQ(set()->err, nullptr);
  EXPECT_TRUE(exists(path("a.txt")));
  // ctx_ belongs to the fixture and was ended above, so it is set up again before the test
  // returns.
  kvinittmpctx(&ctx_, model_);
}

}  // namespace
}  // namespace kvtest

// Fixture of the tests of the read/write statements and initialisations blocks: the
// binary-driver fixture's model, streams and types, plus a runtime stack of its own for
// calling internal functions, and the output they print captured from a file.
#ifndef KAVRI_TESTS_IOIF_FIXTURE_H
#define KAVRI_TESTS_IOIF_FIXTURE_H

#include <string>
#include <vector>

#include "runtime/exec/kvioif.h"
#include "tests/runtime/values/binfixture.h"

namespace kvtest {

class IoIfTest : public BinaryDriverTest {
 protected:
  std::vector<kvslot> stack_ = std::vector<kvslot>(64);

  void SetUp() override {
    BinaryDriverTest::SetUp();
    ctx_.stackbase = stack_.data();
    ctx_.sp = stack_.data();
    ctx_.stackend = stack_.data() + stack_.size();
  }

  void pushi(int64_t i) { (++ctx_.sp)->i = i; }
  void pushr(double r) { (++ctx_.sp)->r = r; }
  void pushp(const void *p) { (++ctx_.sp)->p = const_cast<void *>(p); }
  // Slots in use above the stack base.
  long depth() const { return ctx_.sp - ctx_.stackbase; }

  // What fn prints on the current output (a file opened for it).
  template <class F>
  std::string printed(F fn) {
    std::string out = path("printed.txt");
    EXPECT_GE(kvopenfile(ctx(), F_OUTPUT, out.c_str()), 0);
    fn();
    kvclosefile(ctx(), F_OUTPUT);
    return readFile(out);
  }
  // Makes a file the current input (closed again by closeInput).
  void input(const std::string &text) {
    writeFile(path("input.txt"), text);
    ASSERT_GE(kvopenfile(ctx(), F_INPUT, path("input.txt").c_str()), 0);
  }
  void closeInput() { kvclosefile(ctx(), F_INPUT); }
};

}  // namespace kvtest

#endif

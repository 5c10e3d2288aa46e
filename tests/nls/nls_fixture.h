// Test helpers for kvnls: a fixture holding one library reference, and one-call
// wrappers of the buffer conversions that report status, input used and output.
#ifndef KVNLS_TEST_NLS_FIXTURE_H
#define KVNLS_TEST_NLS_FIXTURE_H

#include "kvnls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class Nls : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(QNLSinit(), 0); }
  void TearDown() override { QNLSfinish(); }
};

// Outcome of one buffer conversion call.
struct Step {
  int status;
  std::size_t consumed;
  std::string out;
};

// One QNLSconvbuffrom (decode) or QNLSconvbufto (encode) call with `room` output bytes.
inline Step convert_step(bool decode, int enc, const std::string &in, int flags, std::size_t room = 64) {
  std::vector<char> out(room + 1, '\x5A');
  const char *src = in.data();
  char *dst = out.data();
  const int status = decode ? QNLSconvbuffrom(enc, &src, in.data() + in.size(), &dst, out.data() + room, flags)
                            : QNLSconvbufto(enc, &src, in.data() + in.size(), &dst, out.data() + room, flags);
  EXPECT_EQ(out[room], '\x5A') << "wrote past the output end";
  return {status, static_cast<std::size_t>(src - in.data()),
          std::string(out.data(), static_cast<std::size_t>(dst - out.data()))};
}

inline Step decode_step(int enc, const std::string &in, int flags = 0, std::size_t room = 64) {
  return convert_step(true, enc, in, flags, room);
}

inline Step encode_step(int enc, const std::string &in, int flags = 0, std::size_t room = 64) {
  return convert_step(false, enc, in, flags, room);
}

inline const std::string dot = "\xC2\xB7";  // the decoders' replacement

// One row of a table of buffer conversions and the outcome it must have.
struct StepCase {
  const char *label;
  int enc;
  std::string in;
  int flags;
  int status;
  std::size_t consumed;
  std::string out;
  std::size_t room = 64;  // output bytes available
};

template <std::size_t N>
void expect_steps(bool decode, const StepCase (&cases)[N]) {
  for (const StepCase &c : cases) {
    const Step step = convert_step(decode, c.enc, c.in, c.flags, c.room);
    EXPECT_EQ(step.status, c.status) << c.label;
    EXPECT_EQ(step.consumed, c.consumed) << c.label;
    EXPECT_EQ(step.out, c.out) << c.label;
  }
}

#endif

// The text: driver's write refuses a zero byte before anything reaches the inner stream:
// a text holds no terminator in its bytes.
#include "sysfixture.h"

namespace {

void *driverop(int code) {
  for (const kviodrvop *op = kTextDriverOps; op->code != KVIODRV_END; ++op)
    if (op->code == code) return op->value;
  return nullptr;
}

}  // namespace

TEST_F(SysTest, TextDriverWriteRefusesAZeroByte) {
  auto write = reinterpret_cast<kviodrv_writefn>(driverop(KVIODRV_WRITE));
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(write(&ctx, nullptr, "a\0b", 3), 0);
  EXPECT_STREQ(static_cast<const char *>(driverop(KVIODRV_INFO)), "identifier");
}

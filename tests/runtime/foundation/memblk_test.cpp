// The mem driver: named blocks, descriptor blocks and their tokens, embedded data
// blocks, raw addresses, and the failures of each form.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "drv_fixture.h"
#include "runtime/foundation/memblk.h"

namespace kvtest {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Gives the address in lower-case hex without a 0x prefix, the form the block names below are
// built from. The 16 digits of a 64-bit address fit the 32 bytes with room for the zero byte.
std::string hex(const void *p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}

class MemTest : public DrvTest {
 protected:
  kvmemblk *named(const char *name) { return kvmemnamed(kvfindstring(model_->dico, name, KVDICO_FINDONLY)); }
  // The reason of a failed open, from message 21 or 22.
  std::string openFailure(kvexecctx *c, int mode, const std::string &name) {
    // The capture starts before the open because the reason exists only as text on stderr. It is
    // ended before the result is looked at, so both ways out of this method leave stderr restored
    // for the next call.
    CaptureStderr();
    int n = kvopenfile(c, mode | F_BINARY, name.c_str());
    std::string err = GetCapturedStderr();
    if (n >= 0) {
      // An open that succeeds against expectation is closed again, so that it can't disturb the
      // cases that follow. The marker returned then fails the caller's comparison.
      kvclosefile(c, mode & F_OUTPUT ? F_OUTPUT : F_INPUT);
      return "<opened>";
    }
    // The reason is what stands between the first opening and the last closing parenthesis, so
    // parentheses inside it survive. A message without one is returned whole, which shows it in
    // the failed comparison.
    size_t open = err.find('(');
    size_t close = err.rfind(')');
    return open == std::string::npos ? err : err.substr(open + 1, close - open - 1);
  }
};

TEST_F(MemTest, NamedBlockKeepsItsBytesAcrossOpens) {
  ASSERT_GE(kvopenfile(ctx(), F_OUTPUT | F_BINARY, "mem:buf/1k"), 3);
  ASSERT_NE(named("buf"), nullptr);
  EXPECT_EQ(named("buf")->size, 1024u);
  // While the output stream is open, the block can be neither opened for reading nor removed.
  EXPECT_EQ(openFailure(ctx(), F_INPUT, "mem:buf"), "file already open");
  kvwrite_bytes(ctx(), "0123456789", 10);
  EXPECT_EQ(kvfremove(ctx(), "mem:buf"), 4);  // open
  ASSERT_EQ(kvclosefile(ctx(), F_OUTPUT), 0);
  // The size is that of the bytes written, 10, and not the 1024 the block was created with.
  EXPECT_EQ(kvfsize(ctx(), "mem:buf"), 10);
  EXPECT_EQ(readStream("mem:buf"), "0123456789");
  ASSERT_EQ(writeStream("mem:buf", "ab", F_OUTPUT | F_APPEND | F_BINARY), 0);
  EXPECT_EQ(readStream("mem:buf"), "0123456789ab");
  // The total counts the 10 bytes of the first write and the 2 appended ones.
  EXPECT_EQ(kvmemblkstotal(model_), 12u);
  // Freeing the blocks drops their contents but keeps the names: the block still exists with size
  // 0 and can be removed once. Only after the removal does opening it fail and its size become -1.
  kvfreememblks(model_);
  EXPECT_EQ(kvfsize(ctx(), "mem:buf"), 0);
  EXPECT_EQ(kvfremove(ctx(), "mem:buf"), 0);
  EXPECT_EQ(openFailure(ctx(), F_INPUT, "mem:buf"), "file not found or name already used");
  EXPECT_EQ(kvfsize(ctx(), "mem:buf"), -1);
}

TEST_F(MemTest, GrowthFollowsTheStepOrDoubles) {
  ASSERT_GE(kvopenfile(ctx(), F_OUTPUT | F_BINARY, "mem:a"), 3);
  kvwrite_bytes(ctx(), "12345", 5);
  // The flush moves the 5 bytes from the stream's buffer into the block; the size checked next is
  // that of the block while it is still open.
  kvwrite_flush(ctx());
  EXPECT_EQ(named("a")->size, 4096u);
  kvclosefile(ctx(), F_OUTPUT);
  EXPECT_EQ(named("a")->size, 5u);  // shrunk to what was written
  // With a start size and a step of 0 the block doubles: 5 bytes take it to 8, and the 15 bytes
  // after the second write take it to 16.
  ASSERT_GE(kvopenfile(ctx(), F_OUTPUT | F_BINARY, "mem:b/0/0"), 3);
  kvwrite_bytes(ctx(), "12345", 5);
  kvwrite_flush(ctx());
  EXPECT_EQ(named("b")->size, 8u);
  kvwrite_bytes(ctx(), "1234567890", 10);
  kvwrite_flush(ctx());
  EXPECT_EQ(named("b")->size, 16u);
  kvclosefile(ctx(), F_OUTPUT);
  ASSERT_GE(kvopenfile(ctx(), F_OUTPUT | F_BINARY, "mem:c/0/100"), 3);
  kvwrite_bytes(ctx(), "12345", 5);
  kvwrite_flush(ctx());
  EXPECT_EQ(named("c")->size, 104u);  // the step is rounded up to 8
  kvclosefile(ctx(), F_OUTPUT);
}

TEST_F(MemTest, NameErrors) {
  // A null context stands for a call by the host, any other for a call by a model.
  struct Case {
    kvexecctx *c;
    int mode;
    const char *name;
    const char *reason;
  };
  // The size in the fifth row is about 1e20 before its suffix, more than 64 bits hold, and must be
  // refused rather than wrapped. An address after & without a size is taken as that of a
  // descriptor, one with a size as that of an embedded block.
  const Case cases[] = {
      {ctx(), F_OUTPUT, "mem:", "name must be an identifier or address/size"},
      {ctx(), F_OUTPUT, "mem:-x", "name must be an identifier or address/size"},
      {ctx(), F_OUTPUT, "mem:&x", "name must be an identifier or address/size"},
      {ctx(), F_OUTPUT, "mem:b/1x", "invalid size or name"},
      {ctx(), F_OUTPUT, "mem:b/99999999999999999999k", "invalid size or name"},
      {ctx(), F_OUTPUT, "mem:b/1/2/3", "invalid size or name"},
      {nullptr, F_OUTPUT, "mem:b", "named blocks require an execution context"},
      {ctx(), F_INPUT, "mem:nothing", "file not found or name already used"},
      {ctx(), F_OUTPUT, "mem:&0", "base address is NULL or no size given"},
      {ctx(), F_OUTPUT, "mem:&1000", "base address is NULL or no size given"},   // no descriptor there
      {ctx(), F_INPUT, "mem:&1001/4", "base address is NULL or no size given"},  // no key
  };
  for (const Case &c : cases) EXPECT_EQ(openFailure(c.c, c.mode, c.name), c.reason) << c.name;
  // The name now belongs to an integer symbol, so even an output open, which would otherwise
  // create the block, is refused.
  kvfindstring(model_->dico, "sym", 1)->type = KV_TYP_INT;
  EXPECT_EQ(openFailure(ctx(), F_OUTPUT, "mem:sym"), "file not found or name already used");
}

TEST_F(MemTest, DescriptorBlocksAreGuardedByTheirToken) {
  kvmemblkdesc d{};
  const std::string name = "mem:&" + hex(&d);
  EXPECT_EQ(kvopenfile(nullptr, F_OUTPUT | F_BINARY, name.c_str()), 3);
  kvwrite_bytes(nullptr, "hello", 5);
  ASSERT_EQ(kvclosefile(nullptr, F_OUTPUT), 0);
  ASSERT_EQ(d.size, 5u);
  ASSERT_NE(d.token, 0u);
  EXPECT_EQ(std::memcmp(d.data, "hello", 5), 0);
  EXPECT_EQ(kvfsize(nullptr, name.c_str()), 5);
  EXPECT_EQ(readStream(name), "hello");  // through the model's set as well
  // The token fits only the contents it was made for. With the size changed from 5 to 4, opening,
  // asking the size, removing and freeing are all refused, and the data stays in place.
  d.size = 4;
  EXPECT_EQ(openFailure(nullptr, F_INPUT, name), "base address is NULL or no size given");
  EXPECT_EQ(kvfsize(nullptr, name.c_str()), -1);
  EXPECT_EQ(kvfremove(nullptr, name.c_str()), 1);
  EXPECT_EQ(KVDAfreememblk(&d), 1);
  // Putting the old size back makes the token valid again, so the descriptor can be freed below.
  d.size = 5;
  kvmemblkdesc moved = d;  // a copy elsewhere does not carry a valid token
  EXPECT_EQ(KVDAfreememblk(&moved), 1);
  EXPECT_EQ(KVDAfreememblk(&d), 0);
  EXPECT_EQ(d.data, nullptr);
  EXPECT_EQ(d.token, 0u);
  EXPECT_EQ(KVDAfreememblk(nullptr), 1);
  EXPECT_EQ(KVDAfreememblk(&d), 0);  // empty is always valid
}

TEST_F(MemTest, DescriptorCanBeDeletedByNameOrOnClose) {
  kvmemblkdesc d{};
  const std::string name = "mem:&" + hex(&d);
  // The descriptor is still all zero, so it must be registered before a model's context can name
  // it.
  kvsetupmemblk(&d);
  ASSERT_EQ(writeStream(name, "data", F_OUTPUT | F_BINARY), 0);
  EXPECT_EQ(kvfremove(ctx(), name.c_str()), 0);
  EXPECT_EQ(d.data, nullptr);
  kvsetupmemblk(&d);  // deleting ended the registration
  ASSERT_EQ(writeStream(name + "/64/8", "data", F_OUTPUT | F_BINARY), 0);
  EXPECT_EQ(d.size, 4u);
  // F_DELCLOSE lets the open succeed and frees the block when the stream is closed, leaving the
  // descriptor empty.
  ASSERT_GE(kvopenfile(ctx(), F_INPUT | F_BINARY | F_DELCLOSE, name.c_str()), 3);
  kvclosefile(ctx(), F_INPUT);
  EXPECT_EQ(d.data, nullptr);
  EXPECT_EQ(d.size, 0u);
}

// Any 24 zero bytes look like an empty descriptor: a model may name one only when the
// host or the runtime registered it, else closing an output stream would write a
// pointer, a size and a token into memory the model chose.
TEST_F(MemTest, ModelsNameOnlyRegisteredEmptyDescriptors) {
  // Serves as the reference for the byte comparisons: a refused call must leave the descriptor
  // exactly as it was.
  const kvmemblkdesc zero{};
  kvmemblkdesc forged{};
  const std::string fname = "mem:&" + hex(&forged);
  // The append case also gives a start size and a step, so the longer form of the name is covered
  // too.
  for (int mode : {F_OUTPUT, F_INPUT, F_OUTPUT | F_APPEND})
    EXPECT_EQ(openFailure(ctx(), mode, fname + (mode & F_APPEND ? "/64/8" : "")),
              "base address is NULL or no size given")
        << mode;
  EXPECT_EQ(kvfsize(ctx(), fname.c_str()), -1);
  EXPECT_EQ(kvfremove(ctx(), fname.c_str()), 1);
  EXPECT_EQ(std::memcmp(&forged, &zero, sizeof zero), 0);
  EXPECT_EQ(kvfsize(nullptr, fname.c_str()), 0);  // a host names its own memory

  kvmemblkdesc d{};
  const std::string name = "mem:&" + hex(&d);
  kvsetupmemblk(&d);
  // Registering leaves no mark in the descriptor itself; its token stays 0 until data is written.
  EXPECT_EQ(d.token, 0u);
  EXPECT_EQ(kvfsize(ctx(), name.c_str()), 0);
  ASSERT_EQ(writeStream(name, "", F_OUTPUT | F_BINARY), 0);  // still empty, still registered
  ASSERT_EQ(writeStream(name, "hello", F_OUTPUT | F_BINARY), 0);
  ASSERT_EQ(d.size, 5u);
  EXPECT_EQ(readStream(name), "hello");
  ASSERT_EQ(writeStream(name, "!", F_OUTPUT | F_APPEND | F_BINARY), 0);  // the token now
  EXPECT_EQ(readStream(name), "hello!");
  // Freeing also ends what the model may do: the descriptor is empty again but no longer
  // registered.
  EXPECT_EQ(KVDAfreememblk(&d), 0);
  EXPECT_EQ(openFailure(ctx(), F_OUTPUT, name), "base address is NULL or no size given");

  kvsetupmemblk(&d);  // a host releases one it never had filled the same way
  EXPECT_EQ(KVDAfreememblk(&d), 0);
  EXPECT_EQ(openFailure(ctx(), F_OUTPUT, name), "base address is NULL or no size given");
  EXPECT_EQ(std::memcmp(&d, &zero, sizeof zero), 0);
}

TEST_F(MemTest, EmbeddedBlocksNeedTheModelKeyAndTheRightSize) {
  // Four bytes hold the length, highest byte first, and the data follows: 0, 0, 0, 5 and then the
  // five letters.
  alignas(8) static const unsigned char block[] = {0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'};
  model_->datablkkey = 0x9e3779b97f4a7c15ULL;
  // The name carries the address XORed with a key, so the same XOR with the model's key gives the
  // address back. Another key leads to a different address.
  auto name = [&](uint64_t key, int size) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "mem:&%" PRIx64 "/%d", reinterpret_cast<uintptr_t>(block) ^ key, size);
    return std::string(buf);
  };
  EXPECT_EQ(readStream(name(model_->datablkkey, 5)), "hello");
  EXPECT_EQ(kvfsize(ctx(), name(model_->datablkkey, 5).c_str()), 5);
  // The size in the name must equal the stored length, here 5, so 4 is refused even with the right
  // key. The block can't be written or removed either.
  EXPECT_EQ(openFailure(ctx(), F_INPUT, name(model_->datablkkey, 4)), "base address is NULL or no size given");
  EXPECT_EQ(openFailure(ctx(), F_INPUT, name(0x1234567ULL, 5)), "base address is NULL or no size given");
  EXPECT_EQ(openFailure(ctx(), F_OUTPUT, name(model_->datablkkey, 5)), "base address is NULL or no size given");
  EXPECT_EQ(kvfremove(ctx(), name(model_->datablkkey, 5).c_str()), 1);
}

TEST_F(MemTest, RawAddressesAreFixedSizeAndOnlyForHosts) {
  char buf[16] = {};
  uint64_t actual = 0;
  // The parts are the address, the fixed size and the address of a variable that receives the
  // number of bytes written.
  const std::string name = "mem:" + hex(buf) + "/16/" + hex(&actual);
  ASSERT_EQ(kvopenfile(nullptr, F_OUTPUT | F_BINARY, name.c_str()), 3);
  // The block can't grow, so only 16 of the 20 bytes fit. The failure shows when the stream is
  // closed, which is why the capture starts just before that.
  kvwrite_bytes(nullptr, "0123456789abcdefXYZW", 20);
  CaptureStderr();
  EXPECT_NE(kvclosefile(nullptr, F_OUTPUT), 0);
  EXPECT_NE(GetCapturedStderr().find("Error when writing to the file"), std::string::npos);
  EXPECT_EQ(actual, 16u);
  EXPECT_EQ(std::memcmp(buf, "0123456789abcdef", 16), 0);
  // The variable also limits reading: with 3 in it, a request for 16 bytes gets 3.
  actual = 3;
  ASSERT_EQ(kvopenfile(nullptr, F_BINARY, name.c_str()), 3);
  char in[16];
  EXPECT_EQ(kvread_bytes(nullptr, in, sizeof in), 3);  // cut to the actual size
  kvclosefile(nullptr, F_INPUT);
  EXPECT_EQ(openFailure(ctx(), F_INPUT, name), "base address is NULL or no size given");
  // The restriction takes raw addresses away from the host as well, with the same reason a model
  // gets.
  ASSERT_EQ(KVDAsetrestrictions(KVRESTR_NOMEMADDR), 0);
  EXPECT_EQ(openFailure(nullptr, F_INPUT, name), "base address is NULL or no size given");
}

}  // namespace
}  // namespace kvtest

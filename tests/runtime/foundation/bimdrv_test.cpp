// The "!bim" driver (digest trailer, registry of records) and the BIM extension bridge
// with the test-only kvssl module (signing, verifying, enciphering, deciphering).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kvda.h"
#include "kvda_const.h"
#include "kvda_rt.h"
#include "paths_fixture.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/bimdrv.h"
#include "runtime/foundation/stream.h"
#include "support/testmodel.h"
#include "tests/runtime/fakessl/fakessl.h"

namespace {

const std::string kFakeSslDir = std::string(KAVRI_TEST_BINARY_DIR) + "/tests/runtime/fakessl";

// A file that can't be opened reads as an empty string.
std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream closes at the end of the statement, so the bytes are in the file when the
// function returns.
void write_all(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Where two byte strings first differ (-1: equal), so that failures stay readable.
long first_difference(const std::string &a, const std::string &b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  // With a common prefix the difference is where the shorter string ends: "abc" and "abcd" give 3.
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

// The bytes run 7, 38, 69 and so on. As 31 is odd, 256 successive bytes are all different, so lost
// or shifted blocks show up, and zero bytes occur too.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

// A BIM file state as the reader or writer sets it up.
struct BimState {
  // The record points into the name's own characters, so a state must not be copied or moved, and
  // it must outlive the stream opened on it. Writer and reader need the same salt selection; 3 is
  // the tests' default.
  explicit BimState(const std::string &file) : name(file) {
    bf.filename = name.data();
    bf.digestsaltsel = 3;
  }
  std::string name;
  kvbimfile bf{};
};

class BimDriver : public testing::Test {
 protected:
  void SetUp() override {
    // The module directory is in the environment before KVDAinit runs.
    setenv("KAVRI_DSO", dsodir().c_str(), 1);
    ASSERT_EQ(KVDAinit(), 0);
    model = kvtest::newModel();
    auto *set = static_cast<kvstreamset *>(kvallocmem(&model->mem, sizeof(kvstreamset), KVALLOC_ZERO));
    // Messages go to a file, so that errors() can search everything reported since the test began.
    errfile = dir / "errors.txt";
    kvst_initset(set, nullptr, nullptr, kvregstring(model->lexicon, errfile.c_str()));
    model->streams = set;
    kvinittmpctx(&ctx, model);
    ASSERT_GE(kvopenfile(&ctx, F_ERROR, ""), 0);
  }
  void TearDown() override {
    while (model->streams->curin) kvclosefile(&ctx, F_INPUT | KVST_FORCE);
    while (model->streams->curout) kvclosefile(&ctx, F_OUTPUT | KVST_FORCE);
    while (model->streams->err) kvclosefile(&ctx, F_ERROR | KVST_FORCE);
    // The streams are closed before this, while the context and model they belong to still exist;
    // the modules are unloaded only after both are gone.
    kvendctx(&ctx);
    kvtest::deleteModel(model);
    kv_dblock();
    kvunloaddsos();
    kv_dbunlock();
    KVDAfinish();
    unsetenv("KAVRI_DSO");
  }
  // Derived fixtures choose another directory. SetUp makes the call, not the constructor, so the
  // override takes effect.
  virtual std::string dsodir() { return kFakeSslDir; }

  std::string errors() { return read_all(errfile); }

  // Clears the last message first, so a text left by an earlier step can't satisfy a test. A null
  // result is replaced by a dummy cell; a test that wants a null one calls kvbim_extn itself.
  int op(BimState &s, int code, void *arg = nullptr, int number = 0, int *result = nullptr) {
    int ignored = 0;
    error = nullptr;
    return kvbim_extn(&ctx, &s.bf, code, arg, number, result ? result : &ignored, &error);
  }

  // Opens the state's stream: its number, or -1.
  int open(BimState &s, int mode) {
    char name[32];
    // Registration fills in the name that the open below looks up.
    if (kvbim_register(&s.bf, name, sizeof name) != 0) return -1;
    return kvopenfile(&ctx, mode | F_BINARY, name);
  }

  // Writes a whole file through the driver (mask from `maskvalue` when masklen is 17).
  int write_file(BimState &s, const std::string &bytes, int masklen = 17, int maskvalue = 1234) {
    // Operation 0 makes the mask from the number in the result cell, before the stream opens. A
    // masklen of 0 then keeps the mask out of the digest.
    op(s, 0, nullptr, 0, &maskvalue);
    s.bf.masklen = masklen;
    if (open(s, F_OUTPUT) < 0) return -1;
    EXPECT_EQ(kvwrite_bytes(&ctx, bytes.data(), static_cast<int>(bytes.size())), 0);
    // The close appends the 16-byte trailer, so its status belongs to the result of the write.
    return kvclosefile(&ctx, F_OUTPUT);
  }

  // Opens a file for reading as the reader does: digest end at the trailer, whose
  // 16 bytes are the expected digest.
  int open_reader(BimState &s, int masklen = 17, int maskvalue = 1234) {
    op(s, 0, nullptr, 0, &maskvalue);
    s.bf.masklen = masklen;
    std::string content = read_all(s.name);
    // Anything shorter can't hold a trailer, and the subtraction below would wrap.
    if (content.size() < 16) return -1;
    std::memcpy(s.bf.expdigest, content.data() + content.size() - 16, 16);
    int number = open(s, F_INPUT);
    // Set after the open but before the first read: a file of 5016 bytes is digested up to 5000.
    s.bf.digestend = static_cast<int>(content.size()) - 16;
    return number;
  }

  std::string read_bytes(int n) {
    std::string out(static_cast<size_t>(n), '\0');
    // An error counts as nothing read, since a negative count would turn into a huge size; a short
    // read shortens the string.
    out.resize(static_cast<size_t>(std::max(kvread_bytes(&ctx, out.data(), static_cast<unsigned>(n)), 0)));
    return out;
  }

  // Reads a whole file back: the close result (0 when the digest matches).
  int read_file(BimState &s, int masklen = 17, int maskvalue = 1234) {
    if (open_reader(s, masklen, maskvalue) < 0) return -1;
    // Asks for more than any file of these tests holds, so the trailer is consumed as well before
    // the close compares digests.
    read_bytes(1 << 20);
    return kvclosefile(&ctx, F_INPUT);
  }

  // Tells a module that was never loaded (-1) from one that is loaded but unused (0), so an
  // expected 0 also proves that the module was found.
  int ssl_refs() {
    kv_dblock();
    kvdsorec *m = kvfinddsorec("kvssl");
    int refs = m ? kvdsoentryof(m)->refcount : -1;
    kv_dbunlock();
    return refs;
  }

  int ssl_live_contexts() {
    kvdsorec *m = kvfinddsorec("kvssl");
    // The stand-in's hook follows kvssl's table in its published table.
    const auto *table =
        m ? static_cast<const fakessl_table *>(kvdsoentryof(m)->services[KVDSO_SVC_INTERFACE]) : nullptr;
    return table ? table->live() : -1;
  }

  FreshDir dir;
  std::string errfile;
  kvmodel *model = nullptr;
  kvexecctx ctx{};
  char *error = nullptr;
};

// The read asks for the whole file, 5000 bytes of payload and 16 of trailer, and gets the trailer
// back like any other bytes.
TEST_F(BimDriver, WrittenFileReadsBackWithItsDigest) {
  BimState w(dir / "m.bim");
  const std::string payload = pattern(5000);  // several stream blocks, the last one straddling the trailer
  ASSERT_EQ(write_file(w, payload), 0);
  std::string file = read_all(w.name);
  ASSERT_EQ(file.size(), payload.size() + 16);
  EXPECT_EQ(first_difference(file.substr(0, payload.size()), payload), -1);

  BimState r(w.name);
  ASSERT_GE(open_reader(r), 0);
  EXPECT_EQ(first_difference(read_bytes(static_cast<int>(file.size())), file), -1);
  EXPECT_EQ(kvclosefile(&ctx, F_INPUT), 0);
}

TEST_F(BimDriver, AnyChangedByteIsDetected) {
  BimState w(dir / "m.bim");
  ASSERT_EQ(write_file(w, pattern(5000)), 0);
  const std::string good = read_all(w.name);
  // The first two bytes, both sides of offset 2048, the last payload byte, and the first and last
  // byte of the trailer.
  for (size_t at :
       {size_t{0}, size_t{1}, size_t{2047}, size_t{2048}, size_t{4999}, good.size() - 16, good.size() - 1}) {
    std::string bad = good;
    // Flips a single bit in a fresh copy, so exactly one byte differs from the good file each
    // time.
    bad[at] ^= 0x01;
    write_all(w.name, bad);
    BimState r(w.name);
    EXPECT_NE(read_file(r), 0) << "byte " << at;
  }
  // The restored file must pass again, which shows that the flipped bits caused the failures.
  write_all(w.name, good);
  BimState r(w.name);
  EXPECT_EQ(read_file(r), 0);
}

// Neither the mask nor the salt selection is taken from the file: a reader set up differently from
// the writer gets another digest, and the close fails.
TEST_F(BimDriver, MaskAndSaltMustMatch) {
  BimState w(dir / "m.bim");
  ASSERT_EQ(write_file(w, pattern(300), 0), 0);  // mask not digested
  BimState same(w.name);
  EXPECT_EQ(read_file(same, 0), 0);
  BimState masked(w.name);
  EXPECT_NE(read_file(masked, 17), 0);
  BimState salted(w.name);
  salted.bf.digestsaltsel = 4;
  EXPECT_NE(read_file(salted, 0), 0);

  // Both sides digest the mask this time, so only the number it is made from decides: 100 fails
  // against 99.
  ASSERT_EQ(write_file(w, pattern(300), 17, 99), 0);
  BimState othermask(w.name);
  EXPECT_NE(read_file(othermask, 17, 100), 0);
  BimState rightmask(w.name);
  EXPECT_EQ(read_file(rightmask, 17, 99), 0);
}

// Equal numbers must give equal masks in separate records, since writer and reader each make their
// own.
TEST_F(BimDriver, MaskIsDerivedFromTheResultCell) {
  BimState a(dir / "a.bim"), b(dir / "b.bim");
  int value = 77;
  EXPECT_EQ(op(a, 0, nullptr, 0, &value), 0);
  EXPECT_EQ(op(b, 0, nullptr, 0, &value), 0);
  EXPECT_EQ(std::memcmp(a.bf.mask, b.bf.mask, sizeof a.bf.mask), 0);
  EXPECT_LT(a.bf.maskstart, 17);
  value = 78;
  op(b, 0, nullptr, 0, &value);
  EXPECT_NE(std::memcmp(a.bf.mask, b.bf.mask, sizeof a.bf.mask), 0);
}

TEST_F(BimDriver, NamesReachOnlyRegisteredRecords) {
  BimState w(dir / "m.bim");
  ASSERT_EQ(write_file(w, "data"), 0);

  // The address of a live record that was never registered, and malformed numbers.
  BimState stray(w.name);
  char name[64];
  // The address is real and well formed, yet the open must fail: the number is only a key into the
  // registry.
  std::snprintf(name, sizeof name, "!bim:%#lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&stray.bf)));
  // The cast gives the list one element type; the array alone would decay to a pointer to
  // non-const char.
  for (const char *text : {static_cast<const char *>(name), "!bim:", "!bim:0x", "!bim:1234", "!bim:0x12zz",
                           "!bim:0x00000000000000001", "!bim:0x0"})
    EXPECT_LT(kvopenfile(&ctx, F_BINARY, text), 0) << text;

  // A registered record opens once; the open takes it out of the registry.
  BimState r(w.name);
  ASSERT_EQ(kvbim_register(&r.bf, name, sizeof name), 0);
  ASSERT_GE(kvopenfile(&ctx, F_BINARY, name), 0);
  kvclosefile(&ctx, F_INPUT);
  // The record still exists, but its name was used up by the first open.
  EXPECT_LT(kvopenfile(&ctx, F_BINARY, name), 0);

  // A record forgotten before its open cannot be opened.
  BimState forgotten(w.name);
  ASSERT_EQ(kvbim_register(&forgotten.bf, name, sizeof name), 0);
  kvbim_unregister(&forgotten.bf);
  EXPECT_LT(kvopenfile(&ctx, F_BINARY, name), 0);
  EXPECT_EQ(kvbim_register(&forgotten.bf, name, 8), -1);  // the name does not fit
}

// Registers and forgets a record first, so that the driver has been in use when the walk over the
// drivers starts.
TEST_F(BimDriver, HiddenFromDriverEnumeration) {
  BimState s(dir / "m.bim");
  char name[32];
  ASSERT_EQ(kvbim_register(&s.bf, name, sizeof name), 0);
  kvbim_unregister(&s.bf);
  const char *drv = nullptr;
  for (kviodrv *d = KVDAgetnextiodrv(nullptr, &drv, nullptr, nullptr); d;
       d = KVDAgetnextiodrv(d, &drv, nullptr, nullptr))
    EXPECT_STRNE(drv, "!bim");
}

// Registering doesn't need the file to exist; the failure comes from the open.
TEST_F(BimDriver, MissingRealFileFailsTheOpen) {
  BimState s(dir / "absent.bim");
  EXPECT_LT(open(s, F_INPUT), 0);
  EXPECT_NE(errors().find("absent.bim"), std::string::npos);  // reported by the real file
}

TEST_F(BimDriver, UnknownOperationsAreGeneralErrors) {
  BimState s(dir / "m.bim");
  // The highest operation used in these tests is 13, so 14 lies just past it; the others are a
  // negative and a far larger code.
  for (int code : {14, -1, 1000}) {
    EXPECT_EQ(op(s, code), 1);
    EXPECT_STREQ(error, "internal error");
  }
  EXPECT_NE(errors().find("General error in `bimextn' (what?)"), std::string::npos);
}

// Each step here needs a context that an earlier one creates: 2 ends the signature begun by 1, and
// 6 and 8 need a cipher. They must fail cleanly on a zeroed record, though not all with the same
// status.
TEST_F(BimDriver, StepsOutOfOrderFail) {
  BimState s(dir / "m.bim");
  int result = 0;
  char buffer[64] = {};
  EXPECT_EQ(op(s, 2, buffer, sizeof buffer, &result), 1);   // no signature running
  EXPECT_EQ(op(s, 6, buffer, sizeof buffer, &result), -1);  // no cipher running
  EXPECT_EQ(op(s, 8), 1);
  EXPECT_STREQ(error, "internal error");
  // Called directly because op() would put its dummy cell in place of the null one.
  EXPECT_EQ(kvbim_extn(&ctx, &s.bf, 0, nullptr, 0, nullptr, &error), 1);  // op 0 reads the result cell
}

// The file becomes 3000 bytes of payload, 24 of signature and 16 of digest. The signature is ended
// before it is written, so it doesn't cover itself, while the digest covers both.
TEST_F(BimDriver, SignatureIsWrittenAndVerified) {
  BimState w(dir / "s.bim");
  const std::string payload = pattern(3000);
  int value = 1234;  // the mask the reader makes
  op(w, 0, nullptr, 0, &value);
  w.bf.masklen = 17;
  // The session picks the salt that starts the signature's hash, so it has to be set before
  // operation 1.
  w.bf.session = 9;
  ASSERT_GE(open(w, F_OUTPUT), 0);
  ASSERT_EQ(op(w, 1), 0) << error;
  kvwrite_bytes(&ctx, payload.data(), static_cast<int>(payload.size()));
  unsigned char signature[64];
  int length = 0;
  ASSERT_EQ(op(w, 2, signature, sizeof signature, &length), 0);
  ASSERT_EQ(length, 24);
  EXPECT_EQ(w.bf.signctx, nullptr);
  kvwrite_bytes(&ctx, signature, length);
  ASSERT_EQ(kvclosefile(&ctx, F_OUTPUT), 0);
  // Ending the signature gave back the module reference taken when it started.
  EXPECT_EQ(ssl_refs(), 0);

  auto verify = [&](int saltofs) {
    BimState r(w.name);
    r.bf.session = saltofs;
    EXPECT_GE(open_reader(r), 0);
    EXPECT_EQ(op(r, 3), 0) << error;
    // Limits the signed range to the payload and must be set before the bytes are read; otherwise
    // the signature block could enter its own hash.
    r.bf.signend = static_cast<int>(payload.size());
    std::string got = read_bytes(static_cast<int>(payload.size()));
    std::string block = read_bytes(length);
    // A value the verification doesn't return, so an untouched cell stands out from 1, 0 and -1.
    int verdict = -2;
    EXPECT_EQ(op(r, 4, block.data(), static_cast<int>(block.size()), &verdict), 0);
    // Reads past the trailer so that the close can check the digest. It passes even for the wrong
    // salt offset, because digest and signature are judged separately.
    read_bytes(16);
    EXPECT_EQ(kvclosefile(&ctx, F_INPUT), 0);
    return verdict;
  };
  EXPECT_EQ(verify(9), 1);
  EXPECT_EQ(verify(10), 0);  // another salt offset: another digest
  EXPECT_EQ(ssl_refs(), 0);
  EXPECT_EQ(ssl_live_contexts(), 0);
}

// The module is opened before the key is tried, so the failed start has to give the reference
// back. The text comes from the module and reaches the caller unchanged.
TEST_F(BimDriver, SigningFailureReleasesTheModule) {
  BimState w(dir / "s.bim");
  ASSERT_GE(open(w, F_OUTPUT), 0);
  char key[] = "missing.key";
  EXPECT_EQ(op(w, 1, key), 1);
  EXPECT_STREQ(error, "failed to load private key from `missing.key'");
  EXPECT_EQ(ssl_refs(), 0);
  kvclosefile(&ctx, F_OUTPUT);
}

TEST_F(BimDriver, CloseDiscardsContextsStillOpen) {
  BimState w(dir / "s.bim");
  ASSERT_GE(open(w, F_OUTPUT), 0);
  char key[] = "secret";
  ASSERT_EQ(op(w, 1), 0);
  ASSERT_EQ(op(w, 5, key, 1), 0);
  // The signature and the cipher each hold a reference of their own.
  EXPECT_EQ(ssl_refs(), 2);
  EXPECT_EQ(ssl_live_contexts(), 2);
  // The refused start must neither replace the running signature nor keep a reference.
  EXPECT_EQ(op(w, 1), 1);  // one signature at a time
  EXPECT_EQ(ssl_refs(), 2);
  EXPECT_EQ(kvclosefile(&ctx, F_OUTPUT), 0);
  EXPECT_EQ(ssl_refs(), 0);
  EXPECT_EQ(ssl_live_contexts(), 0);
}

// Encrypted files: a plain header, the key block, then the enciphered payload.
struct KeyKind {
  const char *name;
  bool password;
};

// The test framework finds this by argument type and prints the name instead of the raw bytes of
// the parameter.
void PrintTo(const KeyKind &kind, std::ostream *os) { *os << kind.name; }

class BimCipher : public BimDriver, public testing::WithParamInterface<KeyKind> {};

// Follows both ways of passing the session key: wrapped in a block inside the file, or derived
// again from the password. The sizes are 4 + 48 + 4500 + 16 = 4568 bytes with a key block and 4520
// without.
TEST_P(BimCipher, EncipheredPayloadReadsBackPlain) {
  const bool password = GetParam().password;
  const std::string header = "HDR!", payload = pattern(4500);
  char key[] = "secret";
  BimState w(dir / "c.bim");
  int value = 1234;  // the mask the reader makes
  op(w, 0, nullptr, 0, &value);
  w.bf.masklen = 17;
  // The session number enters the start of the keystream, so the reader below must use 21 as well.
  w.bf.session = 21;
  ASSERT_GE(open(w, F_OUTPUT), 0);
  ASSERT_EQ(op(w, 5, key, 1), 0) << error;
  kvwrite_bytes(&ctx, header.data(), static_cast<int>(header.size()));  // range start 0: plain
  unsigned char keyblock[64] = {};
  int blocklen = 0;
  if (!password) {
    const char *keyname = nullptr;
    // The buffer serves both ways: it brings in the key name pointer, null here, and takes the
    // wrapped key.
    std::memcpy(keyblock, &keyname, sizeof keyname);
    ASSERT_EQ(op(w, 6, keyblock, sizeof keyblock, &blocklen), 0) << error;
    ASSERT_EQ(blocklen, 48);
    kvwrite_bytes(&ctx, keyblock, blocklen);
  }
  // Header and key block must leave the buffer while enciphering is still off, or the reader could
  // not read them before it has the key.
  kvwrite_flush(&ctx);
  w.bf.cipherstart = 1;  // the writer switches enciphering on
  kvwrite_bytes(&ctx, payload.data(), static_cast<int>(payload.size()));
  ASSERT_EQ(op(w, 8), 0);
  ASSERT_EQ(kvclosefile(&ctx, F_OUTPUT), 0);

  const std::string file = read_all(w.name);
  ASSERT_EQ(file.size(), header.size() + blocklen + payload.size() + 16);
  EXPECT_EQ(file.substr(0, header.size()), header);
  EXPECT_NE(first_difference(file.substr(header.size() + blocklen, payload.size()), payload), -1);

  BimState r(w.name);
  r.bf.session = 21;
  ASSERT_GE(open_reader(r), 0);
  EXPECT_EQ(read_bytes(static_cast<int>(header.size())), header);
  // Starts without a key. The password or the key block supplies it next, and only then may
  // operation 13 switch deciphering on.
  ASSERT_EQ(op(r, 9, nullptr, 1), 0) << error;
  if (password) {
    ASSERT_EQ(op(r, 12, key), 0) << error;
  } else {
    unsigned char id[32] = {};
    ASSERT_EQ(op(r, 10, id), 0) << error;  // a null key name in the first word: the default key
    // Read while deciphering is still off, since the block was written plain.
    std::string block = read_bytes(blocklen);
    ASSERT_EQ(op(r, 11, block.data(), blocklen), 0) << error;
  }
  // The count ends the deciphering after the payload, so the trailer behind it is read as it
  // stands.
  ASSERT_EQ(op(r, 13, nullptr, static_cast<int>(payload.size())), 0);
  EXPECT_EQ(first_difference(read_bytes(static_cast<int>(payload.size())), payload), -1);
  read_bytes(16);
  EXPECT_EQ(op(r, 8), 0);
  EXPECT_EQ(kvclosefile(&ctx, F_INPUT), 0);  // the digest covers the deciphered bytes
  EXPECT_EQ(ssl_refs(), 0);
  EXPECT_EQ(ssl_live_contexts(), 0);
}

// The parameter's name becomes the suffix of the test name, so it may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Keys, BimCipher, testing::Values(KeyKind{"wrapped", false}, KeyKind{"password", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The cipher works in place, so the driver has to encipher a copy; a caller may still use its
// bytes after the write.
TEST_F(BimDriver, WriterBufferStaysPlain) {
  BimState w(dir / "c.bim");
  char key[] = "secret";
  ASSERT_GE(open(w, F_OUTPUT), 0);
  ASSERT_EQ(op(w, 5, key, 0), 0);
  w.bf.cipherstart = 1;
  const std::string payload = pattern(9000);  // longer than the stream buffer: written from the caller's bytes
  std::string copy = payload;
  kvwrite_bytes(&ctx, copy.data(), static_cast<int>(copy.size()));
  EXPECT_EQ(first_difference(copy, payload), -1);
  op(w, 8);
  EXPECT_EQ(kvclosefile(&ctx, F_OUTPUT), 0);
}

// Without the cryptography module the start steps fail with their own text.
class BimNoSsl : public BimDriver {
  // Nothing is put into this directory, so the search for kvssl finds no module.
  std::string dsodir() override { return dir / "empty"; }
};

TEST_F(BimNoSsl, StartStepsReportTheMissingModule) {
  BimState w(dir / "s.bim");
  ASSERT_GE(open(w, F_OUTPUT), 0);
  char key[] = "secret";
  // Signing and enciphering open the module separately, so both starts must report the failure.
  for (int code : {1, 5}) {
    EXPECT_EQ(op(w, code, key), 1);
    EXPECT_STREQ(error, "failed to load kvssl");
  }
  // The failed starts leave no trace in the record: the stream still closes normally.
  EXPECT_EQ(kvclosefile(&ctx, F_OUTPUT), 0);
  EXPECT_NE(errors().find("Module `kvssl' not found"), std::string::npos);
}

TEST_F(BimDriver, ModulesOpenOnceAndCountReferences) {
  int version = 0;
  kvdsorec *m = kvopendso(&ctx, "kvssl", &version);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(version, 1008001);
  EXPECT_STREQ(m->name, "kvssl");
  // A second open returns the same record and only raises the count.
  EXPECT_EQ(kvopendso(&ctx, "kvssl", &version), m);
  EXPECT_EQ(ssl_refs(), 2);
  void *table = nullptr;
  EXPECT_EQ(kvgetdsoctxcell(nullptr, m, &table), nullptr);
  EXPECT_NE(table, nullptr);

  // An older patch level is accepted: 1.8.0 is required and 1.8.1 is there.
  int required = 1008000;  // same major and minor
  EXPECT_EQ(kvopendso(&ctx, "kvssl", &required), m);
  required = 1009000;
  EXPECT_EQ(kvopendso(&ctx, "kvssl", &required), nullptr);
  EXPECT_NE(errors().find("Wrong version for module `kvssl' (using:1.8.1/required:1.9.0)"), std::string::npos);
  // Three opens succeeded; the one refused for its version took no reference.
  EXPECT_EQ(ssl_refs(), 3);
  // One close more than there are references: the count must stop at 0.
  for (int i = 0; i < 4; ++i) kvclosedso("kvssl");
  EXPECT_EQ(ssl_refs(), 0);
  kvclosedso("unknown");
}

TEST_F(BimDriver, ModuleNamesAreFileNamesOnTheSearchPath) {
  const std::string sub = dir / "sub";
  std::filesystem::create_directory(sub);
  // The module really exists under the paths tried below, so they are refused for the form of the
  // name and not for a missing file.
  std::filesystem::copy_file(kFakeSslDir + "/kvssl.dso", sub + "/kvssl.dso");
  for (const std::string &name : std::vector<std::string>{"nosuch", "sub/kvssl", sub + "/kvssl", "../fakessl/kvssl"})
    EXPECT_EQ(kvopendso(&ctx, name.c_str(), nullptr), nullptr) << name;
  EXPECT_NE(errors().find("Module `nosuch' not found"), std::string::npos);
}

// Under path restrictions a package directly inside a module directory still opens.
class BimRestricted : public BimDriver {
  std::string dsodir() override { return dir / "mods"; }
};

TEST_F(BimRestricted, PackagesBesideTheModulesOpen) {
  std::filesystem::create_directories(dir / "mods/sub");
  for (const char *name : {"mods/pkg.bim", "mods/sub/pkg.bim"}) write_all(dir / name, "package");
  // Set only after the directories and packages have been made.
  ASSERT_EQ(KVDAsetrestrictions(KVRESTR_PATHS), 0);
  struct Case {
    std::string file;
    bool opens;
  } cases[] = {
      {dir / "mods/pkg.bim", true},
      {dir / "mods/sub/pkg.bim", false},
      {dir / "mods/sub/../pkg.bim", false},
  };
  // The third path leads to the same file as the first, but the detour through the subdirectory
  // makes the open fail.
  for (const Case &c : cases) {
    BimState s(c.file);
    int number = open(s, F_INPUT);
    EXPECT_EQ(number >= 0, c.opens) << c.file;
    if (number >= 0) kvclosefile(&ctx, F_INPUT);
    EXPECT_EQ(kvintdefs.trustedctx, reinterpret_cast<kvexecctx *>(1));  // trusted only for the open
  }
}

// Needs no model or streams, so it starts and ends the runtime itself. The directories need not
// exist, as the paths are judged by their text.
TEST(BimModuleDirs, FilesDirectlyInsideAModuleDirectory) {
  // Two entries, one without and one with a final slash; both must match.
  setenv("KAVRI_DSO", "/opt/kv/dso;/x/y/", 1);
  ASSERT_EQ(KVDAinit(), 0);
  struct Case {
    const char *path;
    int inside;
  } cases[] = {
      {"/opt/kv/dso/pkg.bim", 1},
      {"/x/y/p.bim", 1},
      {"/opt/kv/dso/sub/pkg.bim", 0},
      {"/opt/kv/dso/a..b.bim", 0},
      {"/opt/kv/dso/../pkg.bim", 0},
      {"/opt/kv/dsox/pkg.bim", 0},
      {"/opt/kv/dso/", 0},
      {"/opt/kv/dso", 0},
      {"/opt/kv/dso\\pkg.bim", 0},
      {"/opt/kv/pkg.bim", 0},
  };
  // The refusals cover a name that merely begins like the directory (dsox), the directory itself,
  // a backslash as separator, and two dots anywhere, even inside a file name such as a..b.bim.
  for (const Case &c : cases) EXPECT_EQ(kvbim_inmoddir(c.path), c.inside) << c.path;
  KVDAfinish();
  unsetenv("KAVRI_DSO");
}

}  // namespace

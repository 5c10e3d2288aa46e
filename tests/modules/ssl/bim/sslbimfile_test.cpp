// Signed and encrypted BIM files end to end: compiled with KVDAcompmodsec, loaded with
// KVDAloadmodsec, the runtime reaching the real kvssl of build/dso. Keys are made by the
// test; a changed byte of the file, a missing key or a wrong password must be refused.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kvda.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/kvstate.h"
#include "support/bimbuilder.h"

namespace {

// Takes protected BIM files through their whole life: source text is compiled to a file, the file
// is inspected or altered byte by byte, then loaded and run. Four RSA keys are generated once for
// the suite and written before each test as PEM files into a new directory, which also holds the
// module directory. The compile and load helpers capture stderr into one shared string, so a check
// of the message text concerns the latest capture. Models that load are collected and unloaded at
// the end, before the runtime is finished.
constexpr size_t kHeaderBytes = 80;  // 20 words, the check word last
// Word 18, just before the check word at byte 76. The tests read its low byte, where 2 marks a
// signed file and 4 an encrypted one.
constexpr size_t kFlagsAt = 72;
constexpr size_t kDigestBytes = 16;
// Together with the digest this fixes the tail of a signed file: the signature block starts 272 +
// 16 = 288 bytes before the end.
constexpr size_t kSignatureBytes = 16 + 256;  // fingerprint, then a 2048-bit RSA signature

// The printed line N=42 shows that the code came through deciphering intact, not merely that the
// file was accepted.
const char *const kModel = "model m\n declarations\n  N = 42\n end-declarations\n writeln(\"N=\", N)\nend-model\n";
const char *const kPackage = "package pk\n public declarations\n  PK = 7\n end-declarations\nend-package\n";

struct keypair {
  EVP_PKEY *key = nullptr;
  std::string name;  // files NAME.key (private) and NAME.pub (public)
};

class SslBimFile : public testing::Test {
 protected:
  // Built on first use and shared by the tests of the suite, which get their own files but the
  // same keys.
  static std::vector<keypair> &keys() {
    static std::vector<keypair> made;
    return made;
  }
  // Runs once, before the first test. mallory is the outsider: this key is never trusted and never
  // put in a reader list.
  static void SetUpTestSuite() {
    for (const char *name : {"signer", "alice", "bob", "mallory"}) keys().push_back({EVP_RSA_gen(2048), name});
  }
  // The list holds raw pointers, so each key is freed by hand before the list is emptied.
  static void TearDownTestSuite() {
    for (keypair &k : keys()) EVP_PKEY_free(k.key);
    keys().clear();
  }

  // The environment has to be complete before KVDAinit, and KVDAfinish comes first so that the
  // runtime starts afresh with the directories of this test.
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/kvsslbim-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    std::filesystem::create_directories(dir + "/ssl/pubkeys");
    for (const keypair &k : keys()) {
      writekey(k.key, path(k.name + ".key"), true);
      writekey(k.key, path(k.name + ".pub"), false);
    }
    unsetenv("KAVRI_BIM");
    setenv("KAVRI_SSL", (dir + "/ssl").c_str(), 1);
    setenv("KAVRI_DSO", (std::string(KAVRI_TEST_BINARY_DIR) + "/dso").c_str(), 1);
    KVDAfinish();
    ASSERT_EQ(KVDAinit(), 0);
  }
  // Models are unloaded while the runtime is still up; the files go last.
  void TearDown() override {
    for (kvmodel *m : models) KVDAunloadmod(m);
    KVDAfinish();
    unsetenv("KAVRI_SSL");
    unsetenv("KAVRI_DSO");
    std::filesystem::remove_all(dir);
  }

  // Without a cipher or pass phrase the private key is plain PEM, so reading it back never
  // prompts. The ASSERT macros leave the function early and therefore need it to return void.
  static void writekey(EVP_PKEY *key, const std::string &file, bool privatekey) {
    BIO *b = BIO_new_file(file.c_str(), "w");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(privatekey ? PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr)
                         : PEM_write_bio_PUBKEY(b, key),
              1);
    BIO_free(b);
  }
  std::string path(const std::string &file) const { return dir + "/" + file; }
  void write(const std::string &file, const std::string &text) const {
    std::ofstream(path(file), std::ios::binary | std::ios::trunc) << text;
  }
  // Binary mode keeps the offsets equal to those in the file. A file that cannot be opened gives
  // an empty string.
  std::string bytes(const std::string &file) const {
    std::ifstream in(path(file), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // A list of public-key files, one a line.
  std::string keylist(const std::string &file, const std::vector<std::string> &names) const {
    std::string text;
    for (const std::string &n : names) text += path(n + ".pub") + "\n";
    write(file, text);
    return path(file);
  }
  // A key file in the test's own directory does not count for verification; it has to be copied to
  // ssl/pubkeys or named in a list.
  void trust(const std::string &name) const {
    std::filesystem::copy_file(path(name + ".pub"), dir + "/ssl/pubkeys/" + name + ".pub");
  }

  // Compiles `source` into `bim` (the password argument names a file): the result.
  int compile(const char *options, const char *source, const std::string &bim, const char *passwordfile,
              const char *privkey, const char *pubkeys) {
    write("src.kav", source);
    // The letter F marks the password argument as a file name: "E" with a password file becomes "E
    // F".
    const std::string letters = std::string(options) + (passwordfile ? " F" : "");
    testing::internal::CaptureStderr();
    const int status = KVDAcompmodsec(letters.c_str(), path("src.kav").c_str(), path(bim).c_str(), nullptr,
                                      passwordfile, privkey, pubkeys);
    messages = testing::internal::GetCapturedStderr();
    return status;
  }
  // Null options ask for no signature check. With F among the options keyarg names a list of
  // public-key files; keydata is the path of a private key or of a password file. A loaded model
  // belongs to the fixture from here on, so a test must not unload it.
  kvmodel *load(const std::string &bim, const char *options, const char *keyarg = nullptr,
                const char *keydata = nullptr) {
    testing::internal::CaptureStderr();
    kvmodel *m = KVDAloadmodsec(path(bim).c_str(), "*", options, keyarg, keydata, nullptr);
    messages = testing::internal::GetCapturedStderr();
    if (m) models.push_back(m);
    return m;
  }
  // What a loaded model prints.
  std::string run(kvmodel *m) {
    int code = 0;
    testing::internal::CaptureStdout();
    KVDArunmod(m, &code, nullptr);
    // Text still in the stdio buffer would otherwise be missing from the capture.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  std::string key(const std::string &name) const { return path(name + ".key"); }

  // The key blocks after the header: {type, length} of each.
  static std::vector<std::pair<int, int>> keyblocks(const std::string &b) {
    std::vector<std::pair<int, int>> blocks;
    for (size_t at = kHeaderBytes; at + 2 <= b.size();) {
      // A little-endian word with the type in the top four bits and the length in the low twelve.
      // Bytes 10 11 (hex) give 0x1110: type 1, length 272, so the next word lies 274 bytes further
      // on.
      const unsigned word = static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8;
      blocks.emplace_back(word >> 12, word & 0xfff);
      at += 2 + (word & 0xfff);
      // Type 1 promises another block. Any other type closes the chain, and reading on would take
      // the body length for a block.
      if ((word >> 12) != 1) break;
    }
    return blocks;
  }
  bool said(const std::string &text) const { return messages.find(text) != std::string::npos; }

  std::string dir, messages;
  std::vector<kvmodel *> models;
};

TEST_F(SslBimFile, ASignedFileLoadsUnderEveryCheck) {
  ASSERT_EQ(compile("S", kModel, "m.bim", nullptr, key("signer").c_str(), nullptr), 0) << messages;
  // The mask 6 keeps the signed and encrypted bits, so 2 means signed and not encrypted.
  EXPECT_EQ(static_cast<uint8_t>(bytes("m.bim")[kFlagsAt]) & 6, 2);
  trust("signer");
  // alice comes first, so the search has to go past a key that does not match.
  const std::string list = keylist("list", {"alice", "signer"});
  struct Case {
    const char *options, *keyarg;
  } cases[] = {{"V", nullptr}, {"T", nullptr}, {"c", nullptr}, {nullptr, nullptr}, {"T F", list.c_str()}};
  for (const Case &c : cases) {
    kvmodel *m = load("m.bim", c.options, c.keyarg);
    ASSERT_NE(m, nullptr) << (c.options ? c.options : "-") << ": " << messages;
    // Success must be silent: a warning on stderr would fail here even though the model loaded.
    EXPECT_EQ(messages, "");
    EXPECT_EQ(run(m), "N=42\n");
  }
}

TEST_F(SslBimFile, ChangedBytesAndUnknownSignersAreRefused) {
  ASSERT_EQ(compile("S", kModel, "m.bim", nullptr, key("signer").c_str(), nullptr), 0) << messages;
  trust("signer");
  const std::string good = bytes("m.bim");
  const size_t signature = good.size() - kDigestBytes - kSignatureBytes;
  // Offsets 85 (body) and signature + 116 (RSA part) leave the fingerprint whole, so the key is
  // found and the check itself fails. Offset signature + 3 alters the fingerprint, so no key
  // matches and the message is another one.
  struct Case {
    const char *what;
    size_t at;
    const char *text;
  } cases[] = {
      {"body", kHeaderBytes + 5, "corrupted"},
      {"RSA part", signature + 16 + 100, "corrupted"},
      {"fingerprint", signature + 3, "Signature verification error (key not found)"},
  };
  for (const Case &c : cases) {
    std::string bad = good;
    // XOR flips exactly one bit, so the byte changes whatever its value was.
    bad[c.at] = static_cast<char>(bad[c.at] ^ 0x20);
    write("bad.bim", bad);
    EXPECT_EQ(load("bad.bim", "V"), nullptr) << c.what;
    EXPECT_TRUE(said(c.text)) << c.what << ": " << messages;
  }
  // The signer's key is nowhere to be found.
  ASSERT_EQ(compile("S", kModel, "other.bim", nullptr, key("mallory").c_str(), nullptr), 0) << messages;
  EXPECT_EQ(load("other.bim", "V"), nullptr);
  EXPECT_TRUE(said("Signature verification error (key not found)")) << messages;
  // Unchecked, the same file loads.
  EXPECT_NE(load("other.bim", nullptr), nullptr) << messages;
}

TEST_F(SslBimFile, TrustedOnlyRefusesAnUnsignedFile) {
  ASSERT_EQ(compile("", kModel, "m.bim", nullptr, nullptr, nullptr), 0) << messages;
  EXPECT_EQ(load("m.bim", "T"), nullptr);
  EXPECT_TRUE(said("bim file not signed")) << messages;
}

TEST_F(SslBimFile, APasswordFileEncryptsAndDecrypts) {
  write("pw", "open sesame\n");
  // The same password without the line end must open the file as well, while one more character in
  // pw-other must not.
  write("pw-bare", "open sesame");
  write("pw-other", "open sesame!");
  ASSERT_EQ(compile("E", kModel, "m.bim", path("pw").c_str(), nullptr, nullptr), 0) << messages;
  const std::string b = bytes("m.bim");
  EXPECT_EQ(static_cast<uint8_t>(b[kFlagsAt]) & 6, 4);
  ASSERT_GT(b.size(), kHeaderBytes + 6);
  // Bytes 00 50 read as 0x5000: type 5 and length 0, a closing word that carries no wrapped key.
  // The body length follows in bytes 82 to 85.
  EXPECT_EQ(b.substr(kHeaderBytes, 2), std::string("\x00\x50", 2));
  const uint32_t body = static_cast<uint8_t>(b[82]) | static_cast<uint8_t>(b[83]) << 8 |
                        static_cast<uint8_t>(b[84]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[85])) << 24;
  // Besides the body the file has 80 header bytes, 6 for the block word and the length, 4 for the
  // zero word and 16 for the digest, 106 in all.
  EXPECT_EQ(body, b.size() - kHeaderBytes - 6 - 4 - kDigestBytes);  // the unsigned trailer is a zero word
  for (const char *pw : {"pw", "pw-bare"}) {
    kvmodel *m = load("m.bim", nullptr, nullptr, path(pw).c_str());
    ASSERT_NE(m, nullptr) << pw << ": " << messages;
    EXPECT_EQ(run(m), "N=42\n");
  }
  // A wrong password is not reported as such; it shows up as damaged content. A password file that
  // cannot be opened is a decryption error instead.
  EXPECT_EQ(load("m.bim", nullptr, nullptr, path("pw-other").c_str()), nullptr);
  EXPECT_TRUE(said("corrupted")) << messages;
  EXPECT_EQ(load("m.bim", nullptr, nullptr, path("no-such-file").c_str()), nullptr);
  EXPECT_TRUE(said("Decryption error (failed to open password file")) << messages;
}

TEST_F(SslBimFile, AKeyListEncryptsForEachReader) {
  const std::string list = keylist("list", {"alice", "bob", "alice", "signer"});
  ASSERT_EQ(compile("E", kModel, "m.bim", nullptr, key("signer").c_str(), list.c_str()), 0) << messages;
  // The writer's own key first; alice and the writer once each although listed twice.
  const auto blocks = keyblocks(bytes("m.bim"));
  // The writer and the four listed names make five entries; dropping the second alice and the
  // listed signer leaves three.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], std::make_pair(1, 16 + 256));
  // 9 closes a chain that has no password, where 1 means that another block follows.
  EXPECT_EQ(blocks[2], std::make_pair(9, 16 + 256));
  for (const char *reader : {"signer", "alice", "bob"}) {
    kvmodel *m = load("m.bim", nullptr, nullptr, key(reader).c_str());
    ASSERT_NE(m, nullptr) << reader << ": " << messages;
    EXPECT_EQ(run(m), "N=42\n");
  }
  // The file has no block for this key, so the load stops with a decryption error and not with
  // "corrupted".
  EXPECT_EQ(load("m.bim", nullptr, nullptr, key("mallory").c_str()), nullptr);
  EXPECT_TRUE(said("Decryption error (encryption key could not be decoded with provided private key)")) << messages;
}

TEST_F(SslBimFile, SignedAndEncryptedTogether) {
  write("pw", "pass");
  const std::string list = keylist("list", {"alice"});
  ASSERT_EQ(compile("S E", kModel, "m.bim", path("pw").c_str(), key("signer").c_str(), list.c_str()), 0) << messages;
  const std::string b = bytes("m.bim");
  // The whole byte is compared here, without the mask: 2 for signed, 4 for encrypted, and the bit
  // of value 8.
  EXPECT_EQ(static_cast<uint8_t>(b[kFlagsAt]), 14);
  const auto blocks = keyblocks(b);
  ASSERT_EQ(blocks.size(), 2u);
  // The chain closes with 5 where the list without a password closed with 9.
  EXPECT_EQ(blocks.back().first, 5);  // the password opens it too
  trust("signer");
  for (const std::string &data : {key("alice"), path("pw")}) {
    kvmodel *m = load("m.bim", "T", nullptr, data.c_str());
    ASSERT_NE(m, nullptr) << data << ": " << messages;
    EXPECT_EQ(run(m), "N=42\n");
  }
  // The signature covers the key blocks.
  std::string bad = b;
  // Skips the 2-byte block word and 20 bytes more, past the 16-byte fingerprint and into the first
  // wrapped key. The load below uses the password, so it does not need that key to decipher the
  // body.
  bad[kHeaderBytes + 2 + 20] = static_cast<char>(bad[kHeaderBytes + 2 + 20] ^ 1);
  write("bad.bim", bad);
  EXPECT_EQ(load("bad.bim", "T", nullptr, path("pw").c_str()), nullptr);
}

TEST_F(SslBimFile, APackageIsNeverEncryptedWithAPasswordAlone) {
  write("pw", "pass");
  // The last check, that no output exists, would mean nothing if a file were already there.
  std::filesystem::remove(path("pk.bim"));
  EXPECT_NE(compile("E", kPackage, "pk.bim", path("pw").c_str(), nullptr, nullptr), 0);
  EXPECT_TRUE(said("Encryption error (packages cannot be encrypted using a password)")) << messages;
  EXPECT_FALSE(std::filesystem::exists(path("pk.bim")));
}

TEST_F(SslBimFile, ASignedPackageIsImportedUnderVerification) {
  ASSERT_EQ(compile("S", kPackage, "pk.bim", nullptr, key("signer").c_str(), nullptr), 0) << messages;
  trust("signer");
  const std::string user = "model m\n uses \"pk\"\n writeln(\"PK=\", PK)\nend-model\n";
  // Gives option strings such as "V bx=DIR/", so that the compiler looks for the package in the
  // test's directory and checks it while importing.
  const std::string prefix = " bx=" + dir + "/";
  for (const char *letters : {"V", "T"}) {
    EXPECT_EQ(compile((letters + prefix).c_str(), user.c_str(), "m.bim", nullptr, nullptr, nullptr), 0)
        << letters << ": " << messages;
  }
  std::string bad = bytes("pk.bim");
  const size_t signature = bad.size() - kDigestBytes - kSignatureBytes;
  // Byte 40 of the block is past the 16-byte fingerprint, so the key is still found and the
  // message is "corrupted", not "key not found".
  bad[signature + 40] = static_cast<char>(bad[signature + 40] ^ 4);
  write("pk.bim", bad);
  EXPECT_NE(compile(("V" + prefix).c_str(), user.c_str(), "m.bim", nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(said("corrupted")) << messages;
  // An unsigned package now takes the place of the damaged one under the same name.
  ASSERT_EQ(compile("", kPackage, "pk.bim", nullptr, nullptr, nullptr), 0) << messages;
  EXPECT_NE(compile(("T" + prefix).c_str(), user.c_str(), "m.bim", nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(said("bim file not signed")) << messages;
}

// golden.bim was compiled from golden.kav, signed with golden.key and encrypted for the
// same key and for the password of golden.pw (kavri -c -f "S E" -k golden.key -p LIST -w
// golden.pw). It fixes the mixing table and every derivation: a build that cannot read it
// cannot read the signed and encrypted files of another build.
TEST_F(SslBimFile, TheGoldenFileStillLoads) {
  const std::string golden = std::string(KAVRI_TEST_SOURCE_DIR) + "/modules/ssl/bim/golden/";
  // The list is written to the temporary directory because it must hold the absolute path of the
  // key in the source tree.
  write("golden.lst", golden + "golden.pub\n");
  for (const char *data : {"golden.key", "golden.pw"}) {
    testing::internal::CaptureStderr();
    // The fixture's load would put the test directory before the path, so the call, the capture
    // and the hand-over to the models list are repeated here.
    kvmodel *m = KVDAloadmodsec((golden + "golden.bim").c_str(), "*", "T F", path("golden.lst").c_str(),
                                (golden + data).c_str(), nullptr);
    messages = testing::internal::GetCapturedStderr();
    ASSERT_NE(m, nullptr) << data << ": " << messages;
    models.push_back(m);
    // An exact comparison: encrypted, signed and verified, with no other flag set.
    EXPECT_EQ(m->blocks[0].security, KVCB_ENCRYPTED | KVCB_SIGNED | KVCB_VERIFIED);
    EXPECT_EQ(run(m), "N=42\n");
  }
}

TEST_F(SslBimFile, TheByteSwappedTwinOfASignedFileLoads) {
  // Signed with the default key, "personal.key" of the module directory, which also
  // verifies what it signed.
  std::filesystem::copy_file(key("signer"), dir + "/ssl/personal.key");
  write("pw", "twin");
  // Four files in all, each byte order with and without encryption, written one after another to
  // the same path.
  for (const bool swapped : {false, true}) {
    for (const bool encrypted : {false, true}) {
      kvtest::BimBuilder b;
      b.minimal();
      b.sym("N", KVBIM_S_CONST | 1, {42});
      b.swapped = swapped;
      b.sign = true;
      b.flags = KVBIM_F_SIGNED | KVBIM_F_COMPRESSED | (encrypted ? KVBIM_F_ENCRYPTED : 0);
      if (encrypted) b.password = path("pw");
      ASSERT_EQ(b.write(path("t.bim")), 0);
      // Makes sure that the builder really swapped the file; otherwise the swapped half would test
      // the plain form twice.
      EXPECT_EQ(bytes("t.bim")[0] == '\x1f', !swapped);
      kvmodel *m = load("t.bim", "T", nullptr, encrypted ? path("pw").c_str() : nullptr);
      ASSERT_NE(m, nullptr) << swapped << encrypted << ": " << messages;
      EXPECT_EQ(messages, "");
      // The mask leaves out the encrypted flag, which would differ between the two inner rounds.
      EXPECT_EQ(m->blocks[0].security & (KVCB_SIGNED | KVCB_VERIFIED), KVCB_SIGNED | KVCB_VERIFIED);
    }
  }
}

}  // namespace

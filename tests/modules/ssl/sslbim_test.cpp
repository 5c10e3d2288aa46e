// kvssl's signatures and ciphers of BIM files, entry by entry: what the runtime's bridge
// relies on (sizes, session numbers, password rules, key blocks) and what a hostile file
// must not reach (short or oversized blocks, a wrapped key of the wrong size).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "modules/ssl/sslbim.h"
#include "modules/ssl/sslkeys.h"
#include "tests/modules/modfixture.h"

// Calls the signing and cipher entries of the module directly, without compiling or loading a BIM
// file. A signature session is started, fed bytes and ended, and ending it gives a block or a
// verdict; a cipher session gets its key from a password file, at random or from a wrapped block,
// then changes a buffer in place. Each session is bound to a number that writer and reader must
// share. The fixture makes a module directory and two key pairs of different size, and its helpers
// run a whole session per call.
extern "C" int kvssl_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

using bytes = std::vector<unsigned char>;

class SslBimTest : public ModuleTest {
 protected:
  std::filesystem::path dir;

  // Generated on first use and kept for the whole process, so the tests share one key.
  static EVP_PKEY *signer() {
    static EVP_PKEY *key = EVP_RSA_gen(2048);
    return key;
  }
  // At 1024 bits its RSA blocks have 128 bytes instead of 256, which lets the tests tell a size
  // taken from the key from a fixed one.
  static EVP_PKEY *small() {
    static EVP_PKEY *key = EVP_RSA_gen(1024);
    return key;
  }

  void SetUp() override {
    ModuleTest::SetUp();
    dir = std::filesystem::temp_directory_path() / ("kvssl_bim_" + std::to_string(getpid()));
    // A directory left by an earlier process with the same id would bring in old keys.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "ssl" / "pubkeys");
    // Must come before load, since the module settles on its directory while it is being loaded.
    setenv("KAVRI_SSL", (dir / "ssl").c_str(), 1);
    load(kvssl_init);
    writekey(signer(), "signer.key", true);
    writekey(signer(), "signer.pub", false);
    writekey(small(), "small.key", true);
    writekey(small(), "small.pub", false);
  }
  void TearDown() override {
    ModuleTest::TearDown();
    // A test whose load did not get as far as a table has nothing to unload.
    if (table) reinterpret_cast<kvdsounloadfn>(service(KVDSO_SVC_UNLOAD))();
    unsetenv("KAVRI_SSL");
    std::filesystem::remove_all(dir);
  }

  std::string path(const std::string &name) const { return (dir / name).string(); }
  void writefile(const std::string &name, const std::string &text) const {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << text;
  }
  void writekey(EVP_PKEY *key, const std::string &name, bool privatekey) const {
    BIO *b = BIO_new_file(path(name).c_str(), "w");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(privatekey ? PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr)
                         : PEM_write_bio_PUBKEY(b, key),
              1);
    BIO_free(b);
  }

  // Signs the bytes under session number n: the signature block, empty on failure.
  bytes sign(const std::string &data, unsigned n, int size = 512) {
    char *err = nullptr;
    void *s = sslsignstart(&ctx, 0, path("signer.key").c_str(), n, &err);
    EXPECT_NE(s, nullptr) << (err ? err : "");
    if (!s) return {};
    sslsignadd(&ctx, s, data.data(), static_cast<int>(data.size()));
    bytes block(static_cast<size_t>(size));
    // Ending the session frees it on failure too, so the early return below needs no further call.
    const int length = sslsignend(&ctx, s, block.data(), size, nullptr, &err);
    if (length < 0) return {};
    block.resize(static_cast<size_t>(length));
    return block;
  }
  // The second argument 1 starts a checking session, which needs no private key. The result is 1
  // for a good signature, 0 for a mismatch and -1 when the check could not be made, with the
  // reason in err. Without a list the keys come from the module directory.
  int verify(const std::string &data, unsigned n, bytes block, const char *list = nullptr, char **err = nullptr) {
    char *ignored = nullptr;
    void *s = sslsignstart(&ctx, 1, nullptr, n, err ? err : &ignored);
    EXPECT_NE(s, nullptr);
    sslsignadd(&ctx, s, data.data(), static_cast<int>(data.size()));
    return sslsignend(&ctx, s, block.data(), static_cast<int>(block.size()), list, err ? err : &ignored);
  }

  // Enciphers the bytes with a session of its own: the cipher text, or empty.
  std::string encrypt(std::string data, const char *password, int strong, unsigned n) {
    char *err = nullptr;
    // password is the path of a file, not the password itself; null asks for a random key.
    void *s = sslcryptstart(&ctx, 0, password, strong, n, &err);
    EXPECT_NE(s, nullptr) << (err ? err : "");
    if (!s) return {};
    EXPECT_EQ(sslcryptrun(&ctx, s, reinterpret_cast<unsigned char *>(data.data()), static_cast<int>(data.size())), 0);
    EXPECT_EQ(sslcryptend(&ctx, s, 1, &err), 0);
    return data;
  }
  // The reading session starts without a key and gets it from sslcryptpwdkey. A wrong password or
  // strength is no error at this level: the function just returns other bytes, and the caller has
  // to compare them.
  std::string decryptwithpassword(std::string data, const char *password, int strong, unsigned n) {
    char *err = nullptr;
    void *s = sslcryptstart(&ctx, 1, nullptr, strong, n, &err);
    EXPECT_NE(s, nullptr);
    EXPECT_EQ(sslcryptpwdkey(&ctx, s, password, n, &err), 0) << (err ? err : "");
    EXPECT_EQ(sslcryptrun(&ctx, s, reinterpret_cast<unsigned char *>(data.data()), static_cast<int>(data.size())), 0);
    sslcryptend(&ctx, s, 0, &err);
    return data;
  }
};

const std::string kData = "the bytes of a BIM file, from its check word on";

TEST_F(SslBimTest, ASignatureVerifiesOnlyOverTheSameBytesAndSession) {
  // verify is called without a list below, so the public key has to lie in the pubkeys directory.
  std::filesystem::copy_file(path("signer.pub"), path("ssl/pubkeys/signer.pub"));
  const bytes block = sign(kData, 0x12345678);
  ASSERT_EQ(block.size(), 16u + 256u);
  unsigned char fp[kSslFpSize];
  ASSERT_EQ(sslkeyfp(signer(), fp), 0);
  // The block begins with the fingerprint of the signing key, by which a reader picks the public
  // key.
  EXPECT_EQ(std::memcmp(block.data(), fp, kSslFpSize), 0);
  EXPECT_EQ(verify(kData, 0x12345678, block), 1);
  std::string changed = kData;
  changed[3] ^= 1;
  EXPECT_EQ(verify(changed, 0x12345678, block), 0);
  // Same bytes, but a session number one higher: the number is part of what is signed.
  EXPECT_EQ(verify(kData, 0x12345679, block), 0);
  // A block too short to hold a fingerprint, or with a signature of another length.
  char *err = nullptr;
  // -1 and not 0, because ten bytes cannot even name a key.
  EXPECT_EQ(verify(kData, 0x12345678, bytes(block.begin(), block.begin() + 10), nullptr, &err), -1);
  EXPECT_STREQ(err, "verification error");
  bytes longer = block;
  longer.resize(4000, 0xab);
  // Either refusal will do, 0 or -1; what counts is that 4000 bytes are not accepted as a
  // signature.
  EXPECT_LE(verify(kData, 0x12345678, longer), 0);
}

TEST_F(SslBimTest, TheSignatureBlockNeedsTheKeySizeAndSixteenBytes) {
  EXPECT_EQ(sign(kData, 7, 16 + 256).size(), 16u + 256u);
  char *err = nullptr;
  void *s = sslsignstart(&ctx, 0, path("signer.key").c_str(), 7, &err);
  ASSERT_NE(s, nullptr);
  // One byte less than the 272 needed.
  bytes block(16 + 255);
  EXPECT_EQ(sslsignend(&ctx, s, block.data(), static_cast<int>(block.size()), nullptr, &err), -1);
  EXPECT_STREQ(err, "buffer too small for signature");
  // An abandoned session (no block) is freed too.
  s = sslsignstart(&ctx, 0, path("signer.key").c_str(), 7, &err);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(sslsignend(&ctx, s, nullptr, 0, nullptr, &err), -1);
}

TEST_F(SslBimTest, MissingKeysAreNamed) {
  char *err = nullptr;
  EXPECT_EQ(sslsignstart(&ctx, 0, path("none.key").c_str(), 1, &err), nullptr);
  EXPECT_EQ(std::string(err), "failed to load private key from `" + path("none.key") + "'");
  // An empty name falls back to the default key, personal.key, which this module directory does
  // not have.
  EXPECT_EQ(sslsignstart(&ctx, 0, "", 1, &err), nullptr);
  EXPECT_STREQ(err, "failed to load private key from `personal.key'");
  // Nothing to verify with: no list, an empty directory, no default key.
  EXPECT_EQ(verify(kData, 1, sign(kData, 1), nullptr, &err), -1);
  EXPECT_STREQ(err, "key not found");
}

TEST_F(SslBimTest, PasswordFilesIgnoreOneFinalLineEnd) {
  // With its line feed this file has 1024 bytes, so the line end is the very last byte of the
  // read.
  const std::string longer(1023, 'p');  // the line feed ends a full read of 1024 bytes
  writefile("pw", "secret");
  writefile("pw-lf", "secret\n");
  writefile("pw-crlf", "secret\r\n");
  writefile("pw-long", longer);
  writefile("pw-long-lf", longer + "\n");
  writefile("pw-lf-lf", "secret\n\n");
  writefile("lf", "\n");
  writefile("empty", "");
  // Password and session number fix the cipher text, so equal output below proves equal keys.
  const std::string secret = encrypt(kData, path("pw").c_str(), 1, 99);
  EXPECT_NE(secret, kData);
  EXPECT_EQ(encrypt(kData, path("pw-lf").c_str(), 1, 99), secret);
  EXPECT_EQ(encrypt(kData, path("pw-crlf").c_str(), 1, 99), secret);
  // Only one line end is dropped: "secret" with two keeps the first as part of the password.
  EXPECT_NE(encrypt(kData, path("pw-lf-lf").c_str(), 1, 99), secret);
  EXPECT_EQ(encrypt(kData, path("pw-long-lf").c_str(), 1, 99), encrypt(kData, path("pw-long").c_str(), 1, 99));
  // The session number goes into the cipher too: 100 instead of 99 gives other bytes.
  EXPECT_NE(encrypt(kData, path("pw").c_str(), 1, 100), secret);
  EXPECT_EQ(decryptwithpassword(secret, path("pw-lf").c_str(), 1, 99), kData);
  // A lone line end leaves nothing once it is dropped, so it is refused just like an empty file.
  for (const char *name : {"lf", "empty"}) {
    char *err = nullptr;
    EXPECT_EQ(sslcryptstart(&ctx, 0, path(name).c_str(), 1, 99, &err), nullptr);
    EXPECT_EQ(std::string(err), "password file `" + path(name) + "' is empty");
  }
  char *err = nullptr;
  EXPECT_EQ(sslcryptstart(&ctx, 0, path("none").c_str(), 1, 99, &err), nullptr);
  EXPECT_EQ(std::string(err), "failed to open password file `" + path("none") + "'");
  void *s = sslcryptstart(&ctx, 1, nullptr, 1, 99, &err);
  ASSERT_NE(s, nullptr);
  // An empty name is an error of its own here, told apart from a file that cannot be opened. The
  // session survives it and still has to be ended.
  EXPECT_EQ(sslcryptpwdkey(&ctx, s, "", 99, &err), -1);
  EXPECT_STREQ(err, "password file missing");
  sslcryptend(&ctx, s, 0, &err);
}

TEST_F(SslBimTest, CiphersAreStreamsOfTheirStrengthAndRandomWithoutPassword) {
  writefile("pw", "secret");
  std::string data(5000, '\0');
  // The bytes vary along the buffer, so a piece enciphered at the wrong place in the stream would
  // show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // 5000 bytes in one call (three steps) equal the same bytes in pieces.
  const std::string whole = encrypt(data, path("pw").c_str(), 1, 5);
  char *err = nullptr;
  void *s = sslcryptstart(&ctx, 0, path("pw").c_str(), 1, 5, &err);
  ASSERT_NE(s, nullptr);
  std::string pieces = data;
  // Fifteen calls of 333 bytes and one of 5. The session must carry its position in the stream
  // from call to call, or the pieces would not add up to the same text.
  for (size_t at = 0; at < pieces.size(); at += 333)
    ASSERT_EQ(sslcryptrun(&ctx, s, reinterpret_cast<unsigned char *>(&pieces[at]),
                          static_cast<int>(std::min<size_t>(333, pieces.size() - at))),
              0);
  // A call with no data is allowed and must not need a buffer.
  EXPECT_EQ(sslcryptrun(&ctx, s, nullptr, 0), 0);
  EXPECT_EQ(sslcryptend(&ctx, s, 1, &err), 0);
  EXPECT_EQ(pieces, whole);
  EXPECT_NE(encrypt(data, path("pw").c_str(), 0, 5), whole);
  EXPECT_EQ(decryptwithpassword(whole, path("pw").c_str(), 1, 5), data);
  EXPECT_NE(decryptwithpassword(whole, path("pw").c_str(), 0, 5), data);
  // Without a password each session draws a new key, so even the same number and data give
  // different text.
  EXPECT_NE(encrypt(data, nullptr, 1, 5), encrypt(data, nullptr, 1, 5));
}

TEST_F(SslBimTest, WrappedKeysOpenOnlyForTheirKey) {
  writefile("pw", "secret");
  char *err = nullptr;
  // No password, so the key is random and a reader can get it only from a wrapped block. The
  // blocks have to be made while this session is open.
  void *w = sslcryptstart(&ctx, 0, nullptr, 1, 42, &err);
  ASSERT_NE(w, nullptr);
  std::string data = kData;
  unsigned char block[4096], ownblock[4096];
  // Here 0 goes with a public-key file and 1, as below, with a private one. The block has the
  // 16-byte fingerprint and one RSA block, 128 bytes for the 1024-bit key.
  const int length = sslcryptwrapkey(&ctx, w, path("small.pub").c_str(), 0, block, sizeof block, &err);
  ASSERT_EQ(length, 16 + 128) << (err ? err : "");
  const int ownlength = sslcryptwrapkey(&ctx, w, path("signer.key").c_str(), 1, ownblock, sizeof ownblock, &err);
  ASSERT_EQ(ownlength, 16 + 256) << (err ? err : "");
  // One byte short of the 144 needed. This failure and the next leave the session usable, as the
  // enciphering after them shows.
  EXPECT_EQ(sslcryptwrapkey(&ctx, w, path("small.pub").c_str(), 0, block, 16 + 127, &err), -1);
  EXPECT_STREQ(err, "buffer too small for RSA encryption");
  EXPECT_EQ(sslcryptwrapkey(&ctx, w, "", 0, block, sizeof block, &err), -1);
  EXPECT_STREQ(err, "empty public key file name");
  ASSERT_EQ(sslcryptrun(&ctx, w, reinterpret_cast<unsigned char *>(data.data()), static_cast<int>(data.size())), 0);
  ASSERT_EQ(sslcryptend(&ctx, w, 1, &err), 0);

  // The lengths 16 and 10 stand for a block with no wrapped key and one with part of a
  // fingerprint; 4095 is the largest length that the twelve bits of a block word can hold.
  struct Case {
    const char *key;
    const unsigned char *block;
    int length;
    int result;
    const char *text;
  } cases[] = {
      {"small.key", block, length, 0, nullptr},
      {"signer.key", ownblock, ownlength, 0, nullptr},
      {nullptr, block, length, -1, "missing key"},
      {"signer.key", block, length, -1, "failed to decrypt key"},  // another key's block
      {"small.key", block, 16, -1, "failed to decrypt key"},
      {"small.key", block, 10, -1, "failed to decrypt key"},
      {"small.key", block, 4095, -1, "failed to decrypt key"},
  };
  for (const Case &c : cases) {
    void *r = sslcryptstart(&ctx, 1, nullptr, 1, 42, &err);
    ASSERT_NE(r, nullptr);
    unsigned char fp[16];
    // Without a key name no key is loaded, and the unwrapping has to report that itself.
    if (c.key) {
      ASSERT_EQ(sslcryptloadkey(&ctx, r, path(c.key).c_str(), fp, &err), 0);
    }
    // The copy has exactly the length passed on, so the entry gets no spare bytes behind the
    // block.
    std::vector<unsigned char> copy(c.block, c.block + std::min(c.length, 4096));
    copy.resize(static_cast<size_t>(c.length), 0);
    // Cleared so that a message from an earlier case cannot satisfy the comparison below.
    err = nullptr;
    EXPECT_EQ(sslcryptunwrap(&ctx, r, copy.data(), c.length, 42, &err), c.result) << (c.key ? c.key : "-");
    if (c.text) {
      EXPECT_STREQ(err, c.text);
    }
    if (c.result == 0) {
      std::string plain = data;
      ASSERT_EQ(sslcryptrun(&ctx, r, reinterpret_cast<unsigned char *>(plain.data()), static_cast<int>(plain.size())),
                0);
      EXPECT_EQ(plain, kData);
      // sslcryptloadkey returned the fingerprint of the private key, and it must equal the one at
      // the head of the block: that is how a reader finds its own block.
      EXPECT_EQ(std::memcmp(fp, c.block, 16), 0);
    }
    sslcryptend(&ctx, r, 0, &err);
  }
}

TEST_F(SslBimTest, AnUnwrappedKeyMustHaveThirtyTwoBytes) {
  // A block of the right key that wraps 16 bytes instead of 32.
  unsigned char block[16 + 256];
  ASSERT_EQ(sslkeyfp(signer(), block), 0);
  EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new(signer(), nullptr);
  ASSERT_EQ(EVP_PKEY_encrypt_init(pc), 1);
  // The block is built by hand with OpenSSL, with OAEP padding and the right fingerprint, so that
  // the length of the wrapped key is the thing wrong with it.
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_OAEP_PADDING), 1);
  // On entry the room in the block, on return the bytes written, 256 for a 2048-bit key.
  size_t length = 256;
  const unsigned char shortkey[16] = {1, 2, 3};
  ASSERT_EQ(EVP_PKEY_encrypt(pc, block + 16, &length, shortkey, sizeof shortkey), 1);
  EVP_PKEY_CTX_free(pc);
  char *err = nullptr;
  void *r = sslcryptstart(&ctx, 1, nullptr, 1, 3, &err);
  ASSERT_NE(r, nullptr);
  unsigned char fp[16];
  ASSERT_EQ(sslcryptloadkey(&ctx, r, path("signer.key").c_str(), fp, &err), 0);
  // The message is the same as for a block that does not decrypt, so the caller learns nothing of
  // the difference.
  EXPECT_EQ(sslcryptunwrap(&ctx, r, block, static_cast<int>(16 + length), 3, &err), -1);
  EXPECT_STREQ(err, "failed to decrypt key");
  // An unreadable key file gives 1 here, not -1. The session stays open and is ended as usual.
  EXPECT_EQ(sslcryptloadkey(&ctx, r, path("none.key").c_str(), fp, &err), 1);
  EXPECT_EQ(std::string(err), "failed to load private key from `" + path("none.key") + "'");
  sslcryptend(&ctx, r, 0, &err);
}

}  // namespace

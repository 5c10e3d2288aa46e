// kvssl's keys where no model reaches: the "FP:" line and key-kind readers, the key array
// cells, private key files (owner only, replaced whole), the public-key lookup with its
// fingerprint check, list file and directory, and the routine table's size.
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "modules/ssl/sslkeys.h"
#include "runtime/exec/kvinterp.h"
#include "tests/modules/modfixture.h"

extern "C" int kvssl_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

// One small key for the whole test binary: made once, never part of the module.
EVP_PKEY *testkey() {
  static EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
  return key;
}
EVP_PKEY *otherkey() {
  static EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
  return key;
}

std::string publicpem(EVP_PKEY *key) {
  sslbioptr mem(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(mem.get(), key);
  char *data = nullptr;
  const long n = BIO_get_mem_data(mem.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// A read-only memory BIO over its own copy of a text.
struct MemReader {
  explicit MemReader(std::string t)
      : text(std::move(t)), bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))) {}
  BIO *get() const { return bio.get(); }
  std::string text;
  sslbioptr bio;
};

const char kDigits[] = "00112233445566778899aabbccddeeff";

TEST(SslKeyFormats, FingerprintDigits) {
  struct Case {
    const char *text;
    bool ok;
  };
  const Case cases[] = {
      {"00112233445566778899aabbccddeeff\n", true}, {" \t00112233445566778899AABBCCDDEEFF", true},
      {"00112233445566778899aabbccddeef", false},   {"0011223344556677889 9aabbccddeeff", false},
      {"zz112233445566778899aabbccddeeff", false},  {"", false},
  };
  for (const Case &k : cases) {
    unsigned char fp[kSslFpSize] = {};
    EXPECT_EQ(sslparsefp(k.text, fp), k.ok) << k.text;
    if (k.ok) EXPECT_EQ(sslhexdigits(fp, kSslFpSize), kDigits);
  }
}

TEST(SslKeyFormats, FpLineAheadOfThePemBlock) {
  const std::string pem = publicpem(testkey());
  struct Case {
    std::string text;
    bool found;
  };
  const Case cases[] = {
      {std::string("FP:") + kDigits + "\n" + pem, true},
      {std::string("x\n\nFP: bad\nFP:\t") + kDigits + "\n" + pem, true},
      {pem + "FP:" + kDigits + "\n", false},
      {std::string(600, 'x') + "\nFP:" + kDigits, true},
      {"FP:" + std::string(300, '0') + "\n" + pem, true},
      {"", false},
  };
  for (const Case &k : cases) {
    MemReader b(k.text);
    unsigned char fp[kSslFpSize] = {};
    EXPECT_EQ(sslreadfp(b.get(), fp), k.found) << k.text.substr(0, 40);
  }
  // Stopped at the PEM block, the key is read from its begin line.
  MemReader b("comment\n" + pem);
  unsigned char fp[kSslFpSize];
  ASSERT_FALSE(sslreadfp(b.get(), fp));
  sslpkeyptr key(sslreadpemkey(b.get(), false));
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), testkey()), 1);
}

TEST(SslKeyFormats, KeyKindFromTheFirstBeginLine) {
  const std::pair<const char *, bool> cases[] = {
      {"-----BEGIN PRIVATE KEY-----\n", true},
      {"FP:0\n-----BEGIN RSA PRIVATE KEY-----\n", true},
      {"-----BEGIN PUBLIC KEY-----\n-----BEGIN PRIVATE KEY-----\n", false},
      {"x -----BEGIN PRIVATE KEY-----\n", false},
      {"", false},
  };
  for (const auto &[text, privatekey] : cases) {
    MemReader b(text);
    EXPECT_EQ(sslreadkeykind(b.get()), privatekey) << text;
  }
}

TEST(SslKeyFormats, TruncatedPemAndPassPhrasesGiveNoKey) {
  const std::string pem = publicpem(testkey());
  MemReader truncated(pem.substr(0, pem.size() / 2));
  EXPECT_EQ(sslreadpemkey(truncated.get(), false), nullptr);
  // An encrypted key never asks the terminal for its pass phrase.
  sslbioptr mem(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(mem.get(), testkey(), EVP_aes_128_cbc(), "secret", 6, nullptr, nullptr), 1);
  EXPECT_EQ(sslreadpemkey(mem.get(), true), nullptr);
}

TEST(SslKeyFormats, KeyCellsRoundTripAndRefuseShortArrays) {
  for (const bool privatekey : {true, false}) {
    std::vector<int32_t> cells;
    ASSERT_TRUE(sslkeytocells(testkey(), privatekey, &cells));
    const uint32_t header = sslheaderword(cells[0]);
    EXPECT_EQ(sslheaderprivate(header), privatekey);
    EXPECT_EQ(static_cast<int>(cells.size()), sslcellcount(static_cast<int>(header & 0xfff)));
    sslpkeyptr back(sslcellstokey(cells.data(), static_cast<int>(cells.size())));
    ASSERT_TRUE(back);
    EXPECT_EQ(EVP_PKEY_eq(back.get(), testkey()), 1);
    // Claiming one cell more than given, or a length of 0, gives no key.
    EXPECT_EQ(sslcellstokey(cells.data(), static_cast<int>(cells.size()) - 1), nullptr);
    cells[0] = static_cast<int32_t>(sslheaderword(header & ~0xfffu));
    EXPECT_EQ(sslcellstokey(cells.data(), static_cast<int>(cells.size())), nullptr);
  }
  const int32_t garbage[] = {static_cast<int32_t>(sslheaderword(8)), 0x30060201, 0x00020100};
  EXPECT_EQ(sslcellstokey(garbage, 3), nullptr);
  EXPECT_EQ(sslcellcount(1), 2);
  EXPECT_EQ(sslcellcount(4), 2);
  EXPECT_EQ(sslcellcount(5), 3);
}

class SslKeysTest : public ModuleTest {
 protected:
  std::filesystem::path dir;

  void SetUp() override {
    ModuleTest::SetUp();
    dir = std::filesystem::temp_directory_path() / ("kvssl_keys_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "ssl" / "pubkeys");
    setenv("KAVRI_SSL", (dir / "ssl").c_str(), 1);
    load(kvssl_init);
  }
  void TearDown() override {
    ModuleTest::TearDown();
    if (table) reinterpret_cast<kvdsounloadfn>(service(KVDSO_SVC_UNLOAD))();
    unsetenv("KAVRI_SSL");
    std::filesystem::remove_all(dir);
  }
  std::string path(const std::string &name) const { return (dir / name).string(); }
  static void writefile(const std::string &file, const std::string &text) { std::ofstream(file) << text; }
  static std::string readfile(const std::string &file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string fpline(EVP_PKEY *key) {
    unsigned char fp[kSslFpSize];
    EXPECT_EQ(sslkeyfp(key, fp), 0);
    return "FP:" + sslhexdigits(fp, kSslFpSize) + "\n";
  }
  sslcontext *context() { return static_cast<sslcontext *>(modctx); }
};

TEST_F(SslKeysTest, TheTableListsEveryRoutine) { EXPECT_EQ(table->nfct, 33); }

TEST_F(SslKeysTest, PrivateKeyFilesAreOwnerOnlyAndReplacedWhole) {
  const std::string file = path("me.key");
  writefile(file, "old");
  ::chmod(file.c_str(), 0644);
  const int cells = sslsavekey(&ctx, true, testkey(), file.c_str());
  EXPECT_GT(cells, 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = readfile(file);
  EXPECT_EQ(text.substr(0, 36), fpline(testkey()));
  EXPECT_NE(text.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) files += entry.is_regular_file();
  EXPECT_EQ(files, 1);  // no temporary file left
  // A key file that cannot be written leaves nothing behind and reports -1.
  EXPECT_EQ(sslsavekey(&ctx, true, testkey(), path("nodir/me.key").c_str()), -1);
  // The public key file is a plain file.
  EXPECT_EQ(sslsavekey(&ctx, false, testkey(), path("me.pub").c_str()) > 0, true);
  EXPECT_EQ(readfile(path("me.pub")), fpline(testkey()) + publicpem(testkey()));
}

TEST_F(SslKeysTest, PublicKeysMatchTheirFingerprint) {
  unsigned char fp[kSslFpSize], other[kSslFpSize];
  ASSERT_EQ(sslkeyfp(testkey(), fp), 0);
  ASSERT_EQ(sslkeyfp(otherkey(), other), 0);
  const std::string pem = publicpem(testkey());
  writefile(path("ssl/pubkeys/plain.pub"), pem);
  writefile(path("ssl/pubkeys/lined.pub"), fpline(testkey()) + pem);
  writefile(path("ssl/pubkeys/edited.pub"), fpline(otherkey()) + pem);
  sslpkeyptr plain(sslloadpubkey(&ctx, "plain.pub", fp));
  EXPECT_TRUE(plain);
  EXPECT_FALSE(sslpkeyptr(sslloadpubkey(&ctx, "plain.pub", other)));
  EXPECT_TRUE(sslpkeyptr(sslloadpubkey(&ctx, "lined.pub", fp)));
  EXPECT_FALSE(sslpkeyptr(sslloadpubkey(&ctx, "edited.pub", fp)));  // the line decides
  EXPECT_TRUE(sslpkeyptr(sslloadpubkey(&ctx, "edited.pub", other)));
  EXPECT_TRUE(sslpkeyptr(sslloadpubkey(&ctx, path("ssl/pubkeys/lined.pub").c_str(), fp)));
  EXPECT_TRUE(sslpkeyptr(sslloadpubkey(&ctx, "edited.pub", nullptr)));
  EXPECT_FALSE(sslpkeyptr(sslloadpubkey(&ctx, "", nullptr)));
  EXPECT_FALSE(sslpkeyptr(sslloadpubkey(&ctx, "missing.pub", nullptr)));
}

TEST_F(SslKeysTest, LookupGoesFromTheListToTheDirectoryToTheDefaultKey) {
  unsigned char fp[kSslFpSize], other[kSslFpSize];
  ASSERT_EQ(sslkeyfp(testkey(), fp), 0);
  ASSERT_EQ(sslkeyfp(otherkey(), other), 0);
  writefile(path("listed.pub"), fpline(otherkey()) + publicpem(otherkey()));
  writefile(path("ssl/pubkeys/a.pub"), publicpem(testkey()));
  const std::string list = path("keys.lst");
  writefile(list, "# public keys\n   \n" + path("listed.pub") + "  \n");
  const char *err = nullptr;
  EXPECT_TRUE(sslpkeyptr(sslfindpubkey(&ctx, context(), list.c_str(), other, &err)));
  // Not in the list and no "*": the directory is not searched.
  EXPECT_FALSE(sslpkeyptr(sslfindpubkey(&ctx, context(), list.c_str(), fp, &err)));
  EXPECT_STREQ(err, "key not found");
  // A listed file without "FP:" line is read through the runtime's stream from its
  // begin line on, and its key's own fingerprint compared.
  writefile(path("bare.pub"), "comment\n" + publicpem(testkey()));
  writefile(list, path("bare.pub") + "\n");
  EXPECT_TRUE(sslpkeyptr(sslfindpubkey(&ctx, context(), list.c_str(), fp, &err)));
  writefile(list, "! keys\n" + path("listed.pub") + "\n*\n");
  EXPECT_TRUE(sslpkeyptr(sslfindpubkey(&ctx, context(), list.c_str(), fp, &err)));
  EXPECT_TRUE(sslpkeyptr(sslfindpubkey(&ctx, context(), nullptr, fp, &err)));
  // The default private key verifies what it signed.
  std::filesystem::remove(path("ssl/pubkeys/a.pub"));
  EXPECT_FALSE(sslpkeyptr(sslfindpubkey(&ctx, context(), nullptr, fp, &err)));
  ASSERT_GT(sslsavekey(&ctx, true, testkey(), path("ssl/personal.key").c_str()), 0);
  EXPECT_TRUE(sslpkeyptr(sslfindpubkey(&ctx, context(), nullptr, fp, &err)));
  EXPECT_FALSE(sslpkeyptr(sslfindpubkey(&ctx, context(), path("none.lst").c_str(), fp, &err)));
  EXPECT_EQ(std::string(err), "failed to open `" + path("none.lst") + "' for the list of public keys");
}

}  // namespace

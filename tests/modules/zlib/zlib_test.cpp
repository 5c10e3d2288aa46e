// The zlib module through its published table, as kvsystem calls it: archives written
// and read back (names, times, modes, data), UTF-8 names marked by bit 11, zip64 for
// large members, a new archive in place only once complete, and the entries refusing
// what they are not given.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kvnls.h"
#include "kvzlib.h"
#include "tests/modules/modfixture.h"

// Runs the module's init entry through the module fixture, takes the five published entries from
// its interface table and calls them with the fixture's context. Every test gets a fresh temporary
// folder, where archives are written with open, add and close and walked with open, next and
// close. Member data travels through the context's current files, not through arguments: an input
// file must be open before add, an output file before extract. A new archive takes its name only
// at close, so the tests look at the folder on both sides of that call.
extern "C" int zlib_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

namespace fs = std::filesystem;

// The name is copied into a string, so a list of members stays usable after its archive is closed.
struct Member {
  std::string name;
  int64_t mtime;
  int mode;
};

class ZlibTest : public ModuleTest {
 protected:
  fs::path dir;
  kvzlib_openfn open = nullptr;
  kvzlib_closefn close = nullptr;
  kvzlib_nextfn next = nullptr;
  kvzlib_extractfn extract = nullptr;
  kvzlib_addfn add = nullptr;

  // The entries stay null and dir stays empty until the assertions before them pass; a fatal
  // failure here skips the test body, but TearDown still runs.
  void SetUp() override {
    ModuleTest::SetUp();
    load(zlib_init);
    const auto *e = static_cast<const kvzlib_table *>(service(KVDSO_SVC_INTERFACE));
    ASSERT_NE(e, nullptr);
    open = e->open;
    close = e->close;
    next = e->next;
    extract = e->extract;
    add = e->add;
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable string,
    // which afterwards holds the real path.
    std::string pattern = (fs::temp_directory_path() / "kvzlib-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    fs::remove_all(dir);
    ModuleTest::TearDown();
  }
  std::string at(const std::string &name) const { return (dir / name).string(); }
  void write(const std::string &name, const std::string &bytes) const { std::ofstream(at(name)) << bytes; }
  // A file that cannot be opened reads as an empty string without a failure of its own.
  std::string read(const std::string &name) const {
    std::ifstream in(at(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Adds a file member whose data is the file `source`.
  int addfile(void *h, const char *name, const std::string &source, int encoding = QNLS_SYS, int flags = 0) {
    // add is not told the file's name: it reads the current input. That input is closed again
    // whatever add returned, so the next call can open its own.
    EXPECT_GE(kvopenfile(&ctx, F_BINARY, at(source).c_str()), 0);
    const int r = add(&ctx, h, name, 1600000000, KVZLIB_FILEMODE, nullptr, encoding, flags);
    kvclosefile(&ctx, F_INPUT);
    return r;
  }
  // A negative result from next ends the walk. An archive that does not open is reported as a
  // failure and gives an empty list, so callers that index the result rely on at least one member.
  std::vector<Member> members(const std::string &archive, int encoding = QNLS_SYS) {
    void *h = open(&ctx, at(archive).c_str(), KVZLIB_READ);
    EXPECT_NE(h, nullptr);
    std::vector<Member> out;
    const char *name;
    int64_t mtime;
    int mode;
    while (h && next(&ctx, h, &name, &mtime, &mode, encoding) >= 0) out.push_back({name, mtime, mode});
    if (h) EXPECT_EQ(close(&ctx, h), 0);
    return out;
  }
};

TEST_F(ZlibTest, WrittenArchiveReadsBack) {
  write("data", std::string(100000, 'a') + "end");
  void *h = open(&ctx, at("a.zip").c_str(), KVZLIB_CREATE);
  ASSERT_NE(h, nullptr);
  // A directory is accepted even with a data argument, and its name must come back as given,
  // without a trailing slash.
  EXPECT_EQ(add(&ctx, h, "d", 1500000000, KVZLIB_DIRMODE, "unused", QNLS_SYS, 0), 0);
  EXPECT_EQ(addfile(h, "d/f", "data"), 0);
  EXPECT_FALSE(fs::exists(at("a.zip"))) << "in place only when complete";
  EXPECT_EQ(close(&ctx, h), 0);
  const std::vector<Member> m = members("a.zip");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].name, "d");
  EXPECT_EQ(m[0].mode, KVZLIB_DIRMODE);
  // Both times are even, so the two-second steps of zip's basic time field cannot round them.
  EXPECT_EQ(m[0].mtime, 1500000000);
  EXPECT_EQ(m[1].name, "d/f");
  EXPECT_EQ(m[1].mode, KVZLIB_FILEMODE);
  EXPECT_EQ(m[1].mtime, 1600000000);
  // The data of the member last given goes to the current output.
  h = open(&ctx, at("a.zip").c_str(), KVZLIB_READ);
  const char *name;
  int64_t mtime;
  int mode;
  ASSERT_GE(next(&ctx, h, &name, &mtime, &mode, QNLS_SYS), 0);
  // The first call gives the directory d and the second d/f, so extract, which names no member,
  // works on d/f.
  ASSERT_GE(next(&ctx, h, &name, &mtime, &mode, QNLS_SYS), 0);
  ASSERT_GE(kvopenfile(&ctx, F_OUTPUT | F_BINARY, at("out").c_str()), 0);
  EXPECT_EQ(extract(&ctx, h, nullptr), 0);
  kvclosefile(&ctx, F_OUTPUT);
  EXPECT_LT(next(&ctx, h, &name, &mtime, &mode, QNLS_SYS), 0);
  EXPECT_EQ(close(&ctx, h), 0);
  EXPECT_EQ(read("out"), read("data"));
}

TEST_F(ZlibTest, NamesInUtf8CarryBit11OtherEncodingsConverted) {
  write("x", "x");
  void *h = open(&ctx, at("n.zip").c_str(), KVZLIB_CREATE);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(addfile(h, "h\xc3\xa9", "x"), 0);
  EXPECT_EQ(close(&ctx, h), 0);
  const std::string bytes = read("n.zip");
  // The local header starts with a 4-byte signature and a 2-byte version, so the little-endian
  // flags are bytes 6 and 7. Bit 11 is 0x0800, hence 0x08 in byte 7.
  EXPECT_EQ(static_cast<unsigned char>(bytes[7]) & 0x08, 0x08) << "general-purpose bit 11";
  EXPECT_EQ(members("n.zip")[0].name, "h\xc3\xa9");

  h = open(&ctx, at("l.zip").c_str(), KVZLIB_CREATE);
  EXPECT_EQ(addfile(h, "h\xc3\xa9", "x", QNLS_ISO8859_1), 0);
  EXPECT_EQ(close(&ctx, h), 0);
  const std::string latin = read("l.zip");
  EXPECT_EQ(static_cast<unsigned char>(latin[7]) & 0x08, 0);
  // The caller's name is UTF-8 in both archives; here its two bytes C3 A9 are stored as the single
  // byte E9, and reading with the same encoding restores them.
  EXPECT_NE(latin.find("h\xe9"), std::string::npos);
  EXPECT_EQ(members("l.zip", QNLS_ISO8859_1)[0].name, "h\xc3\xa9");
}

TEST_F(ZlibTest, LargeFlagWritesZip64) {
  write("x", "x");
  void *h = open(&ctx, at("z.zip").c_str(), KVZLIB_CREATE);
  EXPECT_EQ(addfile(h, "big", "x", QNLS_SYS, KVZLIB_LARGE), 0);
  EXPECT_EQ(close(&ctx, h), 0);
  const std::string bytes = read("z.zip");
  // The flag alone asks for zip64, as the member has one byte of data. The length 2 is needed
  // because a string made from the bare literal would end at the zero byte.
  EXPECT_NE(bytes.find(std::string("\x01\x00", 2)), std::string::npos);  // the zip64 extra field
  EXPECT_EQ(members("z.zip").size(), 1u);
}

TEST_F(ZlibTest, FailedArchiveLeavesTheOldOne) {
  write("a.zip", "old");
  void *h = open(&ctx, at("a.zip").c_str(), KVZLIB_CREATE);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(add(&ctx, h, "", 0, KVZLIB_FILEMODE, nullptr, QNLS_SYS, 0), 0) << "no name";
  EXPECT_EQ(read("a.zip"), "old");
  // Refusing an empty name does not spoil the archive: close succeeds and replaces the old bytes
  // with an archive of no members.
  EXPECT_EQ(close(&ctx, h), 0);
  EXPECT_EQ(members("a.zip").size(), 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary left";
}

// A new archive is saved in one piece: one it replaces keeps its permissions, nothing of
// the work is left in the folder, and one its caller abandons leaves the old file.
TEST_F(ZlibTest, ReplacedArchiveKeepsItsModeAndNothingElseIsLeft) {
  write("x", "x");
  write("a.zip", "old");
  fs::permissions(at("a.zip"), fs::perms::owner_read | fs::perms::owner_write);
  void *h = open(&ctx, at("a.zip").c_str(), KVZLIB_CREATE);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(addfile(h, "m", "x"), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2) << "the scratch file has no name";
  EXPECT_EQ(close(&ctx, h), 0);
  EXPECT_EQ(members("a.zip").size(), 1u);
  EXPECT_EQ(fs::status(at("a.zip")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(ZlibTest, AbandonedArchiveLeavesTheOldOne) {
  write("x", "x");
  write("a.zip", "old");
  void *h = open(&ctx, at("a.zip").c_str(), KVZLIB_CREATE);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(addfile(h, "m", "x"), 0);
  // Unlike an empty name, a null one abandons the whole archive: close fails and the old file
  // stays, although member m had been added.
  EXPECT_NE(add(&ctx, h, nullptr, 0, KVZLIB_FILEMODE, nullptr, QNLS_SYS, 0), 0);
  EXPECT_NE(close(&ctx, h), 0);
  EXPECT_EQ(read("a.zip"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2) << "no temporary left";
}

TEST_F(ZlibTest, RefusesWhatItIsNotGiven) {
  write("junk.zip", "not a zip archive");
  EXPECT_EQ(open(&ctx, at("junk.zip").c_str(), KVZLIB_READ), nullptr);
  EXPECT_EQ(open(&ctx, at("missing.zip").c_str(), KVZLIB_READ), nullptr);
  EXPECT_EQ(open(&ctx, at("no/such/dir/a.zip").c_str(), KVZLIB_CREATE), nullptr);
  EXPECT_EQ(open(&ctx, at("a.zip").c_str(), 1), nullptr);
  void *h = open(&ctx, at("w.zip").c_str(), KVZLIB_CREATE);
  const char *name;
  int64_t mtime;
  int mode;
  EXPECT_LT(next(&ctx, h, &name, &mtime, &mode, QNLS_SYS), 0) << "a new archive has no members to give";
  EXPECT_NE(extract(&ctx, h, nullptr), 0);
  EXPECT_EQ(close(&ctx, h), 0);
}

TEST_F(ZlibTest, DescriptionTable) {
  EXPECT_EQ(version, 1007000);
  EXPECT_EQ(table->nfct, 0);
  auto restrict = reinterpret_cast<kvdsorestrictfn>(service(KVDSO_SVC_RESTRICT));
  ASSERT_NE(restrict, nullptr);
  EXPECT_EQ(restrict(0xffff), 0);
  void *const *e = static_cast<void *const *>(service(KVDSO_SVC_INTERFACE));
  // Seen as an array of pointers, the table has open at 5, close at 6, next at 8, extract at 9 and
  // add at 11; the other slots must be null.
  for (int i = 0; i < KVZLIB_NBENTRIES; ++i) {
    const bool published = i == 5 || i == 6 || i == 8 || i == 9 || i == 11;
    EXPECT_EQ(e[i] != nullptr, published) << i;
  }
}

}  // namespace

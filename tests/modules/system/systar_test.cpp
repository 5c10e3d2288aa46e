// kvsystem's tar headers: the blocks the writer makes for short, split and long names, and
// what the reader accepts and refuses (checksums, numeric forms, typeflags, long names);
// member patterns and the path-safety check shared with zip archives.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "modules/system/sysarch.h"
#include "sysfixture.h"

namespace {

using Block = std::vector<unsigned char>;

// Reads a fixed-width header field as text. It stops at the first zero byte or after size bytes,
// because a field filled to its last byte, such as a name of 100, has no terminator.
std::string field(const unsigned char *b, int at, int size) {
  const char *p = reinterpret_cast<const char *>(b + at);
  return std::string(p, strnlen(p, static_cast<size_t>(size)));
}

// Header blocks of a member as the writer makes them.
std::vector<Block> headers(const std::string &name, bool dir = false, int64_t size = 0) {
  std::vector<unsigned char> out;
  systarheaders(name, dir, size, 1000, &out);
  std::vector<Block> blocks;
  // The vector must hold whole blocks: a shorter tail would make the end iterator below run past
  // it.
  for (size_t at = 0; at < out.size(); at += kTarBlock)
    blocks.emplace_back(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + kTarBlock));
  return blocks;
}

// Decodes the first block; the following ones are what the reader may read next.
int decode(std::vector<Block> blocks, systarentry *e) {
  // At least one block must be passed in, since block 0 is the header and the rest are queued
  // behind it.
  std::deque<Block> rest(blocks.begin() + 1, blocks.end());
  // Returning false stands for an archive that ends here, which lets a test cut a member short.
  const systarblocks next = [&rest](unsigned char *b) {
    if (rest.empty()) return false;
    std::memcpy(b, rest.front().data(), kTarBlock);
    rest.pop_front();
    return true;
  };
  return systarread(next, blocks[0].data(), e, QNLS_SYS);
}

// A header with its checksum made again after a change.
Block changed(Block b, int at, const std::string &bytes) {
  // Overwrites just the given bytes and adds no terminator, so what the field held behind them
  // stays. The checksum is redone afterwards, so that a refusal comes from the changed field and
  // not from the sum.
  std::memcpy(b.data() + at, bytes.data(), bytes.size());
  systarchksum(b.data());
  return b;
}

class SysTarTest : public SysTest {};

TEST_F(SysTarTest, NameOf150BytesSplitsAtItsSlashIntoPrefixAndName) {
  // 109 + 1 + 40 bytes are too many for the 100-byte name field, but the part before the slash
  // fits the 155 bytes of the prefix. The slash itself is stored in neither field; the reader puts
  // it back.
  const std::string name = std::string(109, 'p') + "/" + std::string(40, 'n');
  const std::vector<Block> b = headers(name);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(field(b[0].data(), 345, 155), std::string(109, 'p'));
  EXPECT_EQ(field(b[0].data(), 0, 100), std::string(40, 'n'));
  EXPECT_EQ(field(b[0].data(), 263, 2), "00");
  systarentry e;
  EXPECT_EQ(decode(b, &e), kMemberFile);
  EXPECT_EQ(std::string(e.name), name);
}

TEST_F(SysTarTest, NameWithoutSlashGetsLongLinkBlocks) {
  const std::string name(150, 'x');
  const std::vector<Block> b = headers(name, false, 7);
  // In order: a header of type L, one block with the name, and the member's own header.
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(field(b[0].data(), 0, 100), "././@LongLink");
  EXPECT_EQ(b[0][156], 'L');
  EXPECT_EQ(field(b[0].data(), 124, 12), "00000000227");  // 151: the name and its zero byte
  EXPECT_EQ(field(b[1].data(), 0, 512), name);
  // The member's own header holds just the first 100 bytes, so the reader has to prefer the long
  // name read before it.
  EXPECT_EQ(field(b[2].data(), 0, 100), name.substr(0, 100));
  EXPECT_EQ(b[2][263], 0);  // version left zero after a long name
  systarentry e;
  EXPECT_EQ(decode(b, &e), kMemberFile);
  EXPECT_EQ(std::string(e.name), name);
  // The size must come from the third block; the first one's 151 is the length of the name.
  EXPECT_EQ(e.size, 7);
}

TEST_F(SysTarTest, DirectoriesReadWithoutTrailingSlash) {
  systarentry e;
  EXPECT_EQ(decode(headers("d/sub/", true), &e), kMemberDir);
  EXPECT_STREQ(e.name, "d/sub");
  EXPECT_EQ(e.mode, 0755);
}

TEST_F(SysTarTest, ChecksumOfSignedBytesAccepted) {
  Block b = changed(headers("f")[0], 265, "\xe9t\xe9");  // bytes above 127 in the owner name
  int sum = 0;
  // The checksum field itself counts as eight spaces. Read as signed, each of the two 0xE9 bytes
  // adds -23 instead of 233, so this sum is 512 below the unsigned one.
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<signed char>(b[i]);
  char digits[9];
  std::snprintf(digits, sizeof digits, "%06o", sum);
  std::memcpy(b.data() + 148, digits, 7);
  systarentry e;
  EXPECT_EQ(decode({b}, &e), kMemberFile);
  // The leading octal digit is worth 32768, so the stored value now matches neither the signed nor
  // the unsigned sum.
  b[148] = '1';
  EXPECT_EQ(decode({b}, &e), kArcBadHeader);
}

TEST_F(SysTarTest, BaseTwoFiftySixSizeReadAs64Bits) {
  // Eleven octal digits end at 2^33 - 1, so this size needs the binary form, marked by 0x80 in the
  // field's first byte.
  const int64_t size = (int64_t{1} << 40) + 5;
  std::vector<unsigned char> out;
  systarheaders("big", false, size, 1, &out);
  EXPECT_EQ(out[124], 0x80);
  systarentry e;
  EXPECT_EQ(decode({Block(out.begin(), out.end())}, &e), kMemberFile);
  EXPECT_EQ(e.size, size);
}

TEST_F(SysTarTest, RefusedHeaders) {
  const Block good = headers("f")[0];
  struct Case {
    const char *what;
    Block block;
    int expected;
  };
  Block badsum = good;
  // The checksum is deliberately left as it was, unlike in the cases that go through changed().
  badsum[0] = 'g';
  Block prefixed = good;
  std::memcpy(prefixed.data(), "/", 2);  // only '/': empty once the slashes go
  // Several cases sit on a limit. Twelve octal digits fill the size field and leave no terminator.
  // The 1 right after the 0x80 mark has ten bytes behind it and so weighs 2^80, beyond 64 bits.
  // Octal 1000 is 512, a long name that would fill its whole block.
  const Case cases[] = {
      {"changed byte", badsum, kArcBadHeader},
      {"unknown typeflag", changed(good, 156, "Q"), kArcBadField},
      {"size not octal", changed(good, 124, "0000000009x"), kArcBadField},
      {"size without end", changed(good, 124, "777777777777"), kArcBadField},
      {"base 256 with bytes after the mark", changed(good, 124, "\x80\x01"), kArcBadField},
      {"mode not octal", changed(good, 100, "abc"), kArcBadField},
      {"empty name", changed(prefixed, 0, "/"), kArcBadHeader},
      {"link without target", changed(good, 156, "2"), kArcBadHeader},
      {"long name of a block or more", changed(headers(std::string(150, 'x'))[0], 124, "00000001000"), kArcBadField},
  };
  for (const Case &k : cases) {
    systarentry e;
    EXPECT_EQ(decode({k.block}, &e), k.expected) << k.what;
  }
  systarentry e;
  // A block of zeros is no error: it gives 0, apart from the member kinds and the error codes.
  EXPECT_EQ(decode({Block(512, 0)}, &e), 0);
  std::vector<Block> cut = headers(std::string(150, 'x'));
  // Leaves the L header and its name block, so the reader asks for the member's header and gets
  // false.
  cut.pop_back();
  EXPECT_EQ(decode(cut, &e), kArcBadHeader) << "long name without its header";
}

TEST_F(SysTarTest, KindsOfTypeflags) {
  const Block good = headers("f")[0];
  struct Case {
    const char *type;
    int kind;
  };
  // Hard links (1) and the extended headers x and g are reported as other kinds, not as links or
  // files.
  for (const Case k : {Case{"0", kMemberFile}, Case{"7", kMemberFile}, Case{"5", kMemberDir}, Case{"1", kMemberOther},
                       Case{"x", kMemberOther}, Case{"g", kMemberOther}, Case{"6", kMemberOther}}) {
    systarentry e;
    EXPECT_EQ(decode({changed(good, 156, k.type)}, &e), k.kind) << k.type;
  }
  systarentry e;
  EXPECT_EQ(decode({changed(changed(good, 156, "2"), 157, "target")}, &e), kMemberLink);
  EXPECT_STREQ(e.link, "target");
  // Without the ustar magic a trailing '/' makes a directory.
  EXPECT_EQ(decode({changed(changed(good, 257, std::string(8, '\0')), 0, "dir/")}, &e), kMemberDir);
  EXPECT_STREQ(e.name, "dir");
}

TEST_F(SysTarTest, ChainsOfLongNamesEnd) {
  // A long name applying to a long name applying to ... never recurses without end.
  std::vector<Block> chain;
  // Each L header is followed by its name block and then by another L header. The chain ends in a
  // good header, so the refusal comes from a limit on the nesting and not from running out of
  // blocks.
  for (int i = 0; i < 200; ++i) {
    const std::vector<Block> b = headers(std::string(150, 'x'));
    chain.push_back(b[0]);
    chain.push_back(b[1]);
  }
  chain.push_back(headers("f")[0]);
  systarentry e;
  EXPECT_EQ(decode(chain, &e), kArcBadHeader);
}

TEST_F(SysTarTest, PatternsSplitTrimAndExpandAlternatives) {
  using V = std::vector<std::string>;
  EXPECT_EQ(syspatlist(nullptr), V{"*"});
  EXPECT_EQ(syspatlist("  "), V{"*"});
  // The empty piece between the semicolons is dropped, and the alternatives after "d/" both keep
  // that folder.
  EXPECT_EQ(syspatlist(" *.txt ; ;d/a|b "), (V{"*.txt", "d/a", "d/b"}));
  // Letter case is ignored, and the star also matches across a slash.
  EXPECT_TRUE(syspatmatch(syspatlist("d/*.TXT"), "d/sub/x.txt"));
  EXPECT_FALSE(syspatmatch(syspatlist("*.dat"), "x.txt"));
}

TEST_F(SysTarTest, PathSafety) {
  struct Case {
    const char *name;
    bool safe;
  };
  // What counts is a whole component equal to "..", with either kind of slash around it. Dots
  // inside a longer component, or three of them, are accepted.
  for (const Case k : {Case{"../x", false}, Case{"a/../x", false}, Case{"a/..", false}, Case{"..", false},
                       Case{"a\\..\\b", false}, Case{"..a/b", true}, Case{"a../b", true}, Case{"a/.../b", true}})
    EXPECT_EQ(syspathsafe(k.name), k.safe) << k.name;
}

TEST_F(SysTarTest, SelectionByOptions) {
  // With no options, files and folders are taken, while links and other kinds are left out.
  EXPECT_TRUE(sysmemberselected(kMemberFile, 0));
  EXPECT_TRUE(sysmemberselected(kMemberDir, 0));
  EXPECT_FALSE(sysmemberselected(kMemberLink, 0));
  EXPECT_FALSE(sysmemberselected(kMemberOther, 0));
  EXPECT_FALSE(sysmemberselected(kMemberDir, kArcNoDir));
  EXPECT_FALSE(sysmemberselected(kMemberFile, kArcDirOnly));
  EXPECT_TRUE(sysmemberselected(kMemberDir, kArcDirOnly));
}

}  // namespace

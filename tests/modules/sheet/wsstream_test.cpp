// kvsheet's streamed array writes through the csv driver: which labels go straight into
// the file (it is complete before the book closes) and which are left to the cell store
// (the file is written by the close), with the same bytes either way, and a streamed save
// that fails, which leaves the old file and the reporting to the close.
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/foundation/stream.h"
#include "tests/modules/sheet/readfixture.h"

extern "C" int kvsheet_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

class ArrayStreamTest : public ReadTest {
 protected:
  void SetUp() override {
    ReadTest::SetUp();
    load(kvsheet_init);
  }

  // A 2-D real array over 1..rows x 1..2 with the cells (i, 1) = i / 4, (i, 2) = -i.
  kvarray *reals(int rows) {
    kvarray *a = array(KV_TYP_REAL, {range(1, rows), range(1, 2)});
    for (int i = 1; i <= rows; ++i) {
      for (int j = 1; j <= 2; ++j) {
        int t[] = {i, j};
        kvvalue v{};
        v.r = j == 1 ? i / 4.0 : -i;
        EXPECT_EQ(kvsetarrval(&ctx, a, t, &v), 0);
      }
    }
    return a;
  }

  // What one block writes: the labels (each the array a) through a book of the file
  // opened with mode (an initialisations block's, or a stream's), the file as it stands
  // before the close in *before; the close's status.
  int block(const std::string &file, int mode, std::vector<const char *> labels, kvarray *a, std::string *before) {
    kvopeninfo info{};
    info.mode = F_OUTPUT | mode;
    void *book = nullptr;
    printed = messages([&] { book = wscsvopen(&ctx, &info, path(file).c_str(), nullptr, nullptr); });
    if (!book) return -1;
    std::vector<uint32_t> types(labels.size(), KV_TYP_ARRAY | KV_TYP_REAL);
    std::vector<void *> values(labels.size(), a);
    int pending = 0;
    printed += messages([&] {
      pending = wsinitto(&ctx, book, static_cast<int>(labels.size()), labels.data(), types.data(), values.data());
    });
    EXPECT_EQ(pending, 0) << printed;
    *before = readfile(file);
    int status = 0;
    printed += messages([&] { status = wscsvclose(&ctx, book, 0); });
    return status;
  }
};

TEST_F(ArrayStreamTest, OnlyALabelWhoseFileComesOutTheSameGoesStraightIntoTheFile) {
  const std::string rows = "1,1,0.25\n1,2,-1\n2,1,0.5\n2,2,-2\n";
  struct {
    const char *name;
    int mode;
    std::vector<const char *> labels;
    const char *old;  // the file before the block, null for none
    bool streamed;
    std::string written;
  } const cases[] = {
      {"grow", F_INITBLOCK, {"grow;[A1:C1]"}, nullptr, true, rows},
      {"cut", F_INITBLOCK, {"[B2:D3]"}, nullptr, true, "\n,1,1,0.25\n,1,2,-1\n"},
      {"covered", F_INITBLOCK, {"grow;[A1:C1]"}, "9,9,9\n9\n", true, rows},
      {"reordered", F_INITBLOCK, {"grow;[A1:C1](1,3,2)"}, nullptr, false, "1,0.25,1\n1,-1,2\n2,0.5,1\n2,-2,2\n"},
      {"twolabels",
       F_INITBLOCK,
       {"grow;[A1:C1]", "grow;[E1:G1]"},
       nullptr,
       false,
       "1,1,0.25,,1,1,0.25\n1,2,-1,,1,2,-1\n2,1,0.5,,2,1,0.5\n2,2,-2,,2,2,-2\n"},
      {"heldopen", 0, {"grow;[A1:C1]"}, nullptr, false, rows},
      {"kept", F_INITBLOCK, {"grow;[A1:C1]"}, "9,9,9,9\n", false, "1,1,0.25,9\n1,2,-1\n2,1,0.5\n2,2,-2\n"},
      {"below", F_INITBLOCK, {"[A1:C2]"}, "9\n9\n9\n", false, "1,1,0.25\n1,2,-1\n9\n"},
  };
  kvarray *a = reals(2);
  for (const auto &c : cases) {
    const std::string file = std::string(c.name) + ".csv";
    if (c.old) writefile(file, c.old);
    std::string before;
    EXPECT_EQ(block(file, c.mode, c.labels, a, &before), 0) << c.name << ": " << printed;
    EXPECT_EQ(printed, "") << c.name;
    EXPECT_EQ(readfile(file), c.written) << c.name;
    // A label left to the store finds the file as the open left it until the close.
    EXPECT_EQ(before, c.streamed ? c.written : c.old ? c.old : "") << c.name;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), std::size(cases));
}

TEST_F(ArrayStreamTest, AFailedStreamLeavesTheOldFileAndTheReportToTheClose) {
  writefile("big.csv", "old\n");
  kvarray *a = reals(20000);
  std::string before;
  int status = 0;
  withfilesizelimit(100 * 1024, [&] { status = block("big.csv", F_INITBLOCK, {"grow;[A1:C1]"}, a, &before); });
  EXPECT_EQ(before, "old\n");
  EXPECT_EQ(status, 1);
  EXPECT_NE(std::string(kvst_setof(&ctx)->drvmsg).find("File too large"), std::string::npos)
      << kvst_setof(&ctx)->drvmsg;
  EXPECT_EQ(readfile("big.csv"), "old\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  // Within the limit the same block streams the whole file.
  EXPECT_EQ(block("big.csv", F_INITBLOCK, {"grow;[A1:C1]"}, a, &before), 0) << printed;
  EXPECT_EQ(before.size(), readfile("big.csv").size());
  EXPECT_EQ(before.substr(0, 16), "1,1,0.25\n1,2,-1\n");
}

}  // namespace

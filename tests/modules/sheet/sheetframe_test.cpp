// kvsheet's frame below the language: the description table, the version services, the
// driver table and its syntax texts, the open-book registry (sharing, refusals,
// references), the csv driver's size estimate, and a save that fails keeping the old
// file.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/foundation/stream.h"
#include "tests/modules/sheet/sheetfixture.h"

extern "C" int kvsheet_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

class SheetFrameTest : public SheetTest {
 protected:
  void SetUp() override {
    SheetTest::SetUp();
    load(kvsheet_init);
  }
  template <class Fn>
  Fn svc(int code) {
    return reinterpret_cast<Fn>(service(code));
  }
  const kviodrvdef *driver(const char *name) {
    for (auto *d = static_cast<const kviodrvdef *>(service(KVDSO_SVC_IODRIVERS)); d && d->name; ++d)
      if (std::string(d->name) == name) return d;
    return nullptr;
  }
  // Opens a file of the test directory through the csv driver: the book or null.
  wsbook *open(const std::string &options, const std::string &file, int mode, int *modeafter = nullptr) {
    kvopeninfo info{};
    info.mode = mode | F_INITBLOCK;
    const std::string name = options + path(file);
    void *book = nullptr;
    printed = messages([&] { book = wscsvopen(&ctx, &info, name.c_str(), nullptr, nullptr); });
    if (modeafter) *modeafter = info.mode;
    return static_cast<wsbook *>(book);
  }
  int close(wsbook *book) {
    int status = 0;
    printed = messages([&] { status = wscsvclose(&ctx, book, 0); });
    return status;
  }
};

TEST_F(SheetFrameTest, DescribesNoLanguageObjectsAndSevenServicesInOrder) {
  EXPECT_EQ(ifversion, 5020);
  EXPECT_EQ(version, 1014002);
  EXPECT_EQ(table->nconst, 0);
  EXPECT_EQ(table->nfct, 0);
  EXPECT_EQ(table->ntypes, 0);
  const std::vector<int> order = {8, 2, 3, 10, 12, 17, 22};
  ASSERT_EQ(table->nsvc, static_cast<int>(order.size()));
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(table->svcs[i].code, order[i]) << i;
  EXPECT_EQ(reinterpret_cast<intptr_t>(service(KVDSO_SVC_LOWVERSION)), 1000000);
}

TEST_F(SheetFrameTest, VersionServices) {
  auto check = svc<int (*)(int)>(KVDSO_SVC_CHKVERSION);
  const struct { int version, refused; } cases[] = {{999999, 1}, {1000000, 0}, {1014002, 0}, {1014003, 1}};
  for (const auto &c : cases) EXPECT_EQ(check(c.version), c.refused) << c.version;
  auto minversion = svc<void (*)(int, int, int *)>(KVDSO_SVC_MINVERSION);
  int low = 5, high = 2000000, other = 5;
  minversion(0, 0, &low);
  minversion(0, 0, &high);
  minversion(1, 7, &other);
  EXPECT_EQ(low, 1000000);
  EXPECT_EQ(high, 2000000);
  EXPECT_EQ(other, 5);
  EXPECT_EQ(svc<int (*)(int)>(KVDSO_SVC_RESTRICT)(0x7f), 0);
  EXPECT_EQ(wsrestricted(), 0x4);
}

TEST_F(SheetFrameTest, DriverTableAndSyntaxTexts) {
  const auto *first = static_cast<const kviodrvdef *>(service(KVDSO_SVC_IODRIVERS));
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first[0].name, "xls");
  EXPECT_STREQ(first[1].name, "xlsx");
  EXPECT_STREQ(first[2].name, "csv");
  EXPECT_EQ(first[3].name, nullptr);
  std::vector<int> codes;
  const char *info = nullptr;
  for (const kviodrvop *op = driver("csv")->ops; op->code; ++op) {
    codes.push_back(op->code);
    if (op->code == KVIODRV_INFO) info = static_cast<const char *>(op->value);
  }
  EXPECT_EQ(codes, (std::vector<int>{1, 2, 3, 4, 5, 6, 8, 7}));
  EXPECT_STREQ(info,
               "[noindex|partndx|autondx[=#]|dataframe;][alltxt;][grow;][skiph[+];][emptyndx;][bufsize=#;][fsep=c;]["
               "dsep=c;][true=s;][false=s;]filename");
  for (const char *name : {"xls", "xlsx"}) {
    const char *text = nullptr;
    for (const kviodrvop *op = driver(name)->ops; op->code; ++op)
      if (op->code == KVIODRV_INFO) text = static_cast<const char *>(op->value);
    EXPECT_STREQ(text,
                 "[noindex|partndx|autondx[=#]|dataframe;][grow;][skiph[+];][emptyndx;][skiperrcell;][nan=s;][inf=s;]"
                 "[minf=s;][bufsize=#;]filename")
        << name;
  }
}

TEST_F(SheetFrameTest, OneBookPerContextAndFileWithReferences) {
  writefile("d.csv", "1,2\n");
  int mode = 0;
  wsbook *first = open("", "d.csv", F_INPUT, &mode);
  ASSERT_NE(first, nullptr) << printed;
  EXPECT_EQ(mode & (F_BINARY | F_INITBLOCK), F_BINARY);
  wsbook *second = open("skiph;", "d.csv", F_INPUT);  // options are not part of the name
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->refs, 2);
  // Writing is refused while the book is open for reading only.
  EXPECT_EQ(open("", "d.csv", F_OUTPUT, &mode), nullptr);
  EXPECT_EQ(mode & F_INITBLOCK, 0);
  EXPECT_EQ(first->refs, 2);
  EXPECT_EQ(close(second), 0);
  EXPECT_EQ(first->refs, 1);
  EXPECT_GT(wscsvsize(&ctx, path("d.csv").c_str()), static_cast<int64_t>(sizeof(wscsvsheet)));
  EXPECT_EQ(first->refs, 1);
  EXPECT_EQ(close(first), 0);
  EXPECT_EQ(wscsvsize(&ctx, path("d.csv").c_str()), 0);
  EXPECT_EQ(readfile("d.csv"), "1,2\n");  // a book read is never written
}

TEST_F(SheetFrameTest, ReadingSharesABookOpenForWriting) {
  wsbook *writing = open("", "new.csv", F_OUTPUT);
  ASSERT_NE(writing, nullptr) << printed;
  EXPECT_TRUE(std::filesystem::exists(path("new.csv")));
  EXPECT_EQ(wscsvsize(&ctx, path("new.csv").c_str()), static_cast<int64_t>(sizeof(wscsvsheet)));
  EXPECT_EQ(open("", "new.csv", F_INPUT), writing);
  ASSERT_NE(wscsvops.writenum(writing->object, 0, 1, 7), 0);
  EXPECT_EQ(close(writing), 0);
  EXPECT_EQ(readfile("new.csv"), "");  // written by the last close only
  EXPECT_EQ(close(writing), 0);
  EXPECT_EQ(readfile("new.csv"), ",7\n");
}

TEST_F(SheetFrameTest, FailedSaveKeepsTheOldFile) {
  writefile("keep.csv", "old,file\n");
  wsbook *book = open("", "keep.csv", F_OUTPUT);
  ASSERT_NE(book, nullptr) << printed;
  auto *sheet = static_cast<wscsvsheet *>(book->object);
  ASSERT_NE(wscsvops.writenum(sheet, 0, 0, 3.14159), 0);
  sheet->bufsize = 4;  // the number no longer fits the text buffer
  EXPECT_EQ(close(book), 1);
  EXPECT_EQ(readfile("keep.csv"), "old,file\n");
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);  // no temporary left behind
}

// A save whose write fails half-way (the file size limit `ulimit -f` sets, as a full disk
// would) is a failure with its reason, for csv and xlsx books: the old file stays as it
// was, mode included, and nothing else is left in its folder. A good save keeps the mode.
TEST_F(SheetFrameTest, FailedWriteKeepsTheOldFileAndItsMode) {
  struct {
    const char *file;
    void *(*open)(kvexecctx *, kvopeninfo *, const char *, int *, int *);
    int (*close)(kvexecctx *, void *, int);
  } const drivers[] = {{"big.csv", wscsvopen, wscsvclose}, {"big.xlsx", wsxlsxopen, wsxlsclose}};
  for (const auto &d : drivers) {
    // Writes rows cells through the driver into the file: the close's status.
    auto save = [&](int rows) {
      kvopeninfo info{};
      info.mode = F_OUTPUT | F_INITBLOCK;
      void *handle = nullptr;
      printed = messages([&] { handle = d.open(&ctx, &info, path(d.file).c_str(), nullptr, nullptr); });
      auto *book = static_cast<wsbook *>(handle);
      if (!book) return -1;
      void *sheet = book->ops->sheetcount(book->object) > 0 ? book->ops->getsheet(book->object, 0)
                                                            : book->ops->addsheet(book->object, "S", nullptr);
      for (int row = 0; row < rows && sheet; ++row) book->ops->writenum(sheet, row, 0, row * 1.25 + 0.125);
      int status = 0;
      printed += messages([&] { status = d.close(&ctx, book, 0); });
      return status;
    };
    ASSERT_EQ(save(3), 0) << d.file << printed;
    const std::string old = readfile(d.file);
    ASSERT_EQ(chmod(path(d.file).c_str(), 0600), 0);
    int status = 0;
    withfilesizelimit(100 * 1024, [&] { status = save(300000); });
    EXPECT_EQ(status, 1) << d.file;
    EXPECT_NE(std::string(kvst_setof(&ctx)->drvmsg).find("File too large"), std::string::npos)
        << d.file << ": " << kvst_setof(&ctx)->drvmsg;
    EXPECT_EQ(readfile(d.file), old) << d.file;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << d.file;
    EXPECT_EQ(save(5), 0) << d.file << printed;
    struct stat st {};
    ASSERT_EQ(stat(path(d.file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << d.file;
    std::filesystem::remove(path(d.file));
  }
}

// A workbook saves under the restrictions that close the temporary directory (0x10) or
// keep every file inside it (0x2): the save makes no scratch file anywhere, and its
// temporary file stands beside the book.
TEST_F(SheetFrameTest, WorkbookSavesWhereTheRestrictionsAllow) {
  struct {
    int restrictions;
    std::string name;
  } const cases[] = {{KVRESTR_NOTMP, path("kept.xlsx")}, {KVRESTR_ALLTMP, "tmp:kept.xlsx"}};
  for (const auto &c : cases) {
    kvintdefs.restrictions = c.restrictions;
    kvopeninfo info{};
    info.mode = F_OUTPUT | F_INITBLOCK;
    void *handle = nullptr;
    printed = messages([&] { handle = wsxlsxopen(&ctx, &info, c.name.c_str(), nullptr, nullptr); });
    auto *book = static_cast<wsbook *>(handle);
    ASSERT_NE(book, nullptr) << c.restrictions << printed;
    void *sheet = wsxlsops.addsheet(book->object, "S", nullptr);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(wsxlsops.writenum(sheet, 0, 0, 2.5), 1);
    int status = 1;
    printed = messages([&] { status = wsxlsclose(&ctx, book, 0); });
    kvintdefs.restrictions = 0;
    EXPECT_EQ(status, 0) << c.restrictions << printed << kvst_setof(&ctx)->drvmsg;
    // The book is in place, a zip archive (alone in a folder of its own).
    char saved[4096];
    ASSERT_EQ(KVDApathcheck(c.name.c_str(), saved, sizeof saved, KVPATH_PREFIX | KVPATH_EXPAND), 0) << c.name;
    std::ifstream in(saved, std::ios::binary);
    char magic[2] = {};
    in.read(magic, 2);
    EXPECT_EQ(std::string(magic, 2), "PK") << saved;
    if (c.restrictions == KVRESTR_NOTMP) EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    std::filesystem::remove(saved);
  }
}

TEST_F(SheetFrameTest, OpenFailures) {
  int mode = 0;
  EXPECT_EQ(open("", "missing.csv", F_INPUT, &mode), nullptr);
  EXPECT_NE(mode & F_SILENT, 0);  // the stream layer named the file
  kvopeninfo info{};
  info.mode = F_INITBLOCK;
  EXPECT_EQ(wsxlsopen(&ctx, &info, "x.xls", nullptr, nullptr), nullptr);
  EXPECT_EQ(wsxlsxopen(&ctx, &info, "x.xlsx", nullptr, nullptr), nullptr);
  EXPECT_NE(info.mode & kWsXlsxMode, 0);
  char byte = 0;
  EXPECT_EQ(wsreadnotsupp(&ctx, nullptr, &byte, 1), -1);
  EXPECT_EQ(wswritenotsupp(&ctx, nullptr, &byte, 1), -1);
}

TEST_F(SheetFrameTest, RangesizeNeedsAList) {
  writefile("d.csv", "1,2\n");
  wsbook *book = open("", "d.csv", F_INPUT);
  ASSERT_NE(book, nullptr);
  const char *labels[] = {"RangeSize;[A1:B1]"};
  uint32_t types[] = {0x3000 | KV_TYP_STRING};
  int dummy = 0;
  void *values[] = {&dummy};
  int counts[] = {0};
  int pending = 0;
  printed = messages([&] { pending = wsinitfrom(&ctx, book, 1, labels, types, values, counts); });
  EXPECT_EQ(pending, 1);
  EXPECT_EQ(printed, "SHEET: The option 'rangesize' can only be used with a list of integers.\n");
  EXPECT_EQ(values[0], &dummy);
  EXPECT_EQ(close(book), 0);
}

}  // namespace

// Test fixture of kvsheet: the module's objects on the shared module fixture's test
// model, a csv book whose sheet reads and writes files of a fresh directory, and a
// small in-memory workbook back end with several sheets and named ranges for the range
// layer (the workbook drivers' own back end is not at hand in these tests).
#ifndef KAVRI_TESTS_MODULES_SHEET_SHEETFIXTURE_H
#define KAVRI_TESTS_MODULES_SHEET_SHEETFIXTURE_H

#include <stdlib.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "modules/sheet/sheetmod.h"
#include "tests/modules/modfixture.h"

// A workbook of the test: sheets of text and number cells, with named ranges.
struct fakecell {
  int type = WS_CELL_EMPTY;
  std::string text;
  double number = 0;  // also a boolean's value
  bool date = false;
};
struct fakename {
  std::string name;
  int firstrow, lastrow, firstcol, lastcol;
};
struct fakesheet {
  std::string name;
  std::map<std::pair<int, int>, fakecell> cells;
  std::vector<fakename> names;
};
struct fakebook {
  std::vector<fakesheet *> sheets;
  bool refuseadd = false;
  ~fakebook() {
    for (fakesheet *s : sheets) delete s;
  }
};

extern const wssheetops fakeops;

class SheetTest : public ModuleTest {
 protected:
  std::string dir;
  std::vector<wsbook *> books;
  std::vector<wscsvsheet *> sheets;

  void SetUp() override {
    ModuleTest::SetUp();
    kvmod_setni(kvgetnitable());
    char pattern[] = "/tmp/kvsheet-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    for (wscsvsheet *s : sheets) wscsvdelete(s);
    for (wsbook *b : books) wsbookfree(b);
    std::filesystem::remove_all(dir);
    ModuleTest::TearDown();
  }

  std::string path(const std::string &file) const { return dir + "/" + file; }
  void writefile(const std::string &file, const std::string &bytes) const {
    std::ofstream(path(file), std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string readfile(const std::string &file) const {
    std::ifstream in(path(file), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Runs fn with the size of the files the process writes limited to bytes: a write
  // beyond fails with "File too large" (EFBIG) instead of raising SIGXFSZ.
  template <class Fn>
  void withfilesizelimit(rlim_t bytes, Fn fn) {
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    const struct rlimit unlimited = limit;
    void (*oldsignal)(int) = std::signal(SIGXFSZ, SIG_IGN);
    limit.rlim_cur = bytes;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    fn();
    setrlimit(RLIMIT_FSIZE, &unlimited);
    std::signal(SIGXFSZ, oldsignal);
  }

  // A csv book (writing or not) with its sheet, options applied, released at the end.
  wsbook *csvbook(bool writing, const wscsvopts *opts = nullptr, int bufsize = kWsDefaultBufsize) {
    wsbook *book = wsbooknew(&ctx, "t.csv", &wscsvops, bufsize, nullptr);
    books.push_back(book);
    wscsvsheet *s = wscsvnew(&ctx, wsbookbuffer(book), bufsize, opts);
    sheets.push_back(s);
    book->object = s;
    book->flags = writing ? int{WS_WRITING} : 0;
    return book;
  }
  static wscsvsheet *csvof(wsbook *book) { return static_cast<wscsvsheet *>(book->object); }

  // A book over a test workbook.
  wsbook *fakebookof(fakebook *wb, bool writing) {
    wsbook *book = wsbooknew(&ctx, "t.xls", &fakeops, kWsDefaultBufsize, nullptr);
    books.push_back(book);
    book->object = wb;
    book->flags = writing ? int{WS_WRITING} : 0;
    return book;
  }

  // Loads text as the file of a csv sheet: the load's result, messages in `printed`.
  int loadtext(wscsvsheet *s, const std::string &text, int writing = 0, int alltxt = 0) {
    writefile("in.csv", text);
    int result = 0;
    printed = messages([&] { result = wscsvload(s, path("in.csv").c_str(), writing, alltxt); });
    return result;
  }
  // The sheet saved as text.
  std::string savetext(wscsvsheet *s) {
    EXPECT_GE(kvmod_ni()->openfile(&ctx, F_OUTPUT, path("out.csv").c_str()), 0);
    saved = wscsvsave(s);
    EXPECT_EQ(kvmod_ni()->closefile(&ctx, F_OUTPUT), 0);
    return readfile("out.csv");
  }

  // Resolves a label, the messages in `printed`: wsgetrange's result.
  int resolve(wsbook *book, const char *label, wsrange *r, unsigned flags = 0) {
    int result = 0;
    printed = messages([&] { result = wsgetrange(&ctx, flags | book->flags, 0, book, r, label); });
    return result;
  }

  std::string printed;
  int saved = 0;
};

#endif

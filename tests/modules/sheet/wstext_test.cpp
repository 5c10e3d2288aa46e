// kvsheet with a module type: a model using kvsystem is compiled, loaded and run, and
// its array, list and scalar of kvsystem's `text` are read from sheet cells through the
// runtime's text conversions of that type.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kvda.h"
#include "modules/sheet/sheetmod.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvexec.h"
#include "tests/modules/sheet/sheetfixture.h"

namespace {

// Reads sheet cells into variables whose type comes from a module, using a model that is really
// compiled. SetUp writes this source to a temporary directory, compiles, loads and runs it, then
// prepares a separate execution context. The tests look up A, L and t by name and pass them to the
// sheet readers, with r pointing at a fake sheet. Type codes are taken from the variables at run
// time, and the results are turned back into strings for comparison.
constexpr const char *kModel =
    "model sheettext\n"
    "uses \"kvsystem\"\n"
    "public declarations\n"
    "  A: array(1..4) of text\n"
    "  L: list of text\n"
    "  t: text\n"
    "  S: set of string\n"
    "end-declarations\n"
    "if getsize(A) < 0 then\n writeln(A, L, t, S)\nend-if\n"
    "end-model\n";

class TextColumnTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvsheettext-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    unsetenv("KAVRI_BIM");
    setenv("KAVRI_DSO", KAVRI_TEST_BINARY_DIR "/dso", 1);
    ASSERT_EQ(KVDAinit(), 0);
    // The tests reach the runtime through kvmod_ni(), so its table has to be set before they use
    // it.
    kvmod_setni(kvgetnitable());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // source before it is compiled.
    std::ofstream(dir + "/m.kav") << kModel;
    testing::internal::CaptureStderr();
    const int compiled = KVDAcompmod("", (dir + "/m.kav").c_str(), (dir + "/m.bim").c_str(), nullptr);
    model = compiled == 0 ? KVDAloadmod((dir + "/m.bim").c_str(), "*") : nullptr;
    int code = -1;
    // A size is never below 0, so the guarded writeln does not run and L is still empty
    // afterwards.
    const int ran = model ? KVDArunmod(model, &code, nullptr) : -1;
    // The capture ends before the results are asserted: a failing ASSERT returns at once and would
    // leave stderr captured.
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_EQ(compiled, 0) << printed;
    ASSERT_NE(model, nullptr) << printed;
    ASSERT_EQ(ran, 0) << printed;
    // The run is over: a context of our own on the model, as a driver's caller has.
    kvinittmpctx(&run_ctx, model);
    run_ctx.stackbase = stack;
    run_ctx.sp = stack;
    run_ctx.stackend = stack + 16;
    ctx = &run_ctx;
  }
  void TearDown() override {
    wsrangefree(&r);
    // TearDown runs even when an ASSERT in SetUp fails, so ctx and model may still be null. The
    // context was built on the model and is ended before the model is unloaded.
    if (ctx) kvendctx(ctx);
    if (model) KVDAunloadmod(model);
    KVDAfinish();
    unsetenv("KAVRI_DSO");
    std::filesystem::remove_all(dir);
  }

  void *ident(const char *name, int *type) {
    kvvalue v{};
    *type = KVDAfindident(model, name, &v);
    return v.p;
  }
  // A range over one row of cells: texts, and numbers where the text is one.
  void cellrow(std::initializer_list<const char *> cells) {
    int col = 0;
    for (const char *c : cells) {
      char *end = nullptr;
      const double x = std::strtod(c, &end);
      // For an empty text strtod leaves end at the terminator, so *c is tested as well. "12.5"
      // becomes a number and "12x" a text, while "" leaves the sheet's cell as it was.
      if (*c && *end == '\0')
        sheet.cells[{0, col}] = fakecell{WS_CELL_NUMBER, "", x};
      else if (*c)
        sheet.cells[{0, col}] = fakecell{WS_CELL_TEXT, c, 0};
      ++col;
    }
    // The previous column list is released before r is overwritten, since the pointer to it is
    // lost there.
    wsrangefree(&r);
    r = wsrange{};
    r.bufsize = kWsDefaultBufsize;
    r.buffer = buffer;
    r.sheet = &sheet;
    r.firstrow = r.lastrow = r.firstcol = 0;
    r.lastcol = col - 1;
    r.headerrow = -1;
    // Number cells become text through this format: 12.5 gives "12.5" and 2 gives "2".
    r.realfmt = "%.10g";
    r.ops = fakeops;
    r.ncols = col;
    r.cols = static_cast<int *>(std::malloc(static_cast<size_t>(col) * sizeof(int)));
    for (int i = 0; i < col; ++i) r.cols[i] = i;
  }
  std::string text(int code, void *obj) {
    char out[64] = "";
    const int n = kvmod_ni()->typetostr(ctx, code, obj, out, sizeof out);
    return n < 0 ? "<fail>" : std::string(out, static_cast<size_t>(n));
  }
  template <class F>
  int run(F read) {
    int status = 0;
    testing::internal::CaptureStderr();
    status = read();
    printed = testing::internal::GetCapturedStderr();
    return status;
  }

  std::string dir, printed;
  kvmodel *model = nullptr;
  kvexecctx run_ctx{};
  kvexecctx *ctx = nullptr;
  kvslot stack[16] = {};
  fakesheet sheet{"Data", {}, {}};
  wsrange r{};
  char buffer[kWsDefaultBufsize + 8] = {};
  int count = 0;
};

TEST_F(TextColumnTest, AColumnOfCellsFillsAnArrayOfText) {
  int type = 0;
  auto *a = static_cast<kvarray *>(ident("A", &type));
  ASSERT_NE(a, nullptr) << type;
  const int code = kvmod_ni()->getarrtype(a) & KV_TYP_BASEMASK;
  ASSERT_GE(code, KV_TYP_FIRSTUSER);
  EXPECT_EQ(wscolcount(ctx, static_cast<uint32_t>(code), nullptr, nullptr), 1);
  EXPECT_EQ(wschkvaltype(ctx, code), 0);
  // Rows of index and value: a text, a number as the real format gives it, no value.
  sheet.cells[{0, 0}] = fakecell{WS_CELL_NUMBER, "", 1};
  sheet.cells[{0, 1}] = fakecell{WS_CELL_TEXT, "hello world", 0};
  sheet.cells[{1, 0}] = fakecell{WS_CELL_NUMBER, "", 2};
  sheet.cells[{1, 1}] = fakecell{WS_CELL_NUMBER, "", 12.5};
  sheet.cells[{2, 0}] = fakecell{WS_CELL_NUMBER, "", 3};
  // The empty texts write no cells; this call just sets a range two columns wide, which the next
  // line stretches to three rows. Row 3 has an index but no value, so count ends at 2.
  cellrow({"", ""});
  r.lastrow = 2;
  ASSERT_EQ(run([&] { return wsreadarray(ctx, &r, static_cast<uint32_t>(code), nullptr, a, &count); }), 0) << printed;
  EXPECT_EQ(count, 2);
  int one = 1, two = 2;
  kvvalue v{};
  ASSERT_EQ(kvmod_ni()->getarrval(a, &one, &v), 0);
  EXPECT_EQ(text(code, v.p), "hello world");
  ASSERT_EQ(kvmod_ni()->getarrval(a, &two, &v), 0);
  EXPECT_EQ(text(code, v.p), "12.5");
}

TEST_F(TextColumnTest, CellsBecomeTextElementsAndScalars) {
  int type = 0;
  auto *l = static_cast<kvlist *>(ident("L", &type));
  ASSERT_NE(l, nullptr);
  const int code = kvmod_ni()->getlisttype(l) & KV_TYP_BASEMASK;
  cellrow({"one", "", "2"});
  ASSERT_EQ(run([&] { return wsreadlist(ctx, &r, static_cast<uint32_t>(code), nullptr, l, &count); }), 0) << printed;
  std::string seen;
  int et = 0;
  kvvalue v{};
  for (void *e = kvmod_ni()->getnextlistelt(l, nullptr, &et, &v); e; e = kvmod_ni()->getnextlistelt(l, e, &et, &v))
    seen += text(code, v.p) + ";";
  EXPECT_EQ(seen, "one;2;");
  EXPECT_EQ(count, 2);
  void *t = ident("t", &type);
  ASSERT_NE(t, nullptr);
  cellrow({"scalar", "ignored"});
  ASSERT_EQ(run([&] { return wsreadscalar(ctx, &r, static_cast<uint32_t>(code), nullptr, t, &count); }), 0) << printed;
  EXPECT_EQ(text(code, t), "scalar");
  // A value written back goes through the same conversion.
  cellrow({"", ""});
  kvvalue out{};
  out.p = t;
  // Column 1 still holds "ignored" from the scalar read, so finding "scalar" there shows that the
  // cell was replaced.
  ASSERT_EQ(wsputcell(ctx, &r, code, 0, 1, &out), 0);
  EXPECT_EQ(sheet.cells[(std::pair<int, int>{0, 1})].text, "scalar");
}

}  // namespace

// Test fixture of kvsheet's cell values and readers: one sheet of the test workbook
// filled cell by cell, a range over it as a resolved label would give (with the xls
// option record), and the runtime's sets, arrays, lists, records and unions of the
// test model, released at the end.
#ifndef KAVRI_TESTS_MODULES_SHEET_READFIXTURE_H
#define KAVRI_TESTS_MODULES_SHEET_READFIXTURE_H

#include <cmath>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/values/arrays.h"
#include "runtime/values/lists.h"
#include "runtime/values/records.h"
#include "runtime/values/sets.h"
#include "runtime/values/unions.h"
#include "runtime/values/valmodel.h"
#include "tests/modules/sheet/sheetfixture.h"

class ReadTest : public SheetTest {
 protected:
  fakesheet sheet{"Data", {}, {}};
  wsxlsopts opts{0, "", "", "", 0, 0, 0};
  wsrange r{};
  int count = 0;
  std::vector<kvutype> types = std::vector<kvutype>(8);
  std::vector<kvset *> sets;
  std::vector<kvarray *> arrays;
  std::vector<kvlist *> lists;
  std::vector<std::pair<uint32_t, void *>> objects;
  // The label type table: a label word, then the field lists of records.
  std::vector<uint32_t> table = {0};

  void SetUp() override {
    SheetTest::SetUp();
    model->types = types.data();
    model->nbtypes = static_cast<int>(types.size());
  }
  void TearDown() override {
    wsrangefree(&r);
    for (auto [tw, obj] : objects) kvvaldelete(&ctx, tw, obj);
    for (kvarray *a : arrays) kvdelrefarr(&ctx, a);
    for (kvlist *l : lists) kvdellist(&ctx, l);
    for (kvset *s : sets) kvdelset(&ctx, s);
    model->types = nullptr;
    model->nbtypes = 0;
    SheetTest::TearDown();
  }

  // ---- Cells (0-based sheet row and column) ----
  void num(int row, int col, double x, bool date = false) {
    sheet.cells[{row, col}] = fakecell{WS_CELL_NUMBER, "", x, date};
  }
  void text(int row, int col, const std::string &t) { sheet.cells[{row, col}] = fakecell{WS_CELL_TEXT, t, 0}; }
  void boolean(int row, int col, bool b) { sheet.cells[{row, col}] = fakecell{WS_CELL_BOOL, "", b ? 1.0 : 0.0}; }
  void error(int row, int col) { sheet.cells[{row, col}] = fakecell{WS_CELL_ERROR, "", 0}; }
  // Rows of cells from (row, col): numbers, "" for none, "!" an error, other texts.
  void rows(int row, int col, std::initializer_list<std::initializer_list<const char *>> cells) {
    int i = row;
    for (auto line : cells) {
      int j = col;
      for (const char *c : line) {
        char *end = nullptr;
        const double x = std::strtod(c, &end);
        if (!*c) {
        } else if (std::string(c) == "!") {
          error(i, j);
        } else if (*end == '\0') {
          num(i, j, x);
        } else {
          text(i, j, c);
        }
        ++j;
      }
      ++i;
    }
  }

  // The range of rows first..last and columns first..last with every column, or the
  // given column positions (offsets from the first column).
  void range(int firstrow, int firstcol, int lastrow, int lastcol, unsigned flags = 0, std::vector<int> cols = {}) {
    wsrangefree(&r);
    r = wsrange{};
    r.flags = flags;
    r.bufsize = kWsDefaultBufsize;
    r.options = &opts;
    r.buffer = buffer;
    r.sheet = &sheet;
    r.firstrow = firstrow, r.firstcol = firstcol, r.lastrow = lastrow, r.lastcol = lastcol;
    r.headerrow = -1;
    r.realfmt = "%.10g";
    r.ops = fakeops;
    if (cols.empty())
      for (int c = 0; c <= lastcol - firstcol; ++c) cols.push_back(c);
    r.ncols = static_cast<int>(cols.size());
    r.cols = static_cast<int *>(std::malloc(cols.size() * sizeof(int)));
    std::copy(cols.begin(), cols.end(), r.cols);
  }
  // The header row: the range's first row moves below it.
  void header() {
    r.headerrow = r.firstrow;
    r.flags |= WS_SKIPH;
    ++r.firstrow;
  }

  // ---- Types ----
  // Type code 10 + i with a definition word.
  int deftype(int i, uint32_t tw) {
    kvutype &ut = types[static_cast<size_t>(i)];
    ut.type = tw | static_cast<uint32_t>(KV_TYP_FIRSTUSER + i) << KV_TYP_CODESHIFT;
    ut.index = -1;
    return KV_TYP_FIRSTUSER + i;
  }
  // The record layout keeps the field types it is given: they live as long as the test.
  int recordtype(int i, std::vector<uint32_t> fields) {
    const int code = deftype(i, KV_TYP_RECORD);
    const std::vector<uint32_t> &kept = fieldtypes.emplace_back(std::move(fields));
    EXPECT_EQ(kvrecordlayout(model.get(), &types[static_cast<size_t>(i)], static_cast<int>(kept.size()), kept.data(),
                             nullptr),
              0);
    return code;
  }
  std::deque<std::vector<uint32_t>> fieldtypes;
  int uniontype(int i, std::vector<int> codes) {
    const int code = deftype(i, KV_TYP_UNION);
    kvunionsetmembers(model.get(), &types[static_cast<size_t>(i)], codes.data(), static_cast<int>(codes.size()));
    return code;
  }
  // The label word of a record type whose field list (count, then words) is appended to
  // the table.
  uint32_t recordword(int code, std::vector<uint32_t> fieldlist) {
    const auto at = static_cast<uint32_t>(table.size());
    table.push_back(static_cast<uint32_t>(fieldlist.size()));
    table.insert(table.end(), fieldlist.begin(), fieldlist.end());
    return static_cast<uint32_t>(code) | at << 22;
  }

  // ---- Values ----
  kvset *range(int first, int last, bool dynamic = false) {
    return keep(kvnewset(&ctx, KV_TYP_INT | (dynamic ? KV_TYP_DYNAMIC : 0u), first, last));
  }
  kvset *strings(std::vector<const char *> values, bool dynamic = true) {
    kvset *s = keep(kvnewset(&ctx, KV_TYP_STRING | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0));
    for (const char *t : values) {
      kvvalue v{};
      v.s = intern(t);
      int ndx;
      EXPECT_EQ(kvgetsetndx(&ctx, s, &v, &ndx), 0);
    }
    if (!dynamic) kvfinalset(&ctx, s);
    return s;
  }
  kvset *keep(kvset *s) {
    sets.push_back(s);
    return s;
  }
  // A sparse array, whose cells exist only once stored.
  kvarray *array(uint32_t tw, std::vector<kvset *> over) {
    kvarray *a = kvnewarray(&ctx, static_cast<int>(tw | KVARR_STHASH), static_cast<int>(over.size()), over.data());
    arrays.push_back(a);
    return a;
  }
  kvlist *list(uint32_t tw, bool dynamic = true) {
    kvlist *l = kvalloclist(&ctx, tw | (dynamic ? KV_TYP_DYNAMIC : 0u));
    lists.push_back(l);
    return l;
  }
  void *object(int code) {
    void *obj = kvvalcreate(&ctx, static_cast<uint32_t>(code), nullptr, 0);
    objects.push_back({static_cast<uint32_t>(code), obj});
    return obj;
  }

  // The cells of an array in index order: "tuple=value" texts, values as text.
  std::string cells(kvarray *a) {
    std::string out;
    std::vector<int> t(static_cast<size_t>(a->nbdim));
    for (int st = KVDAgetfirstarrtruentry(a, t.data()); st == 0; st = KVDAgetnextarrtruentry(a, t.data())) {
      kvvalue v{};
      kvarrgetcell(&ctx, a, t.data(), &v);
      if (!out.empty()) out += " ";
      for (size_t d = 0; d < t.size(); ++d) out += (d ? "," : "") + std::to_string(t[d]);
      out += "=" + show(kvarrbase(a), v);
    }
    return out;
  }
  std::string show(uint32_t type, const kvvalue &v) {
    switch (type) {
      case KV_TYP_INT:
        return std::to_string(v.i);
      case KV_TYP_REAL: {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", v.r);
        return buf;
      }
      case KV_TYP_STRING:
        return v.s ? v.s : "";
      case KV_TYP_BOOL:
        return v.i ? "true" : "false";
      default:
        return "?";
    }
  }
  // The elements of a list of basic values.
  std::string elements(kvlist *l) {
    std::string out;
    int type = 0;
    kvvalue v{};
    for (void *e = KVDAgetnextlistelt(l, nullptr, &type, &v); e; e = KVDAgetnextlistelt(l, e, &type, &v))
      out += (out.empty() ? "" : " ") + show(static_cast<uint32_t>(type & KV_TYP_BASEMASK), v);
    return out;
  }
  // The elements of a set, in index order.
  std::string members(kvset *s) {
    std::string out;
    const uint32_t type = kvgetrectype(s) & KV_TYP_BASEMASK;
    const int first = KVDAgetfirstsetndx(s), size = KVDAgetsetsize(s);
    for (int i = first; i < first + size; ++i) {
      kvvalue v{};
      KVDAgetelsetval(s, i, &v);
      out += (out.empty() ? "" : " ") + show(type, v);
    }
    return out;
  }

  // Runs a reader, its messages in `printed`.
  template <class F>
  int run(F read) {
    int status = 0;
    printed = messages([&] { status = read(); });
    return status;
  }

  char buffer[kWsDefaultBufsize + 8] = {};
};

#endif

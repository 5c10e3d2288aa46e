// libFuzzer target of the workbook kit's xlsx save into an existing book: the payload is
// the XML of a sheet part, put into a small package; parameter bytes in front choose
// cells to write into it. A package that loads is changed and saved: the save either
// fails with a reason or gives a book that loads again, holding the written cells as
// written and every other cell as the first load had it. A sheet text that does not
// load is still patched directly, which must end as an error at worst. Built only with
// clang (KAVRI_FUZZ); not a unit test.
#include <minizip/zip.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "modules/sheet/kit/kitpackage.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr const char *kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

void writepackage(const std::string &path, const std::string &sheet) {
  const std::string parts[][2] = {
      {"[Content_Types].xml",
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Override "
       "PartName=\"/xl/worksheets/sheet1.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/></Types>"},
      {"_rels/.rels", std::string("<Relationships><Relationship Id=\"rId1\" Type=\"") + kRel +
                          "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml",
       std::string("<workbook xmlns:r=\"") + kRel +
           "\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets><calcPr/></workbook>"},
      {"xl/_rels/workbook.xml.rels", std::string("<Relationships><Relationship Id=\"rId1\" Type=\"") + kRel +
                                         "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
                                         "Type=\"" +
                                         kRel +
                                         "/calcChain\" Target=\"calcChain.xml\"/><Relationship Id=\"rId3\" "
                                         "Type=\"" +
                                         kRel + "/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
      {"xl/sharedStrings.xml",
       "<sst><si><t>s0</t></si><si><t>s1</t></si><si><t>s2</t></si><si><t>s3</t></si><si><t>s4"
       "</t></si><si><t>s5</t></si></sst>"},
      {"xl/calcChain.xml", "<calcChain/>"},
      {"xl/worksheets/sheet1.xml", sheet},
  };
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zip) abort();
  for (const auto &[name, text] : parts) {
    zip_fileinfo info{};
    if (zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 1, 0) != ZIP_OK ||
        zipWriteInFileInZip(zip, text.data(), static_cast<unsigned>(text.size())) != ZIP_OK ||
        zipCloseFileInZip(zip) != ZIP_OK)
      abort();
  }
  if (zipClose(zip, nullptr) != ZIP_OK) abort();
}

struct Write {
  int row, col, kind;
  double num;
  std::string text;
};

// Up to seven cells near the sheet's corner (rows and columns where fixtures hold cells).
std::vector<Write> writes(kvfuzz::Input &in) {
  std::vector<Write> list;
  for (int n = in.byte() % 8; n > 0; --n) {
    Write w{in.byte() % 24, in.byte() % 12, in.byte() % 4, 0, ""};
    const uint8_t value = in.byte();
    w.num = value / 4.0 - 8;
    static const char *const kTexts[] = {"a", "_x0041_", " <&> ", "tab\tbell\a"};
    w.text = kTexts[value % 4];
    list.push_back(w);
  }
  return list;
}

bool apply(kitsheet *sheet, const Write &w) {
  switch (w.kind) {
    case 0:
      return kitwritenum(sheet, w.row, w.col, w.num) == 1;
    case 1:
      return kitwritestr(sheet, w.row, w.col, w.text.c_str()) == 1;
    case 2:
      return kitwritebool(sheet, w.row, w.col, w.num > 0) == 1;
    default:
      return kitwriteblank(sheet, w.row, w.col) == 1;
  }
}

bool written(const std::vector<Write> &list, int row, int col) {
  for (const Write &w : list)
    if (w.row == row && w.col == col) return true;
  return false;
}

// The last write of each cell reads back as written.
void checkwrites(kitsheet *back, const std::vector<Write> &list) {
  for (size_t i = 0; i < list.size(); ++i) {
    const Write &w = list[i];
    bool later = false;
    for (size_t k = i + 1; k < list.size(); ++k) later = later || (list[k].row == w.row && list[k].col == w.col);
    if (later) continue;
    const int type = kitcelltype(back, w.row, w.col);
    switch (w.kind) {
      case 0:
        if (type != KIT_CELL_NUMBER || kitreadnum(back, w.row, w.col, nullptr) != w.num) abort();
        break;
      case 1:
        if (type != KIT_CELL_STRING || w.text != kitreadstr(back, w.row, w.col, nullptr)) abort();
        break;
      case 2:
        if (type != KIT_CELL_BOOLEAN || kitreadbool(back, w.row, w.col, nullptr) != (w.num > 0)) abort();
        break;
      default:
        if (type != KIT_CELL_EMPTY && type != KIT_CELL_BLANK) abort();
    }
    if (kitreadformula(back, w.row, w.col)) abort();
  }
}

// Every cell nobody wrote is as the first load had it.
void checkkept(kitsheet *first, kitsheet *back, const std::vector<Write> &list) {
  kit_eachcell(first, [&](int row, int col, const kitblock &, int) {
    if (written(list, row, col)) return;
    const int type = kitcelltype(first, row, col);
    if (kitcelltype(back, row, col) != type) abort();
    if ((type == KIT_CELL_NUMBER || type == KIT_CELL_BOOLEAN) &&
        kitreadnum(first, row, col, nullptr) != kitreadnum(back, row, col, nullptr))
      abort();
    const char *a = kitreadstr(first, row, col, nullptr), *b = kitreadstr(back, row, col, nullptr);
    if ((a == nullptr) != (b == nullptr) || (a && std::string(a) != b)) abort();
    const char *f = kitreadformula(first, row, col), *g = kitreadformula(back, row, col);
    if ((f == nullptr) != (g == nullptr) || (f && std::string(f) != g)) abort();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kit_maxpartbytes = 4 << 20;
  kit_maxbookbytes = 16 << 20;
  kvfuzz::Input in{data, size};
  const std::vector<Write> list = writes(in);
  const std::string sheet(reinterpret_cast<const char *>(in.data), in.size);
  const std::string input = kvfuzz::scratchFile("patch.xlsx"), saved = kvfuzz::scratchFile("patched.xlsx");
  writepackage(input, sheet);
  kitbook *book = kitcreatebook(1);
  if (!book) abort();
  if (kitload(book, input.c_str()) != 1) {
    kitsheet *scratch = kitaddsheet(book, "S", nullptr);
    if (!scratch) abort();
    for (const Write &w : list) apply(scratch, w);
    // What was well-formed stays so.
    std::string out, error;
    std::vector<kitxmltag> tags;
    kitnewstrings strings;
    const bool wellformed = kit_scanxml(sheet, &tags, &error);
    if (kit_patchsheet(sheet, *scratch, &strings, &out, &error) && wellformed && !kit_scanxml(out, &tags, &error))
      abort();
    kitrelease(book);
    return 0;
  }
  kitbook *first = kitcreatebook(1);
  if (!first || kitload(first, input.c_str()) != 1) abort();
  kitsheet *target = kitgetsheet(book, 0);
  for (const Write &w : list)
    if (!apply(target, w)) abort();
  if (kitsave(book, saved.c_str()) != 1) {
    if (!kiterror(book)) abort();  // a refusal says why
  } else {
    kitbook *back = kitcreatebook(1);
    if (!back || kitload(back, saved.c_str()) != 1) abort();  // what was saved must load
    if (kitsheetcount(back) != 1) abort();
    checkwrites(kitgetsheet(back, 0), list);
    checkkept(kitgetsheet(first, 0), kitgetsheet(back, 0), list);
    kitrelease(back);
  }
  kitrelease(first);
  kitrelease(book);
  return 0;
}

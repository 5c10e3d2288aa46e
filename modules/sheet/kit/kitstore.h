// The kit's in-memory book as its loaders and its writers see it: sheets of 64-cell
// blocks, formulas and error texts beside the cells, defined names, the date system and
// the last error text. Nothing outside modules/sheet/kit/ includes this.
#ifndef KVSHEET_KITSTORE_H
#define KVSHEET_KITSTORE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit.h"

inline constexpr int kKitBlockCells = 64;
// Cell blocks one book may hold (about 1 GB of cells): a hostile file that scatters
// single cells over a sheet fails its load instead of exhausting the memory.
inline constexpr int64_t kKitMaxBlocks = int64_t{1} << 20;

// The most bytes one part of an xlsx package, and all its parts together, may
// decompress to (zip bombs fail their load). Variables so that tests can lower them.
extern int64_t kit_maxpartbytes;
extern int64_t kit_maxbookbytes;

// 64 consecutive cells of one row. Texts (strings and error texts) are allocated with
// the block's first text.
struct kitblock {
  uint8_t types[kKitBlockCells] = {};
  uint8_t dates[kKitBlockCells] = {};
  double nums[kKitBlockCells] = {};
  std::unique_ptr<std::string[]> texts;
  uint64_t changed = 0;  // one bit a cell: written since the book was loaded
};

struct kitsheet {
  kitbook *book = nullptr;
  std::string name;
  // Keyed by row * 256 + column / 64: row-major order.
  std::map<int64_t, kitblock> blocks;
  std::map<int64_t, std::string> formulas;  // keyed by row * kKitMaxCols + column
  // The formulas of a loaded xls book as their BIFF8 tokens, keyed as formulas: the xls
  // writer keeps them while their cells are unchanged.
  std::map<int64_t, std::string> bifftokens;
  bool used = false;
  bool changed = false;                                      // a cell was written since the load
  std::string part;                                          // the package part it was loaded from; "" for a new sheet
  int firstrow = 0, lastrow = 0, firstcol = 0, lastcol = 0;  // last ones + 1
};

// A defined name: its formula as the file has it, and the single area it names when it
// names one (sheet -1 otherwise).
struct kitname {
  std::string name;
  std::string formula;
  int scope = -1;
  bool hidden = false;
  int sheet = -1;
  int firstrow = 0, lastrow = 0, firstcol = 0, lastcol = 0;
};

// The package an xlsx book was loaded from, kept open so that a save copies every part
// the model did not change (kitpackage.cpp).
struct kitsource;
void kit_closesource(kitsource *source);
struct kitsourceclose {
  void operator()(kitsource *source) const { kit_closesource(source); }
};

struct kitbook {
  bool xml = false;
  bool date1904 = false;
  bool failed = false;
  std::string error;
  std::vector<std::unique_ptr<kitsheet>> sheets;
  std::vector<kitname> names;
  int64_t blockcount = 0;
  std::unique_ptr<kitsource, kitsourceclose> source;
};

// Records a failure: always 0, the result of the failed operation.
int kit_fail(kitbook *book, std::string text);
// Empties the book (sheets, names, date system) and clears its error.
void kit_clear(kitbook *book);
// A sheet added without the name checks of kitaddsheet (a loaded file's names are
// kept as the file has them): null when memory is short.
kitsheet *kit_appendsheet(kitbook *book, const std::string &name);
// Sets a cell's formula (kept beside the cached value already written) or date flag.
void kit_setformula(kitsheet *sheet, int row, int col, const std::string &formula);
// Sets a cell's BIFF8 formula tokens, or gives them (null when it has none).
void kit_setbifftokens(kitsheet *sheet, int row, int col, std::string tokens);
const std::string *kit_bifftokens(const kitsheet *sheet, int row, int col);
void kit_setdate(kitsheet *sheet, int row, int col, bool date);
// Writes an error cell with its error text: 1, or 0.
int kit_writeerror(kitsheet *sheet, int row, int col, const char *text);
// Adds a defined name, resolving its single area against the book's sheets.
void kit_addname(kitbook *book, kitname name);
// A cell reference such as "B12" or "$B$12": 1 with the 0-based row and column, 0 when
// it is none or lies outside the sheet's limits.
int kit_cellref(const char *text, int *row, int *col);
// The column letters of col ("A" for 0).
std::string kit_columnname(int col);
// Whether a number format code shows a date or a time: a date letter outside quoted
// texts, escaped characters and bracketed sections (colours, conditions, locales); and
// whether a built-in format number is one of the date and time formats.
bool kit_isdatecode(const std::string &code);
bool kit_isbuiltindate(int id);
// Visits every non-empty cell of the sheet in row-major order.
template <class Visit>
void kit_eachcell(const kitsheet *sheet, Visit visit) {
  for (const auto &[key, block] : sheet->blocks) {
    const int row = static_cast<int>(key / 256);
    const int base = static_cast<int>(key % 256) * kKitBlockCells;
    for (int slot = 0; slot < kKitBlockCells; ++slot)
      if (block.types[slot] != KIT_CELL_EMPTY) visit(row, base + slot, block, slot);
  }
}

// The loaders and the writers: 1, or 0 with the error text set.
int kit_loadxlsx(kitbook *book, const char *path);
int kit_loadxls(kitbook *book, const char *path);
int kit_savexlsx(kitbook *book, const char *path);
int kit_savexls(kitbook *book, const char *path);

#endif

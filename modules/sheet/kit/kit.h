// The spreadsheet kit: workbooks held in memory, loaded from xlsx files (minizip and
// expat) or read and written as xls (BIFF8) files by the kit itself, and saved as xlsx
// files (a loaded book keeps every part of its package that the model did not change).
// Its interface keeps the conventions of the usual workbook libraries: rows and columns
// 0-based, a sheet's last row and column counted one past the last used, -1 bounds for
// whole rows or columns in a named range, cell types 0 to 5, a date flag per cell, the
// text of the last failure per book, UTF-8 texts. Texts it returns stay valid until the
// next change of the cell or book they came from.
#ifndef KVSHEET_KIT_H
#define KVSHEET_KIT_H

struct kitbook;
struct kitsheet;

enum : int {
  KIT_CELL_EMPTY = 0,
  KIT_CELL_NUMBER = 1,
  KIT_CELL_STRING = 2,
  KIT_CELL_BOOLEAN = 3,
  KIT_CELL_BLANK = 4,
  KIT_CELL_ERROR = 5,
};

// The largest sheet the xlsx format holds: rows 0 to 1048575, columns 0 (A) to 16383
// (XFD); the longest text a cell holds, in bytes.
inline constexpr int kKitMaxRows = 1048576;
inline constexpr int kKitMaxCols = 16384;
inline constexpr int kKitMaxText = 32767;

// ---- Books ----

// A new empty book of the kind given: xlsx (xml nonzero) or xls; null when the memory
// is short.
kitbook *kitcreatebook(int xml);
void kitrelease(kitbook *book);
// Only "UTF-8" is known: 1, else 0.
int kitsetlocale(kitbook *book, const char *locale);
// Replaces the book's content with the file's: 1, or 0 with the error text set (the
// book is then empty).
int kitload(kitbook *book, const char *path);
// Writes the book to path: 1, or 0 with the error text set. A book loaded from an xlsx
// file keeps every part of it but the sheets written into, whose other cells stay too.
int kitsave(kitbook *book, const char *path);
// The text of the last failure, null when none.
const char *kiterror(kitbook *book);

int kitsheetcount(kitbook *book);
kitsheet *kitgetsheet(kitbook *book, int index);
// A new last sheet; null (error text set) for a name the xlsx format refuses (empty,
// over 31 characters, one of []:*?/\, a leading or trailing quote) or one the book has,
// and for a template (the kit copies no sheets).
kitsheet *kitaddsheet(kitbook *book, const char *name, kitsheet *templ);

// A date number of the book's date system into its parts: 1, or 0 (all parts 0) for a
// number outside 0 to 9999-12-31. A null book counts in the 1900 system.
int kitdateunpack(kitbook *book, double value, int *year, int *month, int *day, int *hour, int *minute, int *second,
                  int *msec);
// The date number of the parts in the book's date system; -1 for a date before its
// first day.
double kitdatepack(kitbook *book, int year, int month, int day, int hour, int minute, int second, int msec);
int kitis1904(kitbook *book);

// ---- Sheets ----

const char *kitsheetname(kitsheet *sheet);
int kitcelltype(kitsheet *sheet, int row, int col);
int kitisdate(kitsheet *sheet, int row, int col);
int kitreadbool(kitsheet *sheet, int row, int col, void **format);
double kitreadnum(kitsheet *sheet, int row, int col, void **format);
// The text of a string cell (an error cell's error text): null for other cells.
const char *kitreadstr(kitsheet *sheet, int row, int col, void **format);
// The formula of a cell, without its '=': null when it has none.
const char *kitreadformula(kitsheet *sheet, int row, int col);
// Writes give 1, or 0 with the error text set: a cell outside the sheet's limits, a
// text over kKitMaxText bytes, a number that is not finite, or memory short. A write drops the cell's formula and
// date flag.
int kitwritebool(kitsheet *sheet, int row, int col, int value);
int kitwritenum(kitsheet *sheet, int row, int col, double value);
int kitwritestr(kitsheet *sheet, int row, int col, const char *text);
int kitwriteblank(kitsheet *sheet, int row, int col);

// The used area: first row and column, last row and column + 1; all 0 for a sheet
// that never held a cell.
int kitfirstrow(kitsheet *sheet);
int kitlastrow(kitsheet *sheet);
int kitfirstcol(kitsheet *sheet);
int kitlastcol(kitsheet *sheet);

// The book's named single-area ranges on this sheet. kitnamedrange gives the name
// (null for an index out of range) with the inclusive bounds (-1 and -1 for the rows of
// whole columns, and for the columns of whole rows), the scope (-1 the whole book, else
// the index of the sheet the name belongs to) and whether the name is hidden.
int kitnamedcount(kitsheet *sheet);
const char *kitnamedrange(kitsheet *sheet, int index, int *firstrow, int *lastrow, int *firstcol, int *lastcol,
                          int *scope, int *hidden);

#endif

// What the xlsx loader and the xlsx saver share: the package a book was loaded from, part
// names, and the in-place edits of a part's XML text (byte spans found by expat, spliced
// with new text, everything else kept byte for byte). Nothing outside modules/sheet/kit/
// includes this.
#ifndef KVSHEET_KITPACKAGE_H
#define KVSHEET_KITPACKAGE_H

#include <minizip/unzip.h>

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kitstore.h"

struct kitsource {
  unzFile zip = nullptr;
  std::string workbook;       // the workbook part's name
  std::FILE *file = nullptr;  // the archive's stream, owned by zip
  // The file's size and modification time when loaded.
  int64_t loadedsize = 0;
  struct timespec loadedmtime {};
};

// Opens the archive of a workbook for the source to keep: its descriptor closed on exec,
// so that no program the model starts holds the file, and the file's state noted.
// False when it is no zip archive that can be opened.
bool kit_opensource(kitsource *source, const char *path);
// Whether the file of the kept archive was written in place since the load: its
// parts' bytes may then no longer be those its directory describes. (A file replaced
// by another one under the name leaves the kept archive as it was.)
bool kit_sourcechanged(const kitsource &source);

// ---- Names of package parts ----

// The folder of a part with its trailing slash ("" at the root).
std::string kit_folderof(const std::string &part);
// The relationships part of a part: "xl/_rels/workbook.xml.rels" for "xl/workbook.xml".
std::string kit_relspart(const std::string &part);
// A relationship's target against the folder of its source part, "." and ".." resolved.
std::string kit_resolvetarget(const std::string &folder, const std::string &target);

// After a load: every cell and sheet counts as unchanged.
void kit_markloaded(kitbook *book);

// ---- XML texts ----

// One element of a part as the text has it: its qualified name, attributes, the span of
// its start tag, and where its content ends (npos for an empty-element tag).
struct kitxmltag {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::size_t start = 0, length = 0;  // the start tag
  std::size_t close = std::string::npos;
  int depth = 0;
  const char *attr(const char *local) const;
  std::string prefix() const;  // "x:" for "x:sheet", "" without a prefix
};

// Every element of a small part (workbook, relationships, content types): false with
// the error text when the text is no well-formed XML or holds a document type.
bool kit_scanxml(const std::string &xml, std::vector<kitxmltag> *tags, std::string *error);
// The root element of a part, and how many children of the local name it has (for a
// large part: no other element is kept).
bool kit_scanroot(const std::string &xml, kitxmltag *root, const char *child, std::size_t *count, std::string *error);
// The local name of a qualified one.
const char *kit_localname(const char *name);

// A splice: erase bytes at an offset, put text there. Edits at one offset apply in the
// order they were made.
struct kitedit {
  std::size_t at, erase;
  std::string text;
};
std::string kit_applyedits(const std::string &xml, std::vector<kitedit> edits);
// Text escaped for XML content or an attribute value.
std::string kit_xmlescape(const std::string &text);

// ---- Sheets and packages ----

// The texts written string cells add to the book's shared strings, each once, with its
// index there: after the items the part holds already.
struct kitnewstrings {
  std::size_t base = 0;
  std::vector<std::string> added;
  std::map<std::string, std::size_t> index;
  std::size_t refs = 0;  // string cells written
  std::size_t of(const std::string &text);
};
// The shared-strings item of a text, its elements under the prefix given.
std::string kit_stringitem(const std::string &text, const std::string &prefix);

// The sheet part's XML with the sheet's changed cells written in (each keeping the
// style its cell had, texts added to the strings), rows and cells kept in order and
// everything else as it was: true, or false with the error text.
bool kit_patchsheet(const std::string &xml, const kitsheet &sheet, kitnewstrings *strings, std::string *out,
                    std::string *error);
// The book's whole package: every part of the package it was loaded from, the changed
// sheets rewritten and new sheets added; a new package for a new book. 1, or 0 with the
// book's error text set.
int kit_buildxlsx(kitbook *book, std::string *zip);

#endif

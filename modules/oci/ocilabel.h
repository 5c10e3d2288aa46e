// The texts of the `oci` driver, apart from any database: the options at the head of a
// stream name, the split of a connection string and its shown form, and the labels of an
// initialisations block with the statements built from them. Labels are checked to hold
// only table and column names before any statement text is made from them.
#ifndef KVOCI_OCILABEL_H
#define KVOCI_OCILABEL_H

#include <cstdint>
#include <string>
#include <string_view>

// The options of a stream name; a size of -1 was not given.
struct ociopts {
  bool debug = false;
  bool noindex = false;
  int64_t colsize = -1;
  int64_t bufsize = -1;
};
// Reads the options at the head of text (compared without case): what follows them.
const char *ociparseopts(const char *text, ociopts *opts);

// A connection string "user/password@db".
struct ocilogonparts {
  std::string user, password, db;
};
ocilogonparts ocisplitconn(std::string_view text);
// The stream name after the driver prefix as messages may show it: the options and the
// user and database kept, the password replaced by "****".
std::string ocishownconn(std::string_view fname);
// A database text as messages may show it: the secrets a connection string of the client
// can carry besides the logon's password replaced by "****" (the value of every keyword
// ending in `password`, quoted or not, and the password of a URI's user).
std::string ocihidesecrets(std::string_view db);
// The driver's operation giving that form to the runtime: at most size - 1 characters
// and a terminator into shown ("****" alone when no memory is left to build it).
void ocishowname(const char *fname, char *shown, int size);

// A label: its table, and the column list between parentheses when one is given.
struct ocilabel {
  bool noindex = false;  // "noindex;" or "partndx;" before the table name
  std::string table;
  bool hascolumns = false;
  std::string columns;  // as written, between the parentheses
  int ncolumns = 0;
};
// Takes a "noindex;" or "partndx;" prefix (any case) off a label: whether there was one.
bool ocilabelprefix(const char **label);
// Checks a label (after any "noindex;" or "partndx;" prefix): true when the table name is
// an identifier (letters, digits, '_', '$', '#', one optional schema dot) or a name in
// double quotes without quotes inside, and the column list, if any, holds such names
// separated by commas; blanks may surround every item. Nothing else is accepted.
bool ociparselabel(std::string_view label, ocilabel *out);
// The query of a label's table (all columns, or the listed ones).
std::string ociselect(const ocilabel &label);
// The insertion into a label's table with the bind variables ":1" to ":n".
std::string ociinsert(const ocilabel &label, int n);

#endif

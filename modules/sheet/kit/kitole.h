// Compound files (OLE2 structured storage) as xls workbooks use them: one stream of the
// root storage read out of a file's bytes, and a file written around one stream. Not
// for: storages inside storages, property sets or changing a file in place.
#ifndef KVSHEET_KITOLE_H
#define KVSHEET_KITOLE_H

#include <string>
#include <string_view>

// The stream of that name among the root storage's children (ASCII letters compared
// without case) out of a compound file's bytes: true with its bytes, or false with the
// reason in *error. A damaged file (cut short, looping sector chains, counts past the
// file) is such a failure.
bool kit_olereadstream(std::string_view file, std::string_view name, std::string *stream, std::string *error);

// A compound file whose root storage holds one stream of that name (ASCII, at most 31
// characters) with the bytes given, padded with zeros to 4096 bytes when it is shorter
// so that it lives in the file's ordinary sectors. Throws std::bad_alloc when memory is
// short.
std::string kit_olewritestream(std::string_view name, std::string_view stream);

#endif

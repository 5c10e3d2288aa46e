// Message catalogs: reading a GNU .mo file, checking it, and looking texts up in it.
// Not for: domains, languages or locale directories (msgdomain.cpp decides which file
// to read and when).
#ifndef KVNLS_CATALOG_H
#define KVNLS_CATALOG_H

#include <memory>
#include <vector>

namespace kvnls {

// The texts of one loaded catalog, in the file's order (keys ascending). A translation
// that must not be used points to its key. Read-only once loaded, so lookups need no lock.
struct Catalog {
  std::vector<const char *> keys;
  std::vector<const char *> translations;
  std::vector<unsigned> translation_lengths;  // bytes, plural forms included
  std::vector<char> key_texts;                // the zero-terminated texts behind keys
  std::vector<char> translation_texts;        // ... and behind translations

  // The translation of msgid, or null when the catalog does not hold it.
  const char *find(const char *msgid) const;
};

// Reads the catalog at a UTF-8 path and checks it. Null when the file is missing,
// unreadable, malformed or refused.
std::unique_ptr<Catalog> nlsloadcatalog(const char *path);

// Converts the translations to UTF-8 and drops those whose printf conversions differ from
// their key's. False when the catalog must be refused.
// REQUIRES: the library holds a reference (encoding names are looked up).
bool nlscheckcatalog(Catalog &catalog);

// True when `translated` may stand for `key` as a printf format.
bool printf_formats_compatible(const char *key, const char *translated);

}  // namespace kvnls

#endif

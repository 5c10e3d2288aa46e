// Message catalogs: the GNU .mo reader, the catalog check (charset and printf formats)
// and the lookup. Not for: deciding which catalog to read (msgdomain.cpp).
#include "nls/catalog.h"

#include "kvnls.h"
#include "platform/kvplat_file.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace kvnls {
namespace {

constexpr std::uint32_t kMoMagic = 0x950412de;
constexpr std::uint32_t kMoMagicSwapped = 0xde120495;
constexpr std::uint32_t kMaxStrings = 2048;
constexpr std::uint32_t kMaxTextLength = 65535;
constexpr int kMaxFormatArgs = 128;
// Entries may share a text, so the texts of a catalog could add up to far more than the
// file; they are refused beyond this multiple of its size (sharing each key's text with
// its translation is twice the file at most).
constexpr std::uint64_t kMaxExpansion = 4;

// One {length, offset} entry of a .mo table, already in host byte order.
struct MoEntry {
  std::uint32_t length;
  std::uint32_t offset;
};

// Where the tables of a .mo file lie, from its header.
struct MoHeader {
  std::uint32_t count;
  std::uint32_t keys_at;
  std::uint32_t translations_at;
};

// A .mo file open for reading, in either byte order.
class MoFile {
 public:
  bool open(const char *path) {
    if (!file_.open(path, kvplat::FdMode::read)) return false;
    const std::int64_t size = file_.size();
    size_ = size < 0 ? 0 : static_cast<std::uint64_t>(size);
    return true;
  }

  bool read_header(MoHeader &header) {
    std::array<std::uint32_t, 5> words{};  // magic, revision, count, keys at, translations at
    if (!file_.read_exact_at(0, words.data(), sizeof words)) return false;
    if (words[0] != kMoMagic && words[0] != kMoMagicSwapped) return false;
    swapped_ = words[0] == kMoMagicSwapped;
    header = {host(words[2]), host(words[3]), host(words[4])};
    return host(words[1]) == 0 && header.count >= 1 && header.count <= kMaxStrings;
  }

  // True when the texts of both tables together stay within kMaxExpansion times the file.
  bool expansion_bounded(const std::vector<MoEntry> &keys, const std::vector<MoEntry> &translations) const {
    std::uint64_t total = 0;
    for (const auto *table : {&keys, &translations})
      for (const MoEntry &entry : *table) total += entry.length;
    return total <= kMaxExpansion * size_;
  }

  bool read_entries(std::uint32_t at, std::uint32_t count, std::vector<MoEntry> &entries) {
    entries.resize(count);
    if (!file_.read_exact_at(at, entries.data(), count * sizeof(MoEntry))) return false;
    for (MoEntry &entry : entries) entry = {host(entry.length), host(entry.offset)};
    return true;
  }

  // Reads every text of a table into one block, each zero-terminated; `pointers` and
  // `lengths` get one element per entry.
  bool read_texts(const std::vector<MoEntry> &entries, std::vector<char> &texts, std::vector<const char *> &pointers,
                  std::vector<unsigned> &lengths) {
    std::size_t total = 0;
    for (const MoEntry &entry : entries) {
      // Checked before allocating, so that a corrupt table cannot ask for memory the
      // file does not hold.
      if (entry.length > kMaxTextLength) return false;
      if (entry.length > 0 && std::uint64_t{entry.offset} + entry.length > size_) return false;
      total += entry.length + 1;
    }
    texts.assign(total, '\0');
    std::vector<std::size_t> starts;
    starts.reserve(entries.size());
    std::size_t at = 0;
    for (const MoEntry &entry : entries) {
      if (entry.length > 0 && !file_.read_exact_at(entry.offset, &texts[at], entry.length)) return false;
      starts.push_back(at);
      lengths.push_back(entry.length);
      at += entry.length + 1;
    }
    for (std::size_t start : starts) pointers.push_back(texts.data() + start);
    return true;
  }

 private:
  std::uint32_t host(std::uint32_t word) const { return swapped_ ? __builtin_bswap32(word) : word; }

  kvplat::File file_;
  std::uint64_t size_ = 0;
  bool swapped_ = false;
};

bool read_catalog(const char *path, Catalog &catalog) {
  MoFile file;
  MoHeader header{};
  std::vector<MoEntry> keys, translations;
  std::vector<unsigned> key_lengths;
  return file.open(path) && file.read_header(header) && file.read_entries(header.keys_at, header.count, keys) &&
         file.read_entries(header.translations_at, header.count, translations) &&
         file.expansion_bounded(keys, translations) &&
         file.read_texts(keys, catalog.key_texts, catalog.keys, key_lengths) &&
         file.read_texts(translations, catalog.translation_texts, catalog.translations, catalog.translation_lengths);
}

// Encoding of the translations named by the header entry ("charset=NAME"): UTF-8 without
// header or without charset; negative when the name is unknown.
int catalog_encoding(const Catalog &catalog) {
  if (catalog.keys[0][0] != '\0') return QNLS_UTF8;
  const char *charset = std::strstr(catalog.translations[0], "charset=");
  if (charset == nullptr) return QNLS_UTF8;
  charset += std::strlen("charset=");
  std::size_t length = 0;
  while (std::isalnum(static_cast<unsigned char>(charset[length])) || charset[length] == '-' || charset[length] == '_')
    ++length;
  return QNLSgetencid(std::string(charset, length).c_str());
}

// Appends the UTF-8 form of `length` bytes of text in `enc`, zero-terminated. Strict
// decoding refuses ill-formed input; otherwise it is replaced.
bool append_as_utf8(int enc, bool strict, const char *text, std::size_t length, std::vector<char> &out) {
  const char *source = text;
  const char *const source_end = text + length;
  std::size_t room = length + 16;
  for (;;) {
    const std::size_t used = out.size();
    out.resize(used + room);
    char *const start = out.data() + used;
    char *cursor = start;
    const int status =
        QNLSconvbuffrom(enc, &source, source_end, &cursor, out.data() + out.size(), strict ? QNLS_STRICT : 0);
    out.resize(used + static_cast<std::size_t>(cursor - start));
    if (status == QNLS_OK) break;
    if (status != QNLS_OUTFULL) return false;
    room *= 2;
  }
  out.push_back('\0');
  return true;
}

// Replaces the translations by their UTF-8 form. Ill-formed UTF-8 refuses the catalog;
// text in another encoding is converted with replacements.
bool convert_translations(Catalog &catalog, int enc) {
  std::vector<char> converted;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < catalog.translations.size(); ++i) {
    starts.push_back(converted.size());
    if (!append_as_utf8(enc, enc == QNLS_UTF8, catalog.translations[i], catalog.translation_lengths[i], converted))
      return false;
    catalog.translation_lengths[i] = static_cast<unsigned>(converted.size() - 1 - starts.back());
  }
  catalog.translation_texts = std::move(converted);
  for (std::size_t i = 0; i < starts.size(); ++i)
    catalog.translations[i] = catalog.translation_texts.data() + starts[i];
  return true;
}

bool is_conversion(char c) { return c != '\0' && std::strchr("AEFGLSTXbcdefginoprsux", c) != nullptr; }

// Calls visit(position, conversion) for every directive of a printf format ("%%" is
// none); position is 0 for a directive without "N$". False when the text ends inside a
// directive or visit answers false.
template <class Visit>
bool for_each_directive(const char *format, Visit visit) {
  for (const char *p = std::strchr(format, '%'); p != nullptr; p = std::strchr(p, '%')) {
    ++p;
    if (*p == '%') {
      ++p;
      continue;
    }
    int position = 0;
    if (*p >= '1' && *p <= '9') {
      const char *digit = p;
      int value = 0;
      for (; *digit >= '0' && *digit <= '9'; ++digit) value = std::min(value * 10 + (*digit - '0'), kMaxFormatArgs + 1);
      if (*digit == '$') {
        position = value;
        p = digit + 1;
      }
    }
    while (*p != '\0' && !is_conversion(*p)) ++p;  // flags, width, precision, length
    if (*p == '\0' || !visit(position, *p)) return false;
    ++p;
  }
  return true;
}

}  // namespace

const char *Catalog::find(const char *msgid) const {
  const auto found = std::lower_bound(keys.begin(), keys.end(), msgid,
                                      [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
  if (found == keys.end() || std::strcmp(*found, msgid) != 0) return nullptr;
  return translations[static_cast<std::size_t>(found - keys.begin())];
}

std::unique_ptr<Catalog> nlsloadcatalog(const char *path) {
  try {
    auto catalog = std::make_unique<Catalog>();
    if (!read_catalog(path, *catalog) || !nlscheckcatalog(*catalog)) return nullptr;
    return catalog;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

bool nlscheckcatalog(Catalog &catalog) {
  assert(!catalog.keys.empty() && catalog.keys.size() == catalog.translations.size());
  const int enc = catalog_encoding(catalog);
  if (enc < 0 || !convert_translations(catalog, enc)) return false;
  const bool has_header = catalog.keys[0][0] == '\0';
  for (std::size_t i = has_header ? 1 : 0; i < catalog.keys.size(); ++i) {
    const char *&translation = catalog.translations[i];
    if (translation[0] == '\0' || !printf_formats_compatible(catalog.keys[i], translation))
      translation = catalog.keys[i];
  }
  return true;
}

bool printf_formats_compatible(const char *key, const char *translated) {
  std::array<char, kMaxFormatArgs + 1> conversions{};  // by argument number, 0 when unused
  int argument_count = 0;
  int counter = 0;
  bool positional = false;
  const bool key_ok = for_each_directive(key, [&](int position, char conversion) {
    positional = positional || position != 0;
    const int number = position != 0 ? position : ++counter;
    if (number > kMaxFormatArgs) return false;
    conversions[static_cast<std::size_t>(number)] = conversion;
    argument_count = std::max(argument_count, number);
    return true;
  });
  if (!key_ok) return false;
  int directives = 0;
  counter = 0;
  const bool translation_ok = for_each_directive(translated, [&](int position, char conversion) {
    if (position != 0 && !positional) return false;
    const int number = position != 0 ? position : ++counter;
    if (number > argument_count || conversions[static_cast<std::size_t>(number)] != conversion) return false;
    ++directives;
    return true;
  });
  return translation_ok && (positional || directives == argument_count);
}

}  // namespace kvnls

extern "C" KAVRI_EXPORT int QNLScmpprtfmt(const char *keyformat, const char *translatedformat) {
  if (keyformat == nullptr) keyformat = "";
  if (translatedformat == nullptr) translatedformat = "";
  return kvnls::printf_formats_compatible(keyformat, translatedformat) ? 0 : 1;
}

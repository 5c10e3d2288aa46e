// Test-only BIM builder: writes BIM files through the real "!bim" driver, good ones and
// the malformed ones the compiler's writer never makes (wrong fields, bad references,
// byte-swapped twins, extra bytes). Header-only.
// Not the compiler's writer: it knows only what the tests put in.
#ifndef KAVRI_TESTS_SUPPORT_BIMBUILDER_H
#define KAVRI_TESTS_SUPPORT_BIMBUILDER_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kvda_const.h"
#include "kvda_rt.h"
#include "runtime/exec/bimdefs.h"
#include "runtime/exec/bimformat.h"
#include "runtime/exec/kvexec.h"
#include "runtime/exec/kvinstr.h"
#include "runtime/foundation/bimdrv.h"

namespace kvtest {

class BimBuilder {
 public:
  // ---- What the file holds ----
  uint32_t kind = KVBIM_KIND_MODEL;
  uint32_t version = 0;
  uint32_t format = KVBIM_FORMAT;
  uint32_t flags = KVBIM_F_RAW;
  uint32_t date = 20000, time = 1234;
  uint32_t globbytes = 0, globptrs = 0, nbfwd = 0, nbauto = 0, nbutypes = 0;
  std::string name = "m", text2, text3;
  std::vector<uint32_t> code;
  bool swapped = false;
  std::map<int, uint32_t> override;  // header fields replaced after the check word is made
  int32_t checkdelta = 0;            // added to the check word
  std::vector<uint8_t> trailer = {0, 0, 0, 0};
  std::string appended;  // bytes after the digest

  // A string of the table: its reference.
  uint32_t str(const std::string &text) {
    for (size_t i = 0; i < strings_.size(); ++i)
      if (strings_[i] == text) return kvbim_strref(static_cast<int>(i));
    strings_.push_back(text);
    return kvbim_strref(static_cast<int>(strings_.size() - 1));
  }

  // Constant data blocks: references to their first item.
  uint32_t ints(const std::vector<int32_t> &v) {
    const uint32_t at = scalarbytes_;
    Block b{KVBIM_BLK_INTS, static_cast<uint32_t>(v.size()), {}};
    for (int32_t x : v) b.words.push_back(static_cast<uint32_t>(x));
    scalars_.push_back(b);
    scalarbytes_ += 4 * static_cast<uint32_t>(v.size());
    return kvbim_ref(KVBIM_TAG_CONST, at);
  }
  uint32_t texts(const std::vector<std::string> &v) {
    const uint32_t at = ptritems_;
    Block b{KVBIM_BLK_STRREFS, static_cast<uint32_t>(v.size()), {}};
    for (const std::string &s : v) b.words.push_back(str(s));
    pointers_.push_back(b);
    ptritems_ += static_cast<uint32_t>(v.size());
    return kvbim_altref(KVBIM_TAG_CONST, at);
  }
  uint32_t refs(const std::vector<uint32_t> &v) {
    const uint32_t at = ptritems_;
    pointers_.push_back(Block{KVBIM_BLK_REFS, static_cast<uint32_t>(v.size()), v});
    ptritems_ += static_cast<uint32_t>(v.size());
    return kvbim_altref(KVBIM_TAG_CONST, at);
  }
  // A raw block of any kind and payload words (for malformed files).
  void rawblock(uint32_t blkkind, uint32_t size, std::vector<uint32_t> words) {
    scalars_.push_back(Block{blkkind, size, std::move(words)});
  }

  // Symbol records.
  void sym(const std::string &symname, uint32_t type, std::vector<uint32_t> words) {
    std::vector<uint32_t> rec = {str(symname), type};
    rec.insert(rec.end(), words.begin(), words.end());
    // Metadata entries lead the table, as the reader requires.
    if (symname[0] == '!' && (type & KVBIM_STRUCT_MASK) == KVBIM_S_META)
      symbols_.insert(symbols_.begin() + static_cast<long>(nbmeta_++), rec);
    else
      symbols_.push_back(rec);
  }
  // Metadata entries: texts (8-byte items) and integers.
  void metatexts(const std::string &metaname, const std::vector<std::string> &v) {
    sym(metaname, KVBIM_S_META | 3, {texts(v), 4 * static_cast<uint32_t>(v.size())});
  }
  void metaints(const std::string &metaname, const std::vector<int32_t> &v) {
    sym(metaname, KVBIM_S_META | 1, {ints(v), 4 * static_cast<uint32_t>(v.size())});
  }
  void metarefs(const std::string &metaname, const std::vector<uint32_t> &v) {
    sym(metaname, KVBIM_S_META | 9, {refs(v), 4 * static_cast<uint32_t>(v.size())});
  }
  // The metadata every runnable model carries: an empty global address table.
  void minimal() { metarefs(KVBIM_M_DREFS, {0}); }

  // ---- Files of older formats (below KVBIM_FORMAT_WIDE) ----
  // Their code uses the old instruction set: an instruction word from its fields, whose
  // operand (ptype 1) is a data reference; routine headers and skips may carry type bits.
  static uint32_t oldop(uint32_t number, uint32_t type, uint32_t ptype = 0, uint32_t param = 0) {
    return kvi_make(number << 2 | type, ptype, param);
  }
  static uint32_t oldheader(uint32_t type = 0) { return kvhdr_word0() | type; }
  // A reference to code word `at` (jumps name the word before their target).
  static uint32_t coderef(uint32_t at) { return kvbim_ref(KVBIM_TAG_CODE, 4 * at); }
  static uint32_t globalref(uint32_t offset) { return kvbim_ref(KVBIM_TAG_GLOBAL, offset); }

  // ---- The bytes ----

  // Header sum of the native fields.
  uint32_t sum() const {
    uint32_t s = 0;
    for (int f = 0; f < KVBIM_H_CHECK; ++f)
      if (kvbim_present(f, static_cast<int>(format))) s += field(f);
    return s;
  }

  bool sign = false;     // signed through the cryptography module (flags must say so)
  std::string password;  // encrypted with a key derived from it (flags must say so)

  // The file without its digest, and the state the driver needs to write it.
  std::string body(kvbimfile *bf) {
    std::string head, middle;
    parts(bf, &head, &middle);
    return head + middle + std::string(trailer.begin(), trailer.end());
  }

  // The header, and the sections behind it up to the trailer.
  void parts(kvbimfile *bf, std::string *head, std::string *middle) {
    std::string &out = *head;
    const int fmt = static_cast<int>(format);
    for (int f = 0; f < KVBIM_H_CHECK; ++f)
      if (kvbim_present(f, fmt)) word(out, override.count(f) ? override[f] : field(f));
    const uint32_t s = sum();
    word(out, s + static_cast<uint32_t>(checkdelta));
    int value = static_cast<int>(kvbim_maskvalue(s, date, time));
    kvbim_makemask(static_cast<uint32_t>(value), bf->mask, &bf->maskstart);
    bf->masklen = (flags & KVBIM_F_COMPRESSED) ? KV_BIM_MASK_SIZE : 0;
    bf->digestsaltsel = kvbim_digestsaltsel(s);
    bf->session = s;
    std::string &body = *middle;
    area(body, stringarea(), bf->mask);
    for (const auto *list : {&scalars_, &pointers_})
      for (const Block &b : *list) {
        word(body, b.kind);
        word(body, b.size);
        for (uint32_t w : b.words) word(body, w);
      }
    std::string codebytes;
    for (uint32_t w : codewords()) append32(codebytes, w);
    area(body, codebytes, bf->mask);
    for (std::vector<uint32_t> rec : symbols_) {
      // A real constant is one 8-byte value: a swapped file has its words exchanged.
      if (swapped && rec.size() == 4 && (rec[1] & (KVBIM_STRUCT_MASK | KVBIM_BASE_MASK)) == 2)
        std::swap(rec[2], rec[3]);
      for (uint32_t w : rec) word(body, w);
    }
  }

  // Writes the file through the "!bim" driver: 0, or the driver's failure.
  int write(const std::string &path) {
    kvbimfile bf{};
    std::string pathcopy = path;
    bf.filename = pathcopy.data();
    std::string head, middle;
    parts(&bf, &head, &middle);
    char stream[40];
    if (kvbim_register(&bf, stream, sizeof stream) != 0) return -1;
    if (kvopenfile(nullptr, F_OUTPUT | F_BINARY, stream) < 0) return -1;
    const auto put = [](const std::string &bytes) {
      kvwrite_bytes(nullptr, bytes.data(), static_cast<int>(bytes.size()));
    };
    int ignored = 0;
    char *err = nullptr;
    const size_t signat = head.size() - 4;  // the signed range starts at the check word
    put(head.substr(0, signat));
    kvwrite_flush(nullptr);
    if (sign && kvbim_extn(nullptr, &bf, 1, nullptr, 0, &ignored, &err) != 0) return -1;
    put(head.substr(signat));
    if (!password.empty()) {
      if (kvbim_extn(nullptr, &bf, 5, password.data(), 0, &ignored, &err) != 0) return -1;
      std::string keys;
      // One control word (no key block, key from the key data) and the body length, in the
      // file's byte order.
      keys += static_cast<char>(swapped ? 0x40 : 0x00);
      keys += static_cast<char>(swapped ? 0x00 : 0x40);
      word(keys, static_cast<uint32_t>(middle.size()));
      put(keys);
      kvwrite_flush(nullptr);
      bf.cipherstart = 1;  // enciphering on
      put(middle);
      if (kvbim_extn(nullptr, &bf, 8, nullptr, 0, &ignored, &err) != 0) return -1;
    } else {
      put(middle);
    }
    if (sign) {
      unsigned char signature[KVBIM_SIGN_LIMIT];
      int length = 0;
      if (kvbim_extn(nullptr, &bf, 2, signature, sizeof signature, &length, &err) != 0) return -1;
      for (int i = 0, at = bf.maskstart; i < length; ++i, at = (at + 1) % KV_BIM_MASK_SIZE) signature[i] ^= bf.mask[at];
      std::string t;  // the length in the file's byte order
      t += static_cast<char>(swapped ? length >> 8 : length & 0xff);
      t += static_cast<char>(swapped ? length & 0xff : length >> 8);
      t.append(reinterpret_cast<char *>(signature), static_cast<size_t>(length));
      put(t);
    } else {
      put(std::string(trailer.begin(), trailer.end()));
    }
    const int r = kvclosefile(nullptr, F_OUTPUT);
    if (!appended.empty()) std::ofstream(path, std::ios::binary | std::ios::app) << appended;
    return r;
  }

  uint32_t field(int f) const {
    switch (f) {
      case KVBIM_H_MAGIC:
        return KVBIM_MAGIC;
      case KVBIM_H_KINDVER:
        return kind << KVBIM_KIND_SHIFT | version;
      case KVBIM_H_FORMAT:
        return format;
      case KVBIM_H_DATE:
        return date;
      case KVBIM_H_TIME:
        return time;
      case KVBIM_H_NBSTRINGS:
        return static_cast<uint32_t>(strings_.size());
      case KVBIM_H_STRBYTES:
        return static_cast<uint32_t>(stringarea().size());
      case KVBIM_H_NBDATABLKS:
        return static_cast<uint32_t>(scalars_.size() + pointers_.size());
      case KVBIM_H_CONSTBYTES:
        return scalarbytes_;
      case KVBIM_H_CONSTPTRS:
        return ptritems_;
      case KVBIM_H_CODEBYTES:
        return 4 * static_cast<uint32_t>(codewords().size());
      case KVBIM_H_GLOBBYTES:
        return globbytes;
      case KVBIM_H_GLOBPTRS:
        return globptrs;
      case KVBIM_H_NBSYMBOLS:
        return static_cast<uint32_t>(symbols_.size());
      case KVBIM_H_NBFWDSYMS:
        return nbfwd;
      case KVBIM_H_NBAUTONAMES:
        return nbauto;
      case KVBIM_H_NBUTYPES:
        return nbutypes;
      case KVBIM_H_FLAGS:
        return flags;
      default:
        return 0;
    }
  }

 private:
  struct Block {
    uint32_t kind;
    uint32_t size;
    std::vector<uint32_t> words;
  };

  static void append32(std::string &out, uint32_t w) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(w >> (8 * i));
  }
  void word(std::string &out, uint32_t w) const { append32(out, swapped ? __builtin_bswap32(w) : w); }

  std::vector<uint32_t> codewords() const {
    std::vector<uint32_t> c = code;
    if (c.size() % 2) c.push_back(0);  // the writer pads the code to a multiple of 8
    if (!swapped) return c;
    for (uint32_t &w : c) w = __builtin_bswap32(w);  // tests use code without real operands
    return c;
  }

  std::string stringarea() const {
    std::string a = name + '\0' + text2 + '\0' + text3 + '\0';
    for (const std::string &s : strings_) a += s + '\0';
    return a;
  }

  // A string area or code: raw, or as one coded block of fixed-width codes.
  void area(std::string &out, const std::string &bytes, const uint8_t *mask) const {
    if (bytes.empty()) return;
    if (flags & KVBIM_F_RAW) {
      out += bytes;
      return;
    }
    std::vector<uint8_t> table;
    for (unsigned char c : bytes)
      if (std::find(table.begin(), table.end(), c) == table.end()) table.push_back(c);
    int width = 1;
    while ((1u << width) < table.size()) ++width;
    std::string bits;
    unsigned current = 0;
    int used = 0;
    for (unsigned char c : bytes) {
      const int code = static_cast<int>(std::find(table.begin(), table.end(), c) - table.begin());
      for (int b = width - 1; b >= 0; --b) {
        current |= static_cast<unsigned>((code >> b) & 1) << used;
        if (++used == 8) {
          bits += static_cast<char>(current);
          current = 0;
          used = 0;
        }
      }
    }
    if (used) bits += static_cast<char>(current);
    const int32_t total = static_cast<int32_t>(1 + table.size() + bits.size());
    append32(out, static_cast<uint32_t>(-total));
    out += static_cast<char>(table.size() - 1);
    const int keylen = (flags & KVBIM_F_COMPRESSED) ? KV_BIM_MASK_SIZE : 0;
    for (size_t i = 0; i < table.size(); ++i)
      out += static_cast<char>(keylen ? table[i] ^ mask[i % KV_BIM_MASK_SIZE] : table[i]);
    out += bits;
  }

  std::vector<std::string> strings_;
  std::vector<Block> scalars_, pointers_;
  uint32_t scalarbytes_ = 0, ptritems_ = 0;
  std::vector<std::vector<uint32_t>> symbols_;
  size_t nbmeta_ = 0;
};

}  // namespace kvtest

#endif

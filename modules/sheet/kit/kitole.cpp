// Compound files: the reader follows the file's sector tables (DIFAT, FAT, mini FAT)
// with every sector number and chain length checked against the file's size, so that a
// damaged or hostile file fails with a reason instead of reading out of bounds or
// looping; the writer lays out header, stream, directory and FAT sectors in one pass.
#include "kitole.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kitbiff.h"  // little-endian fields

namespace {

// Reads one named stream out of a compound file and builds a file that holds just one. The reader
// runs in fixed stages, header, FAT, directory, then the stream, and each stage relies on the
// tables loaded by the one before; the first failure stores its reason and stops the rest. Small
// streams take a detour through the root's mini stream and the mini FAT, loaded only when needed.
// The writer avoids that detour by padding its stream to the cutoff size, then computes where
// every sector goes before it fills the buffer.
constexpr uint32_t kFreeSector = 0xFFFFFFFF;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFatSector = 0xFFFFFFFD;
constexpr uint32_t kDifatSector = 0xFFFFFFFC;
// The same bits as a free sector, but used in directory links, where it means that there is no
// sibling or child.
constexpr uint32_t kNoEntry = 0xFFFFFFFF;

constexpr size_t kHeaderBytes = 512;
// These entries fill the header to its end: 0x4C is 76, and 76 + 109 * 4 = 512.
constexpr int kHeaderDifatEntries = 109;
constexpr size_t kEntryBytes = 128;
constexpr uint32_t kMiniSectorBytes = 64;
// A stream below this size lives in 64-byte mini sectors, one of exactly this size in ordinary
// sectors.
constexpr uint32_t kMiniStreamCutoff = 4096;
constexpr uint8_t kEntryStream = 2;
constexpr uint8_t kEntryRoot = 5;

const unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Header fields, by byte offset.
constexpr size_t kAtByteOrder = 0x1C, kAtSectorShift = 0x1E, kAtMiniShift = 0x20, kAtFatCount = 0x2C,
                 kAtFirstDirectory = 0x30, kAtCutoff = 0x38, kAtFirstMiniFat = 0x3C, kAtMiniFatCount = 0x40,
                 kAtFirstDifat = 0x44, kAtDifatCount = 0x48, kAtDifat = 0x4C;
// Directory entry fields, by byte offset.
constexpr size_t kAtNameLength = 0x40, kAtType = 0x42, kAtColour = 0x43, kAtLeft = 0x44, kAtRight = 0x48,
                 kAtChild = 0x4C, kAtStart = 0x74, kAtSize = 0x78;

// Low byte first whatever the machine's byte order: 0xFFFE is stored as FE FF. Bits above 16 are
// dropped.
void put16(char *p, uint32_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8 & 0xFF);
}
void put32(char *p, uint32_t v) {
  put16(p, v & 0xFFFF);
  put16(p + 2, v >> 16);
}

// Serves one read. It keeps a view of the file and a pointer for the error text, so both must
// outlive it.
class Reader {
 public:
  Reader(std::string_view file, std::string *error) : file_(file), error_(error) {}

  bool read(std::string_view name, std::string *stream) {
    return header() && fattable() && directory() && findstream(name, stream);
  }

 private:
  std::string_view file_;
  std::string *error_;
  uint32_t sectorbytes_ = 512;
  bool version3_ = true;
  uint32_t filesectors_ = 0;  // sectors the file holds after its header, the last maybe in part
  // Each table holds, at index n, the sector that follows sector n; fat_ counts file sectors,
  // minifat_ counts 64-byte pieces of ministream_.
  std::vector<uint32_t> fat_, minifat_;
  std::vector<uint32_t> fatsectors_;
  std::string entries_;
  std::string ministream_;

  // A later call replaces the text, so an outer check can give a more fitting reason than the
  // inner one that failed.
  bool fail(const char *why) {
    *error_ = why;
    return false;
  }
  const char *head() const { return file_.data(); }

  bool header() {
    if (file_.size() < kHeaderBytes || std::memcmp(head(), kSignature, sizeof kSignature) != 0)
      return fail("the file is no compound file");
    // The shift gives the sector size: 9 means 512 bytes and 12 means 4096. Other values are
    // refused before anything is computed from them.
    const uint16_t shift = kit_get16(head() + kAtSectorShift);
    if (kit_get16(head() + kAtByteOrder) != 0xFFFE || (shift != 9 && shift != 12) ||
        kit_get16(head() + kAtMiniShift) != 6 || kit_get32(head() + kAtCutoff) != kMiniStreamCutoff)
      return fail("the compound file has a bad header");
    sectorbytes_ = 1u << shift;
    version3_ = shift == 9;
    // The header takes up one whole sector, even of 4096 bytes, and sector 0 starts after it.
    const size_t beyond = file_.size() > sectorbytes_ ? file_.size() - sectorbytes_ : 0;
    // Rounded up to count a partial last sector: 1300 bytes leave 788 after the header, which
    // makes 2 sectors. The cap keeps real sector numbers below the special markers, so a marker
    // never passes as a sector.
    filesectors_ = static_cast<uint32_t>(std::min<size_t>((beyond + sectorbytes_ - 1) / sectorbytes_, kEndOfChain - 1));
    return true;
  }

  // The bytes of sector id, a last sector cut short padded with zeros: false when the
  // file does not hold it.
  bool sector(uint32_t id, std::string *out) {
    // This test also keeps the subtraction below from wrapping: a sector below the count starts
    // before the end of the file.
    if (id >= filesectors_) return fail("the compound file is cut short");
    const size_t at = (static_cast<size_t>(id) + 1) * sectorbytes_;
    const size_t n = std::min<size_t>(sectorbytes_, file_.size() - at);
    out->assign(file_.data() + at, n);
    out->resize(sectorbytes_, '\0');
    return true;
  }

  // Unused slots are skipped. The list may not outgrow the number of sectors in the file, so
  // repeated numbers cannot make it grow without end.
  bool addfatsector(uint32_t id) {
    if (id == kFreeSector) return true;
    if (id >= filesectors_ || fatsectors_.size() >= filesectors_) return fail("the compound file has a bad FAT");
    fatsectors_.push_back(id);
    return true;
  }

  // The FAT: its sector numbers from the header and the DIFAT chain, then their entries.
  bool fattable() {
    for (int i = 0; i < kHeaderDifatEntries; ++i)
      if (!addfatsector(kit_get32(head() + kAtDifat + 4 * i))) return false;
    // The last field of a DIFAT sector links to the next one, which leaves 127 entries in 512
    // bytes and 1023 in 4096.
    const uint32_t perdifat = sectorbytes_ / 4 - 1;
    uint32_t next = kit_get32(head() + kAtFirstDifat);
    std::string bytes;
    for (uint32_t seen = 0; next != kEndOfChain && next != kFreeSector; ++seen) {
      // A chain of more DIFAT sectors than the file has must be going round, so the counter ends
      // it.
      if (seen >= filesectors_ || !sector(next, &bytes)) return fail("the compound file has a bad DIFAT");
      for (uint32_t i = 0; i < perdifat; ++i)
        if (!addfatsector(kit_get32(bytes.data() + 4 * i))) return false;
      next = kit_get32(bytes.data() + 4 * perdifat);
    }
    if (fatsectors_.empty()) return fail("the compound file has no FAT");
    // The FAT sectors are joined in the order listed, because an entry's place in the joined table
    // is the number of the sector it describes.
    fat_.reserve(fatsectors_.size() * (sectorbytes_ / 4));
    for (uint32_t id : fatsectors_) {
      if (!sector(id, &bytes)) return false;
      for (uint32_t i = 0; i < sectorbytes_ / 4; ++i) fat_.push_back(kit_get32(bytes.data() + 4 * i));
    }
    return true;
  }

  // The sectors of the chain from start, at most want of them (all when want is 0):
  // false on a sector outside the table or a chain that loops.
  bool chain(uint32_t start, const std::vector<uint32_t> &table, size_t want, std::vector<uint32_t> *ids) {
    // With the table {1, 2, end} and start 0 the result is 0, 1, 2; with want 2 it stops after 0,
    // 1 and does not look at the rest. Fewer than want is no failure here, so callers compare the
    // count.
    ids->clear();
    for (uint32_t id = start; id != kEndOfChain && (want == 0 || ids->size() < want); id = table[id]) {
      // Tested before the loop step reads table[id], so free and other special markers in a chain
      // end here as well.
      if (id >= table.size()) return fail("a sector chain of the compound file leaves its table");
      // A chain without repeats cannot have more members than the table has entries.
      if (ids->size() >= table.size()) return fail("a sector chain of the compound file loops");
      ids->push_back(id);
    }
    return true;
  }

  // size bytes of the ordinary sectors chained from start (the whole chain when size is
  // 0): false when the chain is shorter.
  bool ordinary(uint32_t start, uint64_t size, std::string *out) {
    // Comes before any memory is reserved, so a false size in the directory cannot ask for more
    // than the file could fill.
    if (size > file_.size()) return fail("a stream of the compound file is larger than the file");
    std::vector<uint32_t> ids;
    // Rounded up: 1300 bytes need 3 sectors of 512. A size of 0 gives want 0, which chain takes as
    // the whole chain.
    const size_t want = static_cast<size_t>((size + sectorbytes_ - 1) / sectorbytes_);
    if (!chain(start, fat_, want, &ids)) return false;
    if (ids.size() < want) return fail("a stream of the compound file is cut short");
    out->clear();
    out->reserve(ids.size() * sectorbytes_);
    std::string bytes;
    for (uint32_t id : ids) {
      if (!sector(id, &bytes)) return false;
      out->append(bytes);
    }
    // Cuts the unused tail of the last sector; without a known size the result stays a whole
    // number of sectors.
    if (size) out->resize(static_cast<size_t>(size));
    return true;
  }

  const char *entry(uint32_t index) const { return entries_.data() + static_cast<size_t>(index) * kEntryBytes; }
  uint32_t entrycount() const { return static_cast<uint32_t>(entries_.size() / kEntryBytes); }
  uint64_t entrysize(const char *e) const {
    const uint64_t low = kit_get32(e + kAtSize);
    // With 512-byte sectors only the low half of the size counts and the upper four bytes are
    // ignored.
    return version3_ ? low : low | static_cast<uint64_t>(kit_get32(e + kAtSize + 4)) << 32;
  }

  bool directory() {
    // The directory's length is not taken from the header, so its chain is read to the end.
    if (!ordinary(kit_get32(head() + kAtFirstDirectory), 0, &entries_)) return false;
    // The count is tested first because entry 0 is read next, and later steps rely on it being the
    // root.
    if (entrycount() == 0 || static_cast<uint8_t>(entry(0)[kAtType]) != kEntryRoot)
      return fail("the compound file has no root storage");
    return true;
  }

  bool namematches(const char *e, std::string_view name) const {
    // The stored length is in bytes and includes the closing zero: "Workbook" needs 2 * (8 + 1) =
    // 18.
    const uint16_t bytes = kit_get16(e + kAtNameLength);
    if (bytes != 2 * (name.size() + 1)) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      const uint16_t c = kit_get16(e + 2 * i);
      // Compares without regard to ASCII case; a character outside ASCII in the entry never
      // matches.
      if (c > 0x7F || (c | 0x20) != (static_cast<unsigned char>(name[i]) | 0x20)) return false;
    }
    return true;
  }

  // The root's children form a tree through their left and right siblings; each entry
  // is visited once however the links point.
  uint32_t childnamed(std::string_view name) const {
    // A list of pending entries takes the place of recursion, so a long run of siblings cannot
    // exhaust the stack.
    std::vector<bool> seen(entrycount());
    std::vector<uint32_t> pending{kit_get32(entry(0) + kAtChild)};
    while (!pending.empty()) {
      const uint32_t id = pending.back();
      pending.pop_back();
      if (id == kNoEntry || id >= entrycount() || seen[id]) continue;
      seen[id] = true;
      const char *e = entry(id);
      // Entries that are no match still lead on to their siblings, but their own children are not
      // followed: only streams directly under the root are found.
      if (static_cast<uint8_t>(e[kAtType]) == kEntryStream && namematches(e, name)) return id;
      pending.push_back(kit_get32(e + kAtLeft));
      pending.push_back(kit_get32(e + kAtRight));
    }
    return kNoEntry;
  }

  bool ministreams() {
    const char *root = entry(0);
    // The root entry's start and size describe the mini stream, which is itself stored in ordinary
    // sectors.
    if (!ordinary(kit_get32(root + kAtStart), entrysize(root), &ministream_)) return false;
    std::string table;
    const uint32_t first = kit_get32(head() + kAtFirstMiniFat);
    if (kit_get32(head() + kAtMiniFatCount) == 0 || first == kEndOfChain)
      return fail("the compound file has no mini FAT");
    // The mini FAT is chained through the ordinary FAT too, and is read whole because no byte
    // length is used for it.
    if (!ordinary(first, 0, &table)) return false;
    minifat_.resize(table.size() / 4);
    for (size_t i = 0; i < minifat_.size(); ++i) minifat_[i] = kit_get32(table.data() + 4 * i);
    return true;
  }

  bool ministream(uint32_t start, uint64_t size, std::string *out) {
    if (!ministreams()) return false;
    std::vector<uint32_t> ids;
    // A stream of 100 bytes takes 2 mini sectors, and the result is cut back to 100 at the end.
    const size_t want = static_cast<size_t>((size + kMiniSectorBytes - 1) / kMiniSectorBytes);
    if (!chain(start, minifat_, want, &ids)) return false;
    if (ids.size() < want) return fail("a stream of the compound file is cut short");
    out->clear();
    for (uint32_t id : ids) {
      // Mini sector numbers are offsets into the mini stream, not into the file, and have no
      // header to skip.
      const size_t at = static_cast<size_t>(id) * kMiniSectorBytes;
      if (at + kMiniSectorBytes > ministream_.size()) return fail("a stream of the compound file is cut short");
      out->append(ministream_, at, kMiniSectorBytes);
    }
    out->resize(static_cast<size_t>(size));
    return true;
  }

  bool findstream(std::string_view name, std::string *stream) {
    const uint32_t id = childnamed(name);
    if (id == kNoEntry) return fail("the compound file holds no workbook stream");
    const char *e = entry(id);
    const uint64_t size = entrysize(e);
    if (size > file_.size()) return fail("a stream of the compound file is larger than the file");
    // Must come before the reads below, where a size of 0 would mean the whole chain instead of
    // nothing.
    if (size == 0) return stream->clear(), true;
    return size < kMiniStreamCutoff ? ministream(kit_get32(e + kAtStart), size, stream)
                                    : ordinary(kit_get32(e + kAtStart), size, stream);
  }
};

// ---- Writing ----

constexpr uint32_t kWriteSectorBytes = 512;
// 128 numbers of four bytes; a DIFAT sector gives its last one to the link and so lists 127.
constexpr uint32_t kIdsPerSector = kWriteSectorBytes / 4;

// Writes into zeroed memory and leaves the rest alone, which supplies the name's closing zero. The
// name field has 64 bytes, so a name may have at most 31 characters, each byte becoming one 16-bit
// unit.
void direntry(char *e, std::string_view name, uint8_t type, uint32_t child, uint32_t start, uint32_t size) {
  for (size_t i = 0; i < name.size(); ++i) put16(e + 2 * i, static_cast<unsigned char>(name[i]));
  put16(e + kAtNameLength, static_cast<uint32_t>(2 * (name.size() + 1)));
  e[kAtType] = static_cast<char>(type);
  e[kAtColour] = 1;  // black: a tree of one node per level is a valid red-black tree
  put32(e + kAtLeft, kNoEntry);
  put32(e + kAtRight, kNoEntry);
  put32(e + kAtChild, child);
  put32(e + kAtStart, start);
  put32(e + kAtSize, size);
}

// FAT sectors needed to map every sector, the FAT's and the DIFAT's own included.
void fatsizes(uint32_t datasectors, uint32_t *fat, uint32_t *difat) {
  *fat = 1, *difat = 0;
  for (;;) {
    // The first 109 FAT sectors are listed in the header; each 127 beyond them need one more DIFAT
    // sector, so 127 extra take 1 and 128 take 2.
    const uint32_t extra = *fat > kHeaderDifatEntries ? *fat - kHeaderDifatEntries : 0;
    *difat = (extra + kIdsPerSector - 2) / (kIdsPerSector - 1);
    // Adding a FAT sector also adds a sector to map, so the count grows until it covers itself:
    // 128 data sectors need 129 entries with one FAT sector, but 130 fit easily in the 256 of two.
    if (static_cast<uint64_t>(*fat) * kIdsPerSector >= uint64_t{datasectors} + *fat + *difat) return;
    ++*fat;
  }
}

}  // namespace

// On failure the reason is in *error; *stream is then not to be used, as it may be unchanged or
// partly filled.
bool kit_olereadstream(std::string_view file, std::string_view name, std::string *stream, std::string *error) {
  Reader reader(file, error);
  return reader.read(name, stream);
}

std::string kit_olewritestream(std::string_view name, std::string_view stream) {
  // A shorter stream is padded with zeros to 4096 bytes, so no mini FAT is needed. Reading it back
  // gives the padded length, not the original one.
  const size_t size = std::max<size_t>(stream.size(), kMiniStreamCutoff);
  const auto streamsectors = static_cast<uint32_t>((size + kWriteSectorBytes - 1) / kWriteSectorBytes);
  const uint32_t directory = streamsectors;  // one sector: the root, the stream, two unused
  uint32_t fatcount = 0, difatcount = 0;
  fatsizes(streamsectors + 1, &fatcount, &difatcount);
  // The order is stream, directory, FAT, DIFAT. For 5000 bytes the stream takes sectors 0 to 9,
  // the directory 10 and the FAT 11, which with the header makes 13 * 512 = 6656 bytes.
  const uint32_t firstfat = directory + 1, firstdifat = firstfat + fatcount;
  const uint32_t total = firstdifat + difatcount;

  // Given its full size at once and never resized, so pointers into it stay valid. The zeros also
  // serve as padding and as the header fields not set below, such as the mini FAT count.
  std::string file((static_cast<size_t>(total) + 1) * kWriteSectorBytes, '\0');
  char *h = file.data();
  std::memcpy(h, kSignature, sizeof kSignature);
  put16(h + 0x18, 0x003E);  // minor version
  put16(h + 0x1A, 3);       // major version: 512-byte sectors
  put16(h + kAtByteOrder, 0xFFFE);
  put16(h + kAtSectorShift, 9);
  put16(h + kAtMiniShift, 6);
  put32(h + kAtFatCount, fatcount);
  put32(h + kAtFirstDirectory, directory);
  put32(h + kAtCutoff, kMiniStreamCutoff);
  put32(h + kAtFirstMiniFat, kEndOfChain);
  put32(h + kAtFirstDifat, difatcount ? firstdifat : kEndOfChain);
  put32(h + kAtDifatCount, difatcount);
  // The + 1 steps over the header, which sits in front of sector 0.
  auto at = [&](uint32_t sectorid) { return file.data() + (static_cast<size_t>(sectorid) + 1) * kWriteSectorBytes; };
  std::memcpy(at(0), stream.data(), stream.size());

  // Where the FAT's sector numbers go: the header's 109, then the DIFAT sectors, each
  // ending in the number of the next.
  for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) put32(h + kAtDifat + 4 * i, kFreeSector);
  for (uint32_t d = 0; d < difatcount; ++d) {
    char *s = at(firstdifat + d);
    for (uint32_t i = 0; i < kIdsPerSector; ++i) put32(s + 4 * i, kFreeSector);
    // Overwrites the free marker in the last slot with the link, so the last DIFAT sector ends the
    // chain.
    put32(s + 4 * (kIdsPerSector - 1), d + 1 < difatcount ? firstdifat + d + 1 : kEndOfChain);
  }
  for (uint32_t f = 0; f < fatcount; ++f) {
    const uint32_t id = firstfat + f;
    if (f < kHeaderDifatEntries) {
      put32(h + kAtDifat + 4 * f, id);
    } else {
      const uint32_t k = f - kHeaderDifatEntries;
      // FAT sector 109 has k = 0 and goes to the first slot of the first DIFAT sector; 236 has k =
      // 127 and opens the second.
      put32(at(firstdifat + k / (kIdsPerSector - 1)) + 4 * (k % (kIdsPerSector - 1)), id);
    }
  }
  auto setfat = [&](uint32_t id, uint32_t value) {
    put32(at(firstfat + id / kIdsPerSector) + 4 * (id % kIdsPerSector), value);
  };
  // All entries start as free and the used ones are set after it, so those past the last sector of
  // the file stay free.
  for (uint32_t id = 0; id < fatcount * kIdsPerSector; ++id) setfat(id, kFreeSector);
  // The stream's sectors lie side by side, so each entry names the next number and the last one
  // ends the chain.
  for (uint32_t id = 0; id < streamsectors; ++id) setfat(id, id + 1 < streamsectors ? id + 1 : kEndOfChain);
  setfat(directory, kEndOfChain);
  // The tables' own sectors are marked as such and not chained; their places are found through the
  // header and the DIFAT.
  for (uint32_t f = 0; f < fatcount; ++f) setfat(firstfat + f, kFatSector);
  for (uint32_t d = 0; d < difatcount; ++d) setfat(firstdifat + d, kDifatSector);

  char *dir = at(directory);
  // The child is entry 1, the stream. An end-of-chain start and size 0 say that there is no mini
  // stream.
  direntry(dir, "Root Entry", kEntryRoot, 1, kEndOfChain, 0);
  // The padded size is recorded, at least 4096, so a reader looks for the stream in ordinary
  // sectors, from sector 0.
  direntry(dir + kEntryBytes, name, kEntryStream, kNoEntry, 0, static_cast<uint32_t>(size));
  // A zero link would point to entry 0, the root, so unused entries get explicit empty links;
  // their type stays 0.
  for (int unused = 2; unused < 4; ++unused) {
    char *e = dir + unused * kEntryBytes;
    put32(e + kAtLeft, kNoEntry);
    put32(e + kAtRight, kNoEntry);
    put32(e + kAtChild, kNoEntry);
  }
  return file;
}

// The BIM file format as the compiler's writer and the runtime's reader share it:
// header fields by name, flags, reference words, data-block kinds, symbol-record
// kinds, metadata names and the loader's option letters. Both sides include this
// file; a number of the format is written nowhere else.
// Header fields are named, never addressed by position: kvbim_present says which
// fields a format carries, in the order of this enumeration.
// Not for: the digest salts and the mask (bimdefs.h), instruction words.
#ifndef KV_BIMFORMAT_H
#define KV_BIMFORMAT_H

#include <cstdint>

#include "kvda_const.h"

// ---- Versions ----

inline constexpr std::uint32_t KVBIM_MAGIC = 0x655BC51Fu;
inline constexpr std::uint32_t KVBIM_MAGIC_SWAPPED = 0x1FC55B65u;
inline constexpr int KVBIM_FORMAT = 7008;          // what the writer produces
inline constexpr int KVBIM_FORMAT_OLDEST = 6102;   // oldest file the runtime reads
inline constexpr int KVBIM_FORMAT_LIMIT = 8000;    // first format nobody reads
inline constexpr int KVBIM_FORMAT_WIDE = 7000;     // from here: 20 header words, packages
inline constexpr int KVBIM_FORMAT_OLDCODE = 7005;  // below: data references in the code

// A version number major.minor.release.
inline constexpr int kvbim_version(int major, int minor, int release) {
  return major * 1000000 + minor * 1000 + release;
}

// ---- Header ----

// The header fields in file order. A file of format KVBIM_FORMAT_WIDE or later carries
// them all; an older one lacks the four fields kvbim_present names.
enum kvbimfield : int {
  KVBIM_H_MAGIC,
  KVBIM_H_KINDVER,  // kind in KVBIM_KIND_SHIFT.., own version below
  KVBIM_H_FORMAT,
  KVBIM_H_DATE,        // days
  KVBIM_H_TIME,        // milliseconds of the day
  KVBIM_H_NBSTRINGS,   // strings of the string table (wide formats)
  KVBIM_H_STRBYTES,    // bytes of the string area
  KVBIM_H_NBDATABLKS,  // data blocks
  KVBIM_H_CONSTBYTES,  // bytes of the constant data
  KVBIM_H_CONSTPTRS,   // constant pointer items (4 bytes in the file, 8 in memory)
  KVBIM_H_CODEBYTES,
  KVBIM_H_GLOBBYTES,    // global scalar bytes
  KVBIM_H_GLOBPTRS,     // global pointer slots
  KVBIM_H_NBSYMBOLS,    // symbol records
  KVBIM_H_NBBODIES,     // routine bodies in the code (wide formats; not read)
  KVBIM_H_NBFWDSYMS,    // forward-symbol (requirement) table size (wide formats)
  KVBIM_H_NBAUTONAMES,  // automatic-name table size (wide formats)
  KVBIM_H_NBUTYPES,     // user types, low 16 bits
  KVBIM_H_FLAGS,        // KVBIM_F_*
  KVBIM_H_CHECK,        // sum of every field before it
  KVBIM_H_COUNT
};

inline constexpr bool kvbim_present(int field, int format) {
  return format >= KVBIM_FORMAT_WIDE || (field != KVBIM_H_NBSTRINGS && field != KVBIM_H_NBBODIES &&
                                         field != KVBIM_H_NBFWDSYMS && field != KVBIM_H_NBAUTONAMES);
}

// Bytes of the header of a format.
inline constexpr int kvbim_headerbytes(int format) {
  int n = 0;
  for (int f = 0; f < KVBIM_H_COUNT; ++f) n += kvbim_present(f, format) ? 4 : 0;
  return n;
}
static_assert(kvbim_headerbytes(KVBIM_FORMAT) == 80 && kvbim_headerbytes(6999) == 64);

// KVBIM_H_KINDVER
inline constexpr int KVBIM_KIND_SHIFT = 30;
inline constexpr std::uint32_t KVBIM_KIND_MODEL = 0;
inline constexpr std::uint32_t KVBIM_KIND_PACKAGE = 1;
inline constexpr std::uint32_t KVBIM_VERSION_MASK = 0x3fffffffu;

// KVBIM_H_FLAGS
enum : std::uint32_t {
  KVBIM_F_RAW = 0x1,         // string area and code stored as they are
  KVBIM_F_SIGNED = 0x2,      // the trailer holds a signature
  KVBIM_F_ENCRYPTED = 0x4,   // key blocks follow the header
  KVBIM_F_COMPRESSED = 0x8,  // the mask keys coded blocks and takes part in the digest
  KVBIM_F_XBIM = 0x10,       // named-constant values kept
  KVBIM_F_DYN = 0x20,        // dynamic-only model
  KVBIM_F_LIMIT = 0x40,      // this and above: unsupported
};

// The value the per-file mask is derived from: the header sum without date and time.
inline std::uint32_t kvbim_maskvalue(std::uint32_t sum, std::uint32_t date, std::uint32_t time) {
  return sum - date - time;
}

// Salt choices of a file, taken from its header sum: the digest salt selector and the
// cipher salt offset the writer and the reader give the "!bim" driver.
inline int kvbim_digestsaltsel(std::uint32_t sum) { return static_cast<int>((sum >> 7) & 7u); }
inline int kvbim_session(std::uint32_t sum) { return static_cast<int>((sum >> 11) & 63u); }

// ---- Key blocks of an encrypted file ----

inline constexpr unsigned KVBIM_KEY_LENMASK = 0xfff;    // control word: block length
inline constexpr int KVBIM_KEY_KINDSHIFT = 12;          // control word: key kind (2 bits)
inline constexpr unsigned KVBIM_KEY_LAST = 0x3fff;      // a control word above ends the list
inline constexpr unsigned KVBIM_KEY_FAIL = 0x8000;      // end word: no key means failure
inline constexpr unsigned KVBIM_KEY_PASSWORD = 0x4000;  // end word: key from the key data
inline constexpr int KVBIM_KEY_IDLEN = 16;

// ---- Trailer ----

inline constexpr int KVBIM_SIGN_LIMIT = 4094;  // signature block lengths stay below
inline constexpr int KVBIM_SIGNER_IDLEN = 16;
inline constexpr int KVBIM_DIGEST_SIZE = 16;

// ---- Reference words ----

enum : std::uint32_t {
  KVBIM_TAG_STRING = 0,  // (index + 1) * 4 in the string table; 0 is null
  KVBIM_TAG_CONST = 1,   // byte offset in the constant data; alt: pointer items
  KVBIM_TAG_CODE = 2,    // byte offset in the code; alt: forward-symbol index
  KVBIM_TAG_GLOBAL = 3,  // byte offset in the global scalars; alt: global pointer slots
  KVBIM_TAG_MASK = 3,
  KVBIM_REF_ALT = 0x80000000u,
};

inline constexpr std::uint32_t kvbim_strref(int index) { return static_cast<std::uint32_t>(index + 1) * 4; }
// A reference of a tag to a byte offset (a multiple of 4) of its first area.
inline constexpr std::uint32_t kvbim_ref(std::uint32_t tag, std::uint32_t offset) { return offset | tag; }
// A reference to pointer item, pointer slot or forward symbol `index`.
inline constexpr std::uint32_t kvbim_altref(std::uint32_t tag, std::uint32_t index) {
  return KVBIM_REF_ALT | index << 2 | tag;
}
inline constexpr std::uint32_t kvbim_reftag(std::uint32_t ref) { return ref & KVBIM_TAG_MASK; }
inline constexpr bool kvbim_refalt(std::uint32_t ref) { return (ref & KVBIM_REF_ALT) != 0; }
// Bits 2-30: the byte offset of a plain reference, four times the index of an alternate one.
inline constexpr std::uint32_t kvbim_refbits(std::uint32_t ref) { return ref & ~(KVBIM_REF_ALT | KVBIM_TAG_MASK); }
// A forward index: tag code with the alternate bit.
inline constexpr bool kvbim_isfwd(std::uint32_t ref) {
  return kvbim_reftag(ref) == KVBIM_TAG_CODE && kvbim_refalt(ref);
}

// ---- Data blocks ----

enum : std::uint32_t {
  KVBIM_BLK_BYTES = 0,    // size bytes; the next block starts at a multiple of 4
  KVBIM_BLK_INTS = 1,     // size 32-bit words
  KVBIM_BLK_REALS = 2,    // size 8-byte reals, aligned to 8
  KVBIM_BLK_STRREFS = 3,  // size string references, each an 8-byte text pointer in memory
  KVBIM_BLK_REFS = 9,     // size reference words, decoded into 8-byte pointers after the load
};

// ---- Symbol records ----

// Type word: base type, structure (kind) and flags, as kvda_const.h numbers them; the
// structures only symbol records have are numbered here.
inline constexpr std::uint32_t KVBIM_BASE_MASK = KV_TYP_BASEMASK;
inline constexpr std::uint32_t KVBIM_STRUCT_MASK = KV_TYP_KINDMASK;
inline constexpr std::uint32_t KVBIM_FIRST_UTYPE = KV_TYP_FIRSTUSER;

enum : std::uint32_t {
  KVBIM_S_CONST = 0x0000,
  KVBIM_S_SCALAR = 0x1000,
  KVBIM_S_ARRAY = KV_TYP_ARRAY,
  KVBIM_S_SET = KV_TYP_SET,
  KVBIM_S_LIST = KV_TYP_LIST,
  KVBIM_S_ROUTINE = KV_TYP_PROCREF,
  KVBIM_S_UNION = KV_TYP_UNION,
  KVBIM_S_META = 0x7000,
  KVBIM_S_UTYPE = KV_TYP_TYPEDEF,    // type definition
  KVBIM_S_MODTYPE = KV_TYP_MODTYPE,  // type of a module
  KVBIM_S_RECORD = KV_TYP_RECORD,
  KVBIM_S_PROBLEM = KV_TYP_PROBTYPE,
  KVBIM_S_TYPEREF = 0xc000,  // a user type code and a text
  KVBIM_S_REFCSR = KV_TYP_REFCURSOR,
  KVBIM_S_PACKAGE = 0xe000,  // runtime only: a package's dictionary entry
};

inline constexpr std::uint32_t KVBIM_T_ALTTYPE = KV_TYP_DYNAMIC;     // bit 17: ignored by forward matches
inline constexpr std::uint32_t KVBIM_T_ARRFLAG = KV_TYP_HASHED;      // bit 18: ignored by array matches
inline constexpr std::uint32_t KVBIM_T_NOINDEX = 0xfff00000;         // array bits without an index text
inline constexpr std::uint32_t KVBIM_T_INCOMPLETE = KV_TYP_VARIANT;  // record type declared without fields

// Type-definition word: kind and base in bits 0-19, count from bit 20; module types
// carry the module's position in !reqlib (from 0) and the module's own type code.
inline constexpr int KVBIM_DEF_COUNTSHIFT = KV_TYP_CODESHIFT;
inline constexpr std::uint32_t KVBIM_DEF_KINDMASK = 0xfffff;
inline constexpr int KVBIM_MODTYPE_SHIFT = 16;

// Routine record: parameter count in the low byte of its second word.
inline constexpr std::uint32_t KVBIM_ROUTINE_NPARMASK = 0xff;

// !frefs word: module position (from 1; 0 for a routine of the model) and routine code
// or forward-symbol index.
inline constexpr std::uint32_t KVBIM_FREF_MODMASK = 0x3ff;
inline constexpr int KVBIM_FREF_CODESHIFT = 10;

// !pkgver: a value above this says the package comes from its own file.
inline constexpr std::uint32_t KVBIM_PKG_OWNFILE = 0x3fffffffu;

// Routine header: first word's low half (bit 10 ignored), length in the high half.
inline constexpr std::uint32_t KVBIM_PROCHDR_MAGIC = 0xf0ac;
inline constexpr std::uint32_t KVBIM_PROCHDR_MASK = 0xfbff;

// Line table word: source line and file index.
inline constexpr std::uint32_t KVBIM_LINE_MASK = 0xffffff;
inline constexpr int KVBIM_LINE_FILESHIFT = 24;

// Metadata entry names.
#define KVBIM_M_REQLIB "!reqlib"
#define KVBIM_M_LIBVER "!libver"
#define KVBIM_M_LIBTYP "!libtyp"
#define KVBIM_M_PKGLST "!pkglst"
#define KVBIM_M_PKGVER "!pkgver"
#define KVBIM_M_PKGMIV "!pkgmiv"
#define KVBIM_M_FREFS "!frefs"
#define KVBIM_M_DREFS "!drefs"
#define KVBIM_M_SHARED "!shared"
#define KVBIM_M_DBGFILES "!dbg_files"
#define KVBIM_M_DBGLIFIS "!dbg_lifis"
#define KVBIM_M_DBGADRS "!dbg_adrs"
#define KVBIM_M_DBGBLKS "!dbg_blks"
#define KVBIM_M_PARLST "!parlst"
#define KVBIM_M_ANNOT "!@"
#define KVBIM_M_MAIN "!zoumai"

// ---- Loader options ----

enum : int {
  KVBIM_O_CHECK = 0x1,      // c: check a signature when there is one
  KVBIM_O_VERIFY = 0x2,     // V: a signature must verify
  KVBIM_O_TRUSTED = 0x4,    // T (with V): the file must be signed and verify
  KVBIM_O_TYPES = 0x8,      // l: types and interface only
  KVBIM_O_HEADER = 0x10,    // h (with l): header and symbols only
  KVBIM_O_KEYFILE = 0x100,  // F: the key argument names a file
};

#endif

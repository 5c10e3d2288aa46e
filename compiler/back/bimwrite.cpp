// The BIM writer: preparation of the metadata, the header with its check word and the
// mask it derives, the areas (raw or coded), the symbol records, the key blocks and
// encrypted body of an encrypted file, the trailer or the masked signature. Everything
// goes through one "!bim" stream, whose driver appends the digest when it is closed.
// Where the format leaves a choice to the reader, the reader's is followed: the running
// mask position starts where the mask derivation puts it, forward indexes count from 0.
#include "compiler/back/bimwrite.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/back/bimcompress.h"
#include "compiler/back/compdrv.h"
#include "compiler/back/emit.h"
#include "compiler/back/pkgread.h"
#include "compiler/front/mcannot.h"
#include "compiler/front/mcdatablk.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctypes.h"
#include "kvda.h"
#include "runtime/exec/bimdefs.h"
#include "runtime/exec/bimformat.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/bimdrv.h"

namespace {

// Size of the Writer's scratch buffer, through which keys and signatures are exchanged with
// kvbim_extn. write_signature rejects a reported length above it.
constexpr int kScratch = 4096;

// A zero length succeeds without touching the stream, so an empty block may carry a null pointer.
// The length is narrowed to int, so callers have to keep it below 2^31.
bool put(const void *data, size_t length) {
  return length == 0 || kvwrite_bytes(kvmcs.ctx, data, static_cast<int>(length)) == 0;
}

// The bytes are laid out by hand, lowest first, so the file does not depend on the host's byte
// order: 0x11223344 goes out as 44 33 22 11.
bool put32(uint32_t w) {
  const uint8_t b[4] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
                        static_cast<uint8_t>(w >> 24)};
  return put(b, 4);
}

// Bits above the low 16 are dropped without notice; callers must have checked the range.
bool put16(uint32_t w) {
  const uint8_t b[2] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)};
  return put(b, 2);
}

void general_error(const char *where, const char *why) { compinterr(MCMSG_2_GENERAL_ERROR, where, why); }

const char *or_empty(const char *s) { return s ? s : ""; }

// ---- Symbol records ----

// Entry word of a routine: its code offset, or its requirement (forward index from 0).
bool routine_entry(kvhte *sym, uint32_t *entry) {
  const kvmcproc *p = procrec(sym);
  // In state 2 the routine's own label is not consulted: its word is looked up in reqwords under
  // the symbol's address. A zero word counts as missing and fails without a message from here.
  if ((p->state & 3) == 2) {
    const auto word = static_cast<uint32_t>(
        reinterpret_cast<uintptr_t>(kvhmget(curpm()->reqwords, reinterpret_cast<uintptr_t>(sym))));
    *entry = word | REF_AREA2 | REF_CODE;
    return word != 0;
  }
  // The value 1 doubles as the mark for "no offset", which also covers a routine whose number is
  // not positive.
  const uint32_t offset = p->number > 0 ? labelvalue(static_cast<uint32_t>(p->number)) : 1;
  if (offset == 1) {  // no label, or one never placed
    general_error("bimout", "nbdelayed<>0");
    return false;
  }
  *entry = offset | REF_CODE;
  return true;
}

// Position (from 0) of a module in "!reqlib": the module record's number counts from 1.
uint32_t module_position(const void *module) {
  // The number sits in the low 16 bits of the record's first word, fetched with memcpy because the
  // pointer is untyped here. Number 3 gives position 2; a null module or a number of 0 gives 0,
  // the same as the first module.
  uint32_t flags = 0;
  if (module) std::memcpy(&flags, module, sizeof flags);
  return (flags & 0xffff) > 0 ? (flags & 0xffff) - 1 : 0;
}

// Payload of a type definition, by the structure of the defined type.
bool typedef_words(kvhte *sym, std::vector<uint32_t> &w) {
  kvmctype *t = typerec(sym);
  if (!t) {
    general_error("bimout", "wrong structure (utyp)");
    return false;
  }
  // A native type needs a single word: the module's position in the upper part and the low 16 bits
  // of the structure below it.
  if (symstruct(sym) == STRUCT_NATTYPE) {
    w.push_back(module_position(t->w1.module) << KVBIM_MODTYPE_SHIFT | (t->structure & 0xffff));
    return true;
  }
  const uint32_t word = t->structure;
  // Packs an element count above the kind bits of the structure word, so that one word carries
  // both. The kind is masked so that other flag bits cannot run into the count.
  const auto counted = [&](uint32_t n) { return n << KVBIM_DEF_COUNTSHIFT | (word & KVBIM_DEF_KINDMASK); };
  switch (word & MCK_STRUCTMASK) {
    case STRUCT_CONST:
    case STRUCT_SET:
    case STRUCT_LIST:
    case MCK_CURSOR:
      w.push_back(word);
      return true;
    case STRUCT_ROUTINE:
      w.push_back(counted(static_cast<uint32_t>(t->count)));
      return true;
    case STRUCT_ARRAY:
      w.insert(w.end(), {counted(static_cast<uint32_t>(t->count)), t->ndxnamesblk});
      return true;
    case STRUCT_UNION:
    case STRUCT_PROBLEM:
      w.insert(w.end(), {counted(static_cast<uint32_t>(t->count)), t->w2.datablock});
      return true;
    case STRUCT_RECORD:
      // An incomplete record still takes three words, as a complete one does, with zeros for the
      // two block references. Clearing the flag changes the type in memory, so a later symbol that
      // shares this type is written in its full form.
      if (word & KVBIM_T_INCOMPLETE) {
        w.insert(w.end(), {word | KVBIM_T_INCOMPLETE, 0, 0});
        t->structure &= ~KVBIM_T_INCOMPLETE;  // written once as incomplete
      } else {
        w.insert(w.end(), {counted(static_cast<uint32_t>(t->count) & 0xffff), t->w3.datablock, t->fieldnamesblk});
      }
      return true;
    default:
      general_error("bimout", "wrong structure (utyp)");
      return false;
  }
}

// The words of one symbol record after its name: false after a message.
bool symbol_words(kvhte *sym, std::vector<uint32_t> &w) {
  // The type word goes first; the words that follow depend on it, so a change in a case below
  // alters the record layout that the reader has to match.
  w.push_back(sym->type);
  void *rec = sym->value.ptr;
  // Reads the storage slot as the first 32-bit word of the record, whatever kind of record it is;
  // a symbol without a record gives 0.
  const auto storage = [&] { return rec ? static_cast<uint32_t>(*static_cast<int32_t *>(rec)) : 0u; };
  switch (symstruct(sym)) {
    case STRUCT_CONST:
      switch (symtype(sym)) {
        case MCT_INT:
        case MCT_BOOL:
          w.push_back(static_cast<uint32_t>(sym->value.i));
          return true;
        case MCT_REAL: {
          // The eight bytes are copied as two words in memory order, which keeps the exact bit
          // pattern and involves no conversion.
          uint32_t half[2];  // a real constant's value lives in its constant node
          std::memcpy(half, sym->value.ptr, sizeof half);
          w.insert(w.end(), {half[0], half[1]});
          return true;
        }
        case MCT_STRING:
          w.push_back(regbinstr(static_cast<const char *>(sym->value.ptr)));
          return true;
        case MCT_NONE: {  // a set or list sharing the record of its owner
          auto *s = static_cast<kvmcsetrec *>(rec);
          w.insert(w.end(), {s && s->owner ? regbinstr(nsqualname(s->owner, 0)) : 0u, storage()});
          return true;
        }
        default:
          general_error("bimout", "Unknown type for a symbol");
          return false;
      }
    case STRUCT_REF:
    case STRUCT_SET:
    case STRUCT_LIST:
      w.push_back(isglobal(sym) ? storage() : 0u);
      return true;
    case STRUCT_ARRAY:
      w.push_back(isglobal(sym) ? storage() : 0u);
      // The word for the index names is present just when the scope bits are zero, so array
      // records come in two lengths. An array without index names still writes the word, as 0.
      if (!(sym->type & MCK_SCOPEMASK)) {
        const auto *a = static_cast<kvmcarray *>(rec);
        w.push_back(a && a->ndxnames ? regbinstr(a->ndxnames) : 0u);
      }
      return true;
    case STRUCT_ROUTINE: {
      uint32_t entry = 0;
      if (!routine_entry(sym, &entry)) return false;
      const kvmcproc *p = procrec(sym);
      // The version and the parameter count share a word: version 2 with 3 parameters gives 0x203.
      // The count has to fit in the low 8 bits.
      w.insert(w.end(), {entry, static_cast<uint32_t>(p->sbrver) << 8 | p->nbparams, regbinstr(p->signature)});
      return true;
    }
    case MCK_METALIST: {
      const auto *m = static_cast<kvmcmetarec *>(rec);
      w.insert(w.end(), {m->dataref, m->size});
      return true;
    }
    case STRUCT_USRTYPE:
    case STRUCT_NATTYPE:
      return typedef_words(sym, w);
    case MCK_INDEX:
      w.push_back(regbinstr(static_cast<const char *>(rec)));
      return true;
    default:
      general_error("bimout", "Unknown structure for a symbol");
      return false;
  }
}

bool write_symbols() {
  // Remembered because regbinstr, called for names and texts below, adds a string it does not know
  // yet. At this point the string area and its size in the header are already out, so such a
  // string could not be found by the reader.
  const uint32_t strings = curpm()->strsize;
  std::vector<uint32_t> w;
  for (kvlstcell *c = kvmcs.symlist; c; c = c->next) {
    auto *sym = static_cast<kvhte *>(c->item);
    // The vector is reused from symbol to symbol: assign drops the previous record and puts the
    // name's string number first.
    w.assign(1, regbinstr(nsqualname(sym, 0)));
    if (!symbol_words(sym, w)) return false;
    for (uint32_t x : w)
      if (!put32(x)) return false;
  }
  // Every string was registered before the string area was written.
  if (curpm()->strsize != strings) {
    general_error("bimout", "string registered after the string area");
    return false;
  }
  return true;
}

// ---- Header ----

uint32_t automatic_names() {
  uint32_t n = 0;
  for (kvlstcell *c = kvmcs.symlist; c; c = c->next) {
    const auto *sym = static_cast<const kvhte *>(c->item);
    if (sym->name && sym->name[0] == '@') ++n;
  }
  return n;
}

// Signing or encrypting also sets the compressed flag, and run() and derive_mask() take the mask
// length from that flag.
uint32_t header_flags(uint32_t compflags) {
  uint32_t f = (compflags & MCO_RAW) ? KVBIM_F_RAW : KVBIM_F_COMPRESSED;
  if (compflags & MCO_SIGN) f |= KVBIM_F_SIGNED | KVBIM_F_COMPRESSED;
  if (compflags & MCO_ENCRYPT) f |= KVBIM_F_ENCRYPTED | KVBIM_F_COMPRESSED;
  if (compflags & MCF_KEEPNAMES) f |= KVBIM_F_XBIM;
  if (compflags & MCF_DYNONLY) f |= KVBIM_F_DYN;
  return f;
}

void make_header(uint32_t f[KVBIM_H_COUNT], const char *name, const char *tag, const char *comment) {
  const bool package = (kvmcs.compflags & MCF_PACKAGE) != 0;
  int jdn = 0, ms = 0;
  KVDAtime(&jdn, &ms, 0);
  f[KVBIM_H_MAGIC] = KVBIM_MAGIC;
  // A negative model version is stored as 0; others are cut to the version mask so that they
  // cannot spill into the kind bits.
  f[KVBIM_H_KINDVER] = (package ? KVBIM_KIND_PACKAGE << KVBIM_KIND_SHIFT : 0) |
                       (kvmcs.modelversion < 0 ? 0 : static_cast<uint32_t>(kvmcs.modelversion) & KVBIM_VERSION_MASK);
  f[KVBIM_H_FORMAT] = KVBIM_FORMAT;
  f[KVBIM_H_DATE] = static_cast<uint32_t>(jdn);
  f[KVBIM_H_TIME] = static_cast<uint32_t>(ms);
  f[KVBIM_H_NBSTRINGS] = static_cast<uint32_t>(getbinsizes(8));
  // The model's name, tag and comment are not part of strsize, so their lengths and three
  // terminators are added. For "demo" with an empty tag and comment that is 4 + 3 = 7 bytes more.
  // writebinall computes the same total for the area itself.
  f[KVBIM_H_STRBYTES] =
      curpm()->strsize + static_cast<uint32_t>(std::strlen(name) + std::strlen(tag) + std::strlen(comment) + 3);
  f[KVBIM_H_NBDATABLKS] = static_cast<uint32_t>(getbinsizes(7));
  f[KVBIM_H_CONSTBYTES] = static_cast<uint32_t>(getbinsizes(1));
  f[KVBIM_H_CONSTPTRS] = static_cast<uint32_t>(getbinsizes(2));
  f[KVBIM_H_CODEBYTES] = static_cast<uint32_t>(getbinsizes(3));
  f[KVBIM_H_GLOBBYTES] = static_cast<uint32_t>(getbinsizes(4));
  f[KVBIM_H_GLOBPTRS] = static_cast<uint32_t>(getbinsizes(5));
  f[KVBIM_H_NBSYMBOLS] = static_cast<uint32_t>(lstlen(kvmcs.symlist));
  f[KVBIM_H_NBBODIES] = static_cast<uint32_t>(lstlen(kvmcs.routines)) + pkgbodies();  // linked ones too
  f[KVBIM_H_NBFWDSYMS] = static_cast<uint32_t>(getbinsizes(6));
  f[KVBIM_H_NBAUTONAMES] = automatic_names();
  f[KVBIM_H_NBUTYPES] = static_cast<uint32_t>(kvmcs.ntypes);
  f[KVBIM_H_FLAGS] = header_flags(kvmcs.compflags);
  // The check word is the sum, modulo 2^32, of the words before it. The mask is derived from it,
  // so no header field may change after this point.
  uint32_t sum = 0;
  for (int i = 0; i < KVBIM_H_CHECK; ++i) sum += f[i];
  f[KVBIM_H_CHECK] = sum;
}

// ---- Writing one file ----

class Writer {
 public:
  // The destination is copied, but name, tag and comment are kept as pointers and must outlive the
  // Writer.
  Writer(const char *dest, const char *name, const char *tag, const char *comment)
      : dest_(dest), name_(name), tag_(tag), comment_(comment), scratch_(kScratch) {}

  ~Writer() {
    // The memory stream was opened last, so it is closed first, and before body_, the block it
    // writes into, is freed. After a successful run both flags are false and the finished file
    // stays in place.
    if (memopen_) kvclosefile(kvmcs.ctx, F_OUTPUT);
    KVDAfreememblk(&body_);
    if (bimopen_) kvclosefile(kvmcs.ctx, F_OUTPUT);
    if (bimopen_ || memopen_) kvfremove(kvmcs.ctx, dest_.c_str());  // never leave a half-made file
  }

  int run(const char *password, const char *privkey, char **keys) {
    make_header(hdr_, name_, tag_, comment_);
    const uint32_t flags = hdr_[KVBIM_H_FLAGS];
    // bf_ points into dest_'s own buffer, so dest_ must not be modified while the stream exists.
    bf_.filename = dest_.data();
    char stream[40];
    if (kvbim_register(&bf_, stream, sizeof stream) != 0) return 3;
    if (kvopenfile(kvmcs.ctx, F_OUTPUT | F_BINARY, stream) < 0) {
      // bimopen_ is still false here, so the destructor would do nothing for this registration; it
      // has to be undone by hand.
      kvbim_unregister(&bf_);
      return 3;
    }
    bimopen_ = true;
    // The check word is held back: the mask is set up and the signature started between these
    // words and it.
    for (int i = 0; i < KVBIM_H_CHECK; ++i)
      if (!put32(hdr_[i])) return 3;
    derive_mask(flags);
    if ((flags & KVBIM_F_SIGNED) && !start_signature(privkey)) return 3;
    if (!put32(hdr_[KVBIM_H_CHECK])) return 3;
    if ((flags & KVBIM_F_ENCRYPTED) && !open_body()) return 3;
    const int masklen = (flags & KVBIM_F_COMPRESSED) ? KV_BIM_MASK_SIZE : 0;
    // Both calls write to the current output, which is the memory block if open_body() ran and the
    // file otherwise. The strings have to precede the symbols, which refer to them by number.
    if (writebinall(name_, tag_, comment_, bf_.mask, masklen) != 0 || !write_symbols()) return 3;
    if ((flags & KVBIM_F_ENCRYPTED) && !write_encrypted(password, privkey, keys)) return 3;
    if (flags & KVBIM_F_SIGNED) {
      if (!write_signature()) return 3;
    } else if (!put32(0)) {
      return 3;
    }
    // Cleared before the close so that the destructor does not close the stream again. In return,
    // a failed close has to remove the file here.
    bimopen_ = false;
    if (kvclosefile(kvmcs.ctx, F_OUTPUT) != 0) {
      kvfremove(kvmcs.ctx, dest_.c_str());
      return 3;
    }
    return 0;
  }

 private:
  // The mask and salts, derived as the reader derives them from the header.
  void derive_mask(uint32_t flags) {
    const uint32_t sum = hdr_[KVBIM_H_CHECK];
    // The inputs are header words that stand in the file unmasked, so a reader can repeat the
    // derivation before it meets any masked byte.
    int value = static_cast<int>(kvbim_maskvalue(sum, hdr_[KVBIM_H_DATE], hdr_[KVBIM_H_TIME]));
    char *err = nullptr;
    kvbim_extn(kvmcs.ctx, &bf_, 0, nullptr, 0, &value, &err);
    bf_.masklen = (flags & KVBIM_F_COMPRESSED) ? KV_BIM_MASK_SIZE : 0;
    bf_.digestsaltsel = kvbim_digestsaltsel(sum);
    bf_.session = sum;
    // Must follow the derivation call. From here the position runs on through the key blocks and
    // the signature.
    maskpos_ = bf_.maskstart;
  }

  // XORs in place and keeps the position between calls: after 3 bytes from position p, the next
  // call starts at p + 3, wrapping at the mask size. Blocks must therefore be masked once each and
  // in file order. The length words before them are not masked and do not advance the position.
  void mask_bytes(uint8_t *b, int n) {
    for (int i = 0; i < n; ++i) {
      b[i] ^= bf_.mask[maskpos_];
      maskpos_ = (maskpos_ + 1) % KV_BIM_MASK_SIZE;
    }
  }

  bool start_signature(const char *privkey) {
    char *err = nullptr;
    int ignored = 0;
    kvwrite_flush(kvmcs.ctx);  // the signature starts with the check word
    if (kvbim_extn(kvmcs.ctx, &bf_, 1, const_cast<char *>(privkey), 0, &ignored, &err) != 0) {
      compinterr(MCMSG_90_SIGNATURE_ERROR, err ? err : "?");
      return false;
    }
    return true;
  }

  bool write_signature() {
    char *err = nullptr;
    int length = 0;
    // Bytes still in the stream's buffer have to reach the driver before the signature is asked
    // for, or it would not cover them.
    kvwrite_flush(kvmcs.ctx);
    if (kvbim_extn(kvmcs.ctx, &bf_, 2, scratch_.data(), kScratch, &length, &err) != 0 || length <= 0 ||
        length > kScratch) {
      compinterr(MCMSG_90_SIGNATURE_ERROR, err ? err : "?");
      return false;
    }
    // The signature is masked after its length is known, and the length itself goes out in clear
    // so that a reader knows how much to unmask.
    mask_bytes(scratch_.data(), length);
    return put16(static_cast<uint32_t>(length)) && put(scratch_.data(), static_cast<size_t>(length));
  }

  // From the check word on, the areas go to a memory block, registered so that it opens
  // when a running model's context compiles too.
  bool open_body() {
    kvsetupmemblk(&body_);
    char name[64];
    // The name carries the address of body_, so the block must not move while the stream is open.
    // With a 64-bit address it takes at most 5 + 2 + 16 = 23 characters and a terminator.
    std::snprintf(name, sizeof name, "mem:&%#lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&body_)));
    if (kvopenfile(kvmcs.ctx, F_OUTPUT | F_BINARY, name) < 0) return false;
    memopen_ = true;
    return true;
  }

  // The result is false in every case, so callers can report and fail in one return statement.
  bool crypt_error(const char *text) {
    compinterr(MCMSG_92_ENCRYPTION_ERROR, text ? text : "?");
    return false;
  }

  // Sends the first length bytes of scratch_, masking them there. The leading word has the type in
  // its top 4 bits and the length in the low 12: type 1 with 256 bytes gives 0x1100.
  bool key_block(uint32_t type, int length) {
    mask_bytes(scratch_.data(), length);
    return put16(type << 12 | static_cast<uint32_t>(length)) && put(scratch_.data(), static_cast<size_t>(length));
  }

  // The key-block section up to the body length.
  bool write_keys(const char *password, const char *privkey, char **keys) {
    char *err = nullptr;
    const bool haskeys = keys && keys[0];
    if (!haskeys) {
      if (kvmcs.compflags & MCF_PACKAGE) return crypt_error(mctr("packages cannot be encrypted using a password"));
      // Without keys the section is a single word: type 5 with length 0.
      return put16(0x5000);
    }
    std::memset(scratch_.data(), 0, kScratch);
    // The buffer serves for input and output: it goes in holding the pointer to the key, not the
    // key's text, and comes back holding the block. Hence the clearing before each use.
    std::memcpy(scratch_.data(), &privkey, sizeof privkey);
    int length = 0;
    if (kvbim_extn(kvmcs.ctx, &bf_, 6, scratch_.data(), kScratch, &length, &err) != 0) return crypt_error(err);
    std::vector<std::vector<uint8_t>> ids{std::vector<uint8_t>(scratch_.begin(), scratch_.begin() + KVBIM_KEY_IDLEN)};
    // Each block is held back by one step because the last one needs a different type, and
    // duplicates make it unknown in advance which is last. The signer and two distinct keys give
    // types 1, 1 and then 5 or 9.
    std::vector<uint8_t> pending(scratch_.begin(), scratch_.begin() + length);
    for (char **k = keys; *k; ++k) {
      std::memset(scratch_.data(), 0, kScratch);
      std::memcpy(scratch_.data(), k, sizeof *k);
      int n = 0;
      if (kvbim_extn(kvmcs.ctx, &bf_, 7, scratch_.data(), kScratch, &n, &err) != 0) return crypt_error(err);
      std::vector<uint8_t> id(scratch_.begin(), scratch_.begin() + KVBIM_KEY_IDLEN);
      bool seen = false;
      for (const auto &x : ids) seen = seen || x == id;
      if (seen) continue;  // a key listed twice, or the signer's own
      ids.push_back(id);
      // The new block has to leave scratch_ before the pending one is copied in, since key_block()
      // sends from that same buffer.
      std::vector<uint8_t> next(scratch_.begin(), scratch_.begin() + n);
      std::copy(pending.begin(), pending.end(), scratch_.begin());
      if (!key_block(1, static_cast<int>(pending.size()))) return false;
      pending = std::move(next);
    }
    std::copy(pending.begin(), pending.end(), scratch_.begin());
    // The final type tells whether a password is in use as well: 5 with one, 9 without.
    return key_block(password ? 5 : 9, static_cast<int>(pending.size()));
  }

  bool write_encrypted(const char *password, const char *privkey, char **keys) {
    // Closing the memory stream completes body_ and makes the file the current output again. The
    // flag is cleared first so that the destructor does not repeat the close.
    memopen_ = false;
    if (kvclosefile(kvmcs.ctx, F_OUTPUT) != 0) return false;
    // The size goes out as a 32-bit word and is passed to put(), which narrows it to int, so
    // 0x7fffffff is the largest size accepted.
    if (body_.size >= 0x80000000ull) {
      general_error("bimout", "encrypted block too big");
      return false;
    }
    char *err = nullptr;
    int ignored = 0;
    if (kvbim_extn(kvmcs.ctx, &bf_, 5, const_cast<char *>(password), 1, &ignored, &err) != 0) return crypt_error(err);
    if (!write_keys(password, privkey, keys) || !put32(static_cast<uint32_t>(body_.size))) return false;
    // The key blocks and the body length must leave the buffer before cipherstart is set;
    // otherwise the driver would encipher them too, and a reader needs them in clear to start.
    kvwrite_flush(kvmcs.ctx);
    bf_.cipherstart = 1;  // the driver enciphers from here
    if (!put(body_.data, body_.size)) return false;
    KVDAfreememblk(&body_);
    // Pushes the last body bytes to the driver before the final cipher call below, which would
    // otherwise run without them.
    kvwrite_flush(kvmcs.ctx);
    if (kvbim_extn(kvmcs.ctx, &bf_, 8, nullptr, 0, &ignored, &err) != 0) return crypt_error(err);
    return true;
  }

  std::string dest_;
  const char *name_, *tag_, *comment_;
  uint32_t hdr_[KVBIM_H_COUNT] = {};
  // Shared with the stream driver from registration until the stream is closed; the destructor
  // closes the stream while this member still exists.
  kvbimfile bf_{};
  kvmemblkdesc body_{};
  std::vector<uint8_t> scratch_;
  int maskpos_ = 0;
  // Tell the destructor which streams are still its to close; each is set once its open succeeds.
  bool bimopen_ = false, memopen_ = false;
};

// A "!" name alone is not enough: the symbol must also be a metadata list or an integer constant.
// A "!" string constant, for instance, falls into the last group of order_symbols().
bool is_meta(const kvhte *sym) {
  const uint32_t st = symstruct(sym);
  return sym->name && sym->name[0] == '!' && (st == MCK_METALIST || (st == STRUCT_CONST && symtype(sym) == MCT_INT));
}

bool is_hidden_routine(const kvhte *sym) {
  return sym->name && sym->name[0] == '!' && symstruct(sym) == STRUCT_ROUTINE;
}

// The reader takes leading "!" records as metadata until the first hidden routine: the
// metadata records come first, then the hidden routines, then the rest, each in order.
void order_symbols() {
  // The cells themselves are relinked, not copied. Collecting them first keeps the walk
  // independent of the next pointers that are rewritten below. For example foo, !r (a routine), !m
  // (a metadata list), bar becomes !m, !r, foo, bar.
  std::vector<kvlstcell *> groups[3];
  for (kvlstcell *c = kvmcs.symlist; c; c = c->next) {
    const auto *sym = static_cast<const kvhte *>(c->item);
    groups[is_meta(sym) ? 0 : is_hidden_routine(sym) ? 1 : 2].push_back(c);
  }
  kvlstcell *head = nullptr, **tail = &head;
  for (auto &g : groups)
    for (kvlstcell *c : g) {
      *tail = c;
      tail = &c->next;
    }
  *tail = nullptr;
  kvmcs.symlist = head;
}

// Step 1 of writing: the tables that become metadata, then the symbol list.
int prepare() {
  if (kvmcs.compflags & MCF_DEBUG) builddbgtabs();
  // The first failure skips the remaining steps, and bimout then returns before any file is
  // opened.
  if (regreqmt() != 0 || bldarrtypndx() != 0 || buildrefs() != 0 || buildshd() != 0) return 2;
  bldannots();
  chksymblist();
  order_symbols();
  return 0;
}

}  // namespace

// Writes each block as its kind, its count and then its data. The data goes out as stored, in the
// raw and the compressed format alike.
int writedatablocks(const pmblock *first) {
  for (const pmblock *b = first; b; b = b->next) {
    if (!put32(b->kind) || !put32(b->count)) return -1;
    size_t bytes;
    switch (b->kind) {
      case DBK_RAW:
        bytes = b->count;
        break;
      case DBK_INT:
      case DBK_STRING:
      case DBK_REF:
        // The count is in elements, not bytes: 3 integers take 12 bytes, 3 reals 24. The 64-bit
        // factor keeps the product from wrapping at 32 bits.
        bytes = 4ull * b->count;
        break;
      case DBK_REAL:
        bytes = 8ull * b->count;
        break;
      default:
        compinterr(MCMSG_2_GENERAL_ERROR_WRONG_TYPE, "writebinall");
        continue;
    }
    if (!put(b->data, bytes)) return -1;
  }
  return 0;
}

int writebinall(const char *name, const char *tag, const char *comment, const uint8_t *mask, int masklen) {
  progmodel *pm = curpm();
  // References still waiting to be resolved would leave unfinished words in the code, so nothing
  // is written.
  if (pm->nbdelayed > 0) {
    general_error("writebinall", "nbdelayed<>0");
    return -1;
  }
  const bool raw = (kvmcs.compflags & MCO_RAW) != 0;
  const size_t length = pm->strsize + std::strlen(name) + std::strlen(tag) + std::strlen(comment) + 3;
  std::string area;
  area.reserve(length);
  for (const char *s : {name, tag, comment}) area.append(s).push_back('\0');
  for (const pmstring *s = pm->strfirst; s; s = s->next) area.append(s->text).push_back('\0');
  // Guards the agreement between strsize and the texts actually in the list. The header has
  // already announced this length, so a difference of one byte would shift what the reader finds
  // after it.
  if (area.size() != length) return 1;
  const auto *bytes = reinterpret_cast<const uint8_t *>(area.data());
  if (raw ? !put(bytes, length) : compressblk(kvmcs.ctx, bytes, static_cast<int>(length), mask, masklen) != 0)
    return -1;
  if (writedatablocks(pm->cstfirst) != 0 || writedatablocks(pm->ptrfirst) != 0) return -1;
  // A model without code gets no code block at all; compressblk would report an empty input as an
  // error.
  if (pm->codesize == 0) return 0;
  if (pm->codesize % 8) emitraw(0, 0);
  // The first call, with no buffer, just returns the number of words; the second fills the vector.
  // No code may be emitted between the two.
  std::vector<uint32_t> code(codewords(nullptr, 0));
  codewords(code.data(), static_cast<uint32_t>(code.size()));
  const auto *codebytes = reinterpret_cast<const uint8_t *>(code.data());
  const size_t n = 4 * code.size();
  if (raw) return put(codebytes, n) ? 0 : -1;
  return compressblk(kvmcs.ctx, codebytes, static_cast<int>(n), mask, masklen) == 0 ? 0 : -1;
}

int bimout(const char *dest, const char *name, const char *tag, const char *comment, const char *password,
           const char *privkey, char **keys) {
  // Must come before the Writer runs, because the header counts the lists and strings that these
  // steps complete. A failure here gives 2, one while writing gives 3.
  if (prepare() != 0) return 2;
  // Null texts are replaced because their lengths are taken with strlen; a missing name becomes
  // "Anon".
  Writer w(dest, name ? name : "Anon", or_empty(tag), or_empty(comment));
  return w.run(password, privkey, keys);
}

// BIM reader, the file as bytes: reading bounded by the file's size, byte-swapped
// words, the header and its check word, coded blocks, the key blocks of encrypted
// files and the end of the file (signature block, digest, trailing data).
// Not for: what is built from the body (bimread.cpp, bimsyms.cpp).
#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "runtime/exec/bimdefs.h"
#include "runtime/exec/bimload.h"
#include "runtime/foundation/blkdecode.h"
#include "runtime/foundation/stream.h"

namespace {

uint32_t swap32(uint32_t w) { return __builtin_bswap32(w); }

// Builds the word from single bytes by shifts, so the result does not depend on the host's byte
// order or on the buffer's alignment. The unsigned casts keep a top byte of 0x80 or more out of
// the sign bit of an int.
uint32_t le32(const unsigned char *b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

const char *tr(const char *text) { return kvst_tr(text); }

// Reads exactly `length` bytes of the current input: false when the file ends first.
bool read_exact(kvexecctx *ctx, kvbimstate *st, void *buffer, uint64_t length) {
  auto *out = static_cast<unsigned char *>(buffer);
  while (length > 0) {
    // The cap of 1 MiB lets a 64-bit length pass through the unsigned count and the int result. A
    // short read just goes round again, and a request of 2.5 MiB takes at least three calls.
    const unsigned step = static_cast<unsigned>(std::min<uint64_t>(length, 1u << 20));
    const int n = kvread_bytes(ctx, out, step);
    if (n <= 0) return false;
    // Counted per step, so after a failed read the position still includes the bytes that did
    // arrive.
    st->position += n;
    out += n;
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

// A header word (swapped as the file needs): false when the file ends.
bool header_word(kvexecctx *ctx, kvbimstate *st, uint32_t *word) {
  unsigned char b[4];
  if (!read_exact(ctx, st, b, 4)) return false;
  *word = st->swapped ? swap32(le32(b)) : le32(b);
  return true;
}

struct DecodeSource {
  kvexecctx *ctx;
  kvbimstate *st;
};

// Callback through which kvblkdecode_from draws its input. It counts the coded bytes taken from
// the stream, not the decoded ones, so st->position stays a file position that kvbimbound can
// compare with the file size.
int decode_read(void *owner, void *dst, unsigned length) {
  auto *src = static_cast<DecodeSource *>(owner);
  const int n = kvread_bytes(src->ctx, dst, length);
  if (n > 0) src->st->position += n;
  return n;
}

}  // namespace

void kvloadabort(kvexecctx *ctx, int msg, ...) {
  va_list args;
  va_start(args, msg);
  kverrorat(ctx, nullptr, msg, args);
  va_end(args);
  // The message is already out, so the exception carries nothing and whoever catches it need not
  // report again.
  throw kvloadfail{};
}

void kvbimread(kvloadstate *ls, kvfilerec *fr, void *buffer, uint64_t length) {
  if (!read_exact(ls->ctx, &fr->st, buffer, length))
    kvloadabort(ls->ctx, KVMSG_88_BIM_FILE_CORRUPTED, fr->st.bf.filename);
}

uint32_t kvbimword(kvloadstate *ls, kvfilerec *fr) {
  unsigned char b[4];
  kvbimread(ls, fr, b, 4);
  return fr->st.swapped ? swap32(le32(b)) : le32(b);
}

// Divides the room instead of multiplying units by per, since that product could wrap for a
// corrupt count. With 100 bytes left, expand 1 and per 8, 100 / 8 gives 12: 12 units pass and 13
// abort. At or past the end of the file room is 0, so a nonzero count fails; per 0 skips the test.
void kvbimbound(kvloadstate *ls, kvfilerec *fr, uint64_t units, uint64_t per, uint64_t expand) {
  const int64_t left = fr->st.filesize - fr->st.position;
  const uint64_t room = left > 0 ? static_cast<uint64_t>(left) * expand : 0;
  if (per != 0 && units > room / per) kvloadabort(ls->ctx, KVMSG_88_BIM_FILE_CORRUPTED, fr->st.bf.filename);
}

void kvbimblock(kvloadstate *ls, kvfilerec *fr, void *out, uint64_t length) {
  // An empty block takes nothing from the file, not even through the decoder.
  if (length == 0) return;
  if (fr->hdr.f[KVBIM_H_FLAGS] & KVBIM_F_RAW) {
    kvbimread(ls, fr, out, length);
    return;
  }
  DecodeSource src{ls->ctx, &fr->st};
  const int keylen = fr->st.bf.masklen;
  // The size test must come first, because the decoder takes an int. A block that decodes to fewer
  // bytes than asked counts as corrupt, just like a malformed one.
  if (length > INT32_MAX ||
      kvblkdecode_from(kvblksource{decode_read, &src}, static_cast<uint8_t *>(out), static_cast<int>(length),
                       keylen ? fr->st.bf.mask : nullptr, keylen) != static_cast<int>(length))
    kvloadabort(ls->ctx, KVMSG_88_BIM_FILE_CORRUPTED, fr->st.bf.filename);
}

extern "C" {

// Bytes of an opened file for a reader outside the loader (the compiler reading a
// package): raw, or one coded block when `coded` is set; the file position advances as
// the loader's does, so that the digest is checked at the right place. 0, or -1 when the
// file ends first or the block is malformed.
KAVRI_EXPORT int kvbimgetbytes(kvexecctx *ctx, kvbimstate *st, void *out, uint64_t length, int coded) {
  if (length == 0) return 0;
  if (!coded) return read_exact(ctx, st, out, length) ? 0 : -1;
  DecodeSource src{ctx, st};
  const int keylen = st->bf.masklen;
  if (length > INT32_MAX) return -1;
  const int n = kvblkdecode_from(kvblksource{decode_read, &src}, static_cast<uint8_t *>(out), static_cast<int>(length),
                                 keylen ? st->bf.mask : nullptr, keylen);
  return n == static_cast<int>(length) ? 0 : -1;
}

// XORs the buffer with the repeating mask, going back to index 0 after KV_BIM_MASK_SIZE - 1. The
// position lives in st and runs on from call to call, so masked bytes must be passed once each and
// in file order; splitting a buffer over two calls gives the same result as one.
KAVRI_EXPORT void kvbimunmask(void *buffer, int length, kvbimstate *st) {
  auto *b = static_cast<unsigned char *>(buffer);
  for (int i = 0; i < length; ++i) {
    b[i] ^= st->bf.mask[st->maskpos];
    st->maskpos = (st->maskpos + 1) % KV_BIM_MASK_SIZE;
  }
}

// The words are read in dependency order: the magic tells whether the rest is swapped, and the
// format tells which later fields exist. Absent fields keep the 0 from the memset. The check word
// comes last and is compared with a sum computed before it is read.
KAVRI_EXPORT int kvreadbimhdr(kvexecctx *ctx, kvbimstate *st, kvbimhdr *hdr) {
  std::memset(hdr, 0, sizeof *hdr);
  const char *name = st->bf.filename;
  unsigned char b[4];
  if (!read_exact(ctx, st, b, 4)) return -2;
  const uint32_t magic = le32(b);
  if (magic != KVBIM_MAGIC && magic != KVBIM_MAGIC_SWAPPED) {
    kverror(ctx, KVMSG_80_NOT_BIM_FILE, name);
    return -1;
  }
  st->swapped = hdr->swapped = magic == KVBIM_MAGIC_SWAPPED;
  hdr->f[KVBIM_H_MAGIC] = KVBIM_MAGIC;
  if (!header_word(ctx, st, &hdr->f[KVBIM_H_KINDVER]) || !header_word(ctx, st, &hdr->f[KVBIM_H_FORMAT])) return -2;
  const int format = static_cast<int>(hdr->f[KVBIM_H_FORMAT]);
  for (int f = KVBIM_H_DATE; f < KVBIM_H_CHECK; ++f)
    if (kvbim_present(f, format) && !header_word(ctx, st, &hdr->f[f])) return -2;

  // Kind and format are judged only after the fields are read, so a file that ends early gives -2
  // even when its kind or format would be refused.
  const uint32_t kind = hdr->f[KVBIM_H_KINDVER] >> KVBIM_KIND_SHIFT;
  if (kind > KVBIM_KIND_PACKAGE) {
    kverror(ctx, KVMSG_81_UNKNOWN_TYPE_FILE, name);
    return -1;
  }
  if (format >= KVBIM_FORMAT_LIMIT || format < KVBIM_FORMAT_OLDEST ||
      (kind == KVBIM_KIND_PACKAGE && format < KVBIM_FORMAT_WIDE)) {
    kverror(ctx, KVMSG_82_WRONG_BIM_FORMAT_VERSION, format, KVBIM_FORMAT, name);
    return -1;
  }
  const uint32_t flags = hdr->f[KVBIM_H_FLAGS];
  if (flags >= KVBIM_F_LIMIT) {
    kverror(ctx, KVMSG_89_BIM_FILE_REQUIRING_UNSUPPORTED, name);
    return -1;
  }
  // Only mode 2 insists on a signature; in mode 1 an unsigned file goes on without one.
  if (st->sigmode == 2 && !(flags & KVBIM_F_SIGNED)) {
    kverror(ctx, KVMSG_91_SIGNATURE_VERIFICATION_ERROR, tr("bim file not signed"));
    kverror(ctx, KVMSG_83_BIM_FILE_CANNOT_LOAD, name);
    return -1;
  }
  // Adds up the words before the check word modulo 2^32, so 0xffffffff + 2 gives 1; absent fields
  // add 0. The sum also feeds the mask value, the digest salt choice and the session below.
  uint32_t sum = 0;
  for (int f = 0; f < KVBIM_H_CHECK; ++f) sum += hdr->f[f];
  st->sum = sum;
  int value = static_cast<int>(kvbim_maskvalue(sum, hdr->f[KVBIM_H_DATE], hdr->f[KVBIM_H_TIME]));
  char *err = nullptr;
  kvbim_extn(ctx, &st->bf, 0, nullptr, 0, &value, &err);
  st->maskpos = st->bf.maskstart;
  // A length of 0 doubles as the switch: kvbimblock and kvbimgetbytes then hand the decoder a null
  // mask.
  st->bf.masklen = (flags & KVBIM_F_COMPRESSED) ? KV_BIM_MASK_SIZE : 0;
  st->bf.digestsaltsel = kvbim_digestsaltsel(sum);
  st->bf.session = sum;
  if (st->sigmode != 0 && (flags & KVBIM_F_SIGNED)) {
    int ignored = 0;
    if (kvbim_extn(ctx, &st->bf, 3, nullptr, 0, &ignored, &err) != 0) {
      kverror(ctx, KVMSG_91_SIGNATURE_VERIFICATION_ERROR, err ? err : "?");
      kverror(ctx, KVMSG_83_BIM_FILE_CANNOT_LOAD, name);
      return -1;
    }
  }
  if (!header_word(ctx, st, &hdr->f[KVBIM_H_CHECK])) return -2;
  if (hdr->f[KVBIM_H_CHECK] != sum) {
    kverror(ctx, KVMSG_88_BIM_FILE_CORRUPTED, name);
    return -1;
  }
  // The date counts days and the time milliseconds: date 2 and time 1500 give 172800 + 1 = 172801.
  // The date is widened first because in 32 bits the product would wrap from day 49711 on.
  hdr->timestamp = static_cast<int64_t>(hdr->f[KVBIM_H_DATE]) * 86400 + hdr->f[KVBIM_H_TIME] / 1000;
  return format | static_cast<int>(kind << KVBIM_KIND_SHIFT);
}

}  // extern "C"

// Walks pairs of a control word and a key block until a control word exceeds KVBIM_KEY_LAST,
// trying each block whose identifier matches the reader's key, then reads the length word that
// follows. The control words obey the swapped argument but that last word obeys st->swapped, so
// both must agree, as they do in kvbimkeys.
extern "C" KAVRI_EXPORT int kvstrbimdec(kvexecctx *ctx, int swapped, kvbimstate *st, unsigned char *keyout,
                                        const char *keyin, void *work) {
  (void)work;  // blocks are read into a buffer of their own
  char *err = nullptr;
  int ignored = 0;
  bool first = true, found = false, havekey = false;
  unsigned char keyid[KVBIM_KEY_IDLEN] = {};
  // Block lengths are masked with KVBIM_KEY_LENMASK, so the longest one fits.
  unsigned char block[KVBIM_KEY_LENMASK + 1];
  unsigned control = 0;
  const auto decrypt_error = [&](const char *text) {
    kverror(ctx, KVMSG_93_DECRYPTION_ERROR, text ? text : "?");
    return -1;
  };
  const auto short_read = [&] {
    kverror(ctx, KVMSG_88_BIM_FILE_CORRUPTED, st->bf.filename);
    return -1;
  };
  do {
    unsigned char cw[2];
    if (!read_exact(ctx, st, cw, 2)) return short_read();
    // Bytes 12 34 (hex) give 0x3412 in a plain file and 0x1234 in a swapped one.
    control = swapped ? (cw[0] << 8 | cw[1]) : (cw[1] << 8 | cw[0]);
    const unsigned length = control & KVBIM_KEY_LENMASK;
    if (first) {
      const int keykind = static_cast<int>((control >> KVBIM_KEY_KINDSHIFT) & 3);
      if (kvbim_extn(ctx, &st->bf, 9, nullptr, keykind == 1, &ignored, &err) != 0) return decrypt_error(err);
      if (length > 0) {
        // The reader's private key: the one named, else the default one (kvssl's
        // ssl_privkey, or personal.key in its ssl_dir), so that a file written for the
        // reader's key loads without naming it and a package compiles against. The key
        // name in the first word of the buffer, the identifier written over it.
        const char *keyname = keyin ? keyin : "";
        unsigned char lookup[sizeof(char *) + KVBIM_KEY_IDLEN + 64] = {};
        std::memcpy(lookup, &keyname, sizeof keyname);
        // A failed lookup is not an error yet: the remaining blocks must still be consumed, and
        // the outcome is settled after the loop.
        if (kvbim_extn(ctx, &st->bf, 10, lookup, 0, &ignored, &err) == 0) {
          std::memcpy(keyid, lookup, KVBIM_KEY_IDLEN);
          havekey = true;
        }
      }
      first = false;
    }
    if (!read_exact(ctx, st, block, length)) return short_read();
    // Runs for every block, even once a key is found, because skipping one would leave the mask
    // position wrong for what follows.
    kvbimunmask(block, static_cast<int>(length), st);
    // The length test guards the comparison: a shorter block would leave stale or unset bytes in
    // the buffer. If operation 11 fails, found stays false and a later block can still match.
    if (!found && havekey && length >= KVBIM_KEY_IDLEN && std::memcmp(block, keyid, KVBIM_KEY_IDLEN) == 0 &&
        kvbim_extn(ctx, &st->bf, 11, block, static_cast<int>(length), &ignored, &err) == 0)
      found = true;
  } while (control <= KVBIM_KEY_LAST);
  // Without a usable block, KVBIM_KEY_FAIL in the last control word ends in an error whose text
  // depends on whether a private key was found. Otherwise the caller's key text is tried through
  // operation 12.
  if (!found) {
    if (control & KVBIM_KEY_FAIL)
      return decrypt_error(
          tr(havekey ? "encryption key could not be decoded with provided private key" : "private key not found"));
    if (kvbim_extn(ctx, &st->bf, 12, const_cast<char *>(keyin ? keyin : ""), 0, &ignored, &err) != 0)
      return decrypt_error(err);
  }
  // Depends on the lookup alone, so the identifier is also handed out when the key came from
  // operation 12.
  if (keyout && havekey) std::memcpy(keyout, keyid, KVBIM_KEY_IDLEN);
  uint32_t length = 0;
  if (!header_word(ctx, st, &length)) return short_read();
  kvbim_extn(ctx, &st->bf, 13, nullptr, static_cast<int>(std::min<uint32_t>(length, INT32_MAX)), &ignored, &err);
  return 0;
}

void kvbimkeys(kvloadstate *ls, kvfilerec *fr) {
  if (kvstrbimdec(ls->ctx, fr->st.swapped, &fr->st, nullptr, ls->keydata, nullptr) != 0) throw kvloadfail{};
}

void kvbimend(kvloadstate *ls, kvfilerec *fr, bool complete) {
  kvexecctx *ctx = ls->ctx;
  kvbimstate *st = &fr->st;
  const char *name = st->bf.filename;
  const bool check = (ls->options & (KVBIM_O_CHECK | KVBIM_O_VERIFY)) != 0;
  const bool verify = (ls->options & KVBIM_O_VERIFY) != 0;
  if (fr->hdr.f[KVBIM_H_FLAGS] & KVBIM_F_ENCRYPTED) fr->cb.security |= KVCB_ENCRYPTED;
  if (!complete) {
    if (!verify) kvloadabort(ctx, KVMSG_88_BIM_FILE_CORRUPTED, name);
    kverror(ctx, KVMSG_91_SIGNATURE_VERIFICATION_ERROR, tr("model not signed"));
  } else {
    // Taken before the next four bytes are read, so the signature word lies beyond this mark.
    st->bf.signend = st->position;
    unsigned char w[4];
    kvbimread(ls, fr, w, 4);
    // Zero reads the same in either byte order and means there is no signature block. Otherwise
    // two bytes hold the length and two already belong to the block: 00 01 aa bb in a plain file
    // means 256 bytes, starting aa bb, with 254 still to read.
    if (le32(w) != 0) {
      if (!(fr->hdr.f[KVBIM_H_FLAGS] & KVBIM_F_SIGNED)) kvloadabort(ctx, KVMSG_88_BIM_FILE_CORRUPTED, name);
      const int length = st->swapped ? (w[0] << 8 | w[1]) : (w[1] << 8 | w[0]);
      // Below 2 the length - 2 passed on would turn into a huge unsigned count; the upper limit
      // keeps the block within its buffer.
      if (length < 2 || length >= KVBIM_SIGN_LIMIT) kvloadabort(ctx, KVMSG_88_BIM_FILE_CORRUPTED, name);
      unsigned char block[KVBIM_SIGN_LIMIT];
      block[0] = w[2];
      block[1] = w[3];
      kvbimread(ls, fr, block + 2, static_cast<uint64_t>(length - 2));
      // Needs the two bytes from w in place first, since the mask covers the whole block. It
      // carries on from the position the key blocks left, if there were any.
      kvbimunmask(block, length, st);
      std::memcpy(fr->cb.signer, block, static_cast<size_t>(std::min(length, KVBIM_SIGNER_IDLEN)));
      fr->cb.security |= KVCB_SIGNED;
      if (check && st->bf.signctx) {
        int verdict = 0;
        char *err = nullptr;
        kvbim_extn(ctx, &st->bf, 4, block, length, &verdict, &err);
        // Verdict 0, also the initial value, aborts in either checking mode. 1 marks the block
        // verified; other values mark it unverified and abort only under KVBIM_O_VERIFY.
        if (verdict == 0) kvloadabort(ctx, KVMSG_88_BIM_FILE_CORRUPTED, name);
        if (verdict == 1) {
          fr->cb.security |= KVCB_VERIFIED;
        } else {
          fr->cb.security |= KVCB_UNVERIFIED;
          if (verify) kvloadabort(ctx, KVMSG_91_SIGNATURE_VERIFICATION_ERROR, err ? err : "?");
        }
      }
    }
    // Noted before the digest is read, because kvbimread moves the position past it.
    st->bf.digestend = st->position;
    kvbimread(ls, fr, st->bf.expdigest, KVBIM_DIGEST_SIZE);
  }
  unsigned char extra;
  // Reads directly, as the end of the file is the normal case here; an extra byte brings a message
  // but does not fail the load.
  if (kvread_bytes(ctx, &extra, 1) > 0) kverror(ctx, KVMSG_85_TRAILING_DATA_END_FILE, name);
  // Cleared before closing, so the flag is already 0 when a failed close throws.
  ls->opened = 0;
  if (kvclosefile(ctx, F_INPUT) != 0) kvloadabort(ctx, KVMSG_88_BIM_FILE_CORRUPTED, name);
}

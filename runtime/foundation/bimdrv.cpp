// The "!bim" driver and the BIM extension bridge. The driver wraps the real file of a
// BIM file: it keeps the MD5 digest of the bytes (closed by the mask and a salt) and
// writes it as the trailer or compares it, feeds the signed range to the cryptography
// module and runs its cipher over the cipher range, in place, as the bytes pass.
// Records are reached only through the registry of records the runtime was given
// (kvbim_register), never through an address written in a name.
// Not for: the BIM format (reader, writer) or the cryptography itself (kvssl).
#include "runtime/foundation/bimdrv.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "kvda_const.h"
#include "kvssl.h"
#include "runtime/exec/bimdefs.h"  // upward: the BIM format owns the salts and masks the driver applies
#include "runtime/exec/dsomgr.h"   // upward: signatures and ciphers come from kvssl, opened by the module manager
#include "runtime/foundation/drv_file.h"
#include "runtime/foundation/iodrv.h"
#include "runtime/foundation/kvstate.h"
#include "runtime/foundation/md5.h"
#include "runtime/foundation/stream.h"

namespace {

constexpr const char *kSslModule = "kvssl";
constexpr int kCipherStep = 2048;

// ---- Registry of records ----

// Records registered and not yet opened. REQUIRES: main lock held.
std::unordered_set<const kvbimfile *> &live_records() {
  static auto *records = new std::unordered_set<const kvbimfile *>;  // outlives static destructors
  return *records;
}

// Registers the driver beside the built-in ones, once per start of the runtime.
void ensure_driver() {
  kvregbuiltindrv();
  kviodrv *drv = kvfinddriver(nullptr, kvbimdrivers[0].name);
  if (drv)
    kvreleasedrv(drv);
  else
    kvregiodrvdefs(nullptr, nullptr, kvbimdrivers);
}

// The record named by "0x" and hexadecimal digits, taken out of the registry; null
// when the text is malformed or names no registered record.
kvbimfile *take_record(const char *fname) {
  if (std::strncmp(fname, "0x", 2) != 0) return nullptr;
  const char *digits = fname + 2;
  size_t n = std::strlen(digits);
  if (n == 0 || n > 16 || std::strspn(digits, "0123456789abcdefABCDEF") != n) return nullptr;
  auto *bf = reinterpret_cast<kvbimfile *>(static_cast<uintptr_t>(std::strtoull(digits, nullptr, 16)));
  kvst_mainlock lock(true);
  return live_records().erase(bf) ? bf : nullptr;
}

// ---- The cryptography module ----

// The published table of kvssl while a reference is held; one runtime-wide pointer.
std::atomic<const kvssl_table *> ssl_table{nullptr};

void store_error(char **err, const char *text) {
  if (err) *err = const_cast<char *>(kvst_tr(text));
}

const kvssl_table &ssl() { return *ssl_table.load(); }

// Opens kvssl and remembers its table: true, or false with "failed to load kvssl".
bool open_ssl(kvexecctx *ctx, char **err) {
  kvst_mainlock lock(true);
  int any = 0;
  kvdsorec *m = kvopendso(ctx, kSslModule, &any);
  void *table = nullptr;
  if (m) kvgetdsoctxcell(nullptr, m, &table);
  const auto *entries = static_cast<const kvssl_table *>(table);
  const bool complete = entries && entries->signstart && entries->signadd && entries->signend && entries->cryptstart &&
                        entries->cryptwrapkey && entries->cryptrun && entries->cryptloadkey && entries->cryptunwrap &&
                        entries->cryptpwdkey && entries->cryptend;
  if (!complete) {
    if (m) kvclosedso(kSslModule);
    store_error(err, "failed to load kvssl");
    return false;
  }
  if (ssl_table.load() != entries) ssl_table.store(entries);
  return true;
}

void release_ssl() { kvclosedso(kSslModule); }

// Discards the contexts still open (the file closes early) and their references.
void discard_contexts(kvexecctx *ctx, kvbimfile *bf) {
  char *ignored = nullptr;
  if (bf->signctx) {
    ssl().signend(ctx, bf->signctx, nullptr, 0, nullptr, &ignored);
    bf->signctx = nullptr;
    release_ssl();
  }
  if (bf->cipherctx) {
    ssl().cryptend(ctx, bf->cipherctx, 0, &ignored);
    bf->cipherctx = nullptr;
    release_ssl();
  }
}

// ---- Ranges of the last block read ----

struct Span {
  int offset;  // in the block
  int length;
};

// The part of the last block that lies between the file positions [from, to).
Span block_part(const kvbimfile *bf, int from, int to) {
  const int start = bf->bytesread - bf->lastlen;
  const int lo = std::max(start, from), hi = std::min(bf->bytesread, to);
  return hi > lo ? Span{lo - start, hi - lo} : Span{0, 0};
}

// Runs `fn` over the last block as it was delivered: its first byte put back as
// saved (the stream layer clears it before each read), then restored.
template <typename F>
void with_delivered_block(kvbimfile *bf, F fn) {
  if (bf->lastlen <= 0) return;
  const unsigned char current = bf->lastblock[0];
  bf->lastblock[0] = bf->savedbyte;
  fn();
  bf->lastblock[0] = current;
}

void sign_last_block(kvexecctx *ctx, kvbimfile *bf) {
  if (!bf->signctx) return;
  with_delivered_block(bf, [&] {
    Span s = block_part(bf, bf->signstart, bf->signend);
    if (s.length > 0) ssl().signadd(ctx, bf->signctx, bf->lastblock + s.offset, s.length);
  });
}

// Digests (and signs) the last block, which is then done with.
void digest_last_block(kvexecctx *ctx, kvbimfile *bf) {
  with_delivered_block(bf, [&] {
    Span d = block_part(bf, INT_MIN, bf->digestend);
    kvmd5_update(&bf->digest, bf->lastblock + d.offset, static_cast<size_t>(d.length));
  });
  sign_last_block(ctx, bf);
  bf->lastlen = 0;
}

// Deciphers the part of the last block inside the cipher range: 0, or -1.
int decipher_last_block(kvexecctx *ctx, kvbimfile *bf) {
  Span c = block_part(bf, bf->cipherstart, bf->cipherend);
  if (!bf->cipherctx || c.length <= 0) return 0;
  if (ssl().cryptrun(ctx, bf->cipherctx, bf->lastblock + c.offset, c.length) != 0) return -1;
  if (c.offset == 0) bf->savedbyte = bf->lastblock[0];
  return 0;
}

// The digest of the file: the bytes so far, the mask when it takes part, the salt.
void finish_digest(kvbimfile *bf, unsigned char out[KV_MD5_SIZE]) {
  if (bf->masklen > 0) kvmd5_update(&bf->digest, bf->mask, std::min(bf->masklen, KV_BIM_MASK_SIZE));
  kvmd5_update(&bf->digest, kvbim_digest_salt(bf->digestsaltsel), KV_BIM_SALT_SIZE);
  kvmd5_final(&bf->digest, out);
}

// ---- The driver ----

// True when the current stream of the direction is the real file below `bf`'s stream
// (and not that stream itself, which it would be once the real file went away).
bool real_file_current(kvexecctx *ctx, const kvbimfile *bf, bool output) {
  kvstream *s = kvst_pick(kvst_setof(ctx), output ? F_OUTPUT : 0);
  return s && s->handle != bf;
}

// Runs access(), which reaches the real file at path; a file directly in a module
// directory is reached as the trusted context while restrictions are set, so that
// packages beside the modules load.
template <typename Access>
auto as_bim_reader(kvexecctx *ctx, const char *path, Access access) {
  if (kvintdefs.restrictions == 0 || ctx == nullptr || ctx == kvintdefs.trustedctx || !kvbim_inmoddir(path))
    return access();
  kvst_mainlock lock(true);
  kvexecctx *saved = kvintdefs.trustedctx;
  kvintdefs.trustedctx = ctx;
  auto result = access();
  kvintdefs.trustedctx = saved;
  return result;
}

int open_real_file(kvexecctx *ctx, kvbimfile *bf, int mode) {
  return as_bim_reader(ctx, bf->filename, [&] { return kvopenfile(ctx, mode, bf->filename); });
}

void *bim_open(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  const int mode = info->mode;
  info->mode |= F_SILENT;  // failures are the real file's to report
  kvbimfile *bf = take_record(fname);
  if (!bf || !bf->filename || open_real_file(ctx, bf, mode) < 0) return nullptr;
  kvmd5_init(&bf->digest);
  bf->digestend = bf->signstart = bf->signend = bf->cipherstart = bf->cipherend = INT_MAX;
  bf->bytesread = 0;
  bf->lastblock = nullptr;
  bf->lastlen = 0;
  return bf;
}

int bim_read(kvexecctx *ctx, void *handle, char *buffer, int size) {
  auto *bf = static_cast<kvbimfile *>(handle);
  digest_last_block(ctx, bf);
  if (!real_file_current(ctx, bf, false)) return -1;
  int n = kvread_bytes(ctx, buffer, static_cast<unsigned>(std::max(size, 0)));
  if (n <= 0) return n;
  if (n > INT_MAX - bf->bytesread) return -1;  // file positions are ints
  bf->bytesread += n;
  bf->lastblock = reinterpret_cast<unsigned char *>(buffer);
  bf->lastlen = n;
  bf->savedbyte = bf->lastblock[0];
  return decipher_last_block(ctx, bf) == 0 ? n : -1;
}

// Enciphers a copy of the bytes (the caller's buffer stays as given) and writes it.
int write_enciphered(kvexecctx *ctx, kvbimfile *bf, const char *data, int length) {
  unsigned char chunk[kCipherStep];
  for (int done = 0; done < length;) {
    int n = std::min(length - done, kCipherStep);
    std::memcpy(chunk, data + done, static_cast<size_t>(n));
    if (ssl().cryptrun(ctx, bf->cipherctx, chunk, n) != 0) return -1;
    if (kvwrite_bytes(ctx, chunk, n) != 0) return 0;
    done += n;
  }
  return 1;
}

int bim_write(kvexecctx *ctx, void *handle, const char *data, int length) {
  auto *bf = static_cast<kvbimfile *>(handle);
  if (length <= 0) return 1;
  if (!real_file_current(ctx, bf, true)) return 0;
  kvmd5_update(&bf->digest, data, static_cast<size_t>(length));
  if (bf->signctx) ssl().signadd(ctx, bf->signctx, data, length);
  if (bf->cipherctx && bf->cipherstart != 0) return write_enciphered(ctx, bf, data, length);
  return kvwrite_bytes(ctx, data, length) == 0 ? 1 : 0;
}

int bim_close(kvexecctx *ctx, void *handle, int flags) {
  auto *bf = static_cast<kvbimfile *>(handle);
  const bool output = (static_cast<unsigned>(flags) & kvst_outkinds) != 0;
  discard_contexts(ctx, bf);
  const bool real = real_file_current(ctx, bf, output);
  unsigned char digest[KV_MD5_SIZE];
  if (output) {
    finish_digest(bf, digest);
    if (!real) return -1;
    int written = kvwrite_bytes(ctx, digest, KV_MD5_SIZE);
    int closed = kvclosefile(ctx, F_OUTPUT);
    return closed != 0 ? closed : written;
  }
  if (real) kvclosefile(ctx, F_INPUT);
  digest_last_block(ctx, bf);
  finish_digest(bf, digest);
  return std::memcmp(digest, bf->expdigest, KV_MD5_SIZE) != 0 ? 1 : 0;
}

kviodrvop bim_ops[] = {
    {KVIODRV_OPEN, kvdrv_op(bim_open)},
    {KVIODRV_CLOSE, kvdrv_op(bim_close)},
    {KVIODRV_READ, kvdrv_op(bim_read)},
    {KVIODRV_WRITE, kvdrv_op(bim_write)},
    {KVIODRV_END, nullptr},
};

// ---- The bridge ----

struct Call {
  kvexecctx *ctx;
  kvbimfile *bf;
  void *arg;
  int number;
  int *result;
  char **err;
};

// A step asked out of order (no context of its kind, or one already running).
int out_of_order(const Call &c, int failure) {
  store_error(c.err, "internal error");
  return failure;
}

// The byte position of the current input (its column counts bytes).
int input_position(kvexecctx *ctx) {
  kvstream *s = kvst_setof(ctx)->curin;
  return s ? s->column : 0;
}

// The key name in the first word of a buffer.
const char *key_name_in(const void *buffer) {
  const char *name;
  std::memcpy(&name, buffer, sizeof name);
  return name;
}

int start_signature(const Call &c, int mode, const char *keyfile) {
  if (c.bf->signctx) return out_of_order(c, 1);
  if (!open_ssl(c.ctx, c.err)) return 1;
  c.bf->signctx = ssl().signstart(c.ctx, mode, keyfile, c.bf->session, c.err);
  if (!c.bf->signctx) {
    release_ssl();
    return 1;
  }
  if (mode == 1) c.bf->signstart = input_position(c.ctx);
  return 0;
}

// Passes the bytes the writer's stream still holds to the driver, so that a range
// ended now covers everything written before.
void flush_writer(const Call &c) {
  kvstream *s = kvst_setof(c.ctx)->curout;
  if (s && s->handle == c.bf) kvwrite_flush(c.ctx);
}

// Ends the signature or verification; entry 12's result.
int end_signature(const Call &c, const char *keyname) {
  int r = ssl().signend(c.ctx, c.bf->signctx, c.arg, c.number, keyname, c.err);
  c.bf->signctx = nullptr;
  release_ssl();
  return r;
}

int start_cipher(const Call &c, int mode, const char *key) {
  if (c.bf->cipherctx) return out_of_order(c, 1);
  if (!open_ssl(c.ctx, c.err)) return 1;
  c.bf->cipherctx = ssl().cryptstart(c.ctx, mode, key, c.number, c.bf->session, c.err);
  if (!c.bf->cipherctx) {
    release_ssl();
    return 1;
  }
  if (mode == 0) c.bf->cipherstart = 0;  // the writer switches enciphering on
  return 0;
}

int wrap_key(const Call &c, int ownkey) {
  int n = ssl().cryptwrapkey(c.ctx, c.bf->cipherctx, key_name_in(c.arg), ownkey, c.arg, c.number, c.err);
  if (n < 0) return -1;
  *c.result = n;
  return 0;
}

int end_cipher(const Call &c) {
  flush_writer(c);
  int r = ssl().cryptend(c.ctx, c.bf->cipherctx, 1, c.err);
  c.bf->cipherctx = nullptr;
  release_ssl();
  return r;
}

int set_cipher_range(const Call &c) {
  const int start = input_position(c.ctx);
  c.bf->cipherstart = start;
  c.bf->cipherend =
      static_cast<int>(std::min<long long>(INT_MAX, static_cast<long long>(start) + std::max(c.number, 0)));
  decipher_last_block(c.ctx, c.bf);
  return 0;
}

int unknown_operation(const Call &c) {
  store_error(c.err, "internal error");
  kverror(c.ctx, KVMSG_2_GENERAL_ERROR, "bimextn", "what?");
  return 1;
}

// Steps that need a running signature (2, 4) or cipher (6 to 8, 10 to 12).
bool needs_signature(int op) { return op == 2 || op == 4; }
bool needs_cipher(int op) { return (op >= 6 && op <= 8) || (op >= 10 && op <= 12); }
// Steps that fill the result cell (op 0 reads it).
bool needs_result(int op) { return op == 0 || op == 2 || op == 4 || op == 6 || op == 7; }

int run_operation(const Call &c, int op) {
  kvbimfile *bf = c.bf;
  switch (op) {
    case 0:
      kvbim_makemask(static_cast<uint32_t>(*c.result), bf->mask, &bf->maskstart);
      return 0;
    case 1:
      return start_signature(c, 0, static_cast<const char *>(c.arg));
    case 2:
      flush_writer(c);
      *c.result = end_signature(c, nullptr);
      return *c.result > 0 ? 0 : 1;
    case 3:
      return start_signature(c, 1, nullptr);
    case 4:
      sign_last_block(c.ctx, bf);
      *c.result = end_signature(c, bf->verifkey);
      return 0;
    case 5:
      return start_cipher(c, 0, static_cast<const char *>(c.arg));
    case 6:
      return wrap_key(c, 1);
    case 7:
      return wrap_key(c, 0);
    case 8:
      return end_cipher(c);
    case 9:
      return start_cipher(c, 1, nullptr);
    case 10:
      return ssl().cryptloadkey(c.ctx, bf->cipherctx, key_name_in(c.arg), c.arg, c.err);
    case 11:
      return ssl().cryptunwrap(c.ctx, bf->cipherctx, c.arg, c.number, bf->session, c.err);
    case 12:
      return ssl().cryptpwdkey(c.ctx, bf->cipherctx, static_cast<const char *>(c.arg), bf->session, c.err);
    case 13:
      return set_cipher_range(c);
    default:
      return unknown_operation(c);
  }
}

}  // namespace

kviodrvdef kvbimdrivers[] = {
    {"!bim", bim_ops},
    {nullptr, nullptr},
};

int kvbim_inmoddir(const char *path) {
  if (!path) return 0;
  kvst_mainlock lock(true);
  kvbuilddsopath();
  for (kvpathnode *node = kvintdefs.dsopath; node; node = node->next) {
    size_t n = std::strlen(node->dir);
    while (n > 1 && node->dir[n - 1] == '/') --n;
    if (std::strncmp(path, node->dir, n) != 0 || path[n] != '/') continue;
    const char *rest = path + n + 1;
    if (*rest && !std::strchr(rest, '/') && !std::strstr(rest, "..")) return 1;
  }
  return 0;
}

extern "C" {

KAVRI_EXPORT int64_t kvbim_filesize(kvexecctx *ctx, const char *path) {
  return as_bim_reader(ctx, path, [&] { return kvfsize(ctx, path); });
}

KAVRI_EXPORT int kvbim_register(kvbimfile *bf, char *name, int size) {
  if (!bf || !name || size <= 0) return -1;
  int n = std::snprintf(name, static_cast<size_t>(size), "!bim:%#lx",
                        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(bf)));
  if (n < 0 || n >= size) return -1;
  kvst_mainlock lock(true);
  ensure_driver();
  live_records().insert(bf);
  return 0;
}

KAVRI_EXPORT void kvbim_unregister(kvbimfile *bf) {
  kvst_mainlock lock(true);
  live_records().erase(bf);
}

KAVRI_EXPORT int kvbim_extn(kvexecctx *ctx, kvbimfile *bf, int op, void *arg, int number, int *result, char **err) {
  Call c{ctx, bf, arg, number, result, err};
  if (op < 0 || op > 13) return unknown_operation(c);
  const int failure = op == 6 || op == 7 ? -1 : 1;
  if (!bf || (needs_result(op) && !result)) return out_of_order(c, failure);
  if (needs_signature(op) && !bf->signctx) return out_of_order(c, failure);
  if (needs_cipher(op) && !bf->cipherctx) return out_of_order(c, failure);
  return run_operation(c, op);
}

}  // extern "C"

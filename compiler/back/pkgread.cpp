// Package BIM reading: a package named by `uses` or `imports` (or required by an
// imported package) is found through the BIM prefixes and the module directories, read
// whole into a package record (strings, data blocks, code, symbol records), and its
// public contents are declared in the model: namespace, required modules, constants,
// record types, variables and routines. An imported package is kept for linking; a used
// one becomes a run-time dependency listed in "!pkglst".
#include "compiler/back/pkgread.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/back/compdrv.h"
#include "compiler/front/mcbuild.h"
#include "compiler/front/mcdecl.h"
#include "compiler/front/mcmodimport.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcprogmodel.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mctypes.h"
#include "runtime/exec/bimload.h"

namespace {

struct PkgState {
  pkgrec *stored = nullptr;           // imported packages, newest first
  std::vector<const char *> pending;  // packages named by `uses`
  std::vector<const char *> reading;  // packages being imported (their own requirements)
  std::string prefixtext;             // BIM prefixes of the compilation, "||" between them
};

PkgState &state() {
  static PkgState s;
  return s;
}

uint32_t swap32(uint32_t w) { return __builtin_bswap32(w); }

// Reading the opened file: every failure is one structural error.
struct Reader {
  kvbimstate *st;
  bool swapped;
  bool coded;
  bool failed = false;

  void bytes(void *out, uint64_t n, bool blockcoded = false) {
    if (!failed && kvbimgetbytes(kvmcs.ctx, st, out, n, blockcoded && coded ? 1 : 0) != 0) failed = true;
  }
  uint32_t word() {
    uint32_t w = 0;
    bytes(&w, 4);
    return swapped ? swap32(w) : w;
  }
};

// Payload words of a symbol record by its kind word (-1: unknown structure).
int payload_words(uint32_t kind, Reader &r, uint32_t *first) {
  switch (kind & MCK_STRUCTMASK) {
    case STRUCT_CONST:
      switch (kind & MCK_TYPEMASK) {
        case MCT_INT:
        case MCT_BOOL:
        case MCT_STRING:
          return 1;
        case MCT_REAL:
        case MCT_NONE:
          return 2;
        default:
          return -1;
      }
    case STRUCT_REF:
    case STRUCT_SET:
    case STRUCT_LIST:
    case MCK_INDEX:
    case STRUCT_NATTYPE:
      return 1;
    case STRUCT_ARRAY:
      return (kind & MCK_SCOPEMASK) ? 1 : 2;
    case STRUCT_ROUTINE:
      return 3;
    case MCK_METALIST:
      return 2;
    case STRUCT_USRTYPE:
      *first = r.word();
      switch (*first & MCK_STRUCTMASK) {
        case STRUCT_ARRAY:
        case STRUCT_UNION:
        case STRUCT_PROBLEM:
          return 2;
        case STRUCT_RECORD:
          return 3;
        default:
          return 1;
      }
    default:
      return -1;
  }
}

void bimerror(const pkgrec *p) { compinterr(MCMSG_83_BIM_FILE_CANNOT_LOADED, p->file); }

// The data blocks: constant data first, then pointer items, in file order.
bool read_blocks(pkgrec *p, Reader &r, int64_t filesize) {
  p->nblocks = p->hdr[KVBIM_H_NBDATABLKS];
  if (p->nblocks > static_cast<uint64_t>(filesize) / 8) return false;
  p->blocks = static_cast<pkgblk *>(mcalloc(sizeof(pkgblk) * (p->nblocks + 1)));
  uint32_t cst = 0, ptr = 0;
  for (uint32_t i = 0; i < p->nblocks && !r.failed; ++i) {
    pkgblk &b = p->blocks[i];
    b.kind = r.word();
    b.count = r.word();
    uint64_t itemsize;
    switch (b.kind) {
      case KVBIM_BLK_BYTES:
        itemsize = 1;
        break;
      case KVBIM_BLK_INTS:
      case KVBIM_BLK_STRREFS:
      case KVBIM_BLK_REFS:
        itemsize = 4;
        break;
      case KVBIM_BLK_REALS:
        itemsize = 8;
        break;
      default:
        return false;
    }
    const uint64_t bytes = itemsize * b.count;
    if (bytes > static_cast<uint64_t>(filesize)) return false;
    b.data = mcalloc(bytes + 8);
    r.bytes(b.data, bytes);
    if (r.swapped && itemsize == 4)
      for (uint32_t k = 0; k < b.count; ++k)
        static_cast<uint32_t *>(b.data)[k] = swap32(static_cast<uint32_t *>(b.data)[k]);
    if (r.swapped && itemsize == 8)
      for (uint32_t k = 0; k < b.count; ++k) {
        auto *q = static_cast<uint64_t *>(b.data) + k;
        *q = __builtin_bswap64(*q);
      }
    b.pointers = b.kind == KVBIM_BLK_STRREFS || b.kind == KVBIM_BLK_REFS;
    if (b.pointers) {
      b.offset = ptr;
      ptr += 4 * b.count;
    } else {
      if (b.kind == KVBIM_BLK_REALS && cst % 8) cst += 4;
      b.offset = cst;
      cst += b.kind == KVBIM_BLK_BYTES ? (b.count + 3) / 4 * 4 : static_cast<uint32_t>(bytes);
    }
  }
  return !r.failed && cst == p->hdr[KVBIM_H_CONSTBYTES] && ptr / 4 == p->hdr[KVBIM_H_CONSTPTRS];
}

bool read_code(pkgrec *p, Reader &r, int format, int64_t filesize) {
  const uint32_t bytes = p->hdr[KVBIM_H_CODEBYTES];
  if (bytes % 4 || bytes / 8 > static_cast<uint64_t>(filesize)) return false;
  p->ncode = bytes / 4;
  p->code = static_cast<uint32_t *>(mcalloc(bytes + 4));
  r.bytes(p->code, bytes, true);
  if (r.failed) return false;
  if (r.swapped && kvrevcdblk(p->code, p->ncode) != 0) return false;
  if (format > KVBIM_FORMAT && kvchkcdblk(p->code, p->ncode, format) != 0) return false;
  if (format < 7004) kvfixdatainst(p->code, bytes);
  return true;
}

bool read_symbols(pkgrec *p, Reader &r, int64_t filesize) {
  p->nsyms = p->hdr[KVBIM_H_NBSYMBOLS];
  if (p->nsyms > static_cast<uint64_t>(filesize) / 8) return false;
  p->syms = static_cast<pkgsymrec *>(mcalloc(sizeof(pkgsymrec) * (p->nsyms + 1)));
  bool inmeta = true;
  for (uint32_t i = 0; i < p->nsyms && !r.failed; ++i) {
    pkgsymrec &s = p->syms[i];
    bool ok = true;
    s.name = pkgstring(p, r.word(), &ok);
    s.kind = r.word();
    if (!ok || !s.name || r.failed) return false;
    int k = 0;
    const int n = payload_words(s.kind, r, &s.w[0]);
    if (n < 0) return false;
    if ((s.kind & MCK_STRUCTMASK) == STRUCT_USRTYPE) k = 1;
    for (; k < n; ++k) s.w[k] = r.word();
    if (inmeta && s.name[0] == '!' && (s.kind & MCK_STRUCTMASK) == MCK_METALIST)
      p->nmeta = i + 1;
    else
      inmeta = false;
  }
  return !r.failed;
}

// The signature block: under option V or T verified through the runtime (the
// cryptography module). 0 ok, -1 malformed, 1 refused after its message.
int check_signature(pkgrec *p, Reader &r, const unsigned char w[4]) {
  if (!(p->hdr[KVBIM_H_FLAGS] & KVBIM_F_SIGNED)) return -1;
  const int length = r.swapped ? (w[0] << 8 | w[1]) : (w[1] << 8 | w[0]);
  if (length < 2 || length >= KVBIM_SIGN_LIMIT) return -1;
  std::vector<unsigned char> block(static_cast<size_t>(length));
  block[0] = w[2];
  block[1] = w[3];
  r.bytes(block.data() + 2, static_cast<uint64_t>(length - 2));
  if (r.failed) return -1;
  kvbimunmask(block.data(), length, r.st);
  if (r.st->sigmode == 0 || !r.st->bf.signctx) return 0;
  int verdict = 0;
  char *err = nullptr;
  kvbim_extn(kvmcs.ctx, &r.st->bf, 4, block.data(), length, &verdict, &err);
  if (verdict == 1) return 0;
  if (verdict == 0)
    compinterr(MCMSG_88_BIM_FILE_CORRUPTED, p->file);
  else
    compinterr(MCMSG_91_SIGNATURE_VERIFICATION_ERROR, err ? err : "?");
  return 1;
}

// The trailer with its signature, the digest, and the close, which checks the digest.
// 0 ok, -1 malformed, 1 refused after a message.
int read_trailer(pkgrec *p, Reader &r, int format) {
  if (format >= 5004) {
    r.st->bf.signend = r.st->position;
    unsigned char w[4];
    r.bytes(w, 4);
    if (r.failed) return -1;
    if (w[0] | w[1] | w[2] | w[3])
      if (const int s = check_signature(p, r, w)) return s;
    r.st->bf.digestend = r.st->position;
    r.bytes(r.st->bf.expdigest, KVBIM_DIGEST_SIZE);
    if (r.failed) return -1;
  }
  unsigned char extra;
  if (kvread_bytes(kvmcs.ctx, &extra, 1) > 0) compinterr(MCMSG_85_TRAILING_DATA_END_FILE, p->file);
  return 0;
}

// The strings: name, tag text, comment, then the table.
bool read_strings(pkgrec *p, Reader &r, const char **tag) {
  const uint32_t bytes = p->hdr[KVBIM_H_STRBYTES];
  if (bytes == 0 || bytes / 8 > static_cast<uint64_t>(r.st->filesize)) return false;
  auto *area = static_cast<char *>(mcalloc(bytes + 1));
  r.bytes(area, bytes, true);
  if (r.failed || area[bytes - 1] != '\0') return false;
  std::vector<const char *> all;
  for (uint32_t at = 0; at < bytes; at += static_cast<uint32_t>(std::strlen(area + at)) + 1) all.push_back(area + at);
  if (all.size() < 3 || all.size() - 3 != p->hdr[KVBIM_H_NBSTRINGS]) return false;
  p->name = mcintern(all[0]);
  *tag = all[1];
  p->nstrings = static_cast<uint32_t>(all.size() - 3);
  p->strings = static_cast<const char **>(mcalloc(sizeof(char *) * (p->nstrings + 1)));
  for (uint32_t i = 0; i < p->nstrings; ++i) p->strings[i] = all[i + 3];
  return p->name != nullptr;
}

// The whole file into the record: 0, -1 after a message.
int read_file(pkgrec *p, kvbimstate *st, bool *notpackage) {
  kvbimhdr hdr{};
  const int r = kvreadbimhdr(kvmcs.ctx, st, &hdr);
  if (r == -2) compinterr(MCMSG_88_BIM_FILE_CORRUPTED, p->file);
  if (r < 0) return -1;
  std::memcpy(p->hdr, hdr.f, sizeof p->hdr);
  if ((static_cast<uint32_t>(r) >> KVBIM_KIND_SHIFT) != KVBIM_KIND_PACKAGE) {
    *notpackage = true;
    return -1;
  }
  const int format = r & static_cast<int>(KVBIM_VERSION_MASK);
  if ((hdr.f[KVBIM_H_FLAGS] & KVBIM_F_ENCRYPTED) &&
      kvstrbimdec(kvmcs.ctx, hdr.swapped, st, nullptr, nullptr, nullptr) != 0)
    return -1;
  Reader rd{st, hdr.swapped != 0, !(hdr.f[KVBIM_H_FLAGS] & KVBIM_F_RAW)};
  const char *tag = nullptr;
  const int64_t size = st->filesize > 0 ? st->filesize : 0;
  if (!read_strings(p, rd, &tag) || !read_blocks(p, rd, size) || !read_code(p, rd, format, size) ||
      !read_symbols(p, rd, size)) {
    bimerror(p);
    return -1;
  }
  if (const int t = read_trailer(p, rd, format)) {
    if (t < 0) bimerror(p);
    return -1;
  }
  p->version = hdr.f[KVBIM_H_KINDVER] & KVBIM_VERSION_MASK;
  kvgetminvers(0, tag, &p->minversion);
  p->dynonly = (hdr.f[KVBIM_H_FLAGS] & KVBIM_F_DYN) != 0;
  if (hdr.f[KVBIM_H_FLAGS] & KVBIM_F_XBIM) kvmcs.compflags |= MCF_KEEPNAMES;
  p->ntypes = hdr.f[KVBIM_H_NBUTYPES] & 0xffff;
  p->typemap = static_cast<uint32_t *>(mcalloc(sizeof(uint32_t) * (p->ntypes + 1)));
  p->nreq = hdr.f[KVBIM_H_NBFWDSYMS];
  p->nautonames = hdr.f[KVBIM_H_NBAUTONAMES];
  if (p->nreq > p->nsyms + 1 || p->nautonames > p->nsyms) {
    bimerror(p);
    return -1;
  }
  p->reqmap = static_cast<kvhte **>(mcalloc(sizeof(kvhte *) * (p->nreq + 1)));
  p->autonames = static_cast<const char **>(mcalloc(sizeof(char *) * (p->nautonames + 1)));
  return 0;
}

bool isfwd(uint32_t ref) { return kvbim_isfwd(ref); }

const char *starts(const char *text, const char *prefix) {
  const size_t n = std::strlen(prefix);
  return std::strncmp(text, prefix, n) == 0 ? text + n : nullptr;
}

// The model's entry of a name of the package (type references renumbered).
kvhte *entry_of(pkgrec *p, const char *name) {
  const char *mapped = maptypnames(p, name);
  return mapped ? nsfindstring(mapped, 1) : nullptr;
}

// A kind word with its user type mapped: false when the type is unknown.
bool mapkind(pkgrec *p, uint32_t *kind) {
  const uint32_t code = *kind & MCK_TYPEMASK;
  if (code < MCT_FIRST) return true;
  const uint32_t mapped = pkgtype(p, code);
  if (!mapped) return false;
  *kind = (*kind & ~MCK_TYPEMASK) | mapped;
  return true;
}

int import_constant(pkgrec *p, pkgsymrec &s, kvhte *e) {
  const uint32_t type = s.kind & MCK_TYPEMASK;
  bool ok = true;
  exprnode *value = nullptr;
  switch (type) {
    case MCT_INT:
      value = mkexp_int(static_cast<int32_t>(s.w[0]));
      break;
    case MCT_BOOL:
      value = s.w[0] ? mkexp_true() : mkexp_false();
      break;
    case MCT_REAL: {
      double d;
      uint64_t bits = uint64_t{s.w[1]} << 32 | s.w[0];
      std::memcpy(&d, &bits, 8);
      value = mkexp_real(d);
      break;
    }
    case MCT_STRING:
      value = mkexp_str(mcintern(pkgstring(p, s.w[0], &ok) ? pkgstring(p, s.w[0], &ok) : ""));
      break;
    default: {  // a named constant set or list
      const char *text = pkgstring(p, s.w[0], &ok);
      if (!ok || !text || e->name[0] == '@') return ok ? 0 : -1;
      const char *mapped = maptypnames(p, text);
      if (!mapped) return -1;
      if (const int status = declpkgsym(p->name, e, s.kind & ~MCK_SCOPEMASK, 0, mapped, 1)) return status;
      // The name shares its group's record: the group is made at the start of the run,
      // so that the model writes the name as the package does, an alias of the group.
      auto *r = (symstruct(e) == STRUCT_SET || symstruct(e) == STRUCT_LIST) ? static_cast<kvmcsetrec *>(e->value.ptr)
                                                                            : nullptr;
      if (r && r->storage == 0 && r->owner && mcnextglobal) mcnextglobal(r->owner, MCT_SLOT);
      return 0;
    }
  }
  if (!ok) return -1;
  if (e->type != 0 && e->type != MCK_UNDEFINED) {
    if (symstruct(e) == STRUCT_CONST && symtype(e) == type) return 0;  // the same constant again
    comperror(MCMSG_302_SYMBOL_CANNOT_DEFINED_REDEFINITION, nsqualname(e, 0), p->name);
    return 1;
  }
  return defconst(e, value, 3);
}

// A record type definition (e null: anonymous): its fields rebuilt in the model.
int import_record(pkgrec *p, pkgsymrec &s, kvhte *e) {
  const uint32_t count = s.w[0] >> KVBIM_DEF_COUNTSHIFT;
  pkgblk *types = s.w[1] ? pkgblock(p, s.w[1]) : nullptr;
  pkgblk *names = s.w[2] ? pkgblock(p, s.w[2]) : nullptr;
  if ((count && (!types || types->count < count || types->kind != KVBIM_BLK_INTS)) ||
      (names && (names->kind != KVBIM_BLK_STRREFS || names->count > count)))
    return -1;
  std::vector<uint32_t> t(count);
  std::vector<const char *> n(count, nullptr);
  for (uint32_t i = 0; i < count; ++i) {
    t[i] = static_cast<uint32_t *>(types->data)[i];
    if (!mapkind(p, &t[i])) return -1;
    bool ok = true;
    if (names && i < names->count) n[i] = pkgstring(p, static_cast<uint32_t *>(names->data)[i], &ok);
    if (!ok) return -1;
    if (n[i] && (!*n[i] || std::strcmp(n[i], ".") == 0)) n[i] = nullptr;
    if (n[i]) n[i] = mcintern(n[i]);
    // A field without name is private; a field has a type.
    const uint32_t code = t[i] & MCK_TYPEMASK;
    if ((!n[i] && (t[i] & MCK_SCOPEMASK) != MCK_PRIVATE) || code == MCT_NONE || code == MCT_UNREG) return -1;
  }
  const uint32_t saved = kvmcs.blkflags;
  kvmcs.blkflags |= MCB_PUBLIC;
  const uint32_t code = chkrecdef(e, static_cast<int>(count), t.data(), n.data(), 1);
  kvmcs.blkflags = saved;
  return code ? static_cast<int>(code & MCK_TYPEMASK) : 0;
}

// The model's set for a package set's storage reference: the public set, or named
// constant set, of the package that has that storage, imported before. Null when none.
kvhte *set_at(pkgrec *p, uint32_t ref) {
  if (kvbim_reftag(ref) != KVBIM_TAG_GLOBAL) return nullptr;
  for (uint32_t i = p->nmeta; i < p->nsyms; ++i) {
    const pkgsymrec &r = p->syms[i];
    const uint32_t st = r.kind & MCK_STRUCTMASK;
    const bool set = st == STRUCT_SET && r.w[0] == ref;
    const bool alias = st == STRUCT_CONST && (r.kind & MCK_TYPEMASK) == 0 && r.w[1] == ref;
    if ((r.kind & MCK_SCOPEMASK) != MCK_PUBLIC || !(set || alias)) continue;
    kvhte *e = r.sym ? r.sym : entry_of(p, r.name);
    return e && symstruct(e) == STRUCT_SET ? e : nullptr;
  }
  return nullptr;
}

// A type definition (e null: an anonymous type, named by its code): records, sets,
// lists, arrays, unions and routine references of known types.
int import_typedef(pkgrec *p, pkgsymrec &s, kvhte *e) {
  const uint32_t own = s.kind & MCK_TYPEMASK;
  if (own < MCT_FIRST || own - MCT_FIRST >= p->ntypes) return -1;
  uint32_t element = s.w[0] & MCK_TYPEMASK;
  int code = 0;
  switch (s.w[0] & MCK_STRUCTMASK) {
    case STRUCT_RECORD:
      code = import_record(p, s, e);
      break;
    case STRUCT_SET:
    case STRUCT_LIST:
      if (!mapkind(p, &element)) return -1;
      code = static_cast<int>((s.w[0] & MCK_STRUCTMASK) == STRUCT_SET ? newsettype(element, 0) : newlisttype(element)) &
             static_cast<int>(MCK_TYPEMASK);
      if (code && e && e->name[0] != '&' && !declaretype(e, static_cast<uint32_t>(code))) code = 0;
      break;
    case STRUCT_ARRAY: {  // its index sets, by name or by the references to their storage
      pkgblk *b = s.w[1] ? pkgblock(p, s.w[1]) : nullptr;
      const uint32_t count = s.w[0] >> KVBIM_DEF_COUNTSHIFT;
      if (!b || (b->kind != KVBIM_BLK_REFS && b->kind != KVBIM_BLK_STRREFS) || b->count != count || !count ||
          !mapkind(p, &element))
        return -1;
      kvlstcell *sets = nullptr;  // the last index set first, as the grammar lists them
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t item = static_cast<uint32_t *>(b->data)[i];
        kvhte *set = nullptr;
        if (b->kind == KVBIM_BLK_REFS) {
          set = set_at(p, item);
        } else {
          bool ok = true;
          const char *name = pkgstring(p, item, &ok);
          name = ok && name ? maptypnames(p, name) : nullptr;
          set = name ? nslookupl(name, std::strlen(name), KVDICO_FINDONLY) : nullptr;
        }
        if (!set || symstruct(set) != STRUCT_SET) return -1;
        sets = lstcons(&kvmcs.pool, mkexp_symref(set), sets);
      }
      const uint32_t word = (s.w[0] & (MCK_DYNAMIC | MCK_HASHED)) | element;
      code = static_cast<int>(newarrtype(word, sets, static_cast<int>(count), 1) & MCK_TYPEMASK);
      if (code && e && e->name[0] != '&' && !declaretype(e, static_cast<uint32_t>(code))) code = 0;
      break;
    }
    case STRUCT_UNION: {  // its member types
      pkgblk *b = s.w[1] ? pkgblock(p, s.w[1]) : nullptr;
      const uint32_t count = s.w[0] >> KVBIM_DEF_COUNTSHIFT;
      if (!b || b->kind != KVBIM_BLK_INTS || b->count < count || !count) return -1;
      kvlstcell *members = nullptr;
      for (uint32_t i = count; i-- > 0;) {
        uint32_t member = static_cast<uint32_t *>(b->data)[i] & MCK_TYPEMASK;
        if (member != 0 && !mapkind(p, &member)) return -1;
        members = lstcons(&kvmcs.pool, nullptr, members);
        members->key = member;
      }
      code = static_cast<int>(newuniontype(members) & MCK_TYPEMASK);
      if (code && e && e->name[0] != '&' && !declaretype(e, static_cast<uint32_t>(code))) code = 0;
      break;
    }
    case STRUCT_ROUTINE: {           // a routine reference: its signature is in its "&F" name
      if (e && e->name[0] != '&') {  // a name given to it, after its "&F" record
        code = static_cast<int>(p->typemap[own - MCT_FIRST]);
        if (code && !declaretype(e, static_cast<uint32_t>(code))) code = 0;
        return code ? 0 : -1;
      }
      const char *name = maptypnames(p, s.name);
      const char *open = name ? std::strchr(name, '(') : nullptr, *close = name ? std::strrchr(name, ')') : nullptr;
      if (!name || !starts(name, "&F") || !open || close < open || !mapkind(p, &element)) return -1;
      const std::string sig(open + 1, close);
      code =
          static_cast<int>(getproctype(static_cast<int32_t>(element), static_cast<int>(s.w[0] >> KVBIM_DEF_COUNTSHIFT),
                                       sig.empty() ? nullptr : sig.c_str()) &
                           MCK_TYPEMASK);
      if (code && e && e->name[0] != '&' && !declaretype(e, static_cast<uint32_t>(code))) code = 0;
      break;
    }
    default:
      return -1;
  }
  if (code <= 0) return code < 0 ? -1 : 1;
  p->typemap[own - MCT_FIRST] = static_cast<uint32_t>(code);
  return 0;
}

// A variable: requirement of the model while `uses` holds the package, else its storage
// moved by the global bases.
int import_variable(pkgrec *p, pkgsymrec &s, kvhte *e, uint32_t kind) {
  bool ok = true;
  const char *text = nullptr;
  if ((kind & MCK_STRUCTMASK) == STRUCT_ARRAY && s.w[1]) {
    text = pkgstring(p, s.w[1], &ok);
    if (!ok) return -1;
    text = text ? maptypnames(p, text) : nullptr;
  }
  if (p->mode == PKM_USES || p->dynonly) return declpkgsym(p->name, e, kind, 0, text, 0);
  uint32_t ref = s.w[0];
  if (isfwd(ref)) {  // required by the package: the model may define it
    if (declpkgsym(p->name, e, kind, 0, text, 0) != 0) return 1;
    return setpkgreq(p, ref, e) ? -1 : 0;
  }
  if (relocglobal(p, &ref) != 0) return -1;
  return declpkgsym(p->name, e, kind, static_cast<int32_t>(ref), text, 1);
}

// A routine's version ("!sbrint") or deprecation version ("!sbrdep") by its version
// record index; 0 when the package lists none. Index 0 is the package's base version,
// which only its main routine takes.
uint32_t sbrlist(pkgrec *p, const char *entry, uint32_t index) {
  const pkgsymrec *m = pkgmeta(p, entry);
  pkgblk *b = m ? pkgblock(p, m->w[0]) : nullptr;
  if (!b || b->kind != KVBIM_BLK_INTS || index >= b->count) return 0;
  return static_cast<uint32_t *>(b->data)[index];
}

// The routine of that name and signature that has a body already (linked from a package
// read before, or the model's), null when none.
kvhte *provided(kvhte *e, const char *sig) {
  if (e->type == 0 || e->type == MCK_UNDEFINED) return nullptr;
  for (kvhte *o = e; o; o = o->next_same)
    if (symstruct(o) == STRUCT_ROUTINE && o->value.ptr && procrec(o)->body &&
        std::strcmp(procrec(o)->signature ? procrec(o)->signature : "", sig ? sig : "") == 0)
      return o;
  return nullptr;
}

int import_routine(pkgrec *p, pkgsymrec &s, kvhte *e, uint32_t kind) {
  bool ok = true;
  const char *sig = pkgstring(p, s.w[2], &ok);
  if (!ok) return -1;
  sig = sig ? maptypnames(p, sig) : nullptr;
  const bool required = isfwd(s.w[0]);
  if (required && p->mode == PKM_USES) return 0;  // provided by whoever links the package
  if (required) {
    if (kvhte *r = provided(e, sig)) {  // by a package read before
      s.sym = r;
      return setpkgreq(p, s.w[0], r) ? -1 : 0;
    }
  }
  kvhte *r = declextproc(p->name, e, kind & ~MCK_SCOPEMASK, static_cast<uint8_t>(s.w[1] & KVBIM_ROUTINE_NPARMASK), sig,
                         required ? 1 : 0, p->mode == PKM_USES ? 0 : 1);
  if (!r) return 1;
  s.sym = r;
  if (required && !(kvmcs.compflags & MCF_PACKAGE)) {
    // A model defines what a package it links requires: declared, waiting for its body
    // (as new: its definition then enters the routines to compile).
    procrec(r)->state &= ~3u;
    dropreqmt(r);
  } else if (required) {
    procrec(r)->state = (procrec(r)->state & ~3u) | 2u;
  }
  if (required && setpkgreq(p, s.w[0], r) != 0) return -1;
  if (!required && p->mode != PKM_USES) dropreqmt(r);
  const uint32_t record = s.w[1] >> 8;
  const bool main = s.name[0] == '!' && s.name[1] == '!';
  if (record || main)
    regpkgproc(r, p, sbrlist(p, "!sbrint", record), sbrlist(p, "!sbrdep", record));
  else
    regpkgproc(r, p, 0, 0);
  return 0;
}

// A type of a module the package requires: the same type of the model, by its code in
// the module at that position of the package's "!reqlib".
int import_modtype(pkgrec *p, const pkgsymrec &s) {
  const uint32_t own = s.kind & MCK_TYPEMASK, position = s.w[0] >> KVBIM_MODTYPE_SHIFT;
  if (own < MCT_FIRST || own - MCT_FIRST >= p->ntypes) return -1;
  const pkgsymrec *libs = pkgmeta(p, KVBIM_M_REQLIB);
  pkgblk *b = libs ? pkgblock(p, libs->w[0]) : nullptr;
  bool ok = true;
  const char *name = b && b->kind == KVBIM_BLK_STRREFS && position < b->count
                         ? pkgstring(p, static_cast<uint32_t *>(b->data)[position], &ok)
                         : nullptr;
  if (!ok) return -1;
  kvmclib *lib = name ? pkglib(name) : nullptr;
  kvhte *type = lib ? libtypesym(lib, static_cast<int>(s.w[0] & 0xffff)) : nullptr;
  if (!type) {
    comperror(MCMSG_86_NO_MODULE_TYPE, static_cast<int>(own));
    return 1;
  }
  p->typemap[own - MCT_FIRST] = static_cast<uint32_t>(findtypnum(type));
  return 0;
}

bool is_autoname(const char *name) {
  if (name[0] != '@' || std::strlen(name) != 5) return false;
  for (int i = 1; i <= 4; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// An automatic set name "@xxxx" of the package: its constant set (the value text) becomes
// the model's constant group, named by an automatic name of the model, to which the
// package's name is mapped. The group is made at the start of the model's run.
int import_autoname(pkgrec *p, pkgsymrec &s) {
  const auto index = static_cast<uint32_t>(std::strtoul(s.name + 1, nullptr, 16));
  bool ok = true;
  const char *text = pkgstring(p, s.w[0], &ok);
  if (!ok || !text || text[0] != '{' || text[1] == 'A' || index >= p->nautonames || p->autonames[index]) return -1;
  if (std::strchr(text, '%')) return -1;  // a constant group holds basic values only
  kvhte *set = nameconstset(mcintern(text), 0, 0);
  if (static_cast<kvmcsetrec *>(set->value.ptr)->storage == 0 && mcnextglobal) mcnextglobal(set, MCT_SLOT);
  p->autonames[index] = getsetname(set);
  return 0;
}

// One ordinary record: 0, 1 after a message, -1 inconsistent.
int import_symbol(pkgrec *p, pkgsymrec &s) {
  uint32_t kind = s.kind;
  const uint32_t st = kind & MCK_STRUCTMASK;
  if (st == STRUCT_NATTYPE) return import_modtype(p, s);
  const uint32_t scope = kind & MCK_SCOPEMASK;
  if (scope != MCK_PUBLIC) return 0;  // privates and debug locals stay in the package
  if (st == STRUCT_USRTYPE) {
    if (s.name[0] == '%') return import_typedef(p, s, nullptr);  // an anonymous type
    kvhte *e = entry_of(p, s.name);
    return e ? import_typedef(p, s, e) : -1;
  }
  if (!mapkind(p, &kind)) return -1;
  kvhte *e = entry_of(p, s.name);
  if (!e) return -1;
  s.sym = e;
  switch (st) {
    case STRUCT_CONST:
      return import_constant(p, s, e);
    case STRUCT_REF:
    case STRUCT_ARRAY:
    case STRUCT_SET:
    case STRUCT_LIST:
      return import_variable(p, s, e, kind);
    case STRUCT_ROUTINE:
      return import_routine(p, s, e, kind);
    case MCK_INDEX: {
      bool ok = true;
      const char *text = pkgstring(p, s.w[0], &ok);
      return ok ? declpkgsym(p->name, e, kind, 0, text, 1) : -1;
    }
    default:
      return -1;
  }
}

// Namespaces and required modules of the metadata.
int import_meta(pkgrec *p) {
  if (const pkgsymrec *ns = pkgmeta(p, "!nspcs")) {
    pkgblk *b = pkgblock(p, ns->w[0]);
    if (!b || b->kind != KVBIM_BLK_STRREFS || b->count % 2) return -1;
    const auto *w = static_cast<uint32_t *>(b->data);
    for (uint32_t i = 0; i + 1 < b->count; i += 2) {
      bool ok = true;
      const char *group = pkgstring(p, w[i], &ok), *name = pkgstring(p, w[i + 1], &ok);
      if (!ok || !name) return -1;
      const int index = nsregister(mcintern(name), 0);
      if (nsdefgroup(index, group ? mcintern(group) : mcintern("")) != 0) return 1;
    }
  }
  const pkgsymrec *libs = pkgmeta(p, KVBIM_M_REQLIB);
  const pkgsymrec *vers = pkgmeta(p, KVBIM_M_LIBVER);
  if (libs) {
    pkgblk *b = pkgblock(p, libs->w[0]);
    pkgblk *v = vers ? pkgblock(p, vers->w[0]) : nullptr;
    if (!b || b->kind != KVBIM_BLK_STRREFS) return -1;
    for (uint32_t i = 0; i < b->count; ++i) {
      bool ok = true;
      const char *name = pkgstring(p, static_cast<uint32_t *>(b->data)[i], &ok);
      if (!ok || !name) return -1;
      const int version = v && i < v->count ? static_cast<int *>(v->data)[i] : 0;
      if (!openlib(mcintern(name), version, LIBF_REQUIRED)) return 1;
    }
  }
  for (uint32_t i = 0; i < p->nmeta; ++i) {
    const pkgsymrec &s = p->syms[i];
    if (std::strcmp(s.name, KVBIM_M_ANNOT) == 0) pkgannots(p, &s, false, true);
    if (starts(s.name, "!.") && importpkgparams(p, &s, p->mode != PKM_USES) != 0) return 1;
  }
  return 0;
}

// The package's own namespace entry: false after message 37.
bool register_namespace(const char *name) {
  kvhte *e = kvfindstring(kvmcs.maindict, name, 1);
  if (e->type != 0 && symstruct(e) != MCK_NAMESPACE) {
    comperror(MCMSG_109_TRYING_REDEFINE, name);
    return false;
  }
  const int index = nsregister(name, MCNS_PACKAGE);
  e->type = MCK_NAMESPACE;
  e->value.ptr = nsrecord(index);
  return true;
}

bool pending(const char *name) {
  for (const char *n : state().pending)
    if (n == name) return true;
  return false;
}

// A package used by `uses`: listed with bit 30 of its version word, pending.
void list_used(pkgrec *p) {
  p->vernode = listpkg(p->name, p->required | 0x40000000u, p->minversion);
  state().pending.push_back(p->name);
}

// Steps after the file is read: -1 inconsistent (message 9 printed here), 1 after
// messages, 0 ok.
int import_package(pkgrec *p) {
  if (p->mode != PKM_USES && !p->dynonly) {
    const uint32_t scalars = p->hdr[KVBIM_H_GLOBBYTES], pointers = p->hdr[KVBIM_H_GLOBPTRS];
    if (scalars) p->gscalar = nextglobal(2, static_cast<int>((scalars + 7) / 8));
    if (pointers) p->gptr = nextglobal(9, static_cast<int>(pointers));
  }
  const uint32_t savedflags = kvmcs.blkflags;
  kvmcs.blkflags |= MCB_PUBLIC | (p->mode == PKM_USES ? MCB_IMPORT : 0);
  int status = import_meta(p);
  // Automatic names first: the names and signatures of the other symbols use them.
  for (uint32_t i = p->nmeta; i < p->nsyms && status == 0; ++i)
    if ((p->syms[i].kind & MCK_STRUCTMASK) == STRUCT_CONST && is_autoname(p->syms[i].name))
      status = import_autoname(p, p->syms[i]);
  for (uint32_t i = p->nmeta; i < p->nsyms && status == 0; ++i)
    if (!((p->syms[i].kind & MCK_STRUCTMASK) == STRUCT_CONST && is_autoname(p->syms[i].name)))
      status = import_symbol(p, p->syms[i]);
  kvmcs.blkflags = savedflags;
  if (status < 0) bimerror(p);
  if (status != 0) return status;
  if (p->mode == PKM_USES) {
    list_used(p);
    callpkgmain(p->name);
    return 0;
  }
  if (const pkgsymrec *pars = pkgmeta(p, KVBIM_M_PARLST)) {
    pkgblk *b = pkgblock(p, pars->w[0]);
    if (!b || b->kind != KVBIM_BLK_STRREFS) {
      bimerror(p);
      return -1;
    }
    for (uint32_t i = 0; i < b->count; ++i) {
      bool ok = true;
      if (const char *n = pkgstring(p, static_cast<uint32_t *>(b->data)[i], &ok)) regparname(mcintern(n));
    }
  }
  if (pkgimports(p) != 0) return 1;
  if (savepkgref(p) != 0) return 1;
  for (uint32_t i = 0; i < p->nmeta; ++i)
    if (starts(p->syms[i].name, "!@") && p->syms[i].name[2]) pkgannots(p, &p->syms[i], false, false);
  if (p->mode == PKM_IMPORTS) callpkgmain(p->name);
  return 0;
}

}  // namespace

pkgrec *pkglist() { return state().stored; }

void storepkg(pkgrec *p) {
  p->next = state().stored;
  state().stored = p;
}

void droppending(const char *name) {
  auto &v = state().pending;
  for (auto it = v.begin(); it != v.end(); ++it)
    if (*it == name) {
      v.erase(it);
      return;
    }
}

const pkgsymrec *pkgmeta(const pkgrec *p, const char *name) {
  for (uint32_t i = 0; i < p->nmeta; ++i)
    if (std::strcmp(p->syms[i].name, name) == 0) return &p->syms[i];
  return nullptr;
}

pkgblk *pkgblock(pkgrec *p, uint32_t ref) {
  if (kvbim_reftag(ref) != KVBIM_TAG_CONST) return nullptr;
  const bool pointers = kvbim_refalt(ref);
  const uint32_t offset = kvbim_refbits(ref);
  for (uint32_t i = 0; i < p->nblocks; ++i)
    if (p->blocks[i].pointers == pointers && p->blocks[i].offset == offset) return &p->blocks[i];
  return nullptr;
}

const char *pkgstring(const pkgrec *p, uint32_t ref, bool *ok) {
  if (ref == 0) return nullptr;
  if (kvbim_reftag(ref) != KVBIM_TAG_STRING || kvbim_refalt(ref) || ref / 4 - 1 >= p->nstrings) {
    *ok = false;
    return nullptr;
  }
  return p->strings[ref / 4 - 1];
}

void setbimprefix(const char *prefix) {
  PkgState &s = state();
  s = PkgState{};
  clearpkgprocs();
  const char *text = prefix ? prefix : kvgetbimprefix_ctx(kvmcs.ctx);
  if (text) s.prefixtext = text;
  kvmeman mem;
  kvinitmeman(&mem, 0, KVMEM_KIND_PLAIN);
  char *pieces = nullptr;
  size_t maxlen = 0;
  kvmcs.nbimpfx = kvsplitbimpfx(text, &mem, &pieces, &maxlen);
  kvclearmeman(&mem);
}

int findpkgbim(const char **name, kvbimstate *st) {
  auto open = [&](const char *path, int mode) {
    st->bf.filename = const_cast<char *>(mcintern(path));
    if (kvbim_register(&st->bf, st->streamname, sizeof st->streamname) != 0) return false;
    if (kvopenfile(kvmcs.ctx, mode, st->streamname) < 0) {
      kvbim_unregister(&st->bf);
      return false;
    }
    st->filesize = kvbim_filesize(kvmcs.ctx, path);
    *name = st->bf.filename;
    return true;
  };
  const std::string given = *name;
  if (given.find(':') != std::string::npos) return open(given.c_str(), F_INPUT | F_BINARY) ? 0 : -3;
  if (given.size() >= 4 && given.compare(given.size() - 4, 4, ".dso") == 0) return -2;
  const auto candidate = [](const char *path, void *data) -> int {
    return (*static_cast<decltype(open) *>(data))(path, F_INPUT | KVST_QUIETOPEN | F_BINARY);
  };
  return kvfindpackage(state().prefixtext.c_str(), given.c_str(), candidate, &open) == 0 ? 0 : -2;
}

int loadpkgbim(const char *name, int version, int mode) {
  auto *st = mcnew<kvbimstate>();
  st->sigmode = (kvmcs.compflags & MCO_TRUSTED) ? 2 : (kvmcs.compflags & MCO_VERIFY) ? 1 : 0;
  const char *path = name;
  const int found = findpkgbim(&path, st);
  if (found != 0) return found;
  auto *p = mcnew<pkgrec>();
  p->file = path;
  p->mode = mode;
  p->required = static_cast<uint32_t>(version) & 0x3fffffffu;
  bool notpackage = false;
  int status = read_file(p, st, &notpackage);
  const bool closefailed = kvclosefile(kvmcs.ctx, F_INPUT) != 0;
  if (notpackage) {
    comperror(MCMSG_321_NOT_PACKAGE, name);
    return -1;
  }
  if (status != 0) return -1;
  if (closefailed) {
    compinterr(MCMSG_88_BIM_FILE_CORRUPTED, path);
    return -1;
  }
  if (!register_namespace(p->name)) return -1;
  if (kvpkgchkver(kvmcs.ctx, p->name, static_cast<int>(p->version), p->minversion, version) != 0) return -1;
  bool stored = false;
  for (pkgrec *q = state().stored; q && !stored; q = q->next) stored = q->name == p->name;
  auto &reading = state().reading;
  if (std::find(reading.begin(), reading.end(), p->name) != reading.end()) return 0;  // a cycle closes here
  if ((kvmcs.modelname && mcintern(kvmcs.modelname) == p->name) || stored || pending(p->name)) {
    if (mode == PKM_USES || p->dynonly) return 0;
    if (pending(p->name)) {
      comperror(MCMSG_325_PACKAGE_CANNOT_IMPORTED_AFTER, p->name);
      return 1;
    }
    return 0;
  }
  reading.push_back(p->name);
  status = import_package(p);
  reading.pop_back();
  return status < 0 ? -1 : status;
}

// BIM reader, the load: the entry points and their options, the sequence of a load
// (files, packages, deferred references, modules, types, code), and the sections of
// one file (regions, string area, data blocks, code, debug tables, shared globals).
// Every size a header gives is bounded by the file's size before it is allocated.
// Not for: the header and the end of a file (bimhdr.cpp), symbol records (bimsyms.cpp).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kvda.h"
#include "runtime/exec/bimdefs.h"
#include "runtime/exec/bimload.h"
#include "runtime/exec/codefuse.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvinstr.h"
#include "runtime/foundation/stream.h"

namespace {

constexpr uint64_t kCodedExpansion = 8;  // a coded block yields at most 8 bytes per byte read

uint64_t round8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

[[noreturn]] void corrupted(kvloadstate *ls, kvfilerec *fr) {
  kvloadabort(ls->ctx, KVMSG_88_BIM_FILE_CORRUPTED, fr->st.bf.filename);
}

void *model_alloc(kvloadstate *ls, uint64_t length) {
  return kvallocmem(&ls->model->mem, length ? length : 1, KVALLOC_ZERO);
}

// Parses the option letters into KVBIM_O_* bits; unknown letters give warning 39.
int parse_options(kvexecctx *ctx, const char *text) {
  int bits = 0;
  std::string unknown;
  for (const char *p = text ? text : ""; *p; ++p) {
    switch (*p) {
      case ' ':
      case '-':
        break;
      case 'c':
        bits |= KVBIM_O_CHECK;
        break;
      case 'V':
        bits |= KVBIM_O_VERIFY;
        break;
      case 'T':
        bits |= KVBIM_O_VERIFY | KVBIM_O_TRUSTED;
        break;
      case 'l':
        bits |= KVBIM_O_TYPES;
        break;
      case 'h':
        bits |= KVBIM_O_TYPES | KVBIM_O_HEADER;
        break;
      case 'F':
        bits |= KVBIM_O_KEYFILE;
        break;
      default:
        unknown += *p;
    }
  }
  if (!unknown.empty()) kverror(ctx, KVMSG_39_UNKNOWN_BIM_READER_FLAG, unknown.c_str());
  return bits;
}

constexpr int kSigChecks = KVBIM_O_CHECK | KVBIM_O_VERIFY | KVBIM_O_TRUSTED;

int signature_mode(int options) {
  if (options & KVBIM_O_TRUSTED) return 2;
  return (options & (KVBIM_O_CHECK | KVBIM_O_VERIFY)) ? 1 : 0;
}

// Opens the file of the record through the "!bim" driver: true when open.
bool open_bim(kvloadstate *ls, kvfilerec *fr, const char *path, int mode) {
  fr->path = path;
  fr->st.bf.filename = fr->path.data();
  if (kvbim_register(&fr->st.bf, fr->st.streamname, sizeof fr->st.streamname) != 0) return false;
  if (kvopenfile(ls->ctx, mode, fr->st.streamname) < 0) {
    kvbim_unregister(&fr->st.bf);
    return false;
  }
  fr->st.filesize = kvbim_filesize(ls->ctx, path);
  ls->opened = 1;
  return true;
}

// Finds and opens a package file: the load's prefixes, then the module directories.
void open_package(kvloadstate *ls, kvfilerec *fr, const char *package) {
  struct Search {
    kvloadstate *ls;
    kvfilerec *fr;
  } search{ls, fr};
  const auto open = [](const char *path, void *data) -> int {
    auto *s = static_cast<Search *>(data);
    return open_bim(s->ls, s->fr, path, F_BINARY | KVST_QUIETOPEN);
  };
  if (kvfindpackage(ls->prefixtext.c_str(), package, open, &search) != 0)
    kvloadabort(ls->ctx, KVMSG_320_PACKAGE_NOT_FOUND, package);
}

// The regions of the file, bounded by the file's size, and its data area.
void make_regions(kvloadstate *ls, kvfilerec *fr) {
  const uint32_t *h = fr->hdr.f;
  const uint64_t expand = (h[KVBIM_H_FLAGS] & KVBIM_F_RAW) ? 1 : kCodedExpansion;
  kvbimbound(ls, fr, h[KVBIM_H_STRBYTES], 1, expand);
  kvbimbound(ls, fr, h[KVBIM_H_CODEBYTES], 1, expand);
  kvbimbound(ls, fr, h[KVBIM_H_CONSTBYTES], 1);
  kvbimbound(ls, fr, h[KVBIM_H_CONSTPTRS], 4);
  kvbimbound(ls, fr, h[KVBIM_H_NBSYMBOLS], 8);
  kvbimbound(ls, fr, h[KVBIM_H_GLOBBYTES], 1);  // each global scalar has a symbol record
  kvbimbound(ls, fr, h[KVBIM_H_GLOBPTRS], 4);
  kvbimbound(ls, fr, h[KVBIM_H_NBFWDSYMS], 4);
  kvbimbound(ls, fr, h[KVBIM_H_NBAUTONAMES], 4);
  kvbimbound(ls, fr, h[KVBIM_H_NBSTRINGS], 1, expand);
  kvbimbound(ls, fr, h[KVBIM_H_NBUTYPES] & 0xffff, 8);
  if (h[KVBIM_H_CODEBYTES] % 4 != 0) corrupted(ls, fr);
  fr->constscal = round8(h[KVBIM_H_CONSTBYTES]);
  fr->constsize = fr->constscal + 8 * uint64_t{h[KVBIM_H_CONSTPTRS]};
  fr->globscal = round8(h[KVBIM_H_GLOBBYTES]);
  fr->globsize = fr->globscal + 8 * uint64_t{h[KVBIM_H_GLOBPTRS]};
  const uint64_t code = round8(uint64_t{h[KVBIM_H_CODEBYTES]} + 4);  // and the word after it
  // 8 spare bytes behind the globals: an 8-byte access at the last 4-byte global stays inside.
  const uint64_t area = fr->constsize + code + 8 * uint64_t{h[KVBIM_H_NBSYMBOLS]} + fr->globsize + 8;
  if (fr->index == 0) {
    void *data = nullptr;
    ls->model = kvnewmodel(&data, area, static_cast<int>(h[KVBIM_H_NBSTRINGS]), static_cast<int>(h[KVBIM_H_NBSYMBOLS]),
                           nullptr);
    fr->data = static_cast<char *>(data);
    fr->cb.dico = ls->model->dico;
  } else {
    fr->data = static_cast<char *>(model_alloc(ls, area));
    fr->cb.dico = kvnewdico(ls->model->lexicon, static_cast<int>(h[KVBIM_H_NBSYMBOLS]), fr->index);
  }
  fr->cb.constdata = fr->data;
  fr->cb.code = reinterpret_cast<uint32_t *>(fr->data + fr->constsize);
  fr->cb.codebytes = h[KVBIM_H_CODEBYTES];
  fr->cb.codewords = h[KVBIM_H_CODEBYTES] / 4;
  fr->cb.symbols = reinterpret_cast<kvhte **>(fr->data + fr->constsize + code);
  fr->cb.globregion = fr->data + fr->constsize + code + 8 * uint64_t{h[KVBIM_H_NBSYMBOLS]};
  fr->cb.globbytes = fr->globsize;
  fr->cb.version = static_cast<int>(h[KVBIM_H_KINDVER] & KVBIM_VERSION_MASK);
  fr->cb.timestamp = fr->hdr.timestamp;
  const int nbtypes = (ls->options & KVBIM_O_HEADER) ? 0 : static_cast<int>(h[KVBIM_H_NBUTYPES] & 0xffff);
  fr->cb.nbtypemap = nbtypes;
  fr->typemap = static_cast<int *>(model_alloc(ls, sizeof(int) * static_cast<uint64_t>(nbtypes)));
  std::fill_n(fr->typemap, nbtypes, -1);
  fr->cb.typemap = fr->typemap;
  fr->fwd.assign(h[KVBIM_H_NBFWDSYMS], nullptr);
  fr->autonames.assign(h[KVBIM_H_NBAUTONAMES], nullptr);
  if (!fr->fwd.empty()) ls->model->flags |= KVMOD_FORWARD;
}

// The string area: three texts, then the strings of the table, interned.
void read_strings(kvloadstate *ls, kvfilerec *fr) {
  const uint64_t bytes = fr->hdr.f[KVBIM_H_STRBYTES];
  if (bytes == 0) corrupted(ls, fr);
  std::vector<char> area(bytes);
  kvbimblock(ls, fr, area.data(), bytes);
  if (area.back() != 0) corrupted(ls, fr);
  std::vector<const char *> texts;
  for (uint64_t at = 0; at < bytes; at += std::strlen(area.data() + at) + 1)
    texts.push_back(kvregstring(ls->model->lexicon, area.data() + at));
  if (texts.size() < 3) corrupted(ls, fr);
  fr->cb.name = texts[0] && *texts[0] ? texts[0] : "(none)";
  fr->cb.text2 = texts[1];
  fr->cb.text3 = texts[2];
  const uint64_t available = texts.size() - 3;
  uint64_t count = fr->hdr.f[KVBIM_H_NBSTRINGS];
  if (count == 0 && fr->format < KVBIM_FORMAT_WIDE) count = available;
  if (count > available) corrupted(ls, fr);
  fr->nbstrings = static_cast<int>(count);
  fr->strings = static_cast<const char **>(model_alloc(ls, sizeof(char *) * count));
  std::copy_n(texts.begin() + 3, count, fr->strings);
}

// Data blocks filling the constant region.
void read_datablocks(kvloadstate *ls, kvfilerec *fr) {
  uint64_t at = 0;
  std::vector<kvcodeblock::kvdefblk> deferred;
  for (uint32_t n = fr->hdr.f[KVBIM_H_NBDATABLKS]; n > 0; --n) {
    const uint32_t kind = kvbimword(ls, fr);
    const uint64_t size = kvbimword(ls, fr);
    uint64_t unit = 0, inmemory = 0;
    switch (kind) {
      case KVBIM_BLK_BYTES:
        unit = 1;
        inmemory = 1;
        break;
      case KVBIM_BLK_INTS:
        unit = 4;
        inmemory = 4;
        break;
      case KVBIM_BLK_REALS:
        unit = 8;
        inmemory = 8;
        at = round8(at);
        break;
      case KVBIM_BLK_STRREFS:
      case KVBIM_BLK_REFS:
        unit = 4;
        inmemory = 8;
        at = round8(at);
        break;
      default:
        corrupted(ls, fr);
    }
    if (at > fr->constsize || size > (fr->constsize - at) / inmemory) corrupted(ls, fr);
    char *dst = fr->data + at;
    kvbimread(ls, fr, dst, size * unit);
    if (fr->st.swapped)  // every word or real byte-reversed (bytes stay as they are)
      for (uint64_t i = 0; unit > 1 && i < size; ++i) std::reverse(dst + unit * i, dst + unit * (i + 1));
    if (kind == KVBIM_BLK_STRREFS) {
      for (uint64_t i = size; i-- > 0;) {  // from the last: words and pointers share the space
        uint32_t w;
        std::memcpy(&w, dst + 4 * i, 4);
        if (kvbim_reftag(w) != KVBIM_TAG_STRING) corrupted(ls, fr);
        const char *text = kvbimstring(ls, fr, w);
        std::memcpy(dst + 8 * i, &text, 8);
      }
    } else if (kind == KVBIM_BLK_REFS) {
      deferred.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(size)});
      fr->cb.defwords += static_cast<int>(size);
    }
    fr->blocks.push_back({kind, at, at + size * inmemory});
    at += size * inmemory;
    if (kind == KVBIM_BLK_BYTES) at = (at + 3) & ~uint64_t{3};
  }
  if (round8(at) != fr->constsize) corrupted(ls, fr);
  fr->cb.nbdefblocks = static_cast<int>(deferred.size());
  fr->cb.defblocks =
      static_cast<kvcodeblock::kvdefblk *>(model_alloc(ls, sizeof(kvcodeblock::kvdefblk) * deferred.size()));
  std::copy(deferred.begin(), deferred.end(), fr->cb.defblocks);
}

}  // namespace

int64_t kvbimblockrest(const kvfilerec *fr, uint32_t kind, const void *data) {
  const auto *p = static_cast<const char *>(data);
  if (!p || p < fr->data || p > fr->data + fr->constsize) return -1;
  const uint64_t begin = static_cast<uint64_t>(p - fr->data);
  int64_t rest = -1;  // the end of one block may be the start of the next: take the longest
  for (const kvfilerec::blockspan &b : fr->blocks)
    if (b.kind == kind && begin >= b.begin && begin <= b.end)
      rest = std::max(rest, static_cast<int64_t>(b.end - begin));
  return rest;
}

bool kvbiminblock(const kvfilerec *fr, uint32_t kind, const void *data, uint64_t length) {
  const int64_t rest = kvbimblockrest(fr, kind, data);
  return rest >= 0 && length <= static_cast<uint64_t>(rest);
}

namespace {

void read_code(kvloadstate *ls, kvfilerec *fr) {
  const uint64_t words = fr->cb.codebytes / 4;
  kvbimblock(ls, fr, fr->cb.code, fr->cb.codebytes);
  fr->cb.code[words] = kvi_make(KVOP_HEADER);  // code running off its end stops there
  if (fr->st.swapped && kvrevcdblk(fr->cb.code, words) != 0) corrupted(ls, fr);
  if (fr->format < KVBIM_FORMAT_OLDCODE) kvfixdatainst(fr->cb.code, fr->cb.codebytes);
  // Code of the old instruction set is checked by its rewrite (initbimfile).
  if (fr->format >= KVBIM_FORMAT_WIDE && kvchkcdblk(fr->cb.code, words, fr->format) != 0) {
    if (fr->format > KVBIM_FORMAT)
      kvloadabort(ls->ctx, KVMSG_82_WRONG_BIM_FORMAT_VERSION, fr->format, KVBIM_FORMAT, fr->st.bf.filename);
    corrupted(ls, fr);
  }
}

// A metadata entry's data as 32-bit words (count in *n); null when absent.
const uint32_t *meta_words(kvfilerec *fr, const char *name, uint64_t *n) {
  const kvbimmeta *m = kvbimgetmeta(fr, name);
  *n = m ? m->length / 4 : 0;
  return m ? static_cast<const uint32_t *>(m->data) : nullptr;
}

// Debug tables, checked: markers sorted and inside the code, file indexes in range,
// debug blocks inside the line table.
void read_debug(kvloadstate *ls, kvfilerec *fr) {
  kvcodeblock &cb = fr->cb;
  const uint64_t codewords = cb.codebytes / 4;
  if (fr->index > 0 && ls->files[0]->cb.nblines == 0) return;
  uint64_t nlines = 0, naddrs = 0, nblk = 0;
  const uint32_t *lines = meta_words(fr, KVBIM_M_DBGLIFIS, &nlines);
  const uint32_t *addrs = meta_words(fr, KVBIM_M_DBGADRS, &naddrs);
  const kvbimmeta *files = kvbimgetmeta(fr, KVBIM_M_DBGFILES);
  if (!lines || !addrs || !files) {
    if (fr->index == 0) return;
    // A package without line tables: one line for the whole code, the package's name.
    auto *l = static_cast<uint32_t *>(model_alloc(ls, 16));
    l[0] = 0;
    l[1] = KVBIM_LINE_MASK;
    l[2] = 0;
    l[3] = static_cast<uint32_t>(codewords);
    cb.lines = l;
    cb.lineofs = l + 2;
    cb.files = static_cast<const char **>(model_alloc(ls, sizeof(char *)));
    cb.files[0] = cb.name;
    cb.nblines = 2;
    cb.nbfiles = 1;
    return;
  }
  const uint64_t nfiles = files->length / 8;
  if (nlines == 0 || nlines != naddrs || nlines > INT32_MAX) corrupted(ls, fr);
  for (uint64_t i = 0; i < nlines; ++i) {
    if (addrs[i] > codewords || (i > 0 && addrs[i] < addrs[i - 1])) corrupted(ls, fr);
    if ((lines[i] >> KVBIM_LINE_FILESHIFT) >= nfiles) corrupted(ls, fr);
  }
  cb.lines = const_cast<uint32_t *>(lines);
  cb.lineofs = const_cast<uint32_t *>(addrs);
  cb.files = static_cast<const char **>(files->data);
  cb.nblines = static_cast<int>(nlines);
  cb.nbfiles = static_cast<int>(nfiles);
  // The code carries line markers when an entry is at one: the first entries may name a
  // file (line 0) at code that is no marker.
  cb.haslines = 0;
  for (uint64_t i = 0; i + 1 < nlines && !cb.haslines; ++i)
    cb.haslines = addrs[i] < codewords && kvline_is(cb.code[addrs[i]]);
  const uint32_t *blks = meta_words(fr, KVBIM_M_DBGBLKS, &nblk);
  if (!blks) return;
  if (nblk % 3 != 0) corrupted(ls, fr);
  cb.nbdbgblks = static_cast<int>(nblk / 3);
  cb.dbgblks = const_cast<uint32_t *>(blks);
  cb.lineblks = static_cast<int *>(model_alloc(ls, sizeof(int) * nlines));
  for (int b = 0; b < cb.nbdbgblks; ++b) {
    const uint32_t parent = blks[3 * b], first = blks[3 * b + 1], last = blks[3 * b + 2];
    if (parent > nlines || first > last || last >= nlines) corrupted(ls, fr);
    for (uint32_t line = first; line <= last; ++line)
      if (cb.lineblks[line] == 0) cb.lineblks[line] = b + 1;
  }
}

// !shared: pairs {type word, global reference}, the reference replaced by its offset.
void read_shared(kvloadstate *ls, kvfilerec *fr) {
  uint64_t n = 0;
  const uint32_t *words = meta_words(fr, KVBIM_M_SHARED, &n);
  if (!words) return;
  if (n < 2 || n % 2 != 0 || n > INT32_MAX) corrupted(ls, fr);
  auto *pairs = const_cast<uint32_t *>(words);
  for (uint64_t i = 0; i < n; i += 2) {
    const uint32_t type = pairs[i], ref = pairs[i + 1];
    const uint32_t base = type & KVBIM_BASE_MASK, kind = type & KVBIM_STRUCT_MASK;
    if (!((base >= 1 && base <= 4) || base == 9) ||
        !(kind == KVBIM_S_SCALAR || kind == KVBIM_S_ARRAY || kind == KVBIM_S_SET))
      corrupted(ls, fr);
    if (kvbim_reftag(ref) != KVBIM_TAG_GLOBAL) corrupted(ls, fr);
    auto *address = static_cast<char *>(kvbimderef(ls, fr, ref));
    pairs[i + 1] = static_cast<uint32_t>(address - fr->cb.globregion);
  }
  fr->cb.shared = pairs;
  fr->cb.nbshared = static_cast<int>(n);
  ls->model->flags |= KVMOD_SHARED;
}

// Reads the body of an opened file whose header is read.
void read_body(kvloadstate *ls, kvfilerec *fr, const char *modelname) {
  make_regions(ls, fr);
  if (fr->hdr.f[KVBIM_H_FLAGS] & KVBIM_F_ENCRYPTED) kvbimkeys(ls, fr);
  read_strings(ls, fr);
  if (fr->package) {
    int minversion = 0;
    kvgetminvers(0, fr->cb.text2, &minversion);
    if (kvaddpackage(ls, fr->cb.name, fr->cb.version, minversion, fr->index) < 0) throw kvloadfail{};
  }
  if (fr->index == 0 && kvsetmodname(ls->ctx, ls->model, modelname ? modelname : fr->cb.name) != 0)
    kvloadabort(ls->ctx, KVMSG_84_FILE_MODEL_CANNOT_RENAMED, fr->st.bf.filename);
  read_datablocks(ls, fr);
  read_code(ls, fr);
  kvbimsymbols(ls, fr);
  if (ls->options & KVBIM_O_HEADER) return;
  if (fr->format < KVBIM_FORMAT_WIDE && !fr->package && !(ls->options & KVBIM_O_TYPES) && initbimfile(ls, fr) != 0)
    throw kvloadfail{};
  read_debug(ls, fr);
  read_shared(ls, fr);
}

// Decodes the deferred reference blocks of a file in place, last word first.
void decode_deferred(kvloadstate *ls, kvfilerec *fr) {
  for (int b = 0; b < fr->cb.nbdefblocks; ++b) {
    const kvcodeblock::kvdefblk &blk = fr->cb.defblocks[b];
    char *base = fr->data + blk.offset;
    for (uint32_t i = blk.count; i-- > 0;) {
      uint32_t w;
      std::memcpy(&w, base + 4 * uint64_t{i}, 4);
      void *p = kvbimderef(ls, fr, w);
      std::memcpy(base + 8 * uint64_t{i}, &p, 8);
    }
  }
}

// Name/value pairs joined from several blocks, sorted by name again: queries of
// annotations search them as one sorted list. Equal names keep their block order.
void sort_pairs(std::vector<char> &all) {
  struct Pair {
    const char *name, *value;
  };
  static_assert(sizeof(Pair) == 16);
  std::vector<Pair> pairs(all.size() / sizeof(Pair));
  std::memcpy(pairs.data(), all.data(), pairs.size() * sizeof(Pair));
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair &a, const Pair &b) {
    return std::strcmp(a.name ? a.name : "", b.name ? b.name : "") < 0;
  });
  std::memcpy(all.data(), pairs.data(), pairs.size() * sizeof(Pair));
}

// Joins the entry `name` of every block into block 0's (8-byte items).
void join_meta(kvloadstate *ls, const char *name, uint32_t kind) {
  std::vector<char> all;
  int blocks = 0;
  for (kvfilerec *fr : ls->files)
    if (const kvbimmeta *m = kvbimgetmeta(fr, name)) {
      all.insert(all.end(), static_cast<char *>(m->data), static_cast<char *>(m->data) + m->length);
      ++blocks;
    }
  if (blocks > 1 && std::strcmp(name, KVBIM_M_ANNOT) == 0) sort_pairs(all);
  kvfilerec *first = ls->files[0];
  if (all.empty() && std::strcmp(name, KVBIM_M_PARLST) != 0) return;
  kvhte *e = kvfindstring(first->cb.dico, name, 0);
  auto *meta = static_cast<kvbimmeta *>(e->value.ptr);
  if (!meta || (e->type & KVBIM_STRUCT_MASK) != KVBIM_S_META) {
    meta = static_cast<kvbimmeta *>(model_alloc(ls, sizeof(kvbimmeta)));
    e->type = kind;
    e->value.ptr = meta;
  }
  meta->data = model_alloc(ls, all.size());
  if (!all.empty()) std::memcpy(meta->data, all.data(), all.size());
  meta->length = all.size();
}

// After every file is read: references, modules, types, code; then the model's tables.
void finish_load(kvloadstate *ls) {
  kvmodel *model = ls->model;
  const bool runnable = !(ls->options & KVBIM_O_TYPES) && !ls->files[0]->package;
  if (!runnable) model->flags |= KVMOD_NORUN;
  if (runnable)
    for (kvfilerec *fr : ls->files) decode_deferred(ls, fr);
  if (!(ls->options & KVBIM_O_HEADER)) {
    kvbinddsos(ls);
    if (kvbuildutypes(ls) != 0) throw kvloadfail{};
    // A types-only load serves other loads its table: every module type names its module.
    for (int i = 0; !runnable && i < model->nbtypes; ++i)
      if (ls->types[static_cast<size_t>(i)].modindex >= 0 && !model->types[i].owner)
        kvloadabort(ls->ctx, KVMSG_87_USER_TYPE_DATA_CORRUPTED);
  }
  if (runnable)
    for (kvfilerec *fr : ls->files) {
      kvbimbindrefs(ls, fr);
      if (updcb(ls, fr) != 0) throw kvloadfail{};
      kvfuse_block(&fr->cb);
    }
  int base = 0;
  for (kvfilerec *fr : ls->files) {
    fr->cb.baseline = base;
    base += std::max(fr->cb.nblines - 1, 0);
  }
  join_meta(ls, KVBIM_M_ANNOT, KVBIM_S_META | 3);
  join_meta(ls, KVBIM_M_PARLST, KVBIM_S_META | 3);
  model->nblocks = static_cast<int>(ls->files.size());
  model->blocks = static_cast<kvcodeblock *>(model_alloc(ls, sizeof(kvcodeblock) * ls->files.size()));
  for (size_t i = 0; i < ls->files.size(); ++i) model->blocks[i] = ls->files[i]->cb;
  const char *prefix = kvgetbimprefix_ctx(ls->ctx);
  model->bimprefix = prefix ? kvregstring(model->lexicon, prefix) : nullptr;
  model->pkgnames = static_cast<const char **>(model_alloc(ls, sizeof(char *) * (ls->pkgnames.size() + 1)));
  std::copy(ls->pkgnames.begin(), ls->pkgnames.end(), model->pkgnames);
  kvregstring(model->lexicon, "!memblst");
  model->codebase = reinterpret_cast<const char *>(model->blocks[0].code);
  model->codesize = model->blocks[0].codebytes;
  model->haslineinfo = model->blocks[0].haslines;
  kvmarkmodelbase(model, 0);
}

// Releases what a failed load holds: the stream, the modules it opened, the model.
void abandon_load(kvloadstate *ls) {
  if (ls->opened) {
    ls->opened = 0;
    kvclosefile(ls->ctx, F_INPUT);
  }
  for (const kvdsomodent &m : ls->dsos)
    if (m.rec) kvclosedso(m.name);
  if (ls->model) kvfreemodel(ls->model);
  ls->model = nullptr;
}

}  // namespace

void kvreadbim(kvloadstate *ls, const char *fname, const char *modelname, const char *package) {
  auto *fr = new kvfilerec{};
  fr->index = static_cast<int>(ls->files.size());
  ls->files.push_back(fr);
  fr->st.sigmode = signature_mode(ls->options);
  fr->st.bf.verifkey = const_cast<char *>(ls->keyarg);  // the key signatures are checked with
  bool headerread = false;
  kvst_mainlock lock(true);
  try {
    if (package)
      open_package(ls, fr, package);
    else if (!open_bim(ls, fr, fname, F_BINARY))
      throw kvloadfail{};
    const int r = kvreadbimhdr(ls->ctx, &fr->st, &fr->hdr);
    if (r == -2) kvloadabort(ls->ctx, KVMSG_88_BIM_FILE_CORRUPTED, fr->st.bf.filename);
    if (r < 0) throw kvloadfail{};
    headerread = true;
    fr->format = r & static_cast<int>(KVBIM_VERSION_MASK);
    fr->package = (static_cast<uint32_t>(r) >> KVBIM_KIND_SHIFT) == KVBIM_KIND_PACKAGE;
    if (package && !fr->package) corrupted(ls, fr);  // a model where a package was asked for
    read_body(ls, fr, modelname);
  } catch (const kvloadfail &) {
    if (headerread) kverror(ls->ctx, KVMSG_83_BIM_FILE_CANNOT_LOAD, fr->st.bf.filename);
    if (ls->opened) {
      ls->opened = 0;
      kvclosefile(ls->ctx, F_INPUT);
    }
    throw;
  }
}

kvmodel *kvloadmodel(kvexecctx *ctx, const char *fname, const char *modelname, const char *options, const char *keyarg,
                     const char *keydata, const char *extra) {
  kvloadstate ls{};
  ls.ctx = ctx;
  ls.options = parse_options(ctx, options);
  // A model loaded under signature checks (a host's -l T) loads no model to run under
  // fewer (reading types or a header runs nothing).
  if (ctx && ctx->model && !(ls.options & KVBIM_O_TYPES)) ls.options |= ctx->model->sigchecks;
  ls.keyarg = keyarg;
  if (keyarg && *keyarg && std::strlen(keyarg) < 1024 && !(ls.options & KVBIM_O_KEYFILE)) {
    // A key text: read through a memory block, as a key file would be.
    ls.keyblock = kvmemblkdesc{const_cast<char *>(keyarg), std::strlen(keyarg), 0};
    kvsetupmemblk(&ls.keyblock);
    std::snprintf(ls.keystream, sizeof ls.keystream, "mem:&%#lx",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&ls.keyblock)));
    ls.keyarg = ls.keystream;
  }
  ls.keydata = keydata;
  ls.extra = extra;
  // The prefixes in force when the load starts serve all of its packages.
  if (const char *prefix = kvgetbimprefix_ctx(ls.ctx)) ls.prefixtext = prefix;
  kvmodel *result = nullptr;
  try {
    if (!fname) throw kvloadfail{};
    kvreadbim(&ls, fname, modelname, nullptr);
    for (size_t i = 0; i < ls.files.size(); ++i) {
      kvst_mainlock lock(true);
      kvbimpackages(&ls, ls.files[i]);
    }
    finish_load(&ls);
    result = ls.model;
    result->sigchecks = ls.options & kSigChecks;
  } catch (const kvloadfail &) {
    abandon_load(&ls);
  } catch (const std::bad_alloc &) {
    abandon_load(&ls);
  }
  for (kvfilerec *fr : ls.files) delete fr;
  return result;
}

extern "C" {

KAVRI_EXPORT kvmodel *KVDAloadmod(const char *fname, const char *name) {
  return kvloadmodel(nullptr, fname, name, nullptr, nullptr, nullptr, nullptr);
}

KAVRI_EXPORT kvmodel *KVDAloadmodsec(const char *fname, const char *name, const char *options, const char *keyarg,
                                     const char *keydata, const char *extra) {
  return kvloadmodel(nullptr, fname, name, options, keyarg, keydata, extra);
}

}  // extern "C"

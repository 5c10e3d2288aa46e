// Package data and symbol import: a package's data blocks copied into the program model
// with their references converted (strings re-registered, blocks copied once, globals
// moved, requirements resolved), its type codes renumbered in names, its parameter
// tables, the packages it requires, its annotations and the call of its main routine.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/back/pkgread.h"
#include "compiler/front/mcannot.h"
#include "compiler/front/mcbuild.h"
#include "compiler/front/mcdatablk.h"
#include "compiler/front/mcdecl.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcprogmodel.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mctree.h"
#include "compiler/front/mctypes.h"

namespace {

// Copies nest through reference blocks; a deeper chain is a malformed package.
constexpr int kMaxDepth = 64;

int copy_block(pkgrec *p, pkgblk *b, uint32_t *out, int depth);

// Rewrites one package reference in place and returns 0, or -1 when it cannot be resolved. It
// recurses with copy_block through constant blocks, and only that step raises the depth.
int convert(pkgrec *p, uint32_t *ref, int depth) {
  const uint32_t r = *ref;
  switch (kvbim_reftag(r)) {
    case KVBIM_TAG_STRING: {
      if (kvbim_refalt(r)) return -1;
      bool ok = true;
      const char *text = pkgstring(p, r, &ok);
      if (!ok) return -1;
      *ref = text ? regbinstr(mcintern(text)) : 0;
      return 0;
    }
    case KVBIM_TAG_CONST: {
      pkgblk *b = pkgblock(p, r);
      return b ? copy_block(p, b, ref, depth + 1) : -1;
    }
    case KVBIM_TAG_CODE: {
      if (!kvbim_refalt(r)) return -1;
      // The reference bits hold the requirement's index times 4. A requirement that has no entry
      // in reqmap, or whose address is 0, fails the conversion.
      const uint32_t index = kvbim_refbits(r) >> 2;
      if (index >= p->nreq || !p->reqmap[index]) return -1;
      const uint32_t value = getreqadr(p->reqmap[index]);
      if (value == 0) return -1;
      *ref = value;
      return 0;
    }
    default:
      return relocglobal(p, ref);
  }
}

// b->conv remembers the registered copy, so a block referred to from several places is copied once
// and shared. It is set only after the contents are converted, so a block that reaches itself
// finds it still 0 and recurses until the depth limit refuses it.
int copy_block(pkgrec *p, pkgblk *b, uint32_t *out, int depth) {
  if (b->conv) {
    *out = b->conv;
    return 0;
  }
  if (depth > kMaxDepth) return -1;
  // The unit of count depends on the kind: a count of 3 means 3 bytes, 24 bytes of reals, or 12
  // bytes of integers or references.
  size_t bytes = b->kind == KVBIM_BLK_BYTES ? b->count : b->kind == KVBIM_BLK_REALS ? 8ull * b->count : 4ull * b->count;
  void *copy = mcalloc(bytes + 8);
  std::memcpy(copy, b->data, bytes);
  if (b->kind == KVBIM_BLK_STRREFS || b->kind == KVBIM_BLK_REFS) {
    // Only the copy is converted. b->data keeps the package's own references, which block_strings
    // and pkgannots resolve through pkgstring.
    auto *w = static_cast<uint32_t *>(copy);
    for (uint32_t i = 0; i < b->count; ++i) {
      if (b->kind == KVBIM_BLK_STRREFS && kvbim_reftag(w[i]) != KVBIM_TAG_STRING) return -1;
      if (convert(p, &w[i], depth) != 0) return -1;
    }
  }
  b->conv = regbinblk(static_cast<int>(b->kind), static_cast<int>(b->count), copy);
  *out = b->conv;
  return 0;
}

// The strings of a string block, null for a block of another kind.
bool block_strings(pkgrec *p, uint32_t ref, std::vector<const char *> &out) {
  pkgblk *b = pkgblock(p, ref);
  if (!b || b->kind != KVBIM_BLK_STRREFS) return false;
  for (uint32_t i = 0; i < b->count; ++i) {
    bool ok = true;
    const char *s = pkgstring(p, static_cast<uint32_t *>(b->data)[i], &ok);
    if (!ok) return false;
    out.push_back(s);
  }
  return true;
}

// A missing entry succeeds and leaves out empty, so the caller must compare sizes before indexing;
// a block of the wrong kind fails.
bool block_ints(pkgrec *p, const pkgsymrec *entry, std::vector<uint32_t> &out) {
  if (!entry) return true;
  pkgblk *b = pkgblock(p, entry->w[0]);
  if (!b || b->kind != KVBIM_BLK_INTS) return false;
  out.assign(static_cast<uint32_t *>(b->data), static_cast<uint32_t *>(b->data) + b->count);
  return true;
}

// Names are compared as pointers, so the argument must come from mcintern.
bool has_package(const char *name) {
  for (pkgrec *q = pkglist(); q; q = q->next)
    if (q->name == name) return true;
  return false;
}

}  // namespace

int pkgcopyblk(pkgrec *p, pkgblk *b, uint32_t *out) { return copy_block(p, b, out, 0); }

// Success is 2 here, not the 0 that convert and pkgcopyblk return.
int convpkgref(pkgrec *p, uint32_t *ref) { return convert(p, ref, 0) == 0 ? 2 : -1; }

// Moves a global reference by the package's base, gptr for the alternate form and gscalar
// otherwise, and keeps the tag and alternate bits. With base 0x100, offset 0x10 becomes 0x110. The
// result is still a global reference, so a second call on the same word would add the base again.
// Zero and forward references pass unchanged.
int relocglobal(const pkgrec *p, uint32_t *ref) {
  const uint32_t r = *ref;
  if (kvbim_reftag(r) == KVBIM_TAG_GLOBAL) {
    const uint32_t base = kvbim_refalt(r) ? p->gptr : p->gscalar;
    if (base) *ref = ((r & 0x7ffffffcu) + (base & 0x7ffffffcu)) | (r & (KVBIM_REF_ALT | KVBIM_TAG_MASK));
    return 0;
  }
  return r == 0 || kvbim_isfwd(r) ? 0 : -1;
}

// Codes below MCT_FIRST, and MCT_UNREG, mean the same in each model and pass through. Others index
// typemap, so MCT_FIRST + 2 reads entry 2; a code past the table gives 0, which maptypnames treats
// as an error.
uint32_t pkgtype(const pkgrec *p, uint32_t code) {
  if (code < MCT_FIRST || code == MCT_UNREG) return code;
  return code - MCT_FIRST < p->ntypes ? p->typemap[code - MCT_FIRST] : 0;
}

const char *maptypnames(pkgrec *p, const char *name) {
  if (!std::strchr(name, '%') && !std::strchr(name, '@')) return mcintern(name);
  const auto hexrun = [](const char *t) {
    size_t n = 0;
    while (std::isxdigit(static_cast<unsigned char>(t[n]))) ++n;
    return n;
  };
  std::string out;
  for (const char *c = name; *c; ++c) {
    if (*c == '@' && hexrun(c + 1) > 0) {  // an automatic name: exactly four digits
      const size_t digits = hexrun(c + 1);
      // A run of any length but four becomes UINT32_MAX and so fails the range check below, as
      // "@00021" does, while "@0002" is replaced by autonames[2].
      const auto index =
          digits == 4 ? static_cast<uint32_t>(std::strtoul(std::string(c + 1, 4).c_str(), nullptr, 16)) : UINT32_MAX;
      if (index >= p->nautonames || !p->autonames[index]) {
        compinterr(MCMSG_83_BIM_FILE_CANNOT_LOADED, p->file);
        return nullptr;
      }
      out += p->autonames[index];
      c += 4;
    } else if (*c == '%' && hexrun(c + 1) >= 3) {
      // Only the first three digits form the code, and further hex digits stay as text. If pkgtype
      // maps 0x401 to 0x40a, "%4017" becomes "%40a7".
      const auto code = static_cast<uint32_t>(std::strtoul(std::string(c + 1, 3).c_str(), nullptr, 16));
      const uint32_t mapped = code < MCT_FIRST ? code : pkgtype(p, code);
      if (!mapped) {
        compinterr(MCMSG_83_BIM_FILE_CANNOT_LOADED, p->file);
        return nullptr;
      }
      char hex[12];
      std::snprintf(hex, sizeof hex, "%%%03x", mapped);
      out += hex;
      c += 3;
    } else {
      out += *c;
    }
  }
  return mcintern(out.c_str());
}

int importpkgparams(pkgrec *p, const pkgsymrec *entry, int define) {
  std::vector<const char *> codes;
  if (!block_strings(p, entry->w[0], codes)) return 1;
  auto **names = static_cast<const char **>(mcalloc(sizeof(char *) * (codes.size() + 1)));
  auto *types = static_cast<uint32_t *>(mcalloc(sizeof(uint32_t) * (codes.size() + 1)));
  kvlstcell *list = nullptr;
  for (size_t i = 0; i < codes.size(); ++i) {
    const char *c = codes[i];
    const size_t n = c ? std::strlen(c) : 0;
    // An entry needs at least one character of name before its type character. Failing here leaves
    // the namespace and parameters unregistered, since that happens after the loop.
    if (n < 2) return 1;
    const auto last = static_cast<uint32_t>(static_cast<unsigned char>(c[n - 1]));
    names[i] = mcinternl(c, n - 1);
    // The last character packs two values: its low part becomes 1 to 4 and the next two bits go to
    // 0x3000. '1' to '4' give 1 to 4, and '5' to '8' give the same with 0x1000 added, so '6' gives
    // 0x1002.
    types[i] = (((last - 1) & 3) + 1) | (((last << 10) - 1) & 0x3000);
    list = lstcons(&kvmcs.pool, mkexp_str(mcintern(c)), list);
  }
  const int ns = nsregister(mcintern(entry->name + 2), 0);
  regpkgparams(ns, static_cast<int>(codes.size()), names, types);
  // lstcons put each parameter in front, so the list is reversed to restore the package's order.
  if (define) defmetasym(mcintern(entry->name), lstrev(list));
  return 0;
}

int pkgimports(pkgrec *p) {
  const pkgsymrec *lst = pkgmeta(p, KVBIM_M_PKGLST);
  if (!lst) return 0;
  std::vector<const char *> names;
  std::vector<uint32_t> versions, minversions;
  if (!block_strings(p, lst->w[0], names) || !block_ints(p, pkgmeta(p, KVBIM_M_PKGVER), versions) ||
      !block_ints(p, pkgmeta(p, KVBIM_M_PKGMIV), minversions) || versions.size() < names.size())
    return 1;
  bool failed = false;
  for (size_t i = 0; i < names.size(); ++i) {
    // The top two bits of a version choose the treatment: 0 is recorded here, 1 is loaded by the
    // second loop, and other values are ignored. For example, 0x400003e8 asks to load version
    // 1000.
    if (!names[i] || (versions[i] >> 30) != 0) continue;
    const char *name = mcintern(names[i]);
    if (has_package(name)) {
      comperror(MCMSG_323_PACKAGE_IMPORTED_SEVERAL_TIMES, name);
      // The loop goes on after a duplicate so that each one is reported, and the failure is
      // returned at the end.
      failed = true;
      continue;
    }
    auto *ref = mcnew<pkgrec>();  // linked into the package already: its name and versions only
    ref->name = name;
    ref->file = name;
    ref->version = versions[i];
    ref->minversion = i < minversions.size() ? static_cast<int>(minversions[i]) : 0;
    ref->mode = PKM_REQUIRED;
    if (savepkgref(ref) != 0) failed = true;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i] || (versions[i] >> 30) != 1) continue;
    const char *name = mcintern(names[i]);
    // Unlike in the first loop, a package already present is no error here, since several packages
    // may require the same one.
    if (has_package(name)) continue;
    const int r = loadpkgbim(name, static_cast<int>(versions[i] & 0x3fffffffu), PKM_REQUIRED);
    if (r < -1) compinterr(MCMSG_320_PACKAGE_NOT_FOUND, name);
    if (r != 0) return 1;
  }
  return failed ? 1 : 0;
}

// The block holds name and value pairs, so an odd count is ignored. An entry name with nothing
// after its two-character prefix addresses the model rather than a symbol.
void pkgannots(pkgrec *p, const pkgsymrec *entry, bool skipothers, bool model) {
  pkgblk *b = pkgblock(p, entry->w[0]);
  if (!b || b->kind != KVBIM_BLK_STRREFS || b->count == 0 || b->count % 2) return;
  const char *target = entry->name + 2;
  kvhte *sym = nullptr;
  if (*target) {
    sym = nslookup(mcintern(target), KVDICO_FINDONLY);
    if (!sym) return;  // the annotated symbol is not public
  }
  const auto *w = static_cast<uint32_t *>(b->data);
  for (uint32_t i = 0; i + 1 < b->count; i += 2) {
    bool ok = true;
    const char *name = pkgstring(p, w[i], &ok), *value = pkgstring(p, w[i + 1], &ok);
    if (!ok || !name) return;
    const bool mc = std::strncmp(name, "mc.", 3) == 0;
    // With model set, "mc." annotations pass even under skipothers; without it, skipothers drops
    // them all.
    if (model && !mc && (skipothers || isdocmodannot(name))) continue;
    if (!model && skipothers) continue;
    // The dot is removed only after the tests above, so isdocmodannot sees the name as stored and
    // ".mc.x" does not count as an "mc." name.
    if (name[0] == '.') ++name;
    if (sym)
      annotsym(sym, mcintern(name), value ? mcintern(value) : "", -1);
    else if (model && mc)
      parseannotl(mcintern(name), value ? mcintern(value) : "", -1);
  }
  if (!sym && model) regmcannots(0);
}

// The lookup never creates the symbol, so a package without a main routine under "!!" and its name
// adds no statement.
void callpkgmain(const char *package) {
  const std::string name = std::string("!!") + package;
  kvhte *main = kvfindstring(kvmcs.maindict, mcintern(name.c_str()), KVDICO_FINDONLY);
  if (!main || symstruct(main) != STRUCT_ROUTINE) return;
  appendstat_blk(mksta_usercall(main, nullptr));
}

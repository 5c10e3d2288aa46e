// Package linking: an imported package's code is appended to the model's code after the
// model's own routines, and every word that names something of the package is moved to
// the model's: jump and call targets (jump tables included), data references through
// the model's data-reference table, module routines through the model's function table
// (a package routine reached that way becomes a direct call), record and user type
// codes, routine references. The package's routines get their entry labels; the package
// is listed in "!pkglst". Also the requirement map and the routines' package versions.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/back/emit.h"
#include "compiler/back/pkgread.h"
#include "compiler/front/mcbuild.h"
#include "compiler/front/mcdecl.h"
#include "compiler/front/mcmodimport.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcprogmodel.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mctree.h"
#include "compiler/front/mctypes.h"
#include "runtime/exec/bimload.h"
#include "runtime/exec/kvinstr.h"

namespace {

struct PkgProc {
  pkgrec *pkg;
  uint32_t version;
  uint32_t deprecated;
  bool required;  // made a requirement of the model (`uses`)
};

std::unordered_map<kvhte *, PkgProc> &procs() {
  static std::unordered_map<kvhte *, PkgProc> m;
  return m;
}

uint32_t &linkedbodies() {
  static uint32_t n;
  return n;
}

constexpr uint32_t kMakeProcRef = 228;  // internal function making a routine reference

// Removes a package from the lists that become "!pkglst", "!pkgver", "!pkgmiv".
void unlist(const char *name) {
  int at = 0;
  for (kvlstcell *c = kvmcs.pkglist; c; c = c->next, ++at)
    if (static_cast<exprnode *>(c->item)->f[0].s == name) break;
  kvlstcell **lists[3] = {&kvmcs.pkglist, &kvmcs.pkgversions, &kvmcs.pkgminversions};
  for (kvlstcell **l : lists) {
    kvlstcell **link = l;
    for (int i = 0; *link && i < at; ++i) link = &(*link)->next;
    if (*link) *link = (*link)->next;
  }
}

// One entry of the function table of the package after linking.
struct FnRef {
  uint32_t index = 0;        // the model's module-function index
  kvhte *routine = nullptr;  // a routine called directly instead
};

bool map_frefs(pkgrec *p, std::vector<FnRef> &out) {
  const pkgsymrec *frefs = pkgmeta(p, KVBIM_M_FREFS);
  if (!frefs) return true;
  pkgblk *b = pkgblock(p, frefs->w[0]);
  if (!b || b->kind != KVBIM_BLK_INTS) return false;
  std::vector<const char *> libs;
  if (const pkgsymrec *req = pkgmeta(p, KVBIM_M_REQLIB)) {
    pkgblk *lb = pkgblock(p, req->w[0]);
    if (!lb || lb->kind != KVBIM_BLK_STRREFS) return false;
    for (uint32_t i = 0; i < lb->count; ++i) {
      bool ok = true;
      libs.push_back(pkgstring(p, static_cast<uint32_t *>(lb->data)[i], &ok));
      if (!ok) return false;
    }
  }
  for (uint32_t i = 0; i < b->count; ++i) {
    const uint32_t v = static_cast<uint32_t *>(b->data)[i];
    const uint32_t m = v & KVBIM_FREF_MODMASK, code = v >> KVBIM_FREF_CODESHIFT;
    FnRef f;
    if (m >= 1 && m <= libs.size()) {
      kvmclib *lib = libs[m - 1] ? pkglib(libs[m - 1]) : nullptr;
      const int position = lib ? libfctpos(lib->table, static_cast<int>(code)) : -1;
      if (position >= 0) f.index = static_cast<uint32_t>(kvregfindexlib(position, lib));  // else unresolved: 0
    } else if (m == 0) {
      if (code >= p->nreq || !p->reqmap[code]) return false;
      kvhte *r = p->reqmap[code];
      if (symstruct(r) != STRUCT_ROUTINE) return false;
      if (setproclabel(r))
        f.index = procfref(r);  // still a requirement of the model
      else
        f.routine = r;
    }
    out.push_back(f);
  }
  return true;
}

// The items of a metadata entry's block of that kind, or none.
const pkgblk *metablock(pkgrec *p, const char *name, uint32_t kind) {
  const pkgsymrec *m = pkgmeta(p, name);
  const pkgblk *b = m ? pkgblock(p, m->w[0]) : nullptr;
  return b && b->kind == kind ? b : nullptr;
}

// In a debug compilation, the package's file and, when it has them, its line and block
// tables join the model's: the line-entry base its line markers move by (0 without).
bool merge_debug(pkgrec *p, uint32_t base, uint32_t *linebase, uint32_t *blockbase) {
  *linebase = 0;
  if (!(kvmcs.compflags & MCF_DEBUG)) return true;
  regdbgfileline(base, p->file);
  const pkgblk *files = metablock(p, KVBIM_M_DBGFILES, KVBIM_BLK_STRREFS);
  const pkgblk *lines = metablock(p, KVBIM_M_DBGLIFIS, KVBIM_BLK_INTS);
  const pkgblk *addrs = metablock(p, KVBIM_M_DBGADRS, KVBIM_BLK_INTS);
  if (!files || !lines || !addrs) return true;
  if (lines->count != addrs->count) return false;
  std::vector<const char *> names;
  for (uint32_t i = 0; i < files->count; ++i) {
    bool ok = true;
    const char *n = pkgstring(p, static_cast<uint32_t *>(files->data)[i], &ok);
    if (!ok) return false;
    names.push_back(n ? n : "");
  }
  const pkgblk *blocks = metablock(p, KVBIM_M_DBGBLKS, KVBIM_BLK_INTS);
  *linebase = mergedbgtabs(base, blockbase, static_cast<int>(names.size()), names.data(),
                           static_cast<int>(lines->count), static_cast<uint32_t *>(lines->data),
                           static_cast<uint32_t *>(addrs->data), blocks ? static_cast<int>(blocks->count) : 0,
                           blocks ? static_cast<uint32_t *>(blocks->data) : nullptr);
  return true;
}

// A debug name "!#" + block number + rest of the package, its block moved by the base.
const char *debug_name(const char *name, uint32_t blockbase) {
  char *rest = nullptr;
  const unsigned long block = std::strtoul(name + 2, &rest, 16);
  if (rest == name + 2 || *rest != '~') return nullptr;
  char buf[24];
  std::snprintf(buf, sizeof buf, "!#%lx", block + blockbase);
  return mcintern((std::string(buf) + rest).c_str());
}

// In a debug compilation the package's locals are listed for the debugger as the model's
// are, under the numbers its debug blocks took in the model.
bool import_debug_locals(pkgrec *p, uint32_t blockbase) {
  if (!(kvmcs.compflags & MCF_DEBUG)) return true;
  for (uint32_t i = p->nmeta; i < p->nsyms; ++i) {
    const pkgsymrec &s = p->syms[i];
    const uint32_t scope = s.kind & MCK_SCOPEMASK;
    if (scope == MCK_PUBLIC || scope == MCK_PRIVATE) continue;
    const char *name = debug_name(s.name, blockbase);
    uint32_t kind = s.kind;
    const uint32_t code = kind & MCK_TYPEMASK;
    if (code >= MCT_FIRST) {
      const uint32_t mapped = pkgtype(p, code);
      if (!mapped) return false;
      kind = (kind & ~MCK_TYPEMASK) | mapped;
    }
    if (!name) return false;
    const char *value = nullptr;
    if ((kind & MCK_STRUCTMASK) == MCK_INDEX) {  // what the index iterates over, by name
      bool ok = true;
      value = pkgstring(p, s.w[0], &ok);
      if (!ok) return false;
      if (value && value[0] == '!' && value[1] == '#') value = debug_name(value, blockbase);
      if (value) value = maptypnames(p, value);
      if (!value) return false;
    }
    kvhte *e = kvfindstring(kvmcs.maindict, name, 1);
    if (e->type != 0) continue;  // named twice: the first stays
    e->type = kind;
    e->value.ptr = const_cast<char *>(value);
    addsymlist(e);
  }
  return true;
}

// The package's shared globals join the model's "!shared" pairs {kind word, reference}.
bool map_shared(pkgrec *p) {
  const pkgblk *b = metablock(p, KVBIM_M_SHARED, KVBIM_BLK_INTS);
  if (!b) return !pkgmeta(p, KVBIM_M_SHARED);
  if (b->count % 2) return false;
  const auto *w = static_cast<const uint32_t *>(b->data);
  kvlstcell *list = kvmcs.sharedentries;
  for (uint32_t i = b->count; i >= 2; i -= 2) {
    const uint32_t kind = w[i - 2], type = kind & MCK_TYPEMASK, st = kind & MCK_STRUCTMASK;
    uint32_t ref = w[i - 1];
    if (!((type >= 1 && type <= 4) || type == 9) || st < STRUCT_REF || st > STRUCT_LIST) return false;
    if (kvbim_reftag(ref) != KVBIM_TAG_GLOBAL || relocglobal(p, &ref) != 0) return false;
    for (uint32_t v : {ref, kind}) {
      list = lstcons(&kvmcs.pool, nullptr, list);
      list->key = v;
    }
  }
  kvmcs.sharedentries = list;
  return true;
}

bool map_drefs(pkgrec *p, std::vector<uint32_t> &out) {
  const pkgsymrec *drefs = pkgmeta(p, KVBIM_M_DREFS);
  if (!drefs) return true;
  pkgblk *b = pkgblock(p, drefs->w[0]);
  if (!b || b->kind != KVBIM_BLK_REFS) return false;
  for (uint32_t i = 0; i < b->count; ++i) {
    uint32_t ref = static_cast<uint32_t *>(b->data)[i];
    if (ref != 0 && convpkgref(p, &ref) != 2) return false;
    out.push_back(regdref(ref));
  }
  return true;
}

// The relocation walk over the copied code: false when a word cannot be moved.
bool relocate(pkgrec *p, uint32_t *code, uint32_t base, uint32_t linebase, const std::vector<FnRef> &frefs,
              const std::vector<uint32_t> &drefs) {
  const uint32_t n = p->ncode;
  const auto intarget = [&](uint32_t t) { return t < n; };
  uint32_t pushes[2] = {UINT32_MAX, UINT32_MAX};  // operand positions of the last two pushes
  bool jumptable = false;
  for (uint32_t i = 0; i < n;) {
    uint32_t &w = code[i];
    const uint32_t number = kvi_number(w), byte = kvi_code(w);
    if (number == 14 || number == 15) {  // symbolic field access: record type code
      const uint32_t t = kvfield_typecode(w);
      if (t >= MCT_FIRST) {
        const uint32_t mapped = pkgtype(p, t);
        if (!mapped) return false;
        w = (w & ~0xfff00u) | mapped << 8;
      }
      ++i;
      continue;
    }
    const uint32_t at = i;
    switch (kvi_ptype(w)) {
      case 0:
        if (byte >= KVOP_HEADER && byte <= KVOP_SKIPR) {
          const uint32_t count = kvi_param(w);
          if (count > n - i - 1) return false;
          if (byte == KVOP_SKIPI && jumptable) {
            for (uint32_t k = 1; k <= count; ++k) {
              if (!intarget(code[i + k])) return false;
              code[i + k] += base;
            }
            jumptable = false;
          }
          i += 1 + count;
          continue;
        }
        if (byte == KVOP_IFN && kvi_param(w) == kMakeProcRef && pushes[0] != UINT32_MAX) {
          uint32_t &v = code[pushes[0]];
          const auto value = static_cast<int32_t>(v);
          if (value >= 0) {
            v += base;
          } else if (value < -1281) {
            const uint32_t entry = static_cast<uint32_t>(-1282 - value);
            if (entry >= frefs.size()) return false;
            const FnRef &f = frefs[entry];
            if (f.routine)
              reflabel(static_cast<uint32_t>(procrec(f.routine)->number), &v);
            else
              v = static_cast<uint32_t>(-1281 - static_cast<int32_t>(f.index));
          }
        }
        ++i;
        break;
      case 1: {
        if (i + 1 >= n) return false;
        uint32_t &op = code[i + 1];
        if (byte == KVOP_MODCALL) {
          if (op == 0 || op > frefs.size()) return false;
          const FnRef &f = frefs[op - 1];
          if (f.routine) {  // a routine linked into the model: called directly
            w = (w & ~0x3ffu) | KVOP_CALL | 2u << 8;
            reflabel(static_cast<uint32_t>(procrec(f.routine)->number), &op);
          } else {
            op = f.index;
          }
        } else {
          if (op >= drefs.size()) return false;
          op = drefs[op];
        }
        i += 2;
        break;
      }
      case 2: {
        if (i + 1 >= n) return false;
        uint32_t &op = code[i + 1];
        if ((w & 0x7ffu) == 0x202u) {
          op += linebase;
        } else if (byte == KVOP_CALL || byte == KVOP_JMP || byte == KVOP_JMPTAB || byte == KVOP_JT || byte == KVOP_JF) {
          if (!intarget(op)) return false;
          op += base;
          if (byte == KVOP_JMPTAB) jumptable = true;
        } else if (byte == KVOP_PUSHTYPE && op >= MCT_FIRST) {
          const uint32_t mapped = pkgtype(p, op);
          if (!mapped) return false;
          op = mapped;
          if (!(kvmcs.compflags & MCF_PACKAGE)) w = (w & ~0xffu) | KVOP_PUSHINT;
        }
        i += 2;
        break;
      }
      default:
        i += 3;
        break;
    }
    // A routine reference is made of the pushes of its code and of its type.
    const bool push = kvi_ptype(w) == 2 && (kvi_code(w) == KVOP_PUSHINT || kvi_code(w) == KVOP_PUSHTYPE);
    pushes[0] = pushes[1];
    pushes[1] = push ? at + 1 : UINT32_MAX;
  }
  return true;
}

}  // namespace

exprnode *listpkg(const char *name, uint32_t version, int minversion) {
  if (minversion && !kvmcs.pkgminversions)  // the first minimal version: zeros for the others
    for (kvlstcell *c = kvmcs.pkglist; c; c = c->next)
      kvmcs.pkgminversions = lstcons(&kvmcs.pool, mkexp_int(0), kvmcs.pkgminversions);
  exprnode *v = mkexp_int(static_cast<int32_t>(version));
  kvmcs.pkglist = lstcons(&kvmcs.pool, mkexp_str(name), kvmcs.pkglist);
  kvmcs.pkgversions = lstcons(&kvmcs.pool, v, kvmcs.pkgversions);
  if (kvmcs.pkgminversions) kvmcs.pkgminversions = lstcons(&kvmcs.pool, mkexp_int(minversion), kvmcs.pkgminversions);
  return v;
}

kvmclib *pkglib(const char *name) {
  for (kvmclib *l = openedlibs(); l; l = l->next)
    if (std::strcmp(l->name, name) == 0) return l;
  return nullptr;
}

int setpkgreq(pkgrec *p, uint32_t ref, kvhte *sym) {
  if (!kvbim_isfwd(ref)) return 1;
  const uint32_t index = kvbim_refbits(ref) >> 2;
  if (index >= p->nreq || p->reqmap[index]) return 1;
  p->reqmap[index] = sym;
  return 0;
}

void regpkgproc(kvhte *routine, pkgrec *p, uint32_t version, uint32_t deprecated) {
  procs()[routine] = PkgProc{p, version, deprecated, false};
}

void usepkgproc(kvhte *routine) {
  auto it = procs().find(routine);
  if (it == procs().end()) return;
  PkgProc &pp = it->second;
  if (pp.pkg->mode == PKM_USES && !pp.required) {
    // Provided at run time by the package's own file.
    pp.required = true;
    kvmcproc *rec = procrec(routine);
    declextproc(pp.pkg->name, routine, routine->type, rec->nbparams, rec->signature, 1, 1);
    rec->state = (rec->state & ~3u) | 2u;
    if (routine->name && routine->name[0] == '!') regsymbol(routine, MCB_PUBLIC);
  }
  if (pp.pkg->vernode && pp.version > pp.pkg->required) {
    pp.pkg->required = pp.version & 0x3fffffffu;
    pp.pkg->vernode->aux = pp.pkg->required | 0x40000000u;
  } else if (isdeprecated(routine) != 0) {
    kvmcloc loc;
    comperrsym(getcurloc(&loc, 0), MCMSG_241_USING_DEPRECATED_SUBROUTINE, routine);
  }
}

int isdeprecated(kvhte *routine) {
  uint32_t deprecated = 0, inuse = 0;
  if (symstruct(routine) == MCK_LIBROUTINE) {
    auto *rec = static_cast<kvmclibproc *>(routine->value.ptr);
    if ((rec->src & 3) != 0) return 0;  // a built-in
    deprecated = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rec->extra));
    inuse = static_cast<uint32_t>(reinterpret_cast<kvmclib *>(rec->src)->version);
  } else {
    auto it = procs().find(routine);
    if (it == procs().end()) return 0;
    deprecated = it->second.deprecated;
    inuse = it->second.pkg->version & 0x3fffffffu;
  }
  if (deprecated == 0) return 0;
  return deprecated > inuse ? -1 : 1;
}

int savepkgref(pkgrec *p) {
  bool waiting = false;
  int index = 0;
  for (kvlstcell *c = kvmcs.pkglist; c; c = c->next, ++index)
    if (static_cast<exprnode *>(c->item)->f[0].s == p->name) {
      waiting = true;
      break;
    }
  int result = 0;
  if (waiting) {
    kvlstcell *v = kvmcs.pkgversions;
    for (int i = 0; v && i < index; ++i) v = v->next;
    const auto word = static_cast<uint32_t>(v ? static_cast<exprnode *>(v->item)->aux : 0);
    if (!(word & 0x40000000u)) {
      compinterr(MCMSG_2_GENERAL_ERROR, "savepkgref", "double recording");
      return 1;
    }
    result = kvpkgchkver(kvmcs.ctx, p->name, static_cast<int>(p->version & 0x3fffffffu), p->minversion,
                         static_cast<int>(word & 0x3fffffffu));
    unlist(p->name);
    droppending(p->name);
  }
  storepkg(p);
  return result;
}

// What the package requires and the model did not define: variables become requirements
// of the model; a routine left without body is an error of the model.
bool settle_requirements(pkgrec *p) {
  bool ok = true;
  for (uint32_t i = 0; i < p->nreq; ++i) {
    kvhte *s = p->reqmap[i];
    if (!s) continue;
    if (symstruct(s) == STRUCT_ROUTINE) {
      kvmcproc *rec = procrec(s);
      if ((rec->state & 3) <= 1 && !rec->body) {
        comperrsym(rec->loc, MCMSG_148_SUBROUTINE_DECLARED_BUT_NOT, s);
        ok = false;
      }
    } else if (int32_t *stg = symstorage(s); stg && *stg == -2) {
      if (symstruct(s) == STRUCT_ARRAY)
        regsymbolarr(s);
      else
        regsymbol(s, MCB_PUBLIC | MCB_IMPORT);
    }
  }
  return ok;
}

int linkpkg(pkgrec *p) {
  if (!settle_requirements(p)) return -1;
  std::vector<FnRef> frefs;
  std::vector<uint32_t> drefs;
  uint32_t base = 0;
  uint32_t *code = nullptr;
  if (p->ncode) {
    void *block = nullptr;
    base = emitbytes(p->code, p->ncode * 4, &block);
    code = static_cast<uint32_t *>(block);
  }
  uint32_t linebase = 0, blockbase = 0;
  bool ok = (!code || merge_debug(p, base, &linebase, &blockbase)) && map_frefs(p, frefs) && map_drefs(p, drefs) &&
            map_shared(p) && (!code || relocate(p, code, base, linebase, frefs, drefs)) &&
            (!code || import_debug_locals(p, blockbase));
  for (uint32_t i = p->nmeta; ok && i < p->nsyms; ++i) {
    pkgsymrec &s = p->syms[i];
    if ((s.kind & MCK_STRUCTMASK) != STRUCT_ROUTINE || !s.sym || kvbim_isfwd(s.w[0])) continue;
    if (kvbim_reftag(s.w[0]) != KVBIM_TAG_CODE || kvbim_refbits(s.w[0]) / 4 >= p->ncode) {
      ok = false;
      break;
    }
    kvmcproc *rec = procrec(s.sym);
    if (rec->number == 0) rec->number = static_cast<int32_t>(newlabel());
    if (labelvalue(static_cast<uint32_t>(rec->number)) <= 1)  // unknown, or only referenced
      reglabel(static_cast<uint32_t>(rec->number), base * 4 + kvbim_refbits(s.w[0]));
  }
  if (!ok) {
    compinterr(MCMSG_83_BIM_FILE_CANNOT_LOADED, p->file);
    return -1;
  }
  linkedbodies() += p->hdr[KVBIM_H_NBBODIES];
  listpkg(p->name, p->version, p->minversion);
  return 0;
}

uint32_t pkgbodies() { return linkedbodies(); }

int linkpkgs() {
  std::vector<pkgrec *> order;
  for (pkgrec *p = pkglist(); p; p = p->next) order.push_back(p);
  for (auto it = order.rbegin(); it != order.rend(); ++it)
    if (linkpkg(*it) != 0) return 1;
  return 0;
}

void clearpkgprocs() {
  procs().clear();
  linkedbodies() = 0;
}

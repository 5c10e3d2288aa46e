// Initialisation blocks and inline initialisation. A block `initialisations from/to'
// becomes one call of the runtime's block reader or writer whose arguments describe
// every item by a type descriptor, a label and the expression; `::' assigns a list of
// values to an array, set or list, cell by cell or as a whole.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcops.h"
#include "compiler/front/mcref.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcstmts.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctypes.h"
#include "runtime/exec/kvifuncs.h"

namespace {

// One item of a block: the expression, its label, the kind word of its value.
struct kvmcinititem {
  exprnode *expr;
  exprnode *label;
  uint32_t kind;
  kvlstcell *members;  // member descriptors of a record value, else null
};

constexpr int MAXPACKED = 30;
constexpr uint32_t MCF_LISTIMPLICIT = 0x40;  // list the symbols a namespace item stands for  // from this many
                                             // descriptors on, the items travel in one list

exprnode *item(kvlstcell *c) { return static_cast<exprnode *>(c->item); }
kvlstcell *cons(void *x, kvlstcell *l) { return lstcons(&kvmcs.pool, x, l); }

uint32_t kindof(const exprnode *e) {
  switch (expstruct(e)) {
    case EXS_SET:
    case EXS_RANGE:
      return STRUCT_SET | exptype(e);
    case EXS_ARRAY:
      return STRUCT_ARRAY | exptype(e);
    case EXS_LIST:
      return STRUCT_LIST | exptype(e);
    default:
      return STRUCT_REF | exptype(e);
  }
}

// A scalar read from a file is written through its place; constants stay values.
exprnode *place_of(exprnode *e) {
  if (expgroup(e) != EXP_REF || expstruct(e) != EXS_SCALAR) return e;
  if (e->f[0].sym && symstruct(e->f[0].sym) == STRUCT_CONST) return e;
  exprnode *p = mkexp_node((e->code & ~EXP_GROUPMASK) | EXP_LVAL, 3);
  p->f[0] = e->f[0];
  p->f[1] = e->f[1];
  p->f[2] = e->f[2];
  return p;
}

bool isrecord(uint32_t type) {
  kvmctype *t = typerecof(type);
  return t && (t->structure & MCK_STRUCTMASK) == STRUCT_RECORD;
}

// Appends the member descriptors of record type `type` to `out`: the number of fields
// listed, one descriptor per field (type, field index << 12, and for a record field the
// distance from its descriptor to that record's own list << 22), then the lists of the
// record fields. A record met again is expanded again. False after the message.
bool memberlist(uint32_t type, std::vector<exprnode *> &out) {
  kvmctype *r = typerecof(type);
  int nfields = r->count & 0xffff;
  bool own = ((r->count >> 16) & 1) != 0;  // defined by this compilation: every field
  std::vector<int> fields;
  for (int i = 0; i < nfields; ++i)
    if (own || (r->w2.fieldtypes[i] & MCK_SCOPEMASK) != MCK_PRIVATE) fields.push_back(i);
  out.push_back(mkexp_int(static_cast<int32_t>(fields.size())));
  size_t first = out.size();
  out.resize(first + fields.size(), nullptr);
  for (size_t k = 0; k < fields.size(); ++k) {
    uint32_t ft = r->w2.fieldtypes[fields[k]] & MCK_TYPEMASK;
    uint32_t extra = static_cast<uint32_t>(fields[k]) << 12;
    if (isrecord(ft)) {
      size_t skip = out.size() - (first + k);
      if (skip >= 1024) {
        comperror(MCMSG_2_GENERAL_ERROR, "mkinitmblst", "skip too large");
        return false;
      }
      extra |= static_cast<uint32_t>(skip) << 22;
      if (!memberlist(ft, out)) return false;
    }
    out[first + k] = mkexp_typeid(ft, extra);
  }
  return true;
}

kvmcinititem *mkinitem(exprnode *e, exprnode *label) {
  if (!e || !label) return nullptr;
  if (notinitable(e)) {
    errincompat(7, nullptr, e->code & EXP_VALMASK, 0);
    return nullptr;
  }
  auto *it = mcnew<kvmcinititem>();
  it->expr = place_of(e);
  it->label = label;
  it->kind = kindof(e);
  if (isrecord(exptype(e))) {
    std::vector<exprnode *> members;
    if (!memberlist(exptype(e), members)) return nullptr;
    for (auto m = members.rbegin(); m != members.rend(); ++m) it->members = cons(*m, it->members);
  }
  return it;
}

bool isconstant(const exprnode *e) {
  return expgroup(e) == EXP_CONST || (expgroup(e) == EXP_REF && e->f[0].sym && symstruct(e->f[0].sym) == STRUCT_CONST);
}

// The array record of a reference to a whole array, or null.
kvmcarray *arrinfo(const exprnode *r) {
  if (expgroup(r) != EXP_REF || !r->f[0].sym || symstruct(r->f[0].sym) != STRUCT_ARRAY) return nullptr;
  return static_cast<kvmcarray *>(r->f[0].sym->value.ptr);
}

uint32_t ndxtype(const kvmcarray *a, int d) {
  kvhte *s = a->ndxsets ? a->ndxsets[d] : nullptr;
  return s ? symtype(s) : EXT_INT;
}

// The values one index position runs through: a single value, a constant range or a list.
bool tuplevalues(exprnode *ndx, std::vector<exprnode *> *out) {
  exprnode *c = cstvalueof(ndx);
  if (expstruct(c) == EXS_SCALAR) {
    out->push_back(ndx);
    return true;
  }
  if (expgroup(c) == EXP_CONST && expstruct(c) == EXS_RANGE && c->f[0].l && c->f[0].l->next) {
    int32_t hi = static_cast<int32_t>(item(c->f[0].l)->aux), lo = static_cast<int32_t>(item(c->f[0].l->next)->aux);
    for (int64_t v = lo; v <= hi; ++v) out->push_back(mkexp_int(static_cast<int32_t>(v)));
    return true;
  }
  if (expgroup(c) == EXP_CONST && expstruct(c) == EXS_LIST) {
    std::vector<exprnode *> l;
    for (kvlstcell *x = c->f[0].l; x; x = x->next) l.push_back(item(x));
    out->insert(out->end(), l.rbegin(), l.rend());
    return true;
  }
  return false;
}

// The element of the target at one index tuple (indices in source order).
exprnode *cellref(exprnode *target, const std::vector<exprnode *> &tuple) {
  kvlstcell *ndx = nullptr;
  for (exprnode *x : tuple) ndx = cons(x, ndx);
  return mkexp_expref(target, ndx);
}

// Values converted to the target's element type: integers widen for real targets,
// basic values become texts for string targets; null after the type error.
bool convvalues(uint32_t type, std::vector<exprnode *> &values) {
  for (exprnode *&v : values) {
    uint32_t vt = v->code & EXP_VALMASK;
    if (vt == type) continue;
    if ((type == EXT_REAL && vt == EXT_INT) || (type == EXT_STRING && vt >= EXT_INT && vt <= EXT_BOOL)) {
      v = mkexp_conv(type, v);
      continue;
    }
    errincompat(2, nullptr, type, vt);
    return false;
  }
  return true;
}

}  // namespace

int notextconv(uint32_t type) {
  if (type >= EXT_INT && type <= EXT_BOOL) return 0;
  kvmctype *t = typerecof(type);
  return t && (t->flags & 0xc) == 0xc ? 0 : 1;
}

int notinitable(const exprnode *e) {
  uint32_t type = exptype(e);
  kvmctype *t = typerecof(type);
  if ((expstruct(e) == EXS_SET) && t && (t->structure & MCK_STRUCTMASK) == MCT_CURSOR &&
      !notextconv(t->structure & MCK_TYPEMASK))
    return 0;
  if (notextconv(type)) return 1;
  if (expstruct(e) == EXS_ARRAY) {
    kvmcarray *a = arrinfo(e);
    for (int d = a ? a->nbndx - 1 : -1; d >= 0; --d) {
      kvhte *s = a->ndxsets ? a->ndxsets[d] : nullptr;
      if (!s) continue;
      uint32_t st = symvalcode(s->type);
      kvmctype *it = typerecof(symtype(s));
      bool ok = (st & EXP_STRUCTMASK) == EXS_RANGE || (symtype(s) >= EXT_INT && symtype(s) <= EXT_BOOL) ||
                (it && (it->structure & MCK_STRUCTMASK) == MCT_CURSOR);
      if (!ok) return 1;
    }
  }
  return 0;
}

exprnode *initlabel(const char *name, const char *prefix) {
  if (!prefix || !*prefix) return mkexp_str(mcintern(name));
  std::string l = prefix;
  if (l.back() != '~') l += '~';
  l += name;
  return mkexp_str(mcinternl(l.data(), l.size()));
}

statnode *mkinit(int direction, exprnode *file, kvlstcell *items) {
  std::vector<exprnode *> triples, members;
  int nitems = 0, ndesc = 0;
  for (kvlstcell *c = items; c; c = c->next) ++ndesc;
  nitems = ndesc;
  for (kvlstcell *c = items; c; c = c->next) {
    auto *it = static_cast<kvmcinititem *>(c->item);
    exprnode *desc;
    if (it->kind == 0) {
      desc = mkexp_int(0x4000);
    } else if (it->members) {
      if (ndesc >= 1024) {
        comperror(MCMSG_2_GENERAL_ERROR, "mkinit", "skip too large");
        return nullptr;
      }
      desc = mkexp_typeid(it->kind, (it->kind & MCK_STRUCTMASK) | static_cast<uint32_t>(ndesc) << 22);
      for (kvlstcell *m = it->members; m; m = m->next, ++ndesc) members.push_back(item(m));
    } else {
      desc = mkexp_typeid(it->kind, it->kind & MCK_STRUCTMASK);
    }
    triples.insert(triples.end(), {desc, it->label, it->expr});
  }
  int nmembers = ndesc - nitems;
  bool packed = ndesc >= MAXPACKED;
  uint32_t word = static_cast<uint32_t>(nmembers) << 17 | static_cast<uint32_t>(direction) << 12 |
                  (packed ? 0 : static_cast<uint32_t>(nitems));
  std::vector<exprnode *> args = {mkexp_int(static_cast<int32_t>(word)), mkexp_strarg(file)};
  std::vector<exprnode *> data = triples;
  data.insert(data.end(), members.begin(), members.end());
  if (packed) {
    kvlstcell *l = nullptr;
    for (exprnode *x : data) l = cons(x, l);
    args.push_back(mkexp_constlist(0, l));
  } else {
    args.insert(args.end(), data.begin(), data.end());
  }
  bool isstring = (file->code & EXP_VALMASK) == EXT_STRING;
  if (!isstring) args.insert(args.begin(), mkexp_typeid(exptype(file), 0));
  kvlstcell *list = nullptr;  // the last argument first
  for (exprnode *x : args) list = cons(x, list);
  statnode *s = mksta_intcallls(isstring ? KVIF_INITBLOCK : KVIF_XINITBLOCK, list);
  s->kind |= STA_STMTCALL;
  return s;
}

int makeilinit(exprnode *target, kvlstcell *indices, kvlstcell *values) {
  if (!target) return 1;
  uint32_t st = expstruct(target), type = exptype(target);
  bool coll = st == EXS_SET || st == EXS_RANGE || st == EXS_LIST;
  if (st == EXS_SCALAR || (coll && indices)) {
    comperror(MCMSG_101_INCOMPATIBLE_TYPES,
              mctr("for inline initialisation (only arrays, sets or lists allowed here)"));
    return 1;
  }
  std::vector<exprnode *> vals;
  for (kvlstcell *c = values; c; c = c->next) vals.insert(vals.begin(), item(c));
  if (!convvalues(type, vals)) return 1;
  kvlstcell *vlist = nullptr;  // newest first
  for (exprnode *v : vals) vlist = cons(v, vlist);
  if (!indices) {
    if (coll) {
      exprnode *c = st == EXS_LIST ? mkexp_constlist(type, vlist) : mkexp_constset(type, vlist, 0);
      return buildassign(target, ASGOP_SET, c);
    }
    if (!iscopyable(type)) {
      errincompat(6, nullptr, type, 0);
      return 1;
    }
    kvmcarray *a = arrinfo(target);
    bool hashed = target->f[1].l || target->f[2].acc;
    for (int d = 0; a && a->ndxsets && d < a->nbndx; ++d)
      if (a->ndxsets[d] && (a->ndxsets[d]->type & MCK_HASHED)) hashed = true;
    if (hashed) comperror(MCMSG_131_ARRAY_NOT_INDEXED_RANGES, target->f[0].sym ? target->f[0].sym->name : "");
    appendstat_blk(mksta_asgn(ASGN_INITLIST, target, mkexp_constlist(type, vlist)));
    return 0;
  }
  kvmcarray *a = arrinfo(target);
  const char *name = target->f[0].sym && target->f[0].sym->name ? target->f[0].sym->name : "";
  if (!a) {
    comperror(MCMSG_2_GENERAL_ERROR, "mkilinit", "arrdef not found");
    return 1;
  }
  std::vector<exprnode *> ndx;  // source order
  for (kvlstcell *c = indices; c; c = c->next) ndx.insert(ndx.begin(), item(c));
  if (static_cast<int>(ndx.size()) != a->nbndx) {
    comperror(MCMSG_103_INCORRECT_NUMBER_SUBSCRIPTS, name, a->nbndx, static_cast<int>(ndx.size()));
    return 1;
  }
  if (!iscopyable(type)) {
    errincompat(6, nullptr, type, 0);
    return 1;
  }
  std::vector<std::vector<exprnode *>> axes(ndx.size());
  size_t tuples = 1;
  for (size_t d = 0; d < ndx.size(); ++d) {
    if (!ndx[d] || exptype(ndx[d]) != ndxtype(a, static_cast<int>(d))) {
      comperror(MCMSG_151_INCOMPATIBLE_TYPE_SUBSCRIPT, static_cast<int>(d + 1), name);
      return 1;
    }
    if (!tuplevalues(ndx[d], &axes[d])) {
      comperror(MCMSG_2_GENERAL_ERROR_WRONG_TYPE, "makeilinit");
      return 1;
    }
    tuples *= axes[d].size();
  }
  if (tuples != vals.size()) {
    comperror(MCMSG_177_INCORRECT_NUMBER_INITIALIZERS, static_cast<int>(tuples), static_cast<int>(vals.size()));
    return 1;
  }
  // The last index varies fastest.
  std::vector<size_t> pos(ndx.size(), 0);
  for (exprnode *v : vals) {
    std::vector<exprnode *> tuple;
    for (size_t d = 0; d < ndx.size(); ++d) tuple.push_back(axes[d][pos[d]]);
    if (buildassign(cellref(target, tuple), ASGOP_SET, v)) return 1;
    for (size_t d = ndx.size(); d-- > 0;) {
      if (++pos[d] < axes[d].size()) break;
      pos[d] = 0;
    }
  }
  return 0;
}

// Every suitable symbol of a namespace as an item labelled with its name: arrays,
// then sets, lists and scalars, each group in descending name order.
kvlstcell *nsinititems(kvhte *nssym, const char *prefix) {
  auto *ns = nssym ? static_cast<kvmcns *>(nssym->value.ptr) : nullptr;
  if (!ns || !ns->dico) return nullptr;
  int n = kvgetallhtes(ns->dico, nullptr, 0);
  std::vector<kvhte *> all(static_cast<size_t>(n));
  if (n > 0) kvgetallhtes(ns->dico, all.data(), n);
  std::sort(all.begin(), all.end(), [](const kvhte *a, const kvhte *b) { return std::strcmp(a->name, b->name) < 0; });
  kvlstcell *groups[4] = {};        // arrays, sets, lists, scalars
  std::vector<const char *> names;  // qualified names of the symbols taken
  for (kvhte *s : all) {
    if (!s->name || !(std::isalpha(static_cast<unsigned char>(s->name[0])) || s->name[0] == '_')) continue;
    uint32_t st = symstruct(s);
    int g = st == STRUCT_ARRAY ? 0 : st == STRUCT_SET ? 1 : st == STRUCT_LIST ? 2 : st == STRUCT_REF ? 3 : -1;
    if (g < 0) continue;
    exprnode *e = mkexp_symref(s);
    if (notinitable(e)) continue;
    kvmcinititem *it = mkinitem(e, initlabel(s->name, prefix));
    if (!it) continue;
    groups[g] = cons(it, groups[g]);
    names.push_back(nsqualname(s, 0));
  }
  kvlstcell *items = nullptr;
  for (int g = 3; g >= 0; --g) items = lstconcat(groups[g], items);
  if (!items) {
    comperror(MCMSG_187_NO_VALID_SYMBOL_FOUND, nsqualname(nssym, 0));
    return nullptr;
  }
  if (kvmcs.compflags & MCF_LISTIMPLICIT) {
    if (names.size() == 1)
      comperror(MCMSG_188_FOLLOWING_SYMBOL_IMPLICITLY_INCLUDED);
    else
      comperror(MCMSG_188_FOLLOWING_SYMBOLS_IMPLICITLY_INCLUDED, static_cast<int>(names.size()));
    for (kvlstcell *c = items; c; c = c->next) {
      const exprnode *e = static_cast<kvmcinititem *>(c->item)->expr;
      kvdispmsg(kvmcs.ctx, "\t%s\n", nsqualname(e->f[0].sym, 0));
    }
  }
  return items;
}

// ---- Grammar actions ----

int init_open(exprnode *file) {
  if (!file) return 1;
  kvmctype *t = typerecof(exptype(file));
  bool textual = (file->code & EXP_VALMASK) == EXT_STRING ||
                 (expstruct(file) == EXS_SCALAR && t && (t->flags & MCTF_TEXTOUT) && !(t->flags & MCTF_KAVRI));
  if (!textual) {
    comperror(MCMSG_126_STRING_EXPRESSION_EXPECTED);
    return 1;
  }
  openblock(1, 1, kvmcs.blkflags | MCB_STMT);
  return 0;
}

int init_block(int towrite, exprnode *file, kvlstcell *items) {
  statnode *s = nullptr;
  bool ok = items != nullptr;
  for (kvlstcell *c = items; c && ok; c = c->next) {
    auto *it = static_cast<kvmcinititem *>(c->item);
    // A group of arrays read under one label travels as a list built here: not a constant.
    if (!towrite && it->kind != 0 && isconstant(it->expr)) {
      comperror(MCMSG_101_INCOMPATIBLE_TYPES, mctr("for `initialisations' (constants cannot be used here)"));
      ok = false;
    }
  }
  if (ok) s = mkinit(towrite, file, items);
  appendstat_blk(s);
  kvmcblock *b = closeblock();
  if (b) appendstat_blk(mkstat(b, STA_BLOCK));
  return s ? 0 : 1;
}

namespace {
// An object named in a block: reading or writing it is a use of it.
exprnode *init_symref(kvhte *name) {
  exprnode *e = mkexp_symref(name);
  markused(e->f[0].sym);
  return e;
}
}  // namespace

void *init_item_named(kvhte *name, kvlstcell *, exprnode *label) {
  if (!name) return nullptr;
  exprnode *e = init_symref(name);
  return mkinitem(e, label ? label : mkexp_str(mcintern(nsqualname(name, 0))));
}

void *init_ref_name(kvhte *name) { return name ? init_symref(name) : nullptr; }

// The names of an item's index columns, A(i, j): the text data format transfers the
// indices by position, so the names only document the item.
void *index_name(kvhte *name, kvlstcell *) { return name; }

void *init_item_refs(kvlstcell *refs, exprnode *label) {
  if (!refs || !label) return nullptr;
  if (!refs->next) return mkinitem(item(refs), label);
  // Several arrays under one label: one group of arrays over the same index sets.
  kvmcarray *first = nullptr;
  std::vector<exprnode *> arrays;
  for (kvlstcell *c = refs; c; c = c->next) arrays.insert(arrays.begin(), item(c));
  for (exprnode *a : arrays) {
    kvmcarray *info = arrinfo(a);
    bool same = info && !notinitable(a) && (!first || info->nbndx == first->nbndx);
    for (int d = 0; same && first && d < info->nbndx; ++d)
      same = (info->ndxsets ? info->ndxsets[d] : nullptr) == (first->ndxsets ? first->ndxsets[d] : nullptr);
    if (!same) {
      comperror(MCMSG_223_REFERENCE_ARRAY_EXPECTED_HERE);
      return nullptr;
    }
    if (!first) first = info;
  }
  auto *it = mcnew<kvmcinititem>();
  kvlstcell *l = nullptr;
  for (exprnode *a : arrays) l = cons(a, l);
  it->expr = mkexp_constlist(EXT_NONE, l);
  it->label = label;
  it->kind = 0;
  return it;
}

void *init_ref_eval(exprnode *e) {
  if (!e) return nullptr;
  openblock(1, 1, kvmcs.blkflags);
  uint32_t kind = kindof(e);  // an array's record is made from its index list (none here)
  kvhte *tmp = declarename(nullptr, kind, (kind & MCK_STRUCTMASK) == STRUCT_ARRAY ? nullptr : mcnew<kvmcsetrec>(), 0);
  exprnode *ref = mkexp_symref(tmp);
  if (buildassign(ref, ASGOP_SET, e)) {
    closeblock();
    return nullptr;
  }
  // A scalar goes to the block reader and writer by its place, as a named one does.
  return mkexp_block(closeblock(), place_of(ref));
}

void *index_tuple(exprnode *lo, exprnode *hi, kvlstcell *tuple) {
  if (tuple) return mkexp_constlist(exptype(item(tuple)), tuple);
  if (lo && hi) return mkexp_const_rngset(lo, hi, 1);
  return lo;
}

void inline_init(void *ref, kvlstcell *tuples, kvlstcell *values) {
  if (kvmcs.nberrors) return;  // skipped after earlier errors
  exprnode *target = ref ? gen_nameref(ref, 0) : nullptr;
  if (makeilinit(target, tuples, values)) ++kvmcs.nberrors;
}

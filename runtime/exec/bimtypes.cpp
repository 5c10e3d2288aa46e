// BIM reader, types and modules: the registry of a load's user types (one model code
// for identical definitions read from several files), renumbering of type codes and
// type texts, the model's module bindings and its type table.
// Not for: the value layer's services of each kind (runtime/values).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/exec/bimload.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/values/arrays.h"
#include "runtime/values/linctr.h"
#include "runtime/values/lists.h"
#include "runtime/values/problem.h"
#include "runtime/values/records.h"
#include "runtime/values/refs.h"
#include "runtime/values/sets.h"
#include "runtime/values/unions.h"
#include "runtime/values/valmodel.h"

namespace {

[[noreturn]] void typecorrupt(kvloadstate *ls) { kvloadabort(ls->ctx, KVMSG_87_USER_TYPE_DATA_CORRUPTED); }

void *model_alloc(kvloadstate *ls, uint64_t length) {
  return kvallocmem(&ls->model->mem, length ? length : 1, KVALLOC_ZERO);
}

int hexvalue(const char *p, int digits) {
  int v = 0;
  for (int i = 0; i < digits; ++i) {
    const char c = p[i];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

uint32_t renumber(kvloadstate *ls, kvfilerec *fr, uint32_t word) {
  const uint32_t code = word & KVBIM_BASE_MASK;
  if (code < KVBIM_FIRST_UTYPE) return word;
  return (word & ~KVBIM_BASE_MASK) | static_cast<uint32_t>(kvbimtypecode(ls, fr, static_cast<int>(code)));
}

// Registers a new model type for the symbol: its model code.
int register_type(kvloadstate *ls, kvhte *sym, uint32_t type, kvloadtype t) {
  const int code = static_cast<int>(KVBIM_FIRST_UTYPE + ls->types.size());
  if (code > static_cast<int>(KVBIM_BASE_MASK)) typecorrupt(ls);
  if (sym->name[0] == '%') {
    char name[16];
    std::snprintf(name, sizeof name, "%%%03x", code);
    sym = kvfindstring(ls->model->dico, name, 0);
  }
  sym->type = (type & ~KVBIM_BASE_MASK) | static_cast<uint32_t>(code);
  sym->value.i = static_cast<int32_t>(t.def);
  t.sym = sym;
  ls->types.push_back(std::move(t));
  return code;
}

bool same_definition(const kvloadtype &a, const kvloadtype &b) {
  return a.def == b.def && a.count == b.count && a.comps == b.comps && a.names == b.names && a.extra == b.extra &&
         a.modindex == b.modindex;
}

// An anonymous type that another file of the load defined the same way: its model code,
// 0 when none. A package read by `uses' and the model that imported its declarations
// both write the anonymous types of the package's public symbols; one type they must be.
int same_anonymous(kvloadstate *ls, kvfilerec *fr, uint32_t type, const kvloadtype &t) {
  if ((type & KVBIM_STRUCT_MASK) == KVBIM_S_MODTYPE || t.ndxrefs) return 0;
  for (size_t i = 0; i < ls->types.size(); ++i) {
    const kvloadtype &have = ls->types[i];
    const int code = static_cast<int>(KVBIM_FIRST_UTYPE + i);
    if (have.sym->name[0] != '%' || have.ndxrefs ||
        (have.sym->type & KVBIM_STRUCT_MASK) != (type & KVBIM_STRUCT_MASK) || !same_definition(have, t))
      continue;
    // This file's own types stay distinct, as the compiler made them.
    if (std::find(fr->typemap, fr->typemap + fr->cb.nbtypemap, code) == fr->typemap + fr->cb.nbtypemap) return code;
  }
  return 0;
}

// Record types: an incomplete declaration agrees with any definition; two complete ones
// agree when field types match on the common part and names do not conflict.
bool merge_records(kvloadtype &have, const kvloadtype &got) {
  if (got.def & KVBIM_T_INCOMPLETE) return true;
  if (have.def & KVBIM_T_INCOMPLETE) {
    const kvhte *sym = have.sym;
    have = got;
    have.sym = const_cast<kvhte *>(sym);
    return true;
  }
  const size_t common = std::min(have.comps.size(), got.comps.size());
  for (size_t i = 0; i < common; ++i) {
    const char *a = i < have.names.size() ? have.names[i] : nullptr;
    const char *b = i < got.names.size() ? got.names[i] : nullptr;
    if ((a && a[0] == '.') || (b && b[0] == '.')) break;
    if (have.comps[i] != got.comps[i] || a != b) return false;
  }
  return true;
}

}  // namespace

int kvbimtypecode(kvloadstate *ls, kvfilerec *fr, int filecode) {
  if (filecode < static_cast<int>(KVBIM_FIRST_UTYPE)) return filecode;
  const int index = filecode - static_cast<int>(KVBIM_FIRST_UTYPE);
  if (index >= fr->cb.nbtypemap || fr->cb.typemap[index] < 0) typecorrupt(ls);
  return fr->cb.typemap[index];
}

const char *kvbimtypetext(kvloadstate *ls, kvfilerec *fr, const char *text) {
  if (!text) return nullptr;
  std::string out;
  for (const char *p = text; *p; ++p) {
    if (*p == '%' && hexvalue(p + 1, 3) >= 0) {
      char code[16];
      std::snprintf(code, sizeof code, "%%%03x", kvbimtypecode(ls, fr, hexvalue(p + 1, 3)));
      out += code;
      p += 3;
    } else if (*p == '@' && hexvalue(p + 1, 4) >= 0) {
      const size_t index = static_cast<size_t>(hexvalue(p + 1, 4));
      if (index >= fr->autonames.size() || !fr->autonames[index]) typecorrupt(ls);
      out += fr->autonames[index];
      p += 4;
    } else {
      out += *p;
    }
  }
  return kvregstring(ls->model->lexicon, out.c_str());
}

int kvdeftype(kvloadstate *ls, kvfilerec *fr, kvhte *sym, uint32_t type, uint32_t def, std::vector<int> comps,
              std::vector<const char *> names, uint32_t extra, void *const *ndxrefs) {
  const int filecode = static_cast<int>(type & KVBIM_BASE_MASK);
  const int index = filecode - static_cast<int>(KVBIM_FIRST_UTYPE);
  if (index < 0 || index >= fr->cb.nbtypemap) typecorrupt(ls);
  kvloadtype t{};
  t.count = static_cast<int>(def >> KVBIM_DEF_COUNTSHIFT);
  t.extra = extra;
  t.modindex = -1;
  t.ndxrefs = ndxrefs;
  const uint32_t kind = def & KVBIM_STRUCT_MASK;
  if ((type & KVBIM_STRUCT_MASK) == KVBIM_S_MODTYPE) {
    const uint32_t position = (def & KVBIM_DEF_KINDMASK) >> KVBIM_MODTYPE_SHIFT;
    if (position >= fr->modidx.size()) kvloadabort(ls->ctx, KVMSG_86_NO_MODULE_TYPE, filecode);
    t.modindex = fr->modidx[position];
    t.def = def & 0xffffu;
  } else {
    t.def = kind == KVBIM_S_RECORD ? def : renumber(ls, fr, def);
  }
  for (int &c : comps) c = static_cast<int>(renumber(ls, fr, static_cast<uint32_t>(c)));
  for (const char *&n : names)
    if (n && n[0] == '&') n = kvbimtypetext(ls, fr, n);
  t.comps = std::move(comps);
  t.names = std::move(names);
  int &mapped = fr->typemap[index];
  if (mapped >= 0) return 0;
  if (sym->name[0] == '%') {
    if (const int same = same_anonymous(ls, fr, type, t); same > 0) {
      mapped = same;
      return 0;
    }
  }
  const bool fresh = (sym->type == 0 && sym->value.ptr == nullptr) || sym->name[0] == '%';
  if (fresh) {
    mapped = register_type(ls, sym, type, std::move(t));
    return 0;
  }
  const int code = static_cast<int>(sym->type & KVBIM_BASE_MASK);
  const size_t at = static_cast<size_t>(code) - KVBIM_FIRST_UTYPE;
  if ((sym->type & KVBIM_STRUCT_MASK) != (type & KVBIM_STRUCT_MASK) || code < static_cast<int>(KVBIM_FIRST_UTYPE) ||
      at >= ls->types.size())
    kvloadabort(ls->ctx, KVMSG_302_SYMBOL_FROM_CANNOT_DEFINED, sym->name, fr->cb.name);
  kvloadtype &have = ls->types[at];
  const bool records = (have.def & KVBIM_STRUCT_MASK) == KVBIM_S_RECORD && kind == KVBIM_S_RECORD;
  if (!(records ? merge_records(have, t) : same_definition(have, t)))
    kvloadabort(ls->ctx, KVMSG_302_SYMBOL_FROM_CANNOT_DEFINED, sym->name, fr->cb.name);
  mapped = code;
  return 0;
}

int kvbinddsos(kvloadstate *ls) {
  kvmodel *model = ls->model;
  const int n = static_cast<int>(ls->dsos.size());
  model->nbdsos = n;
  model->dsos = static_cast<kvdsorec **>(model_alloc(ls, sizeof(kvdsorec *) * static_cast<uint64_t>(n)));
  model->dsonums = static_cast<int *>(model_alloc(ls, sizeof(int) * static_cast<uint64_t>(n)));
  model->dsovers = static_cast<int *>(model_alloc(ls, sizeof(int) * static_cast<uint64_t>(n)));
  model->dsoranks = static_cast<int *>(model_alloc(ls, sizeof(int) * static_cast<uint64_t>(n)));
  std::vector<int> order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    model->dsos[i] = ls->dsos[static_cast<size_t>(i)].rec;
    model->dsonums[i] = i;  // numbered in load order
    model->dsovers[i] = ls->dsos[static_cast<size_t>(i)].version;
    order[static_cast<size_t>(i)] = i;
  }
  // Ranks by priority (service 11), ascending; equal priorities keep the load order.
  const auto priority = [&](int i) {
    return reinterpret_cast<intptr_t>(kvdsoentryof(model->dsos[i])->services[KVDSO_SVC_PRIORITY]);
  };
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return priority(a) < priority(b); });
  for (int r = 0; r < n; ++r) model->dsoranks[order[static_cast<size_t>(r)]] = r;
  model->maxdsonum = n;
  model->dsoctx = static_cast<void **>(model_alloc(ls, sizeof(void *) * static_cast<uint64_t>(n + 1)));
  model->dsopars = static_cast<void **>(model_alloc(ls, sizeof(void *) * static_cast<uint64_t>(n + 1)));
  return 0;
}

namespace {

// The one way from the value layer's fromstring to a module's: both take the object, the
// text and the end cell, so the adapter passes them through (a null text as ""). A module
// reports where it stopped only when asked (KVDSO_MODE_REPORTEND); otherwise it has read the whole text, and
// reading stops at the text's end, or at its start on failure.
int modfromstring(kvexecctx *ctx, void *modctx, void *value, const char *text, int ndx, const char **end) {
  const kvutype &u = ctx->model->types[ndx & KVSVC_NDXMASK];
  const auto *t = static_cast<const kvdsotype *>(u.name);
  if (!text) text = "";
  const bool reportsend = (ndx & KVDSO_MODE_REPORTEND) != 0;
  if (end) *end = text;
  const int st = t->fromstring(ctx, modctx, value, text, ndx, end);
  if (end && !reportsend) *end = st ? text : text + std::strlen(text);
  return st;
}

// The one way from the value layer's size service to a module's memory service (19),
// which modules write as (context, module context, type code within the module, object):
// the object and the type's position in the model would otherwise reach it swapped.
int64_t modobjsize(kvexecctx *ctx, void *modctx, void *value, int ndx) {
  const kvutype &u = ctx->model->types[ndx & KVSVC_NDXMASK];
  const auto *t = static_cast<const kvdsotype *>(u.name);
  const auto usage = reinterpret_cast<kvdsomemusefn>(u.data[1]);
  return usage && t ? usage(ctx, modctx, t->code, value) : -1;
}

// A module type's entry: its module's services, create and delete by its flags.
void module_entry(kvloadstate *ls, const kvloadtype &t, int code, kvutype &u) {
  kvmodel *model = ls->model;
  const kvdsomodent &m = ls->dsos[static_cast<size_t>(t.modindex)];
  const kvdsointer *table = m.rec ? kvdsoentryof(m.rec)->table : nullptr;
  const kvdsotype *found = nullptr;
  for (int k = 0; table && k < table->ntypes && !found; ++k)
    if (table->types[k].code == static_cast<int>(t.def)) found = &table->types[k];
  if (!found) kvloadabort(ls->ctx, KVMSG_86_NO_MODULE_TYPE, code);
  u.owner = &model->dsoctx[model->dsonums[t.modindex]];
  u.name = found;
  u.type = 0;
  u.copy = found->copy ? reinterpret_cast<kvsvccopy>(found->copy) : kvcopynotsupported;
  u.compare = reinterpret_cast<kvsvccompare>(found->compare);
  u.size = m.sizesvc ? modobjsize : nullptr;
  u.data[1] = m.sizesvc;
  u.tostring = found->tostring ? reinterpret_cast<kvsvctostring>(found->tostring) : kvmodnotostring;
  u.fromstring = found->fromstring ? modfromstring : kvmodnofromstring;
  u.modcreate = reinterpret_cast<kvsvccreate>(found->create);
  u.moddelete = reinterpret_cast<kvsvcdelete>(found->del);
  u.data[0] = m.ndxsvc;
  if (found->flags & 2 && found->del) {  // the module counts references itself
    u.create = kvmodrefcreate;
    u.del = kvmodrefdelete;
  } else if (found->flags & 2) {
    u.create = u.modcreate;
    u.del = u.moddelete;
  } else if (found->del) {
    u.create = kvmodcountcreate;
    u.del = kvmodcountdelete;
  } else {
    u.create = kvmodnodelcreate;
    u.del = kvmodnodelete;
  }
}

// The index sets of an array type: their cells, found by name in the model's dictionary.
void array_entry(kvloadstate *ls, const kvloadtype &t, kvutype &u) {
  // A private array type (a record field, a list element) names no sets: its reference
  // block holds their cells, decoded only for a runnable load.
  const bool byref = t.ndxrefs != nullptr;
  const size_t dims = byref ? static_cast<size_t>(t.count) : t.names.size();
  auto **cells = static_cast<void **>(kvallocmem(&ls->model->mem, sizeof(void *) * (dims + 1), KVALLOC_ZERO));
  for (size_t d = 0; d < dims; ++d) {
    if (byref) {
      if (ls->model->flags & KVMOD_NORUN) continue;
      if (!t.ndxrefs[d]) typecorrupt(ls);
      cells[d] = t.ndxrefs[d];
      continue;
    }
    kvhte *e = t.names[d] ? kvfindstring(ls->model->dico, t.names[d], KVDICO_FINDONLY) : nullptr;
    // A set, or a named constant set, whose cell its constant's record holds.
    const bool constant = e && (e->type & (KVBIM_STRUCT_MASK | KVBIM_BASE_MASK)) == 0 && e->value.ptr &&
                          static_cast<kvbimcstset *>(e->value.ptr)->text &&
                          static_cast<kvbimcstset *>(e->value.ptr)->text[0] == '{';
    void *cell = constant ? static_cast<kvbimcstset *>(e->value.ptr)->data : e ? e->value.ptr : nullptr;
    if (!cell || (!constant && (e->type & KVBIM_STRUCT_MASK) != KVBIM_S_SET)) typecorrupt(ls);
    cells[d] = cell;
  }
  kvarrutypesvc(&u);
  u.nbdim = static_cast<int64_t>(dims);
  u.data10 = cells;
}

// A routine type: the signature between the first "(" and the last ")" of its name.
void routine_entry(kvloadstate *ls, const kvloadtype &t, kvutype &u) {
  const char *name = t.sym->name;
  const char *open = std::strchr(name, '('), *close = std::strrchr(name, ')');
  const char *sig = nullptr;
  if (open && close && close > open + 1)
    sig = kvregstringl(ls->model->lexicon, open + 1, static_cast<size_t>(close - open - 1));
  kvprocrefutypesvc(&u, t.count, sig);
}

// The problem-component table: module types that extend problems, in order of their
// names, then every problem type with its components (the default list, the module
// types named "mpproblem." and a suffix, when it names none).
void build_problem_types(kvloadstate *ls) {
  kvmodel *model = ls->model;
  const int n = model->nbtypes;
  std::vector<int> extensions;
  for (int i = 0; i < n; ++i) {
    const kvloadtype &t = ls->types[static_cast<size_t>(i)];
    if (t.modindex >= 0 && (static_cast<const kvdsotype *>(model->types[i].name)->flags & 0x10))
      extensions.push_back(i);
  }
  const auto type_name = [&](int i) {
    const char *name = static_cast<const kvdsotype *>(model->types[i].name)->name;
    return name ? name : "";
  };
  std::stable_sort(extensions.begin(), extensions.end(),
                   [&](int a, int b) { return std::strcmp(type_name(a), type_name(b)) < 0; });
  std::vector<uint32_t> defaults = {0};
  for (int i : extensions) {
    const kvutype &u = model->types[i];
    kvdefprobtype(model, i, 1, u.copy, u.size);
    if (std::strncmp(type_name(i), "mpproblem.", 10) == 0)
      defaults.push_back(static_cast<uint32_t>(i) + KVBIM_FIRST_UTYPE);
  }
  // Groups: a component type stands for itself and the component types named after it
  // with a dot and a suffix ("a" for "a.x" and "a.y").
  const auto expand = [&](const std::vector<int> &named) {
    std::vector<uint32_t> out;
    const auto add = [&](uint32_t code) {
      if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(code);
    };
    for (int c : named) {
      add(static_cast<uint32_t>(c));
      const int at = (c & static_cast<int>(KVBIM_BASE_MASK)) - static_cast<int>(KVBIM_FIRST_UTYPE);
      if (std::find(extensions.begin(), extensions.end(), at) == extensions.end()) continue;
      const size_t len = std::strlen(type_name(at));
      for (int j : extensions)
        if (std::strncmp(type_name(j), type_name(at), len) == 0 && type_name(j)[len] == '.')
          add(static_cast<uint32_t>(j) + KVBIM_FIRST_UTYPE);
    }
    return out;
  };
  kvexecctx ctx;
  kvinittmpctx(&ctx, model);
  bool failed = false;
  for (int i = 0; i < n && !failed; ++i) {
    const kvloadtype &t = ls->types[static_cast<size_t>(i)];
    if (t.modindex >= 0 || (t.def & KVBIM_STRUCT_MASK) != KVBIM_S_PROBLEM) continue;
    kvutype &u = model->types[i];
    u.create = kvcreatecpbsvc;
    u.del = kvdelcpbsvc;
    u.copy = kvcopycpbsvc;
    u.size = kvsizecpbsvc;
    const int entry = kvdefprobtype(model, i, 0, u.copy, u.size);
    std::vector<uint32_t> comps = t.comps.empty() ? defaults : expand(t.comps);
    failed = kvdefpbcomps(&ctx, entry, static_cast<int>(comps.size()), comps.data()) != 0;
  }
  kvendctx(&ctx);
  if (failed) throw kvloadfail{};
}

// The field list of a cursor over a record type: the field count, then per field its
// base type (bits 0-11) and its number (from bit 12); none for a record without fields.
void cursor_fields(kvloadstate *ls, const kvloadtype &record, kvutype &cursor) {
  const size_t nf = record.comps.size();
  if (nf == 0) return;
  auto *fields = static_cast<uint32_t *>(model_alloc(ls, sizeof(uint32_t) * (nf + 1)));
  fields[0] = static_cast<uint32_t>(nf);
  for (size_t k = 0; k < nf; ++k)
    fields[k + 1] = (static_cast<uint32_t>(record.comps[k]) & KVBIM_BASE_MASK) | static_cast<uint32_t>(k) << 12;
  kvsetrefcsrfields(&cursor, fields);
}

}  // namespace

int kvbuildutypes(kvloadstate *ls) {
  kvmodel *model = ls->model;
  const bool runnable = !(model->flags & KVMOD_NORUN);
  const int n = static_cast<int>(ls->types.size());
  model->nbtypes = n;
  model->types = static_cast<kvutype *>(model_alloc(ls, sizeof(kvutype) * static_cast<uint64_t>(n)));
  // One intern table per reference-cursor type (copies of the model get their own).
  for (const kvloadtype &t : ls->types)
    if (t.modindex < 0 && (t.def & KVBIM_STRUCT_MASK) == KVBIM_S_REFCSR) ++model->nbrefcsr;
  model->refcsrcells =
      static_cast<kvreftab *>(model_alloc(ls, sizeof(kvreftab) * static_cast<uint64_t>(model->nbrefcsr)));
  int cursors = 0;
  for (int i = 0; i < n; ++i) {
    const kvloadtype &t = ls->types[static_cast<size_t>(i)];
    kvutype &u = model->types[i];
    const int code = i + static_cast<int>(KVBIM_FIRST_UTYPE);
    u.index = -1;
    if (t.modindex >= 0) {
      module_entry(ls, t, code, u);
      continue;
    }
    u.type = (t.def & KVBIM_DEF_KINDMASK & ~KVBIM_T_INCOMPLETE) | static_cast<uint32_t>(code) << KVBIM_DEF_COUNTSHIFT;
    u.name = t.sym->name;
    u.copy = kvcopynotsupported;
    u.tostring = kvmodnotostring;
    u.fromstring = kvmodnofromstring;
    switch (t.def & KVBIM_STRUCT_MASK) {
      case KVBIM_S_ARRAY:
        array_entry(ls, t, u);
        break;
      case KVBIM_S_SET:
        kvsetutypesvc(&u);
        break;
      case KVBIM_S_LIST:
        kvlistutypesvc(&u);
        break;
      case KVBIM_S_ROUTINE:
        routine_entry(ls, t, u);
        break;
      case KVBIM_S_UNION:
        // Member codes index the member bitmap: each must be 0 (any other type), a
        // basic type or a type of this table.
        for (int member : t.comps)
          if (member < 0 || member >= static_cast<int>(KVBIM_FIRST_UTYPE) + n) typecorrupt(ls);
        kvunionsetmembers(model, &u, t.comps.data(), static_cast<int>(t.comps.size()));
        break;
      case KVBIM_S_PROBLEM:
        break;  // with the problem-component table below
      case KVBIM_S_REFCSR:
        kvrefcsrutypesvc(&u, t.def & KVBIM_BASE_MASK, &model->refcsrcells[cursors++]);
        break;
      case KVBIM_S_RECORD:
        if (runnable && t.comps.empty() && !(t.def & KVBIM_T_INCOMPLETE))
          kvloadabort(ls->ctx, KVMSG_138_DEFINITION_RECORD_TYPE_NOT, t.sym->name);
        break;
      default:
        typecorrupt(ls);
    }
  }
  for (int i = 0; i < n; ++i) {  // record layouts once every entry exists
    const kvloadtype &t = ls->types[static_cast<size_t>(i)];
    if (t.modindex >= 0 || (t.def & KVBIM_STRUCT_MASK) != KVBIM_S_RECORD || t.comps.empty()) continue;
    const size_t nf = t.comps.size();
    auto *ftypes = static_cast<uint32_t *>(model_alloc(ls, sizeof(uint32_t) * nf));
    // A type whose fields are all unnamed has no names: its values print as other types do.
    auto *names = t.names.empty() ? nullptr : static_cast<const char **>(model_alloc(ls, sizeof(char *) * nf));
    for (size_t k = 0; k < nf; ++k) {
      ftypes[k] = static_cast<uint32_t>(t.comps[k]);
      if (names) names[k] = k < t.names.size() ? t.names[k] : nullptr;
    }
    if (kvrecordlayout(model, &model->types[i], static_cast<int>(nf), ftypes, names) < 0) typecorrupt(ls);
  }
  build_problem_types(ls);
  for (int i = 0; i < n; ++i) {  // records reached through a reference cursor are protected
    const kvloadtype &t = ls->types[static_cast<size_t>(i)];
    if (t.modindex >= 0 || (t.def & KVBIM_STRUCT_MASK) != KVBIM_S_REFCSR) continue;
    const int target = static_cast<int>(t.def & KVBIM_BASE_MASK) - static_cast<int>(KVBIM_FIRST_UTYPE);
    if (target < 0 || target >= n || (model->types[target].type & KVBIM_STRUCT_MASK) != KVBIM_S_RECORD) continue;
    model->types[target].index = -2;
    cursor_fields(ls, ls->types[static_cast<size_t>(target)], model->types[i]);
  }
  return 0;
}

int kvgetsizesvc(kvmodel *model, int code, kvsvcsize *fn, void **owner, int *index) {
  *owner = nullptr;
  *index = 0;
  if (code == KV_TYP_MPVAR || code == KV_TYP_LINCTR) {
    *fn = code == KV_TYP_MPVAR ? kvvarsize : kvctrsize;
    return 0;
  }
  const int at = code - static_cast<int>(KVBIM_FIRST_UTYPE);
  if (at < 0 || at >= model->nbtypes || !model->types[at].size) return 1;
  const kvutype &u = model->types[at];
  *fn = u.size;
  *owner = kvutypectx(&u);
  *index = at;
  return 0;
}

// What a host asks of a loaded or finished model: its identifiers and their values,
// type codes by name, its parameters, a package's parameters and requirements, the
// modules and packages it depends on, user type properties, the solution values of its
// current problem, and real formatting.
// Not for: module queries (dsoquery.cpp) or annotations.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kvda.h"
#include "runtime/exec/bimload.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvexec.h"
#include "runtime/exec/kvinterp.h"
#include "runtime/exec/niroutines.h"
#include "runtime/exec/symwalk.h"
#include "runtime/foundation/fmtout.h"
#include "runtime/values/problem.h"
#include "runtime/values/records.h"
#include "runtime/values/refs.h"
#include "runtime/values/sets.h"
#include "runtime/values/unions.h"
#include "runtime/values/valmodel.h"

namespace {

// Answers a host's questions about a model by reading its dictionary, type table and code blocks.
// Name lookups try the running routine's locals before the globals, and symbol_value decodes what
// is found by its kind. Solution queries go through internal functions or a problem context, which
// may be the run's own or a temporary one. Lists are walked with cursors the host hands back; the
// parameter and dependency lists are kept in the model, so cursors over them rely on that shared
// state.
constexpr uint32_t kKindMask = KV_TYP_KINDMASK;
// The low twelve bits of a type word hold the base type and the kind bits say how it is used; the
// two are tested separately throughout.
constexpr uint32_t kBaseMask = 0xfff;

// A symbol a host may see: not hidden, not an automatic name, not shadowing another.
bool visible(const kvhte *e) {
  return e && e->name && !e->next_same && e->name[0] && !std::strchr("!$%&=", e->name[0]);
}

// The argument picks the message: a text describes the damage, while null reports a wrong type.
// Callers rely on this not returning and have no path after it.
[[noreturn]] void corrupt_dictionary(const char *what) {
  if (what)
    kverror(nullptr, KVMSG_1_INTERNAL_ERROR_FATAL, "findident", what);
  else
    kverror(nullptr, KVMSG_1_INTERNAL_ERROR_WRONG_TYPE_FATAL, "findident");
  std::abort();  // the fatal message does not return
}

// The value of a symbol for KVDAfindident into *out. `cell` is where a scalar, array, set
// or list keeps its value: the global's cell, or a running routine's slot for a local.
// With `byref` a scalar of a basic type gives its cell.
void symbol_value(const kvhte *e, const void *cell, bool byref, kvvalue *out) {
  const uint32_t kind = e->type & kKindMask, base = e->type & kBaseMask;
  kvvalue v{};
  // By reference, the host gets the address of the storage and not a copy. This must come before
  // the switch, which would read the contents instead. Other base types fall through and yield
  // their object pointer.
  if (kind == 0x1000 && byref && base <= KV_TYP_BOOL) {
    v.p = const_cast<void *>(cell);
    if (out) *out = v;
    return;
  }
  switch (kind) {
    // A constant has no cell: its value sits in the dictionary entry itself. Base 0 yields a zero
    // value, and an unexpected base type is treated as a damaged dictionary.
    case 0:
      if (base == KV_TYP_INT || base == KV_TYP_BOOL)
        v.i = static_cast<int32_t>(e->value.i);
      else if (base == KV_TYP_REAL)
        v.r = e->value.r;
      else if (base == KV_TYP_STRING)
        v.s = static_cast<const char *>(e->value.ptr);
      else if (base != 0)
        corrupt_dictionary(nullptr);
      break;
    // A scalar is read through its cell at the width of its type. A null cell reads as zero or
    // null, not as an error.
    case 0x1000: {
      if (base == KV_TYP_INT || base == KV_TYP_BOOL)
        v.i = cell ? *static_cast<const int32_t *>(cell) : 0;
      else if (base == KV_TYP_REAL)
        v.r = cell ? *static_cast<const double *>(cell) : 0.0;
      else
        v.p = cell ? *static_cast<void *const *>(cell) : nullptr;
      break;
    }
    // The cell holds a pointer to the collection, so the host receives the object and not the
    // address of the cell.
    case KV_TYP_ARRAY:
    case KV_TYP_SET:
    case KV_TYP_LIST:
      v.p = cell ? *static_cast<void *const *>(cell) : nullptr;
      break;
    // These kinds keep their pointer in the entry itself, so the cell is not consulted.
    case KV_TYP_PROCREF:
    case 0x7000:
      v.p = e->value.ptr;
      break;
    // The value of a type name is the code of the type it stands for.
    case KV_TYP_TYPEDEF:
      v.i = static_cast<int32_t>(base);
      break;
    case KV_TYP_MODTYPE:
      break;
    case 0xe000:
      v.i = e->value.ptr ? *static_cast<const int32_t *>(e->value.ptr) : 0;
      break;
    // Unlisted kinds above 0x4000 are accepted and give a zero value; lower ones stop with the
    // fatal message.
    default:
      if (kind > 0x4000) break;
      corrupt_dictionary("Wrong structure");
  }
  if (out) *out = v;
}

// Runs a solution internal function on the model's current problem: 0.0 without one.
double solution(kvmodel *model, int number, void *object, bool withobject) {
  // A failed call also gives 0.0, so a caller cannot tell it from a true zero.
  if (!model) return 0.0;
  kvslot result{};
  // The format string must match the arguments: "p" passes one object pointer, and the objective
  // value takes none.
  const int status = withobject ? kvcallsc(model, nullptr, number, &result, "p", object)
                                : kvcallsc(model, nullptr, number, &result, "");
  return status == KV_ST_OK ? result.r : 0.0;
}

// Items of a metadata entry of one block (8-byte texts or 4-byte integers).
const kvbimmeta *block_meta(const kvcodeblock &cb, const char *name) {
  // Returns null for a block without a dictionary, for a missing name and for an entry that is not
  // metadata. The kind is tested before the cast, since the pointer means something else in other
  // entries.
  kvhte *e = cb.dico ? kvfindstring(cb.dico, name, KVDICO_FINDONLY) : nullptr;
  if (!e || (e->type & KVBIM_STRUCT_MASK) != KVBIM_S_META) return nullptr;
  return static_cast<const kvbimmeta *>(e->value.ptr);
}

// fn on the model's running context, or on a temporary one holding the problems the
// last run left current; -1 without model or problems.
template <class Fn>
int on_problem(kvmodel *model, Fn fn) {
  if (!model) return -1;
  // A running model already has its problems loaded, so its context is used directly and must not
  // be ended here.
  if (model->runctx) return fn(model->runctx);
  if (!model->savedprobs) return -1;
  kvexecctx tmp;
  kvinittmpctx(&tmp, model);
  // The saved problems have to be loaded before fn asks for the current one, and the context is
  // ended only after fn has returned a plain integer.
  kvloadsavedpb(&tmp);
  const int result = fn(&tmp);
  kvendctx(&tmp);
  return result;
}

// A local that stands for a loop index: the element at its position in the set it names.
int index_value(kvmodel *model, const kvframe *frame, const kvhte *e, const kvslot *slot, kvvalue *out) {
  // The entry of such a local stores the name of its set, while the slot stores just a position.
  // The value therefore needs a lookup of the set first.
  const auto *setname = static_cast<const char *>(e->value.ptr);
  kvhte *s = nullptr;
  const void *cell = nullptr;
  if (setname && std::strncmp(setname, "!#", 2) == 0) {  // a hidden collection: a local of its own name
    kvdico *dico = frame && frame->block ? frame->block->dico : nullptr;
    s = dico ? kvfindstring(dico, setname, KVDICO_FINDONLY) : nullptr;
    cell = s ? kvlocalcell(frame, s) : nullptr;
  } else if (setname) {
    // A named set is searched among the locals first and then among the globals, so a local set
    // hides a global one of the same name.
    s = kvfindlocal(frame, setname);
    cell = s ? kvlocalcell(frame, s) : nullptr;
    if (!s) {
      s = kvfindstring(model->dico, setname, KVDICO_FINDONLY);
      cell = s ? s->value.ptr : nullptr;
    }
  }
  // The cell is dereferenced only when the symbol is a set and has storage; otherwise the lookup
  // fails with 0.
  auto *set = s && (s->type & kKindMask) == KV_TYP_SET && cell ? *static_cast<kvset *const *>(cell) : nullptr;
  kvvalue v{};
  if (!set || !KVDAgetelsetval(set, kvint(slot), &v)) return 0;
  if (out) *out = v;
  // The index is reported as an ordinary scalar of its base type, so a host does not meet the
  // internal kind 0xc000.
  return static_cast<int>((e->type & kBaseMask) | 0x1000);
}

// Components of a problem type, 0 for a simple one.
int problem_components(const kvmodel *model, int typecode) {
  const kvprobtype *p = kvmodelprobtype(model, static_cast<uint32_t>(typecode));
  return p ? p->ncomps : 0;
}

}  // namespace

// Returns the low 17 bits of the symbol's type word, or 0 when nothing is found. Bit 0 of flags
// skips the locals and bit 1 asks for cells of basic scalars. Names starting with "!" are refused.
int kvfindident(kvmodel *model, const kvframe *frame, const char *name, kvvalue *out, int flags) {
  if (!model || !name || name[0] == '!') return 0;
  if (!(flags & 1) && model->runctx && frame) {
    if (kvhte *local = kvfindlocal(frame, name)) {
      const kvslot *slot = kvlocalcell(frame, local);
      // A local constant needs no slot, because its value is in the entry. For other kinds a
      // missing slot ends the search with 0, without falling back to a global of the same name.
      if (!slot && (local->type & kKindMask) != 0) return 0;  // not in this frame
      // Must come before symbol_value, which would return a zero value for this kind and not the
      // element.
      if ((local->type & kKindMask) == 0xc000) return index_value(model, frame, local, slot, out);
      symbol_value(local, slot, flags & 2, out);
      return static_cast<int>(local->type & 0x1ffff);
    }
  }
  // Reached when locals are skipped, no run or frame is present, or the frame does not know the
  // name.
  kvhte *e = kvfindstring(model->dico, name, KVDICO_FINDONLY);
  if (!e) return 0;
  symbol_value(e, e->value.ptr, flags & 2, out);
  return static_cast<int>(e->type & 0x1ffff);
}

int kvfindidentopt(kvexecctx *ctx, const char *name, kvvalue *out, int flags) {
  return kvfindident(ctx->model, ctx->frame, name, out, flags);
}

// One dependency of a model.
struct kvdep {
  const char *name;
  int version;
  int kind;  // 0 module, 1 package with bit 30 set, 2 package
};

// The model's dependencies, modules first, built once and kept in its memory.
struct kvdeprec {
  int count;
  kvdep *deps;
};

namespace {

// Merges the lists of all blocks, one record per name. Version words keep bit 30 during the merge,
// because both the merging and the ordering test it; it is turned into kind only at the end.
// Returns null when there are no dependencies.
kvdeprec *build_deps(kvmodel *model) {
  std::vector<kvdep> mods, pkgs;
  for (int b = 0; b < model->nblocks; ++b) {
    const kvcodeblock &cb = model->blocks[b];
    // Pass 0 reads the required modules and pass 1 the packages. Names and versions are separate
    // arrays matched by position.
    for (int pass = 0; pass < 2; ++pass) {
      const kvbimmeta *names = block_meta(cb, pass == 0 ? KVBIM_M_REQLIB : KVBIM_M_PKGLST);
      const kvbimmeta *vers = block_meta(cb, pass == 0 ? KVBIM_M_LIBVER : KVBIM_M_PKGVER);
      if (!names) continue;
      const size_t n = names->length / sizeof(char *);
      const auto *texts = static_cast<const char *const *>(names->data);
      for (size_t i = 0; i < n; ++i) {
        // A missing or shorter version array gives version 0 for the names it does not cover.
        const int v = vers && i < vers->length / 4 ? static_cast<const int32_t *>(vers->data)[i] : 0;
        std::vector<kvdep> &list = pass == 0 ? mods : pkgs;
        kvdep *found = nullptr;
        for (kvdep &d : list)
          if (std::strcmp(d.name, texts[i]) == 0) found = &d;
        if (!found) {
          list.push_back({texts[i], v, 0});
          continue;
        }
        // For a module met again the highest version wins: 3 and then 5 leaves 5.
        if (pass == 0) {
          if (v > found->version) found->version = v;
        } else if (found->version & 0x40000000) {
          // A package without bit 30 replaces one that has it, whatever the numbers; between two
          // that have it the higher wins. So 0x40000002 followed by 0x40000005 keeps the latter,
          // and a following 1 replaces that. Once an entry has bit 30 clear, later ones no longer
          // change it.
          if (!(v & 0x40000000) || (v & 0x3fffffff) > (found->version & 0x3fffffff)) found->version = v;
        }
      }
    }
  }
  if (mods.empty() && pkgs.empty()) return nullptr;
  // A single block keeps the order of its own list.
  if (model->nblocks > 1) {  // packages with bit 30 clear first, each group in order
    std::vector<kvdep> sorted;
    for (int pass = 0; pass < 2; ++pass)
      for (const kvdep &d : pkgs)
        if (((d.version & 0x40000000) != 0) == (pass == 1)) sorted.push_back(d);
    pkgs = sorted;
  }
  // Runs after merging and sorting, as it clears the bit they depend on. The word 0x40000005
  // becomes version 5 with kind 1; a plain 5 becomes version 5 with kind 2.
  for (kvdep &d : pkgs) {
    d.kind = (d.version & 0x40000000) ? 1 : 2;
    d.version &= 0x3fffffff;
  }
  mods.insert(mods.end(), pkgs.begin(), pkgs.end());
  // Header and records share one allocation, with the records directly behind the header. The
  // names are not copied: they still point into the blocks' metadata, which must stay as long as
  // the list is used.
  auto *rec = static_cast<kvdeprec *>(kvallocmem(&model->mem, sizeof(kvdeprec) + sizeof(kvdep) * mods.size(), 0));
  rec->count = static_cast<int>(mods.size());
  rec->deps = reinterpret_cast<kvdep *>(rec + 1);
  std::memcpy(rec->deps, mods.data(), sizeof(kvdep) * mods.size());
  return rec;
}

}  // namespace

extern "C" {

KAVRI_EXPORT int KVDAfindident(kvmodel *model, const char *name, kvvalue *out) {
  if (!model) return 0;
  kvexecctx *run = model->runctx;
  // While running, the frame chosen for debugging takes precedence over the current one, so locals
  // are looked up there. Without a run there is no frame and only globals are found.
  return kvfindident(model, run ? (run->dbgframe ? run->dbgframe : run->frame) : nullptr, name, out, 0);
}

KAVRI_EXPORT const char *KVDAgetnextident(kvmodel *model, uint64_t *iter) {
  // The walk keeps its position in *iter; the filter visible decides which symbols come out.
  kvhte *e = kvsym_next(model, iter, visible);
  return e ? e->name : nullptr;
}

KAVRI_EXPORT int KVDAfindtypecode(kvmodel *model, const char *name) {
  if (!model || !name) return -1;
  // This type is stored under an internal name, so the public word is swapped before the search.
  if (std::strcmp(name, "any") == 0) name = "&Us*";
  for (int i = 0; i < model->nbtypes; ++i) {
    const kvutype *ut = &model->types[i];
    if (!ut->name) continue;
    // For a module type the name field points to the module's type descriptor, whose first pointer
    // is the name; for other types it is the text itself.
    const char *own =
        kvismodtype(ut) ? *static_cast<const char *const *>(ut->name) : static_cast<const char *>(ut->name);
    if (own && std::strcmp(own, name) == 0) return KV_TYP_FIRSTUSER + i;
  }
  // Names that are not in the type table may still be type definitions in the dictionary, which
  // carry the code as their base type. Other symbols with that name give -1.
  kvhte *e = kvfindstring(model->dico, name, KVDICO_FINDONLY);
  if (e && (e->type & kKindMask) == KV_TYP_TYPEDEF) return static_cast<int>(e->type & kBaseMask);
  return -1;
}

KAVRI_EXPORT const char *KVDAgetnextparam(kvmodel *model, uint64_t *iter) {
  if (!model || !iter) return nullptr;
  if (*iter == 0) {  // (re)reads the list
    // The model's dictionary is tried first and then that of its first block. The result is stored
    // in the model, so starting a second walk reloads the list that a walk in progress is using.
    kvhte *e = kvfindstring(model->dico, KVBIM_M_PARLST, KVDICO_FINDONLY);
    if (!e && model->nblocks > 0 && model->blocks[0].dico)
      e = kvfindstring(model->blocks[0].dico, KVBIM_M_PARLST, KVDICO_FINDONLY);
    const auto *meta =
        e && (e->type & KVBIM_STRUCT_MASK) == KVBIM_S_META ? static_cast<const kvbimmeta *>(e->value.ptr) : nullptr;
    model->parlist = meta ? static_cast<const char **>(meta->data) : nullptr;
    model->nbparlist = meta ? static_cast<int>(meta->length / sizeof(char *)) : 0;
  }
  // Resetting the cursor means that calling again after the end starts a new walk.
  if (*iter >= static_cast<uint64_t>(model->nbparlist)) {
    *iter = 0;
    return nullptr;
  }
  return model->parlist[(*iter)++];
}

KAVRI_EXPORT uint64_t KVDAgetnextpkgparam(kvmodel *model, uint64_t index, const char **name, const char **defvalue,
                                          int *type) {
  // Parameters are read from the first block only, and it must have a name, because the list is
  // filed under that name.
  if (!model || model->nblocks < 1 || !model->blocks[0].name) return 0;
  const kvcodeblock &cb = model->blocks[0];
  const kvbimmeta *list = block_meta(cb, kvstrcat(model->lexicon, "!.", cb.name));
  if (!list || index >= list->length / sizeof(char *)) return 0;
  const char *entry = static_cast<const char *const *>(list->data)[index];
  const size_t n = entry ? std::strlen(entry) : 0;
  // An empty or null entry has no type byte to decode, so it ends the walk like the end of the
  // list.
  if (n == 0) return 0;
  // The last byte: 4 * access + base type, as a byte or as a letter from "A" (the same
  // modulo 16).
  const int code = (static_cast<unsigned char>(entry[n - 1]) - 1) & 15;
  // The stored text ends in the type byte, so the bare name is registered in the lexicon to get a
  // terminated string without it.
  if (name) *name = kvregstringl(model->lexicon, entry, n - 1);
  if (defvalue) *defvalue = "";
  if (type) *type = ((code & 3) + 1) | (code >> 2) << 12;
  return index + 1;
}

KAVRI_EXPORT uint64_t KVDAgetnextreq(kvmodel *model, uint64_t iter, const char **name, int *type, void **info) {
  // The flag is checked only at the start; a nonzero cursor continues a walk already begun.
  if (!model || (iter == 0 && !(model->flags & KVMOD_FORWARD))) return 0;
  const auto required = [](kvhte *e) {
    // An empty name is rejected here too, since strchr also finds the terminating null character.
    if (!e || !e->name || std::strchr("!%&", e->name[0])) return false;
    const uint32_t kind = e->type & kKindMask;
    if (kind == KV_TYP_PROCREF) {
      const auto *r = static_cast<const kvbimroutine *>(e->value.ptr);
      // A routine is still required when it has no record or its record has no header.
      return !r || !r->header;
    }
    // Declared only: no storage was given to the symbol.
    if (kind == 0x1000 || kind == KV_TYP_SET || kind == KV_TYP_LIST || kind == KV_TYP_ARRAY) return !e->value.ptr;
    return false;
  };
  kvhte *e = kvsym_next(model, &iter, required);
  if (!e) return 0;
  if (name) *name = e->name;
  if (type) *type = static_cast<int>(e->type & 0x1ffff);
  if (info) {
    *info = nullptr;
    // For a routine the extra information is its record. For an array it is the pointer stored
    // under "$(" plus its name, accepted only if that entry has exactly type 3; otherwise null
    // remains.
    const uint32_t kind = e->type & kKindMask;
    if (kind == KV_TYP_PROCREF) {
      *info = e->value.ptr;
    } else if (kind == KV_TYP_ARRAY) {
      kvhte *d = kvfindstring(model->dico, kvstrcat(model->lexicon, "$(", e->name), KVDICO_FINDONLY);
      if (d && (d->type & 0x1ffff) == 3) *info = d->value.ptr;
    }
  }
  return iter;
}

// The cursor is the address of the dependency last returned, inside the array kept by the model.
// The host must pass back only such pointers, and null starts over.
KAVRI_EXPORT void *KVDAgetnextdep(kvmodel *model, void *iter, const char **name, int *version, int *kind) {
  if (!model) return nullptr;
  kvdep *d;
  if (!iter) {
    // Built at the first request. A model without dependencies stores nothing, so the search is
    // repeated at the next start.
    if (!model->deps) model->deps = build_deps(model);
    if (!model->deps) return nullptr;
    d = model->deps->deps;
  } else {
    d = static_cast<kvdep *>(iter) + 1;
  }
  // Stepping from the last record lands one past the array, which ends the walk.
  if (!model->deps || d >= model->deps->deps + model->deps->count) return nullptr;
  if (name) *name = d->name;
  if (version) *version = d->version;
  if (kind) *kind = d->kind;
  return d;
}

// Returns 0 on success, 1 for a property the type does not have and -1 for a code beyond the type
// table. out must have room for an int or a pointer, depending on the property, and some
// properties write a zero or null even when they return 1.
KAVRI_EXPORT int KVDAgettypeprop(kvmodel *model, int typecode, int prop, void *out) {
  if (!model || typecode < KV_TYP_FIRSTUSER) return 1;
  if (typecode >= KV_TYP_FIRSTUSER + model->nbtypes) return -1;
  kvutype *ut = &model->types[typecode - KV_TYP_FIRSTUSER];
  const auto put_int = [out](int v) { std::memcpy(out, &v, sizeof v); };
  const auto put_ptr = [out](const void *p) { std::memcpy(out, &p, sizeof p); };
  // Module types are handled apart because their name field holds a descriptor and not a text.
  if (kvismodtype(ut)) {
    const auto *t = static_cast<const kvdsotype *>(ut->name);
    switch (prop) {
      case 0:
        put_ptr(t ? t->name : nullptr);
        return 0;
      case 1:
        put_int(t ? kvdsotypeprops(t) : 0);
        return 0;
      case 3:
        put_int(ut->index);
        return 0;
      default:
        return 1;
    }
  }
  const uint32_t kind = ut->type & kKindMask;
  switch (prop) {
    case 0:
      put_ptr(ut->name);
      return 0;
    case 2:
      put_int(static_cast<int>(ut->type));
      return 0;
    case 3:
      put_int(ut->index);
      return 0;
    case 4: {  // a reference type: the type it refers to; pointer-wide so that none reads as NULL
      const bool ref = kind == KV_TYP_REFCURSOR;
      put_ptr(reinterpret_cast<const void *>(static_cast<uintptr_t>(ref ? kvrefcsrbase(ut) : 0)));
      return ref ? 0 : 1;
    }
    // The meaning of the count follows the kind: dimensions of an array, members of a union,
    // fields of a record, components of a problem type. For a routine type it is the number kept
    // in the pointer field data11.
    case 5: {
      int count = 0;
      bool known = true;
      if (kind == KV_TYP_ARRAY)
        count = static_cast<int>(ut->nbdim);
      else if (kind == KV_TYP_PROCREF)
        count = static_cast<int>(reinterpret_cast<intptr_t>(ut->data11));
      else if (kind == KV_TYP_UNION)
        count = static_cast<int>(kvunmembers(ut)->count);
      else if (kind == KV_TYP_RECORD)
        count = kvrecinfoof(ut) ? kvrecinfoof(ut)->nfields : 0;
      else if (kind == KV_TYP_PROBTYPE)
        count = problem_components(model, typecode);
      else
        known = false;
      put_int(count);
      return known ? 0 : 1;
    }
    case 6:
      put_ptr(kind == KV_TYP_PROCREF ? ut->data10 : nullptr);
      return kind == KV_TYP_PROCREF ? 0 : 1;
    default:
      return 1;
  }
}

// Tries the text that suits the kind and falls back to the value's address in hexadecimal. Returns
// a length, or -1 without model or buffer. Where snprintf produces it, this is the length needed:
// 12345 with size 4 stores "123" and returns 5.
KAVRI_EXPORT int KVDAdsotyptostr(kvmodel *model, int typecode, void *value, char *buf, int size) {
  if (!model || !buf || size <= 0) return -1;
  kvutype *ut = typecode >= KV_TYP_FIRSTUSER && typecode < KV_TYP_FIRSTUSER + model->nbtypes
                    ? &model->types[typecode - KV_TYP_FIRSTUSER]
                    : nullptr;
  const uint32_t kind = ut ? ut->type & kKindMask : 0;
  if (ut && kvismodtype(ut)) {
    // A module's own text, when it can make one here.
    const auto *t = static_cast<const kvdsotype *>(ut->name);
    // Outside a run there is no context to pass, so only a routine flagged as not needing one may
    // be called.
    if (t && t->tostring && ((t->flags & KVDSO_TF_NOCTX) || model->runctx)) {
      const int n = t->tostring(model->runctx, kvutypectx(ut), value, buf, size, typecode - KV_TYP_FIRSTUSER);
      // A negative result means the module could not make the text, and the address is printed
      // instead.
      if (n >= 0) return n;
    }
  } else if (kind == KV_TYP_PROCREF && value) {
    // A temporary context is used even during a run, which leaves the running one alone, and it is
    // ended before returning.
    kvexecctx tmp;
    kvinittmpctx(&tmp, model);
    const int n = kvprocreftostr(&tmp, nullptr, value, buf, size);
    kvendctx(&tmp);
    return n;
  } else if (kind == KV_TYP_UNION && value) {
    kvvalue held{};
    // The union is formatted by the type it holds now. Types other than these four basic ones go
    // on to the address form.
    switch (KVDAgetunvalue(model, static_cast<kvunion *>(value), &held)) {
      case KV_TYP_INT:
        return std::snprintf(buf, static_cast<size_t>(size), "%d", held.i);
      case KV_TYP_REAL:
        return KVDArealtostr(buf, static_cast<unsigned>(size), nullptr, held.r);
      case KV_TYP_STRING:
        return std::snprintf(buf, static_cast<size_t>(size), "%s", held.s ? held.s : "");
      case KV_TYP_BOOL:
        return std::snprintf(buf, static_cast<size_t>(size), "%s", held.i ? "true" : "false");
      default:
        break;
    }
  }
  return std::snprintf(buf, static_cast<size_t>(size), "%#lx",
                       static_cast<unsigned long>(reinterpret_cast<uintptr_t>(value)));
}

// These seven differ only in the internal function number and the object passed. The numbers 94 to
// 99 are the ones the built-in attributes use, so both ways of asking reach the same function.
KAVRI_EXPORT double KVDAgetobjval(kvmodel *model) { return solution(model, 93, nullptr, false); }
KAVRI_EXPORT double KVDAgetvsol(kvmodel *model, kvmpvar *var) { return solution(model, 94, var, true); }
KAVRI_EXPORT double KVDAgetrcost(kvmodel *model, kvmpvar *var) { return solution(model, 95, var, true); }
KAVRI_EXPORT double KVDAgetcsol(kvmodel *model, kvlinctr *ctr) { return solution(model, 99, ctr, true); }
KAVRI_EXPORT double KVDAgetdual(kvmodel *model, kvlinctr *ctr) { return solution(model, 96, ctr, true); }
KAVRI_EXPORT double KVDAgetslack(kvmodel *model, kvlinctr *ctr) { return solution(model, 97, ctr, true); }
KAVRI_EXPORT double KVDAgetact(kvmodel *model, kvlinctr *ctr) { return solution(model, 98, ctr, true); }

// Gives -1 when there is no model, no saved problem or no current problem, and otherwise the
// status word with two of its bits echoed lower down.
KAVRI_EXPORT int KVDAgetprobstat(kvmodel *model) {
  return on_problem(model, [](kvexecctx *ctx) {
    const kvproblem *p = kvcurpb(ctx);
    if (!p) return -1;
    int status = static_cast<int>(p->status);
    // Bits 0x200 and 0x400 stay set and also add 0x10 and 0x20: a status of 0x202 is returned as
    // 0x212.
    if (p->status & 0x200) status += 0x10;
    if (p->status & 0x400) status += 0x20;
    return status;
  });
}

// The row is looked up in the current problem of the context on_problem supplies, so it may differ
// once another problem is current.
KAVRI_EXPORT int KVDAgetctrnum(kvmodel *model, kvlinctr *ctr) {
  return on_problem(model, [ctr](kvexecctx *ctx) { return kvgetctrrow(ctx, ctr); });
}

KAVRI_EXPORT int KVDAgetvarnum(kvmodel *model, kvmpvar *var) {
  return on_problem(model, [var](kvexecctx *ctx) { return kvgetvarcol(ctx, var); });
}

// Formats without an execution context; KVDAdsotyptostr passes a null format for reals held in a
// union.
KAVRI_EXPORT int KVDArealtostr(char *buf, unsigned len, const char *fmt, double x) {
  return kvfmtreal(nullptr, buf, static_cast<int>(len), fmt, x);
}

}  // extern "C"

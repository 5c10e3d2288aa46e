// BIM reader, the symbol table: reference words, metadata entries, required modules,
// constants, globals, arrays, routines, automatic names and type records of a file, and
// the packages a file imports with their version rule.
// Not for: type definitions themselves (bimtypes.cpp) or the code (bimcode.cpp).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "runtime/exec/bimload.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/foundation/stream.h"

namespace {

// Raises message 88 with the path of the file being read. It never returns, so the code after a
// call may rely on the tested condition being false.
[[noreturn]] void corrupted(kvloadstate *ls, kvfilerec *fr) {
  kvloadabort(ls->ctx, KVMSG_88_BIM_FILE_CORRUPTED, fr->st.bf.filename);
}

[[noreturn]] void redefined(kvloadstate *ls, kvfilerec *fr, const char *name) {
  kvloadabort(ls->ctx, KVMSG_302_SYMBOL_FROM_CANNOT_DEFINED, name, fr->cb.name);
}

// The block belongs to the model's memory and is asked for zeroed. A zero length is raised to 1,
// so an empty item still makes a valid request.
void *model_alloc(kvloadstate *ls, uint64_t length) {
  return kvallocmem(&ls->model->mem, length ? length : 1, KVALLOC_ZERO);
}

bool starts(const char *text, const char *prefix) {
  return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The region and the offset a reference designates: false when outside.
bool locate(kvfilerec *fr, uint32_t ref, char **base, uint64_t *size, uint64_t *offset) {
  // A plain reference counts bytes from the start of its region. An alternate one counts in units
  // of two from the part after the scalars, so bits of 40 give offset 40 when plain and offset 80
  // past constscal or globscal when alternate. Code has no alternate part, and such a reference is
  // refused.
  const uint64_t bits = kvbim_refbits(ref);
  const bool alt = kvbim_refalt(ref);
  switch (kvbim_reftag(ref)) {
    case KVBIM_TAG_CONST:
      *base = fr->cb.constdata + (alt ? fr->constscal : 0);
      *size = alt ? fr->constsize - fr->constscal : fr->hdr.f[KVBIM_H_CONSTBYTES];
      break;
    case KVBIM_TAG_CODE:
      if (alt) return false;
      *base = reinterpret_cast<char *>(fr->cb.code);
      *size = fr->cb.codebytes;
      break;
    case KVBIM_TAG_GLOBAL:
      *base = fr->cb.globregion + (alt ? fr->globscal : 0);
      *size = alt ? fr->globsize - fr->globscal : fr->globscal;
      break;
    default:
      return false;
  }
  *offset = alt ? bits * 2 : bits;
  // An offset equal to the size is already outside. This strict test also keeps the subtraction in
  // deref_span from wrapping below zero.
  return *offset < *size;
}

// A span of `length` bytes at a data reference: message 88 when it leaves its region.
void *deref_span(kvloadstate *ls, kvfilerec *fr, uint32_t ref, uint64_t length) {
  char *base = nullptr;
  uint64_t size = 0, offset = 0;
  if (length == 0) return nullptr;  // nothing will be read
  // The length is compared with what remains instead of being added to the offset, so a huge
  // length cannot overflow past the test. In a region of 100 bytes, 8 bytes at offset 96 fail
  // because only 4 remain.
  if (!locate(fr, ref, &base, &size, &offset) || length > size - offset) corrupted(ls, fr);
  return base + offset;
}

// The dictionary of a symbol: the block's for hidden "!" names (except "!!" and "!@",
// the exact "!@" staying in the block's), the model's for every other name.
kvdico *dico_for(kvloadstate *ls, kvfilerec *fr, const char *name) {
  if (name[0] != '!') return ls->model->dico;
  if ((starts(name, "!!") || starts(name, "!@")) && std::strcmp(name, KVBIM_M_ANNOT) != 0) return ls->model->dico;
  return fr->cb.dico;
}

// Looks the name up without creating it first, because after the creating call a new entry could
// no longer be told from an old one. Callers use isnew to choose between filling the entry and
// comparing it with the definition already held.
kvhte *symbol_entry(kvloadstate *ls, kvfilerec *fr, const char *name, bool *isnew) {
  kvdico *dico = dico_for(ls, fr, name);
  kvhte *e = kvfindstring(dico, name, KVDICO_FINDONLY);
  *isnew = e == nullptr;
  return e ? e : kvfindstring(dico, name, 0);
}

// ---- Metadata ----

void read_meta(kvloadstate *ls, kvfilerec *fr, const char *name, uint32_t type, int slot) {
  kvhte *e = kvfindstring(dico_for(ls, fr, name), name, 0);
  if ((type & KVBIM_STRUCT_MASK) == KVBIM_S_META) {
    const uint32_t ref = kvbimword(ls, fr);
    const uint32_t base = type & KVBIM_BASE_MASK;
    // The stored length is doubled for bases 3 and 9, whose items are 8-byte pointers in memory. A
    // stored 16 for a list of texts becomes 32 bytes, which open_modules then reads as four names.
    const uint64_t length = uint64_t{kvbimword(ls, fr)} * ((base == 3 || base == 9) ? 2 : 1);
    auto *meta = static_cast<kvbimmeta *>(model_alloc(ls, sizeof(kvbimmeta)));
    meta->data = deref_span(ls, fr, ref, length);
    // The data lies in one block of its kind: texts and references are pointers only
    // there, and integers elsewhere could change when references are decoded.
    static constexpr uint32_t kBlockOf[10] = {0, KVBIM_BLK_INTS, KVBIM_BLK_REALS, KVBIM_BLK_STRREFS, 0, 0, 0, 0,
                                              0, KVBIM_BLK_REFS};
    const bool typed = base == 1 || base == 2 || base == 3 || base == 9;
    if (length > 0 && typed && !kvbiminblock(fr, kBlockOf[base], meta->data, length)) corrupted(ls, fr);
    meta->length = length;
    e->type = type;
    e->value.ptr = meta;
    // Only records that own a kvbimmeta enter this list, since kvbimgetmeta casts the value
    // pointer of what it finds there. The integer form below keeps its number in the entry itself
    // and must stay out of the list.
    fr->meta.push_back(e);
  } else if ((type & (KVBIM_STRUCT_MASK | KVBIM_BASE_MASK)) == 1) {
    e->type = type;
    e->value.i = static_cast<int32_t>(kvbimword(ls, fr));
  } else {
    corrupted(ls, fr);
  }
  fr->cb.symbols[slot] = e;
}

// Opens the modules of !reqlib with the versions of !libver.
void open_modules(kvloadstate *ls, kvfilerec *fr) {
  const kvbimmeta *names = kvbimgetmeta(fr, KVBIM_M_REQLIB);
  const kvbimmeta *versions = kvbimgetmeta(fr, KVBIM_M_LIBVER);
  const uint64_t n = names ? names->length / 8 : 0;
  for (uint64_t i = 0; i < n; ++i) {
    const char *name = static_cast<const char **>(names->data)[i];
    // A version list that is absent or shorter than the name list leaves 0 as the version for the
    // remaining modules.
    const int version = versions && versions->length / 4 > i ? static_cast<int *>(versions->data)[i] : 0;
    if (!name) corrupted(ls, fr);
    const int index = kvaddmodent(ls, name, version);
    if (index < 0) throw kvloadfail{};
    // The order matters: kvdeftype takes a module type's position in the file's own list and looks
    // it up here to get the load-wide module index. Every name must therefore add exactly one
    // element, even when two files share a module.
    fr->modidx.push_back(index);
  }
}

// ---- Ordinary records ----

using ConstSet = kvbimcstset;

// A forward index of a reference, or -1; message 88 when beyond the table or taken.
int forward_slot(kvloadstate *ls, kvfilerec *fr, uint32_t ref) {
  if (!kvbim_isfwd(ref) || fr->format < KVBIM_FORMAT_WIDE) return -1;  // old files: a null reference
  // The two low bits are dropped to get the index, so bits of 12 mean entry 3. An entry already
  // filled is refused, which lets only one symbol record claim each forward index.
  const uint64_t index = kvbim_refbits(ref) >> 2;
  if (index >= fr->fwd.size() || fr->fwd[index]) corrupted(ls, fr);
  return static_cast<int>(index);
}

void *data_of(kvloadstate *ls, kvfilerec *fr, uint32_t ref) { return ref == 0 ? nullptr : kvbimderef(ls, fr, ref); }

// An automatic entity "@xxxx": the model symbol named after its type text's position.
kvhte *automatic(kvloadstate *ls, kvfilerec *fr, const char *name, const char *text, bool *isnew) {
  // Turns the file's own numbering into one shared by the load. If "@0005" carries a text that
  // stands third in autotexts, the model symbol is "@0002", and autonames[5] records that name so
  // that kvbimtypetext can rewrite later mentions of "@0005".
  unsigned index = 0;
  if (std::strlen(name) != 5 || std::sscanf(name + 1, "%4x", &index) != 1 || index >= fr->autonames.size() ||
      fr->autonames[index])
    corrupted(ls, fr);
  auto at = std::find(ls->autotexts.begin(), ls->autotexts.end(), text);
  // The position is computed before the append, which may invalidate the iterator. For a text not
  // yet listed it equals the old size, which is the place the text is about to take.
  const size_t position = static_cast<size_t>(at - ls->autotexts.begin());
  if (at == ls->autotexts.end()) ls->autotexts.push_back(text);
  char modelname[16];
  std::snprintf(modelname, sizeof modelname, "@%04zx", position);
  kvhte *e = symbol_entry(ls, fr, modelname, isnew);
  fr->autonames[index] = e->name;
  return e;
}

// The type text of a constant set or list: an optional "{A" (dynamic), "{" (set) or
// "[" (list), then the element: "%" and a three-digit type code, one of i, I, r, s, b,
// or, only after "{A", c or v. What follows (the group's contents) is not read here.
bool constant_type_text(const char *text) {
  const char *p = text;
  const bool dynamic = p[0] == '{' && p[1] == 'A';
  if (dynamic)
    p += 2;
  else if (p[0] == '{' || p[0] == '[')
    ++p;
  // The tests stop at the first character that is not a hexadecimal digit, the terminating zero
  // included, so a text cut short after "%" is never read past its end.
  if (*p == '%')
    return std::isxdigit(static_cast<unsigned char>(p[1])) && std::isxdigit(static_cast<unsigned char>(p[2])) &&
           std::isxdigit(static_cast<unsigned char>(p[3]));
  // The test of *p comes first because strchr also finds the terminating zero, and an empty
  // element would otherwise pass. "{Ac" is accepted, while "{c" is refused since c needs the
  // dynamic form.
  return *p && (std::strchr("iIrsb", *p) || (dynamic && std::strchr("cv", *p)));
}

// Kind 0: false when the base type ends the table.
bool read_constant(kvloadstate *ls, kvfilerec *fr, const char *name, uint32_t type, kvhte **out) {
  // The value is read before the symbol is looked up, because an automatic entity is found through
  // its type text and not through the name in the record. An unknown base type returns before any
  // entry is created.
  const uint32_t base = type & KVBIM_BASE_MASK;
  kvhte value{};
  switch (base) {
    case 1:
    case 4:
      value.value.i = static_cast<int32_t>(kvbimword(ls, fr));
      break;
    case 2: {
      uint64_t bits;
      kvbimread(ls, fr, &bits, 8);
      // The eight bytes are swapped as an integer and only then copied into the real, so no real
      // value is ever formed from bytes in the wrong order.
      if (fr->st.swapped) bits = __builtin_bswap64(bits);
      std::memcpy(&value.value.r, &bits, 8);
      break;
    }
    case 3: {
      const char *text = kvbimstring(ls, fr, kvbimword(ls, fr));
      // A "$(" constant holds the index text of an array, which may mention type codes and
      // automatic names numbered by this file. It is rewritten to the model's numbering so that it
      // can be compared with the text read_global stores under the same name.
      value.value.ptr = const_cast<char *>(starts(name, "$(") ? kvbimtypetext(ls, fr, text) : text);
      break;
    }
    case 0: {
      auto *cs = static_cast<ConstSet *>(model_alloc(ls, sizeof(ConstSet)));
      const char *text = kvbimstring(ls, fr, kvbimword(ls, fr));
      if (text && !constant_type_text(text)) corrupted(ls, fr);
      cs->text = kvbimtypetext(ls, fr, text);
      if (fr->format >= KVBIM_FORMAT_WIDE) cs->data = data_of(ls, fr, kvbimword(ls, fr));
      value.value.ptr = cs;
      break;
    }
    default:
      return false;
  }
  bool isnew = false;
  kvhte *e = base == 0 && name[0] == '@'
                 ? automatic(ls, fr, name, static_cast<ConstSet *>(value.value.ptr)->text, &isnew)
                 : symbol_entry(ls, fr, name, &isnew);
  *out = e;
  if (isnew) {
    e->type = type;
    e->value = value.value;
    return true;
  }
  // The entry was found by its type text, so there is no value left to compare. The first
  // definition stays in place.
  if (base == 0 && name[0] == '@') return true;  // an automatic entity already known
  // A repeated constant is accepted only with the same type word and an equal value. For sets and
  // lists only the type texts are compared, by address, which works because kvbimtypetext
  // registers both in the model's lexicon; the data reference plays no part.
  bool same = e->type == type;
  if (same && base == 2)
    same = e->value.r == value.value.r;
  else if (same && base == 0)
    same = static_cast<ConstSet *>(e->value.ptr)->text == static_cast<ConstSet *>(value.value.ptr)->text;
  else if (same && base == 3)
    same = e->value.ptr == value.value.ptr;
  else if (same)
    same = e->value.i == value.value.i;
  if (!same) redefined(ls, fr, name);
  return true;
}

// A kind word with its user type renumbered model-wide once the file has defined that
// type: a variable or routine that a model and a package both name then compares alike
// however each file numbered its types.
uint32_t model_kind(const kvfilerec *fr, uint32_t type) {
  // Only the base code changes and the flag bits stay. If the typemap gives code KVBIM_FIRST_UTYPE
  // + 9 for the file's third user type, a word with base KVBIM_FIRST_UTYPE + 2 comes back with
  // base KVBIM_FIRST_UTYPE + 9. A basic type, or a type not mapped yet, passes through unchanged.
  const uint32_t code = type & KVBIM_BASE_MASK;
  if (code < KVBIM_FIRST_UTYPE || code - KVBIM_FIRST_UTYPE >= static_cast<uint32_t>(fr->cb.nbtypemap)) return type;
  const int mapped = fr->cb.typemap[code - KVBIM_FIRST_UTYPE];
  return mapped < 0 ? type : (type & ~KVBIM_BASE_MASK) | static_cast<uint32_t>(mapped);
}

// Kinds 0x1000, 0x3000, 0x4000 and 0x2000.
kvhte *read_global(kvloadstate *ls, kvfilerec *fr, const char *name, uint32_t type) {
  // Several files may name the same global, but only one may supply its data. A forward reference
  // leaves the pointer null until a defining record fills it, in either order; a defining record
  // that finds a pointer already set ends in message 302.
  type = model_kind(fr, type);
  const uint32_t ref = kvbimword(ls, fr);
  const int slot = forward_slot(ls, fr, ref);
  void *data = slot < 0 ? data_of(ls, fr, ref) : nullptr;
  const bool array = (type & KVBIM_STRUCT_MASK) == KVBIM_S_ARRAY;
  const char *index = nullptr;
  // The index text is an extra word present only for some arrays. This condition must match the
  // file's layout exactly, because a word read or left by mistake would shift every record that
  // follows.
  if (array && !(type & KVBIM_T_NOINDEX) && !(fr->format < KVBIM_FORMAT_WIDE && !fr->package))
    index = kvbimtypetext(ls, fr, kvbimstring(ls, fr, kvbimword(ls, fr)));
  bool isnew = false;
  kvhte *e = symbol_entry(ls, fr, name, &isnew);
  if (isnew) {
    e->type = type;
    e->value.ptr = data;
  } else {
    const uint32_t ignore = slot >= 0 ? KVBIM_T_ALTTYPE : 0;
    const uint32_t arrignore = array ? KVBIM_T_ALTTYPE | KVBIM_T_ARRFLAG : 0;
    const bool sametype = ((e->type ^ type) & ~(ignore | arrignore)) == 0;
    if (!sametype || (e->value.ptr && slot < 0)) redefined(ls, fr, name);
    if (!e->value.ptr) e->value.ptr = data;
  }
  if (array && index) {
    // The array's index text is kept beside it under "$(" plus its name. A different text already
    // there is a conflict between definitions if the array was known, and message 88 if the array
    // itself is new.
    kvhte *t = kvfindstring(ls->model->dico, kvstrcat(ls->model->lexicon, "$(", name), 0);
    if (t->value.ptr && t->value.ptr != index) {
      if (isnew) corrupted(ls, fr);
      redefined(ls, fr, name);
    }
    t->type = 3;
    t->value.ptr = const_cast<char *>(index);
  }
  // The slot holds the entry and not its data, so a definition read later is seen through it when
  // kvbimderef resolves the reference.
  if (slot >= 0) fr->fwd[static_cast<size_t>(slot)] = e;
  return e;
}

// Routines may share a name, so a match needs the same parameter count and signature as well. If
// no entry in the chain matches, another entry of that name is added. If the name belongs to
// something other than a routine, message 302 is raised.
kvhte *read_routine(kvloadstate *ls, kvfilerec *fr, const char *name, uint32_t type) {
  type = model_kind(fr, type);
  const uint32_t ref = kvbimword(ls, fr);
  const int nparams = static_cast<int>(kvbimword(ls, fr) & KVBIM_ROUTINE_NPARMASK);
  const char *sig = kvbimtypetext(ls, fr, kvbimstring(ls, fr, kvbimword(ls, fr)));
  const int slot = forward_slot(ls, fr, ref);
  uint32_t *header = nullptr;
  if (slot < 0) {
    if (kvbim_reftag(ref) != KVBIM_TAG_CODE) corrupted(ls, fr);
    // Asks for 12 bytes, so that a header starting near the end of the code is refused and not
    // only one starting beyond it.
    header = static_cast<uint32_t *>(deref_span(ls, fr, ref, 12));
  }
  bool isnew = false;
  kvhte *first = symbol_entry(ls, fr, name, &isnew), *e = nullptr;
  if (isnew) {
    e = first;
  } else {
    for (kvhte *x = first; x && !e; x = x->next_same) {
      auto *r = static_cast<kvbimroutine *>(x->value.ptr);
      if ((x->type & KVBIM_STRUCT_MASK) == KVBIM_S_ROUTINE && r && r->nparams == nparams && r->signature == sig) e = x;
    }
    if (!e) {
      if ((first->type & KVBIM_STRUCT_MASK) != KVBIM_S_ROUTINE) redefined(ls, fr, name);
      e = kvduphtentry(dico_for(ls, fr, name), first, first->level);
      isnew = true;
    }
  }
  if (isnew) {
    auto *r = static_cast<kvbimroutine *>(model_alloc(ls, sizeof(kvbimroutine)));
    e->type = type;
    kvinitprocref(&r->ref, e, header, nparams, sig);
    r->header = header;
    r->nparams = nparams;
    r->signature = sig;
    e->value.ptr = r;
  } else {
    auto *r = static_cast<kvbimroutine *>(e->value.ptr);
    // As with globals, one header at most: a forward reference may meet a known routine, but a
    // second header is refused.
    if (e->type != type || (r->header && slot < 0)) redefined(ls, fr, name);
    if (!r->header) r->header = header;
    // The procedure reference was set up with a null header if the first record was a forward one,
    // so it has to be brought up to date once the header is known.
    r->ref.datum = r->header;
  }
  if (slot >= 0) fr->fwd[static_cast<size_t>(slot)] = e;
  return e;
}

// The words of a data reference holding `count` 32-bit items.
std::vector<int> int_items(kvloadstate *ls, kvfilerec *fr, uint32_t ref, uint32_t count) {
  const auto *w = static_cast<const int32_t *>(deref_span(ls, fr, ref, 4 * uint64_t{count}));
  return w ? std::vector<int>(w, w + count) : std::vector<int>(count, 0);
}

std::vector<const char *> text_items(kvloadstate *ls, kvfilerec *fr, uint32_t ref, uint32_t count) {
  const auto *p = static_cast<const char *const *>(deref_span(ls, fr, ref, 8 * uint64_t{count}));
  if (p && count > 0 && !kvbiminblock(fr, KVBIM_BLK_STRREFS, p, 8 * uint64_t{count})) corrupted(ls, fr);
  return p ? std::vector<const char *>(p, p + count) : std::vector<const char *>(count, nullptr);
}

// The `count` items of a reference block (decoded into pointers before the types are built).
void *const *ref_items(kvloadstate *ls, kvfilerec *fr, uint32_t ref, uint32_t count) {
  if (count == 0) return nullptr;
  // The result points into the file's own data and is not a copy. It is kept in the type's record
  // and read again by array_entry, so that data must stay in place until the type table is built.
  const auto *p = static_cast<void *const *>(deref_span(ls, fr, ref, 8 * uint64_t{count}));
  if (!kvbiminblock(fr, KVBIM_BLK_REFS, p, 8 * uint64_t{count})) corrupted(ls, fr);
  return p;
}

// The field names of a record type: the writer lists names only up to the last named
// field (a "." or an empty text marks the unnamed rest), and none at all (reference 0)
// when no field is named; so the block may hold fewer names than the record has fields.
std::vector<const char *> field_names(kvloadstate *ls, kvfilerec *fr, uint32_t ref, uint32_t count) {
  if (ref == 0 || count == 0) return {};
  const auto *p = static_cast<const char *const *>(deref_span(ls, fr, ref, 8));
  const int64_t rest = kvbimblockrest(fr, KVBIM_BLK_STRREFS, p);
  if (rest < 8) corrupted(ls, fr);
  // The number of names is bounded by what is left of the block. For a record of five fields with
  // 16 bytes remaining, two names are returned and the last three fields stay unnamed.
  const uint64_t n = std::min<uint64_t>(count, static_cast<uint64_t>(rest) / 8);
  return std::vector<const char *>(p, p + n);
}

kvhte *read_typedef(kvloadstate *ls, kvfilerec *fr, const char *name, uint32_t type) {
  const uint32_t def = kvbimword(ls, fr);
  const uint32_t count = def >> KVBIM_DEF_COUNTSHIFT;
  std::vector<int> comps;
  std::vector<const char *> names;
  void *const *ndxrefs = nullptr;
  if ((type & KVBIM_STRUCT_MASK) == KVBIM_S_UTYPE) {
    switch (def & KVBIM_STRUCT_MASK) {
      case KVBIM_S_ARRAY:
        // The flag decides what the items are: pointers to index-set cells, or texts that
        // array_entry looks up by name.
        if (type & KVBIM_T_NOINDEX)  // private: references to its index sets, not names
          ndxrefs = ref_items(ls, fr, kvbimword(ls, fr), count);
        else
          names = text_items(ls, fr, kvbimword(ls, fr), count);
        break;
      case KVBIM_S_RECORD: {
        const uint32_t types = kvbimword(ls, fr), fields = kvbimword(ls, fr);
        comps = int_items(ls, fr, types, count);
        names = field_names(ls, fr, fields, count);
        break;
      }
      case KVBIM_S_UNION:
      case KVBIM_S_PROBLEM:
        comps = int_items(ls, fr, kvbimword(ls, fr), count);
        break;
      default:
        break;
    }
  } else if (fr->format < KVBIM_FORMAT_WIDE) {
    kvbimword(ls, fr);  // old files: a module type carries one reference, not used
  }
  bool isnew = false;
  kvhte *e = symbol_entry(ls, fr, name, &isnew);
  // kvdeftype recognises a new named type by a zero type word together with a null value, and
  // otherwise compares the definition with the one already registered.
  if (isnew) e->type = 0;
  if (kvdeftype(ls, fr, e, type, def, std::move(comps), std::move(names), 0, ndxrefs) != 0) throw kvloadfail{};
  return e;
}

kvhte *read_typeref(kvloadstate *ls, kvfilerec *fr, const char *name, uint32_t type) {
  const char *text = kvbimstring(ls, fr, kvbimword(ls, fr));
  uint32_t code = type & KVBIM_BASE_MASK;
  // The user type must already have been defined by this file, since kvbimtypecode aborts the load
  // for a code that is not mapped.
  if (code >= KVBIM_FIRST_UTYPE) code = static_cast<uint32_t>(kvbimtypecode(ls, fr, static_cast<int>(code)));
  kvhte *e = kvfindstring(dico_for(ls, fr, name), name, 0);
  e->type = (type & ~KVBIM_BASE_MASK) | code;
  e->value.ptr = const_cast<char *>(text);
  return e;
}

// One ordinary record: false when its kind ends the table.
bool read_record(kvloadstate *ls, kvfilerec *fr, const char *name, uint32_t type, int slot) {
  kvhte *e = nullptr;
  switch (type & KVBIM_STRUCT_MASK) {
    case KVBIM_S_CONST:
      if (!read_constant(ls, fr, name, type, &e)) return false;
      break;
    case KVBIM_S_SCALAR:
    case KVBIM_S_SET:
    case KVBIM_S_LIST:
    case KVBIM_S_ARRAY:
      e = read_global(ls, fr, name, type);
      break;
    case KVBIM_S_ROUTINE:
      e = read_routine(ls, fr, name, type);
      break;
    case KVBIM_S_UTYPE:
    case KVBIM_S_MODTYPE:
      e = read_typedef(ls, fr, name, type);
      break;
    case KVBIM_S_TYPEREF:
      e = read_typeref(ls, fr, name, type);
      break;
    default:
      return false;
  }
  fr->cb.symbols[slot] = e;
  return true;
}

}  // namespace

void *kvbimderef(kvloadstate *ls, kvfilerec *fr, uint32_t ref) {
  if (kvbim_reftag(ref) == KVBIM_TAG_STRING) return const_cast<char *>(kvbimstring(ls, fr, ref));
  if (kvbim_isfwd(ref) && fr->format < KVBIM_FORMAT_WIDE) return nullptr;  // old files: a null reference
  if (kvbim_isfwd(ref)) {
    const uint64_t index = kvbim_refbits(ref) >> 2;
    if (index >= fr->fwd.size()) corrupted(ls, fr);
    kvhte *e = fr->fwd[index];
    // Every use of a forward reference needs its definition by now, so packages that supply it
    // must have been read before the reference is decoded.
    if (!e || !e->value.ptr) kvloadabort(ls->ctx, KVMSG_324_REQUIRED_SYMBOL_NOT_FOUND, e ? e->name : "?", fr->cb.name);
    if ((e->type & KVBIM_STRUCT_MASK) == KVBIM_S_ROUTINE) {
      // A routine's entry points to its kvbimroutine record, but the reference means the header in
      // the code. The record can exist while its header is still null, which needs a test of its
      // own.
      void *header = static_cast<kvbimroutine *>(e->value.ptr)->header;
      if (!header) kvloadabort(ls->ctx, KVMSG_324_REQUIRED_SYMBOL_NOT_FOUND, e->name, fr->cb.name);
      return header;
    }
    return e->value.ptr;
  }
  // Only the first byte is checked here. A caller that reads more has to use deref_span with the
  // full length.
  return deref_span(ls, fr, ref, 1);
}

const char *kvbimstring(kvloadstate *ls, kvfilerec *fr, uint32_t ref) {
  if (ref == 0) return nullptr;
  if (kvbim_reftag(ref) != KVBIM_TAG_STRING || kvbim_refalt(ref)) corrupted(ls, fr);
  // Strings are numbered from 1 above the two low bits, so 4 gives string 0 and 12 gives string 2.
  // A nonzero reference below 4 wraps to a huge index and is refused by the next test.
  const uint64_t index = ref / 4 - 1;
  if (index >= static_cast<uint64_t>(fr->nbstrings)) corrupted(ls, fr);
  return fr->strings[index];
}

const kvbimmeta *kvbimgetmeta(kvfilerec *fr, const char *name) {
  for (kvhte *e : fr->meta)
    if (std::strcmp(e->name, name) == 0) return static_cast<const kvbimmeta *>(e->value.ptr);
  return nullptr;
}

// Reads the table in two phases, metadata first and ordinary records after. The modules are opened
// at the change between them because module type records need fr->modidx.
void kvbimsymbols(kvloadstate *ls, kvfilerec *fr) {
  const int count = static_cast<int>(fr->hdr.f[KVBIM_H_NBSYMBOLS]);
  bool inmeta = true, complete = true;
  int slot = 0;
  for (; slot < count && complete; ++slot) {
    const char *name = kvbimstring(ls, fr, kvbimword(ls, fr));
    const uint32_t type = kvbimword(ls, fr);
    if (!name) corrupted(ls, fr);
    // Leading "!" records are metadata; a hidden routine (the main one) ends them.
    if (inmeta && name[0] == '!' && (type & KVBIM_STRUCT_MASK) != KVBIM_S_ROUTINE) {
      read_meta(ls, fr, name, type, slot);
      continue;
    }
    if (inmeta) {
      inmeta = false;
      open_modules(ls, fr);
      if (fr->format < KVBIM_FORMAT_WIDE) kvbimlibtyp(ls, fr);
      // Stopping here leaves slot on the first ordinary record, so a header-only load reports just
      // the metadata as its symbols.
      if (ls->options & KVBIM_O_HEADER) break;
    }
    complete = read_record(ls, fr, name, type, slot);
  }
  // A table made of metadata alone never reached the change of phase in the loop, so the same
  // steps are done here.
  if (inmeta) {
    open_modules(ls, fr);
    if (fr->format < KVBIM_FORMAT_WIDE) kvbimlibtyp(ls, fr);
  }
  // The loop steps past the record that ended the table, which has to be taken off again. If slot
  // 5 ends it, slot is 6 here and the count is 5, for slots 0 to 4.
  fr->cb.nbsymbols = complete ? slot : slot - 1;
  if (ls->options & KVBIM_O_HEADER) {
    ls->opened = 0;
    kvclosefile(ls->ctx, F_INPUT);
    return;
  }
  kvbimend(ls, fr, complete);
}

// ---- Packages ----

namespace {

// A negative block means the package was imported but no file has supplied it yet, and version is
// then the largest one required. Once block is a file index, version is the one in use.
struct PackageRec {
  int block;
  int version;
  int lowest;
};

// Versions pack three numbers in decimal: 2003014 is major 2, minor 3, release 14.
int major_of(int v) { return v / 1000000; }
int minor_of(int v) { return v / 1000 % 1000; }

}  // namespace

extern "C" {

// With a lowest version, the required one must lie between it and the one in use, and the major
// number may differ. Without one, the major numbers must match and the minor may not be smaller,
// while the release is ignored: 1002001 serves a requirement of 1002005. A requirement of 0
// accepts anything. Returns 0 when accepted and 1 after reporting message 322.
KAVRI_EXPORT int kvpkgchkver(kvexecctx *ctx, const char *name, int inuse, int lowest, int required) {
  bool ok = required == 0;
  if (!ok && lowest > 0)
    ok = required >= lowest && inuse >= required;
  else if (!ok)
    ok = major_of(inuse) == major_of(required) && inuse / 1000 >= required / 1000;
  if (ok) return 0;
  kverror(ctx, KVMSG_322_WRONG_VERSION_PACKAGE_USING, name, major_of(inuse), minor_of(inuse), inuse % 1000,
          major_of(required), minor_of(required), required % 1000);
  return 1;
}

// Numbers missing after ",mv" count as 0. A result of 0 can mean that no minimum was given or that
// the one in use is too old; *version tells them apart, being 0 only for a missing or zero
// minimum.
KAVRI_EXPORT int kvgetminvers(int inuse, const char *text, int *version) {
  *version = 0;
  const char *at = text ? std::strstr(text, ",mv") : nullptr;
  if (!at) return 0;
  int major = 0, minor = 0, release = 0;
  if (std::sscanf(at + 3, "%d.%d.%d", &major, &minor, &release) < 1) return 0;
  *version = kvbim_version(major, minor, release);
  return inuse < *version ? 0 : *version;
}

}  // extern "C"

// Called with a negative block for an import and a file index for a package that a file supplies.
// Returns 1 when the package still has to be read, 0 when nothing more is needed and -1 after an
// error.
int kvaddpackage(kvloadstate *ls, const char *name, int version, int lowest, int block) {
  kvexecctx *ctx = ls->ctx;
  const char *key = kvstrcat(ls->model->lexicon, "!*", name);
  kvhte *e = kvfindstring(ls->model->dico, key, KVDICO_FINDONLY);
  if (!e) {
    e = kvfindstring(ls->model->dico, key, 0);
    auto *p = static_cast<PackageRec *>(model_alloc(ls, sizeof(PackageRec)));
    *p = {block, version, lowest};
    e->type = KVBIM_S_PACKAGE;
    e->value.ptr = p;
    ls->pkgnames.push_back(kvregstring(ls->model->lexicon, name));
    return block < 0 ? 1 : 0;
  }
  if (e->type != KVBIM_S_PACKAGE) {
    kverror(ctx, KVMSG_88_BIM_FILE_CORRUPTED, ls->files[0]->st.bf.filename);
    return -1;
  }
  auto *p = static_cast<PackageRec *>(e->value.ptr);
  if (p->block < 0) {
    if (block < 0) {  // a further import: keep the larger requirement
      // The larger version must also satisfy the smaller requirement. With 1002000 held and
      // 1004000 arriving, 1004000 is checked against 1002000 and then replaces it, so the package
      // found later is tested against the stricter need.
      const bool larger = version > p->version;
      const int inuse = larger ? version : p->version, other = larger ? p->version : version;
      if (kvpkgchkver(ctx, name, inuse, larger ? lowest : p->lowest, other) != 0) return -1;
      if (larger) *p = {-1, version, lowest};
      return 1;
    }
    if (kvpkgchkver(ctx, name, version, lowest, p->version) != 0) return -1;
    *p = {block, version, lowest};
    return 0;
  }
  // The package is already supplied, so its version cannot change and the new import is merely
  // checked against it.
  if (block < 0) return kvpkgchkver(ctx, name, p->version, p->lowest, version) != 0 ? -1 : 0;
  kverror(ctx, KVMSG_323_PACKAGE_IMPORTED_SEVERAL_TIMES, name);
  return -1;
}

void kvbimpackages(kvloadstate *ls, kvfilerec *fr) {
  const kvbimmeta *list = kvbimgetmeta(fr, KVBIM_M_PKGLST);
  const kvbimmeta *vers = kvbimgetmeta(fr, KVBIM_M_PKGVER);
  const kvbimmeta *mivs = kvbimgetmeta(fr, KVBIM_M_PKGMIV);
  const uint64_t n = list ? list->length / 8 : 0;
  // Every package needs a version, so a short version list is an error, whereas a missing minimum
  // simply becomes 0 below.
  if (n > 0 && (!vers || vers->length / 4 < n)) corrupted(ls, fr);
  for (uint64_t i = 0; i < n; ++i) {
    const char *name = static_cast<const char **>(list->data)[i];
    const uint32_t v = static_cast<uint32_t *>(vers->data)[i];
    const int lowest = mivs && mivs->length / 4 > i
                           ? static_cast<int>(static_cast<uint32_t *>(mivs->data)[i] & KVBIM_VERSION_MASK)
                           : 0;
    if (!name) corrupted(ls, fr);
    const int version = static_cast<int>(v & KVBIM_VERSION_MASK);
    // The comparison uses the whole word, before the mask is applied. A larger word is an import
    // that may lead to reading another file; otherwise this file holds the package and registers
    // it under its own index.
    if (v > KVBIM_PKG_OWNFILE) {
      const int r = kvaddpackage(ls, name, version, lowest, -1);
      if (r < 0) throw kvloadfail{};
      if (r == 1) kvreadbim(ls, nullptr, nullptr, name);
    } else if (kvaddpackage(ls, name, version, lowest, fr->index) < 0) {
      throw kvloadfail{};
    }
  }
}

namespace {

// Index-tuple service of a module that has none; it has the form kvniarrind calls it by.
int no_indextuples(kvexecctx *ctx, void *, void *, int, kvarray *, int *, int) {
  kverror(ctx, KVMSG_2_GENERAL_ERROR, "arrind", "service not supported");
  return -1;
}

}  // namespace

// Each module is opened once per load. A later request for the same name checks its version
// against the open module and returns the existing index, which module types store, so elements
// must keep their places.
int kvaddmodent(kvloadstate *ls, const char *name, int version) {
  for (size_t i = 0; i < ls->dsos.size(); ++i)
    if (std::strcmp(ls->dsos[i].name, name) == 0) {
      int v = version;
      return kvchkdsover(ls->ctx, ls->dsos[i].rec, &v) == 0 ? static_cast<int>(i) : -1;
    }
  // The version is passed by address, so a copy is used and the list below records the version
  // that was asked for.
  int v = version;
  kvdsorec *rec = kvopendso(ls->ctx, name, &v);
  if (!rec) return -1;
  void **services = kvdsoentryof(rec)->services;
  ls->dsos.push_back(
      {kvregstring(ls->model->lexicon, name), rec, services[KVDSO_SVC_MEMUSE],
       services[KVDSO_SVC_ARRINDEX] ? services[KVDSO_SVC_ARRINDEX] : reinterpret_cast<void *>(no_indextuples),
       version});
  return static_cast<int>(ls->dsos.size() - 1);
}

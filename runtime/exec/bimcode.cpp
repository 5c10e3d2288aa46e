// BIM reader, the code: byte-swapping it, checking it against the instruction set,
// binding routine and global references, and rewriting it for running (field words,
// routine headers, every operand and parameter checked against what it indexes).
// Not for: running it (the interpreter).
#include <cstring>
#include <unordered_set>
#include <vector>

#include "runtime/exec/bimload.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvinstr.h"
#include "runtime/exec/kvinterp.h"
#include "runtime/values/records.h"

namespace {

bool is_header(uint32_t w) { return (w & KVHDR_MASK) == KVHDR_MAGIC; }
bool is_skip(uint32_t w) { return kvi_code(w) >= KVOP_SKIP && kvi_code(w) <= KVOP_SKIPR; }

bool is_localslot(uint32_t code) {
  switch (code) {
    case KVOP_PUSHLADDR:
    case KVOP_PUSHLP:
    case KVOP_PUSHLI:
    case KVOP_PUSHLR:
    case KVOP_STORELP:
    case KVOP_STORELI:
    case KVOP_STORELR:
    case KVOP_INCL:
    case KVOP_DECL:
      return true;
    default:
      return false;
  }
}

bool is_globalref(uint32_t code) {
  switch (code) {
    case KVOP_PUSHGP:
    case KVOP_PUSHGI:
    case KVOP_PUSHGR:
    case KVOP_PUSHGADDR:
    case KVOP_STOREGP:
    case KVOP_STOREGI:
    case KVOP_STOREGR:
      return true;
    default:
      return false;
  }
}

bool is_codeoffset(uint32_t code) {
  return code == KVOP_CALL || code == KVOP_JMP || code == KVOP_JMPTAB || code == KVOP_JT || code == KVOP_JF;
}

}  // namespace

int kvbimnoroutine(kvexecctx *, void *) { return 0; }

bool kvbiminregions(const kvloadstate *ls, const char *p) {
  for (const kvfilerec *f : ls->files) {
    const char *regions[2][2] = {{f->cb.constdata, f->cb.constdata + f->constsize},
                                 {f->cb.globregion, f->cb.globregion + f->globsize}};
    for (const auto &r : regions)
      if (p >= r[0] && r[1] - p >= 4) return true;
  }
  return false;
}

extern "C" {

KAVRI_EXPORT int kvrevcdblk(uint32_t *code, uint64_t nwords) {
  uint64_t i = 0;
  while (i < nwords) {
    const uint32_t w = code[i] = __builtin_bswap32(code[i]);
    const uint64_t span = kvi_span(w);
    if (span == 0 || span > nwords - i) return 1;
    if (is_skip(w) && kvi_type(w) == KVI_TYPE_PTR) return 1;
    if (is_skip(w) && kvi_type(w) == KVI_TYPE_REAL) {
      if ((span - 1) % 2 != 0) return 1;
      for (uint64_t k = i + 1; k < i + span; k += 2) {
        uint64_t v = (uint64_t{code[k + 1]} << 32 | code[k]);
        v = __builtin_bswap64(v);
        code[k] = static_cast<uint32_t>(v);
        code[k + 1] = static_cast<uint32_t>(v >> 32);
      }
    } else {
      for (uint64_t k = i + 1; k < i + span; ++k) code[k] = __builtin_bswap32(code[k]);
      if (!is_header(w) && !is_skip(w) && span == 3) std::swap(code[i + 1], code[i + 2]);
    }
    i += span;
  }
  return 0;
}

KAVRI_EXPORT int kvchkcdblk(const uint32_t *code, uint64_t nwords, int format) {
  uint64_t i = 0;
  const bool newer = format > KVBIM_FORMAT;
  while (i < nwords) {
    const uint32_t w = code[i];
    const uint64_t span = kvi_span(w);
    if (span == 0 || span > nwords - i) return 1;
    const uint32_t number = kvi_number(w), param = kvi_param(w);
    if (!is_header(w) && !is_skip(w)) {
      // The internal-function table is indexed directly: never past its end.
      if (number == 6 && (param >= KV_NBIFUNCS || (newer && param > KV_MAXIFUNC_CODE))) return 1;
      if (newer && number == 44 && param >= static_cast<uint32_t>(KVCP_COUNT)) return 1;
      if (newer && number == 8 && param >= KVMF_COUNT) return 1;
      if (newer && number == 8 && param == KVMF_GETCTRL && i > 0 && code[i - 1] >= static_cast<uint32_t>(KVCP_COUNT))
        return 1;
    }
    i += span;
  }
  return 0;
}

}  // extern "C"

namespace {

// !frefs: the bound routine table (entry 0 the default routine).
void bind_frefs(kvloadstate *ls, kvfilerec *fr) {
  kvcodeblock &cb = fr->cb;
  kvmodel *model = ls->model;
  const kvbimmeta *frefs = kvbimgetmeta(fr, KVBIM_M_FREFS);
  const uint64_t nf = frefs ? frefs->length / 4 : 0;
  cb.nbroutines = static_cast<int>(nf);
  cb.routines = static_cast<kvmodroutine *>(kvallocmem(&model->mem, sizeof(kvmodroutine) * (nf + 1), KVALLOC_ZERO));
  cb.routines[0].fn = reinterpret_cast<void *>(kvbimnoroutine);
  for (uint64_t i = 0; i < nf; ++i) {
    const uint32_t w = static_cast<const uint32_t *>(frefs->data)[i];
    const uint32_t position = w & KVBIM_FREF_MODMASK, code = w >> KVBIM_FREF_CODESHIFT;
    kvmodroutine &r = cb.routines[i + 1];
    if (position == 0) {  // a routine of the model, through the forward-symbol table
      kvhte *e = code < fr->fwd.size() ? fr->fwd[code] : nullptr;
      const auto *routine = e ? static_cast<const kvbimroutine *>(e->value.ptr) : nullptr;
      r.ctxcell = static_cast<void **>(kvallocmem(&model->mem, sizeof(void *), KVALLOC_ZERO));
      if (routine && routine->header) {
        r.fn = reinterpret_cast<void *>(kvexecbound);
        *r.ctxcell = routine->header;
      } else if (e && std::strcmp(e->name, "!!kvcorvaneannotations") == 0 && std::strcmp(cb.name, "kvcorvane") == 0) {
        kvdispmsg(ls->ctx, "Kavri: Warning: Running in compatibility mode - please recompile your model.\n");
        r.fn = reinterpret_cast<void *>(kvbimnoroutine);
      } else {
        kvloadabort(ls->ctx, KVMSG_324_REQUIRED_SYMBOL_NOT_FOUND, e ? e->name : "?", cb.name);
      }
      continue;
    }
    if (position > fr->modidx.size()) kvloadabort(ls->ctx, KVMSG_350_MODULE_NOT_FOUND, "?");
    const int index = fr->modidx[position - 1];
    kvdsorec *rec = ls->dsos[static_cast<size_t>(index)].rec;
    const kvdsointer *table = kvdsoentryof(rec)->table;
    const kvdsofct *found = nullptr;
    for (int lo = 0, hi = table ? table->nfct - 1 : -1; lo <= hi && !found;) {
      const int mid = (lo + hi) / 2;
      if (table->fcts[mid].code == static_cast<int>(code))
        found = &table->fcts[mid];
      else if (table->fcts[mid].code < static_cast<int>(code))
        lo = mid + 1;
      else
        hi = mid - 1;
    }
    if (!found) kvloadabort(ls->ctx, KVMSG_357_FUNCTION_CODE_NOT_FOUND, static_cast<int>(code), rec->name);
    r.fn = reinterpret_cast<void *>(found->fct);
    r.ctxcell = &model->dsoctx[model->dsonums[index]];
  }
}

}  // namespace

void kvbimbindrefs(kvloadstate *ls, kvfilerec *fr) {
  kvcodeblock &cb = fr->cb;
  if (fr->refsbound) return;
  fr->refsbound = 1;
  if (!cb.routines) bind_frefs(ls, fr);
  if (cb.globals) return;  // an old file's rewrite made its global address table
  const kvbimmeta *drefs = kvbimgetmeta(fr, KVBIM_M_DREFS);
  if (!drefs) kvloadabort(ls->ctx, KVMSG_88_BIM_FILE_CORRUPTED, fr->st.bf.filename);
  cb.globals = static_cast<void **>(drefs->data);
  cb.nbglobals = static_cast<int>(drefs->length / 8);
  // Global accesses read and write at these addresses: each must lie in the constant or
  // global region of a file of the load.
  // A text constant's reference resolves to its interned text: allowed, but marked, so
  // that the code may only push it (pushgaddr), never read or write through it.
  std::unordered_set<const void *> texts;
  fr->textrefs.assign(static_cast<size_t>(cb.nbglobals), false);
  for (int i = 0; i < cb.nbglobals; ++i) {
    if (!cb.globals[i] || kvbiminregions(ls, static_cast<const char *>(cb.globals[i]))) continue;
    if (texts.empty())
      for (const kvfilerec *f : ls->files) texts.insert(f->strings, f->strings + f->nbstrings);
    if (!texts.count(cb.globals[i])) kvloadabort(ls->ctx, KVMSG_88_BIM_FILE_CORRUPTED, fr->st.bf.filename);
    fr->textrefs[static_cast<size_t>(i)] = true;
  }
}

int updcb(kvloadstate *ls, kvfilerec *fr) {
  kvcodeblock &cb = fr->cb;
  kvmodel *model = ls->model;
  uint32_t *code = cb.code;
  const uint64_t nwords = cb.codebytes / 4;
  uint32_t locals = 0;  // local slots (arguments included) of the routine being walked
  uint64_t i = 0;
  const auto corrupt = [&] {
    kverror(ls->ctx, KVMSG_88_BIM_FILE_CORRUPTED, fr->st.bf.filename);
    return 1;
  };
  // Jumps and calls must land on an instruction: one that landed on an operand word would
  // run data as code, past every check made here. Targets are checked once all
  // instructions are known; a jump's operand names the word before its target.
  std::vector<bool> starts(nwords);
  std::vector<uint64_t> targets;
  while (i < nwords) {
    uint32_t w = code[i];
    const uint64_t span = kvi_span(w);
    if (span == 0 || span > nwords - i) return corrupt();
    starts[i] = true;
    const uint32_t op = kvi_code(w), number = kvi_number(w);
    if (is_header(w)) {
      if (span < 3) return corrupt();
      locals = kvhdr_locals(code[i + 1]) + kvhdr_args(code[i + 2]);
      code[i + 2] = kvhdr_setblock(code[i + 2], static_cast<uint32_t>(fr->index));
    } else if (number == 14 || number == 15) {
      const uint32_t filecode = kvfield_typecode(w), field = kvfield_number(w);
      uint32_t position = 0;
      kvutype *ut = nullptr;
      if (filecode != 0) {
        const int index = static_cast<int>(filecode) - static_cast<int>(KVBIM_FIRST_UTYPE);
        if (index < 0 || index >= cb.nbtypemap || cb.typemap[index] < 0) {
          kverror(ls->ctx, KVMSG_87_USER_TYPE_DATA_CORRUPTED);
          return 1;
        }
        const int typendx = cb.typemap[index] - static_cast<int>(KVBIM_FIRST_UTYPE);
        ut = &model->types[typendx];
        const bool record = (ut->type & KVBIM_STRUCT_MASK) == KVBIM_S_RECORD;
        const kvrecinfo *info = record ? kvrecinfoof(ut) : nullptr;
        if (!info || field >= info->nfields) {
          kverror(ls->ctx, KVMSG_87_USER_TYPE_DATA_CORRUPTED);
          return 1;
        }
        position = info->pos[field];
        if (number == 15 && ut->index == -2) {
          // The field number has five bits of the parameter (11-15): fields 0 to 31.
          if (typendx > 2047 || field > 31) {
            kverror(ls->ctx, KVMSG_2_GENERAL_ERROR, "updcb", "out of bounds on a secure PUSD");
            return 1;
          }
          code[i] = KVOP_FIELDADDR | 0xf000u | kvfieldaddr_param(static_cast<uint32_t>(typendx), field) << 16;
          i += span;
          continue;
        }
      }
      code[i] = kvfield_resolved(op, position);
    } else if (!is_skip(w)) {
      const uint32_t param = kvi_param(w);
      const uint32_t operand = span > 1 ? code[i + 1] : 0;
      if (is_localslot(op) && (param == 0 || param > locals)) return corrupt();
      if (op == KVOP_MODCALL && operand > static_cast<uint32_t>(cb.nbroutines)) return corrupt();
      if (is_globalref(op) && operand >= static_cast<uint32_t>(cb.nbglobals)) return corrupt();
      if (is_globalref(op) && op != KVOP_PUSHGADDR && operand < fr->textrefs.size() && fr->textrefs[operand])
        return corrupt();
      if (is_codeoffset(op) && operand >= nwords) return corrupt();
      if (op == KVOP_CALL) targets.push_back(operand);
      if (op == KVOP_JMP || op == KVOP_JT || op == KVOP_JF) targets.push_back(uint64_t{operand} + 1);
      if (op == KVOP_CALL && !(is_header(code[operand]) && kvhdr_valid(code[operand]))) return corrupt();
      if (op == KVOP_PUSHTYPE) {
        const int index = static_cast<int>(operand & KVBIM_BASE_MASK) - static_cast<int>(KVBIM_FIRST_UTYPE);
        if (index < 0 || index >= cb.nbtypemap || cb.typemap[index] < 0) return corrupt();
      }
      if (op == KVOP_JMPTAB) {
        // The table is an inline block of integers, named by its header word or its first
        // data word; every entry is a code offset.
        uint64_t table = operand;
        if (kvi_code(code[table]) != KVOP_SKIPI && table > 0) --table;
        const uint32_t head = code[table];
        if (kvi_code(head) != KVOP_SKIPI || kvi_param(head) >= nwords - table) return corrupt();
        for (uint64_t k = table + 1; k <= table + kvi_param(head); ++k) {
          if (code[k] >= nwords) return corrupt();
          targets.push_back(uint64_t{code[k]} + 1);
        }
      }
    }
    i += span;
  }
  if (i != nwords) return corrupt();
  for (const uint64_t target : targets)
    if (target >= nwords || !starts[target]) return corrupt();
  return 0;
}

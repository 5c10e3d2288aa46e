// BIM reader, files of older formats: their code carried data references where the
// current instruction set has code offsets and global-table indexes, called module
// routines through tables in the globals, numbered internal functions differently and
// user types from 0. The loader rewrites such code once (initbimfile) so that the
// interpreter runs it unchanged, and maps the old per-file module type table (!libtyp).
// Not for: the adapters those rewritten calls reach (ifunc_adapt.cpp).
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "runtime/exec/bimload.h"
#include "runtime/exec/kvinstr.h"

namespace {

// Instruction numbers of the old set that the rewrite looks at.
enum : uint32_t {
  kOldCall = 1,
  kOldJmp = 3,
  kOldJt = 4,
  kOldJf = 5,
  kOldIfn = 6,
  kOldModcall = 7,
  kOldPushg = 11,
  kOldPushaddr = 13,
  kOldField = 14,
  kOldFieldAddr = 15,
  kOldStoreg = 16,
  kOldAdd = 25,
  kOldSub = 26,
  kOldSkip = 43,
};

constexpr uint32_t kOldIfnCount = 180;
constexpr uint32_t kRoutineTableCall = 249;  // new number of old function 0
constexpr uint32_t kAltAfter = 15;           // the alternative table applies after this function
constexpr size_t kMaxAddresses = 65534;
constexpr size_t kMaxTables = 254;
constexpr uint32_t kTableEntryBytes = 16;

// Old-to-new internal-function numbers, built from ranges {first old, last old, first new}.
struct Range {
  uint16_t from, to, first;
};
constexpr Range kMain[] = {{0, 0, 249},     {1, 21, 0},      {22, 22, 251},   {23, 24, 22},    {25, 25, 252},
                           {26, 28, 26},    {29, 32, 253},   {33, 42, 33},    {43, 48, 46},    {49, 49, 53},
                           {50, 50, 257},   {51, 51, 55},    {52, 53, 242},   {54, 56, 61},    {57, 58, 244},
                           {59, 69, 66},    {70, 70, 246},   {71, 71, 78},    {72, 72, 247},   {73, 74, 80},
                           {75, 76, 85},    {77, 77, 250},   {78, 115, 88},   {116, 123, 128}, {124, 124, 248},
                           {125, 128, 137}, {129, 131, 144}, {132, 135, 258}, {136, 140, 151}, {141, 141, 262},
                           {142, 154, 159}, {155, 155, 127}, {156, 158, 173}, {159, 159, 143}, {160, 160, 25},
                           {161, 163, 43},  {164, 165, 82},  {166, 166, 181}, {167, 171, 176}, {172, 172, 126},
                           {173, 176, 182}, {177, 177, 84},  {178, 178, 141}, {179, 179, 186}};
// Right after internal function 15 some old functions take their value form instead.
constexpr Range kAlt[] = {{22, 22, 21}, {25, 25, 24}, {29, 32, 29},    {50, 50, 54},   {57, 58, 64},
                          {70, 70, 77}, {72, 72, 79}, {132, 135, 147}, {141, 141, 158}};

struct IfnTables {
  uint32_t main[kOldIfnCount] = {}, alt[kOldIfnCount] = {};  // new number << 16, 0: none
  constexpr IfnTables() {
    for (const Range &r : kMain)
      for (uint32_t n = r.from; n <= r.to; ++n) main[n] = (r.first + n - r.from) << 16;
    for (const Range &r : kAlt)
      for (uint32_t n = r.from; n <= r.to; ++n) alt[n] = (r.first + n - r.from) << 16;
  }
};
constexpr IfnTables kIfn;

static_assert(kIfn.main[1] == 0 && kIfn.main[0] == 249u << 16 && kIfn.main[179] == 186u << 16);

bool is(uint32_t w, uint32_t number, uint32_t ptype) { return kvi_number(w) == number && kvi_ptype(w) == ptype; }
bool is_int(uint32_t w, uint32_t number) { return kvi_number(w) == number && kvi_type(w) == KVI_TYPE_INT; }
bool imm_push(uint32_t w) { return is(w, kOldPushaddr, KVI_PTYPE_IMM); }

// Words an old instruction takes with its operands.
uint64_t old_span(uint32_t w) {
  const uint32_t n = kvi_number(w);
  if (n == kOldSkip) return uint64_t{kvi_param(w)} + 1;
  if (n == kOldField || n == kOldFieldAddr) return 1;
  const uint32_t p = kvi_ptype(w);
  return p == KVI_PTYPE_REAL ? 3 : p != KVI_PTYPE_NONE ? 2 : 1;
}

// A type word with 10 added to its type code (bits 0-11), the rest kept.
uint32_t shift_type(uint32_t w) { return (w & ~0xfffu) | ((w + KVBIM_FIRST_UTYPE) & 0xfffu); }

// With `ptype` and `type` replaced.
uint32_t retyped(uint32_t w, uint32_t ptype, uint32_t type) { return (w & ~0x303u) | ptype << 8 | type; }

struct Table {
  uint64_t at;     // word of the routine-table call
  uint32_t count;  // entries
  char *begin = nullptr;
  int base = 0;
};

class OldCode {
 public:
  OldCode(kvloadstate *ls, kvfilerec *fr) : ls_(ls), fr_(fr), code_(fr->cb.code), n_(fr->cb.codebytes / 4) {}

  // The two passes: nullptr, or the failure's text.
  const char *rewrite() {
    if (const char *f = scan()) return f;
    return rebind();
  }

 private:
  // The address an old data reference designates (null for a null reference); message
  // 88 when outside its region. Texts are their interned strings.
  void *address(uint32_t ref, bool *text) {
    *text = kvbim_reftag(ref) == KVBIM_TAG_STRING;
    if (ref == 0 || kvbim_isfwd(ref)) return nullptr;  // tag 2 with bit 31: null in old files
    void *p = kvbimderef(ls_, fr_, ref);
    if (!*text && !kvbiminregions(ls_, static_cast<const char *>(p)))
      kvloadabort(ls_->ctx, KVMSG_88_BIM_FILE_CORRUPTED, fr_->st.bf.filename);
    return p;
  }

  // Pass 1: jumps and calls to code offsets, internal functions renumbered, routine
  // tables and referenced addresses counted.
  const char *scan() {
    uint64_t i = 0, prev = UINT64_MAX;
    uint64_t entries = 0;
    std::unordered_map<uint32_t, int> refs;  // distinct reference words (one address each)
    while (i < n_) {
      const uint32_t w = code_[i];
      const uint64_t span = old_span(w);
      if (span > n_ - i) break;
      const uint32_t num = kvi_number(w);
      if (num != kOldSkip && num != kOldField && num != kOldFieldAddr && kvi_ptype(w) == KVI_PTYPE_REF) {
        const uint32_t ref = code_[i + 1];
        switch (num) {
          case kOldCall:
          case kOldJmp:
          case kOldJt:
          case kOldJf:
            if (kvbim_reftag(ref) != KVBIM_TAG_CODE || kvbim_refalt(ref)) return "coderef in data";
            code_[i + 1] = kvbim_refbits(ref) / 4;
            code_[i] = retyped(w, KVI_PTYPE_IMM, KVI_TYPE_NONE);
            break;
          case kOldModcall:
            break;
          case kOldPushg:
          case kOldPushaddr:
          case kOldStoreg:
            if (kvbim_reftag(ref) == KVBIM_TAG_CODE && !kvbim_refalt(ref)) return "coderef in data";
            refs.emplace(ref, 0);
            break;
          default:
            return "unexpected instruction";
        }
      } else if (num == kOldIfn) {
        const uint32_t old = kvi_param(w);
        if (old >= kOldIfnCount) return "unexpected instruction";
        const bool after15 =
            prev != UINT64_MAX && kvi_number(code_[prev]) == kOldIfn && kvi_param(code_[prev]) == kAltAfter;
        const uint32_t entry = after15 && kIfn.alt[old] ? kIfn.alt[old] : kIfn.main[old];
        const uint32_t now = entry >> 16;
        code_[i] = kvi_setparam(w, now);
        if (now == kRoutineTableCall && i >= 8 && is(code_[i - 6], kOldPushaddr, KVI_PTYPE_REF) &&
            imm_push(code_[i - 8])) {
          code_[i - 6] = retyped(code_[i - 6], KVI_PTYPE_IMM, KVI_TYPE_INT);
          tables_.push_back({i, code_[i - 7]});
          entries += code_[i - 7];
        }
        if (now == 248 || (now >= 137 && now <= 140) || now == 143)
          if (const char *f = type_argument(i, now)) return f;
      }
      if (refs.size() > kMaxAddresses || tables_.size() > kMaxTables) return "too many references";
      prev = i;
      i += span;
    }
    if (i != n_) return "unexpected instruction";
    entries_ = entries;
    return nullptr;
  }

  // The type word argument of a call that takes one: old codes are 10 lower.
  const char *type_argument(uint64_t i, uint32_t now) {
    if (i >= 2 && imm_push(code_[i - 2])) {
      code_[i - 1] = shift_type(code_[i - 1]);
      return nullptr;
    }
    const uint32_t before = i >= 1 ? code_[i - 1] : 0;
    if (i >= 5 && (is_int(before, kOldAdd) || is_int(before, kOldSub)) && imm_push(code_[i - 3]) &&
        kvi_number(code_[i - 5]) == kOldPushg && kvi_type(code_[i - 5]) == KVI_TYPE_INT) {
      code_[i - 2] = now == 143 ? code_[i - 2] - KVBIM_FIRST_UTYPE : 0;
      return nullptr;
    }
    if (i >= 6 && is_int(before, kOldAdd) && imm_push(code_[i - 3]) && is_int(code_[i - 4], kOldSub) &&
        imm_push(code_[i - 6])) {
      code_[i - 5] = 0;
      return nullptr;
    }
    return "unexpected instruction";
  }

  // Pass 2: the bound routine table from the routine tables, the global address table,
  // module-routine calls through the tables, skip words in their current form.
  const char *rebind() {
    kvcodeblock &cb = fr_->cb;
    kvmodel *model = ls_->model;
    if (!tables_.empty()) {
      if (kvbimgetmeta(fr_, KVBIM_M_FREFS)) return "mixed function references";
      cb.nbroutines = static_cast<int>(entries_);
      cb.routines =
          static_cast<kvmodroutine *>(kvallocmem(&model->mem, sizeof(kvmodroutine) * (entries_ + 1), KVALLOC_ZERO));
      for (uint64_t k = 0; k <= entries_; ++k) cb.routines[k].fn = reinterpret_cast<void *>(kvbimnoroutine);
      int base = 0;
      for (Table &t : tables_) {
        bool text = false;
        const uint32_t ref = code_[t.at - 5];
        if (kvbim_reftag(ref) != KVBIM_TAG_GLOBAL) return "coderef in data";
        t.begin = static_cast<char *>(address(ref, &text));
        const uint64_t bytes = uint64_t{t.count} * kTableEntryBytes;
        if (!t.begin || t.begin < cb.globregion ||
            bytes > static_cast<uint64_t>(cb.globregion + cb.globbytes - t.begin))
          return "coderef in data";
        t.base = base;
        code_[t.at - 5] = static_cast<uint32_t>(base);
        base += static_cast<int>(t.count);
      }
    }
    std::vector<void *> globals = {nullptr};
    std::unordered_map<void *, uint32_t> index;
    for (uint64_t i = 0; i < n_; i += old_span(code_[i])) {
      uint32_t &w = code_[i];
      const uint32_t num = kvi_number(w);
      if (num == kOldSkip) {
        w = (w & ~0x800u) | 0xf000u;
        continue;
      }
      if (num == kOldField || num == kOldFieldAddr || kvi_ptype(w) != KVI_PTYPE_REF) continue;
      uint32_t &operand = code_[i + 1];
      bool text = false;
      if (num == kOldModcall) {
        void *p = kvbim_reftag(operand) == KVBIM_TAG_GLOBAL ? address(operand, &text) : nullptr;
        const Table *in = nullptr;
        for (const Table &t : tables_)
          if (p && static_cast<char *>(p) >= t.begin &&
              static_cast<char *>(p) < t.begin + uint64_t{t.count} * kTableEntryBytes)
            in = &t;
        if (!in) return "invalid ICAL";
        operand = static_cast<uint32_t>(in->base) +
                  static_cast<uint32_t>(static_cast<char *>(p) - in->begin) / kTableEntryBytes + 1;
        continue;
      }
      void *p = address(operand, &text);
      // Reading or writing through a text or a null address would leave the model's data.
      if ((text || !p) && num != kOldPushaddr) return "unexpected instruction";
      if (!p) {
        operand = 0;
        continue;
      }
      auto [at, added] = index.emplace(p, static_cast<uint32_t>(globals.size()));
      if (added) globals.push_back(p);
      operand = at->second;
    }
    cb.nbglobals = static_cast<int>(globals.size());
    cb.globals = static_cast<void **>(kvallocmem(&model->mem, sizeof(void *) * globals.size(), KVALLOC_ZERO));
    std::memcpy(cb.globals, globals.data(), sizeof(void *) * globals.size());
    return nullptr;
  }

  kvloadstate *ls_;
  kvfilerec *fr_;
  uint32_t *code_;
  uint64_t n_;
  std::vector<Table> tables_;
  uint64_t entries_ = 0;
};

}  // namespace

extern "C" KAVRI_EXPORT int kvfixdatainst(uint32_t *code, uint64_t codebytes) {
  const uint64_t n = codebytes / 4;
  for (uint64_t i = 0; i < n;) {
    const uint32_t w = code[i];
    if (kvi_number(w) == kOldSkip) code[i] = w & ~0x3u;
    i += old_span(w);
  }
  return 0;
}

int initbimfile(kvloadstate *ls, kvfilerec *fr) {
  const char *failure = OldCode(ls, fr).rewrite();
  if (!failure) return 0;
  kverror(ls->ctx, KVMSG_2_GENERAL_ERROR, "initbimfile", failure);
  return 1;
}

void kvbimlibtyp(kvloadstate *ls, kvfilerec *fr) {
  const kvbimmeta *m = kvbimgetmeta(fr, KVBIM_M_LIBTYP);
  if (!m) return;
  const auto *words = static_cast<const uint32_t *>(m->data);
  const uint64_t n = m->length / 4;
  if (n > static_cast<uint64_t>(fr->cb.nbtypemap)) kvloadabort(ls->ctx, KVMSG_87_USER_TYPE_DATA_CORRUPTED);
  for (uint64_t k = 0; k < n; ++k) {
    if (words[k] == 0xffff0000u) continue;  // no module type
    const uint32_t position = words[k] >> 16, typecode = words[k] & 0xffffu;
    const uint32_t filecode = static_cast<uint32_t>(k) + KVBIM_FIRST_UTYPE;
    if (position >= fr->modidx.size() || position > (KVBIM_DEF_KINDMASK >> KVBIM_MODTYPE_SHIFT))
      kvloadabort(ls->ctx, KVMSG_86_NO_MODULE_TYPE, static_cast<int>(typecode));
    char name[16];
    std::snprintf(name, sizeof name, "%%%03x", static_cast<unsigned>(filecode));
    kvhte *e = kvfindstring(ls->model->dico, name, 0);
    if (kvdeftype(ls, fr, e, KVBIM_S_MODTYPE | filecode, position << KVBIM_MODTYPE_SHIFT | typecode, {}, {}, 0) != 0)
      throw kvloadfail{};
  }
}

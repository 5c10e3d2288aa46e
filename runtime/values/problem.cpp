// Problems: records in their own arenas, the model's problem table (in the main
// problem's arena), posting of constraints and dead records, objectives, problem copy,
// the problem-type table with its base, extension and composite kinds, and their
// services. Current problems, `with` frames and solution values are in problem_run.cpp.
// Not for matrix sizing or loading: this file only clears what they leave.
#include "runtime/values/problem.h"

#include <cassert>
#include <climits>
#include <cstring>
#include <vector>

namespace {

kvproblem *main_of(const kvmodel *m) { return static_cast<kvproblem *>(m->pbtable); }

bool slot_is_free(const kvproblem *main, uintptr_t v) { return v <= static_cast<uintptr_t>(main->tabsize); }

// Chains the slots [from, to) as free slots and makes `from` the head.
void chain_free_slots(kvproblem *main, int from, int to) {
  for (int i = from; i < to; i++) main->table[i] = static_cast<uintptr_t>(i + 1);
  main->table[to - 1] = 0;
  main->freehead = from;
}

// Grows the table by one step; false past the limit.
bool grow_table(kvproblem *main) {
  const int old = main->tabsize;
  const int size = kvpbtablegrowth(old);
  if (size < 0) return false;
  const uint64_t oldbytes = sizeof(uintptr_t) * old, bytes = sizeof(uintptr_t) * size;
  kvmeman *mm = &main->mm;
  uintptr_t *table;
  if (old && reinterpret_cast<char *>(main->table + old) == mm->current->freepos) {
    std::vector<uintptr_t> aside(main->table, main->table + old);
    kvfreemem(mm, main->table);
    table = static_cast<uintptr_t *>(kvallocmem(mm, bytes, 0));
    std::memcpy(table, aside.data(), oldbytes);
  } else {
    table = static_cast<uintptr_t *>(kvallocmem(mm, bytes, 0));
    if (old) {
      std::memcpy(table, main->table, oldbytes);
      main->tabmoved = 1;  // the old block stays until the matrix data is cleared
    }
  }
  main->table = table;
  main->tabsize = size;
  chain_free_slots(main, old, size);
  return true;
}

kvproblem *alloc_problem() {
  kvmeman mm;
  kvinitmeman(&mm, 0, KVMEM_KIND_ROUND);
  auto *p = static_cast<kvproblem *>(kvallocmem(&mm, sizeof(kvproblem), KVALLOC_ZERO));
  p->mm = mm;  // the record lives in its own arena
  p->mat.lownum = INT_MAX;
  p->mat.highnum = INT_MIN;
  p->mat.placeholder.column = -1;
  p->mat.placeholder.number = INT_MAX;
  p->mat.placeholder.nref = 1;
  p->nref = 1;
  return p;
}

void init_main(kvexecctx *ctx, kvproblem *p) {
  kvinitpseudovar(&p->unitvar, kvunitvarnum);
  kvinitpseudovar(&p->rangevar, kvrangevarnum);
  kvsetmaxunsorted(ctx, kvminunsorted);
  grow_table(p);  // slot 0 heads the new free slots: the main problem takes it
  p->freehead = static_cast<int>(p->table[0]);
  p->table[0] = reinterpret_cast<uintptr_t>(p);
  p->index = 0;
  ctx->model->pbtable = p;
  kvinstalllinsvc();
}

// Detaches every constraint of the chain; those only the problem held are released.
// When the model's memory goes as a whole right after, the chain is simply let go: its
// records, terms and variables go with that memory, not one term at a time.
void detach_chain(kvexecctx *ctx, kvproblem *p, bool memorygoes) {
  kvlinctr *c = p->ctrs;
  p->ctrs = nullptr;
  if (memorygoes) return;
  while (c) {
    kvlinctr *next = c->next;
    c->flags = (c->flags & ~KVCTR_PBMASK) | KVCTR_DETACHED;
    c->row = -1;
    c->next = nullptr;
    if (c->nref <= 0) kvfreectr(ctx, c);
    c = next;
  }
}

// Matrix and solver; `solverctx` is what the solver's release function receives. The
// variables keep no column, unless they are about to go with the model's memory.
void clear_matrix(kvmodel *m, kvexecctx *solverctx, kvproblem *p, bool memorygoes = false) {
  if (p->solver) p->solver->release(solverctx, p->solverctx);
  p->solver = nullptr;
  p->solverctx = nullptr;
  if (m->colprob == p) {
    if (!memorygoes)
      for (int j = 0; j < p->mat.ncols; j++) p->mat.coltab[j]->column = -1;
    m->colprob = nullptr;
  }
  kvmpvar placeholder = p->mat.placeholder;
  std::memset(static_cast<void *>(&p->mat), 0, sizeof p->mat);
  p->mat.placeholder = placeholder;
  p->mat.lownum = INT_MAX;
  p->mat.highnum = INT_MIN;
}

void clear_arena(kvproblem *p) {
  kvmeman mm = p->mm;  // the record goes with it
  kvclearmeman(&mm);
}

// Everything a problem holds goes; its slot too unless the whole table goes.
void release_problem(kvexecctx *ctx, kvexecctx *solverctx, kvproblem *p, bool unload, bool memorygoes) {
  kvmodel *m = ctx->model;
  clear_matrix(m, solverctx, p, memorygoes);
  if (kvlinctr *obj = p->objective) {
    p->objective = nullptr;
    if (!memorygoes) kvdelctr(ctx, obj);
  }
  detach_chain(ctx, p, memorygoes);
  kvproblem *main = main_of(m);
  if (!unload && p != main) {
    main->table[p->index] = static_cast<uintptr_t>(main->freehead);
    main->freehead = p->index;
  }
  if (p != main) clear_arena(p);
}

kvprobtype *probtypes(const kvmodel *m) { return static_cast<kvprobtype *>(m->pbcomps); }

}  // namespace

int kvpbtablegrowth(int size) {
  const int grown = size + kvpbtablestep;
  return grown > kvpbtablemax ? -1 : grown;
}

kvproblem *kvnewproblem(kvexecctx *ctx) {
  kvmodel *m = ctx->model;
  kvproblem *main = main_of(m);
  if (!main) {
    kvproblem *p = alloc_problem();
    init_main(ctx, p);
    return p;
  }
  if (!main->freehead && !grow_table(main)) {
    kverror(ctx, KVMSG_2_GENERAL_ERROR, "resizepb", "Too many MP problems");
    return nullptr;
  }
  kvproblem *p = alloc_problem();
  p->index = main->freehead;
  main->freehead = static_cast<int>(main->table[p->index]);
  main->table[p->index] = reinterpret_cast<uintptr_t>(p);
  return p;
}

void kvdelproblem(kvexecctx *ctx, kvproblem *p) {
  if (p->nref-- > 1) return;
  if (p->index == 0) {
    kvfreepbtable(ctx->model);
    return;
  }
  release_problem(ctx, ctx, p, false, false);
}

void kvfreepbtable(kvmodel *m, bool memorygoes) {
  kvproblem *main = main_of(m);
  if (!main) return;
  kvexecctx tmp{};
  tmp.model = m;
  for (int i = 1; i < main->tabsize; i++)
    if (slot_is_free(main, main->table[i])) main->table[i] = 0;
  for (int i = main->tabsize - 1; i >= 1; i--)
    if (main->table[i]) release_problem(&tmp, nullptr, reinterpret_cast<kvproblem *>(main->table[i]), true, memorygoes);
  release_problem(&tmp, nullptr, main, true, memorygoes);
  m->pbtable = nullptr;
  m->pbdefcomps = nullptr;
  m->savedprobs = nullptr;
  clear_arena(main);
}

uint64_t kvpbmemsize(const kvmodel *m) {
  const kvproblem *main = main_of(m);
  if (!main) return 0;
  uint64_t total = 0;
  for (int i = 0; i < main->tabsize; i++)
    if (!slot_is_free(main, main->table[i]))
      total += kvsizememan(&reinterpret_cast<const kvproblem *>(main->table[i])->mm);
  return total;
}

kvproblem *kvcurpb(kvexecctx *ctx) { return ctx->probslots ? static_cast<kvproblem *>(ctx->probslots[0]) : nullptr; }

kvproblem *kvpbbyindex(kvexecctx *ctx, int index) {
  kvproblem *main = main_of(ctx->model);
  if (!main || index < 0 || index >= main->tabsize || slot_is_free(main, main->table[index])) return nullptr;
  return reinterpret_cast<kvproblem *>(main->table[index]);
}

kvmpvar *kvpseudovar(kvexecctx *ctx, int number) {
  kvproblem *main = main_of(ctx->model);
  assert(main && "pseudo-variables need the main problem");
  return number == kvunitvarnum ? &main->unitvar : &main->rangevar;
}

uint32_t kvpbreportedstatus(const kvproblem *p) {
  uint32_t st = p->status;
  if (st & KVPB_SIZED) st |= KVPB_MODIFIED;
  if (st & KVPB_OBJONLY) st |= KVPB_OBJCHANGED;
  return st;
}

// ---- Constraints of a problem ----

namespace {

// Records the current source position of a posted constraint, once.
void record_location(kvexecctx *ctx, kvlinctr *c) {
  kvmodel *m = ctx->model;
  if (!m->objattrs) m->objattrs = kvhmnew(&m->mem3, 0);
  auto *entry = static_cast<int32_t *>(kvallocmem(&m->mem3, 3 * sizeof(int32_t), KVALLOC_ZERO));
  entry[2] = ctx->curline;  // kind 0: location, with the line position
  void *kept = kvhmset(m->objattrs, reinterpret_cast<uintptr_t>(c), entry, KVHM_GETORADD);
  if (kept != entry) kvrecyclemem(&m->mem3, entry, 3 * sizeof(int32_t));
  c->flags |= KVCTR_ATTR;
}

}  // namespace

void kvpbattach(kvexecctx *ctx, kvlinctr *c) {
  kvproblem *p = kvcurpb(ctx);
  if (!p) return;  // outside a run there is no problem to post to: it stays detached
  c->flags = (c->flags & ~(KVCTR_DETACHED | KVCTR_PBMASK)) | static_cast<uint32_t>(p->index);
  c->next = p->ctrs;
  p->ctrs = c;
  if (!(c->flags & KVCTR_HIDDEN)) p->status |= KVPB_MODIFIED;
  if ((ctx->flags & KVCTX_RECLOC) && ctx->curline > 0) record_location(ctx, c);
}

void kvpbdropdead(kvexecctx *ctx) {
  kvproblem *p = kvcurpb(ctx);
  if (!p) return;
  while (p->ctrs && kvctrisdetached(p->ctrs) && p->ctrs->nref <= 0) {
    kvlinctr *dead = p->ctrs;
    p->ctrs = dead->next;
    kvfreectr(ctx, dead);
  }
}

void kvpbsetobjective(kvexecctx *ctx, kvproblem *p, kvlinctr *c) {
  if (p->objective == c) return;
  kvlinctr *old = p->objective;
  p->objective = c;
  p->status |= KVPB_OBJCHANGED;
  if (c) {
    c->nref++;
    c->flags &= ~KVCTR_FRESH;
    if (kvctrtype(c) <= CT_RNG) c->flags &= ~KVCTR_BOUND;
  }
  if (old) kvdelctr(ctx, old);
}

void kvpbclearmatrix(kvexecctx *ctx, kvproblem *p) { clear_matrix(ctx->model, ctx, p); }

int kvpbcopy(kvexecctx *ctx, kvproblem *d, kvproblem *s, int mode) {
  kvpbclearmatrix(ctx, d);
  if (kvlinctr *obj = d->objective) {
    d->objective = nullptr;
    kvdelctr(ctx, obj);
  }
  if ((mode & KVSVC_MODEMASK) != KVSVC_CONST) detach_chain(ctx, d, false);
  kvlinctr *kept = d->ctrs;
  void *saved = ctx->probslots[0];
  ctx->probslots[0] = d;
  for (const kvlinctr *c = s->ctrs; c; c = c->next) {
    if (kvctrtype(c) == CT_UNB || (c->flags & (KVCTR_DETACHED | KVCTR_HIDDEN)) || kvctrisnovar(c)) continue;
    kvlinctr *n = kvnewctr(ctx);
    n->flags = c->flags & ~KVCTR_ATTR;
    n->expr = kvlinexppack(ctx, kvlinexpcopy(ctx, c->expr));
    kvpbattach(ctx, n);
    n->nref = 0;
  }
  // The copies were pushed in front of what d kept: put them in s's order.
  kvlinctr *rev = kept;
  for (kvlinctr *c = d->ctrs; c != kept;) {
    kvlinctr *next = c->next;
    c->next = rev;
    rev = c;
    c = next;
  }
  d->ctrs = rev;
  ctx->probslots[0] = saved;
  return 0;
}

// ---- Problem types ----

// The table is made while the model loads and lives as long as the model: it comes
// from the model's load memory, which a run's reset keeps (it clears the run memory).
int kvdefprobtype(kvmodel *m, int typendx, int ext, kvsvccopy copy, kvsvcsize size) {
  const int n = m->nbpbcomps;
  auto *table = static_cast<kvprobtype *>(kvallocmem(&m->mem, sizeof(kvprobtype) * (n + 1), KVALLOC_ZERO));
  if (n) {
    std::memcpy(static_cast<void *>(table), m->pbcomps, sizeof(kvprobtype) * n);
    kvrecyclemem(&m->mem, m->pbcomps, sizeof(kvprobtype) * n);
  }
  table[n].typendx = typendx;
  table[n].ext = ext;
  table[n].copy = copy;
  table[n].size = size;
  m->pbcomps = table;
  m->nbpbcomps = n + 1;
  if (typendx >= 0 && typendx < m->nbtypes) m->types[typendx].index = n;
  return n;
}

kvprobtype *kvmodelprobtype(const kvmodel *m, uint32_t tw) {
  const uint32_t code = kvtwbase(tw);
  if (code < KV_TYP_FIRSTUSER || code - KV_TYP_FIRSTUSER >= static_cast<uint32_t>(m->nbtypes)) return nullptr;
  const int typendx = static_cast<int>(code - KV_TYP_FIRSTUSER);
  const int entry = m->types[typendx].index;
  if (entry < 0 || entry >= m->nbpbcomps || probtypes(m)[entry].typendx != typendx) return nullptr;
  return &probtypes(m)[entry];
}

kvprobtype *kvprobtypeof(kvexecctx *ctx, uint32_t tw) { return kvmodelprobtype(ctx->model, tw); }

namespace {

// Adds `code` (or, for a composite, its components) to the list once.
void flatten_into(kvexecctx *ctx, uint32_t code, std::vector<uint32_t> &out) {
  const kvprobtype *pt = code ? kvprobtypeof(ctx, code) : nullptr;
  if (pt && pt->ncomps) {
    for (int i = 0; i < pt->ncomps; i++) flatten_into(ctx, pt->comps[i], out);
    return;
  }
  for (uint32_t c : out)
    if (c == code) return;
  if (code == 0)
    out.insert(out.begin(), 0);
  else
    out.push_back(code);
}

}  // namespace

int kvdefpbcomps(kvexecctx *ctx, int entry, int n, const uint32_t *codes) {
  kvmodel *m = ctx->model;
  kvprobtype *pt = &probtypes(m)[entry];
  if (pt->ncomps) {
    kverror(ctx, KVMSG_87_USER_TYPE_DATA_CORRUPTED);
    return 1;
  }
  std::vector<uint32_t> flat;
  for (int i = 0; i < n; i++) flatten_into(ctx, kvtwbase(codes[i]), flat);
  const int k = static_cast<int>(flat.size());
  pt->comps = static_cast<uint32_t *>(kvallocmem(&m->mem, sizeof(uint32_t) * k, 0));
  pt->compslots = static_cast<int32_t *>(kvallocmem(&m->mem, sizeof(int32_t) * k, 0));
  for (int i = 0; i < k; i++) {
    pt->comps[i] = flat[i];
    const kvprobtype *comp = flat[i] ? kvprobtypeof(ctx, flat[i]) : nullptr;
    pt->compslots[i] = comp ? static_cast<int32_t>(comp - probtypes(m)) : -1;
  }
  pt->ncomps = k;
  return 0;
}

// ---- Services: base problems ----

void *kvcreatepbsvc(kvexecctx *ctx, void *, void *value, int) {
  if (!value) return kvnewproblem(ctx);
  static_cast<kvproblem *>(value)->nref++;
  return value;
}

void kvdelpbsvc(kvexecctx *ctx, void *, void *value, int) {
  if (value) kvdelproblem(ctx, static_cast<kvproblem *>(value));
}

int kvcopypbsvc(kvexecctx *ctx, void *, void *target, void *source, int ndx) {
  return kvpbcopy(ctx, static_cast<kvproblem *>(target), static_cast<kvproblem *>(source), ndx);
}

int64_t kvsizepbsvc(kvexecctx *ctx, void *, void *value, int) {
  auto *p = static_cast<kvproblem *>(value);
  if (!p) return 0;
  int64_t size = static_cast<int64_t>(kvsizememan(&p->mm));
  for (kvlinctr *c = p->ctrs; c; c = c->next)
    if (c->nref <= 0 && !kvctrisdetached(c)) size += kvctrsize(ctx, nullptr, c, 0);
  return size;
}

// ---- Services: composite problems ----
// A composite value points at its component values; the word before them counts the
// references when there is no base problem (with one, the base problem counts).

namespace {

kvprobtype *entry_of_ndx(kvexecctx *ctx, int ndx) {
  const uint32_t code = static_cast<uint32_t>(KV_TYP_FIRSTUSER + (ndx & KVSVC_NDXMASK));
  kvprobtype *pt = kvprobtypeof(ctx, code);
  assert(pt && pt->ncomps);
  return pt;
}

bool has_base(const kvprobtype *pt) { return pt->comps[0] == 0; }

intptr_t &comp_refcount(void **value) { return reinterpret_cast<intptr_t *>(value)[-1]; }

void **alloc_composite(kvexecctx *ctx, int n) {
  auto **block = static_cast<void **>(kvallocmem(&ctx->model->mem3, sizeof(void *) * (n + 1), KVALLOC_ZERO));
  return block + 1;
}

void free_composite(kvexecctx *ctx, void **value, int n) {
  kvrecyclemem(&ctx->model->mem3, value - 1, sizeof(void *) * (n + 1));
}

// Releases the extension components from the last down to `from`.
void release_components(kvexecctx *ctx, const kvprobtype *pt, void **value, int from) {
  for (int i = pt->ncomps - 1; i >= from; i--)
    if (value[i]) kvvaldelete(ctx, pt->comps[i], value[i]);
}

}  // namespace

void *kvcreatecpbsvc(kvexecctx *ctx, void *, void *value, int ndx) {
  const kvprobtype *pt = entry_of_ndx(ctx, ndx);
  auto **v = static_cast<void **>(value);
  if (v) {
    if (has_base(pt))
      static_cast<kvproblem *>(v[0])->nref++;
    else
      comp_refcount(v)++;
    return v;
  }
  v = alloc_composite(ctx, pt->ncomps);
  comp_refcount(v) = 1;
  for (int i = 0; i < pt->ncomps; i++) {
    v[i] = pt->comps[i] ? kvvalcreate(ctx, pt->comps[i], nullptr, 0) : kvnewproblem(ctx);
    if (!v[i]) {
      for (int j = i - 1; j >= 0; j--) {
        if (pt->comps[j])
          kvvaldelete(ctx, pt->comps[j], v[j]);
        else
          kvdelproblem(ctx, static_cast<kvproblem *>(v[j]));
      }
      free_composite(ctx, v, pt->ncomps);
      return nullptr;
    }
  }
  return v;
}

void kvdelcpbsvc(kvexecctx *ctx, void *, void *value, int ndx) {
  const kvprobtype *pt = entry_of_ndx(ctx, ndx);
  auto **v = static_cast<void **>(value);
  if (!v) return;
  if (has_base(pt)) {
    auto *base = static_cast<kvproblem *>(v[0]);
    if (base->nref > 1) {
      kvdelproblem(ctx, base);
      return;
    }
    kvpbclearmatrix(ctx, base);
    release_components(ctx, pt, v, 1);
    kvdelproblem(ctx, base);
  } else {
    if (--comp_refcount(v) > 0) return;
    release_components(ctx, pt, v, 0);
  }
  free_composite(ctx, v, pt->ncomps);
}

int kvcopycpbsvc(kvexecctx *ctx, void *, void *target, void *source, int ndx) {
  const kvprobtype *pt = entry_of_ndx(ctx, ndx);
  auto **t = static_cast<void **>(target);
  auto **s = static_cast<void **>(source);
  const int mode = ndx & KVSVC_MODEMASK;
  kvprobtype *table = probtypes(ctx->model);
  for (int i = 0; i < pt->ncomps; i++) {
    int rc;
    if (pt->comps[i] == 0) {
      rc = kvpbcopy(ctx, static_cast<kvproblem *>(t[i]), static_cast<kvproblem *>(s[i]), mode);
    } else {
      const kvprobtype *comp = &table[pt->compslots[i]];
      const kvutype *ut = kvtypeentry(ctx, pt->comps[i]);
      rc = comp->copy(ctx, kvutypectx(ut), t[i], s[i], kvtypendx(pt->comps[i], mode));
    }
    if (rc) return rc;
  }
  return 0;
}

int64_t kvsizecpbsvc(kvexecctx *ctx, void *, void *value, int ndx) {
  const kvprobtype *pt = entry_of_ndx(ctx, ndx);
  auto **v = static_cast<void **>(value);
  if (!v) return 0;
  int64_t size = 8 * static_cast<int64_t>(pt->ncomps);
  for (int i = 0; i < pt->ncomps; i++) {
    const int64_t s = pt->comps[i] ? kvvalsize(ctx, pt->comps[i], v[i]) : kvsizepbsvc(ctx, nullptr, v[i], 0);
    if (s != -1) size += s;
  }
  return size;
}

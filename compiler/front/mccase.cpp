// The case statement: a jump table when the selector is an integer or a string and
// every label a constant (4 to 499 alternatives), else a chain of tests. The grammar
// hands each alternative as two cells, its statement then its labels; an else
// alternative is one cell holding its STA_ELSE statement, and comes first in the list
// the grammar builds (newest first).
#include <algorithm>
#include <vector>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcstmts.h"
#include "compiler/front/mcsymbols.h"
#include "runtime/exec/kvifuncs.h"

namespace {

constexpr long TOK_EQ = 271;
constexpr long TOK_IN = 286;

// Selector of each open case block: nested cases close innermost first.
struct openCase {
  kvmcblock *block;
  exprnode *selector;
};
std::vector<openCase> opencases;

exprnode *item(kvlstcell *c) { return static_cast<exprnode *>(c->item); }
bool isset(const exprnode *e) { return expstruct(e) == EXS_SET || expstruct(e) == EXS_RANGE; }

struct alternative {
  statnode *stmt;     // STA_THEN, STA_NOP or STA_ELSE
  kvlstcell *labels;  // null for else
};

// The grammar's list (newest first) as alternatives in source order.
std::vector<alternative> alternatives(kvlstcell *items) {
  std::vector<alternative> alts;
  for (kvlstcell *c = items; c; c = c->next) {
    auto *s = static_cast<statnode *>(c->item);
    if (stakind(s) == STA_ELSE) {
      alts.push_back({s, nullptr});
      continue;
    }
    if (!c->next) mcinterr("makecaseof", "`then' without `if'!");
    alts.push_back({s, c->next->item ? static_cast<kvlstcell *>(c->next->item) : nullptr});
    if (!alts.back().labels) mcinterr("makecaseof", "`then' without `if'!");
    c = c->next;
  }
  std::reverse(alts.begin(), alts.end());
  return alts;
}

// The values a constant label stands for: a range's bounds or a set's elements.
bool rangebounds(const exprnode *e, int32_t *lo, int32_t *hi) {
  if (expstruct(e) != EXS_RANGE || !e->f[0].l || !e->f[0].l->next) return false;
  const exprnode *h = item(e->f[0].l), *l = item(e->f[0].l->next);
  if (l->code != EXT_INT || h->code != EXT_INT) return false;
  *lo = static_cast<int32_t>(l->aux);
  *hi = static_cast<int32_t>(h->aux);
  return true;
}

exprnode *constant_of(exprnode *e) { return cstvalueof(e); }

// Closes the case block opened by case_open, releasing its selector's local.
kvmcblock *close_case_block() {
  for (size_t i = opencases.size(); i-- > 0;)
    if (opencases[i].block == kvmcs.curblock) {
      opencases.erase(opencases.begin() + static_cast<long>(i), opencases.end());
      break;
    }
  unreglocvar(1, kvmcs.curblock);
  return closeblock();
}

// The statement just appended to the case block moves in front of the block: a
// condition must stay the first statement of its block.
void move_last_out() {
  kvmcblock *b = kvmcs.curblock;
  kvmcstat **link = &b->first;
  kvmcstat *prev = nullptr;
  while (*link && (*link)->next) {
    prev = *link;
    link = &(*link)->next;
  }
  kvmcstat *last = *link;
  if (!last) return;
  *link = nullptr;
  b->last = prev;
  appendstat_blk(last->stmt, b->up);
}

}  // namespace

int rngoverlap(const exprnode *a, const exprnode *b) {
  if (sameexp(a, b)) return 1;
  a = constant_of(const_cast<exprnode *>(a));
  b = constant_of(const_cast<exprnode *>(b));
  if (expgroup(a) != EXP_CONST || expgroup(b) != EXP_CONST) return 0;
  if (!isset(a) && !isset(b)) return sameexp(a, b);
  if (!isset(a)) std::swap(a, b);
  int32_t alo, ahi, blo, bhi;
  if (rangebounds(a, &alo, &ahi)) {
    if (rangebounds(b, &blo, &bhi)) return std::max(alo, blo) <= std::min(ahi, bhi);
    if (b->code == EXT_INT) return static_cast<int32_t>(b->aux) >= alo && static_cast<int32_t>(b->aux) <= ahi;
    if (expstruct(b) == EXS_SET)
      for (kvlstcell *c = b->f[0].l; c; c = c->next)
        if (rngoverlap(a, item(c))) return 1;
    return 0;
  }
  if (expstruct(a) == EXS_SET)
    for (kvlstcell *c = a->f[0].l; c; c = c->next)
      if (rngoverlap(item(c), b)) return 1;
  return 0;
}

kvlstcell *checkcaselabels(kvlstcell *alts, kvlstcell *newitem) {
  kvlstcell *labels = static_cast<kvlstcell *>(newitem->next->item);
  bool dup = false;
  for (kvlstcell *x = labels; x && !dup; x = x->next) {
    for (kvlstcell *y = x->next; y && !dup; y = y->next) dup = rngoverlap(item(x), item(y));
    for (kvlstcell *c = alts; c && !dup; c = c->next ? c->next->next : nullptr)
      for (kvlstcell *y = c->next ? static_cast<kvlstcell *>(c->next->item) : nullptr; y && !dup; y = y->next)
        dup = rngoverlap(item(x), item(y));
  }
  if (dup) {
    comperror(MCMSG_242_DUPLICATE_VALUES_CASE_SELECTION);
    return nullptr;
  }
  newitem->next->next = alts;
  return newitem;
}

int makecaseof(exprnode *selector, kvlstcell **items) {
  uint32_t type = exptype(selector);
  bool plain = expgroup(selector) == EXP_REF && !selector->f[1].l && !selector->f[2].acc;
  if (type < EXT_LINEXP && expstruct(selector) == EXS_SCALAR && !plain) {
    kvhte *tmp = declarename(nullptr, STRUCT_REF | type, mcnew<kvmcscalar>(), 0);
    exprnode *ref = tmp ? mkexp_symref(tmp) : nullptr;
    if (ref && buildassign(ref, ASGOP_SET, selector) == 0) {
      selector = ref;
      move_last_out();
    }
  }
  if (expgroup(selector) != EXP_REF) return 1;
  std::vector<alternative> alts = alternatives(*items);
  if (alts.empty() || (stakind(alts[0].stmt) != STA_THEN && stakind(alts[0].stmt) != STA_NOP)) {
    comperror(MCMSG_155_EMPTY_CASE);
    return 1;
  }
  for (size_t i = 0; i < alts.size(); ++i) {
    const alternative &a = alts[i];
    uint32_t kind = stakind(a.stmt);
    if (kind == STA_ELSE) {
      if (i + 1 != alts.size()) mcinterr("makecaseof", "`else' is not the last case!");
      appendstat_blk(a.stmt);
      continue;
    }
    if (kind != STA_THEN && kind != STA_NOP) mcinterr("makecaseof", "unexpected statement!");
    exprnode *test = nullptr;
    for (kvlstcell *c = lstrev(lstcopy(&kvmcs.pool, a.labels)); c; c = c->next) {
      exprnode *label = item(c);
      exprnode *cmp = isset(label) ? mkexp_termls(TOK_IN, selector, label) : mkexp_termls(TOK_EQ, selector, label);
      if (!cmp) return 1;  // reported: a label the selector cannot be compared with
      test = test ? mkexp_or(test, cmp) : cmp;
    }
    appendstat_blk(mkstat(test, STA_COND));
    if (kind == STA_THEN) appendstat_blk(a.stmt);
  }
  *items = nullptr;
  return 0;
}

int mkoptimcaseof(exprnode *selector, kvlstcell **items) {
  uint32_t type = selector->code & EXP_VALMASK;
  if (type != EXT_INT && type != EXT_STRING) return 1;
  std::vector<alternative> alts = alternatives(*items);
  int nalts = 0;
  std::vector<std::pair<exprnode *, int>> labels;  // label, alternative from 1
  for (const alternative &a : alts) {
    if (!a.labels) continue;
    ++nalts;
    for (kvlstcell *c = a.labels; c; c = c->next) {
      exprnode *l = constant_of(item(c));
      if (expgroup(l) != EXP_CONST || (l->code & EXP_VALMASK) != type) return 1;
      labels.push_back({l, nalts});
    }
  }
  if (nalts < 4 || nalts > 499) return 1;
  kvlstcell *elements = nullptr;
  for (auto &l : labels) elements = lstcons(&kvmcs.pool, l.first, elements);
  exprnode *set = mkexp_constset(type, elements, 0);  // sorted, duplicates dropped
  // A constant set comes back as a reference to its constant group.
  exprnode *values = expgroup(set) == EXP_REF ? static_cast<exprnode *>(set->f[0].sym->value.ptr) : set;
  if (lstlen(values->f[0].l) != static_cast<int>(labels.size())) {
    comperror(MCMSG_2_GENERAL_ERROR, "mkoptimcaseof", "duplicate in case list");
    return 1;
  }
  auto altof = [&](const exprnode *v) {
    for (auto &l : labels)
      if (sameexp(l.first, v)) return l.second;
    return 0;
  };
  kvlstcell *table = nullptr;  // alternative number per entry (0: none), built backwards
  int size;
  exprnode *constant;
  int32_t lo = static_cast<int32_t>(item(values->f[0].l)->aux), hi = lo;
  for (kvlstcell *c = values->f[0].l; c; c = c->next) hi = static_cast<int32_t>(item(c)->aux);
  int64_t span = static_cast<int64_t>(hi) - lo + 1;
  if (type == EXT_INT && 2 * static_cast<int64_t>(labels.size()) >= span) {
    size = static_cast<int>(span);
    for (int64_t v = hi; v >= lo; --v) {
      int n = 0;
      for (auto &l : labels)
        if (static_cast<int32_t>(l.first->aux) == v) n = l.second;
      table = lstcons(&kvmcs.pool, reinterpret_cast<void *>(static_cast<uintptr_t>(n)), table);
    }
    constant = mkexp_const_rngset(mkexp_int(lo), mkexp_int(hi), 0);
  } else {
    size = static_cast<int>(labels.size());
    for (kvlstcell *c = lstrev(lstcopy(&kvmcs.pool, values->f[0].l)); c; c = c->next)
      table = lstcons(&kvmcs.pool, reinterpret_cast<void *>(static_cast<uintptr_t>(altof(item(c)))), table);
    constant = set;
  }
  kvlstcell *args = lstcons(&kvmcs.pool, selector, lstcons(&kvmcs.pool, constant, nullptr));
  appendstat_blk(mkstat(mkexp_intcall(EXT_INT, KVIF_REF2NDX, args, 0), STA_COND));
  for (const alternative &a : alts) appendstat_blk(a.stmt);
  appendstat_blk(mksta_case(size, table, close_case_block()));
  *items = nullptr;
  return 0;
}

// ---- Grammar actions ----

void case_open(exprnode *selector) {
  if (selector && expstruct(selector) != EXS_SCALAR) {
    comperror(MCMSG_157_SCALAR_EXPRESSION_EXPECTED);
    ++kvmcs.nberrors;
    selector = nullptr;
  }
  openblock(1, 1, kvmcs.blkflags | MCB_STMT);
  reglocvar(1, kvmcs.curblock);
  opencases.push_back({kvmcs.curblock, selector});
}

// The labels of an alternative take the selector's type; then its block opens.
void case_labels(kvlstcell *labels) {
  exprnode *selector = opencases.empty() ? nullptr : opencases.back().selector;
  for (kvlstcell *c = labels; c && selector; c = c->next) {
    exprnode *l = item(c);
    uint32_t want = selector->code & EXP_VALMASK;
    if (!l || isset(l) || (l->code & EXP_VALMASK) == want) continue;
    if (exprnode *v = mkexp_conv(want, l))
      c->item = v;
    else
      ++kvmcs.nberrors;
  }
  openblock(1, 1, kvmcs.blkflags);
}

void *case_item(kvlstcell *labels) {
  kvmcblock *b = closeblock();
  statnode *s = !b || isemptyblk(b) ? mksta_nop() : mkstat(b, STA_THEN);
  return lstcons(&kvmcs.pool, s, lstcons(&kvmcs.pool, labels, nullptr));
}

kvlstcell *case_list(kvlstcell *list, void *newitem) {
  auto *cells = static_cast<kvlstcell *>(newitem);
  if (!list) return cells;
  return checkcaselabels(list, cells);
}

void *case_else() {
  kvmcblock *b = closeblock();
  return mkstat(b, STA_ELSE);
}

// Recovery from a syntax error inside an item resumes at `end-case` with the item's block
// still open; closing the case then released its selector's local from that block (an
// internal error that ended the compiler). The blocks above the case's own are closed.
kvlstcell *case_error() {
  counterror();
  if (opencases.empty()) return nullptr;
  const kvmcblock *own = opencases.back().block;
  bool above = false;
  for (const kvmcblock *b = kvmcs.curblock; b && !above; b = b->up) above = b->up == own;
  while (above && kvmcs.curblock != own) closeblock();
  return nullptr;
}

void case_close(kvlstcell *items) {
  exprnode *selector = nullptr;
  for (size_t i = opencases.size(); i-- > 0;)
    if (opencases[i].block == kvmcs.curblock) {
      selector = opencases[i].selector;
      break;
    }
  if (selector && items && mkoptimcaseof(selector, &items) == 0) return;
  if (!selector || !items || makecaseof(selector, &items)) {
    if (selector && items) ++kvmcs.nberrors;
    close_case_block();
    return;
  }
  appendstat_blk(mkstat(close_case_block(), STA_IF));
}

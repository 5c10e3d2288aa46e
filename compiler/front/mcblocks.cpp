// Blocks, routine scopes, locals and loop indices. A block records the level before
// it opened, its statements, its locals and what runs when it closes; frames (kind 0)
// count the locals of one routine body or the main program, at most 4092 of them.
#include <algorithm>

#include "compiler/front/mcgram.h"
#include "compiler/front/mclexer.h"
#include "compiler/front/mclist.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctree.h"

kvhte *(*mcdeclareproc)(uint32_t type, kvhte *entry, kvlstcell *params, uint32_t flags) = nullptr;

namespace {

// Tokens whose value is a dictionary entry.
bool names_entry(int token) {
  return token == T_UNDEFIDENT || (token >= T_IDENT && token <= T_NSNAME) ||
         (token >= T_QIDENT && token <= T_QNEWIDENT);
}

// The parser may hold a name as its lookahead, read in the scope that closes under it.
// A new name belongs to the enclosing scope, where the statement that uses it is read:
// its entry moves there and outlives the scope's. A name that meant one of the scope's
// own entries (recycled with them) is returned, to be read again once they are gone.
const char *lookahead_of_scope(int level) {
  if (!names_entry(kvmcchar)) return nullptr;
  kvhte *e = kvmclval.sym;
  if (!e || e->level <= level) return nullptr;
  if (kvmcchar == T_NEWIDENT && (e->type == 0 || e->type == MCK_UNDEFINED)) {
    kvchlevhte(kvmcs.maindict, e, level);
    return nullptr;
  }
  return e->name;
}

// Reports a level beyond the limit; the compilation goes on but fails at its end.
void toomanylevels(const char *where) {
  compinterr(MCMSG_2_GENERAL_ERROR, where, "Too many levels");
  ++kvmcs.nberrors;
}

bool ismarker(const statnode *s) { return s && stakind(s) == STA_LINE; }

void releasestat(statnode *s, int nfields) { mcrelease(s, 8 + 8 * static_cast<size_t>(nfields)); }

}  // namespace

void openblock(uint32_t kind, int newlevel, uint32_t flags) {
  auto *b = mcnew<kvmcblock>();
  b->up = kvmcs.curblock;
  b->savedflags = kvmcs.blkflags;
  b->kind = kind;
  b->savedpbopen = kvmcs.nb_pbopen;
  b->prevlevel = kvmcs.curlevel;
  if (kvmcs.curblock) kvmcs.outerlocals += kvmcs.curblock->nblocals;
  kvmcs.curblock = b;
  if (kind == 0) kvmcs.frameblock = b;
  if (newlevel && ++kvmcs.curlevel >= MC_MAXLEVEL) toomanylevels("openblock");
  kvmcs.blkflags = flags & ~MCB_LABELLOOP;
  b->level = kvmcs.curlevel;
}

kvmcblock *closeblock() {
  kvmcblock *b = kvmcs.curblock;
  kvmcblock *u = b ? b->up : nullptr;
  // Syntax-error recovery can leave opens and closes unpaired: after a reported error
  // the extra close is dropped; without one it is the compiler's own inconsistency.
  if (!u && kvmcs.nberrors > 0) return nullptr;
  if (!u) mcinterr("closeblock", "NULL block");
  b->maxlocals = std::max(b->maxlocals, b->nblocals + kvmcs.outerlocals);
  if (!(u->up == nullptr && (kvmcs.blkflags & MCB_ROUTINE))) u->maxlocals = std::max(u->maxlocals, b->maxlocals);
  kvmcs.blkflags = b->savedflags;
  kvmcs.outerlocals -= u->nblocals;
  kvmcs.curblock = u;

  if (kvmcs.curlevel != b->prevlevel) {
    if (b == kvmcs.frameblock) {
      kvmcblock *f = u;
      while (f && (f->kind & 15) != 0) f = f->up;
      kvmcs.frameblock = f;
    }
    kvmcs.curlevel = b->prevlevel;
    const char *reread = lookahead_of_scope(kvmcs.curlevel);
    // The scope's entries are recycled: trees hold the local records of its locals and
    // indices (treesym), which stay in the pool.
    kvclearlevel(kvmcs.maindict, kvmcs.curlevel);
    if (reread) kvmcchar = rereadident(reread, kvmcchar);
    kvmcstat *first = b->first;
    if (b->nblocals || (first && (first->next || !ismarker(first->stmt)))) return b;
    if (first) {
      appendstat_blk(first->stmt, u);
      mcrelease(first, sizeof *first);
    }
    mcrelease(b, sizeof *b);
    return nullptr;
  }

  // Same level: the block dissolves into its enclosing one, with its locals, its
  // statements and its end-of-block statements (which run before the enclosing ones).
  u->nblocals += b->nblocals;
  if (b->first) {
    if (u->last)
      u->last->next = b->first;
    else
      u->first = b->first;
    u->last = b->last;
  }
  u->onclose = lstconcat(b->onclose, u->onclose);
  mcrelease(b, sizeof *b);
  return nullptr;
}

void appendstat_blk(statnode *stmt, kvmcblock *block) {
  if (!block) mcinterr("appendstat_blk", "NULL block");
  if (!stmt) return;
  kvmcstat *last = block->last;
  if (last && ismarker(last->stmt) && !last->stmt->f[0].s) {
    // A pending marker without file gives its line to the statement that follows it.
    last->line = static_cast<int>(last->stmt->aux);
    releasestat(last->stmt, 1);
    last->stmt = stmt;
    return;
  }
  auto *cell = mcnew<kvmcstat>();
  cell->stmt = stmt;
  if (last)
    last->next = cell;
  else
    block->first = cell;
  block->last = cell;
}

void appendstat_blk(statnode *stmt) { appendstat_blk(stmt, kvmcs.curblock); }

void insertstat_blk(statnode *stmt, kvmcblock *block) {
  if (!block) mcinterr("insertstat_blk", "NULL block");
  if (!stmt) return;
  auto *cell = mcnew<kvmcstat>();
  cell->stmt = stmt;
  cell->next = block->first;
  block->first = cell;
  if (!block->last) block->last = cell;
}

void insertstat_blk(statnode *stmt) { insertstat_blk(stmt, kvmcs.curblock); }

void addonclose(kvmcblock *block, statnode *stmt) { block->onclose = lstappend(&kvmcs.pool, stmt, block->onclose); }

void pushonclose(kvmcblock *block, statnode *stmt) { block->onclose = lstcons(&kvmcs.pool, stmt, block->onclose); }

kvmcloc *getcurloc(kvmcloc *record, int usemarker) {
  kvmcloc *loc = record ? record : mcnew<kvmcloc>();
  loc->file = kvmcs.curfile;
  kvmcstat *last = kvmcs.curblock ? kvmcs.curblock->last : nullptr;
  if (!usemarker && last && ismarker(last->stmt) && static_cast<int>(last->stmt->aux) > 0) {
    loc->line = static_cast<int>(last->stmt->aux);
  } else {
    int line = 0;
    getsrcloc(&line, nullptr, nullptr);
    loc->line = line;
  }
  return loc;
}

void dropmarker() {
  kvmcstat *last = kvmcs.curblock ? kvmcs.curblock->last : nullptr;
  if (last && ismarker(last->stmt)) last->stmt->aux = 0;
}

int isemptyblk(const kvmcblock *block) {
  const kvmcstat *c = block ? block->first : nullptr;
  while (c && (stakind(c->stmt) == STA_NOP || stakind(c->stmt) == STA_LINE)) c = c->next;
  return !c || (stakind(c->stmt) == STA_EVAL && !c->stmt->f[0].e);
}

// ---- Locals ----

void reglocvar(int n, kvmcblock *block) {
  if (kvmcs.curblock->nblocals + kvmcs.outerlocals + n >= MC_MAXLOCALS)
    mcinterr("reglocvar", "Too many local variables");
  block->nblocals += n;
  if (block != kvmcs.curblock) kvmcs.outerlocals += n;
}

void unreglocvar(int n, kvmcblock *block) {
  if (n > block->nblocals) mcinterr("unreglocvar", "Deleting too many local variables");
  block->nblocals -= n;
  if (block != kvmcs.curblock) kvmcs.outerlocals -= n;
}

kvhte *new_index(kvhte *sym, exprnode *range) {
  if (!range) mcinterr("new_index", "Index without range?!");
  if (++kvmcs.curlevel >= MC_MAXLEVEL) {
    toomanylevels("new_index");
    return nullptr;
  }
  // Declared as a local, which newlocvar counts: the index is its local record, whose
  // record is the range expression, so the clause and the references in the loop keep
  // it once the loop's scope has closed. (iter_over counts a loop's hidden slot.)
  kvhte *index = declarename(sym, (range->code & 0x3fff) | MCK_INDEX, range, kvmcs.curlevel);
  if (!index) return nullptr;
  range->f[1].sym = index;  // the back link: second field
  return index;
}

void *newlocvar(kvhte *sym) {
  if (!isglobal(sym)) mcinterr("newlocvar", "Trying to make local a local variable");
  sym->type = (sym->type & ~MCK_SCOPEMASK) | MCK_LOCAL;
  uint32_t st = symstruct(sym);
  if ((st == STRUCT_SET || st == STRUCT_LIST) && sym->value.ptr) {
    if (kvhte *owner = static_cast<kvmcsetrec *>(sym->value.ptr)->owner) {
      sym->value.ptr = owner;
      return owner;
    }
  }
  kvmcblock *b = kvmcs.curblock;
  while (b->up && b->level > sym->level) b = b->up;

  auto *local = mcnew<kvmclocal>();
  local->name = sym->name;
  local->level = sym->level;
  local->kind = sym->type;
  local->prevrec = sym->value.ptr;
  local->count1 = local->count2 = 1;
  sym->value.ptr = local;

  bool inroutine = (kvmcs.blkflags & MCB_ROUTINE) != 0;
  if (!(sym->level == 2 && inroutine) && st != MCK_INDEX && !(kvmcs.blkflags & MCB_NORELEASE) &&
      (st == STRUCT_ARRAY || st == STRUCT_SET || st == STRUCT_LIST || (st == STRUCT_REF && symtype(sym) >= 5)))
    pushonclose(b, mkstat(local, STA_DELETE));

  if (inroutine && kvmcs.curroutine && sym->level == kvmcs.frameblock->level) {
    kvmcproc *r = procrec(kvmcs.curroutine);
    r->params = lstcons(&kvmcs.pool, local, r->params);
    return local;
  }
  reglocvar(1, b);
  return local;
}

// ---- Routine scopes ----

kvhte *openproc(uint32_t type, kvhte *sym, kvlstcell *params, uint32_t flags) {
  if (!mcdeclareproc) mcinterr("openproc", "no routine declaration");
  kvhte *r = mcdeclareproc(type, sym, params, flags);
  if (!r) {
    kvmcs.frameblock->level = ++kvmcs.curlevel;
    return nullptr;
  }
  if (!kvmcs.curroutine) {
    kvmcs.curroutine = r;
    if (!(kvmcs.blkflags & MCB_IMPORT)) kvmcs.routines = lstcons(&kvmcs.pool, r, kvmcs.routines);
  }
  if (type) {
    kvhte *entry = kvfindstring(kvmcs.maindict, "returned", kvmcs.curlevel);
    uint32_t st = type & MCK_STRUCTMASK;
    uint32_t kind = st ? type : (type | STRUCT_REF);
    // An array result takes its index sets from its type: declarename finds them.
    void *rec = st == STRUCT_ARRAY                      ? nullptr
                : st == STRUCT_SET || st == STRUCT_LIST ? mcalloc(sizeof(kvmcsetrec))
                                                        : mcalloc(sizeof(kvmcscalar));
    kvhte *ret = declarename(entry, kind, rec, kvmcs.curlevel);
    procrec(r)->returned = ret;
    if (ret) {
      st = ret->type & MCK_STRUCTMASK;
      if (st == STRUCT_ARRAY)
        appendstat_blk(mksta_newstg(ret, static_cast<kvmcarray *>(ret->value.ptr)->ndxlist, 0x100));
      else if (st == STRUCT_SET || st == STRUCT_LIST)
        appendstat_blk(mksta_newstg(ret, nullptr, 0x100));
      else if ((type & MCK_TYPEMASK) >= 5)
        appendstat_blk(mkstat(mkexp_symref(ret), STA_CREATE));
    }
  }
  kvmcs.frameblock->level = ++kvmcs.curlevel;
  return r;
}

void closeproc(int mode) {
  kvhte *r = kvmcs.curroutine;
  if (!r && mode == 2) return;
  kvmcproc *rec = r ? procrec(r) : nullptr;
  if (rec && mode != 2) {
    lstfree(&kvmcs.pool, rec->pending, 0);
    rec->pending = nullptr;
  }
  if (mode == 0 && rec && !rec->body) {
    exprnode *value = rec->returned ? mkexp_symref(rec->returned) : nullptr;
    appendstat_blk(mkstat(value, STA_EVAL));
    kvmcblock *body = closeblock();
    rec->body = body;
    if (body) {
      // The parameters' records and that of a function's `returned', which joins them
      // when declared, each take a local slot.
      const int slots = lstlen(rec->params);
      body->nblocals += slots;
      body->maxlocals += slots;
      if (body->maxlocals >= MC_MAXLOCALS) mcinterr("closeproc", "Too many local variables");
    }
    if (kvmcs.blkflags & MCB_ROUTINE) mcinterr("closeproc", "Proc in Proc?");
    warnunused(rec->params, r->name);
    kvmcs.curroutine = nullptr;
    return;
  }
  closeblock();
  if (mode == 1 && rec && (rec->state == 0 || rec->state == 2)) rec->state = (kvmcs.blkflags & MCB_IMPORT) ? 2 : 1;
  kvmcs.curroutine = nullptr;
}

void endroutine() {
  if (kvmcs.nberrors > 0 && kvmcs.curroutine) {
    while ((kvmcs.blkflags & (MCB_LOOP | MCB_STMT)) && kvmcs.curblock->up) closeblock();
  }
  closeproc(0);
  kvmcs.blkflags &= ~MCB_PUBLIC;
}

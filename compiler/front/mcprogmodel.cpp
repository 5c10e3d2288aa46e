// Program model: registration of strings, data blocks, global slots, labels with their
// forward references, requirements, function and data references and debug tables, and
// the metadata lists built from them before the file is written.
#include "compiler/front/mcprogmodel.h"

#include <cstring>
#include <vector>

#include "compiler/front/mcmsg.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctree.h"
#include "compiler/front/mctypes.h"

// Hands out numbers and tagged reference words for what a compilation emits, and keeps the lists
// and counters behind them in the model that curpm returns. newprogmodel must run first, since it
// creates the maps the other functions look in and resets pmg, which holds the debug counters.
// Registration calls then fill the lists, while reglabel patches earlier references and regreqmt
// drops requirements that a definition has met. buildrefs, buildshd and builddbgtabs belong at the
// end, because they turn the lists as they then stand into metadata symbols.
pmglobals pmg;

// The front end creates the model when it sets up a compilation, and gives index sets
// their global slot through the model.
static const bool hooksinstalled = [] {
  // Initialising a static constant runs these assignments at program start, so no explicit setup
  // call is needed.
  mcnewprogmodel = [] { return static_cast<void *>(newprogmodel()); };
  mcsetreqmt = [](kvhte *sym, const char *modelname) { setreqmt(sym, reinterpret_cast<uintptr_t>(modelname)); };
  mcnextglobal = [](kvhte *sym, uint32_t type) {
    if (int32_t *s = symstorage(sym)) *s = static_cast<int32_t>(nextglobal(static_cast<int>(type), 1));
  };
  return true;
}();

namespace {

// Label references hold offset / 4, so real offsets are multiples of four and cannot be mistaken
// for 1.
constexpr uint32_t kUndefined = 1;  // label value while undefined

kvlstcell *cons(void *item, kvlstcell *list) { return lstcons(&kvmcs.pool, item, list); }
kvlstcell *conskey(uint64_t key, kvlstcell *list) {
  kvlstcell *c = lstcons(&kvmcs.pool, nullptr, list);
  c->key = key;
  return c;
}

void interr(const char *where, const char *why) { compinterr(MCMSG_1_INTERNAL_ERROR, where, why); }

// Defines the hidden metadata symbol `name` over values (keys; texts for strings),
// oldest first, as constant nodes of the kind (integers, strings, reference words).
void defmeta(const char *name, int kind, kvlstcell *values) {
  // Consing onto the front reverses the values, so the lstrev at the end is needed to restore
  // their order.
  kvlstcell *nodes = nullptr;
  for (kvlstcell *c = values; c; c = c->next) {
    if (kind == DBK_STRING)
      nodes = cons(mkexp_str(static_cast<const char *>(c->item)), nodes);
    else if (kind == DBK_REF)
      nodes = consrefcst(nodes, static_cast<uint32_t>(c->key));
    else
      nodes = cons(mkexp_int(static_cast<int32_t>(c->key)), nodes);
  }
  defmetasym(name, lstrev(nodes));
}

// Looks a label up without creating it, which lets labelvalue tell an unknown label from an
// undefined one.
pmlabel *findlabel(uint32_t label) { return static_cast<pmlabel *>(kvhmget(curpm()->labelmap, label)); }

}  // namespace

progmodel *curpm() { return static_cast<progmodel *>(kvmcs.progmodel); }

progmodel *newprogmodel() {
  auto *pm = mcnew<progmodel>();
  pm->strmap = kvhmnew(&kvmcs.pool, 512);
  pm->labelmap = kvhmnew(&kvmcs.pool, 512);
  pm->drefmap = kvhmnew(&kvmcs.pool, 512);
  pm->procmap = kvhmnew(&kvmcs.pool, 16);
  pm->reqwords = kvhmnew(&kvmcs.pool, 16);
  // Value 0 takes index 0 from the start, which is why regdref can answer 0 for it without a
  // lookup and why ndref starts at 1.
  pm->drefs = conskey(0, nullptr);
  pm->ndref = 1;
  // Labels start at 1 because setproclabel reads a routine number of 0 as having no label yet.
  pm->nextlabel = 1;
  pmg = pmglobals{};
  kvmcs.progmodel = pm;
  return pm;
}

// The map is keyed by the address of the text, so callers must pass interned strings; equal text
// at two addresses would get two entries. The result is the index times 4, leaving the tag bits at
// REF_STRING: the third string gives 12, and null gives 0.
uint32_t regbinstr(const char *text) {
  if (!text) return 0;
  progmodel *pm = curpm();
  auto *s = static_cast<pmstring *>(kvhmget(pm->strmap, reinterpret_cast<uintptr_t>(text)));
  if (!s) {
    s = mcnew<pmstring>();
    s->text = text;
    s->index = pm->strlast ? pm->strlast->index + 1 : 1;
    if (pm->strlast)
      pm->strlast->next = s;
    else
      pm->strfirst = s;
    pm->strlast = s;
    pm->strsize += static_cast<uint32_t>(std::strlen(text)) + 1;
    kvhmset(pm->strmap, reinterpret_cast<uintptr_t>(text), s, KVHM_SET);
  }
  return s->index * 4;
}

// Returns the position of the value in the reference list, adding it on first sight. The first
// nonzero value gets index 1 and is stored in the map as 2.
uint32_t regdref(uint32_t value) {
  if (value == 0) return 0;
  progmodel *pm = curpm();
  // Indexes are stored plus one so that a null entry means "absent".
  uintptr_t index = reinterpret_cast<uintptr_t>(kvhmget(pm->drefmap, value));
  if (index) return static_cast<uint32_t>(index - 1);
  index = pm->ndref++;
  kvhmset(pm->drefmap, value, reinterpret_cast<void *>(index + 1), KVHM_SET);
  pm->drefs = conskey(value, pm->drefs);
  return static_cast<uint32_t>(index);
}

// Appends the block to one of two areas and returns its tagged start offset. Starts are multiples
// of four in both areas, which keeps the low two bits free for the tag.
uint32_t regbinblk(int kind, int count, void *payload) {
  progmodel *pm = curpm();
  auto *b = mcnew<pmblock>();
  b->kind = static_cast<uint32_t>(kind);
  b->count = static_cast<uint32_t>(count);
  b->data = payload;
  pm->nblocks++;
  uint32_t n = static_cast<uint32_t>(count);
  if (kind == DBK_RAW || kind == DBK_INT || kind == DBK_REAL) {
    uint32_t offset = pm->cstlast ? pm->cstlast->end : 0;
    // Reals start on an 8-byte boundary: after an area end of 12 the block starts at 16. The gap
    // is not recorded in any block, so findblock has to repeat this step.
    if (kind == DBK_REAL && offset % 8) offset += 4;
    // Raw bytes are rounded up to whole words, so 5 bytes take 8, and the next block stays word
    // aligned.
    b->end = kind == DBK_RAW ? offset + (n + 3) / 4 * 4 : offset + (kind == DBK_INT ? 4 : 8) * n;
    if (pm->cstlast)
      pm->cstlast->next = b;
    else
      pm->cstfirst = b;
    pm->cstlast = b;
    return offset | REF_DATA;
  }
  uint32_t offset = pm->ptrlast ? pm->ptrlast->end : 0;
  b->end = offset + 4 * n;
  if (pm->ptrlast)
    pm->ptrlast->next = b;
  else
    pm->ptrfirst = b;
  pm->ptrlast = b;
  return offset | REF_AREA2 | REF_DATA;
}

// Areas 2 and 5 are reported in 4-byte items although the model counts them in bytes. The code
// size is rounded up to a multiple of 8, so 20 becomes 24.
int getbinsizes(int k) {
  progmodel *pm = curpm();
  switch (k) {
    case 0:
      return static_cast<int>(pm->strsize);
    case 1:
      return pm->cstlast ? static_cast<int>(pm->cstlast->end) : 0;
    case 2:
      return pm->ptrlast ? static_cast<int>(pm->ptrlast->end / 4) : 0;
    case 3:
      return static_cast<int>((pm->codesize + 7) / 8 * 8);
    case 4:
      return static_cast<int>(pm->gscalar);
    case 5:
      return static_cast<int>(pm->gptr / 4);
    case 6:
      return static_cast<int>(pm->nreq);
    case 7:
      return static_cast<int>(pm->nblocks);
    case 8:
      return pm->strlast ? static_cast<int>(pm->strlast->index) : 0;
    default:
      mcinterr("getbinsizes", "getbinsizes");
  }
}

// Reserves count consecutive slots and returns the reference word of the first. Type 2 takes 8
// bytes a slot and types 1 and 4 take 4 bytes in the scalar area; other accepted types take 4-byte
// items in the pointer area.
uint32_t nextglobal(int type, int count) {
  progmodel *pm = curpm();
  if (count < 1) {
    interr("nextglobal", "Impossible size");
    return 0;
  }
  uint32_t n = static_cast<uint32_t>(count);
  if (type == 2) {
    if (pm->gscalar % 8) {
      // Aligning from offset 12 to 16 leaves word 12 free, and it is remembered for a later single
      // 4-byte slot. A hole never lies at offset 0, so 0 can mean none; a newer hole replaces the
      // remembered one.
      pm->ghole = pm->gscalar;
      pm->gscalar += 4;
    }
    uint32_t offset = pm->gscalar;
    pm->gscalar += 8 * n;
    return offset | REF_GLOBAL;
  }
  if (type == 1 || type == 4) {
    // The hole is one word wide, so requests for several slots must go to the end of the area to
    // stay consecutive.
    if (pm->ghole && n == 1) {
      uint32_t offset = pm->ghole;
      pm->ghole = 0;
      return offset | REF_GLOBAL;
    }
    uint32_t offset = pm->gscalar;
    pm->gscalar += 4 * n;
    return offset | REF_GLOBAL;
  }
  if (type > kvmcs.ntypes + 9) {
    interr("nextglobal", "Unknown type");
    return REF_GLOBAL;
  }
  uint32_t offset = pm->gptr;
  pm->gptr += 4 * n;
  return offset | REF_AREA2 | REF_GLOBAL;
}

// ---- Labels ----

uint32_t newlabel() { return curpm()->nextlabel++; }

// Creates the label on first mention, so a reference may come before the definition.
static pmlabel *getlabel(uint32_t label) {
  progmodel *pm = curpm();
  pmlabel *l = findlabel(label);
  if (!l) {
    l = mcnew<pmlabel>();
    l->value = kUndefined;
    kvhmset(pm->labelmap, label, l, KVHM_SET);
  }
  return l;
}

// Defines the label, patches the slots waiting for it, and returns how many references are still
// open across all labels. A label can be defined once; a second attempt is reported and changes
// nothing.
uint32_t reglabel(uint32_t label, uint32_t offset) {
  progmodel *pm = curpm();
  pmlabel *l = getlabel(label);
  if (l->value != kUndefined) {
    interr("reglabel", "Trying to redefine a label");
    return 0;
  }
  l->value = offset;
  for (kvlstcell *c = l->pending; c; c = c->next) {
    *static_cast<uint32_t *>(c->item) = offset / 4;
    pm->nbdelayed--;
  }
  lstfree(&kvmcs.pool, l->pending, 0);
  l->pending = nullptr;
  return pm->nbdelayed;
}

// Places the label the given number of words past the recorded code size: with 40 bytes recorded
// and 2 words, the offset is 48 and references receive 12.
uint32_t reglabelhere(uint32_t label, int words) {
  return reglabel(label, curpm()->codesize + 4 * static_cast<uint32_t>(words));
}

// Writes the word offset at once when the label is defined, and otherwise queues the slot. A
// queued slot address must stay valid until reglabel writes through it.
uint32_t reflabel(uint32_t label, uint32_t *slot) {
  progmodel *pm = curpm();
  pmlabel *l = getlabel(label);
  if (l->value != kUndefined) {
    *slot = l->value / 4;
  } else {
    l->pending = cons(slot, l->pending);
    pm->nbdelayed++;
  }
  return pm->nbdelayed;
}

uint32_t labelvalue(uint32_t label) {
  pmlabel *l = findlabel(label);
  return l ? l->value : 0;
}

// ---- Requirements and routine references ----

int32_t *symstorage(kvhte *sym) {
  switch (symstruct(sym)) {
    case STRUCT_REF:
    case STRUCT_ARRAY:
    case STRUCT_SET:
    case STRUCT_LIST:
      // The records of scalars, arrays, sets and lists all begin with the storage word.
      return sym->value.ptr ? static_cast<int32_t *>(sym->value.ptr) : nullptr;
    default:
      return nullptr;
  }
}

// Gives the symbol the next requirement index. A data symbol carries the word in its own storage,
// so index 2 gives 0x8000000a, while a routine's word, 0xa for the same index, is kept in
// reqwords.
void setreqmt(kvhte *sym, uint64_t value) {
  progmodel *pm = curpm();
  uint32_t st = symstruct(sym);
  if (st == STRUCT_ROUTINE) {
    uint32_t word = ((pm->nreq * 4) & 0x7ffffffcu) | REF_CODE;
    kvhmset(pm->reqwords, reinterpret_cast<uintptr_t>(sym), reinterpret_cast<void *>(uintptr_t{word}), KVHM_SET);
  } else if (int32_t *s = symstorage(sym)) {
    *s = static_cast<int32_t>((pm->nreq * 4) | REF_AREA2 | REF_CODE);
  } else {
    // Returning before the list and counter change keeps the indexes already given in step with
    // nreq.
    interr("setreqmt", "Unexpected structure");
    return;
  }
  auto *r = mcnew<pmreqmt>();
  r->value = value;
  r->sym = sym;
  pm->reqlist = cons(r, pm->reqlist);
  pm->nreq++;
}

// Requirement word of a routine provided by the importer, 0 for any other routine.
static uint32_t procreqword(kvhte *routine) {
  // A stored word is never 0, because it carries the REF_CODE tag, so 0 safely stands for absent.
  return static_cast<uint32_t>(
      reinterpret_cast<uintptr_t>(kvhmget(curpm()->reqwords, reinterpret_cast<uintptr_t>(routine))));
}

// Routines are refused here because their requirement word lives in reqwords and not in a storage
// word.
int isreqmt(kvhte *sym) {
  if (symstruct(sym) == STRUCT_ROUTINE) {
    interr("isreqmt", "Unexpected structure");
    return 0;
  }
  int32_t *s = symstorage(sym);
  return s && isreqref(static_cast<uint32_t>(*s)) ? 1 : 0;
}

uint32_t getreqadr(kvhte *sym) {
  if (symstruct(sym) == STRUCT_ROUTINE) return 0;
  int32_t *s = symstorage(sym);
  if (!s) {
    interr("getreqadr", "Unexpected structure");
    return 0;
  }
  return static_cast<uint32_t>(*s);
}

uint32_t procfref(kvhte *routine) {
  return static_cast<uint32_t>(
      reinterpret_cast<uintptr_t>(kvhmget(curpm()->procmap, reinterpret_cast<uintptr_t>(routine))));
}

// Numbers a requirement routine's function reference when it has none.
static void reqfref(kvhte *routine) {
  progmodel *pm = curpm();
  // One routine keeps one number however often it is asked for; the number is the 1-based count of
  // references, shared with regfref.
  if (procfref(routine)) return;
  auto *f = mcnew<pmfref>();
  f->module = routine;
  f->code = -1;
  f->next = pm->frefs;
  pm->frefs = f;
  pm->nfrefs++;
  kvhmset(pm->procmap, reinterpret_cast<uintptr_t>(routine), reinterpret_cast<void *>(uintptr_t{pm->nfrefs}), KVHM_SET);
}

// Clearing the word makes setproclabel treat the routine as a local one and regreqmt remove its
// entry.
void dropreqmt(kvhte *routine) { kvhmset(curpm()->reqwords, reinterpret_cast<uintptr_t>(routine), nullptr, KVHM_SET); }

// Returns 1 for a routine reached through a requirement, which gets a function reference, and 0
// for another routine, which gets a code label if its number is still 0.
int setproclabel(kvhte *routine) {
  if (procreqword(routine)) {
    reqfref(routine);
    return 1;
  }
  kvmcproc *p = procrec(routine);
  if (p && p->number == 0) p->number = static_cast<int32_t>(newlabel());
  return 0;
}

// Removes requirements that no longer hold: data symbols whose storage word has been replaced, and
// routines whose word was dropped. nreq is left alone, so the indexes inside the remaining words
// stay valid.
int regreqmt() {
  progmodel *pm = curpm();
  kvlstcell **link = &pm->reqlist;
  while (kvlstcell *c = *link) {
    kvhte *sym = lstitem<pmreqmt>(c)->sym;
    bool keep = true;
    switch (symstruct(sym)) {
      case STRUCT_REF:
      case STRUCT_ARRAY:
      case STRUCT_SET:
      case STRUCT_LIST:
        keep = isreqmt(sym);
        break;
      case STRUCT_ROUTINE:
        if (procreqword(sym)) {
          reqfref(sym);
        } else {
          setproclabel(sym);
          keep = false;
        }
        break;
      default:
        interr("regreqmt", "Unexpected structure");
    }
    if (keep) {
      // The link moves on after a kept cell only; after a removal it already leads to the
      // following cell.
      link = &c->next;
    } else {
      *link = c->next;
      mcrelease(c, sizeof *c);
    }
  }
  return 0;
}

uint32_t regfref(void *module, int code) {
  progmodel *pm = curpm();
  auto *f = mcnew<pmfref>();
  f->module = module;
  f->code = code;
  f->next = pm->frefs;
  pm->frefs = f;
  return ++pm->nfrefs;
}

// Module number of an opened-module record: the low 16 bits of its flags word, which
// the module import keeps as the record's first word.
static uint32_t modulenumber(void *module) {
  uint32_t flags;
  std::memcpy(&flags, module, sizeof flags);
  return flags & 0xffff;
}

// Builds the function and data reference lists as metadata, returning 1 on an entry it cannot
// encode. Walking frefs from the newest while consing puts the oldest first, matching the 1-based
// numbers given out.
int buildrefs() {
  progmodel *pm = curpm();
  kvlstcell *frefs = nullptr;  // oldest first after the walk
  for (pmfref *f = pm->frefs; f; f = f->next) {
    uint32_t value;
    if (f->code == -1) {
      uint32_t word = procreqword(static_cast<kvhte *>(f->module));
      if (!word) {
        interr("buildrefs", "fct not req");
        return 1;
      }
      // The word holds index * 4, so shifting by 8 puts the index at bit 10: index 2 gives 0x800,
      // with the low ten bits 0.
      value = (word & ~REF_TAGMASK) << 8;
    } else {
      uint32_t number = modulenumber(f->module);
      if (number == 0) {
        interr("buildrefs", "libnum<=0");
        return 1;
      }
      // Code 5 of module 3 gives 5 * 1024 + 3 = 5123. The module number must not be 0, since zero
      // low bits are what requirement entries have.
      value = static_cast<uint32_t>(f->code) << 10 | number;
    }
    frefs = conskey(value, frefs);
  }
  if (frefs) defmeta("!frefs", DBK_INT, frefs);
  // From here the list is oldest first, so a value registered later would land at the wrong end.
  pm->drefs = lstrev(pm->drefs);
  defmeta("!drefs", DBK_REF, pm->drefs);
  return 0;
}

// Adds two integers for each shared symbol that has storage, in front of the entries already in
// sharedentries. The structure and type word is consed last and so precedes the storage word.
int buildshd() {
  kvlstcell *pairs = kvmcs.sharedentries;
  for (kvlstcell *c = kvmcs.sharedsyms; c; c = c->next) {
    auto *sym = static_cast<kvhte *>(c->item);
    int32_t *s = symstorage(sym);
    if (!s) {
      interr("buildshd", "buildshd");
      return 1;
    }
    if (*s == 0) continue;
    uint32_t type = symtype(sym) > 4 ? 9 : symtype(sym);
    pairs = conskey(static_cast<uint32_t>(*s), pairs);
    pairs = conskey(symstruct(sym) | type, pairs);
  }
  if (pairs) defmeta("!shared", DBK_INT, pairs);
  return 0;
}

// ---- Debug tables ----

// Index of a registered debug file, -1 when absent.
static int dbgfileindex(const char *name) {
  int i = 0;
  // Names are compared by address, so both sides must be interned.
  for (kvlstcell *c = pmg.dbgfiles; c; c = c->next, ++i)
    if (c->item == name) return i;
  return -1;
}

static int regdbgfile(const char *name) {
  int i = dbgfileindex(name);
  if (i >= 0) return i;
  pmg.dbgfiles = lstappend(&kvmcs.pool, const_cast<char *>(name), pmg.dbgfiles);
  return static_cast<int>(pmg.nbdbgfiles++);
}

// Switches to a file that is already registered and adds no line entry. The index sits in the top
// 8 bits, so file 3 gives 0x03000000.
void regchgfile(const char *name) {
  int i = dbgfileindex(name);
  if (i < 0) {
    interr("regchgfile", "file name not found");
    return;
  }
  curpm()->curfile = name;
  curpm()->curfileidx = static_cast<uint32_t>(i) << 24;
}

void regdbgfileline(uint32_t addr, const char *name) {
  const char *interned = mcintern(name);
  uint32_t index = static_cast<uint32_t>(regdbgfile(interned));
  curpm()->curfile = interned;
  curpm()->curfileidx = index << 24;
  regdbgline(index << 24, addr);
}

// The two lists grow together, so an entry and its address share the same position.
void regdbgline(uint32_t entry, uint32_t addr) {
  progmodel *pm = curpm();
  pm->dbglines = conskey(entry, pm->dbglines);
  pm->dbgaddrs = conskey(addr, pm->dbgaddrs);
  pmg.nblines++;
}

// The record must outlive the block, since pmg and nested blocks point to it. Numbers start at 1,
// and firstline is the index the next line entry will get.
void opendbgblk(pmdbgblock *b) {
  if (!(kvmcs.compflags & MCF_DEBUG)) return;
  b->number = ++pmg.nbdbgblocks;
  b->firstline = pmg.nblines;
  b->parent = pmg.curdbgblock;
  pmg.curdbgblock = b;
}

void closedbgblk(pmdbgblock *b) {
  if (!(kvmcs.compflags & MCF_DEBUG)) return;
  pmg.curdbgblock = b->parent;
  // Opened at 4 lines and closed at 9, a block passes last 8 and first 4. The parent's first line
  // is raised by one so that 0 can mean no parent.
  regdbgblk(b->number - 1, pmg.nblines - 1, b->firstline, b->parent ? b->parent->firstline + 1 : 0);
}

// Consing in reverse makes a block read a, b, c, d from the front, the groups of four that
// builddbgtabs steps through.
void regdbgblk(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  progmodel *pm = curpm();
  pm->dbgblocks = conskey(d, pm->dbgblocks);
  pm->dbgblocks = conskey(c, pm->dbgblocks);
  pm->dbgblocks = conskey(b, pm->dbgblocks);
  pm->dbgblocks = conskey(a, pm->dbgblocks);
}

void getdbgloc(const char **file, uint32_t *entry) {
  progmodel *pm = curpm();
  *file = pm ? pm->curfile : nullptr;
  *entry = pm && pm->dbglines ? static_cast<uint32_t>(pm->dbglines->key) : 0;
}

void builddbgtabs() {
  progmodel *pm = curpm();
  if (!(kvmcs.compflags & MCF_DEBUG) || !pm->dbglines) return;
  // Adds an end marker at the end of the code; mergedbgtabs leaves out this last entry when it
  // takes over a table.
  regdbgline(pm->curfileidx | 0xffffff, pm->codesize / 4);
  defmeta("!dbg_files", DBK_STRING, lstcopy(&kvmcs.pool, pmg.dbgfiles));
  defmeta("!dbg_lifis", DBK_INT, lstrev(lstcopy(&kvmcs.pool, pm->dbglines)));
  defmeta("!dbg_adrs", DBK_INT, lstrev(lstcopy(&kvmcs.pool, pm->dbgaddrs)));
  if (!pm->dbgblocks) return;
  // One triple per block number (last line, first line, parent's first line + 1), read
  // out back to front: the last block's triple first, each triple reversed.
  std::vector<uint32_t> table(3 * pmg.nbdbgblocks, 0);
  // Nested blocks close before their parents, so the list is not in number order and the values
  // are placed by block number.
  for (kvlstcell *c = pm->dbgblocks; c; c = c->next->next->next->next) {
    uint32_t n = static_cast<uint32_t>(c->key);
    if (n >= pmg.nbdbgblocks) continue;
    table[3 * n] = static_cast<uint32_t>(c->next->key);
    table[3 * n + 1] = static_cast<uint32_t>(c->next->next->key);
    table[3 * n + 2] = static_cast<uint32_t>(c->next->next->next->key);
  }
  kvlstcell *values = nullptr;
  for (uint32_t v : table) values = conskey(v, values);
  defmeta("!dbg_blks", DBK_INT, values);
}

uint32_t mergedbgtabs(uint32_t codebase, uint32_t *blockbase, int nfiles, const char *const *names, int nlines,
                      const uint32_t *lines, const uint32_t *addrs, int nblockvals, const uint32_t *blockvals) {
  uint32_t linebase = pmg.nblines;
  std::vector<uint32_t> fileindex(static_cast<size_t>(nfiles > 0 ? nfiles : 0));
  for (int f = 0; f < nfiles; ++f)
    fileindex[static_cast<size_t>(f)] = static_cast<uint32_t>(regdbgfile(mcintern(names[f])));
  // The last entry is the end marker of the linked table, which must not appear in the middle of
  // the merged one.
  for (int k = 0; k + 1 < nlines; ++k) {
    uint32_t f = lines[k] >> 24;
    // File numbers are local to the package: its file 0 may be file 2 here. An index beyond the
    // given names is kept unchanged.
    uint32_t mapped = f < fileindex.size() ? fileindex[f] : f;
    regdbgline(mapped << 24 | (lines[k] & 0xffffff), addrs[k] + codebase);
  }
  *blockbase = pmg.nbdbgblocks;
  // Reading from the back meets block 0 first, so the merged blocks keep their relative order.
  for (int k = nblockvals - 1; k >= 2; k -= 3) {
    uint32_t last = blockvals[k], first = blockvals[k - 1], parent = blockvals[k - 2];
    // The parent value is already first line + 1, so adding the base is enough: 1 with base 10
    // gives 11, while 0 stays 0 for no parent.
    regdbgblk(pmg.nbdbgblocks++, last + linebase, first + linebase, parent ? parent + linebase : 0);
  }
  return linebase;
}

// Finds a block by retracing the starts that regbinblk gave, as blocks store their end only. The
// offset must be a block's exact start; one inside a block gives null.
pmblock *findblock(uint32_t ref) {
  progmodel *pm = curpm();
  if (reftag(ref) != REF_DATA) return nullptr;
  bool pointers = (ref & REF_AREA2) != 0;
  uint32_t want = ref & 0x7ffffffcu, start = 0;
  for (pmblock *b = pointers ? pm->ptrfirst : pm->cstfirst; b; start = b->end, b = b->next) {
    uint32_t first = start;
    if (b->kind == DBK_REAL && first % 8) first += 4;
    if (first == want) return b;
  }
  return nullptr;
}

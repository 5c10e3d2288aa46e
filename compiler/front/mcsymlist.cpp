// The symbol list that the BIM writer receives:
// publishing (public, private, requirements), hidden debug entries of locals,
// parameter names, "never used" warnings and subroutine version records.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcdatablk.h"
#include "compiler/front/mclist.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcprogmodel.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctree.h"
#include "compiler/front/mctypes.h"

void (*mcsetreqmt)(kvhte *sym, const char *modelname) = nullptr;

namespace {

bool plainname(const char *name) {
  return name && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
}

bool hiddenname(const char *name) { return name[0] == '!' || name[0] == '%' || name[0] == '&'; }

// A private plain name of namespace 0 moves into namespace 1 at level 1.
void moveprivate(kvhte *sym) {
  // The record is null when namespace 1 does not exist; the symbol then stays where it is.
  kvmcns *own = nsrecord(1);
  if (isprivate(sym) && plainname(sym->name) && sym->did == 0 && own) kvchdicohte(kvmcs.maindict, sym, own->dico, 1);
}

// Listed without debug information: hidden names and module type names only.
bool listable(const kvhte *sym, uint32_t flags) {
  // A debug build lists everything. Otherwise a symbol passes here only if the caller asks for a
  // public entry and its scope is not private.
  if ((kvmcs.compflags & MCF_DEBUG) || ((flags & MCB_PUBLIC) && !isprivate(sym))) return true;
  return hiddenname(sym->name) || symstruct(sym) == STRUCT_NATTYPE;
}

void requirement(kvhte *sym, uint32_t flags) {
  uint32_t st = symstruct(sym);
  // Constants and both kinds of type never become requirements, even with MCB_IMPORT; variables,
  // sets and routines do.
  if ((flags & MCB_IMPORT) && st != STRUCT_CONST && st != STRUCT_USRTYPE && st != STRUCT_NATTYPE && mcsetreqmt)
    mcsetreqmt(sym, kvmcs.modelname);
}

}  // namespace

void regsymbol(kvhte *sym, uint32_t flags) {
  // Type and structure bits are tested together, so a symbol with either one set counts as
  // defined.
  if (!sym || (sym->type & (MCK_TYPEMASK | MCK_STRUCTMASK)) == 0)
    mcinterr("regsymbol", "Adding an undefined symbol to the symbol list");
  // Publishing is opt-in: a global registered without MCB_PUBLIC turns private, except for names
  // starting with '@' or '%'. This comes first because moveprivate and listable both test the
  // private scope.
  if (isglobal(sym) && !(flags & MCB_PUBLIC) && !(sym->name && (sym->name[0] == '@' || sym->name[0] == '%')))
    sym->type = (sym->type & ~MCK_SCOPEMASK) | MCK_PRIVATE;
  moveprivate(sym);
  // A nameless symbol still gets its scope change above, but it is never listed.
  if (!sym->name || !listable(sym, flags)) return;
  requirement(sym, flags);
  addsymlist(sym);
}

// Registers the index sets held in the array's own record before the array itself, so that after
// the final reversal each set precedes the array that refers to it.
void regsymbolarr(kvhte *array) {
  auto *rec = static_cast<kvmcarray *>(array->value.ptr);
  for (int i = 0; rec && i < rec->nbndx; ++i) {
    kvhte *set = rec->ndxsets ? rec->ndxsets[i] : nullptr;
    // Only index sets with storage -2 are registered here; positions with no set or no set record
    // are skipped.
    if (!set || !set->value.ptr || static_cast<kvmcsetrec *>(set->value.ptr)->storage != -2) continue;
    if ((set->type & (MCK_TYPEMASK | MCK_STRUCTMASK)) == 0)
      mcinterr("regsymbol", "Adding an undefined symbol to the symbol list");
    moveprivate(set);
    if (!set->name) continue;
    // Same outcome as listable with MCB_PUBLIC. Unlike regsymbol, this path leaves the set's scope
    // as it finds it.
    if (!(kvmcs.compflags & MCF_DEBUG) && isprivate(set) && !hiddenname(set->name) && symstruct(set) != STRUCT_NATTYPE)
      continue;
    requirement(set, MCB_IMPORT);
    addsymlist(set);
  }
  regsymbol(array, MCB_PUBLIC | MCB_IMPORT);
}

void addsymlist(kvhte *sym) {
  uint32_t st = symstruct(sym);
  // Both conditions matter: a '!' name with another structure, such as the debug entry of a
  // scalar, goes to the ordinary list.
  if (sym->name && sym->name[0] == '!' && (st == STRUCT_CONST || st == MCK_METALIST))
    kvmcs.metasymlist = lstcons(&kvmcs.pool, sym, kvmcs.metasymlist);
  else
    kvmcs.symlist = lstcons(&kvmcs.pool, sym, kvmcs.symlist);
}

void regprivsym(kvhte *sym) {
  if (isprivate(sym)) kvmcs.privlist = lstcons(&kvmcs.pool, sym, kvmcs.privlist);
}

// Declaration location of a variable that is still unused, or null.
static kvmcloc *unusedloc(const kvhte *sym) {
  // A location still held in the record is what marks the variable as unused, so clearing loc is
  // enough to silence the warning. Structures without such a field give null.
  void *rec = sym->value.ptr;
  if (!rec) return nullptr;
  switch (symstruct(sym)) {
    case STRUCT_REF:
      return static_cast<kvmcscalar *>(rec)->loc;
    case STRUCT_ARRAY:
      return static_cast<kvmcarray *>(rec)->loc;
    case STRUCT_SET:
    case STRUCT_LIST:
      return static_cast<kvmcsetrec *>(rec)->loc;
    default:
      return nullptr;
  }
}

void warnunused(kvlstcell *list, const char *routine) {
  // Items are symbols or local records, which read alike (kvmclocal mirrors kvhte).
  std::vector<const kvhte *> found;
  // With MCF_WARNUNUSED all symbols are examined; without it, public globals are passed over and
  // only private symbols and locals are reported.
  bool all = (kvmcs.compflags & MCF_WARNUNUSED) != 0;
  for (kvlstcell *c = list; c; c = c->next) {
    auto *sym = static_cast<const kvhte *>(c->item);
    if (!sym || !(all || isprivate(sym) || !isglobal(sym))) continue;
    if (unusedloc(sym)) found.push_back(sym);
  }
  char suffix[512] = "";
  if (routine) std::snprintf(suffix, sizeof suffix, " (%s)", routine);
  // Lists such as privlist are pushed newest first, so walking the findings backwards reports them
  // in order of registration.
  for (auto it = found.rbegin(); it != found.rend(); ++it)
    fmtloc(unusedloc(*it), MCMSG_226_SYMBOL_NEVER_USED, (*it)->name ? (*it)->name : "", suffix);
}

namespace {

// The symbol an index iterates over (its clause's set or list), or null.
kvhte *iterator_of(const kvhte *index) {
  auto *clause = static_cast<exprnode *>(index->value.ptr);
  if (!clause || expgroup(clause) != EXP_ITER) return nullptr;
  // Field 2 is preferred and field 3 is the fallback; if both are null, the index runs over
  // bounds.
  return clause->f[2].sym ? clause->f[2].sym : clause->f[3].sym;
}

// Registers `sym` under "!#%x~%s": the new entry.
kvhte *dbglocal(kvhte *sym) {
  char name[1024];
  // The frame number is written in hexadecimal, less one. With dbgframe 18 and a local `i`, 17
  // gives "!#11~i", which keeps equal names of different frames apart.
  std::snprintf(name, sizeof name, "!#%x~%s", static_cast<unsigned>(kvmcs.dbgframe - 1), sym->name);
  kvhte *entry = kvfindstring(kvmcs.maindict, name, 1);
  // Loops of one scope may reuse an index name: the scope lists the name once.
  if (entry->type != 0) return entry;
  entry->type = sym->type;
  entry->value.ptr = nullptr;
  if (symstruct(sym) == MCK_INDEX) {
    // An index names what it iterates over; an index over bounds is a scalar of its type.
    kvhte *iter = iterator_of(sym);
    if (!iter) {
      entry->type = (entry->type & ~MCK_STRUCTMASK) | STRUCT_REF;
    } else if (!iter->name) {  // a hidden collection: listed as "I-" and the index's name
      std::snprintf(name, sizeof name, "I-%s", sym->name);
      // The collection borrows a name just for the recursive call, which needs one to build its
      // entry. For index `i` in frame 17 that entry is "!#11~I-i"; it is pushed before the index's
      // own entry, and the name is null again afterwards.
      iter->name = mcintern(name);
      kvhte *hidden = dbglocal(iter);
      iter->name = nullptr;
      entry->value.ptr = const_cast<char *>(hidden->name);
    } else {
      // For an index entry value.ptr holds a string, not a record. prepare depends on this when it
      // registers the iterated collection's name.
      entry->value.ptr = const_cast<char *>(islocalrec(iter) ? iter->name : nsqualname(iter, 0));
    }
  } else if (isglobal(sym)) {
    // The entry shares the global's record rather than copying it; for a local that is not an
    // index the pointer stays null.
    entry->value.ptr = sym->value.ptr;
  }
  addsymlist(entry);
  return entry;
}

}  // namespace

void regdbglocal(kvhte *sym) {
  if ((kvmcs.compflags & MCF_DEBUG) && sym->name) dbglocal(sym);
}

void regparname(const char *name) { kvmcs.parnames = lstcons(&kvmcs.pool, mkexp_str(mcintern(name)), kvmcs.parnames); }

static kvmcsbrver *findsbrver(uint16_t index) {
  for (kvmcsbrver *v = kvmcs.sbrversions; v; v = v->next)
    if (v->index == index) return v;
  return nullptr;
}

int regsbrver(kvmcproc *routine, int version) {
  // New records go on the front, so the head carries the highest index and the base record stays
  // last.
  if (!kvmcs.sbrversions) kvmcs.sbrversions = mcnew<kvmcsbrver>();  // the base record, index 0
  if (!routine) {
    kvmcsbrver *base = findsbrver(0);
    // The base version can be set once and only to a positive number. The result is 0 when a
    // version was stored and 1 when the call changed nothing.
    if (base->from == 0 && version > 0) {
      base->from = version;
      return 0;
    }
    return 1;
  }
  if (routine->sbrver == 0) {
    // The head's index is the highest in use. The limit also keeps head index + 1 within the
    // 16-bit field.
    if (kvmcs.sbrversions->index >= 65000) {
      compinterr(MCMSG_2_GENERAL_ERROR, "regsbrver", "Too many sbrver");
      return 1;
    }
    auto *v = mcnew<kvmcsbrver>();
    v->index = static_cast<uint16_t>(kvmcs.sbrversions->index + 1);
    v->next = kvmcs.sbrversions;
    kvmcs.sbrversions = v;
    routine->sbrver = v->index;
    // The sign selects the bound: 1000 is stored as from = 1000, and -2000 as until = 2000.
    if (version > 0)
      v->from = version;
    else
      v->until = -version;
    return 0;
  }
  kvmcsbrver *v = findsbrver(routine->sbrver);
  if (!v) return 1;
  // A later call may fill the bound that is still zero but never replaces one. After 1000 and then
  // -2000 the record holds both, and a further 3000 returns 1.
  if (version > 0 && v->from == 0) {
    v->from = version;
    return 0;
  }
  if (version >= 0 || v->until != 0) return 1;
  v->until = -version;
  return 0;
}

// ---- Completing the symbol list before the BIM file is written ----

namespace {

// Defines a metadata symbol from a list built by pushing (so in reverse source order).
void defmetalist(const char *name, kvlstcell *pushed) {
  // The copy is what gets reversed, so the pushed list keeps its order for other users. An empty
  // list defines no symbol.
  if (pushed) defmetasym(name, lstrev(lstcopy(&kvmcs.pool, pushed)));
}

// "!sbrint" and "!sbrdep": the "from" and "until" versions of every subroutine version
// record in index order, the base record first.
void defsbrlists() {
  std::vector<kvmcsbrver *> recs;
  for (kvmcsbrver *v = kvmcs.sbrversions; v; v = v->next) recs.push_back(v);
  if (recs.empty()) return;
  std::reverse(recs.begin(), recs.end());  // index order
  int basefrom = recs[0]->from;
  // With no base version given, the lowest one known is used: model version 3000 with records from
  // 2000 and 2500 gives 2000.
  if (basefrom == 0) {
    basefrom = kvmcs.modelversion;
    for (size_t i = 1; i < recs.size(); ++i) basefrom = std::min(basefrom, recs[i]->from);
  }
  kvlstcell *from = nullptr, *until = nullptr;
  bool anyfrom = false, anyuntil = false;
  // Indices run from 0 without gaps, so a value's position in the list is the routine's sbrver.
  // That is why zeros are written too, and why the base always adds 0 to the second list.
  for (size_t i = 0; i < recs.size(); ++i) {
    int f = i == 0 ? basefrom : recs[i]->from;
    int u = i == 0 ? 0 : recs[i]->until;
    anyfrom = anyfrom || f != 0;
    anyuntil = anyuntil || u != 0;
    from = lstcons(&kvmcs.pool, mkexp_int(f), from);
    until = lstcons(&kvmcs.pool, mkexp_int(u), until);
  }
  // A list holding only zeros says nothing and is not defined.
  if (anyfrom) defmetasym("!sbrint", lstrev(from));
  if (anyuntil) defmetasym("!sbrdep", lstrev(until));
}

void givesslot(kvhte *sym, uint32_t type) {
  if (mcnextglobal) mcnextglobal(sym, type);
}

// Prepares one symbol for writing; false when it is left out.
bool prepare(kvhte *sym) {
  void *rec = sym->value.ptr;
  if (!isglobal(sym)) {
    // An index entry made by dbglocal keeps the name of its collection in value.ptr; that string
    // must be registered along with the entry's own name.
    if (symstruct(sym) == MCK_INDEX && rec) regbinstr(static_cast<const char *>(rec));
    regbinstr(nsqualname(sym, 0));
    return true;
  }
  uint32_t type = symtype(sym);
  switch (symstruct(sym)) {
    case STRUCT_CONST:
      if (sym->type & MCK_DYNAMIC) return false;
      if (type < 1 || type > 4) mcinterr("chksymblist", "Unknow type for a symbol");
      if (type == MCT_STRING) regbinstr(static_cast<const char *>(sym->value.ptr));
      break;
    case STRUCT_REF: {
      if ((type < 1 || type > 6) && !typesymof(type)) mcinterr("chksymblist", "Unknown type for a symbol");
      auto *s = static_cast<kvmcscalar *>(rec);
      // Storage 0 means no place has been given yet. A private scalar in that state is left out,
      // while a public one asks the hook for a slot.
      if (s && s->storage == 0) {
        if (isprivate(sym)) return false;
        givesslot(sym, type);
      }
      break;
    }
    case STRUCT_ARRAY: {
      auto *a = static_cast<kvmcarray *>(rec);
      if (a && a->storage == 0) {
        if (isprivate(sym)) return false;
        givesslot(sym, MCT_SLOT);
      }
      if (a && a->ndxnames) regbinstr(a->ndxnames);
      break;
    }
    case STRUCT_SET:
    case STRUCT_LIST: {
      auto *s = static_cast<kvmcsetrec *>(rec);
      if (s && s->storage != 0) {
        if (s->owner && s->owner != sym) {  // an alias of the owner's record
          // Losing structure and type marks the entry as an alias; the remaining bits stay. The
          // owner's name must be registered, since it now stands for the content.
          sym->type &= ~(MCK_STRUCTMASK | MCK_TYPEMASK);
          regbinstr(nsqualname(s->owner, 0));
        }
      } else if (isprivate(sym) || (symstruct(sym) == STRUCT_SET && sym->name && sym->name[0] == '@')) {
        // Without storage, a private set or list is left out, and so is a set whose name starts
        // with '@', even when public.
        return false;
      } else {
        givesslot(sym, MCT_SLOT);
      }
      break;
    }
    case STRUCT_ROUTINE: {
      kvmcproc *p = procrec(sym);
      // A routine is kept if its low two state bits equal 2 or if it has a number.
      if ((p->state & 3) != 2 && p->number == 0) return false;
      if (p->signature) regbinstr(p->signature);
      break;
    }
    case MCK_METALIST:
      if (!rec || static_cast<kvmcmetarec *>(rec)->dataref == 0) return false;
      break;
    case STRUCT_USRTYPE: {
      kvmctype *t = typerec(sym);
      if (t && (t->structure & MCK_STRUCTMASK) == STRUCT_ARRAY && t->ndxnamesblk == 0)
        mcinterr("chksymblist", "missing data for an array");
      break;
    }
    case STRUCT_NATTYPE:
      if (!typerec(sym) || !typerec(sym)->w1.module) mcinterr("chksymblist", "native type unspecified");
      break;
    default:
      mcinterr("chksymblist", "Unknow structure for a symbol");
  }
  regbinstr(nsqualname(sym, 0));
  return true;
}

}  // namespace

void chksymblist() {
  // All metadata is defined before the lists are joined below: a symbol pushed later would be
  // missing from `all` and lost when kvmcs.symlist is replaced.
  defmetalist("!parlst", kvmcs.parnames);
  if (kvmcs.pkglist) {
    defmetalist("!pkglst", kvmcs.pkglist);
    defmetalist("!pkgver", kvmcs.pkgversions);
    defmetalist("!pkgmiv", kvmcs.pkgminversions);
  }
  defsbrlists();
  kvlstcell *all = lstconcat(lstrev(kvmcs.metasymlist), lstrev(kvmcs.symlist));
  // The metadata cells now belong to the joined list, so the old head must not lead to them any
  // more.
  kvmcs.metasymlist = nullptr;
  kvlstcell *kept = nullptr, **tail = &kept;
  while (all) {
    // Read before prepare's verdict is applied, because a dropped cell is released. Kept cells are
    // relinked in place, and only the cell of a dropped symbol goes, not the symbol.
    kvlstcell *next = all->next;
    if (prepare(static_cast<kvhte *>(all->item))) {
      *tail = all;
      tail = &all->next;
    } else {
      mcrelease(all, sizeof *all);
    }
    all = next;
  }
  *tail = nullptr;
  kvmcs.symlist = kept;
}

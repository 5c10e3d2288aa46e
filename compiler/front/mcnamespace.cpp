// Namespaces: the table of namespace records, the search list, groups that restrict
// who may use a namespace, qualified names ("a~b~name") and lookups through them.
#include "compiler/front/mcnamespace.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/front/mcmsg.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctree.h"

// The address of this byte is what marks a namespace with no group declared. Null and "" are both
// real group values, so code must compare the pointer with mcnonegroup and not look at the text.
static const char nonegroupbyte = 0;
const char *const mcnonegroup = &nonegroupbyte;

namespace {

constexpr int kGrowth = 8;

// Index check shared by the operations: the record, or null after the message.
kvmcns *checkedns(int index, const char *where) {
  // Index 0 is refused here although nsrecord accepts it: slot 0 heads the search list and can't
  // be added, activated or grouped.
  kvmcns *ns = index >= 1 && index < kvmcs.nscap ? kvmcs.nstable[index] : nullptr;
  if (!ns) compinterr(MCMSG_2_GENERAL_ERROR, where, "invalid nsid");
  return ns;
}

const char *nsname(const kvmcns *ns) { return ns->name ? ns->name : ""; }

// Stops at the first null slot without checking nscap, so nsregister must keep at least one empty
// slot at the end.
int firstfree() {
  int i = 0;
  while (kvmcs.nstable[i]) ++i;  // the table always ends with an empty slot
  return i;
}

}  // namespace

kvmcns *nsrecord(int index) { return index >= 0 && index < kvmcs.nscap ? kvmcs.nstable[index] : nullptr; }

// The first call creates the table and fills slot 0 with the main dictionary, whatever the name.
// Later calls return the index of an existing record or append one. Growth moves the table but not
// the records, so a record pointer stays valid while a saved nstable pointer does not.
int nsregister(const char *name, uint32_t flags) {
  if (!kvmcs.nstable) {
    kvmcs.nscap = kGrowth;
    kvmcs.nstable = static_cast<kvmcns **>(mcalloc(sizeof(kvmcns *) * kGrowth));
    auto *ns = mcnew<kvmcns>();
    ns->name = name;
    ns->flags = flags | MCNS_INUSE;
    ns->group = mcnonegroup;
    ns->dico = kvmcs.maindict;
    kvmcs.nstable[0] = ns;
    return 0;
  }
  // Namespace 0 is never found by name: the empty name (interned as null) is the
  // model's own namespace 1.
  for (int i = 1; i < kvmcs.nscap && kvmcs.nstable[i]; ++i) {
    // Names are compared by address, so callers must pass interned text.
    if (kvmcs.nstable[i]->name == name) {
      kvmcs.nstable[i]->flags |= flags;
      return i;
    }
  }
  int index = firstfree();
  // Grows while one slot is still free: with nscap 8, index 7 would take the last null, so the
  // table becomes 16 first.
  if (index >= kvmcs.nscap - 1) {
    auto **grown = static_cast<kvmcns **>(mcalloc(sizeof(kvmcns *) * (kvmcs.nscap + kGrowth)));
    std::memcpy(grown, kvmcs.nstable, sizeof(kvmcns *) * kvmcs.nscap);
    mcrelease(kvmcs.nstable, sizeof(kvmcns *) * kvmcs.nscap);
    kvmcs.nstable = grown;
    kvmcs.nscap += kGrowth;
  }
  auto *ns = mcnew<kvmcns>();
  ns->name = name;
  ns->index = index;
  ns->flags = flags;
  ns->group = mcnonegroup;
  ns->dico = kvnewdico(kvmcs.lexicon, 0, index);
  kvmcs.nstable[index] = ns;
  return index;
}

// Appends the namespace to the chain that starts at slot 0. The order of calls is therefore the
// order in which nslookup searches.
int addtonss(int index) {
  kvmcns *ns = checkedns(index, "addtonss");
  if (!ns) return 1;
  kvmcns *last = kvmcs.nstable[0];
  while (last->next) last = last->next;
  // The last record in the chain has a null next as well, so it needs its own test to be
  // recognised as already added.
  if (ns->next || last == ns) {
    comperror(MCMSG_184_TRYING_ADD_SEVERAL_TIMES, nsname(ns));
    return 1;
  }
  if (ns->flags & MCNS_EXCLUDED) {
    comperror(MCMSG_183_NAMESPACE_CANNOT_ACCESSED_BECAUSE, nsname(ns));
    return 1;
  }
  ns->flags |= MCNS_INUSE;
  last->next = ns;
  if (!kvmcs.nssearch) kvmcs.nssearch = ns;
  return 0;
}

int nsactivate(int index) {
  kvmcns *ns = checkedns(index, "nsactivate");
  if (!ns) return 1;
  if (ns->flags & MCNS_EXCLUDED) {
    comperror(MCMSG_183_NAMESPACE_CANNOT_ACCESSED_BECAUSE, nsname(ns));
    return 1;
  }
  ns->flags |= MCNS_INUSE;
  return 0;
}

// Turns a still untyped symbol into a namespace symbol, registered under its qualified name, then
// marks the namespace as used. A symbol that already has another type is refused.
int nsusesym(kvhte *sym) {
  if (sym->type == 0) {
    int index = nsregister(nsqualname(sym, 0), 0);
    sym->type = MCK_NAMESPACE;
    sym->value.ptr = kvmcs.nstable[index];
    return nsactivate(index);
  }
  if (symstruct(sym) == MCK_NAMESPACE) return nsactivate(static_cast<kvmcns *>(sym->value.ptr)->index);
  comperror(MCMSG_181_NOT_NAMESPACE, nsqualname(sym, 0));
  return 1;
}

// True when `name` is one of the comma-separated names of `group`.
static bool ingroup(const char *group, const char *name) {
  size_t len = std::strlen(name);
  for (const char *p = group; p;) {
    const char *comma = std::strchr(p, ',');
    size_t n = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
    // Comparing lengths first keeps a prefix from matching: "ab" is not found in "abc,d".
    if (n == len && std::strncmp(p, name, len) == 0) return true;
    p = comma ? comma + 1 : nullptr;
  }
  return false;
}

int nsdefgroup(int index, const char *group) {
  kvmcns *ns = checkedns(index, "nsdefgroup");
  if (!ns) return 1;
  if (ns->group != mcnonegroup) {
    // Repeating a declaration is accepted only when the group is the same interned string, or null
    // both times.
    if (ns->group == group) return 0;
    comperror(MCMSG_186_TRYING_REDEFINE_GROUP, nsname(ns), ns->group ? ns->group : "*", group ? group : "*");
    return 1;
  }
  // A null group puts no restriction on users. With a list, access remains only when a package is
  // being compiled and its model name is listed.
  ns->group = group;
  if (!group) return 0;
  if ((kvmcs.compflags & MCF_PACKAGE) && kvmcs.modelname && ingroup(group, kvmcs.modelname)) return 0;
  ns->flags |= MCNS_EXCLUDED;
  if (ns->flags & MCNS_INUSE) {
    comperror(MCMSG_183_NAMESPACE_CANNOT_ACCESSED_BECAUSE, nsname(ns));
    // Plain assignment drops MCNS_EXCLUDED too, so later nsactivate and addtonss calls do not
    // report this namespace again.
    ns->flags = MCNS_INUSE;
    return 1;
  }
  return 0;
}

int setnsgroup(kvhte *sym, kvlstcell *names) {
  if (nsusesym(sym)) return 1;
  int index = static_cast<kvmcns *>(sym->value.ptr)->index;
  if (!names) return nsdefgroup(index, nullptr);
  std::vector<const char *> all;
  // The model's own name joins the list so that the ingroup test in nsdefgroup can find it.
  all.push_back(kvmcs.modelname ? kvmcs.modelname : mcintern(""));
  for (kvlstcell *c = names; c; c = c->next) all.push_back(static_cast<const char *>(c->item));
  size_t expected = 0;
  for (const char *n : all) expected += std::strlen(n) + 1;
  // Sorting brings duplicates together and gives one text for any order of names, which the
  // pointer comparison in nsdefgroup relies on.
  std::sort(all.begin(), all.end(), [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
  std::string text;
  const char *prev = nullptr;
  for (const char *n : all) {
    if (n == prev) continue;  // the same interned text once
    // Testing prev as well keeps the comma after an empty first name: "" and "a" give ",a".
    if (!text.empty() || prev) text += ',';
    text += n;
    prev = n;
  }
  // Each name was counted with one separator or terminator: "m", "b" and "a" allow 6, and "a,b,m"
  // with its terminator uses exactly 6. Skipped duplicates only shorten the text.
  if (text.size() + 1 > expected) mcinterr("setnsgroup", "corrupted len!");
  return nsdefgroup(index, mcintern(text.c_str()));
}

const char *nsqualname(const kvhte *sym, int force) {
  if (sym->did == 0) return sym->name;
  // A private symbol of namespace 1 keeps its bare name unless MCF_QUALPRIV is set and force is
  // zero.
  if (sym->did == 1 && isprivate(sym) && (force || !(kvmcs.compflags & MCF_QUALPRIV))) return sym->name;
  kvmcns *ns = nsrecord(sym->did);
  std::string text = ns && ns->name ? ns->name : "";
  text += '~';
  text += sym->name ? sym->name : "";
  return mcintern(text.c_str());
}

kvhte *nslookup(const char *name, int level) {
  for (kvmcns *ns = kvmcs.nstable[0]; ns; ns = ns->next) {
    kvhte *e = kvfindrstring(ns->dico, name, KVDICO_FINDONLY);
    // Untyped entries are passed over, so a name merely entered in one dictionary does not hide a
    // typed symbol further along the chain.
    if (e && e->type != 0) return e;
  }
  if (level == KVDICO_FINDONLY) return nullptr;
  return kvfindrstring(kvmcs.maindict, name, level);
}

kvhte *nslookupl(const char *text, size_t length, int level) { return nslookup(mcinternl(text, length), level); }

// Resolves "a~b~x" one component at a time: "a" in the main dictionary, "b" in the dictionary of
// "a", then "x" in that of "a~b". Unlike nslookup, it does not walk the search chain.
kvhte *nsfindstringl(const char *text, size_t length, int level) {
  unsigned char c0 = length ? static_cast<unsigned char>(text[0]) : 0;
  const void *tilde = std::memchr(text, '~', length);
  kvmcns *ns = kvmcs.nstable[0];
  if (tilde && (std::isalpha(c0) || c0 == '_' || c0 == '~')) {
    size_t start = 0;
    while (const void *t = std::memchr(text + start, '~', length - start)) {
      size_t pos = static_cast<size_t>(static_cast<const char *>(t) - text);
      // An empty component, as in "~x" or "a~~x", is an error.
      bool valid = pos > start;
      kvhte *e = valid ? kvfindstringl(ns->dico, text + start, pos - start, 1) : nullptr;
      if (e && symstruct(e) == MCK_NAMESPACE) {
        ns = static_cast<kvmcns *>(e->value.ptr);
      } else if (e && e->type == 0) {
        // A new component names the namespace of the text up to here.
        const char *nsname = mcinternl(text, pos);
        // Only the outermost new namespace is marked as used; nested ones are registered without
        // the flag.
        int index = nsregister(nsname, start == 0 ? MCNS_INUSE : 0);
        e->type = MCK_NAMESPACE;
        e->value.ptr = kvmcs.nstable[index];
        ns = kvmcs.nstable[index];
      } else {
        comperror(MCMSG_180_IDENTIFIER_NOT_VALID, std::string(text, length).c_str());
        return nullptr;
      }
      start = pos + 1;
    }
    return kvfindstringl(ns->dico, text + start, length - start, level);
  }
  return kvfindstringl(ns->dico, text, length, level);
}

kvhte *nsfindstring(const char *text, int level) { return nsfindstringl(text, std::strlen(text), level); }

// Builds a flat list of pairs by prepending, so the highest index comes first and each group
// precedes its name. It replaces mcnonegroup in the records it writes, so group declarations must
// be finished by then.
kvlstcell *nswritelist() {
  kvmcns *own = nsrecord(1);
  if (!own) return nullptr;
  // Without a declared group, the model's own namespace is restricted to the model itself.
  if (own->group == mcnonegroup) own->group = own->name;
  kvlstcell *list = nullptr;
  for (int i = 1; i < kvmcs.nscap && kvmcs.nstable[i]; ++i) {
    kvmcns *ns = kvmcs.nstable[i];
    if (!(ns->flags & MCNS_INUSE) && ns->group == mcnonegroup) continue;
    // Used namespaces without a group become unrestricted, and null is written as an empty string.
    if (ns->group == mcnonegroup) ns->group = nullptr;
    list = lstcons(&kvmcs.pool, mkexp_str(ns->name), list);
    list = lstcons(&kvmcs.pool, mkexp_str(ns->group ? ns->group : mcintern("")), list);
  }
  return list;
}

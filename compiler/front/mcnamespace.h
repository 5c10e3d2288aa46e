// Namespaces: one dictionary per namespace. Namespace 0 is the main dictionary;
// namespace 1 is the model's or package's own; further ones come from packages, modules
// and qualified names ("ns~name", nested as "a~b~name"). Unqualified lookups go through
// the search list: namespace 0, then the namespaces in the order they were added.
#ifndef KAVRI_COMPILER_FRONT_MCNAMESPACE_H
#define KAVRI_COMPILER_FRONT_MCNAMESPACE_H

#include <cstddef>
#include <cstdint>

#include "compiler/front/mclist.h"
#include "kvda_rt.h"

constexpr uint32_t MCNS_INUSE = 0x1;     // activated or in the search list
constexpr uint32_t MCNS_PACKAGE = 0x2;   // namespace of an imported package
constexpr uint32_t MCNS_EXCLUDED = 0x4;  // excluded by its group: may not be activated

// Namespace record (pool, zeroed).
struct kvmcns {
  const char *name;  // interned; null for namespace 0
  int index;         // also the dictionary id and the symbols' did
  uint32_t flags;
  const char *group;  // mcnonegroup: no group defined; null: defined as none
  kvdico *dico;
  kvmcns *next;  // next in the search list
};

// Marker of a namespace on which no group was defined.
extern const char *const mcnonegroup;

int nsregister(const char *name, uint32_t flags);
int addtonss(int index);
int nsactivate(int index);
int nsusesym(kvhte *sym);
int nsdefgroup(int index, const char *group);
int setnsgroup(kvhte *sym, kvlstcell *names);
const char *nsqualname(const kvhte *sym, int force);
kvhte *nslookup(const char *name, int level);
kvhte *nslookupl(const char *text, size_t length, int level);
kvhte *nsfindstring(const char *text, int level);
kvhte *nsfindstringl(const char *text, size_t length, int level);
// Record of a namespace index, null when there is none.
kvmcns *nsrecord(int index);
// Builds "!nspcs": name and group text of every namespace from 1 on that is used or
// has a group, as a list of string constants (reversed source order) handed to defmeta.
kvlstcell *nswritelist();

#endif

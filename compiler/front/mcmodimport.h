// Module import for a compilation: the modules a model uses, opened once each through
// the runtime's module manager, their symbols published into the dictionaries, the
// module routines the code calls numbered in order of first use, and, after parsing,
// the kept modules ordered by dependencies and priorities, numbered and written into
// the model's required-module lists ("!reqlib", "!libver").
#ifndef KAVRI_COMPILER_FRONT_MCMODIMPORT_H
#define KAVRI_COMPILER_FRONT_MCMODIMPORT_H

#include <cstdint>

#include "compiler/front/mclist.h"
#include "kvda_ni.h"
#include "kvda_rt.h"

struct kvdsorec;

// Flags of an opened module (bits 0-15: its number after ordering).
constexpr uint32_t LIBF_NUMBER = 0xffff;
constexpr uint32_t LIBF_PUBLISHED = 0x20000000;  // symbols published
constexpr uint32_t LIBF_REQUIRED = 0x40000000;   // required by an imported package

// One module opened for the compilation (compilation pool). The flags word comes first:
// the program model reads the module number from it.
struct kvmclib {
  uint32_t flags;
  const char *name;           // interned, without ".dso"
  int version;                // required version, raised by later requests and by the module
  int usecount;               // routines of the module that the code calls
  int priority;               // service 11
  kvdsominversionfn compsvc;  // service 12, or null
  kvdsointer *table;
  int *slots;     // per routine of the table: its module-function index, 0 unused
  int parfct[2];  // positions of the routines of codes 0 and 1, -1 absent
  kvdsorec *handle;
  kvlstcell *attached;  // names of the modules attached to this one (service 13)
  kvmclib *next;        // opened list, newest first
};

// The routines of a module type (compilation pool), reached from its type record
// (kvmctype::modtype); the record's module word is the opened module and its structure
// word the type's code within the module, from which the writer makes the run-time
// code (module number - 1) << 16 | code.
struct kvmodtype {
  kvhte *sym;
  int code;  // the type's code within its module
  kvmclib *lib;
  int special[6];  // positions of "@0", "@1", "@2", "@3", "@_" and the copy "@&"; -1 none
  struct {
    kvhte *optype;  // the other operand's type symbol; null before the first routine
    int pos;        // routine position, -1 absent or ambiguous
  } aggr[4];        // sum, product, and, or
};

// Indices of kvmodtype::aggr.
enum { AGGR_SUM = 0, AGGR_PROD = 1, AGGR_AND = 2, AGGR_OR = 3 };

// Opens a module for the compilation (version 0: any; flags LIBF_PUBLISHED publishes
// its symbols, LIBF_REQUIRED marks it required by a package): its record, or null
// after the runtime's or the compiler's message.
kvmclib *openlib(const char *name, int version, uint32_t flags);
// Request 5 to every module with a compiler service; the parse status, with bit 0 set
// when a module changed its version.
int endparselibs(int status);
// After parsing: ordering, numbering and the required-module lists. 0 ok, 1 failed.
int procnlib();
// Position of the routine of that code in a module's table (sorted by code), -1 absent.
int libfctpos(const kvdsointer *table, int code);
// Module-function index of the routine at that position of the module's table,
// registered on first use.
int kvregfindexlib(int position, kvmclib *lib);
// The same for a module-routine symbol; a deprecated routine is reported at its first use.
int kvregfindexlib(kvhte *routine);
// A control parameter of the opened modules by name (their service 0, asked in `mode`:
// 0 to read, 1 to write), only of the module named `qual` when it is not null: its
// number, its type word in *typeflags and its module in *owner; -1 when no module has
// it. A module with a compiler service hears of a parameter read (flag 0x1000) or
// written (flag 0x2000).
int findlibparam(const char *qual, const char *name, int mode, int *typeflags, kvmclib **owner);
// Releases every module opened for the compilation.
void closelibs();
// The opened modules, newest first.
kvmclib *openedlibs();
// Adds a required module carried over from an imported package (name, version) to the
// required-module list that procnlib completes.
void addreqlib(const char *name, int version);

// ---- Module symbols (mcmodsyms.cpp) ----
// Publishes the module's types, constants, routines, operators, namespace groups and
// annotations: 0 ok, 1 when a namespace group is refused.
int publishlib(kvmclib *lib);
// Canonical operator name of a routine entry into buf: its length, or -1 when invalid.
int opcanonname(const kvdsofct *f, char *buf, int size);
// The type name of the module's type of that code, published alone when the module's
// symbols are not: null when the module has no such type or its name is taken.
kvhte *libtypesym(kvmclib *lib, int code);
// The module type record of a type symbol, null for other types.
kvmodtype *modtypeof(const kvhte *typesym);

#endif

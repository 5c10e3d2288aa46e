// Compiler type registry: every structured type of the compilation gets one entry in
// the type table and one code between 10 and 4094. Types are identified by canonical
// names built from their components ("&(", "&{", "&[", "&V", "&F", "&U", "&P"), so
// that the same structure declared anywhere gets the same code.
#ifndef KAVRI_COMPILER_FRONT_MCTYPES_H
#define KAVRI_COMPILER_FRONT_MCTYPES_H

#include <cstdint>
#include <vector>

#include "compiler/front/mclist.h"
#include "compiler/front/mcsymbols.h"
#include "kvda_rt.h"

// Type codes.
constexpr uint32_t MCT_NONE = 0;
constexpr uint32_t MCT_INT = 1;
constexpr uint32_t MCT_REAL = 2;
constexpr uint32_t MCT_STRING = 3;
constexpr uint32_t MCT_BOOL = 4;
constexpr uint32_t MCT_MPVAR = 5;
constexpr uint32_t MCT_LINCTR = 6;
constexpr uint32_t MCT_SLOT = 9;
constexpr uint32_t MCT_FIRST = 10;  // first registered code (table index 0)
constexpr uint32_t MCT_LAST = 4094;
constexpr uint32_t MCT_UNREG = 0xfff;     // declared type not yet registered
constexpr uint32_t MCT_CURSOR = 0xd000;   // structure of a reference type
constexpr uint32_t MCT_PROCREF = 0x5000;  // structure of a routine-reference type

// Type record flags.
constexpr uint32_t MCTF_KAVRI = 0x1;  // defined in Kavri (clear for module types)
constexpr uint32_t MCTF_TEXTOUT = 0x4;
constexpr uint32_t MCTF_TEXTIN = 0x8;
constexpr uint32_t MCTF_COPY = 0x40;
constexpr uint32_t MCTF_PROBLEM = 0x100;
constexpr uint32_t MCTF_COMPARE = 0x400;
constexpr uint32_t MCTF_INDEX = 0x4000;

// Type record (pool, zeroed; module types are built by the back end).
struct kvmctype {
  uint32_t flags;
  const char *name;         // qualified name of the type symbol, set at registration
  kvhte *owner;             // the type symbol; null for anonymous "%" types
  uint32_t structure;       // structure kind | element/result/target code | storage flags
  int count;                // index sets, parameters, members, components; records: fields | state << 16
  union {                   // first kind-dependent word
    uint32_t ndxflags;      // arrays
    kvlstcell *fieldnames;  // records
    uint32_t *members;      // unions: first member, then the others ascending
    const char *signature;  // routine references
    kvlstcell *components;  // problem types
    void *module;           // module types: the opened module (its flags word first)
  } w1;
  union {                  // second kind-dependent word
    kvhte **ndxsets;       // arrays: one per dimension
    uint32_t *fieldtypes;  // records
    uint32_t datablock;    // problem types and unions
  } w2;
  union {
    kvlstcell *ndxlist;  // arrays: index expressions of the declaration
    uint32_t datablock;  // records: field type words
  } w3;
  uint32_t fieldnamesblk;  // records: data block of the field names
  uint32_t ndxnamesblk;    // arrays: data block of the index-set names or references
  uint8_t convfrom[6];     // module types: implicit conversion from basic types 1 to 6
  kvlstcell *extcomps;     // module types: component types for problem extensions
  void *modtype;           // module types: the back end's record of the type's routines
};

inline kvmctype *typerec(const kvhte *typesym) { return static_cast<kvmctype *>(typesym->value.ptr); }

// Code of a type symbol, registering it when its code is 0xfff; null: the code the next
// registration would give. Codes 0-9 and the registration of code 4095 are fatal.
int findtypnum(kvhte *typesym);
// Symbol of a registered code (10 and up), null otherwise.
kvhte *typesymof(uint32_t code);
// Makes `sym` a user type name for the type word.
kvhte *declaretype(kvhte *sym, uint32_t typeword);

// Constructors: the type symbol's kind word (mask the code with 0xfff), 0 on failure.
// ndxlist: index expressions in source order (null: an anonymous type of nbdim dimensions).
uint32_t newarrtype(uint32_t element, kvlstcell *ndxlist, int nbdim, int quiet);
uint32_t newsettype(uint32_t element, int dynamic);
uint32_t newlisttype(uint32_t element);
uint32_t newcsrtype(uint32_t target);
uint32_t newuniontype(kvlstcell *members);
uint32_t newprobtype(kvlstcell *components);
// Marks every type reachable from `t` once: a Kavri type is followed into its component
// list; a module type without flag 0x200 is also listed in `found` (in visiting order)
// and followed into its extension components; one with 0x200 is only marked. `mark` has
// one entry per type code.
void collecttypes(kvhte *t, std::vector<char> &mark, std::vector<kvhte *> &found);
kvhte *newprocreftype(const char *name, uint32_t result, int nbparams, const char *signature);
uint32_t getproctype(int32_t result, int nbparams, const char *signature);

// Routine-reference type of a routine of the model (result, count, signature) or of a
// module (signature after ":"; an unresolved result is resolved first); 0 on failure.
uint32_t getsymproctype(kvhte *routine);
// Resolves the 0xfff result of a module routine from the text before ":" of its
// signature: 0, or 1 after message 308.
int setfcttyp(kvhte *routine);
// Code of the module type referenced by a reference type when it converts implicitly
// from the basic type (0 to 8), else 0.
int refconvtype(uint32_t basic, uint32_t reftype);
// 1 when a named constant may have this user type, else 0 after message 221.
int chkcsttype(uint32_t type);

int typeinunion(uint32_t unioncode, uint32_t type);
int uniontypecontains(const kvmctype *u, uint32_t type);
int isreftypeof(uint32_t type, uint32_t reftype);
int refuniontype(uint32_t type, uint32_t reftype);

// Appends the canonical form of a type code inside a name ("%00a", a module type's name,
// or the basic letter when letters is set and the code is below 9).
void typecodename(char *buf, int size, uint32_t code, int letters);
// Basic type letter of "*irsbvc****".
char basictypeletter(uint32_t code);
// Name of a scalar type for messages: "integer", ..., or the type's qualified name.
const char *mctypename(uint32_t code);
// Type record of a registered code (10 and up), null otherwise.
kvmctype *typerecof(uint32_t code);

// Back-end services the registry calls (installed by the back end; null until then):
// a module type's first registration, and a global slot for an index set.
extern void (*mcregmodtype)(kvhte *typesym);
extern void (*mcnextglobal)(kvhte *sym, uint32_t type);

#endif

// Packages in a compilation: the record of a package BIM file read for `uses` or
// `imports` (pkgread.cpp), the operations that carry its data blocks, names and lists
// into the model (pkgimport.cpp), and the linking of an imported package's code into the
// model's code (pkglink.cpp). Everything lives in the compilation pool.
#ifndef KAVRI_COMPILER_BACK_PKGREAD_H
#define KAVRI_COMPILER_BACK_PKGREAD_H

#include <cstdint>

#include "compiler/front/mcsymbols.h"
#include "runtime/exec/bimformat.h"

// One data block of the package: its kind, item count, reference in the model once
// copied (0 until then), offset in its area and items (words swapped to this machine).
struct pkgblk {
  uint32_t kind;
  uint32_t count;
  uint32_t conv;
  uint32_t offset;
  bool pointers;  // in the pointer-item area
  void *data;
};

// One symbol record: name, kind word and up to three payload words.
struct pkgsymrec {
  const char *name;
  uint32_t kind;
  uint32_t w[3];
  kvhte *sym;  // the model's symbol once declared
};

// Import modes.
constexpr int PKM_USES = 0;
constexpr int PKM_IMPORTS = 1;
constexpr int PKM_REQUIRED = 2;  // required by an imported package

struct pkgrec {
  const char *name;  // interned
  const char *file;
  uint32_t hdr[KVBIM_H_COUNT];
  int mode;
  bool dynonly;
  uint32_t version;          // own version
  uint32_t required;         // version asked for (`uses`: raised by the routines the model calls)
  struct exprnode *vernode;  // its "!pkgver" entry while `uses` holds the package
  int minversion;
  const char **strings;  // the strings after the comment: reference (i + 1) * 4
  uint32_t nstrings;
  pkgblk *blocks;  // constant-data entries first
  uint32_t nblocks;
  uint32_t *code;
  uint32_t ncode;  // words
  pkgsymrec *syms;
  uint32_t nsyms;
  uint32_t nmeta;     // leading metadata records
  uint32_t *typemap;  // package type code - 10 -> model type code (0 unknown)
  uint32_t ntypes;
  const char **autonames;  // package automatic name "@xxxx" -> the model's (null unknown)
  uint32_t nautonames;
  kvhte **reqmap;  // forward-symbol index -> model symbol providing it
  uint32_t nreq;
  uint32_t gscalar;  // global bases (reference words, 0 none)
  uint32_t gptr;
  pkgrec *next;  // the model's package list
};

// ---- Reading (pkgread.cpp) ----
// 0 ok or already there, -1 failure (reported), -2 no package file of that name, -3 found
// but not opened. Declared for the grammar in mcbuild.h.
int loadpkgbim(const char *name, int version, int mode);
// Opens a package file; *name receives the full path: 0, -2 not found, -3 open failed.
int findpkgbim(const char **name, struct kvbimstate *st);
void setbimprefix(const char *prefix);
// The stored packages of the compilation, newest first.
pkgrec *pkglist();
// The metadata record `name` of a package, null when absent.
const pkgsymrec *pkgmeta(const pkgrec *p, const char *name);
// The block a reference of the package names, null when none.
pkgblk *pkgblock(pkgrec *p, uint32_t ref);
// A string of the package by reference, null for 0 or out of range (*ok false then).
const char *pkgstring(const pkgrec *p, uint32_t ref, bool *ok);

// ---- Import (pkgimport.cpp) ----
// The block copied into the model: 0 with *out its reference, -1 on failure.
int pkgcopyblk(pkgrec *p, pkgblk *b, uint32_t *out);
// A package reference word converted in place: 2, or -1 when it cannot be.
int convpkgref(pkgrec *p, uint32_t *ref);
// A tag-3 reference moved by the global bases: 0, or -1 for a reference of another kind.
int relocglobal(const pkgrec *p, uint32_t *ref);
// A package type code mapped to the model's (basic codes unchanged): 0 when unknown.
uint32_t pkgtype(const pkgrec *p, uint32_t code);
// A name with its "%xxx" type codes renumbered and its "@xxxx" automatic names replaced
// by the model's, interned; null on failure (message 9 printed).
const char *maptypnames(pkgrec *p, const char *name);
// Parameters of "!." entries; the packages a package requires; annotations; the call
// of the main routine.
int importpkgparams(pkgrec *p, const pkgsymrec *entry, int define);
int pkgimports(pkgrec *p);
void pkgannots(pkgrec *p, const pkgsymrec *entry, bool skipothers, bool model);
void callpkgmain(const char *package);

// ---- Linking (pkglink.cpp) ----
int savepkgref(pkgrec *p);
int linkpkg(pkgrec *p);
// Links every stored package after the model's code: 0, or 1 after message 9.
int linkpkgs();
// Routine bodies the linked packages brought into the model's code.
uint32_t pkgbodies();
int setpkgreq(pkgrec *p, uint32_t ref, kvhte *sym);
// Adds a package to the front of the lists that become "!pkglst", "!pkgver" and "!pkgmiv"
// (the last made when a first minimal version comes): the node of its version word.
struct exprnode *listpkg(const char *name, uint32_t version, int minversion);
// A module opened for the compilation, by name; null when none.
struct kvmclib *pkglib(const char *name);
// Records that the model uses a routine of a package: `uses` routines become
// requirements of the model, the package's required version follows the routine's.
void usepkgproc(kvhte *routine);
// Records the package a routine comes from (its version and deprecation version).
void regpkgproc(kvhte *routine, pkgrec *p, uint32_t version, uint32_t deprecated);
// The package list and the pending `uses' names (pkgread.cpp), the routine records
// (pkglink.cpp).
void storepkg(pkgrec *p);
void droppending(const char *name);
void clearpkgprocs();

#endif

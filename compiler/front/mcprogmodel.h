// Program model: the compiler's in-memory image of the BIM file being built. The front
// end, the code generator and the BIM writer register strings, data blocks, global
// slots, code labels, requirements, function and data references and debug tables here;
// the writer reads its counters for the header and turns its lists into metadata.
// The code itself lives in the compilation's code arena (emit.h); here only its size.
// Everything is allocated in the compilation pool and dies with it.
#ifndef KAVRI_COMPILER_FRONT_MCPROGMODEL_H
#define KAVRI_COMPILER_FRONT_MCPROGMODEL_H

#include <cstdint>

#include "compiler/front/mcdatablk.h"
#include "compiler/front/mclist.h"
#include "kvda_rt.h"

// Reference words: low 2 bits the tag, bit 31 the second area of the tag.
constexpr uint32_t REF_STRING = 0;  // string index * 4; 0 the null string
constexpr uint32_t REF_DATA = 1;    // constant-data offset | 1; pointer item offset | 0x80000001
constexpr uint32_t REF_CODE = 2;    // code byte offset | 2; requirement index * 4 | 0x80000002
constexpr uint32_t REF_GLOBAL = 3;  // scalar offset | 3; pointer slot offset | 0x80000003
constexpr uint32_t REF_AREA2 = 0x80000000u;
constexpr uint32_t REF_TAGMASK = 3;
inline uint32_t reftag(uint32_t ref) { return ref & REF_TAGMASK; }
// A requirement reference of a scalar, array, set or list.
inline bool isreqref(uint32_t ref) { return (ref & (REF_AREA2 | REF_TAGMASK)) == (REF_AREA2 | REF_CODE); }

struct pmstring {
  const char *text;  // interned
  uint32_t index;    // 1-based, registration order
  pmstring *next;
};

struct pmblock {
  uint32_t kind;
  uint32_t count;  // elements
  uint32_t end;    // end offset of its area after this block
  void *data;
  pmblock *next;
};

// A code label: value 1 while undefined, then the code byte offset; pending references
// are code words patched with offset / 4 when the label is defined.
struct pmlabel {
  uint32_t value;
  kvlstcell *pending;  // items: uint32_t * into the code arena
};

struct pmreqmt {
  uint64_t value;  // given by the caller
  kvhte *sym;
};

// Function reference: a module routine {module, code}, or a routine reached through a
// requirement {routine symbol, -1}.
struct pmfref {
  void *module;  // opened-module record, or the routine symbol for code -1
  int32_t code;
  pmfref *next;
};

// Debug block record of the caller (opendbgblk / closedbgblk).
struct pmdbgblock {
  uint32_t number;
  uint32_t firstline;
  pmdbgblock *parent;
};

struct progmodel {
  kvhashmap *strmap;    // interned text address -> pmstring
  kvhashmap *labelmap;  // label number -> pmlabel
  kvhashmap *drefmap;   // data-reference value -> index
  pmstring *strfirst, *strlast;
  pmblock *cstfirst, *cstlast;  // constant-data area (kinds 0, 1, 2)
  pmblock *ptrfirst, *ptrlast;  // pointer-item area (kinds 3, 9)
  kvlstcell *drefs;             // values (key), newest first; starts with 0
  uint32_t ndref;
  uint32_t gscalar;
  uint32_t ghole;
  uint32_t gptr;
  uint32_t codesize;
  uint32_t nextlabel;
  uint32_t nbdelayed;
  uint32_t strsize;
  uint32_t nblocks;
  kvlstcell *reqlist;  // pmreqmt, newest first
  uint32_t nreq;
  kvlstcell *dbglines;   // keys: line entries, newest first
  kvlstcell *dbgaddrs;   // keys: code word offsets, newest first
  kvlstcell *dbgblocks;  // keys: block values, newest first
  const char *curfile;
  uint32_t curfileidx;  // file index << 24
  pmfref *frefs;        // newest first
  uint32_t nfrefs;
  kvhashmap *procmap;   // routine symbol -> function-reference number (requirements)
  kvhashmap *reqwords;  // routine symbol -> its requirement word
};

// Companions of the program model that belong to the compilation (reset by newprogmodel).
struct pmglobals {
  kvlstcell *dbgfiles;  // interned names, in file-index order (oldest first)
  uint32_t nbdbgfiles;
  uint32_t nblines;  // debug line entries
  uint32_t nbdbgblocks;
  pmdbgblock *curdbgblock;
  int depth;     // operand-stack depth of the routine being compiled
  int maxdepth;  // its maximum
};
extern pmglobals pmg;

// The model of the compilation in progress (kvmcs.progmodel).
progmodel *curpm();

progmodel *newprogmodel();
// Signatures shared with the front end's declarations.
uint32_t regbinstr(const char *text);
uint32_t regbinblk(int kind, int count, void *payload);
uint32_t regdref(uint32_t value);
int getbinsizes(int k);
uint32_t nextglobal(int type, int count);
uint32_t newlabel();
uint32_t reglabel(uint32_t label, uint32_t offset);
uint32_t reglabelhere(uint32_t label, int words);
uint32_t reflabel(uint32_t label, uint32_t *slot);
// Value of a defined label, 1 while undefined, 0 for an unknown label.
uint32_t labelvalue(uint32_t label);
void setreqmt(kvhte *sym, uint64_t value);
int isreqmt(kvhte *sym);
uint32_t getreqadr(kvhte *sym);
int regreqmt();
// A routine required until now is provided after all (by a linked package).
void dropreqmt(kvhte *routine);
int setproclabel(kvhte *routine);
// Function-reference number of a requirement routine, 0 when none yet.
uint32_t procfref(kvhte *routine);
uint32_t regfref(void *module, int code);
int buildrefs();
int buildshd();
void regchgfile(const char *name);
void regdbgfileline(uint32_t addr, const char *name);
void regdbgline(uint32_t entry, uint32_t addr);
void opendbgblk(pmdbgblock *b);
void closedbgblk(pmdbgblock *b);
void regdbgblk(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
void getdbgloc(const char **file, uint32_t *entry);
void builddbgtabs();
// Adds the debug tables of a linked package whose code starts at word codebase: its file
// names, its line entries but the end marker (addresses moved by codebase) and its block
// values (as "!dbg_blks" holds them). *blockbase receives the first block number given;
// the result is the line-entry count before the merge.
uint32_t mergedbgtabs(uint32_t codebase, uint32_t *blockbase, int nfiles, const char *const *names, int nlines,
                      const uint32_t *lines, const uint32_t *addrs, int nblockvals, const uint32_t *blockvals);

// Storage word of a scalar, array, set or list symbol (its data reference, 0 none yet,
// -2 a requirement marker, or a requirement reference); null for other structures.
int32_t *symstorage(kvhte *sym);

// The data block a reference word names, null when none.
pmblock *findblock(uint32_t ref);

#endif

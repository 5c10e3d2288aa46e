// Compilation state: the one static record that holds everything of the compilation in
// progress. There is no per-compilation object passed around; front end and back end
// read and write kvmcs directly. One compilation runs at a time in a process (the
// compile entry points hold the runtime's main lock around it).
#ifndef KAVRI_COMPILER_FRONT_MCSTATE_H
#define KAVRI_COMPILER_FRONT_MCSTATE_H

#include <cstddef>
#include <cstdint>

#include "kvda_rt.h"

struct kvlstcell;
struct kvmcblock;
struct kvmcns;
struct kvmcsbrver;

// Location of a declaration or message: file name (interned) and line.
struct kvmcloc {
  const char *file;
  int line;
};

// Compile flags (compflags) as the front end tests them; the caller builds the word.
constexpr uint32_t MCF_QUALPRIV = 0x1;         // private symbols of namespace 1 shown qualified; options tagpriv
constexpr uint32_t MCF_DEBUG = 0x2;            // debug information: hidden debug entries of locals
constexpr uint32_t MCF_LINES = 0x4;            // line markers
constexpr uint32_t MCF_DEFAULT = 0x10;         // the caller's default word
constexpr uint32_t MCF_PACKAGE = 0x20;         // a package is being compiled
constexpr uint32_t MCF_KEEPNAMES = 0x80;       // keep constants and type names; options xbim
constexpr uint32_t MCF_NOIMPLICIT = 0x10000;   // options noimplicit
constexpr uint32_t MCF_WARNFAIL = 0x20000;     // a compilation with warnings fails
constexpr uint32_t MCF_DYNONLY = 0x40000;      // options dynonly
constexpr uint32_t MCF_KEEPASSERT = 0x80000;   // options keepassert
constexpr uint32_t MCF_WARNUNUSED = 0x100000;  // every unused symbol is reported

struct kvmcstate {
  // Lexer and parser words: not reset by initcompiler.
  int lexmode;
  int lasttoken;
  int linemarkpending;
  int options;  // parser options word (3 at dictionary start)

  kvmeman pool;     // kind 2: every cell, block, node and record of the compilation
  kvmeman codemem;  // kind 0: code and string buffers of the program model

  // From ctx to dbgtables: cleared at every set-up.
  kvexecctx *ctx;  // the caller's context: streams, messages, modules
  int nbimpfx;     // BIM prefix list for package search
  const char **bimpfx;
  size_t *bimpfxlen;
  const char *srcprefix;  // include prefix removed from shown file names
  size_t srcprefixlen;
  uint32_t compflags;
  int curlevel;       // current scope level, 1 after set-up
  uint32_t blkflags;  // flags of the current block (MCB_* of mcsymbols.h)
  int nb_pbopen;      // open problem blocks
  int outerlocals;    // locals of the enclosing blocks of the current frame
  int nbwarnings;
  int nberrors;  // counted by the parser and the grammar actions
  int nbfailed;  // builders that failed inside a rule (the parser recovers; the parse fails)
  kvmcblock *frameblock;
  kvmcblock *curblock;
  const char *modelname;     // model or package name; null when none declared
  int modelversion;          // -1 until declared
  const char *curfile;       // file name used in locations, set by line markers
  kvlstcell *filelist;       // sorted file names met by line markers (keys: text pointers)
  const char *lineoverride;  // line directive: file name, offset, saved states
  int lineoffset;
  kvlstcell *linestack;
  kvlexicon *lexicon;        // every interned name of the compilation
  kvdico *maindict;          // main dictionary, dictionary id 0 (namespace 0)
  kvhte *curroutine;         // routine being declared or defined
  kvlstcell *routines;       // routines whose bodies are compiled (newest first)
  kvmcsbrver *sbrversions;   // subroutine version records, newest first
  kvlstcell *symlist;        // symbols written to the BIM file
  kvlstcell *metasymlist;    // hidden "!" symbols of structure 0 or 0x7000
  kvlstcell *privlist;       // private globals checked for "never used"
  kvlstcell *parnames;       // parameter names: "!parlst"
  kvlstcell *sharedsyms;     // symbols declared shared here
  kvlstcell *sharedentries;  // "!shared" entries of imported packages
  kvlstcell *pkglist;        // imported packages, their versions and minimal versions
  kvlstcell *pkgversions;
  kvlstcell *pkgminversions;
  kvhte **types;  // type table: entry i is the symbol of type code i + 10
  int ntypes;
  int typecap;
  kvlstcell *cstgroups;  // constant groups
  int autonames;         // automatic set names given ("@0000" on)
  kvlstcell *partables;  // parameter tables of the model and its packages, newest first
  void *progmodel;       // the back end's program model
  kvmcns **nstable;      // namespace table (always one empty slot at the end)
  int nscap;
  kvmcns *nssearch;   // second namespace of the search list
  kvhte *scratchint;  // anonymous global integer used as a scratch target
  void *annotstate;
  void *docstate;
  int dbgframe;  // routine counter of the debug tables
  void *dbgtables;
  void *libstate;        // the back end's opened modules and required-module lists
  kvlstcell *datablks;   // data blocks of `datablock' made so far: {reference, file, prefix}
  kvlstcell *savedpars;  // parameters saved by localsetparam: {routine, owner, name, local}

  int includedepth;  // open source files: not reset by initcompiler
};

// The compilation state of this process.
extern kvmcstate kvmcs;

// Sets up the state for a compilation with the caller's context and compile flags:
// pool, code arena, lexicon, main dictionary, namespace 0, root block, scratch integer.
void initcompiler(kvexecctx *ctx, uint32_t flags);
// Releases the state: modules opened for the compilation, lexicon (with every
// dictionary), code arena, pool; the context field becomes empty.
void endcompiler();

// Zeroed block of the compilation pool; the pool ends the process when memory runs out.
void *mcalloc(size_t size);
// Gives a block back to the pool with its size.
void mcrelease(void *block, size_t size);
template <class T>
inline T *mcnew() {
  return static_cast<T *>(mcalloc(sizeof(T)));
}
// Interns a text (or length bytes of it) in the compilation's lexicon.
const char *mcintern(const char *text);
// Whether the calling thread's stack has room for one more level of a recursive walk
// over user input; when not, "General error in `op' (Stack overflow)" is reported and the
// caller gives up (null), so that deep input ends in that error rather than a crash.
bool mcstackroom(const char *op);
const char *mcinternl(const char *text, size_t length);

// Current source position: 0 with line (after the line directive's offset), column and
// shown file name; 1 with zeros when there is none (no input stream, or a line below 1
// at column 0 when both are asked). Outputs may be null.
int getsrcloc(int *line, int *column, const char **file);

// Back-end services of set-up and release (installed by the back end; null until then):
// a new program model for kvmcs.progmodel, and closing the modules opened for the
// compilation.
extern void *(*mcnewprogmodel)();
extern void (*mcclosemodules)();

#endif

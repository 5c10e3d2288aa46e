// The BIM reader's records: the state of one file being read, its header, the file
// records and the load state of one load, and the steps the loader's files share.
// The file format itself is bimformat.h; the model records are kvexec.h.
// Not for: the "!bim" driver (runtime/foundation/bimdrv.h).
#ifndef KV_BIMLOAD_H
#define KV_BIMLOAD_H

#include <cstdint>
#include <string>
#include <vector>

#include "kvda_rt.h"
#include "runtime/exec/bimformat.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/bimdrv.h"
#include "runtime/values/refs.h"

// Header of a file: the fields by name (absent ones 0), the byte-swap flag and the
// time stamp in seconds.
struct kvbimhdr {
  uint32_t f[KVBIM_H_COUNT];
  int swapped;
  int64_t timestamp;
};

// State of one file being read: the driver's record first, then the reader's fields.
struct kvbimstate {
  kvbimfile bf;
  int sigmode;   // 0 none, 1 check when signed, 2 must be signed and verify
  uint32_t sum;  // header sum
  int maskpos;   // running mask position
  int swapped;
  int64_t filesize;  // bytes of the real file; every size read is bounded by it
  int position;      // bytes read through the stream, trailer digest excluded
  char streamname[40];
};

// A metadata entry's value: its data and length in bytes (in memory).
struct kvbimmeta {
  void *data;
  uint64_t length;
};

// The value of a routine symbol: the routine's static reference first, so that the
// symbol's value reads as a routine reference (what lookups by name hand out and what
// the overload chain yields), then its header (null while only required), its
// parameter count and its signature.
struct kvbimroutine {
  kvprocref ref;
  uint32_t *header;
  int nparams;
  const char *signature;
};
static_assert(offsetof(kvbimroutine, ref) == 0, "a routine symbol's value is its reference");

// One file of a load: its code block and what reading it needs.
struct kvfilerec {
  kvcodeblock cb;
  int package;
  int format;
  int index;  // block index
  kvbimhdr hdr;
  kvbimstate st;
  std::string path;    // the real file name (st.bf.filename points here)
  char *data;          // data area: constant region, code, symbols, global region
  uint64_t constsize;  // constant region bytes (scalars rounded to 8, then pointer items)
  uint64_t constscal;  // the scalar part, rounded to 8
  uint64_t globsize;
  uint64_t globscal;
  const char **strings;
  int nbstrings;
  std::vector<int> modidx;   // position in !reqlib -> per-load module index
  std::vector<kvhte *> fwd;  // forward-symbol table
  std::vector<const char *> autonames;
  std::vector<kvhte *> meta;  // metadata entries of this file
  int refsbound;
  std::vector<bool> textrefs;  // global references that resolve to a text (pushgaddr only)
  struct blockspan {
    uint32_t kind;
    uint64_t begin, end;  // in the constant region
  };
  std::vector<blockspan> blocks;  // the data blocks read, in order
  int *typemap;                   // the code block's type renumbering table, written while reading
};

// A module of the load.
struct kvdsomodent {
  const char *name;
  kvdsorec *rec;
  void *sizesvc;
  void *ndxsvc;
  int version;
};

// The value of a constant of base type 0 (a named constant set or list): its type text
// and its cell.
struct kvbimcstset {
  const char *text;
  void *data;
};

// A type of the load under construction.
struct kvloadtype {
  kvhte *sym;
  uint32_t def;  // definition word
  int count;
  std::vector<int> comps;
  std::vector<const char *> names;
  uint32_t extra;
  int modindex;          // module types: per-load module index, else -1
  void *const *ndxrefs;  // private array types: their index sets' cells (a reference block)
};

// The state of one load.
struct kvloadstate {
  kvexecctx *ctx;
  kvmodel *model;
  int options;  // KVBIM_O_*
  const char *keyarg;
  const char *keydata;
  const char *extra;
  std::vector<kvfilerec *> files;
  std::vector<kvdsomodent> dsos;
  std::vector<kvloadtype> types;
  std::vector<const char *> pkgnames;
  std::vector<const char *> autotexts;
  std::string prefixtext;  // BIM prefixes of the load, "||" between them
  int opened;              // stream of the file being read is open
  kvmemblkdesc keyblock;   // a key text given as the key argument, read through "mem:"
  char keystream[40];      // its stream name
};

// An error already reported: unwinds to the file or load that handles it.
struct kvloadfail {};

// Reports the message and fails the step.
[[noreturn]] void kvloadabort(kvexecctx *ctx, int msg, ...);

// ---- Reading a file (bimhdr.cpp) ----

// Bytes from the current input: throws after message 88 when short. Words are swapped
// in a swapped file.
void kvbimread(kvloadstate *ls, kvfilerec *fr, void *buffer, uint64_t length);
uint32_t kvbimword(kvloadstate *ls, kvfilerec *fr);
// Bounds a size read from the header by what the rest of the file can hold (`per`
// bytes of file per unit, `expand` for coded blocks): message 88 when it cannot.
void kvbimbound(kvloadstate *ls, kvfilerec *fr, uint64_t units, uint64_t per, uint64_t expand = 1);
// A block of the string area or the code: raw or decoded.
void kvbimblock(kvloadstate *ls, kvfilerec *fr, void *out, uint64_t length);
// The end of the file after the symbol records (complete: the table ended normally).
void kvbimend(kvloadstate *ls, kvfilerec *fr, bool complete);
// Key blocks of an encrypted file.
void kvbimkeys(kvloadstate *ls, kvfilerec *fr);

// ---- Building (bimread.cpp, bimsyms.cpp, bimcode.cpp, bimtypes.cpp) ----

// A load: the model, or null after the messages.
kvmodel *kvloadmodel(kvexecctx *ctx, const char *fname, const char *modelname, const char *options, const char *keyarg,
                     const char *keydata, const char *extra);
// Reads one file into a new file record (package: its name).
void kvreadbim(kvloadstate *ls, const char *fname, const char *modelname, const char *package);
// Symbol records of a file, then its end.
void kvbimsymbols(kvloadstate *ls, kvfilerec *fr);
// Packages named by the file's metadata.
void kvbimpackages(kvloadstate *ls, kvfilerec *fr);
// A metadata entry of the file's block, or null.
const kvbimmeta *kvbimgetmeta(kvfilerec *fr, const char *name);
// Decodes one reference word into an address (null for a null string); message 88
// for a reference outside its region.
void *kvbimderef(kvloadstate *ls, kvfilerec *fr, uint32_t ref);
// True when [data, data + length) lies inside one data block of that kind (pointer
// items are only pointers inside their blocks: texts in kind 3, references in kind 9).
bool kvbiminblock(const kvfilerec *fr, uint32_t kind, const void *data, uint64_t length);
// Bytes from `data` to the end of the data block of that kind holding it; -1 when none does.
int64_t kvbimblockrest(const kvfilerec *fr, uint32_t kind, const void *data);
// A string of the table by reference (tag 0), null for 0.
const char *kvbimstring(kvloadstate *ls, kvfilerec *fr, uint32_t ref);

// -1 error (reported), 0 recorded, 1 must be loaded.
int kvaddpackage(kvloadstate *ls, const char *name, int version, int lowest, int block);
// Index in the load's module table, or -1 after a message.
int kvaddmodent(kvloadstate *ls, const char *name, int version);

// Type registry (bimtypes.cpp).
int kvdeftype(kvloadstate *ls, kvfilerec *fr, kvhte *sym, uint32_t type, uint32_t def, std::vector<int> comps,
              std::vector<const char *> names, uint32_t extra, void *const *ndxrefs = nullptr);
int kvbinddsos(kvloadstate *ls);
int kvbuildutypes(kvloadstate *ls);
// The model code of a file type code (message 87 outside the table or unknown).
int kvbimtypecode(kvloadstate *ls, kvfilerec *fr, int filecode);
// A type text with its type codes and automatic names renumbered, interned.
const char *kvbimtypetext(kvloadstate *ls, kvfilerec *fr, const char *text);

// Code (bimcode.cpp).
void kvbimbindrefs(kvloadstate *ls, kvfilerec *fr);
// The routine bound where nothing else is: does nothing, status 0.
int kvbimnoroutine(kvexecctx *ctx, void *cell);
// True when p lies in the constant or the global region of a file of the load, with at
// least 4 bytes behind it (the data area keeps 8 spare bytes, so an 8-byte access at
// the last 4 stays inside).
bool kvbiminregions(const kvloadstate *ls, const char *p);

// Files of older formats (bimold.cpp).
// Rewrites the code of a model file of a format below KVBIM_FORMAT_WIDE for the current
// instruction set and binds its routine and global tables: 0, or 1 after message 2.
int initbimfile(kvloadstate *ls, kvfilerec *fr);
// !libtyp of such a file: its module types, defined and renumbered (messages 86, 87).
void kvbimlibtyp(kvloadstate *ls, kvfilerec *fr);

extern "C" {
// Bytes of an opened file, raw or one coded block, counted in the file position: 0 or -1.
KAVRI_EXPORT int kvbimgetbytes(kvexecctx *ctx, kvbimstate *st, void *out, uint64_t length, int coded);
// Swaps the code of a byte-swapped file in place: 0, or 1 when it is malformed.
KAVRI_EXPORT int kvrevcdblk(uint32_t *code, uint64_t nwords);
// Checks code against the instruction set: 0 usable, 1 a number outside its table.
KAVRI_EXPORT int kvchkcdblk(const uint32_t *code, uint64_t nwords, int format);
// Code of a format below KVBIM_FORMAT_OLDCODE: the type bits of every skip word (routine
// headers included) cleared. Returns 0.
KAVRI_EXPORT int kvfixdatainst(uint32_t *code, uint64_t codebytes);
// Header of the file open on the current input: format | kind bits, -1 after a
// message, -2 when the file ends inside the header.
KAVRI_EXPORT int kvreadbimhdr(kvexecctx *ctx, kvbimstate *st, kvbimhdr *hdr);
KAVRI_EXPORT void kvbimunmask(void *buffer, int length, kvbimstate *st);
// Key blocks of an encrypted file, right after its header: 0, or -1 after a message.
// keyin is the caller's key data; keyout (16 bytes, may be null) receives the
// identifier of the caller's key when it was found.
KAVRI_EXPORT int kvstrbimdec(kvexecctx *ctx, int swapped, kvbimstate *st, unsigned char *keyout, const char *keyin,
                             void *work);
KAVRI_EXPORT int kvpkgchkver(kvexecctx *ctx, const char *name, int inuse, int lowest, int required);
KAVRI_EXPORT int kvgetminvers(int inuse, const char *text, int *version);
}
// Checks and rewrites one block's code for running: 0, or 1 after a message.
int updcb(kvloadstate *ls, kvfilerec *fr);

#endif

// Records of kvsystem shared by its sources: the per-run context `syscontext`, the text
// object, the text memory, the position cache and the record pool, with the internal
// operations on them. Nothing here is seen outside the module.
#ifndef KVSYSTEM_SYSMOD_H
#define KVSYSTEM_SYSMOD_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "kvmod_param.h"
#include "kvsystem.h"
#include "sysni.h"

// ---- Text objects ----

// A text: reference count (bit 31 the constant flag), length in bytes, character count
// (-1 not counted), position-cache slot (-1 none), then 8 bytes holding up to 7 bytes
// and their terminator, or the index of the text's chunk in the text memory.
struct systext {
  uint32_t refs;
  int len;
  int nchars;
  int cslot;
  union {
    char bytes[8];
    uint32_t chunk;
  } store;
};
static_assert(sizeof(systext) == 24);

inline constexpr uint32_t kTextConst = 0x80000000u;
inline constexpr int kTextInlineMax = 7;
inline constexpr int kTextMaxLen = 2147483646;

inline bool txtisconst(const systext *t) { return t && (t->refs & kTextConst); }
inline int txtlen(const systext *t) { return t ? t->len : 0; }

// ---- Per-run context ----

// Text memory: 8-byte words holding chunks {owner, size in words, bytes}.
struct systextmem {
  uint64_t *words;
  int capacity;  // in words
  int used;      // first word after the last chunk
  int free;      // words of free chunks below `used`
  int lowfree;   // lowest free chunk, kNoChunk when none
};
inline constexpr int kNoChunk = 2147483647;

struct sysposentry {
  systext *owner;
  uint64_t stamp;
  int ci;    // character index
  int byte;  // its byte offset
};

// The default parse context's settings (the parsing routines add the rest).
struct sysparsectx {
  int endpos;
  int sepchar;
  int trim;
  int qtype;
};

enum { kPoolDateTime = 0, kPoolPair = 1, kPoolText = 2, kPoolLists = 3 };

struct syscontext {
  int status;
  // Private environment: sorted blocks "name\0value\0".
  int envcount;
  int envcap;
  uint64_t envlargest;
  char **env;
  uint64_t startcounter;
  const char *dirsep;
  const char *pathsep;
  const char *datefmt;
  const char *timefmt;
  const char *datetimefmt;
  const char *monthnames;  // null: the built-in names
  int monthofs[12];
  int monthlen[12];
  int lastmonth;
  void *freelists[kPoolLists];
  uint64_t posstamp;
  sysposentry poscache[4];
  void *slabs;
  int regcachesize;
  void *regcache;
  int texttype;
  int fillchar;
  sysparsectx parse;
  systextmem tm;
};

// ---- Record pool (recpool.cpp) ----

// A record of `size` bytes (8, 16 or 24) from the free list `list` or the newest slab;
// null after "Out of memory" was printed.
void *sysrecalloc(kvexecctx *ctx, syscontext *c, int list, int size);
// Puts a record back on its free list.
void sysrecfree(syscontext *c, int list, void *rec);
// Frees every slab; the free lists go with them.
void sysrecclear(syscontext *c);
int syscountslabs(const syscontext *c);

// ---- Text memory (txtmem.cpp) ----

// Words of a chunk for nbytes bytes (terminator included); 64-bit so that no size overflows.
inline int64_t chunkwords(int64_t nbytes) { return (nbytes + 11) / 8 + 1; }
inline char *chunkbytes(systextmem &m, int k) { return reinterpret_cast<char *>(m.words + k) + 12; }
inline int chunksize(const systextmem &m, int k) { return static_cast<int>(m.words[k + 1] & 0xffffffffu); }

int textmemalloc(kvexecctx *ctx, syscontext *c, int nbytes, uint32_t *owner);
void textmemfree(syscontext *c, int index);
int textmemresize(kvexecctx *ctx, syscontext *c, int nbytes, uint32_t *index);
void textmemcompact(kvexecctx *ctx, syscontext *c);
// sys_txtmem: asks for a capacity in words; false when the array could not be resized.
bool textmemsetcap(kvexecctx *ctx, syscontext *c, int64_t words);
void textmemrelease(syscontext *c);

// ---- Text values (txtobj.cpp) ----

char *txtbytes(syscontext *c, systext *t);
const char *txtread(syscontext *c, const systext *t);  // "" for null
char *txtreserve(kvexecctx *ctx, syscontext *c, systext *t, int64_t n);
char *txtsetlen(kvexecctx *ctx, syscontext *c, systext *t, int64_t n);
int txtset(kvexecctx *ctx, syscontext *c, systext *t, const char *bytes, int n, int nchars);
void txterase(syscontext *c, systext *t);
int txtcountchars(const char *s, int len);
int txtgetnchars(syscontext *c, systext *t);
const char *txtutf8pos(const char *s, int len, int nchars, int index);
const char *txtcharpos(syscontext *c, systext *t, int index);
void txtdropslot(syscontext *c, systext *t);
systext *txtnew(kvexecctx *ctx, syscontext *c);
systext *txtfrom(kvexecctx *ctx, syscontext *c, const char *bytes, int n, int nchars);
void txtrelease(syscontext *c, systext *t);
int txtcmpbytes(const char *a, int alen, const char *b, int blen);

// A new text with t's bytes (t not null); null after the memory message.
systext *txtclone(kvexecctx *ctx, syscontext *c, systext *t);
// A new text of n bytes from offset of the text src, or of the string str when src is
// null, with the character count nchars; null after the memory message.
systext *txtslice(kvexecctx *ctx, syscontext *c, systext *src, const char *str, int offset, int n, int nchars);

// kvsystem's per-run context of the running model; null when the model does not use it.
syscontext *sysgetctx(kvexecctx *ctx);
// Appends a new text of n bytes of src from byte offset to a list of texts: 0, 1 when
// memory fails.
int txtaddtolist(kvexecctx *ctx, syscontext *c, void *list, systext *src, int offset, int n);
// Bytes waiting to be read: the output of a started program.
struct sysbytequeue {
  uint32_t count;
  char bytes[1];  // count bytes, allocated with the record
};
// Read callback of a conversion stream over a byte queue: hands up to n bytes from its front.
uint32_t sysbufread(void *stream, sysbytequeue *q, char *dst, uint32_t n);

// The runtime's print format of a value of no structured kind with this type word
// ("%s", "%p" or a type format "%NNNT"), or of an array, set or list.
void printformat(int type, char *fmt, size_t size);
// Opens an output on a new memory block, lets print write to it, ends it with a zero
// byte and hands the bytes in out; the block is removed in every case.
enum { kPrintDone = 0, kPrintOpenFailed = 1, kPrintFailed = 2 };
int sysprintblock(kvexecctx *ctx, std::vector<char> &out, const std::function<bool()> &print);

// The six services of `text`.
void *txtcreate(kvexecctx *ctx, void *c, void *obj, int mode);
void txtdelete(kvexecctx *ctx, void *c, void *obj, int mode);
int txtcopy(kvexecctx *ctx, void *c, void *dst, void *src, int mode);
int txtcompare(kvexecctx *ctx, void *c, void *a, void *b, int mode);
int txttostring(kvexecctx *ctx, void *c, void *obj, char *buf, int size, int mode);
int txtfromstring(kvexecctx *ctx, void *c, void *obj, const char *s, int mode, const char **end);

// ---- Parameters, environment, date-format checks ----

extern const kvmod_params sys_params;

int syssetenvpriv(kvexecctx *ctx, syscontext *c, const char *name, const char *value);
const char *sysgetenvreg(kvexecctx *ctx, syscontext *c, const char *name);
const char *sysenvlookup(const syscontext *c, const char *name, bool *found);
void sysenvclear(syscontext *c);

// True when every '%' of the format starts a known directive.
bool dtcheckformat(const char *fmt);
// Splits the month names into c's offsets; false (names unchanged) with fewer than 12 words.
bool dtsetmonthnames(syscontext *c, const char *names);
extern const char *const kDefaultMonthNames;

// ---- Dates, times, parse contexts and text areas ----

// A `date` or `time` value: reference word (bit 31 the constant flag), then the date
// word (year in the upper half, month and day in the two bytes below) or the
// milliseconds since midnight.
struct syscell8 {
  uint32_t refs;
  uint32_t value;
};
// A `datetime`, `parsectx` or `textarea` value: reference word and two words.
struct syscell16 {
  uint32_t refs;
  uint32_t first;
  uint32_t second;
  uint32_t spare;
};
static_assert(sizeof(syscell8) == 8 && sizeof(syscell16) == 16);
inline constexpr uint32_t kCellConst = 0x80000000u;
inline bool cellisconst(const void *rec) { return rec && (*static_cast<const uint32_t *>(rec) & kCellConst); }

// New records with reference word 1 and zero words; null after "Out of memory".
syscell8 *cell8new(kvexecctx *ctx, syscontext *c);
syscell16 *cell16new(kvexecctx *ctx, syscontext *c);
void cell8release(syscontext *c, syscell8 *rec);
void cell16release(syscontext *c, syscell16 *rec);

// Date words: fields sign-extended on reading, truncated to their width on writing.
inline int dtyear(uint32_t w) { return static_cast<int16_t>(w >> 16); }
inline int dtmonth(uint32_t w) { return static_cast<int8_t>(w >> 8); }
inline int dtday(uint32_t w) { return static_cast<int8_t>(w); }
inline uint32_t dtpack(int year, int month, int day) {
  return (static_cast<uint32_t>(year) & 0xffffu) << 16 | (static_cast<uint32_t>(month) & 0xffu) << 8 |
         (static_cast<uint32_t>(day) & 0xffu);
}
// Day number of a date word (days since 1970-01-01) and back.
int dtdaynum(uint32_t date);
uint32_t dtfromdaynum(int daynum);
// Length of month m of year y; 0 for a month outside 1 to 12.
int dtmonthdays(int y, int m);

enum dtkind { kDtDate = 0, kDtTime = 1, kDtDateTime = 2 };
// Renders the fields by fmt into buf (size bytes, zero-terminated): the length, or
// size + 8 when the text did not fit (buf then holds it cut).
int dtformat(syscontext *c, const char *fmt, char *buf, int size, int year, int month, int day, int hour, int minute,
             int second, int msec);
// Reads fields by fmt from *cursor: 0 with the wanted words stored and *cursor after the
// characters used, 1 on failure.
int dtparse(syscontext *c, const char *fmt, const char **cursor, uint32_t *date, uint32_t *time);
// Parses a value of the kind from s into words[] by the kind's format parameter or the
// default form; 0 with *end after the characters used, else kSysStop after the message.
int dtfromtext(kvexecctx *ctx, syscontext *c, dtkind kind, const char *s, uint32_t *words, const char **end);
// A fraction of a second after ',' or '.' (one to three digits, further digits skipped)
// into *ms; without a separator 0 and nothing read; false for a separator and no digit.
bool dtreadfraction(const char **p, int *ms);

// The type services of `date` (cell8), `time` (cell8) and `datetime` (cell16).
void *cell8create(kvexecctx *ctx, void *c, void *obj, int mode);
void cell8delete(kvexecctx *ctx, void *c, void *obj, int mode);
void *cell16create(kvexecctx *ctx, void *c, void *obj, int mode);
void cell16delete(kvexecctx *ctx, void *c, void *obj, int mode);
int datecopy(kvexecctx *ctx, void *c, void *dst, void *src, int mode);
int timecopy(kvexecctx *ctx, void *c, void *dst, void *src, int mode);
int datetimecopy(kvexecctx *ctx, void *c, void *dst, void *src, int mode);
int datecompare(kvexecctx *ctx, void *c, void *a, void *b, int mode);
int timecompare(kvexecctx *ctx, void *c, void *a, void *b, int mode);
int datetimecompare(kvexecctx *ctx, void *c, void *a, void *b, int mode);
int datetostring(kvexecctx *ctx, void *c, void *obj, char *buf, int size, int mode);
int timetostring(kvexecctx *ctx, void *c, void *obj, char *buf, int size, int mode);
int datetimetostring(kvexecctx *ctx, void *c, void *obj, char *buf, int size, int mode);
int datefromstring(kvexecctx *ctx, void *c, void *obj, const char *s, int mode, const char **end);
int timefromstring(kvexecctx *ctx, void *c, void *obj, const char *s, int mode, const char **end);
int datetimefromstring(kvexecctx *ctx, void *c, void *obj, const char *s, int mode, const char **end);
// The answer of a compare service in `mode` to an order (negative, 0, positive): 1 or 0
// for the comparisons, -1, 0 or 1 for mode 0x6000, -13 for an unknown mode.
int syscmpanswer(int order, int mode);
// Order of two date words: -1, 0 or 1.
int dtcmpdate(uint32_t a, uint32_t b);

// Published entries 7 to 12.
int sysgettimeof(kvexecctx *ctx, void *c, void *t, int *h, int *m, int *s, int *ms);
int syssettimeof(kvexecctx *ctx, void *c, void *t, int h, int m, int s, int ms);
int sysgetdateof(kvexecctx *ctx, void *c, void *d, int *y, int *m, int *day);
int syssetdateof(kvexecctx *ctx, void *c, void *d, int y, int m, int day);
int sysgetdatetimeof(kvexecctx *ctx, void *c, void *dt, int *y, int *m, int *day, int *h, int *min, int *s, int *ms);
int syssetdatetimeof(kvexecctx *ctx, void *c, void *dt, int y, int m, int day, int h, int min, int s, int ms);

// Numbers as strtol and strtoul read them with 32-bit longs in the C locale: *end after
// the bytes used (s when none), *err 0 or 34 (out of range). Bases 0 and 2 to 36.
int32_t sysstrtol32(const char *s, const char **end, int base, int *err);
uint32_t sysstrtoul32(const char *s, const char **end, int base, int *err);
// strtod in the C locale.
double sysstrtod(const char *s, const char **end, int *err);
// kvsystem's white space: tab, line feed, vertical tab, form feed, carriage return, space.
inline bool sysisspace(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// The parse-context and text-area types.
void *parsectxcreate(kvexecctx *ctx, void *c, void *obj, int mode);
int parsectxtostring(kvexecctx *ctx, void *c, void *obj, char *buf, int size, int mode);
int parsectxcopy(kvexecctx *ctx, void *c, void *dst, void *src, int mode);
int areatostring(kvexecctx *ctx, void *c, void *obj, char *buf, int size, int mode);

// Quoted fields: the escape reader (qtype 0, 1, 3; others read as 0) and the CSV reader,
// from the opening quote at byte `at` of s (len bytes). *stop receives the byte offset
// where reading stopped, *out the new text (null for an empty field). Status 0 closed,
// 1 unterminated, -1 invalid escape, -10 no memory for the result.
int sysreadescaped(kvexecctx *ctx, syscontext *c, const char *s, int len, bool ascii, int at, int qtype, int *stop,
                   systext **out);
int sysreadcsv(kvexecctx *ctx, syscontext *c, const char *s, int len, bool ascii, int at, int *stop, systext **out);
// Stores (character index, byte offset) as t's cached position, when t has a cache slot.
void txtnotepos(syscontext *c, systext *t, int index, int byte);

// ---- The text: driver (txtdrv.cpp) ----

extern kviodrvop kTextDriverOps[];

// ---- Files, directory walks, environment and system information ----

// The thread's last operating-system error (an errno value): set by setoserror, by the
// module's own failing file calls and by the parameter routines; read by getoserror.
void syssetoserror(int code);
int sysgetoserror();
// The cell's key: made when the module is loaded, deleted when it is unloaded.
void sysoserrorstart();
void sysoserrorend();
// True when the host forbids the environment (restriction 0x40).
bool sysenvlocked();

// Result list of the walks and of the archive listings: texts holding names relative to
// the walk's base; the array grows by 64 entries.
struct sysreslist {
  kvexecctx *ctx;
  syscontext *c;
  int count;
  systext **items;
  int capacity;
};
// Adds a name of len bytes (its whole length when len < 1): 0, or 1 when memory fails.
int sysreslistadd(sysreslist *l, const char *name, int len);
// Sorts by name, case-insensitively with byte order breaking ties (walks) or byte-wise
// (archives), and drops every name identical to the one before it.
void sysreslistsort(sysreslist *l, bool ignorecase);
void sysreslistrelease(sysreslist *l);

// Expands a directory name (checked for writing) and creates it with its missing parents: 0 or -1.
int sysmakepath(kvexecctx *ctx, const char *name);

// Walk options; bit 31 makes the walk delete what it would list.
enum : int {
  kWalkRecurs = 0x1,
  kWalkNoDir = 0x2,
  kWalkRevOrd = 0x4,
  kWalkNoSort = 0x8,
  kWalkDirOnly = 0x10,
  kWalkDelete = static_cast<int>(0x80000000u),
};
// Lists (or deletes) the entries of dir matching the ';'-separated patterns: the number
// of names collected, or -1, -2 or -5 on failure.
int syswalkdir(sysreslist *l, int options, const char *dir, const char *patterns);

// Routines of the files, walks and environment sources, as the routine table names them;
// Text selects the form whose name arguments are texts.
namespace sysfiles {
template <bool Text>
int fdelete(kvexecctx *ctx, void *cv);
template <bool FromText, bool ToText>
int fcopy(kvexecctx *ctx, void *cv);
int fcopymodes(kvexecctx *ctx, void *cv);
template <bool FromText, bool ToText>
int fmove(kvexecctx *ctx, void *cv);
int getcwd(kvexecctx *ctx, void *cv);
int gettmpdir(kvexecctx *ctx, void *cv);
template <bool Text>
int makedir(kvexecctx *ctx, void *cv);
template <bool Text>
int makepathparents(kvexecctx *ctx, void *cv);
template <bool Text>
int makepath(kvexecctx *ctx, void *cv);
template <bool Text>
int removedir(kvexecctx *ctx, void *cv);
template <bool Text>
int getfstat(kvexecctx *ctx, void *cv);
template <bool Text>
int getfsize(kvexecctx *ctx, void *cv);
template <bool Text>
int getftime(kvexecctx *ctx, void *cv);
template <bool Text>
int setftime(kvexecctx *ctx, void *cv);
template <bool Text>
int ftouch(kvexecctx *ctx, void *cv);
int symlink(kvexecctx *ctx, void *cv);
template <bool Text>
int readlink(kvexecctx *ctx, void *cv);
int opentextname(kvexecctx *ctx, void *cv);
// Walks: the forms of findfiles by code, removefiles, pathmatch.
template <int Code>
int findfiles(kvexecctx *ctx, void *cv);
int removefiles(kvexecctx *ctx, void *cv);
int removefilesdefault(kvexecctx *ctx, void *cv);
template <bool PathText, bool PatternText>
int pathmatch(kvexecctx *ctx, void *cv);
// Environment, system information, waits, errors and module parameters.
int getsysstat(kvexecctx *ctx, void *cv);
int gettime(kvexecctx *ctx, void *cv);
template <bool Text>
int getenv(kvexecctx *ctx, void *cv);
template <bool Text>
int setenv(kvexecctx *ctx, void *cv);
int getsysinfo(kvexecctx *ctx, void *cv);
int getsysinfoall(kvexecctx *ctx, void *cv);
int sleep(kvexecctx *ctx, void *cv);
int getpathsep(kvexecctx *ctx, void *cv);
int getdirsep(kvexecctx *ctx, void *cv);
int setoserror(kvexecctx *ctx, void *cv);
int getoserror(kvexecctx *ctx, void *cv);
int getoserrmsg(kvexecctx *ctx, void *cv);
template <bool Text>
int getdsoparam(kvexecctx *ctx, void *cv);
// Name a string or text; the value's kind (3 string, 1 integer or boolean, 2 real) and
// whether a string value is a text.
template <bool NameText, int Kind, bool ValueText>
int setdsoparam(kvexecctx *ctx, void *cv);
}  // namespace sysfiles

// ---- Frame (sysframe.cpp) ----

void *sysreset(kvexecctx *ctx, void *c, int version);
int syschkversion(int version);
void sysversionof(int kind, int code, int *version);
int sysrestrict(int flags);
void sysunload();
int64_t sysmemuse(kvexecctx *ctx, void *c, int kind, void *obj);
int sysallowcount();
const char *sysallowentry(int n);

extern const kvdsofct kSysRoutines[];
extern const int kSysNbRoutines;
extern const kvsys_table kSysPublished;

#endif

/* Runtime exports of libkvda_rt used by the compiler library and by modules.
 * Plain C: records and functions. The host interface (KVDA*) is in kvda.h;
 * the module interface is in kvda_ni.h. Each area has its own section below;
 * add declarations only inside the section of your area. */
#ifndef KVDA_RT_H
#define KVDA_RT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "kvda_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Execution context of one run (or a temporary one); defined inside the runtime. */
typedef struct kvexecctx kvexecctx;

/* ---- Memory managers ---- */

/* Chunk of a memory manager: this header, then the data area. */
typedef struct kvmemchunk {
  struct kvmemchunk *prev; /* older chunk, null for the first */
  struct kvmemchunk *next; /* newer chunk, null for the current */
  char *freepos;           /* first unused byte of the data area */
  char *end;               /* one past the last byte of the chunk */
} kvmemchunk;

/* An arena. Embedded in its owner; it owns only its chunks. No lock: the owner
 * serialises every use. */
typedef struct kvmeman {
  kvmemchunk *first;   /* oldest chunk, null when the manager holds none */
  kvmemchunk *current; /* newest chunk, blocks are cut from it */
  void **smallfree;    /* ten list heads, size classes length/8 below 80 bytes */
  void *ring;          /* head of the ring of recycled blocks of 80 bytes or more */
  uint64_t chunksize;  /* at least 4096, a multiple of 8 */
  uint64_t flags;      /* KVMEM_ROUND | KVMEM_RECYCLE */
} kvmeman;

#define KVMEM_ROUND 1u   /* manager flag: sizes rounded up to 8 */
#define KVMEM_RECYCLE 2u /* manager flag: recycled blocks are reused */

#define KVMEM_KIND_PLAIN 0    /* sizes as given, nothing recycled */
#define KVMEM_KIND_RECYCLE 1  /* rounded, recycled */
#define KVMEM_KIND_RECYCLE2 2 /* same as kind 1 */
#define KVMEM_KIND_ROUND 3    /* rounded, nothing recycled */

#define KVALLOC_ZERO 1  /* kvallocmem: fill the block with zero bytes */
#define KVALLOC_QUIET 2 /* kvallocmem: null instead of the fatal message when memory runs out */

KAVRI_EXPORT void kvinitmeman(kvmeman *mm, uint64_t chunksize, int kind);
KAVRI_EXPORT void *kvallocmem(kvmeman *mm, uint64_t length, int flags);
KAVRI_EXPORT void kvrecyclemem(kvmeman *mm, void *block, uint64_t length);
KAVRI_EXPORT void kvfreemem(kvmeman *mm, void *address);
KAVRI_EXPORT void kvclearmeman(kvmeman *mm);
KAVRI_EXPORT void *kvchgmeman(kvmeman *to, kvmeman *from, void *block, uint64_t length);
KAVRI_EXPORT uint64_t kvsizememan(const kvmeman *mm);
KAVRI_EXPORT void *kvnextmemblk(kvmeman *mm, uint64_t *left);
KAVRI_EXPORT uint64_t kvcopymeman(kvexecctx *ctx, const kvmeman *mm, void *dest, uint64_t maxlen);
/* Writes the same contents to the context's current output stream: 0, or -1 when a
 * write fails. */
KAVRI_EXPORT int kvdumpmeman(kvexecctx *ctx, const kvmeman *mm);
KAVRI_EXPORT uint64_t kvemoffset(const kvmeman *mm, const void *address);

/* ---- Messages ---- */

/* Rows of the runtime message table, by index (the index order is an interface).
 * The name carries the printed number; the comment gives the text. */
enum kvmsgindex {
  KVMSG_1_INTERNAL_ERROR_FATAL = 0,              /* Internal error in `%s' (%s) */
  KVMSG_1_INTERNAL_ERROR_WRONG_TYPE_FATAL = 1,   /* Internal error in `%s' (wrong type) */
  KVMSG_2_GENERAL_ERROR = 2,                     /* General error in `%s' (%s) */
  KVMSG_2_GENERAL_ERROR_WRONG_TYPE = 3,          /* General error in `%s' (wrong type) */
  KVMSG_40_UNSUPPORTED_ENCODING_IGNORED = 4,     /* Unsupported encoding `%s' (ignored) */
  KVMSG_40_ENCODING_BINARY_STREAM_CANNOT = 5,    /* The encoding of a binary stream cannot be changed (ignored) */
  KVMSG_80_NOT_BIM_FILE = 6,                     /* `%s' is not a BIM file */
  KVMSG_81_UNKNOWN_TYPE_FILE = 7,                /* Unknown type for file `%s' */
  KVMSG_82_WRONG_BIM_FORMAT_VERSION = 8,         /* Wrong BIM format version (current:%d/required:%d) for file `%s' */
  KVMSG_83_BIM_FILE_CANNOT_LOAD = 9,             /* BIM file `%s' cannot be loaded */
  KVMSG_84_FILE_MODEL_CANNOT_RENAMED = 10,       /* File `%s': model cannot be renamed */
  KVMSG_85_TRAILING_DATA_END_FILE = 11,          /* Trailing data at end of file `%s' ignored */
  KVMSG_86_NO_MODULE_TYPE = 12,                  /* No module for type %d */
  KVMSG_87_USER_TYPE_DATA_CORRUPTED = 13,        /* User type data corrupted */
  KVMSG_88_BIM_FILE_CORRUPTED = 14,              /* BIM file `%s' corrupted */
  KVMSG_89_BIM_FILE_REQUIRING_UNSUPPORTED = 15,  /* BIM file `%s' requiring an unsupported feature */
  KVMSG_90_SIGNATURE_ERROR = 16,                 /* Signature error (%s) */
  KVMSG_91_SIGNATURE_VERIFICATION_ERROR = 17,    /* Signature verification error (%s) */
  KVMSG_92_ENCRYPTION_ERROR = 18,                /* Encryption error (%s) */
  KVMSG_93_DECRYPTION_ERROR = 19,                /* Decryption error (%s) */
  KVMSG_320_PACKAGE_NOT_FOUND = 20,              /* Package `%s' not found */
  KVMSG_323_PACKAGE_IMPORTED_SEVERAL_TIMES = 21, /* Package `%s' imported several times */
  KVMSG_302_SYMBOL_FROM_CANNOT_DEFINED = 22,     /* The symbol `%s' from `%s' cannot be defined (redefinition) */
  KVMSG_138_DEFINITION_RECORD_TYPE_NOT = 23,     /* The definition of record type `%s' is not complete */
  KVMSG_139_RECURSIVE_DECLARATION_RECORD_TYPE = 24, /* Recursive declaration of record type `%s' */
  KVMSG_1000_INCONSISTENT_RANGE = 25,               /* Inconsistent range */
  KVMSG_1008_WRONG_DIMENSION_REFERENCE = 26,        /* Wrong dimension reference */
  KVMSG_361_VERSION_NUMBER_TRUNCATED = 27,          /* Version number truncated (%s) */
  KVMSG_4_NOT_ENOUGH_MEMORY_FATAL = 28,             /* Not enough memory */
  KVMSG_4_NOT_ENOUGH_MEMORY = 29,                   /* Not enough memory */
  /* index 30 is unused */
  KVMSG_20_TOO_MANY_OPEN_FILES = 31,               /* Too many open files (loop in IO driver?) */
  KVMSG_21_CANNOT_OPEN_FILE_WRITING = 32,          /* I cannot open file `%s' for writing (%s) */
  KVMSG_22_CANNOT_OPEN_FILE_READING = 33,          /* I cannot open file `%s' for reading (%s) */
  KVMSG_23_ERROR_WRITING_FILE = 34,                /* Error when writing to the file `%s' (%s) */
  KVMSG_24_ERROR_READING_FROM_FILE = 35,           /* Error when reading from the file `%s' (%s) */
  KVMSG_25_UNFINISHED_STRING = 36,                 /* Unfinished string */
  KVMSG_26_IDENTIFIER_EXPECTED = 37,               /* Identifier expected */
  KVMSG_27_NUMBER_EXPECTED = 38,                   /* Number expected */
  KVMSG_28_DIGIT_EXPECTED_CONSTANT_EXPONENT = 39,  /* Digit expected for constant exponent */
  KVMSG_29_WRONG_FILE_DESCRIPTOR_NUMBER = 40,      /* Wrong file descriptor number for selection (%d) */
  KVMSG_30_DUPLICATE_LABEL_LINE_FILE = 41,         /* Duplicate label `%s' at line %d of file `%s' (ignored) */
  KVMSG_31_ERROR_READING_LABEL_LINECOL = 42,       /* Error when reading label `%s' at (%d,%d) of file `%s' */
  KVMSG_31_ERROR_READING_LABEL_LINE = 43,          /* Error when reading label `%s' at line %d of file `%s' */
  KVMSG_31_ERROR_READING_LABEL_POSITION = 44,      /* Error when reading label `%s' at position %lu of file `%s' */
  KVMSG_32_ERROR_WRITING_LABEL_FILE = 45,          /* Error when writing label `%s' at (%d,%d) of file `%s' */
  KVMSG_33_INITIALIZATION_FROM_FILE_FAILED = 46,   /* Initialization from file `%s' failed for: %s */
  KVMSG_33_INITIALIZATION_TO_FILE_FAILED = 47,     /* Initialization to file `%s' failed for: %s */
  KVMSG_34_CANNOT_FIND_IO_DRIVER = 48,             /* I cannot find IO driver `%s' */
  KVMSG_35_ERROR_CLOSING_FILE = 49,                /* Error when closing file `%s' (%s) */
  KVMSG_36_READ_ERROR = 50,                        /* Read error (%s) */
  KVMSG_37_INVALID_CHARACTER = 51,                 /* Invalid character */
  KVMSG_38_UNKNOWN_COMPILER_FLAG_IGNORED = 52,     /* Unknown compiler flag(s) `-%s' ignored */
  KVMSG_39_UNKNOWN_BIM_READER_FLAG = 53,           /* Unknown BIM reader flag(s) `-%s' ignored */
  KVMSG_50_UNKNOWN_INSTRUCTION_NUMBER_TYPE = 54,   /* Unknown instruction at %X (number %d type %d ptype %d param %d) */
  KVMSG_51_DIVISION_ZERO = 55,                     /* Division by zero */
  KVMSG_52_MATH_ERROR_PERFORMING_FUNCTION = 56,    /* Math error performing function `%s' */
  KVMSG_53_MISSING_PROCEDURE = 57,                 /* Missing procedure at %X */
  KVMSG_54_UNKNOWN_FUNCTION_CODE = 58,             /* Unknown function code %d */
  KVMSG_55_INVALID_SETTING_PARAMETER_IGNORED = 59, /* Invalid setting for parameter `%s' ignored */
  KVMSG_70_MODEL_NOT_EXIST = 60,                   /* Model `%s' does not exist */
  KVMSG_71_MODEL_NUMBER_NOT_EXIST = 61,            /* Model number %d does not exist */
  KVMSG_72_NOT_RUNNABLE_MODEL_MAIN = 62,           /* Not a runnable model (main procedure not found) */
  KVMSG_73_INVALID_PORTION_PARAMETER_STRING = 63,  /* Invalid portion of parameter string `%.*s' ignored */
  KVMSG_350_MODULE_NOT_FOUND = 64,                 /* Module `%s' not found */
  KVMSG_351_FILE_NOT_KAVRI_DSO = 65,               /* File `%s' is not a Kavri DSO */
  KVMSG_352_MODULE_REQUIRES_MORE_RECENT =
      66, /* Module `%s' requires a more recent version of Kavri (unsupported interface) */
  KVMSG_353_MODULE_DISABLED_RESTRICTIONS = 67, /* Module `%s' disabled by restrictions */
  KVMSG_354_ERROR_INITIALIZING_MODULE = 68,    /* Error when initializing module `%s' */
  KVMSG_355_WRONG_VERSION_MODULE_USING = 69,   /* Wrong version for module `%s' (using:%d.%d.%d/required:%d.%d.%d) */
  KVMSG_356_TRYING_RE_REGISTER_STATIC = 70,    /* Trying to re-register the static module `%s' */
  KVMSG_357_FUNCTION_CODE_NOT_FOUND = 71,      /* Function code %d not found in module `%s' */
  KVMSG_358_ERROR_RESETTING_MODULE = 72,       /* Error when resetting module `%s' */
  KVMSG_359_DRIVER_REJECTED = 73,              /* Driver `%s.%s' rejected (%s) */
  KVMSG_360_CONTROL_PARAMETER_UNKNOWN_SETTING = 74,    /* Control parameter `%s.%s' unknown (setting ignored) */
  KVMSG_362_OPERATING_SYSTEM_FAILED_LOAD = 75,         /* The operating system failed to load file `%s' (%s) */
  KVMSG_363_CONTROL_PARAMETER_CANNOT_INITIALIZED = 76, /* Control parameter `%s.%s' cannot be initialized with `%s' */
  KVMSG_363_MODEL_PARAMETER_CANNOT_INITIALIZED = 77,   /* Model parameter `%s' cannot be initialized with `%s' */
  KVMSG_1001_CONFLICTING_TYPES_SET_OPERATION = 78,     /* Conflicting types in set operation (%s) */
  KVMSG_1002_INDEX_OUT_RANGE = 79,                     /* An index is out of range */
  KVMSG_1003_TRYING_MODIFY_FINALIZED_OR = 80,          /* Trying to modify a finalized or fixed set */
  KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT = 81,  /* Trying to access an uninitialized object (%s) */
  KVMSG_1005_WRONG_TYPE = 82,                          /* Wrong type for ``%s'' */
  KVMSG_1006_NULL_REFERENCE = 83,                      /* Null reference (%s) */
  KVMSG_1007_NULL_DIMENSION_ARRAY = 84,                /* Null dimension for an array */
  KVMSG_1009_TOO_MANY_INITIALIZERS = 85,               /* Too many initializers */
  KVMSG_1010_TRYING_EXTEND_UNARY_CONSTRAINT = 86,      /* Trying to extend a unary constraint */
  KVMSG_1011_DENSE_ARRAY_TOO_BIG = 87,                 /* Dense array too big */
  KVMSG_1012_CORRUPTED_FORMAT_PRINTF = 88,             /* Corrupted format for `printf' */
  KVMSG_1013_INFEASIBLE_CONSTRAINT = 89,               /* Infeasible constraint */
  KVMSG_1014_CONFLICTING_TYPES_ARRAY_OPERATION = 90,   /* Conflicting types in array operation (%s) */
  KVMSG_1015_TRYING_MODIFY_CONSTANT_LIST = 91,         /* Trying to modify a constant list */
  KVMSG_1016_GET_ELEMENT_EMPTY_SET = 92,               /* Trying to get an element in an empty set */
  KVMSG_1017_GET_ELEMENT_EMPTY_LIST = 93,              /* Trying to get an element in an empty list */
  KVMSG_1018_INVALID_IDENTIFIER_PUBLISH = 94,          /* Invalid identifier `%s' for publish */
  KVMSG_1019_INVALID_SHARED_ENTITY_NULL = 95,          /* Invalid shared entity (NULL reference or invalid state) */
  KVMSG_1020_OPERATION_NOT_PERMITTED_SHARED = 96,      /* Operation not permitted on a shared entity (%s) */
  KVMSG_1021_TRYING_MODIFY_CONSTANT = 97,              /* Trying to modify a constant */
  KVMSG_1022_INCOMPATIBLE_VALUE_UNION_ASSIGNMENT = 98, /* Incompatible value in a union assignment */
  KVMSG_1023_TRYING_ACCESS_EMPTY_UNION = 99,           /* Trying to access an empty union entity */
  KVMSG_1024_INCOMPATIBLE_TYPE_UNION_REFERENCE = 100,  /* Incompatible type in union reference */
  KVMSG_1025_CONFLICTING_TYPES_LIST_OPERATION = 101,   /* Conflicting types in list operation (%s) */
  KVMSG_1026_INVALID_NUMBER_INDICES_ARRAY = 102,       /* Invalid number of indices for array reference (%d/%d) */
  KVMSG_1027_CONFLICTING_TYPES_ARRAY_REFERENCE = 103,  /* Conflicting types for array reference (index #%d) */
  KVMSG_1028_NO_NAME_ASSOCIATION = 104,                /* The type of this entity does not support name association */
  KVMSG_1100_EMPTY_PROBLEM = 105,                      /* Empty problem */
  KVMSG_1101_MIP_SOLVER_SPECIFICATION_NOT = 106,       /* MIP solver specification not valid */
  KVMSG_1103_TOO_MANY_MATRIX_COEFFICIENTS = 107,       /* Too many matrix coefficients */
  KVMSG_322_WRONG_VERSION_PACKAGE_USING = 108, /* Wrong version for package `%s' (using:%d.%d.%d/required:%d.%d.%d) */
  KVMSG_324_REQUIRED_SYMBOL_NOT_FOUND = 109,   /* Symbol `%s' required by `%s' could not be found */
  KVMSG_TABLE_SIZE = 110
};

/* Reports row `index` with printf-style values for its placeholders; returns the
 * output result (0 ok, negative on a failed write). A fatal row does not return. */
KAVRI_EXPORT int kverror(kvexecctx *ctx, int index, ...);
/* The same with a location text (" at line %d of `%s'") after the number. */
KAVRI_EXPORT int kverrorat(kvexecctx *ctx, const char *location, int index, va_list args);
/* Appends formatted text at *pos of buf (length len): 0 all appended, 1 cut or refused. */
KAVRI_EXPORT int kvbufprintf(char *buf, int len, int *pos, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
/* Length of the longest prefix of s[0..length) that ends on a UTF-8 character boundary,
 * cutting back at most one incomplete character. */
KAVRI_EXPORT size_t kvutf8cut(const char *s, size_t length);
/* The text as a message shows it: bytes below 0x20 (tab excepted) and 0x7f as \xNN, so
 * that names and values quoted in messages cannot move the terminal or forge lines.
 * Writes what fits in out (size bytes, zero-terminated, never half an escape) and
 * returns the length of the whole shown text. Every message path calls it. */
KAVRI_EXPORT size_t kvmsgescape(char *out, size_t size, const char *text);

/* ---- Lexicons and dictionaries ---- */

/* Lexicons intern strings: equal texts share one pointer, with the text's 32-bit
 * hash stored just in front of its first character. Each lexicon has its own
 * lock; a frozen table is searched without it. */
typedef struct kvlexentry kvlexentry;

typedef struct kvlexicon {
  kvmeman mm;               /* kind 1, chunks of 4096; the record is its first block */
  void *presmark;           /* free position when frozen, null before */
  kvlexentry **presbuckets; /* frozen table (a child's points into its parent) */
  kvlexentry **buckets;     /* table that takes new strings */
  int presnbuckets;
  int nbuckets; /* power of two, at least 128 */
  int nstrings; /* strings in the own table */
  int refcount;
  union {
    unsigned char bytes[40];
    long long align;
  } lock; /* the lexicon's lock, managed inside the runtime */
} kvlexicon;

/* Entry of a dictionary: one declaration of a name at a scope level. */
typedef struct kvhte {
  const char *name; /* interned in the dictionary's lexicon */
  int16_t level;    /* scope level; -1 preserved */
  int16_t did;      /* id of the dictionary holding it */
  uint32_t type;    /* type word, the users' */
  union {
    void *ptr;
    int64_t i;
    double r;
  } value;                 /* the users' */
  struct kvhte *next_same; /* entry of the same name that this one shadows */
  struct kvhte *next;      /* bucket chain, highest level first */
} kvhte;

/* Dictionary: names to entries ordered by scope level, in its lexicon's memory.
 * No lock: one thread at a time uses it. */
typedef struct kvdico {
  kvlexicon *lexicon;
  int nbuckets; /* power of two, at least 16 */
  int nentries;
  int16_t did;
  kvhte **buckets;
  int growat; /* bucket count + 1 */
  int presnbuckets;
  kvhte **presbuckets; /* null when never preserved */
} kvdico;

#ifdef __cplusplus
static_assert(sizeof(kvhte) == 40 && offsetof(kvhte, value) == 16, "dictionary entry");
static_assert(sizeof(kvdico) == 48 && offsetof(kvdico, buckets) == 24, "dictionary record");
#else
_Static_assert(sizeof(kvhte) == 40 && offsetof(kvhte, value) == 16, "dictionary entry");
_Static_assert(sizeof(kvdico) == 48 && offsetof(kvdico, buckets) == 24, "dictionary record");
#endif

#define KVDICO_FINDONLY (-258) /* lookup level: never create */

KAVRI_EXPORT kvlexicon *kvnewlexicon(int size, kvlexicon *parent);
KAVRI_EXPORT const char *kvregstringl(kvlexicon *lex, const char *text, size_t length);
KAVRI_EXPORT const char *kvregstring(kvlexicon *lex, const char *text);
KAVRI_EXPORT const char *kvteststringl(kvlexicon *lex, const char *text, size_t length);
KAVRI_EXPORT const char *kvstrcat(kvlexicon *lex, const char *a, const char *b);
KAVRI_EXPORT const char *kvstrdif(kvlexicon *lex, const char *text, const char *suffix);
KAVRI_EXPORT int kvlexsetpres(kvlexicon *lex);
KAVRI_EXPORT void kvlexreset(kvlexicon *lex);
KAVRI_EXPORT void kvdellexicon(kvlexicon *lex);
KAVRI_EXPORT size_t kvlexsize(kvlexicon *lex);
/* Bytes a string takes in a lexicon; has the shape of a size service. */
KAVRI_EXPORT int64_t kvlexentsize(kvlexicon *lex, void *unused, const char *text, int unused2);

KAVRI_EXPORT kvdico *kvnewdico(kvlexicon *lex, int size, int did);
KAVRI_EXPORT kvhte *kvfindrstring(kvdico *dico, const char *name, int level);
KAVRI_EXPORT kvhte *kvfindstring(kvdico *dico, const char *text, int level);
KAVRI_EXPORT kvhte *kvfindstringl(kvdico *dico, const char *text, size_t length, int level);
KAVRI_EXPORT kvhte *kvduphtentry(kvdico *dico, kvhte *entry, int level);
KAVRI_EXPORT void kvchlevhte(kvdico *dico, kvhte *entry, int level);
KAVRI_EXPORT void kvchdicohte(kvdico *from, kvhte *entry, kvdico *to, int level);
KAVRI_EXPORT void kvclearlevel(kvdico *dico, int level);
KAVRI_EXPORT void kvdicosetpres(kvdico *dico);
KAVRI_EXPORT void kvdicoreset(kvdico *dico);
KAVRI_EXPORT void kvdeldico(kvdico *dico);
/* Entry count; fills `out` with up to `max` entries when max > 0. */
KAVRI_EXPORT int kvgetallhtes(kvdico *dico, kvhte **out, int max);
/* Next entry after `prev`; start with prev null (or *bucket outside the table). */
KAVRI_EXPORT kvhte *kvgetnexthte(kvdico *dico, int *bucket, kvhte *prev);

/* ---- Hash maps ---- */

/* Hash map from an unsigned 64-bit key to a pointer, entirely in memory
 * managers. No lock: its user serialises access. */
typedef struct kvhmentry {
  uint64_t key;
  void *value;
  struct kvhmentry *next; /* chain; new entries go to the front */
} kvhmentry;

typedef struct kvhashmap {
  kvmeman *bucketmm; /* bucket arrays come from here */
  kvmeman *entrymm;  /* entries and the record itself */
  int nentries;
  int nbuckets;        /* power of two, at least 16 */
  kvhmentry **buckets; /* null until the first operation that may insert */
} kvhashmap;

#ifdef __cplusplus
static_assert(sizeof(kvhmentry) == 24, "entry: three words");
static_assert(sizeof(kvhashmap) == 32 && offsetof(kvhashmap, buckets) == 24, "hash map record");
#else
_Static_assert(sizeof(kvhmentry) == 24, "entry: three words");
_Static_assert(sizeof(kvhashmap) == 32 && offsetof(kvhashmap, buckets) == 24, "hash map record");
#endif

/* Modes of kvhmset; kvhmfind creates the entry unless the mode is KVHM_UPDATE. */
#define KVHM_SET 0      /* set or insert; gives the value */
#define KVHM_REMOVE 1   /* remove; gives the old value or null */
#define KVHM_GETORADD 2 /* existing value, else insert the given one */
#define KVHM_UPDATE 3   /* replace only when present; null when absent */

/* Enumeration callback: 0 go on, -1 remove this entry, other values stop. */
typedef int (*kvhmenumfn)(void *data, int index, uint64_t key, void *value);

KAVRI_EXPORT kvhashmap *kvhmnew(kvmeman *mm, unsigned int size);
KAVRI_EXPORT kvhashmap *kvhmnew_ctx(kvexecctx *ctx, unsigned int size);
KAVRI_EXPORT void *kvhmset(kvhashmap *map, uint64_t key, void *value, int mode);
KAVRI_EXPORT void **kvhmfind(kvhashmap *map, uint64_t key, int mode);
KAVRI_EXPORT void *kvhmget(const kvhashmap *map, uint64_t key);
KAVRI_EXPORT int kvhmdel(kvhashmap *map);
/* Remaining entry count, or -1 when the callback stopped the walk. */
KAVRI_EXPORT int kvhmenum(kvhashmap *map, void *data, kvhmenumfn fn);
/* Copies up to `max` pairs into the arrays given; returns the entry count. */
KAVRI_EXPORT int kvhmdump(const kvhashmap *map, uint64_t *keys, void **values, unsigned int max);

/* ---- Number text and formatted output ---- */

/* ---- Coded blocks ---- */

/* Decodes one coded block from the current input stream of ctx into out, the table
 * masked by key (keylen bytes; null or 0: no mask). Returns outlen when the block
 * delivered that many bytes, -1 otherwise. */
KAVRI_EXPORT int kvblkdecode(kvexecctx *ctx, void *out, int outlen, const void *key, int keylen);

/* ---- Streams ---- */

typedef struct kvstream kvstream;
typedef struct kvstreamset kvstreamset;
typedef struct kviodrv kviodrv;
struct kvlexicon;

/* Internal stream flags beside the F_* modes of kvda_const.h. */
#define KVST_TOPLEVEL 0x1000  /* opened at nesting depth 1: selectable by number */
#define KVST_QUIETOPEN 0x2000 /* no message when the open fails */
#define KVST_OWNNAME 0x4000   /* the stream holds a private copy of its name */
#define KVST_FORCE 0x8000     /* kvclosefile: close a standard stream too */

/* Encoding word of kvparsenc: bits 0-15 the encoding id (KVENC_NONE: none named). */
#define KVENC_NONE 0x7fff
#define KVENC_IDMASK 0xffff
#define KVENC_STRICT 0x10000
#define KVENC_UNIX 0x20000
#define KVENC_DOS 0x40000
#define KVENC_BOM 0x80000
#define KVENC_NOBOM 0x100000

/* Opens a stream by name: its number, or -1. */
KAVRI_EXPORT int kvopenfile(kvexecctx *ctx, int mode, const char *name);
/* Closes the current stream of a kind (0 input, output kinds, F_ERROR; + KVST_FORCE). */
KAVRI_EXPORT int kvclosefile(kvexecctx *ctx, int which);
/* Makes an open top-level stream current by number: the number, or -1. */
KAVRI_EXPORT int kvselect_file(kvexecctx *ctx, int number);
/* Parses an "enc:" prefix: 0 ok, 1 error (text in err when errlen > 0). */
KAVRI_EXPORT int kvparsenc(const char *name, int *enc, const char **rest, char *err, int errlen);
/* Encoding id of a current stream, -1 for a binary stream (or none). */
KAVRI_EXPORT int kvgetenc(kvexecctx *ctx, int which);
/* 0 ok, -1 unknown encoding, -2 binary stream, -3 failure (or no such stream). */
KAVRI_EXPORT int kvsetenc(kvexecctx *ctx, int which, const char *encname);
/* Number of a current stream with its flags, location and names; -2 no such stream. */
KAVRI_EXPORT int kvgetstreaminfo(kvexecctx *ctx, int *which, unsigned *line, int *column, const char **drvname,
                                 const char **name);
/* Stores a driver's explanation of its failure (null empties it). */
KAVRI_EXPORT void kvsetioerr(kvexecctx *ctx, const char *text);

/* Token codes of the token readers. */
#define KVTOK_ERROR 258 /* reported by the reader */
#define KVTOK_EOL 259
#define KVTOK_GE 270
#define KVTOK_EQ 271
#define KVTOK_LE 272
#define KVTOK_NE 273
#define KVTOK_ASSIGN 283
#define KVTOK_ADDASSIGN 284
#define KVTOK_SUBASSIGN 285
#define KVTOK_DCOLON 288
#define KVTOK_ARROW 289
#define KVTOK_INT 291
#define KVTOK_REAL 292
#define KVTOK_STRING 293
#define KVTOK_IDENT 307
#define KVTOK_WIDECHAR 999 /* a character whose code point is 192 or more */

/* Character classes of kvctype, indexed by a byte value plus 128. */
#define KVCT_ALPHA 0x01
#define KVCT_DIGIT 0x02
#define KVCT_XDIGIT 0x04
#define KVCT_SPACE 0x08
#define KVCT_ALNUM 0x10
#define KVCT_PRINT 0x20 /* ordinary printable: not ", ', \ or a control character */
#define KVCT_NAME 0x40  /* letters, digits, + - . _ */
KAVRI_EXPORT extern const unsigned char kvctype[384];
#define KVCTYPE(c) (kvctype[(int)(c) + 128])

KAVRI_EXPORT int kvnextchar(kvexecctx *ctx);
KAVRI_EXPORT int kvread_char(kvexecctx *ctx, int *next);
KAVRI_EXPORT int kvread_bytes(kvexecctx *ctx, void *dst, unsigned length);
KAVRI_EXPORT int kvfgetsl(kvexecctx *ctx, char *buffer, int length);
KAVRI_EXPORT int kvskipline(kvexecctx *ctx);
KAVRI_EXPORT int kvskip_bytes(kvexecctx *ctx, int n, int ignored, void *drvvalue);
KAVRI_EXPORT int kvfeof(kvexecctx *ctx);
KAVRI_EXPORT int kvread_number(kvexecctx *ctx, int *integer, double *real, int quiet);
KAVRI_EXPORT int kvread_string(kvexecctx *ctx, struct kvlexicon *lex, const char **text);
KAVRI_EXPORT int kvread_ident(kvexecctx *ctx, struct kvlexicon *lex, const char **name);
KAVRI_EXPORT int kvread_symbol(kvexecctx *ctx, int *code);
KAVRI_EXPORT int kvwrite_bytes(kvexecctx *ctx, const void *data, int length);
KAVRI_EXPORT int kvwrite_flush(kvexecctx *ctx);
KAVRI_EXPORT int kvgetstreambuf(kvexecctx *ctx, int which, int *count, char **data);

/* The runtime's printf on the current output (kvprintf) or the error stream; the result
 * is the formatted writer's (bytes added, -1 on failure). */
KAVRI_EXPORT int kvprintf(kvexecctx *ctx, const char *format, ...);
KAVRI_EXPORT int kvdispmsg(kvexecctx *ctx, const char *format, ...);
KAVRI_EXPORT void kvnidispmsg(kvexecctx *ctx, const char *format, ...);

/* ---- Dates and files ---- */

/* Gives a file name a default extension, in place (the caller leaves room): a name
 * without one gets "." and the extension; with replace set, an existing one is
 * replaced (or removed with ""). Stream names with a driver are left alone. */
KAVRI_EXPORT char *kvnormfname(char *name, const char *extension, int replace);

/* ---- BIM driver ---- */

struct kvdsorec;
struct kvbimfile;

/* Opens a module by name, loading it from the module search path when needed, and
 * adds one reference; *version 0 accepts any version and receives the module's.
 * Null when it cannot be found, loaded or accepted (reported). */
KAVRI_EXPORT struct kvdsorec *kvopendso(kvexecctx *ctx, const char *name, int *version);
/* Gives back one reference of a loaded module; unknown names are ignored. */
KAVRI_EXPORT void kvclosedso(const char *name);
/* What the compiler reads of a module it opened: the description table its entry point
 * returned, and the value of its service `code` (KVDSO_SVC_*), null when it has none. */
struct kvdsointer;
KAVRI_EXPORT struct kvdsointer *kvdsotableof(const struct kvdsorec *module);
KAVRI_EXPORT void *kvdsoserviceof(const struct kvdsorec *module, int code);
/* Idle-module clean-up: a module without references is timed at its first clean-up and
 * unloaded by the first one after its delay, unless it is never to be unloaded.
 * Callers hold the main lock (model loads and unloads, compilations). */
KAVRI_EXPORT void kvcleanupdso(void);

/* Makes a BIM file state known to the "!bim" driver and writes its stream name
 * ("!bim:0x...", at most 32 bytes with the end) into name: 0, or -1 when it does not
 * fit. The name opens the record once: the open takes it out of the registry. */
KAVRI_EXPORT int kvbim_register(struct kvbimfile *bf, char *name, int size);
/* Forgets a registered record that was never opened (nothing for others). */
KAVRI_EXPORT void kvbim_unregister(struct kvbimfile *bf);
/* Bytes of a BIM file, read with the same right as the "!bim" driver's open of it (a file
 * directly in a module directory is readable under restrictions): -1 when refused. */
KAVRI_EXPORT int64_t kvbim_filesize(kvexecctx *ctx, const char *path);
/* The BIM extension bridge: mask, signing and encryption steps of a BIM file (op 0 to
 * 13). Failures store a message text in *err. */
KAVRI_EXPORT int kvbim_extn(kvexecctx *ctx, struct kvbimfile *bf, int op, void *arg, int number, int *result,
                            char **err);

/* ---- Arrays ---- */

struct kvarray;
struct kvset;
union kvvalue;

/* Cell access through the array's methods. kvarrfindcell: the place of a cell for
 * writing (the value slot, or the element object), null after a message.
 * kvarrgetcell: the cell's value; 0, 11 after a message, 1 refused. */
KAVRI_EXPORT void *kvarrfindcell(kvexecctx *ctx, struct kvarray *a, const int *tuple);
KAVRI_EXPORT int kvarrgetcell(kvexecctx *ctx, struct kvarray *a, const int *tuple, union kvvalue *value);
/* A new array over one set per dimension, or null after a message. */
KAVRI_EXPORT struct kvarray *kvnewarray(kvexecctx *ctx, int type, int nbdim, struct kvset **sets);
/* Drops one reference; the last releases the array. */
KAVRI_EXPORT void kvdelrefarr(kvexecctx *ctx, struct kvarray *a);
/* Stores a value with the element type's width: 0; 2 for object elements (the cell's
 * object is written back into *value); 1 when the cell cannot be had. */
KAVRI_EXPORT int kvsetarrval(kvexecctx *ctx, struct kvarray *a, const int *tuple, union kvvalue *value);
/* 0 stored; 1 when the cell cannot be had or the element type differs. */
KAVRI_EXPORT int kvsetarrint(kvexecctx *ctx, struct kvarray *a, const int *tuple, int value);
KAVRI_EXPORT int kvsetarrreal(kvexecctx *ctx, struct kvarray *a, const int *tuple, double value);
KAVRI_EXPORT int kvsetarrbool(kvexecctx *ctx, struct kvarray *a, const int *tuple, int value);
/* Strings: the interned text as given; user types: through their fromstring service. */
KAVRI_EXPORT int kvsetarrstr(kvexecctx *ctx, struct kvarray *a, const int *tuple, const char *text);
/* Removes one cell (all cells for a null tuple): 0, or 1 for a shared array. */
KAVRI_EXPORT int kvdelarrcell(kvexecctx *ctx, struct kvarray *a, const int *tuple);
/* Drops a hashmap array's sorted key list: 1 when it had one, 0 not, -1 not a hashmap. */
KAVRI_EXPORT int kvdroparrhash(kvexecctx *ctx, struct kvarray *a);
/* 1 when the cell exists, else 0. */
KAVRI_EXPORT int kvexistsarrcell(struct kvarray *a, const int *tuple);
/* Bulk initialisation bracket: writes in between are collected and reads refused.
 * kvbeginarrinit: 0, or 11 after a message; kvendarrinit: the fill's status, or 11. */
KAVRI_EXPORT int kvbeginarrinit(kvexecctx *ctx, struct kvarray *a);
KAVRI_EXPORT int kvendarrinit(kvexecctx *ctx, struct kvarray *a, int status);
/* Next tuple after *tuple with the dimensions whose mask bit is clear kept; chain
 * orders the free dimensions (chain[nbdim] advances first, chain[d] when d wraps, -1
 * ends). Sparse arrays give existing cells only. 0, or 1 at the end. */
KAVRI_EXPORT int kvnextarrndx(struct kvarray *a, int *tuple, int mask, const int *chain);
/* Shares (context given) or unshares (null) a shareable array: 0, or 1 on failure. */
KAVRI_EXPORT int kvsetarrshare(kvexecctx *ctx, struct kvarray *a);

/* ---- Built-in drivers and file operations ---- */

/* Files by stream name, through the driver that serves the name. kvfcopy: 0 ok,
 * 1 source not opened, 2 target not opened, 3 copy or close failed (silent). */
KAVRI_EXPORT int kvfcopy(kvexecctx *ctx, const char *from, const char *to);
/* 0 ok, 1 bad name or no driver, 4 the driver cannot delete, else the driver's result. */
KAVRI_EXPORT int kvfremove(kvexecctx *ctx, const char *name);
/* Size in bytes, -1 unknown. */
KAVRI_EXPORT int64_t kvfsize(kvexecctx *ctx, const char *name);
/* The driver's move when both names have the same driver, else copy then remove:
 * 0 ok, 1 bad source, else the copy's, the driver's or the removal's result. */
KAVRI_EXPORT int kvfmove(kvexecctx *ctx, const char *from, const char *to);

/* Memory-block descriptor of the mem driver; defined in kvda.h. */
typedef struct kvmemblkdesc kvmemblkdesc;
/* Computes and stores the descriptor's token (an empty descriptor gets 0) and registers
 * an empty descriptor: a model may name an empty one ("mem:&ADDR") only while it is
 * registered. Filling it (a close) or freeing it (KVDAfreememblk, delete) ends that. */
KAVRI_EXPORT void kvsetupmemblk(kvmemblkdesc *desc);

/* ---- End of built-in drivers and file operations ---- */

/* ---- Lists, records and unions ---- */

/* 32-bit hash of a byte string continuing from a seed (records and unions use 0). */
KAVRI_EXPORT int kvhashbytes(void *ignored, int seed, const void *data, size_t length);
/* Next number in (0, 1) of the running model's generator (the runtime's for a null
 * context), reseeded first when seed is not 0. */
KAVRI_EXPORT double kvrandom(kvexecctx *ctx, int seed);
KAVRI_EXPORT double kvgetrandom(kvexecctx *ctx);
/* A new interned identifier "muid<run>_<count>" that the model's lexicon did not hold. */
KAVRI_EXPORT const char *kvnewmuid(kvexecctx *ctx);
/* Interning in the lexicon of the context's model. */
KAVRI_EXPORT const char *kvctxregstring(kvexecctx *ctx, const char *text);
KAVRI_EXPORT const char *kvctxregstringl(kvexecctx *ctx, const char *text, size_t length);

/* ---- End of lists, records and unions ---- */

/* ---- Main lock and runtime globals ---- */

/* Host function called by a fatal runtime message before the process ends. */
typedef void (*kvexithook)(int number, const char *text);

/* Node of the module search path (flags bit 0: skipped by the module search) and of
 * the read-write and read-only path lists (text stored right behind the node). */
typedef struct kvpathnode {
  char *dir;
  int flags;
  struct kvpathnode *next;
} kvpathnode;

struct kvmodel;
struct kvdsorec;
struct kviodrv;
struct nlsdomain;

/* Runtime globals; all zero while the library is not started. The compiler library
 * reads this record: the field order is fixed. */
typedef struct kvintdefsrec {
  kvmeman mm;                  /* global memory: module and driver records, path nodes */
  struct kvmodel *models;      /* first loaded model */
  struct kvdsorec *modules;    /* first loaded module; new ones at the head */
  struct kviodrv *drivers;     /* first registered I/O driver */
  int32_t autounload;          /* automatic unloading of idle modules */
  int32_t restrictions;        /* KVRESTR_* bits, set once by KVDAsetrestrictions */
  int32_t initcount;           /* KVDAinit calls not yet matched by KVDAfinish */
  kvpathnode *dsopath;         /* module search path */
  kvpathnode *rwpath;          /* from KAVRI_RWPATH */
  kvpathnode *ropath;          /* from KAVRI_ROPATH */
  struct nlsdomain *msgdomain; /* "kavri_rt": runtime messages */
  struct nlsdomain *mcdomain;  /* "kavri_mc": compiler messages */
  char *localedir;             /* heap; null when unset */
  kvexecctx *trustedctx;       /* reads never restricted; (kvexecctx *)1 means none */
  char *dsopathtext;           /* heap text the dsopath nodes point into */
  uint64_t dsopathmax;         /* longest module directory */
  char *bimprefix;             /* heap; default BIM prefix */
  int32_t dsopathcount;
  int32_t sdmax;     /* call-stack levels printed after a run-time error */
  kvexithook onexit; /* called by a fatal message before the process ends */
} kvintdefsrec;

KAVRI_EXPORT extern kvintdefsrec kvintdefs;

/* The main runtime lock: one re-entrant lock. */
KAVRI_EXPORT void kv_dblock(void);
KAVRI_EXPORT void kv_dbunlock(void);

/* The BIM prefix in force for a context: its control parameter bimprefix, else the
 * prefix recorded in its model, else the default prefix (null context: the default). */
KAVRI_EXPORT const char *kvgetbimprefix_ctx(kvexecctx *ctx);
/* Splits a prefix text at every "||": pieces start after their leading blanks, a
 * single bar stays in a piece, empty pieces are dropped. The pieces are stored one
 * after the other, each ended by a zero byte, in one block of mem (*pieces; null when
 * none); *maxlen receives the longest length. Returns the number of pieces. */
KAVRI_EXPORT int kvsplitbimpfx(const char *text, kvmeman *mem, char **pieces, size_t *maxlen);
/* Opens one candidate file of a package search: nonzero when it opened. */
typedef int (*kvpkgopenfn)(const char *path, void *data);
/* Finds a package file, for the loader and the compiler alike: the file name is the
 * package name with ".bim" added when it has no extension, tried after each prefix of
 * the prefix text (split as kvsplitbimpfx does), then in each directory of the module
 * search path, in that order; open(path, data) tries one. 0 when one opened, else -1. */
KAVRI_EXPORT int kvfindpackage(const char *prefixtext, const char *name, kvpkgopenfn open, void *data);

/* ---- Control parameters ---- */

/* Number of the runtime control parameter with that exact name, its type word (base
 * type | 0x1000 read-only or 0x3000 read-write) in *type; -1 when none. The compiler
 * reads it to type a parameter name of a source. */
KAVRI_EXPORT int kvfindvimapar(const char *name, int *type);

/* ---- MD5 digest ---- */

/* MD5 (RFC 1321), incremental: the words A, B, C, D, the bit count and a partial
 * block. For checksums and digests that the system's formats and dialogues fix (BIM
 * trailers, the remote-instance login); not for new security uses. */
typedef struct kvmd5ctx {
  uint32_t state[4];
  uint64_t bits;
  unsigned char block[64];
} kvmd5ctx;

enum { KV_MD5_SIZE = 16 };

KAVRI_EXPORT void kvmd5_init(kvmd5ctx *ctx);
KAVRI_EXPORT void kvmd5_update(kvmd5ctx *ctx, const void *data, size_t length);
/* Pads, appends the length and writes the 16-byte digest. ctx must be restarted after. */
KAVRI_EXPORT void kvmd5_final(kvmd5ctx *ctx, uint8_t digest[KV_MD5_SIZE]);

#ifdef __cplusplus
}
#endif

#endif

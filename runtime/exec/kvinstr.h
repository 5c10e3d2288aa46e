/* The virtual machine's instruction set: the one description of compiled code that the
 * code generator (which writes it) and the interpreter (which runs it) share. Instruction
 * words, code bytes, mathematical function codes, control-parameter numbers, routine
 * headers, inline data blocks, line markers and field-access words are built and read
 * only through the helpers below; nobody else shifts these bits.
 * Also here by reference: internal-function numbers (kvifuncs.h) and statuses (KV_ST_* in
 * kvda_const.h). Not for: BIM file fields, flags or salts (bimdefs.h).
 *
 * Instruction word, little-endian in the code array:
 *   bits 0-1   type     operand type: 0 none, 1 pointer, 2 integer, 3 real
 *   bits 2-7   number   operation number; type and number together are the code byte
 *   bits 8-9   ptype    following operand words: 0 none, 1 data reference (or module-routine
 *                       index), 2 immediate or code address, 3 two words of a real, low first
 *   bit 10     flag     routine headers only
 *   bits 11-15 stack    net change of the operand stack in slots, plus 30; never read by the
 *                       interpreter
 *   bits 16-31 param    unsigned 16-bit parameter
 * A code address is a word index into the code array. A jump operand designates the word
 * before the target instruction; a call operand designates the routine header's word 0. */
#ifndef KAVRI_KVINSTR_H
#define KAVRI_KVINSTR_H

#include <cstdint>

#include "kvda_const.h"
#include "runtime/exec/kvifuncs.h"

/* ---- Instruction word ---- */

enum : uint32_t {
  KVI_TYPE_NONE = 0,
  KVI_TYPE_PTR = 1,
  KVI_TYPE_INT = 2,
  KVI_TYPE_REAL = 3,
};

enum : uint32_t {
  KVI_PTYPE_NONE = 0,
  KVI_PTYPE_REF = 1,  /* one word: data-reference index (module-routine index for modcall) */
  KVI_PTYPE_IMM = 2,  /* one word: immediate integer or code address */
  KVI_PTYPE_REAL = 3, /* two words: a double, low word first */
};

inline constexpr int KVI_STACK_BIAS = 30; /* stack field = change + 30 */
inline constexpr int KVI_STACK_MIN = -30; /* smallest change one field holds */
inline constexpr int KVI_STACK_MAX = 1;   /* largest change the compiler may record */

constexpr uint32_t kvi_code(uint32_t w) { return w & 0xffu; } /* the code byte */
constexpr uint32_t kvi_type(uint32_t w) { return w & 0x3u; }
constexpr uint32_t kvi_number(uint32_t w) { return (w >> 2) & 0x3fu; }
constexpr uint32_t kvi_ptype(uint32_t w) { return (w >> 8) & 0x3u; }
constexpr uint32_t kvi_flag(uint32_t w) { return (w >> 10) & 0x1u; }
constexpr int kvi_stack(uint32_t w) { return static_cast<int>((w >> 11) & 0x1fu) - KVI_STACK_BIAS; }
constexpr uint32_t kvi_param(uint32_t w) { return w >> 16; }

/* An instruction word from its fields; `stack` is the net change (-30..1). */
constexpr uint32_t kvi_make(uint32_t code, uint32_t ptype = 0, uint32_t param = 0, int stack = 0) {
  return (code & 0xffu) | (ptype & 0x3u) << 8 | static_cast<uint32_t>(stack + KVI_STACK_BIAS) << 11 |
         (param & 0xffffu) << 16;
}
/* The word with its stack field replaced by `stack`. */
constexpr uint32_t kvi_setstack(uint32_t w, int stack) {
  return (w & ~(0x1fu << 11)) | static_cast<uint32_t>(stack + KVI_STACK_BIAS) << 11;
}
/* Records a net stack change on an instruction word. A change below -30 does not fit
 * one field: the word gets -30 and a filler no-operation word follows, whose field takes
 * the rest, or, when the rest is below -30 too, -30 with the count still missing in its
 * param (-45: -30 and -15; -70: -30 and -30 with param 10). Returns the number of
 * filler words written to *filler (0 or 1). */
constexpr int kvi_stackchange(uint32_t *w, int change, uint32_t *filler) {
  if (change >= KVI_STACK_MIN) {
    *w = kvi_setstack(*w, change);
    return 0;
  }
  *w = kvi_setstack(*w, KVI_STACK_MIN);
  int rest = change - KVI_STACK_MIN;
  *filler = rest >= KVI_STACK_MIN ? kvi_make(0, 0, 0, rest)
                                  : kvi_make(0, 0, static_cast<uint32_t>(2 * KVI_STACK_MIN - change), KVI_STACK_MIN);
  return 1;
}
/* The net change that an instruction word and a following filler word record. */
constexpr int kvi_recordedchange(uint32_t w, const uint32_t *next) {
  int change = kvi_stack(w);
  if (change == KVI_STACK_MIN && next && kvi_code(*next) == 0)
    change += kvi_stack(*next) - static_cast<int>(kvi_stack(*next) == KVI_STACK_MIN ? kvi_param(*next) : 0);
  return change;
}

/* The word with its param replaced. */
constexpr uint32_t kvi_setparam(uint32_t w, uint32_t param) { return (w & 0xffffu) | (param & 0xffffu) << 16; }

/* Operand words that follow a word, by its ptype (the file's walkers use this); the field-
 * access operations (numbers 14 and 15) never have operand words, whatever ptype says. */
constexpr int kvi_operands(uint32_t w) {
  uint32_t n = kvi_number(w);
  if (n == 14 || n == 15) return 0;
  uint32_t p = kvi_ptype(w);
  return p == 3 ? 2 : p != 0 ? 1 : 0;
}

/* The double of a ptype-3 operand (low word first), and its two words. */
inline double kvi_real(const uint32_t *op) {
  uint64_t bits = static_cast<uint64_t>(op[0]) | static_cast<uint64_t>(op[1]) << 32;
  double r;
  __builtin_memcpy(&r, &bits, sizeof r);
  return r;
}
inline void kvi_realwords(double r, uint32_t *op) {
  uint64_t bits;
  __builtin_memcpy(&bits, &r, sizeof bits);
  op[0] = static_cast<uint32_t>(bits);
  op[1] = static_cast<uint32_t>(bits >> 32);
}

/* ---- Code bytes (number * 4 + type). Stack effect in slots after the colon. ---- */

enum kvopcode : uint32_t {
  KVOP_NOP = 0,         /* no operation; also the filler word of a large stack change: 0 */
  KVOP_LINE = 2,        /* op line-table index; line marker, param bit 0 breakpoint: 0 */
  KVOP_CALL = 4,        /* op header address; call a routine of the same code block: callee's */
  KVOP_RET = 8,         /* return without result: arguments removed */
  KVOP_RETP = 9,        /* return the top pointer in place of the arguments */
  KVOP_RETI = 10,       /* return the top integer in place of the arguments */
  KVOP_RETR = 11,       /* return the top real in place of the arguments */
  KVOP_JMP = 12,        /* op target; jump: 0 */
  KVOP_JMPTAB = 14,     /* op: the table's inline block of integers (its header word; the interpreter
                           also accepts its first data word); pop i, jump to entry i: -1 */
  KVOP_JT = 16,         /* op target; pop, jump when nonzero, stop check: -1 */
  KVOP_JF = 20,         /* op target; pop, jump when zero, stop check: -1 */
  KVOP_IFN = 24,        /* internal function number param: the function's */
  KVOP_MODCALL = 28,    /* op bound-routine index; module routine (or bound model routine) */
  KVOP_REFCALL = 29,    /* pop a routine reference and call it; null: status 16 */
  KVOP_MATH = 32,       /* mathematical function param (32 to 35; the type is cosmetic) */
  KVOP_MATHI = 34,      /* the same, integer argument */
  KVOP_MATHR = 35,      /* the same, real argument */
  KVOP_PUSHTYPE = 38,   /* op file type code; push its model-wide type code: +1 */
  KVOP_PUSHLADDR = 40,  /* push the address of local slot param: +1 */
  KVOP_PUSHGP = 45,     /* op global reference; push its 8 bytes: +1 */
  KVOP_PUSHGI = 46,     /* op global reference; push its integer: +1 */
  KVOP_PUSHGR = 47,     /* op global reference; push its real: +1 */
  KVOP_PUSHLP = 49,     /* push local slot param, 8 bytes: +1 */
  KVOP_PUSHLI = 50,     /* push the integer in local slot param: +1 */
  KVOP_PUSHLR = 51,     /* push local slot param, a real: +1 */
  KVOP_PUSHGADDR = 53,  /* op global reference; push the reference's address (0: null): +1 */
  KVOP_PUSHINT = 54,    /* op immediate; push it: +1 */
  KVOP_PUSHREAL = 55,   /* two op words; push the real: +1 */
  KVOP_LOADB = 56,      /* pointer -> byte at pointer + param, as an integer: 0 */
  KVOP_LOADP = 57,      /* pointer -> 8 bytes at pointer + 8*param: 0 */
  KVOP_LOADI = 58,      /* pointer -> integer at pointer + 4*param: 0 */
  KVOP_LOADR = 59,      /* pointer -> real at pointer + 8*param: 0 */
  KVOP_ADDOFFB = 60,    /* pointer -> pointer + param: 0 */
  KVOP_ADDOFFP = 61,    /* pointer -> pointer + 8*param: 0 */
  KVOP_ADDOFFI = 62,    /* pointer -> pointer + 4*param: 0 */
  KVOP_ADDOFFR = 63,    /* pointer -> pointer + 8*param: 0 */
  KVOP_STOREGP = 65,    /* op global reference; pop 8 bytes into it: -1 */
  KVOP_STOREGI = 66,    /* op global reference; pop an integer into it: -1 */
  KVOP_STOREGR = 67,    /* op global reference; pop a real into it: -1 */
  KVOP_STORELP = 69,    /* pop 8 bytes into local slot param: -1 */
  KVOP_STORELI = 70,    /* pop an integer into local slot param: -1 */
  KVOP_STORELR = 71,    /* pop a real into local slot param: -1 */
  KVOP_STOREINDB = 72,  /* pop pointer and value below it, store the value's low byte: -2 */
  KVOP_STOREINDP = 73,  /* pop pointer and value, store 8 bytes: -2 */
  KVOP_STOREINDI = 74,  /* pop pointer and value, store 4 bytes: -2 */
  KVOP_STOREINDR = 75,  /* pop pointer and value, store a real: -2 */
  KVOP_SWAP = 76,       /* swap the two top slots (77 to 79 alike): 0 */
  KVOP_ROT = 80,        /* move the top slot down param - 1 places (81 to 83 alike): 0 */
  KVOP_POP = 84,        /* drop the top slot (85 to 87 alike): -1 */
  KVOP_POPN = 88,       /* drop param slots (89 to 91 alike): -param */
  KVOP_DUP = 92,        /* duplicate the top slot (93, 95 alike): +1 */
  KVOP_DUPI = 94,       /* duplicate the top integer: +1 */
  KVOP_DUPN = 96,       /* push param more copies of the top (97 to 99 alike): +param */
  KVOP_ADDI = 102,      /* integer addition, wrapping: -1 */
  KVOP_ADDR = 103,      /* real addition: -1 */
  KVOP_SUBI = 106,      /* integer subtraction (below minus top), wrapping: -1 */
  KVOP_SUBR = 107,      /* real subtraction: -1 */
  KVOP_MULI = 110,      /* integer multiplication, wrapping: -1 */
  KVOP_MULR = 111,      /* real multiplication: -1 */
  KVOP_DIVI = 114,      /* integer division, truncating; zero divisor: math error: -1 */
  KVOP_DIVR = 115,      /* real division; zero divisor: math error: -1 */
  KVOP_NEGI = 118,      /* integer negation, wrapping: 0 */
  KVOP_NEGR = 119,      /* real negation (sign bit): 0 */
  KVOP_TOINT = 120,     /* real -> integer, truncating: 0 */
  KVOP_TOREAL = 124,    /* integer -> real: 0 */
  KVOP_LTI = 130,       /* below < top, integers: -1 */
  KVOP_LTR = 131,       /* below < top by more than zerotol: -1 */
  KVOP_LEI = 134,       /* below <= top: -1 */
  KVOP_LER = 135,       /* below <= top within zerotol: -1 */
  KVOP_GEI = 138,       /* below >= top: -1 */
  KVOP_GER = 139,       /* below >= top within zerotol: -1 */
  KVOP_GTI = 142,       /* below > top: -1 */
  KVOP_GTR = 143,       /* below > top by more than zerotol: -1 */
  KVOP_EQP = 145,       /* equal 8-byte patterns (pointers, interned strings): -1 */
  KVOP_EQI = 146,       /* integer equality: -1 */
  KVOP_EQR = 147,       /* real equality within zerotol: -1 */
  KVOP_NEP = 149,       /* different 8-byte patterns: -1 */
  KVOP_NEI = 150,       /* integer inequality: -1 */
  KVOP_NER = 151,       /* real inequality beyond zerotol: -1 */
  KVOP_NOT = 152,       /* flip bit 0 of the top integer: 0 */
  KVOP_DECL = 158,      /* decrement the integer in local slot param: 0 */
  KVOP_INCL = 162,      /* increment the integer in local slot param: 0 */
  KVOP_FIELDADDR = 165, /* record -> field address by the run-time layout (protected records): 0 */
  KVOP_HEADER = 172,    /* routine header word 0; never executed (unrecognised) */
  KVOP_SKIP = 173,      /* skip the param words that follow (174, 175 alike): 0 */
  KVOP_SKIPI = 174,     /* inline data block of integers */
  KVOP_SKIPR = 175,     /* inline data block of reals (two words each) */
  KVOP_SETCTRL = 176,   /* pop a value into control parameter param: -1 */
};

/* ---- Routine header ----
 * word 0: 0xf0ac, bit 10 free for a flag, param = words that follow word 0 (3 as compiled;
 *         the interpreter accepts 2 or more and starts at word param + 1)
 * word 1: local slots (parameters excluded) in bits 0-11, largest extra stack in bits 16-31
 * word 2: parameter slots in bits 0-7, code-block index in bits 16-31 (set at load)
 * word 3: 0 */

inline constexpr uint32_t KVHDR_MAGIC = 0xf0acu;
inline constexpr uint32_t KVHDR_MASK = 0xfbffu; /* low half without the flag bit */
inline constexpr uint32_t KVHDR_WORDS = 4;      /* as the compiler writes it */
inline constexpr uint32_t KVHDR_MINPARAM = 2;
inline constexpr uint32_t KVHDR_MAXLOCALS = 0xfff;
inline constexpr uint32_t KVHDR_MAXSTACK = 0xffff;
inline constexpr uint32_t KVHDR_MAXARGS = 0xff;

constexpr bool kvhdr_valid(uint32_t w0) { return (w0 & KVHDR_MASK) == KVHDR_MAGIC && kvi_param(w0) >= KVHDR_MINPARAM; }
constexpr uint32_t kvhdr_start(uint32_t w0) { return kvi_param(w0) + 1; } /* first instruction */
constexpr uint32_t kvhdr_locals(uint32_t w1) { return w1 & 0xfffu; }
constexpr uint32_t kvhdr_maxstack(uint32_t w1) { return w1 >> 16; }
constexpr uint32_t kvhdr_args(uint32_t w2) { return w2 & 0xffu; }
constexpr uint32_t kvhdr_block(uint32_t w2) { return w2 >> 16; }

constexpr uint32_t kvhdr_word0(uint32_t flag = 0) { return KVHDR_MAGIC | (flag & 1u) << 10 | (KVHDR_WORDS - 1) << 16; }
constexpr uint32_t kvhdr_word1(uint32_t locals, uint32_t maxstack) {
  return (locals & 0xfffu) | (maxstack & 0xffffu) << 16;
}
constexpr uint32_t kvhdr_word2(uint32_t args, uint32_t block = 0) { return (args & 0xffu) | (block & 0xffffu) << 16; }
constexpr uint32_t kvhdr_setblock(uint32_t w2, uint32_t block) { return kvhdr_word2(w2 & 0xffu, block); }

/* ---- Inline data block: header word, then n data words; code reaching it skips them ---- */

enum : uint32_t {
  KVDATA_INT = 2,  /* one word per integer */
  KVDATA_REAL = 3, /* two words per real, n counts words */
};
constexpr uint32_t kvdata_word(uint32_t kind, uint32_t nwords) { return KVHDR_MAGIC | kind | (nwords & 0xffffu) << 16; }
constexpr bool kvdata_is(uint32_t w) { return (w & 0xfffcu) == KVHDR_MAGIC && kvi_type(w) != 0; }

/* Words an instruction takes with what it carries (a routine header's words, a skip's
 * data), 0 for a malformed routine header. */
constexpr uint64_t kvi_span(uint32_t w) {
  if ((w & KVHDR_MASK) == KVHDR_MAGIC) return kvhdr_valid(w) ? kvhdr_start(w) : 0;
  if (kvi_code(w) >= KVOP_SKIP && kvi_code(w) <= KVOP_SKIPR) return 1 + uint64_t{kvi_param(w)};
  return 1 + static_cast<uint64_t>(kvi_operands(w));
}

/* ---- Line marker: word 0xf202 (code 2, ptype 2, no stack change), then the line index ---- */

inline constexpr uint32_t KVLINE_WORD = 0xf202u;
inline constexpr uint32_t KVLINE_BREAK = 0x10000u; /* param bit 0: breakpoint set by the debugger */
constexpr bool kvline_is(uint32_t w) { return kvi_code(w) == KVOP_LINE; }

/* ---- Field-access words (code bytes 56 to 63) ----
 * As compiled: record type code (user type index + 10, 0: no record) in bits 8-19 and the
 * field number in bits 20-31. As run: the offset in units of the field size in param,
 * bits 12-15 set and the stack field therefore 30. */
constexpr uint32_t kvfield_symbolic(uint32_t code, uint32_t typecode, uint32_t field) {
  return (code & 0xffu) | (typecode & 0xfffu) << 8 | (field & 0xfffu) << 20;
}
constexpr uint32_t kvfield_typecode(uint32_t w) { return (w >> 8) & 0xfffu; }
constexpr uint32_t kvfield_number(uint32_t w) { return w >> 20; }
constexpr uint32_t kvfield_resolved(uint32_t code, uint32_t offset) {
  return (code & 0xffu) | 0xf000u | (offset & 0xffffu) << 16;
}
/* fieldaddr's param: record type index in bits 0-10, field number in bits 11-15. */
constexpr uint32_t kvfieldaddr_param(uint32_t typendx, uint32_t field) {
  return (typendx & 0x7ffu) | (field & 0x1fu) << 11;
}
constexpr uint32_t kvfieldaddr_type(uint32_t param) { return param & 0x7ffu; }
constexpr uint32_t kvfieldaddr_field(uint32_t param) { return (param >> 11) & 0x1fu; }

/* ---- Mathematical functions (code bytes 32 to 35, param = code) ----
 * Arguments on the stack, the first one deeper; the result replaces them. */

enum kvmathcode : uint32_t {
  KVMF_IABS = 0,      /* |i| */
  KVMF_RABS = 1,      /* |r| */
  KVMF_CEIL = 2,      /* ceiling */
  KVMF_STR2REAL = 3,  /* text -> real (null: 0) */
  KVMF_SQRT = 4,      /* square root; negative: NaN, math error "sqrt" */
  KVMF_EXP = 5,       /* exponential */
  KVMF_FLOOR = 6,     /* floor */
  KVMF_STR2INT = 7,   /* text -> integer, "0x" for base 16 (null: 0) */
  KVMF_LN = 8,        /* natural logarithm; <= 0: math error "ln" */
  KVMF_IMAX = 9,      /* larger of two integers (pops 1) */
  KVMF_RMAX = 10,     /* larger of two reals (pops 1) */
  KVMF_IMIN = 11,     /* smaller of two integers (pops 1) */
  KVMF_RMIN = 12,     /* smaller of two reals (pops 1) */
  KVMF_IMOD = 13,     /* integer remainder (pops 1); divisor 0: math error "mod" */
  KVMF_RMOD = 14,     /* real remainder (pops 1); divisor 0: math error "mod" */
  KVMF_ROUND = 15,    /* round half away from zero */
  KVMF_POW = 16,      /* power (pops 1); domain error: math error "pow" */
  KVMF_GETCTRL = 17,  /* value of the control parameter numbered by the top slot */
  KVMF_STRCMP = 18,   /* compare two texts by bytes: -1, 0, 1 (pops 1) */
  KVMF_SIN = 19,      /* sine */
  KVMF_COS = 20,      /* cosine */
  KVMF_ARCTAN = 21,   /* arc tangent */
  KVMF_ISODD = 22,    /* i mod 2: 1, -1 or 0 */
  KVMF_BITAND = 23,   /* bitwise and (pops 1) */
  KVMF_RANDOM = 24,   /* push a random real in [0, 1) */
  KVMF_LOG = 25,      /* decimal logarithm; <= 0: math error "log" */
  KVMF_BITOR = 26,    /* bitwise or (pops 1) */
  KVMF_BITSHIFT = 27, /* top shifted by the count below: left >= 0, arithmetic right < 0 (pops 1) */
  KVMF_BITXOR = 28,   /* bitwise exclusive or (pops 1) */
  KVMF_BITNEG = 29,   /* bitwise complement */
  KVMF_ISNAN = 30,    /* is NaN */
  KVMF_NAN = 31,      /* push NaN */
  KVMF_ISINF = 32,    /* is infinite */
  KVMF_ISFINITE = 33, /* is finite */
  KVMF_ICMP = 34,     /* three-way integer comparison (pops 1) */
  KVMF_RCMP = 35,     /* three-way real comparison with zerotol (pops 1) */
};
inline constexpr uint32_t KVMF_COUNT = 36;

/* ---- Internal functions (code byte 24, param = number; numbers in kvifuncs.h) ---- */

inline constexpr uint32_t KV_NBIFUNCS = 263;      /* table entries 0..262 */
inline constexpr uint32_t KV_MAXIFUNC_CODE = 240; /* highest number compiled code may use */

/* ---- Runtime control parameters (setctrl param, math code 17, native getctrlpar) ---- */

enum kvctrlpar : int {
  KVCP_ZEROTOL = 0,        /* real: comparison tolerance */
  KVCP_REALFMT = 1,        /* string: format of printed reals */
  KVCP_IOCTRL = 2,         /* boolean: I/O errors become iostatus */
  KVCP_IOSTATUS = 3,       /* integer, read-only: last I/O status, reset by reading */
  KVCP_NBREAD = 4,         /* integer, read-only: values read */
  KVCP_READCNT = 5,        /* boolean */
  KVCP_UTC = 6,            /* boolean */
  KVCP_AUTOFINAL = 7,      /* boolean */
  KVCP_TMPDIR = 8,         /* string, read-only */
  KVCP_WORKDIR = 9,        /* string: working directory */
  KVCP_RESTRICT = 10,      /* integer, read-only: restriction flags */
  KVCP_MODELNAME = 11,     /* string, read-only */
  KVCP_MODELNUMBER = 12,   /* integer, read-only */
  KVCP_RECLOC = 13,        /* boolean: record constraint locations */
  KVCP_LOCALEDIR = 14,     /* string */
  KVCP_LANG = 15,          /* string, read-only */
  KVCP_MATHCTRL = 16,      /* boolean: math errors let the run go on */
  KVCP_MAXUNSORTED = 17,   /* integer */
  KVCP_RUNPARAMS = 18,     /* string, read-only */
  KVCP_BIMPREFIX = 19,     /* string */
  KVCP_DYNIDXSORT = 20,    /* boolean */
  KVCP_SHARINGSTATUS = 21, /* integer, read-only */
  KVCP_TXTZTOL = 22,       /* boolean */
};
inline constexpr int KVCP_COUNT = 23;

#endif

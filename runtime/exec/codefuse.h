// Fused instructions: code bytes the loader gives to the first word of a common sequence
// of compiled code, so that the interpreter runs the sequence in one dispatch. Only the
// first word's code byte changes; its other bits and every following word stay as
// compiled, so a jump into the sequence, a line marker (never inside one) and a position
// in an error message see the code as compiled. A fused instruction whose quick case
// does not hold runs its first instruction as compiled and goes on with the rest.
// These code bytes never come from a file: a block whose code uses one as an instruction
// is not fused, and the interpreter runs it with the table that refuses them.
// Not for: the instruction set of the file (kvinstr.h).
#ifndef KAVRI_CODEFUSE_H
#define KAVRI_CODEFUSE_H

#include <cstdint>

struct kvcodeblock;

enum kvfusedop : uint32_t {
  KVFUSE_ELEMENT = 177,     // pushli i; pushgp set; ifn setelt: element of a set at a local index
  KVFUSE_CELLVAL = 178,     // pushgp array; ifn arrcellval: value of a global array's cell
  KVFUSE_CELLREF = 179,     // pushgp array; ifn arrcellref: place of a global array's cell
  KVFUSE_ADDK = 180,        // pushint k; addi
  KVFUSE_SUBK = 181,        // pushint k; subi
  KVFUSE_MULK = 182,        // pushint k; muli
  KVFUSE_MODK = 183,        // pushint k; math imod, k neither 0 nor -1 (never a math error)
  KVFUSE_ADDSTOREGI = 184,  // addi; storegi g
  KVFUSE_ADDSTOREGR = 185,  // addr; storegr g
  KVFUSE_STEP = 186,        // incl i; jmp to "pushli i; pushli bound; gti; jt exit"
  KVFUSE_LTJT = 187,        // lti; jt (then the other integer comparisons with jt)
  KVFUSE_LEJT = 188,
  KVFUSE_GEJT = 189,
  KVFUSE_GTJT = 190,
  KVFUSE_EQJT = 191,
  KVFUSE_NEJT = 192,
  KVFUSE_LTJF = 193,  // lti; jf (then the other integer comparisons with jf)
  KVFUSE_LEJF = 194,
  KVFUSE_GEJF = 195,
  KVFUSE_GTJF = 196,
  KVFUSE_EQJF = 197,
  KVFUSE_NEJF = 198,
  KVFUSE_ELEMCELLVAL = 199,  // the element's sequence, then the cell value's: a(i) for i of a range
  KVFUSE_ELEMCELLREF = 200,  // the element's sequence, then the cell place's
  KVFUSE_SUMCELLI = 201,     // pushgi g; the cell value's sequence; addi; storegi g: g += a(i)
  KVFUSE_SUMCELLR = 202,     // pushgr g; the cell value's sequence; addr; storegr g
  KVFUSE_ADDVARTERM = 203,   // ifn varterm; ifn addterm: a sum's term c*v added to it
  KVFUSE_CELL2VAL = 204,     // pushli j; pushli i; the cell value's sequence: a(i, j) at two locals
  KVFUSE_CELL2REF = 205,     // pushli j; pushli i; the cell place's sequence
  // The whole body of a counted loop summing terms c*v: the coefficient's push (a real
  // constant, or a real cell at two locals), v's cell at two locals, the term added, and
  // the loop's step, where the loop's test falls through to the body's first word.
  KVFUSE_SUMLOOPK = 206,    // pushreal c; cell2val; addvarterm; step
  KVFUSE_SUMLOOPC = 207,    // cell2val; cell2val; addvarterm; step
  KVFUSE_ADDRK = 208,       // pushreal c; addr
  KVFUSE_SUBRK = 209,       // pushreal c; subr
  KVFUSE_MULRK = 210,       // pushreal c; mulr
  KVFUSE_DIVRK = 211,       // pushreal c; divr, c not 0 (never a math error)
  KVFUSE_CELL2STORE = 212,  // cell2ref; storeind of 8 bytes: a(i, j) := the value below
  // A counted loop's step that ends the loop at its bound: pushli i; pushli bound; gei;
  // jt exit; then the step (incl i; jmp to the loop's test).
  KVFUSE_BOUNDSTEP = 213,
};
inline constexpr uint32_t KVFUSE_FIRST = KVFUSE_ELEMENT, KVFUSE_LAST = KVFUSE_BOUNDSTEP;

// Gives the recognised sequences of a checked and bound code block their fused code
// bytes and sets cb->fused; leaves a block whose code already holds such a byte as it is.
void kvfuse_block(kvcodeblock *cb);

#endif

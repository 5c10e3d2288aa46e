// TEMPORARY stand-in for the code generator's entry comp_model, until the code
// generator provides it: it compiles no statement, and gives the model an empty main
// routine "!zoumai" (header and return), so that a parsed source becomes a BIM file
// that loads and runs. Delete this file when the real comp_model arrives.
#include <cstring>

#include "compiler/back/codegen_entry.h"
#include "compiler/back/emit.h"
#include "compiler/back/progmodel.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "runtime/exec/bimformat.h"
#include "runtime/exec/kvinstr.h"

int comp_model() {
  const uint32_t label = newlabel();
  reglabelhere(label, 0);
  const uint32_t header[KVHDR_WORDS] = {kvhdr_word0(), kvhdr_word1(0, 4), kvhdr_word2(0), 0};
  emitbytes(header, sizeof header, nullptr);
  emit(KVOP_RET, 0);
  auto *proc = mcnew<kvmcproc>();
  proc->number = static_cast<int32_t>(label);
  proc->state = 1;
  kvhte *entry = kvfindstring(kvmcs.maindict, mcintern(KVBIM_M_MAIN), 1);
  return declarename(entry, STRUCT_ROUTINE, proc, 1) ? 0 : 1;
}

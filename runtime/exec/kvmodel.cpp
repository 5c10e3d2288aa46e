// Services on a loaded model's record that need no loader or interpreter: marking
// the end of the model's persistent memory. Not model loading or unloading.
#include "runtime/exec/kvexec.h"

void kvmarkmodelbase(kvmodel *model, int keep) {
  model->persistmark = kvnextmemblk(&model->gmm, nullptr);
  if (keep) return;
  kvdicosetpres(model->dico);
  kvlexsetpres(model->lexicon);
}

// Test-only model factory (testmodel.h): models made and released without a BIM file.
#include "support/testmodel.h"

namespace kvtest {

kvmodel *newModel() {
  kvmeman general;
  kvinitmeman(&general, 0, KVMEM_KIND_RECYCLE2);
  auto *model = static_cast<kvmodel *>(kvallocmem(&general, sizeof(kvmodel), KVALLOC_ZERO));
  model->mem = general;
  kvinitmeman(&model->mem2, 0, KVMEM_KIND_RECYCLE);
  kvinitmeman(&model->mem3, 0, KVMEM_KIND_RECYCLE2);
  kvinitmeman(&model->terms.mem, 4096, KVMEM_KIND_RECYCLE);
  model->lexicon = kvnewlexicon(0, nullptr);
  model->dico = kvnewdico(model->lexicon, 0, 0);
  return model;
}

void deleteModel(kvmodel *model) {
  kvdeldico(model->dico);
  kvdellexicon(model->lexicon);
  kvclearmeman(&model->mem3);
  kvclearmeman(&model->mem2);
  kvclearmeman(&model->terms.mem);
  kvmeman general = model->mem;  // the record goes with it
  kvclearmeman(&general);
}

}  // namespace kvtest

// Test-only model factory: a kvmodel with its memory managers, lexicon and dictionary,
// without a BIM file. Header-only, so every test folder can include it. Not the
// loader's way of creating models.
#ifndef KAVRI_TESTS_RUNTIME_SUPPORT_TESTMODEL_H
#define KAVRI_TESTS_RUNTIME_SUPPORT_TESTMODEL_H

#include <memory>

#include "kvda_rt.h"
#include "runtime/exec/kvexec.h"

namespace kvtest {

// A model whose record lives in its own general memory manager, as loaded models do.
inline kvmodel *newModel() {
  kvmeman general;
  kvinitmeman(&general, 0, KVMEM_KIND_RECYCLE2);
  auto *model = static_cast<kvmodel *>(kvallocmem(&general, sizeof(kvmodel), KVALLOC_ZERO));
  model->mem = general;
  kvinitmeman(&model->mem2, 0, KVMEM_KIND_RECYCLE);
  kvinitmeman(&model->mem3, 0, KVMEM_KIND_RECYCLE2);
  model->lexicon = kvnewlexicon(0, nullptr);
  model->dico = kvnewdico(model->lexicon, 0, 0);
  return model;
}

inline void deleteModel(kvmodel *model) {
  kvdeldico(model->dico);
  kvdellexicon(model->lexicon);
  kvclearmeman(&model->mem3);
  kvclearmeman(&model->mem2);
  kvmeman general = model->mem;  // the record goes with it
  kvclearmeman(&general);
}

struct ModelDeleter {
  void operator()(kvmodel *model) const { deleteModel(model); }
};
using ModelPtr = std::unique_ptr<kvmodel, ModelDeleter>;

inline ModelPtr makeModel() { return ModelPtr(newModel()); }

}  // namespace kvtest

#endif

// Test-only model factory: a kvmodel with its memory managers, lexicon and dictionary,
// without a BIM file, for tests and benchmarks. Not the loader's way of creating models.
#ifndef KAVRI_TESTS_SUPPORT_TESTMODEL_H
#define KAVRI_TESTS_SUPPORT_TESTMODEL_H

#include <memory>

#include "kvda_rt.h"
#include "runtime/exec/kvexec.h"

namespace kvtest {

// A model whose record lives in its own general memory manager, as loaded models do.
kvmodel *newModel();
void deleteModel(kvmodel *model);

struct ModelDeleter {
  void operator()(kvmodel *model) const { deleteModel(model); }
};
using ModelPtr = std::unique_ptr<kvmodel, ModelDeleter>;

inline ModelPtr makeModel() { return ModelPtr(newModel()); }

}  // namespace kvtest

#endif

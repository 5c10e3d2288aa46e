// Services on a loaded model's record that need no interpreter: creating and freeing
// the record with its memory, lexicon, dictionary and streams, model numbers and names
// in the library's model list, and marking the end of its persistent memory.
// Not for: reading BIM files (bimread.cpp) or runs.
#include <cstdio>
#include <cstring>

#include "runtime/exec/kvexec.h"
#include "runtime/foundation/defstreams.h"
#include "runtime/foundation/stream.h"

namespace {

// Gives the model a number and links it into the list, ordered by decreasing number:
// n + 1 when 1..n are in use, else the smallest free number. REQUIRES: main lock held.
void assign_number(kvmodel *model) {
  kvmodel **link = &kvintdefs.models;
  int count = 0;
  for (kvmodel *m = kvintdefs.models; m; m = m->next) ++count;
  int number = count + 1;
  if (kvintdefs.models && kvintdefs.models->number != count) {
    // A gap: the list is decreasing, so walk from the end looking for the first hole.
    number = 1;
    for (;;) {
      bool used = false;
      for (kvmodel *m = kvintdefs.models; m; m = m->next) used = used || m->number == number;
      if (!used) break;
      ++number;
    }
    while (*link && (*link)->number > number) link = &(*link)->next;
  }
  model->number = number;
  model->next = *link;
  *link = model;
}

kvmodel *find_named(const char *name, const kvmodel *except) {
  for (kvmodel *m = kvintdefs.models; m; m = m->next)
    if (m != except && m->name && std::strcmp(m->name, name) == 0) return m;
  return nullptr;
}

}  // namespace

kvmodel *kvnewmodel(void **data, uint64_t length, int lexsize, int dicosize, kvmodel *parent) {
  kvmeman general;
  kvinitmeman(&general, 4096, KVMEM_KIND_RECYCLE2);
  auto *model = static_cast<kvmodel *>(kvallocmem(&general, sizeof(kvmodel), KVALLOC_ZERO));
  void *area = length ? kvallocmem(&general, (length + 7) & ~uint64_t{7}, KVALLOC_ZERO) : nullptr;
  model->gmm = general;
  if (data) *data = area;
  kvinitmeman(&model->lmm, 0, KVMEM_KIND_RECYCLE);
  kvinitmeman(&model->tmm, 0, KVMEM_KIND_RECYCLE2);
  model->lexicon = kvnewlexicon(lexsize, parent ? parent->lexicon : nullptr);
  model->dico = kvnewdico(model->lexicon, dicosize, 0);
  model->name = "";
  model->refcount = 1;
  {
    kvst_mainlock lock(true);
    assign_number(model);
  }
  kvinitstreams(model);
  return model;
}

void kvfreemodel(kvmodel *model) {
  if (!model) return;
  {
    kvst_mainlock lock(true);
    for (kvmodel **link = &kvintdefs.models; *link; link = &(*link)->next)
      if (*link == model) {
        *link = model->next;
        break;
      }
  }
  if (model->streams) kvendstreams(model);
  kvdeldico(model->dico);
  kvdellexicon(model->lexicon);
  kvclearmeman(&model->tmm);
  kvclearmeman(&model->lmm);
  kvmeman general = model->gmm;  // the record goes with it
  kvclearmeman(&general);
}

int kvsetmodname(kvexecctx *ctx, kvmodel *model, const char *name) {
  kvst_mainlock lock(true);
  char generated[32];
  if (std::strcmp(name, "*") == 0) {
    for (unsigned n = static_cast<unsigned>(model->number);; ++n) {
      std::snprintf(generated, sizeof generated, "model_%x", n);
      if (!find_named(generated, model)) break;
    }
    name = generated;
  } else if (kvmodel *other = find_named(name, model)) {
    // The idle model of that name goes; the new one takes its number and place.
    if (other->runctx || other->refcount > 1) {
      kverror(ctx, KVMSG_84_FILE_MODEL_CANNOT_RENAMED, name);
      return 1;
    }
    const int number = other->number;
    kvfreemodel(other);
    for (kvmodel **link = &kvintdefs.models; *link; link = &(*link)->next)
      if (*link == model) {
        *link = model->next;
        break;
      }
    kvmodel **link = &kvintdefs.models;
    while (*link && (*link)->number > number) link = &(*link)->next;
    model->number = number;
    model->next = *link;
    *link = model;
  }
  model->name = kvregstring(model->lexicon, name);
  return 0;
}

void kvmarkmodelbase(kvmodel *model, int keep) {
  model->flags &= ~KVMOD_RESET;
  model->persistmark = kvnextmemblk(&model->gmm, nullptr);
  if (keep) return;
  kvdicosetpres(model->dico);
  kvlexsetpres(model->lexicon);
}
